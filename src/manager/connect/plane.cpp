/*
 * Maps the settings and edition to a capture plane name and derives the three predicates from it.
 * The server picks tun or port from HostTUN and is never capturing or firewall-managed. Elsewhere
 * an empty or "tun" Mode means tun, and any other Mode is returned unchanged.
 */
#include "manager/connect/plane.h"

namespace quorlan::manager {

using platform::Edition;

std::string CapturePlane(const store::Settings& s, Edition edition) {
  if (edition == Edition::Server) return s.HostTUN ? "tun" : "port";
  // The NAS refuses port_only when it is set; a hand-edited value is ignored.
  if (edition == Edition::OpenWrt && s.PortOnly) return "port";
  if (s.Mode.empty() || s.Mode == "tun") return "tun";
  return s.Mode;
}

bool Capturing(const store::Settings& s, Edition edition) {
  if (edition == Edition::Server) return false;
  std::string plane = CapturePlane(s, edition);
  return plane == "tun" || plane == "redirect";
}

bool PortOnly(const store::Settings& s, Edition edition) {
  return edition != Edition::Server && CapturePlane(s, edition) == "port";
}

bool FwManaged(const store::Settings& s, Edition edition) {
  if (edition == Edition::Server) return false;
  std::string plane = CapturePlane(s, edition);
  return plane == "tun" || plane == "redirect" || plane == "port";
}

}  // namespace quorlan::manager
