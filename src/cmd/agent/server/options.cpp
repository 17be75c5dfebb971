/*
 * Parses the global options of the server command line and picks its language. The result lives in
 * one process-wide GlobalOptions that Options returns and En reads.
 */
#include "cmd/agent/server/options.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace quorlan::agent::server {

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
  // The first non-empty source wins. "en_US.UTF-8" gives "en", while "C", "zh_CN" or nothing at
  // all gives "zh".
  for (const char* name : {"QUORLAN_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!chosen.empty()) break;
    chosen = getenv(name);
  }
  chosen = std::string(TrimSpace(chosen));
  std::transform(chosen.begin(), chosen.end(), chosen.begin(), [](unsigned char c) { return std::tolower(c); });
  return chosen.starts_with("en") ? "en" : "zh";
}

GlobalOptions& Options() {
  static GlobalOptions options;
  return options;
}

bool En() { return Options().lang == "en"; }

}  // namespace quorlan::agent::server
