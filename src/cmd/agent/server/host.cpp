#include "cmd/agent/server/host.h"

#include <unistd.h>

#include <string>

#include "platform/platform.h"

namespace quorlan::agent::server {

bool onSearchPath(std::string_view name) {
  const std::string path = platform::Env("PATH");
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = start == end ? "." : path.substr(start, end - start);
    if (::access((dir + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace quorlan::agent::server
