// The API endpoints over a real manager: the stand-in core, an offline
// firewall and, for sign-in, the loopback panel fake. Requests go through
// the server's handler tree in process, with the door markers set the way
// the door wrappers set them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "endpoints/endpoints.h"
#include "fakes/http_fake.h"
#include "fakes/panel_fake.h"
#include "httpapi/endpoints/endpoints.h"
#include "httpapi/fixture.h"
#include "httpapi/frame/serve.h"
#include "manager/fixture.h"
#include "manager/gate.h"
#include "selfupdate/release_storage.h"
#include "store/settings.h"
#include "store/store.h"

namespace quorlan::httpapi {
namespace {

using namespace std::chrono_literals;
using manager::testing::Fixture;
using manager::testing::Gate;
using manager::testing::kPlan;
using platform::Edition;
using testing::bodyJSON;
using testing::Call;
using testing::makeRequest;

// Which door a request came through.
enum class Door { Trusted, Untrusted, WebUI };

// A callable "latch": blocks callers until opened.
class Latch {
 public:
  // Counts the caller as a waiter and wakes anyone in WaitForWaiter before blocking, so a test can
  // tell that the blocked seam was reached. Once Open has run, open_ stays true and every later
  // Wait returns at once.
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Returns true as soon as any caller has entered Wait, since waiting_ is never lowered, and
  // false once the limit (10 s by default) passes with no waiter.
  bool WaitForWaiter(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }
  // Opening cannot be undone; it releases every current waiter and every later one.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts entries into Wait over the latch's whole life, not the callers still blocked.
  int waiting_ = 0;
  bool open_ = false;
};

// A manager (stand-in core, offline firewall) with the API server and every
// endpoint bound to it.
struct ApiFixture {
  // Writes the settings file before Start builds the manager, so the manager reads these values
  // when it is built. Extra's keys are kept, except that controller_port is always overwritten
  // with the fixture's port.
  explicit ApiFixture(Edition edition = Edition::Server, const Json& extra = Json::object()) : f(edition) {
    testing::quietLogs();
    Json s = extra;
    s["controller_port"] = f.port;
    // Tests run side by side: each core gets a proxy port of its own.
    if (!s.contains("mixed_port")) s["mixed_port"] = quorlan::testing::FreeTCPPort();
    // Mode 0600 keeps the settings file readable and writable by its owner only.
    EXPECT_TRUE(store::WriteFile(f.dir / "state/settings.json", s.dump(), 0600));
    // Routes the manager's sleep seam through the gate, so tests can read the requested lengths
    // with Waits and end them with Release instead of really sleeping.
    f.seams.sleep = gate.Fn();
  }
  // Jobs are stopped, within 30 s, before the server and then the adapter are destroyed, so no job
  // thread is still running while they go away. The server goes first because it holds a reference
  // to the adapter.
  ~ApiFixture() {
    if (srv) {
      EXPECT_TRUE(srv->stopJobs(30s));
    }
    srv.reset();
    adapter.reset();
  }

  // Must run once before Do, WaitJob or tree are used. The edition passed to the server comes from
  // the fixture's seams, so the handler tree and the manager agree on it.
  manager::Manager& Start() {
    auto& m = f.Build();
    adapter = std::make_unique<ManagerAdapter>(m);
    ServerOptions opts;
    opts.edition = f.seams.edition;
    srv = std::make_unique<Server>(*adapter, opts);
    auto bound = RegisterEndpoints(*srv, m);
    // The ternary keeps error() from being called on a successful result.
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().what());
    tree = srv->Handler();
    return m;
  }

  // Runs one request through the captured handler tree synchronously on the calling thread, so a
  // wait=1 request returns only after its work is done. Door::Untrusted sets no marker at all, and
  // a cookie is attached only when one is given.
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              Door door = Door::Trusted, const std::string& cookie = "") {
    Call c;
    c.method = method;
    c.target = target;
    c.body = body;
    if (!cookie.empty()) c.headers.push_back({"Cookie", cookie});
    Request req = makeRequest(c);
    // Which marker counts as trusted depends on the edition, matching how the real doors mark
    // requests.
    if (door == Door::Trusted) {
      // The server's control socket; elsewhere the gateway door.
      if (f.seams.edition == Edition::Server) {
        req.markers.localSocket = true;
      } else {
        req.markers.gateway = true;
      }
    } else if (door == Door::WebUI) {
      req.markers.webUI = true;
    }
    // The response is filled in by the tree directly, without any listener or socket in between.
    Response res;
    tree(req, res);
    return res;
  }

  // Waits for the named job to finish and returns its state.
  JobState WaitJob(const std::string& name, std::chrono::milliseconds limit = 30s) {
    // Polls the job snapshot every 10 ms. It returns the first entry under that name that is
    // marked done, so a finished earlier run with the same name satisfies it just as a new one
    // does. On timeout it records a non-fatal failure and returns a default JobState.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto jobs = srv->jobsSnapshot();
      if (auto it = jobs.find(name); it != jobs.end() && it->second.done) return it->second;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "job " << name << " did not finish";
    return {};
  }

  // Declared first so it is destroyed last, after the fixture whose manager threads may still be
  // sleeping through it.
  Gate gate;  // outlives the manager's threads
  Fixture f;
  std::unique_ptr<ManagerAdapter> adapter;
  std::unique_ptr<Server> srv;
  // Captured once in Start; every Do call goes through this copy.
  Handler tree;
};

// Processes whose command line runs our configuration file.
int coreProcesses(const std::string& configPath) {
  // Scans each numeric entry under /proc and splits its cmdline on NUL bytes. A process counts
  // once if any "-f" argument is directly followed by exactly configPath. The result is -1 when
  // /proc cannot be opened. A process that exits mid-scan reads as empty text and is not counted.
  int n = 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Skips every entry that is not a process ID, such as ".", "..", and "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = store::ReadFile("/proc/" + name + "/cmdline").value_or("");
    std::vector<std::string> args;
    size_t start = 0;
    // Example: "core\0-f\0/x/c.yaml\0" gives the arguments core, -f, and /x/c.yaml. The trailing
    // NUL moves start to text.size() and ends the loop without adding an empty argument.
    while (start < text.size()) {
      size_t nul = text.find('\0', start);
      if (nul == std::string::npos) nul = text.size();
      args.push_back(text.substr(start, nul - start));
      start = nul + 1;
    }
    // The bound i + 1 < size keeps args[i + 1] valid, and the break keeps a process that repeats
    // the flag from being counted twice.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-f" && args[i + 1] == configPath) {
        ++n;
        break;
      }
    }
  }
  ::closedir(dir);
  return n;
}

// ---- method rules, jobs, TUN trial ---------------------------------------

