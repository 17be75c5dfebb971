#include "cmd/agent/daemon.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace quorlan::agent {

ContextPtr StopOnSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes a socket mid-write must not kill the daemon.
  ::signal(SIGPIPE, SIG_IGN);

  ContextPtr stop = Context::WithCancel(Context::Background());
  std::thread([set, stop] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stop->Cancel();
  }).detach();
  return stop;
}

}  // namespace quorlan::agent
