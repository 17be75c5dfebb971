// Replies that arrive in two reads, split at every byte offset, over plain
// TCP and TLS: every framing must read the same body whatever the split.
// Also the end of a TLS stream: a close-delimited body cut without
// close_notify is an error, not a normal end.
#include <gtest/gtest.h>

#include "apiclient/http.h"
#include "fakes/test_ca.h"
#include "httpclient/raw_server.h"
#include "httpclient/replies.h"

namespace quorlan::apiclient {
namespace {

using httpclient::testing::Chunked;
using httpclient::testing::Gzipped;
using httpclient::testing::RawServer;
using httpclient::testing::Reply;
using httpclient::testing::Script;

const std::string kText = "hello, world\n";

// The offset a request asks the reply to be split at ("GET /<offset> ...").
size_t offsetOf(const std::string& request) { return std::stoul(request.substr(5)); }

TEST(SplitReplies, EveryOffsetReadsTheSameBody) {
  fakes::TestCA ca;
  struct Kind {
    std::string name;
    std::string reply;
  } kinds[] = {
      {"content-length", Reply(200, kText)},
      {"chunked", Chunked({"hello, ", "world\n"})},
      {"gzip", Reply(200, Gzipped(kText), "Content-Encoding: gzip\r\n")},
      {"gzip chunked", Chunked({Gzipped(kText)}, "Content-Encoding: gzip\r\n")},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kText},
      {"interim, then final", "HTTP/1.1 100 Continue\r\n\r\n" + Reply(200, kText)},
  };
  for (bool tls : {false, true}) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(kind.name + (tls ? " over TLS" : ""));
      RawServer server(
          [&](int, int, const std::string& req) {
            size_t at = offsetOf(req);
            return Script{{{kind.reply.substr(0, at), 0}, {kind.reply.substr(at), 3}}};
          },
          "", tls ? &ca : nullptr);
      TransportOptions options;
      options.caFile = ca.CAFile();
      Transport t(options);
      std::vector<std::string> wrong;  // "offset: what came instead"
      for (size_t at = 1; at < kind.reply.size(); ++at) {
        Request req;
        req.url = server.Base() + "/" + std::to_string(at);
        Response r = t.Do(Context::Background(), req);
        if (r.error || r.status != 200 || r.body != kText) {
          wrong.push_back(fmt::format("{}: {} {} {:?}", at, r.error ? r.error->what() : "", r.status, r.body));
        }
      }
      EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "\n"));
    }
  }
}

TEST(SplitReplies, TLSTruncationCutsACloseDelimitedBody) {
  fakes::TestCA ca;
  const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kText;
  struct Case {
    std::string name;
    Script::Then then;
    std::string wantError;
  } cases[] = {
      {"close_notify ends the body", Script::Then::Close, ""},
      {"no close_notify", Script::Then::Cut, "TLS connection cut short (no close_notify)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](int, int, const std::string&) { return Script::Bytes(reply, c.then); }, ca);
    TransportOptions options;
    options.caFile = ca.CAFile();
    Transport t(options);
    Request req;
    req.url = server.Base() + "/";
    Response r = t.Do(Context::Background(), req);
    EXPECT_EQ(r.error ? r.error->what() : "", c.wantError);
    EXPECT_EQ(r.body, kText);
  }
}

}  // namespace
}  // namespace quorlan::apiclient
