// The controller's endless streams (/traffic, /logs), served as the real
// core serves them: as a chunked HTTP reply, or as WebSocket text messages
// when the request asks for an upgrade.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace standin {

// Upgrade: websocket with a Connection header that mentions upgrade and a
// Sec-WebSocket-Key (headers by lower-case name).
bool WantsWebSocket(const std::map<std::string, std::string>& headers);

// Serves one stream on `fd` until the client goes away: `next` gives each
// message, one every `interval`. A WebSocket client gets the 101 handshake
// first and a close frame answered; an HTTP client gets chunked JSON lines.
void ServeStream(int fd, const std::map<std::string, std::string>& headers, std::chrono::milliseconds interval,
                 const std::function<std::string()>& next);

}  // namespace standin
