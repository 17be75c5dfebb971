// Host name lookups (getaddrinfo) for the dialer. The C library's call
// cannot be cancelled, so it runs on a small fixed set of worker threads
// shared by the process: a caller whose context or connect timeout ends
// first stops waiting and leaves its answer behind, and a resolver that
// hangs holds at most those threads, never one more per lookup.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpclient/loop.h"

namespace quorlan::httpclient {

inline constexpr size_t kLookupThreads = 4;   // lookups running at once
inline constexpr size_t kLookupsQueued = 64;  // lookups waiting behind them

// The addresses of `host`, waited for in `loop` until `deadline` (ending
// with `onDeadline()`) or the loop's watch ends the wait. A failed lookup is
// the error "Could not resolve host: <host>" carrying `failed`.
Result<std::vector<boost::asio::ip::tcp::endpoint>> LookupHost(Loop& loop, boost::asio::io_context& ioc,
                                                                const std::string& host, uint16_t port,
                                                                Clock::time_point deadline,
                                                                const std::function<Error()>& onDeadline,
                                                                const std::function<Error(std::string)>& failed);

}  // namespace quorlan::httpclient
