// The one GET of the release downloads: https only (redirects included),
// connection 10 s (TCP and TLS), reply headers 30 s, the whole request
// 5 minutes, no keep-alive, no proxy from the environment, the run-time
// extra roots of the endpoints record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "selfupdate/selfupdate.h"

namespace quorlan::selfupdate::detail {

struct Got {
  int status = 0;
  int64_t announced = -1;  // Content-Length of the reply, -1 when none
  int64_t received = 0;    // body bytes handed to the sink
};

// Receives the body of a 200 reply piece by piece; an error ends the transfer.
using BodySink = std::function<Result<void>(std::string_view chunk)>;

// GETs `url`. Only a 200 reply's body reaches `sink`; any other status is
// returned without reading its body. A body of more than `maxBytes` fails.
// A connection that ends before the announced length fails unless
// `shortIsResult` is set, in which case the caller judges `received`.
Result<Got> Get(const ContextPtr& ctx, const std::string& url, int64_t maxBytes, const BodySink& sink,
                bool shortIsResult = false);

// <release base>/<relative path>.
std::string ReleaseURL(std::string_view relative);

// The manifest's entry for `name`: an error when the manifest does not
// list it or lists more than `limit` bytes.
Result<Artefact> Listed(const Manifest& manifest, const std::string& name, int64_t limit);

// GETs `url`, the file the manifest lists as `entry`: never more than its
// size, hashed on the way to `sink`. A whole 200 reply that is not exactly
// the listed file fails; other replies (and, with `shortIsResult`, one cut
// before its announced length) are returned for the caller to judge. The
// sink's bytes are not to be used before this returned.
Result<Got> GetListed(const ContextPtr& ctx, const std::string& url, const std::string& name, const Artefact& entry,
                      const BodySink& sink, bool shortIsResult = false);

}  // namespace quorlan::selfupdate::detail
