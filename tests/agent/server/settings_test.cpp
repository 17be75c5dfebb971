// `set`, `env` and `proxy`: validation before any request, what is posted,
// and the host facts they use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/server/command_fixture.h"
#include "agent/server/fake_daemon.h"
#include "agent/server/lang.h"
#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/host.h"
#include "cmd/agent/server/options.h"
#include "cmd/agent/server/settings_edit.h"
#include "support/tempdir.h"

namespace quorlan::agent::server {
namespace {

using quorlan::testing::ScopedEnv;
using quorlan::testing::TempDir;
using testing::FakeDaemon;
using testing::ScopedLang;

// parseOnOff takes English and Chinese words and digits in any case, with spaces around them. An
// unknown word gets a quoted error, and empty text is refused.
TEST(Settings, OnOffWords) {
  for (const char* on : {"1", "on", " ON ", "yes", "true", "Enable", "开", "开启"}) EXPECT_TRUE(*parseOnOff(on)) << on;
  for (const char* off : {"0", "no", "off", "FALSE", "disable", "关", "关闭"}) EXPECT_FALSE(*parseOnOff(off)) << off;
  ScopedLang en("en");
  EXPECT_EQ(parseOnOff("maybe").error().what(), "expected on or off: \"maybe\"");
  EXPECT_FALSE(parseOnOff(""));
}

// applySet changes one key in the settings JSON in place. Keys map to record fields (port →
// mixed_port). Line names and their Chinese forms map to codes, and "auto" to an empty code.
// auto-update takes an optional `h` in either case or an off word. allow-lan needs a proxy
// password, and the password cannot be cleared while LAN sharing is on.
TEST(Settings, ApplyEveryKey) {
  ScopedLang en("en");
  const Json base = Json::parse(R"({"mixed_port":7890,"log_level":"warning","tun_exclude":"10.0.0.0/8"})");
  struct Case {
    const char* key;
    const char* value;
    Json start;  // null: base
    // "*" means any refusal, whatever its wording.
    const char* error;
    const char* field;
    Json want;
  } cases[] = {
      {"port", "7899", nullptr, "", "mixed_port", 7899},
      {"port", "0", nullptr, "port must be 1-65535: \"0\"", "", nullptr},
      {"port", "65536", nullptr, "port must be 1-65535: \"65536\"", "", nullptr},
      {"port", "80x", nullptr, "port must be 1-65535: \"80x\"", "", nullptr},
      {"auto-update", "24h", nullptr, "", "sub_update_hours", 24},
      {"auto-update", "72H", nullptr, "", "sub_update_hours", 72},
      {"auto-update", "关闭", nullptr, "", "sub_update_hours", 0},
      {"auto-update", "0h", nullptr, "", "sub_update_hours", 0},
      {"auto-update", "48", nullptr, "auto-update must be off, 6, 12, 24 or 72 (hours): \"48\"", "", nullptr},
      {"auto-update", "24hh", nullptr, "auto-update must be off, 6, 12, 24 or 72 (hours): \"24hh\"", "", nullptr},
      {"log-level", "error", nullptr, "", "log_level", "error"},
      {"log-level", "INFO", nullptr, "log level must be warning, info, debug or error", "", nullptr},
      {"line", " CT ", nullptr, "", "line", "telecom"},
      {"line", "特殊 1", nullptr, "", "line", "special1"},
      {"line", "auto", nullptr, "", "line", ""},
      {"line", "mars", nullptr,
       "line must be auto, telecom, unicom, mobile, cernet, overseas, special1, special2 or special3: \"mars\"", "",
       nullptr},
      {"tun", "on", nullptr, "", "host_tun", true},
      {"ipv6", "关", nullptr, "", "ipv6", false},
      {"boot-connect", "yes", nullptr, "", "boot_connect", true},
      {"boot-connect", "sometimes", nullptr, "expected on or off: \"sometimes\"", "", nullptr},
      {"tun-exclude", "1.2.3.4, 5.6.7.0/24", nullptr, "", "tun_exclude", "1.2.3.4, 5.6.7.0/24"},
      {"tun-exclude", "None", nullptr, "", "tun_exclude", ""},
      {"allow-lan", "on", nullptr, "LAN sharing needs a proxy password first: sudo quorlan set password", "", nullptr},
      {"allow-lan", "on", Json{{"proxy_password", "abcdefgh"}}, "", "allow_lan", true},
      {"allow-lan", "off", Json{{"allow_lan", true}}, "", "allow_lan", false},
      {"password", "Secret-123", nullptr, "", "proxy_password", "Secret-123"},
      {"password", "off", Json{{"proxy_password", "abcdefgh"}}, "", "proxy_password", ""},
      {"password", "CLEAR", Json{{"allow_lan", true}, {"proxy_password", "abcdefgh"}},
       "cannot clear the password while LAN sharing is on: run quorlan set allow-lan off first", "", nullptr},
      {"password", "short", nullptr, "*", "", nullptr},
      {"password", "with space inside", nullptr, "*", "", nullptr},
      {"webui", "on", nullptr, "unknown setting: webui (see quorlan set)", "", nullptr},
  };
  for (const auto& c : cases) {
    // A null start means the shared base record, copied so each case starts fresh.
    Json settings = c.start.is_null() ? base : c.start;
    Json before = settings;
    auto r = applySet(settings, c.key, c.value);
    std::string name = std::string(c.key) + " " + c.value;
    if (*c.error) {
      ASSERT_FALSE(r) << name;
      if (std::string_view(c.error) != "*") {
        EXPECT_EQ(r.error().what(), c.error) << name;
      }
      // A refused value must leave the record exactly as it was.
      EXPECT_EQ(settings, before) << "a refused value changes nothing: " << name;
      continue;
    }
    ASSERT_TRUE(r) << name << ": " << r.error().what();
    EXPECT_EQ(settings[c.field], c.want) << name;
  }
}

// addCIDR adds an entry after a comma unless an equal entry, with spaces around it ignored, is
// already listed. An entry that only shares leading digits counts as different. normalizeHostCIDR
// gives /32 or /128, unwraps IPv4-mapped addresses, writes IPv6 in lower case, and refuses
// loopback, names and empty text.
TEST(Settings, CIDRsAndSSHSessions) {
  EXPECT_EQ(addCIDR("", "203.0.113.7/32"), "203.0.113.7/32");
  EXPECT_EQ(addCIDR("10.0.0.0/8", "203.0.113.7/32"), "10.0.0.0/8,203.0.113.7/32");
  EXPECT_EQ(addCIDR("10.0.0.0/8, 203.0.113.7/32", "203.0.113.7/32"), "10.0.0.0/8, 203.0.113.7/32") << "once";
  EXPECT_EQ(addCIDR("203.0.113.70/32", "203.0.113.7/32"), "203.0.113.70/32,203.0.113.7/32");

  EXPECT_EQ(normalizeHostCIDR(" 203.0.113.7 "), "203.0.113.7/32");
  EXPECT_EQ(normalizeHostCIDR("::ffff:198.51.100.2"), "198.51.100.2/32");
  EXPECT_EQ(normalizeHostCIDR("2001:DB8::1"), "2001:db8::1/128");
  EXPECT_EQ(normalizeHostCIDR("127.0.0.1"), std::nullopt);
  EXPECT_EQ(normalizeHostCIDR("::1"), std::nullopt);
  EXPECT_EQ(normalizeHostCIDR("::ffff:127.0.0.2"), std::nullopt);
  EXPECT_EQ(normalizeHostCIDR("example.com"), std::nullopt);
  EXPECT_EQ(normalizeHostCIDR(""), std::nullopt);

  // The SSH connection text has four fields: client address, client port, server address, server
  // port. With any other count both readers return an empty string.
  EXPECT_EQ(sshClientIP("203.0.113.7 50022 10.0.0.2 22"), "203.0.113.7");
  EXPECT_EQ(sshServerIP("203.0.113.7 50022 10.0.0.2 22"), "10.0.0.2");
  EXPECT_EQ(sshClientIP("203.0.113.7 50022 10.0.0.2"), "");
  EXPECT_EQ(sshServerIP("a b c d e"), "");

  // A process tree under a fake /proc: 40 (no SSH) → 30 (sudo) → 20 (the login shell).
  TempDir proc;
  // Writes a fake process entry. Its stat name holds ") " and a space, so the parent id must be
  // found after the last ")".
  auto process = [&](int pid, int ppid, const std::string& environ) {
    std::filesystem::create_directories(proc / std::to_string(pid));
    std::ofstream(proc / (std::to_string(pid) + "/environ")) << environ;
    std::ofstream(proc / (std::to_string(pid) + "/stat"))
        << pid << " (odd) name) S " << ppid << " " << pid << " 0 0\n";
  };
  // Explicit lengths keep the NUL separators inside the strings; a plain literal would end at the
  // first NUL.
  process(40, 30, std::string("PATH=/bin\0TERM=xterm\0", 21));
  process(30, 20, std::string("SUDO_USER=me\0", 13));
  process(20, 1, std::string("X=1\0SSH_CONNECTION=203.0.113.7 50022 10.0.0.2 22\0", 49));
  auto noEnv = [](const char*) { return std::string(); };
  // Starting at 40, the search climbs parents through 30 to 20, whose environment holds the SSH
  // variable.
  EXPECT_EQ(sshConnection(noEnv, 40, proc.path()), "203.0.113.7 50022 10.0.0.2 22");
  EXPECT_EQ(sshConnection([](const char*) { return std::string("1.1.1.1 1 2.2.2.2 22"); }, 40, proc.path()),
            "1.1.1.1 1 2.2.2.2 22")
      << "the own environment first";
  // Process 41 has no entry, so the search ends with an empty string.
  EXPECT_EQ(sshConnection(noEnv, 41, proc.path()), "") << "unreadable process";
  // Process 1 has no entry either, so the search finds nothing and returns an empty string.
  EXPECT_EQ(sshConnection(noEnv, 1, proc.path()), "");
}

// The fixture's saved() keeps the target and body of every save, so a test can check both the
// query and the posted record.
class SetCommand : public testing::CommandTest {
 protected:
  void SetUp() override {
    daemon.On("/api/settings", {200, R"({"mixed_port":7890,"log_level":"warning","sub_update_hours":0})"});
    daemon.On("/api/settings?wait=1", {200, "{}"});
    daemon.On("/api/status", {200, R"({"connected":true,"server":{"mixed_port":7890}})"});
  }
  std::vector<std::string> saved() {
    std::vector<std::string> bodies;
    for (const auto& s : daemon.Requests()) {
      if (s.head.target.starts_with("/api/settings?wait=1")) bodies.push_back(s.head.target + " " + s.body);
    }
    return bodies;
  }
};

// Lists every key with its value, showing off and "not set" for missing fields.
TEST_F(SetCommand, ListsTheSettings) {
  Run r = run(srvSet, {});
  ASSERT_TRUE(r.result) << r.result.error().what();
  EXPECT_EQ(r.out,
            "  port           7890\n  allow-lan      off\n  password       not set\n  tun            off\n"
            "  tun-exclude    -\n  auto-update    off\n  boot-connect   off\n  ipv6           off\n"
            "  log-level      warning\n  line           Auto\n"
            "\nChange: sudo quorlan set <key> <value>, e.g. quorlan set auto-update 24\n")
      << "the web UI rows are left out when its record cannot be read";
  // Once the web UI record is readable its rows appear. Port 0 shows as 19091, and not listening
  // is noted.
  daemon.On("/api/webui", {200, R"({"enabled":true,"port":0,"password_set":true,"listening":false})"});
  r = run(srvSet, {});
  EXPECT_NE(r.out.find("  webui          on (not listening; see quorlan status)\n  webui-port     19091\n"
                       "  webui-password set\n"),
            std::string::npos)
      << r.out;
}

// Key names are case-insensitive and take aliases (Mixed-Port, sub-update). The whole record is
// posted. Several values after tun-exclude are joined with spaces.
TEST_F(SetCommand, SavesTheWholeRecord) {
  Run r = run(srvSet, {"Mixed-Port", "7899"});
  ASSERT_TRUE(r.result) << r.result.error().what();
  EXPECT_EQ(r.out, "✓ Saved\n  The core was reloaded with the new settings\n");
  EXPECT_EQ(saved(), std::vector<std::string>{
                         R"(/api/settings?wait=1 {"mixed_port":7899,"log_level":"warning","sub_update_hours":0})"});
  r = run(srvSet, {"sub-update", "24h"});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, "✓ Saved\n") << "no reload note for auto-update";
  r = run(srvSet, {"tun-exclude", "1.2.3.4", "5.6.7.8"});
  ASSERT_TRUE(r.result);
  EXPECT_NE(saved().back().find(R"("tun_exclude":"1.2.3.4 5.6.7.8")"), std::string::npos) << saved().back();
}

// Each refusal happens before any save. "tun on" with no terminal to ask and no `--yes` ends as
// cancelled.
TEST_F(SetCommand, RefusalsSendNothing) {
  struct Case {
    Words args;
    const char* error;
  } cases[] = {
      {{"allow-lan", "on"}, "LAN sharing needs a proxy password first: sudo quorlan set password"},
      {{"colour", "red"}, "unknown setting: colour (see quorlan set)"},
      {{"port"}, "missing value: quorlan set port <value>"},
      {{"password"}, "run in a terminal, or use quorlan set password <password>"},
      {{"auto-update", "48"}, "auto-update must be off, 6, 12, 24 or 72 (hours): \"48\""},
      {{"log-level", "INFO"}, "log level must be warning, info, debug or error"},
      {{"tun", "on"}, "cancelled"},
  };
  for (const auto& c : cases) {
    Run r = run(srvSet, c.args);
    ASSERT_FALSE(r.result) << c.error;
    EXPECT_EQ(r.result.error().what(), c.error);
  }
  EXPECT_TRUE(saved().empty());
}

// `--yes` is set through the global options. Over SSH, turning TUN on adds the client's /32 to
// tun-exclude. The new fields follow the record's existing ones in the posted JSON, so their order
// differs between the two runs.
TEST_F(SetCommand, TUNOverSSHKeepsTheClientOut) {
  ScopedEnv ssh("SSH_CONNECTION", "203.0.113.7 50022 10.0.0.2 22");
  Options().yes = true;
  Run r = run(srvSet, {"tun", "on"});
  ASSERT_TRUE(r.result) << r.result.error().what();
  EXPECT_NE(r.err.find("⚠ TUN takes over ALL of this host's traffic."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  Added this SSH client 203.0.113.7/32 to tun-exclude.\n"), std::string::npos) << r.err;
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_NE(saved()[0].find(R"("host_tun":true,"tun_exclude":"203.0.113.7/32")"), std::string::npos) << saved()[0];
  // With `--yes` the save is posted with no trial parameter.
  EXPECT_TRUE(saved()[0].starts_with("/api/settings?wait=1 ")) << "--yes: no trial";

  // Already excluded: the list stays as it is.
  daemon.On("/api/settings", {200, R"({"mixed_port":7890,"tun_exclude":"203.0.113.7/32"})"});
  r = run(srvSet, {"tun", "on"});
  ASSERT_TRUE(r.result);
  EXPECT_NE(saved()[1].find(R"("tun_exclude":"203.0.113.7/32","host_tun":true)"), std::string::npos) << saved()[1];
}

// env prints export lines in lower and upper case for the daemon's proxy port, and falls back to
// 7890 when the status has no server record. The proxy hint changes its LAN part on allow_lan.
TEST_F(SetCommand, EnvAndProxyHint) {
  Run env = run(srvEnv, {});
  ASSERT_TRUE(env.result);
  EXPECT_EQ(env.out,
            "export http_proxy=\"http://127.0.0.1:7890\" https_proxy=\"http://127.0.0.1:7890\" "
            "all_proxy=\"socks5h://127.0.0.1:7890\" no_proxy=\"localhost,127.0.0.1,::1\"\n"
            "export HTTP_PROXY=\"http://127.0.0.1:7890\" HTTPS_PROXY=\"http://127.0.0.1:7890\" "
            "ALL_PROXY=\"socks5h://127.0.0.1:7890\" NO_PROXY=\"localhost,127.0.0.1,::1\"\n");
  daemon.On("/api/status", {200, R"({"connected":false})"});
  EXPECT_NE(run(srvEnv, {}).out.find("http://127.0.0.1:7890"), std::string::npos) << "7890 without a server record";

  daemon.On("/api/status", {200, R"({"server":{"mixed_port":7899,"allow_lan":false}})"});
  Run hint = run(srvProxyHint, {});
  ASSERT_TRUE(hint.result);
  EXPECT_TRUE(hint.out.starts_with("On this host (HTTP and SOCKS5 share port 7899):\n")) << hint.out;
  EXPECT_NE(hint.out.find("  One command:    curl -x http://127.0.0.1:7899 -I https://"), std::string::npos);
  EXPECT_TRUE(hint.out.ends_with(
      "\nShare with LAN devices: sudo quorlan set password, then sudo quorlan set allow-lan on\n"))
      << hint.out;
  daemon.On("/api/status", {200, R"({"server":{"mixed_port":7899,"allow_lan":true}})"});
  hint = run(srvProxyHint, {});
  EXPECT_NE(hint.out.find("\nLAN devices (sharing is on):\n  proxy "), std::string::npos) << hint.out;
  EXPECT_NE(hint.out.find("  e.g. curl -x http://quorlan:<password>@"), std::string::npos) << hint.out;
}

// The unset forms (`--unset`, `-u`, `unset`) print one line without contacting the daemon, so they
// work with no socket. The export form fails there.
TEST(EnvCommand, UnsetWorksWithTheDaemonStopped) {
  TempDir dir;
  APIClient api(dir / "none.sock");
  for (const Words& args : {Words{"--unset"}, Words{"-u"}, Words{"unset"}}) {
    ::testing::internal::CaptureStdout();
    auto r = srvEnv(api, args);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    EXPECT_EQ(out, "unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY\n");
  }
  EXPECT_FALSE(srvEnv(api, {})) << "the export lines need the daemon";
}

}  // namespace
}  // namespace quorlan::agent::server
