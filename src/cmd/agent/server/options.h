// The server command line's global options and its language.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorlan::agent::server {

struct GlobalOptions {
  std::string lang;  // as given: "", "en", "zh", or any --lang value; "en"/"zh" once detected
  bool json = false;
  bool yes = false;
  bool help = false;
  std::vector<std::string> words;  // command words, in order
};

// Options stand anywhere on the line; "--" ends them.
GlobalOptions parseGlobal(const std::vector<std::string>& args);
// "en" or "zh" from the explicit option, QUORLAN_LANG, LC_ALL, LC_MESSAGES, LANG.
std::string detectLang(const std::string& explicitLang, const std::function<std::string(const char*)>& getenv);

// The options of this process, set once by serverMain (the panel turns
// `yes` back off).
GlobalOptions& Options();
// Whether texts are English: exactly when the language is "en".
bool En();

}  // namespace quorlan::agent::server
