// The guarded plan download: candidate hosts, the body reader with its size
// limit and two timers, and the user-facing wording of its failures.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "apiclient/http.h"
#include "base/context.h"
#include "base/error.h"

namespace quorlan::apiclient {

struct FetchTimers {
  Clock::duration noResponse = std::chrono::seconds(45);  // until the reply headers are in
  Clock::duration stall = std::chrono::seconds(30);       // longest pause between body data
};

struct Fetched {
  std::string body;
  Headers headers;
};

// GET `url` with the two timers, reading at most limit + 1 bytes. Failures
// come back in the wording of downloadErr, statusError or tooLargeError.
Result<Fetched> fetchBody(const ContextPtr& ctx, const Transport& client, const std::string& url,
                          const std::string& userAgent, int64_t limit, const FetchTimers& timers = {});

// The user-facing error of a failed download; `fetchCtx` is the fetch's own
// context, whose cancel cause tells the timers apart; `received` counts the
// body bytes that had arrived.
Error downloadErr(const ContextPtr& fetchCtx, int64_t received, const Error& err, const FetchTimers& timers = {});

// `url` with "key=value" appended unless "key=" already occurs in it.
std::string ensureQuery(const std::string& url, std::string_view key, std::string_view value);

// Checks a downloaded plan as YAML. Returns whether the document has a
// top-level "proxies" key; a document that does not parse is an error whose
// text starts with "parse subscription yaml".
using PlanCheck = std::function<Result<bool>(std::string_view plan)>;
Result<bool> checkClashYAML(std::string_view plan);
// Replaces the plan check (the configuration package installs its own);
// nullptr restores the built-in YAML check. Returns the previous one.
PlanCheck SetPlanCheck(PlanCheck check);
// The built-in check over libyaml.
Result<bool> basicPlanCheck(std::string_view plan);

}  // namespace quorlan::apiclient
