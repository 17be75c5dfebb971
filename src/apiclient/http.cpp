#include "apiclient/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "apiclient/doh.h"
#include "logx/log.h"

namespace quorlan::apiclient {

const Sentinel kNoResponse{"no response"};
const Sentinel kStalled{"stalled"};

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;  // reply headers kept per response

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Wakes a multi handle from the context's callback; cleared before the
// handle is reused so a late callback never touches it.
struct Waker {
  std::mutex mu;
  CURLM* multi;
  explicit Waker(CURLM* m) : multi(m) {}
  void wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void clear() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

struct Xfer {
  const Request* req;
  Response* resp;
  const ContextPtr* ctx;
  long maxRedirects;
  Clock::time_point start;
  Clock::time_point lastData;
  long code = 0;
  bool hasLocation = false;
  size_t headerBytes = 0;
};

bool followed(long code, bool hasLocation, long maxRedirects) {
  bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  return redirect && hasLocation && maxRedirects != 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Xfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    x->resp->headers.Clear();
    x->headerBytes = 0;
    x->hasLocation = false;
    x->code = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      long code = 0;
      for (size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
        code = code * 10 + (rest[i] - '0');
      }
      x->code = code;
    }
    return len;
  }
  std::string_view t = trim(line);
  if (t.empty()) {
    if (x->code >= 200 && !followed(x->code, x->hasLocation, x->maxRedirects)) {
      x->resp->headersDone = true;
      x->resp->status = x->code;
      x->lastData = Clock::now();
    }
    return len;
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trim(t.substr(0, colon));
  std::string_view value = trim(t.substr(colon + 1));
  if (iequals(name, "location")) x->hasLocation = true;
  if (x->headerBytes + t.size() <= kMaxHeaderBytes) {
    x->headerBytes += t.size();
    x->resp->headers.Add(std::string(name), std::string(value));
  }
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Xfer*>(user);
  size_t len = size * n;
  x->lastData = Clock::now();
  x->resp->headersDone = true;
  std::string& body = x->resp->body;
  size_t room = x->req->limit > body.size() ? x->req->limit - body.size() : 0;
  if (len > room) {
    body.append(data, room);
    x->resp->truncated = true;
    return 0;  // stop reading: the limit is reached
  }
  body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Xfer*>(user);
  return (*x->ctx)->Done() ? 1 : 0;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

}  // namespace

// Extra trusted roots, parsed once and added to the store of every TLS
// context beside the platform's roots.
struct Transport::Roots {
  std::vector<X509*> certs;
  ~Roots() {
    for (X509* c : certs) X509_free(c);
  }
  static CURLcode addTo(CURL*, void* sslctx, void* user) {
    auto* roots = static_cast<Roots*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    for (X509* c : roots->certs) X509_STORE_add_cert(store, c);
    return CURLE_OK;
  }
};

struct Transport::Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Session() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

void Headers::Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) return v;
  }
  return "";
}

bool isIPLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Transport::Transport(TransportOptions options) : options_(std::move(options)) {
  globalInit();
  if (!options_.caFile.empty()) {
    auto roots = std::make_shared<Roots>();
    if (BIO* bio = BIO_new_file(options_.caFile.c_str(), "r")) {
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots->certs.push_back(cert);
      BIO_free(bio);
      ERR_clear_error();
    } else {
      logx::Warnf("extra trusted roots {}: cannot be read", options_.caFile);
    }
    if (!roots->certs.empty()) roots_ = std::move(roots);
  }
}

Transport::~Transport() {
  for (Session* s : idle_) delete s;
}

Transport::Session* Transport::acquire() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Session* s = idle_.back();
      idle_.pop_back();
      return s;
    }
  }
  auto* s = new Session;
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
  return s;
}

void Transport::release(Session* s) const {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < options_.maxIdle) {
      idle_.push_back(s);
      return;
    }
  }
  delete s;
}

