// The command line's frame: texts in both languages, alias tables, the
// command table, error wording and the client of the control socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>

#include "agent/server/fake_daemon.h"
#include "agent/server/lang.h"
#include "cmd/agent/server/aliases.h"
#include "cmd/agent/server/api_client.h"
#include "cmd/agent/server/dispatch.h"
#include "base/process.h"
#include "cmd/agent/server/texts.h"
#include "support/tempdir.h"

namespace quorlan::agent::server {
namespace {

using namespace std::chrono_literals;
using quorlan::testing::ScopedEnv;
using quorlan::testing::TempDir;
using testing::FakeDaemon;
using testing::Reply;
using testing::ScopedLang;

// Collects the printf-style verbs of a text in the order they appear, so "port %d of %s" yields
// {"%d", "%s"}; a literal "%%" counts as a verb too, so a percent sign must be escaped alike in
// both languages.
std::vector<std::string> placeholders(std::string_view text) {
  // A percent sign, then any flags, width, precision or positional '$' characters, ending in one
  // letter or a second '%'; static so the pattern is compiled once for all texts.
  static const std::regex verb("%[-+ #0-9.$]*[a-zA-Z%]");
  std::vector<std::string> out;
  // sregex_iterator works over std::string iterators, so the view is copied into a string that
  // outlives the loop.
  std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), verb); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// One call's arguments fill whichever language is chosen, so both languages must hold the same
// verbs in the same order; the vectors are compared whole, so a swapped order fails as well.
TEST(Texts, BothLanguagesHaveTheSamePlaceholders) {
  std::set<std::string> names;
  for (const Text& t : AllTexts()) {
    // set::insert reports false in .second when the name is already present, which flags a
    // duplicate table entry.
    EXPECT_TRUE(names.insert(t.name).second) << "twice: " << t.name;
    EXPECT_NE(std::string_view(t.en), "") << t.name;
    EXPECT_NE(std::string_view(t.zh), "") << t.name;
    EXPECT_EQ(placeholders(t.en), placeholders(t.zh)) << t.name << ": " << t.en << " / " << t.zh;
  }
  // Guards against an empty or cut-down table, where the loop above would pass without checking
  // anything.
  EXPECT_GT(AllTexts().size(), 100u);
}

// Only "en" selects English; Chinese is the fallback for "zh", for an empty language and for an
// unknown one such as "fr".
TEST(Texts, ChosenByTheLanguage) {
  {
    ScopedLang en("en");
    EXPECT_EQ(trf(kUnknownCommand, "x"), "unknown command: x\n");
  }
  for (const char* other : {"zh", "", "fr"}) {
    ScopedLang lang(other);
    EXPECT_EQ(trf(kUnknownCommand, "x"), "未知命令：x\n") << other;
  }
}

// Matching is exact and case-sensitive: "Port" and the bare prefix "mixed" map to no setting,
// while several words and a Chinese word can share one key.
TEST(Aliases, SettingsAndLines) {
  struct Case {
    const char* word;
    std::optional<std::string> setting;
  } settings[] = {
      {"port", "port"},         {"mixed-port", "port"},         {"lan", "allow-lan"},
      {"pass", "password"},     {"proxy-password", "password"}, {"sub-update", "auto-update"},
      {"autostart", "boot-connect"}, {"boot", "boot-connect"},  {"loglevel", "log-level"},
      {"线路", "line"},         {"carrier", "line"},            {"web", "webui"},
      {"web-ui", "webui"},      {"web-port", "webui-port"},     {"webui-pass", "webui-password"},
      {"tun", "tun"},           {"tun-exclude", "tun-exclude"}, {"ipv6", "ipv6"},
      {"Port", std::nullopt},   {"", std::nullopt},             {"mixed", std::nullopt},
  };
  for (const auto& c : settings) EXPECT_EQ(CanonicalSetting(c.word), c.setting) << c.word;

  // "auto", its Chinese form and "default" all map to the empty value; "特殊 2" with a space is
  // accepted, but uppercase "CT" and the unknown "special4" are not.
  struct LineCase {
    const char* word;
    std::optional<std::string> value;
  } lines[] = {
      {"auto", ""},           {"自动", ""},           {"default", ""},        {"ct", "telecom"},
      {"chinanet", "telecom"}, {"电信", "telecom"},   {"cu", "unicom"},       {"cmcc", "mobile"},
      {"移动", "mobile"},     {"edu", "cernet"},      {"教育网", "cernet"},   {"intl", "overseas"},
      {"s1", "special1"},     {"特殊 2", "special2"}, {"特殊3", "special3"},  {"special4", std::nullopt},
      {"CT", std::nullopt},
  };
  for (const auto& c : lines) EXPECT_EQ(LineValue(c.word), c.value) << c.word;

  // The alias table must name exactly 13 distinct settings, so adding or removing a setting means
  // changing this count.
  std::set<std::string> canonical;
  for (const Alias& a : SettingAliases()) canonical.insert(a.canonical);
  EXPECT_EQ(canonical.size(), 13u);
  ScopedLang en("en");
  // A label equal to the bare key is taken as a missing English label.
  for (const auto& name : canonical) EXPECT_NE(SettingLabel(name), name) << "no English label: " << name;
  EXPECT_EQ(SettingLabel("tun"), "TUN (all host traffic)");
  // This second ScopedLang lives in the same scope as the first; they are destroyed in reverse
  // order, so Chinese then English are undone and the original language returns.
  ScopedLang zh("zh");
  EXPECT_EQ(SettingLabel("tun"), "TUN（接管本机流量）");
  EXPECT_EQ(SettingLabel("webui-port"), "网页端口");
}

// Each alias resolves to its entry's canonical name, and "-v" and "--version" are looked up like
// any other word.
TEST(Dispatch, EveryWordFindsItsCommand) {
  const std::map<std::string, std::string> words = {
      {"login", "login"},         {"logout", "logout"},         {"update", "update"},   {"refresh", "update"},
      {"reload", "reload"},       {"connect", "connect"},       {"on", "connect"},      {"start", "connect"},
      {"disconnect", "disconnect"}, {"off", "disconnect"},      {"stop", "disconnect"}, {"restart", "restart"},
      {"reconnect", "restart"},   {"status", "status"},         {"st", "status"},       {"nodes", "nodes"},
      {"node", "nodes"},          {"groups", "nodes"},          {"use", "use"},         {"select", "use"},
      {"test", "test"},           {"ping", "test"},             {"delay", "test"},      {"mode", "mode"},
      {"set", "set"},             {"config", "set"},            {"env", "env"},         {"proxy", "proxy"},
      {"hint", "proxy"},          {"ui", "ui"},                 {"webui", "ui"},        {"logs", "logs"},
      {"log", "logs"},            {"upgrade", "upgrade"},       {"uninstall", "uninstall"}, {"panel", "panel"},
      {"menu", "panel"},          {"help", "help"},             {"version", "version"}, {"-v", "version"},
      {"--version", "version"},   {"run", "run"},
  };
  for (const auto& [word, name] : words) {
    const CommandEntry* entry = findCommand(word);
    ASSERT_NE(entry, nullptr) << word;
    EXPECT_EQ(entry->name, name) << word;
  }
  // Lookup is exact: wrong case, an empty word, an option, a trailing space, or a name with extra
  // letters all return null.
  for (const char* word : {"Status", "", "--json", "connect ", "stats", "nodes2"}) {
    EXPECT_EQ(findCommand(word), nullptr) << word;
  }
}

// Suggestions cover case-only differences, swapped or dropped letters, and prefixes such as "stat"
// and "upd"; "lgo" suggests the alias "log" rather than "logs", so aliases are candidates too.
// Very short words, options, the empty word and a 200-letter word get no suggestion.
TEST(Dispatch, ClosestCommandToAMistypedWord) {
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  } cases[] = {
      {"Status", "status"},   {"stauts", "status"},   {"statsu", "status"}, {"stat", "status"},
      {"conect", "connect"},  {"disconect", "disconnect"}, {"lgo", "log"}, {"nods", "nodes"},
      {"upd", "update"},      {"UNINSTAL", "uninstall"},   {"stats", "status"},
      {"frobnicate", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt}, {"--json", std::nullopt},
      {"zz", std::nullopt},   {std::string(200, 'a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(closestCommand(c.typed), c.want) << c.typed;
}

// Known daemon texts are matched exactly; after "core not running: " the reason is kept, but
// without the space, or with different case, the text passes through unchanged, as does text that
// is already Chinese.
TEST(ErrorWording, DaemonTextsInChinese) {
  struct Case {
    const char* daemon;
    const char* zh;
  } cases[] = {
      {"not connected", "未连接：请先运行 quorlan connect"},
      {"core not running", "内核未运行：请先运行 quorlan connect（原因见 quorlan logs）"},
      {"not logged in", "未登录：请先运行 quorlan login"},
      {"unauthorized", "没有权限"},
      {"no subscription; please log in first", "还没有订阅：请先运行 quorlan login"},
      {"core not running: exit status 1", "内核未运行：exit status 1"},
      {"core not running:x", "core not running:x"},
      {"Not connected", "Not connected"},
      {"订阅下载失败", "订阅下载失败"},
  };
  // Both guards sit in the loop body: the English one, made second, is active for the second
  // check, and both are destroyed at the end of each iteration.
  for (const auto& c : cases) {
    ScopedLang zh("zh");
    EXPECT_EQ(translateErr(c.daemon), c.zh) << c.daemon;
    ScopedLang en("en");
    EXPECT_EQ(translateErr(c.daemon), c.daemon) << "English keeps every text";
  }
}

// serviceInit looks under the given root for run/openrc and run/systemd/system; it returns empty
// when neither exists, and systemd is chosen when both do.
TEST(ErrorWording, ServiceInitFromTheRunDirectories) {
  TempDir root;
  EXPECT_EQ(serviceInit(root.path()), "");
  std::filesystem::create_directories(root / "run/openrc");
  EXPECT_EQ(serviceInit(root.path()), "openrc");
  std::filesystem::create_directories(root / "run/systemd/system");
  EXPECT_EQ(serviceInit(root.path()), "systemd") << "systemd wins";
}

// The executable with the daemon stopped: which words reach a command,
// which print the usage, and the exit statuses.
TEST(Dispatch, ExecutableWordsOptionsAndExitStatuses) {
  // Only provides a socket path that nothing listens on, so every command that needs the daemon
  // fails as if the service were stopped.
  TempDir dir;
  // outHead and errHead are prefixes of stdout and stderr; exit 0 is help and version, 1 is an
  // unreachable service or a bad argument, 2 is an unknown command.
  struct Case {
    std::vector<std::string> args;
    const char* lang;  // QUORLAN_LANG
    int exit;
    const char* outHead;
    const char* errHead;
  } cases[] = {
      {{"status"}, "en", 1, "", "error: the Quorlan service is not running: "},
      {{"--lang", "en", "st"}, "zh", 1, "", "error: the Quorlan service is not running: "},
      {{"st", "--lang=en"}, "zh", 1, "", "error: the Quorlan service is not running: "},
      {{"--en", "status", "--json"}, "zh", 1, "", "error: the Quorlan service is not running: "},
      {{"status"}, "", 1, "", "错误：Quorlan 服务未运行："},
      {{"--zh", "status"}, "en", 1, "", "错误：Quorlan 服务未运行："},
      {{"refresh", "-y"}, "en", 1, "", "Updating the subscription...\nerror: the Quorlan service is not running: "},
      {{"set", "port", "7899"}, "en", 1, "", "error: the Quorlan service is not running: "},
      {{"config"}, "en", 1, "", "error: the Quorlan service is not running: "},
      {{"hint"}, "en", 1, "", "error: the Quorlan service is not running: "},
      {{"env", "--unset"}, "en", 0, "unset http_proxy ", ""},
      {{"webui", "on"}, "en", 1, "", "error: the Quorlan service is not running: "},
      {{"ui", "maybe"}, "en", 1, "", "error: usage: quorlan ui [on|off] (port and password: "},
      {{"ui"}, "zh", 1, "", "错误：Quorlan 服务未运行："},
      {{"menu"}, "en", 1, "", "error: the panel needs a terminal; use the subcommands in scripts (quorlan help)\n"},
      {{"Status"}, "en", 2, "",
       "unknown command: Status\ndid you mean: quorlan status   (all commands: quorlan help)\n"},
      {{"stauts", "--json"}, "zh", 2, "",
       "未知命令：stauts\n你是不是要用：quorlan status（全部命令：quorlan help）\n"},
      {{"--", "--json"}, "en", 2, "", "unknown command: --json\nall commands: quorlan help\n"},
      {{"frobnicate", "--zh"}, "en", 2, "", "未知命令：frobnicate\n全部命令：quorlan help\n"},
      {{"help"}, "en", 0, "Quorlan server edition 1.1.49\n\nUsage: quorlan <command> [options]", ""},
      {{"status", "-h"}, "en", 0, "Quorlan server edition 1.1.49\n", ""},
      {{"--help", "frobnicate"}, "zh", 0, "Quorlan 服务器版 1.1.49\n\n用法：", ""},
      {{}, "en", 0, "Quorlan server edition 1.1.49\n", ""},
      {{"--json"}, "en", 0, "Quorlan server edition 1.1.49\n", ""},
      {{"version"}, "en", 0, "1.1.49\n", ""},
      {{"-v", "--lang", "zh"}, "en", 0, "1.1.49\n", ""},
      {{"--version"}, "en", 0, "1.1.49\n", ""},
      {{"uninstall"}, "en", 1, "", "error: "},
  };
  // The cases show that --lang, --en and --zh override QUORLAN_LANG in any position, that "--"
  // makes "--json" the command word, and that "--zh" after an unknown word still turns its error
  // into Chinese.
  for (const auto& c : cases) {
    Command cmd;
    cmd.argv = {QUORLAN_AGENT_EXE};
    cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
    // LANG, LC_ALL and LC_MESSAGES are cleared so the host locale cannot decide the language; only
    // QUORLAN_LANG and the flags do.
    cmd.extraEnv = {"QUORLAN_PLATFORM=server", "QUORLAN_SOCK=" + (dir / "none.sock"), std::string("QUORLAN_LANG=") + c.lang,
                    "LANG=", "LC_ALL=", "LC_MESSAGES="};
    cmd.timeout = 30s;
    auto o = SystemRunner().Run(Context::Background(), cmd);
    ASSERT_TRUE(o);
    std::string name;
    // Joins the arguments with spaces only to label a failing case in the messages.
    for (const auto& a : c.args) name += a + " ";
    EXPECT_EQ(o->exitCode, c.exit) << name << o->err;
    EXPECT_TRUE(o->out.starts_with(c.outHead)) << name << ": " << o->out;
    EXPECT_TRUE(o->err.starts_with(c.errHead)) << name << ": " << o->err;
    // For an unknown command the whole of stderr must equal the expected text: one error line and
    // one hint, with no usage text after them.
    if (c.exit == 2) {
      EXPECT_EQ(o->err, c.errHead) << "the error and one hint, no usage";
    }
  }
}

// Each test gets a fresh temporary directory; nothing listens on sock until a FakeDaemon is made
// on it.
class Client : public ::testing::Test {
 protected:
  TempDir dir;
  std::string sock = dir / "quorlan.sock";
};

// Call parses the reply as JSON, while CallRaw returns the body bytes unchanged, spacing included;
// the POST carries the host, UI and JSON content-type headers, and an empty Json object is sent as
// "{}".
TEST_F(Client, SendsJsonWithTheUIHeaderToHostQuorlan) {
  FakeDaemon daemon(sock);
  daemon.On("/api/disconnect", {200, R"({"connected":false})"});
  daemon.On("/api/status", {200, R"({"connected":true, "email":"a@b"})"});
  APIClient api(sock);
  auto reply = api.Call("POST", "/api/disconnect", Json::object());
  ASSERT_TRUE(reply) << reply.error().what();
  EXPECT_EQ((*reply)["connected"], false);
  auto status = api.CallRaw("GET", "/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, R"({"connected":true, "email":"a@b"})") << "raw bytes kept";

  // The fake records requests in arrival order, with header names looked up in lower case.
  auto seen = daemon.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].head.method, "POST");
  EXPECT_EQ(seen[0].head.headers["host"], "quorlan");
  EXPECT_EQ(seen[0].head.headers["x-quorlan-ui"], "1");
  EXPECT_EQ(seen[0].head.headers["content-type"], "application/json");
  // The GET request is sent with no body at all.
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].head.method, "GET");
  EXPECT_EQ(seen[1].body, "");
}

