// Browser sign-in on the LAN web port: the password check behind the
// limiter and a one-at-a-time verification slot, and the double-token
// sessions. The cookie alone admits nothing: each API call also brings the
// key the sign-in reply gave the page. The session file keeps only digests
// of both, so it never holds a value a browser could present.
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>

#include "base/random.h"
#include "base/text.h"
#include "httpapi/webui/webui.h"
#include "logx/log.h"
#include "store/store.h"

namespace quorlan::httpapi {

namespace {

// The cookie's name; its value is a random token that never appears in the session file, only its
// digest does.
constexpr const char* kCookie = "ql_webui";
// A session is valid only when this header's value hashes to the session's kept key digest, so a
// stolen cookie is not enough on its own.
constexpr const char* kKeyHeader = "X-Quorlan-Web-Key";
constexpr const char* kSessionFile = "webui_sessions.json";

// Labels keep the three digests apart.
constexpr std::string_view kTokenLabel = "quorlan-webui-cookie:";
// Each digest gets its own label, so the same input hashed as a cookie, a key or a password hash
// gives three different results.
constexpr std::string_view kKeyLabel = "quorlan-webui-key:";
constexpr std::string_view kPasswordLabel = "quorlan-webui-password:";

// SHA-256 of the label followed by the input, as 64 lowercase hex characters, since the 32-byte
// digest doubles in hex.
std::string sha256Hex(std::string_view label, std::string_view input) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, label.data(), label.size());
  EVP_DigestUpdate(ctx, input.data(), input.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return HexEncode(md, len);
}

// Constant-time comparison once the lengths match, so the time taken does not show how many
// leading characters of a digest were right.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Every value of the cookies called `name`, in order.
std::vector<std::string> cookieValues(const Request& req, std::string_view name) {
  // Example: the header `a=1; ql_webui="abc"` gives "abc". Every Cookie header is scanned, pairs
  // without '=' are skipped, and one pair of surrounding quotes is removed.
  std::vector<std::string> out;
  for (const auto& header : req.headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.emplace_back(value);
    }
  }
  return out;
}

// Removes the port from "host:port" or "[v6]:port", so the limiter counts per address and not per
// connection. "[::1]:5000" gives "::1"; text with no ':' is returned whole.
std::string remoteHost(std::string_view remoteAddr) {
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    size_t close = remoteAddr.find(']');
    return std::string(remoteAddr.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(remoteAddr.substr(0, remoteAddr.rfind(':')));
}

// Seconds are rounded up, so a 1.2 s wait gives Retry-After: 2, and the client is never told to
// retry too early.
void tooManyLogins(Response& res, Clock::duration wait) {
  const auto secs = static_cast<int64_t>(std::ceil(std::chrono::duration<double>(wait).count()));
  res.headers.Set("Retry-After", std::to_string(secs));
  writeJSON(res, 429, Json{{"error", fmt::format("密码错误次数过多，请 {} 秒后再试", secs)}, {"retry_after", secs}});
}

}  // namespace

std::string tokenKey(std::string_view token) { return sha256Hex(kTokenLabel, token); }
std::string keyHash(std::string_view key) { return sha256Hex(kKeyLabel, key); }
// An empty hash gives "", which matches no stored session because loadSessions drops entries with
// an empty fp.
std::string passwordFP(std::string_view hash) {
  if (hash.empty()) return "";
  return sha256Hex(kPasswordLabel, hash).substr(0, 32);
}

std::string WebUI::sessionPath() const { return m_.StateDir() + "/" + kSessionFile; }

// Entries are skipped when the key is not a 64-character digest, a field is missing or wrong, fp
// or kh is empty, or the session has expired. An unreadable or malformed file leaves no sessions.
void WebUI::loadSessions() {
  std::lock_guard lock(sessMu_);
  sessions_.clear();
  auto text = store::ReadFile(sessionPath());
  if (!text) return;
  auto doc = ParseFirstJson(*text);
  if (!doc || !doc->is_object()) return;
  const int64_t now = now_();
  for (const auto& [key, v] : doc->items()) {
    if (key.size() != 64 || !v.is_object()) continue;
    webSession s;
    JsonFields fields(v);
    fields.Get("exp", s.exp).Get("fp", s.fp).Get("kh", s.kh);
    if (!fields.Done() || s.fp.empty() || s.kh.empty() || s.exp <= now) continue;
    sessions_.emplace(key, std::move(s));
  }
}

// With no sessions the file is removed (a missing file is not an error). Otherwise the whole map
// is written atomically with mode 0600. Failures are only logged.
void WebUI::saveLocked() {
  const std::string path = sessionPath();
  if (sessions_.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) logx::Warnf("webui: save sessions: {}", ErrnoText(errno));
    return;
  }
  Json doc = Json::object();
  for (const auto& [key, s] : sessions_) doc[key] = Json{{"exp", s.exp}, {"fp", s.fp}, {"kh", s.kh}};
  if (auto ok = store::writeFileAtomic(m_.StateDir(), kSessionFile, doc.dump(), 0600); !ok) {
    logx::Warnf("webui: save sessions: {}", ok.error());
  }
}

void WebUI::clearSessions() {
  std::lock_guard lock(sessMu_);
  struct stat st{};
  // Returns early only when there is nothing in memory and no file on disk. Otherwise the
  // now-empty map makes saveLocked remove the file.
  if (sessions_.empty() && ::lstat(sessionPath().c_str(), &st) != 0) return;
  sessions_.clear();
  saveLocked();
}

