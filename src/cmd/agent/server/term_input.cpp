/*
 * Reads lines from a descriptor on a background thread and builds the terminal prompts on top of
 * it. A caller posts a request under the mutex. The thread reads outside the lock and stores one
 * result, and the caller takes it. Because a timed-out wait leaves the request outstanding, the
 * next caller picks up the same pending read and no second read starts. Prompts go to standard
 * error. A hidden prompt turns echo off and installs SIGINT and SIGTERM handlers that restore the
 * terminal before exiting.
 */
#include "cmd/agent/server/term_input.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/text.h"
#include "cmd/agent/server/options.h"
#include "cmd/agent/server/texts.h"
#include "platform/platform.h"

namespace quorlan::agent::server {

LineReader::~LineReader() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

// Whole lines are served from `buffered_` before reading again. For example, with "ab\ncd"
// buffered it returns "ab\n" and keeps "cd". A line longer than kMaxLine leaves in kMaxLine-byte
// pieces.
LineReader::RawLine LineReader::readRaw() {
  RawLine line;
  char chunk[4096];
  for (;;) {
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos || buffered_.size() >= kMaxLine) {
      size_t take = nl != std::string::npos ? std::min(nl + 1, kMaxLine) : kMaxLine;
      line.text = buffered_.substr(0, take);
      buffered_.erase(0, take);
      return line;
    }
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // At end of input or on an error, the unterminated remainder is returned together with the
    // error, so a last line without a newline is not lost.
    if (n <= 0) {
      line.text = std::move(buffered_);
      buffered_.clear();
      line.error = n == 0 ? Error(kEndOfInput) : PathError("read", "standard input", errno);
      return line;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

void LineReader::run(const std::stop_token& stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The wait returns false when a stop is requested, which ends the thread. The read itself
      // happens outside the lock, so a caller's timed wait can expire while the read blocks.
      if (!changed_.wait(lock, stop, [&] { return requested_; })) return;
      requested_ = false;
    }
    RawLine line = readRaw();
    std::lock_guard lock(mu_);
    const bool failed = line.error.has_value();
    result_ = std::move(line);
    // After a failed read the thread exits. `closed_` wakes every waiting caller, even when no
    // result is left for them.
    if (failed) closed_ = true;
    changed_.notify_all();
    if (failed) return;
  }
}

bool LineReader::requestLocked() {
  // The thread is started lazily on the first request.
  if (!task_.joinable()) task_ = std::jthread([this](std::stop_token stop) { run(stop); });
  if (ended_) return false;
  // While an earlier request is still unanswered, no new one is posted, so the thread never reads
  // ahead of its callers.
  if (!outstanding_) {
    outstanding_ = true;
    requested_ = true;
    changed_.notify_all();
  }
  return true;
}

Result<std::string> LineReader::takeLocked() {
  outstanding_ = false;
  // No result after waking means `closed_` was set and the final result was already taken. For
  // example, "abc" followed by end of input returns "abc" on the first call and kEndOfInput on the
  // next.
  if (!result_) {  // the task ended without an answer
    ended_ = true;
    return Fail(Error(kEndOfInput));
  }
  RawLine line = std::move(*result_);
  result_.reset();
  // End of input that arrives with text is delivered as a line. Every trailing CR and LF is
  // stripped, so "yes\r\n" becomes "yes". Any other error discards the text and ends input for
  // good.
  if (!line.error || (Is(*line.error, kEndOfInput) && !line.text.empty())) {
    while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r')) line.text.pop_back();
    return std::move(line.text);
  }
  ended_ = true;
  return Fail(std::move(*line.error));
}

Result<std::string> LineReader::ReadLine() {
  std::unique_lock lock(mu_);
  if (!requestLocked()) return Fail(Error(kEndOfInput));
  changed_.wait(lock, [&] { return result_.has_value() || closed_; });
  return takeLocked();
}

std::optional<Result<std::string>> LineReader::ReadLineWithin(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!requestLocked()) return Result<std::string>(Fail(Error(kEndOfInput)));
  // On timeout, `outstanding_` stays set, so the line typed later answers the next call.
  if (!changed_.wait_for(lock, limit, [&] { return result_.has_value() || closed_; })) return std::nullopt;
  return takeLocked();
}

