/*
 * Keeps one mihomo core process running and restarts it whenever it exits. Start checks the binary
 * and config, then starts a runLoop thread tagged with a new generation. That loop spawns the core
 * and calls superviseProcess, which waits for the exit while reader threads copy stdout and stderr
 * lines into a bounded log ring. The loop then restarts the core after a backoff that doubles up
 * to a cap. Stop cancels the loop's context and signals the core. mu_ guards the state shared by
 * callers, loops and readers. Generation checks keep an old loop or its output from changing the
 * newest run's state. ReapOrphans finds leftover cores under /proc by program name and config path
 * and stops them.
 */
#include "core/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/duration.h"
#include "base/process.h"
#include "logx/log.h"

namespace quorlan::core {

using namespace std::chrono_literals;

// One core process. Its small lock orders signals against reaping: while the
// process is not reaped its pid (and group id) cannot be reused, so a signal
// sent under the lock always reaches our core.
struct Supervisor::Proc {
  // -1 until runLoop fills it in from the spawn result.
  pid_t pid = -1;
  std::mutex m;
  // Set under m right after waitpid, so Signal never targets a pid that may already belong to
  // another process.
  bool reaped = false;
  std::atomic<bool> exited{false};

  // True when the signal was sent (or the process is already gone).
  bool Signal(int sig) {
    std::lock_guard lock(m);
    if (reaped) return true;
    // A negative pid signals the process group whose id is pid. If that fails, the single process
    // is tried.
    if (::kill(-pid, sig) == 0) return true;
    return ::kill(pid, sig) == 0;
  }
};

// One run loop, begun by one Start.
struct Supervisor::Loop {
  // Compared with generation_ to tell whether this loop still belongs to the latest Start.
  uint64_t generation = 0;
  ContextPtr ctx;  // ended by Stop: wakes the loop's sleeps
  // Set as runLoop returns, so a later Start can join the thread without blocking.
  std::atomic<bool> finished{false};
};

namespace {

std::string clockText() {
  time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  // "HH:MM:SS" is 8 characters plus the terminator, which fits in 16.
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "exit status 2", "signal: killed"; empty for a clean exit.
std::string waitErrorText(int status) {
  // A stop or continue status sets neither field, so only exits and signals get their specific
  // text.
  Outcome o;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    o.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.signal = WTERMSIG(status);
  }
  return o.StatusText();
}

}  // namespace

// Now and Sleep are replaceable members. Sleep returns false once its context ends, and the loops
// treat that as the signal to quit.
Supervisor::Supervisor()
    : Now([] { return Clock::now(); }),
      Sleep([](const ContextPtr& ctx, Clock::duration d) { return SleepFor(ctx, d); }) {}

// Threads are joined outside mu_ because runLoop and the readers take mu_. The final wait covers
// the detached hook threads, which capture this.
Supervisor::~Supervisor() {
  Stop();
  std::vector<std::pair<std::shared_ptr<Loop>, std::thread>> loops;
  {
    std::lock_guard lock(mu_);
    loops.swap(loops_);
  }
  for (auto& [loop, thread] : loops) {
    if (thread.joinable()) thread.join();
  }
  std::unique_lock lock(hookMu_);
  hookCv_.wait(lock, [this] { return hooksRunning_ == 0; });
}

// A loop stays current only while no later Start has raised generation_ and no Stop has set
// stopped_.
bool Supervisor::currentLocked(const Loop& loop) const { return loop.generation == generation_ && !stopped_; }

Result<void> Supervisor::Start() {
  std::lock_guard lock(mu_);
  // A Start while already running does nothing and reports success.
  if (running_) return {};
  if (Bin.empty()) return Fail("mihomo binary path not set");
  struct stat st{};
  if (::stat(Bin.c_str(), &st) != 0) return Fail(PathError("stat", Bin, errno));
  if (::stat(ConfigPath.c_str(), &st) != 0) return Fail(PathError("stat", ConfigPath, errno));
  // st now holds the config file's stat, so the size check applies to the config and not to the
  // binary.
  if (st.st_size == 0) return Fail("core config is empty; regenerate it (refresh the subscription)");

  stopped_ = false;
  running_ = true;
  lastErr_.clear();
  logRing_.clear();
  auto loop = std::make_shared<Loop>();
  loop->generation = ++generation_;
  loop->ctx = Context::WithCancel(Context::Background());
  loop_ = loop;
  // Loops that have ended are joined here, so they do not pile up.
  std::erase_if(loops_, [](auto& entry) {
    if (!entry.first->finished) return false;
    // Only loops marked finished are joined, so these joins return at once.
    entry.second.join();
    return true;
  });
  loops_.emplace_back(loop, std::thread([this, loop] { runLoop(loop); }));
  return {};
}

// Stop first marks the run stopped, cancels the loop's context so its sleeps end, and takes the
// current process under the lock. It then sends SIGTERM and polls every 100 ms up to 50 times. If
// the core is still running, or SIGTERM could not be sent, it sends SIGKILL.
void Supervisor::Stop() {
  std::shared_ptr<Proc> proc;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    running_ = false;
    if (loop_) loop_->ctx->Cancel();
    loop_.reset();
    proc = cmd_;
  }
  if (!proc) return;
  if (proc->Signal(SIGTERM)) {
    auto background = Context::Background();
    for (int i = 0; i < 50; ++i) {  // every 100 ms for 5 s
      if (proc->exited) return;
      Sleep(background, 100ms);
    }
    if (proc->exited) return;
    logx::Warnf("core did not exit within {} of SIGTERM; killing", DurationText(kStopGrace));
  }
  proc->Signal(SIGKILL);
}

