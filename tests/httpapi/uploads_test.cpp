// Chunked profile uploads and chunked override downloads through the real
// control socket, with curl as the client and a real manager (stand-in core)
// importing what arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/base64.h"
#include "base/process.h"
#include "httpapi/endpoints/endpoints.h"
#include "httpapi/endpoints/override_state.h"
#include "httpapi/fixture.h"
#include "httpapi/frame/serve.h"
#include "manager/fixture.h"
#include "manager/profiles/profiles.h"
#include "store/store.h"
#include "support/gzip.h"

namespace quorlan::httpapi {
namespace {

using namespace std::chrono_literals;
using platform::Edition;

// The small one-proxy profile the tests upload and expect the manager to import; several tests
// also use its length as a declared upload size.
const std::string kProfile =
    "proxies:\n  - {name: a, type: ss, server: 192.0.2.1, port: 8388, cipher: aes-128-gcm, password: x}\n";
// The exact error text the upload endpoints give for an upload id they no longer hold, whether it
// was consumed, replaced by a newer begin or left idle too long; tests compare it verbatim.
const std::string kExpired = "上传会话已失效（超时或已被新的上传替换），请重新上传";

// A status of 0 with a null body means curl did not run or printed no trailing status line.
struct Reply {
  int status = 0;
  Json body;
};

// A manager with its API on a control socket bound to the upload endpoints.
class UploadFixture {
 public:
  // Credentials are saved before Build so the manager starts signed in; passing signedIn false
  // leaves none, which is how the begin refusal for a signed-out caller is reached.
  explicit UploadFixture(SlotTimes times = {}, bool signedIn = true) : f(Edition::Server) {
    testing::quietLogs();
    if (signedIn) {
      EXPECT_TRUE(f.st->SaveCreds("user@example.com", "sess-token", "http://127.0.0.1:9"));
    }
    m = &f.Build();
    adapter = std::make_unique<ManagerAdapter>(*m);
    ServerOptions opts;
    opts.edition = Edition::Server;
    srv = std::make_unique<Server>(*adapter, opts);
    // One slot, as the daemon has it: override texts come through it too.
    auto slot = std::make_shared<UploadSlot>(times);
    auto bound = registerUploadEndpoints(*srv, *m, slot);
    // The error text is only built when registration failed, since `what()` is called only on the
    // error branch.
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().what());
    bound = registerOverrideEndpoints(*srv, *m, slot, times);
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().what());
    sock = f.dir / "ctl.sock";
    // The listener is started only after every endpoint is registered, so the first request
    // already finds all routes; it uses the server's local handler and body limiter on a socket
    // inside the fixture's directory.
    auto l = Listener::ListenUnix(sock, srv->LocalHandler(), DoorOptions(srv->LocalBodyLimiter()));
    EXPECT_TRUE(l) << (l ? "" : l.error().what());
    // When listening fails the listener stays null, every Post then gets status 0, and the
    // destructor skips the shutdown.
    if (l) listener = std::move(*l);
  }
  // Teardown order matters: connections are drained first, for up to 3 s (300 waits of 10 ms),
  // then the listener is shut down, then background jobs such as a queued profile_import are
  // stopped before the manager fixture goes away.
  ~UploadFixture() {
    if (listener) {
      // Every curl has had its reply; its connection may still be closing.
      for (int i = 0; i < 300 && listener->Connections() != 0; ++i) std::this_thread::sleep_for(10ms);
      auto down = listener->Shutdown(5s);
      EXPECT_TRUE(down) << (down ? "" : down.error().what()) << " connections: " << listener->Connections();
    }
    if (srv) {
      EXPECT_TRUE(srv->stopJobs(30s));
    }
  }

