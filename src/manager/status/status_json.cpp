// JSON views of the status records: keys in their fixed order, empty
// optional values left out.
#include "manager/status/status.h"

namespace quorlan::manager {

namespace {

// Objects are filled key by key: an initializer list copies every value once
// more, and the status is built for every poll of every client. The keys of
// each object here are distinct, so they are appended without the ordered
// map's search for an earlier one.
template <class T>
void put(Json& doc, const char* key, T&& value) {
  doc.get_ref<Json::object_t&>().emplace_back(key, std::forward<T>(value));
}

template <class T>
void putIf(Json& doc, const char* key, const T& value, bool present) {
  if (present) put(doc, key, value);
}

}  // namespace

Json ToJson(const store::SubInfo& info) {
  Json doc = Json::object();
  put(doc, "upload", info.upload);
  put(doc, "download", info.download);
  put(doc, "total", info.total);
  put(doc, "expire", info.expire);
  put(doc, "updated_at", info.updated_at);
  return doc;
}

Json ToJson(const ProfileBrief& brief) {
  Json doc = Json::object();
  put(doc, "id", brief.id);
  put(doc, "name", brief.name);
  put(doc, "kind", brief.kind);
  if (brief.sub_info) put(doc, "sub_info", ToJson(*brief.sub_info));
  return doc;
}

Json ToJson(const WebUIStatus& web) {
  Json doc = Json::object();
  put(doc, "enabled", web.enabled);
  put(doc, "port", web.port);
  put(doc, "password_set", web.password_set);
  put(doc, "listening", web.listening);
  putIf(doc, "error", web.error, !web.error.empty());
  putIf(doc, "urls", web.urls, !web.urls.empty());
  return doc;
}

Json ToJson(const ServerStatus& s) {
  Json doc = Json::object();
  put(doc, "mixed_port", s.mixed_port);
  put(doc, "allow_lan", s.allow_lan);
  put(doc, "proxy_auth", s.proxy_auth);
  put(doc, "tun", s.tun);
  putIf(doc, "tun_trial", s.tun_trial, s.tun_trial);
  put(doc, "boot_connect", s.boot_connect);
  put(doc, "sub_update_hours", s.sub_update_hours);
  putIf(doc, "line", s.line, !s.line.empty());
  putIf(doc, "sub_updated_at", s.sub_updated_at, s.sub_updated_at != 0);
  if (s.webui) put(doc, "webui", ToJson(*s.webui));
  return doc;
}

Json ToJson(const Status& s) {
  Json doc = Json::object();
  put(doc, "logged_in", s.logged_in);
  put(doc, "email", s.email);
  put(doc, "connected", s.connected);
  put(doc, "core_running", s.core_running);
  putIf(doc, "core_error", s.core_error, !s.core_error.empty());
  put(doc, "mode", s.mode);
  put(doc, "proxy_mode", s.proxy_mode);
  putIf(doc, "port_only", s.port_only, s.port_only);
  putIf(doc, "proxy_port", s.proxy_port, s.proxy_port != 0);
  putIf(doc, "wan_guard", s.wan_guard, s.wan_guard);
  put(doc, "has_subscription", s.has_subscription);
  putIf(doc, "core_version", s.core_version, !s.core_version.empty());
  put(doc, "version", s.version);
  if (s.sub_info) put(doc, "sub_info", ToJson(*s.sub_info));
  putIf(doc, "crisp_id", s.crisp_id, !s.crisp_id.empty());
  putIf(doc, "mini", s.mini, s.mini);
  putIf(doc, "session_expired", s.session_expired, s.session_expired);
  putIf(doc, "last_email", s.last_email, !s.last_email.empty());
  put(doc, "platform", s.platform);
  putIf(doc, "lan_ip", s.lan_ip, !s.lan_ip.empty());
  put(doc, "profile", ToJson(s.profile));
  if (s.server) put(doc, "server", ToJson(*s.server));
  return doc;
}

Json ToJson(const TrafficStats& t) {
  return Json{{"up", t.up},
              {"down", t.down},
              {"connections", t.connections},
              {"upload_total", t.upload_total},
              {"download_total", t.download_total}};
}

}  // namespace quorlan::manager
