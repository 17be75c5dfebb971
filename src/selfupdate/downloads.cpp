// The manifest, the core, the package, the dashboard archive and single files.

#include <nlohmann/json.hpp>

#include "httpclient/gzip.h"
#include "selfupdate/fetch.h"
#include "selfupdate/files.h"
#include "selfupdate/selfupdate.h"

namespace quorlan::selfupdate {

using detail::Get;
using detail::OutFile;
using detail::ReleaseURL;

namespace {

std::string arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "armv7";
#elif defined(__mips__) && defined(__MIPSEL__)
  return "mipsle-softfloat";
#elif defined(__mips__)
  return "mips-softfloat";
#elif defined(__riscv)
  return "riscv64";
#else
  return "amd64";
#endif
}

std::string jsonText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

Result<void> writeTo(OutFile& file, std::string_view chunk) { return file.Write(chunk); }

}  // namespace

std::string CoreFileName(const std::string& version) {
  const std::string a = arch();
  return a == "amd64" ? "mihomo-linux-amd64-compatible-" + version + ".gz" : "mihomo-linux-" + a + "-" + version + ".gz";
}

std::string AgentFileName() { return "quorlan-agent-linux-" + arch(); }

Result<Manifest> ParseManifest(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail("version check: invalid JSON");
  if (!doc.is_object()) return Fail("version check: the manifest is not a JSON object");
  Manifest m;
  m.Version = jsonText(doc, "version");
  m.Mihomo = jsonText(doc, "mihomo_version");
  if (auto it = doc.find("openwrt"); it != doc.end() && it->is_object()) {
    m.OpenWrt.IPK = jsonText(*it, "ipk");
    m.OpenWrt.Mini = jsonText(*it, "mini");
  }
  return m;
}

Result<Manifest> FetchManifest(const ContextPtr& ctx) {
  std::string body;
  auto got = Get(ctx, ReleaseURL("version.json"), kManifestMax, [&](std::string_view chunk) -> Result<void> {
    body.append(chunk);
    return {};
  });
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail("version check: http {}", got->status);
  return ParseManifest(body);
}

Result<void> FetchCore(const ContextPtr& ctx, const std::string& version, const std::string& destination) {
  auto file = OutFile::Create(destination, 0755);
  if (!file) return Fail(file.error());
  httpclient::Inflater inflater;
  std::optional<Error> writeErr;
  int64_t written = 0;
  auto got = Get(ctx, ReleaseURL(CoreFileName(version)), kFileMax, [&](std::string_view chunk) -> Result<void> {
    bool stopped = false;
    auto fed = inflater.Feed(chunk, [&](std::string_view plain) {
      written += static_cast<int64_t>(plain.size());
      if (written > kCoreMax) {
        writeErr = Error(fmt::format("download core: larger than {} bytes decompressed", kCoreMax));
        return false;
      }
      if (auto ok = file->Write(plain); !ok) {
        writeErr = ok.error();
        return false;
      }
      return true;
    }, &stopped);
    if (writeErr) return Fail(*writeErr);
    return fed;
  });
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail("download core: http {}", got->status);
  if (!inflater.Finished()) return Fail("download core: the gzip stream ends early");
  if (auto closed = file->Close(); !closed) return closed;
  file->Keep();
  return {};
}

Result<void> FetchPackage(const ContextPtr& ctx, const std::string& destination, bool mini, const Manifest& manifest) {
  std::string url = mini ? manifest.OpenWrt.Mini : manifest.OpenWrt.IPK;
  if (url.empty()) url = ReleaseURL(mini ? "luci-app-quorlan-mini_all.ipk" : "luci-app-quorlan_all.ipk");
  std::string data;
  auto got = Get(ctx, url, kPackageMax, [&](std::string_view chunk) -> Result<void> {
    data.append(chunk);
    return {};
  });
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail("download package: http {}", got->status);
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b) {
    return Fail("downloaded package is not a gzip archive");
  }
  auto file = OutFile::Create(destination, 0644);
  if (!file) return Fail(file.error());
  if (auto ok = file->Write(data); !ok) return ok;
  if (auto ok = file->Close(); !ok) return ok;
  file->Keep();
  return {};
}

Result<void> DownloadDashboardTGZ(const ContextPtr& ctx, const std::string& destination) {
  if (auto made = detail::MakeDirs(detail::DirName(destination)); !made) return made;
  auto file = OutFile::Create(destination + ".new", 0644);
  if (!file) return Fail(file.error());
  auto got = Get(ctx, ReleaseURL("dashboard.tgz"), kDashboardMax,
                 [&](std::string_view chunk) { return writeTo(*file, chunk); });
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail("download dashboard: http {}", got->status);
  if (auto ok = file->Close(); !ok) return ok;
  if (auto ok = verifyDashboardTGZ(file->Path()); !ok) return ok;
  return file->RenameOver(destination);
}

Result<void> FetchFile(const ContextPtr& ctx, const std::string& relativePath, const std::string& destination) {
  if (auto made = detail::MakeDirs(detail::DirName(destination)); !made) return made;
  auto file = OutFile::CreateBeside(destination, 0644);
  if (!file) return Fail(file.error());
  auto got = Get(ctx, ReleaseURL(relativePath), kFileMax,
                 [&](std::string_view chunk) { return writeTo(*file, chunk); }, true);
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail("download {}: http {}", relativePath, got->status);
  if (got->announced >= 0 && got->received != got->announced) {
    return Fail("download {}: short body ({} of {} bytes)", relativePath, got->received, got->announced);
  }
  if (auto ok = file->Close(); !ok) return ok;
  return file->RenameOver(destination);
}

}  // namespace quorlan::selfupdate
