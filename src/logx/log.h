// The agent's only log: every message is redacted, stamped, mirrored to
// stderr, kept in a ring of recent lines and appended to a size-bounded file.
#pragma once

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
inline constexpr const char* kDefaultFile = "/tmp/quorlan.log";

// Hides URLs, the service's own host names and registered secret words.
// Holds only the secret list; Redact never waits for file I/O.
class Redactor {
 public:
  std::string Redact(std::string_view text) const;
  void AddSecrets(const std::vector<std::string>& words);
  size_t SecretCount() const;

 private:
  std::string maskSecrets(std::string text) const;

  mutable std::shared_mutex mu_;
  std::vector<std::string> words_;  // longest first, ties in registration order
  std::unordered_set<std::string> known_;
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
  bool DebugOn() const { return debug_; }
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
  bool debug_;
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
std::vector<std::string> Recent();
void SetFile(std::string path);
void SetStderr(bool on);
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
