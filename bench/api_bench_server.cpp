// A small server for the API benchmark: the real Server frame and listener
// answering GET /api/status with a status-like JSON object on loopback.
//
//   api_bench_server [127.0.0.1:PORT]
// Prints "listening on ADDRESS" once it accepts, and runs until SIGINT or
// SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include "base/json.h"
#include "httpapi/serve.h"
#include "httpapi/server.h"
#include "logx/log.h"

namespace {

using namespace quorlan;

// What a connected router's status roughly looks like in size and shape.
class BenchManager : public httpapi::ManagerView {
 public:
  Json Status() override {
    return Json{{"platform", "openwrt"},       {"version", "1.1.49"},       {"logged_in", true},
                {"email", "user@example.com"}, {"running", true},           {"connected", true},
                {"mode", "rule"},              {"proxy_mode", "tun"},       {"core_version", "v1.19.0"},
                {"uptime", 86400},             {"node", "HK 01 <fast>"},     {"group", "节点选择"},
                {"profile", "default"},        {"sub_expire", 1767225600},  {"sub_used", 123456789},
                {"sub_total", 107374182400},   {"api_port", 9091},          {"tun_pending", false},
                {"last_error", ""},            {"firewall", "nftables"}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  logx::SetFile("");
  logx::SetStderr(false);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  BenchManager mgr;
  httpapi::ServerOptions opts;
  opts.edition = platform::Edition::OpenWrt;
  httpapi::Server server(mgr, opts);
  (void)server.Bind("/api/status", [&server](httpapi::Request& req, httpapi::Response& res) {
    httpapi::writeJSON(res, 200, server.statusResp(req));
  });
  httpapi::ServeOptions serve;
  serve.bodyLimit = [&server](std::string_view, std::string_view path) { return server.BodyLimit(path); };
  auto listener = httpapi::Listener::ListenTCP(address, server.Handler(), serve);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().what().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*listener)->Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*listener)->Shutdown(std::chrono::seconds(5));
  return 0;
}