// A non-empty string "error" field fails the call whatever the status, even 200, and is worded
// like translateErr; otherwise a non-2xx status gives "HTTP <code>", and an unparseable 200 body
// gives an unreadable-reply error.
TEST_F(Client, ErrorsInTheUsersWords) {
  FakeDaemon daemon(sock);
  struct Case {
    const char* name;
    Reply reply;
    const char* lang;
    const char* want;
  } cases[] = {
      {"error text whatever the status", {200, R"({"error":"not connected"})"}, "zh", "未连接：请先运行 quorlan connect"},
      {"error text on 502", {502, R"({"error":"core not running: boom"})"}, "zh", "内核未运行：boom"},
      {"English unchanged", {502, R"({"error":"not connected"})"}, "en", "not connected"},
      {"empty error text is no error", {500, R"({"error":""})"}, "en", "HTTP 500"},
      {"garbage on 500", {500, "<html>oops"}, "en", "HTTP 500"},
      {"error not a string", {400, R"({"error":42})"}, "en", "HTTP 400"},
      {"garbage on 200", {200, "{\"a\":"}, "en", "unreadable reply from the service: "},
  };
  for (const auto& c : cases) {
    ScopedLang lang(c.lang);
    // Each case registers its reply on the same path just before calling, and each call uses a new
    // client.
    daemon.On("/api/x", c.reply);
    auto reply = APIClient(sock).Call("GET", "/api/x");
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().what().starts_with(c.want)) << c.name << ": " << reply.error().what();
  }
}

