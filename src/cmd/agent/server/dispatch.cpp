#include "cmd/agent/server/dispatch.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/agent/entry.h"
#include "cmd/agent/server/options.h"
#include "cmd/agent/server/texts.h"
#include "cmd/agent/server/usage.h"
#include "platform/platform.h"

namespace quorlan::agent::server {

namespace {

const std::vector<CommandEntry>& commandTable() {
  static const std::vector<CommandEntry> table = {
      {"login", {"login"}, srvLogin},
      {"logout", {"logout"}, srvLogout},
      {"update", {"update", "refresh"}, srvUpdate},
      {"reload", {"reload"}, srvReload},
      {"connect", {"connect", "on", "start"}, srvConnect},
      {"disconnect", {"disconnect", "off", "stop"}, srvDisconnect},
      {"restart", {"restart", "reconnect"}, srvRestart},
      {"status", {"status", "st"}, srvStatus},
      {"nodes", {"nodes", "node", "groups"}, srvNodes},
      {"use", {"use", "select"}, srvUse},
      {"test", {"test", "ping", "delay"}, srvTest},
      {"mode", {"mode"}, srvMode},
      {"set", {"set", "config"}, srvSet},
      {"env", {"env"}, srvEnv},
      {"proxy", {"proxy", "hint"}, srvProxyHint},
      {"ui", {"ui", "webui"}, srvUI},
      {"logs", {"logs", "log"}, srvLogs},
      {"upgrade", {"upgrade"}, srvUpgrade},
      {"uninstall", {"uninstall"}, srvUninstall},
      {"panel", {"panel", "menu"}, srvPanel},
      {"help", {"help"}, nullptr},
      {"version", {"version", "-v", "--version"}, nullptr},
      {"run", {"run"}, nullptr},
  };
  return table;
}

bool isTerminal(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0;
}

void write(FILE* to, const std::string& text) { std::fwrite(text.data(), 1, text.size(), to); }

}  // namespace

const CommandEntry* findCommand(std::string_view word) {
  for (const auto& entry : commandTable()) {
    for (const char* w : entry.words) {
      if (word == w) return &entry;
    }
  }
  return nullptr;
}

int serverMain(const std::vector<std::string>& args) {
  GlobalOptions& g = Options();
  g = parseGlobal(args);
  g.lang = detectLang(g.lang, [](const char* name) { return platform::Env(name); });

  std::vector<std::string> words = g.words;
  if (words.empty() && !g.help && !g.json && isTerminal(STDIN_FILENO) && isTerminal(STDOUT_FILENO)) {
    words = {"panel"};
  }
  if (words.empty()) {
    write(stdout, serverUsage());
    return 0;
  }
  const std::string word = words[0];
  const Words rest(words.begin() + 1, words.end());
  if (word == "run") {
    // "-h" is taken as a global option wherever it stands; for `run` it asks
    // for the daemon's option summary, never for a daemon start.
    Words daemonArgs = rest;
    if (g.help) daemonArgs.insert(daemonArgs.begin(), "-h");
    return ServerDaemon(daemonArgs);
  }
  if (g.help) {
    write(stdout, serverUsage());
    return 0;
  }
  const CommandEntry* command = findCommand(word);
  if (command == nullptr) {
    write(stderr, trf(kUnknownCommand, word));
    write(stderr, serverUsage());
    return 2;
  }
  if (std::string_view(command->name) == "help") {
    write(stdout, serverUsage());
    return 0;
  }
  if (std::string_view(command->name) == "version") {
    write(stdout, std::string(platform::kVersion) + "\n");
    return 0;
  }
  Result<void> outcome = command->run ? [&] {
    APIClient api = APIClient::New();
    return command->run(api, rest);
  }()
                                      : Result<void>(Fail(Error(trf(kNotAvailableYet, command->name))));
  if (!outcome) {
    write(stderr, std::string(tr(kErrorPrefix)) + outcome.error().what() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace quorlan::agent::server

namespace quorlan::agent {

int ServerMain(const std::vector<std::string>& args) { return server::serverMain(args); }

}  // namespace quorlan::agent
