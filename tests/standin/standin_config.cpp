#include "standin_config.h"

#include <arpa/inet.h>
#include <yaml.h>

#include <cstdlib>

namespace standin {

namespace {

// Keys written directly in the mapping win over merged ones. Merges are tried in order, and within
// a merged sequence the earlier mapping wins, so for {a: 1, <<: [{b: 2}, {b: 3}]} the key b yields
// 2. Nesting deeper than 16 merges gives nullptr.
const Node* mergedGet(const Node& map, const std::string& key, int depth) {
  if (map.kind != Node::Kind::Mapping || depth > 16) return nullptr;
  for (const auto& [k, v] : map.pairs) {
    if (k == key) return v.get();
  }
  for (const auto& [k, v] : map.pairs) {
    if (k != "<<") continue;
    if (v->kind == Node::Kind::Mapping) {
      if (auto* found = mergedGet(*v, key, depth + 1)) return found;
    } else if (v->kind == Node::Kind::Sequence) {
      for (const auto& item : v->items) {
        if (auto* found = mergedGet(*item, key, depth + 1)) return found;
      }
    }
  }
  return nullptr;
}

std::optional<int64_t> scalarInt(const Node* n) {
  if (!n || n->kind != Node::Kind::Scalar || n->value.empty()) return std::nullopt;
  char* end = nullptr;
  // Base 0 accepts prefixes: "0x1F" gives 31 and "010" gives 8. Any trailing text, such as "80 "
  // or "8080tcp", yields no value.
  long long v = std::strtoll(n->value.c_str(), &end, 0);
  if (*end != '\0') return std::nullopt;
  return v;
}

class Builder {
 public:
  // The parser reads the caller's string in place, so the text must outlive the Builder, as it
  // does inside ParseYAML.
  explicit Builder(const std::string& text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Builder() { yaml_parser_delete(&parser_); }

  // Only the first document becomes the tree. An empty stream or an empty document gives a
  // default-constructed Node, and later documents are parsed only so that their errors are
  // reported.
  NodePtr Run(std::string& error) {
    // Stream start, document start (or stream end for an empty text).
    yaml_event_t ev;
    for (;;) {
      if (!next(ev, error)) return nullptr;
      yaml_event_type_t type = ev.type;
      yaml_event_delete(&ev);
      if (type == YAML_STREAM_END_EVENT) return std::make_shared<Node>();  // empty document
      if (type == YAML_DOCUMENT_START_EVENT) break;
    }
    if (!next(ev, error)) return nullptr;
    if (ev.type == YAML_DOCUMENT_END_EVENT) {
      yaml_event_delete(&ev);
      return std::make_shared<Node>();
    }
    NodePtr root = node(ev, error, 0);
    if (!root) return nullptr;
    // The rest of the stream must still parse.
    for (;;) {
      if (!next(ev, error)) return nullptr;
      yaml_event_type_t type = ev.type;
      yaml_event_delete(&ev);
      if (type == YAML_STREAM_END_EVENT) break;
    }
    return root;
  }

 private:
  bool next(yaml_event_t& ev, std::string& error) {
    if (yaml_parser_parse(&parser_, &ev)) return true;
    // libyaml's marks are zero-based, hence the +1. A parser error with context is reported at the
    // context's line instead.
    size_t line = parser_.problem_mark.line;
    if (parser_.error == YAML_PARSER_ERROR && parser_.context) line = parser_.context_mark.line;
    error = "yaml: line " + std::to_string(line + 1) + ": " + (parser_.problem ? parser_.problem : "parse error");
    return false;
  }

  // Builds the node whose first event is `ev` (consumed here).
  NodePtr node(yaml_event_t& ev, std::string& error, int depth) {
    if (depth > 200) {
      yaml_event_delete(&ev);
      error = "yaml: exceeded max depth";
      return nullptr;
    }
    auto n = std::make_shared<Node>();
    std::string anchor;
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        // An alias yields the very node its anchor built, not a copy, so one node can hang in
        // several places of the tree.
        std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
        size_t line = ev.start_mark.line + 1;
        yaml_event_delete(&ev);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          error = "yaml: line " + std::to_string(line) + ": unknown anchor '" + name + "' referenced";
          return nullptr;
        }
        return it->second;
      }
      case YAML_SCALAR_EVENT:
        n->kind = Node::Kind::Scalar;
        n->value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        // plain records an unquoted scalar, so a quoted value can be told apart from the same
        // unquoted text.
        n->plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (ev.data.scalar.anchor) anchor = reinterpret_cast<const char*>(ev.data.scalar.anchor);
        yaml_event_delete(&ev);
        break;
      case YAML_SEQUENCE_START_EVENT: {
        n->kind = Node::Kind::Sequence;
        if (ev.data.sequence_start.anchor) anchor = reinterpret_cast<const char*>(ev.data.sequence_start.anchor);
        yaml_event_delete(&ev);
        for (;;) {
          yaml_event_t child;
          if (!next(child, error)) return nullptr;
          if (child.type == YAML_SEQUENCE_END_EVENT) {
            yaml_event_delete(&child);
            break;
          }
          auto c = node(child, error, depth + 1);
          if (!c) return nullptr;
          n->items.push_back(std::move(c));
        }
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        n->kind = Node::Kind::Mapping;
        if (ev.data.mapping_start.anchor) anchor = reinterpret_cast<const char*>(ev.data.mapping_start.anchor);
        yaml_event_delete(&ev);
        for (;;) {
          yaml_event_t key;
          if (!next(key, error)) return nullptr;
          if (key.type == YAML_MAPPING_END_EVENT) {
            yaml_event_delete(&key);
            break;
          }
          auto k = node(key, error, depth + 1);
          if (!k) return nullptr;
          yaml_event_t value;
          if (!next(value, error)) return nullptr;
          auto v = node(value, error, depth + 1);
          if (!v) return nullptr;
          // A key that is not a scalar is stored as an empty string. Duplicate keys are all kept
          // in order, and Get returns the first.
          n->pairs.emplace_back(k->kind == Node::Kind::Scalar ? k->value : std::string(), std::move(v));
        }
        break;
      }
      default:
        yaml_event_delete(&ev);
        error = "yaml: unexpected event";
        return nullptr;
    }
    // Registered once complete, so an alias can never point into its own anchor.
    if (!anchor.empty()) anchors_[anchor] = n;
    return n;
  }

