// What both writers share: the form each scalar asks for, so that it reads
// back with its type, and the order in which a mapping's pairs are written.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "yamldoc/yamldoc.h"

namespace quorlan::yamldoc::emit {

// A scalar as handed to the writer: the text, an explicit tag ("" when the
// type follows from the text) and the style asked for (Plain, Single,
// Double, Literal or Folded). The writer may still pick another style when
// the text cannot be written in the one asked for.
struct ScalarRequest {
  std::string_view text;
  std::string_view tag;
  Style style = Style::Plain;
};

ScalarRequest RequestScalar(const Document& doc, NodeId n);

// The order of a mapping's pairs: by key text when sorting (equal texts in
// the order stored), else as stored. Small mappings, nearly all of them, sort
// on the stack without allocating.
class PairOrder {
 public:
  PairOrder(const Document& doc, NodeId map, bool sortKeys);
  PairOrder(const PairOrder&) = delete;
  PairOrder& operator=(const PairOrder&) = delete;
  std::span<const uint32_t> Indices() const { return order_; }

 private:
  struct Keyed {
    std::string_view text;
    uint32_t index;
  };
  static constexpr size_t kSmall = 32;
  std::array<uint32_t, kSmall> small_;
  std::vector<uint32_t> large_;
  std::span<uint32_t> order_;
};

}  // namespace quorlan::yamldoc::emit
