// The server command line's global options, language and usage.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorlan::agent {

struct GlobalOptions {
  std::string lang;  // as given: "", "en", "zh", or any --lang value
  bool json = false;
  bool yes = false;
  bool help = false;
  std::vector<std::string> words;  // command words, in order
};

GlobalOptions parseGlobal(const std::vector<std::string>& args);
// "en" or "zh" from the explicit option, QUORLAN_LANG, LC_ALL, LC_MESSAGES, LANG.
std::string detectLang(const std::string& explicitLang, const std::function<std::string(const char*)>& getenv);
std::string serverUsage(const std::string& lang);

}  // namespace quorlan::agent
