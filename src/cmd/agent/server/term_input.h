// Answers typed on standard input: plain lines, yes/no confirmations (one
// that waits and one that gives up after a time) and hidden passwords.
//
// One background reader owns the input: a confirmation that timed out
// leaves its read pending, and the line typed later goes to the next prompt,
// neither lost nor read twice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"

namespace quorlan::agent::server {

// End of input (Ctrl-D, a closed pipe).
inline constexpr Sentinel kEndOfInput{"EOF"};

// A line reader over one descriptor, reading in a task of its own when
// asked for a line.
class LineReader {
 public:
  // Lines longer than this are handed over in pieces of this size.
  static constexpr size_t kMaxLine = 1 << 20;

  explicit LineReader(int fd) : fd_(fd) {}
  // Ends the reading task. When a read is pending the descriptor must reach
  // its end (its writer closed) for the task to finish.
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its trailing CR and LF characters; kEndOfInput
  // at the end of input, at once on every later call.
  Result<std::string> ReadLine();
  // The same, but gives up after `limit` (nullopt), leaving the read
  // pending for the next call.
  std::optional<Result<std::string>> ReadLineWithin(std::chrono::milliseconds limit);

 private:
  struct RawLine {
    std::string text;  // up to and including the newline, as read
    std::optional<Error> error;
  };
  // Under the lock: makes sure a request is outstanding; false when input
  // has ended.
  bool requestLocked();
  Result<std::string> takeLocked();
  void run(const std::stop_token& stop);
  RawLine readRaw();

  const int fd_;
  std::string buffered_;  // read but not yet handed over; the task's own

  std::mutex mu_;
  std::condition_variable_any changed_;
  bool requested_ = false;    // a request waits for the task
  bool outstanding_ = false;  // a request has not been answered to a caller
  bool closed_ = false;       // the task ended after a read error
  bool ended_ = false;        // a caller saw the end of input
  std::optional<RawLine> result_;
  std::jthread task_;
};

// The reader of standard input, made on first use.
LineReader& StdinReader();

// Standard input is a terminal.
bool interactive();

Result<std::string> readLine();
// y/N on standard error; true at once with --yes; false without asking when
// standard input is not a terminal.
bool confirm(const std::string& prompt);
// y/N with a time limit; looks at neither --yes nor the terminal.
bool confirmWithin(const std::string& prompt, std::chrono::milliseconds limit);
bool isYes(std::string_view answer);

// A line read with echo off; Ctrl-C (or SIGTERM) restores the terminal and
// exits with status 130. Fails when standard input is not a terminal.
Result<std::string> readHidden(const std::string& prompt);

// (columns, rows) of the terminal on standard output, else envSize().
std::pair<int, int> termSize();
// (columns, rows) from COLUMNS (above 20, else 80) and LINES (above 8, else 24).
std::pair<int, int> envSize(const std::function<std::string(const char*)>& getenv);

}  // namespace quorlan::agent::server
