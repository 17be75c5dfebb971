/*
 * Builds each log line from a timestamp and a redacted, escaped message. The line is mirrored to
 * stderr, then, under the mutex, kept in the ring and appended to the file. The file is opened
 * lazily through OpenLogFile, its size is tracked from fstat plus bytes written, and it is rotated
 * once that size passes kFileLimit. The process-wide Logger is never freed, and the free functions
 * forward to it.
 */
#include "logx/log.h"
#include "logx/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace quorlan::logx {

namespace {

std::string trimNewlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

Logger::Logger(std::string filePath, bool debug) : path_(std::move(filePath)), debug_(debug) {
  ring_.reserve(kRingLines);
}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

void Logger::mirror(const std::string& line) {
  bool off;
  {
    // Only the flag is read under the mutex; the stderr write itself happens outside it.
    std::lock_guard lock(mu_);
    off = stderrOff_;
  }
  if (!off) {
    std::string withNewline = line + "\n";
    std::fwrite(withNewline.data(), 1, withNewline.size(), stderr);
  }
}

void Logger::Write(Level level, std::string_view message) {
  std::string line = fmt::format("{} [{}] {}", Timestamp(), LevelName(level),
                                 EscapeControls(trimNewlines(redactor_.Redact(message))));
  mirror(line);
  std::lock_guard lock(mu_);
  // Trims the ring so it holds kRingLines after the push: at 400 lines one is erased, then the new
  // line is appended.
  if (ring_.size() >= kRingLines) ring_.erase(ring_.begin(), ring_.begin() + (ring_.size() - (kRingLines - 1)));
  ring_.push_back(line);
  appendToFile(line);
}

void Logger::CoreLine(std::string_view text) {
  // Core lines skip the newline trim and the ring, so they go only to stderr and the file.
  std::string line = fmt::format("{} [CORE] {}", Timestamp(), EscapeControls(redactor_.Redact(text)));
  mirror(line);
  std::lock_guard lock(mu_);
  appendToFile(line);
}

void Logger::appendToFile(const std::string& line) {
  if (path_.empty()) return;
  if (!file_) {
    int fd = OpenLogFile(path_);
    if (fd < 0) return;  // dropped; the next line tries again
    file_ = ::fdopen(fd, "a");
    if (!file_) {
      ::close(fd);
      return;
    }
    struct stat st{};
    // Counting starts from the existing size, since the file is appended to rather than truncated.
    size_ = fstat(fileno(file_), &st) == 0 ? st.st_size : 0;
  }
  size_t written = std::fwrite(line.data(), 1, line.size(), file_);
  written += std::fwrite("\n", 1, 1, file_);
  std::fflush(file_);
  size_ += static_cast<int64_t>(written);
  // Rotation follows the write that crosses the limit, so a file ends at most one line over it.
  // The next line then reopens path_.
  if (size_ > kFileLimit) {
    RotateLogFile(path_, fileno(file_));
    std::fclose(file_);
    file_ = nullptr;
    size_ = 0;
  }
}

std::vector<std::string> Logger::Recent() const {
  std::lock_guard lock(mu_);
  return ring_;
}

void Logger::SetFile(std::string path) {
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
  size_ = 0;
  path_ = std::move(path);
}

void Logger::SetStderr(bool on) {
  std::lock_guard lock(mu_);
  stderrOff_ = !on;
}

Logger& Default() {
  static Logger* logger = [] {
    const char* debug = std::getenv("QUORLAN_DEBUG");
    return new Logger(kDefaultFile, debug && *debug);
  }();
  return *logger;
}

std::string Redact(std::string_view text) { return Default().Redaction().Redact(text); }
void AddSecrets(const std::vector<std::string>& words) { Default().Redaction().AddSecrets(words); }
std::vector<std::string> Recent() { return Default().Recent(); }
void SetFile(std::string path) { Default().SetFile(std::move(path)); }
void SetStderr(bool on) { Default().SetStderr(on); }
void SetDebug(bool on) { Default().SetDebug(on); }
void CoreLine(std::string_view line) { Default().CoreLine(line); }

}  // namespace quorlan::logx