  // curl reads the body from stdin (`@-`) and appends a newline plus the HTTP status, so the last
  // newline in its output separates the JSON from the code; `Connection: close` makes each
  // connection end with its reply, which the destructor's drain relies on.
  Reply Post(const std::string& path, const std::string& body, const std::string& method = "POST") {
    Command c;
    c.argv = {"curl", "-s", "--unix-socket", sock, "-X", method, "-H", "X-Quorlan-UI: 1",
              "-H", "Content-Type: application/json", "-H", "Connection: close", "--data-binary", "@-", "-w", "\n%{http_code}",
              "http://quorlan" + path};
    c.input = body;
    c.timeout = 60s;
    auto r = SystemRunner().Run(Context::Background(), c);
    Reply out;
    if (!r) return out;
    size_t nl = r->out.rfind('\n');
    if (nl == std::string::npos) return out;
    // For output such as `{"error":"..."}` followed by a newline and `400`, the text after the
    // last newline parses to 400.
    out.status = std::atoi(r->out.c_str() + nl + 1);
    // A body that is not JSON leaves a null Json, so `value()` lookups on it fall back to their
    // defaults.
    out.body = ParseFirstJson(r->out.substr(0, nl)).value_or(Json());
    return out;
  }
  // Every begin here must announce a chunk_max of 131072 bytes, the chunk size SendAll uses; on
  // failure the empty id it returns makes the later calls fail visibly.
  std::string Begin(int64_t size, const std::string& encoding = "") {
    Reply r = Post("/api/profiles/upload/begin", Json{{"size", size}, {"encoding", encoding}}.dump());
    EXPECT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body.value("chunk_max", 0), 131072);
    return r.body.value("upload_id", "");
  }
  // Chunk data travels base64-encoded inside JSON, so a full 131072-byte chunk becomes 174764
  // characters, still under the chunk endpoint's body limit.
  Reply Chunk(const std::string& id, int64_t offset, const std::string& bytes) {
    return Post("/api/profiles/upload/chunk",
                Json{{"upload_id", id}, {"offset", offset}, {"data", Base64Encode(bytes)}}.dump());
  }
  // Sends `bytes` in chunks of at most 128 KiB.
  void SendAll(const std::string& id, const std::string& bytes) {
    // Offsets step by 131072 and `substr` clamps the last piece: 300000 bytes go out at offsets 0,
    // 131072 and 262144, the last chunk holding 37856 bytes, and the expected running totals are
    // 131072, 262144 and 300000.
    for (size_t at = 0; at < bytes.size(); at += 131072) {
      Reply r = Chunk(id, static_cast<int64_t>(at), bytes.substr(at, 131072));
      // A failed ASSERT here returns only from SendAll; the caller carries on and its next step
      // fails instead.
      ASSERT_EQ(r.status, 200) << r.body.dump();
      EXPECT_EQ(r.body["received"], std::min(bytes.size(), at + 131072));
    }
  }
  // With `wait=1` the reply carries the import's result; without it the reply names the job that
  // was started. An empty target asks for a new profile, and activation is always off here.
  Reply Finish(const std::string& id, const std::string& name, const std::string& target = "", bool wait = true) {
    return Post(std::string("/api/profiles/upload/finish") + (wait ? "?wait=1" : ""),
                Json{{"upload_id", id}, {"name", name}, {"id", target}, {"activate", false}}.dump());
  }

  manager::testing::Fixture f;
  manager::Manager* m = nullptr;
  std::unique_ptr<ManagerAdapter> adapter;
  std::unique_ptr<Server> srv;
  std::string sock;
  std::unique_ptr<Listener> listener;
};

// Gives an empty string when the reply has no `error` field, including when curl failed.
std::string ErrorText(const Reply& r) { return r.body.value("error", ""); }

