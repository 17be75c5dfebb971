// The plan download path of the HTTP client over loopback: an 8 MiB plan,
// plain and gzip-encoded, on a kept connection.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <string>

#include "apiclient/http.h"
#include "support/gzip.h"
#include "support/socket_server.h"

namespace {

using quorlan::apiclient::Request;
using quorlan::apiclient::Response;
using quorlan::apiclient::Transport;

// 8 << 20 = 8,388,608 bytes.
constexpr size_t kPlan = 8 << 20;

// Appends lines until the text reaches kPlan, then cuts it to exactly kPlan, so the last line may
// end mid-entry; the size check in the benchmark relies on this exact length.
std::string planText() {
  std::string plan = "proxies:\n";
  for (int i = 0; plan.size() < kPlan; ++i) {
    plan += "  - {name: node-" + std::to_string(i) + ", type: ss, server: 192.0.2." + std::to_string(i % 250) +
            ", port: 8388, cipher: aes-128-gcm, password: pw}\n";
  }
  plan.resize(kPlan);
  return plan;
}


// Answers every request on a connection with `reply`, written in one send.
void serveAll(int fd, const std::string& reply) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    while (buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
      if (r <= 0) return;
      buf.append(chunk, static_cast<size_t>(r));
    }
    // Drops one request's headers and keeps any bytes already read from the next request on the
    // kept connection.
    buf.erase(0, buf.find("\r\n\r\n") + 4);
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the loop then ends.
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
  }
}

void BM_PlanDownload(benchmark::State& state) {
  const bool gzip = state.range(0) != 0;
  // Built and compressed once, before timing, so only the download and decoding are measured.
  std::string body = gzip ? quorlan::testing::Gzipped(planText()) : planText();
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/yaml\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n" + (gzip ? "Content-Encoding: gzip\r\n" : "") + "\r\n" + body;
  quorlan::testing::SocketServer server([&](int fd, int) { serveAll(fd, reply); });
  Transport transport;
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/subscribes/token";
  // One byte above the plan size.
  req.limit = kPlan + 1;
  for (auto _ : state) {
    Response r = transport.Do(quorlan::Context::Background(), req);
    if (r.error || r.body.size() != kPlan) {
      state.SkipWithError(r.error ? r.error->what().c_str() : "short body");
      break;
    }
  }
  // Counts the decoded plan size, not the bytes sent, so plain and gzip runs report the same unit.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPlan));
}
BENCHMARK(BM_PlanDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
