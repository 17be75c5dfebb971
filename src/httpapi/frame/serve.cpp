// The one translation unit that includes the HTTP library.
#include "httpapi/frame/serve.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/status.hpp>

#include "base/duration.h"
#include "httpapi/frame/conn_limits.h"
#include "httpapi/frame/loop_threads.h"
#include "logx/log.h"
#include "store/store.h"

namespace quorlan::httpapi {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unixsock = asio::local::stream_protocol;
// A connection's strand, by its own type: a type-erased executor would cost
// an allocation or a reference count at every operation.
using Strand = asio::strand<asio::io_context::executor_type>;

void setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A reply as written: the status line and header section, then the body.
struct Reply {
  std::string head;
  std::string body;
};

// The status line and header section of a reply: the handler's headers in
// their order, a text Content-Type when it set none for a body, then the
// Content-Length (none for a reply that has no body by its status) and
// "Connection: close" when the connection ends after it. The listener alone
// frames the reply, so a length or connection header of the handler's own
// is left out.
std::string ReplyHead(int status, const Headers& headers, std::optional<size_t> length, bool keepAlive) {
  std::string head = fmt::format("HTTP/1.1 {} ", status);
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : headers.All()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Connection")) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (length) {
    if (*length > 0 && !headers.Has("Content-Type")) head += "Content-Type: text/plain; charset=utf-8\r\n";
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", *length);
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// An IPv4-mapped IPv6 address in its IPv4 form; others as they are.
asio::ip::address plainAddress(asio::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void closeIfIdle() = 0;
  virtual void forceClose() = 0;
  // What the connection is doing, for the shutdown's report (on its strand).
  virtual std::string describe() const = 0;
  virtual const Strand& executor() const = 0;
};

// One event loop of a listener, with its threads. Connections are dealt to
// the shards in turn and stay on theirs, so that under load each core runs
// a loop of its own and no request hands work to another thread.
struct Shard {
  using Launch = std::function<void(std::function<void()>)>;

  explicit Shard(const Launch& launch)
      : threads(LoopThreads::Loop{
                    .runUntilStopped = [this] { ioc.run(); },
                    .runOne = [this](Clock::duration limit) { return ioc.run_one_for(limit) > 0; },
                    .launch = launch,
                },
                1, std::chrono::milliseconds(5), std::chrono::seconds(20)) {}

  // Its first thread comes with its first connection.
  void ensureStarted() {
    if (!started.exchange(true)) threads.Start();
  }
  void stop() {
    ioc.stop();
    threads.Stop();
  }

  asio::io_context ioc;
  // Keeps the loop running while no operation is pending: a running handler
  // may still post its reply (and the connection's removal) after the
  // acceptor closed. Shutdown and the destructor stop the context.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(ioc);
  LoopThreads threads;
  std::atomic<bool> started{false};
};

// As many shards as cores, within reason.
constexpr size_t kMaxShards = 8;

}  // namespace

// Conns and the handlers queued in the shards' loops refer to the Impl by
// plain pointer: they never outlive it, since the shards (declared after the
// state they use) are destroyed first. The Listener and the loop threads own
// it, so that the last owner never lets go inside a loop.
//
// Every connection has a strand of its own: its reads, writes, timer and
// state are touched there alone. A handler runs outside the strand, on
// a thread of the connection's shard, so that the connection still notices
// a client that goes away meanwhile.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Handler handler;
  ServeOptions opts;
  Transport transport = Transport::TCP;
  std::string address;
  // Unix socket file and its identity, removed at shutdown when still ours.
  std::string socketPath;
  dev_t socketDev = 0;
  ino_t socketIno = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::weak_ptr<ConnBase>> conns;
  uint64_t nextId = 1;
  std::atomic<bool> closing{false};
  bool shutDown = false;
  std::atomic<uint64_t> bytesRead{0};
  // Connection slots, when the options bound them. Shared with the relays
  // that hold slots beyond the connection's end in the listener.
  std::shared_ptr<ConnSlots> slots;
  RepeatNotice acceptNotice{std::chrono::minutes(1)};

