/*
 * Decides how far to trust each HTTP caller and puts an admission wrapper in front of the API tree
 * at each entry point. A random local key is written to a private file and published once;
 * LocalCaller then admits a loopback peer with a loopback Host when it presents that key, or when
 * an existing bridge file does not yet mention the key file. RouterSplit sends local callers to
 * the full tree and everyone else to the LAN handler, which serves the moved page, the dashboard
 * files, CORS preflights and, with the dashboard secret, the core controller branch. The gateway
 * and control-socket wrappers check headers, strip a prefix and set the marker that
 * trustedTransport reads. Each body limiter repeats its handler's admission on a copy of the
 * request head, so the body limit follows the same decision as the handler.
 */
#include "httpapi/doors/trust.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <shared_mutex>

#include <openssl/crypto.h>

#include "base/own_dir.h"
#include "base/random.h"
#include "httpapi/frame/server.h"
#include "logx/log.h"
#include "store/store.h"

namespace quorlan::httpapi {

namespace {

constexpr const char* kHTML = "text/html; charset=utf-8";

// Directory part of a path: "a/b/c" gives "a/b", "/key" gives "/", and a bare name gives ".".
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The host part of "host:port", "[v6]:port" or a bare host, without the
// brackets of an IPv6 literal; compared case-insensitively by its callers.
std::string_view hostPart(std::string_view text) {
  std::string_view host = text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The bracketed form is split only when ']' is followed by ':', so "[::1]:8080" gives "::1"; a
    // bare "[::1]" loses its brackets at the last step instead.
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':') {
      host = text.substr(1, close - 1);
    }
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // Split only on a single colon: "host:80" gives "host", while an unbracketed IPv6 literal such
    // as "::1" has more colons and is kept whole.
    host = text.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Read by every request, written once at start. A reader lock rather than
// std::atomic<std::shared_ptr>, whose load spins on a lock bit: requests on
// two workers burnt time in it.
struct Published {
  std::shared_mutex mu;
  std::shared_ptr<LocalKey> key;
};
// A function-local static, so the record is built on first use whatever the order of static
// initialisation.
Published& published() {
  static Published p;
  return p;
}

// The arguments are inserted without escaping, and callers here pass fixed texts. The doubled
// braces are literal CSS braces for fmt, and an empty heading leaves out the h1.
std::string page(std::string_view title, std::string_view heading, std::string_view text) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>{}</title>"
      "<style>body{{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#14161a;color:#e6e6e6;font:16px/1.6 system-ui,sans-serif}}main{{max-width:34em;padding:2em;"
      "text-align:center}}h1{{font-size:1.4em}}code{{color:#8ab4f8}}</style></head>"
      "<body><main>{}<p>{}</p></main></body></html>\n",
      title, heading.empty() ? std::string() : fmt::format("<h1>{}</h1>", heading), text);
}

}  // namespace

// ---- local key ----------------------------------------------------------

bool LocalKey::presented(const Request& req) const {
  auto values = req.QueryValues("local_key");
  // Exactly one `local_key` value is compared; a missing or repeated parameter fails.
  if (values.size() != 1) return false;
  const std::string& got = values[0];
  // Lengths are checked first because CRYPTO_memcmp compares equal-length buffers; an empty key
  // never matches anything, not even an empty value.
  if (got.size() != key_.size() || key_.empty()) return false;
  return CRYPTO_memcmp(got.data(), key_.data(), key_.size()) == 0;
}

