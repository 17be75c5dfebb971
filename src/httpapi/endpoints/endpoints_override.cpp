// /api/override/*: a profile's override document read in chunks, checked,
// saved, reported and deleted. Every endpoint takes a JSON body of at most
// 64 KiB from a signed-in user; texts larger than that come through the
// upload slot.
#include "base/base64.h"
#include "httpapi/endpoints/endpoints.h"
#include "httpapi/endpoints/override_state.h"
#include "manager/overrides/overrides.h"
#include "store/store.h"

namespace quorlan::httpapi {

using namespace std::chrono_literals;

namespace {

// A gzip upload used for an override expands to at most this, whatever the
// install's profile limit.
constexpr int64_t kOverrideUploadLimit = 4 << 20;

constexpr const char* kNoProfile = "配置不存在";

// The preamble and a valid override id.
std::optional<std::pair<Json, std::string>> idReq(Request& req, Response& res, manager::Manager& m) {
  // profileReq has already written a 405 or 400 reply when it returns nothing. An id that fails
  // ValidOverrideID is answered with kNoProfile.
  auto body = profileReq(req, res, m);
  if (!body) return std::nullopt;
  std::string id;
  if (auto fields = JsonFields(*body).Get("id", id).Done(); !fields) {
    writeJSON(res, 400, errObj(fields.error()));
    return std::nullopt;
  }
  if (!store::ValidOverrideID(id)) {
    writeJSON(res, 400, errObj(kNoProfile));
    return std::nullopt;
  }
  return std::make_pair(std::move(*body), id);
}

Json checkResult(const manager::OverrideCheck& check) {
  // Every issue at kIssueError counts as an error and every other issue as a warning. For example,
  // 5 issues with 2 errors give errors 2 and warnings 3.
  int errors = 0;
  for (const auto& i : check.issues) errors += i.Level == mihomo::kIssueError;
  return Json{{"ok", check.ok},
              {"errors", errors},
              {"warnings", static_cast<int>(check.issues.size()) - errors},
              {"core_ok", check.coreOK}};
}

// One instance is shared by every override handler, so download tokens and kept reports survive
// from one request to the next.
struct OverrideEndpoints {
  OverrideEndpoints(Server& s, manager::Manager& mgr, std::shared_ptr<UploadSlot> up, SlotTimes downloadTimes)
      : srv(s), m(mgr), uploads(std::move(up)), downloads(std::move(downloadTimes)) {}
  Server& srv;
  manager::Manager& m;
  std::shared_ptr<UploadSlot> uploads;
  OverrideDownloads downloads;
  OverrideReports reports;

  // After a check or save: keep the report unless the manager failed for
  // a reason other than the text's own problems.
  void keepReport(const std::string& id, const Result<void>& outcome, const manager::OverrideCheck& check) {
    // A rejection of the text still keeps its report, so the user can read why. Any other failure
    // drops any report kept for that id.
    if (!outcome && !Is(outcome.error(), manager::ErrOverrideRejected)) {
      reports.Drop(id);
      return;
    }
    reports.Keep(id, manager::ToJson(check));
  }

  void info(Request& req, Response& res) {
    auto r = idReq(req, res, m);
    if (!r) return;
    auto info = m.OverrideInfo(r->second);
    if (!info) return writeJSON(res, 400, errObj(info.error()));
    writeJSON(res, 200, manager::ToJson(*info));
  }

  void open(Request& req, Response& res) {
    auto r = idReq(req, res, m);
    if (!r) return;
    std::string source;
    bool gzip = false;
    if (auto fields = JsonFields(r->first).Get("source", source).Get("gzip", gzip).Done(); !fields) {
      return writeJSON(res, 400, errObj(fields.error()));
    }
    auto text = m.OverrideText(r->second, source);
    if (!text) return writeJSON(res, 400, errObj(text.error()));
    std::string data = text->text;
    // With gzip, the token serves the compressed bytes. In that case size is the compressed
    // length, while bytes stays the length of the plain text.
    if (gzip) {
      auto packed = store::Gzip(data, 1);
      if (!packed) return writeJSON(res, 500, errObj(packed.error()));
      data = std::move(*packed);
    }
    const auto size = static_cast<int64_t>(data.size());
    // The returned token is what read later uses to fetch this data in chunks from offset onward.
    std::string token = downloads.Open(std::move(data));
    writeJSON(res, 200,
              Json{{"token", token},
                   {"size", size},
                   {"is_default", text->isDefault},
                   {"hidden", text->hidden},
                   {"bytes", static_cast<int64_t>(text->text.size())},
                   {"unreadable", text->unreadable}});
  }

  void read(Request& req, Response& res) {
    auto body = profileReq(req, res, m);
    if (!body) return;
    std::string token;
    int64_t offset = 0;
    if (auto fields = JsonFields(*body).Get("token", token).Get("offset", offset).Done(); !fields) {
      return writeJSON(res, 400, errObj(fields.error()));
    }
    auto chunk = downloads.Read(token, offset);
    if (!chunk) return writeJSON(res, 400, errObj(chunk.error()));
    // Chunk bytes are base64-encoded so that binary data such as gzip output fits in JSON.
    writeJSON(res, 200,
              Json{{"data", Base64Encode(chunk->data)}, {"offset", chunk->offset}, {"size", chunk->size}, {"done", chunk->done}});
  }

  // The text of a check or save: given inline, or a finished upload taken
  // from the slot, which the job turns into bytes.
  struct TextReq {
    std::string id;
    std::string text;
    bool enabled = false;
    std::shared_ptr<uploadSession> upload;