  std::vector<std::unique_ptr<Shard>> shards = makeShards();
  size_t nextShard = 0;  // on the accept strand
  // The acceptor (on the first shard), its retry timer and the shutdown's
  // closing of it.
  Strand acceptStrand = asio::make_strand(shards.front()->ioc);
  std::optional<tcp::acceptor> tcpAcceptor;
  std::optional<unixsock::acceptor> unixAcceptor;
  asio::steady_timer acceptRetry{acceptStrand};

  ~Impl() {
    for (auto& shard : shards) shard->stop();
    tcpAcceptor.reset();
    unixAcceptor.reset();
  }

  std::vector<std::unique_ptr<Shard>> makeShards() {
    const size_t count = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxShards);
    const Shard::Launch launch = [this](std::function<void()> body) {
      std::thread([self = shared_from_this(), body = std::move(body)]() mutable {
        body();
        body = nullptr;
        self.reset();  // may end the listener's state, outside the loops
      }).detach();
    };
    std::vector<std::unique_ptr<Shard>> out;
    for (size_t i = 0; i < count; ++i) out.push_back(std::make_unique<Shard>(launch));
    return out;
  }

  // Starts the first shard, which runs the acceptor.
  void start() { shards.front()->ensureStarted(); }

  // The shard for the next connection (on the accept strand).
  Shard& dealShard() {
    Shard& shard = *shards[nextShard];
    nextShard = (nextShard + 1) % shards.size();
    return shard;
  }

  size_t limitFor(const Request& head) const { return opts.bodyLimit ? opts.bodyLimit(head) : kDefaultBodyLimit; }
  std::chrono::milliseconds bodyTimeoutFor(const Request& head) const {
    return opts.bodyTimeoutFor ? opts.bodyTimeoutFor(head) : opts.bodyTimeout;
  }

  // Bytes a read moved from the socket into `buf`: what the parser consumed
  // plus what the buffer gained.
  void countRead(size_t consumed, size_t before, size_t after) {
    bytesRead += consumed + after - std::min(before, consumed + after);
  }

  // Whether a TCP connection from `ip` may stay: an admitted source with a
  // free slot, which goes to `slot` (none when the caps do not count it).
  // `why` tells a refusal.
  bool admit(const std::string& ip, HeldSlot& slot, const char*& why) {
    if (opts.allowSource && !opts.allowSource(ip)) {
      why = opts.refusedSource.c_str();
      return false;
    }
    if (!slots) return true;
    std::string source = SourceKey(ip);
    if (source == "127.0.0.1" && !opts.capLocal) return true;
    slot = HeldSlot::Take(slots, std::move(source));
    if (!slot.Held()) {
      why = "too many open";
      return false;
    }
    return true;
  }

  uint64_t add(const std::shared_ptr<ConnBase>& conn) {
    std::lock_guard lock(mu);
    uint64_t id = nextId++;
    conns.emplace(id, conn);
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }
  std::vector<std::shared_ptr<ConnBase>> live() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<ConnBase>> out;
    for (auto& [id, weak] : conns) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  template <class Protocol>
  void accept(typename Protocol::acceptor& acceptor);
};

