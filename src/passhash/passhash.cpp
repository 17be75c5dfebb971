/*
 * Checks, hashes and verifies the web UI password. Valid decodes the password one code point at a
 * time with nextRune, then checks the count and rejects control characters. Hash draws a random
 * salt, derives a key with Key and joins scheme, iterations and the Base64 salt and key with '$'.
 * Verify splits that same form with splitDollar, checks each part, derives a key of the stored
 * key's length and compares the two in constant time.
 */
#include "passhash/passhash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <climits>
#include <vector>

#include "base/base64.h"
#include "base/random.h"

namespace quorlan::passhash {

namespace {

constexpr int kMaxIterations = 10000000;
constexpr size_t kMaxKeyBytes = 64;

// Decodes one UTF-8 sequence at `i` the strict way (no overlong forms, no
// surrogates, nothing above U+10FFFF); advances `i`. nullopt when invalid.
std::optional<char32_t> nextRune(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Caller keeps i below s.size(), so the subtraction cannot wrap; this stops a truncated sequence
  // at the end from being read past the buffer.
  if (s.size() - i < len) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects overlong forms (C0 80 gives 0, below min 0x80), surrogate halves and anything past
  // U+10FFFF.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  i += len;
  return cp;
}

// C0 controls, DEL and the C1 range.
bool isControl(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

// Empty fields are kept: "a$$b" gives three parts, so a doubled or trailing '$' changes the part
// count and Verify rejects it.
std::vector<std::string_view> splitDollar(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find('$', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Digits only, 1 to 10000000.
std::optional<int> parseIterations(std::string_view text) {
  // Checking digits first rules out signs and spaces, which from_chars would accept; an overlong
  // digit string makes from_chars fail with out-of-range.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxIterations) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace

Result<void> Valid(std::string_view password) {
  std::vector<char32_t> runes;
  runes.reserve(password.size());
  for (size_t i = 0; i < password.size();) {
    auto cp = nextRune(password, i);
    if (!cp) return Fail("网页密码包含无效字符");
    runes.push_back(*cp);
  }
  // Length counts code points, not bytes: eight three-byte characters are 24 bytes and still pass.
  if (runes.size() < kMinChars || runes.size() > kMaxChars) {
    return Fail("网页密码长度需为 {}-{} 个字符", kMinChars, kMaxChars);
  }
  for (char32_t cp : runes) {
    if (isControl(cp)) return Fail("网页密码不能包含控制字符");
  }
  return {};
}

Result<std::string> Key(std::string_view password, std::string_view salt, int iterations, size_t keyLen) {
  // OpenSSL takes int lengths, so sizes above INT_MAX are refused before the casts below.
  if (iterations < 1 || keyLen == 0 || keyLen > INT_MAX || password.size() > INT_MAX || salt.size() > INT_MAX) {
    return Fail("pbkdf2: bad parameters");
  }
  std::string key(keyLen, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(keyLen), reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return Fail("pbkdf2: failed");
  }
  return key;
}

Result<std::string> Hash(std::string_view password) {
  std::string salt(kSaltBytes, '\0');
  if (auto filled = RandomBytes(salt.data(), salt.size()); !filled) return Fail(filled.error());
  auto key = Key(password, salt, kIterations, kKeyBytes);
  if (!key) return Fail(key.error());
  return fmt::format("{}${}${}${}", kScheme, kIterations, Base64RawEncode(salt), Base64RawEncode(*key));
}

bool Verify(std::string_view password, std::string_view stored) {
  const auto parts = splitDollar(stored);
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  const auto iterations = parseIterations(parts[1]);
  if (!iterations) return false;
  const auto salt = Base64RawDecode(parts[2]);
  if (!salt || salt->empty()) return false;
  const auto want = Base64RawDecode(parts[3]);
  // The stored key's length sets keyLen for Key, so this cap bounds the derived output.
  if (!want || want->empty() || want->size() > kMaxKeyBytes) return false;
  const auto got = Key(password, *salt, *iterations, want->size());
  if (!got) return false;
  // CRYPTO_memcmp takes the same time whatever bytes differ.
  return CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
}

}  // namespace quorlan::passhash
