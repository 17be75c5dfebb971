// The gate in front of the API tree on the LAN web port: only LAN sources,
// only this machine's names in Host, only same-origin API calls from the
// page, and a browser session for everything under /api/ but sign-in and
// sign-out.
#include <arpa/inet.h>

#include <array>

#include "httpapi/webui/webui.h"

namespace quorlan::httpapi {

namespace {

// The DNS suffix of Tailscale's MagicDNS names.
constexpr std::string_view kTailnetSuffix = ".ts.net";
// Local domain names a router may append to this machine's name.
constexpr std::array<std::string_view, 6> kLocalDomains = {"lan", "home", "local", "internal", "home.arpa", "localdomain"};

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isIPLiteral(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address → the
// host alone.
std::string_view withoutPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return text;
    return text.substr(1, close - 1);
  }
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) return text.substr(0, colon);
  return text;
}

// The address of "ip:port" / "[v6]:port" with any zone dropped.
std::string remoteIP(std::string_view remoteAddr) {
  std::string ip(withoutPort(remoteAddr));
  if (size_t zone = ip.find('%'); zone != std::string::npos) ip.resize(zone);
  return ip;
}

// The gate's own texts go out as written (errObj would redact the sample
// URL in the host hint).
void forbid(Response& res, int status, std::string_view message) {
  writeJSON(res, status, Json{{"error", std::string(message)}});
}

}  // namespace

bool hostOK(std::string_view host, std::string_view machineName) {
  std::string name = Lower(withoutPort(host));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (name == "localhost" || isIPLiteral(name)) return true;
  std::string self = Lower(machineName.substr(0, machineName.find('.')));
  if (self.empty() || self == "localhost") return false;
  if (name == self) return true;
  if (!name.starts_with(self + ".")) return false;
  const std::string_view domain = std::string_view(name).substr(self.size() + 1);
  for (auto local : kLocalDomains) {
    if (domain == local) return true;
  }
  return endsWith(domain, kTailnetSuffix);
}

bool webSameOrigin(const Request& req) {
  if (req.headers.Has("Sec-Fetch-Site") && req.headers.Get("Sec-Fetch-Site") != "same-origin") return false;
  if (!req.headers.Has("Origin")) return true;
  return Lower(req.headers.Get("Origin")) == Lower("http://" + req.host);
}

Handler WebUI::WebHandler() {
  Handler tree = api_ ? api_->Handler() : Handler([](Request&, Response& res) { res.Write(404, "text/plain; charset=utf-8", "404 page not found\n"); });
  return [this, tree = std::move(tree)](Request& req, Response& res) {
    res.headers.Set("X-Frame-Options", "DENY");
    res.headers.Set("Content-Security-Policy", "frame-ancestors 'none'");
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.headers.Set("Referrer-Policy", "no-referrer");
    const std::string ip = remoteIP(req.remoteAddr);
    if (ip.empty() || !allowedSource(ip)) {
      return forbid(res, 403, "只允许局域网内的设备访问网页界面；从外网请用 SSH 隧道");
    }
    if (!hostOK(req.host, hostname())) {
      return forbid(res, 403, "请用服务器的 IP 地址打开网页界面（例如 http://192.168.1.10:端口/）");
    }
    if (req.path.starts_with("/api/")) {
      if (req.headers.Get("X-Quorlan-UI") != "1" || !webSameOrigin(req)) return forbid(res, 403, "forbidden");
      if (req.path == "/api/webui/login") return handleWebLogin(req, res);
      if (req.path == "/api/webui/logout") return handleWebLogout(req, res);
      if (!webSessionOK(req)) return forbid(res, 401, "webui_login_required");
      req.markers.webUI = true;
      return tree(req, res);
    }
    if (req.method == "GET" || req.method == "HEAD") return tree(req, res);
    methodNotAllowed(res, "GET, HEAD");
  };
}

bool WebUI::signedInAPICall(const Request& head) {
  if (!api_ || !head.path.starts_with("/api/") || head.path == "/api/webui/login" || head.path == "/api/webui/logout") {
    return false;
  }
  const std::string ip = remoteIP(head.remoteAddr);
  if (ip.empty() || !allowedSource(ip) || !hostOK(head.host, hostname())) return false;
  return head.headers.Get("X-Quorlan-UI") == "1" && webSameOrigin(head) && webSessionOK(head);
}

BodyLimiter WebUI::webBodyLimiter() {
  return [this](const Request& head) -> size_t {
    if (head.path == "/api/webui/login") return kWebLoginBodyLimit;
    if (!signedInAPICall(head)) return 0;
    Request marked = head;
    marked.markers.webUI = true;
    return api_->BodyLimitFor(marked);
  };
}

std::function<std::chrono::milliseconds(const Request& head)> WebUI::webBodyTimeout() {
  return [this](const Request& head) -> std::chrono::milliseconds {
    return signedInAPICall(head) ? std::chrono::milliseconds(kBodyTimeout) : kWebGuestBodyTimeout;
  };
}

}  // namespace quorlan::httpapi
