/*
 * Client for the proxy core's HTTP controller, speaking JSON. Every public method goes through
 * request. request builds the URL from Addr and sets one deadline for dial, send and reply: the
 * smaller of Timeout and the context's remaining time. It also adds a bearer header when Secret is
 * set and keeps only as many body bytes as Limits allows. Each method then checks the status and,
 * where it matters, the truncation flag. It converts the JSON through integerOf and stringOf,
 * which treat JSON null as 0 or an empty string and reject any other wrong type. ToJson and
 * ProxyFromJson convert Proxy records in both directions.
 */
#include "core/controller.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "httpclient/dial.h"
#include "httpclient/exchange.h"
#include "httpclient/url.h"

namespace quorlan::core {

namespace {

std::string trimmed(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A whole body parsed as one JSON value (trailing text is an error).
Result<Json> parseBody(std::string_view body) {
  // Json::parse throws on malformed input; the exception text is turned into a Fail instead of
  // escaping.
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return Fail("invalid JSON: {}", e.what());
  }
}

// An explicit null becomes 0. A float such as 12.5 is rejected instead of truncated, and the field
// name is given in the error.
Result<int64_t> integerOf(const Json& v, std::string_view what) {
  if (v.is_null()) return 0;
  if (!v.is_number_integer()) return Fail("invalid JSON: {} is not an integer: {}", what, v.dump());
  return v.get<int64_t>();
}

Result<std::string> stringOf(const Json& v, std::string_view what) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Fail("invalid JSON: {} is not a string: {}", what, v.dump());
  return v.get<std::string>();
}

// The {"message": "..."} text of a failed reply, or "".
std::string messageOf(std::string_view body) {
  auto j = parseBody(body);
  if (!j || !j->is_object()) return "";
  auto it = j->find("message");
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// Example: "a b/c" becomes "a%20b%2Fc". Escaping '/' keeps a group name that contains slashes
// inside one path segment.
std::string PathSegmentEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: byte 0xE4 becomes "%E4".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "delay" is always written, even when it is 0; only Proxy's optional fields are left out when
// empty.
Json ToJson(const DelayPoint& p) { return Json{{"time", p.Time}, {"delay", p.Delay}}; }

Json ToJson(const Proxy& p) {
  Json j = {{"name", p.Name}, {"type", p.Type}};
  if (!p.Now.empty()) j["now"] = p.Now;
  if (!p.All.empty()) j["all"] = p.All;
  if (!p.History.empty()) {
    Json h = Json::array();
    for (const auto& point : p.History) h.push_back(ToJson(point));
    j["history"] = std::move(h);
  }
  return j;
}

// A null value gives an empty Proxy. A missing field counts as null and becomes empty. The first
// field of the wrong type fails the whole conversion. A null history entry becomes a zero
// DelayPoint, so the list keeps its length.
Result<Proxy> ProxyFromJson(const Json& j) {
  Proxy p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Fail("invalid JSON: proxy is not an object: {}", j.dump());
  auto field = [&](const char* key) -> const Json& {
    // A missing key returns this shared null, so stringOf handles an absent field exactly like an
    // explicit null.
    static const Json null;
    auto it = j.find(key);
    return it == j.end() ? null : *it;
  };
  auto name = stringOf(field("name"), "name");
  if (!name) return Fail(name.error());
  auto type = stringOf(field("type"), "type");
  if (!type) return Fail(type.error());
  auto now = stringOf(field("now"), "now");
  if (!now) return Fail(now.error());
  p.Name = *name;
  p.Type = *type;
  p.Now = *now;
  const Json& all = field("all");
  if (!all.is_null()) {
    if (!all.is_array()) return Fail("invalid JSON: all is not a list: {}", all.dump());
    for (const auto& m : all) {
      auto s = stringOf(m, "member");
      if (!s) return Fail(s.error());
      p.All.push_back(*s);
    }
  }
  const Json& history = field("history");
  if (!history.is_null()) {
    if (!history.is_array()) return Fail("invalid JSON: history is not a list: {}", history.dump());
    for (const auto& h : history) {
      if (h.is_null()) {
        p.History.push_back({});
        continue;
      }
      if (!h.is_object()) return Fail("invalid JSON: history entry is not an object: {}", h.dump());
      DelayPoint point;
      if (auto it = h.find("time"); it != h.end()) {
        auto s = stringOf(*it, "time");
        if (!s) return Fail(s.error());
        point.Time = *s;
      }
      if (auto it = h.find("delay"); it != h.end()) {
        auto d = integerOf(*it, "delay");
        if (!d) return Fail(d.error());
        point.Delay = *d;
      }
      p.History.push_back(std::move(point));
    }
  }
  return p;
}

Result<Controller::Reply> Controller::request(const ContextPtr& ctx, const char* method, const std::string& path,
                                              const std::string& body, Limits limits) const {
  namespace hc = httpclient;
  const std::string url = "http://" + Addr + path;
  auto failText = [&](std::string_view why) { return fmt::format("{} \"{}\": {}", method, url, why); };
  std::chrono::milliseconds limit = Timeout;
  bool contextLimits = false;  // the context's deadline comes before our own limit
  if (ctx) {
    // A context that has already ended fails before any connection is tried, with the context's
    // error attached as the cause.
    if (auto err = ctx->Err()) return Fail(Error::WithCause(failText(err->what()), *err));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx->Remaining(Timeout));
    // The context's remaining time replaces Timeout only when it is shorter, and it is floored at
    // 1 ms so the deadline stays positive. Example: Timeout 20000 ms with 300 ms left gives limit
    // 300 and contextLimits true.
    if (left < limit) {
      limit = std::max(left, std::chrono::milliseconds(1));
      contextLimits = true;
    }
  }
  auto target = hc::ParseUrl(url);
  if (!target) return Fail(Error(failText(target.error().what())));

  // One limit for the whole request: connect, send, and the reply.
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + limit;
  bool timedOut = false;
  hc::Watch watch;
  watch.ctx = ctx;
  // The HTTP client calls check while it works. After the deadline, check marks timedOut and
  // returns a timeout error, and next hands the client the same deadline for its waits.
  watch.check = [&]() -> std::optional<Error> {
    if (Clock::now() < deadline) return std::nullopt;
    timedOut = true;
    return Error(fmt::format("Operation timed out after {} milliseconds", limit.count()));
  };
  watch.next = [&] { return deadline; };

  // Errors are reported in this order: an ended context gives its own error. A timeout on a limit
  // that came from the context gives kDeadlineExceeded as the cause. Anything else gives the
  // transport's own error text.
  auto fail = [&](const Error& err) -> Result<Reply> {
    if (ctx && ctx->Done()) {
      auto cerr = ctx->Err().value_or(Error(kCanceled));
      return Fail(Error::WithCause(failText(cerr.what()), cerr));
    }
    if (timedOut && contextLimits) {
      return Fail(Error::WithCause(failText(kDeadlineExceeded.text), Error(kDeadlineExceeded)));
    }
    return Fail(Error(failText(err.what())));
  };

  hc::DialOptions dial;
  auto conn = hc::Dial(watch, *target, dial);
  if (!conn) return fail(conn.error());

  hc::Outgoing out;
  out.method = method;
  out.headers.push_back("Content-Type: application/json");
  if (!Secret.empty()) out.headers.push_back("Authorization: Bearer " + Secret);
  out.body = body;
  // A request rejected here never touched the network, so it is reported directly instead of
  // through fail.
  if (auto ok = hc::CheckOutgoing(out); !ok) return Fail(Error(failText(ok.error().what())));

  Reply reply;
  size_t keep = limits.success;
  hc::Receiver rx;
  rx.onHeaders = [&](int status, const hc::Fields&) {
    reply.status = status;
    // The byte limit is chosen once the status is known. Example: Proxies keeps up to 32 MiB of a
    // 200 reply but only 64 KiB of an error reply.
    keep = status < 300 ? limits.success : limits.failure;
    return true;
  };
  rx.onBody = [&](std::string_view chunk) {
    // room is the number of bytes still allowed; the min stops the unsigned subtraction from
    // wrapping. Example: keep 65536 with 65000 bytes held gives room 536.
    size_t room = keep - std::min(keep, reply.body.size());
    // In first-line mode, the first chunk that holds a line feed ends reading. The body keeps the
    // line and its line feed up to room, and truncated is set only when that line did not fit.
    if (limits.firstLine) {
      size_t nl = chunk.find('\n');
      if (nl != std::string_view::npos) {
        reply.body.append(chunk.substr(0, std::min(nl + 1, room)));
        reply.truncated = nl + 1 > room;
        return false;  // the rest of the stream is not wanted
      }
    }
    // Bytes beyond the limit are dropped, and the false return tells the exchange to stop reading.
    if (chunk.size() > room) {
      reply.body.append(chunk.substr(0, room));
      reply.truncated = true;
      return false;
    }
    reply.body.append(chunk);
    return true;
  };
  hc::Outcome o = hc::Exchange(watch, **conn, *target, out, rx);
  if (o.error) return fail(*o.error);
  return reply;
}

// The delay test gets 5000 in the timeout parameter, and CheckURL is escaped as one query value.
std::string Controller::delayQuery() const { return "?timeout=5000&url=" + QueryEscape(CheckURL); }

Result<std::map<std::string, Proxy>> Controller::Proxies(const ContextPtr& ctx) const {
  // Limits are given in order: bytes kept on success, bytes kept on failure, and whether to stop
  // at the first line.
  auto r = request(ctx, "GET", "/proxies", "", {kProxiesBody, kSmallBody, false});
  if (!r) return Fail(r.error());
  if (r->status >= 300) return Fail("controller: http {}: {}", r->status, trimmed(r->body));
  // A cut-off listing is refused before parsing instead of yielding a partial map.
  if (r->truncated) return Fail("controller: /proxies reply larger than {} bytes", kProxiesBody);
  auto j = ParseFirstJson(r->body);
  if (!j) return Fail(j.error());
  std::map<std::string, Proxy> out;
  if (!j->is_object()) return Fail("invalid JSON: reply is not an object");
  auto it = j->find("proxies");
  // A reply object without "proxies", or with it null, gives an empty map and not an error.
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_object()) return Fail("invalid JSON: proxies is not an object");
  for (const auto& [name, value] : it->items()) {
    auto p = ProxyFromJson(value);
    if (!p) return Fail(p.error());
    out[name] = std::move(*p);
  }
  return out;
}