TEST(Uploads, ChunksAssembleIntoAnImportedProfile) {
  UploadFixture u;
  // A profile over several chunks, the last one short.
  std::string content = kProfile + "# " + std::string(300 << 10, 'x') + "\n";
  std::string id = u.Begin(static_cast<int64_t>(content.size()));
  // The id is expected to be 48 lowercase hex characters.
  ASSERT_EQ(id.size(), 48u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  u.SendAll(id, content);
  Reply done = u.Finish(id, "Uploaded");
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["name"], "Uploaded");
  EXPECT_EQ(done.body["activated"], false);
  std::string pid = done.body.value("id", "");
  EXPECT_TRUE(validTarget(pid)) << pid;
  auto list = u.m->Profiles();
  ASSERT_TRUE(list);
  // The new profile id must show up in the manager's serialised profile list.
  EXPECT_NE(manager::ToJson(*list).dump().find(pid), std::string::npos);
  // The upload was consumed.
  EXPECT_EQ(ErrorText(u.Finish(id, "again")), kExpired);

  // A gzip upload replaces that profile's content; as a job this time.
  std::string packed = quorlan::testing::Gzipped(kProfile + "# second\n");
  // The declared size is the compressed size, and `gzip` tells the server to decode the bytes at
  // finish.
  id = u.Begin(static_cast<int64_t>(packed.size()), "gzip");
  u.SendAll(id, packed);
  // Targeting pid replaces that profile's content; without wait the finish returns a job instead
  // of the result.
  Reply job = u.Finish(id, "Uploaded", pid, false);
  ASSERT_EQ(job.status, 200) << job.body.dump();
  EXPECT_EQ(job.body["job"], "profile_import");
  JobState state;
  // Polls for up to 30 s (1500 waits of 20 ms) for the profile_import job to report done.
  for (int i = 0; i < 1500 && !state.done; ++i) {
    auto jobs = u.srv->jobsSnapshot();
    if (auto it = jobs.find("profile_import"); it != jobs.end()) state = it->second;
    if (!state.done) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(state.done);
  EXPECT_EQ(state.error, "");
  // The job's result must name the same profile id, showing it replaced the old profile rather
  // than adding a new one.
  EXPECT_EQ(state.result["id"], pid);
}

TEST(Uploads, BeginRefusals) {
  UploadFixture u;
  // Each body must be refused with 400. The size limit applies to the declared size even for gzip,
  // and an empty `want` only requires a non-empty error from the JSON decoder.
  const struct {
    Json body;
    std::string want;
  } cases[] = {
      {{{"size", 0}, {"encoding", ""}}, "配置内容为空"},
      {{{"size", -5}}, "配置内容为空"},
      {{{"size", 10}, {"encoding", "br"}}, "不支持的上传编码 \"br\""},
      {{{"size", 9 << 20}}, "配置超过 8 MB，已拒绝"},
      {{{"size", (8 << 20) + 1}, {"encoding", "gzip"}}, "配置超过 8 MB，已拒绝"},
      {{{"size", "ten"}}, ""},  // the decoder's own message
  };
  for (const auto& c : cases) {
    Reply r = u.Post("/api/profiles/upload/begin", c.body.dump());
    EXPECT_EQ(r.status, 400) << c.body.dump();
    if (!c.want.empty()) {
      EXPECT_EQ(ErrorText(r), c.want) << c.body.dump();
    }
    EXPECT_FALSE(ErrorText(r).empty());
  }
  // 8 << 20 is 8388608 bytes, the largest size begin accepts.
  EXPECT_EQ(u.Begin(8 << 20).size(), 48u) << "exactly the limit is accepted";

  Reply get = u.Post("/api/profiles/upload/begin", "", "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, (Json{{"error", "method not allowed"}}));
  // Truncated JSON must still produce a non-empty error text.
  EXPECT_EQ(ErrorText(u.Post("/api/profiles/upload/begin", "{\"size\":")).empty(), false);
}

TEST(Uploads, ChunksOutOfOrderDuplicatedOversizedOrBeyondTheSize) {
  UploadFixture u;
  // Just over 200 KiB, so exactly two chunks: 131072 bytes, then the remainder.
  const std::string content = kProfile + std::string(200 << 10, '#') + "\n";
  const int64_t size = static_cast<int64_t>(content.size());
  std::string id = u.Begin(size);
  const std::string first = content.substr(0, 131072);

  ASSERT_EQ(u.Chunk(id, 0, first).status, 200);
  // Every refusal leaves the received count at 131072: a repeat of offset 0 and a skip to 262144
  // break the offset order, 131073 bytes is one over chunk_max, and the remainder plus one byte
  // overruns the declared size.
  const struct {
    const char* label;
    int64_t offset;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"duplicated", 0, first, "上传偏移不一致（已收到 131072 字节）"},
      {"out of order", 2 * 131072, "x", "上传偏移不一致（已收到 131072 字节）"},
      {"oversized", 131072, std::string(131073, '#'), "上传分片过大"},
      {"beyond the declared size", 131072, content.substr(131072) + "!", "上传数据超过声明的大小"},
  };
  for (const auto& c : cases) {
    Reply r = u.Chunk(id, c.offset, c.bytes);
    EXPECT_EQ(r.status, 400) << c.label;
    EXPECT_EQ(ErrorText(r), c.want) << c.label;
    EXPECT_EQ(r.body["received"], 131072) << c.label;
  }
  // `!!` is not valid base64 and is refused.
  Reply bad = u.Post("/api/profiles/upload/chunk", Json{{"upload_id", id}, {"offset", 131072}, {"data", "!!"}}.dump());
  EXPECT_EQ(bad.status, 400);

  // A missing last chunk: finish says how much arrived and keeps the upload.
  Reply early = u.Finish(id, "late");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(ErrorText(early), "上传不完整（已收到 131072 / " + std::to_string(size) + " 字节）");
  EXPECT_EQ(early.body["received"], 131072);
  ASSERT_EQ(u.Chunk(id, 131072, content.substr(131072)).status, 200);
  Reply done = u.Finish(id, "late");
  EXPECT_EQ(done.status, 200) << done.body.dump();

  // A chunk body above the endpoint's 256 KiB.
  id = u.Begin(size);
  // 200 KiB of raw data grows to about 273000 base64 characters, above the chunk endpoint's 256
  // KiB body limit, so the request is refused as too large before any offset checks.
  Reply huge = u.Post("/api/profiles/upload/chunk",
                      Json{{"upload_id", id}, {"offset", 0}, {"data", Base64Encode(std::string(200 << 10, 'x'))}}.dump());
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(ErrorText(huge), "请求过大");
}

TEST(Uploads, SecondUploadReplacesTheFirst) {
  UploadFixture u;
  std::string first = u.Begin(static_cast<int64_t>(kProfile.size()));
  std::string second = u.Begin(static_cast<int64_t>(kProfile.size()));
  ASSERT_NE(first, second);
  // The first id was replaced by the second begin; its refusal carries no `received` field, unlike
  // the offset errors.
  Reply late = u.Chunk(first, 0, kProfile);
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(ErrorText(late), kExpired);
  EXPECT_FALSE(late.body.contains("received"));
  u.SendAll(second, kProfile);
  EXPECT_EQ(u.Finish(second, "second").status, 200);
  EXPECT_EQ(ErrorText(u.Finish(first, "first")), kExpired);
}

TEST(Uploads, GzipThatIsBrokenOrExpandsBeyondTheLimit) {
  UploadFixture u;
  // Declared as gzip but not decodable, so the finish reports corrupt compressed data.
  const std::string broken = "\x1f\x8b\x08\x00not really gzip at all";
  std::string id = u.Begin(static_cast<int64_t>(broken.size()), "gzip");
  u.SendAll(id, broken);
  Reply r = u.Finish(id, "broken");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(ErrorText(r).starts_with("上传的压缩数据损坏：")) << ErrorText(r);

  std::string cut = quorlan::testing::Gzipped(kProfile);
  // A gzip stream ends with an 8-byte trailer, so cutting 6 bytes truncates the stream, and the
  // decoder reports an unexpected EOF.
  cut.resize(cut.size() - 6);
  id = u.Begin(static_cast<int64_t>(cut.size()), "gzip");
  u.SendAll(id, cut);
  EXPECT_EQ(ErrorText(u.Finish(id, "cut")), "上传的压缩数据损坏：unexpected EOF");

  // Small on the wire, more than 8 MiB once decoded.
  const std::string bomb = quorlan::testing::Gzipped(kProfile + std::string(8 << 20, '#'));
  ASSERT_LT(bomb.size(), 131072u);
  id = u.Begin(static_cast<int64_t>(bomb.size()), "gzip");
  u.SendAll(id, bomb);
  r = u.Finish(id, "bomb");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r), "配置超过 8 MB，已拒绝");
  auto list = u.m->Profiles();
  ASSERT_TRUE(list);
  EXPECT_EQ(manager::ToJson(*list).dump().find("bomb"), std::string::npos) << "nothing was stored";
}

