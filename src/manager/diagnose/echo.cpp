// Address-echo services: their answer formats, the probe sets of the
// exit-address check with their warm-up retry, and the report's exit address.
#include <fmt/format.h>

#include "base/text.h"
#include "logx/log.h"
#include "manager/diagnose/diagnose.h"

namespace quorlan::manager::diag {

namespace {

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The parser's own text ("[json.exception.parse_error.101] …") tells a
// user nothing; what matters is that the service answered something else,
// usually an HTML page of a captive portal or a block.
Result<Json> jsonObject(std::string_view body) {
  auto doc = ParseFirstJson(body);
  if (!doc) return Fail("answer is not JSON");
  if (!doc->is_object()) return Fail("answer is not a JSON object");
  return doc;
}

// A member's text; other kinds count as absent.
std::string text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-object "data" still counts as success with an empty address, which askService
// then rejects as non-public; non-string location parts are dropped.
Result<EchoAnswer> parseDataJSON(std::string_view body) {
  auto doc = jsonObject(body);
  if (!doc) return Fail(doc.error());
  EchoAnswer answer;
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_object()) return answer;
  answer.ip = text(*data, "ip");
  std::vector<std::string> parts;
  if (auto loc = data->find("location"); loc != data->end() && loc->is_array()) {
    for (const auto& part : *loc) {
      if (part.is_string()) parts.push_back(part.get<std::string>());
    }
  }
  answer.location = joinLoc(parts);
  return answer;
}

// "cip" is required, while a missing "cname" gives an empty location.
Result<EchoAnswer> parseCityJSON(std::string_view body) {
  auto ip = scriptValue(body, "cip");
  if (!ip) return Fail("no cip in response");
  return EchoAnswer{*ip, scriptValue(body, "cname").value_or("")};
}

Result<EchoAnswer> parseObject(std::string_view body, std::initializer_list<const char*> locationKeys) {
  auto doc = jsonObject(body);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> parts;
  for (const char* key : locationKeys) parts.push_back(text(*doc, key));
  return EchoAnswer{text(*doc, "ip"), joinLoc(parts)};
}

// Pairs services and formats by position and drops any surplus on either side, so the endpoint
// lists must keep the same order as the format lists given to them.
std::vector<ProbeService> withFormats(std::vector<endpoints::EchoService> services, std::vector<EchoFormat> formats) {
  std::vector<ProbeService> out;
  for (size_t i = 0; i < services.size() && i < formats.size(); ++i) out.push_back({std::move(services[i]), formats[i]});
  return out;
}

// One service of a probe set: its public address, or why not.
Result<IPEntry> askService(const ContextPtr& ctx, const apiclient::Transport& client, const ProbeService& svc) {
  const std::string& label = svc.service.label;
  apiclient::Response r = get(ctx, client, svc.service.url);
  if (r.error) return Fail("{}: {}", label, r.error->what());
  if (r.status != 200) return Fail("{}: HTTP {}", label, r.status);
  auto answer = parseEcho(svc.format, r.body);
  if (!answer) return Fail("{}: {}", label, answer.error().what());
  // The address is trimmed before the public check; the rejection message quotes it as a JSON
  // string so blanks or control characters show.
  const std::string ip = trimmed(answer->ip);
  if (!isPublicIP(ip)) return Fail("{}: non-public answer {}", label, Json(ip).dump());
  return IPEntry{ip, answer->location, label, ""};
}

}  // namespace

Result<EchoAnswer> parseEcho(EchoFormat format, std::string_view body) {
  switch (format) {
    case EchoFormat::DataJSON:
      return parseDataJSON(body);
    case EchoFormat::PlainText:
      return EchoAnswer{trimmed(body), ""};
    case EchoFormat::CityJSON:
      return parseCityJSON(body);
    case EchoFormat::GeoIP:
      return parseObject(body, {"country", "city", "isp"});
    case EchoFormat::IPInfo:
      return parseObject(body, {"country", "region", "city"});
    case EchoFormat::CountryIs:
      return parseObject(body, {"country"});
  }
  // Reached only for a value outside the enumerators, since the switch above returns for each one.
  return Fail("unknown answer format");
}

std::vector<ProbeService> chinaServices() {
  return withFormats(endpoints::ChinaEchoServices(), {EchoFormat::DataJSON, EchoFormat::PlainText, EchoFormat::CityJSON});
}

std::vector<ProbeService> worldServices() {
  return withFormats(endpoints::WorldEchoServices(), {EchoFormat::GeoIP, EchoFormat::IPInfo, EchoFormat::CountryIs});
}

// Uses a new client without keep-alive for each run and returns the first service that yields a
// public address; if the context is done before the first request, the result is the generic "all
// probes failed".
IPEntry runIPProbes(const ContextPtr& ctx, const std::vector<ProbeService>& services, const std::string& proxy) {
  auto client = newClient(proxy, false);
  std::optional<std::string> lastError;
  for (const auto& svc : services) {
    if (ctx->Done()) break;
    auto entry = askService(ctx, *client, svc);
    if (entry) return *entry;
    lastError = entry.error().what();
  }
  IPEntry failed;
  failed.error = lastError ? logx::Redact(*lastError) : "all probes failed";
  return failed;
}

// Runs again only while a failure persists, fewer than maxRuns runs have been made, and warming
// exists and returns true; for example, with took = 2 s and a deadline, another run needs at least
// max(2 s, 8 s) + 5 s = 13 s remaining.
IPEntry probeWithWarmupRetry(const ContextPtr& ctx, const std::function<IPEntry()>& run, const WarmupRetry& retry) {
  IPEntry result;
  for (int runs = 1;; ++runs) {
    const auto started = Clock::now();
    result = run();
    const auto took = Clock::now() - started;
    if (result.error.empty() || runs >= retry.maxRuns || !retry.warming || !retry.warming()) return result;
    if (ctx->Deadline() && ctx->Remaining({}) < std::max<Clock::duration>(took, retry.floor) + retry.margin) {
      return result;
    }
    // A true result from WaitFor ends the retries with the last failure.
    if (ctx->WaitFor(retry.wait)) return result;
  }
}

ExitAddress lookupExitAddress(const ContextPtr& ctx, const std::string& proxy) {
  struct Service {
    const char* ipKey;
    const char* countryKey;
  };
  static constexpr Service kKeys[] = {{"ip", "country_code"}, {"query", "countryCode"}};
  auto client = newClient(proxy, false);
  const auto services = endpoints::ExitEchoServices();
  ExitAddress out;
  // kKeys is matched to services by index; the first answer with a non-empty address wins, even if
  // its country is empty.
  for (size_t i = 0; i < services.size() && i < std::size(kKeys); ++i) {
    apiclient::Response r = get(ctx, *client, services[i].url);
    if (r.error) {
      out.error = requestError(r);
      continue;
    }
    auto doc = jsonObject(r.body);
    if (!doc) {
      const std::string status = r.status == 200 ? "" : fmt::format(" (HTTP {})", r.status);
      out.error = logx::Redact(fmt::format("{}: {}{}", services[i].label, doc.error().what(), status));
      continue;
    }
    std::string ip = text(*doc, kKeys[i].ipKey);
    // A JSON answer without an address leaves the error unchanged, so if every service answers
    // that way the result has neither address nor error.
    if (ip.empty()) continue;
    return ExitAddress{std::move(ip), text(*doc, kKeys[i].countryKey), ""};
  }
  return out;
}

}  // namespace quorlan::manager::diag
