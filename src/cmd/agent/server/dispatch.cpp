/*
 * Turns the server command line into one command run. Global options and language are parsed
 * first. The first remaining word is then looked up in a fixed table of names and aliases, and the
 * matched function gets a fresh APIClient and the other words. `run`, `help` and `version` are
 * answered here without a client, and an unknown word gets a suggestion from prefix or
 * edit-distance matching. Exit status is 0 on success, 1 when a command fails and 2 for an unknown
 * command.
 */
#include "cmd/agent/server/dispatch.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cmd/agent/entry.h"
#include "cmd/agent/server/options.h"
#include "cmd/agent/server/texts.h"
#include "cmd/agent/server/usage.h"
#include "platform/platform.h"

namespace quorlan::agent::server {

namespace {

// Built once on first use. Order matters: findCommand returns the first entry holding a word, and
// closestCommand keeps the first prefix or distance match, so "re" suggests "refresh" before
// "reload". A null function marks words handled in serverMain or not built.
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

// tcgetattr succeeds only on a terminal, so any failure counts as not a terminal.
bool isTerminal(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0;
}

void write(FILE* to, const std::string& text) { std::fwrite(text.data(), 1, text.size(), to); }

// Edits from a to b: insertions, deletions, substitutions, and swaps of
// two neighbouring letters.
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost from the first i letters of a to the first j of b. The extra step lets a
  // swap of neighbours cost one, so "stauts" to "status" is 1, not 2. Memory grows with the
  // product of both lengths.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

const CommandEntry* findCommand(std::string_view word) {
  for (const auto& entry : commandTable()) {
    for (const char* w : entry.words) {
      if (word == w) return &entry;
    }
  }
  return nullptr;
}

std::optional<std::string> closestCommand(std::string_view typed) {
  // A typed word is as long as an argument may be; no distance table for
  // anything far longer than a command word.
  constexpr size_t kLongest = 32;
  if (typed.empty() || typed.size() > kLongest) return std::nullopt;
  std::string word(typed);
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (findCommand(word) != nullptr) return word;  // only its case was wrong
  const auto& table = commandTable();
  // A single letter is never taken as a prefix, so "s" matches nothing here.
  if (word.size() >= 2) {
    for (const auto& entry : table) {
      for (const char* w : entry.words) {
        if (std::string_view(w).starts_with(word)) return w;
      }
    }
  }
  std::optional<std::string> best;
  size_t bestDistance = 3;  // at most two edits
  for (const auto& entry : table) {
    for (const char* w : entry.words) {
      const size_t d = editDistance(word, w);
      // Both bounds must hold, and the strict < keeps the earlier table word on ties. E.g. "lgo"
      // (3 letters) reaches "log" with one swap, and 1*2 < 3 passes. A one-letter word never
      // passes, since only distance 0 would, and that was already an exact match.
      if (d < bestDistance && d * 2 < word.size()) {
        best = w;
        bestDistance = d;
      }
    }
  }
  return best;
}

int serverMain(const std::vector<std::string>& args) {
  GlobalOptions& g = Options();
  g = parseGlobal(args);
  // Options() is shared state that commands read later, so it is replaced before any command runs;
  // the language falls back to environment variables.
  g.lang = detectLang(g.lang, [](const char* name) { return platform::Env(name); });

  std::vector<std::string> words = g.words;
  // With no words, a session with a terminal on both stdin and stdout opens the panel; with
  // --help, --json or redirection the usage is printed instead.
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
    const auto near = closestCommand(word);
    write(stderr, near ? trf(kDidYouMean, *near) : std::string(tr(kAllCommands)));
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
  // A client is created only when there is a function to use it; a table word with none fails with
  // a not-available error.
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
