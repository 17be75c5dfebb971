// Imported profiles: the rules of names, links and schedules, and the
// operations against a loopback profile server, the stand-in core's test
// mode and a real state directory.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fakes/http_fake.h"
#include "logx/log.h"
#include "manager/config_file.h"
#include "manager/fixture.h"
#include "support/small_disk.h"
#include "store/store.h"

namespace quorlan::manager {
namespace {

using namespace std::chrono_literals;
using fakes::HttpFake;
using fakes::Reply;
using testing::Fixture;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1'700'000'000;

constexpr const char* kProfileA =
    "proxies:\n"
    "  - {name: 东京 A, type: ss, server: 198.51.100.9, port: 8388, cipher: aes-128-gcm, password: pa}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [东京 A]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";
constexpr const char* kProfileB =
    "proxies:\n"
    "  - {name: 伦敦 B, type: trojan, server: 198.51.100.10, port: 443, password: pb}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [伦敦 B]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

ContextPtr limit180() { return Context::WithTimeout(Context::Background(), 180s); }

bool logged(const std::string& text) {
  for (const auto& line : logx::Recent()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A loopback server of profile links whose replies the test changes.
class ProfileServer {
 public:
  ProfileServer()
      : http_([this](const fakes::HttpRequest& req) {
          std::lock_guard lock(mu_);
          auto it = replies_.find(req.path);
          if (it == replies_.end()) return Reply::Make(404, "not here", "text/plain");
          return it->second;
        }) {}
  void Serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  void ServeYAML(const std::string& path, const std::string& body) {
    Serve(path, Reply::Make(200, body, "text/yaml"));
  }
  std::string URL(const std::string& path) const { return http_.Base() + path; }
  size_t Requests() const { return http_.RequestCount(); }

 private:
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  HttpFake http_;
};

// A signed-in manager with a stored plan, the stand-in core for tests and a
// wall clock the test moves.
struct ProfileFixture {
  explicit ProfileFixture(platform::Edition edition = platform::Edition::OpenWrt) : f(edition) {
    EXPECT_TRUE(f.st->SaveCreds("user@example.com", "sess-0a1b2c3d", ""));
    EXPECT_TRUE(f.st->SaveSubscription(testing::kPlan));
    f.seams.unixNow = [this] { return now.load(); };
  }
  Manager& Build() { return f.Build(); }
  Manager& m() { return *f.m; }
  std::string ContentPath(const std::string& id) const { return f.dir / ("state/profiles/" + id + ".enc"); }
  store::Profile Add(const std::string& path, const std::string& body, bool activate, const std::string& name = "") {
    server.ServeYAML(path, body);
    auto added = m().AddURLProfile(limit180(), activate, name, server.URL(path), "", 0);
    EXPECT_TRUE(added) << added.error().what();
    return added.value_or(store::Profile{});
  }

  Fixture f;
  ProfileServer server;
  std::atomic<int64_t> now{kNow};
};

TEST(ProfileRules, Names) {
  struct Case {
    std::string in;
    std::string want;  // the cleaned name, or the error text
    bool ok;
  } cases[] = {
      {"  机场 A  ", "机场 A", true},
      {"", "配置名称不能为空", false},
      {" \t ", "配置名称不能为空", false},
      {"bad\xff", "配置名称含非法字符", false},
      {std::string(64, 'x'), std::string(64, 'x'), true},
      {std::string(65, 'x'), "配置名称过长（最多 64 个字符）", false},
      {std::string(20, 'x') + repeat("名", 44), std::string(20, 'x') + repeat("名", 44), true},  // 64 characters
      {std::string(21, 'x') + repeat("名", 44), "配置名称过长（最多 64 个字符）", false},
      {"tab\tinside", "配置名称含非法字符", false},
      {"c1\xc2\x85", "配置名称含非法字符", false},  // U+0085
      {"QUORLAN", "「Quorlan」是内置配置的名称，请换一个", false},
      {"quorlan", "「Quorlan」是内置配置的名称，请换一个", false},
      {"Quorlan 2", "Quorlan 2", true},
  };
  for (const auto& c : cases) {
    auto got = validProfileName(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(got ? *got : got.error().what(), c.want) << c.in;
  }
}

TEST(ProfileRules, LinksUserAgentsIntervalsAndSizes) {
  struct Case {
    std::string in;
    std::string err;  // "" when accepted
  } links[] = {
      {"  https://sub.example.com/a?b=1  ", ""},
      {"http://192.168.1.2:8080/x", ""},
      {"", "请填写订阅链接"},
      {"https://a.example.com/a b", "订阅链接无效：不能包含空格或控制字符"},
      {"https://a.example.com/\x7f", "订阅链接无效：不能包含空格或控制字符"},
      {"ftp://a.example.com/x", "订阅链接无效：只支持 http/https 链接"},
      {"https:///nohost", "订阅链接无效：只支持 http/https 链接"},
      {"https://a.example.com/" + std::string(2030, 'a'), "订阅链接无效：长度超过 2048 个字符"},
  };
  for (const auto& c : links) {
    auto got = validProfileLink(c.in);
    EXPECT_EQ(got ? "" : got.error().what(), c.err) << c.in;
  }
  EXPECT_EQ(*validProfileUA("  clash.meta/1.18  "), "clash.meta/1.18");
  EXPECT_EQ(validProfileUA(std::string(257, 'a')).error().what(), "User-Agent 过长（最多 256 个字符）");
  EXPECT_EQ(validProfileUA("ua\x01").error().what(), "User-Agent 只能包含可打印的 ASCII 字符");
  EXPECT_EQ(validProfileUA("客户端").error().what(), "User-Agent 只能包含可打印的 ASCII 字符");
  EXPECT_TRUE(validProfileInterval(0));
  EXPECT_TRUE(validProfileInterval(168));
  EXPECT_EQ(validProfileInterval(169).error().what(), "自动更新间隔无效（0-168 小时）");
  EXPECT_EQ(validProfileInterval(-1).error().what(), "自动更新间隔无效（0-168 小时）");
  for (auto [a, b, same] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"Airport", "aIRPORT", true}, {"ÉCOLE", "école", true}, {"Москва", "МОСКВА", true},
           {"ΑΒΓ", "αβγ", true}, {"ＡＢ", "ａｂ", true}, {"Łódź", "ŁÓDŹ", true}, {"机场", "机场", true},
           {"机场", "机场 ", false}, {"a", "b", false}}) {
    EXPECT_EQ(sameProfileName(a, b), same) << a << " " << b;
  }
  EXPECT_EQ(profileTooBig(4 << 20), "配置超过 4 MB，已拒绝");
  EXPECT_EQ(profileTooBig(3 << 19), "配置超过 1536 KB，已拒绝");
  EXPECT_EQ(profileTooBig(1025), "配置超过 2 KB，已拒绝");
  EXPECT_EQ(linkHost("https://u@sub.example.com:8443/x"), "sub.example.com");
  EXPECT_EQ(linkHost("http://[fd00::1]:80/"), "fd00::1");
}

TEST(ProfileRules, ErrorTextIsCollapsedAndCut) {
  EXPECT_EQ(profileErrorText("a \n\t b   c"), "a b c");
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "错";
  std::string kept;
  for (int i = 0; i < 49; ++i) kept += "错";
  const std::string ascii(150, 'x');
  EXPECT_EQ(profileErrorText(ascii + " " + chinese), ascii + " " + kept + "…");  // 200 characters, not bytes
  EXPECT_EQ(profileErrorText(std::string(200, 'y')), std::string(200, 'y'));
}

// Due: a 24-hour profile is due a day after its last update; after a failed
// attempt it waits one hour, not another day.
TEST(ProfileRules, UpdateDue) {
  constexpr int64_t h = 3600;
  struct Case {
    const char* what;
    std::string kind;
    int hours;
    int64_t updated, attempt, now;
    bool due;
  } cases[] = {
      {"file profiles never", "file", 24, 0, 0, 100 * h, false},
      {"interval 0 never", "url", 0, 0, 0, 100 * h, false},
      {"before the interval", "url", 24, 0, 0, 23 * h, false},
      {"at the interval", "url", 24, 0, 0, 24 * h, true},
      {"failed 30 min ago", "url", 24, 0, 25 * h, 25 * h + 30 * 60, false},
      {"failed an hour ago", "url", 24, 0, 25 * h, 26 * h, true},
      {"2-hour profile failed an hour ago", "url", 2, 0, 3 * h, 4 * h, true},
      {"attempt older than the update", "url", 24, 30 * h, 10 * h, 54 * h, true},
  };
  for (const auto& c : cases) {
    store::Profile p;
    p.kind = c.kind;
    p.interval_hours = c.hours;
    p.updated_at = c.updated;
    p.last_attempt = c.attempt;
    EXPECT_EQ(profileUpdateDue(p, c.now), c.due) << c.what;
  }
}

TEST(Profiles, SignedOutRefusesEveryOperation) {
  ProfileFixture pf;
  ASSERT_TRUE(pf.f.st->ClearCreds());
  auto& m = pf.Build();
  EXPECT_EQ(m.Profiles().error().what(), "请先登录 Quorlan 账号");
  EXPECT_EQ(m.ImportProfileData("", kProfileA, "", false).error().what(), "请先登录 Quorlan 账号");
  EXPECT_EQ(m.AddURLProfile(limit180(), false, "", "http://127.0.0.1:1/x", "", 0).error().what(),
            "请先登录 Quorlan 账号");
  EXPECT_EQ(m.ActivateProfile("quorlan").error().what(), "请先登录 Quorlan 账号");
  EXPECT_EQ(m.DeleteProfile("p00000001").error().what(), "请先登录 Quorlan 账号");
}

// Names of links without a given name: the link's host, then " (2)"; a
// given name is checked for the built-in name and, ignoring case, for
// uniqueness; renaming a profile to its own name in other letters is fine.
TEST(Profiles, AddByLinkNamesAndList) {
  ProfileFixture pf;
  auto& m = pf.Build();
  auto first = pf.Add("/a", kProfileA, false);
  auto second = pf.Add("/a", kProfileA, false);
  EXPECT_EQ(first.name, "127.0.0.1");
  EXPECT_EQ(second.name, "127.0.0.1 (2)");
  EXPECT_EQ(first.kind, "url");
  EXPECT_EQ(first.size, static_cast<int64_t>(std::string(kProfileA).size()));
  EXPECT_EQ(first.sha256, sha256Hex(kProfileA));
  EXPECT_EQ(first.created_at, kNow);
  EXPECT_TRUE(fs::exists(pf.ContentPath(first.id)));
  EXPECT_TRUE(logged(fmt::format("profile {} added (url, {} bytes, active=false)", first.id, first.size)));

  // The file name the server offers comes before the host.
  Reply offered = Reply::Make(200, kProfileB, "text/yaml");
  offered.headers = {{"Content-Disposition", "attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA.yaml"}};
  pf.server.Serve("/offered", offered);
  auto named = m.AddURLProfile(limit180(), false, "", pf.server.URL("/offered"), "", 0);
  ASSERT_TRUE(named) << named.error().what();
  EXPECT_EQ(named->name, "机场");
  ASSERT_TRUE(m.DeleteProfile(named->id));

  pf.server.ServeYAML("/b", kProfileB);
  EXPECT_EQ(m.AddURLProfile(limit180(), false, "qUoRlAn", pf.server.URL("/b"), "", 0).error().what(),
            "「Quorlan」是内置配置的名称，请换一个");
  EXPECT_EQ(m.AddURLProfile(limit180(), false, "127.0.0.1 (2)", pf.server.URL("/b"), "", 0).error().what(),
            "已有名为「127.0.0.1 (2)」的配置");
  const size_t before = pf.server.Requests();
  EXPECT_EQ(m.AddURLProfile(limit180(), false, "B", "ftp://127.0.0.1/b", "", 0).error().what(),
            "订阅链接无效：只支持 http/https 链接");
  EXPECT_EQ(pf.server.Requests(), before);  // refused before any network access

  // Edits in turn; a refused one leaves the name as it was.
  struct Edit {
    std::string id, name;
    std::string want;  // "" accepted
    std::string nameAfter;
  } edits[] = {
      {second.id, "127.0.0.1 (2)", "", "127.0.0.1 (2)"},  // its own name
      {second.id, "127.0.0.1", "已有名为「127.0.0.1」的配置", "127.0.0.1 (2)"},
      {second.id, "", "配置名称不能为空", "127.0.0.1 (2)"},
      {second.id, " \t ", "配置名称不能为空", "127.0.0.1 (2)"},
      {second.id, "127.0.0.1 (3)", "", "127.0.0.1 (3)"},
      {"quorlan", "x", "Quorlan 配置不可修改", ""},
      {"p99999999", "x", "配置不存在", ""},
  };
  for (const auto& e : edits) {
    auto edited = m.EditProfile(e.id, e.name, "", "", 0);
    EXPECT_EQ(edited ? "" : edited.error().what(), e.want) << "name \"" << e.name << "\"";
    if (e.nameAfter.empty()) continue;
    for (const auto& p : m.profileIndex().profiles) {
      if (p.id == e.id) {
        EXPECT_EQ(p.name, e.nameAfter) << "name \"" << e.name << "\"";
      }
    }
  }
  ASSERT_TRUE(m.EditProfile(second.id, "B 站", "", "my-agent/1", 12));

  auto list = m.Profiles();
  ASSERT_TRUE(list);
  Json doc = ToJson(*list);
  EXPECT_EQ(doc["active"], "quorlan");
  ASSERT_EQ(doc["profiles"].size(), 3u);
  EXPECT_EQ(doc["profiles"][0]["id"], "quorlan");
  EXPECT_EQ(doc["profiles"][0]["name"], "Quorlan");
  EXPECT_EQ(doc["profiles"][0]["locked"], true);
  EXPECT_EQ(doc["profiles"][0]["active"], true);
  EXPECT_EQ(doc["profiles"][0]["has_content"], true);
  EXPECT_EQ(doc["profiles"][2]["name"], "B 站");
  EXPECT_EQ(doc["profiles"][2]["ua"], "my-agent/1");
  EXPECT_EQ(doc["profiles"][2]["interval_hours"], 12);
  EXPECT_EQ(doc["profiles"][2]["has_content"], true);
  EXPECT_EQ(doc["max_profiles"], 16);
  EXPECT_EQ(doc["max_bytes"], 8388608);
  EXPECT_EQ(doc["default_ua"], "clash.meta");
  // The index on disk says the same.
  auto stored = pf.f.st->LoadProfileIndexChecked();
  EXPECT_TRUE(stored.intact);
  ASSERT_EQ(stored.index.profiles.size(), 2u);
  EXPECT_EQ(stored.index.profiles[1].name, "B 站");
}

// A small-flash router: 4 profiles of at most 4 MiB.
TEST(Profiles, MiniInstallLimits) {
  ProfileFixture pf;
  pf.f.seams.miniInstall = true;
  auto& m = pf.Build();
  auto list = m.Profiles();
  EXPECT_EQ(list->max_profiles, 4);
  EXPECT_EQ(list->max_bytes, 4194304);
  EXPECT_EQ(m.ImportProfileData("", std::string((4 << 20) + 1, '#'), "", false).error().what(),
            "配置超过 4 MB，已拒绝");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(m.ImportProfileData("", kProfileA, "", false));
  EXPECT_EQ(m.ImportProfileData("", kProfileA, "", false).error().what(),
            "导入的配置已达上限（4 个），请先删除不用的配置");
  EXPECT_EQ(m.profileIndex().profiles[1].name, "本地配置 (2)");
}

// Activating renders the profile with the agent's own keys, stamps it with
// the profile's id and records it as active; the service plan is one
// activation away.
TEST(Profiles, ActivateAndSwitchBack) {
  ProfileFixture pf;
  auto& m = pf.Build();
  ASSERT_TRUE(m.GenerateConfig());
  auto p = pf.Add("/a", kProfileA, false);
  EXPECT_EQ(ConfigStamp(pf.f.dir / "state/run/config.yaml").id, "quorlan");  // adding alone changes nothing

  ASSERT_TRUE(m.ActivateProfile(p.id));
  const std::string config = pf.f.Config();
  EXPECT_TRUE(config.starts_with(std::string("# quorlan-profile: ") + p.id + " "));
  EXPECT_NE(config.find("东京 A"), std::string::npos);
  EXPECT_EQ(config.find("香港 01"), std::string::npos);
  EXPECT_NE(config.find(m.snapSettings().ControllerSecret), std::string::npos);
  EXPECT_EQ(m.activeID(), p.id);
  EXPECT_EQ(m.ActiveProfile().name, "127.0.0.1");
  EXPECT_EQ(m.ActiveProfile().kind, "url");
  Json status = ToJson(m.Status(Context::Background()));
  EXPECT_EQ(status["profile"]["id"], p.id);
  EXPECT_EQ(status["profile"]["kind"], "url");
  EXPECT_TRUE(logged(fmt::format("profile {} activated", p.id)));
  EXPECT_EQ(pf.f.st->LoadProfileIndexChecked().index.active, p.id);
  EXPECT_EQ(m.DeleteProfile(p.id).error().what(), "正在使用的配置不能删除，请先切换到其他配置");

  ASSERT_TRUE(m.ActivateProfile("quorlan"));
  EXPECT_NE(pf.f.Config().find("香港 01"), std::string::npos);
  EXPECT_EQ(m.activeID(), "quorlan");
  EXPECT_EQ(m.ActivateProfile("p99999999").error().what(), "配置不存在");

  // A profile whose content vanished cannot be activated; the old
  // configuration stays.
  ASSERT_TRUE(fs::remove(pf.ContentPath(p.id)));
  EXPECT_EQ(m.ActivateProfile(p.id).error().what(), "导入的配置「127.0.0.1」没有内容，请重新导入或更新");
  EXPECT_EQ(m.activeID(), "quorlan");
}

// Uploading the same bytes into the active "file" profile only moves its
// times: no rendering, no core test, the configuration stays as it was.
TEST(Profiles, ImportSameContentIntoActiveFileProfile) {
  ProfileFixture pf;
  std::atomic<int> coreTests{0};
  pf.f.seams.coreTest = [&](const std::string&) -> Result<void> {
    ++coreTests;
    return {};
  };
  auto& m = pf.Build();
  auto p = m.ImportProfileData("本地", kProfileA, "", true);
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(m.activeID(), p->id);
  const std::string config = pf.f.Config();
  const int tests = coreTests.load();

  pf.now = kNow + 60;
  auto again = m.ImportProfileData("", kProfileA, p->id, true);
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->updated_at, kNow + 60);
  EXPECT_EQ(coreTests.load(), tests);
  EXPECT_EQ(pf.f.Config(), config);
  EXPECT_EQ(m.profileIndex().profiles[0].updated_at, kNow + 60);

  // New bytes into the active profile are rendered and installed.
  auto changed = m.ImportProfileData("", kProfileB, p->id, false);
  ASSERT_TRUE(changed);
  EXPECT_NE(pf.f.Config().find("伦敦 B"), std::string::npos);
  EXPECT_EQ(m.ImportProfileData("", kProfileA, "quorlan", false).error().what(), "Quorlan 配置不可修改");
  EXPECT_EQ(m.ImportProfileData("", kProfileA, "p99999999", false).error().what(), "配置不存在");
  EXPECT_EQ(m.ImportProfileData("", "proxies: [", "", false).error().what().rfind("配置内容格式错误：", 0), 0u);
  auto url = pf.Add("/a", kProfileA, false);
  EXPECT_EQ(m.ImportProfileData("", kProfileA, url.id, false).error().what(), "只有本地文件类型的配置可以替换内容");
}

// A profile the core rejects is not stored; the old index and config stay.
TEST(Profiles, CoreRejectionStoresNothing) {
  ProfileFixture pf;
  pf.f.seams.coreTest = [](const std::string&) -> Result<void> { return Fail("proxy 0: unsupported type"); };
  auto& m = pf.Build();
  auto imported = m.ImportProfileData("x", kProfileA, "", false);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().what(), "配置校验失败: proxy 0: unsupported type");
  EXPECT_TRUE(m.profileIndex().profiles.empty());
  EXPECT_FALSE(fs::exists(pf.f.dir / "state/profiles/index.enc"));
  auto active = m.ImportProfileData("x", kProfileA, "", true);
  ASSERT_FALSE(active);
  EXPECT_TRUE(m.profileIndex().profiles.empty());
  EXPECT_FALSE(fs::exists(pf.f.dir / "state/run/config.yaml"));
}

// Updating: unchanged, changed, and a server that now fails (the old content
// stays active and the error is kept in the record).
TEST(Profiles, UpdateKeepsOldContentOnFailure) {
  ProfileFixture pf;
  auto& m = pf.Build();
  auto p = pf.Add("/a", kProfileA, true);
  EXPECT_EQ(m.activeID(), p.id);

  pf.now = kNow + 10;
  auto same = m.UpdateProfile(limit180(), p.id);
  ASSERT_TRUE(same) << same.error().what();
  EXPECT_FALSE(*same);
  EXPECT_EQ(m.profileIndex().profiles[0].last_attempt, kNow + 10);

  pf.server.ServeYAML("/a", kProfileB);
  auto changed = m.UpdateProfile(limit180(), p.id);
  ASSERT_TRUE(changed) << changed.error().what();
  EXPECT_TRUE(*changed);
  EXPECT_NE(pf.f.Config().find("伦敦 B"), std::string::npos);

  pf.now = kNow + 20;
  pf.server.Serve("/a", Reply::Make(503, "  upstream\n\n  busy  ", "text/plain"));
  auto failed = m.UpdateProfile(limit180(), p.id);
  ASSERT_FALSE(failed);
  auto rec = m.profileIndex().profiles[0];
  EXPECT_EQ(rec.last_attempt, kNow + 20);
  EXPECT_EQ(rec.last_error, "订阅链接返回 HTTP 503：upstream busy");
  EXPECT_EQ(failed.error().what(), rec.last_error);
  EXPECT_EQ(rec.updated_at, kNow + 10);
  EXPECT_EQ(*pf.f.st->LoadProfileData(p.id, 1 << 20), kProfileB);
  EXPECT_NE(pf.f.Config().find("伦敦 B"), std::string::npos);
  auto listed = ToJson(*m.Profiles());
  EXPECT_EQ(listed["profiles"][1]["last_error"], rec.last_error);

  EXPECT_EQ(m.UpdateProfile(limit180(), "quorlan").error().what(), "只有订阅链接类型的配置可以更新");
  EXPECT_EQ(m.UpdateProfile(limit180(), "p99999999").error().what(), "配置不存在");
  auto file = m.ImportProfileData("f", kProfileA, "", false);
  EXPECT_EQ(m.UpdateProfile(limit180(), file->id).error().what(), "只有订阅链接类型的配置可以更新");
}

// A profile's enabled override that the core rejects never blocks the
// profile: activating, updating and replacing its content install (or, for an
// inactive profile, check) its own configuration and record the override as
// not applied, with the core's reason.
TEST(Profiles, OverrideTheCoreRejectsFallsBackOnActivateUpdateAndReplace) {
  constexpr const char* kOverride =
      "proxy-groups:\n"
      "  - {name: 覆写组, type: select, proxies: [DIRECT]}\n"
      "rules:\n"
      "  - DOMAIN-SUFFIX,ovmarker.example,覆写组\n"
      "  - MATCH,覆写组\n";
  struct Case {
    const char* name;
    bool url;             // a link profile (else an uploaded file)
    bool startsActive;
    std::function<Result<void>(ProfileFixture&, const std::string& id)> apply;
    bool endsActive;
    const char* stored;  // the profile's content afterwards
    const char* node;    // a node of the configuration installed afterwards
  } cases[] = {
      {"activate", false, false,
       [](ProfileFixture& pf, const std::string& id) { return pf.m().ActivateProfile(id); }, true, kProfileA,
       "东京 A"},
      {"update", true, true,
       [](ProfileFixture& pf, const std::string& id) -> Result<void> {
         pf.server.ServeYAML("/a", kProfileB);
         auto changed = pf.m().UpdateProfile(limit180(), id);
         if (!changed) return Fail(changed.error());
         EXPECT_TRUE(*changed);
         return {};
       },
       true, kProfileB, "伦敦 B"},
      {"replace the active content", false, true,
       [](ProfileFixture& pf, const std::string& id) -> Result<void> {
         auto replaced = pf.m().ImportProfileData("", kProfileB, id, false);
         return replaced ? Result<void>{} : Fail(replaced.error());
       },
       true, kProfileB, "伦敦 B"},
      {"replace an inactive content", false, false,
       [](ProfileFixture& pf, const std::string& id) -> Result<void> {
         auto replaced = pf.m().ImportProfileData("", kProfileB, id, false);
         return replaced ? Result<void>{} : Fail(replaced.error());
       },
       false, kProfileB, "香港 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileFixture pf;
    auto& m = pf.Build();
    ASSERT_TRUE(m.GenerateConfig());
    store::Profile p;
    if (c.url) {
      p = pf.Add("/a", kProfileA, c.startsActive);
    } else {
      auto imported = m.ImportProfileData("本地", kProfileA, "", c.startsActive);
      ASSERT_TRUE(imported) << imported.error().what();
      p = *imported;
    }
    OverrideCheck check;
    auto saved = m.SaveOverride(p.id, kOverride, true, check);
    ASSERT_TRUE(saved) << saved.error().what();

    pf.f.CoreRefuses("ovmarker");
    auto applied = c.apply(pf, p.id);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().what());
    const std::string config = pf.f.Config();
    EXPECT_NE(config.find(c.node), std::string::npos);
    EXPECT_EQ(config.find("ovmarker"), std::string::npos);
    EXPECT_EQ(m.activeID(), c.endsActive ? p.id : "quorlan");
    EXPECT_EQ(pf.f.st->LoadProfileData(p.id, 1 << 20).value_or(""), c.stored);
    auto info = m.OverrideInfo(p.id);
    ASSERT_TRUE(info) << info.error().what();
    EXPECT_TRUE(info->saved && info->enabled) << "the override stays stored and enabled";
    ASSERT_TRUE(info->status);
    EXPECT_FALSE(info->status->applied);
    EXPECT_EQ(info->status->reason, "内核检测未通过：config rejected: contains ovmarker");
    EXPECT_EQ(m.profileIndex().profiles[0].last_error, "");
  }
}

// With the core running but its proxy broken, the download goes direct and
// the retry is logged; when both fail, both reasons are shown.
TEST(Profiles, DownloadThroughTheCoreFallsBackToDirect) {
  ProfileFixture pf;
  std::vector<std::string> proxies;
  std::mutex mu;
  bool directFails = false;
  pf.f.seams.fetchProfile = [&](const ContextPtr&, const ProfileFetchRequest& req) -> Result<FetchedProfile> {
    std::lock_guard lock(mu);
    proxies.push_back(req.proxy);
    if (!req.proxy.empty()) return Fail("proxyconnect tcp: connection refused");
    if (directFails) return Fail("订阅链接返回 HTTP 502");
    return FetchedProfile{kProfileA, apiclient::UserInfo{1, 2, 3, 4}, "机场"};
  };
  auto& m = pf.Build();
  ASSERT_TRUE(m.Connect());
  for (int i = 0; i < 100 && !m.Supervisor().Alive(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(m.Supervisor().Alive());
  auto p = m.AddURLProfile(limit180(), false, "", "https://sub.example.com/x", "", 0);
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(proxies, (std::vector<std::string>{"http://127.0.0.1:7890", ""}));
  EXPECT_TRUE(logged("profile download through the core failed (proxyconnect tcp: connection refused); retrying directly"));
  EXPECT_EQ(p->name, "机场");  // the offered file name comes before the host
  ASSERT_TRUE(p->sub_info);
  EXPECT_EQ(p->sub_info->total, 3);
  EXPECT_EQ(p->sub_info->updated_at, kNow);

  directFails = true;
  auto both = m.UpdateProfile(limit180(), p->id);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().what(), "订阅链接返回 HTTP 502（经内核代理下载也失败：proxyconnect tcp: connection refused）");
  m.Disconnect();
}

// Deleting: the active one is refused, an inactive one loses its record, its
// content and its override file.
TEST(Profiles, Delete) {
  ProfileFixture pf;
  auto& m = pf.Build();
  auto a = m.ImportProfileData("a", kProfileA, "", true);
  auto b = m.ImportProfileData("b", kProfileB, "", false);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store::MkdirAll(pf.f.dir / "state/overrides", 0700));
  ASSERT_TRUE(store::WriteFile(pf.f.dir / ("state/overrides/" + b->id + ".enc"), "x", 0600));
  EXPECT_EQ(m.DeleteProfile("quorlan").error().what(), "Quorlan 配置不可删除");
  EXPECT_EQ(m.DeleteProfile("p99999999").error().what(), "配置不存在");
  EXPECT_EQ(m.DeleteProfile(a->id).error().what(), "正在使用的配置不能删除，请先切换到其他配置");
  ASSERT_TRUE(m.DeleteProfile(b->id));
  EXPECT_FALSE(fs::exists(pf.ContentPath(b->id)));
  EXPECT_FALSE(fs::exists(pf.f.dir / ("state/overrides/" + b->id + ".enc")));
  EXPECT_TRUE(fs::exists(pf.ContentPath(a->id)));
  EXPECT_EQ(pf.f.st->LoadProfileIndexChecked().index.profiles.size(), 1u);
  EXPECT_TRUE(logged(fmt::format("profile {} deleted", b->id)));
}

// A delete racing an activation of the same profile: whichever comes
// second sees the first's outcome, and the active profile always has its
// content and record.
TEST(Profiles, DeleteRacingActivation) {
  ProfileFixture pf;
  auto& m = pf.Build();
  for (int round = 0; round < 6; ++round) {
    auto p = m.ImportProfileData(fmt::format("r{}", round), kProfileA, "", false);
    ASSERT_TRUE(p) << p.error().what();
    Result<void> activated, deleted;
    std::thread t1([&] { activated = m.ActivateProfile(p->id); });
    std::thread t2([&] { deleted = m.DeleteProfile(p->id); });
    t1.join();
    t2.join();
    ASSERT_NE(activated.has_value(), deleted.has_value()) << round;
    if (activated) {
      EXPECT_EQ(deleted.error().what(), "正在使用的配置不能删除，请先切换到其他配置");
      EXPECT_EQ(m.activeID(), p->id);
      EXPECT_TRUE(fs::exists(pf.ContentPath(p->id)));
      ASSERT_TRUE(m.ActivateProfile("quorlan"));
      ASSERT_TRUE(m.DeleteProfile(p->id));
    } else {
      EXPECT_EQ(activated.error().what(), "配置不存在");
      EXPECT_EQ(m.activeID(), "quorlan");
    }
    EXPECT_EQ(ConfigStamp(pf.f.dir / "state/run/config.yaml").id == p->id, m.activeID() == p->id);
  }
}

// An index that fails to load: the service plan is active, nothing is
// collected at start, and the damaged file is set aside only when the
// first new index is written.
TEST(Profiles, DamagedIndexAtStart) {
  ProfileFixture pf;
  {
    auto& m = pf.Build();
    auto a = m.ImportProfileData("a", kProfileA, "", true);
    ASSERT_TRUE(a);
    pf.f.m->Shutdown();
    pf.f.m.reset();
  }
  const std::string dir = pf.f.dir / "state/profiles";
  ASSERT_TRUE(store::WriteFile(dir + "/index.enc", "damaged beyond repair: not sealed by this key", 0600));
  ASSERT_TRUE(store::WriteFile(dir + "/p0000dead.enc", "orphan?", 0600));
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(dir)) before.push_back(e.path().filename());
  std::sort(before.begin(), before.end());

