/*
 * Holds one process-wide Endpoints record behind a shared mutex and fills it from a JSON
 * replacement file. LoadFile reads at most 1 MiB. Parse starts from BuiltIn and overwrites only
 * the keys it recognises, after checking each one. Set then swaps in the whole record under the
 * exclusive lock, and the accessors take the shared lock and return copies, so no caller holds a
 * reference into the record. Any failing key rejects the whole file and leaves the record
 * unchanged.
 */
#include "endpoints/endpoints.h"

#include <arpa/inet.h>

#include <fstream>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/json.h"
#include "platform/platform.h"

namespace quorlan::endpoints {

namespace {

// Limits for the endpoints file and for a release key file; a longer file is refused rather than
// cut short.
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxKeyBytes = 16 << 10;

// The release signing key this build trusts (generated from the PEM file the
// build names, QUORLAN_RELEASE_KEY).
constexpr const char* kBuiltInReleaseKey =
#include "release_key.inc"
    ;

// A small text file, whole; an error when it cannot be read or is larger.
Result<std::string> readSmallFile(const std::string& path, size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot be read");
  // Reads one byte past the limit: a file of exactly maxBytes gives gcount == maxBytes and passes,
  // while a longer one gives maxBytes + 1 and is refused. A short read only sets eof and fail,
  // which is why only bad() counts as an error.
  std::string text(maxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Fail("cannot be read");
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > maxBytes) return Fail("larger than {} bytes", maxBytes);
  return text;
}

// Function-local statics are built on first use, so the lock and the record exist even when
// reached during another file's static initialisation.
std::shared_mutex& mu() {
  static std::shared_mutex m;
  return m;
}

// Starts as the built-in values, so accessors used before any Load or Set see BuiltIn().
Endpoints& record() {
  static Endpoints e = BuiltIn();
  return e;
}

// Accepts any text that inet_pton takes as IPv4 or IPv6; buf is 16 bytes to fit an IPv6 address
// and its contents are discarded.
bool isIP(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// One non-string element rejects the whole list; an empty array is accepted and yields an empty
// list.
Result<std::vector<std::string>> stringList(const Json& v, const char* key) {
  if (!v.is_array()) return Fail("\"{}\" must be a list of strings", key);
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return Fail("\"{}\" must be a list of strings", key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::string> stringValue(const Json& v, const char* key) {
  if (!v.is_string()) return Fail("\"{}\" must be a string", key);
  return v.get<std::string>();
}

// Each entry needs non-empty string ip, sni and path; port is optional and keeps 443 when absent.
// The first bad entry fails the list and names its index, e.g. doh_providers[1].
Result<std::vector<DoHProvider>> providers(const Json& v) {
  if (!v.is_array()) return Fail("\"doh_providers\" must be a list of objects");
  std::vector<DoHProvider> out;
  for (size_t i = 0; i < v.size(); ++i) {
    const Json& item = v[i];
    if (!item.is_object()) return Fail("doh_providers[{}] must be an object", i);
    DoHProvider p;
    for (const char* key : {"ip", "sni", "path"}) {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string() || it->get<std::string>().empty()) {
        return Fail("doh_providers[{}]: \"{}\" must be a non-empty string", i, key);
      }
    }
    p.ip = item["ip"].get<std::string>();
    p.sni = item["sni"].get<std::string>();
    p.path = item["path"].get<std::string>();
    if (!isIP(p.ip)) return Fail("doh_providers[{}]: \"ip\" is not an IP address", i);
    // front() is valid because the loop above refused an empty path.
    if (p.path.front() != '/') return Fail("doh_providers[{}]: \"path\" must start with /", i);
    if (auto it = item.find("port"); it != item.end()) {
      // Only an integer from 1 to 65535 is taken, so 0 and 70000 are refused.
      if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 65535) {
        return Fail("doh_providers[{}]: \"port\" must be a port number", i);
      }
      p.port = static_cast<int>(it->get<int64_t>());
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool httpURL(const std::string& s) { return s.starts_with("https://") || s.starts_with("http://"); }

// An echo list replaces the built-in one entry by entry: each place has its
// own answer format.
Result<std::vector<EchoService>> echoServices(const Json& v, const char* key, size_t want) {
  // want is the length of the list being replaced, which Parse takes from BuiltIn: 3 for
  // ipcheck_china and ipcheck_world, 2 for exit_ip_services.
  if (!v.is_array() || v.size() != want) return Fail("\"{}\" must be a list of {} objects", key, want);
  std::vector<EchoService> out;
  for (size_t i = 0; i < v.size(); ++i) {
    const Json& item = v[i];
    // A non-object element, or a missing or non-string field, reads as empty text, so it is
    // reported by the label or URL check below.
    auto text = [&](const char* name) -> std::string {
      if (!item.is_object()) return {};
      auto it = item.find(name);
      return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    EchoService svc{text("label"), text("url")};
    if (svc.label.empty()) return Fail("{}[{}]: \"label\" must be a non-empty string", key, i);
    // Only the scheme prefix is checked; the rest of the URL is kept as given.
    if (!httpURL(svc.url)) return Fail("{}[{}]: \"url\" must be an http or https URL", key, i);
    out.push_back(std::move(svc));
  }
  return out;
}

// "1.2.3.4:443" for IPv4, "[2400::1]:443" for IPv6.
bool probeTarget(const std::string& text, bool ipv6) {
  // Splits at the last colon so an IPv6 address keeps its own colons: "[2400::1]:443" gives host
  // "[2400::1]" and port "443".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  const std::string port = text.substr(colon + 1);
  // At most five digits keeps stoi from throwing; the range check then refuses values such as "0"
  // or "99999".
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(port);
  if (n < 1 || n > 65535) return false;
  std::string host = text.substr(0, colon);
  unsigned char buf[16];
  // An IPv4 host must be bare, while an IPv6 host must be bracketed, and the brackets are removed
  // before parsing.
  if (!ipv6) return ::inet_pton(AF_INET, host.c_str(), buf) == 1;
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  host = host.substr(1, host.size() - 2);
  return ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Result<std::vector<std::string>> probeTargets(const Json& v, const char* key, bool ipv6) {
  auto list = stringList(v, key);
  if (!list) return list;
  // Unlike the domain lists, an empty target list is refused.
  if (list->empty()) return Fail("\"{}\" must name at least one target", key);
  for (const auto& t : *list) {
    if (!probeTarget(t, ipv6)) return Fail("\"{}\": {} is not an {} address with a port", key, t, ipv6 ? "IPv6" : "IPv4");
  }
  return list;
}

}  // namespace

// Builds a fresh record on each call; the three domain fields stay nullopt and caFile stays empty.
Endpoints BuiltIn() {
  Endpoints e;
  // The resolvers' fixed addresses; each name is that resolver's DoH host and
  // certificate name.
  e.dohProviders = {
      {"1.1.1.1", 443, "cloudflare-dns.com", "/dns-query"},
      {"223.5.5.5", 443, "dns.alidns.com", "/resolve"},
      {"8.8.8.8", 443, "dns.google", "/resolve"},
  };
  e.checkURL = "http://www.gstatic.com/generate_204";
  e.healthCheckURL = "https://www.gstatic.com/generate_204";
  e.releaseBase = "https://releases.quorlan.example/openwrt/latest";
  e.serverReleaseBase = "https://releases.quorlan.example/server/latest";
  e.releaseKeyPEM = kBuiltInReleaseKey;
  // Public address-echo services that answer in the formats of their places.
  e.chinaEcho = {
      {"ipip.net", "https://myip.ipip.net/json"},
      {"ipw.cn", "http://4.ipw.cn/"},
      {"sohu.com", "http://pv.sohu.com/cityjson?ie=utf-8"},
  };
  e.worldEcho = {
      {"ip.sb", "https://api.ip.sb/geoip"},
      {"ipinfo.io", "https://ipinfo.io/json"},
      {"country.is", "https://api.country.is/"},
  };
  e.exitEcho = {
      {"ip.sb", "https://api.ip.sb/geoip"},
      {"ip-api.com", "http://ip-api.com/json/?fields=query,countryCode"},
  };
  e.diagCheckURL = "http://www.gstatic.com/generate_204";
  e.wanIPv4Targets = {"223.5.5.5:443", "119.29.29.29:443"};
  e.wanIPv6Targets = {"[2400:3200::1]:443", "[2400:3200:baba::1]:443"};
  return e;
}

Result<Endpoints> Parse(std::string_view text) {
  Json doc;
  try {
    // A syntax error becomes an error result instead of an exception leaving Parse.
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail("invalid JSON: {}", e.what());
  }
  if (!doc.is_object()) return Fail("the file must hold a JSON object");
  // Starting from BuiltIn lets absent keys keep their built-in values, and the domain fields stay
  // nullopt so domains::Get keeps its own.
  Endpoints e = BuiltIn();
  // Key order does not matter: each recognised key writes its own field, and unrecognised keys are
  // skipped.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "api_bases" || key == "subscribe_bases") {
      auto list = stringList(v, key.c_str());
      if (!list) return Fail(list.error());
      (key == "api_bases" ? e.apiBases : e.subscribeBases) = std::move(*list);
    } else if (key == "subscribe_path") {
      auto s = stringValue(v, "subscribe_path");
      if (!s) return Fail(s.error());
      e.subscribePath = std::move(*s);
    } else if (key == "doh_providers") {
      auto list = providers(v);
      if (!list) return Fail(list.error());
      e.dohProviders = std::move(*list);
    } else if (key == "check_url" || key == "health_check_url" || key == "ca_file") {
      auto s = stringValue(v, key.c_str());
      if (!s) return Fail(s.error());
      (key == "check_url" ? e.checkURL : key == "health_check_url" ? e.healthCheckURL : e.caFile) = std::move(*s);
    } else if (key == "release_base" || key == "server_release_base") {
      auto s = stringValue(v, key.c_str());
      if (!s) return Fail(s.error());
      // Releases are installed as root: never fetched in the clear.
      if (!s->starts_with("https://")) return Fail("\"{}\" must be an https URL (plain http is refused)", key);
      while (s->ends_with('/')) s->pop_back();
      (key == "release_base" ? e.releaseBase : e.serverReleaseBase) = std::move(*s);
    } else if (key == "release_key") {
      auto path = stringValue(v, "release_key");
      if (!path) return Fail(path.error());
      // The named file is read now, so the record stores the key text, not the path; an unreadable
      // file or one over 16 KiB fails the whole endpoints file.
      auto pem = readSmallFile(*path, kMaxKeyBytes);
      if (!pem) return Fail("release_key {}: {}", *path, pem.error().what());
      if (pem->find("-----BEGIN PUBLIC KEY-----") == std::string::npos) {
        return Fail("release_key {}: not a PEM public key", *path);
      }
      e.releaseKeyPEM = std::move(*pem);
    } else if (key == "ipcheck_china" || key == "ipcheck_world" || key == "exit_ip_services") {
      // The chosen list both sets the required length and receives the parsed entries.
      auto& list = key == "ipcheck_china" ? e.chinaEcho : key == "ipcheck_world" ? e.worldEcho : e.exitEcho;
      auto parsed = echoServices(v, key.c_str(), list.size());
      if (!parsed) return Fail(parsed.error());
      list = std::move(*parsed);
    } else if (key == "diag_check_url") {
      auto s = stringValue(v, "diag_check_url");
      if (!s) return Fail(s.error());
      if (!httpURL(*s)) return Fail("\"diag_check_url\" must be an http or https URL");
      e.diagCheckURL = std::move(*s);
    } else if (key == "wan_ipv4_targets" || key == "wan_ipv6_targets") {
      const bool v6 = key == "wan_ipv6_targets";
      auto list = probeTargets(v, key.c_str(), v6);
      if (!list) return Fail(list.error());
      (v6 ? e.wanIPv6Targets : e.wanIPv4Targets) = std::move(*list);
    }
    // Other keys belong to later users of the file and are left alone here.
  }
  // Checked only after every key is seen; just readability is tested here. BuiltIn leaves caFile
  // empty, so a non-empty value came from the file.
  if (!e.caFile.empty()) {
    std::ifstream ca(e.caFile);
    if (!ca) return Fail("ca_file {}: cannot be read", e.caFile);
  }
  return e;
}

// Both failures are prefixed with the path, e.g. "endpoints file /x.json: invalid JSON: ..."; the
// record changes only when reading and parsing both succeed.
Result<void> LoadFile(const std::string& path) {
  auto fail = [&](const std::string& why) { return Fail("endpoints file {}: {}", path, why); };
  auto text = readSmallFile(path, kMaxFileBytes);
  if (!text) return fail(text.error().what());
  auto parsed = Parse(*text);
  if (!parsed) return fail(parsed.error().what());
  Set(std::move(*parsed));
  return {};
}

// An empty value for the variable is not an error and leaves the record as it is.
Result<void> Load() {
  std::string path = platform::Env(kEnvVar);
  if (path.empty()) return {};
  return LoadFile(path);
}

// The whole record is replaced under the exclusive lock, so a reader sees the old record or the
// new one, never a mix.
void Set(Endpoints e) {
  std::unique_lock lock(mu());
  record() = std::move(e);
}

void Reset() { Set(BuiltIn()); }

// Returns a copy made under the shared lock; LoadFile reads and parses before Set locks, so a slow
// file never blocks readers.
Endpoints Current() {
  std::shared_lock lock(mu());
  return record();
}

std::vector<DoHProvider> DoHProviders() {
  std::shared_lock lock(mu());
  return record().dohProviders;
}

std::string CheckURL() {
  std::shared_lock lock(mu());
  return record().checkURL;
}

std::string HealthCheckURL() {
  std::shared_lock lock(mu());
  return record().healthCheckURL;
}

std::string CAFile() {
  std::shared_lock lock(mu());
  return record().caFile;
}

std::string ReleaseBase() {
  std::shared_lock lock(mu());
  return record().releaseBase;
}

std::string ServerReleaseBase() {
  std::shared_lock lock(mu());
  return record().serverReleaseBase;
}

std::string ReleaseKeyPEM() {
  std::shared_lock lock(mu());
  return record().releaseKeyPEM;
}

}  // namespace quorlan::endpoints

namespace quorlan::endpoints {

std::vector<EchoService> ChinaEchoServices() {
  std::shared_lock lock(mu());
  return record().chinaEcho;
}

std::vector<EchoService> WorldEchoServices() {
  std::shared_lock lock(mu());
  return record().worldEcho;
}

std::vector<EchoService> ExitEchoServices() {
  std::shared_lock lock(mu());
  return record().exitEcho;
}

std::string DiagCheckURL() {
  std::shared_lock lock(mu());
  return record().diagCheckURL;
}

std::vector<std::string> WANProbeTargets(bool ipv6) {
  std::shared_lock lock(mu());
  // One copy under one lock; the flag picks the IPv6 or the IPv4 list.
  return ipv6 ? record().wanIPv6Targets : record().wanIPv4Targets;
}

}  // namespace quorlan::endpoints
