// Differential fuzz target for the YAML writer: builds a random tree from
// the input (scalars made of awkward pieces: blanks at the ends, breaks of
// every kind, indicators, quotes, control bytes, multi-byte and 4-byte
// UTF-8, stray bytes that are not UTF-8; every type and style; tags; empty
// and nested collections in block and flow style; long and complex keys)
// and checks that the direct writer gives libyaml's emitter's bytes, or its
// error, exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "yamldoc/writer_paths.h"
#include "yamldoc/yamldoc.h"

using namespace quorlan;
using yamldoc::NodeId;

namespace {

// Scalar texts are built by joining these fixed fragments. The lone NUL entry is built with an
// explicit length, because a plain literal would end at that byte.
constexpr std::array<std::string_view, 44> kPieces = {
    " ", "  ", "\n", "\n\n", "\r", "\r\n", "\t", ":", ": ", "#", " #", "-", "- ", "?", "? ", ",", "[", "]", "{",
    "}", "&", "*", "!", "|", ">", "'", "\"", "\\", "%", "@", "`", "---", "...", "\x01", "\x7f", std::string_view("\0", 1),
    "\xc2\x85", "\xe2\x80\xa8", "\xef\xbb\xbf", "\xc2\xa0", "é", "中", "😀", "\xed\xa0\x80",
};
// Plain words that a YAML reader may resolve to booleans, nulls, numbers, timestamps or merge
// keys, so the writer must decide whether to quote them.
constexpr std::array<std::string_view, 12> kWords = {"a", "name", "true", "yes", "null", "~", "123", "0777", "1e3",
                                                      "2001-12-14", "<<", "=",};
// Tag texts in assorted shapes, both well-formed and malformed.
constexpr std::array<std::string_view, 9> kTags = {"!foo", "!", "!!x", "!a b", "tag:yaml.org,2002:set",
                                                   "tag:yaml.org,2002:", "tag:example.com,2000:x", "x", "!中"};

// Builds a random node tree in doc from the fuzz input. Each choice is drawn with
// FuzzedDataProvider, whose integral draws return the range minimum once input runs out; with
// exhausted input the tree therefore ends in short, empty scalars.
class TreeMaker {
 public:
  TreeMaker(FuzzedDataProvider& in, yamldoc::Document& doc) : in_(in), doc_(doc) {}

  NodeId Node(int depth) {
    // budget_ is shared by the whole tree and drops on every call; once it is spent, or below
    // depth 6, only scalars are made. With at most 4 children per container, this bounds the
    // tree's size. Draws 2 and 3 make scalars, so half of the draws do.
    if (budget_-- <= 0 || depth > 6) return scalar();
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: return sequence(depth);
      case 1: return mapping(depth);
      default: return scalar();
    }
  }

 private:
  std::string text() {
    std::string t;
    int parts = in_.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < parts; i++) {
      switch (in_.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: t += kPieces[in_.ConsumeIntegralInRange<size_t>(0, kPieces.size() - 1)]; break;
        case 1: t += kWords[in_.ConsumeIntegralInRange<size_t>(0, kWords.size() - 1)]; break;
        case 2: t += in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<size_t>(0, 4)); break;
        // A run of 60 to 140 'k' characters produces long lines and long keys.
        case 3: t.append(in_.ConsumeIntegralInRange<size_t>(60, 140), 'k'); break;
        default: t += "word"; break;
      }
    }
    return t;
  }

  void maybeTag(NodeId n) {
    // One draw in eight adds a tag: either a fixed tag or "!" followed by up to 6 raw input bytes.
    if (in_.ConsumeIntegralInRange<int>(0, 7) != 0) return;
    if (in_.ConsumeBool()) {
      doc_.SetTag(n, kTags[in_.ConsumeIntegralInRange<size_t>(0, kTags.size() - 1)]);
    } else {
      doc_.SetTag(n, "!" + in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<size_t>(0, 6)));
    }
  }

  NodeId scalar() {
    std::string t = text();
    // Type and style are taken as the raw enum values 0 to 7.
    auto type = static_cast<yamldoc::Type>(in_.ConsumeIntegralInRange<int>(0, 7));
    auto style = static_cast<yamldoc::Style>(in_.ConsumeIntegralInRange<int>(0, 7));
    NodeId n = doc_.NewScalar(t, type, style);
    maybeTag(n);
    return n;
  }

  NodeId sequence(int depth) {
    NodeId s = doc_.NewSeq(in_.ConsumeBool() ? yamldoc::Style::Flow : yamldoc::Style::Block);
    int items = in_.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < items; i++) doc_.Push(s, Node(depth + 1));
    maybeTag(s);
    return s;
  }

  NodeId mapping(int depth) {
    NodeId m = doc_.NewMap(in_.ConsumeBool() ? yamldoc::Style::Flow : yamldoc::Style::Block);
    int pairs = in_.ConsumeIntegralInRange<int>(0, 4);
    std::vector<NodeId> kids;
    for (int i = 0; i < pairs; i++) {
      // SetChildren takes a flat list of alternating key and value. About one key in four may be a
      // collection, giving complex keys.
      kids.push_back(in_.ConsumeIntegralInRange<int>(0, 3) == 0 ? Node(depth + 1) : scalar());
      kids.push_back(Node(depth + 1));
    }
    doc_.SetChildren(m, kids);
    maybeTag(m);
    return m;
  }

  FuzzedDataProvider& in_;
  yamldoc::Document& doc_;
  int budget_ = 200;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  yamldoc::EmitOptions opt;
  opt.indent = in.ConsumeIntegralInRange<int>(0, 10);
  opt.sortKeys = in.ConsumeBool();
  // Each limit is set in one draw of eight; maxDepth may be 0.
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) opt.maxBytes = in.ConsumeIntegralInRange<size_t>(1, 4096);
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) opt.maxDepth = in.ConsumeIntegralInRange<uint32_t>(0, 8);
  yamldoc::Document doc;
  NodeId root = TreeMaker(in, doc).Node(0);

  auto direct = yamldoc::emit::EmitDirect(doc, root, opt);
  // The direct writer gives an error, an empty optional when it declines the tree, or text; only
  // the first and last are compared with libyaml's result.
  if (direct && !direct->has_value()) return 0;  // left to libyaml's emitter
  auto reference = yamldoc::emit::EmitThroughLibyaml(doc, root, opt);
  // Errors are compared by their message text behind an "error: " prefix, so both writers must
  // fail with the same wording.
  std::string got = direct ? **direct : "error: " + std::string(direct.error().what());
  std::string want = reference ? *reference : "error: " + std::string(reference.error().what());
  if (got != want) {
    // Both outputs are printed before the abort, so the crash report shows where they differ.
    std::fprintf(stderr, "direct:\n%s\nlibyaml:\n%s\n", got.c_str(), want.c_str());
    std::abort();
  }
  return 0;
}