Result<int64_t> Controller::Delay(const ContextPtr& ctx, std::string_view name) const {
  // Empty limits mean the defaults: 64 KiB for either outcome and no first-line stop.
  auto r = request(ctx, "GET", "/proxies/" + PathSegmentEscape(name) + "/delay" + delayQuery(), "", {});
  if (!r) return Fail(r.error());
  if (r->status >= 300) {
    // The core's own "message" text is preferred over the bare status when the error body carries
    // one.
    std::string message = messageOf(r->body);
    if (!message.empty()) return Fail(Error(message));
    return Fail("delay test failed: http {}", r->status);
  }
  auto j = parseBody(r->body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("invalid JSON: delay reply is not an object: {}", trimmed(r->body));
  auto it = j->find("delay");
  // A reply object without "delay" gives 0.
  if (it == j->end()) return 0;
  return integerOf(*it, "delay");
}

Result<std::map<std::string, int64_t>> Controller::GroupDelayAll(const ContextPtr& ctx, std::string_view group) const {
  auto r = request(ctx, "GET", "/group/" + PathSegmentEscape(group) + "/delay" + delayQuery(), "",
                   {kGroupDelayBody, kSmallBody, false});
  if (!r) return Fail(r.error());
  if (r->status >= 300) {
    std::string message = messageOf(r->body);
    if (!message.empty()) return Fail(Error(message));
    return Fail("group delay test failed: http {}", r->status);
  }
  auto j = parseBody(r->body);
  if (!j) return Fail(j.error());
  std::map<std::string, int64_t> out;
  // A null reply body gives an empty map.
  if (j->is_null()) return out;
  if (!j->is_object()) return Fail("invalid JSON: group delay reply is not an object");
  for (const auto& [member, value] : j->items()) {
    // The member's name is used as the field label, so a bad value names the node it belongs to.
    auto d = integerOf(value, member);
    if (!d) return Fail(d.error());
    out[member] = *d;
  }
  return out;
}

Result<void> Controller::Select(const ContextPtr& ctx, std::string_view group, std::string_view name) const {
  auto r = request(ctx, "PUT", "/proxies/" + PathSegmentEscape(group), JsonText(Json{{"name", name}}), {});
  if (!r) return Fail(r.error());
  // Unlike SetMode, the error body is included as received, without trimming.
  if (r->status >= 300) return Fail("select: http {}: {}", r->status, r->body);
  return {};
}

Result<void> Controller::SetMode(const ContextPtr& ctx, std::string_view mode) const {
  auto r = request(ctx, "PATCH", "/configs", JsonText(Json{{"mode", mode}}), {});
  if (!r) return Fail(r.error());
  if (r->status >= 300) return Fail("set mode: http {}: {}", r->status, trimmed(r->body));
  return {};
}

Result<TrafficRates> Controller::Traffic(const ContextPtr& ctx) const {
  // Only the first line of the reply is kept. A failing reply keeps no body at all, only its
  // status.
  auto r = request(ctx, "GET", "/traffic", "", {kSmallBody, 0, true});
  if (!r) return Fail(r.error());
  if (r->status >= 300) return Fail("traffic: http {}", r->status);
  // An empty body would otherwise fail as invalid JSON, so it gets its own "EOF" error.
  if (r->body.empty()) return Fail("EOF");  // the stream ended before any byte
  auto j = parseBody(r->body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("invalid JSON: traffic line is not an object: {}", trimmed(r->body));
  TrafficRates rates;
  if (auto it = j->find("up"); it != j->end()) {
    auto v = integerOf(*it, "up");
    if (!v) return Fail(v.error());
    rates.Up = *v;
  }
  if (auto it = j->find("down"); it != j->end()) {
    auto v = integerOf(*it, "down");
    if (!v) return Fail(v.error());
    rates.Down = *v;
  }
  return rates;
}

Result<void> Controller::CloseAllConnections(const ContextPtr& ctx) const {
  // No body is kept for either outcome; only the status decides success.
  auto r = request(ctx, "DELETE", "/connections", "", {0, 0, false});
  if (!r) return Fail(r.error());
  if (r->status >= 300) return Fail("close connections: http {}", r->status);
  return {};
}

Result<ConnectionsTotals> Controller::ConnectionsSummary(const ContextPtr& ctx) const {
  // A failing status keeps no body, so its error shows only the code.
  auto r = request(ctx, "GET", "/connections", "", {kConnectionsBody, 0, false});
  if (!r) return Fail(r.error());
  if (r->status >= 300) return Fail("connections: http {}", r->status);
  auto j = ParseFirstJson(r->body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("invalid JSON: connections reply is not an object");
  ConnectionsTotals totals;
  if (auto it = j->find("downloadTotal"); it != j->end()) {
    auto v = integerOf(*it, "downloadTotal");
    if (!v) return Fail(v.error());
    totals.DownloadTotal = *v;
  }
  if (auto it = j->find("uploadTotal"); it != j->end()) {
    auto v = integerOf(*it, "uploadTotal");
    if (!v) return Fail(v.error());
    totals.UploadTotal = *v;
  }
  if (auto it = j->find("connections"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return Fail("invalid JSON: connections is not a list");
    // Count is the number of list entries; the entries themselves are not inspected.
    totals.Count = static_cast<int64_t>(it->size());
  }
  return totals;
}

Result<std::string> Controller::Version(const ContextPtr& ctx) const {
  auto r = request(ctx, "GET", "/version", "", {kSmallBody, kSmallBody, false});
  // Only a request failure is an error here. The status is not checked, so an error reply without
  // a "version" string also gives "".
  if (!r) return Fail(r.error());
  auto j = ParseFirstJson(r->body);
  if (!j || !j->is_object()) return std::string();
  auto it = j->find("version");
  if (it == j->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

}  // namespace quorlan::core
