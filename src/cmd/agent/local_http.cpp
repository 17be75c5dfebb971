/*
 * Makes one HTTP request to the local daemon under a single deadline shared by dialing and the
 * exchange, then classifies low-level failures for the caller. The Watch closures report that
 * deadline and set timedOut, which the fail helper reads when it fills a LocalCallError detail.
 * The reply body is collected only up to the request's byte limit.
 */
#include "cmd/agent/local_http.h"

#include <cerrno>
#include <memory>

#include "httpclient/dial.h"
#include "httpclient/exchange.h"
#include "httpclient/url.h"

namespace quorlan::agent {

namespace hc = httpclient;

Result<LocalReply> LocalCall(const LocalRequest& req) {
  auto url = hc::ParseUrl(req.url);
  if (!url) return Fail(url.error());

  const Clock::time_point deadline = Clock::now() + req.timeout;
  bool timedOut = false;
  hc::Watch watch;
  watch.check = [&]() -> std::optional<Error> {
    if (Clock::now() < deadline) return std::nullopt;
    timedOut = true;
    return Error(fmt::format("Operation timed out after {} milliseconds",
                             std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count()));
  };
  watch.next = [&] { return deadline; };
  auto fail = [&](const Error& err, int sysErrno, bool connectFailed) -> Result<LocalReply> {
    auto detail = std::make_shared<LocalCallError>();
    detail->timedOut = timedOut;
    detail->permissionDenied = sysErrno == EACCES || sysErrno == EPERM;
    // Marked not running only when the dial itself failed and the cause was neither the deadline
    // nor EACCES/EPERM, as with a refused connection or an absent socket.
    detail->notRunning = connectFailed && !timedOut && !detail->permissionDenied;
    return Fail(Error(err.what()).WithDetail(std::move(detail)));
  };

  hc::DialOptions dial;
  dial.unixSocket = req.unixSocket;
  auto conn = hc::Dial(watch, *url, dial);
  if (!conn) {
    const auto* d = As<hc::DialError>(conn.error());
    return fail(conn.error(), d != nullptr ? d->sysErrno : 0, d != nullptr && d->dialFailed);
  }

  hc::Outgoing out;
  out.method = req.method;
  out.headers = req.headers;
  out.body = req.body;
  out.sendLength = req.hasBody;
  // An invalid outgoing request fails without a LocalCallError detail, because nothing below HTTP
  // went wrong.
  if (auto ok = hc::CheckOutgoing(out); !ok) return Fail(ok.error());

  LocalReply reply;
  hc::Receiver rx;
  rx.onHeaders = [&](int status, const hc::Fields&) {
    reply.status = status;
    return true;
  };
  rx.onBody = [&](std::string_view chunk) {
    // room is the limit minus the bytes already kept, floored at zero. With limit 10, 8 bytes kept
    // and a 5-byte chunk, 2 bytes are appended and false stops the body.
    size_t room = req.limit - std::min(req.limit, reply.body.size());
    reply.body.append(chunk.substr(0, std::min(room, chunk.size())));
    return chunk.size() < room;  // stop once the limit is reached
  };
  hc::Outcome o = hc::Exchange(watch, **conn, *url, out, rx);
  if (o.error) return fail(*o.error, 0, false);
  return reply;
}

}  // namespace quorlan::agent
