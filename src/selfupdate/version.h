// Release versions compared as versions: "1.10.0" is newer than "1.9.2",
// "v1.19.2" and "1.19.2" are the same, and a pre-release ("1.2.0-rc1")
// comes before its release.
#pragma once

#include <compare>
#include <optional>
#include <string_view>

namespace quorlan::selfupdate {

// Orders two versions; nothing when either is not a version (dotted
// numbers with an optional leading "v", an optional "-<pre-release>" and
// an optional "+<build>", which is ignored).
std::optional<std::strong_ordering> CompareVersions(std::string_view a, std::string_view b);

// Whether `latest` is a version that comes after `current`. A `current`
// that is empty or not a version (a core that does not run) is behind any
// version; a `latest` that is not a version is never newer.
bool IsNewer(std::string_view latest, std::string_view current);

}  // namespace quorlan::selfupdate
