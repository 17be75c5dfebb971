#include "apiclient/profile.h"

#include "apiclient/download.h"
#include "endpoints/endpoints.h"
#include "httpclient/url.h"
#include "mihomo/mihomo.h"

namespace quorlan::apiclient {

namespace {

constexpr const char* kDefaultProfileUA = "clash.meta";

// "http://127.0.0.1:7890" (or a bare "host:port") as the "host:port" dialled.
std::string proxyHostPort(std::string_view proxy) {
  if (proxy.starts_with("http://")) proxy.remove_prefix(7);
  while (proxy.ends_with("/")) proxy.remove_suffix(1);
  return std::string(proxy);
}

// The authority part of a link ("user:pw@host:port"), empty when the link
// has none.
std::string_view authorityOf(std::string_view link) {
  size_t start = link.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = link.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

Client NewProfileClient(bool useDoH, const std::string& proxy) {
  TransportOptions opts;
  opts.useDoH = useDoH;
  opts.caFile = endpoints::CAFile();
  opts.maxIdle = 0;
  opts.noReuse = true;
  opts.maxRedirects = -1;  // the redirect policy decides
  opts.checkRedirect = profileCheckRedirect;
  // Through the core the core resolves and connects: the redirect policy
  // then sees target names only, never the addresses they lead to.
  if (!proxy.empty()) opts.proxy = proxyHostPort(proxy);
  return Client(domains::Config{}, std::move(opts));
}

Result<void> ValidProfileURL(std::string_view link) {
  if (link.size() > kProfileURLMax) return Fail("订阅链接无效：长度超过 {} 个字符", kProfileURLMax);
  // Credentials inside a link would be stored and shown with it, and the
  // transport never sends them: such links are refused, saying why.
  if (authorityOf(link).find('@') != std::string_view::npos) return Fail("订阅链接无效：链接中不支持用户名和密码");
  auto url = httpclient::ParseUrl(link);
  if (!url || url->host.empty()) return Fail("订阅链接无效：只支持 http/https 链接");
  return {};
}

std::optional<std::string> profileCheckRedirect(const RedirectHop& hop) {
  if (hop.followed >= kProfileRedirectMax) return "订阅链接重定向次数过多";
  if (hop.nextScheme != "http" && hop.nextScheme != "https") {
    return "订阅链接重定向到了不支持的地址（只支持 http/https）";
  }
  // A host counts as local by its name or by the address it led to: a
  // public-looking name may resolve to 127.0.0.1, and a user's own link may
  // name this host by a name that does (the host name on 127.0.1.1).
  const bool toLocal = isLocalHost(hop.nextHost) || isLocalHost(hop.nextAddress);
  const bool fromLocal = isLocalHost(hop.firstHost) || isLocalHost(hop.firstAddress);
  if (toLocal && !fromLocal) return "订阅链接重定向到了本机地址，已拒绝";
  return std::nullopt;
}

Error profileFetchErr(const Error& err, int64_t limit) {
  if (const auto* status = As<statusError>(err)) {
    std::string reason = shortReason(status->snippet);
    std::string text = fmt::format("订阅链接返回 HTTP {}", status->code);
    if (!reason.empty()) text += "：" + reason;
    return Error::WithCause(std::move(text), err);
  }
  if (As<tooLargeError>(err) != nullptr) {
    return Error::WithCause(fmt::format("配置超过 {}，已拒绝", sizeLabel(limit)), err);
  }
  return err;
}

Result<ProfileDownload> Client::DownloadProfile(const ContextPtr& ctx, const std::string& link,
                                                const std::string& userAgent) const {
  if (auto ok = ValidProfileURL(link); !ok) return Fail(ok.error());
  const int64_t limit = maxBody > 0 && maxBody < kProfileLimit ? maxBody : kProfileLimit;
  FetchTimers timers{timers_.noResponse, timers_.stall};
  auto fetched =
      fetchBody(ctx, *transport_, link, userAgent.empty() ? kDefaultProfileUA : userAgent, limit, timers);
  if (!fetched) return Fail(profileFetchErr(fetched.error(), limit));
  if (auto ok = mihomo::CheckProfile(fetched->body); !ok) {
    if (Is(ok.error(), mihomo::ErrSubscriptionYAML)) {
      return Fail(Error::WithCause(fmt::format("配置内容不完整或格式错误：{}", ok.error().what()), ok.error()));
    }
    return Fail(ok.error());
  }
  ProfileDownload out;
  out.meta.UserInfo = ParseUserInfoHeader(fetched->headers.Get("subscription-userinfo"));
  out.meta.Filename = dispositionFilename(fetched->headers.Get("Content-Disposition"));
  out.content = std::move(fetched->body);
  return out;
}

}  // namespace quorlan::apiclient
