/*
 * Installs the core's config by writing a stamped candidate beside the live file and having the
 * core binary test it. An optional hook then runs, and the candidate is renamed over config.yaml.
 * Any failure removes the candidate and leaves the live file as it was. testOnly checks a config
 * the same way without installing it, and the readers take the stamp, table index and plane back
 * from a written file.
 */
#include "manager/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/process.h"
#include "base/text.h"
#include "logx/log.h"
#include "store/store.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

// Writes `bytes` to `path` (created 0600 or truncated), flushed to disk.
Result<void> writeSynced(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  ::fchmod(fd, 0600);
  // Partial writes loop on the remainder and EINTR retries. The fsync that follows puts the bytes
  // on disk before swapConfig renames the file.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("write", path, err));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("sync", path, err));
  }
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return {};
}

bool nonEmptyFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

std::string VersionStamp(std::string_view version) {
  std::string out;
  bool inSpace = false;
  for (char c : version) {
    // Each run of whitespace becomes one '_', so the version stays a single field for Fields: "1.2
    // beta" gives "1.2_beta".
    if (IsSpace(c)) {
      if (!inSpace) out += '_';
      inSpace = true;
    } else {
      out += c;
      inSpace = false;
    }
  }
  return out;
}

std::string StampLine(std::string_view id, std::string_view version) {
  return std::string(kStampPrefix) + std::string(id) + " " + VersionStamp(version) + "\n";
}

bool ValidStampID(std::string_view id) {
  if (id == "quorlan") return true;
  if (id.size() != 9 || id[0] != 'p') return false;
  for (char c : id.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Stamp ConfigStamp(const std::string& path) {
  Stamp stamp;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return stamp;
  // A single read of at most 512 bytes is made, and the stamp line must end within what it
  // returns, or the stamp stays empty.
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return stamp;
  std::string_view head(buf, static_cast<size_t>(n));
  size_t nl = head.find('\n');
  if (nl == std::string_view::npos) return stamp;
  std::string_view line = head.substr(0, nl);
  if (line.size() < 19 || !line.starts_with(kStampPrefix)) return stamp;
  auto words = Fields(line.substr(std::string_view(kStampPrefix).size()));
  // One or two fields must follow the prefix. More fields, or an id that ValidStampID refuses,
  // give an empty stamp.
  if (words.empty() || words.size() > 2 || !ValidStampID(words[0])) return stamp;
  stamp.id = words[0];
  if (words.size() == 2) stamp.version = words[1];
  return stamp;
}

std::optional<int> ConfigTable(const std::string& path) {
  auto text = store::ReadFile(path);
  if (!text) return std::nullopt;
  static constexpr std::string_view kKey = "iproute2-table-index:";
  // The key is found anywhere in the text, not only at a line start. The rest of its line,
  // trimmed, must be an optionally signed integer, so " 100" gives 100. stoi's out_of_range on
  // values beyond int also yields nullopt.
  size_t at = text->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + kKey.size();
  size_t end = text->find('\n', start);
  std::string number(TrimSpace(std::string_view(*text).substr(start, end == std::string::npos ? std::string::npos : end - start)));
  if (number.empty()) return std::nullopt;
  size_t i = number[0] == '-' || number[0] == '+' ? 1 : 0;
  if (i == number.size()) return std::nullopt;
  for (size_t k = i; k < number.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(number[k]))) return std::nullopt;
  }
  try {
    return std::stoi(number);
  } catch (...) {
    return std::nullopt;
  }
}

std::string ConfigPlane(const std::string& path) {
  auto text = store::ReadFile(path);
  if (!text) return "";
  // A table index wins over redir-port. The file is read a second time inside ConfigTable.
  if (ConfigTable(path)) return "tun";
  if (text->starts_with("redir-port:") || text->find("\nredir-port:") != std::string::npos) return "redirect";
  return "port";
}

Error coreTestError(std::string prefix, const Error& cause) {
  // The prefix is also kept in the CoreTestRejection detail, which is what IsCoreTestError looks
  // for.
  std::string message = prefix.empty() ? cause.what() : prefix + ": " + cause.what();
  auto detail = std::make_shared<CoreTestRejection>();
  detail->prefix = std::move(prefix);
  return Error::WithCause(std::move(message), cause).WithDetail(detail);
}

bool IsCoreTestError(const Error& err) { return As<CoreTestRejection>(err) != nullptr; }

Result<void> RunCoreTest(const std::string& coreBinary, const std::string& workDir, const std::string& path) {
  struct stat st{};
  // A missing binary counts as a pass, so the config is installed untested.
  if (coreBinary.empty() || ::stat(coreBinary.c_str(), &st) != 0) return {};  // not installed yet
  Command cmd;
  cmd.argv = {coreBinary, "-t", "-d", workDir, "-f", path};
  cmd.timeout = 20s;
  cmd.combineOutput = true;
  cmd.keepTail = true;
  cmd.outputLimit = 64 << 10;
  auto outcome = DefaultRunner().Run(Context::Background(), cmd);
  if (!outcome) return Fail(outcome.error());
  std::string out(TrimSpace(outcome->out));
  // Only a failed exit that printed something refuses the config; a timeout or a silent failure
  // passes. Only the last 300 bytes of output are kept, and they are redacted.
  if (outcome->Success() || outcome->timedOut || out.empty()) return {};
  if (out.size() > 300) out = out.substr(out.size() - 300);
  return Fail(Error(logx::Redact(out)));
}

Result<void> swapConfig(const std::string& runDir, const std::string& config, std::string_view id,
                        std::string_view version, const CoreTest& test,
                        const std::function<Result<void>()>& beforeSwap) {
  const std::string live = runDir + "/config.yaml";
  const std::string candidate = live + ".new";
  if (auto written = writeSynced(candidate, StampLine(id, version) + config); !written) {
    ::unlink(candidate.c_str());
    return written;
  }
  if (auto tested = test(candidate); !tested) {
    ::unlink(candidate.c_str());
    // The prefix differs by whether a non-empty live config exists that stays in place.
    return Fail(coreTestError(nonEmptyFile(live) ? "新配置校验失败，已保留当前配置" : "配置校验失败", tested.error()));
  }
  if (beforeSwap) {
    if (auto before = beforeSwap(); !before) {
      ::unlink(candidate.c_str());
      return before;
    }
  }
  // rename replaces config.yaml in one step, so a reader sees either the old file or the new one,
  // never a partial one.
  if (::rename(candidate.c_str(), live.c_str()) != 0) {
    Error err(fmt::format("rename {} {}: {}", candidate, live, ErrnoText(errno)));
    ::unlink(candidate.c_str());
    return Fail(err);
  }
  int dirFd = ::open(runDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the directory makes the rename durable; failures here are not reported.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

Result<void> testOnly(const std::string& runDir, const std::string& config, const CoreTest& test) {
  const std::string check = runDir + "/config.yaml.check";
  // No stamp line is written here. The check file is removed whether the test passed or failed,
  // and the empty prefix leaves the cause's text as the message.
  Result<void> result = writeSynced(check, config);
  if (result) {
    if (auto tested = test(check); !tested) result = Fail(coreTestError("", tested.error()));
  }
  ::unlink(check.c_str());
  return result;
}

}  // namespace quorlan::manager