bool Supervisor::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool Supervisor::Alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

Supervisor::WallTime Supervisor::AliveSince() const {
  std::lock_guard lock(mu_);
  return alive_ ? aliveSince_ : WallTime{};
}

std::string Supervisor::LastError() const {
  std::lock_guard lock(mu_);
  return lastErr_;
}

std::vector<std::string> Supervisor::RecentLog() const {
  std::lock_guard lock(mu_);
  return {logRing_.begin(), logRing_.end()};
}

void Supervisor::runLoop(std::shared_ptr<Loop> loop) {
  // Starts at 1 s and doubles after each failed spawn or short run, never above kMaxBackoff.
  Clock::duration backoff = 1s;
  for (;;) {
    std::unique_lock lock(mu_);
    // The spawn happens under mu_. A concurrent Stop either sees cmd_ set, or runs first so that
    // this check ends the loop before anything is spawned.
    if (!currentLocked(*loop)) break;
    SpawnSpec spec;
    spec.argv = {Bin, "-d", WorkDir, "-f", ConfigPath};
    auto started = Spawn(spec);
    if (!started) {
      lastErr_ = "start core: " + started.error().what();
      lock.unlock();
      logx::Errorf("core start: {}", started.error());
      if (!Sleep(loop->ctx, backoff)) break;
      backoff = std::min<Clock::duration>(2 * backoff, kMaxBackoff);
      continue;
    }
    auto proc = std::make_shared<Proc>();
    proc->pid = started->pid;
    cmd_ = proc;
    alive_ = true;
    aliveSince_ = std::chrono::system_clock::now();
    Clock::time_point began = Now();
    lock.unlock();

    int status = superviseProcess(loop, proc, started->stdoutFd, started->stderrFd);
    std::string waitErr = waitErrorText(status);

    lock.lock();
    bool current = currentLocked(*loop);
    // Only the newest generation's loop clears cmd_ and alive_, so a loop from an earlier Start
    // cannot erase the state of a later run.
    if (loop->generation == generation_) {
      if (cmd_ == proc) cmd_.reset();
      alive_ = false;
    }
    // The error is recorded only for a run that is still wanted. It gets the exit text and the
    // last log line, as in "core exited: exit status 1 | 12:00:01 <line>".
    if (current) {
      lastErr_ = "core exited";
      if (!waitErr.empty()) lastErr_ += ": " + waitErr;
      if (!logRing_.empty() && !logRing_.back().empty()) lastErr_ += " | " + logRing_.back();
    }
    lock.unlock();
    if (!current) break;

    logx::Warnf("core exited ({}), restarting", waitErr.empty() ? "<nil>" : waitErr);
    // A run longer than kLongRun restarts after 1 s; a shorter one waits the current backoff. The
    // next backoff doubles the delay just used. Example: repeated quick crashes wait 1 s, 2 s, 4
    // s, and after one long run the waits go 1 s, then 2 s.
    Clock::duration delay = Now() - began > kLongRun ? Clock::duration(1s) : backoff;
    if (!Sleep(loop->ctx, delay)) break;
    backoff = std::min<Clock::duration>(2 * delay, kMaxBackoff);
  }
  loop->finished = true;
}