namespace {

template <class Protocol>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Protocol>> {
 public:
  using Socket = typename Protocol::socket::template rebind_executor<Strand>::other;
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                           Strand>;

  Conn(Listener::Impl* core, Shard& shard, Socket sock, HeldSlot slot)
      : core_(core),
        shard_(shard),
        sock_(std::move(sock)),
        exec_(sock_.get_executor()),
        timer_(exec_),
        buf_(core_->opts.headerLimit + kReadSlack),
        slot_(std::move(slot)) {}

  ~Conn() override {
    // The slot first: whoever sees the connection gone may count on it.
    slot_ = HeldSlot();
    if (id_ != 0) core_->remove(id_);
  }

  // Called where it was accepted, before anything else may touch it.
  void setId(uint64_t id) { id_ = id; }

  // On the connection's strand: from here on, a shutdown may close it at any
  // moment.
  void start() {
    remote_ = remoteText();
    readHeader(true);
  }

  void closeIfIdle() override {
    asio::post(exec_, [self = this->shared_from_this()] {
      if (self->idle_) self->closeSocket();
    });
  }

  std::string describe() const override {
    if (running_) return method_ + " " + path_;
    if (closed_) return "closing";
    return idle_ ? "idle" : "reading a request";
  }

  const Strand& executor() const override { return exec_; }

  void forceClose() override {
    asio::post(exec_, [self = this->shared_from_this()] {
      if (self->ctx_) self->ctx_->Cancel();
      self->closeSocket();
    });
  }

 private:
  std::string remoteText() {
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (ec) return core_->transport == Transport::Unix ? "@" : "";
    if constexpr (std::is_same_v<Protocol, tcp>) {
      auto addr = plainAddress(ep.address());
      if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
      return addr.to_string() + ":" + std::to_string(ep.port());
    } else {
      return "@";
    }
  }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    stopTimer();
    sock_.shutdown(Socket::shutdown_both, ec);
    sock_.close(ec);
  }

  // The connection closes when `limit` passes before the next arm or
  // disarm; zero = no limit.
  //
  // A request moves the deadline several times (header, write, idle); the
  // timer is set again only when the new deadline comes before the one it
  // waits for, since each reset costs the I/O thread a cancelled wait and
  // often a system call. A wait that ends early moves on to the deadline
  // of the moment.
  void arm(std::chrono::milliseconds limit) {
    if (limit.count() <= 0) {
      deadline_.reset();
      return;
    }
    deadline_ = Timer::clock_type::now() + limit;
    if (!timerWaiting_ || *deadline_ < timerAt_) waitFor(*deadline_);
  }
  void disarm() { deadline_.reset(); }
  // Ends the wait too, which lets go of the connection.
  void stopTimer() {
    deadline_.reset();
    timer_.cancel();
  }

  // A generation tells the current wait from one the timer's reset cancelled.
  void waitFor(Timer::time_point at) {
    timerAt_ = at;
    timerWaiting_ = true;
    timer_.expires_at(at);
    timer_.async_wait([self = this->shared_from_this(), gen = ++timerGen_](boost::system::error_code ec) {
      if (gen != self->timerGen_) return;
      self->timerWaiting_ = false;
      if (ec || self->closed_ || !self->deadline_) return;
      if (Timer::clock_type::now() >= *self->deadline_) {
        self->closeSocket();
      } else {
        self->waitFor(*self->deadline_);
      }
    });
  }

  // Waits for the next request. A keep-alive connection waits for its first
  // bytes with a small buffer, under the idle limit alone.
  void readHeader(bool first) {
    if (closed_) return;
    idle_ = true;
    if (core_->closing) {
      closeSocket();
      return;
    }
    if (!first && buf_.size() == 0) {
      // A read rather than a wait for readability: the socket's first
      // attempt costs no epoll_ctl of its own.
      buf_.shrink_to_fit();
      arm(core_->opts.idleTimeout);
      sock_.async_read_some(buf_.prepare(kFirstRead),
                            [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
                              if (ec || self->closed_) {
                                self->closeSocket();
                                return;
                              }
                              self->buf_.commit(n);
                              self->core_->bytesRead += n;
                              self->readHeaderNow();
                            });
      return;
    }
    readHeaderNow();
  }

