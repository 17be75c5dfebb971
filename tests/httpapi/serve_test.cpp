// The listeners over real sockets: keep-alive, limits, bad input, idle
// connections, clients that leave, Unix socket set-up and shutdown.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/random.h"
#include "fixture.h"
#include "httpapi/frame/serve.h"
#include "httpapi/doors/trust.h"

namespace quorlan::httpapi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Counts entries whose names do not start with a dot, which skips "." and "..". An unopenable
// directory yields 0. The directory handle is open while counting, so fdCount includes its own
// descriptor, the same on every call.
size_t countDir(const char* path) {
  size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
size_t threadCount() { return countDir("/proc/self/task"); }
size_t fdCount() { return countDir("/proc/self/fd"); }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Only the port after the last colon is used; the socket always connects to the IPv4 loopback
// address. A failed connect closes the socket and returns -1, which the tests treat as a refused
// dial.
int dialTCP(const std::string& address) {
  size_t colon = address.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The copy leaves at least one trailing zero byte in the zeroed sun_path, so the path stays
// terminated even if it is truncated.
int dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. The loop
// stops silently on any error, so callers learn of a closed peer only by reading.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until `done(buffer)` or EOF or the time limit; eof tells which.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done, bool* eof,
                      std::chrono::milliseconds limit = 3000ms) {
  // Ends on done(buf), on the deadline, on a poll timeout or error (eof stays false), or on recv
  // returning zero or an error (eof becomes true).
  std::string buf;
  *eof = false;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done(buf)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      *eof = true;
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf;
}

// eof is true when the peer closed the connection before the reply was complete.
struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  bool eof = false;
};

// Reads one reply (Content-Length bodies); `head` for replies to HEAD.
Reply readReply(int fd, bool head = false) {
  // strip drops any leading "HTTP/1.1 100" interim replies, but only once each one's blank line
  // has arrived. complete then waits for the final header section plus Content-Length body bytes.
  // For example, with "Content-Length: 5", a header ending at offset 40 needs 40 + 4 + 5 = 49
  // bytes. For HEAD, or with no length header, the body length is taken as zero.
  Reply r;
  // An interim "100 Continue" is skipped.
  auto strip = [](std::string b) {
    while (b.rfind("HTTP/1.1 100", 0) == 0 && b.find("\r\n\r\n") != std::string::npos) b = b.substr(b.find("\r\n\r\n") + 4);
    return b;
  };
  auto complete = [&](const std::string& all) {
    std::string b = strip(all);
    size_t end = b.find("\r\n\r\n");
    if (end == std::string::npos || b.rfind("HTTP/1.1 100", 0) == 0) return false;
    // The search runs on the lowercased header section, so any casing matches. The 16 characters
    // of "content-length: " put cl + 16 on the first digit, and stoul stops at the following "\r".
    size_t cl = Lower(b.substr(0, end)).find("content-length: ");
    size_t len = cl == std::string::npos || head ? 0 : std::stoul(b.substr(cl + 16));
    return b.size() >= end + 4 + len;
  };
  std::string raw = strip(readUntil(fd, complete, &r.eof));
  size_t end = raw.find("\r\n\r\n");
  // A cut or short reply leaves status at 0, which makes the tests' status checks fail instead of
  // throwing.
  if (raw.size() < 12 || end == std::string::npos) return r;
  // Characters 9 to 11 of "HTTP/1.1 200 OK" are the three-digit status.
  r.status = std::stoi(raw.substr(9, 3));
  // Header lines start after the status line. Each is split at its first colon, and the value is
  // taken from two characters later, which assumes exactly one space after the colon.
  size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    size_t next = raw.find("\r\n", line);
    std::string h = raw.substr(line, next - line);
    size_t colon = h.find(':');
    r.headers.Add(h.substr(0, colon), h.substr(colon + 2));
    line = next + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// The predicate never finishes, so this reads until EOF or the limit. Data that arrives first is
// discarded, and only a close by the peer counts as true.
bool closedByPeer(int fd, std::chrono::milliseconds limit = 3000ms) {
  bool eof = false;
  readUntil(fd, [](const std::string&) { return false; }, &eof, limit);
  return eof;
}

// Unparsable text gives a default-constructed Json, so field comparisons fail instead of crashing.
Json parseJSON(const std::string& text) {
  auto j = ParseFirstJson(text);
  return j ? *j : Json();
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::quietLogs();
    // Each test gets its own directory with a random name, so socket paths never collide between
    // tests.
    dir = fs::temp_directory_path() / ("httpapi-serve-" + randToken().substr(0, 10));
    fs::create_directories(dir);
    // Process-wide helper threads (a sanitizer's, for one) start with the
    // first thread; start them before counting.
    static bool warmed = [] {
      // The static initializer runs once per process, before the first baseline is counted.
      std::thread([] {}).join();
      return true;
    }();
    (void)warmed;
    // The baselines are taken after the directory and warm-up thread exist. TearDown compares
    // against them.
    threadsBefore = threadCount();
    fdsBefore = fdCount();
  }
  // Threads may still be exiting after Shutdown returns, so the thread count is polled. The
  // descriptor count must match exactly.
  void TearDown() override {
    fs::remove_all(dir);
    // Everything a test started is gone again: no thread or descriptor leak.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }, 5000ms))
        << threadCount() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(fdCount(), fdsBefore);
  }

  // A handler that echoes what it saw.
  static Handler echo() {
    // Bodies flagged too large, and any body on /json, go through readJSON, so its error reaches
    // the client as a 400 with errObj's text.
    return [](Request& req, Response& res) {
      Json out = Json::object();
      out["method"] = req.method;
      out["path"] = req.path;
      out["query"] = req.query;
      out["host"] = req.host;
      out["remote"] = req.remoteAddr;
      out["unix"] = req.transport == Transport::Unix;
      out["body"] = req.body;
      out["too_large"] = req.bodyTooLarge;
      if (req.bodyTooLarge || req.path == "/json") {
        auto j = readJSON(req);
        if (!j) return writeJSON(res, 400, errObj(j.error()));
      }
      writeJSON(res, 200, out);
    };
  }

  fs::path dir;
  size_t threadsBefore = 0;
  size_t fdsBefore = 0;
};

