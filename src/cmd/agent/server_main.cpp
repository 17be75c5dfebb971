// The server edition's command line front end (`quorlan`).
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/agent/entry.h"
#include "cmd/agent/server_cli.h"
#include "platform/platform.h"

namespace quorlan::agent {

// Options are recognised anywhere among the words until "--". After that, every word is kept as a
// command word. A later language option overrides an earlier one. A "--lang" with nothing after it
// becomes a command word. Example: ["run", "--zh", "-h"] gives words ["run"], lang "zh" and help
// true.
GlobalOptions parseGlobal(const std::vector<std::string>& args) {
  GlobalOptions g;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (optionsEnded) {
      g.words.push_back(w);
    } else if (w == "--") {
      optionsEnded = true;
    } else if (w == "--json") {
      g.json = true;
    } else if (w == "-y" || w == "--yes") {
      g.yes = true;
    } else if (w == "-h" || w == "--help") {
      g.help = true;
    } else if (w == "--en") {
      g.lang = "en";
    } else if (w == "--zh") {
      g.lang = "zh";
    } else if (w == "--lang" && i + 1 < args.size()) {
      g.lang = args[++i];
    } else if (w.starts_with("--lang=")) {
      g.lang = w.substr(7);
    } else {
      g.words.push_back(w);
    }
  }
  return g;
}

std::string detectLang(const std::string& explicitLang, const std::function<std::string(const char*)>& getenv) {
  std::string chosen = explicitLang;
  for (const char* name : {"QUORLAN_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The first non-empty source wins, even if it holds only blanks. A value of "  " stops the
    // search, trims to "" and yields "zh".
    if (!chosen.empty()) break;
    chosen = getenv(name);
  }
  // Trim and lower-case before looking at the prefix.
  auto first = chosen.find_first_not_of(" \t\r\n");
  auto last = chosen.find_last_not_of(" \t\r\n");
  chosen = first == std::string::npos ? "" : chosen.substr(first, last - first + 1);
  std::transform(chosen.begin(), chosen.end(), chosen.begin(), [](unsigned char c) { return std::tolower(c); });
  // Any value not starting with "en" gives "zh": "en_US.UTF-8" gives "en", while "C.UTF-8" or an
  // empty value gives "zh".
  return chosen.starts_with("en") ? "en" : "zh";
}

std::string serverUsage(const std::string& lang) {
  // Only the heading line is translated; the command list is the same English text in both
  // languages.
  const bool en = lang == "en";
  std::string text = (en ? "Quorlan server edition " : "Quorlan 服务器版 ") + std::string(platform::kVersion) + "\n";
  text += R"(
Usage: quorlan <command> [options]     (run as root or with sudo)

  run                   Run the daemon (started by the service manager)
  version               Print the version

Global options: --lang en|zh, --yes (no prompts), --json
)";
  return text;
}

int ServerMain(const std::vector<std::string>& args) {
  GlobalOptions g = parseGlobal(args);
  // The language is settled to "en" or "zh" once, so every later message can compare against those
  // two values.
  g.lang = detectLang(g.lang, [](const char* name) { return platform::Env(name); });

  auto printUsage = [&](FILE* out) {
    std::string text = serverUsage(g.lang);
    std::fwrite(text.data(), 1, text.size(), out);
  };
  if (g.words.empty()) {
    // In a terminal the numbered-menu panel opens here once it exists;
    // until then, and when piped, the usage is printed.
    printUsage(stdout);
    return 0;
  }
  const std::string& command = g.words[0];
  std::vector<std::string> rest(g.words.begin() + 1, g.words.end());
  // "run" is checked before the help flag, so "-h" reaches the daemon's own flag parser instead of
  // printing this usage.
  if (command == "run") {
    // "-h" is taken as a global option wherever it stands; for `run` it asks
    // for the daemon's option summary, never for a daemon start.
    if (g.help) rest.insert(rest.begin(), "-h");
    return ServerDaemon(rest);
  }
  if (g.help || command == "help") {
    printUsage(stdout);
    return 0;
  }
  if (command == "version" || command == "-v" || command == "--version") {
    std::printf("%s\n", platform::kVersion);
    return 0;
  }
  // An unknown command prints the message and the usage to stderr and exits with 2.
  std::fprintf(stderr, g.lang == "en" ? "unknown command: %s\n\n" : "未知命令：%s\n\n", command.c_str());
  printUsage(stderr);
  return 2;
}

}  // namespace quorlan::agent
