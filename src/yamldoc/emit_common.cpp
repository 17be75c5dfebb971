// The requested form of a scalar and the order of mapping pairs.
#include "yamldoc/emit_common.h"

#include <algorithm>

namespace quorlan::yamldoc::emit {
namespace {

std::string_view standardTag(Type t) {
  switch (t) {
    case Type::Str: return "tag:yaml.org,2002:str";
    case Type::Null: return "tag:yaml.org,2002:null";
    case Type::Bool: return "tag:yaml.org,2002:bool";
    case Type::Int: return "tag:yaml.org,2002:int";
    case Type::Float: return "tag:yaml.org,2002:float";
    case Type::Timestamp: return "tag:yaml.org,2002:timestamp";
    case Type::Merge: return "tag:yaml.org,2002:merge";
    case Type::Binary: return "tag:yaml.org,2002:binary";
  }
  return "tag:yaml.org,2002:str";
}

// Styles a scalar may ask for; the container styles and Any read as plain.
Style scalarStyle(Style s) {
  switch (s) {
    case Style::Single: case Style::Double: case Style::Literal: case Style::Folded: return s;
    default: return Style::Plain;
  }
}

}  // namespace

ScalarRequest RequestScalar(const Document& doc, NodeId n) {
  ScalarRequest r{doc.Text(n), doc.Tag(n), Style::Plain};
  Type t = doc.type(n);
  Style orig = doc.style(n);
  if (!r.tag.empty()) {
    r.style = scalarStyle(orig);
  } else if (t == Type::Str) {
    if (StringNeedsQuotes(r.text)) {
      r.style = orig == Style::Single ? Style::Single : Style::Double;
    } else if (orig == Style::Single || orig == Style::Double || orig == Style::Literal || orig == Style::Folded) {
      r.style = orig;
    } else if (r.text.find('\n') != std::string_view::npos) {
      r.style = Style::Literal;
    }
  } else if (t == Type::Null && (r.text.empty() || ResolvePlain(r.text) != Type::Null)) {
    r.text = "null";
  } else if (t == Type::Binary || ResolvePlain(r.text) != t) {
    r.tag = standardTag(t);
    r.style = t == Type::Binary ? scalarStyle(orig) : Style::Plain;
  }
  return r;
}

PairOrder::PairOrder(const Document& doc, NodeId map, bool sortKeys) {
  size_t pairs = doc.Size(map) / 2;
  if (pairs > kSmall) {
    large_.resize(pairs);
    order_ = large_;
  } else {
    order_ = std::span<uint32_t>(small_.data(), pairs);
  }
  if (!sortKeys || pairs < 2) {
    for (size_t i = 0; i < pairs; i++) order_[i] = static_cast<uint32_t>(i);
    return;
  }
  // By the text as written, so that a written mapping reads back in the
  // order it is written in.
  auto keyText = [&](uint32_t i) {
    NodeId k = doc.Deref(doc.Key(map, i));
    std::string_view t = doc.Str(k);
    return t.empty() && doc.kind(k) == Kind::Scalar && doc.type(k) == Type::Null ? std::string_view("null") : t;
  };
  auto byText = [](const Keyed& a, const Keyed& b) { return a.text < b.text; };
  if (pairs <= kSmall) {
    // Insertion sort: stable, and quicker than a merge sort at this size.
    std::array<Keyed, kSmall> keyed;
    for (uint32_t i = 0; i < pairs; i++) {
      Keyed k{keyText(i), i};
      size_t j = i;
      for (; j > 0 && byText(k, keyed[j - 1]); j--) keyed[j] = keyed[j - 1];
      keyed[j] = k;
    }
    for (size_t i = 0; i < pairs; i++) order_[i] = keyed[i].index;
    return;
  }
  std::vector<Keyed> keyed(pairs);
  for (uint32_t i = 0; i < pairs; i++) keyed[i] = {keyText(i), i};
  std::stable_sort(keyed.begin(), keyed.end(), byText);
  for (size_t i = 0; i < pairs; i++) order_[i] = keyed[i].index;
}

}  // namespace quorlan::yamldoc::emit