TEST(Uploads, FinishTargetsAndSignedOutCallers) {
  {
    UploadFixture u;
    std::string id = u.Begin(static_cast<int64_t>(kProfile.size()));
    u.SendAll(id, kProfile);
    // Each malformed target is answered as an unknown profile, and none of these refusals consumes
    // the upload.
    for (const char* target : {"../p1234567", "p1234567", "p12345678a", "P12345678", "p1234567g", "x"}) {
      Reply r = u.Finish(id, "t", target);
      EXPECT_EQ(r.status, 400) << target;
      EXPECT_EQ(ErrorText(r), "配置不存在") << target;
    }
    EXPECT_EQ(u.Finish(id, "t").status, 200) << "the upload stayed after the refusals";
  }
  // Without saved credentials, begin is refused before any upload slot is taken.
  UploadFixture out({}, false);
  Reply r = out.Post("/api/profiles/upload/begin", Json{{"size", 10}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r), "请先登录 Quorlan 账号");
}

TEST(Uploads, FinishWhileAnImportRunsKeepsTheUpload) {
  UploadFixture u;
  // An import that holds the job name until released.
  std::atomic<bool> release{false};
  // The job holds the `profile_import` name until `release` is set or its context ends, for
  // example when the destructor stops jobs.
  ASSERT_TRUE(u.srv->startJob("profile_import", 30s, [&](const ContextPtr& ctx) -> Result<Json> {
    while (!release && !ctx->Done()) std::this_thread::sleep_for(5ms);
    return Json();
  }));
  std::string id = u.Begin(static_cast<int64_t>(kProfile.size()));
  u.SendAll(id, kProfile);
  // While the job name is taken, a finish without wait reports `already_running` and leaves the
  // upload in the slot.
  Reply busy = u.Finish(id, "queued", "", false);
  EXPECT_EQ(busy.status, 200);
  EXPECT_EQ(busy.body["already_running"], true) << busy.body.dump();
  release = true;
  // After the release, the same id still finishes, so the busy reply had not consumed it.
  Reply later = u.Finish(id, "queued");
  EXPECT_EQ(later.status, 200) << later.body.dump();
  EXPECT_EQ(later.body["name"], "queued");
}

