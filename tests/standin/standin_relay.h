// The stand-in core's inbound listeners, relaying as a core in DIRECT mode:
// the mixed port speaks HTTP proxy (plain and CONNECT) and SOCKS5 CONNECT,
// the redirect port relays to each connection's original destination, and
// the TPROXY port relays TCP and UDP to theirs.
#pragma once

#include <string>

#include "standin_config.h"

namespace standin {

enum class Inbound { Mixed, Redir, TProxy };

// Listens on `port` per the configuration's allow-lan and bind-address, each
// socket served on threads of its own. Nothing happens for port 0.
void StartInbound(const Config& config, int port, Inbound kind);

}  // namespace standin
