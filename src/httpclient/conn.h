// A dialled connection: its own io_context (so a pooled connection can be
// driven later by any thread) and one of three stream kinds.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cctype>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "httpclient/dial.h"

namespace quorlan::httpclient {

namespace asio = boost::asio;
using boost::system::error_code;
using IoHandler = std::function<void(const error_code&, size_t)>;
using ReplyBuffer = boost::beast::flat_buffer;
using ReplyParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

class Conn {
 public:
  Conn() : ioc_(std::make_unique<asio::io_context>(1)) {}
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  asio::io_context& Io() { return *ioc_; }
  // Beast's http::async_read_some on this stream: reads until `parser`
  // makes progress (a non-eager parser: the header section, or the next
  // piece of the body into its body buffer); bytes read past what the
  // parser took stay in `buf`.
  virtual void ReadSome(ReplyBuffer& buf, ReplyParser& parser, IoHandler h) = 0;
  virtual void WriteAll(asio::const_buffer buf, IoHandler h) = 0;
  // Aborts pending operations; the connection is unusable afterwards.
  virtual void Close() = 0;
  virtual int NativeHandle() = 0;
  // False when the peer closed an idle connection or sent something unasked.
  bool IdleAndOpen();

  std::string key;
  std::string peer;  // numeric TCP address connected to (as DialOptions::checkAddress sees it); "" for Unix sockets
  Clock::time_point idleSince{};
  bool reused = false;  // taken from a pool

 private:
  std::unique_ptr<asio::io_context> ioc_;  // outlives the sockets of derived classes
};

// The C library's wording of an errno with its capital ("Connection refused").
inline std::string SysText(int errnum) {
  std::string t = ErrnoText(errnum);
  if (!t.empty()) t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

}  // namespace quorlan::httpclient