bool LocalKey::Required() {
  // The bridges are looked at outside the lock: concurrent requests need not
  // wait for each other's file system calls.
  std::string lacking;
  // Every call stats each bridge file, but its content is read again only when the size or
  // modification time differs from the cached stamp.
  for (const auto& path : bridges_) {
    struct stat st{};
    // A missing bridge is dropped from the cache and does not count against requiring the key.
    if (::stat(path.c_str(), &st) != 0) {
      std::lock_guard lock(mu_);
      seen_.erase(path);
      continue;
    }
    // sendsKey starts true, so a bridge whose content cannot be read counts as sending the key,
    // and that verdict is cached for this stamp.
    bridgeStamp stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<long long>(st.st_size), true};
    std::optional<bool> sendsKey;
    {
      std::lock_guard lock(mu_);
      auto it = seen_.find(path);
      if (it != seen_.end() && it->second.size == stamp.size && it->second.modSec == stamp.modSec &&
          it->second.modNsec == stamp.modNsec) {
        sendsKey = it->second.sendsKey;
      }
    }
    if (!sendsKey) {
      if (auto text = store::ReadFile(path)) stamp.sendsKey = text->find("quorlan-api.key") != std::string::npos;
      sendsKey = stamp.sendsKey;
      std::lock_guard lock(mu_);
      seen_.insert_or_assign(path, stamp);
    }
    // Only the first bridge that lacks the key is kept, for the warning.
    if (!*sendsKey && lacking.empty()) lacking = path;
  }
  std::lock_guard lock(mu_);
  // Required also when no bridge file exists at all.
  const bool required = lacking.empty();
  const int state = required ? 1 : -1;
  // logged_ starts at 0, so the first call warns when the key is not required but stays silent
  // when it is. The info line appears only after a change from not required to required.
  if (state != logged_) {
    if (!required) {
      logx::Warnf(
          "control api: {} predates the local key; loopback callers are trusted without it until luci-app-quorlan is "
          "updated",
          lacking);
    } else if (logged_ != 0) {
      logx::Infof("control api: every LuCI bridge sends the local key; loopback callers need it from now on");
    }
    logged_ = state;
  }
  return required;
}

std::pair<std::shared_ptr<LocalKey>, std::optional<Error>> NewLocalKey(const std::string& path,
                                                                       std::vector<std::string> bridges) {
  auto key = std::make_shared<LocalKey>(randToken(), std::move(bridges));
  std::optional<Error> err;
  // The key is returned in memory even when the file could not be written.
  if (auto w = writeKeyFile(path, key->key()); !w) err = w.error();
  return {key, err};
}

Result<void> writeKeyFile(const std::string& path, const std::string& key) {
  const std::string dir = dirOf(path);
  if (auto made = store::MkdirAll(dir, 0755); !made) return std::unexpected(made.error());
  std::string tmp;
  int fd = -1;
  // Up to ten random names are tried. O_EXCL with O_NOFOLLOW makes open fail rather than reuse or
  // follow anything already at a name, and only EEXIST leads to another attempt.
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    tmp = dir + "/.quorlan-api.key." + randToken().substr(0, 12);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(PathError("open", tmp, errno));
  }
  if (fd < 0) return std::unexpected(PathError("open", tmp, EEXIST));
  // Closes the descriptor unless it is already closed (fd set to -1), removes the temporary file,
  // and returns the error.
  auto fail = [&](const char* op, int errnum) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(PathError(op, tmp, errnum));
  };
  ::fchmod(fd, 0600);
  size_t done = 0;
  // A short write resumes from `done`; EINTR retries the same write.
  while (done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    // Cleared before fail, so the descriptor is not closed a second time.
    fd = -1;
    return fail("close", errno);
  }
  fd = -1;
  // The rename replaces `path` in one step, so a reader sees either the old file or the whole new
  // key.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

Result<std::string> ReadLocalKey(const std::string& path) {
  auto text = store::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  // Surrounding whitespace such as a trailing newline is dropped before the length check.
  std::string key = trimSpace(*text);
  if (key.size() != 48) return std::string();
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::string();
  }
  return key;
}

void PublishLocalKey(std::shared_ptr<LocalKey> key) {
  Published& p = published();
  // Exclusive lock for the writer; CurrentLocalKey's readers share the lock and copy the
  // shared_ptr, so a request keeps its key alive for as long as it runs.
  std::unique_lock lock(p.mu);
  p.key = std::move(key);
}

