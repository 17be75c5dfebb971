// A release storage on loopback: an HTTPS server with a throw-away CA that
// the process trusts through the endpoints record, serving whatever files
// a test puts under the release base; each file may misbehave. Its
// manifest is signed with a throw-away release key that the endpoints
// record names, and lists every file served, as a real release does.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "endpoints/endpoints.h"
#include "fakes/http_fake.h"
#include "fakes/test_ca.h"
#include "selfupdate/signature.h"
#include "support/signing_key.h"

namespace quorlan::testing {

class ReleaseStorage {
 public:
  static constexpr const char* kPrefix = "/openwrt/latest";

  ReleaseStorage() : server_([this](const fakes::HttpRequest& req) { return answer(req); }, &ca_) {
    endpoints::Endpoints e = endpoints::BuiltIn();
    e.releaseBase = Base();
    e.caFile = ca_.CAFile();
    e.releaseKeyPEM = key_.PublicPEM();
    endpoints::Set(e);
  }
  ~ReleaseStorage() { endpoints::Reset(); }
  ReleaseStorage(const ReleaseStorage&) = delete;
  ReleaseStorage& operator=(const ReleaseStorage&) = delete;

  std::string Base() const { return server_.Base() + kPrefix; }
  const fakes::TestCA& CA() const { return ca_; }
  const SigningKey& Key() const { return key_; }

  // Serves version.json with the manifest's `fields` (a JSON object's text)
  // plus "files", the listing of every file served now or later (unless
  // `fields` brings its own), and its signature as version.json.sig.
  void Publish(const std::string& fields) {
    std::lock_guard lock(mu_);
    fields_ = nlohmann::json::parse(fields);
    publishLocked();
  }
  // Signs the manifest with `key` from now on (nullptr: no signature file).
  void SignWith(const SigningKey* key) {
    std::lock_guard lock(mu_);
    signer_ = key;
    publishLocked();
  }

  // Serves `body` at <base>/<name> (200, or as `reply` says) and lists it
  // in the manifest. version.json and its signature go out as given.
  void Put(const std::string& name, std::string body, const std::string& type = "application/octet-stream") {
    Set(name, fakes::Reply::Make(200, std::move(body), type));
  }
  void Set(const std::string& name, fakes::Reply reply) {
    std::lock_guard lock(mu_);
    if (!isManifest(name)) listed_[name] = {{"sha256", selfupdate::Sha256Hex(reply.body)}, {"size", reply.body.size()}};
    files_[path(name)] = std::move(reply);
    if (!isManifest(name)) publishLocked();
  }
  // Serves at <base>/<name> other bytes (or another reply) than the
  // manifest lists: a file swapped on the storage.
  void Swap(const std::string& name, std::string body) {
    Swap(name, fakes::Reply::Make(200, std::move(body), "application/octet-stream"));
  }
  void Swap(const std::string& name, fakes::Reply reply) {
    std::lock_guard lock(mu_);
    files_[path(name)] = std::move(reply);
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    files_.erase(path(name));
    if (!isManifest(name)) {
      listed_.erase(name);
      publishLocked();
    }
  }
  // Paths requested, in order.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.path);
    return out;
  }
  fakes::HttpFake& Server() { return server_; }

 private:
  static bool isManifest(const std::string& name) { return name == "version.json" || name == "version.json.sig"; }
  static std::string path(const std::string& name) { return std::string(kPrefix) + "/" + name; }

  void publishLocked() {
    if (!fields_) return;
    nlohmann::json doc = *fields_;
    if (!doc.contains("files")) doc["files"] = listed_;
    const std::string text = doc.dump();
    files_[path("version.json")] = fakes::Reply::Make(200, text, "application/json");
    if (signer_ == nullptr) {
      files_.erase(path("version.json.sig"));
    } else {
      files_[path("version.json.sig")] = fakes::Reply::Make(200, signer_->Sign(text), "application/octet-stream");
    }
  }

  fakes::Reply answer(const fakes::HttpRequest& req) {
    std::lock_guard lock(mu_);
    auto it = files_.find(req.path);
    if (it == files_.end()) return fakes::Reply::Html(404, "<html>not found</html>");
    return it->second;
  }

  fakes::TestCA ca_;
  SigningKey key_;
  mutable std::mutex mu_;
  const SigningKey* signer_ = &key_;
  std::optional<nlohmann::json> fields_;
  nlohmann::json listed_ = nlohmann::json::object();
  std::map<std::string, fakes::Reply> files_;
  fakes::HttpFake server_;
};

}  // namespace quorlan::testing
