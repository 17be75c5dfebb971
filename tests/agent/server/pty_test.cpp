// Prompts on a real terminal: the hidden password, Ctrl-C and Ctrl-D at a
// prompt, the TUN confirmations, and the panel case of a bare `quorlan`.
#include <gtest/gtest.h>

#include "agent/server/fake_daemon.h"
#include "agent/server/pty_session.h"
#include "cmd/agent/server/display.h"
#include "support/tempdir.h"

namespace quorlan::agent::server {
namespace {

using namespace std::chrono_literals;
using quorlan::testing::TempDir;
using testing::FakeDaemon;
using testing::PtySession;

// A canned login reply. A download of 1048576 bytes prints as "used 1.0 MB", and expire 0 prints
// as "no expiry".
const char* kLoginReply =
    R"({"logged_in":true,"email":"u@example.com","connected":false,"core_running":false,"proxy_mode":"rule",)"
    R"("has_subscription":true,"version":"1.1.49","sub_info":{"upload":0,"download":1048576,"total":0,"expire":0},)"
    R"("authorized":true})";

// Like the panel fixture, but every run gets a capable TERM and a chosen language and width.
class OnTerminal : public ::testing::Test {
 protected:
  TempDir dir;
  std::string sock = dir / "quorlan.sock";
  FakeDaemon daemon{sock};

