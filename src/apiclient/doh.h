// DNS-over-HTTPS lookup of IPv4 addresses, consulted first by the dialers of
// the panel client and the downloads when the use_doh setting is on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "endpoints/endpoints.h"

namespace quorlan::apiclient {

using ResolveFunc = std::function<std::vector<std::string>(const ContextPtr&, const std::string& host)>;

// Asks the current resolver (by default defaultResolveDoH); may be empty.
std::vector<std::string> resolveDoH(const ContextPtr& ctx, const std::string& host);

// Replaces the resolver for the whole process and returns the previous one;
// nullptr restores the default.
ResolveFunc SetResolveDoH(ResolveFunc fn);

// Asks the providers of the endpoints record in order; the first one that
// answers without error and with at least one address gives the result.
std::vector<std::string> defaultResolveDoH(const ContextPtr& ctx, const std::string& host);

// One query to one provider: A records only, in reply order.
Result<std::vector<std::string>> queryDoH(const ContextPtr& ctx, const endpoints::DoHProvider& provider,
                                          const std::string& host);

}  // namespace quorlan::apiclient
