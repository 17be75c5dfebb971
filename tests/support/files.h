// Plain file helpers for tests that set up and inspect files by hand.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quorlan::testing {

// The whole file, "" when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `data` to `path` (its directory must exist) and sets its mode.
inline void WriteFileWithMode(const std::string& path, const std::string& data, unsigned mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// Permission bits of a file, 0 when it cannot be looked at.
inline unsigned FileMode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace quorlan::testing