size_t WebUI::sessionCount() const {
  std::lock_guard lock(sessMu_);
  return sessions_.size();
}

// The config is read before sessMu_ is taken. The enabled switch and the password fingerprint are
// then checked under the lock, so a sign-in verified against an old password is refused.
bool WebUI::addSession(const std::string& cookie, const std::string& key, const std::string& fp) {
  const store::WebUI rec = m_.WebUIConfig();
  std::lock_guard lock(sessMu_);
  if (!rec.Enabled || passwordFP(rec.Hash) != fp) return false;
  const int64_t now = now_();
  std::erase_if(sessions_, [now](const auto& kv) { return kv.second.exp <= now; });
  // When full, the session that expires soonest is dropped. With 32 sessions, one is removed to
  // make 31, and the new one brings the count back to 32.
  while (sessions_.size() >= kMaxWebSessions) {
    auto first = std::min_element(sessions_.begin(), sessions_.end(),
                                  [](const auto& a, const auto& b) { return a.second.exp < b.second.exp; });
    sessions_.erase(first);
  }
  sessions_[tokenKey(cookie)] = webSession{now + kWebSessionLife, fp, keyHash(key)};
  saveLocked();
  return true;
}

// Both the cookie and the key header must match one live session, and that session must have been
// made under the current password hash. An expired entry stays in the map but fails the check on
// now < exp.
bool WebUI::webSessionOK(const Request& req) {
  const store::WebUI rec = m_.WebUIConfig();
  if (!rec.Enabled || rec.Hash.empty() || !req.headers.Has(kKeyHeader)) return false;
  const std::string fp = passwordFP(rec.Hash);
  const std::string kh = keyHash(req.headers.Get(kKeyHeader));
  const int64_t now = now_();
  std::lock_guard lock(sessMu_);
  // Every ql_webui cookie is tried, so a stale duplicate sent before the valid one does not lock
  // the browser out.
  for (const auto& token : cookieValues(req, kCookie)) {
    if (token.empty()) continue;
    auto it = sessions_.find(tokenKey(token));
    if (it == sessions_.end()) continue;
    const webSession& s = it->second;
    if (now < s.exp && sameText(s.fp, fp) && sameText(s.kh, kh)) return true;
  }
  return false;
}

void WebUI::handleWebLogin(Request& req, Response& res) {
  if (req.method != "POST") return methodNotAllowed(res, "POST");
  std::string password;
  auto body = readJSON(req);
  bool decoded = body.has_value() && body->is_object();
  if (decoded) {
    JsonFields fields(*body);
    fields.Get("password", password);
    decoded = fields.Done().has_value();
  }
  if (!decoded) return writeJSON(res, 400, errObj("请求格式错误"));
  if (password.empty()) return writeJSON(res, 400, errObj("请输入网页密码"));

  // One verification at a time; a caller that left stops waiting.
  std::unique_lock slot(verifySlot_, std::defer_lock);
  // The slot is tried every 50 ms so that a request whose context has ended stops waiting and
  // drops its connection instead of queueing.
  while (!slot.try_lock_for(std::chrono::milliseconds(50))) {
    if (req.ctx->Done()) {
      res.close = true;
      return;
    }
  }
  // The limiter is consulted only after the slot is held, so failures recorded by the request
  // ahead are already counted.
  const std::string ip = remoteHost(req.remoteAddr);
  if (auto wait = limiter_.wait(ip, Clock::now()); wait > Clock::duration::zero()) return tooManyLogins(res, wait);
  const store::WebUI rec = m_.WebUIConfig();
  if (!rec.Enabled || rec.Hash.empty()) return writeJSON(res, 403, errObj("网页界面未开启"));
  // The fingerprint is taken before the slow verification. If the password changes meanwhile,
  // addSession sees a different fingerprint and refuses.
  const std::string fp = passwordFP(rec.Hash);
  if (!verify_(password, rec.Hash)) {
    auto wait = limiter_.fail(ip, Clock::now());
    logx::Warnf("webui: wrong password from {}", ip);
    if (wait > Clock::duration::zero()) return tooManyLogins(res, wait);
    return writeJSON(res, 403, errObj("网页密码错误"));
  }
  limiter_.success(ip);
  // The cookie goes into an HttpOnly header and the key into the JSON body, which the page has to
  // send back in kKeyHeader.
  const std::string cookie = randToken();
  const std::string key = randToken();
  if (!addSession(cookie, key, fp)) return writeJSON(res, 403, errObj("网页界面已关闭或网页密码已更改"));
  res.headers.Add("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict", kCookie, cookie,
                                            kWebSessionLife));
  logx::Infof("webui: signed in from {}", ip);
  writeJSON(res, 200, Json{{"ok", true}, {"key", key}});
}

void WebUI::handleWebLogout(Request& req, Response& res) {
  if (req.method != "POST") return methodNotAllowed(res, "POST");
  // The clearing cookie is sent even when nothing matched, and the file is rewritten only when at
  // least one session was removed.
  const auto tokens = cookieValues(req, kCookie);
  if (!tokens.empty()) {
    std::lock_guard lock(sessMu_);
    bool removed = false;
    for (const auto& token : tokens) removed |= sessions_.erase(tokenKey(token)) > 0;
    if (removed) saveLocked();
  }
  res.headers.Add("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", kCookie));
  writeJSON(res, 200, Json{{"ok", true}});
}

}  // namespace quorlan::httpapi
