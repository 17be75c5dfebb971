// For tests that run the stand-in core: link `quorlan_standin`, include
// "standin.h". The stand-in's behaviour and its steering variables are
// described at the top of tests/standin/main.cpp.
#pragma once

namespace quorlan::standin {

// Absolute path of the built mihomo-standin executable.
inline const char* Bin() { return QUORLAN_STANDIN_BIN; }

}  // namespace quorlan::standin