TEST(Uploads, IdleUploadsExpire) {
  // The clock moves by hand: 599 s idle is alive, 600 s is not.
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  SlotTimes manual;
  manual.now = [offset] { return Clock::now() + std::chrono::seconds(offset->load()); };
  {
    UploadFixture u(manual);
    // The declared size is twice the first chunk, so the upload stays incomplete and open after
    // that chunk.
    std::string id = u.Begin(static_cast<int64_t>(kProfile.size()) * 2);
    *offset = 599;
    EXPECT_EQ(u.Chunk(id, 0, kProfile).status, 200);
    *offset = 599 + 600;
    Reply r = u.Chunk(id, static_cast<int64_t>(kProfile.size()), kProfile);
    EXPECT_EQ(ErrorText(r), kExpired);
  }

  // Abandoned: the timer drops the buffer and logs it once; an upload that
  // keeps sending outlives its first timer.
  SlotTimes quick;
  quick.idle = 400ms;
  // The timer fires just after the idle limit, so a timer that finds the upload still fresh must
  // not drop it.
  quick.timer = 401ms;
  UploadFixture u(quick);
  auto abandoned = [] {
    int n = 0;
    for (const auto& line : logx::Recent()) n += line.find("profile upload abandoned; buffer dropped") != std::string::npos;
    return n;
  };
  const int before = abandoned();
  const std::string content = kProfile + "#" + std::string(400, '-') + "\n";
  // The content length must divide by four so the four equal quarters cover it exactly.
  ASSERT_EQ(content.size() % 4, 0u);
  const size_t quarter = content.size() / 4;
  std::string busy = u.Begin(static_cast<int64_t>(content.size()));
  // A chunk every 200 ms stays within the 400 ms idle limit, while the whole upload (about 800 ms)
  // outlives the first timer; no abandoned log line may appear.
  for (size_t i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(u.Chunk(busy, static_cast<int64_t>(quarter * i), content.substr(quarter * i, quarter)).status, 200) << i;
  }
  Reply done = u.Finish(busy, "busy");
  EXPECT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(abandoned(), before);

  std::string idle = u.Begin(static_cast<int64_t>(kProfile.size()));
  // The idle upload gets no chunks; this waits up to 3 s for the timer's single log line.
  for (int i = 0; i < 300 && abandoned() == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(abandoned(), before + 1);
  // Half a second later, later timers must not have logged again.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(abandoned(), before + 1) << "logged once";
  EXPECT_EQ(ErrorText(u.Chunk(idle, 0, kProfile)), kExpired);
}

// An override text may come through the upload slot: a gzip upload expands
// to 4 MiB at most whatever the profile limit, an upload is consumed by the
// check that takes it, and an unknown id gets the upload's own text.
TEST(Uploads, OverrideTextsThroughTheSlot) {
  UploadFixture u;
  const std::string gone = "上传会话已失效（超时或已被新的上传替换），请重新上传";
  // Each check posts the override with its text taken from the upload slot and waits for the
  // result.
  auto check = [&](const std::string& id) {
    return u.Post("/api/override/check?wait=1", Json{{"id", "quorlan"}, {"upload_id", id}}.dump());
  };
  // An id the slot never held gets the upload's own expired text.
  EXPECT_EQ(ErrorText(check("feedbeef")), gone);

  // This decodes to 5 MiB: refused by the 4 MiB override limit although it is under the 8 MiB
  // profile limit.
  const std::string big = quorlan::testing::Gzipped("rules:\n" + std::string(5 << 20, '#'));
  std::string id = u.Begin(static_cast<int64_t>(big.size()), "gzip");
  u.SendAll(id, big);
  Reply r = check(id);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r), "配置超过 4 MB，已拒绝");
  // Unlike a refused profile finish, a refused override check consumes the upload.
  EXPECT_EQ(ErrorText(check(id)), gone) << "the upload was consumed";

  const std::string text = "rules:\n  - MATCH,DIRECT\n";
  id = u.Begin(static_cast<int64_t>(text.size()));
  u.SendAll(id, text);
  r = check(id);
  EXPECT_NE(ErrorText(r), gone) << r.body.dump();
  // The error must contain none of the text shared by the upload errors, showing the uploaded text
  // went on to the manager's check.
  EXPECT_EQ(ErrorText(r).find("上传"), std::string::npos) << "the text reached the manager: " << r.body.dump();
  EXPECT_EQ(ErrorText(check(id)), gone);

  // Giving both `text` and `upload_id` is refused.
  r = u.Post("/api/override/check?wait=1", Json{{"id", "quorlan"}, {"text", "x"}, {"upload_id", "ab"}}.dump());
  EXPECT_EQ(ErrorText(r), "覆写内容请用 text 或 upload_id 二选一提交");
}