TEST_F(ServeTest, TCPKeepAliveHeadAndPeerAddress) {
  // Port 0 lets the kernel choose a free port; Address() then reports the one actually bound.
  auto l = Listener::ListenTCP("127.0.0.1:0", echo());
  ASSERT_TRUE(l) << l.error().what();
  int fd = dialTCP((*l)->Address());
  ASSERT_GE(fd, 0);
  // The path is percent-decoded ("/a%20b" becomes "/a b"), while the query string is kept raw,
  // "%20" included.
  sendAll(fd, "GET /a%20b?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:9091\r\n\r\n");
  Reply one = readReply(fd);
  ASSERT_EQ(one.status, 200);
  auto j = parseJSON(one.body);
  EXPECT_EQ(j["path"], "/a b");
  EXPECT_EQ(j["query"], "x=1&y=%20");
  EXPECT_EQ(j["host"], "127.0.0.1:9091");
  // The remote address is the loopback IP followed by the client's port.
  EXPECT_EQ(j["remote"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(j["unix"], false);
  EXPECT_EQ(one.headers.Get("Content-Type"), "application/json; charset=utf-8");

  // Same connection, a body, then HEAD.
  sendAll(fd, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  // The second and third requests reuse the first connection, which shows it was kept alive.
  Reply two = readReply(fd);
  EXPECT_EQ(parseJSON(two.body)["body"], "hello");
  sendAll(fd, "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n");
  Reply head = readReply(fd, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // A HEAD reply sends no body but still declares the GET body's length. readReply is told head =
  // true so it does not wait for those bytes.
  EXPECT_NE(head.headers.Get("Content-Length"), "0");
  // Connection: close is honoured.
  sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readReply(fd).status, 200);
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);
  EXPECT_TRUE((*l)->Shutdown(1s));
}

// The listener frames every reply itself: the handler's headers in their
// order, a text type for a body without one, the length, and the close;
// a length or connection header of the handler's own is left out.
TEST_F(ServeTest, RepliesAreFramedByTheListener) {
  // The handler adds its own Content-Length and Connection headers; the expected replies show the
  // listener drops them and writes its own.
  auto l = Listener::ListenTCP("127.0.0.1:0", [](Request& req, Response& res) {
    if (req.path == "/empty") {
      res.status = 204;
      res.body = "dropped";
      return;
    }
    res.headers.Add("X-One", "1");
    res.headers.Add("Content-Length", "999");
    res.headers.Add("Connection", "keep-alive");
    res.headers.Add("X-Two", "2");
    res.body = "hi";
  });
  ASSERT_TRUE(l);
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"GET /text HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-One: 1\r\nX-Two: 2\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\nhi"},
      {"HEAD /text HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-One: 1\r\nX-Two: 2\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n"},
      {"GET /empty HTTP/1.0\r\nHost: h\r\n\r\n", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
  };
  // Every case closes the connection, through Connection: close or HTTP/1.0, so the whole reply is
  // read to EOF and compared byte for byte.
  for (const auto& c : cases) {
    int fd = dialTCP((*l)->Address());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request);
    bool eof = false;
    EXPECT_EQ(readUntil(fd, [](const std::string&) { return false; }, &eof), c.reply) << c.request;
    EXPECT_TRUE(eof) << c.request;
    ::close(fd);
  }
  EXPECT_TRUE((*l)->Shutdown(1s));
}