std::shared_ptr<LocalKey> CurrentLocalKey() {
  Published& p = published();
  std::shared_lock lock(p.mu);
  return p.key;
}

// ---- name tests ---------------------------------------------------------

bool isLoopback(std::string_view remoteAddr) {
  const std::string_view host = hostPart(remoteAddr);
  char text[INET6_ADDRSTRLEN + 1];
  // A host as long as the buffer cannot be an address; the copy is NUL-terminated for inet_pton.
  if (host.size() >= sizeof text) return false;
  host.copy(text, host.size());
  text[host.size()] = '\0';
  in_addr v4{};
  if (::inet_pton(AF_INET, text, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text, &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // IPv4-mapped ::ffff:127.x.x.x, where byte 12 is the first byte of the embedded IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool LoopbackHost(std::string_view host) {
  const std::string_view h = hostPart(host);
  return h == "127.0.0.1" || h == "::1" || EqualFold(h, "localhost");
}

// Also accepts one fixed extra name, used by the control socket's Host check.
bool localHost(std::string_view host) { return LoopbackHost(host) || EqualFold(hostPart(host), "quorlan"); }

bool LocalCaller(const Request& req) {
  // Both the peer address and the Host header must be loopback; a loopback peer sending any other
  // Host is treated as a LAN caller.
  if (!isLoopback(req.remoteAddr) || !LoopbackHost(req.host)) return false;
  auto key = CurrentLocalKey();
  // No caller is local before a key is published.
  if (!key) return false;
  // presented is tried first, so Required's file checks run only for requests without the key.
  return key->presented(req) || !key->Required();
}

bool Server::trustedTransport(const Request& req) const {
  // The gateway marker is trusted on every edition. Otherwise the server edition needs the
  // control-socket or web-UI marker, fnOS trusts nothing else, and OpenWrt needs LocalCaller.
  if (req.markers.gateway) return true;
  switch (opts_.edition) {
    case platform::Edition::Server: return req.markers.localSocket || req.markers.webUI;
    case platform::Edition::FnOS: return false;
    case platform::Edition::OpenWrt: return LocalCaller(req);
  }
  // Reached only for an edition value not listed above.
  return false;
}

// ---- doors --------------------------------------------------------------

Handler RouterSplit(Handler full, Handler lan) {
  // LocalCaller is asked per request, so publishing the key or updating a bridge changes the side
  // without rebuilding the handler.
  return [full = std::move(full), lan = std::move(lan)](Request& req, Response& res) {
    if (LocalCaller(req)) {
      full(req, res);
    } else {
      lan(req, res);
    }
  };
}

BodyLimiter RouterSplitLimiter(BodyLimiter full, BodyLimiter lan) {
  return [full = std::move(full), lan = std::move(lan)](const Request& head) {
    // Sizes the body by the same LocalCaller test on the head, so the limit matches the side that
    // will handle the request.
    return LocalCaller(head) ? full(head) : lan(head);
  };
}

Handler MovedHandler(platform::Edition edition) {
  return [edition](Request& req, Response& res) {
    // Only GET /api/status gets JSON, marked ui_moved; every other request gets the HTML page.
    if (req.method == "GET" && req.path == "/api/status") {
      Json out = Json::object();
      out["version"] = platform::kVersion;
      out["ui_moved"] = true;
      writeJSON(res, 200, out);
      return;
    }
    res.headers.Set("Cache-Control", "no-store");
    // fnOS users are sent to the NAS desktop; every other edition points to the router's LuCI
    // services menu.
    if (edition == platform::Edition::FnOS) {
      res.Write(200, kHTML,
                page("Quorlan", "请在飞牛桌面打开 Quorlan",
                     "请以管理员账号登录飞牛 NAS，然后从桌面或应用中心打开 Quorlan。"));
    } else {
      res.Write(200, kHTML,
                page("Quorlan", "Quorlan 界面已迁移",
                     "Quorlan 不再自行开放这个端口的网页界面。请登录路由器的 LuCI 管理界面，在「服务」菜单中打开 "
                     "Quorlan，例如 <code>http://192.168.1.1/cgi-bin/luci/admin/services/quorlan</code>。"));
    }
  };
}

std::string bearerToken(const Request& req) {
  std::string auth = req.headers.Get("Authorization");
  // The scheme before the first space is matched case-insensitively: "bearer  abc " gives "abc".
  // Any other scheme falls through to the query.
  if (size_t space = auth.find(' '); space != std::string::npos && EqualFold(auth.substr(0, space), "Bearer")) {
    return trimSpace(auth.substr(space + 1));
  }
  auto tokens = req.QueryValues("token");
  // Only the first `token` value is used.
  return tokens.empty() ? std::string() : tokens[0];
}

namespace {

// Where the LAN handler sends a request, by its cleaned path and method.
enum class LANRoute { Moved, LocalOnly, UIRedirect, Dashboard, Preflight, Core };

// Step 1 of the LAN handler: the path cleaned, with a trailing slash of a
// /ui path kept.
std::string lanPath(const Request& req) {
  std::string cleaned = CleanPath(req.path);
  // CleanPath drops a trailing slash; for /ui paths it is put back, so "/ui/" routes to the
  // dashboard rather than to the "/ui" redirect.
  if (req.path.ends_with("/") && cleaned.starts_with("/ui") && cleaned != "/") cleaned += "/";
  return cleaned;
}

LANRoute lanRoute(const std::string& p, const std::string& method) {
  // Order matters: "/api/status" must match before the /api/ prefix, and OPTIONS becomes a
  // preflight only outside /api/ and /ui.
  if (p == "/" || p == "/index.html" || p == "/api/status") return LANRoute::Moved;
  if (p.starts_with("/api/")) return LANRoute::LocalOnly;
  if (p == "/ui") return LANRoute::UIRedirect;
  if (p.starts_with("/ui/")) return LANRoute::Dashboard;
  if (method == "OPTIONS") return LANRoute::Preflight;
  // Everything else, for any method, goes to the core controller branch.
  return LANRoute::Core;
}

// The dashboard directory, opened from "/" one name at a time, when it is
// one only the daemon may change and holds its index.html; nothing else,
// wherever a link or another user's directory would lead, is served.
std::optional<UniqueFd> openDashboard(const std::string& dir) {
  auto root = OpenOwnDir(dir);
  struct stat st{};
  // index.html must itself be a regular file, not a link; otherwise the dashboard counts as
  // absent.
  if (!root || ::fstatat(root->get(), "index.html", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return std::move(*root);
}

// The dashboard's files under /ui/ (req.path cleaned), each opened beneath
// the dashboard's descriptor without following a link.
void serveDashboard(const LANOptions& opt, const Request& req, Response& res) {
  const std::string& p = req.path;
  if (opt.dashDir.empty()) {
    res.Write(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  auto root = openDashboard(opt.dashDir);
  // A missing dashboard is extracted once on demand and opened again; if it is still absent, the
  // user gets the install hint instead of a 404.
  if (!root && opt.ensureDashboard) {
    opt.ensureDashboard();
    root = openDashboard(opt.dashDir);
  }
  if (!root) {
    res.Write(200, kHTML, "<!doctype html><meta charset=\"utf-8\"><p>控制面板尚未下载，请在 Quorlan 主页点击「安装面板」。</p>\n");
    return;
  }
  // Here p starts with "/ui"; substr(3) keeps the slash that follows, CleanPath normalises the
  // rest, and substr(1) drops that slash: "/ui/js/a.js" gives "js/a.js", and "/ui/" gives "",
  // which means index.html.
  std::string rest = CleanPath(p.substr(3)).substr(1);
  if (rest.empty()) rest = "index.html";
  // O_NONBLOCK keeps the open from waiting on a FIFO; the fstat check below then refuses anything
  // that is not a regular file.
  auto file = OpenBeneath(root->get(), rest, O_RDONLY | O_NONBLOCK);
  struct stat st{};
  if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    res.Write(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  size_t slash = rest.find_last_of('/');
  const std::string base = slash == std::string::npos ? rest : rest.substr(slash + 1);
  // index.html is never cached; the rest carry their version in their names.
  res.headers.Set("Cache-Control", base == "index.html" ? "no-store" : "public, max-age=86400");
  ServeOpenFile(file->get(), st, rest, req, res);
}

bool dashSecretShown(const LANOptions& opt, const Request& req) {
  // checkDashSecret and core must both be set; without either, every core path is refused.
  return opt.checkDashSecret && opt.core && opt.checkDashSecret(bearerToken(req));
}

}  // namespace

BodyLimiter LANBodyLimiter(LANOptions options) {
  // Shared by every copy of the returned function.
  auto opt = std::make_shared<LANOptions>(std::move(options));
  return [opt](const Request& head) -> size_t {
    // Mirrors LANHandler's routing: zero body bytes unless the request is a core path carrying a
    // valid secret.
    if (lanRoute(lanPath(head), head.method) != LANRoute::Core || !dashSecretShown(*opt, head)) return 0;
    return kDefaultBodyLimit;
  };
}

Handler LANHandler(LANOptions options) {
  auto opt = std::make_shared<LANOptions>(std::move(options));
  return [opt](Request& req, Response& res) {
    // The cleaned path replaces req.path for every later step, and rawPath is cleared so nothing
    // downstream sees the uncleaned form.
    req.path = lanPath(req);
    req.rawPath.clear();
    const std::string& p = req.path;

    switch (lanRoute(p, req.method)) {
      case LANRoute::Moved:
        // Without a moved handler, nothing is written here.
        if (opt->moved) opt->moved(req, res);
        return;
      case LANRoute::LocalOnly:
        writeJSON(res, 401, errObj("control API is local-only; use LuCI"));
        return;
      case LANRoute::UIRedirect: {
        std::string location = "/ui/";
        // The query survives the redirect: "/ui?x=1" goes to "/ui/?x=1".
        if (!req.query.empty()) location += "?" + req.query;
        res.headers.Set("Location", location);
        res.Write(302, kHTML, "<a href=\"" + location + "\">Found</a>.\n\n");
        return;
      }
      case LANRoute::Dashboard: serveDashboard(*opt, req, res); return;
      case LANRoute::Preflight:
        // A preflight is answered for any origin, with no secret check.
        res.headers.Set("Access-Control-Allow-Origin", "*");
        res.headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        res.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
        res.headers.Set("Access-Control-Max-Age", "600");
        res.status = 204;
        res.body.clear();
        return;
      case LANRoute::Core: break;
    }
    // A refusal still carries Access-Control-Allow-Origin, so a dashboard on another origin can
    // read the 401.
    if (dashSecretShown(*opt, req)) {
      opt->core(req, res);
      return;
    }
    res.headers.Set("Access-Control-Allow-Origin", "*");
    Json msg = Json::object();
    msg["message"] = "Unauthorized";
    writeJSON(res, 401, msg);
  };
}

namespace {

// The fnOS gateway's checks: true when the request passes on to the tree,
// with its prefix taken off and the gateway's marker set; otherwise `res`
// holds the refusal or the redirect. `prefix` has no trailing slash.
bool gatewayAdmit(const std::string& prefix, Request& req, Response& res) {
  auto admin = req.headers.Values("X-Trim-Isadmin");
  // Exactly one X-Trim-Isadmin header equal to "true" is accepted. Refusals are JSON for paths
  // containing /api/ and an HTML page otherwise.
  if (admin.size() != 1 || admin[0] != "true") {
    if (req.path.find("/api/") != std::string::npos) {
      writeJSON(res, 403, errObj("仅飞牛管理员可以使用 Quorlan"));
    } else {
      res.Write(403, kHTML, page("Quorlan", "", "Quorlan 会修改 NAS 的网络设置，只有飞牛管理员账号可以使用。"));
    }
    return false;
  }
  std::string path = req.path;
  if (!prefix.empty()) {
    // With prefix "/app", "/app" redirects to "/app/" keeping the query, and "/app/api/x" becomes
    // "/api/x"; a path outside the prefix passes on unchanged.
    if (path == prefix) {
      std::string location = prefix + "/";
      if (!req.query.empty()) location += "?" + req.query;
      res.headers.Set("Location", location);
      res.Write(302, kHTML, "<a href=\"" + location + "\">Found</a>.\n\n");
      return false;
    }
    if (path.starts_with(prefix + "/")) path = path.substr(prefix.size());
  }
  if (path.starts_with("/api/")) {
    std::string site = req.headers.Get("Sec-Fetch-Site");
    // API calls also need X-Quorlan-UI: 1 and, when Sec-Fetch-Site is sent, "same-origin", so a
    // browser request made from another site is refused.
    if (req.headers.Get("X-Quorlan-UI") != "1" || !(site.empty() || site == "same-origin")) {
      writeJSON(res, 403, errObj("forbidden"));
      return false;
    }
  }
  req.markers.gateway = true;
  req.path = std::move(path);
  req.rawPath.clear();
  return true;
}

// The control socket's checks: true when the request passes on to the tree
// with the socket's marker set; otherwise `res` holds the refusal.
bool localAdmit(Request& req, Response& res) {
  // Host must be a loopback name or the extra local name.
  if (!localHost(req.host)) {
    // Our own text: not redacted, or its address would read "[url]".
    writeJSON(res, 403, Json{{"error", "请通过 http://127.0.0.1:<端口>/ 访问（SSH 隧道）"}});
    return false;
  }
  if (req.path.starts_with("/api/")) {
    std::string site = req.headers.Get("Sec-Fetch-Site");
    // Unlike the gateway, Sec-Fetch-Site "none" also passes, as for a request the user started
    // directly in the browser.
    if (req.headers.Get("X-Quorlan-UI") != "1" || !(site.empty() || site == "same-origin" || site == "none")) {
      writeJSON(res, 403, errObj("forbidden"));
      return false;
    }
  }
  req.markers.localSocket = true;
  return true;
}

std::string withoutTrailingSlashes(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

}  // namespace

Handler gatewayWrap(std::string prefix, Handler tree) {
  return [prefix = withoutTrailingSlashes(std::move(prefix)), tree = std::move(tree)](Request& req, Response& res) {
    if (gatewayAdmit(prefix, req, res)) tree(req, res);
  };
}

BodyLimiter gatewayLimiter(std::string prefix, BodyLimiter tree) {
  return [prefix = withoutTrailingSlashes(std::move(prefix)), tree = std::move(tree)](const Request& head) -> size_t {
    // gatewayAdmit rewrites the path and writes refusals, so it runs on a copy with a throwaway
    // Response, and the tree's limiter sees the same stripped path the handler will.
    Request inner = head;
    Response refusal;
    // A refused request gets no body at all.
    return gatewayAdmit(prefix, inner, refusal) ? tree(inner) : 0;
  };
}

Handler localWrap(Handler tree) {
  return [tree = std::move(tree)](Request& req, Response& res) {
    if (localAdmit(req, res)) tree(req, res);
  };
}

BodyLimiter localLimiter(BodyLimiter tree) {
  return [tree = std::move(tree)](const Request& head) -> size_t {
    Request inner = head;
    Response refusal;
    // Same scheme as the gateway limiter: admission on a copy, and 0 when refused.
    return localAdmit(inner, refusal) ? tree(inner) : 0;
  };
}

Handler Server::GatewayHandler(std::string prefix) { return gatewayWrap(std::move(prefix), Handler()); }

BodyLimiter Server::GatewayBodyLimiter(std::string prefix) { return gatewayLimiter(std::move(prefix), BodyLimiter()); }

Handler Server::LocalHandler() { return localWrap(Handler()); }

BodyLimiter Server::LocalBodyLimiter() { return localLimiter(BodyLimiter()); }

}  // namespace quorlan::httpapi
