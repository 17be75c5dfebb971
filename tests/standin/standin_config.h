// The stand-in core's view of a configuration file: a tiny YAML tree over
// libyaml, and the few keys the stand-in acts on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  std::string value;  // scalars
  bool plain = true;  // scalar written without quotes
  std::vector<NodePtr> items;                          // sequences
  std::vector<std::pair<std::string, NodePtr>> pairs;  // mappings (scalar keys)

  // Mapping lookup, following "<<" merge keys; nullptr when absent.
  const Node* Get(const std::string& key) const;
  std::string Str(const std::string& key, const std::string& fallback = "") const;
  std::optional<int64_t> Int(const std::string& key) const;
  bool Bool(const std::string& key, bool fallback = false) const;
  bool IsNull() const { return kind == Kind::Scalar && plain && (value.empty() || value == "~" || value == "null"); }
};

// Parses the first document of `text`. On failure returns nullptr and sets
// `error` to "yaml: line N: <problem>".
NodePtr ParseYAML(const std::string& text, std::string& error);

struct ProxyDef {
  std::string name;
  std::string type;                  // as written ("ss", "vmess", ...)
  std::optional<int64_t> delay;      // "standin-delay": fixed delay; negative = the test fails
};

struct GroupDef {
  std::string name;
  std::string type;  // "select", "url-test", ...
  std::vector<std::string> members;
};

struct Listen {
  std::string host;  // "" = every address
  int port = 0;
};

struct Config {
  Listen controller;  // external-controller; port 0 = none
  std::string secret;
  std::string mode = "rule";
  bool allowLan = false;
  std::string bindAddress = "*";
  int mixedPort = 0, redirPort = 0, tproxyPort = 0;
  std::vector<std::string> authentication;    // "user:pass" of the mixed port; empty = open
  std::vector<std::string> skipAuthPrefixes;  // sources that need no password
  int routingMark = 0;                        // SO_MARK of the core's own outbound traffic
  std::vector<std::string> rules;             // "rules", as written
  bool dnsEnable = false;
  Listen dnsListen;
  bool fakeIP = false;
  uint32_t fakeBase = (198u << 24) | (18u << 16);  // network of fake-ip-range
  uint32_t fakeMask = 0xffff0000u;
  bool tunEnable = false;
  std::string tunDevice = "utun";
  int tunTable = 493;
  std::vector<ProxyDef> proxies;
  std::vector<GroupDef> groups;
};

// Reads the keys above from a parsed document.
Config ReadConfig(const Node& root);

// "127.0.0.1:9090", ":1053", "[::1]:53", "0.0.0.0:7890"; false when no port.
bool ParseListen(const std::string& text, Listen& out);

}  // namespace standin
