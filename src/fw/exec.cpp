/*
 * Runs the firewall's commands through the injected Runner or DefaultRunner(), with the
 * per-command limit from Tools and a cap on captured output, and turns each outcome into a Result
 * whose error names the command line. run keeps only the first line of stderr for its error.
 * output returns standard output and error combined, also on failure, for callers that parse
 * listings. Both refuse at once while Disabled is set.
 */
#include "fw/exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fw/listing.h"
#include "platform/platform.h"

namespace quorlan::fw {

std::atomic<bool> Disabled{false};

namespace {

constexpr const char* kDisabledText = "firewall management disabled";

std::string firstLine(std::string_view text) {
  text = Trim(text);
  std::string_view line = text.substr(0, text.find('\n'));
  line = Trim(line);
  if (line.size() > 200) line = line.substr(0, 200);
  return std::string(line);
}

}  // namespace

bool LookPath(const std::string& name) {
  if (name.empty()) return false;
  auto executable = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name);
  std::string path = platform::Env("PATH");
  size_t start = 0;
  // The loop runs while start <= size, so a trailing colon or an empty PATH still yields a final
  // empty entry. With PATH "/usr/bin:", /usr/bin/name is checked and then ./name.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry means the current directory.
    std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
    if (executable(dir + "/" + name)) return true;
    start = end + 1;
  }
  return false;
}

Exec::Exec(Tools tools) : tools_(std::move(tools)) {}

bool Exec::onPath(const std::string& name) const {
  return tools_.onPath ? tools_.onPath(name) : LookPath(name);
}

Result<void> Exec::run(const std::vector<std::string>& argv) const {
  if (Disabled.load()) return Fail("{}", kDisabledText);
  Runner& runner = tools_.runner ? *tools_.runner : DefaultRunner();
  Command cmd;
  cmd.argv = argv;
  cmd.timeout = tools_.limit;
  cmd.outputLimit = 64 << 10;
  std::string line = fmt::format("{}", fmt::join(argv, " "));
  auto outcome = runner.Run(Context::Background(), cmd);
  if (!outcome) return FailWrap(outcome.error(), line);
  if (outcome->Success()) return {};
  Error status(outcome->StatusText());
  std::string detail = firstLine(outcome->err);
  if (detail.empty()) return FailWrap(status, line);
  return Fail(Error::WithCause(fmt::format("{}: {}: {}", line, status.what(), detail), status));
}

Exec::Output Exec::output(const std::vector<std::string>& argv) const {
  if (Disabled.load()) return {"", Error(kDisabledText)};
  Runner& runner = tools_.runner ? *tools_.runner : DefaultRunner();
  Command cmd;
  cmd.argv = argv;
  cmd.timeout = tools_.limit;
  cmd.combineOutput = true;
  cmd.outputLimit = 1 << 20;
  auto outcome = runner.Run(Context::Background(), cmd);
  if (!outcome) return {"", outcome.error()};
  if (outcome->Success()) return {std::move(outcome->out), std::nullopt};
  std::string text(Trim(outcome->out));
  // A silent failure still needs a readable reason.
  if (text.empty()) text = fmt::format("{}: {}", fmt::join(argv, " "), outcome->StatusText());
  // The returned text is the untrimmed output; the error carries the trimmed copy or the fallback.
  return {std::move(outcome->out), Error(text)};
}

}  // namespace quorlan::fw