Response Transport::Do(const ContextPtr& ctx, const Request& req) const {
  if (auto err = ctx->Err()) {
    Response r;
    r.error = *err;
    return r;
  }
  if (!options_.useDoH || options_.connectTo) return perform(ctx, req, {});

  std::string host;
  long port = 0;
  if (CURLU* u = curl_url()) {
    if (curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK) {
      char* h = nullptr;
      char* p = nullptr;
      if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) host = h;
      if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) port = std::strtol(p, nullptr, 10);
      curl_free(h);
      curl_free(p);
    }
    curl_url_cleanup(u);
  }
  if (host.empty() || port <= 0 || isIPLiteral(host)) return perform(ctx, req, {});

  std::string key = fmt::format("{}:{}", host, port);
  std::vector<std::string> ips = resolveDoH(ctx, host);
  if (!ips.empty()) {
    std::string pin = key + ":";
    for (size_t i = 0; i < ips.size(); ++i) {
      if (i > 0) pin += ",";
      pin += ips[i].find(':') != std::string::npos ? "[" + ips[i] + "]" : ips[i];
    }
    Response r = perform(ctx, req, {pin});
    const TransportError* te = r.error ? As<TransportError>(*r.error) : nullptr;
    if (te == nullptr || !te->dialFailed || ctx->Done()) return r;
    logx::Debugf("DoH addresses failed ({}); dialing with the system resolver", r.error->what());
  }
  // Forget addresses pinned by an earlier request on a pooled handle.
  return perform(ctx, req, {"-" + key});
}

Response Transport::perform(const ContextPtr& ctx, const Request& req, const std::vector<std::string>& resolve) const {
  Response resp;
  Session* s = acquire();
  CURL* e = s->easy;
  curl_easy_reset(e);

  char errbuf[CURL_ERROR_SIZE] = {0};
  Xfer x{&req, &resp, &ctx, options_.maxRedirects, Clock::now(), Clock::now()};

  SList headers;
  for (const auto& h : req.headers) headers.add(h);
  headers.add("Expect:");
  SList pins;
  for (const auto& r : resolve) pins.add(r);
  SList connectTo;
  if (options_.connectTo) connectTo.add("::" + *options_.connectTo);

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.maxRedirects != 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.maxRedirects);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 60L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (req.timeout > Clock::duration::zero()) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count()));
  }
  if (roots_) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Roots::addTo);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, roots_.get());
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  if (options_.tls12Min) curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (connectTo.list != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.list);
  if (pins.list != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, pins.list);

  curl_multi_add_handle(s->multi, e);
  auto waker = std::make_shared<Waker>(s->multi);
  uint64_t reg = ctx->AfterFunc([waker] { waker->wake(); });

  bool finished = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(s->multi, &running) != CURLM_OK) {
      finished = true;
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(s->multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        result = m->data.result;
      }
    }
    if (finished) break;

    auto now = Clock::now();
    if (req.noResponse > Clock::duration::zero() && !resp.headersDone && now - x.start >= req.noResponse) {
      ctx->Cancel(Error(kNoResponse));
    }
    if (req.stall > Clock::duration::zero() && resp.headersDone && now - x.lastData >= req.stall) {
      ctx->Cancel(Error(kStalled));
    }
    if (ctx->Done()) break;

    Clock::duration wait = std::chrono::seconds(1);
    if (req.noResponse > Clock::duration::zero() && !resp.headersDone) {
      wait = std::min(wait, x.start + req.noResponse - now);
    }
    if (req.stall > Clock::duration::zero() && resp.headersDone) wait = std::min(wait, x.lastData + req.stall - now);
    int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1;
    curl_multi_poll(s->multi, nullptr, 0, std::max(waitMs, 1), nullptr);
  }

  curl_multi_remove_handle(s->multi, e);
  waker->clear();
  ctx->Unregister(reg);

  if (finished && (result == CURLE_OK || (result == CURLE_WRITE_ERROR && resp.truncated))) {
    // complete, or cut at the limit on purpose
  } else if (ctx->Done()) {
    resp.error = ctx->Err().value_or(Error(kCanceled));
  } else {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    auto detail = std::make_shared<TransportError>();
    detail->curlCode = static_cast<int>(result);
    curl_off_t connected = 0;
    curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
    detail->dialFailed = result == CURLE_COULDNT_CONNECT || (result == CURLE_OPERATION_TIMEDOUT && connected == 0);
    resp.error = Error(text).WithDetail(std::move(detail));
  }
  release(s);
  return resp;
}

}  // namespace quorlan::apiclient