  auto& m = pf.Build();
  m.CleanStaleTemp();
  EXPECT_FALSE(m.profileIndexIntact());
  EXPECT_EQ(m.activeID(), "quorlan");
  EXPECT_TRUE(logged("profiles: index not fully readable; keeping every stored config file"));
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(dir)) after.push_back(e.path().filename());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  ASSERT_TRUE(m.Profiles());
  (void)m.Status(Context::Background());
  EXPECT_FALSE(fs::exists(dir + "/index.enc.corrupt"));  // reading writes nothing

  // The first index write (the service plan made active again, since the
  // installed configuration is the lost profile's) sets the damaged file aside.
  ASSERT_TRUE(m.ActivateProfile("quorlan"));
  EXPECT_EQ(*store::ReadFile(dir + "/index.enc.corrupt"), "damaged beyond repair: not sealed by this key");
  EXPECT_NE(pf.f.Config().find("香港 01"), std::string::npos);
  auto b = m.ImportProfileData("b", kProfileB, "", false);
  ASSERT_TRUE(b) << b.error().what();
  EXPECT_EQ(*store::ReadFile(dir + "/index.enc.corrupt"), "damaged beyond repair: not sealed by this key");
  EXPECT_EQ(pf.f.st->LoadProfileIndexChecked().index.profiles.size(), 1u);
  EXPECT_TRUE(fs::exists(dir + "/p0000dead.enc"));
  for (const auto& name : before) {
    if (name != "index.enc") {
      EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
    }
  }
}

