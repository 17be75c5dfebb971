// The fixed alias tables shared by the commands: setting names, carrier
// line names, and the labels settings are listed under.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorlan::agent::server {

struct Alias {
  const char* canonical;
  const char* accepted;
};

// Setting names `set` accepts, alias → canonical name.
std::span<const Alias> SettingAliases();
// Carrier line names `set line` accepts, alias → stored value ("" = automatic).
std::span<const Alias> LineAliases();

// The canonical setting a word names (matched exactly), or none.
std::optional<std::string> CanonicalSetting(std::string_view word);
// The stored line value a word names (matched exactly), or none.
std::optional<std::string> LineValue(std::string_view word);
// The label of a canonical setting in the language of this process; the
// name itself when it has none.
std::string SettingLabel(std::string_view canonical);

}  // namespace quorlan::agent::server
