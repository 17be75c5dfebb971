/*
 * Starts child processes and runs commands to completion. Spawn makes the pipes asked for, maps
 * them or /dev/null or a caller descriptor onto 0 to 2, closes every descriptor above 2, resets
 * signals, starts the child in its own group and closes the parent's copies of the child ends.
 * SystemRunner::Run spawns under a context carrying the time limit, then polls an eventfd woken
 * when the context ends, a pidfd when available, the output pipes and stdin. It writes the input,
 * collects output into per-stream Capture buffers, kills the group once the context ends, reaps
 * with waitpid, drains what is left without blocking and fills the Outcome.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace quorlan {

namespace {

// -1 marks an end that was never opened, which closeFd skips.
struct Pipe {
  int read = -1;
  int write = -1;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: {}", ErrnoText(errno));
  return Pipe{fds[0], fds[1]};
}

// Resetting to -1 lets cleanup and later closes run over the same fields without closing a
// descriptor twice.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The pointers point into `strings`, so those must stay alive and unchanged until exec; the
// trailing nullptr ends the array.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Inherited entries whose name matches an extra are dropped, then the extras appended; with
// "PATH=/x" in extra the inherited PATH is replaced.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return std::string_view(x).substr(0, x.find('=')) == name;
    });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Bounded capture of one stream.
class Capture {
 public:
  // Without keepTail the first `limit` bytes are kept; with it, the last `limit`.
  Capture(size_t limit, bool keepTail) : limit_(limit), keepTail_(keepTail) {}

  void Add(const char* data, size_t n) {
    if (!keepTail_) {
      size_t room = limit_ > text_.size() ? limit_ - text_.size() : 0;
      if (n > room) truncated_ = true;
      text_.append(data, std::min(n, room));
      return;
    }
    text_.append(data, n);
    // Trim in large steps so the cost stays linear.
    if (text_.size() > 2 * limit_ + 4096) trimTail();
  }

  // The flag is ORed in, so one bool passed to both streams reports truncation of either.
  std::string Take(bool& truncated) {
    if (keepTail_ && text_.size() > limit_) trimTail();
    truncated = truncated || truncated_;
    return std::move(text_);
  }

 private:
  void trimTail() {
    text_.erase(0, text_.size() - limit_);
    truncated_ = true;
  }

  std::string text_;
  size_t limit_;
  bool keepTail_;
  bool truncated_ = false;
};

// Returns -1 with ENOSYS when the syscall number is not defined; Run then falls back to timed
// polling.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

Result<Child> Spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) return Fail("exec: no command");
  Pipe in, out, err;
  // Closes every pipe end still open on an early return; ends already handed over were reset to
  // -1.
  auto cleanup = [&] {
    for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) closeFd(*fd);
  };
  if (spec.pipeStdin) {
    auto p = makePipe();
    if (!p) return Fail(p.error());
    in = *p;
  }
  if (spec.captureOutput) {
    auto p = makePipe();
    // The comma runs cleanup before returning the failure.
    if (!p) return cleanup(), Fail(p.error());
    out = *p;
    if (!spec.combineOutput) {
      auto q = makePipe();
      if (!q) return cleanup(), Fail(q.error());
      err = *q;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.pipeStdin) {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, spec.combineOutput ? out.write : err.write, 2);
  } else if (spec.outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, spec.outputFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A child gets these three and nothing else: a socket accepted or opened
  // by another thread a moment ago may not carry its close-on-exec flag yet.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with an empty mask and default handling of the listed signals, whatever this
  // thread has blocked or handles.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group id 0 makes the child's pid its group id, which SignalGroup relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Copied because cStrings needs mutable strings and these must outlive posix_spawnp.
  std::vector<std::string> argv = spec.argv;
  std::vector<std::string> env = childEnvironment(spec.extraEnv);
  auto argvC = cStrings(argv);
  auto envC = cStrings(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argvC.data(), envC.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's ends; while out.write stayed open here, the read end would never
  // report end of file.
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  if (rc != 0) {
    cleanup();
    // ENOENT for a name without '/' means the PATH search found nothing.
    if (rc == ENOENT && spec.argv[0].find('/') == std::string::npos) {
      return Fail("exec: \"{}\": executable file not found in $PATH", spec.argv[0]);
    }
    return Fail("fork/exec {}: {}", spec.argv[0], ErrnoText(rc));
  }
  return Child{pid, in.write, out.read, err.read};
}

void SignalGroup(pid_t pid, int sig) {
  // kill(-pid) targets the group; a pid of 0 would become kill(0), the caller's own group, so
  // non-positive pids are skipped.
  if (pid > 0) ::kill(-pid, sig);
}

std::string Outcome::StatusText() const {
  if (signal != 0) {
    // SIGKILL reads "killed"; others take strsignal's text with a lowercase first letter, so
    // SIGTERM gives "signal: terminated".
    const char* name = signal == SIGKILL ? "killed" : strsignal(signal);
    std::string text = name ? name : std::to_string(signal);
    if (signal != SIGKILL && !text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    return "signal: " + text;
  }
  return "exit status " + std::to_string(exitCode);
}

Result<Outcome> SystemRunner::Run(const ContextPtr& parent, const Command& cmd) {
  // A null parent means Background; a zero timeout uses the parent as is.
  ContextPtr ctx = cmd.timeout.count() > 0 ? Context::WithTimeout(parent ? parent : Context::Background(), cmd.timeout)
                                           : (parent ? parent : Context::Background());
  // A context that already ended fails before anything is started.
  if (auto done = ctx->Err()) return Fail(*done);
  // Positional fields: output always captured, stdin piped only when there is input.
  SpawnSpec spec{cmd.argv, cmd.extraEnv, cmd.dir, true, cmd.combineOutput, !cmd.input.empty()};
  auto started = Spawn(spec);
  if (!started) return Fail(started.error());
  Child child = *started;

  // The context's end wakes the poll below through an eventfd.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The callback only bumps the eventfd counter, which makes poll return; it is unregistered after
  // the loop.
  uint64_t reg = ctx->AfterFunc([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  int pidfd = pidfdOpen(child.pid);

  Capture out(cmd.outputLimit, cmd.keepTail), err(cmd.outputLimit, cmd.keepTail);
  size_t inputWritten = 0;
  // Non-blocking stdin lets a full pipe take a partial write instead of stalling output reading.
  if (child.stdinFd >= 0) fcntl(child.stdinFd, F_SETFL, O_NONBLOCK);
  Outcome outcome;
  bool killed = false;
  bool exited = false;
  int status = 0;
  char buf[16384];

  // Retries on EINTR; only a report for this pid sets exited.
  auto reap = [&](int flags) {
    pid_t r;
    do {
      r = waitpid(child.pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == child.pid) exited = true;
  };

  while (!exited) {
    std::vector<pollfd> fds;
    fds.push_back({wake, POLLIN, 0});
    if (pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
    if (child.stdoutFd >= 0) fds.push_back({child.stdoutFd, POLLIN, 0});
    if (child.stderrFd >= 0) fds.push_back({child.stderrFd, POLLIN, 0});
    if (child.stdinFd >= 0) fds.push_back({child.stdinFd, POLLOUT, 0});
    // Without a pidfd the exit is noticed by polling waitpid.
    int timeoutMs = pidfd >= 0 ? -1 : 20;
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    // A poll failure other than EINTR leaves the loop, and the blocking reap below waits for the
    // exit.
    if (n < 0 && errno != EINTR) break;

    if (!killed && ctx->Done()) {
      killed = true;
      // Example: a 5 s timeout under a parent that was canceled reports canceled, not timedOut.
      bool ownTimeout = cmd.timeout.count() > 0 && !(parent && parent->Done());
      (ownTimeout ? outcome.timedOut : outcome.canceled) = true;
      SignalGroup(child.pid, SIGKILL);
    }
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == child.stdoutFd || p.fd == child.stderrFd) {
        ssize_t r = ::read(p.fd, buf, sizeof buf);
        if (r > 0) {
          (p.fd == child.stdoutFd ? out : err).Add(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          // End of file or a hard error closes the stream, and closed streams are not polled in
          // later rounds.
          closeFd(p.fd == child.stdoutFd ? child.stdoutFd : child.stderrFd);
        }
      } else if (p.fd == child.stdinFd) {
        ssize_t w = ::write(p.fd, cmd.input.data() + inputWritten, cmd.input.size() - inputWritten);
        if (w > 0) inputWritten += static_cast<size_t>(w);
        // stdin is closed once all input is written so the child sees end of file, or on a write
        // error.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || inputWritten >= cmd.input.size()) closeFd(child.stdinFd);
      }
    }
    reap(WNOHANG);
  }
  if (!exited) reap(0);

  // Whatever the child wrote before it ended is still in the pipes. A
  // descendant that left the group could keep them open forever, so drain
  // only what is there without waiting.
  for (int* fd : {&child.stdoutFd, &child.stderrFd}) {
    if (*fd < 0) continue;
    fcntl(*fd, F_SETFL, O_NONBLOCK);
    for (;;) {
      ssize_t r = ::read(*fd, buf, sizeof buf);
      if (r <= 0) break;
      (fd == &child.stdoutFd ? out : err).Add(buf, static_cast<size_t>(r));
    }
    closeFd(*fd);
  }
  closeFd(child.stdinFd);
  // Unregistered before wake is closed, so the callback is no longer set to write to that
  // descriptor.
  ctx->Unregister(reg);
  ::close(wake);
  if (pidfd >= 0) ::close(pidfd);

  // exitCode stays -1 when the child ended by a signal.
  if (WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  outcome.out = out.Take(outcome.truncated);
  outcome.err = err.Take(outcome.truncated);
  return outcome;
}

// A function-local static, built on the first call.
Runner& DefaultRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace quorlan