// ---- override downloads

const std::string kDownloadGone = "下载会话已失效，请重新打开";

// Reads of one download in turn, the clock moved by hand: a refused read
// (another token, a negative offset) keeps the download and counts as a
// use; the chunk that reaches the end consumes it; an offset past the end
// reads as the end; a download idle for more than 600 s is gone.
TEST(OverrideDownloads, RefusedReadsKeepTheDownload) {
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  SlotTimes manual;
  manual.now = [clock] { return Clock::now() + std::chrono::seconds(clock->load()); };
  UploadFixture u(manual);
  // The text is longer than one kOverrideChunk, so reading it takes two reads: a full chunk at
  // offset 0, then the short remainder at offset chunk, which ends the download.
  const std::string text = "rules:\n  - MATCH,DIRECT\n#" + std::string(kOverrideChunk, '-') + "\n";
  // Stored as the saved override for `quorlan`, which `source: saved` opens as a download.
  ASSERT_TRUE(u.f.st->SaveOverride("quorlan", false, text, 1));
  const int64_t size = static_cast<int64_t>(text.size());
  const int64_t chunk = static_cast<int64_t>(kOverrideChunk);

  std::string token;
  // One row per read: whether to open a new download first, which token to use, the offset, the
  // clock value, and the expected error or reply.
  struct Read {
    bool open;  // a new download first
    std::string token;  // "" the pending one
    int64_t offset;
    int64_t clock;  // seconds
    std::string error;  // "" read
    int64_t at;  // offset in the reply
    bool done;
  } reads[] = {
      {true, "", -1, 0, "下载偏移无效", 0, false},
      {false, std::string(48, 'f'), 0, 0, kDownloadGone, 0, false},
      {false, "", -1, 599, "下载偏移无效", 0, false},  // a use: idle from here
      {false, "", 0, 1198, "", 0, false},
      {false, "", -chunk, 1198, "下载偏移无效", 0, false},
      {false, "", chunk, 1198, "", chunk, true},
      {false, "", 0, 1198, kDownloadGone, 0, false},  // consumed
      {true, "", int64_t{1} << 40, 1198, "", size, true},
      {true, "", 0, 1198 + 601, kDownloadGone, 0, false},
  };
  // Traced through the rows: the refused read at 599 s counts as a use, so the read at 1198 s, 599
  // s later, still works; the read at offset chunk ends and consumes the download; an offset of
  // 2^40 reads as the end; the last download is opened at 1198 s and read at 1799 s, 601 s idle.
  for (size_t i = 0; i < std::size(reads); ++i) {
    const Read& r = reads[i];
    SCOPED_TRACE(i);
    if (r.open) {
      Reply opened = u.Post("/api/override/open", Json{{"id", "quorlan"}, {"source", "saved"}}.dump());
      ASSERT_EQ(opened.status, 200) << opened.body.dump();
      EXPECT_EQ(opened.body["size"], size);
      token = opened.body.value("token", "");
    }
    *clock = r.clock;
    Reply got = u.Post("/api/override/read", Json{{"token", r.token.empty() ? token : r.token}, {"offset", r.offset}}.dump());
    if (!r.error.empty()) {
      EXPECT_EQ(got.status, 400);
      EXPECT_EQ(ErrorText(got), r.error);
      continue;
    }
    ASSERT_EQ(got.status, 200) << got.body.dump();
    EXPECT_EQ(got.body["offset"], r.at);
    EXPECT_EQ(got.body["size"], size);
    EXPECT_EQ(got.body["done"], r.done);
    auto data = Base64Decode(got.body.value("data", ""));
    ASSERT_TRUE(data);
    // At offset `size` the substring is empty, matching the empty data returned for a read past
    // the end.
    EXPECT_EQ(*data, text.substr(static_cast<size_t>(r.at), static_cast<size_t>(chunk)));
  }
}

