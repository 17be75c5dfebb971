#include "cmd/agent/local_http.h"

#include <curl/curl.h>

#include <memory>

namespace quorlan::agent {

namespace {

struct Sink {
  std::string* body;
  size_t limit;
};

size_t collect(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  size_t n = size * count;
  size_t room = sink->limit > sink->body->size() ? sink->limit - sink->body->size() : 0;
  sink->body->append(data, std::min(n, room));
  return n;
}

}  // namespace

Result<LocalReply> LocalCall(const LocalRequest& req) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("http client unavailable");
  LocalReply reply;
  Sink sink{&reply.body, req.limit};
  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (!req.unixSocket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
  if (req.hasBody) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    auto detail = std::make_shared<LocalCallError>();
    detail->timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    long osErr = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErr);
    detail->permissionDenied = osErr == EACCES || osErr == EPERM;
    detail->notRunning = rc == CURLE_COULDNT_CONNECT && !detail->permissionDenied;
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Fail(Error(text).WithDetail(detail));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace quorlan::agent