TEST(Endpoints, MethodRulesAnswer405WithAllow) {
  ApiFixture af;
  af.Start();
  struct Case {
    std::string method, path, allow;
  };
  // Each case uses a method the route does not accept; the Allow header lists the accepted ones,
  // comma-separated when there are several.
  for (const Case& c : std::vector<Case>{{"GET", "/api/connect", "POST"},
                                         {"DELETE", "/api/settings", "GET, POST"},
                                         {"PUT", "/api/reload", "POST"}}) {
    auto res = af.Do(c.method, c.path);
    EXPECT_EQ(res.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(res.headers.Get("Allow"), c.allow) << c.method << " " << c.path;
  }
}

TEST(Endpoints, SecondReloadWhileTheFirstRunsIsAlreadyRunning) {
  ApiFixture af;
  Latch latch;
  // The configuration-test seam blocks on the latch, which keeps the reload job in progress until
  // the test opens it.
  af.f.seams.coreTest = [&](const std::string&) -> Result<void> {
    latch.Wait();
    return {};
  };
  // A saved plan lets the reload get as far as the configuration test.
  ASSERT_TRUE(af.f.st->SaveSubscription(kPlan));
  af.Start();
  auto first = af.Do("POST", "/api/reload");
  EXPECT_EQ(bodyJSON(first), (Json{{"ok", true}, {"job", "reload"}}));
  // Once a waiter shows up, the first reload is inside the seam, so the second POST is certain to
  // find it running.
  ASSERT_TRUE(latch.WaitForWaiter()) << "the reload job reached the configuration test";
  auto second = af.Do("POST", "/api/reload");
  // The second call reports the running job instead of starting another one.
  EXPECT_EQ(bodyJSON(second), (Json{{"ok", true}, {"job", "reload"}, {"already_running", true}}));
  // Must come before WaitJob; otherwise the job stays blocked and the wait times out after 30 s.
  latch.Open();
  auto job = af.WaitJob("reload");
  EXPECT_EQ(job.error, "");
  // A successful reload job leaves a null result.
  EXPECT_TRUE(job.result.is_null()) << job.result.dump();
  // Finished: a new reload starts again.
  EXPECT_FALSE(bodyJSON(af.Do("POST", "/api/reload")).contains("already_running"));
  af.WaitJob("reload");
}

TEST(Endpoints, TunTrialFromQuery) {
  struct Case {
    Edition edition;
    std::string query;
    Clock::duration want;
  };
  // Traced through the cases, on the server edition a valid length is clamped into 30 to 600 s: 5
  // becomes 30, 3600 becomes 600, and 90 stays 90. A missing, non-numeric, zero, negative or
  // overflowing value gives 0, meaning no trial. The other editions give 0 for every query.
  const std::vector<Case> cases = {
      {Edition::Server, "tun_trial=5", 30s},     {Edition::Server, "tun_trial=3600", 600s},
      {Edition::Server, "tun_trial=90", 90s},    {Edition::Server, "", 0s},
      {Edition::Server, "tun_trial=abc", 0s},    {Edition::Server, "tun_trial=0", 0s},
      {Edition::Server, "tun_trial=-5", 0s},     {Edition::Server, "tun_trial=99999999999999", 0s},
      {Edition::OpenWrt, "tun_trial=5", 0s},     {Edition::OpenWrt, "tun_trial=3600", 0s},
      {Edition::FnOS, "tun_trial=90", 0s},
      // Only a whole decimal number is a length, never its leading part.
      // Only a whole decimal number is a length, never its leading part
      // ("%2B" is a plus sign, a bare "+" a space).
      {Edition::Server, "tun_trial=1-2", 0s},    {Edition::Server, "tun_trial=5%2B", 0s},
      {Edition::Server, "tun_trial=90-", 0s},    {Edition::Server, "tun_trial=%2B-90", 0s},
      {Edition::Server, "tun_trial=-", 0s},      {Edition::Server, "tun_trial=%2B", 0s},
      {Edition::Server, "tun_trial=90+", 0s},    {Edition::Server, "tun_trial=%2B90", 90s},
  };
  for (const auto& c : cases) {
    Call call;
    call.target = "/api/connect?" + c.query;
    // tunTrial is called directly on a built request, with no fixture or manager. The edition is
    // cast to int only for the failure message.
    EXPECT_EQ(tunTrial(makeRequest(call), c.edition), c.want) << c.query << " edition " << static_cast<int>(c.edition);
  }
}

TEST(Endpoints, TunConfirmIsServerOnly) {
  // On the OpenWrt edition the route exists but answers 404 with a JSON error instead of running.
  ApiFixture af(Edition::OpenWrt);
  af.Start();
  auto res = af.Do("POST", "/api/tun/confirm");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(bodyJSON(res), (Json{{"error", "not available on this platform"}}));
}

TEST(Endpoints, ConnectArmsTheQueriedTrialAndAnEmptyConfirmTakesIt) {
  // Host TUN starts on, and after a confirmed trial it must still be on at the end.
  ApiFixture af(Edition::Server, Json{{"host_tun", true}});
  ASSERT_TRUE(af.f.st->SaveSubscription(kPlan));
  auto& m = af.Start();

  // With wait=1 the reply is the status itself, and tun_trial=5 arms a trial on this connect.
  auto res = af.Do("POST", "/api/connect?wait=1&tun_trial=5");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyJSON(res)["authorized"], true);
  EXPECT_TRUE(m.tunTrialPending());
  // The trial timer sleeps through the gate, so the first recorded wait is the trial's length.
  ASSERT_TRUE(af.gate.WaitForSleeps(1));
  EXPECT_EQ(af.gate.Waits()[0], 30s) << "tun_trial=5 is raised to 30 s";

  res = af.Do("POST", "/api/tun/confirm");  // no body: generation 0
  // Generation 0 matches whatever trial is pending, and pending true reports that one was pending
  // when the call came. After it, none is pending.
  EXPECT_EQ(bodyJSON(res), (Json{{"ok", true}, {"pending", true}}));
  EXPECT_FALSE(m.tunTrialPending());
  // An undecodable body also reads as generation 0; with nothing pending now, the reply says
  // false.
  res = af.Do("POST", "/api/tun/confirm", "not json");
  EXPECT_EQ(bodyJSON(res), (Json{{"ok", true}, {"pending", false}}));

  // The job form always asks for 90 s on the server and hands out the generation.
  EXPECT_EQ(bodyJSON(af.Do("POST", "/api/connect")), (Json{{"ok", true}, {"job", "connect"}}));
  // The job's result carries tun_trial_gen as an unsigned number, which is what a later
  // confirmation sends back.
  auto job = af.WaitJob("connect");
  EXPECT_EQ(job.error, "");
  ASSERT_TRUE(job.result.is_object()) << job.result.dump();
  ASSERT_TRUE(job.result["tun_trial_gen"].is_number_unsigned()) << job.result.dump();
  ASSERT_TRUE(af.gate.WaitForSleeps(2));
  EXPECT_EQ(af.gate.Waits()[1], 90s);
  auto gen = job.result["tun_trial_gen"].get<uint64_t>();
  // Confirming with the job's own generation takes the trial armed by this connect.
  res = af.Do("POST", "/api/tun/confirm", Json{{"gen", gen}}.dump());
  EXPECT_EQ(bodyJSON(res), (Json{{"ok", true}, {"pending", true}}));
  af.gate.Release(2);  // both timers end: neither reverts a confirmed trial
  // Gives the released timers time to run before the setting is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(m.snapSettings().HostTUN);
}

// ---- settings and their secrets ----------------------------------------

TEST(Endpoints, SettingsSecretsPerCaller) {
  // Seeds a stored proxy password so both secrets have values to mask.
  ApiFixture af(Edition::Server, Json{{"proxy_password", "stored-pw-1"}});
  auto& m = af.Start();
  // The manager supplies a controller secret; the test only needs it to be non-empty.
  const std::string secret = m.snapSettings().ControllerSecret;
  ASSERT_FALSE(secret.empty());

  // A trusted caller sees everything; the web UI sees neither secret.
  Json full = bodyJSON(af.Do("GET", "/api/settings"));
  EXPECT_EQ(full["controller_secret"], secret);
  EXPECT_EQ(full["proxy_password"], "stored-pw-1");
  // The web UI gets controller_secret as an empty string, while proxy_password is left out of the
  // reply entirely.
  Json web = bodyJSON(af.Do("GET", "/api/settings", "", Door::WebUI));
  EXPECT_EQ(web["controller_secret"], "");
  EXPECT_FALSE(web.contains("proxy_password"));
  EXPECT_EQ(web["controller_port"], af.f.port);

  // A job result is visible to every authorized caller: both secrets blanked.
  Json post = full;
  post["log_level"] = "debug";
  auto res = af.Do("POST", "/api/settings", post.dump());
  EXPECT_EQ(bodyJSON(res), (Json{{"ok", true}, {"job", "settings_save"}}));
  auto job = af.WaitJob("settings_save");
  ASSERT_EQ(job.error, "");
  EXPECT_EQ(job.result["log_level"], "debug");
  EXPECT_EQ(job.result["controller_secret"], "");
  EXPECT_EQ(job.result["proxy_password"], "");
  EXPECT_EQ(m.snapSettings().ProxyPassword, "stored-pw-1") << "only the reply is blanked";
  EXPECT_EQ(m.snapSettings().ControllerSecret, secret);
  // The job kept in the status's jobs map is masked the same way.
  EXPECT_EQ(bodyJSON(af.Do("GET", "/api/status"))["jobs"]["settings_save"]["result"]["proxy_password"], "");
}