// A download nobody comes back for is freed by its timer; one still being
// read outlives its first timer.
TEST(OverrideDownloads, AbandonedDownloadIsFreedByItsTimer) {
  SlotTimes quick;
  quick.idle = 1s;
  // The timer fires just after the 1 s idle limit, so each timer finds either a recent read or a
  // lapsed download.
  quick.timer = 1001ms;
  OverrideDownloads downloads(quick);
  const std::string token = downloads.Open(std::string(3 * kOverrideChunk, 'x'));
  // Reads 600 ms apart keep the download alive past its first timer, about 1.2 s in.
  for (size_t i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(600ms);
    auto read = downloads.Read(token, static_cast<int64_t>(i * kOverrideChunk));
    ASSERT_TRUE(read) << read.error().what();
  }
  EXPECT_TRUE(downloads.Pending()) << "read within its idle time";
  // Waits up to 5 s for a later timer to free the now idle download.
  for (int i = 0; i < 500 && downloads.Pending(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(downloads.Pending()) << "still held after 5 s idle";
  auto late = downloads.Read(token, static_cast<int64_t>(2 * kOverrideChunk));
  ASSERT_FALSE(late);
  // A read after the timer freed the download gets the download-gone text.
  EXPECT_EQ(late.error().what(), kDownloadGone);
}

}  // namespace
}  // namespace quorlan::httpapi
