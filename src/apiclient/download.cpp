/*
 * Downloads a subscription plan over a Transport with a byte limit and two download timers, and
 * turns each failure into a user-facing error. fetchBody runs one GET under a child context that
 * it cancels on every return. It tells apart four failures: no reply, a transport failure after a
 * 200, an over-limit body, and a non-200 status. downloadErr reads the child context's cancel
 * cause to name which timer ended the transfer. Client::fetchClash adds the clash flag and checks
 * the body through checkClashYAML, while Client::DownloadClash tries each candidate host in turn
 * until one yields a plan or the caller's context ends.
 */
#include "apiclient/download.h"
#include "base/text.h"

#include <cctype>

#include "apiclient/client.h"
#include "base/duration.h"
#include "logx/log.h"

namespace quorlan::apiclient {

namespace {

// Error texts carry at most this many bytes of a reply body, cut before logx::Redact runs.
constexpr size_t kSnippet = 240;

std::string snippet(std::string_view body) { return logx::Redact(body.substr(0, std::min(body.size(), kSnippet))); }

}  // namespace

std::string ensureQuery(const std::string& url, std::string_view key, std::string_view value) {
  if (url.find(std::string(key) + "=") != std::string::npos) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + std::string(key) + "=" + std::string(value);
}

Error downloadErr(const ContextPtr& fetchCtx, int64_t received, const Error& err, const FetchTimers& timers) {
  // Transport errors never carry the request URL, so the text is the detail.
  std::string detail = err.what();
  // The cause is set when Transport::perform cancels the fetch context with kNoResponse or
  // kStalled. The checks run in order: no-response, then stall, then a deadline found in either
  // the error or the cause. Otherwise the transport text stays as the detail.
  std::optional<Error> cause = fetchCtx->Cause();
  if (cause && Is(*cause, kNoResponse)) {
    detail = fmt::format("{} 内服务器没有响应", DurationText(timers.noResponse));
  } else if (cause && Is(*cause, kStalled)) {
    detail = fmt::format("连续 {} 没有收到数据", DurationText(timers.stall));
  } else if (Is(err, kDeadlineExceeded) || (cause && Is(*cause, kDeadlineExceeded))) {
    detail = "下载超时";
  }
  // The size is rounded up so a partial download never reads as 0 KB: 1 byte gives 1 KB and 1025
  // bytes give 2 KB.
  if (received > 0) {
    return Error::WithCause(
        fmt::format("订阅下载不完整：收到 {} KB 后中断（{}），请重试", (received + 1023) / 1024, detail), err);
  }
  return Error::WithCause(fmt::format("订阅下载失败：{}", detail), err);
}

Result<Fetched> fetchBody(const ContextPtr& ctx, const Transport& client, const std::string& url,
                          const std::string& userAgent, int64_t limit, const FetchTimers& timers) {
  // Transport::Do cancels the context it is given when a timer fires, so each fetch gets its own
  // child, which leaves the caller's context alive; the guard cancels the child on every return
  // path.
  auto fetchCtx = Context::WithCancel(ctx);
  struct CancelOnReturn {
    ContextPtr c;
    ~CancelOnReturn() { c->Cancel(); }
  } guard{fetchCtx};

  Request req;
  req.url = url;
  req.headers = {"User-Agent: " + userAgent, "Accept: */*"};
  // One byte over the limit tells an over-limit body apart from one of exactly `limit` bytes,
  // which is accepted.
  req.limit = static_cast<size_t>(limit) + 1;
  req.noResponse = timers.noResponse;
  req.stall = timers.stall;
  Response r = client.Do(fetchCtx, req);

  // Without reply headers nothing usable arrived, so the received count is 0 and the wording is
  // "failed" rather than "incomplete".
  if (!r.headersDone) return Fail(downloadErr(fetchCtx, 0, r.error.value_or(Error("no reply")), timers));
  if (r.status == 200) {
    // A 200 whose body read failed reports how many bytes had arrived.
    if (r.error) return Fail(downloadErr(fetchCtx, static_cast<int64_t>(r.body.size()), *r.error, timers));
    if (r.truncated || static_cast<int64_t>(r.body.size()) > limit) {
      auto detail = std::make_shared<tooLargeError>();
      detail->limit = limit;
      // Integer division: a 5 MiB limit (5242880) shows 5, and a limit under 1 MiB would show 0.
      return Fail(Error(fmt::format("订阅超过 {} MB，已拒绝", limit / (1 << 20))).WithDetail(std::move(detail)));
    }
    return Fetched{std::move(r.body), std::move(r.headers)};
  }
  // Every status other than 200, other 2xx included, becomes a statusError. A read error on such a
  // reply is not reported apart from it.
  auto detail = std::make_shared<statusError>();
  detail->code = static_cast<int>(r.status);
  detail->snippet = snippet(r.body);
  std::string text = fmt::format("subscription http {}: {}", r.status, detail->snippet);
  return Fail(Error(std::move(text)).WithDetail(std::move(detail)));
}

Result<ClashPlan> Client::fetchClash(const ContextPtr& ctx, const std::string& url) const {
  FetchTimers timers{timers_.noResponse, timers_.stall};
  auto fetched = fetchBody(ctx, *transport_, ensureQuery(url, "flag", "clash"), userAgent(), kPlanLimit, timers);
  if (!fetched) return Fail(fetched.error());
  const std::string& body = fetched->body;
  std::string_view trimmed = TrimSpace(body);
  // A JSON object that mentions "success" anywhere in the body is read as a panel refusal rather
  // than a plan; only the start test uses the trimmed text.
  if (trimmed.starts_with("{") && body.find("\"success\"") != std::string::npos) {
    return Fail("subscription rejected: {}", snippet(body));
  }
  // This cheap substring test runs before any parsing: a body with no "proxies" anywhere cannot
  // have the top-level key.
  if (body.find("proxies") == std::string::npos) return Fail("subscription did not contain a clash config");
  auto checked = checkClashYAML(body);
  if (!checked) return Fail("订阅内容不完整或格式错误：{}", checked.error().what());
  // The body parsed but has no top-level "proxies" key, which gets the same wording as the
  // substring miss.
  if (!*checked) return Fail("subscription did not contain a clash config");
  ClashPlan plan;
  plan.info = ParseUserInfoHeader(fetched->headers.Get("subscription-userinfo"));
  plan.body = std::move(fetched->body);
  return plan;
}

Result<ClashPlan> Client::DownloadClash(const ContextPtr& ctx, const std::string& base,
                                        const std::string& token) const {
  std::vector<std::string> candidates;
  // Each candidate is trimSlash(base)/SubscribePath/token. Empty bases and duplicates are skipped,
  // so configured bases come first and the caller's base last. An empty token yields no candidates
  // at all.
  auto add = [&](const std::string& b) {
    if (b.empty() || token.empty()) return;
    std::string c = trimSlash(b) + "/" + cfg_.SubscribePath + "/" + token;
    for (const auto& existing : candidates) {
      if (existing == c) return;
    }
    candidates.push_back(std::move(c));
  };
  for (const auto& b : cfg_.SubscribeBases) add(b);
  add(base);
  if (candidates.empty()) return Fail("no subscribe token");

  const size_t n = candidates.size();
  std::optional<Error> last;
  // Hosts are tried one after another. If the third of three answers, the log reads "host 3/3
  // answered after 2 failure(s)".
  for (size_t i = 0; i < n; ++i) {
    auto plan = fetchClash(ctx, candidates[i]);
    if (plan) {
      if (i > 0) logx::Warnf("subscription: host {}/{} answered after {} failure(s)", i + 1, n, i);
      return plan;
    }
    logx::Warnf("subscription host {}/{} failed: {}", i + 1, n, plan.error().what());
    last = plan.error();
    // A timer ending one host's fetch cancels only that fetch's child context and does not stop
    // the loop; only the caller's own context ending does.
    if (ctx->Done()) break;
  }
  // `last` is always set here: n is at least 1, and each pass that does not return assigns it.
  return Fail(*last);
}

}  // namespace quorlan::apiclient
