/*
 * Serves the controller's endless streams in one of two ways, chosen per request by
 * WantsWebSocket. ServeStream sends either a WebSocket 101 handshake or a chunked HTTP head. It
 * then loops, sending one message from next and pausing in clientStays, which both paces the loop
 * and notices when the client leaves or closes.
 */
#include "standin_streams.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>

#include "standin_net.h"

namespace standin {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string header(const std::map<std::string, std::string>& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// Sec-WebSocket-Accept for a client's key.
std::string acceptKey(const std::string& key) {
  // The handshake's fixed GUID is appended to the client's key, hashed with SHA-1 and
  // base64-encoded; the 20-byte digest gives 28 characters, and out holds 4*7+1=29 to leave room
  // for the NUL that EVP_EncodeBlock adds.
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// One unmasked server frame.
std::string frame(unsigned char opcode, const std::string& payload) {
  // The first byte sets FIN together with the opcode; lengths up to 125 fit in the second byte,
  // while larger ones use 126 plus a big-endian 16-bit length, so 300 bytes gives 126, 0x01, 0x2C.
  std::string out(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    out += static_cast<char>(126);
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>(payload.size() & 0xff);
  }
  return out + payload;
}

// Waits up to `interval` for the client. False once it is gone or has sent
// a close frame (answered); other frames are read and dropped.
bool clientStays(int fd, bool websocket, std::chrono::milliseconds interval) {
  pollfd p{fd, POLLIN, 0};
  // A timeout means nothing arrived, so the stream goes on.
  if (::poll(&p, 1, static_cast<int>(interval.count())) <= 0) return true;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  if (websocket && (static_cast<unsigned char>(buf[0]) & 0x0f) == 0x8) {
    SendAll(fd, frame(0x8, ""));
    return false;
  }
  return true;
}

}  // namespace

bool WantsWebSocket(const std::map<std::string, std::string>& headers) {
  return lower(header(headers, "upgrade")) == "websocket" &&
         lower(header(headers, "connection")).find("upgrade") != std::string::npos &&
         !header(headers, "sec-websocket-key").empty();
}

void ServeStream(int fd, const std::map<std::string, std::string>& headers, std::chrono::milliseconds interval,
                 const std::function<std::string()>& next) {
  const bool websocket = WantsWebSocket(headers);
  const std::string head =
      websocket ? "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + acceptKey(header(headers, "sec-websocket-key")) + "\r\n\r\n"
                : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (!SendAll(fd, head)) return;
  do {
    std::string message = next();
    std::string out;
    if (websocket) {
      out = frame(0x1, message);
    } else {
      char size[32];
      // The +1 counts the newline that ends each JSON line: a 20-byte message becomes "15\r\n",
      // the message, then "\n\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", message.size() + 1);
      out = size + message + "\n\r\n";
    }
    if (!SendAll(fd, out)) return;
  } while (clientStays(fd, websocket, interval));
}

}  // namespace standin
