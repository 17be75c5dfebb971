/*
 * Runs the LAN web UI listener. StartWebUI brings up the stored configuration, applyWebUI changes
 * it while serving, and StopWebUI or the destructor tear it down. A probed descriptor from the
 * listen function goes to serveWeb, which wraps it in a Listener with the gate's handler and
 * options. srv_, port_ and closed_ share srvMu_, while ctl_ keeps start and reconfiguration one at
 * a time. Once closed_ is set, serveWeb closes any descriptor it is given, so a late start cannot
 * bring a stopped UI back.
 */
#include "httpapi/webui/webui.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "httpapi/frame/serve.h"
#include "logx/log.h"
#include "manager/webui.h"
#include "passhash/passhash.h"
#include "store/settings.h"

namespace quorlan::httpapi {

const Sentinel kAddrInUse{"address already in use"};

namespace {

// Out-of-range ports, such as an unset 0, map to the default web UI port.
int effectivePort(int port) { return port >= 1 && port <= 65535 ? port : store::kDefaultWebUIPort; }

Error listenError(const std::string& host, int port, const char* op, int errnum) {
  std::string text = fmt::format("listen tcp {}:{}: {}: {}", host, port, op, ErrnoText(errnum));
  // The marker lets bindErrText word a taken port as a hint to choose another.
  if (errnum == EADDRINUSE) return Error::Marked(kAddrInUse, std::move(text));
  return Error(std::move(text));
}

}  // namespace

Result<int> ListenTCP(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET6;
  // An empty host means the IPv6 wildcard, made dual-stack by clearing IPV6_V6ONLY below.
  if (host.empty()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
      return Fail("listen tcp {}:{}: not an IPv4 address", host, port);
    }
    family = a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && family == AF_INET6 && errno == EAFNOSUPPORT) {
    // A kernel without IPv6: every IPv4 interface then.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    *a4 = sockaddr_in{};
    a4->sin_family = family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Fail(listenError(host, port, "socket", errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    return Fail(listenError(host, port, "bind", err));
  }
  return fd;
}

std::string bindErrText(int port, const Error& err) {
  if (Is(err, kAddrInUse)) return fmt::format("端口 {} 已被其他程序占用，请换一个：quorlan set webui-port <端口>", port);
  return fmt::format("无法监听端口 {}：{}", port, err.what());
}

namespace {

std::string machineHostname() {
  char name[256] = {};
  // The buffer is zeroed and one byte less is passed, so a truncated name stays terminated; a
  // failed call yields an empty name.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

WebUI::WebUI(manager::Manager& m, ListenFn listen) : m_(m), listen_(std::move(listen)) {
  if (!listen_) listen_ = [](int port) { return ListenTCP("", port); };
  // Each hook is a member so tests can replace the source check, the host name, the clock and
  // password verification.
  allow_ = manager::WebUIAllowedSource;
  hostname_ = machineHostname;
  now_ = [] { return static_cast<int64_t>(::time(nullptr)); };
  verify_ = passhash::Verify;
  // Stored sessions are loaded before any listener can check them.
  loadSessions();
}

WebUI::~WebUI() {
  std::unique_ptr<Listener> srv;
  {
    std::lock_guard lock(srvMu_);
    // closed_ is set under srvMu_ so a concurrent serveWeb closes its socket instead of installing
    // a listener; the shutdown runs after the lock is released.
    closed_ = true;
    srv = std::move(srv_);
  }
  if (srv) (void)srv->Shutdown(std::chrono::seconds(2));
}

void WebUI::StartWebUI() {
  std::lock_guard lock(ctl_);
  const store::WebUI rec = m_.WebUIConfig();
  if (!rec.Enabled) {
    m_.SetWebUIState(false, "");
    // A disabled UI clears the sessions kept from an earlier run.
    clearSessions();
    return;
  }
  // The previous state is passed as off, port 0 and no hash, since nothing is serving yet at
  // startup.
  if (auto ok = m_.CheckWebUI(rec.Enabled, rec.Port, rec.Hash, false, 0, ""); !ok) {
    logx::Errorf("webui: {}", ok.error());
    m_.SetWebUIState(false, ok.error().what());
    return;
  }
  const int port = effectivePort(rec.Port);
  auto fd = listen_(port);
  if (!fd) {
    std::string text = bindErrText(port, fd.error());
    logx::Errorf("webui: {}", text);
    // The failure text is kept in the manager's state so it can be shown to the user.
    m_.SetWebUIState(false, text);
    return;
  }
  serveWeb(*fd, port);
}

void WebUI::StopWebUI(Clock::duration limit) {
  {
    std::lock_guard lock(srvMu_);
    // Set first so a start already past its checks cannot install a listener after this stop.
    closed_ = true;
  }
  stopWeb(limit);
}

int WebUI::running() const {
  std::lock_guard lock(srvMu_);
  return port_;
}

Result<void> WebUI::applyWebUI(const webUIReq& change) {
  std::lock_guard lock(ctl_);
  const store::WebUI current = m_.WebUIConfig();
  store::WebUI next = current;
  if (change.port) {
    if (*change.port < 1 || *change.port > 65535) return Fail("端口 {} 无效（1-65535）", *change.port);
    next.Port = *change.port;
  }
  if (change.password) {
    if (auto ok = passhash::Valid(*change.password); !ok) return ok;
  }
  if (change.clear_password) {
    if (change.password) return Fail("不能同时设置和清除网页密码");
    next.Hash.clear();
  }
  // Hashing is the slow step: it follows the checks of the request's own fields.
  if (change.password) {
    auto hash = passhash::Hash(*change.password);
    if (!hash) return Fail(hash.error());
    next.Hash = std::move(*hash);
  }
  next.Enabled = change.enabled.value_or(current.Enabled);
  if (next.Enabled && next.Hash.empty()) {
    if (change.clear_password) return Fail("网页界面开启时不能清除网页密码；先关闭网页界面：quorlan set webui off");
    return Fail("请先设置网页密码（quorlan set webui-password），再开启网页界面");
  }
  if (auto ok = m_.CheckWebUI(next.Enabled, next.Port, next.Hash, current.Enabled, current.Port, current.Hash); !ok) {
    return ok;
  }

  // The new port is opened before anything is stored or stopped, so a
  // taken port changes nothing and the old listener keeps serving.
  const int port = effectivePort(next.Port);
  int fd = -1;
  if (next.Enabled && port != running()) {
    auto opened = listen_(port);
    if (!opened) return Fail(Error(bindErrText(port, opened.error())));
    fd = *opened;
  }
  if (auto saved = m_.SaveWebUI(next.Enabled, next.Port, next.Hash); !saved) {
    if (fd >= 0) ::close(fd);
    return saved;
  }
  // A new password or a switched-off UI ends every browser session.
  if (auto changedHash = next.Hash != current.Hash; changedHash || !next.Enabled) clearSessions();
  // Requests on the old listener get up to two seconds before the new socket is served.
  if (fd >= 0 || !next.Enabled) stopWeb(std::chrono::seconds(2));
  if (fd >= 0) serveWeb(fd, port);
  if (current.Enabled && !next.Enabled) logx::Infof("webui: turned off");
  return {};
}

ServeOptions WebUI::webServeOptions() {
  ServeOptions opts = DoorOptions(webBodyLimiter());
  opts.bodyTimeoutFor = webBodyTimeout();
  opts.capLocal = true;
  // The filter captures a copy of allow_ rather than this.
  opts.allowSource = [allow = allow_](const std::string& ip) { return allow(ip); };
  opts.logName = "webui";
  opts.refusedSource = "not a LAN address";
  return opts;
}

void WebUI::serveWeb(int fd, int port) {
  ServeOptions opts = webServeOptions();
  std::unique_lock lock(srvMu_);
  // After StopWebUI or destruction the socket is dropped and no state is reported.
  if (closed_) {
    ::close(fd);
    return;
  }
  auto served = Listener::ServeTCP(fd, WebHandler(), std::move(opts));
  if (!served) {
    // Logging and the manager's state update run without srvMu_ held.
    lock.unlock();
    logx::Errorf("webui: {}", served.error());
    m_.SetWebUIState(false, served.error().what());
    return;
  }
  srv_ = std::move(*served);
  port_ = port;
  lock.unlock();
  m_.SetWebUIState(true, "");
  logx::Infof("webui: listening on port {} (LAN sources only)", port);
}

void WebUI::stopWeb(Clock::duration limit) {
  std::unique_ptr<Listener> srv;
  {
    std::lock_guard lock(srvMu_);
    // The listener is taken out under the lock and shut down outside it, so running() and serveWeb
    // do not wait for requests to drain; port_ reads 0 from here on.
    srv = std::move(srv_);
    port_ = 0;
  }
  if (srv) (void)srv->Shutdown(limit);
  srv.reset();
  m_.SetWebUIState(false, "");
}

}  // namespace quorlan::httpapi
