/*
 * Picks the running edition from QUORLAN_PLATFORM, read once on the first Current call and kept
 * for the process; any value other than "fnos" or "server", unset included, means OpenWrt.
 */
#include "platform/platform.h"

#include <cstdlib>

namespace quorlan::platform {

Edition Parse(std::string_view value) {
  if (value == "fnos") return Edition::FnOS;
  if (value == "server") return Edition::Server;
  return Edition::OpenWrt;
}

Edition Current() {
  static const Edition edition = Parse(Env("QUORLAN_PLATFORM"));
  return edition;
}

const char* Name(Edition edition) {
  switch (edition) {
    case Edition::FnOS: return "fnos";
    case Edition::Server: return "server";
    case Edition::OpenWrt: break;
  }
  return "openwrt";
}

const char* Name() { return Name(Current()); }
bool Server() { return Current() == Edition::Server; }
bool NAS() { return Current() == Edition::FnOS; }
bool Router() { return Current() == Edition::OpenWrt; }

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// A variable that is set but empty also yields fallback.
std::string EnvOr(const char* name, std::string_view fallback) {
  std::string value = Env(name);
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace quorlan::platform
