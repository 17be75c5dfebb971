/*
 * Keeps, under one mutex, the two records the controller serves: a bounded queue of what listeners
 * saw and a map of live connections with byte counts. Tracked registers its connection under a
 * fresh id when constructed and removes it when destroyed, so an entry lives exactly as long as
 * the relay holding it. Upload and Download add to the entry and to process-wide totals.
 * CloseConnections only shuts sockets down; the relay threads then see the end, return, and their
 * Tracked destructors drop the entries.
 */
#include "standin_record.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <ctime>
#include <deque>
#include <map>
#include <mutex>

namespace standin {

namespace {

using Json = nlohmann::ordered_json;

struct Seen {
  std::string type, network, source, destination;
};

// Sockets are kept only so CloseConnections can shut them down; upstream is -1 when there is none.
struct Active {
  int client, upstream;
  Json metadata;
  int64_t upload = 0, download = 0;
  std::string start;
};

std::mutex gMu;
std::deque<Seen> gSeen;
std::map<uint64_t, Active> gActive;
// Ids start at 1 and only grow, so one is never reused.
uint64_t gNextID = 1;
int64_t gUploadTotal = 0, gDownloadTotal = 0;

// "host:port" split at its last colon, brackets of an IPv6 host dropped.
std::pair<std::string, std::string> hostPort(const std::string& endpoint) {
  // "[::1]:8080" gives "::1" and "8080"; text without a colon is all host with an empty port.
  size_t colon = endpoint.rfind(':');
  std::string host = endpoint.substr(0, colon), port = colon == std::string::npos ? "" : endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, port};
}

bool isIPText(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

std::string NowRFC3339() {
  time_t t = time(nullptr);
  tm tmv{};
  gmtime_r(&t, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tmv);
  return buf;
}

void RecordSeen(const std::string& type, const std::string& network, const std::string& source,
                const std::string& destination) {
  std::lock_guard lock(gMu);
  gSeen.push_back({type, network, source, destination});
  // Past 1024 entries the oldest one is dropped.
  if (gSeen.size() > 1024) gSeen.pop_front();
}

Tracked::Tracked(int client, int upstream, const std::string& type, const std::string& source,
                 const std::string& destination) {
  auto [srcIP, srcPort] = hostPort(source);
  auto [dstHost, dstPort] = hostPort(destination);
  // An IP destination fills destinationIP and leaves host empty; a name does the opposite.
  bool ip = isIPText(dstHost);
  Json meta = {{"network", "tcp"},       {"type", type},
               {"sourceIP", srcIP},      {"sourcePort", srcPort},
               {"destinationIP", ip ? dstHost : ""}, {"destinationPort", dstPort},
               {"host", ip ? "" : dstHost}};
  std::lock_guard lock(gMu);
  id_ = gNextID++;
  gActive[id_] = Active{client, upstream, std::move(meta), 0, 0, NowRFC3339()};
}

Tracked::~Tracked() {
  std::lock_guard lock(gMu);
  gActive.erase(id_);
}

void Tracked::Upload(int64_t bytes) {
  std::lock_guard lock(gMu);
  // Runs under the same lock as the destructor, so the entry still exists while its owner is
  // alive.
  gActive[id_].upload += bytes;
  gUploadTotal += bytes;
}

void Tracked::Download(int64_t bytes) {
  std::lock_guard lock(gMu);
  gActive[id_].download += bytes;
  gDownloadTotal += bytes;
}

Json SeenJson() {
  std::lock_guard lock(gMu);
  Json list = Json::array();
  for (const auto& s : gSeen) {
    list.push_back({{"type", s.type}, {"network", s.network}, {"source", s.source}, {"destination", s.destination}});
  }
  return Json{{"seen", list}};
}

Json ConnectionsJson() {
  std::lock_guard lock(gMu);
  Json list = Json::array();
  for (const auto& [id, a] : gActive) {
    list.push_back({{"id", std::to_string(id)},
                    {"metadata", a.metadata},
                    {"upload", a.upload},
                    {"download", a.download},
                    {"start", a.start},
                    {"chains", {"DIRECT"}},
                    {"rule", "Match"},
                    {"rulePayload", ""}});
  }
  return Json{{"downloadTotal", gDownloadTotal}, {"uploadTotal", gUploadTotal}, {"connections", list}, {"memory", 0}};
}

void CloseConnections(const std::string& id) {
  std::lock_guard lock(gMu);
  for (auto& [key, a] : gActive) {
    // An empty id matches every entry; otherwise the decimal text must match. Only shutdown is
    // used: the descriptors stay with the relay threads, which close them after their loops end.
    if (!id.empty() && std::to_string(key) != id) continue;
    ::shutdown(a.client, SHUT_RDWR);
    if (a.upstream >= 0) ::shutdown(a.upstream, SHUT_RDWR);
  }
}

}  // namespace standin
