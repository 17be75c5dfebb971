// mihomo-standin: the project's stand-in for the mihomo proxy core in tests.
//
// Command line (what the agent relies on):
//   mihomo-standin -v                     prints "Mihomo Meta v1.19.2 linux ..."
//   mihomo-standin -t -d DIR -f FILE      parses FILE as YAML; exit 0, or a message and exit 1
//   mihomo-standin -d DIR -f FILE         runs until SIGTERM/SIGINT
//
// Run mode reads from FILE: external-controller + secret (REST controller with
// bearer check), dns.enable/listen/enhanced-mode/fake-ip-range (answers any
// query; A queries get a fake IP from the range in fake-ip mode, 127.0.0.1
// otherwise), mixed-port / redir-port / tproxy-port (listeners on every
// address with allow-lan and bind-address "*", else on 127.0.0.1), tun.enable /
// device / iproute2-table-index (as root: creates the TUN device, gives it
// 198.18.0.1/30 and routes "default dev <device> table <index>"), proxies and
// proxy-groups (served on /proxies). A proxy may carry "standin-delay: N":
// its delay test answers N ms, or fails with 503 {"message":"Timeout"} when
// N is negative; otherwise the delay is derived from the name.
//
// The listeners relay as a core in DIRECT mode would, without rules: the
// mixed port speaks HTTP proxy (plain and CONNECT) and SOCKS5 CONNECT, asking
// for one of the "authentication" users ("user:pass") unless the client's
// address is in "skip-auth-prefixes"; the redirect port relays each
// connection to its original destination, the TPROXY port relays TCP and
// UDP to theirs (UDP replies are sent from the original destination's
// address). Outbound sockets carry "routing-mark". In "rule" mode a
// connection whose first matching rule has the target REJECT is refused
// (HTTP 403, SOCKS5 reply 2, a captured one closed); the rule types it
// understands are listed in standin_rules.h. Every connection is
// recorded with where it was going; one made straight to a capture port has
// nowhere to go and is read and discarded.
//
// Controller: GET /version, GET /proxies, GET /proxies/<name>,
// GET /proxies/<name>/delay, GET /group/<name>/delay, PUT /proxies/<group>,
// GET and PATCH /configs, GET /traffic and GET /logs (one JSON message per
// second, endless; a chunked reply, or WebSocket text messages when the
// request asks for an upgrade), GET and DELETE /connections,
// DELETE /connections/<id>, and for tests GET /standin/seen: every connection
// or packet the listeners saw, with its original destination (the last
// 1024), and GET /standin/requests: method, path, query, Host,
// Authorization, Cookie, Upgrade and body of the controller requests that
// arrived (the last 256). Only the Authorization header's bearer secret
// admits a request.
//
// The stand-in never outlives the process (strictly: the thread) that started
// it: a test program ended by a signal takes its cores with it. The real core
// has no such tie, so a test of how its starter ends it turns the tie off
// (MIHOMO_STANDIN_OUTLIVE_PARENT).
//
// Misbehaviour for tests, from the environment or from lines NAME=VALUE in
// the file DIR/standin.env (the file wins):
//   MIHOMO_STANDIN_EXIT=msg             run mode: print msg on stderr, exit 1 at once
//   MIHOMO_STANDIN_CRASH_MS=N           run mode: after N ms print "panic: stand-in crash" on stderr, exit 2
//   MIHOMO_STANDIN_IGNORE_TERM=1        run mode: SIGTERM and SIGINT are ignored
//   MIHOMO_STANDIN_CONTROLLER_LIMIT=N   the controller answers N requests, then reads and never answers
//   MIHOMO_STANDIN_LINES=N              run mode: print "line 1" .. "line N" on stdout first
//   MIHOMO_STANDIN_LONG_LINE=BYTES      run mode: print one line of BYTES 'x' on stdout, then "after long line"
//   MIHOMO_STANDIN_QUIET=1              run mode: no informational lines (only the lines asked for and errors)
//   MIHOMO_STANDIN_REJECT=msg           test mode: print msg, exit 1
//   MIHOMO_STANDIN_REJECT_IF=text       test mode: reject ("config rejected: contains <text>") when FILE contains text
//   MIHOMO_STANDIN_TEST_DELAY_MS=N      test mode: sleep N ms before answering
//   MIHOMO_STANDIN_VERSION=v1.2.3       the version printed by -v and served on /version
//   MIHOMO_STANDIN_NO_TUN=1             run mode: ignore the TUN section (no device, no route)
//   MIHOMO_STANDIN_TRAFFIC=UP,DOWN      figures of every /traffic line (default 1200,3400)
//   MIHOMO_STANDIN_DNS_ANSWER=1.2.3.4   run mode: every DNS A answer names this address, also in fake-ip mode
//   MIHOMO_STANDIN_STREAM_MS=N          milliseconds between two stream messages (default 1000)
//   MIHOMO_STANDIN_OUTLIVE_PARENT=1     keep running when the starting process (or thread) ends, as the core does
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "standin_config.h"
#include "standin_servers.h"

