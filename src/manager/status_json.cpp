// JSON views of the status records: keys in their fixed order, empty
// optional values left out.
#include "manager/status.h"

namespace quorlan::manager {

namespace {

template <class T>
void putIf(Json& doc, const char* key, const T& value, bool present) {
  // operator[] would overwrite an existing key; every key passed here is new to its object.
  if (present) doc[key] = value;
}

}  // namespace

// All five keys are always written, zeros included.
Json ToJson(const store::SubInfo& info) {
  return Json{{"upload", info.upload},
              {"download", info.download},
              {"total", info.total},
              {"expire", info.expire},
              {"updated_at", info.updated_at}};
}

Json ToJson(const ProfileBrief& brief) {
  Json doc = {{"id", brief.id}, {"name", brief.name}, {"kind", brief.kind}};
  // sub_info appears only when present, after the three fixed keys.
  if (brief.sub_info) doc["sub_info"] = ToJson(*brief.sub_info);
  return doc;
}

Json ToJson(const WebUIStatus& web) {
  Json doc = {{"enabled", web.enabled},
              {"port", web.port},
              {"password_set", web.password_set},
              {"listening", web.listening}};
  // error and urls are left out when empty.
  putIf(doc, "error", web.error, !web.error.empty());
  putIf(doc, "urls", web.urls, !web.urls.empty());
  return doc;
}

Json ToJson(const ServerStatus& s) {
  Json doc = {{"mixed_port", s.mixed_port}, {"allow_lan", s.allow_lan}, {"proxy_auth", s.proxy_auth}, {"tun", s.tun}};
  // tun_trial appears only when true, so readers see false and absent alike.
  putIf(doc, "tun_trial", s.tun_trial, s.tun_trial);
  // boot_connect and sub_update_hours are always written, even when false or 0.
  doc["boot_connect"] = s.boot_connect;
  doc["sub_update_hours"] = s.sub_update_hours;
  putIf(doc, "line", s.line, !s.line.empty());
  // A zero time, meaning no subscription file was seen, is left out.
  putIf(doc, "sub_updated_at", s.sub_updated_at, s.sub_updated_at != 0);
  if (s.webui) doc["webui"] = ToJson(*s.webui);
  return doc;
}

Json ToJson(const Status& s) {
  // email is always written, as an empty string when signed out.
  Json doc = {{"logged_in", s.logged_in},
              {"email", s.email},
              {"connected", s.connected},
              {"core_running", s.core_running}};
  putIf(doc, "core_error", s.core_error, !s.core_error.empty());
  doc["mode"] = s.mode;
  doc["proxy_mode"] = s.proxy_mode;
  putIf(doc, "port_only", s.port_only, s.port_only);
  // Status sets proxy_port only in port-only mode, so only such records carry it.
  putIf(doc, "proxy_port", s.proxy_port, s.proxy_port != 0);
  putIf(doc, "wan_guard", s.wan_guard, s.wan_guard);
  doc["has_subscription"] = s.has_subscription;
  putIf(doc, "core_version", s.core_version, !s.core_version.empty());
  doc["version"] = s.version;
  if (s.sub_info) doc["sub_info"] = ToJson(*s.sub_info);
  putIf(doc, "crisp_id", s.crisp_id, !s.crisp_id.empty());
  putIf(doc, "mini", s.mini, s.mini);
  putIf(doc, "session_expired", s.session_expired, s.session_expired);
  putIf(doc, "last_email", s.last_email, !s.last_email.empty());
  doc["platform"] = s.platform;
  putIf(doc, "lan_ip", s.lan_ip, !s.lan_ip.empty());
  // profile is always present; server appears only when set.
  doc["profile"] = ToJson(s.profile);
  if (s.server) doc["server"] = ToJson(*s.server);
  return doc;
}

Json ToJson(const TrafficStats& t) {
  // All five keys are always written, zeros included.
  return Json{{"up", t.up},
              {"down", t.down},
              {"connections", t.connections},
              {"upload_total", t.upload_total},
              {"download_total", t.download_total}};
}

}  // namespace quorlan::manager