int Supervisor::superviseProcess(const std::shared_ptr<Loop>& loop, const std::shared_ptr<Proc>& proc, int outFd,
                                 int errFd) {
  // The OnStart hook runs on its own detached thread for each core start and does not delay
  // supervision.
  if (OnStart) runHook();
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex doneMu;
  std::condition_variable doneCv;
  int readersLeft = 0;
  std::vector<std::thread> readers;
  // One reader thread per open pipe; a descriptor below 0 gets none.
  for (int fd : {outFd, errFd}) {
    if (fd < 0) continue;
    ++readersLeft;
    readers.emplace_back([&, fd] {
      readOutput(fd, wake, loop->generation);
      std::lock_guard l(doneMu);
      --readersLeft;
      doneCv.notify_all();
    });
  }

  // Learn of the exit without reaping, so the pid stays ours until the
  // process lock is taken.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the process unreaped, so its pid cannot be reused. The
  // reap below then happens under proc->m, so a Signal either runs before it or sees reaped.
  while (waitid(P_PID, static_cast<id_t>(proc->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard l(proc->m);
    while (waitpid(proc->pid, &status, 0) < 0 && errno == EINTR) {
    }
    proc->reaped = true;
    proc->exited = true;
  }

  // Whatever the core printed last is still in the pipes: let the readers
  // finish it, unless something the core left behind holds them open.
  {
    std::unique_lock l(doneMu);
    // Readers get at most 1 s to drain the pipes and reach end of file.
    doneCv.wait_for(l, 1s, [&] { return readersLeft == 0; });
  }
  uint64_t one = 1;
  // The eventfd write wakes any reader still blocked in poll, so the joins below cannot hang on a
  // pipe held open elsewhere.
  [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  for (auto& t : readers) t.join();
  ::close(wake);
  ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  return status;
}

void Supervisor::readOutput(int fd, int wakeFd, uint64_t generation) {
  std::string line;
  // Lines are capped at kMaxLineBytes. For an overlong line the first kMaxLineBytes bytes are
  // kept, and the rest is skipped up to the next line feed.
  bool overlong = false;  // the current line passed the limit; the rest is dropped
  std::string buf(64 * 1024, '\0');
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Woken only once the core has exited and a second passed: whatever
    // still holds the pipe is not the core, so stop here.
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        // Cannot wrap, because line never grows past kMaxLineBytes.
        size_t room = kMaxLineBytes - line.size();
        line.append(part.substr(0, room));
        if (part.size() > room) overlong = true;
      }
      if (nl == std::string_view::npos) break;
      addLine(line, generation);
      line.clear();
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // Output that ends without a final line feed is still recorded.
  if (!line.empty()) addLine(line, generation);
}

void Supervisor::addLine(std::string_view raw, uint64_t generation) {
  // Surrounding blanks are trimmed and blank lines are dropped.
  std::string_view line = trimSpace(raw);
  if (line.empty()) return;
  {
    std::lock_guard lock(mu_);
    // Lines of a process from before the last Start stay out of its ring.
    if (generation == generation_) {
      // The ring holds at most kLogRingLines entries, and the oldest is dropped first.
      if (logRing_.size() >= kLogRingLines) logRing_.pop_front();
      std::string entry = clockText();
      entry += ' ';
      entry += line;
      logRing_.push_back(std::move(entry));
    }
  }
  // Every non-blank line goes to the log, whatever its generation; only the ring is filtered.
  logx::CoreLine(line);
}

void Supervisor::runHook() {
  // The hook is copied first, so the thread runs the callable that was set when it started. The
  // counter lets the destructor wait for the thread.
  std::function<void()> hook = OnStart;
  {
    std::lock_guard lock(hookMu_);
    ++hooksRunning_;
  }
  std::thread([this, hook = std::move(hook)] {
    hook();
    std::lock_guard lock(hookMu_);
    --hooksRunning_;
    hookCv_.notify_all();
  }).detach();
}

// ---------------------------------------------------------------- orphans

namespace {

// Returns false when the file cannot be opened or a read error occurs.
bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

// Present and not a zombie.
bool processPresent(pid_t pid) {
  // Only ESRCH counts as gone; EPERM still means the process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::string stat;
  if (!readWhole("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
  size_t paren = stat.rfind(')');
  // The state field follows the last ')', because the command name itself may contain parentheses.
  // "Z" marks a zombie. An unreadable stat file also counts as absent.
  return !(paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// cmdline is NUL-separated with a trailing NUL. A match needs a program whose base name starts
// with "mihomo" and a "-f" followed by exactly configPath. Example:
// "/opt/q/mihomo\0-d\0/w\0-f\0<configPath>\0" matches.
bool isOurCore(const std::string& cmdline, const std::string& configPath) {
  std::string text = cmdline;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    size_t nul = text.find('\0', start);
    args.push_back(text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  if (args.size() < 3) return false;
  std::string_view base = args[0];
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (!base.starts_with("mihomo")) return false;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-f" && args[i + 1] == configPath) return true;
  }
  return false;
}

}  // namespace

int ReapOrphans(const std::string& configPath, Clock::duration grace) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  const pid_t self = ::getpid();
  std::vector<pid_t> matches;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // Only all-digit entries of /proc are processes, so std::stol below always gets digits.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pid_t pid = static_cast<pid_t>(std::stol(std::string(name)));
    if (pid == self) continue;
    std::string cmdline;
    if (!readWhole("/proc/" + std::string(name) + "/cmdline", cmdline)) continue;
    if (isOurCore(cmdline, configPath)) matches.push_back(pid);
  }
  ::closedir(dir);

  // All matches get SIGTERM first and then share one deadline, so the total wait is bounded by
  // grace instead of grace per process.
  for (pid_t pid : matches) {
    logx::Warnf("core: stopping a core left running by a previous agent (pid {})", pid);
    ::kill(pid, SIGTERM);
  }
  const Clock::time_point deadline = Clock::now() + grace;
  for (pid_t pid : matches) {
    while (processPresent(pid) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    if (processPresent(pid)) ::kill(pid, SIGKILL);
  }
  // The count includes processes that exited on their own after SIGTERM.
  return static_cast<int>(matches.size());
}

}  // namespace quorlan::core
