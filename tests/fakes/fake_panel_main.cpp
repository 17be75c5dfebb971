// Runs the panel fake on loopback until SIGINT or SIGTERM, for shell demos.
//   quorlan-fake-panel [--port N] [--tls] [--email E] [--password P] [--plan FILE]
// Prints "base=<url>" (and "ca_file=<path>" with --tls) on stdout.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "fakes/panel_fake.h"
#include "fakes/test_ca.h"

// A missing value or an unknown argument ends the program with status 2 before any server starts.
int main(int argc, char** argv) {
  quorlan::fakes::PanelFake::Options opts;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // next consumes the following argv entry by advancing i, so the loop does not see that value
    // as an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      opts.port = std::atoi(next().c_str());
    } else if (a == "--tls") {
      tls = true;
    } else if (a == "--email") {
      opts.email = next();
    } else if (a == "--password") {
      opts.password = next();
    } else if (a == "--plan") {
      std::string path = next();
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 2;
      }
      // The whole file is read as raw bytes into the plan.
      opts.plan.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--tls] [--email E] [--password P] [--plan FILE]\n", argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started later inherit this mask, so SIGINT and SIGTERM stay pending for the sigwait
  // below instead of ending the process or reaching a server thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  std::unique_ptr<quorlan::fakes::TestCA> ca;
  if (tls) ca = std::make_unique<quorlan::fakes::TestCA>();
  // Stays null without --tls.
  opts.tls = ca.get();
  quorlan::fakes::PanelFake panel(opts);
  std::printf("base=%s\n", panel.Base().c_str());
  if (ca) std::printf("ca_file=%s\n", ca->CAFile().c_str());
  // Flushed so that a reader on a pipe sees both lines before this process blocks.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  // On return, panel is destroyed before ca because it was declared later, and opts.tls points
  // into ca.
  return 0;
}