extern char** environ;

namespace {

constexpr const char* kDefaultVersion = "v1.19.2";

std::map<std::string, std::string> gDirectives;

std::string directive(const std::string& name) {
  auto it = gDirectives.find(name);
  return it == gDirectives.end() ? std::string() : it->second;
}

int64_t directiveInt(const std::string& name, int64_t fallback) {
  std::string v = directive(name);
  if (v.empty()) return fallback;
  return std::strtoll(v.c_str(), nullptr, 10);
}

void loadDirectives(const std::string& dir) {
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("MIHOMO_STANDIN_", 0) != 0) continue;
    size_t eq = entry.find('=');
    if (eq != std::string::npos && eq + 1 < entry.size()) gDirectives[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  if (dir.empty()) return;
  std::ifstream in(dir + "/standin.env");
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    gDirectives[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

std::string versionText() {
  std::string v = directive("MIHOMO_STANDIN_VERSION");
  return v.empty() ? kDefaultVersion : v;
}

// The C library's error text, worded in lower case like the real core's.
std::string errText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

int usage(const char* message) {
  std::fprintf(stderr, "%s\nusage: mihomo-standin [-v] [-t] [-d dir] [-f file]\n", message);
  return 2;
}

int testMode(const std::string& file) {
  int64_t delay = directiveInt("MIHOMO_STANDIN_TEST_DELAY_MS", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::string text;
  if (!readFile(file, text)) {
    std::printf("open %s: %s\n", file.c_str(), errText(errno).c_str());
    return 1;
  }
  std::string reject = directive("MIHOMO_STANDIN_REJECT");
  if (!reject.empty()) {
    std::printf("%s\n", reject.c_str());
    return 1;
  }
  std::string rejectIf = directive("MIHOMO_STANDIN_REJECT_IF");
  if (!rejectIf.empty() && text.find(rejectIf) != std::string::npos) {
    std::printf("config rejected: contains %s\n", rejectIf.c_str());
    return 1;
  }
  std::string error;
  if (!standin::ParseYAML(text, error)) {
    std::printf("%s\nconfiguration file %s test failed\n", error.c_str(), file.c_str());
    return 1;
  }
  std::printf("configuration file %s test is successful\n", file.c_str());
  return 0;
}

int runMode(const std::string& dir, const std::string& file) {
  std::string exitMessage = directive("MIHOMO_STANDIN_EXIT");
  if (!exitMessage.empty()) {
    std::fprintf(stderr, "%s\n", exitMessage.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // Every thread inherits the mask; the main thread takes the signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  bool quiet = !directive("MIHOMO_STANDIN_QUIET").empty();
  int64_t lines = directiveInt("MIHOMO_STANDIN_LINES", 0);
  for (int64_t i = 1; i <= lines; ++i) standin::Say("line " + std::to_string(i));
  int64_t longLine = directiveInt("MIHOMO_STANDIN_LONG_LINE", 0);
  if (longLine > 0) {
    standin::Say(std::string(static_cast<size_t>(longLine), 'x'));
    standin::Say("after long line");
  }

  std::string text;
  if (!readFile(file, text)) {
    standin::Say("level=fatal msg=\"open " + file + ": " + errText(errno) + "\"", true);
    return 1;
  }
  std::string error;
  auto root = standin::ParseYAML(text, error);
  if (!root) {
    standin::Say("level=fatal msg=\"Parse config error: " + error + "\"", true);
    return 1;
  }
  standin::Config config = standin::ReadConfig(*root);
  if (!quiet) {
    standin::Say("level=info msg=\"Start initial configuration in progress\" dir=" + dir);
    standin::Say("level=info msg=\"Initial configuration complete\"", true);
  }

  standin::Behaviour behaviour;
  behaviour.controllerLimit = directiveInt("MIHOMO_STANDIN_CONTROLLER_LIMIT", -1);
  behaviour.version = versionText();
  behaviour.quiet = quiet;
  behaviour.noTUN = directive("MIHOMO_STANDIN_NO_TUN") == "1";
  behaviour.dnsAnswer = directive("MIHOMO_STANDIN_DNS_ANSWER");
  std::string traffic = directive("MIHOMO_STANDIN_TRAFFIC");
  if (size_t comma = traffic.find(','); comma != std::string::npos) {
    behaviour.trafficUp = std::strtoll(traffic.c_str(), nullptr, 10);
    behaviour.trafficDown = std::strtoll(traffic.c_str() + comma + 1, nullptr, 10);
  }
  behaviour.streamIntervalMs = std::max<int64_t>(1, directiveInt("MIHOMO_STANDIN_STREAM_MS", 1000));
  standin::StartServers(config, behaviour);

  int64_t crashMs = directiveInt("MIHOMO_STANDIN_CRASH_MS", -1);
  if (crashMs >= 0) {
    std::thread([crashMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(crashMs));
      standin::Say("panic: stand-in crash", true);
      std::fflush(nullptr);
      _exit(2);
    }).detach();
  }

  bool ignoreTerm = !directive("MIHOMO_STANDIN_IGNORE_TERM").empty();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) continue;
    if (ignoreTerm) {
      if (!quiet) standin::Say(std::string("level=warning msg=\"ignoring ") + strsignal(sig) + "\"");
      continue;
    }
    if (!quiet) standin::Say("level=warning msg=\"Mihomo shutting down\"");
    std::fflush(nullptr);
    // The TUN device and every socket go away with the process.
    _exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = getppid();
  bool version = false, test = false;
  std::string dir, file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) arg = arg.substr(1);
    std::string value;
    bool hasValue = false;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    if (arg == "-v") {
      version = true;
    } else if (arg == "-t") {
      test = true;
    } else if (arg == "-d" || arg == "-f") {
      if (!hasValue) {
        if (i + 1 >= argc) return usage(("flag needs an argument: " + arg).c_str());
        value = argv[++i];
      }
      (arg == "-d" ? dir : file) = value;
    } else {
      return usage(("flag provided but not defined: " + arg).c_str());
    }
  }
  loadDirectives(dir);
  // A parent that dies before the request is made sends no signal: a
  // changed parent afterwards means it has gone already.
  if (directive("MIHOMO_STANDIN_OUTLIVE_PARENT") != "1" &&
      (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) {
    return 1;
  }
  if (version) {
    std::printf("Mihomo Meta %s linux amd64 with go1.23.4 (quorlan stand-in)\n", versionText().c_str());
    return 0;
  }
  if (file.empty()) file = (dir.empty() ? std::string(".") : dir) + "/config.yaml";
  if (test) return testMode(file);
  return runMode(dir, file);
}
