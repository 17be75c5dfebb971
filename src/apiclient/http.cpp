/*
 * Implements Transport. Do optionally resolves the host through DNS-over-HTTPS, then calls
 * perform, which runs the request over the httpclient layer with redirects, pooled connections,
 * gzip decoding and the body limit. perform shares one Response with a Watch whose check is
 * consulted by each wait. The check enforces the whole-request deadline itself and turns the
 * no-response and stall timers into cancellation of the given context with kNoResponse or
 * kStalled. Failures below HTTP carry a TransportError whose dialFailed flag lets Do fall back
 * from DoH addresses to the system resolver. Each redirect passes checkRedirect, redirectRefused
 * and the POST and credential rewrites before the loop dials the next URL.
 */
#include "apiclient/http.h"

#include <algorithm>
#include <cctype>

#include "apiclient/doh.h"
#include "httpclient/dial.h"
#include "httpclient/exchange.h"
#include "httpclient/gzip.h"
#include "httpclient/pool.h"
#include "httpclient/url.h"
#include "logx/log.h"

namespace quorlan::apiclient {

// These are the cancel causes the timers in perform put on the context; downloadErr compares
// against them with Is.
const Sentinel kNoResponse{"no response"};
const Sentinel kStalled{"stalled"};

namespace hc = httpclient;

namespace {

// Used in place of a negative options_.maxRedirects.
constexpr long kRedirectCap = 50;  // "without limit" still ends somewhere

// ASCII comparison without case; the unsigned char casts keep std::tolower defined for bytes above
// 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The text before the first colon; a line without a colon is its own name.
std::string_view headerName(std::string_view line) { return line.substr(0, line.find(':')); }

bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(headerName(h), name); });
}

void dropHeaders(std::vector<std::string>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const std::string& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(headerName(h), n); });
  });
}

Error transportError(std::string text, bool dialFailed) {
  auto detail = std::make_shared<TransportError>();
  detail->dialFailed = dialFailed;
  return Error(std::move(text)).WithDetail(std::move(detail));
}

// 300, 304 and 305 are absent, so such a reply is returned as the final response.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a redirect from `from` to `to` is not followed, if it is not. Nothing
// that went over TLS is sent again in clear (the panel's sign-in carries
// the password, the plan URL its token), and a 307/308 that keeps the body
// never hands it to another origin.
std::optional<std::string> redirectRefused(const hc::Url& from, const hc::Url& to, int status,
                                           const hc::Outgoing& out) {
  if (from.Tls() && !to.Tls()) return "Redirect from https to http refused";
  bool keepsBody = (status == 307 || status == 308) && !out.body.empty();
  if (keepsBody && to.Origin() != from.Origin()) return "Redirect of a request body to another origin refused";
  return std::nullopt;
}

// The lower-case scheme of an absolute reference ("ftp:..."); none for
// relative ones.
std::optional<std::string> schemeOf(std::string_view ref) {
  size_t colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (char c : ref.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  return scheme;
}

// Truncates toward zero.
long millis(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

}  // namespace

struct Transport::Impl {
  hc::TlsConfig tls;
  hc::Pool pool;
  // The TLS setup and the idle pool are built once and shared by every request on this Transport.
  Impl(const TransportOptions& o) : tls(hc::TlsOptions{o.caFile, o.tls12Min}), pool(o.maxIdle) {}
};

// Addresses found for one origin by the DNS-over-HTTPS lookup.
struct Transport::Pin {
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> ips;
};

void Headers::Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

// Linear search; the first matching name wins.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) return v;
  }
  return "";
}

bool isIPLiteral(std::string_view host) { return hc::IsIPLiteral(host); }

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

Transport::~Transport() = default;

