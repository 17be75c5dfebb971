// The server command line's entry: global options, language, and the
// table from command words to commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/server/commands.h"

namespace quorlan::agent::server {

using CommandFn = Result<void> (*)(APIClient&, const Words&);

struct CommandEntry {
  const char* name;                // the command's own word
  std::vector<const char*> words;  // every word that runs it
  CommandFn run;                   // nullptr: not built in this version
};

// The entry for a first word, or nullptr when the word is no command.
const CommandEntry* findCommand(std::string_view word);

// The command word a mistyped one most likely meant: the same word in other
// letter case, a word it begins (at least two letters typed), else the
// nearest within two edits (a swap of neighbours counts one) and fewer edits
// than half its length; nullopt when none is that near.
std::optional<std::string> closestCommand(std::string_view typed);

// The whole command line after the program name; the exit status.
int serverMain(const std::vector<std::string>& args);

}  // namespace quorlan::agent::server