// An intact index: contents and overrides no entry names are collected.
TEST(Profiles, StartCollectsOrphansOfAnIntactIndex) {
  ProfileFixture pf;
  auto& m = pf.Build();
  auto a = m.ImportProfileData("a", kProfileA, "", false);
  ASSERT_TRUE(a);
  const std::string state = pf.f.dir / "state";
  ASSERT_TRUE(store::WriteFile(state + "/profiles/p0000dead.enc", "orphan", 0600));
  ASSERT_TRUE(store::MkdirAll(state + "/overrides", 0700));
  for (const std::string& id : std::vector<std::string>{"quorlan", "p0000dead", a->id}) {
    ASSERT_TRUE(store::WriteFile(state + "/overrides/" + id + ".enc", "x", 0600));
  }
  m.CleanStaleTemp();
  EXPECT_FALSE(fs::exists(state + "/profiles/p0000dead.enc"));
  EXPECT_FALSE(fs::exists(state + "/overrides/p0000dead.enc"));
  EXPECT_TRUE(fs::exists(state + "/overrides/quorlan.enc"));
  EXPECT_TRUE(fs::exists(state + "/overrides/" + a->id + ".enc"));
  EXPECT_TRUE(fs::exists(pf.ContentPath(a->id)));
  EXPECT_TRUE(logged("profiles: removed 1 orphaned content file(s): p0000dead"));
}

