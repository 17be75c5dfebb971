// The writer through libyaml's emitter, for trees the direct writer leaves
// to it.
#include <yaml.h>

#include <string>

#include "yamldoc/emit_common.h"
#include "yamldoc/writer_paths.h"

namespace quorlan::yamldoc::emit {
namespace {

yaml_scalar_style_t toYaml(Style s) {
  switch (s) {
    case Style::Plain: return YAML_PLAIN_SCALAR_STYLE;
    case Style::Single: return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    case Style::Double: return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    case Style::Literal: return YAML_LITERAL_SCALAR_STYLE;
    case Style::Folded: return YAML_FOLDED_SCALAR_STYLE;
    default: return YAML_ANY_SCALAR_STYLE;
  }
}

// Casts away const because libyaml's event initializers take a non-const yaml_char_t*; the pointer
// is only good while `s` is alive and unchanged, so the caller keeps the string in scope across
// the initialize call.
yaml_char_t* chars(const std::string& s) { return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str())); }

class LibyamlWriter {
 public:
  // Unicode output leaves non-ASCII text unescaped, width -1 turns off line folding, and
  // YAML_LN_BREAK makes every line break "\n"; the sink gets `this` so output lands in `out_`.
  LibyamlWriter(const Document& doc, const EmitOptions& opt, std::string& out) : doc_(doc), opt_(opt), out_(out) {
    yaml_emitter_initialize(&em_);
    yaml_emitter_set_output(&em_, &LibyamlWriter::sink, this);
    yaml_emitter_set_unicode(&em_, 1);
    yaml_emitter_set_width(&em_, -1);
    yaml_emitter_set_indent(&em_, opt.indent);
    yaml_emitter_set_break(&em_, YAML_LN_BREAK);
  }
  // Copying is deleted because the emitter holds `this` as its output target; a copy would leave
  // that pointer on the old object.
  ~LibyamlWriter() { yaml_emitter_delete(&em_); }
  LibyamlWriter(const LibyamlWriter&) = delete;
  LibyamlWriter& operator=(const LibyamlWriter&) = delete;

