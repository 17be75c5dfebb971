// Standard Base64 (RFC 4648 alphabet), with and without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlan {

// Padded Base64.
std::string Base64Encode(std::string_view bytes);
// Base64 without the trailing '=' characters.
std::string Base64RawEncode(std::string_view bytes);
// The inverse; nullopt for any character outside the standard alphabet
// (padding included) or an impossible length.
std::optional<std::string> Base64RawDecode(std::string_view text);
// Padded Base64: whole groups of four, at most two '=' at the very end;
// nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace quorlan
