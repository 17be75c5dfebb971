// Shared pieces of the panel client tests.
#pragma once

#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "domains/domains.h"

namespace quorlan::apiclient::testing {

// A configuration whose panel and subscription bases are the given ones.
domains::Config ConfigOf(std::vector<std::string> apiBases, std::vector<std::string> subscribeBases = {},
                         std::string subscribePath = "subscribes");

// A client with short timers so that fail-over tests run quickly.
Client QuickClient(domains::Config cfg, bool useDoH = false);

// A loopback address with nothing listening (connection refused).
std::string ClosedBase();

// True when no recent log line contains `needle`.
bool LogsFreeOf(const std::string& needle);

inline ContextPtr Bg() { return Context::Background(); }

}  // namespace quorlan::apiclient::testing
