/*
 * Talks to the daemon over its Unix socket. CallRaw sends one HTTP request and turns any failure
 * into an error a user can read: a transport failure, a JSON `error` field, or a status of 300 or
 * more. Call builds on CallRaw and parses the reply body as JSON. dialErr words transport failures
 * together with the command that fixes them, using serviceInit to choose between systemd and
 * OpenRC commands. translateErr carries the daemon's English error texts into the user's language
 * when the process is not running in English.
 */
#include "cmd/agent/server/api_client.h"

#include <sys/stat.h>

#include "base/text.h"
#include "cmd/agent/local_http.h"
#include "cmd/agent/server/host.h"
#include "cmd/agent/server/texts.h"
#include "platform/platform.h"

namespace quorlan::agent::server {

namespace {

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The `error` text of a JSON object reply, or "".
std::string errorText(std::string_view body) {
  auto doc = ParseFirstJson(body);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("error");
  if (it == doc->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

APIClient APIClient::New() { return APIClient(platform::EnvOr("QUORLAN_SOCK", kDefaultSocket)); }

Result<std::string> APIClient::CallRaw(std::string_view method, std::string_view path,
                                       const std::optional<Json>& body) {
  LocalRequest req;
  req.method = std::string(method);
  // The host part of the URL is fixed. The request travels through `unixSocket`, so only `path`
  // picks the endpoint.
  req.url = "http://quorlan" + std::string(path);
  req.unixSocket = sock_;
  req.headers = {"Content-Type: application/json", "X-Quorlan-UI: 1"};
  if (body) {
    req.body = JsonText(*body, {.escapeHTML = false});
    req.hasBody = true;
  }
  req.timeout = limit_;
  req.limit = kReplyLimit;
  auto reply = LocalCall(req);
  if (!reply) return Fail(dialErr(reply.error()));
  // An `error` field is checked before the status code. A 4xx reply that carries a message shows
  // that message, not "HTTP n".
  if (std::string text = errorText(reply->body); !text.empty()) return Fail(Error(translateErr(text)));
  if (reply->status >= 300) return Fail(Error(trf(kHTTPStatus, static_cast<int>(reply->status))));
  return std::move(reply->body);
}

Result<Json> APIClient::Call(std::string_view method, std::string_view path, const std::optional<Json>& body) {
  auto raw = CallRaw(method, path, body);
  if (!raw) return Fail(raw.error());
  // An empty or whitespace-only body counts as success and yields an empty object instead of a
  // parse error.
  if (TrimSpace(*raw).empty()) return Json::object();
  auto doc = ParseFirstJson(*raw);
  if (!doc) return Fail(Error(trf(kBadReply, doc.error().what())));
  return std::move(*doc);
}

std::string serviceInit(const std::string& root) {
  if (isDir(root + "/run/systemd/system")) return "systemd";
  if (isDir(root + "/run/openrc")) return "openrc";
  return "";
}

Error dialErr(const Error& err) {
  const auto* why = As<LocalCallError>(err);
  // The checks run in order: timeout, then permission denied, then not running. Any other failure
  // falls back to the generic cannot-reach text with the transport's own message.
  if (why && why->timedOut) return Error::WithCause(tr(kTimedOut), err);
  if (why && why->permissionDenied) {
    // The suggested group command depends on whether `usermod` is on the search path.
    const char* join = onSearchPath("usermod") ? "sudo usermod -aG quorlan $USER" : "addgroup $USER quorlan";
    return Error::WithCause(trf(kPermissionDenied, join), err);
  }
  if (why && why->notRunning) {
    const bool openrc = serviceInit() == "openrc";
    return Error::WithCause(trf(kNotRunning, openrc ? "rc-service quorlan start" : "sudo systemctl start quorlan",
                                openrc ? "tail -n 50 /var/log/quorlan.log" : "journalctl -u quorlan -n 50"),
                            err);
  }
  return Error::WithCause(trf(kCannotReach, tr(kCannotReachWhat), err.what()), err);
}

std::string translateErr(const std::string& text) {
  // In English the daemon's text is returned unchanged, so the tables below only apply otherwise.
  if (En()) return text;
  static constexpr std::pair<const char*, const char*> kExact[] = {
      {"not connected", "未连接：请先运行 quorlan connect"},
      {"core not running", "内核未运行：请先运行 quorlan connect（原因见 quorlan logs）"},
      {"not logged in", "未登录：请先运行 quorlan login"},
      {"unauthorized", "没有权限"},
      {"no subscription; please log in first", "还没有订阅：请先运行 quorlan login"},
  };
  for (const auto& [daemon, zh] : kExact) {
    if (text == daemon) return zh;
  }
  constexpr std::string_view kCoreNotRunning = "core not running: ";
  // Keeps the daemon's reason after the translated prefix. For example, "core not running: exit
  // status 1" becomes the translated prefix followed by "exit status 1".
  if (text.starts_with(kCoreNotRunning)) return "内核未运行：" + text.substr(kCoreNotRunning.size());
  return text;
}

}  // namespace quorlan::agent::server
