/*
 * Implements the panel client on one shared transport, with timeouts taken from timers_. Sign-in
 * tries the configured bases in order. Get-subscription tries the preferred base first, then the
 * rest, bounding every base but the last by a per-base timeout. When the panel rejects the
 * session, the client waits and asks the same base once more. Reply bodies are decoded strictly:
 * absent or null members count as empty, and wrong types are errors. A panel message (a JSON
 * object with a string "message" and no "success") decides both the error text and whether
 * fail-over goes on to the next base.
 */
#include "apiclient/client.h"
#include "base/text.h"

#include <cctype>
#include <charconv>

#include "base/duration.h"
#include "endpoints/endpoints.h"
#include "logx/log.h"
#include "platform/platform.h"

namespace quorlan::apiclient {

const Sentinel ErrSessionExpired{"panel session expired"};

namespace {

constexpr const char* kLoginPath = "/api/v1/passport/auth/login";
constexpr const char* kSubscribePath = "/api/v1/user/getSubscribe";

// Gives nullopt instead of throwing, so a body that is not JSON simply carries no panel message.
std::optional<Json> parseStrict(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Reads an optional string member the way a typed decoder does: absent or
// null is "", anything but a string is an error.
Result<std::string> stringMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail("\"{}\" is not a string", key);
  return it->get<std::string>();
}

// Absent or null gives an empty optional. The unsigned test comes first because JSON integers
// above INT64_MAX, such as 2^63, would otherwise pass the integer test and be read into int64_t. A
// fraction such as 1.5 fails the integer test.
Result<std::optional<int64_t>> intMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Fail("\"{}\" overflows a 64-bit integer", key);
  }
  if (!it->is_number_integer()) return Fail("\"{}\" is not an integer", key);
  return std::optional<int64_t>(it->get<int64_t>());
}

// Which members of a reply besides "data" are decoded: the sign-in reply
// declares "message" as a string; the subscription reply reads only "data".
enum class Message { Checked, Ignored };

// The "data" object of a reply; null or absent gives an empty object.
Result<Json> dataObject(std::string_view body, Message message) {
  // A parse failure becomes an error carrying the parser's text. A top-level null gives an empty
  // object, so the callers' members all read as "", and sign-in then reports an empty token.
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::exception& e) {
    return Fail("{}", e.what());
  }
  if (doc.is_null()) return Json::object();
  if (!doc.is_object()) return Fail("reply is not a JSON object");
  // The type of "message" is checked only for sign-in. A numeric "message" in a subscription reply
  // is accepted.
  if (auto m = doc.find("message");
      message == Message::Checked && m != doc.end() && !m->is_null() && !m->is_string()) {
    return Fail("\"message\" is not a string");
  }
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return Json::object();
  if (!data->is_object()) return Fail("\"data\" is not an object");
  return *data;
}

std::vector<std::string> commonHeaders() { return {"Accept: application/json", "User-Agent: " + userAgent()}; }

// Accepts at most one leading '+'; from_chars handles a leading '-' itself. "", "+", "++1" and
// "+-1" are rejected. "12x" fails because the whole text must be consumed, and out-of-range values
// fail through from_chars' error code.
bool parseInt64(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  bool plus = text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

Json ToJson(const UserInfo& info) {
  Json j;
  j["upload"] = info.Upload;
  j["download"] = info.Download;
  j["total"] = info.Total;
  j["expire"] = info.Expire;
  return j;
}

// The architecture is chosen at compile time. The 64-bit MIPS branch must come before plain MIPS,
// because __mips__ is defined for both.
const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__mips__) && defined(__mips64)
#if defined(__MIPSEL__)
  return "mips64le";
#else
  return "mips64";
#endif
#elif defined(__mips__)
#if defined(__MIPSEL__)
  return "mipsle";
#else
  return "mips";
#endif
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#else
  return "unknown";
#endif
}

std::string userAgent() { return fmt::format("vazuradoveda-router/{} (OpenWrt; {})", platform::kVersion, archName()); }

// Removes every trailing slash: "a//" gives "a" and "/" gives "".
std::string trimSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Surrounding whitespace is trimmed before parsing. A "success" member of any value, or an empty
// or non-string "message", means the body carries no panel message.
std::optional<std::string> panelMessage(std::string_view body) {
  auto doc = parseStrict(TrimSpace(body));
  if (!doc || !doc->is_object() || doc->contains("success")) return std::nullopt;
  auto m = doc->find("message");
  if (m == doc->end() || !m->is_string() || m->get<std::string>().empty()) return std::nullopt;
  return m->get<std::string>();
}

bool panelAuthRejected(int status, std::string_view body) {
  return (status == 401 || status == 403) && panelMessage(body).has_value();
}

std::vector<std::string> basesFrom(const std::string& preferred, const std::vector<std::string>& apiBases) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  auto add = [&](const std::string& b) {
    std::string key = trimSlash(b);
    if (key.empty()) return;
    for (const auto& s : seen) {
      if (s == key) return;
    }
    seen.push_back(key);
    out.push_back(b);
  };
  add(preferred);
  for (const auto& b : apiBases) add(b);
  return out;
}

