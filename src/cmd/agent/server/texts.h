// The bilingual texts of the server command line and how one is chosen.
#pragma once

#include <span>
#include <string>

#include <fmt/printf.h>

#include "cmd/agent/server/options.h"

namespace quorlan::agent::server {

struct Text {
  const char* name;
  const char* en;
  const char* zh;
};

#define TEXT(name, en, zh) inline constexpr Text name{#name, en, zh};
#include "cmd/agent/server/texts.inc"
#undef TEXT

// Every text of the table, for checks that walk them all.
std::span<const Text> AllTexts();

// The text in the language of this process: English exactly when it is "en".
inline const char* tr(const Text& t) { return En() ? t.en : t.zh; }

// The text with its printf placeholders filled.
template <class... Args>
std::string trf(const Text& t, const Args&... args) {
  return fmt::sprintf(tr(t), args...);
}

}  // namespace quorlan::agent::server