TEST_F(ServeTest, BodyLimitsAndMalformedRequests) {
  // The header limit is 1024 bytes. bodyLimit decides from the head alone: 32 bytes on /json and
  // 1024 elsewhere.
  ServeOptions o;
  o.headerLimit = 1024;
  o.bodyLimit = [](const Request& head) -> size_t { return head.path == "/json" ? 32 : 1024; };
  auto l = Listener::ListenTCP("127.0.0.1:0", echo(), o);
  ASSERT_TRUE(l);
  const std::string big(100, 'x');
  // closes tells whether the server ends the connection after its reply. Bodies over the limit and
  // unparsable requests do; a bad JSON body on a request that was read whole does not.
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string bodyHas;
    bool closes;
  } cases[] = {
      {"within limit", "POST /json HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n", 200, "\"too_large\":false", false},
      {"declared too large", "POST /json HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + big, 400,
       R"({"error":"http: request body too large"})", true},
      {"large body left unread", "POST /json HTTP/1.1\r\nHost: h\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, 'y'),
       400, R"({"error":"http: request body too large"})", true},
      {"chunked too large", "POST /json HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + big + "\r\n0\r\n\r\n",
       400, "request body too large", true},
      {"bad JSON", "POST /json HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n{\"a\":", 400, "invalid JSON", false},
      {"expect continue", "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", 200,
       "\"body\":\"abc\"", false},
      {"garbage request line", "HELLO\r\n\r\n", 400, "400 Bad Request", true},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request", true},
      {"header too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431,
       "431", true},
  };
  // The "64" chunk size is hexadecimal, 100 bytes, matching big and exceeding the 32-byte /json
  // limit. The 2000-byte header exceeds the 1024 header limit, giving 431.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    int fd = dialTCP((*l)->Address());
    sendAll(fd, tc.request);
    Reply r = readReply(fd);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_NE(r.body.find(tc.bodyHas), std::string::npos) << r.body;
    // Closing cases get 3s to see EOF. The others get a short 100ms window in which no close may
    // happen.
    EXPECT_EQ(closedByPeer(fd, tc.closes ? 3000ms : 100ms), tc.closes);
    ::close(fd);
  }
  EXPECT_TRUE((*l)->Shutdown(1s));
}

