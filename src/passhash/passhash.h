// The web UI password: its rule and its stored hash.
//
// A stored hash reads "pbkdf2-sha256$<iterations>$<salt>$<key>": PBKDF2 with
// HMAC-SHA-256 over the password's UTF-8 bytes, salt and key in standard
// Base64 without padding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorlan::passhash {

inline constexpr const char* kScheme = "pbkdf2-sha256";
inline constexpr int kIterations = 120000;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kMinChars = 8;
inline constexpr size_t kMaxChars = 128;

// Whether `password` may become the web password: valid UTF-8, 8 to 128
// code points, no control character (U+0000-U+001F, U+007F-U+009F). The
// error is the message shown to the user.
Result<void> Valid(std::string_view password);

// A fresh stored hash of `password` (new random salt, 120000 iterations).
Result<std::string> Hash(std::string_view password);

// Whether `password` matches `stored`. A stored text that is not exactly a
// hash of the form above (unknown scheme, iterations outside 1-10000000, an
// empty salt, a key of 0 or more than 64 bytes, bad Base64) never matches.
bool Verify(std::string_view password, std::string_view stored);

// PBKDF2-HMAC-SHA-256 of `password` and `salt`: `keyLen` raw bytes.
Result<std::string> Key(std::string_view password, std::string_view salt, int iterations, size_t keyLen);

}  // namespace quorlan::passhash