TEST_F(Client, TransportFailures) {
  ScopedLang en("en");
  // No socket at all: the service is stopped.
  auto none = APIClient(sock).Call("GET", "/api/status");
  ASSERT_FALSE(none);
  // The start hint depends on the host's init system, so the expected text is chosen the same way.
  const bool openrc = serviceInit() == "openrc";
  EXPECT_EQ(none.error().what(),
            openrc ? "the Quorlan service is not running: rc-service quorlan start (why: tail -n 50 /var/log/quorlan.log)"
                   : "the Quorlan service is not running: sudo systemctl start quorlan (why: journalctl -u quorlan -n 50)");

  // A file that is no socket: refused as well.
  std::FILE* file = std::fopen(sock.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  auto notSocket = APIClient(sock).Call("GET", "/api/status");
  ASSERT_FALSE(notSocket);
  EXPECT_TRUE(notSocket.error().what().starts_with("the Quorlan service is not running")) << notSocket.error().what();
  // The file is removed so the fake daemon can create its socket at this path; binding a unix
  // socket fails on an existing path.
  std::filesystem::remove(sock);

  // A daemon that never answers within the limit.
  FakeDaemon slow(sock);
  // The reply is held back for 3s, while the client below is given a 1s limit.
  slow.On("/api/connect?wait=1", {200, "{}", 3s});
  auto timedOut = APIClient(sock, 1s).Call("POST", "/api/connect?wait=1", Json::object());
  ASSERT_FALSE(timedOut);
  // The timeout wording warns that the daemon may still finish the request, since this is a
  // failure of the wait only.
  EXPECT_EQ(timedOut.error().what(),
            "timed out waiting for the service; the operation may still complete -- check 'quorlan status'");
}

}  // namespace
}  // namespace quorlan::agent::server
