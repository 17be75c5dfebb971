#include "httpclient/exchange.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>

#include "httpclient/conn.h"
#include "httpclient/loop.h"

namespace quorlan::httpclient {

namespace {

namespace http = boost::beast::http;
using Parser = http::response_parser<http::buffer_body>;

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

  std::optional<Parser> parser;
  auto fresh = [&] {
    parser.emplace();
    parser->header_limit(kMaxHeaderSection);
    parser->body_limit(boost::none);
    parser->eager(true);
    if (out.method == "HEAD") parser->skip(true);  // a reply to HEAD has no body
  };
  fresh();
  boost::beast::flat_buffer buffer(kMaxHeaderSection + kChunk);
  char chunk[kChunk];
  bool headersSeen = false;
  bool eof = false;

  bool eofFed = false;
  for (;;) {
    // Hand the parser what arrived; the body comes out in `chunk`.
    while (buffer.size() > 0 || (eof && !eofFed)) {
      auto& body = parser->get().body();
      body.data = chunk;
      body.size = sizeof chunk;
      error_code ec;
      size_t used = 0;
      if (buffer.size() > 0) {
        used = parser->put(buffer.data(), ec);
        buffer.consume(used);
      } else {
        parser->put_eof(ec);
        eofFed = true;
      }
      bool needMore = ec == http::error::need_more;
      if (ec == http::error::need_buffer || needMore) ec = {};
      if (ec) return fail(parseFailure(ec));
      if (parser->is_header_done() && !headersSeen) {
        int status = static_cast<int>(parser->get().result_int());
        if (status >= 100 && status < 200 && status != 101) {
          // An interim reply: the final one follows on the same connection.
          fresh();
          continue;
        }
        headersSeen = true;
        result.status = status;
        Fields fields;
        for (const auto& f : parser->get()) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (receiver.onHeaders && !receiver.onHeaders(status, fields)) {
          result.stopped = true;
          conn.Close();
          return result;
        }
      }
      size_t got = sizeof chunk - parser->get().body().size;
      if (got > 0 && receiver.onBody && !receiver.onBody(std::string_view(chunk, got))) {
        result.stopped = true;
        conn.Close();
        return result;
      }
      if (parser->is_done()) {
        result.complete = true;
        result.reusable = parser->keep_alive() && !eof && buffer.size() == 0;
        return result;
      }
      if (eofFed) return fail(parseFailure(http::error::partial_message));
      if (needMore || (used == 0 && got == 0)) {
        if (!eof) break;
        if (buffer.size() > 0) return fail(parseFailure(http::error::partial_message));
      }
    }

    // Read more.
    error_code ec;
    size_t n = 0;
    bool done = false;
    auto space = buffer.prepare(std::min(kChunk, buffer.max_size() - buffer.size()));
    if (space.size() == 0) return fail(parseFailure(http::error::header_limit));
    conn.ReadSome(space, [&](const error_code& e, size_t got) {
      ec = e;
      n = got;
      done = true;
    });
    if (auto err = loop.Run(conn.Io(), [&] { return done; }, [&] { conn.Close(); })) {
      result.error = *err;
      return result;
    }
    buffer.commit(n);
    if (n > 0) result.anyByte = true;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      if (!result.anyByte) return fail("Empty reply from server");
      eof = true;
    } else if (ec) {
      if (ec == asio::error::operation_aborted) return fail("Recv failure: aborted");
      return fail(fmt::format("Recv failure: {}", ec.category() == boost::system::system_category()
                                                      ? SysText(ec.value())
                                                      : ec.message()));
    }
  }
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