TEST(Endpoints, WebUISettingsPostKeepsWhatItCannotSee) {
  ApiFixture af(Edition::Server, Json{{"proxy_password", "stored-pw-1"}, {"tun_exclude", "10.1.2.3/32"}});
  auto& m = af.Start();
  const std::string secret = m.snapSettings().ControllerSecret;
  const std::string exclude = m.snapSettings().TUNExclude;
  ASSERT_NE(exclude, "");

  // The web UI posts back what it was shown, with host TUN and the exclude
  // list changed and an empty password field.
  Json post = bodyJSON(af.Do("GET", "/api/settings", "", Door::WebUI));
  post["host_tun"] = true;
  post["tun_exclude"] = "192.168.9.9";
  post["proxy_password"] = "";
  // Flipping IPv6 shows that a field the web UI may change does get saved.
  post["ipv6"] = !m.snapSettings().IPv6;
  // A trial query is sent on purpose; with host TUN not taken from this caller, no trial may be
  // left pending afterwards.
  auto res = af.Do("POST", "/api/settings?wait=1&tun_trial=60", post.dump(), Door::WebUI);
  ASSERT_EQ(res.status, 200) << res.body;
  Json reply = bodyJSON(res);
  EXPECT_EQ(reply["controller_secret"], "") << "the reply is masked like GET";
  EXPECT_FALSE(reply.contains("proxy_password"));
  auto s = m.snapSettings();
  // Host TUN and the exclude list keep their stored values despite the posted changes.
  EXPECT_FALSE(s.HostTUN);
  EXPECT_EQ(s.TUNExclude, exclude);
  EXPECT_EQ(s.ProxyPassword, "stored-pw-1") << "an empty field means unchanged";
  EXPECT_EQ(s.IPv6, post["ipv6"].get<bool>()) << "the rest is saved";
  EXPECT_EQ(s.ControllerSecret, secret);
  EXPECT_FALSE(m.tunTrialPending());
  // The stored file keeps the password too, not just the live snapshot.
  EXPECT_EQ(af.f.st->LoadSettings().ProxyPassword, "stored-pw-1");

  // Only the flag clears it.
  post["clear_proxy_password"] = true;
  // The post still carries an empty proxy_password; the flag is what blanks both the live and the
  // stored value.
  res = af.Do("POST", "/api/settings?wait=1", post.dump(), Door::WebUI);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(m.snapSettings().ProxyPassword, "");
  EXPECT_EQ(af.f.st->LoadSettings().ProxyPassword, "");

  // An undecodable body is 400.
  EXPECT_EQ(af.Do("POST", "/api/settings?wait=1", "{", Door::WebUI).status, 400);
}

// ---- status-side endpoints ------------------------------------------------

TEST(Endpoints, DashTokenRotatesOnlyWhenAskedAndTellsWhereTheDashboardIs) {
  // The api_port setting is what the reply reports as the dashboard's port.
  ApiFixture af(Edition::OpenWrt, Json{{"api_port", 19555}});
  af.Start();
  // The first call with no body produces a token and stores it.
  auto res = af.Do("POST", "/api/dash/token");
  ASSERT_EQ(res.status, 200) << res.body;
  Json first = bodyJSON(res);
  ASSERT_TRUE(first["token"].is_string()) << first.dump();
  const std::string token = first["token"];
  // The token is exactly 32 lowercase hexadecimal characters.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first["port"], 19555);
  EXPECT_EQ(first["path"], "/ui/");
  EXPECT_EQ(first["installed"], false) << "no dashboard directory";
  // The stored secret is the token followed by a newline.
  EXPECT_EQ(store::ReadFile(af.f.dir / "state/dash.secret").value_or(""), token + "\n");

  // No rotation unless `rotate` is true in a body that decodes.
  for (const std::string body : {"", "{}", R"({"rotate":false})", "not json", R"({"rotate":"yes"})", "[true]"}) {
    // An empty body, an empty object, false, an undecodable body, a string "yes" and a bare array
    // all return the existing token unchanged.
    EXPECT_EQ(bodyJSON(af.Do("POST", "/api/dash/token", body))["token"], token) << body;
  }
  Json rotated = bodyJSON(af.Do("POST", "/api/dash/token", R"({"rotate":true})"));
  ASSERT_TRUE(rotated["token"].is_string());
  EXPECT_NE(rotated["token"], token);
  // The manager's own check shows that rotation replaces the old token rather than adding a second
  // one.
  EXPECT_FALSE(af.f.m->CheckDashSecret(token)) << "the old token is refused";
  EXPECT_TRUE(af.f.m->CheckDashSecret(rotated["token"]));
  // A later call without a body returns the rotated token, so the rotation persists.
  EXPECT_EQ(bodyJSON(af.Do("POST", "/api/dash/token"))["token"], rotated["token"]);
  // The token route accepts POST only.
  EXPECT_EQ(af.Do("GET", "/api/dash/token").status, 405);
}

TEST(Endpoints, LogsKeepTheLastNLines) {
  ApiFixture af;
  ASSERT_TRUE(af.f.st->SaveSubscription(kPlan));
  af.Start();
  // Twelve agent lines are logged before the connect, so a full agent list holds more than twelve
  // entries.
  for (int i = 0; i < 12; ++i) logx::Infof("endpoints test line {}", i);
  // Connecting gives the core a chance to log. Its list is only bounded from above below, since it
  // may hold fewer lines.
  ASSERT_EQ(af.Do("POST", "/api/connect?wait=1").status, 200);

  // A missing, zero, non-numeric, negative, or partly numeric n each returns the whole list.
  for (const std::string n : {"", "0", "abc", "-3", "5x"}) {
    Json all = bodyJSON(af.Do("GET", "/api/logs?n=" + n));
    ASSERT_TRUE(all["agent"].is_array() && all["core"].is_array()) << all.dump();
    EXPECT_GT(all["agent"].size(), 12u) << "n=" << n << " returns the full list";
  }
  // n=5 keeps the last five agent lines. The core list is at most five long, since the core may
  // have logged fewer.
  Json five = bodyJSON(af.Do("GET", "/api/logs?n=5"));
  EXPECT_EQ(five["agent"].size(), 5u);
  EXPECT_LE(five["core"].size(), 5u);
  Json one = bodyJSON(af.Do("GET", "/api/logs?n=1"));
  ASSERT_EQ(one["agent"].size(), 1u);
}