  void readHeaderNow() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->opts.headerLimit));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    arm(core_->opts.headerTimeout);
    http::async_read_header(sock_, buf_, *parser_,
                            [self = this->shared_from_this(), before = buf_.size()](beast::error_code ec, size_t n) {
                              self->core_->countRead(n, before, self->buf_.size());
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    disarm();
    if (closed_) return;
    idle_ = false;
    if (ec) {
      // The buffer holds a little more than the header limit, so either
      // error means the header section is too long.
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        plainReply(431, "431 Request Header Fields Too Large");
      } else if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
                 ec == asio::error::connection_reset || ec == http::error::partial_message) {
        closeSocket();
      } else {
        plainReply(400, "400 Bad Request");
      }
      return;
    }
    auto& head = parser_->get();
    // Two Host headers leave it open which host was meant.
    if (head.count(http::field::host) > 1) {
      plainReply(400, "400 Bad Request: more than one Host header");
      return;
    }
    std::string target(head.target());
    // Absolute form: keep only the path and query.
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    size_t q = target.find('?');
    // `req_` is fresh here: new with the connection, reset by `finish`.
    req_.rawPath = target.substr(0, q);
    if (q != std::string::npos) req_.query = target.substr(q + 1);
    auto path = PathUnescape(req_.rawPath);
    if (!path || req_.rawPath.empty() || req_.rawPath[0] != '/') {
      plainReply(400, "400 Bad Request");
      return;
    }
    req_.path = *path;
    req_.method = std::string(head.method_string());
    req_.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : head) req_.headers.Add(std::string(field.name_string()), std::string(field.value()));
    req_.host = req_.headers.Get("Host");
    req_.remoteAddr = remote_;
    req_.transport = core_->transport;
    keepAlive_ = head.keep_alive();

    if (parser_->is_done()) {
      dispatch();
      return;
    }
    // The door decides before any byte of the body is read.
    size_t limit = core_->limitFor(req_);
    auto length = parser_->content_length();
    if (limit == 0 || (length && *length > limit)) {
      tooLarge();
      return;
    }
    parser_->body_limit(limit);
    arm(core_->bodyTimeoutFor(req_));
    if (EqualFold(req_.headers.Get("Expect"), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(kContinue),
                        [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
                          if (ec) {
                            self->closeSocket();
                            return;
                          }
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    auto done = [self = this->shared_from_this(), before = buf_.size()](beast::error_code ec, size_t n) {
      self->core_->countRead(n, before, self->buf_.size());
      self->disarm();
      if (self->closed_) return;
      if (ec == http::error::body_limit) {
        self->tooLarge();
        return;
      }
      if (ec) {
        self->closeSocket();
        return;
      }
      self->req_.body = std::move(self->parser_->get().body());
      self->dispatch();
    };
    http::async_read(sock_, buf_, *parser_, std::move(done));
  }

  // The body is left unread; the handler answers, then the connection closes
  // without reading it either.
  void tooLarge() {
    req_.bodyTooLarge = true;
    keepAlive_ = false;
    bodyUnread_ = true;
    dispatch();
  }

  // The handler runs on a loop thread outside the strand. Meanwhile the
  // strand leaves `req_` and `res_` alone: they are the handler's until it
  // posts `finish`.
  void dispatch() {
    parser_.reset();
    method_ = req_.method;
    path_ = req_.path;
    // The fresh root context the request came with is the request's own.
    ctx_ = req_.ctx;
    res_ = Response{};
    running_ = true;
    watchDisconnect();
    // Posted from the strand to the loop itself: the loop thread that runs
    // now takes it next, without waking another.
    asio::post(shard_.ioc, [self = this->shared_from_this()]() mutable {
      LoopThreadsBusy busy(self->shard_.threads);
      Request& req = self->req_;
      Response& res = self->res_;
      try {
        self->core_->handler(req, res);
      } catch (const std::exception& e) {
        logx::Errorf("http: handler for {} failed: {}", req.path, e.what());
        res = Response{};
        res.Write(500, "application/json; charset=utf-8", "{\"error\":\"internal error\"}\n");
      }
      if (req.bodyTooLarge) res.close = true;
      const auto exec = self->exec_;
      asio::post(exec, [self = std::move(self)] { self->finish(); });
    });
  }

  // While the handler runs, a client that closes its end cancels the
  // request's context (bytes of a pipelined request end the watch).
  // A peeking read rather than a wait for readability: the socket's first
  // attempt costs no epoll_ctl of its own, and the byte stays for the next
  // request.
  void watchDisconnect() {
    sock_.async_receive(asio::buffer(&peeked_, 1), Socket::message_peek,
                        [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
                          if (ec == asio::error::operation_aborted || !self->running_ || self->closed_) return;
                          if (ec || n == 0) self->ctx_->Cancel();
                        });
  }

  void finish() {
    running_ = false;
    boost::system::error_code ignored;
    sock_.cancel(ignored);
    ctx_->Cancel();
    ctx_.reset();
    Response out = std::move(res_);
    const bool head = req_.method == "HEAD";
    req_ = Request{};
    if (closed_) return;
    if (out.takeover) {
      handOver(std::move(out.takeover));
      return;
    }
    keepAlive_ = keepAlive_ && !out.close && !core_->closing;
    const bool noBody = out.status == 204 || out.status == 304 || (out.status >= 100 && out.status < 200);
    auto reply = std::make_shared<Reply>();
    reply->head = ReplyHead(out.status, out.headers, noBody ? std::nullopt : std::optional<size_t>(out.body.size()),
                            keepAlive_);
    if (!noBody && !head) reply->body = std::move(out.body);
    write(std::move(reply));
  }

  void write(std::shared_ptr<Reply> reply) {
    auto done = [self = this->shared_from_this(), reply](boost::system::error_code ec, size_t) {
      self->disarm();
      if (ec) {
        self->closeSocket();
      } else if (self->bodyUnread_) {
        self->closeUnread();
      } else if (!self->keepAlive_) {
        self->lingerClose();
      } else {
        self->readHeader(false);
      }
    };
    arm(core_->opts.writeTimeout);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(reply->head), asio::buffer(reply->body)};
    asio::async_write(sock_, parts, std::move(done));
  }

  void handOver(std::function<void(int, std::string)> fn) {
    std::string buffered(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    boost::system::error_code ec;
    int fd = sock_.release(ec);
    closed_ = true;
    stopTimer();
    if (ec || fd < 0) return;
    // A thread of its own, not a loop thread: a tunnel may live for hours
    // and must never hold up the requests queued behind it. The connection's
    // slot goes with it and comes back when the relay has closed what it
    // holds.
    std::thread([fn = std::move(fn), fd, buffered = std::move(buffered), slot = std::move(slot_)]() mutable {
      fn(fd, std::move(buffered));
      fn = nullptr;
      slot = HeldSlot();
    }).detach();
  }

  // Ends our side, then reads and drops what the client still sends (an
  // unread body) for a moment, so that closing does not reset the
  // connection before the client has read the reply.
  void lingerClose() {
    if (closed_) return;
    boost::system::error_code ec;
    sock_.shutdown(Socket::shutdown_send, ec);
    arm(std::chrono::seconds(1));
    scratch_ = std::make_unique<char[]>(kScratch);
    drain(0);
  }

  // A body the door refused stays unread: end our side and close a moment
  // later, which gives the client time to take the reply before the unread
  // bytes turn the close into a reset.
  void closeUnread() {
    if (closed_) return;
    boost::system::error_code ec;
    sock_.shutdown(Socket::shutdown_send, ec);
    arm(std::chrono::milliseconds(500));
  }

  void drain(size_t total) {
    sock_.async_read_some(asio::buffer(scratch_.get(), kScratch),
                          [self = this->shared_from_this(), total](boost::system::error_code ec, size_t n) {
                            self->core_->bytesRead += n;
                            if (ec || self->closed_ || total + n > kDrainLimit) {
                              self->closeSocket();
                              return;
                            }
                            self->drain(total + n);
                          });
  }

  void plainReply(int status, const char* text) {
    keepAlive_ = false;
    Headers headers;
    headers.Add("Content-Type", "text/plain; charset=utf-8");
    auto reply = std::make_shared<Reply>();
    reply->body = text;
    reply->head = ReplyHead(status, headers, reply->body.size(), false);
    write(std::move(reply));
  }

  static constexpr size_t kScratch = 16 * 1024;
  // What a keep-alive connection reads of its next request before parsing.
  static constexpr size_t kFirstRead = 512;
  static constexpr size_t kDrainLimit = 16 * 1024 * 1024;
  // Room beyond the header limit, so that the parser, not the buffer, is
  // the first to find a header section too long.
  static constexpr size_t kReadSlack = 4096;

  Listener::Impl* core_;
  Shard& shard_;
  Socket sock_;
  const Strand exec_;  // the connection's strand
  std::unique_ptr<char[]> scratch_;
  Timer timer_;
  uint64_t timerGen_ = 0;
  bool timerWaiting_ = false;
  Timer::time_point timerAt_;                  // when the waiting timer ends
  std::optional<Timer::time_point> deadline_;  // none: no limit now
  beast::flat_buffer buf_;
  HeldSlot slot_;  // its place in the caps, handed on to a relay that takes it over
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  Response res_;
  ContextPtr ctx_;
  std::string remote_;
  std::string method_, path_;  // of the request being handled
  uint64_t id_ = 0;
  bool idle_ = true;
  bool closed_ = false;
  bool running_ = false;
  bool keepAlive_ = true;
  bool bodyUnread_ = false;
  char peeked_ = 0;  // watchDisconnect's byte, left in the socket
};

}  // namespace

