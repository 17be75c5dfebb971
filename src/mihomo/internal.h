// Steps of Generate and helpers shared by the files of this package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "mihomo/mihomo.h"
#include "yamldoc/yamldoc.h"

namespace quorlan::mihomo {

using yamldoc::Document;
using yamldoc::NodeId;
using yamldoc::kNone;

// ---- text helpers (TrimSpace is base/text.h's)
using quorlan::TrimSpace;
std::vector<std::string_view> Split(std::string_view s, char sep);
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// A string quoted the way Go's %q writes it.
std::string Quote(std::string_view s);

// The YAML tag of a node's kind, as the reader's type errors name it
// ("!!map", "!!seq", "!!str", ...).
const char* kindName(const Document& doc, NodeId n);

// ---- numbers in a tree
// Integers as they are, floats truncated, anything else 0.
int64_t numberOf(const Document& doc, NodeId n);

// ---- DNS and TUN sections
NodeId defaultDNS(Document& doc, const Options& opt);
std::vector<std::string> fakeIPFilter(const std::vector<std::string>& entries);
void mergeAirportDNS(Document& doc, NodeId dns, NodeId planDNS);
void applyProxyDNSECS(Document& doc, NodeId root, std::string_view subnet);
std::string withECS(std::string_view entry, std::string_view subnet);
// The TUN section's keys shared by every edition.
NodeId tunSection(Document& doc, const std::vector<std::string>& dnsHijack);
NodeId tunBlock(Document& doc, const Options& opt);
std::optional<std::string> dnsHost(std::string_view entry);
std::vector<std::string> cleanCIDRs(const std::vector<std::string>& list);
// A prefix written in canonical form (no bits beyond the prefix length).
bool isCanonicalPrefix(std::string_view text);

// ---- generation steps
// Removes the top-level keys the agent owns (listening, logging, capture,
// control) from a plan's root.
void removeReservedKeys(Document& doc, NodeId root);
void normalizeAutoGroups(Document& doc, NodeId root);
// REJECT rules for proxied connections to these ports on the loopback.
std::vector<std::string> loopbackGuardRules(int apiPort, int controllerPort);
void serverInbound(Document& doc, NodeId root, const ServerPlane& plane);
void serverDNS(Document& doc, NodeId root, const Options& opt);
NodeId serverTunBlock(Document& doc, const ServerPlane& plane);

// ---- the user's lists
void injectCustomProviders(Document& doc, NodeId root, const std::vector<CustomProvider>& providers);
void injectCustomGroups(Document& doc, NodeId root, const std::vector<CustomGroup>& groups);
void injectCustomRules(Document& doc, NodeId root, const std::vector<std::string>& rules,
                       std::optional<std::string>& pendingMatch, std::vector<DroppedRule>& dropped);
void pruneUnreferencedGroups(Document& doc, NodeId root, NodeId planDNS, const std::vector<CustomGroup>& custom);
// Names of plan groups that the plan itself depends on: dialer proxies of
// proxies and providers, download proxies of providers, proxies named by
// name servers. Rule sets named by DNS policies go to `ruleSets`.
void collectPlanRefs(const Document& doc, NodeId root, NodeId dns, std::vector<std::string>& groups,
                     std::vector<std::string>& ruleSets);

// Calls `fn` with each string of a value that is a string or a list.
template <class Fn>
void eachEntry(const Document& doc, NodeId v, Fn&& fn) {
  if (doc.IsString(v)) {
    fn(doc.Str(v));
  } else if (doc.IsSeq(v)) {
    NodeId s = doc.Deref(v);
    for (size_t i = 0; i < doc.Size(s); i++) {
      if (doc.IsString(doc.Item(s, i))) fn(doc.Str(doc.Item(s, i)));
    }
  }
}

// The proxy a name-server entry goes through: the last parameter after "#"
// that is not a key=value pair (percent-decoded).
std::optional<std::string> entryProxy(std::string_view entry);
// "dialer-proxy" with any letter case and "_" for "-".
bool isDialerKey(std::string_view key);

// ---- imported profiles
enum class DecodeMode {
  Whole,       // the whole document, for rendering and the override context
  Structural,  // only "proxies", "proxy-providers" and "rule-providers"
};
// Reads an imported profile into `doc` and returns its root mapping, or the
// reason the text is not a usable profile (empty, a web page, a node list,
// no nodes, a provider of type file). YAML failures wrap ErrSubscriptionYAML.
// With `borrowText` the document points into `text`, which must then outlive it.
Result<NodeId> decodeProfile(Document& doc, std::string_view text, DecodeMode mode = DecodeMode::Whole,
                             bool borrowText = false);
// Removes every "path" field (any letter case) from the definitions of the
// profile's proxy and rule providers.
void sanitizeForeignProviders(Document& doc, NodeId root);

// A provider of a provider section: its name and its definition.
struct providerEntry {
  std::string name;
  NodeId def;
};
// The entries of a provider section sorted by name (keys as text); none when
// the section is not a mapping.
std::vector<providerEntry> providerEntries(const Document& doc, NodeId section);
// The fields of a provider's definition that have string names.
std::vector<std::pair<std::string_view, NodeId>> providerFields(const Document& doc, NodeId def);
// True for a definition whose "type" (any letter case) is the string "file".
bool isFileProvider(const Document& doc, NodeId def);
// A line of the text, trimmed, begins with a node-link scheme (any case).
bool looksLikeURIList(std::string_view text);
// A Base64 blob of at least 16 bytes, or a text with a node-link line.
bool looksLikeNodeList(std::string_view trimmed);

// ---- the override step: validation against the plan, then the merge
void applyOverride(Document& doc, NodeId root, std::string_view text, OverrideReport& report);

// Parse failure of a plan, wrapped with ErrSubscriptionYAML.
Error subscriptionYAMLError(const Error& cause);
// The plan's root as a mapping: an empty document is an empty mapping.
Result<NodeId> planRoot(Document& doc);
// The service's plan read into `doc`: its root mapping, which holds "proxies".
// The one reading of a plan's top level, shared by Generate and
// CheckSubscription. With `borrowText` the document points into `plan`,
// which must then outlive it.
Result<NodeId> readPlan(Document& doc, std::string_view plan, bool borrowText = false);

}  // namespace quorlan::mihomo
