// The one translation unit that includes the HTTP library.
#include "httpapi/frame/serve.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <future>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/duration.h"
#include "httpapi/frame/conn_limits.h"
#include "logx/log.h"
#include "store/store.h"

namespace quorlan::httpapi {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unixsock = asio::local::stream_protocol;

void setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Runs tasks on a few steady workers, in the order they came; a task that
// has waited `overflowAfter` for one (its predecessors block, or the load is
// high) gets a thread of its own, so a slow handler never holds up the rest.
// Few runnable threads under load keep the tail latency low; workers that
// stay idle for a while end, so an idle server keeps few threads.
class TaskPool {
 public:
  using Task = std::function<void()>;

  explicit TaskPool(size_t steady = std::max<size_t>(2, std::thread::hardware_concurrency()),
                    Clock::duration overflowAfter = std::chrono::milliseconds(5),
                    std::chrono::seconds idleLife = std::chrono::seconds(20))
      : state_(std::make_shared<State>()) {
    state_->steady = steady;
    state_->overflowAfter = overflowAfter;
    state_->idleLife = idleLife;
  }
  ~TaskPool() { Stop(); }

  void Run(Task task) {
    std::unique_lock lock(state_->mu);
    state_->queue.push_back(Queued{std::move(task), Clock::now()});
    if (state_->idle >= state_->queue.size()) {
      // Woken outside the lock, the worker need not wait for it at once.
      lock.unlock();
      state_->work.notify_one();
      return;
    }
    if (state_->threads < state_->steady) {
      startWorker(state_);
      return;
    }
    if (!state_->watching) {
      state_->watching = true;
      std::thread([s = state_] { watch(s); }).detach();
    } else if (state_->watcherParked) {
      // A watcher waiting for an earlier task's deadline needs no wake-up.
      state_->watch.notify_one();
    }
  }

  // Idle workers end now, busy ones after the queue is empty.
  void Stop() {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->work.notify_all();
    state_->watch.notify_all();
  }

  // Waits until no worker thread is left, at most `limit`.
  bool WaitIdle(Clock::duration limit) {
    std::unique_lock lock(state_->mu);
    return state_->gone.wait_for(lock, limit, [&] { return state_->threads == 0; });
  }

 private:
  struct Queued {
    Task task;
    Clock::time_point since;
  };

  struct State {
    std::mutex mu;
    std::condition_variable work;   // a task is queued, or stopping
    std::condition_variable watch;  // the queue's watcher
    std::condition_variable gone;   // a worker ended
    std::deque<Queued> queue;
    size_t idle = 0;
    size_t threads = 0;
    bool watching = false;
    bool watcherParked = false;  // waiting for a task to be queued
    bool stopping = false;
    size_t steady = 2;
    Clock::duration overflowAfter{};
    std::chrono::seconds idleLife{20};
  };

  // Called with `s->mu` held.
  static void startWorker(const std::shared_ptr<State>& s) {
    ++s->threads;
    std::thread([s] { work(s); }).detach();
  }

  static void work(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      if (!s->queue.empty()) {
        Task task = std::move(s->queue.front().task);
        s->queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      if (s->stopping) break;
      ++s->idle;
      bool woke = s->work.wait_for(lock, s->idleLife, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;
    }
    --s->threads;
    s->gone.notify_all();
  }

  // While tasks wait and every worker is busy, the oldest waiting task gets a
  // new worker once it has waited `overflowAfter`.
  static void watch(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    while (!s->stopping) {
      if (s->queue.size() <= s->idle) {
        s->watcherParked = true;
        s->watch.wait(lock);
        s->watcherParked = false;
        continue;
      }
      auto due = s->queue.front().since + s->overflowAfter;
      if (Clock::now() < due) {
        s->watch.wait_until(lock, due);
        continue;
      }
      startWorker(s);
      // The new worker takes the front task; the next one is judged by its
      // own age.
      s->watch.wait_for(lock, s->overflowAfter / 4);
    }
    s->watching = false;
  }

  std::shared_ptr<State> state_;
};

// An IPv4-mapped IPv6 address in its IPv4 form; others as they are.
asio::ip::address plainAddress(asio::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void closeIfIdle() = 0;
  virtual void forceClose() = 0;
  // What the connection is doing, for the shutdown's report (IO thread only).
  virtual std::string describe() const = 0;
};

}  // namespace

// Conns and the handlers queued in `ioc` refer to the Impl by plain pointer:
// they never outlive it, since `ioc` (declared after the state they use) is
// destroyed first. Only the Listener and running handler tasks own it.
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
  // Connection slots, when the options bound them.
  std::optional<ConnSlots> slots;
  RepeatNotice acceptNotice{std::chrono::minutes(1)};
  TaskPool pool;
  std::thread ioThread;

