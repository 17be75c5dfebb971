/*
 * Process-wide setup the daemons run once at start: a dedicated thread waits for the stop signals
 * and cancels a shared context, OpenSSL is kept alive until exit, the open-descriptor limit is
 * raised, and endpoint overrides are pushed into the core's check URLs. Only the signal step
 * depends on its order, because it must come before any thread is created.
 */
#include "cmd/agent/daemon.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <thread>

#include "endpoints/endpoints.h"
#include "logx/log.h"
#include "mihomo/mihomo.h"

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
    // sigwait returns 0 once a blocked signal is pending; any nonzero return loops back to wait
    // again, so only a real SIGINT or SIGTERM reaches Cancel.
    while (sigwait(&set, &sig) != 0) {
    }
    stop->Cancel();
  }).detach();
  return stop;
}

void KeepOpenSSLUntilExit() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) logx::Warnf("openssl: initialisation failed");
}

void RaiseOpenFilesLimit() {
  rlimit lim{};
  // Does nothing when the limit cannot be read or the soft limit already equals the hard one. For
  // example, 1024/4096 becomes 4096/4096, while 4096/4096 is left as it is.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logx::Warnf("open files limit: stays at {}: {}", before, ErrnoText(errno));
  }
}

Result<void> InitOutsideWorld() {
  if (auto loaded = endpoints::Load(); !loaded) return loaded;
  mihomo::SetCheckURLs(endpoints::CheckURL(), endpoints::HealthCheckURL());
  return {};
}

}  // namespace quorlan::agent