// An index whose active entry names a deleted profile means the service plan.
TEST(Profiles, DanglingActiveMeansServicePlan) {
  ProfileFixture pf;
  store::ProfileIndex index;
  index.active = "p0000abcd";
  ASSERT_TRUE(pf.f.st->SaveProfileIndex(index));
  auto& m = pf.Build();
  EXPECT_EQ(m.activeID(), "quorlan");
  EXPECT_EQ(m.ActiveProfile().kind, "quorlan");
  EXPECT_TRUE(m.ActiveHasSource());
}

// The scheduled updates: a failing 24-hour profile is tried again one hour
// after the failure, not a day later. The loop's waits move the wall clock.
TEST(Profiles, AutoUpdateRetriesAFailureAfterAnHour) {
  ProfileFixture pf;
  std::vector<int64_t> attempts;
  std::mutex mu;
  pf.f.seams.fetchProfile = [&](const ContextPtr&, const ProfileFetchRequest&) -> Result<FetchedProfile> {
    std::lock_guard lock(mu);
    attempts.push_back(pf.now.load());
    if (attempts.size() == 1) return FetchedProfile{kProfileA, std::nullopt, ""};  // the add itself
    return Fail("订阅链接返回 HTTP 500");
  };
  const ContextPtr stop = Context::WithCancel(Context::Background());
  pf.f.seams.sleep = [&](const ContextPtr& ctx, Clock::duration d) {
    if (ctx->Done()) return false;
    pf.now += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    std::lock_guard lock(mu);
    if (attempts.size() >= 4) stop->Cancel();
    return !ctx->Done();
  };
  auto& m = pf.Build();
  auto p = m.AddURLProfile(limit180(), false, "daily", "https://sub.example.com/x", "", 24);
  ASSERT_TRUE(p) << p.error().what();
  m.StartProfileAutoUpdate(stop);
  m.Loops().JoinAll();
  std::lock_guard lock(mu);
  ASSERT_GE(attempts.size(), 4u);
  const int64_t firstTry = attempts[1] - kNow;
  EXPECT_GE(firstTry, 24 * 3600);
  EXPECT_LT(firstTry, 24 * 3600 + 600);
  EXPECT_GE(attempts[2] - attempts[1], 3600);
  EXPECT_LE(attempts[2] - attempts[1], 3600 + 600);
  EXPECT_TRUE(logged(fmt::format("profile {} auto-update: 订阅链接返回 HTTP 500", p->id)));
}

