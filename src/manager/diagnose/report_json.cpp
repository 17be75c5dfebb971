// JSON views of the report and the exit-address check: keys in their fixed
// order, the optional ones left out when empty, false or zero.
#include "manager/diagnose/diagnose.h"

namespace quorlan::manager {

namespace {

// A text field enters the JSON only when it is non-empty, so readers must treat a missing key as
// empty.
void putText(Json& doc, const char* key, const std::string& value) {
  if (!value.empty()) doc[key] = value;
}

// A flag is written only when true; false leaves the key out.
void putFlag(Json& doc, const char* key, bool value) {
  if (value) doc[key] = true;
}

}  // namespace

// id, name and kind always appear, even when empty, while size and updated_at are left out at
// zero.
Json ToJson(const DiagProfile& p) {
  Json doc = Json::object();
  doc["id"] = p.id;
  doc["name"] = p.name;
  doc["kind"] = p.kind;
  if (p.size != 0) doc["size"] = p.size;
  if (p.updated_at != 0) doc["updated_at"] = p.updated_at;
  return doc;
}

// Keys are inserted in the report's fixed order. Booleans such as connected, dns_hijacked and the
// probe results are always written, false included, unlike the putFlag ones.
Json ToJson(const Diagnostics& d) {
  Json doc = Json::object();
  doc["time"] = d.time;
  doc["agent_version"] = d.agent_version;
  putText(doc, "pkg_version", d.pkg_version);
  doc["arch"] = d.arch;
  doc["platform"] = d.platform;
  putText(doc, "model", d.model);
  putText(doc, "firmware", d.firmware);
  putText(doc, "email", d.email);
  doc["mode"] = d.mode;
  doc["proxy_mode"] = d.proxy_mode;
  putFlag(doc, "port_only", d.port_only);
  // The report sets firewall false on the server edition. There wan_guard, wan_scope and every fw_
  // counter are left out, because no firewall was inspected.
  if (d.firewall) {
    doc["wan_guard"] = d.wan_guard;
    putText(doc, "wan_scope", d.wan_scope);
  }
  doc["connected"] = d.connected;
  doc["core_running"] = d.core_running;
  putText(doc, "core_version", d.core_version);
  putText(doc, "core_error", d.core_error);
  doc["has_subscription"] = d.has_subscription;
  doc["tun_present"] = d.tun_present;
  if (d.firewall) {
    doc["fw_backend"] = d.fw_backend;
    putText(doc, "fw_error", d.fw_error);
    doc["fw_forward_packets"] = d.fw_forward_packets;
    doc["fw_dns_packets"] = d.fw_dns_packets;
    doc["fw_mark_packets"] = d.fw_mark_packets;
    doc["fw_steered_packets"] = d.fw_steered_packets;
    doc["fw_before_flow_offload"] = d.fw_before_flow_offload;
  }
  // Only the FnOS edition fills the gw_ fields. Elsewhere they stay empty or false, so putText and
  // putFlag drop them all.
  putText(doc, "gw_lan_dev", d.gw_lan_dev);
  putText(doc, "gw_lan_ip", d.gw_lan_ip);
  putText(doc, "gw_ip_forward", d.gw_ip_forward);
  putText(doc, "gw_forward_policy", d.gw_forward_policy);
  putFlag(doc, "gw_applied", d.gw_applied);
  putText(doc, "gw_error", d.gw_error);
  putFlag(doc, "gw_docker", d.gw_docker);
  putFlag(doc, "gw_dns_owned", d.gw_dns_owned);
  putText(doc, "dns_resolved", d.dns_resolved);
  doc["dns_hijacked"] = d.dns_hijacked;
  doc["core_dns_ok"] = d.core_dns_ok;
  putText(doc, "core_dns_error", d.core_dns_error);
  doc["probe_204_ok"] = d.probe_204_ok;
  putText(doc, "probe_204_error", d.probe_204_error);
  doc["wan_ipv4_ok"] = d.wan_ipv4_ok;
  putText(doc, "wan_ipv4_error", d.wan_ipv4_error);
  doc["wan_ipv6_ok"] = d.wan_ipv6_ok;
  putText(doc, "wan_ipv6_error", d.wan_ipv6_error);
  putText(doc, "exit_ip", d.exit_ip);
  putText(doc, "exit_country", d.exit_country);
  putText(doc, "exit_error", d.exit_error);
  putText(doc, "active_nodes", d.active_nodes);
  putText(doc, "default_route", d.default_route);
  putText(doc, "ip_rules", d.ip_rules);
  putText(doc, "tun_routes", d.tun_routes);
  putText(doc, "mangle_rules", d.mangle_rules);
  putText(doc, "vendor_tables", d.vendor_tables);
  // The profile is optional; when set, it nests as its own object.
  if (d.profile) doc["profile"] = ToJson(*d.profile);
  return doc;
}

// Every field is optional, so an entry with nothing set serializes as an empty object.
Json ToJson(const IPEntry& e) {
  Json doc = Json::object();
  putText(doc, "ip", e.ip);
  putText(doc, "location", e.location);
  putText(doc, "source", e.source);
  putText(doc, "error", e.error);
  return doc;
}

// Both sides are always present, even when their entries are empty objects.
Json ToJson(const IPCheckResult& r) {
  Json doc = Json::object();
  doc["china"] = ToJson(r.china);
  doc["world"] = ToJson(r.world);
  return doc;
}

}  // namespace quorlan::manager
