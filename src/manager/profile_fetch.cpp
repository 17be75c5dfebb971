// The production profile download and link check, until the profile
// download client of the apiclient package takes their place: a plain
// guarded GET with the size limit, and the http/https link rule.
#include "apiclient/download.h"
#include "apiclient/http.h"
#include "manager/profiles.h"

namespace quorlan::apiclient {

Result<void> ValidProfileURL(const std::string& link) {
  if (link.size() > 2048) return Fail("订阅链接无效：长度超过 {} 个字符", 2048);
  const std::string lower = [&] {
    std::string s = link.substr(0, 8);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  if ((!lower.starts_with("http://") && !lower.starts_with("https://")) || manager::linkHost(link).empty()) {
    return Fail("订阅链接无效：只支持 http/https 链接");
  }
  return {};
}

}  // namespace quorlan::apiclient

namespace quorlan::manager {

Result<FetchedProfile> FetchProfile(const ContextPtr& ctx, const ProfileFetchRequest& req) {
  if (auto ok = apiclient::ValidProfileURL(req.url); !ok) return Fail(ok.error());
  apiclient::TransportOptions opts;
  opts.useDoH = req.useDoH;
  opts.maxRedirects = 5;
  opts.maxIdle = 0;
  apiclient::Transport transport(opts);
  const int64_t limit = req.maxBody > 0 && req.maxBody < kProfileBytes ? req.maxBody : kProfileBytes;
  auto fetched = apiclient::fetchBody(ctx, transport, req.url, req.ua.empty() ? "clash.meta" : req.ua, limit);
  if (!fetched) return Fail(fetched.error());
  FetchedProfile out;
  out.content = std::move(fetched->body);
  if (auto header = fetched->headers.Get("subscription-userinfo"); !header.empty()) {
    out.info = apiclient::ParseUserInfoHeader(header);
  }
  return out;
}

}  // namespace quorlan::manager
