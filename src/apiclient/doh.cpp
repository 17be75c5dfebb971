/*
 * Keeps one process-wide resolver function behind a mutex, by default defaultResolveDoH, which
 * asks each configured provider in turn through queryDoH. queryDoH dials the provider's IP
 * directly while addressing it by its SNI name in the URL. It sends a JSON-format query for A
 * records and keeps the type-1 answers whose data parses as an IP address. A reply of the wrong
 * shape is an error, while a null reply or one with no answers gives an empty list.
 */
#include "apiclient/doh.h"

#include <arpa/inet.h>

#include <mutex>

#include "apiclient/http.h"
#include "base/json.h"
#include "logx/log.h"

namespace quorlan::apiclient {

namespace {

// Replies are cut at 64 KiB.
constexpr size_t kMaxReply = 64 * 1024;

// Function-local statics are created on first use. The resolver is read and replaced only while
// this mutex is held.
std::mutex& resolverMu() {
  static std::mutex m;
  return m;
}

ResolveFunc& resolver() {
  static ResolveFunc fn = defaultResolveDoH;
  return fn;
}

bool isIP(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Unreserved characters stay as they are; every other byte becomes an uppercase %XX. A space gives
// "%20", and each byte of a multi-byte UTF-8 name is escaped separately.
std::string queryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// The function is copied under the lock and called after it is released. A slow lookup therefore
// does not block SetResolveDoH, and a swap during a lookup does not affect it.
std::vector<std::string> resolveDoH(const ContextPtr& ctx, const std::string& host) {
  ResolveFunc fn;
  {
    std::lock_guard lock(resolverMu());
    fn = resolver();
  }
  return fn ? fn(ctx, host) : std::vector<std::string>{};
}

ResolveFunc SetResolveDoH(ResolveFunc fn) {
  std::lock_guard lock(resolverMu());
  ResolveFunc old = std::move(resolver());
  // An empty function is replaced by the default, so the stored resolver is never left empty by
  // this call.
  resolver() = fn ? std::move(fn) : ResolveFunc(defaultResolveDoH);
  return old;
}

std::vector<std::string> defaultResolveDoH(const ContextPtr& ctx, const std::string& host) {
  // Providers that fail are logged and skipped, and an empty answer also moves on. A done context
  // stops the walk with whatever was found, which is nothing.
  for (const auto& p : endpoints::DoHProviders()) {
    if (ctx->Done()) break;
    auto ips = queryDoH(ctx, p, host);
    if (!ips) {
      logx::Debugf("doh {} failed: {}", p.sni, ips.error().what());
      continue;
    }
    if (!ips->empty()) return std::move(*ips);
  }
  return {};
}

Result<std::vector<std::string>> queryDoH(const ContextPtr& ctx, const endpoints::DoHProvider& provider,
                                          const std::string& host) {
  TransportOptions opts;
  // An IPv6 address is bracketed so that the host:port text stays unambiguous.
  std::string ip = provider.ip.find(':') != std::string::npos ? "[" + provider.ip + "]" : provider.ip;
  opts.connectTo = fmt::format("{}:{}", ip, provider.port);
  opts.connectTimeout = std::chrono::seconds(4);
  opts.tls12Min = true;
  opts.caFile = endpoints::CAFile();
  opts.maxIdle = 0;
  Transport client(opts);  // a fresh client per query; nothing is shared

  Request req;
  req.url = "https://" + provider.sni + provider.path + "?name=" + queryEscape(host) + "&type=A";
  req.headers = {"Accept: application/dns-json"};
  req.limit = kMaxReply;
  req.timeout = std::chrono::seconds(6);
  Response r = client.Do(ctx, req);
  // Checked in order: failure before the headers, then a status other than 200, then a failure
  // while reading the body.
  if (r.error && !r.headersDone) return Fail(*r.error);
  if (r.status != 200) return Fail("doh: bad status");
  if (r.error) return Fail(*r.error);

  auto doc = ParseFirstJson(r.body);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> out;
  if (!doc->is_object()) {
    if (doc->is_null()) return out;
    return Fail("doh: reply is not an object");
  }
  auto answers = doc->find("Answer");
  if (answers == doc->end() || answers->is_null()) return out;
  if (!answers->is_array()) return Fail("doh: \"Answer\" is not a list");
  for (const auto& a : *answers) {
    if (!a.is_object()) return Fail("doh: an answer is not an object");
    auto type = a.find("type");
    auto data = a.find("data");
    // A present member of the wrong kind fails the whole reply. Answers of other record types,
    // such as 5, are skipped below.
    if (type != a.end() && !type->is_null() && !type->is_number_integer()) return Fail("doh: bad answer type");
    if (data != a.end() && !data->is_null() && !data->is_string()) return Fail("doh: bad answer data");
    if (type == a.end() || !type->is_number_integer() || type->get<int64_t>() != 1) continue;
    if (data == a.end() || !data->is_string()) continue;
    std::string addr = data->get<std::string>();
    // Data that is not an IP address is dropped without error.
    if (isIP(addr)) out.push_back(std::move(addr));
  }
  return out;
}

}  // namespace quorlan::apiclient
