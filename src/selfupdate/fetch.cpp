/*
 * Performs the release downloads over https only. Base finds the release root, and ReleaseURL
 * joins a relative path onto it. Get makes one GET per hop and follows redirects, dialling a fresh
 * connection each time with a TLS context shared across the process for each CA file. Each hop's
 * watch enforces the whole-request deadline, the per-hop header deadline and cancellation. The
 * receiver's callbacks record status and lengths, stop on redirects and non-200 replies, and pass
 * body chunks to the caller's sink within maxBytes; errors they raise take precedence over the
 * exchange's own outcome.
 */
#include "selfupdate/fetch.h"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include "base/process.h"
#include "base/text.h"
#include "endpoints/endpoints.h"
#include "httpclient/dial.h"
#include "httpclient/exchange.h"
#include "httpclient/url.h"
#include "selfupdate/selfupdate.h"

namespace quorlan::selfupdate {

namespace hc = httpclient;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 10s;
constexpr auto kHeaderTimeout = 30s;
// The whole-request deadline is fixed once before the redirect loop, so all hops together share
// these 5 minutes, while the 30 s header limit restarts from each hop's send time.
constexpr auto kRequestTimeout = 5min;
constexpr int kMaxRedirects = 10;

// One TLS context per set of extra roots for the whole process: the roots
// are read once, not per download.
const hc::TlsConfig& tlsFor(const std::string& caFile) {
  // Entries are created once per distinct CA file path and never erased, so the returned reference
  // stays valid for the process; the mutex keeps two threads from both creating the same slot.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<hc::TlsConfig>> configs;
  std::lock_guard lock(mu);
  auto& slot = configs[caFile];
  if (!slot) slot = std::make_unique<hc::TlsConfig>(hc::TlsOptions{caFile, true});
  return *slot;
}

// Only these five codes are followed, and only when a Location header is present; 300 or 304 is
// returned like any other non-200 status.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Returns -1 for a malformed, negative or partly numeric value: for "12x", from_chars stops at
// 'x', end differs from the text's end, so -1 means "no announced length".
int64_t parseLength(const std::string& text) {
  int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

}  // namespace

std::string Base() {
  std::string base;
  Command cmd;
  cmd.argv = {"uci", "-q", "get", "quorlan.main.dl_base"};
  cmd.timeout = 5s;
  cmd.outputLimit = 4096;
  if (auto ran = DefaultRunner().Run(Context::Background(), cmd); ran && ran->Success()) base = TrimSpace(ran->out);
  if (base.empty()) base = endpoints::ReleaseBase();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

namespace detail {

// ReleaseURL("/a/b") and ReleaseURL("a/b") both give "<base>/a/b"; Base is called each time, so
// uci is read again per URL.
std::string ReleaseURL(std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return Base() + "/" + std::string(relative);
}

Result<Got> Get(const ContextPtr& ctx, const std::string& url, int64_t maxBytes, const BodySink& sink,
                bool shortIsResult) {
  auto parsed = hc::ParseUrl(url);
  if (!parsed) return Fail(parsed.error());
  // Whoever sits on the path must not be able to hand us a file: plain
  // http is refused outright, whatever named it (base, manifest, redirect).
  if (!parsed->Tls()) return Fail("plain http refused: {} (release downloads need https)", url);
  // The URL of the current hop, replaced by each accepted redirect target.
  hc::Url cur = *parsed;

  const auto start = Clock::now();
  const auto deadline = start + kRequestTimeout;
  for (int redirects = 0;; ++redirects) {
    // Per-hop state starts fresh, so a redirect's status or Location never carries into the next
    // hop.
    Got got;
    bool headersDone = false;
    std::optional<std::string> location;
    std::optional<Error> sinkErr;
    const auto sent = Clock::now();
    hc::Watch watch;
    watch.ctx = ctx;
    // Polled by the transport; the first error it returns ends the hop, checking the overall
    // deadline before the header limit and then cancellation.
    watch.check = [&]() -> std::optional<Error> {
      auto now = Clock::now();
      if (now >= deadline) return Error("request timed out after 5m0s");
      if (!headersDone && now - sent >= kHeaderTimeout) return Error("no response headers within 30s");
      return ctx->Err();
    };
    // Before headers the next check is due at the earlier of the request deadline and the header
    // limit; after them only the request deadline matters.
    watch.next = [&] { return headersDone ? deadline : std::min(deadline, sent + kHeaderTimeout); };

    hc::DialOptions dial;
    dial.connectTimeout = kConnectTimeout;
    dial.tls = &tlsFor(endpoints::CAFile());
    auto conn = hc::Dial(watch, cur, dial);
    if (!conn) return Fail(conn.error());

    hc::Outgoing out;
    // Each hop uses and closes its own connection, which is why a new Dial runs per redirect.
    out.headers = {"Connection: close", "User-Agent: quorlan-agent"};
    hc::Receiver rx;
    // Returning false stops the exchange without reading the body.
    rx.onHeaders = [&](int status, const hc::Fields& fields) {
      headersDone = true;
      got.status = status;
      // A redirect status without Location falls through to the non-200 branch and comes back to
      // the caller as a plain status.
      if (isRedirect(status) && !hc::FieldValue(fields, "Location").empty()) {
        location = hc::FieldValue(fields, "Location");
        return false;
      }
      if (status != 200) return false;
      got.announced = parseLength(hc::FieldValue(fields, "Content-Length"));
      // Rejected before any body arrives: maxBytes 1048576 with Content-Length 2097152 fails here,
      // and the sink sees nothing.
      if (got.announced > maxBytes) {
        sinkErr = Error(fmt::format("reply of {} bytes is larger than {} bytes", got.announced, maxBytes));
        return false;
      }
      return true;
    };
    rx.onBody = [&](std::string_view chunk) {
      // Checked before counting, so received never exceeds maxBytes; the chunk that would cross
      // the limit is not passed to the sink at all.
      if (got.received + static_cast<int64_t>(chunk.size()) > maxBytes) {
        sinkErr = Error(fmt::format("reply is larger than {} bytes", maxBytes));
        return false;
      }
      got.received += static_cast<int64_t>(chunk.size());
      if (auto ok = sink(chunk); !ok) {
        sinkErr = ok.error();
        return false;
      }
      return true;
    };
    hc::Outcome o = hc::Exchange(watch, **conn, cur, out, rx);
    // A callback error explains why the exchange stopped, so it is reported instead of the
    // exchange's own outcome.
    if (sinkErr) return Fail(*sinkErr);
    if (location) {
      // With the counter at 10 when another Location arrives, this fails: at most 10 redirects are
      // followed, for 11 requests in all.
      if (redirects >= kMaxRedirects) return Fail("stopped after {} redirects", kMaxRedirects);
      auto next = hc::ResolveReference(cur, *location);
      if (!next) return Fail(next.error());
      if (!next->Tls()) return Fail("redirect to plain http refused: {}", *location);
      cur = std::move(*next);
      continue;
    }
    // Status 0 means no headers arrived; any other non-200 status is a result, not an error.
    if (got.status != 0 && got.status != 200) return got;
    // Only a known Content-Length can reveal a cut: 1000 announced and 600 received is short,
    // while no Content-Length never is.
    const bool cutShort = got.announced >= 0 && got.received != got.announced;
    // A cut caused by cancellation is not handed back as a result; it falls through to the error
    // checks below.
    if (shortIsResult && headersDone && cutShort && !ctx->Done()) return got;
    if (o.error) return Fail(*o.error);
    if (!o.complete) return Fail("reply ended early");
    return got;
  }
}

}  // namespace detail
}  // namespace quorlan::selfupdate
