// The service plan's custom lists: custom_rules.json, custom_groups.json,
// custom_providers.json and fake_ip_filter.json, each {"version":1, <key>: [...]}.
#include <unistd.h>

#include <cstdio>

#include "store/store.h"

namespace quorlan::store {

namespace {

// Reads a field, leaving `out` alone when it is missing or null; a wrong
// type throws (caught by the caller).
template <class T>
void field(const Json& v, const char* key, T& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return;
  // A present value of the wrong type makes get throw; fromJson turns that into one error for the
  // whole entry, so an entry such as {"interval":"5m"} is rejected rather than read with a
  // default.
  out = it->get<T>();
}

// Parses every entry with `parse` and stops at the first failure, so one bad entry fails the whole
// list: [rule, 5, rule] fails on the 5 with "rule: not an object". A null list counts as an empty
// one.
template <class T, class Parse>
Result<std::vector<T>> listFromJson(const Json& list, Parse parse) {
  std::vector<T> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail("not a list");
  for (const auto& entry : list) {
    auto parsed = parse(entry);
    if (!parsed) return Fail(parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

// The list under `key`, or nothing when the file is missing or does not parse.
template <class T, class Parse>
std::vector<T> loadList(const Store& st, const char* file, const char* key, Parse parse) {
  // Every read failure, not only a missing file, gives an empty list, as does text that is not a
  // JSON object or lacks `key`; a present but null `key` also gives an empty list through
  // listFromJson.
  auto text = ReadFile(st.Path(file));
  if (!text) return {};
  auto doc = ParseFirstJson(*text);
  if (!doc || !doc->is_object() || !doc->contains(key)) return {};
  auto list = listFromJson<T>((*doc)[key], parse);
  // A list with any bad entry is dropped whole, not cut down to its good entries.
  return list ? std::move(*list) : std::vector<T>{};
}

// Two-space indented JSON through <file>.tmp (mode 0644) renamed over the file.
Result<void> saveList(const Store& st, const char* file, const char* key, Json list) {
  Json doc = {{"version", 1}, {key, std::move(list)}};
  const std::string path = st.Path(file);
  const std::string tmp = path + ".tmp";
  if (auto written = WriteFile(tmp, JsonText(doc, {.indent = 2, .escapeHTML = false}) + "\n", 0644); !written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // rename swaps the name in one step, so a reader sees either the old file or the new one whole.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first because the unlink below may overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", tmp, err));
  }
  return {};
}

template <class T>
Json toJsonList(const std::vector<T>& items) {
  // Starts as an empty array so that an empty vector is saved as [] rather than null.
  Json list = Json::array();
  for (const auto& item : items) list.push_back(ToJson(item));
  return list;
}

}  // namespace

Json ToJson(const mihomo::CustomRule& r) {
  Json j = {{"type", r.Type}, {"value", r.Value}, {"target", r.Target}};
  // Only the comment is optional here; type, value and target are written even when empty.
  if (!r.Comment.empty()) j["comment"] = r.Comment;
  return j;
}

Json ToJson(const mihomo::CustomGroup& g) {
  Json j = {{"name", g.Name}, {"type", g.Type}};
  // Empty strings and lists and zero numbers are left out; when read back, a missing field keeps
  // the value the struct is built with.
  if (!g.Proxies.empty()) j["proxies"] = g.Proxies;
  if (!g.Filter.empty()) j["filter"] = g.Filter;
  if (!g.Use.empty()) j["use"] = g.Use;
  if (!g.URL.empty()) j["url"] = g.URL;
  if (g.Interval != 0) j["interval"] = g.Interval;
  if (g.Tolerance != 0) j["tolerance"] = g.Tolerance;
  return j;
}

Json ToJson(const mihomo::CustomProvider& p) {
  Json j = {{"kind", p.Kind}, {"name", p.Name}, {"url", p.URL}};
  if (p.Interval != 0) j["interval"] = p.Interval;
  if (!p.Behavior.empty()) j["behavior"] = p.Behavior;
  if (!p.Format.empty()) j["format"] = p.Format;
  return j;
}

// Shared by the three readers: a non-object fails before `fill` runs, and any Json exception from
// `fill` becomes one message naming `what`, e.g. "group: a field has the wrong type", without
// saying which field.
template <class T, class Fill>
Result<T> fromJson(const Json& v, const char* what, Fill fill) {
  if (!v.is_object()) return Fail("{}: not an object", what);
  T out;
  try {
    fill(out);
  } catch (const Json::exception&) {
    return Fail("{}: a field has the wrong type", what);
  }
  return out;
}

Result<mihomo::CustomRule> CustomRuleFromJson(const Json& v) {
  return fromJson<mihomo::CustomRule>(v, "rule", [&](mihomo::CustomRule& r) {
    field(v, "type", r.Type);
    field(v, "value", r.Value);
    field(v, "target", r.Target);
    field(v, "comment", r.Comment);
  });
}

Result<mihomo::CustomGroup> CustomGroupFromJson(const Json& v) {
  return fromJson<mihomo::CustomGroup>(v, "group", [&](mihomo::CustomGroup& g) {
    field(v, "name", g.Name);
    field(v, "type", g.Type);
    field(v, "proxies", g.Proxies);
    field(v, "filter", g.Filter);
    field(v, "use", g.Use);
    field(v, "url", g.URL);
    field(v, "interval", g.Interval);
    field(v, "tolerance", g.Tolerance);
  });
}

Result<mihomo::CustomProvider> CustomProviderFromJson(const Json& v) {
  return fromJson<mihomo::CustomProvider>(v, "provider", [&](mihomo::CustomProvider& p) {
    field(v, "kind", p.Kind);
    field(v, "name", p.Name);
    field(v, "url", p.URL);
    field(v, "interval", p.Interval);
    field(v, "behavior", p.Behavior);
    field(v, "format", p.Format);
  });
}

std::vector<mihomo::CustomRule> Store::LoadCustomRules() const {
  return loadList<mihomo::CustomRule>(*this, "custom_rules.json", "rules", CustomRuleFromJson);
}
std::vector<mihomo::CustomGroup> Store::LoadCustomGroups() const {
  return loadList<mihomo::CustomGroup>(*this, "custom_groups.json", "groups", CustomGroupFromJson);
}
std::vector<mihomo::CustomProvider> Store::LoadCustomProviders() const {
  return loadList<mihomo::CustomProvider>(*this, "custom_providers.json", "providers", CustomProviderFromJson);
}
std::vector<std::string> Store::LoadFakeIPFilter() const {
  return loadList<std::string>(*this, "fake_ip_filter.json", "domains", [](const Json& v) -> Result<std::string> {
    // Each domain must be a JSON string; a number anywhere makes the whole filter load as empty.
    if (!v.is_string()) return Fail("not a string");
    return v.get<std::string>();
  });
}

Result<void> Store::SaveCustomRules(const std::vector<mihomo::CustomRule>& rules) const {
  return saveList(*this, "custom_rules.json", "rules", toJsonList(rules));
}
Result<void> Store::SaveCustomGroups(const std::vector<mihomo::CustomGroup>& groups) const {
  return saveList(*this, "custom_groups.json", "groups", toJsonList(groups));
}
Result<void> Store::SaveCustomProviders(const std::vector<mihomo::CustomProvider>& providers) const {
  return saveList(*this, "custom_providers.json", "providers", toJsonList(providers));
}
Result<void> Store::SaveFakeIPFilter(const std::vector<std::string>& domains) const {
  // Domains need no ToJson of their own: the vector converts straight to a JSON array of strings.
  return saveList(*this, "fake_ip_filter.json", "domains", Json(domains));
}

}  // namespace quorlan::store