template <class Protocol>
void Listener::Impl::accept(typename Protocol::acceptor& acceptor) {
  // The connection's shard is chosen now, since its socket is made on it;
  // the shard's loop starts with its first connection.
  Shard& shard = dealShard();
  acceptor.async_accept(asio::make_strand(shard.ioc), [self = this, &acceptor, &shard](
                                                          boost::system::error_code ec,
                                                          typename Protocol::socket::template rebind_executor<Strand>::other sock) {
    if (ec == asio::error::operation_aborted || self->closing) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning,
      // and tell it once a minute, not at every retry.
      if (auto line = self->acceptNotice.Note(ec.message(), Clock::now())) {
        logx::Warnf("http: accept error: {}; retrying in 100ms", *line);
      }
      self->acceptRetry.expires_after(std::chrono::milliseconds(100));
      self->acceptRetry.async_wait([self, &acceptor](boost::system::error_code e) {
        if (!e && !self->closing) self->accept<Protocol>(acceptor);
      });
      return;
    }
    setCloexec(sock.native_handle());
    HeldSlot slot;
    if constexpr (std::is_same_v<Protocol, tcp>) {
      boost::system::error_code peerErr;
      auto peer = sock.remote_endpoint(peerErr);
      const std::string ip = peerErr ? std::string() : plainAddress(peer.address()).to_string();
      const char* why = "peer address unknown";
      if (peerErr || !self->admit(ip, slot, why)) {
        logx::Debugf("{}: dropped connection from {} ({})", self->opts.logName, ip, why);
        sock.close(peerErr);
        self->accept<Protocol>(acceptor);
        return;
      }
    }
    shard.ensureStarted();
    auto conn = std::make_shared<Conn<Protocol>>(self, shard, std::move(sock), std::move(slot));
    conn->setId(self->add(conn));
    asio::post(conn->executor(), [conn] { conn->start(); });
    self->accept<Protocol>(acceptor);
  });
}

