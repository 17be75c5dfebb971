// The two ways the writer has of writing a tree. Emit takes the direct one
// and falls back to libyaml's emitter for the whole document when the tree
// holds something the direct writer does not write itself (a scalar or tag
// that is not valid UTF-8, a tag with a NUL byte). Both give the same bytes
// for every tree the direct writer accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "yamldoc/yamldoc.h"

namespace quorlan::yamldoc::emit {

// std::nullopt: the tree needs libyaml's emitter.
Result<std::optional<std::string>> EmitDirect(const Document& doc, NodeId root, const EmitOptions& options);

Result<std::string> EmitThroughLibyaml(const Document& doc, NodeId root, const EmitOptions& options);

// Documents Emit has left to libyaml's emitter in this process, for the
// benchmarks to check that what they measure took the direct way.
uint64_t LibyamlFallbacks();

}  // namespace quorlan::yamldoc::emit