// With an imported profile active, a refresh of the service's plan checks
// and stores the plan but leaves the running configuration alone.
TEST(Profiles, RefreshWithImportedProfileActive) {
  fakes::PanelFake panel;
  ProfileFixture pf;
  pf.f.UsePanel(panel);
  ASSERT_TRUE(pf.f.st->SaveCreds("user@example.com", panel.Opts().sessionToken, panel.Base()));
  auto& m = pf.Build();
  auto p = m.ImportProfileData("mine", kProfileA, "", true);
  ASSERT_TRUE(p);
  const std::string config = pf.f.Config();
  panel.SetPlan(std::string(testing::kPlan) + "# new\n");
  auto refreshed = m.Refresh(limit180());
  ASSERT_TRUE(refreshed) << refreshed.error().what();
  EXPECT_EQ(*pf.f.st->LoadSubscription(), std::string(testing::kPlan) + "# new\n");
  EXPECT_EQ(pf.f.Config(), config);
  EXPECT_EQ(m.activeID(), p->id);
}

// A state directory on a small file system (a 2 MiB tmpfs in a mount
// namespace of this test's own): content that would not fit with room for
// the configuration's swap is refused before anything is written, and the
// old profile, its content and the index stay as they were.
TEST(Profiles, FullFlashRefusesAndKeepsTheOldProfile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  quorlan::testing::TempDir mnt;
  EXPECT_EQ(quorlan::testing::OnSmallDisk(mnt.path(), "2m", [&]() -> std::string {
    std::string failure;
    {
      auto st = store::Store::New(mnt / "state");
      Seams seams;
      seams.edition = platform::Edition::Server;
      seams.fwTools.onPath = [](const std::string&) { return false; };
      seams.coreTest = [](const std::string&) -> Result<void> { return {}; };
      if (!st || !st->SaveCreds("user@example.com", "tok", "")) {
        return "store";
      }
      auto m = Manager::New(*st, "", "", seams);
      auto old = m->ImportProfileData("old", kProfileA, "", true);
      if (!old) {
        return "first import: " + old.error().what();
      }
      const std::string indexBefore = *store::ReadFile(mnt / "state/profiles/index.enc");
      const std::string configBefore = *store::ReadFile(mnt / "state/run/config.yaml");
      // About 1 MiB of nodes with passwords that hardly compress.
      std::string big = "proxies:\n";
      uint64_t x = 88172645463325252ull;
      for (int i = 0; big.size() < (1u << 20); ++i) {
        std::string pw;
        for (int k = 0; k < 48; ++k) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          pw += "abcdefghijklmnopqrstuvwxyz0123456789"[x % 36];
        }
        big += fmt::format("  - {{name: n{}, type: ss, server: 198.51.100.1, port: 8388, cipher: aes-128-gcm, password: {}}}\n", i, pw);
      }
      auto refused = m->ImportProfileData("", big, old->id, true);
      if (refused) {
        failure = "the big import was accepted";
      } else if (!refused.error().what().starts_with("闪存空间不足，无法保存配置（剩余 ")) {
        failure = "unexpected error: " + refused.error().what();
      } else if (*store::ReadFile(mnt / "state/profiles/index.enc") != indexBefore ||
                 *store::ReadFile(mnt / "state/run/config.yaml") != configBefore ||
                 *st->LoadProfileData(old->id, 1 << 20) != kProfileA || m->profileIndex().profiles[0].sha256 != old->sha256) {
        failure = "the old profile changed";
      }
      m->Shutdown();
    }
    return failure;
  }), "");
}

}  // namespace
}  // namespace quorlan::manager