Response Transport::Do(const ContextPtr& ctx, const Request& req) const {
  // A context that has already ended fails before any lookup or dial, leaving headersDone false.
  if (auto err = ctx->Err()) {
    Response r;
    r.error = *err;
    return r;
  }
  // The request's own time limit covers the DoH lookup too.
  const Clock::time_point start = Clock::now();
  // The lookup is skipped when it is off, or when connectTo or a proxy decides where to dial.
  // Unparsable URLs and IP literals need no lookup; perform reports the parse error.
  if (!options_.useDoH || options_.connectTo || options_.proxy) return perform(ctx, req, nullptr, start);
  auto url = hc::ParseUrl(req.url);
  if (!url || hc::IsIPLiteral(url->host)) return perform(ctx, req, nullptr, start);

  Pin pin{url->host, url->port, {}};
  {
    // The lookup shares the request's deadline, counted from `start`, so DoH time is taken from
    // req.timeout. The Cancel afterwards releases the child context.
    ContextPtr lookupCtx = req.timeout > Clock::duration::zero() ? Context::WithDeadline(ctx, start + req.timeout)
                                                                  : Context::WithCancel(ctx);
    pin.ips = resolveDoH(lookupCtx, url->host);
    lookupCtx->Cancel();
  }
  // An empty answer goes straight to the system resolver.
  if (!pin.ips.empty()) {
    Response r = perform(ctx, req, &pin, start);
    const TransportError* te = r.error ? As<TransportError>(*r.error) : nullptr;
    // Only a failure in which no connection to the DoH addresses could be made is retried through
    // the system resolver. Successes, other errors and an ended context are returned as they are.
    if (te == nullptr || !te->dialFailed || ctx->Done()) return r;
    logx::Debugf("DoH addresses failed ({}); dialing with the system resolver", r.error->what());
  }
  return perform(ctx, req, nullptr, start);
}

