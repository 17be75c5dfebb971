// What a transfer observes besides its own I/O: a context and the caller's
// timers (whole-request limit, download timers). Checked after every I/O
// event and whenever `next` says a timer is due.
#pragma once

#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace quorlan::httpclient {

struct Watch {
  ContextPtr ctx;  // may be null
  // An error ends the transfer with that error; nullopt lets it go on.
  std::function<std::optional<Error>()> check;
  // When `check` must run again at the latest (time_point::max() for never).
  std::function<Clock::time_point()> next;
};

}  // namespace quorlan::httpclient
