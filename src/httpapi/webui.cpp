/*
 * Turns command-line web UI change requests into a stored configuration and a probed port.
 * ListenTCP opens the socket. applyWebUI validates a webUIReq, probes the new port through the
 * injectable listen function, saves through the manager, and only then stops the old state.
 * running() reports port_ under srvMu_, and ctl_ keeps whole changes one at a time, so the lock
 * order is ctl_ then srvMu_. Here serveWeb only closes the probed socket, so port_ stays 0.
 */
#include "httpapi/webui.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "logx/log.h"
#include "passhash/passhash.h"
#include "store/settings.h"

namespace quorlan::httpapi {

const Sentinel kAddrInUse{"address already in use"};

namespace {

// Ports outside 1–65535, such as an unset 0, fall back to the default web UI port.
int effectivePort(int port) { return port >= 1 && port <= 65535 ? port : store::kDefaultWebUIPort; }

Error listenError(const std::string& host, int port, const char* op, int errnum) {
  std::string text = fmt::format("listen tcp {}:{}: {}: {}", host, port, op, ErrnoText(errnum));
  // EADDRINUSE carries the kAddrInUse marker so bindErrText can tell a taken port from other
  // failures.
  if (errnum == EADDRINUSE) return Error::Marked(kAddrInUse, std::move(text));
  return Error(std::move(text));
}

}  // namespace

Result<int> ListenTCP(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET6;
  // An empty host listens on the IPv6 wildcard; with IPV6_V6ONLY cleared below, that socket also
  // takes IPv4 clients.
  if (host.empty()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    // A non-empty host must be a dotted IPv4 literal; names are not resolved.
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
      return Fail("listen tcp {}:{}: not an IPv4 address", host, port);
    }
    family = a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only the wildcard case retries; an explicit IPv4 host that fails here fails outright.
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
    // errno is saved first because close may overwrite it.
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

WebUI::WebUI(manager::Manager& m, ListenFn listen) : m_(m), listen_(std::move(listen)) {
  // Tests can inject their own listen function; by default every interface is opened.
  if (!listen_) listen_ = [](int port) { return ListenTCP("", port); };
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
  // An unset enabled keeps the stored switch, so changing only the port of a disabled UI leaves it
  // off.
  next.Enabled = change.enabled.value_or(current.Enabled);
  // Being on requires a hash: clear_password alone on an enabled UI gets the first text, and
  // enabling with no stored password gets the second.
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
  // No socket is opened when switching off, or when the running port is kept. For example,
  // changing only the password while 8080 is served leaves fd at -1 and the listener untouched.
  if (next.Enabled && port != running()) {
    auto opened = listen_(port);
    if (!opened) return Fail(Error(bindErrText(port, opened.error())));
    fd = *opened;
  }
  if (auto saved = m_.SaveWebUI(next.Enabled, next.Port, next.Hash); !saved) {
    // A failed save releases the probed socket so the port is not held.
    if (fd >= 0) ::close(fd);
    return saved;
  }
  // The old state is stopped only when a new socket replaces it or the UI is switched off.
  if (fd >= 0 || !next.Enabled) stopWeb();
  if (fd >= 0) serveWeb(fd, port);
  if (current.Enabled && !next.Enabled) logx::Infof("webui: turned off");
  return {};
}

// No HTTP server takes the socket over yet: it has proven the port free and
// is closed again, and the run state stays "not listening".
void WebUI::serveWeb(int fd, int /*port*/) { ::close(fd); }

void WebUI::stopWeb() {
  {
    std::lock_guard lock(srvMu_);
    port_ = 0;
  }
  m_.SetWebUIState(false, "");
}

}  // namespace quorlan::httpapi