namespace {

Result<tcp::endpoint> parseAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int portNum = -1;
  try {
    size_t used = 0;
    portNum = std::stoi(port, &used);
    if (used != port.size()) portNum = -1;
  } catch (...) {
    portNum = -1;
  }
  if (portNum < 0 || portNum > 65535) return Fail("listen tcp {}: invalid port", address);
  asio::ip::address addr;
  if (host.empty()) {
    addr = asio::ip::address_v4::any();
  } else if (host == "localhost") {
    addr = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code ec;
    addr = asio::ip::make_address(host, ec);
    if (ec) return Fail("listen tcp {}: invalid host {}", address, host);
  }
  return tcp::endpoint(addr, static_cast<unsigned short>(portNum));
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// True when something accepts connections on the socket file at `path`.
bool socketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) {
    ::close(fd);
    return false;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

std::optional<gid_t> lookupGroup(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

}  // namespace

std::shared_ptr<Listener::Impl> Listener::makeTCPImpl(Handler handler, ServeOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->opts = std::move(options);
  impl->transport = Transport::TCP;
  if (impl->opts.maxConns > 0 || impl->opts.maxConnsPerSource > 0) {
    impl->slots = std::make_shared<ConnSlots>(impl->opts.maxConns, impl->opts.maxConnsPerSource);
  }
  return impl;
}

Result<std::unique_ptr<Listener>> Listener::ListenTCP(const std::string& address, Handler handler,
                                                      ServeOptions options) {
  auto ep = parseAddress(address);
  if (!ep) return std::unexpected(ep.error());
  auto impl = makeTCPImpl(std::move(handler), std::move(options));
  auto& acc = impl->tcpAcceptor.emplace(impl->acceptStrand);
  boost::system::error_code ec;
  acc.open(ep->protocol(), ec);
  if (!ec) setCloexec(acc.native_handle());
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp {}: {}", address, ec.message());
  return startTCP(std::move(impl));
}

Result<std::unique_ptr<Listener>> Listener::ServeTCP(int fd, Handler handler, ServeOptions options) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail("serve tcp: {}", ErrnoText(err));
  }
  auto impl = makeTCPImpl(std::move(handler), std::move(options));
  auto& acc = impl->tcpAcceptor.emplace(impl->acceptStrand);
  boost::system::error_code ec;
  acc.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail("serve tcp: {}", ec.message());
  }
  return startTCP(std::move(impl));
}