  yaml_parser_t parser_;
  std::map<std::string, NodePtr> anchors_;
};

}  // namespace

const Node* Node::Get(const std::string& key) const { return mergedGet(*this, key, 0); }

std::string Node::Str(const std::string& key, const std::string& fallback) const {
  const Node* n = Get(key);
  // A scalar that IsNull reports as null counts as absent, like a missing key or a mapping or
  // sequence in its place.
  if (!n || n->kind != Kind::Scalar || n->IsNull()) return fallback;
  return n->value;
}

std::optional<int64_t> Node::Int(const std::string& key) const { return scalarInt(Get(key)); }

bool Node::Bool(const std::string& key, bool fallback) const {
  const Node* n = Get(key);
  if (!n || n->kind != Kind::Scalar) return fallback;
  // Only these six spellings count; "yes", "1" or "on" give the fallback.
  if (n->value == "true" || n->value == "True" || n->value == "TRUE") return true;
  if (n->value == "false" || n->value == "False" || n->value == "FALSE") return false;
  return fallback;
}

NodePtr ParseYAML(const std::string& text, std::string& error) {
  Builder b(text);
  return b.Run(error);
}

bool ParseListen(const std::string& text, Listen& out) {
  // The last colon splits host from port, so "[::1]:9090" gives host ::1 and port 9090, and
  // ":::7890" gives host :: and port 7890. Wildcard hosts become empty. On failure, out is left as
  // it was.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "0.0.0.0" || host == "::" || host == "*") host.clear();
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return false;
  out.host = host;
  out.port = static_cast<int>(port);
  return true;
}

