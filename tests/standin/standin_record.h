// What the stand-in core's listeners saw, and the connections it carries:
// served on the controller's /standin/seen and /connections.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

// Remembers one connection or packet (the last 1024 are kept).
void RecordSeen(const std::string& type, const std::string& network, const std::string& source,
                const std::string& destination);

// A connection listed on /connections while it lives; DELETE /connections
// shuts its sockets down. Sockets are -1 when absent.
class Tracked {
 public:
  Tracked(int client, int upstream, const std::string& type, const std::string& source,
          const std::string& destination);
  ~Tracked();
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  void Upload(int64_t bytes);
  void Download(int64_t bytes);

 private:
  uint64_t id_;
};

nlohmann::ordered_json SeenJson();
nlohmann::ordered_json ConnectionsJson();
// Shuts down the connection with this id, or every one when `id` is empty.
void CloseConnections(const std::string& id);

std::string NowRFC3339();

}  // namespace standin