// Fields are split on ';'. Names are case-insensitive, unknown names and unparsable numbers are
// skipped, a repeated name keeps its last value, and unset fields stay 0. For "upload=1;
// Download=2; total=x" the result is Upload 1, Download 2, Total 0.
std::optional<UserInfo> ParseUserInfoHeader(std::string_view value) {
  if (value.empty()) return std::nullopt;
  UserInfo info;
  bool any = false;
  while (true) {
    size_t semi = value.find(';');
    std::string_view piece = TrimSpace(value.substr(0, semi));
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string name(TrimSpace(piece.substr(0, eq)));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      int64_t n = 0;
      if (parseInt64(TrimSpace(piece.substr(eq + 1)), n)) {
        if (name == "upload") {
          info.Upload = n, any = true;
        } else if (name == "download") {
          info.Download = n, any = true;
        } else if (name == "total") {
          info.Total = n, any = true;
        } else if (name == "expire") {
          info.Expire = n, any = true;
        }
      }
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  if (!any) return std::nullopt;
  return info;
}

Client::Client(domains::Config cfg, bool useDoH) : cfg_(std::move(cfg)) {
  TransportOptions opts;
  opts.useDoH = useDoH;
  opts.caFile = endpoints::CAFile();
  transport_ = std::make_shared<Transport>(std::move(opts));
}

Client::Client(domains::Config cfg, TransportOptions transport)
    : cfg_(std::move(cfg)), transport_(std::make_shared<Transport>(std::move(transport))) {}

Client Client::New(bool useDoH) { return Client(domains::Get(), useDoH); }

Client Client::NewWithConfig(domains::Config cfg, bool useDoH) { return Client(std::move(cfg), useDoH); }

// Walks cfg_.APIBases as configured, without basesFrom, so no preferred base is used and no
// duplicates are dropped. pending holds the latest failure, so when no base succeeds the caller
// sees the last one.
Result<LoginResult> Client::Login(const ContextPtr& ctx, const std::string& email, const std::string& password) const {
  Json payload = Json::object();
  payload["email"] = email;
  payload["password"] = password;

  std::optional<Error> pending;
  for (const auto& entry : cfg_.APIBases) {
    Request req;
    req.method = "POST";
    req.url = trimSlash(entry) + kLoginPath;
    req.headers = commonHeaders();
    req.headers.push_back("Content-Type: application/json");
    req.body = JsonText(payload, {.indent = -1, .escapeHTML = false});
    req.limit = kPanelReplyLimit;
    req.timeout = timers_.request;
    Response r = transport_->Do(ctx, req);
    // Only a failure before the reply headers skips the base outright.
    if (r.error && !r.headersDone) {
      logx::Debugf("login base failed: {}", r.error->what());
      pending = *r.error;
      continue;
    }
    // A failure while reading the body leaves what arrived; parsing decides.
    if (r.status == 200) {
      auto data = dataObject(r.body, Message::Checked);
      if (!data) {
        pending = Error::Wrap(data.error(), "login parse");
        continue;
      }
      auto authData = stringMember(*data, "auth_data");
      auto token = stringMember(*data, "token");
      if (!authData || !token) {
        pending = Error::Wrap(!authData ? authData.error() : token.error(), "login parse");
        continue;
      }
      // A non-empty auth_data wins over token.
      std::string t = !authData->empty() ? *authData : *token;
      if (!t.empty()) return LoginResult{t, entry};
      pending = Error("login: empty token (wrong credentials?)");
      continue;
    }
    // A 422 with a panel message counts as a failure of this base only, and the next base is
    // tried. Any other status with a panel message ends sign-in at once with the panel's text.
    if (auto msg = panelMessage(r.body)) {
      if (r.status == 422) {
        pending = Error(*msg);
        continue;
      }
      return Fail(Error(*msg));
    }
    pending = Error(fmt::format("login http {}", r.status));
  }
  // Reached with pending unset only when APIBases is empty.
  if (!pending) return Fail("no API base configured");
  return Fail(*pending);
}

Result<SubscribeResult> Client::getSubscribe(const ContextPtr& ctx, const std::string& base,
                                             const std::string& token) const {
  Request req;
  req.url = trimSlash(base) + kSubscribePath;
  req.headers = commonHeaders();
  // The token is sent unchanged as the Authorization value.
  req.headers.push_back("Authorization: " + token);
  req.limit = kPanelReplyLimit;
  req.timeout = timers_.request;
  Response r = transport_->Do(ctx, req);
  if (r.error && !r.headersDone) return Fail(*r.error);

  if (r.status == 200) {
    auto data = dataObject(r.body, Message::Ignored);
    Result<SubscribeResult> out = SubscribeResult{};
    if (!data) return FailWrap(data.error(), "getSubscribe parse");
    auto url = stringMember(*data, "subscribe_url");
    auto tok = stringMember(*data, "token");
    if (!url) return FailWrap(url.error(), "getSubscribe parse");
    if (!tok) return FailWrap(tok.error(), "getSubscribe parse");
    // Any one of the four figures is enough to set info, and missing ones become 0: a reply with
    // only "u": 5 gives {5, 0, 0, 0}.
    std::optional<int64_t> fields[4];
    const char* names[4] = {"u", "d", "transfer_enable", "expired_at"};
    bool anyField = false;
    for (int i = 0; i < 4; ++i) {
      auto v = intMember(*data, names[i]);
      if (!v) return FailWrap(v.error(), "getSubscribe parse");
      fields[i] = *v;
      anyField = anyField || fields[i].has_value();
    }
    if (anyField) {
      out->info = UserInfo{fields[0].value_or(0), fields[1].value_or(0), fields[2].value_or(0), fields[3].value_or(0)};
    }
    std::string subToken = *tok;
    if (subToken.empty()) {
      std::string_view u = *url;
      if (auto slash = u.rfind('/'); slash != std::string_view::npos) u = u.substr(slash + 1);
      if (auto q = u.find('?'); q != std::string_view::npos) u = u.substr(0, q);
      subToken = std::string(u);
    }
    if (subToken.empty()) return Fail("getSubscribe: no subscription token in reply");
    out->token = std::move(subToken);
    out->base = base;
    return out;
  }

  // A 401/403 with a panel message is marked ErrSessionExpired and carries SessionError. Other
  // statuses with a message carry panelError, which GetSubscribe reads to decide whether to try
  // the next base.
  auto msg = panelMessage(r.body);
  if (msg && (r.status == 401 || r.status == 403)) {
    auto detail = std::make_shared<SessionError>();
    detail->Status = static_cast<int>(r.status);
    detail->Message = *msg;
    return Fail(Error::Marked(ErrSessionExpired, fmt::format("getSubscribe http {}: {}", r.status, *msg))
                    .WithDetail(std::move(detail)));
  }
  if (msg) {
    auto detail = std::make_shared<panelError>();
    detail->status = static_cast<int>(r.status);
    detail->message = *msg;
    return Fail(Error(fmt::format("getSubscribe http {}: {}", r.status, *msg)).WithDetail(std::move(detail)));
  }
  return Fail("getSubscribe http {}", r.status);
}

// Waits recheckDelay, then asks the same base once more. Whatever that re-check gives is returned,
// with no further retry.
Result<SubscribeResult> Client::recheckSession(const ContextPtr& ctx, const std::string& base,
                                               const std::string& token, const Error& first) const {
  logx::Warnf("panel rejected the login ({}); re-checking in {}", first.what(), DurationText(timers_.recheckDelay));
  if (!SleepFor(ctx, timers_.recheckDelay)) {
    // Err() may be empty after an aborted sleep, so kCanceled stands in as the cause.
    Error cause = ctx->Err().value_or(Error(kCanceled));
    return Fail(Error::WithCause(fmt::format("{}; re-check aborted: {}", first.what(), cause.what()), cause));
  }
  return getSubscribe(ctx, base, token);
}

// With bases [p, a, b], p and a each get a context limited to perBase. b gets the caller's context
// alone, so it is bounded only by the caller and the request timeout.
Result<SubscribeResult> Client::GetSubscribe(const ContextPtr& ctx, const std::string& preferredBase,
                                             const std::string& token) const {
  std::vector<std::string> bases = basesFrom(preferredBase, cfg_.APIBases);
  if (bases.empty()) return Fail("no API base configured");
  const size_t n = bases.size();
  std::optional<Error> last;
  for (size_t i = 0; i < n; ++i) {
    const std::string& base = bases[i];
    Result<SubscribeResult> res;
    if (i + 1 < n) {
      auto baseCtx = Context::WithTimeout(ctx, timers_.perBase);
      res = getSubscribe(baseCtx, base, token);
      // Releases the derived context as soon as the call returns.
      baseCtx->Cancel();
    } else {
      res = getSubscribe(ctx, base, token);
    }
    if (res) {
      if (i > 0) logx::Warnf("panel API: host {}/{} answered after {} failure(s)", i + 1, n, i);
      return res;
    }
    const Error& err = res.error();
    // Session expiry stops fail-over: other bases share the same token.
    if (Is(err, ErrSessionExpired)) return recheckSession(ctx, base, token, err);
    // A panel message with a status below 500 (such as 404) is final. 5xx replies, transport
    // failures and bare statuses move on to the next base.
    if (const auto* pe = As<panelError>(err); pe != nullptr && pe->status < 500) return res;
    logx::Debugf("panel API host {}/{} failed: {}", i + 1, n, err.what());
    last = err;
    if (ctx->Done()) return res;
  }
  // last is always set here, because every path that continues the loop assigns it first.
  return Fail(*last);
}

}  // namespace quorlan::apiclient
