// The service's own endpoints: panel bases, subscription bases and the
// subscribe path. They ship scrambled (codec::Decode) and may be replaced at
// run time through the endpoints file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorlan::domains {

struct Config {
  std::vector<std::string> APIBases;        // panel bases, tried in order
  std::vector<std::string> SubscribeBases;  // plan download bases
  std::string SubscribePath;                // segment between a subscribe base and the token
};

// The built-in configuration, decoded once for the life of the process.
const Config& BuiltIn();

// The configuration in force: the built-in values with the replacements of
// the endpoints file applied. An empty subscribe list means the panel bases.
Config Get();

// Decodes scrambled entries; entries that are not valid Base64 or decode to
// an empty string are dropped.
std::vector<std::string> decodeList(const std::vector<std::string_view>& scrambled);

}  // namespace quorlan::domains
