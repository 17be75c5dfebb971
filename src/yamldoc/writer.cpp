// The direct writer: walks the tree and appends YAML to one string, laid out
// byte for byte as libyaml's emitter lays out the same events (see
// emit_output.cpp and scalar_shape.cpp). Trees it leaves to libyaml go
// through writer_libyaml.cpp instead.
#include <atomic>
#include <string>

#include "yamldoc/emit_common.h"
#include "yamldoc/emit_output.h"
#include "yamldoc/scalar_shape.h"
#include "yamldoc/writer_paths.h"
#include "yamldoc/yamldoc.h"

namespace quorlan::yamldoc {
namespace emit {
namespace {

// A tag as libyaml writes it: "!" and "!!" stand for their prefixes, any
// other tag is written verbatim as "!<...>".
struct TagParts {
  std::string_view handle;
  std::string_view suffix;
  size_t size() const { return handle.size() + suffix.size(); }
};

TagParts splitTag(std::string_view tag) {
  constexpr std::string_view kStandard = "tag:yaml.org,2002:";
  if (tag.size() > 1 && tag[0] == '!') return {"!", tag.substr(1)};
  if (tag.size() > kStandard.size() && tag.starts_with(kStandard)) return {"!!", tag.substr(kStandard.size())};
  return {"", tag};
}

// Where a node is written: as a mapping's key or value, as a simple key.
struct Place {
  bool mapping = false;
  bool simpleKey = false;
};

class DirectWriter {
 public:
  enum class Step : uint8_t { Done, Failed, Unsupported };

  DirectWriter(const Document& doc, const EmitOptions& opt, std::string& out)
      : doc_(doc), opt_(opt), out_(out, opt.indent < 2 || opt.indent > 9 ? 2 : opt.indent, opt.maxBytes) {}

  Step Document(NodeId root) {
    Step step = root == kNone ? nullRoot() : node(root, 0, {});
    if (step == Step::Done) {
      out_.WriteIndent();
      if (out_.openEnded == 2) {
        out_.WriteIndicator("...", true, false, false);
        out_.WriteIndent();
      }
    }
    // Past the size limit, libyaml's emitter may notice that sooner or later
    // than another problem; leave the whole case to it.
    if (step != Step::Unsupported && overflowed()) return Step::Unsupported;
    return step;
  }

  Error& error() { return error_; }

 private:
  struct Scalar {
    ScalarRequest request;
    ScalarShape shape;
    TagParts tag;
  };

  bool overflowed() const { return opt_.maxBytes != 0 && out_.size() > opt_.maxBytes; }

  Step fail(std::string message) {
    error_ = Error(std::move(message));
    return Step::Failed;
  }

  static bool tagSupported(std::string_view tag) {
    return tag.find('\0') == std::string_view::npos && ValidUtf8(tag);
  }

  bool prepare(NodeId n, Scalar& s) {
    s.request = RequestScalar(doc_, n);
    auto shape = AnalyzeScalar(s.request.text);
    if (!shape || !tagSupported(s.request.tag)) return false;
    s.shape = *shape;
    s.tag = s.request.tag.empty() ? TagParts{} : splitTag(s.request.tag);
    return true;
  }

  Step nullRoot() {
    Scalar s{.request = {"null", "", Style::Plain}, .shape = *AnalyzeScalar("null"), .tag = {}};
    return writeScalar(s, {});
  }

  Step writeScalar(const Scalar& s, Place place) {
    std::string_view text = s.request.text;
    Style style = SelectStyle(s.request.style, s.shape, text.size(), {out_.flowLevel > 0, place.simpleKey});
    if (!s.request.tag.empty()) out_.WriteTag(s.tag.handle, s.tag.suffix);
    int saved = out_.indent;
    out_.IncreaseIndent(true, false);
    switch (style) {
      case Style::Single: out_.WriteSingleQuoted(text); break;
      case Style::Double: out_.WriteDoubleQuoted(text); break;
      case Style::Literal: out_.WriteLiteral(text); break;
      case Style::Folded: out_.WriteFolded(text); break;
      default: out_.WritePlain(text); break;
    }
    out_.indent = saved;
    return overflowed() ? Step::Unsupported : Step::Done;
  }

  // The node `id` stands for, checked for depth and for an alias that
  // leads back to itself.
  Step resolve(NodeId id, uint32_t depth, NodeId& n) {
    if (depth > opt_.maxDepth) return fail(fmt::format("yaml: emit: nesting deeper than {}", opt_.maxDepth));
    n = doc_.Deref(id);
    if (doc_.kind(n) == Kind::Alias) return fail("yaml: emit: alias that refers to itself");
    return Step::Done;
  }

  Step node(NodeId id, uint32_t depth, Place place) {
    NodeId n;
    if (Step st = resolve(id, depth, n); st != Step::Done) return st;
    if (doc_.kind(n) != Kind::Scalar) return collection(n, depth, place);
    Scalar s;
    if (!prepare(n, s)) return Step::Unsupported;
    return writeScalar(s, place);
  }

