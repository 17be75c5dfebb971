/*
 * Holds the process-wide plan check behind a mutex and provides the built-in one, which streams
 * libyaml events and reports whether the first document's top-level mapping has a "proxies" key.
 * SetPlanCheck swaps the installed function and returns the previous one. checkClashYAML copies
 * the current function under the lock and calls the copy outside it, so a slow check does not hold
 * the lock and a swap does not touch a running check.
 */
#include <yaml.h>

#include <mutex>
#include <vector>

#include "apiclient/download.h"

namespace quorlan::apiclient {

namespace {

// Function-local statics are initialised on first use, whatever the order of static
// initialisation.
std::mutex& checkMu() {
  static std::mutex m;
  return m;
}

PlanCheck& currentCheck() {
  static PlanCheck check = basicPlanCheck;
  return check;
}

}  // namespace

PlanCheck SetPlanCheck(PlanCheck check) {
  std::lock_guard lock(checkMu());
  PlanCheck old = std::move(currentCheck());
  // nullptr restores basicPlanCheck, so the installed check is never empty.
  currentCheck() = check ? std::move(check) : PlanCheck(basicPlanCheck);
  return old;
}

Result<bool> checkClashYAML(std::string_view plan) {
  PlanCheck check;
  {
    std::lock_guard lock(checkMu());
    check = currentCheck();
  }
  return check(plan);
}

// Walks the first document's events: only the keys of the top-level mapping
// matter, nothing is built or expanded.
Result<bool> basicPlanCheck(std::string_view plan) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return Fail("parse subscription yaml: out of memory");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(plan.data()), plan.size());

  struct Level {
    bool mapping;
    bool expectKey;
  };
  std::vector<Level> stack;
  bool hasProxies = false;
  bool done = false;
  std::optional<Error> failure;
  while (!done) {
    yaml_event_t event;
    // libyaml lines are zero-based, hence the +1. Parser errors with a context point at the
    // context mark, and scanner errors at the problem mark.
    if (yaml_parser_parse(&parser, &event) == 0) {
      bool scanner = parser.error == YAML_SCANNER_ERROR;
      const yaml_mark_t& mark =
          (!scanner && parser.context != nullptr) ? parser.context_mark : parser.problem_mark;
      failure = Error(fmt::format("parse subscription yaml: yaml: line {}: {}", mark.line + 1,
                                  parser.problem != nullptr ? parser.problem : "unknown problem"));
      break;
    }
    // Every node inside a mapping flips that mapping's expectKey, so nodes alternate key and
    // value. In "proxies: [a]" the scalar "proxies" is a key, and the sequence that follows is its
    // value.
    bool node = event.type == YAML_SCALAR_EVENT || event.type == YAML_ALIAS_EVENT ||
                event.type == YAML_MAPPING_START_EVENT || event.type == YAML_SEQUENCE_START_EVENT;
    if (node && !stack.empty() && stack.back().mapping) {
      bool isKey = stack.back().expectKey;
      stack.back().expectKey = !isKey;
      // Only scalar keys directly in the top-level mapping count. A top level that is a sequence
      // of mappings puts its keys at depth 2, where they are ignored.
      if (isKey && stack.size() == 1 && event.type == YAML_SCALAR_EVENT) {
        std::string_view key(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        if (key == "proxies") hasProxies = true;
      }
    }
    switch (event.type) {
      case YAML_MAPPING_START_EVENT:
        stack.push_back({true, true});
        break;
      case YAML_SEQUENCE_START_EVENT:
        stack.push_back({false, false});
        break;
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        if (!stack.empty()) stack.pop_back();
        break;
      // Reading stops at the end of the first document; later documents are never parsed.
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      default:
        break;
    }
    yaml_event_delete(&event);
  }
  // Each event is deleted inside the loop and the parser here, on both the failure and success
  // paths.
  yaml_parser_delete(&parser);
  if (failure) return Fail(*failure);
  return hasProxies;
}

}  // namespace quorlan::apiclient
