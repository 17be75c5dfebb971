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
                       std::optional<std::string>& pendingMatch);
void pruneUnreferencedGroups(Document& doc, NodeId root, NodeId planDNS, const std::vector<CustomGroup>& custom);
// Names of plan groups that the plan itself depends on: dialer proxies of
// proxies and providers, download proxies of providers, proxies named by
// name servers. Rule sets named by DNS policies go to `ruleSets`.
void collectPlanRefs(const Document& doc, NodeId root, NodeId dns, std::vector<std::string>& groups,
                     std::vector<std::string>& ruleSets);

// The proxy a name-server entry goes through: the last parameter after "#"
// that is not a key=value pair (percent-decoded).
std::optional<std::string> entryProxy(std::string_view entry);
// "dialer-proxy" with any letter case and "_" for "-".
bool isDialerKey(std::string_view key);

// ---- seams for the imported-profile and override steps
// Reads an imported profile into `doc` (whole document) and returns its root
// mapping.
Result<NodeId> decodeProfile(Document& doc, std::string_view plan);
void sanitizeForeignProviders(Document& doc, NodeId root);
void applyOverride(Document& doc, NodeId root, std::string_view text, OverrideReport& report);

// Parse failure of a plan, wrapped with ErrSubscriptionYAML.
Error subscriptionYAMLError(const Error& cause);
// The plan's root as a mapping: an empty document is an empty mapping.
Result<NodeId> planRoot(Document& doc);
// The service's plan read into `doc`: its root mapping, which holds "proxies".
// The one reading of a plan's top level, shared by Generate and
// CheckSubscription.
Result<NodeId> readPlan(Document& doc, std::string_view plan);

}  // namespace quorlan::mihomo
