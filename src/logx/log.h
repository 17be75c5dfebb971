// The agent's only log: every message is redacted, stamped, mirrored to
// stderr, kept in a ring of recent lines and appended to a size-bounded file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace quorlan::logx {

enum class Level { Info, Warn, Error, Debug };

const char* LevelName(Level level);

inline constexpr size_t kRingLines = 400;
inline constexpr int64_t kFileLimit = 1 << 20;  // bytes before rotation to ".old"
inline constexpr size_t kMaxSecrets = 4096;
inline constexpr size_t kMaxTokens = 64;  // newest session and subscription tokens kept
inline constexpr const char* kDefaultFile = "/tmp/quorlan.log";

// Hides URLs, the service's own host names, registered account tokens and
// registered secret words. Holds only these lists; Redact never waits for
// file I/O.
class Redactor {
 public:
  std::string Redact(std::string_view text) const;
  // Proxy host names: 4 to 253 bytes, at most kMaxSecrets, masked "[server]".
  void AddSecrets(const std::vector<std::string>& words);
  // Session and subscription tokens, of any length (blank ones are skipped),
  // masked "[token]" before the host names. The newest kMaxTokens are kept:
  // the oldest token gives way when a new one would exceed the bound.
  void AddTokens(const std::vector<std::string>& tokens);
  size_t SecretCount() const;
  size_t TokenCount() const;

 private:
  std::string maskSecrets(std::string text) const;

  mutable std::shared_mutex mu_;
  std::vector<std::string> words_;  // longest first, ties in registration order
  std::unordered_set<std::string> known_;
  std::vector<std::string> tokens_;          // registration order, oldest first
  std::vector<std::string> tokensByLength_;  // longest first, ties in registration order
};

class Logger {
 public:
  explicit Logger(std::string filePath = kDefaultFile, bool debug = false);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Write(Level level, std::string_view message);
  void CoreLine(std::string_view line);
  std::vector<std::string> Recent() const;
  void SetFile(std::string path);
  void SetStderr(bool on);
  bool DebugOn() const { return debug_.load(std::memory_order_relaxed); }
  void SetDebug(bool on) { debug_.store(on, std::memory_order_relaxed); }
  Redactor& Redaction() { return redactor_; }

 private:
  void appendToFile(const std::string& line);  // log mutex held
  void mirror(const std::string& line);

  Redactor redactor_;
  mutable std::mutex mu_;
  bool stderrOff_ = false;
  std::string path_;
  FILE* file_ = nullptr;
  int64_t size_ = 0;
  std::vector<std::string> ring_;  // oldest first
  std::atomic<bool> debug_;
};

// The process-wide log, created at first use; debug is on when QUORLAN_DEBUG
// is non-empty at that time.
Logger& Default();

// A message as one line of the log: a newline becomes the two characters
// backslash and n, a carriage return backslash and r, a tab stays, any other
// control byte becomes backslash, x and two hex digits. Whatever a message
// quotes (a request path, the core's output) cannot start a line of its own.
std::string EscapeControls(std::string_view text);

// "2026-12-14 04:29:37", local time.
std::string Timestamp();

std::string Redact(std::string_view text);
void AddSecrets(const std::vector<std::string>& words);
void AddTokens(const std::vector<std::string>& tokens);
std::vector<std::string> Recent();
void SetFile(std::string path);
void SetStderr(bool on);
// Debug lines on or off from now on, whatever QUORLAN_DEBUG said.
void SetDebug(bool on);
void CoreLine(std::string_view line);

template <class... Args>
void logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  Default().Write(level, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Info, format, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Error, format, std::forward<Args>(args)...);
}
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (Default().DebugOn()) logf(Level::Debug, format, std::forward<Args>(args)...);
}

}  // namespace quorlan::logx
