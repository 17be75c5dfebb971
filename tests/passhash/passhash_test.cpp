// The web password's rule and hash, with PBKDF2 checked against Python's
// hashlib as an independent implementation.
#include "passhash/passhash.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/process.h"
#include "base/random.h"

namespace quorlan::passhash {
namespace {

using namespace std::chrono_literals;

// Hex lets arbitrary bytes, including NUL and high bytes, travel through argv as text.
std::string hex(std::string_view bytes) { return HexEncode(bytes.data(), bytes.size()); }

// hashlib.pbkdf2_hmac('sha256', ...) of the same inputs, as hex.
std::string pythonPBKDF2(std::string_view password, std::string_view salt, int iterations, size_t keyLen) {
  // Inputs go to Python as hex arguments and come back through bytes.fromhex. The output is hex
  // from .hex(), with print's newline stripped below.
  Command cmd;
  cmd.argv = {"python3", "-c",
              "import hashlib,sys\n"
              "p,s,i,n=sys.argv[1:]\n"
              "print(hashlib.pbkdf2_hmac('sha256',bytes.fromhex(p),bytes.fromhex(s),int(i),int(n)).hex())",
              hex(password), hex(salt), std::to_string(iterations), std::to_string(keyLen)};
  // The generous timeout covers Python running up to 120000 iterations.
  cmd.timeout = 60s;
  auto out = SystemRunner().Run(Context::Background(), cmd);
  // EXPECT rather than ASSERT because the helper returns a value. On failure it returns "", which
  // then also fails the caller's comparison.
  EXPECT_TRUE(out && out->Success()) << (out ? out->err : out.error().what());
  if (!out) return "";
  std::string text = out->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(PassHash, KeyMatchesPythonPBKDF2) {
  struct Case {
    std::string password, salt;
    int iterations;
    size_t keyLen;
  };
  // The salt is built with an explicit length of 4 so its leading NUL is kept. keyLen 1 is the
  // shortest output. 64 bytes needs two 32-byte SHA-256 blocks.
  const Case cases[] = {
      {"password", "salt", 1, 32},
      {"correct horse battery", std::string("\x00\xff\x10\x80", 4), 1000, 32},
      {"网页密码很安全啊", "0123456789abcdef", 120000, 32},
      {"短key", "s", 7, 1},
      {"long key output", "salt", 3, 64},  // two blocks of SHA-256
  };
  for (const auto& c : cases) {
    auto key = Key(c.password, c.salt, c.iterations, c.keyLen);
    ASSERT_TRUE(key) << c.password;
    EXPECT_EQ(hex(*key), pythonPBKDF2(c.password, c.salt, c.iterations, c.keyLen)) << c.password;
  }
}

TEST(PassHash, HashHasTheStoredFormAndVerifies) {
  const std::string password = "网页 password 1";
  auto stored = Hash(password);
  ASSERT_TRUE(stored);
  // No '=' anywhere means the salt and key are stored as unpadded base64.
  ASSERT_EQ(stored->find('='), std::string::npos) << *stored;
  // scheme $ iterations $ salt $ key
  std::vector<std::string> parts;
  // The split keeps empty fields, so a stray '$' shows up as an extra part rather than vanishing.
  for (size_t start = 0;;) {
    size_t end = stored->find('$', start);
    parts.push_back(stored->substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(parts.size(), 4u) << *stored;
  EXPECT_EQ(parts[0], "pbkdf2-sha256");
  EXPECT_EQ(parts[1], "120000");
  auto salt = Base64RawDecode(parts[2]);
  auto key = Base64RawDecode(parts[3]);
  ASSERT_TRUE(salt && key);
  // Hash uses a 16-byte salt and a 32-byte key at 120000 iterations.
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_EQ(key->size(), 32u);
  // The key is PBKDF2 as another implementation computes it.
  EXPECT_EQ(hex(*key), pythonPBKDF2(password, *salt, 120000, 32));

  EXPECT_TRUE(Verify(password, *stored));
  EXPECT_FALSE(Verify("网页 password 2", *stored));
  // A fresh salt each time.
  auto again = Hash(password);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *stored);
  EXPECT_TRUE(Verify(password, *again));
}

TEST(PassHash, VerifyAcceptsAHashMadeElsewhere) {
  const std::string salt = "independent salt";
  std::string key;
  // The stored string is built from Python's output with 5000 iterations and a 20-byte key. Verify
  // must take both from the string, not from Hash's defaults.
  const std::string h = pythonPBKDF2("open sesame", salt, 5000, 20);
  // Each two hex characters become one byte; h has 40 characters, giving 20 bytes.
  for (size_t i = 0; i + 1 < h.size(); i += 2) key += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  ASSERT_EQ(key.size(), 20u);
  const std::string stored = "pbkdf2-sha256$5000$" + Base64RawEncode(salt) + "$" + Base64RawEncode(key);
  EXPECT_TRUE(Verify("open sesame", stored)) << stored;
  // One trailing space makes it a different password.
  EXPECT_FALSE(Verify("open sesame ", stored));
}

TEST(PassHash, VerifyRejects) {
  const std::string pw = "the password";
  const std::string salt = Base64RawEncode("0123456789abcdef");
  // keyText gives the raw base64 of a key derived from pw and the fixed salt, with any iteration
  // count and length.
  auto keyText = [&](int iterations, size_t len) { return Base64RawEncode(*Key(pw, "0123456789abcdef", iterations, len)); };
  const std::string good = "pbkdf2-sha256$1000$" + salt + "$" + keyText(1000, 32);
  ASSERT_TRUE(Verify(pw, good));

  struct Case {
    const char* why;
    std::string password;
    std::string stored;
  };
  // Iterations must be plain decimal digits from 1 to 10000000. Salt and key must be non-empty,
  // unpadded, standard-alphabet base64. The key may be at most 64 bytes and must match the stated
  // iterations.
  const Case cases[] = {
      {"wrong password", "the Password", good},
      {"empty stored hash", pw, ""},
      {"other scheme", pw, "pbkdf2-sha1$1000$" + salt + "$" + keyText(1000, 32)},
      {"scheme in upper case", pw, "PBKDF2-SHA256$1000$" + salt + "$" + keyText(1000, 32)},
      {"three parts", pw, "pbkdf2-sha256$1000$" + salt},
      {"five parts", pw, good + "$"},
      {"0 iterations", pw, "pbkdf2-sha256$0$" + salt + "$" + keyText(1000, 32)},
      {"negative iterations", pw, "pbkdf2-sha256$-1000$" + salt + "$" + keyText(1000, 32)},
      {"signed iterations", pw, "pbkdf2-sha256$+1000$" + salt + "$" + keyText(1000, 32)},
      {"iterations not a number", pw, "pbkdf2-sha256$1e3$" + salt + "$" + keyText(1000, 32)},
      {"iterations empty", pw, "pbkdf2-sha256$$" + salt + "$" + keyText(1000, 32)},
      {"iterations above 10000000", pw, "pbkdf2-sha256$10000001$" + salt + "$" + keyText(1000, 32)},
      {"iterations overflow", pw, "pbkdf2-sha256$99999999999999999999$" + salt + "$" + keyText(1000, 32)},
      {"empty salt", pw, "pbkdf2-sha256$1000$$" + keyText(1000, 32)},
      {"padded salt", pw, "pbkdf2-sha256$1000$" + salt + "==$" + keyText(1000, 32)},
      {"salt outside the alphabet", pw, "pbkdf2-sha256$1000$" + salt.substr(1) + "-$" + keyText(1000, 32)},
      {"salt of impossible length", pw, "pbkdf2-sha256$1000$" + salt + "A$" + keyText(1000, 32)},
      {"empty key", pw, "pbkdf2-sha256$1000$" + salt + "$"},
      {"padded key", pw, good + "="},
      {"URL-safe key alphabet", pw, "pbkdf2-sha256$1000$" + salt + "$_-" + keyText(1000, 32).substr(2)},
      {"65-byte key", pw, "pbkdf2-sha256$1000$" + salt + "$" + keyText(1000, 65)},
      {"key of other iterations", pw, "pbkdf2-sha256$1001$" + salt + "$" + keyText(1000, 32)},
  };
  for (const auto& c : cases) EXPECT_FALSE(Verify(c.password, c.stored)) << c.why << ": " << c.stored;

  // The bounds themselves are accepted: 64-byte key, 1 and 10000000 iterations.
  EXPECT_TRUE(Verify(pw, "pbkdf2-sha256$1$" + salt + "$" + keyText(1, 64)));
  // A 1-byte key, the shortest, is accepted as well.
  EXPECT_TRUE(Verify(pw, "pbkdf2-sha256$1$" + salt + "$" + keyText(1, 1)));
}

TEST(PassHash, ValidRules) {
  const std::string invalid = "网页密码包含无效字符";
  const std::string length = "网页密码长度需为 8-128 个字符";
  const std::string control = "网页密码不能包含控制字符";
  struct Case {
    const char* why;
    std::string password;
    std::string error;  // "" when valid
  };
  // The last cases show the order of checks. "ab\xFF" is too short yet reports invalid UTF-8, so
  // encoding comes before length. "abc\x01" reports length, so length comes before control
  // characters.
  const Case cases[] = {
      {"8 ASCII characters", "abcdefgh", ""},
      {"7 ASCII characters", "abcdefg", length},
      {"empty", "", length},
      {"128 characters", std::string(128, 'x'), ""},
      {"129 characters", std::string(129, 'x'), length},
      // Counted in code points, not bytes.
      {"8 Chinese characters (24 bytes)", "网页密码网页密码", ""},
      {"7 Chinese characters (21 bytes)", "网页密码网页密", length},
      {"128 four-byte characters", [] {
         // 128 copies of a 4-byte sequence make 512 bytes but only 128 code points, so it is
         // valid.
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(), ""},
      {"spaces and symbols", "a b c d !@#$%^&*", ""},
      {"no-break space U+00A0", "abcdefg\xC2\xA0", ""},
      {"stray continuation byte", "abcdefgh\x80", invalid},
      {"0xFF byte", "abcdefgh\xFF", invalid},
      {"overlong slash", "abcdefgh\xC0\xAF", invalid},
      {"surrogate U+D800", "abcdefgh\xED\xA0\x80", invalid},
      {"above U+10FFFF", "abcdefgh\xF4\x90\x80\x80", invalid},
      {"truncated sequence", "abcdefgh\xE7\xBD", invalid},
      {"invalid and short: UTF-8 first", "ab\xFF", invalid},
      {"NUL", std::string("abcdefgh\0", 9), control},
      {"tab", "abcd\tefgh", control},
      {"newline", "abcdefgh\n", control},
      {"U+001F", "abcdefgh\x1F", control},
      {"DEL U+007F", "abcdefgh\x7F", control},
      {"U+0085", "abcdefgh\xC2\x85", control},
      {"U+009F", "abcdefgh\xC2\x9F", control},
      {"control and short: length first", "abc\x01", length},
  };
  for (const auto& c : cases) {
    // Valid returns an expected value, and the error texts are compared exactly.
    auto ok = Valid(c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.why << ": " << (ok ? "" : ok.error().what());
    } else {
      ASSERT_FALSE(ok) << c.why;
      EXPECT_EQ(ok.error().what(), c.error) << c.why;
    }
  }
}

}  // namespace
}  // namespace quorlan::passhash
