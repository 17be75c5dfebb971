// The web UI commands: the request a change makes, the texts after it, and
// how `ui` tells the way in.
#include <gtest/gtest.h>

#include "agent/server/fake_daemon.h"
#include "agent/server/lang.h"
#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/webui_text.h"
#include "support/tempdir.h"

namespace quorlan::agent::server {
namespace {

using quorlan::testing::TempDir;
using testing::FakeDaemon;
using testing::ScopedLang;

// Length is counted in characters, not bytes: eight two-character Chinese words (24 bytes in
// UTF-8) pass, while 7 or 129 characters fail. Space is allowed, but tab, DEL, the C1 control
// U+0085 (bytes C2 85) and invalid UTF-8 are refused. Every refusal gives the same message.
TEST(WebUI, PasswordRule) {
  ScopedLang en("en");
  for (const std::string& ok : std::vector<std::string>{"12345678", std::string(128, 'x'), std::string("密码密码密码密码"), std::string("with space")}) {
    EXPECT_TRUE(validWebPassword(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"1234567", std::string(129, 'x'), std::string("tab\there1"), std::string("bad\xff utf8"),
                                std::string("del\x7f" "12345"), std::string("c1\xc2\x85" "12345"), std::string()}) {
    auto r = validWebPassword(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().what(), "the web password must be 8-128 characters of printable text");
  }
}

TEST(WebUI, ChangesFromKeyAndValue) {
  ScopedLang en("en");
  const Json off = Json{{"enabled", false}, {"password_set", false}};
  const Json offWithPassword = Json{{"enabled", false}, {"password_set", true}};
  const Json on = Json{{"enabled", true}, {"password_set", true}};
  // An empty error means the change must succeed. Then request is the exact body webUIRequest must
  // build, and ask is the expected flag on the change.
  struct Case {
    const char* key;
    const char* value;
    Json before;
    const char* error;
    Json request;
    bool ask;
  } cases[] = {
      {"webui", "on", off, "", Json{{"enabled", true}}, true},
      {"webui", "开启", offWithPassword, "", Json{{"enabled", true}}, false},
      {"webui", "off", on, "", Json{{"enabled", false}}, false},
      {"webui", "", off, "missing value: quorlan set webui on|off", nullptr, false},
      {"webui", "maybe", off, "expected on or off: \"maybe\"", nullptr, false},
      {"webui-port", " 8080 ", off, "", Json{{"port", 8080}}, false},
      {"webui-port", "7890", off, "port 7890 is the proxy port; pick another one for the web UI", nullptr, false},
      {"webui-port", "70000", off, "port must be 1-65535: \"70000\"", nullptr, false},
      {"webui-port", "", off, "port must be 1-65535: \"\"", nullptr, false},
      {"webui-password", "", off, "", Json::object(), true},
      {"webui-password", " Clear ", offWithPassword, "", Json{{"clear_password", true}}, false},
      {"webui-password", "off", on,
       "cannot clear the web password while the web UI is on: run quorlan set webui off first", nullptr, false},
      {"webui-password", "short", off, "the web password must be 8-128 characters of printable text", nullptr, false},
      {"webui-password", "long enough", off, "", Json{{"password", "long enough"}}, false},
  };
  for (const auto& c : cases) {
    // 7890 is passed as the proxy port, which is why "7890" is refused for webui-port.
    auto change = webUIChange(c.key, c.value, c.before, 7890);
    std::string name = std::string(c.key) + " " + c.value;
    // A case with an expected error stops here, so request and ask are only checked for changes
    // that succeed.
    if (*c.error) {
      ASSERT_FALSE(change) << name;
      EXPECT_EQ(change.error().what(), c.error) << name;
      continue;
    }
    ASSERT_TRUE(change) << name << ": " << change.error().what();
    EXPECT_EQ(webUIRequest(*change), c.request) << name;
    EXPECT_EQ(change->ask, c.ask) << name;
  }
}

TEST(WebUI, URLsOnTheSSHAddressFirst) {
  const std::vector<std::string> urls = {"http://192.168.1.5:19091/", "http://10.0.0.2:19091/", "http://[fd00::2]:19091/",
                                         "http://10.0.0.2:19092/"};
  EXPECT_EQ(orderURLs(urls, "10.0.0.2"), (std::vector<std::string>{"http://10.0.0.2:19091/", "http://10.0.0.2:19092/",
                                                                   "http://192.168.1.5:19091/", "http://[fd00::2]:19091/"}));
  EXPECT_EQ(orderURLs(urls, "::ffff:10.0.0.2")[0], "http://10.0.0.2:19091/") << "mapped forms compare unmapped";
  EXPECT_EQ(orderURLs(urls, "fd00:0::2")[0], "http://[fd00::2]:19091/");
  EXPECT_EQ(orderURLs(urls, ""), urls);
  EXPECT_EQ(orderURLs(urls, "server.example"), urls);
}

// The first Json argument is the state before the change and the second is the state after it; the
// text depends on both. For example, setting a password when none was set says "set" and hints at
// turning the UI on, while changing it on a listening UI says every browser was signed out.
TEST(WebUI, SavedTexts) {
  ScopedLang en("en");
  const Json listening = Json{{"enabled", true}, {"port", 19091}, {"password_set", true}, {"listening", true},
                              {"urls", {"http://192.168.1.5:19091/"}}};
  const Json offSet = Json{{"enabled", false}, {"port", 19091}, {"password_set", true}};
  const Json offUnset = Json{{"enabled", false}, {"port", 19091}, {"password_set", false}};
  // Starts from a default WebUIChange and applies one setter, so each case changes exactly one
  // field.
  auto with = [](auto set) {
    WebUIChange c;
    set(c);
    return c;
  };
  WebUIChange turnOn = with([](WebUIChange& c) { c.enabled = true; });
  std::string text = webUISavedText(turnOn, offSet, listening, "");
  EXPECT_TRUE(text.starts_with("✓ Saved\n\nThe web UI listens on port 19091 (every interface)")) << text;
  EXPECT_NE(text.find("sudo ufw allow from 192.168.0.0/16 to any port 19091 proto tcp\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nOn the LAN, open in a browser (sign in with the web password):\n  http://192.168.1.5:19091/\n"))
      << text;

  WebUIChange password = with([](WebUIChange& c) { c.password = "new password"; });
  EXPECT_EQ(webUISavedText(password, offUnset, offSet, ""),
            "✓ Saved\n  Web password set\n  Turn the web UI on: sudo quorlan set webui on\n");
  EXPECT_EQ(webUISavedText(password, listening, listening, ""),
            "✓ Saved\n  Web password changed: every browser was signed out and must sign in with the new one\n");
  WebUIChange clear = with([](WebUIChange& c) { c.clearPassword = true; });
  EXPECT_EQ(webUISavedText(clear, offSet, offUnset, ""), "✓ Saved\n  Web password cleared\n");
  WebUIChange turnOff = with([](WebUIChange& c) { c.enabled = false; });
  EXPECT_EQ(webUISavedText(turnOff, listening, offSet, ""), "✓ Saved\n  Web UI turned off; every browser was signed out\n");
  EXPECT_EQ(webUISavedText(turnOff, offSet, offSet, ""), "✓ Saved\n  Web UI is off\n");
  WebUIChange port = with([](WebUIChange& c) { c.port = 8088; });
  Json failed = Json{{"enabled", true}, {"port", 8088}, {"listening", false}, {"error", "address in use"}};
  // When the after-state is on but not listening, its error text is shown instead of URLs.
  EXPECT_EQ(webUISavedText(port, listening, failed, ""), "✓ Saved\n  on, but not listening: address in use\n");
  // Listening with no urls key counts as having no LAN address, and the text points to the SSH
  // tunnel.
  Json noLAN = Json{{"enabled", true}, {"port", 8088}, {"listening", true}};
  EXPECT_TRUE(webUISavedText(port, listening, noLAN, "").ends_with(
      "\nThis host has no LAN address, so no LAN device can reach it; use the SSH tunnel (quorlan ui).\n"));
}

// The last argument chooses the tunnel advice. When true, a disabled UI is reached by forwarding
// local port 9091 to the Unix socket, with an IPv6 host bracketed. When false, Unix-socket
// forwarding is declared impossible. When listening, the LAN URLs are listed SSH address first,
// and the TCP tunnel forwards the UI port. Without an SSH address the host becomes a placeholder
// such as <server-ip>.
TEST(WebUI, HowToOpenIt) {
  ScopedLang en("en");
  const std::string sock = "/run/quorlan/quorlan.sock";
  Json listening = Json{{"enabled", true}, {"port", 19091}, {"listening", true},
                        {"urls", {"http://192.168.1.5:19091/", "http://10.0.0.2:19091/"}}};
  EXPECT_EQ(formatUI(listening, sock, "10.0.0.2", true),
            "On the LAN, open in a browser (needs the web password):\n  http://10.0.0.2:19091/\n  http://192.168.1.5:19091/\n"
            "\nFrom other networks, run on your own computer:\n\n  ssh -N -L 19091:127.0.0.1:19091 root@10.0.0.2\n\n"
            "keep it open, then browse to http://127.0.0.1:19091/ (the web password is needed here too)\n"
            "(Any account that can SSH in will do; OpenSSH and dropbear both support this tunnel.)\n");
  EXPECT_EQ(formatUI(Json{{"enabled", false}}, sock, "2001:db8::1", true),
            "Open the web UI through an SSH tunnel (no port exposed). On your own computer run:\n\n"
            "  ssh -N -L 9091:/run/quorlan/quorlan.sock root@[2001:db8::1]\n\n"
            "keep it open, then browse to http://127.0.0.1:9091/\n"
            "(When you SSH in as another user, that user must be root or in the quorlan group.)\n"
            "\nTo open it straight from a browser on the LAN (with its own web password):\n"
            "  sudo quorlan set webui-password\n  sudo quorlan set webui on\n");
  // password_set is true here, so only the "set webui on" step is suggested, and the tunnel line
  // uses the configured port 8088.
  EXPECT_EQ(formatUI(Json{{"enabled", false}, {"password_set", true}, {"port", 8088}}, sock, "", false),
            "OpenSSH's sshd was not found (dropbear, perhaps): dropbear cannot forward to a Unix\n"
            "socket, so this host cannot open the control socket through an SSH tunnel.\n"
            "\nTo open it straight from a browser on the LAN (with its own web password):\n"
            "  sudo quorlan set webui on\n"
            "Once it is on, other networks can use ssh -N -L 19091:127.0.0.1:8088 root@<server-ip> (dropbear supports it).\n");
  // An enabled status without listening shows its error, or points to the logs when there is none,
  // and then falls through to the same advice as a disabled UI.
  EXPECT_TRUE(formatUI(Json{{"enabled", true}, {"error", "bind: address in use"}}, sock, "", true)
                  .starts_with("The web UI is on but not listening: bind: address in use\n\nOpen the web UI through"));
  EXPECT_TRUE(formatUI(Json{{"enabled", true}}, sock, "", false)
                  .starts_with("The web UI is on but not listening (see quorlan logs)\n\nOpenSSH's sshd was not found"));
  ScopedLang zh("zh");
  EXPECT_EQ(tunnelHost(""), "<服务器IP>");
}

// Members are initialised in declaration order: sock is built from dir, and both the fake daemon
// and the client are built from sock. Reordering them would use a path that is not yet set.
class UICommand : public ::testing::Test {
 protected:
  TempDir dir;
  std::string sock = dir / "quorlan.sock";
  FakeDaemon daemon{sock};
  APIClient api{sock};
  ScopedLang en{"en"};

  // Both streams are captured so a command prints nothing into the test log. Stdout is handed back
  // through out when asked for; stderr is dropped.
  Result<void> run(Result<void> (*command)(APIClient&, const Words&), const Words& args, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Result<void> result = command(api, args);
    std::string o = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    if (out) *out = o;
    return result;
  }
  // Only POST bodies are kept, in the order the daemon recorded them, so status reads do not count
  // as changes.
  std::vector<std::string> posted() {
    std::vector<std::string> bodies;
    for (const auto& s : daemon.Requests()) {
      if (s.head.method == "POST") bodies.push_back(s.body);
    }
    return bodies;
  }
};

// The daemon reports a UI that is off with no password and a mixed_port of 7890. Every refusal
// here must happen before anything is posted. Abbreviated keys such as "web-port" and "webui-pass"
// are accepted. Once the daemon reports a password set, an upper-case "ON" posts the same body as
// "set webui on".
TEST_F(UICommand, SwitchesAndRefusals) {
  daemon.On("/api/webui", {200, R"({"enabled":false,"port":19091,"password_set":false,"listening":false})"});
  daemon.On("/api/settings", {200, R"({"mixed_port":7890})"});
  auto usage = run(srvUI, {"maybe"});
  EXPECT_EQ(usage.error().what(),
            "usage: quorlan ui [on|off] (port and password: quorlan set webui-port / webui-password)");
  EXPECT_EQ(run(srvUI, {"on", "now"}).error().what(), usage.error().what());
  EXPECT_EQ(run(srvUI, {"on"}).error().what(),
            "set a web password first: run quorlan set webui-password in a terminal, or quorlan set webui-password "
            "<password>, then turn the web UI on")
      << "no terminal to type one";
  EXPECT_EQ(run(srvSet, {"web-password"}).error().what(),
            "run in a terminal (typed hidden), or use quorlan set webui-password <password> (stays in shell history "
            "and the process list)");
  EXPECT_EQ(run(srvSet, {"web-port", "7890"}).error().what(),
            "port 7890 is the proxy port; pick another one for the web UI");
  EXPECT_TRUE(posted().empty());

  std::string out;
  ASSERT_TRUE(run(srvSet, {"webui-pass", "a good password"}, &out));
  EXPECT_EQ(posted(), std::vector<std::string>{R"({"password":"a good password"})"});
  daemon.On("/api/webui", {200, R"({"enabled":false,"port":19091,"password_set":true,"listening":false})"});
  ASSERT_TRUE(run(srvUI, {"ON"}, &out));
  EXPECT_EQ(posted().back(), R"({"enabled":true})") << "ui on is set webui on";
}

}  // namespace
}  // namespace quorlan::agent::server