Response Transport::perform(const ContextPtr& ctx, const Request& req, const Pin* pin,
                            Clock::time_point start) const {
  Response resp;
  auto url = hc::ParseUrl(req.url);
  if (!url) {
    resp.error = transportError(url.error().what(), false);
    return resp;
  }
  hc::Outgoing out;
  out.method = req.method;
  out.headers = req.headers;
  out.body = req.body;
  out.sendLength = req.method == "POST";
  // A caller's own Accept-Encoding is kept. Bodies in any encoding other than gzip or x-gzip are
  // stored as received.
  if (!hasHeader(out.headers, "Accept-Encoding")) out.headers.push_back("Accept-Encoding: gzip");
  if (options_.noReuse) out.headers.push_back("Connection: close");
  if (auto ok = hc::CheckOutgoing(out); !ok) {
    resp.error = transportError(ok.error().what(), false);
    return resp;
  }

  // The request's own timers, checked by every wait below; the download
  // timers count from the sending of the request.
  const Clock::time_point deadline =
      req.timeout > Clock::duration::zero() ? start + req.timeout : Clock::time_point::max();
  // The download timers count from here, after any DoH lookup, while the deadline counts from
  // `start`.
  const Clock::time_point sent = Clock::now();
  Clock::time_point lastData = sent;
  bool connected = false;
  bool timedOut = false;
  hc::Watch watch;
  watch.ctx = ctx;
  // Hitting the deadline marks dialFailed when no connection was up, which lets Do fall back to
  // the system resolver. The two timers cancel the given context with their sentinel, and
  // returning ctx->Err() then reports that cause.
  watch.check = [&]() -> std::optional<Error> {
    auto now = Clock::now();
    if (now >= deadline) {
      timedOut = true;
      return transportError(fmt::format("Operation timed out after {} milliseconds", millis(now - start)),
                            !connected);
    }
    // noResponse applies only until the final headers arrive; stall applies only after them,
    // measured from the last headers or body chunk.
    if (req.noResponse > Clock::duration::zero() && !resp.headersDone && now - sent >= req.noResponse) {
      ctx->Cancel(Error(kNoResponse));
    }
    if (req.stall > Clock::duration::zero() && resp.headersDone && now - lastData >= req.stall) {
      ctx->Cancel(Error(kStalled));
    }
    return ctx->Err();
  };
  // The earliest time the check must run again. For example, with a deadline 60 s after start,
  // noResponse at 45 s and no headers yet, it is sent + 45 s.
  watch.next = [&] {
    Clock::time_point t = deadline;
    if (req.noResponse > Clock::duration::zero() && !resp.headersDone) t = std::min(t, sent + req.noResponse);
    if (req.stall > Clock::duration::zero() && resp.headersDone) t = std::min(t, lastData + req.stall);
    return t;
  };
  // An ended context wins over the layer's own error, so callers see kNoResponse, kStalled or
  // their own cancel. Errors without a TransportError are wrapped, keeping dialFailed from a
  // DialError.
  auto failWith = [&](const Error& err) {
    if (ctx->Done()) {
      resp.error = ctx->Err().value_or(Error(kCanceled));
    } else if (As<TransportError>(err) != nullptr) {
      resp.error = err;
    } else {
      const auto* dial = As<hc::DialError>(err);
      resp.error = transportError(err.what(), dial != nullptr && dial->dialFailed);
    }
    return resp;
  };

  // An encoded body within the limit never needs more than the limit plus
  // deflate's worst-case growth (stored blocks) and a gzip header.
  const size_t encodedLimit = req.limit + req.limit / 64 + 1024;

  hc::Url cur = *url;
  long redirects = 0;
  const long maxRedirects = options_.maxRedirects < 0 ? kRedirectCap : options_.maxRedirects;
  // Through a proxy the addresses dialled are the proxy's: the redirect
  // check then judges names only.
  const bool addressesKnown = !options_.proxy.has_value();
  std::string firstAddress;  // where the first request went, when known
  auto hop = [&](std::string scheme, std::string host, std::string address) {
    // `followed` is redirects - 1 because every hop is built after the counter was raised, so the
    // first redirect reports 0.
    return RedirectHop{url->host, std::move(scheme), std::move(host), redirects - 1, firstAddress, std::move(address)};
  };
  for (;;) {
    hc::DialOptions dial;
    dial.connectTo = options_.connectTo;
    dial.httpProxy = options_.proxy;
    dial.connectTimeout = options_.connectTimeout;
    dial.keepAlive = true;
    dial.tls = &impl_->tls;
    // The DoH addresses are used only while the target keeps the first URL's host and port; other
    // hosts are resolved by the dialer.
    if (pin != nullptr && pin->host == cur.host && pin->port == cur.port) dial.pinned = pin->ips;
    // The address check runs only for redirect targets, never for the first URL, and not through a
    // proxy.
    if (redirects > 0 && options_.checkRedirect && addressesKnown) {
      dial.checkAddress = [&](const std::string& address) {
        return options_.checkRedirect(hop(cur.scheme, cur.host, address));
      };
    }
    const std::string key = hc::ConnKey(cur, dial);
    // Plain requests to a proxy name their whole URL on the request line.
    hc::Url wire = cur;
    // Only plain HTTP through a proxy gets the absolute-form target; TLS targets keep the
    // path-only target.
    if (options_.proxy && !cur.Tls()) wire.target = cur.scheme + "://" + cur.HostHeader() + cur.target;

    std::optional<std::string> location;
    int redirectStatus = 0;
    std::unique_ptr<hc::Inflater> inflater;
    std::optional<Error> decodeErr;
    size_t encodedBytes = 0;
    hc::Outcome o;
    for (int attempt = 0;; ++attempt) {
      // A pooled connection is tried only on the first attempt; the retry always dials a fresh
      // one.
      hc::ConnPtr conn = attempt == 0 && !options_.noReuse ? impl_->pool.Take(key) : nullptr;
      if (conn && dial.checkAddress) {
        // A kept connection to a redirect target is checked with its peer address just as a new
        // dial would be.
        if (auto refused = dial.checkAddress(hc::PeerAddress(*conn))) return failWith(transportError(*refused, false));
      }
      if (!conn) {
        connected = false;
        auto dialled = hc::Dial(watch, cur, dial);
        if (!dialled) return failWith(dialled.error());
        conn = std::move(*dialled);
      }
      connected = true;
      if (redirects == 0 && addressesKnown) firstAddress = hc::PeerAddress(*conn);

      // Partial results of a failed attempt are cleared so a retry does not append to them.
      resp.body.clear();
      resp.truncated = false;
      inflater.reset();
      encodedBytes = 0;
      auto keep = [&](std::string_view data) {
        // The room is computed with min so it cannot underflow. With a limit of 10, 8 bytes kept
        // and a chunk of 5, only 2 bytes are appended, the body is marked truncated and reading
        // stops.
        size_t room = req.limit - std::min(req.limit, resp.body.size());
        if (data.size() > room) {
          resp.body.append(data.substr(0, room));
          resp.truncated = true;
          return false;  // the limit is reached: stop reading
        }
        resp.body.append(data);
        return true;
      };
      hc::Receiver rx;
      rx.onHeaders = [&](int status, const hc::Fields& fields) {
        std::string loc = hc::FieldValue(fields, "Location");
        // A redirect is taken only with a Location header and when redirects are allowed;
        // otherwise the 3xx becomes the final response. Returning false stops reading the
        // redirect's body.
        if (isRedirect(status) && !loc.empty() && maxRedirects != 0) {
          location = loc;
          redirectStatus = status;
          return false;
        }
        resp.status = status;
        resp.headers.Clear();
        for (const auto& [k, v] : fields) resp.headers.Add(k, v);
        resp.headersDone = true;
        // The arrival of headers switches the no-response timer off and starts the stall timer.
        lastData = Clock::now();
        std::string enc = hc::FieldValue(fields, "Content-Encoding");
        if (iequals(enc, "gzip") || iequals(enc, "x-gzip")) inflater = std::make_unique<hc::Inflater>();
        return true;
      };
      rx.onBody = [&](std::string_view chunk) {
        lastData = Clock::now();
        encodedBytes += chunk.size();
        // encodedBytes also grows for plain bodies, but only bounds gzip ones.
        if (!inflater) return keep(chunk);
        if (encodedBytes > encodedLimit) {
          resp.truncated = true;  // more on the wire than any body within the limit needs
          return false;
        }
        bool stopped = false;
        // Inflated output goes through `keep`, which sets `stopped` once the limit refuses more.
        if (auto ok = inflater->Feed(chunk, keep, &stopped); !ok) {
          decodeErr = ok.error();
          return false;
        }
        return !stopped;
      };
      o = hc::Exchange(watch, *conn, wire, out, rx);
      // A kept connection the peer closed meanwhile fails before any reply
      // byte: a GET or HEAD is sent once more on a fresh one. Any other
      // request may have been acted on already, so it is never repeated.
      if (o.error && o.reused && !o.anyByte && attempt == 0 && !timedOut && !ctx->Done() &&
          (out.method == "GET" || out.method == "HEAD")) {
        logx::Debugf("reused connection failed ({}); retrying on a new one", o.error->what());
        continue;
      }
      if (o.reusable && !options_.noReuse) impl_->pool.Put(std::move(conn));
      break;
    }

    if (location) {
      // With maxRedirects 10, the 11th Location fails the request.
      if (++redirects > maxRedirects) {
        resp.error = transportError(fmt::format("Maximum ({}) redirects followed", maxRedirects), false);
        return resp;
      }
      if (options_.checkRedirect) {
        // A target of another scheme is the check's to word, not the URL parser's.
        std::string scheme = schemeOf(*location).value_or(cur.scheme);
        if (scheme != "http" && scheme != "https") {
          if (auto refused = options_.checkRedirect(hop(scheme, "", ""))) {
            resp.error = transportError(*refused, false);
            return resp;
          }
        }
      }
      auto next = hc::ResolveReference(cur, *location);
      if (!next) {
        resp.error = transportError(next.error().what(), false);
        return resp;
      }
      if (options_.checkRedirect) {
        // This ask happens before dialling, so nextAddress is "". The dial's checkAddress asks
        // again with each address.
        if (auto refused = options_.checkRedirect(hop(next->scheme, next->host, ""))) {
          resp.error = transportError(*refused, false);
          return resp;
        }
      }
      // These TLS and origin rules apply whether or not a checkRedirect is set.
      if (auto refused = redirectRefused(cur, *next, redirectStatus, out)) {
        resp.error = transportError(*refused, false);
        return resp;
      }
      if ((redirectStatus == 301 || redirectStatus == 302 || redirectStatus == 303) && out.method == "POST") {
        // Browsers (and the panel's expectations) turn a redirected POST into a GET.
        out.method = "GET";
        out.body.clear();
        out.sendLength = false;
        dropHeaders(out.headers, {"Content-Type", "Content-Length"});
      }
      // Credentials dropped at an origin change stay dropped even if a later hop returns to the
      // first origin, because `out` carries over.
      if (next->Origin() != cur.Origin()) dropHeaders(out.headers, {"Authorization", "Cookie"});
      cur = std::move(*next);
      continue;
    }
    // A decode error is reported ahead of the exchange error that stopping the read may also have
    // produced.
    if (decodeErr) return failWith(transportError(decodeErr->what(), false));
    if (o.error) return failWith(*o.error);
    // A gzip stream that ended before its trailer. An encoded body with no bytes at all passes.
    if (o.complete && inflater && encodedBytes > 0 && !inflater->Finished()) {
      return failWith(transportError("Error while decoding the gzip body: it ends early", false));
    }
    // A truncated body comes back without an error; callers read resp.truncated.
    return resp;
  }
}

}  // namespace quorlan::apiclient