// The non-empty scalars of a sequence (nothing for any other node).
static std::vector<std::string> scalarList(const Node* list) {
  std::vector<std::string> out;
  if (!list || list->kind != Node::Kind::Sequence) return out;
  for (const auto& item : list->items) {
    if (item->kind == Node::Kind::Scalar && !item->value.empty()) out.push_back(item->value);
  }
  return out;
}

Config ReadConfig(const Node& root) {
  Config c;
  // A root that is not a mapping yields the Config defaults.
  if (root.kind != Node::Kind::Mapping) return c;
  // A missing or malformed external-controller leaves c.controller at Config's default.
  ParseListen(root.Str("external-controller"), c.controller);
  c.secret = root.Str("secret");
  c.mode = root.Str("mode", "rule");
  c.allowLan = root.Bool("allow-lan");
  c.bindAddress = root.Str("bind-address", "*");
  c.mixedPort = static_cast<int>(root.Int("mixed-port").value_or(0));
  c.redirPort = static_cast<int>(root.Int("redir-port").value_or(0));
  c.tproxyPort = static_cast<int>(root.Int("tproxy-port").value_or(0));
  c.routingMark = static_cast<int>(root.Int("routing-mark").value_or(0));
  c.authentication = scalarList(root.Get("authentication"));
  c.skipAuthPrefixes = scalarList(root.Get("skip-auth-prefixes"));
  c.rules = scalarList(root.Get("rules"));

  if (const Node* dns = root.Get("dns"); dns && dns->kind == Node::Kind::Mapping) {
    // DNS runs only when it is enabled and its listen address parses.
    c.dnsEnable = dns->Bool("enable") && ParseListen(dns->Str("listen"), c.dnsListen);
    c.fakeIP = dns->Str("enhanced-mode") == "fake-ip";
    std::string range = dns->Str("fake-ip-range", "198.18.0.1/16");
    size_t slash = range.find('/');
    in_addr addr{};
    if (slash != std::string::npos && inet_pton(AF_INET, range.substr(0, slash).c_str(), &addr) == 1) {
      int bits = std::atoi(range.c_str() + slash + 1);
      if (bits >= 8 && bits <= 30) {
        c.fakeMask = bits == 0 ? 0 : ~((1u << (32 - bits)) - 1);
        c.fakeBase = ntohl(addr.s_addr) & c.fakeMask;
      }
    }
  }
  if (const Node* tun = root.Get("tun"); tun && tun->kind == Node::Kind::Mapping) {
    c.tunEnable = tun->Bool("enable");
    c.tunDevice = tun->Str("device", "utun");
    // A tun section without a device or table index gets device "utun" and table 493.
    c.tunTable = static_cast<int>(tun->Int("iproute2-table-index").value_or(493));
  }
  if (const Node* list = root.Get("proxies"); list && list->kind == Node::Kind::Sequence) {
    for (const auto& p : list->items) {
      // Entries that are not mappings or lack a name are skipped; standin-delay stays empty unless
      // it is an integer.
      if (p->kind != Node::Kind::Mapping || p->Str("name").empty()) continue;
      c.proxies.push_back({p->Str("name"), p->Str("type"), p->Int("standin-delay")});
    }
  }
  if (const Node* list = root.Get("proxy-groups"); list && list->kind == Node::Kind::Sequence) {
    for (const auto& g : list->items) {
      if (g->kind != Node::Kind::Mapping || g->Str("name").empty()) continue;
      // A group's type defaults to select. Only non-empty scalar members are kept, so nested lists
      // under proxies are dropped.
      GroupDef def{g->Str("name"), g->Str("type", "select"), {}};
      if (const Node* members = g->Get("proxies"); members && members->kind == Node::Kind::Sequence) {
        for (const auto& m : members->items) {
          if (m->kind == Node::Kind::Scalar && !m->value.empty()) def.members.push_back(m->value);
        }
      }
      c.groups.push_back(std::move(def));
    }
  }
  return c;
}

}  // namespace standin
