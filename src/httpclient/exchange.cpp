#include "httpclient/exchange.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <limits>

#include "httpclient/conn.h"
#include "httpclient/loop.h"

namespace quorlan::httpclient {

namespace {

namespace http = boost::beast::http;
constexpr size_t kChunk = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string requestText(const Url& url, const Outgoing& out) {
  bool hasHost = false;
  bool hasAccept = false;
  for (const auto& h : out.headers) {
    std::string_view name = std::string_view(h).substr(0, h.find(':'));
    if (iequals(name, "host")) hasHost = true;
    if (iequals(name, "accept")) hasAccept = true;
  }
  std::string text = out.method + " " + url.target + " HTTP/1.1\r\n";
  if (!hasHost) text += "Host: " + url.HostHeader() + "\r\n";
  if (!hasAccept) text += "Accept: */*\r\n";
  for (const auto& h : out.headers) {
    // "Name:" with nothing after it is written as an empty field.
    text += h;
    text += "\r\n";
  }
  if (!out.body.empty() || out.sendLength) text += "Content-Length: " + std::to_string(out.body.size()) + "\r\n";
  text += "\r\n";
  text += out.body;
  return text;
}

std::string parseFailure(const error_code& ec) {
  if (ec == http::error::header_limit) return "Reply header section larger than 64 KiB";
  if (ec == http::error::partial_message) return "Transfer closed with outstanding read data remaining";
  return fmt::format("Invalid HTTP reply: {}", ec.message());
}

}  // namespace

std::string FieldValue(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (iequals(k, name)) return v;
  }
  return "";
}

Result<void> CheckOutgoing(const Outgoing& out) {
  if (!isToken(out.method)) return Fail("bad request method");
  for (const auto& h : out.headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos || !isToken(std::string_view(h).substr(0, colon)) ||
        h.find_first_of("\r\n", colon) != std::string::npos || h.find('\0') != std::string::npos) {
      return Fail("bad request header");
    }
  }
  return {};
}

namespace {

// Beast's parser wants a number: an unset limit is taken as "over the limit"
// by this Boost's Content-Length check. The receiver bounds the body.
constexpr uint64_t kNoBodyLimit = std::numeric_limits<uint64_t>::max();

// The text of a failed reply read. A TLS stream that ends without
// close_notify may have been cut by anyone on the path, so it never ends a
// body normally.
std::string readFailure(const error_code& ec, bool anyByte) {
  if (ec == http::error::end_of_stream || (!anyByte && ec == asio::ssl::error::stream_truncated)) {
    return "Empty reply from server";
  }
  if (ec == asio::ssl::error::stream_truncated) return "TLS connection cut short (no close_notify)";
  if (ec == http::error::buffer_overflow) return parseFailure(http::error::header_limit);
  if (ec.category() == http::make_error_code(http::error::partial_message).category()) return parseFailure(ec);
  if (ec == asio::error::operation_aborted) return "Recv failure: aborted";
  return fmt::format("Recv failure: {}",
                     ec.category() == boost::system::system_category() ? SysText(ec.value()) : ec.message());
}

Outcome exchange(const Watch& watch, Conn& conn, const Url& url, const Outgoing& out, Receiver& receiver) {
  Outcome result;
  result.reused = conn.reused;
  Loop loop(watch);
  auto fail = [&](std::string text) {
    result.error = Error(std::move(text));
    return result;
  };

  // The request in one write.
  std::string text = requestText(url, out);
  {
    error_code ec;
    bool done = false;
    conn.WriteAll(asio::buffer(text), [&](const error_code& e, size_t) {
      ec = e;
      done = true;
    });
    if (auto err = loop.Run(conn.Io(), [&] { return done; }, [&] { conn.Close(); })) {
      result.error = *err;
      return result;
    }
    if (ec) return fail(fmt::format("Send failure: {}", SysText(ec.value())));
  }

  // Bytes read past the parser stay here; its bound covers the header
  // section and one read beyond it. Beast sizes each read by the buffer's
  // free capacity (at least 512 bytes), so the room is made up front.
  ReplyBuffer buffer(kMaxHeaderSection + kChunk);
  buffer.reserve(kMaxHeaderSection);
  std::optional<ReplyParser> parser;
  // Runs one of Beast's reads under the watch; nullopt when the watch ended it.
  auto read = [&]() -> std::optional<error_code> {
    error_code ec;
    bool done = false;
    conn.ReadSome(buffer, *parser, [&](const error_code& e, size_t) {
      ec = e;
      done = true;
    });
    std::optional<Error> stoppedBy = loop.Run(conn.Io(), [&] { return done; }, [&] { conn.Close(); });
    if (parser->got_some() || buffer.size() > 0) result.anyByte = true;
    if (stoppedBy) {
      result.error = *stoppedBy;
      return std::nullopt;
    }
    return ec;
  };

  // The header section; interim (1xx) replies are read past. The parser
  // stays non-eager throughout: a read stops at the end of the header
  // section, and in the body each read returns the bytes it parsed at once
  // instead of holding them while it waits for the rest of a chunk's
  // framing (a stream that pauses between a chunk's data and its line break
  // would hold back data forever).
  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxHeaderSection);
    parser->body_limit(kNoBodyLimit);
    if (out.method == "HEAD") parser->skip(true);  // a reply to HEAD has no body
    while (!parser->is_header_done()) {
      auto ec = read();
      if (!ec) return result;
      if (*ec) return fail(readFailure(*ec, result.anyByte));
    }
    int status = static_cast<int>(parser->get().result_int());
    if (status >= 100 && status < 200 && status != 101) continue;
    result.status = status;
    break;
  }
  Fields fields;
  for (const auto& f : parser->get()) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (receiver.onHeaders && !receiver.onHeaders(result.status, fields)) {
    result.stopped = true;
    conn.Close();
    return result;
  }

  // The body, a piece at a time.
  char chunk[kChunk];
  while (!parser->is_done()) {
    auto& body = parser->get().body();
    body.data = chunk;
    body.size = sizeof chunk;
    auto ec = read();
    if (!ec) return result;
    size_t got = sizeof chunk - parser->get().body().size;
    if (got > 0 && receiver.onBody && !receiver.onBody(std::string_view(chunk, got))) {
      result.stopped = true;
      conn.Close();
      return result;
    }
    if (*ec && *ec != http::error::need_buffer) return fail(readFailure(*ec, result.anyByte));
  }
  result.complete = true;
  result.reusable = parser->keep_alive() && buffer.size() == 0;
  return result;
}

}  // namespace

Outcome Exchange(const Watch& watch, Conn& conn, const Url& url, const Outgoing& out, Receiver& receiver) {
  try {
    return exchange(watch, conn, url, out, receiver);
  } catch (const std::exception& e) {
    conn.Close();
    Outcome failed;
    failed.error = Error(fmt::format("HTTP exchange failed: {}", e.what()));
    return failed;
  }
}

}  // namespace quorlan::httpclient