Result<std::unique_ptr<Listener>> Listener::startTCP(std::shared_ptr<Impl> impl) {
  auto& acc = *impl->tcpAcceptor;
  boost::system::error_code ec;
  auto local = acc.local_endpoint(ec);
  std::string host = local.address().to_string();
  impl->address = (local.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(local.port());
  impl->accept<tcp>(acc);
  impl->start();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Result<std::unique_ptr<Listener>> Listener::ListenUnix(const std::string& path, Handler handler, ServeOptions options,
                                                       UnixSocketOptions unix) {
  const std::string dir = dirOf(path);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (auto made = store::MkdirAll(dir, 0755); !made) return FailWrap(made.error(), "listen unix " + path);
    ::chmod(dir.c_str(), 0755);
  }
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISSOCK(st.st_mode) && socketAnswers(path)) {
      return Fail("listen unix {}: another server is already serving this socket", path);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail("listen unix {}: remove leftover file: {}", path, ErrnoText(errno));
    }
  }
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->opts = std::move(options);
  impl->transport = Transport::Unix;
  impl->address = path;
  auto& acc = impl->unixAcceptor.emplace(impl->acceptStrand);
  boost::system::error_code ec;
  acc.open(unixsock(), ec);
  if (!ec) setCloexec(acc.native_handle());
  if (!ec) acc.bind(unixsock::endpoint(path), ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen unix {}: {}", path, ec.message());
  if (::stat(path.c_str(), &st) == 0) {
    impl->socketPath = path;
    impl->socketDev = st.st_dev;
    impl->socketIno = st.st_ino;
  }
  auto gid = lookupGroup(unix.group);
  if (gid && ::chown(path.c_str(), 0, *gid) != 0) {
    logx::Warnf("{} chown: {}", unix.name, PathError("chown", path, errno));
  }
  if ((gid || !unix.modeOnlyWithGroup) && ::chmod(path.c_str(), unix.mode) != 0) {
    logx::Warnf("{} chmod: {}", unix.name, PathError("chmod", path, errno));
  }
  impl->accept<unixsock>(acc);
  impl->start();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

ServeOptions DoorOptions(BodyLimiter bodyLimit) {
  ServeOptions o;
  o.bodyLimit = std::move(bodyLimit);
  o.headerTimeout = kHeaderTimeout;
  o.bodyTimeout = kBodyTimeout;
  o.idleTimeout = kIdleTimeout;
  o.writeTimeout = kWriteTimeout;
  o.maxConns = kMaxLANConns;
  o.maxConnsPerSource = kMaxLANConnsPerSource;
  return o;
}

UnixSocketOptions ControlSocketOptions() {
  UnixSocketOptions o;
  o.mode = 0660;
  o.group = "quorlan";
  o.modeOnlyWithGroup = true;
  o.name = "control socket";
  return o;
}

UnixSocketOptions GatewaySocketOptions() {
  UnixSocketOptions o;
  o.mode = 0660;
  o.name = "gateway socket";
  return o;
}

namespace {

// The states of the first connections still open, each asked on its own
// strand: "GET /api/nodes, idle".
std::string describeLive(Listener::Impl& im) {
  constexpr size_t kShown = 5;
  auto conns = im.live();
  const size_t shown = std::min(conns.size(), kShown);
  struct Answers {
    std::mutex mu;
    std::condition_variable done;
    std::vector<std::string> states;
    size_t left = 0;
  };
  auto answers = std::make_shared<Answers>();
  answers->states.resize(shown);
  answers->left = shown;
  for (size_t i = 0; i < shown; ++i) {
    asio::post(conns[i]->executor(), [conn = conns[i], answers, i] {
      std::string state = conn->describe();
      std::lock_guard lock(answers->mu);
      answers->states[i] = std::move(state);
      if (--answers->left == 0) answers->done.notify_all();
    });
  }
  std::unique_lock lock(answers->mu);
  if (!answers->done.wait_for(lock, std::chrono::seconds(1), [&] { return answers->left == 0; })) {
    return "the server is not answering";
  }
  std::string out;
  for (size_t i = 0; i < shown; ++i) out += (i > 0 ? ", " : "") + answers->states[i];
  if (conns.size() > kShown) out += fmt::format(" and {} more", conns.size() - kShown);
  return out;
}

}  // namespace

Listener::~Listener() {
  if (impl_) (void)Shutdown(std::chrono::seconds(0));
}

const std::string& Listener::Address() const { return impl_->address; }

size_t Listener::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

uint64_t Listener::BytesRead() const { return impl_->bytesRead.load(); }

Result<void> Listener::Shutdown(Clock::duration limit) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.shutDown) return {};
    im.shutDown = true;
  }
  const auto deadline = Clock::now() + limit;
  im.closing = true;
  // The listening socket is closed before this returns: a caller may listen
  // on the address again at once. The loop threads keep `im` alive should
  // the close come after the wait.
  auto acceptorClosed = std::make_shared<std::promise<void>>();
  auto closedNow = acceptorClosed->get_future();
  asio::post(im.acceptStrand, [&im, acceptorClosed] {
    boost::system::error_code ec;
    if (im.tcpAcceptor) im.tcpAcceptor->close(ec);
    if (im.unixAcceptor) im.unixAcceptor->close(ec);
    im.acceptRetry.cancel();
    acceptorClosed->set_value();
  });
  closedNow.wait_for(std::chrono::seconds(1));
  for (auto& conn : im.live()) conn->closeIfIdle();

  bool clean;
  {
    std::unique_lock lock(im.mu);
    clean = im.cv.wait_until(lock, deadline, [&] { return im.conns.empty(); });
  }
  std::string unfinished;
  if (!clean) {
    unfinished = describeLive(im);
    for (auto& conn : im.live()) conn->forceClose();
    std::unique_lock lock(im.mu);
    im.cv.wait_for(lock, std::chrono::seconds(1), [&] { return im.conns.empty(); });
  }
  for (auto& shard : im.shards) shard->stop();
  // Handlers whose contexts were cancelled get a moment to return.
  const auto waitUntil = std::max(deadline, Clock::now() + std::chrono::milliseconds(200));
  for (auto& shard : im.shards) shard->threads.WaitGone(std::max<Clock::duration>(waitUntil - Clock::now(), {}));

  if (!im.socketPath.empty()) {
    struct stat st{};
    if (::lstat(im.socketPath.c_str(), &st) == 0 && st.st_dev == im.socketDev && st.st_ino == im.socketIno) {
      ::unlink(im.socketPath.c_str());
    }
  }
  if (!clean) {
    return Fail("shutdown {}: requests still running after {} ({})", im.address, DurationText(limit), unfinished);
  }
  return {};
}

}  // namespace quorlan::httpapi
