// Parts of the override validator shared by its files and its tests.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mihomo/internal.h"
#include "mihomo/override.h"

namespace quorlan::mihomo {

// Fixed limits of override texts.
inline constexpr int kMaxAliasExpansions = 1000;
inline constexpr uint64_t kMaxAliasNodes = 1'048'576;
inline constexpr size_t kMaxOverrideGroups = 1000;
inline constexpr size_t kMaxOverrideProviders = 1000;
inline constexpr size_t kMaxOverrideRules = 100'000;
inline constexpr size_t kMaxPayload = 20'000;
inline constexpr size_t kMaxNameChars = 128;
inline constexpr size_t kMaxProviderURL = 2048;
inline constexpr int kMaxLogicDepth = 8;
inline constexpr size_t kMaxIssues = 500;
inline constexpr size_t kMaxIssueBytes = 131'072;
inline constexpr size_t kMaxReportWarnings = 50;

struct OverrideContext::State {
  const Document* doc = nullptr;  // the plan tree (owned or borrowed)
  NodeId root = kNone;
  std::unique_ptr<Document> owned;
  std::string raw;  // the plan's bytes, when built from them
  std::unordered_set<std::string> nodes, providers;
  std::vector<ovNeed> needs;
};

// A context over a plan already read (the rendering's own tree, borrowed).
OverrideContext contextOfPlan(const Document& doc, NodeId root);

// `s` cut to 60 characters followed by "…" when longer.
std::string cutName(std::string_view s, size_t chars = 60);

// One rule line, parsed.
struct ParsedRule {
  std::string type;  // upper case; FINAL becomes MATCH
  std::string target;
  std::vector<std::string> ruleSets;  // referenced rule sets, in order
  bool final = false;
  std::string line;  // normalised
};
// The parsed rule, or the problem in the user's words.
std::expected<ParsedRule, std::string> parseRule(std::string_view line);

struct SyntaxError {
  std::string msg;
  int line = 0;
};
// A reader error ("yaml: line N: problem") in the user's words.
SyntaxError yamlSyntaxError(std::string_view readerMessage);

class issueSink;
// The override's tree (aliases and merge keys as written) with a mapping at
// the top, or none with the reason in `sink`.
std::optional<Document> readOverride(std::string_view text, issueSink& sink);

// Collects issues with the caps that keep a hostile text's report small.
class issueSink {
 public:
  void Error(std::string msg, int line = 0) { add(errors_, std::move(msg), line, kIssueError); }
  void Warn(std::string msg, int line = 0) { add(warnings_, std::move(msg), line, kIssueWarning); }
  size_t ErrorCount() const { return errorCount_; }
  size_t WarningCount() const { return warningCount_; }
  // At most 500 issues (499 and a closing note when more were counted),
  // errors first, sorted stably by line.
  std::vector<OverrideIssue> list() const;

 private:
  void add(std::vector<OverrideIssue>& to, std::string msg, int line, std::string_view level);
  std::vector<OverrideIssue> errors_, warnings_;
  size_t errorCount_ = 0, warningCount_ = 0, bytes_ = 0;
};

}  // namespace quorlan::mihomo