TEST_F(ServeTest, HeaderTimeoutEndsSlowClientsButNotIdleKeepAlive) {
  ServeOptions o;
  // With a 200ms header limit, both a connection that sends nothing and one whose header never
  // ends are closed.
  o.headerTimeout = 200ms;
  auto l = Listener::ListenTCP("127.0.0.1:0", echo(), o);
  ASSERT_TRUE(l);
  int silent = dialTCP((*l)->Address());
  int slow = dialTCP((*l)->Address());
  sendAll(slow, "GET / HTTP/1.1\r\nHost: h\r\n");  // never ends its header
  EXPECT_TRUE(closedByPeer(silent));
  EXPECT_TRUE(closedByPeer(slow));

  // The kept connection then stays idle longer than the header limit between two complete
  // requests.
  int kept = dialTCP((*l)->Address());
  sendAll(kept, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(readReply(kept).status, 200);
  EXPECT_FALSE(closedByPeer(kept, 400ms));  // idle between requests: no timer
  sendAll(kept, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(readReply(kept).status, 200);
  for (int fd : {silent, slow, kept}) ::close(fd);
  EXPECT_TRUE((*l)->Shutdown(1s));
}

TEST_F(ServeTest, ThousandsOfIdleConnectionsHoldNoThreads) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const size_t want = 2000;
  // Each connection takes two descriptors in this process, the client end and the accepted end,
  // plus some headroom. The soft limit is raised no higher than the hard limit, and the test is
  // skipped if that is still not enough.
  if (lim.rlim_cur < want * 2 + 100) {
    rlimit raised = lim;
    raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, want * 2 + 100);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &raised);
    if (raised.rlim_cur < want * 2 + 100) GTEST_SKIP() << "descriptor limit too low for " << want << " connections";
  }
  auto l = Listener::ListenTCP("127.0.0.1:0", echo());
  ASSERT_TRUE(l);
  // Requests on a few connections first, so that every loop thread the
  // listener keeps exists as it would in service (connections are dealt to
  // the loops in turn).
  std::vector<int> served;
  for (int i = 0; i < 16; ++i) {
    served.push_back(dialTCP((*l)->Address()));
    sendAll(served.back(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(readReply(served.back()).status, 200);
  }
  const int first = served.front();
  // The baseline is taken once the loop threads serving the first 16 requests exist; the 2000 idle
  // connections must add none.
  const size_t threadsServing = threadCount();

  std::vector<int> idle;
  for (size_t i = 0; i < want; ++i) {
    int fd = dialTCP((*l)->Address());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // The count includes the 16 served connections, which stay open.
  EXPECT_TRUE(eventually([&] { return (*l)->Connections() == want + 16; })) << (*l)->Connections();
  EXPECT_LE(threadCount(), threadsServing);
  // A connection served earlier still gets answers while 2000 idle ones are open.
  sendAll(first, "GET /still HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(readReply(first).status, 200);

  for (int fd : idle) ::close(fd);
  for (int fd : served) ::close(fd);
  EXPECT_TRUE(eventually([&] { return (*l)->Connections() == 0; }));
  EXPECT_TRUE((*l)->Shutdown(1s));
}

TEST_F(ServeTest, ClientThatLeavesCancelsItsRequest) {
  std::atomic<int> outcome{0};  // 1 canceled, 2 ran out
  // The client closes 50ms after sending, while the handler waits on the request context. outcome
  // 1 shows the wait ended through cancellation, not by running out its 5s.
  auto l = Listener::ListenTCP("127.0.0.1:0", [&](Request& req, Response& res) {
    outcome = req.ctx->WaitFor(5s) ? 1 : 2;
    writeJSON(res, 200, Json::object());
  });
  ASSERT_TRUE(l);
  int fd = dialTCP((*l)->Address());
  sendAll(fd, "POST /api/connect?wait=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return outcome.load() != 0; }));
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_TRUE(eventually([&] { return (*l)->Connections() == 0; }));
  EXPECT_TRUE((*l)->Shutdown(1s));
}

TEST_F(ServeTest, UnixSocketSetupLeftoversAndSecondServer) {
  // Neither "missing" nor "run" exists yet. The listener creates both parent directories (checked
  // at 0755) and the socket itself (checked at 0660).
  const std::string path = (dir / "missing" / "run" / "api.sock").string();
  UnixSocketOptions gateway;
  gateway.name = "gateway socket";
  auto l = Listener::ListenUnix(path, echo(), {}, gateway);
  ASSERT_TRUE(l) << l.error().what();
  struct stat st{};
  ASSERT_EQ(::stat((dir / "missing" / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  int fd = dialUnix(path);
  sendAll(fd, "GET /x HTTP/1.1\r\nHost: quorlan\r\n\r\n");
  Reply r = readReply(fd);
  auto j = parseJSON(r.body);
  EXPECT_EQ(j["unix"], true);
  // A Unix socket peer is reported as "@" instead of an IP and port.
  EXPECT_EQ(j["remote"], "@");
  ::close(fd);

  // A second server on the same live socket is refused; the first serves on.
  auto second = Listener::ListenUnix(path, echo());
  // The refused second server must leave the first one's socket file in place, which the following
  // dial confirms.
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().what().find("already serving"), std::string::npos) << second.error().what();
  fd = dialUnix(path);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: quorlan\r\n\r\n");
  EXPECT_EQ(readReply(fd).status, 200);
  ::close(fd);

  // Shutdown removes the socket file.
  EXPECT_TRUE((*l)->Shutdown(1s));
  EXPECT_FALSE(fs::exists(path));

  // A leftover socket file of a dead server is replaced.
  {
    // Binding and closing without listening leaves a socket file that no server answers on, as a
    // dead server would.
    int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ::close(raw);
  }
  ASSERT_TRUE(fs::exists(path));
  // Listening still succeeds and serves with a group that does not exist while modeOnlyWithGroup
  // is set.
  UnixSocketOptions noGroup;
  noGroup.group = "no-such-group-q";
  noGroup.modeOnlyWithGroup = true;
  auto again = Listener::ListenUnix(path, echo(), {}, noGroup);
  ASSERT_TRUE(again) << again.error().what();
  fd = dialUnix(path);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: quorlan\r\n\r\n");
  EXPECT_EQ(readReply(fd).status, 200);
  ::close(fd);
  EXPECT_TRUE((*again)->Shutdown(1s));

  // A socket path under a regular file cannot be made.
  fs::create_directories(dir / "f");
  std::ofstream(dir / "f" / "file") << "x";
  // A path component is a regular file, so the directories cannot be created and listening fails.
  auto underFile = Listener::ListenUnix((dir / "f" / "file" / "x.sock").string(), echo());
  EXPECT_FALSE(underFile);
}

TEST_F(ServeTest, ControlSocketGroup) {
  // With group "root", the socket file is owned by uid 0 and gid 0, mode 0660.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a socket's owner needs root";
  const std::string path = (dir / "ctl.sock").string();
  UnixSocketOptions control;
  control.group = "root";
  control.modeOnlyWithGroup = true;
  control.name = "control socket";
  auto l = Listener::ListenUnix(path, echo(), {}, control);
  ASSERT_TRUE(l);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE((*l)->Shutdown(1s));
}

TEST_F(ServeTest, ShutdownFinishesRunningRequestsWithinItsLimit) {
  std::atomic<bool> stuckCanceled{false};
  // /slow is already 50ms into its 200ms sleep when Shutdown starts. Shutdown waits for it to
  // finish, well inside both the 2s limit and the 1500ms check. Its reply carries Connection:
  // close, the idle connection is closed, and new dials are refused.
  auto l = Listener::ListenTCP("127.0.0.1:0", [&](Request& req, Response& res) {
    if (req.path == "/slow") std::this_thread::sleep_for(200ms);
    if (req.path == "/stuck") stuckCanceled = req.ctx->WaitFor(10s);
    writeJSON(res, 200, Json{{"path", req.path}});
  });
  ASSERT_TRUE(l);
  int idle = dialTCP((*l)->Address());
  int slow = dialTCP((*l)->Address());
  sendAll(slow, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE((*l)->Shutdown(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms);
  Reply r = readReply(slow);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  EXPECT_TRUE(closedByPeer(idle));
  EXPECT_LT(dialTCP((*l)->Address()), 0);  // no longer accepting
  ::close(idle);
  ::close(slow);

  // A handler that waits 10s on its context outlasts a 100ms Shutdown. Shutdown then fails with an
  // error naming the request, cancels the context so the handler returns early, and closes the
  // connection.
  auto l2 = Listener::ListenTCP("127.0.0.1:0", [&](Request& req, Response& res) {
    stuckCanceled = req.ctx->WaitFor(10s);
    writeJSON(res, 200, Json::object());
  });
  ASSERT_TRUE(l2);
  int stuck = dialTCP((*l2)->Address());
  sendAll(stuck, "GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  auto cut = (*l2)->Shutdown(100ms);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().what(), "shutdown " + (*l2)->Address() + ": requests still running after 100ms (GET /stuck)");
  EXPECT_TRUE(eventually([&] { return stuckCanceled.load(); }));
  EXPECT_TRUE(closedByPeer(stuck));
  ::close(stuck);
}

// Handlers that block do not hold up the others: eight requests whose
// handlers all wait for one another finish together, more than the few
// workers that serve a steady load.
TEST_F(ServeTest, BlockedHandlersDoNotHoldUpOthers) {
  // Each handler waits until all eight are inside, so every reply says true only if eight handlers
  // ran at once.
  constexpr int kRequests = 8;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  auto l = Listener::ListenTCP("127.0.0.1:0", [&](Request&, Response& res) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    bool all = cv.wait_for(lock, 5s, [&] { return inside == kRequests; });
    writeJSON(res, 200, Json{{"all", all}});
  });
  ASSERT_TRUE(l);
  std::vector<int> fds;
  for (int i = 0; i < kRequests; ++i) {
    fds.push_back(dialTCP((*l)->Address()));
    sendAll(fds.back(), "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (int fd : fds) {
    Reply r = readReply(fd);
    EXPECT_EQ(r.status, 200);
    // writeJSON ends the body with a newline.
    EXPECT_EQ(r.body, "{\"all\":true}\n");
    ::close(fd);
  }
  EXPECT_TRUE((*l)->Shutdown(1s));
}

// The doors over real sockets: the peer address the listener reports is what
// the trust rules judge.
TEST_F(ServeTest, DoorsOverRealSockets) {
  // All three requests come from loopback. Only the local_key and the Host header differ: a
  // loopback Host with the key is admitted, without the key the reply names the local-only rule,
  // and a LAN Host with the key gets 401.
  testing::FakeManager mgr;
  ServerOptions router;
  router.edition = platform::Edition::OpenWrt;
  Server api(mgr, router);
  api.AddRoute("/api/t/auth", MethodRule::PostOnly, CallerClass::Authorized,
               [](Request&, Response& res) { writeJSON(res, 200, Json{{"ok", true}}); });
  auto key = std::make_shared<LocalKey>(randToken(), std::vector<std::string>{});
  PublishLocalKey(key);
  LANOptions lanOpts;
  lanOpts.moved = MovedHandler(platform::Edition::OpenWrt);
  ServeOptions o;
  o.bodyLimit = api.BodyLimiter();
  auto tcp = Listener::ListenTCP("127.0.0.1:0", RouterSplit(api.Handler(), LANHandler(lanOpts)), o);
  ASSERT_TRUE(tcp);
  auto post = [](int fd, const std::string& target, const std::string& host, const std::string& extra = "") {
    sendAll(fd, "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Content-Length: 0\r\n\r\n");
    return readReply(fd);
  };
  int fd = dialTCP((*tcp)->Address());
  EXPECT_EQ(post(fd, "/api/t/auth?local_key=" + key->key(), "127.0.0.1:9091").body, "{\"ok\":true}\n");
  EXPECT_EQ(post(fd, "/api/t/auth", "127.0.0.1:9091").body, "{\"error\":\"control API is local-only; use LuCI\"}\n");
  EXPECT_EQ(post(fd, "/api/t/auth?local_key=" + key->key(), "192.168.1.1").status, 401);
  ::close(fd);

  // On the control socket, a request needs the X-Quorlan-UI header and a Host of "quorlan";
  // missing either gives 403.
  ServerOptions server;
  server.edition = platform::Edition::Server;
  Server ctl(mgr, server);
  ctl.AddRoute("/api/t/auth", MethodRule::PostOnly, CallerClass::Authorized,
               [](Request&, Response& res) { writeJSON(res, 200, Json{{"ok", true}}); });
  ServeOptions co;
  co.headerTimeout = kControlHeaderTimeout;
  auto sockListener = Listener::ListenUnix((dir / "ctl.sock").string(), ctl.LocalHandler(), co, ControlSocketOptions());
  ASSERT_TRUE(sockListener) << sockListener.error().what();
  fd = dialUnix((dir / "ctl.sock").string());
  EXPECT_EQ(post(fd, "/api/t/auth", "quorlan", "X-Quorlan-UI: 1\r\n").status, 200);
  EXPECT_EQ(post(fd, "/api/t/auth", "quorlan").status, 403);
  EXPECT_EQ(post(fd, "/api/t/auth", "10.0.0.1", "X-Quorlan-UI: 1\r\n").status, 403);
  ::close(fd);
  EXPECT_TRUE((*tcp)->Shutdown(1s));
  EXPECT_TRUE((*sockListener)->Shutdown(1s));
  PublishLocalKey(nullptr);
}

TEST_F(ServeTest, TakeoverHandsTheConnectionToTheHandler) {
  auto l = Listener::ListenTCP("127.0.0.1:0", [](Request&, Response& res) {
    // The takeover callback gets the raw descriptor and the bytes already read past the header,
    // here "frame". It closes the descriptor itself, so the client sees EOF, and the listener no
    // longer counts the connection.
    res.takeover = [](int fd, std::string buffered) {
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\nseen:" + buffered;
      sendAll(fd, reply);
      ::close(fd);
    };
  });
  ASSERT_TRUE(l);
  int fd = dialTCP((*l)->Address());
  sendAll(fd, "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nframe");
  bool eof = false;
  std::string got = readUntil(fd, [](const std::string&) { return false; }, &eof);
  EXPECT_TRUE(eof);
  EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\n\r\nseen:frame");
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return (*l)->Connections() == 0; }));
  EXPECT_TRUE((*l)->Shutdown(1s));
}

// A taken-over connection keeps its slot in the caps while the handler
// holds it (here until the client leaves), and gives it back after.
TEST_F(ServeTest, TakenOverConnectionsKeepTheirSlots) {
  // capLocal makes loopback connections count against the cap of two per source. The takeover
  // callback switches the descriptor to blocking mode and holds it until the client closes.
  ServeOptions o;
  o.maxConnsPerSource = 2;
  o.capLocal = true;
  auto l = Listener::ListenTCP("127.0.0.1:0", [](Request&, Response& res) {
    res.takeover = [](int fd, std::string) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      ::close(fd);
    };
  }, o);
  ASSERT_TRUE(l);
  // Reads only through the end of the 101 reply's header; the connection stays open afterwards.
  auto takenOver = [&](int fd) {
    sendAll(fd, "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    bool eof = false;
    return readUntil(fd, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }, &eof)
        .starts_with("HTTP/1.1 101");
  };
  int first = dialTCP((*l)->Address());
  int second = dialTCP((*l)->Address());
  ASSERT_TRUE(takenOver(first));
  ASSERT_TRUE(takenOver(second));
  EXPECT_TRUE(eventually([&] { return (*l)->Connections() == 0; })) << "both left the listener";
  int third = dialTCP((*l)->Address());
  // Both taken-over connections left the listener's count, yet the third dial is still closed at
  // accept, because their slots are held.
  EXPECT_TRUE(closedByPeer(third)) << "both still hold their slots";
  ::close(third);
  ::close(first);
  int again = -1;
  // The freed slot may only show up after the takeover sees the client close, so dialing is
  // retried. Each retry first closes the previous attempt so it holds no slot.
  EXPECT_TRUE(eventually([&] {
    if (again >= 0) ::close(again);
    again = dialTCP((*l)->Address());
    return takenOver(again);
  })) << "the ended takeover's slot is free again";
  ::close(again);
  ::close(second);
  EXPECT_TRUE((*l)->Shutdown(1s));
}

TEST_F(ServeTest, BadAddresses) {
  // In order: no port, a port above 65535, a host that does not resolve, and a port that is not a
  // number.
  for (std::string addr : {"127.0.0.1", "127.0.0.1:99999", "nohost.invalid:80", "127.0.0.1:x"}) {
    EXPECT_FALSE(Listener::ListenTCP(addr, echo())) << addr;
  }
  auto a = Listener::ListenTCP("127.0.0.1:0", echo());
  ASSERT_TRUE(a);
  // The second listener on an address already bound fails with an error naming "listen tcp".
  auto b = Listener::ListenTCP((*a)->Address(), echo());
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().what().find("listen tcp"), std::string::npos);
}

}  // namespace
}  // namespace quorlan::httpapi

namespace quorlan::httpapi {
namespace {

// A body the door refuses is never read: the door decides from the request's
// head, so of a 4 MiB post that a trusted caller could make, a caller that is
// not trusted gets no more read than the one read that brought the header
// section; an untrusted caller's body on an open route stops at 64 KiB.
TEST_F(ServeTest, RefusedBodiesAreNeverRead) {
  // Two listeners are used. split routes through RouterSplit with the LAN handler, and full serves
  // the whole route tree; each has body limits decided from the head.
  testing::FakeManager mgr;
  ServerOptions router;
  router.edition = platform::Edition::OpenWrt;
  Server api(mgr, router);
  std::atomic<size_t> taken{0};
  api.AddRoute("/api/t/rules", MethodRule::PostOnly, CallerClass::Authorized, [&](Request& req, Response& res) {
    taken = req.body.size();
    writeJSON(res, 200, Json{{"ok", true}});
  });
  api.AddRoute("/api/t/open", MethodRule::PostOnly, CallerClass::Open, [](Request& req, Response& res) {
    auto j = readJSON(req);
    writeJSON(res, j ? 200 : 400, j ? Json{{"ok", true}} : errObj(j.error()));
  });
  auto key = std::make_shared<LocalKey>(randToken(), std::vector<std::string>{});
  PublishLocalKey(key);
  LANOptions lan;
  lan.moved = MovedHandler(platform::Edition::OpenWrt);
  auto split = Listener::ListenTCP("127.0.0.1:0", RouterSplit(api.Handler(), LANHandler(lan)),
                                   DoorOptions(RouterSplitLimiter(api.BodyLimiter(), LANBodyLimiter(lan))));
  auto full = Listener::ListenTCP("127.0.0.1:0", api.Handler(), DoorOptions(api.BodyLimiter()));
  ASSERT_TRUE(split && full);

  // big is one byte under the API body limit, so only the door's refusal, never the size, can stop
  // it for a trusted caller.
  const size_t big = kAPIBodyLimit - 1;
  const size_t headerRead = kDefaultHeaderLimit + 4096;  // the most one header read takes
  struct Case {
    std::string what;
    Listener& on;
    std::string target, host;
    size_t body;
    int status;
    bool read;
  } cases[] = {
      {"LAN caller", **split, "/api/t/rules", "192.168.1.1:9091", big, 401, false},
      {"loopback caller without the key", **split, "/api/t/rules", "127.0.0.1:9091", big, 401, false},
      {"LAN caller on the moved page", **split, "/api/status", "192.168.1.1:9091", big, 200, false},
      {"local caller", **split, "/api/t/rules?local_key=" + key->key(), "127.0.0.1:9091", big, 200, true},
      {"no session on the full tree", **full, "/api/t/rules", "10.0.0.1:9091", big, 401, false},
      {"open route, untrusted, over 64 KiB", **full, "/api/t/open", "10.0.0.1:9091", kUntrustedBodyLimit + 1, 400,
       false},
      {"open route, untrusted, within 64 KiB", **full, "/api/t/open", "10.0.0.1:9091", kUntrustedBodyLimit, 200, true},
      {"path outside the routes", **full, "/nothing", "10.0.0.1:9091", 100000, 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = c.on.BytesRead();
    int fd = dialTCP(c.on.Address());
    ASSERT_GE(fd, 0);
    // The body begins with "{}" padded with spaces, so readJSON on the open route parses it.
    // c.body must be at least 2.
    const std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                             "\r\nContent-Length: " + std::to_string(c.body) + "\r\n\r\n";
    // The body goes out beside the reply's reading: a server that leaves it
    // unread would otherwise stop the sender.
    std::thread sender([&] { sendAll(fd, head + "{}" + std::string(c.body - 2, ' ')); });
    Reply r = readReply(fd);
    EXPECT_EQ(r.status, c.status) << r.body;
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown just before makes any send still blocked on an unread body fail, so sendAll
    // returns and the join cannot hang.
    sender.join();
    ::close(fd);
    // The server must have closed its side before BytesRead is final for this connection.
    EXPECT_TRUE(eventually([&] { return c.on.Connections() == 0; }));
    // A refused body may cost at most one header read. An accepted one must have been read whole,
    // header included.
    const uint64_t read = c.on.BytesRead() - before;
    if (c.read) {
      EXPECT_GE(read, head.size() + c.body);
    } else {
      EXPECT_LE(read, headerRead) << "of " << head.size() + c.body;
    }
  }
  // taken holds the body size seen by the only call that reached the protected route, the local
  // caller with the key.
  EXPECT_EQ(taken.load(), big) << "the local caller's whole body reached its route";
  EXPECT_TRUE((*split)->Shutdown(1s));
  EXPECT_TRUE((*full)->Shutdown(1s));
  PublishLocalKey(nullptr);
}

// The header section may be as long as the configured limit, not the read
// buffer's; beyond it the reply is 431. A second Host header is refused.
TEST_F(ServeTest, HeaderLimitIsTheConfiguredOneAndHostComesOnce) {
  auto l = Listener::ListenTCP("127.0.0.1:0", echo());
  ASSERT_TRUE(l);
  struct Case {
    std::string what, request;
    int status;
  } cases[] = {
      {"9 KiB of headers", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(9 * 1024, 'a') + "\r\n\r\n", 200},
      {"just under the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kDefaultHeaderLimit - 100, 'a') + "\r\n\r\n", 200},
      {"beyond the limit", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kDefaultHeaderLimit, 'a') + "\r\n\r\n",
       431},
      {"far beyond the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(4 * kDefaultHeaderLimit, 'a') + "\r\n\r\n", 431},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host headers apart", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\nhost: 192.168.1.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = dialTCP((*l)->Address());
    // A sender thread keeps a large header from blocking the test while the server has already
    // answered 431 and stopped reading.
    std::thread sender([&] { sendAll(fd, c.request); });
    EXPECT_EQ(readReply(fd).status, c.status);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
  }
  EXPECT_TRUE((*l)->Shutdown(1s));
}

// Connections beyond the caps, and from sources not admitted, are closed as
// soon as they are accepted; a closed connection gives its slot back. Every
// loopback address counts as one source; loopback callers are left out of
// the caps unless `capLocal` is set (only loopback is reachable here).
TEST_F(ServeTest, ConnectionCapsAndAdmittedSources) {
  // served is false when the listener closed the connection at accept, because readReply then
  // returns status 0.
  auto served = [](int fd) {
    sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    return readReply(fd).status == 200;
  };
  auto dialAll = [](const Listener& l, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(dialTCP(l.Address()));
    return fds;
  };
  // "per source": a total of 0 still admits two, so the per-source cap of 2 refuses the third. "in
  // total": a total cap of 2 refuses the third under a per-source cap of 5. With capLocal off,
  // caps of 1 admit all three loopback connections.
  struct Case {
    std::string what;
    size_t total, perSource;
    bool capLocal;
    int dialled;
    std::vector<bool> admitted;
  } cases[] = {
      {"per source", 0, 2, true, 3, {true, true, false}},
      {"in total", 2, 5, true, 3, {true, true, false}},
      {"local callers left out", 1, 1, false, 3, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServeOptions o;
    o.maxConns = c.total;
    o.maxConnsPerSource = c.perSource;
    o.capLocal = c.capLocal;
    auto l = Listener::ListenTCP("127.0.0.1:0", echo(), o);
    ASSERT_TRUE(l);
    std::vector<int> fds = dialAll(**l, c.dialled);
    for (size_t i = 0; i < fds.size(); ++i) EXPECT_EQ(served(fds[i]), c.admitted[i]) << i;
    // Only cases that refused the last dial check that the first connection's slot comes back. The
    // server already closed the refused one, so one connection is left open.
    if (!c.admitted.back()) {
      ::close(fds[0]);
      fds[0] = -1;
      EXPECT_TRUE(eventually([&] { return (*l)->Connections() == 1; }));
      int again = dialTCP((*l)->Address());
      EXPECT_TRUE(served(again)) << "the closed connection's slot is free again";
      ::close(again);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE((*l)->Shutdown(1s));
  }

  ServeOptions only;
  only.allowSource = [](const std::string& ip) { return ip != "127.0.0.1"; };
  auto refusing = Listener::ListenTCP("127.0.0.1:0", echo(), only);
  ASSERT_TRUE(refusing);
  int fd = dialTCP((*refusing)->Address());
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);
  EXPECT_TRUE((*refusing)->Shutdown(1s));
}

// Every phase of a connection has its time limit (header section, body,
// idle keep-alive, writing the reply); a running handler has none.
TEST_F(ServeTest, TimeLimitsForEveryPhaseButTheHandler) {
  // The handler's 1500ms sleep is longer than every limit. huge, at 32 MiB, cannot fit in socket
  // buffers, so a client that never reads leaves the write stuck until the write limit ends it.
  ServeOptions o;
  o.headerTimeout = 300ms;
  o.bodyTimeout = 300ms;
  o.idleTimeout = 800ms;
  o.writeTimeout = 300ms;
  const std::string huge(32 << 20, 'z');
  auto l = Listener::ListenTCP("127.0.0.1:0", [&](Request& req, Response& res) {
    if (req.path == "/slow") std::this_thread::sleep_for(1500ms);
    res.Write(200, "text/plain", req.path == "/huge" ? huge : "done");
  }, o);
  ASSERT_TRUE(l);

  // Dial order: an unfinished header, a body of which 3 of 100 bytes arrive, a slow handler, a
  // served keep-alive connection left idle, and a client that never reads its reply.
  int halfHeader = dialTCP((*l)->Address());
  sendAll(halfHeader, "GET / HTTP/1.1\r\nHost: h\r\n");
  int halfBody = dialTCP((*l)->Address());
  sendAll(halfBody, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
  int slow = dialTCP((*l)->Address());
  sendAll(slow, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  int kept = dialTCP((*l)->Address());
  sendAll(kept, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(readReply(kept).body, "done");
  int deaf = dialTCP((*l)->Address());
  sendAll(deaf, "GET /huge HTTP/1.1\r\nHost: h\r\n\r\n");  // and never reads

  EXPECT_TRUE(closedByPeer(halfHeader, 2000ms)) << "header section";
  EXPECT_TRUE(closedByPeer(halfBody, 2000ms)) << "body";
  // The slow reply arrives after 1500ms without the connection being closed.
  Reply late = readReply(slow);
  EXPECT_EQ(late.body, "done") << "a handler that runs longer than every limit still answers";
  EXPECT_FALSE(late.eof);
  // After its one reply, the kept connection sits idle past the 800ms idle limit.
  EXPECT_TRUE(closedByPeer(kept, 2000ms)) << "idle keep-alive";
  // At most one connection, the kept-alive slow one, may remain; the one that never reads is ended
  // by the write limit.
  EXPECT_TRUE(eventually([&] { return (*l)->Connections() <= 1; }, 3000ms)) << "the reader that never reads";
  for (int fd : {halfHeader, halfBody, slow, kept, deaf}) ::close(fd);
  EXPECT_TRUE((*l)->Shutdown(1s));
}

// A door may give a request's body less time, decided from its head: the
// request it shortens is cut, the one next to it gets the listener's limit.
TEST_F(ServeTest, BodyTimeLimitPerRequest) {
  ServeOptions o;
  o.bodyTimeout = 60s;
  // The per-request limit is chosen from the head: 200ms for /guest and 60s elsewhere, so only the
  // guest's 3-of-10-byte body is cut.
  o.bodyTimeoutFor = [](const Request& head) -> std::chrono::milliseconds {
    return head.path == "/guest" ? 200ms : 60s;
  };
  auto l = Listener::ListenTCP("127.0.0.1:0", echo(), o);
  ASSERT_TRUE(l);
  int guest = dialTCP((*l)->Address());
  sendAll(guest, "POST /guest HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  int member = dialTCP((*l)->Address());
  sendAll(member, "POST /member HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(closedByPeer(guest, 3000ms)) << "the shortened body limit";
  // The member's body, "abc" + "defghij", reaches its 10 declared bytes well inside its 60s limit,
  // after the guest was already closed.
  sendAll(member, "defghij");
  Reply r = readReply(member);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parseJSON(r.body)["body"], "abcdefghij") << "the other request kept the listener's limit";
  for (int fd : {guest, member}) ::close(fd);
  EXPECT_TRUE((*l)->Shutdown(1s));
}

}  // namespace
}  // namespace quorlan::httpapi
