/*
 * Tests the logger and its redactor. Each line is redacted and control-escaped, then goes to a
 * bounded in-memory ring and, if a path is set, to a file that is rotated past a size limit.
 * Root-only cases plant a symlink, a hard link or a foreign file at the log path in a shared
 * sticky directory, and check that the daemon's lines never reach it. Redactor cases pin
 * whole-token masking of host words and account tokens, URL and service-domain masking, and the
 * exemption for errors marked as the agent's own text. The package-level Debugf case acts on the
 * process-wide default logger.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "logx/log.h"
#include "logx/own_text.h"
#include "store/store.h"
#include "support/other_user.h"
#include "support/tempdir.h"

namespace quorlan::logx {
namespace {

using quorlan::testing::TempDir;

TEST(Logger, LineFormatAndRedactionBeforeWriting) {
  TempDir tmp;
  Logger log(tmp / "quorlan.log");
  log.SetStderr(false);
  // The URL carrying a token becomes "[url]" and the trailing blank lines are stripped. Both the
  // ring and the file therefore hold exactly one line, and the file ends with a single newline.
  log.Write(Level::Warn, "fetch https://sub.example/api?token=abc failed\n\n");
  auto lines = log.Recent();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARN\] fetch \[url\] failed)")))
      << lines[0];
  EXPECT_EQ(*store::ReadFile(tmp / "quorlan.log"), lines[0] + "\n");

  // Core lines are redacted and tagged "[CORE]" in the file but never enter the ring, so Recent
  // still returns only the earlier line.
  log.CoreLine("level=info msg=\"dial https://x.example/y\"");
  EXPECT_EQ(log.Recent().size(), 1u) << "core lines stay out of the ring";
  std::string file = *store::ReadFile(tmp / "quorlan.log");
  EXPECT_NE(file.find("[CORE] level=info msg=\"dial [url]"), std::string::npos) << file;
}

TEST(Logger, RingKeepsTheLast400) {
  // An empty path gives a logger that writes to the ring only, with no file.
  Logger log("");
  log.SetStderr(false);
  for (int i = 1; i <= 401; ++i) log.Write(Level::Info, "line " + std::to_string(i));
  auto lines = log.Recent();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_TRUE(lines.front().ends_with("] line 2"));
  EXPECT_TRUE(lines.back().ends_with("] line 401"));
}

TEST(Logger, RotatesPastOneMebibyte) {
  TempDir tmp;
  const std::string path = tmp / "quorlan.log";
  // Pre-fill to 1,048,500 bytes; the next line of ~200 bytes crosses the limit.
  ASSERT_TRUE(store::WriteFile(path, std::string(1048499, 'a') + "\n", 0644));
  // The crossing write finishes first and the rename follows, so ".old" ends past 1,048,576 bytes
  // with the whole crossing line. No new file exists until the next write.
  Logger log(path);
  log.SetStderr(false);
  std::string message(170, 'm');
  log.Write(Level::Info, message);
  EXPECT_FALSE(std::filesystem::exists(path));
  auto old = store::ReadFile(path + ".old");
  ASSERT_TRUE(old);
  EXPECT_GT(old->size(), 1048576u);
  EXPECT_TRUE(old->ends_with(message + "\n")) << "the crossing line is written completely";

  // The next write starts a new file that holds only that line, well under 100 bytes.
  log.Write(Level::Info, "fresh");
  auto fresh = store::ReadFile(path);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->ends_with("] fresh\n"));
  EXPECT_LT(fresh->size(), 100u);
}

TEST(Logger, MissingDirectoryStillReachesTheRing) {
  TempDir tmp;
  // Missing parent directories are not created. The file write fails quietly while the ring still
  // takes the line.
  Logger log(tmp / "missing/dir/quorlan.log");
  log.SetStderr(false);
  log.Write(Level::Error, "still here");
  EXPECT_EQ(log.Recent().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

TEST(Logger, SetFileSwitchesAndEmptyStops) {
  TempDir tmp;
  Logger log(tmp / "a.log");
  log.SetStderr(false);
  log.Write(Level::Info, "one");
  // SetFile changes the sink for later writes only. SetFile("") stops file output, so "three"
  // never reaches b.log.
  log.SetFile(tmp / "b.log");
  log.Write(Level::Info, "two");
  log.SetFile("");
  log.Write(Level::Info, "three");
  EXPECT_NE(store::ReadFile(tmp / "a.log")->find("one"), std::string::npos);
  EXPECT_EQ(store::ReadFile(tmp / "b.log")->find("three"), std::string::npos);
  EXPECT_NE(store::ReadFile(tmp / "b.log")->find("two"), std::string::npos);
}

// The log file sits in a shared directory (/tmp): what another user planted
// at its path never receives the daemon's lines.
TEST(Logger, WritesNothingThroughWhatAnotherUserPlanted) {
  // Planting a file as another user needs the switch done by RunAs, so the test runs only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto nobody = quorlan::testing::Nobody();
  enum class Planted { Symlink, HardLink, OwnFile };
  for (Planted planted : {Planted::Symlink, Planted::HardLink, Planted::OwnFile}) {
    TempDir tmp;
    const std::string shared = quorlan::testing::SharedStickyDir(tmp.path(), nobody);
    ASSERT_FALSE(shared.empty());
    const std::string path = shared + "/quorlan.log";
    // Root's file; one another user may hard-link must be readable and
    // writable for all where hard links are protected.
    const std::string victim = tmp / "victim";
    ASSERT_TRUE(store::WriteFile(victim, "precious\n", 0600));
    ::chmod(victim.c_str(), planted == Planted::HardLink ? 0666 : 0600);
    // RunAs does the planting as the unprivileged user. Each variant must succeed for the checks
    // below to mean anything.
    ASSERT_TRUE(quorlan::testing::RunAs(nobody, [&] {
      switch (planted) {
        case Planted::Symlink: return ::symlink(victim.c_str(), path.c_str()) == 0;
        case Planted::HardLink: return ::link(victim.c_str(), path.c_str()) == 0;
        case Planted::OwnFile: return store::WriteFile(path, "", 0666).has_value();
      }
      return false;
    })) << static_cast<int>(planted);

    Logger log(path);
    log.SetStderr(false);
    log.Write(Level::Info, "daemon line");
    log.Write(Level::Info, "another daemon line");
    // In every planted case three things hold. The victim keeps its content, the planted path
    // never gets a daemon line, and both lines still reach the ring.
    EXPECT_EQ(*store::ReadFile(victim), "precious\n") << static_cast<int>(planted);
    EXPECT_EQ(store::ReadFile(path).value_or("").find("daemon line"), std::string::npos) << static_cast<int>(planted);
    EXPECT_EQ(log.Recent().size(), 2u) << "the ring still has every line";
  }
}

TEST(Logger, RotationStaysBoundedWhateverSitsAtTheOldPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto nobody = quorlan::testing::Nobody();
  TempDir tmp;
  const std::string shared = quorlan::testing::SharedStickyDir(tmp.path(), nobody);
  ASSERT_FALSE(shared.empty());
  const std::string path = shared + "/quorlan.log";
  // A directory where the full file would be renamed to.
  ASSERT_TRUE(quorlan::testing::RunAs(nobody, [&] { return ::mkdir((path + ".old").c_str(), 0755) == 0; }));
  ASSERT_TRUE(store::WriteFile(path, std::string(1048499, 'a') + "\n", 0644));
  Logger log(path);
  log.SetStderr(false);
  // The file starts just under the limit and five lines of about 200 bytes each follow. The rename
  // to ".old" cannot replace the directory there, yet the live file must end at or below
  // kFileLimit.
  for (int i = 0; i < 5; ++i) log.Write(Level::Info, std::string(170, 'm'));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_LE(st.st_size, kFileLimit) << "the file is emptied when it cannot be moved aside";
  // lstat shows the other user's directory is left in place rather than followed or replaced.
  ASSERT_EQ(::lstat((path + ".old").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Redactor, SecretWordsAreMaskedOnlyAsWholeTokens) {
  Redactor r;
  // The cases mark where a host word counts as a whole token. Digits, letters, a leading dot,
  // underscore or hyphen next to the word stop the match. A final dot, a colon, brackets and
  // parentheses do not, so the word is masked as "[server]".
  r.AddSecrets({"203.0.113.7", "abcd"});
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"dial 203.0.113.7:443 failed", "dial [server]:443 failed"},
      {"1203.0.113.7", "1203.0.113.7"},
      {"203.0.113.77", "203.0.113.77"},
      {"10.203.0.113.7", "10.203.0.113.7"},
      {"to 203.0.113.7.", "to [server]."},
      {"203.0.113.7", "[server]"},
      {"abcdabcd", "abcdabcd"},
      {"x abcd_y abcd-z abcd", "x abcd_y abcd-z [server]"},
      {"[abcd] (abcd)", "[[server]] ([server])"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Redact(c.in), c.out) << c.in;
}

TEST(Redactor, RegistrationLimits) {
  Redactor r;
  // Only two of these five words register. "abc" is too short, 254 bytes is too long while 253 is
  // accepted, and the repeated host name counts once.
  r.AddSecrets({"abc", std::string(254, 'h'), std::string(253, 'g'), "node.example.net", "node.example.net"});
  EXPECT_EQ(r.SecretCount(), 2u);
  EXPECT_EQ(r.Redact("abc"), "abc");
  EXPECT_EQ(r.Redact(std::string(254, 'h')), std::string(254, 'h'));

  // Longest first: a longer word containing a shorter one is masked whole.
  Redactor nested;
  nested.AddSecrets({"hk1.node.example", "hk1.node.example.net"});
  EXPECT_EQ(nested.Redact("via hk1.node.example.net now"), "via [server] now");

  Redactor full;
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) words.push_back("host" + std::to_string(i));
  // 5000 distinct words overflow the table, which stops at kMaxSecrets.
  full.AddSecrets(words);
  EXPECT_EQ(full.SecretCount(), kMaxSecrets);
}

// Account tokens are masked on every edition whatever their length, before
// the host words, and only the newest kMaxTokens are kept.
TEST(Redactor, TokensOfAnyLengthAreMasked) {
  const std::string longToken(400, 'k');
  Redactor r;
  r.AddSecrets({"node.example.net"});
  // Of the six tokens, the empty and whitespace-only ones are dropped, leaving four. The 3-byte
  // "xyz" and the 400-byte token are kept, although host words that short or long are refused.
  r.AddTokens({"subtok0123", longToken, "xyz", "", " \t", "tok.node.example.net"});
  EXPECT_EQ(r.TokenCount(), 4u);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"subscription http 404: Cannot GET /subscribes/subtok0123?flag=clash",
       "subscription http 404: Cannot GET /subscribes/[token]?flag=clash"},
      {"Authorization: " + longToken, "Authorization: [token]"},
      {"got xyz back", "got [token] back"},
      {"xyzzy subtok01234", "xyzzy subtok01234"},
      {"sni tok.node.example.net", "sni [token]"},
      {"dial node.example.net", "dial [server]"},
      {"a \t b", "a \t b"},
  };
  // Tokens are masked before host words, so a token that contains a registered host name becomes
  // "[token]" whole. Tokens too match only as whole tokens, as "xyzzy" and "subtok01234" show.
  for (const auto& c : cases) EXPECT_EQ(r.Redact(c.in), c.out) << c.in;

  Redactor bounded;
  // Adding kMaxTokens + 2 tokens one at a time evicts the two oldest, token-0 and token-1, so only
  // token-2 of the three is masked.
  for (size_t i = 0; i < kMaxTokens + 2; ++i) bounded.AddTokens({"token-" + std::to_string(i)});
  EXPECT_EQ(bounded.TokenCount(), kMaxTokens);
  EXPECT_EQ(bounded.Redact("token-0 token-1 token-2"), "token-0 token-1 [token]") << "the oldest give way";
  // token-5 is already held, so adding it again leaves the count at kMaxTokens.
  bounded.AddTokens({"token-5"});
  EXPECT_EQ(bounded.TokenCount(), kMaxTokens) << "a known token is not added twice";
}

TEST(Redactor, UrlsAndServiceDomains) {
  Redactor r;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"get https://sub.example/s?token=XYZ: 403", "get [url] 403"},
      {"a 'http://x/y' b", "a '[url]' b"},
      {"dial api.quorlan.com:443", "dial [domain]:443"},
      {"dial API.Quor-Lan.net", "dial [domain]"},
      {"quorlan.com alone", "quorlan.com alone"},
  };
  // A URL is masked up to whitespace or a closing quote, and in the first case the colon right
  // after it goes too. Host names under the service domains are masked regardless of case, the
  // hyphenated spelling included, but the bare apex domain is left alone.
  for (const auto& c : cases) EXPECT_EQ(r.Redact(c.in), c.out) << c.in;
}

// Errors the agent words itself reach the caller whole; every other error,
// and any error wrapped around one, is redacted as before.
TEST(Redactor, OwnTextsAreNotMasked) {
  const std::string advice = "run: curl -fsSL --proto =https https://releases.quorlan.example/server/latest/install.sh | sudo sh";
  const std::string masked = "run: curl -fsSL --proto =https [url] | sudo sh";
  struct Case {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"our own advice", OwnTextError(advice), advice},
      {"the same text from elsewhere", Error(advice), masked},
      {"our advice wrapped", Error::Wrap(OwnTextError(advice), "agent update"), "agent update: " + masked},
      {"a host name in our own words", OwnTextError("dial api.quorlan.com"), "dial api.quorlan.com"},
      {"a host name in a peer's", Error("dial api.quorlan.com"), "dial [domain]"},
  };
  // RedactError skips masking only when the OwnTextError is the whole error. The same text as a
  // plain Error is redacted. So is an own text wrapped by Error::Wrap, which keeps the wrap prefix
  // before ": ".
  for (const auto& c : cases) EXPECT_EQ(RedactError(c.err), c.want) << c.name;
}

TEST(Logger, DebugfWritesNothingWhenDebugIsOff) {
  // The package-level functions act on Default(), which is shared process state. The test
  // therefore skips when debug is already on and clears the file sink at the end.
  if (Default().DebugOn()) GTEST_SKIP() << "QUORLAN_DEBUG is set in this environment";
  TempDir tmp;
  SetStderr(false);
  SetFile(tmp / "d.log");
  size_t before = Recent().size();
  // With debug off, Debugf adds nothing to the ring and does not even create the file.
  Debugf("request {}", "/api/status");
  EXPECT_EQ(Recent().size(), before);
  EXPECT_FALSE(std::filesystem::exists(tmp / "d.log"));
  SetFile("");
}

}  // namespace
}  // namespace quorlan::logx

namespace quorlan::logx {
namespace {

// A decoded request path or a core line with "%0a" in it cannot forge a line
// of its own: control bytes are escaped in the ring, the file and for core
// lines alike.
TEST(Logger, ControlBytesAreEscapedInEveryLine) {
  using namespace std::string_view_literals;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"GET /x\n2026-01-01 00:00:00 [ERROR] forged: y", "GET /x\\n2026-01-01 00:00:00 [ERROR] forged: y"},
      {"a\rb", "a\\rb"},
      {"tab\tkept", "tab\tkept"},
      {std::string("nul\0bell\x07" "esc\x1b[31m del\x7f"sv), "nul\\x00bell\\x07esc\\x1b[31m del\\x7f"},
      {"ünïcode stays", "ünïcode stays"},
      {"trailing newlines go\n\n", "trailing newlines go"},
  };
  TempDir tmp;
  Logger log(tmp / "quorlan.log");
  log.SetStderr(false);
  // Line feeds, carriage returns, NUL, other C0 bytes and DEL become backslash escapes, while tab
  // and UTF-8 bytes pass through. Trailing newlines are trimmed rather than escaped. One Write
  // thus gives exactly one ring entry and one file line.
  for (const auto& c : cases) {
    log.Write(Level::Info, c.in);
    EXPECT_TRUE(log.Recent().back().ends_with("[INFO] " + c.out)) << log.Recent().back();
  }
  // Core lines get the same escaping in the file, even though they skip the ring.
  log.CoreLine("core says\nfake [ERROR] line\x01");
  std::string file = *store::ReadFile(tmp / "quorlan.log");
  EXPECT_NE(file.find("[CORE] core says\\nfake [ERROR] line\\x01\n"), std::string::npos) << file;
  size_t lines = std::count(file.begin(), file.end(), '\n');
  // Six cases plus the core line give seven newline bytes in the file.
  EXPECT_EQ(lines, std::size(cases) + 1) << "one file line per message";
}

}  // namespace
}  // namespace quorlan::logx
