// The capture plane the settings ask for, and the predicates built on it.
#pragma once

#include <string>

#include "platform/platform.h"
#include "store/settings.h"

namespace quorlan::manager {

// "tun", "redirect" or "port".
std::string CapturePlane(const store::Settings& s, platform::Edition edition);
// The plane steers traffic into the core (router and NAS, tun or redirect).
bool Capturing(const store::Settings& s, platform::Edition edition);
// The router runs the core without transparent capture.
bool PortOnly(const store::Settings& s, platform::Edition edition);
// The firewall manager owns rules for this plane (router and NAS).
bool FwManaged(const store::Settings& s, platform::Edition edition);

}  // namespace quorlan::manager