  Step collection(NodeId n, uint32_t depth, Place place) {
    std::string_view tag = doc_.Tag(n);
    if (!tag.empty()) {
      if (!tagSupported(tag)) return Step::Unsupported;
      TagParts parts = splitTag(tag);
      out_.WriteTag(parts.handle, parts.suffix);
    }
    bool flow = out_.flowLevel > 0 || doc_.style(n) == Style::Flow || doc_.Size(n) == 0;
    bool isSequence = doc_.kind(n) == Kind::Sequence;
    int saved = out_.indent;
    Step step = Step::Done;
    if (flow) {
      out_.WriteIndicator(isSequence ? "[" : "{", true, true, false);
      out_.IncreaseIndent(true, false);
      out_.flowLevel++;
      step = isSequence ? sequenceItems(n, depth) : mappingPairs(n, depth);
      out_.flowLevel--;
      out_.indent = saved;
      if (step == Step::Done) out_.WriteIndicator(isSequence ? "]" : "}", false, false, false);
    } else if (isSequence) {
      // A block sequence that is a mapping's value stays at the key's
      // indentation.
      out_.IncreaseIndent(false, place.mapping && !out_.indention);
      step = sequenceItems(n, depth);
      out_.indent = saved;
    } else {
      out_.IncreaseIndent(false, false);
      step = mappingPairs(n, depth);
      out_.indent = saved;
    }
    return step;
  }

  Step sequenceItems(NodeId n, uint32_t depth) {
    bool flow = out_.flowLevel > 0;
    size_t count = doc_.Size(n);
    for (size_t i = 0; i < count; i++) {
      if (flow) {
        if (i > 0) out_.WriteIndicator(",", false, false, false);
      } else {
        out_.WriteIndent();
        out_.WriteIndicator("-", true, false, true);
      }
      if (Step st = node(doc_.Item(n, i), depth + 1, {}); st != Step::Done) return st;
    }
    return Step::Done;
  }

  Step mappingPairs(NodeId n, uint32_t depth) {
    bool flow = out_.flowLevel > 0;
    PairOrder order(doc_, n, opt_.sortKeys);
    bool first = true;
    for (uint32_t i : order.Indices()) {
      if (flow) {
        if (!first) out_.WriteIndicator(",", false, false, false);
      } else {
        out_.WriteIndent();
      }
      first = false;
      if (Step st = key(doc_.Key(n, i), depth + 1, flow); st != Step::Done) return st;
      if (Step st = node(doc_.Value(n, i), depth + 1, {.mapping = true}); st != Step::Done) return st;
    }
    return Step::Done;
  }

  // A key is simple (written as "key:") when it fits on one line within 128
  // bytes and is a scalar or an empty collection; else it is written after
  // "? " with its value after ": ".
  Step key(NodeId id, uint32_t depth, bool flow) {
    NodeId k;
    if (Step st = resolve(id, depth, k); st != Step::Done) return st;
    bool isScalar = doc_.kind(k) == Kind::Scalar;
    Scalar s;
    bool simple;
    if (isScalar) {
      if (!prepare(k, s)) return Step::Unsupported;
      simple = !s.shape.multiline && s.tag.size() + s.request.text.size() <= 128;
    } else {
      std::string_view tag = doc_.Tag(k);
      simple = doc_.Size(k) == 0 && (tag.empty() || splitTag(tag).size() <= 128);
    }
    if (!simple) out_.WriteIndicator("?", true, false, !flow);
    Place place{.mapping = true, .simpleKey = simple};
    Step step = isScalar ? writeScalar(s, place) : collection(k, depth, place);
    if (step != Step::Done) return step;
    if (simple) {
      out_.WriteIndicator(":", false, false, false);
    } else {
      if (!flow) out_.WriteIndent();
      out_.WriteIndicator(":", true, false, !flow);
    }
    return Step::Done;
  }

  const yamldoc::Document& doc_;
  const EmitOptions& opt_;
  Output out_;
  Error error_{""};
};

std::atomic<uint64_t> fallbacks{0};

}  // namespace

uint64_t LibyamlFallbacks() { return fallbacks.load(std::memory_order_relaxed); }

Result<std::optional<std::string>> EmitDirect(const Document& doc, NodeId root, const EmitOptions& options) {
  std::string out;
  if (options.reserve) out.reserve(options.reserve);
  DirectWriter w(doc, options, out);
  switch (w.Document(root)) {
    case DirectWriter::Step::Done: return std::optional<std::string>(std::move(out));
    case DirectWriter::Step::Failed: return std::unexpected(std::move(w.error()));
    case DirectWriter::Step::Unsupported: break;
  }
  return std::optional<std::string>();
}

}  // namespace emit

Result<std::string> Emit(const Document& doc, NodeId root, const EmitOptions& options) {
  auto direct = emit::EmitDirect(doc, root, options);
  if (!direct) return std::unexpected(direct.error());
  if (*direct) return std::move(**direct);
  emit::fallbacks.fetch_add(1, std::memory_order_relaxed);
  return emit::EmitThroughLibyaml(doc, root, options);
}

}  // namespace quorlan::yamldoc
