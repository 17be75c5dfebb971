// Switches the command line's language for one scope of a test.
#pragma once

#include <string>

#include "cmd/agent/server/options.h"

namespace quorlan::agent::server::testing {

class ScopedLang {
 public:
  explicit ScopedLang(std::string lang) : old_(Options().lang) { Options().lang = std::move(lang); }
  ~ScopedLang() { Options().lang = old_; }
  ScopedLang(const ScopedLang&) = delete;
  ScopedLang& operator=(const ScopedLang&) = delete;

 private:
  std::string old_;
};

}  // namespace quorlan::agent::server::testing
