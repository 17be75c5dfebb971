// The production profile download: a fresh profile client per download, as
// the download client wants it.
#include "apiclient/profile.h"
#include "manager/profiles/profiles.h"

namespace quorlan::manager {

Result<FetchedProfile> FetchProfile(const ContextPtr& ctx, const ProfileFetchRequest& req) {
  apiclient::Client client = apiclient::NewProfileClient(req.useDoH, req.proxy);
  client.maxBody = req.maxBody;
  auto downloaded = client.DownloadProfile(ctx, req.url, req.ua);
  if (!downloaded) return Fail(downloaded.error());
  return FetchedProfile{std::move(downloaded->content), downloaded->meta.UserInfo, std::move(downloaded->meta.Filename)};
}

}  // namespace quorlan::manager