  asio::io_context ioc;
  // Keeps the IO thread running while no operation is pending: a handler on
  // the pool may still post its reply (and the connection's removal) after
  // the acceptor closed. Shutdown and the destructor stop the context.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(ioc);
  std::optional<tcp::acceptor> tcpAcceptor;
  std::optional<unixsock::acceptor> unixAcceptor;
  asio::steady_timer acceptRetry{ioc};

  ~Impl() {
    if (ioThread.joinable()) {
      ioc.stop();
      if (ioThread.get_id() == std::this_thread::get_id()) {
        ioThread.detach();
      } else {
        ioThread.join();
      }
    }
    tcpAcceptor.reset();
    unixAcceptor.reset();
  }

  size_t limitFor(const Request& head) const { return opts.bodyLimit ? opts.bodyLimit(head) : kDefaultBodyLimit; }

  // Bytes a read moved from the socket into `buf`: what the parser consumed
  // plus what the buffer gained.
  void countRead(size_t consumed, size_t before, size_t after) {
    bytesRead += consumed + after - std::min(before, consumed + after);
  }

  // Whether a TCP connection from `ip` may stay: an admitted source with a
  // free slot, whose key goes to `key` ("" when the caps do not count it).
  // `why` tells a refusal.
  bool admit(const std::string& ip, std::string& key, const char*& why) {
    if (opts.allowSource && !opts.allowSource(ip)) {
      why = opts.refusedSource.c_str();
      return false;
    }
    if (!slots) return true;
    std::string source = SourceKey(ip);
    if (source == "127.0.0.1" && !opts.capLocal) return true;
    if (!slots->Take(source)) {
      why = "too many open";
      return false;
    }
    key = std::move(source);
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
  using Socket = typename Protocol::socket;
  using Timer = asio::steady_timer;

  Conn(Listener::Impl* core, Socket sock, std::string slotKey)
      : core_(core),
        sock_(std::move(sock)),
        timer_(core_->ioc),
        buf_(core_->opts.headerLimit + kReadSlack),
        slotKey_(std::move(slotKey)) {}

  ~Conn() override {
    if (!slotKey_.empty()) core_->slots->Release(slotKey_);
    if (id_ != 0) core_->remove(id_);
  }

  void start(uint64_t id) {
    id_ = id;
    remote_ = remoteText();
    readHeader(true);
  }

  void closeIfIdle() override {
    asio::post(core_->ioc, [self = this->shared_from_this()] {
      if (self->idle_) self->closeSocket();
    });
  }

  std::string describe() const override {
    if (running_) return method_ + " " + path_;
    if (closed_) return "closing";
    return idle_ ? "idle" : "reading a request";
  }

  void forceClose() override {
    asio::post(core_->ioc, [self = this->shared_from_this()] {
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
    req_ = Request{};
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
    arm(core_->opts.bodyTimeout);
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

  void dispatch() {
    parser_.reset();
    method_ = req_.method;
    path_ = req_.path;
    ctx_ = Context::WithCancel(Context::Background());
    req_.ctx = ctx_;
    running_ = true;
    watchDisconnect();
    auto self = this->shared_from_this();
    // The task keeps the listener's state alive while the handler runs.
    core_->pool.Run([self, owner = core_->shared_from_this(), req = std::move(req_)]() mutable {
      auto res = std::make_shared<Response>();
      try {
        self->core_->handler(req, *res);
      } catch (const std::exception& e) {
        logx::Errorf("http: handler for {} failed: {}", req.path, e.what());
        *res = Response{};
        res->Write(500, "application/json; charset=utf-8", "{\"error\":\"internal error\"}\n");
      }
      if (req.bodyTooLarge) res->close = true;
      const bool head = req.method == "HEAD";
      asio::post(self->core_->ioc, [self, res, head] { self->finish(*res, head); });
      self.reset();  // before `owner`, which may be the last owner of the listener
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

  void finish(Response& out, bool head) {
    running_ = false;
    boost::system::error_code ignored;
    sock_.cancel(ignored);
    ctx_->Cancel();
    ctx_.reset();
    if (closed_) return;
    if (out.takeover) {
      handOver(std::move(out.takeover));
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(out.status));
    for (const auto& [name, value] : out.headers.All()) res->insert(name, value);
    const bool noBody = out.status == 204 || out.status == 304 || (out.status >= 100 && out.status < 200);
    if (!noBody) {
      if (!out.headers.Has("Content-Type") && !out.body.empty()) {
        res->set(http::field::content_type, "text/plain; charset=utf-8");
      }
      res->content_length(out.body.size());
      if (!head) res->body() = std::move(out.body);
    }
    keepAlive_ = keepAlive_ && !out.close && !core_->closing;
    res->keep_alive(keepAlive_);
    write(std::move(res));
  }

  void write(std::shared_ptr<http::response<http::string_body>> res) {
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    auto done = [self = this->shared_from_this(), res, sr](beast::error_code ec, size_t) {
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
    // A body-less reply (HEAD, 204) has only its header written.
    if (res->body().empty()) {
      http::async_write_header(sock_, *sr, std::move(done));
    } else {
      http::async_write(sock_, *sr, std::move(done));
    }
  }

  void handOver(std::function<void(int, std::string)> fn) {
    std::string buffered(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    boost::system::error_code ec;
    int fd = sock_.release(ec);
    closed_ = true;
    stopTimer();
    if (ec || fd < 0) return;
    // A thread of its own, not a pool worker: a tunnel may live for hours
    // and must never hold up the requests queued behind it.
    std::thread([fn = std::move(fn), fd, buffered = std::move(buffered)]() mutable {
      fn(fd, std::move(buffered));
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
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = text;
    res->content_length(res->body().size());
    res->keep_alive(false);
    write(std::move(res));
  }

  static constexpr size_t kScratch = 16 * 1024;
  // What a keep-alive connection reads of its next request before parsing.
  static constexpr size_t kFirstRead = 512;
  static constexpr size_t kDrainLimit = 16 * 1024 * 1024;
  // Room beyond the header limit, so that the parser, not the buffer, is
  // the first to find a header section too long.
  static constexpr size_t kReadSlack = 4096;

  Listener::Impl* core_;
  Socket sock_;
  std::unique_ptr<char[]> scratch_;
  Timer timer_;
  uint64_t timerGen_ = 0;
  bool timerWaiting_ = false;
  Timer::time_point timerAt_;                  // when the waiting timer ends
  std::optional<Timer::time_point> deadline_;  // none: no limit now
  beast::flat_buffer buf_;
  std::string slotKey_;  // source key of the slot it holds, "" when it holds none
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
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
  acceptor.async_accept([self = this, &acceptor](boost::system::error_code ec,
                                                                typename Protocol::socket sock) {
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
    std::string slotKey;
    if constexpr (std::is_same_v<Protocol, tcp>) {
      boost::system::error_code peerErr;
      auto peer = sock.remote_endpoint(peerErr);
      const std::string ip = peerErr ? std::string() : plainAddress(peer.address()).to_string();
      const char* why = "peer address unknown";
      if (peerErr || !self->admit(ip, slotKey, why)) {
        logx::Debugf("{}: dropped connection from {} ({})", self->opts.logName, ip, why);
        sock.close(peerErr);
        self->accept<Protocol>(acceptor);
        return;
      }
    }
    auto conn = std::make_shared<Conn<Protocol>>(self, std::move(sock), std::move(slotKey));
    conn->start(self->add(conn));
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
    impl->slots.emplace(impl->opts.maxConns, impl->opts.maxConnsPerSource);
  }
  return impl;
}

Result<std::unique_ptr<Listener>> Listener::ListenTCP(const std::string& address, Handler handler,
                                                      ServeOptions options) {
  auto ep = parseAddress(address);
  if (!ep) return std::unexpected(ep.error());
  auto impl = makeTCPImpl(std::move(handler), std::move(options));
  auto& acc = impl->tcpAcceptor.emplace(impl->ioc);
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
  auto& acc = impl->tcpAcceptor.emplace(impl->ioc);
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
  impl->ioThread = std::thread([impl = impl.get()] { impl->ioc.run(); });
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
  auto& acc = impl->unixAcceptor.emplace(impl->ioc);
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
  impl->ioThread = std::thread([impl = impl.get()] { impl->ioc.run(); });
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

// The states of the connections still open, asked on the IO thread, which
// owns them: "GET /api/nodes, idle".
std::string describeLive(Listener::Impl& im) {
  auto conns = std::make_shared<std::vector<std::shared_ptr<ConnBase>>>(im.live());
  auto text = std::make_shared<std::promise<std::string>>();
  auto result = text->get_future();
  asio::post(im.ioc, [conns, text] {
    std::string out;
    for (size_t i = 0; i < conns->size() && i < 5; ++i) out += (i > 0 ? ", " : "") + (*conns)[i]->describe();
    if (conns->size() > 5) out += fmt::format(" and {} more", conns->size() - 5);
    text->set_value(out);
  });
  if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return "the server is not answering";
  return result.get();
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
  asio::post(im.ioc, [&im] {
    boost::system::error_code ec;
    if (im.tcpAcceptor) im.tcpAcceptor->close(ec);
    if (im.unixAcceptor) im.unixAcceptor->close(ec);
    im.acceptRetry.cancel();
  });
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
  im.ioc.stop();
  if (im.ioThread.joinable()) im.ioThread.join();
  im.pool.Stop();
  // Handlers whose contexts were cancelled get a moment to return.
  auto left = deadline - Clock::now();
  im.pool.WaitIdle(std::max<Clock::duration>(left, std::chrono::milliseconds(200)));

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
