// The LAN web UI's control side in the API server: the switch, port and
// password that only the server's command line may change (/api/webui),
// applied in an order that never leaves a half-made change behind.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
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

class WebUI {
 public:
  using ListenFn = std::function<Result<int>(int port)>;

  // `listen` unset: ListenTCP on every interface.
  explicit WebUI(manager::Manager& m, ListenFn listen = {});

  // Applies a change under the control lock: checks, opens the new port
  // first, stores, then moves the listener. Errors are the user's texts.
  Result<void> applyWebUI(const webUIReq& change);
  // The port served now, or 0.
  int running() const;

 private:
  void serveWeb(int fd, int port);
  void stopWeb();

  manager::Manager& m_;
  ListenFn listen_;
  std::mutex ctl_;  // start, stop and reconfiguration, one at a time
  mutable std::mutex srvMu_;
  int port_ = 0;
};

}  // namespace quorlan::httpapi
