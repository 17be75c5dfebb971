// The HTTP requests of the report and the exit-address check.
#include "endpoints/endpoints.h"
#include "logx/log.h"
#include "manager/diagnose/diagnose.h"

namespace quorlan::manager::diag {

std::unique_ptr<apiclient::Transport> newClient(const std::string& proxy, bool keepAlive) {
  apiclient::TransportOptions options;
  options.connectTimeout = kRequestLimit;
  options.caFile = endpoints::CAFile();
  options.noReuse = !keepAlive;
  if (!proxy.empty()) options.proxy = proxy;
  return std::make_unique<apiclient::Transport>(std::move(options));
}

apiclient::Response get(const ContextPtr& ctx, const apiclient::Transport& client, const std::string& url) {
  apiclient::Request req;
  req.url = url;
  req.headers = {"User-Agent: curl/8"};
  req.limit = kAnswerLimit;
  req.timeout = kRequestLimit;
  // The request's own timers end the context they are given.
  return client.Do(Context::WithCancel(ctx), req);
}

std::string requestError(const apiclient::Response& r) {
  return logx::Redact(r.error ? r.error->what() : std::string("no response"));
}

}  // namespace quorlan::manager::diag