  std::unique_ptr<PtySession> run(std::vector<std::string> args, std::string lang = "en", unsigned short cols = 100) {
    args.insert(args.begin(), QUORLAN_AGENT_EXE);
    auto session = std::make_unique<PtySession>(
        args, std::vector<std::string>{"QUORLAN_PLATFORM=server", "QUORLAN_SOCK=" + sock, "QUORLAN_LANG=" + lang,
                                       "TERM=xterm"},
        cols);
    // A failed fork or pseudo-terminal open shows up here, not as a timeout later.
    EXPECT_TRUE(session->Started());
    return session;
  }
};

// Echoing reads the ECHO flag of the terminal side. It must be on at the email prompt, off while
// the password is typed, and on again after the program exits. The password never reaches the
// screen but does reach the login body.
TEST_F(OnTerminal, LoginHidesThePasswordAndEchoesAgainAfter) {
  daemon.On("/api/login?wait=1", {200, kLoginReply});
  auto s = run({"login"});
  ASSERT_TRUE(s->WaitFor("Email: ")) << s->Screen();
  EXPECT_TRUE(s->Echoing());
  s->Type("u@example.com\r");
  ASSERT_TRUE(s->WaitFor("Password (hidden): ")) << s->Screen();
  EXPECT_FALSE(s->Echoing()) << "echo is off while the password is typed";
  s->Type("s3cret pass\r");
  EXPECT_EQ(s->Wait(), 0) << s->Screen();
  EXPECT_TRUE(s->Echoing()) << "the terminal echoes again";
  EXPECT_NE(s->Screen().find("u@example.com"), std::string::npos) << "the email is echoed";
  EXPECT_EQ(s->Screen().find("s3cret"), std::string::npos) << s->Screen();
  EXPECT_NE(s->Screen().find("✓ Signed in as u@example.com\r\n  used 1.0 MB · no expiry\r\n"
                             "Next: sudo quorlan connect to start the proxy"),
            std::string::npos)
      << s->Screen();
  auto seen = daemon.Requests();
  // Exactly one request, the login, goes to the daemon.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"email":"u@example.com","password":"s3cret pass"})");
}

// With the email given, the password prompt comes first. The sleep lets the typed keys arrive
// before echo is checked. Ctrl-C gives 130, which is 128 plus SIGINT's number 2; echo comes back
// and nothing is sent.
TEST_F(OnTerminal, CtrlCAtThePasswordPromptRestoresEchoAndExits130) {
  auto s = run({"login", "-email", "u@example.com"}, "zh");
  ASSERT_TRUE(s->WaitFor("密码（不显示）：")) << s->Screen();
  s->Type("half");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(s->Echoing());
  s->Type("\x03");
  EXPECT_EQ(s->Wait(), 130) << s->Screen();
  EXPECT_TRUE(s->Echoing()) << "echo restored";
  EXPECT_EQ(s->Screen().find("half"), std::string::npos) << s->Screen();
  EXPECT_TRUE(daemon.Requests().empty());
}

// End of input at either prompt exits with 1 and the same message, with echo restored after the
// hidden prompt and no request made.
TEST_F(OnTerminal, CtrlDAtEveryLoginPrompt) {
  auto email = run({"login"});
  ASSERT_TRUE(email->WaitFor("Email: "));
  email->Type("\x04");
  EXPECT_EQ(email->Wait(), 1);
  EXPECT_NE(email->Screen().find("error: email and password are required"), std::string::npos) << email->Screen();

  auto password = run({"login", "u@example.com"});
  ASSERT_TRUE(password->WaitFor("Password (hidden): "));
  password->Type("\x04");
  EXPECT_EQ(password->Wait(), 1);
  EXPECT_TRUE(password->Echoing());
  EXPECT_NE(password->Screen().find("error: email and password are required"), std::string::npos)
      << password->Screen();
  EXPECT_TRUE(daemon.Requests().empty());
}

// A signed-in but disconnected status with TUN on, which makes connect warn and ask first.
const char* kTUNStatus =
    R"({"logged_in":true,"email":"u@example.com","connected":false,"core_running":false,"proxy_mode":"rule",)"
    R"("has_subscription":true,"server":{"mixed_port":7890,"allow_lan":false,"tun":true,"boot_connect":false,)"
    R"("sub_update_hours":0}})";
// The reply to connect. Its port 7891 differs from the status reply's, which shows the connected
// message reads this reply.
const char* kConnectedStatus =
    R"({"logged_in":true,"connected":true,"core_running":true,"server":{"mixed_port":7891,"tun":true}})";

// After "y", connect is posted with a 90-second trial. The program then asks again, and "yes"
// posts an empty confirm. That makes three requests: status, connect and confirm.
TEST_F(OnTerminal, TUNConnectAsksFirstAndKeepsTUNOnYes) {
  daemon.On("/api/status", {200, kTUNStatus});
  daemon.On("/api/connect?wait=1&tun_trial=90", {200, kConnectedStatus});
  daemon.On("/api/tun/confirm", {200, R"({"ok":true,"pending":true})"});
  auto s = run({"connect"});
  ASSERT_TRUE(s->WaitFor("TUN is enabled. Connect now? [y/N] ")) << s->Screen();
  EXPECT_NE(s->Screen().find("⚠ TUN takes over ALL of this host's traffic."), std::string::npos);
  EXPECT_NE(s->Screen().find("You must confirm here within 90 seconds"), std::string::npos);
  s->Type("y\r");
  ASSERT_TRUE(s->WaitFor("Type y to keep TUN [y/N] ")) << s->Screen();
  EXPECT_NE(s->Screen().find("✓ Connected\r\n  Proxy: 127.0.0.1:7891 (HTTP / SOCKS5)\r\n"), std::string::npos)
      << s->Screen();
  s->Type("yes\r");
  EXPECT_EQ(s->Wait(), 0) << s->Screen();
  EXPECT_NE(s->Screen().find("✓ TUN kept"), std::string::npos) << s->Screen();
  auto seen = daemon.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].head.target, "/api/tun/confirm");
  EXPECT_EQ(seen[2].body, "{}");
}

// An empty answer counts as no, so the program exits with 1 after only the status request.
TEST_F(OnTerminal, TUNConnectDeclined) {
  daemon.On("/api/status", {200, kTUNStatus});
  auto s = run({"connect"});
  ASSERT_TRUE(s->WaitFor("Connect now? [y/N] ")) << s->Screen();
  s->Type("\r");
  EXPECT_EQ(s->Wait(), 1);
  EXPECT_NE(s->Screen().find("error: cancelled (run quorlan set tun off first if needed)"), std::string::npos)
      << s->Screen();
  EXPECT_EQ(daemon.Requests().size(), 1u) << "nothing but the status asked";
}