TEST(Endpoints, BadBodiesAndDisconnectedCore) {
  // No plan, no sign-in and no core, so the manager-backed cases fail with its messages.
  ApiFixture af;
  af.Start();
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // An empty expected error means only that the reply has an error key. An undecodable delay body
  // reads as a missing group, whereas an undecodable reconnect body is a 400 whose message is not
  // checked. A numeric reason yields the decoder's type message.
  const std::vector<Case> cases = {
      {"POST", "/api/nodes/delay", "{}", 400, "missing group"},
      {"POST", "/api/nodes/delay", "nonsense", 400, "missing group"},
      {"POST", "/api/nodes/delay_all", R"({"group":""})", 400, "missing group"},
      {"POST", "/api/mode", "{}", 400, "missing mode"},
      {"POST", "/api/mode", R"({"mode":7})", 400, "missing mode"},
      // A reconnect's reason is the hotplug's word or none.
      {"POST", "/api/reconnect", R"({"reason":"wan up"})", 400, R"(reason: only "network" is known)"},
      {"POST", "/api/reconnect", R"({"reason":1})", 400,
       "json: cannot unmarshal number into field reason of type string"},
      {"POST", "/api/reconnect", "nonsense", 400, ""},
      {"GET", "/api/nodes", "", 502, "not connected"},
      {"POST", "/api/nodes/delay", R"({"group":"Proxy"})", 502, "core not running"},
      // Nothing signed in and no plan: the manager's messages.
      {"POST", "/api/connect?wait=1", "", 500, "no subscription; please log in first"},
      {"POST", "/api/reload?wait=1", "", 500, "还没有可用的订阅或配置：请先登录或更新订阅"},
      {"POST", "/api/update?wait=1", "", 502, "not logged in"},
  };
  for (const auto& c : cases) {
    auto res = af.Do(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.body << ": " << res.body;
    Json j = bodyJSON(res);
    ASSERT_TRUE(j.contains("error")) << res.body;
    // A message is compared only where the case names one.
    if (!c.error.empty()) {
      EXPECT_EQ(j["error"], c.error) << c.target << " " << c.body;
    }
  }
  // flat=1 turns every status into 200; the error stays in the body.
  auto flat = af.Do("POST", "/api/mode?flat=1", "{}");
  EXPECT_EQ(flat.status, 200);
  EXPECT_EQ(bodyJSON(flat)["error"], "missing mode");
}

TEST(Endpoints, NodesAndModeWhileConnected) {
  ApiFixture af;
  ASSERT_TRUE(af.f.st->SaveSubscription(kPlan));
  af.Start();
  // A saved plan and a waited connect start the core before nodes are read.
  ASSERT_EQ(af.Do("POST", "/api/connect?wait=1").status, 200);
  // The core's controller comes up shortly after the connect returns.
  Response res;
  // Retries for up to 500 × 10 ms = 5 s while the controller comes up.
  for (int i = 0; i < 500; ++i) {
    res = af.Do("GET", "/api/nodes");
    if (res.status == 200) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(res.status, 200) << res.body;
  Json nodes = bodyJSON(res);
  ASSERT_TRUE(nodes.contains("Proxy")) << res.body;
  // The group and its members come from the saved plan.
  EXPECT_EQ(nodes["Proxy"]["all"], (Json{"香港 01", "日本 02"}));
  // Selecting a node changes the group's current member, which the next nodes read reflects.
  res = af.Do("POST", "/api/nodes/select", R"({"group":"Proxy","name":"日本 02"})");
  EXPECT_EQ(bodyJSON(res), (Json{{"ok", true}})) << res.body;
  EXPECT_EQ(bodyJSON(af.Do("GET", "/api/nodes"))["Proxy"]["now"], "日本 02");
  res = af.Do("POST", "/api/mode", R"({"mode":"global"})");
  EXPECT_EQ(res.status, 200) << res.body;
  // A successful mode change replies with the bare status, without the authorized field.
  EXPECT_FALSE(bodyJSON(res).contains("authorized")) << "the bare status";
  res = af.Do("POST", "/api/mode", R"({"mode":"sideways"})");
  // An unknown mode name is a 400, just like a missing one.
  EXPECT_EQ(res.status, 400) << res.body;
}

// ---- sign-in and sign-out ---------------------------------------------------

struct LoginApi : ApiFixture {
  // The fake panel is attached in the constructor, before Start, so the manager signs in against
  // it.
  LoginApi() {
    f.UsePanel(panel);
  }
  std::string Body(const std::string& email, const std::string& password) const {
    return Json{{"email", email}, {"password", password}}.dump();
  }
  fakes::PanelFake panel;
};

// Returns the first Set-Cookie value starting with "ql_sess=", cut at its first ";", so the
// name=value pair can be sent back as a Cookie header. It returns an empty string when there is
// none.
std::string cookieValue(const Response& res) {
  for (const auto& v : res.headers.Values("Set-Cookie")) {
    if (v.starts_with("ql_sess=")) return v.substr(0, v.find(';'));
  }
  return "";
}

TEST(Endpoints, UntrustedLoginRunsInTheRequestAndGetsACookie) {
  LoginApi la;
  auto& m = la.Start();
  // An untrusted caller sets no door marker, so the login runs inside the request.
  auto res = la.Do("POST", "/api/login", la.Body("user@example.com", "correct horse"), Door::Untrusted);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string cookie = cookieValue(res);
  ASSERT_GT(cookie.size(), std::string("ql_sess=").size()) << "a session cookie comes with the reply";
  Json reply = bodyJSON(res);
  EXPECT_EQ(reply["authorized"], true);
  EXPECT_EQ(reply["logged_in"], true);
  EXPECT_FALSE(reply.contains("jobs"));
  // The untrusted login starts no job at all.
  EXPECT_TRUE(la.srv->jobsSnapshot().empty()) << "no job for an untrusted caller";
  EXPECT_TRUE(m.Status(Context::Background()).logged_in);

  // The cookie authorizes; without it the caller is not.
  EXPECT_EQ(bodyJSON(la.Do("GET", "/api/status", "", Door::Untrusted, cookie))["authorized"], true);
  EXPECT_EQ(bodyJSON(la.Do("GET", "/api/status", "", Door::Untrusted))["authorized"], false);
  EXPECT_EQ(la.Do("GET", "/api/settings", "", Door::Untrusted).status, 401);

  // Sign-out drops every session and deletes the cookie.
  res = la.Do("POST", "/api/logout", "", Door::Untrusted, cookie);
  EXPECT_EQ(bodyJSON(res), (Json{{"ok", true}}));
  auto deleted = res.headers.Values("Set-Cookie");
  // Exactly one Set-Cookie comes back: an empty value with Max-Age=0 and Path=/, which deletes the
  // cookie.
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_TRUE(deleted[0].starts_with("ql_sess=;")) << deleted[0];
  EXPECT_NE(deleted[0].find("Max-Age=0"), std::string::npos) << deleted[0];
  EXPECT_NE(deleted[0].find("Path=/"), std::string::npos) << deleted[0];
  // The session count drops to zero, not just by this caller's session.
  EXPECT_EQ(la.srv->sessionCount(), 0u);
  EXPECT_EQ(bodyJSON(la.Do("GET", "/api/status", "", Door::Untrusted, cookie))["authorized"], false);
  // Signing out also signs the manager out.
  EXPECT_FALSE(m.Status(Context::Background()).logged_in);
}

TEST(Endpoints, TrustedLoginIsAJobAndBadInputIs400) {
  LoginApi la;
  auto& m = la.Start();
  // A trusted login runs as a job named login, with no cookie and no session.
  auto res = la.Do("POST", "/api/login", la.Body("user@example.com", "correct horse"));
  EXPECT_EQ(bodyJSON(res), (Json{{"ok", true}, {"job", "login"}}));
  EXPECT_EQ(cookieValue(res), "") << "no cookie with a job";
  auto job = la.WaitJob("login");
  EXPECT_EQ(job.error, "");
  EXPECT_TRUE(m.Status(Context::Background()).logged_in);
  EXPECT_EQ(la.srv->sessionCount(), 0u);

  // A wrong password fails the job with the panel's message.
  la.Do("POST", "/api/login", la.Body("user@example.com", "wrong"));
  // The job's error is the panel's own message, unchanged.
  EXPECT_EQ(la.WaitJob("login").error, "邮箱或密码错误");
  // In the request it is 502 and no session.
  res = la.Do("POST", "/api/login", la.Body("user@example.com", "wrong"), Door::Untrusted);
  // The same failure in an untrusted request is a 502 that carries the panel's message and sets no
  // cookie.
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(bodyJSON(res)["error"], "邮箱或密码错误");
  EXPECT_EQ(cookieValue(res), "");

  // An empty email, a missing password and an empty object all get the same 400 and message.
  for (const std::string body : {R"({"email":"","password":"x"})", R"({"email":"a@b.c"})", "{}"}) {
    res = la.Do("POST", "/api/login", body, Door::Untrusted);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(bodyJSON(res)["error"], "缺少邮箱或密码") << body;
  }
  // An undecodable body and an email of the wrong type are also 400; their messages are not
  // checked.
  EXPECT_EQ(la.Do("POST", "/api/login", "{", Door::Untrusted).status, 400);
  EXPECT_EQ(la.Do("POST", "/api/login", R"({"email":5,"password":"x"})", Door::Untrusted).status, 400);
}

// ---- over the server's control socket ---------------------------------------

// One request on a fresh connection to a Unix socket ("Connection: close"),
// read to the end; status 0 when nothing came back.
struct RawReply {
  // Stays 0 when the reply is shorter than a status line or has no blank line ending the head.
  int status = 0;
  std::string head, body;
};
RawReply unixRequest(const std::string& path, const std::string& method, const std::string& target,
                     const std::string& body = "") {
  // Sends one request with a Host and a UI header and "Connection: close". It reads until the
  // server closes, a read fails or 20 s pass, then splits the raw bytes at the first blank line. A
  // failed connect returns status 0.
  RawReply out;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The zero-initialized address and the size minus one keep sun_path NUL-terminated; a longer
  // path is cut short.
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: quorlan\r\nX-Quorlan-UI: 1\r\n" +
                    "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string_view rest = req;
  // Sends until the whole request is out. MSG_NOSIGNAL turns a closed peer into an error return
  // instead of a SIGPIPE.
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string raw;
  // One 20 s deadline covers every read, and the poll timeout shrinks as time passes.
  auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    raw.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t split = raw.find("\r\n\r\n");
  // Twelve bytes is the minimum for "HTTP/1.1 200". For "HTTP/1.1 200 OK", substr(9, 3) is "200".
  // The body is everything after the blank line, as received.
  if (raw.size() < 12 || split == std::string::npos) return out;
  out.status = std::stoi(raw.substr(9, 3));
  out.head = raw.substr(0, split);
  out.body = raw.substr(split + 4);
  return out;
}

TEST(Endpoints, ControlSocketConnectStatusAndBodyLimit) {
  // Host TUN is on, so the connect can arm a trial.
  ApiFixture af(Edition::Server, Json{{"host_tun", true}});
  ASSERT_TRUE(af.f.st->SaveSubscription(kPlan));
  auto& m = af.Start();
  const std::string sock = af.f.dir / "ctl.sock";
  // The real local listener serves the socket with the local handler and body limiter, so requests
  // get their markers and limits from the listener instead of from Do.
  auto l = Listener::ListenUnix(sock, af.srv->LocalHandler(), DoorOptions(af.srv->LocalBodyLimiter()));
  ASSERT_TRUE(l) << l.error().what();

  // A waited connect with a trial of 3600, sent over the socket.
  auto r = unixRequest(sock, "POST", "/api/connect?wait=1&tun_trial=3600");
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  // The raw body is parsed with ParseFirstJson, because the reply comes back as raw bytes rather
  // than through the in-process tree.
  auto status = ParseFirstJson(r.body);
  ASSERT_TRUE(status) << r.body;
  EXPECT_EQ((*status)["authorized"], true);
  EXPECT_TRUE(m.Supervisor().Running());
  // The status calls the core alive once its controller answers.
  bool alive = false;
  // Polls for up to 250 × 20 ms = 5 s until the status reports core_running.
  for (int i = 0; i < 250 && !alive; ++i) {
    auto st = ParseFirstJson(unixRequest(sock, "GET", "/api/status").body);
    alive = st && (*st)["core_running"] == true;
    if (!alive) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(alive);
  ASSERT_TRUE(af.gate.WaitForSleeps(1));
  EXPECT_EQ(af.gate.Waits()[0], 600s) << "tun_trial=3600 is held to 600 s";

  // The confirmation's body goes over its 1024-byte limit: it does not
  // decode, so generation 0 confirms what is pending.
  r = unixRequest(sock, "POST", "/api/tun/confirm", "{\"gen\":99999,\"pad\":\"" + std::string(2000, 'x') + "\"}");
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(ParseFirstJson(r.body).value_or(Json()), (Json{{"ok", true}, {"pending", true}})) << r.body;
  EXPECT_FALSE(m.tunTrialPending());

  // Disconnect answers with the status, which already shows core_running false.
  r = unixRequest(sock, "POST", "/api/disconnect");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ParseFirstJson(r.body).value_or(Json())["core_running"], false) << r.body;
  EXPECT_FALSE(m.Supervisor().Running());
  // Every client above has read its reply to the end and closed.
  for (int i = 0; i < 150 && (*l)->Connections() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*l)->Connections(), 0u) << "connections still counted 3 s after every client closed";
  // Shutdown is given 5 s to finish and must succeed.
  auto down = (*l)->Shutdown(5s);
  EXPECT_TRUE(down) << down.error().what();
}

// ---- concurrent callers ---------------------------------------------------

TEST(Endpoints, ConcurrentCallsLeaveAConsistentState) {
  ApiFixture af;
  ASSERT_TRUE(af.f.st->SaveSubscription(kPlan));
  auto& m = af.Start();
  // The configuration path is what coreProcesses matches against "-f".
  const std::string config = m.ConfigPath();

  std::atomic<int> failures{0};
  std::atomic<int> calls{0};
  std::mutex errMu;
  std::vector<std::string> errors;
  // Bounds the workers to 6 s in total, each making at most 40 calls.
  const auto until = std::chrono::steady_clock::now() + 6s;
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 40 && std::chrono::steady_clock::now() < until; ++i) {
      Response res;
      std::string what;
      // Connect takes two of the five values (0 and 1), so it is picked about twice as often as
      // disconnect, settings or reload.
      switch (rng() % 5) {
        case 0:
        case 1:
          what = "connect";
          res = af.Do("POST", "/api/connect?wait=1");
          break;
        case 2:
          what = "disconnect";
          res = af.Do("POST", "/api/disconnect");
          break;
        case 3: {
          what = "settings";
          // Reads the current settings and posts them back with a single field changed, so the
          // writes overlap with the other calls.
          Json body = bodyJSON(af.Do("GET", "/api/settings"));
          if (rng() % 2) {
            body["log_level"] = rng() % 2 ? "debug" : "info";
          } else {
            body["ipv6"] = rng() % 2 == 0;
          }
          res = af.Do("POST", "/api/settings?wait=1", body.dump());
          break;
        }
        default:
          what = "reload";
          res = af.Do("POST", "/api/reload?wait=1");
          break;
      }
      // Every call is counted, whatever its status; any status other than 200 is recorded with its
      // body for the failure message.
      ++calls;
      if (res.status != 200) {
        ++failures;
        std::lock_guard lock(errMu);
        errors.push_back(what + ": " + std::to_string(res.status) + " " + res.body);
      }
    }
  };
  // Meanwhile no moment has two cores on our configuration.
  std::atomic<bool> stop{false};
  // Only the monitor thread writes most, so its check-then-store needs no lock.
  std::atomic<int> most{0};
  std::thread monitor([&] {
    while (!stop) {
      int n = coreProcesses(config);
      if (n > most) most = n;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> threads;
  // Fixed seeds 1000 to 1003 repeat each worker's choice of calls, although thread timing still
  // varies between runs.
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back(worker, 1000 + t);
  for (auto& t : threads) t.join();
  stop = true;
  monitor.join();
  EXPECT_LE(most.load(), 1) << "two cores ran at once";

  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(errors);
  // More than eight calls in total shows the workers actually ran within the time budget.
  EXPECT_GT(calls.load(), 8);

  // The supervisor's view matches the processes, and there is at most one.
  // A core started just now may still be on its way through exec.
  const bool running = m.Supervisor().Running();
  int procs = coreProcesses(config);
  // Retries for up to 250 × 20 ms until the process count matches the supervisor's view.
  for (int i = 0; i < 250 && procs != (running ? 1 : 0); ++i) {
    std::this_thread::sleep_for(20ms);
    procs = coreProcesses(config);
  }
  EXPECT_EQ(procs, running ? 1 : 0) << "alive " << m.Supervisor().Alive() << ", last error "
                                    << m.Supervisor().LastError();
  bool agree = false;  // "core_running" follows once a started core's controller answers
  for (int i = 0; i < 250 && !agree; ++i) {
    // Status and supervisor may disagree briefly, so this retries up to 250 times before failing.
    agree = bodyJSON(af.Do("GET", "/api/status"))["core_running"] == m.Supervisor().Running();
    if (!agree) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(agree);

  // The stored settings parse and are the live ones.
  auto text = store::ReadFile(af.f.dir / "state/settings.json");
  ASSERT_TRUE(text);
  auto parsed = ParseFirstJson(*text);
  ASSERT_TRUE(parsed) << *text;
  // Comparing both through SettingsToJson checks that the file on disk holds the live settings.
  EXPECT_EQ(store::SettingsToJson(af.f.st->LoadSettings()), store::SettingsToJson(m.snapSettings()));
  // No file with the ".new" suffix may be left next to the configuration.
  EXPECT_FALSE(std::filesystem::exists(config + ".new"));

  // And it still connects and disconnects cleanly.
  ASSERT_EQ(af.Do("POST", "/api/connect?wait=1").status, 200);
  EXPECT_TRUE(m.Supervisor().Running());
  // Waits until the new core's process carries the configuration argument.
  for (int i = 0; i < 250 && coreProcesses(config) != 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(coreProcesses(config), 1);
  af.Do("POST", "/api/disconnect");
  EXPECT_FALSE(m.Supervisor().Running());
  // Waits up to 200 × 10 ms for the stopped core's process to disappear.
  for (int i = 0; i < 200 && coreProcesses(config) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(coreProcesses(config), 0);
}

// ---- profiles ----------------------------------------------------------------

constexpr const char* kProfileYAML =
    "proxies:\n"
    "  - {name: 东京 A, type: ss, server: 198.51.100.9, port: 8388, cipher: aes-128-gcm, password: pa}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [东京 A]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// Every profile endpoint but the list checks the method, the body and the
// sign-in before anything else, and an id before the manager sees it.
TEST(ProfileEndpoints, Preamble) {
  ApiFixture af;
  af.Start();
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } signedOut[] = {
      {"GET", "/api/profiles/add", "", 405, "method not allowed"},
      {"PUT", "/api/profiles/delete", "{}", 405, "method not allowed"},
      {"POST", "/api/profiles/add", "{\"url\":", 400, ""},
      {"POST", "/api/profiles/edit", "{\"interval_hours\":\"x\"}", 400, ""},
      {"POST", "/api/profiles/add", "{}", 400, "请先登录 Quorlan 账号"},
      {"POST", "/api/profiles/delete", "{\"id\":\"p00000001\"}", 400, "请先登录 Quorlan 账号"},
      {"GET", "/api/profiles", "", 400, "请先登录 Quorlan 账号"},
  };
  for (const auto& c : signedOut) {
    auto res = af.Do(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.body;
    // Unlike the other routes, a 405 here carries no Allow header; this is checked for every case.
    EXPECT_EQ(res.headers.Get("Allow"), "") << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(bodyJSON(res)["error"], c.error) << c.target;
    }
  }

  // Once credentials are stored, the profile routes get past the sign-in check and on to the id
  // check.
  ASSERT_TRUE(af.f.st->SaveCreds("user@example.com", "tok", ""));
  for (const char* path : {"/api/profiles/update", "/api/profiles/activate", "/api/profiles/edit", "/api/profiles/delete"}) {
    // A path-escaping id, a trailing slash, uppercase, an empty id and an unknown name are each
    // refused with the same 400 message.
    for (const char* id : {"../p0000000", "p0000000/", "P00000001", "", "quorlan2"}) {
      auto res = af.Do("POST", path, Json{{"id", id}}.dump());
      EXPECT_EQ(res.status, 400) << path << " " << id;
      EXPECT_EQ(bodyJSON(res)["error"], "配置不存在") << path << " " << id;
    }
  }
  // None of the refused calls started a job.
  EXPECT_TRUE(af.srv->jobsSnapshot().empty());

  // A body past the route's limit, as the listener marks it.
  Call c;
  c.method = "POST";
  c.target = "/api/profiles/add";
  Request req = makeRequest(c);
  req.markers.localSocket = true;
  // Sets bodyTooLarge by hand, as the listener would for an oversized body; the route answers 400
  // with its own message.
  req.bodyTooLarge = true;
  Response res;
  af.tree(req, res);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(bodyJSON(res)["error"], "请求过大");
}

// Add (as a job and with wait=1), list, update, switch, edit and delete,
// against a loopback profile server.
TEST(ProfileEndpoints, AddListUpdateActivateEditDelete) {
  // The fake serves the profile for every path except /broken, which answers 500.
  fakes::HttpFake links([](const fakes::HttpRequest& r) {
    if (r.path == "/broken") return fakes::Reply::Make(500, "down", "text/plain");
    return fakes::Reply::Make(200, kProfileYAML, "text/yaml");
  });
  ApiFixture af(Edition::OpenWrt);
  ASSERT_TRUE(af.f.st->SaveCreds("user@example.com", "tok", ""));
  ASSERT_TRUE(af.f.st->SaveSubscription(kPlan));
  auto& m = af.Start();

  // Added as a job without activate: the result names the profile and reports it was not
  // activated.
  auto started = af.Do("POST", "/api/profiles/add", Json{{"url", links.Base() + "/a"}, {"name", "A"}}.dump());
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(bodyJSON(started)["job"], "profile_add");
  auto job = af.WaitJob("profile_add");
  ASSERT_EQ(job.error, "");
  const std::string a = job.result["id"];
  EXPECT_EQ(job.result, (Json{{"id", a}, {"name", "A"}, {"activated", false}}));

  // Added with wait=1 and no name: the name falls back to the URL's host, and activate makes it
  // the active profile.
  auto waited = af.Do("POST", "/api/profiles/add?wait=1",
                      Json{{"url", links.Base() + "/b"}, {"activate", true}, {"interval_hours", 6}}.dump());
  ASSERT_EQ(waited.status, 200) << waited.body;
  Json b = bodyJSON(waited);
  EXPECT_EQ(b["name"], "127.0.0.1");
  EXPECT_EQ(b["activated"], true);
  EXPECT_EQ(m.activeID(), b["id"]);

  auto list = af.Do("GET", "/api/profiles");
  ASSERT_EQ(list.status, 200);
  Json doc = bodyJSON(list);
  EXPECT_EQ(doc["active"], b["id"]);
  // Three entries in all, with the second added profile at index 2 keeping its interval of six
  // hours.
  ASSERT_EQ(doc["profiles"].size(), 3u);
  EXPECT_EQ(doc["profiles"][2]["interval_hours"], 6);
  EXPECT_EQ(doc["max_profiles"], 16);

  // Fetching unchanged content reports changed false.
  auto updated = af.Do("POST", "/api/profiles/update?wait=1", Json{{"id", a}}.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(bodyJSON(updated), (Json{{"id", a}, {"changed", false}}));
  auto updateJob = af.Do("POST", "/api/profiles/update", Json{{"id", a}}.dump());
  // The update job is named after the profile's id, so updates of different profiles get separate
  // jobs.
  EXPECT_EQ(bodyJSON(updateJob)["job"], "profile_update_" + a);
  af.WaitJob("profile_update_" + a);

  // The active profile cannot be deleted.
  auto active = af.Do("POST", "/api/profiles/delete", Json{{"id", b["id"]}}.dump());
  EXPECT_EQ(active.status, 400);
  EXPECT_EQ(bodyJSON(active)["error"], "正在使用的配置不能删除，请先切换到其他配置");

  // A waited switch replies with only the id; the job form below runs as profile_switch.
  auto switched = af.Do("POST", "/api/profiles/activate?wait=1", Json{{"id", "quorlan"}}.dump());
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(bodyJSON(switched), (Json{{"id", "quorlan"}}));
  EXPECT_EQ(m.activeID(), "quorlan");
  af.Do("POST", "/api/profiles/activate", Json{{"id", a}}.dump());
  EXPECT_EQ(af.WaitJob("profile_switch").error, "");
  EXPECT_EQ(m.activeID(), a);

  // The edit replies ok without fetching; the broken URL only shows up on the next update.
  auto edited = af.Do("POST", "/api/profiles/edit",
                      Json{{"id", b["id"]}, {"name", "B"}, {"url", links.Base() + "/broken"}}.dump());
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(bodyJSON(edited), (Json{{"ok", true}}));
  // The failed update is a 400 whose reason contains 500, and the same reason is stored as the
  // profile's last_error.
  auto failing = af.Do("POST", "/api/profiles/update?wait=1", Json{{"id", b["id"]}}.dump());
  EXPECT_EQ(failing.status, 400);
  const std::string reason = bodyJSON(failing)["error"];
  EXPECT_NE(reason.find("500"), std::string::npos) << reason;
  EXPECT_EQ(bodyJSON(af.Do("GET", "/api/profiles"))["profiles"][2]["last_error"], reason);

  auto deleted = af.Do("POST", "/api/profiles/delete", Json{{"id", b["id"]}}.dump());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // Deleting removes the profile's state/profiles/<id>.enc file.
  EXPECT_FALSE(std::filesystem::exists(af.f.dir / ("state/profiles/" + b["id"].get<std::string>() + ".enc")));
  // A well-formed but unknown id gets the same message as a malformed one.
  EXPECT_EQ(bodyJSON(af.Do("POST", "/api/profiles/delete", Json{{"id", "p99999999"}}.dump()))["error"], "配置不存在");
}

// ---- custom lists --------------------------------------------------------------

// GET /api/rules names the service plan's groups as rule targets while an
// imported profile runs (a list, also when empty) and leaves the key out
// while the service plan itself runs.
TEST(CustomListEndpoints, RulesCarryPlanGroupsOnlyWhileAnImportedProfileRuns) {
  ApiFixture af(Edition::OpenWrt);
  ASSERT_TRUE(af.f.st->SaveCreds("user@example.com", "tok", ""));
  auto& m = af.Start();
  auto rules = [&] {
    auto res = af.Do("GET", "/api/rules");
    EXPECT_EQ(res.status, 200);
    return bodyJSON(res);
  };
  // With the service plan active and no rules saved, the reply holds only an empty rules list.
  EXPECT_EQ(rules(), (Json{{"rules", Json::array()}})) << "the service plan is active";

  // Imports and activates a profile in the manager directly, without going through the API.
  auto imported = m.ImportProfileData("mine", kProfileYAML, "", true);
  ASSERT_TRUE(imported) << imported.error().what();
  ASSERT_EQ(m.activeID(), imported->id);
  Json reply = rules();
  ASSERT_TRUE(reply.contains("plan_groups")) << reply.dump();
  EXPECT_TRUE(reply["plan_groups"].is_array()) << "no stored plan: an empty list, not null";
  EXPECT_EQ(reply["plan_groups"].size(), 0u);

  // With the plan now stored, a rule can target the plan's group, and the next GET lists that
  // group.
  ASSERT_TRUE(af.f.st->SaveSubscription(kPlan));
  auto saved = af.Do("POST", "/api/rules?wait=1",
                     Json{{"rules", {{{"type", "DOMAIN-SUFFIX"}, {"value", "example.org"}, {"target", "Proxy"}}}}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  reply = rules();
  EXPECT_EQ(reply["plan_groups"], Json::array({"Proxy"})) << reply.dump();
  EXPECT_EQ(reply["rules"].size(), 1u);

  // Back on the service plan, plan_groups disappears while the saved rule stays.
  ASSERT_TRUE(m.ActivateProfile("quorlan"));
  reply = rules();
  EXPECT_FALSE(reply.contains("plan_groups")) << reply.dump();
  EXPECT_EQ(reply["rules"][0]["target"], "Proxy");
}

// A saved rule must reach the configuration: a target that is no policy,
// group or node of what the service plan renders to (its enabled override's
// groups in place of its own), a rule set it lacks and a second MATCH are
// refused at the save by position, and the stored list stays as it was, as
// does every empty or malformed rule.
TEST(CustomListEndpoints, RulesTheConfigurationWouldDropAreRefused) {
  ApiFixture af;
  ASSERT_TRUE(af.f.st->SaveCreds("user@example.com", "tok", ""));
  auto& m = af.Start();
  // Creates the custom group Mine and the rule provider ads that the later cases rely on.
  for (const auto& [path, list] : {
           std::pair<std::string, Json>{"/api/groups?wait=1", {{"groups", {{{"name", "Mine"}, {"type", "select"},
                                                                             {"proxies", {"香港 01", "DIRECT"}}}}}}},
           {"/api/providers?wait=1",
            {{"providers", {{{"kind", "rule"}, {"name", "ads"}, {"url", "https://rules.example/ads.yaml"}}}}}},
       }) {
    auto res = af.Do("POST", path, list.dump());
    ASSERT_EQ(res.status, 200) << path << ": " << res.body;
  }

  auto rule = [](const char* type, const char* value, const char* target) {
    return Json{{"type", type}, {"value", value}, {"target", target}};
  };
  struct Case {
    const char* name;
    Json rules;
    std::string error;  // "" stored
  };
  // For each case, the list is posted. An accepted case becomes the new expected list; a refused
  // one must leave the GET equal to the last accepted list.
  auto run = [&](const std::vector<Case>& cases) {
    Json stored = bodyJSON(af.Do("GET", "/api/rules"))["rules"];
    for (const auto& c : cases) {
      auto res = af.Do("POST", "/api/rules?wait=1", Json{{"rules", c.rules}}.dump());
      if (c.error.empty()) {
        EXPECT_EQ(res.status, 200) << c.name << ": " << res.body;
        stored = bodyJSON(res)["rules"];
      } else {
        EXPECT_EQ(res.status, 400) << c.name;
        EXPECT_EQ(bodyJSON(res)["error"], c.error) << c.name;
      }
      EXPECT_EQ(bodyJSON(af.Do("GET", "/api/rules"))["rules"], stored) << c.name;
    }
  };
  // Rule positions count from 1; this message is shared by two cases that fail at rule 2.
  const std::string nope = R"(rule 2: target "Nope" is not a policy, group or node of the plan)";

  // No plan stored yet: only the built-in policies and the custom groups.
  run({
      {"custom group", Json::array({rule("DOMAIN", "a.example", "Mine"), rule("MATCH", "", "DIRECT")}), ""},
      {"plan group without a plan", Json::array({rule("DOMAIN", "a.example", "REJECT"), rule("DOMAIN", "b.example", "Proxy")}),
       R"(rule 2: target "Proxy" is not a policy, group or node of the plan)"},
  });

  ASSERT_TRUE(af.f.st->SaveSubscription(kPlan));
  run({
      {"plan group, node, custom group, built-ins, rule set",
       Json::array({rule("DOMAIN", "a.example", "Proxy"), rule("DOMAIN", "b.example", "香港 01"),
                    rule("DOMAIN-SUFFIX", "c.example", "Mine"), rule("RULE-SET", "ads", "REJECT"),
                    rule("IP-CIDR", "10.0.0.0/8", "DIRECT"), rule("MATCH", "", "REJECT-DROP")}),
       ""},
      {"missing group", Json::array({rule("DOMAIN", "a.example", "DIRECT"), rule("DOMAIN", "b.example", "Nope")}), nope},
      {"group in other letters", Json::array({rule("DOMAIN", "a.example", "proxy")}),
       R"(rule 1: target "proxy" is not a policy, group or node of the plan)"},
      {"MATCH to a missing group", Json::array({rule("DOMAIN", "a.example", "DIRECT"), rule("MATCH", "", "Nope")}), nope},
      {"missing rule set", Json::array({rule("RULE-SET", "missing", "DIRECT")}),
       R"(rule 1: rule set "missing" is not a rule provider of the plan)"},
      {"second MATCH", Json::array({rule("MATCH", "", "DIRECT"), rule("MATCH", "", "Proxy")}),
       "rule 2: only the first MATCH rule applies"},
      {"empty rule", Json::array({rule("DOMAIN", "a.example", "DIRECT"), Json::object()}),
       R"(rule 2: unsupported rule type "")"},
      {"empty value", Json::array({rule("DOMAIN", " ", "DIRECT")}), "rule 1: rule value must not be empty"},
      {"empty target", Json::array({rule("MATCH", "", " ")}), "rule 1: rule target must not be empty"},
      {"not a rule", Json::array({nullptr}), "rule: not an object"},
  });
  // The configuration holds the last accepted list's rule-set line and nothing from a refused
  // case.
  const std::string config = af.f.Config();
  EXPECT_NE(config.find("RULE-SET,ads,REJECT"), std::string::npos);
  EXPECT_EQ(config.find("Nope"), std::string::npos);

  // An enabled override's groups replace the plan's.
  manager::OverrideCheck check;
  // Saves an enabled override with its own group, so the allowed targets are checked against the
  // override's groups.
  auto saved = m.SaveOverride("quorlan",
                              "proxy-groups:\n  - {name: OvGroup, type: select, proxies: [香港 01]}\n"
                              "rules:\n  - MATCH,OvGroup\n",
                              true, check);
  ASSERT_TRUE(saved) << saved.error().what();
  // Under the override, its group and the custom group are accepted, while the plan's own group is
  // refused.
  run({
      {"override group", Json::array({rule("DOMAIN", "a.example", "OvGroup"), rule("DOMAIN", "b.example", "Mine")}), ""},
      {"plan group under the override", Json::array({rule("DOMAIN", "a.example", "Proxy")}),
       R"(rule 1: target "Proxy" is not a policy, group or node of the plan)"},
  });
}

// ---- diagnostics

// Echo services, the connectivity check and TCP targets on loopback.
struct DiagWorld {
  // The echo fake answers geoip and world with JSON, china with plain text, and every other path
  // with an empty 204.
  DiagWorld()
      : echo([](const fakes::HttpRequest& r) {
          if (r.path == "/geoip") return fakes::Reply::Json(200, R"({"ip":"203.0.113.4","country_code":"HK"})");
          if (r.path == "/china") return fakes::Reply::Make(200, "203.0.113.10", "text/plain");
          if (r.path == "/world") return fakes::Reply::Json(200, R"({"ip":"198.51.100.20","country":"SG"})");
          return fakes::Reply::Make(204, "", "text/plain");
        }) {
    // Starts from the built-in endpoint table and installs the edited copy for the whole process;
    // the destructor's Reset puts it back.
    auto e = endpoints::BuiltIn();
    const std::string base = echo.Base();
    // Exit service b points at a path that answers an empty 204.
    e.exitEcho = {{"a", base + "/geoip"}, {"b", base + "/none"}};
    e.chinaEcho = {{"c1", base + "/china"}, {"c2", base + "/china"}, {"c3", base + "/china"}};
    e.worldEcho = {{"w1", base + "/world"}, {"w2", base + "/world"}, {"w3", base + "/world"}};
    e.diagCheckURL = base + "/generate_204";
    // The IPv4 target is the echo fake's own port, so a TCP connect to it can succeed. The IPv6
    // target is a loopback address the fake does not listen on.
    e.wanIPv4Targets = {fmt::format("127.0.0.1:{}", echo.Port())};
    e.wanIPv6Targets = {"[::1]:9"};
    endpoints::Set(e);
  }
  ~DiagWorld() { endpoints::Reset(); }
  fakes::HttpFake echo;
};

TEST(Endpoints, DiagnoseAndIPCheckWaitingOrAsJobs) {
  DiagWorld world;
  ApiFixture af;
  af.Start();
  // Both diagnostic routes accept POST only.
  for (const char* path : {"/api/diagnose", "/api/ipcheck"}) {
    auto res = af.Do("GET", path);
    EXPECT_EQ(res.status, 405) << path;
    EXPECT_EQ(res.headers.Get("Allow"), "POST") << path;
  }

  // The waited report takes its exit IP from the geoip echo, and the 204 check from the fake's
  // fallback reply.
  auto waited = af.Do("POST", "/api/diagnose?wait=1");
  EXPECT_EQ(waited.status, 200);
  Json report = bodyJSON(waited);
  EXPECT_EQ(report["agent_version"], platform::kVersion);
  EXPECT_EQ(report["exit_ip"], "203.0.113.4");
  EXPECT_EQ(report["wan_ipv4_ok"], true);
  EXPECT_EQ(report["probe_204_ok"], true);

  EXPECT_EQ(bodyJSON(af.Do("POST", "/api/diagnose")), (Json{{"ok", true}, {"job", "diagnose"}}));
  // Gives the diagnose job up to 60 s.
  auto job = af.WaitJob("diagnose", 60s);
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(job.result["exit_country"], "HK");

  // The first china service reads a JSON "data" object: a plain address
  // there is no answer, the second (plain text) gives it.
  auto check = af.Do("POST", "/api/ipcheck?wait=1");
  EXPECT_EQ(check.status, 200);
  // Compared as exact JSON text, so field order and any extra field both count. The china address
  // comes from c2, and world's location comes from its country field.
  EXPECT_EQ(JsonText(bodyJSON(check)), R"({"china":{"ip":"203.0.113.10","source":"c2"},)"
                                       R"("world":{"ip":"198.51.100.20","location":"SG","source":"w1"}})");
  EXPECT_EQ(bodyJSON(af.Do("POST", "/api/ipcheck")), (Json{{"ok", true}, {"job", "ipcheck"}}));
  // The ipcheck job gives the same world source as the waited call.
  EXPECT_EQ(af.WaitJob("ipcheck", 40s).result["world"]["source"], "w1");
}

TEST(Endpoints, DiagnoseAnswersWhileAReloadHoldsTheOperationLock) {
  DiagWorld world;
  ApiFixture af;
  Latch latch;
  // The seam blocks the reload inside its configuration test until the latch opens.
  af.f.seams.coreTest = [&](const std::string&) -> Result<void> {
    latch.Wait();
    return {};
  };
  ASSERT_TRUE(af.f.st->SaveSubscription(kPlan));
  af.Start();
  EXPECT_EQ(bodyJSON(af.Do("POST", "/api/reload"))["job"], "reload");
  ASSERT_TRUE(latch.WaitForWaiter()) << "the reload holds the operation lock in the configuration test";
  // Diagnose and ipcheck answer while the reload is still blocked.
  auto waited = af.Do("POST", "/api/diagnose?wait=1");
  EXPECT_EQ(waited.status, 200);
  EXPECT_EQ(bodyJSON(waited)["has_subscription"], true);
  EXPECT_EQ(af.Do("POST", "/api/ipcheck?wait=1").status, 200);
  // Opening the latch lets the reload finish before the fixture is torn down.
  latch.Open();
  af.WaitJob("reload");
}

// ---- updates and the dashboard's installation

TEST(Endpoints, UpdateCheckAndTheServersRefusalToUpdateItself) {
  quorlan::testing::ReleaseStorage storage;
  // Publishes a version document whose agent and core versions are higher than the current ones.
  storage.Publish(R"({"version":"9.9.9","mihomo_version":"v1.99.0"})");
  ApiFixture af(Edition::Server);
  af.Start();

  const std::pair<const char*, const char*> synchronous[] = {{"GET", "/api/update/check"},
                                                              {"POST", "/api/update/check?wait=1"}};
  // The GET form and the waited POST form return the same check directly.
  for (const auto& [method, target] : synchronous) {
    SCOPED_TRACE(target);
    Response r = af.Do(method, target);
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = bodyJSON(r);
    EXPECT_EQ(j["agent"], (Json{{"current", "1.1.49"}, {"latest", "9.9.9"}, {"available", true}, {"newer", true}}));
    EXPECT_EQ(j["core"]["latest"], "v1.99.0");
    EXPECT_EQ(j["core"]["available"], false) << "the server edition never installs its core online";
    EXPECT_EQ(j["core"]["newer"], true) << "but says that the release holds a newer one";
    // The server edition reports an empty package entry, with nothing available or newer.
    EXPECT_EQ(j["package"], (Json{{"current", ""}, {"latest", ""}, {"available", false}, {"newer", false}}));
  }
  ASSERT_EQ(bodyJSON(af.Do("POST", "/api/update/check"))["job"], "update_check");
  EXPECT_EQ(af.WaitJob("update_check").result["agent"]["latest"], "9.9.9");

  // The refusal is our own advice: its command reaches the caller whole,
  // waited for or as a job.
  const std::string advice =
      "服务器版不在此在线更新：请运行 sudo quorlan upgrade（需要 root，账号和设置会保留），"
      "或重新运行安装命令：curl -fsSL --proto =https " + endpoints::ServerReleaseBase() + "/install.sh | sudo sh";
  // A waited apply gives 502 with the advice as its error.
  Response apply = af.Do("POST", "/api/update/apply?wait=1", R"({"target":"core"})");
  EXPECT_EQ(apply.status, 502);
  EXPECT_EQ(bodyJSON(apply)["error"], advice) << apply.body;
  // An undecodable body still starts the apply job, which fails with the same advice.
  apply = af.Do("POST", "/api/update/apply", "not json");
  EXPECT_EQ(bodyJSON(apply)["job"], "update_apply");
  EXPECT_EQ(af.WaitJob("update_apply").error, advice);

  EXPECT_EQ(bodyJSON(af.Do("POST", "/api/dash/install"))["job"], "dash_install");
  // With no dashboard directory configured, the install job fails with that message.
  EXPECT_EQ(af.WaitJob("dash_install").error, "no dashboard directory configured");

  // With version.json removed from the release storage, the check fails with 502 and names the
  // HTTP status it got.
  storage.Remove("version.json");
  Response failed = af.Do("GET", "/api/update/check");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(bodyJSON(failed)["error"], "version check: http 404");
  EXPECT_EQ(af.Do("GET", "/api/update/apply").status, 405);
  EXPECT_EQ(af.Do("GET", "/api/dash/install").status, 405);
}

TEST(Endpoints, UpdateCheckOnTheNASSendsNoRequest) {
  quorlan::testing::ReleaseStorage storage;
  storage.Publish(R"({"version":"9.9.9"})");
  ApiFixture af(Edition::FnOS);
  af.Start();
  // On the FnOS edition the check is refused with its own message before anything is fetched.
  Response r = af.Do("GET", "/api/update/check");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(bodyJSON(r)["error"], "飞牛版暂不支持在线更新：请下载新版 .fpk，在应用中心「手动安装」覆盖安装");
  // The release storage saw no request at all.
  EXPECT_TRUE(storage.Paths().empty());
}

}  // namespace
}  // namespace quorlan::httpapi
