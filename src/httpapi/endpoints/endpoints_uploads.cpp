// Uploads of profile files: /api/profiles/upload/begin, /chunk and /finish.
// A page sends the file as Base64 chunks of at most 128 KiB into the upload
// slot; finish turns the bytes into a profile in the job "profile_import".
#include <memory>

#include "base/base64.h"
#include "httpapi/endpoints/endpoints.h"
#include "httpapi/endpoints/uploads.h"

namespace quorlan::httpapi {

using namespace std::chrono_literals;

namespace {

// The same name is passed to startJob and replyJob, so the page polls the job under the name it
// was started with.
const char* const kImportJob = "profile_import";
// Both the waiting path and the job path of finish run the import under this one limit.
constexpr Clock::duration kImportLimit = 120s;


}  // namespace

// Stores the bytes through ImportProfileData and builds the reply with createdProfile. A storage
// failure passes its error through unchanged.
Result<Json> importUpload(manager::Manager& m, const std::string& name, std::string content,
                          const std::string& targetID, bool activate) {
  auto stored = m.ImportProfileData(name, std::move(content), targetID, activate);
  if (!stored) return Fail(stored.error());
  return createdProfile(m, *stored);
}

// Replies 400 with the refusal's error. "received" is added only when the refusal carries a count,
// which the page can use as the offset to resume from.
void refuseUpload(Response& res, const UploadRefusal& refusal) {
  Json out = errObj(refusal.err);
  if (refusal.received) out["received"] = *refusal.received;
  writeJSON(res, 400, out);
}

// Builds a fresh slot from `times`. Every handler captures the shared_ptr, so the slot lives as
// long as any bound handler.
Result<void> registerUploadEndpoints(Server& srv, manager::Manager& m, SlotTimes times) {
  return registerUploadEndpoints(srv, m, std::make_shared<UploadSlot>(std::move(times)));
}

Result<void> registerUploadEndpoints(Server& srv, manager::Manager& m, std::shared_ptr<UploadSlot> slot) {
  std::vector<std::pair<const char*, Handler>> routes = {
      {"/api/profiles/upload/begin",
       [&m, slot](Request& req, Response& res) {
         // When profileReq returns nothing it has already written the error reply, so the handler
         // only returns.
         auto body = profileReq(req, res, m);
         if (!body) return;
         int64_t size = 0;
         std::string encoding;
         if (auto ok = JsonFields(*body).Get("size", size).Get("encoding", encoding).Done(); !ok) {
           return writeJSON(res, 400, errObj(ok.error()));
         }
         // begin replaces any pending upload. The reply tells the page the largest chunk, 128 KiB
         // of decoded bytes.
         auto id = slot->begin(size, encoding, m.maxProfileBytes());
         if (!id) return writeJSON(res, 400, errObj(id.error()));
         writeJSON(res, 200, Json{{"upload_id", *id}, {"chunk_max", kUploadChunkMax}});
       }},
      {"/api/profiles/upload/chunk",
       [&m, slot](Request& req, Response& res) {
         auto body = profileReq(req, res, m);
         if (!body) return;
         std::string id, data;
         int64_t offset = 0;
         if (auto ok = JsonFields(*body).Get("upload_id", id).Get("offset", offset).Get("data", data).Done(); !ok) {
           return writeJSON(res, 400, errObj(ok.error()));
         }
         // Offsets and sizes count decoded bytes, not Base64 text. For example, a first chunk of
         // 131072 decoded bytes answers received 131072, and the next chunk must use offset
         // 131072.
         auto bytes = Base64Decode(data);
         if (!bytes) return writeJSON(res, 400, errObj("illegal base64 data in field \"data\""));
         auto received = slot->chunk(id, offset, *bytes);
         if (!received) return refuseUpload(res, received.error());
         writeJSON(res, 200, Json{{"received", *received}});
       }},
      {"/api/profiles/upload/finish",
       [&srv, &m, slot](Request& req, Response& res) {
         auto body = profileReq(req, res, m);
         if (!body) return;
         std::string uploadID, name, target;
         bool activate = false;
         if (auto ok = JsonFields(*body)
                           .Get("upload_id", uploadID)
                           .Get("name", name)
                           .Get("id", target)
                           .Get("activate", activate)
                           .Done();
             !ok) {
           return writeJSON(res, 400, errObj(ok.error()));
         }
         // An empty id skips the check. A bad id is refused before takeUpload, so the upload stays
         // in the slot for a corrected finish.
         if (!target.empty() && !validTarget(target)) return writeJSON(res, 400, errObj("配置不存在"));
         // A successful take empties the slot. From here on, this request alone holds the upload.
         auto taken = slot->takeUpload(uploadID);
         if (!taken) return refuseUpload(res, taken.error());
         // The work lambda and the restore path below share this one session through the
         // shared_ptr.
         auto session = std::make_shared<uploadSession>(std::move(*taken));
         const int64_t limit = m.maxProfileBytes();
         // name, target and activate are copied in because the job may run after the handler has
         // returned. Only the manager is held by reference.
         JobWork work = [&m, session, limit, name, target, activate](const ContextPtr&) -> Result<Json> {
           auto payload = uploadPayload(*session, limit);
           // The upload is consumed whatever the import makes of it.
           session->buf = std::string();
           if (!payload) return Fail(payload.error());
           return importUpload(m, name, std::move(*payload), target, activate);
         };
         if (wantWait(req)) {
           auto out = Server::runWait(req, kImportLimit, work);
           // A failed waiting import answers 400, where the update endpoints answer 502.
           if (!out) return writeJSON(res, 400, errObj(out.error()));
           return writeJSON(res, 200, *out);
         }
         // When the job does not start, the work never ran and buf is intact. The session goes
         // back into the slot (when it is still empty), so finish can be retried with the same
         // upload id.
         const bool started = srv.startJob(kImportJob, kImportLimit, work);
         if (!started) slot->restoreUpload(std::move(*session));
         Server::replyJob(res, kImportJob, started);
       }},
  };
  for (auto& [path, handler] : routes) {
    if (auto bound = srv.Bind(path, std::move(handler)); !bound) return bound;
  }
  return {};
}

}  // namespace quorlan::httpapi