    // Every copy of this TextReq shares one upload session. The buffer is cleared even when
    // uploadPayload fails, so that session cannot be decoded a second time. The expanded payload
    // is capped at 4 << 20 bytes, that is 4194304.
    Result<std::string> bytes() const {
      if (!upload) return text;
      auto payload = uploadPayload(*upload, kOverrideUploadLimit);
      upload->buf = std::string();  // consumed whatever the job makes of it
      return payload;
    }
  };

  // Exactly one of `text` and `upload_id`.
  std::optional<TextReq> textReq(Request& req, Response& res) {
    auto r = idReq(req, res, m);
    if (!r) return std::nullopt;
    const Json& body = r->first;
    TextReq out;
    out.id = r->second;
    std::string uploadID;
    if (auto fields = JsonFields(body).Get("enabled", out.enabled).Get("upload_id", uploadID).Done(); !fields) {
      writeJSON(res, 400, errObj(fields.error()));
      return std::nullopt;
    }
    // text must be a string, null or absent. Any other JSON type is refused before the one-of
    // check.
    const bool hasText = body.contains("text") && body["text"].is_string();
    if (body.contains("text") && !body["text"].is_null() && !hasText) {
      writeJSON(res, 400, errObj("json: cannot unmarshal text"));
      return std::nullopt;
    }
    // Passing both text and upload_id makes both sides true, and passing neither makes both false.
    // Either case is refused.
    if (hasText == !uploadID.empty()) {
      writeJSON(res, 400, errObj("覆写内容请用 text 或 upload_id 二选一提交"));
      return std::nullopt;
    }
    if (hasText) {
      out.text = body["text"].get<std::string>();
      return out;
    }
    // takeUpload removes the upload from the slot. On failure, refuseUpload writes the reply.
    auto taken = uploads->takeUpload(uploadID);
    if (!taken) {
      refuseUpload(res, taken.error());
      return std::nullopt;
    }
    // The session is wrapped in a shared_ptr so the job and the restore callback hold the same
    // session.
    out.upload = std::make_shared<uploadSession>(std::move(*taken));
    return out;
  }

  // Runs a text job; a taken upload goes back into the slot when a job of
  // that name is already running.
  void textJob(Request& req, Response& res, const char* name, Clock::duration limit, const TextReq& t,
               std::function<Result<Json>(const std::string& text)> work) {
    // The same limit is passed for both durations, and job failures answer 400.
    srv.jobEndpoint(
        req, res, name, limit, limit, 400,
        [t, work = std::move(work)](const ContextPtr&) -> Result<Json> {
          auto text = t.bytes();
          if (!text) return Fail(text.error());
          return work(*text);
        },
        [this, upload = t.upload] {
          if (upload) uploads->restoreUpload(std::move(*upload));
        });
  }

  void check(Request& req, Response& res) {
    auto t = textReq(req, res);
    if (!t) return;
    textJob(req, res, "override_check", 120s, *t, [this, id = t->id](const std::string& text) -> Result<Json> {
      auto check = m.CheckOverride(id, text);
      if (!check) {
        // The check itself failed, so a default check is passed. A rejection keeps that empty
        // report, while any other error drops the old one.
        keepReport(id, Fail(check.error()), {});
        return Fail(check.error());
      }
      keepReport(id, {}, *check);
      return checkResult(*check);
    });
  }

  void save(Request& req, Response& res) {
    auto t = textReq(req, res);
    if (!t) return;
    textJob(req, res, "override_save", 180s, *t,
            [this, id = t->id, enabled = t->enabled](const std::string& text) -> Result<Json> {
              manager::OverrideCheck check;
              // SaveOverride fills check even when it fails, so a rejected save still leaves its
              // report behind.
              auto saved = m.SaveOverride(id, text, enabled, check);
              keepReport(id, saved, check);
              if (!saved) return Fail(saved.error());
              Json out = checkResult(check);
              out["saved"] = true;
              return out;
            });
  }

  void report(Request& req, Response& res) {
    auto r = idReq(req, res, m);
    if (!r) return;
    writeJSON(res, 200, reports.Get(r->second));
  }

  void remove(Request& req, Response& res) {
    auto r = idReq(req, res, m);
    if (!r) return;
    std::string id = r->second;
    // The kept report is dropped only after the delete succeeds.
    srv.jobEndpoint(req, res, "override_delete", 120s, 120s, 400, [this, id](const ContextPtr&) -> Result<Json> {
      if (auto deleted = m.DeleteOverride(id); !deleted) return Fail(deleted.error());
      reports.Drop(id);
      return Json{{"ok", true}};
    });
  }
};

}  // namespace

// Each bound lambda holds a copy of ep, which keeps the shared state alive as long as any handler
// exists. The member pointer then dispatches to the route's method.
Result<void> registerOverrideEndpoints(Server& srv, manager::Manager& m, std::shared_ptr<UploadSlot> uploads,
                                       SlotTimes downloadTimes) {
  // Lives as long as the handlers that share it.
  auto ep = std::make_shared<OverrideEndpoints>(srv, m, std::move(uploads), std::move(downloadTimes));
  using Method = void (OverrideEndpoints::*)(Request&, Response&);
  const std::pair<const char*, Method> routes[] = {
      {"/api/override/info", &OverrideEndpoints::info},     {"/api/override/open", &OverrideEndpoints::open},
      {"/api/override/read", &OverrideEndpoints::read},     {"/api/override/check", &OverrideEndpoints::check},
      {"/api/override/save", &OverrideEndpoints::save},     {"/api/override/report", &OverrideEndpoints::report},
      {"/api/override/delete", &OverrideEndpoints::remove},
  };
  for (auto [path, method] : routes) {
    auto bound = srv.Bind(path, [ep, method](Request& req, Response& res) { ((*ep).*method)(req, res); });
    if (!bound) return bound;
  }
  return {};
}

}  // namespace quorlan::httpapi