  // Events go in stream order: stream start, an implicit document start, the root, an implicit
  // document end, stream end, then a flush; the first failing step returns its error and no later
  // event is sent.
  Result<void> Document(NodeId root) {
    yaml_event_t e;
    yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
    if (auto r = emit(e); !r) return r;
    yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
    if (auto r = emit(e); !r) return r;
    if (root == kNone) {
      // An absent root is written as the plain scalar "null" (length 4, both implicit flags set,
      // so no tag is written).
      yaml_scalar_event_initialize(&e, nullptr, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>("null")),
                                   4, 1, 1, YAML_PLAIN_SCALAR_STYLE);
      if (auto r = emit(e); !r) return r;
    } else if (auto r = node(root, 0); !r) {
      return r;
    }
    yaml_document_end_event_initialize(&e, 1);
    if (auto r = emit(e); !r) return r;
    yaml_stream_end_event_initialize(&e);
    if (auto r = emit(e); !r) return r;
    // Flushing pushes what the emitter still buffers through `sink`, so a size overflow can first
    // show up here.
    if (!yaml_emitter_flush(&em_)) return failed();
    return {};
  }

 private:
  // Output callback: 1 accepts the chunk, 0 refuses it; maxBytes 0 means no limit. With maxBytes
  // 100, 90 bytes held and a 20-byte chunk, 110 > 100 so nothing is appended and `overflow_` is
  // set.
  static int sink(void* data, unsigned char* buffer, size_t size) {
    auto* w = static_cast<LibyamlWriter*>(data);
    if (w->opt_.maxBytes != 0 && w->out_.size() + size > w->opt_.maxBytes) {
      w->overflow_ = true;
      return 0;
    }
    w->out_.append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  // The overflow flag wins over `em_.problem`, so a refusal by `sink` is reported as the size
  // limit rather than as the emitter's own write problem.
  std::unexpected<Error> failed() {
    if (overflow_) return Fail(Error(fmt::format("yaml: output larger than {} bytes", opt_.maxBytes)));
    return Fail(Error(fmt::format("yaml: emit: {}", em_.problem ? em_.problem : "unknown problem")));
  }

  Result<void> emit(yaml_event_t& e) {
    if (!yaml_emitter_emit(&em_, &e)) return failed();
    return {};
  }

  // The tag is held in `tagBuf_` so `chars` has a buffer that lives through the call; an untagged
  // scalar is sent with a null tag and both implicit flags 1, a tagged one with both 0 so the tag
  // is written.
  Result<void> scalar(NodeId n) {
    ScalarRequest req = RequestScalar(doc_, n);
    tagBuf_.assign(req.tag);
    yaml_event_t e;
    int implicit = req.tag.empty() ? 1 : 0;
    if (!yaml_scalar_event_initialize(&e, nullptr, implicit ? nullptr : chars(tagBuf_),
                                      reinterpret_cast<yaml_char_t*>(const_cast<char*>(req.text.data())),
                                      static_cast<int>(req.text.size()), implicit, implicit, toYaml(req.style))) {
      return Fail(Error("yaml: out of memory"));
    }
    return emit(e);
  }

  // Depth is checked before anything else, counting keys and values alike; after `Deref` a node
  // that is still an alias can only be one that leads back to itself.
  Result<void> node(NodeId id, uint32_t depth) {
    if (depth > opt_.maxDepth) return Fail(Error(fmt::format("yaml: emit: nesting deeper than {}", opt_.maxDepth)));
    NodeId n = doc_.Deref(id);
    Kind k = doc_.kind(n);
    if (k == Kind::Scalar) return scalar(n);
    if (k == Kind::Alias) return Fail(Error("yaml: emit: alias that refers to itself"));
    std::string tag(doc_.Tag(n));
    yaml_char_t* tagText = tag.empty() ? nullptr : chars(tag);
    int implicit = tag.empty() ? 1 : 0;
    // Only an explicit Flow style gives a flow collection; every other style asks for block.
    bool flow = doc_.style(n) == Style::Flow;
    yaml_event_t e;
    if (k == Kind::Sequence) {
      if (!yaml_sequence_start_event_initialize(&e, nullptr, tagText, implicit,
                                                flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE)) {
        return Fail(Error("yaml: out of memory"));
      }
      if (auto r = emit(e); !r) return r;
      size_t count = doc_.Size(n);
      for (size_t i = 0; i < count; i++) {
        if (auto r = node(doc_.Item(n, i), depth + 1); !r) return r;
      }
      yaml_sequence_end_event_initialize(&e);
      return emit(e);
    }
    if (!yaml_mapping_start_event_initialize(&e, nullptr, tagText, implicit,
                                             flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE)) {
      return Fail(Error("yaml: out of memory"));
    }
    if (auto r = emit(e); !r) return r;
    // Pairs follow `PairOrder` (byte order of keys when `sortKeys` is set); each key goes through
    // `node` like a value, so non-scalar keys reach the emitter too.
    PairOrder order(doc_, n, opt_.sortKeys);
    for (uint32_t i : order.Indices()) {
      if (auto r = node(doc_.Key(n, i), depth + 1); !r) return r;
      if (auto r = node(doc_.Value(n, i), depth + 1); !r) return r;
    }
    yaml_mapping_end_event_initialize(&e);
    return emit(e);
  }

  const yamldoc::Document& doc_;
  const EmitOptions& opt_;
  std::string& out_;
  yaml_emitter_t em_;
  bool overflow_ = false;
  std::string tagBuf_;
};

}  // namespace

// On failure the partly written `out` is dropped and only the error is returned.
Result<std::string> EmitThroughLibyaml(const Document& doc, NodeId root, const EmitOptions& options) {
  std::string out;
  if (options.reserve) out.reserve(options.reserve);
  LibyamlWriter w(doc, options, out);
  if (auto r = w.Document(root); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace quorlan::yamldoc::emit