// With `--yes` nothing is asked, and connect is posted without the trial parameter: two requests.
TEST_F(OnTerminal, TUNConnectWithYesAsksNothing) {
  daemon.On("/api/status", {200, kTUNStatus});
  daemon.On("/api/connect?wait=1", {200, kConnectedStatus});
  auto s = run({"connect", "--yes"});
  EXPECT_EQ(s->Wait(), 0) << s->Screen();
  EXPECT_EQ(s->Screen().find("[y/N]"), std::string::npos) << s->Screen();
  EXPECT_EQ(daemon.Requests().size(), 2u);
}

// On a terminal of 80 columns every line fits: the usage, the TUN and
// LAN-sharing warnings (the Chinese one broken between characters) and the
// note after `ui on` with its firewall commands.
TEST_F(OnTerminal, NotesFitEightyColumns) {
  daemon.On("/api/settings",
            {200, R"({"mixed_port":7890,"host_tun":false,"allow_lan":false,"proxy_password":"proxy pass 1"})"});
  daemon.On("/api/settings?wait=1", {200, "{}"});
  daemon.On("/api/status", {200, R"({"connected":false})"});
  // The web UI's state before and after `ui on` alike: on, listening.
  daemon.On("/api/webui", {200, R"({"enabled":true,"listening":true,"password_set":true,"port":19091,)"
                                R"("urls":["http://192.168.1.10:19091/"]})"});
  // A case gives the command, its language, the keys typed at a y/N question, and text that must
  // appear.
  struct Case {
    std::vector<std::string> args;
    const char* lang;
    const char* answer;  // typed at the question, "" when none comes
    std::vector<const char*> shows;
  } cases[] = {
      {{"help"}, "en", "", {"Usage: quorlan", "Global options: "}},
      {{"set", "tun", "on"}, "en", "n\r", {"⚠ TUN takes over ALL", "changing networks).", "error: cancelled"}},
      {{"set", "allow-lan", "on"}, "zh", "", {"⚠ 局域网共享", "✓ 已保存"}},
      {{"ui", "on"}, "en", "", {"sudo ufw allow from 192.168.0.0/16 to any port 19091 proto tcp", "--reload",
                                "  http://192.168.1.10:19091/"}},
  };
  for (const auto& c : cases) {
    std::string name = c.lang;
    for (const auto& a : c.args) name += " " + a;
    auto s = run(c.args, c.lang, 80);
    // An empty answer means the command asks nothing, so the test does not wait for a question.
    if (*c.answer) {
      ASSERT_TRUE(s->WaitFor("[y/N] ")) << name << "\n" << s->Screen();
      s->Type(c.answer);
    }
    s->Wait();
    const std::string& screen = s->Screen();
    for (const char* part : c.shows) {
      EXPECT_NE(screen.find(part), std::string::npos) << name << ": " << part << "\n" << screen;
    }
    // Splits the screen into lines at LF and drops the CR the terminal adds. textCols then
    // measures each line's display width, which must be at most 80.
    for (size_t start = 0; start < screen.size();) {
      size_t end = screen.find('\n', start);
      if (end == std::string::npos) end = screen.size();
      std::string line = screen.substr(start, end - start);
      if (line.ends_with('\r')) line.pop_back();
      EXPECT_LE(textCols(line), 80) << name << ": " << line;
      start = end + 1;
    }
  }
}

// Without arguments the binary opens the panel. With only `--json` it prints the usage instead and
// exits with 0.
TEST_F(OnTerminal, BareCommandIsThePanel) {
  daemon.On("/api/status", {200, kTUNStatus});
  auto s = run({});
  ASSERT_TRUE(s->WaitFor("Choose: ")) << s->Screen();
  s->Type("q\r");
  EXPECT_EQ(s->Wait(), 0);
  auto json = run({"--json"});
  EXPECT_EQ(json->Wait(), 0);
  EXPECT_NE(json->Screen().find("Usage: quorlan <command> [options]"), std::string::npos) << json->Screen();
}

}  // namespace
}  // namespace quorlan::agent::server