LineReader& StdinReader() {
  // Never destroyed: its task may sit in a read of the terminal when the
  // program ends.
  static LineReader* reader = new LineReader(STDIN_FILENO);
  return *reader;
}

// tcgetattr succeeds only when standard input is a terminal.
bool interactive() {
  termios t{};
  return ::tcgetattr(STDIN_FILENO, &t) == 0;
}

Result<std::string> readLine() { return StdinReader().ReadLine(); }

bool isYes(std::string_view answer) {
  // Only ASCII letters are lowercased, so "YES " matches "yes". The three non-ASCII answers must
  // match exactly.
  std::string a(TrimSpace(answer));
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == "y" || a == "yes" || a == "是" || a == "好" || a == "确认";
}

namespace {

void ask(const std::string& prompt) {
  // The prompt goes to standard error and is flushed before the read blocks, which keeps standard
  // output free for command output.
  std::string text = prompt + tr(kYesNo);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The terminal attributes a hidden prompt restores from its signal handler.
termios gSavedTerm;

extern "C" void restoreAndExit(int) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerm);
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(130);
}

// Returns 0 for empty, non-numeric, overflowing input or input with trailing characters. A leading
// minus sign still parses, for example "-5" gives -5, so callers must compare against their own
// lower bounds.
int parsePositive(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

bool confirm(const std::string& prompt) {
  // --yes answers before the terminal check, so it also works with piped input.
  if (Options().yes) return true;
  if (!interactive()) return false;
  ask(prompt);
  auto answer = readLine();
  // A failed read, such as end of input, counts as no.
  return answer && isYes(*answer);
}

bool confirmWithin(const std::string& prompt, std::chrono::milliseconds limit) {
  ask(prompt);
  auto answer = StdinReader().ReadLineWithin(limit);
  if (!answer) {
    // A newline ends the unanswered prompt line. The read stays pending for the next prompt.
    std::fputc('\n', stderr);
    return false;
  }
  return *answer && isYes(**answer);
}

Result<std::string> readHidden(const std::string& prompt) {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return Fail(PathError("tcgetattr", "standard input", errno));
  termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Echo goes off, while canonical input and signal keys are forced on, so Enter ends the line and
  // Ctrl-C still raises SIGINT.
  hidden.c_lflag |= ICANON | ISIG;

  // The handlers see the saved attributes before echo goes off.
  gSavedTerm = saved;
  struct sigaction onSignal{}, oldInt{}, oldTerm{};
  onSignal.sa_handler = restoreAndExit;
  sigemptyset(&onSignal.sa_mask);
  ::sigaction(SIGINT, &onSignal, &oldInt);
  ::sigaction(SIGTERM, &onSignal, &oldTerm);
  auto unwatch = [&] {
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
  };
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0) {
    // errno is saved first because restoring the handlers may change it.
    int err = errno;
    unwatch();
    return Fail(PathError("tcsetattr", "standard input", err));
  }

  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  auto line = readLine();

  // The old handlers return before the terminal attributes do.
  unwatch();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fputc('\n', stderr);  // the user's Enter was not echoed
  return line;
}

std::pair<int, int> envSize(const std::function<std::string(const char*)>& getenv) {
  // An unset variable gives an empty string, and so 0. For example, COLUMNS=15 falls back to 80
  // because only values above 20 are kept.
  int cols = parsePositive(getenv("COLUMNS"));
  int rows = parsePositive(getenv("LINES"));
  return {cols > 20 ? cols : 80, rows > 8 ? rows : 24};
}

std::pair<int, int> termSize() {
  winsize ws{};
  // A zero width or height from the ioctl is treated as unknown, and the size then comes from the
  // environment.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0 && ws.ws_row != 0) {
    return {ws.ws_col, ws.ws_row};
  }
  return envSize([](const char* name) { return platform::Env(name); });
}

}  // namespace quorlan::agent::server
