// Downloads checked against the signed manifest's listing.

#include "selfupdate/fetch.h"
#include "selfupdate/signature.h"

namespace quorlan::selfupdate::detail {

Result<Artefact> Listed(const Manifest& manifest, const std::string& name, int64_t limit) {
  auto it = manifest.Files.find(name);
  if (it == manifest.Files.end()) return Fail("the release manifest does not list {}", name);
  // The listed size is checked against the caller's limit before any request is made.
  if (it->second.Size > limit) {
    return Fail("{}: the release manifest lists {} bytes, more than {}", name, it->second.Size, limit);
  }
  return it->second;
}

Result<Got> GetListed(const ContextPtr& ctx, const std::string& url, const std::string& name, const Artefact& entry,
                      const BodySink& sink, bool shortIsResult) {
  Sha256 digest;
  // maxBytes is the listed size, so Get stops any longer body, and the digest sees exactly the
  // chunks the sink sees.
  auto got = Get(ctx, url, entry.Size, [&](std::string_view chunk) {
    digest.Update(chunk);
    return sink(chunk);
  }, shortIsResult);
  if (!got || got->status != 200) return got;
  // A reply cut before its announced length is returned without size or hash checks.
  if (got->announced >= 0 && got->received != got->announced) return got;  // cut short: the caller says so
  if (got->received != entry.Size) {
    return Fail("{}: {} bytes instead of the {} the release manifest lists", name, got->received, entry.Size);
  }
  // Compared as text, so the listing must use the same lowercase hex that HexDigest writes.
  if (digest.HexDigest() != entry.SHA256) return Fail("{}: SHA-256 does not match the release manifest", name);
  return got;
}

}  // namespace quorlan::selfupdate::detail
