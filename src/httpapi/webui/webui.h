// The LAN web UI's control side in the API server: the switch, port and
// password that only the server's command line may change (/api/webui),
// applied in an order that never leaves a half-made change behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpapi/frame/http.h"
#include "httpapi/frame/serve.h"
#include "httpapi/webui/login_limiter.h"
#include "httpapi/frame/server.h"
#include "manager/manager.h"

namespace quorlan::httpapi {

// The port was taken by another program.
extern const Sentinel kAddrInUse;

// A listening TCP socket on `port`; `host` "" means every interface (IPv6
// and IPv4). The descriptor is the caller's.
Result<int> ListenTCP(const std::string& host, int port);

// What the command line asks to change; unset fields keep their value.
struct webUIReq {
  std::optional<bool> enabled;
  std::optional<int> port;
  std::optional<std::string> password;
  bool clear_password = false;
};

// The user's text for a failed listen on `port`.
std::string bindErrText(int port, const Error& err);

class Listener;

// The gate's rules, free for tests. `hostOK`: whether a Host header names
// this machine (`machineName` its host name). `webSameOrigin`: no
// cross-site Sec-Fetch-Site or Origin.
bool hostOK(std::string_view host, std::string_view machineName);
bool webSameOrigin(const Request& req);

// The web UI's listener has the bounds of every LAN door (DoorOptions): 256
// open connections, 32 per source key, 10 s for a header section, 120 s idle,
// 32768 bytes of headers; loopback callers count too. A request the gate has
// not authenticated has 15 s for its body (kWebGuestBodyTimeout).
// Browser sessions: at most 32, each for 7 days from its sign-in.
inline constexpr size_t kMaxWebSessions = 32;
inline constexpr int64_t kWebSessionLife = 604800;

// Digests (64 hex characters; passwordFP 32, "" for ""): the map key of a
// session's cookie, what a session keeps of its key, and the fingerprint of
// the password hash it was signed in under.
std::string tokenKey(std::string_view token);
std::string keyHash(std::string_view key);
std::string passwordFP(std::string_view hash);

struct webSession {
  int64_t exp = 0;  // Unix seconds
  std::string fp;
  std::string kh;
};

// The sign-in request's body.
inline constexpr size_t kWebLoginBodyLimit = 4096;
// The time a request the gate has not authenticated (a sign-in above all)
// has for its body; a signed-in API call gets the door's kBodyTimeout.
inline constexpr std::chrono::seconds kWebGuestBodyTimeout{15};

class WebUI {
 public:
  using ListenFn = std::function<Result<int>(int port)>;
  using SourceFn = std::function<bool(std::string_view ip)>;
  using HostnameFn = std::function<std::string()>;
  using VerifyFn = std::function<bool(std::string_view password, std::string_view stored)>;

  // `listen` unset: ListenTCP on every interface.
  explicit WebUI(manager::Manager& m, ListenFn listen = {});
  ~WebUI();
  WebUI(const WebUI&) = delete;
  WebUI& operator=(const WebUI&) = delete;

  // Replaceable parts, set before the first start: which sources may
  // connect (WebUIAllowedSource) and the machine's host name.
  void setAllowSource(SourceFn allow) { allow_ = std::move(allow); }
  void setHostname(HostnameFn hostname) { hostname_ = std::move(hostname); }
  // The API whose tree the web port serves behind the gate.
  void attach(Server& api) { api_ = &api; }
  bool allowedSource(std::string_view ip) const { return allow_(ip); }
  std::string hostname() const { return hostname_(); }

  // Starts serving when the stored record says so; failures go to the
  // log and the run state.
  void StartWebUI();
  // Stops for good (daemon shutdown): a start racing with it closes its
  // listener instead of serving.
  void StopWebUI(Clock::duration limit);

  // Applies a change under the control lock: checks, opens the new port
  // first, stores, then moves the listener. Errors are the user's texts.
  Result<void> applyWebUI(const webUIReq& change);
  // The port served now, or 0.
  int running() const;

  // The gate around a fresh API tree, the body each request may bring and
  // the time it has for it.
  Handler WebHandler();
  BodyLimiter webBodyLimiter();
  std::function<std::chrono::milliseconds(const Request& head)> webBodyTimeout();
  // The web port's listener options: the bounds of every door, every source
  // counted, LAN sources only, and the gate's body limits.
  ServeOptions webServeOptions();
  // Whether the request carries a valid browser session.
  bool webSessionOK(const Request& req);
  // Signs every browser out.
  void clearSessions();
  void handleWebLogin(Request& req, Response& res);
  void handleWebLogout(Request& req, Response& res);
  // Stores a session for a verified sign-in, unless the web UI was
  // switched off or the password changed since `fp` was taken.
  bool addSession(const std::string& cookie, const std::string& key, const std::string& fp);
  size_t sessionCount() const;
  // Unix seconds; tests move time.
  void setClock(std::function<int64_t()> now) { now_ = std::move(now); }
  // The password check behind the limiter (passhash::Verify); tests count
  // the checks that get through.
  void setVerify(VerifyFn verify) { verify_ = std::move(verify); }

 private:
  // Whether the gate passes this API request on to the tree (a signed-in
  // browser's call), judged from its head.
  bool signedInAPICall(const Request& head);
  void serveWeb(int fd, int port);
  void stopWeb(Clock::duration limit);
  std::string sessionPath() const;
  void loadSessions();
  void saveLocked();  // under sessMu_

  manager::Manager& m_;
  ListenFn listen_;
  SourceFn allow_;
  HostnameFn hostname_;
  Server* api_ = nullptr;
  std::mutex ctl_;  // start, stop and reconfiguration, one at a time
  mutable std::mutex srvMu_;  // srv_, port_, closed_
  std::unique_ptr<Listener> srv_;
  int port_ = 0;
  bool closed_ = false;
  std::function<int64_t()> now_;
  VerifyFn verify_;
  mutable std::mutex sessMu_;  // sessions_ and their file
  std::map<std::string, webSession> sessions_;
  LoginLimiter limiter_;
  std::timed_mutex verifySlot_;  // one password verification at a time
};

}  // namespace quorlan::httpapi
