// The writer: the tree through libyaml's emitter, every scalar's style chosen
// so that it reads back with its type.
#include <yaml.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "yamldoc/yamldoc.h"

namespace quorlan::yamldoc {
namespace {

const char* standardTag(Type t) {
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

class Writer {
 public:
  Writer(const Document& doc, const EmitOptions& opt, std::string& out) : doc_(doc), opt_(opt), out_(out) {
    yaml_emitter_initialize(&em_);
    yaml_emitter_set_output(&em_, &Writer::sink, this);
    yaml_emitter_set_unicode(&em_, 1);
    yaml_emitter_set_width(&em_, -1);
    yaml_emitter_set_indent(&em_, opt.indent);
    yaml_emitter_set_break(&em_, YAML_LN_BREAK);
  }
  ~Writer() { yaml_emitter_delete(&em_); }

  Result<void> Document(NodeId root) {
    yaml_event_t e;
    yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
    if (auto r = emit(e); !r) return r;
    yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
    if (auto r = emit(e); !r) return r;
    if (root == kNone) {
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
    if (!yaml_emitter_flush(&em_)) return failed();
    return {};
  }

 private:
  static int sink(void* data, unsigned char* buffer, size_t size) {
    auto* w = static_cast<Writer*>(data);
    if (w->opt_.maxBytes != 0 && w->out_.size() + size > w->opt_.maxBytes) {
      w->overflow_ = true;
      return 0;
    }
    w->out_.append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  std::unexpected<Error> failed() {
    if (overflow_) return Fail(Error(fmt::format("yaml: output larger than {} bytes", opt_.maxBytes)));
    return Fail(Error(fmt::format("yaml: emit: {}", em_.problem ? em_.problem : "unknown problem")));
  }

  Result<void> emit(yaml_event_t& e) {
    if (!yaml_emitter_emit(&em_, &e)) return failed();
    return {};
  }

  Result<void> scalar(NodeId n) {
    std::string_view text = doc_.Text(n);
    Type t = doc_.type(n);
    Style orig = doc_.style(n);
    std::string_view tag = doc_.Tag(n);
    const char* tagText = nullptr;
    yaml_scalar_style_t style;
    int implicit = 1;
    if (!tag.empty()) {
      tagBuf_.assign(tag);
      tagText = tagBuf_.c_str();
      implicit = 0;
      style = toYaml(orig);
    } else if (t == Type::Str) {
      if (StringNeedsQuotes(text)) {
        style = orig == Style::Single ? YAML_SINGLE_QUOTED_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE;
      } else if (orig == Style::Single || orig == Style::Double || orig == Style::Literal ||
                 orig == Style::Folded) {
        style = toYaml(orig);
      } else if (text.find('\n') != std::string_view::npos) {
        style = YAML_LITERAL_SCALAR_STYLE;
      } else {
        style = YAML_PLAIN_SCALAR_STYLE;
      }
    } else if (t == Type::Null && (text.empty() || ResolvePlain(text) != Type::Null)) {
      text = "null";
      style = YAML_PLAIN_SCALAR_STYLE;
    } else if (t == Type::Binary || ResolvePlain(text) != t) {
      tagText = standardTag(t);
      implicit = 0;
      style = t == Type::Binary ? toYaml(orig) : YAML_PLAIN_SCALAR_STYLE;
    } else {
      style = YAML_PLAIN_SCALAR_STYLE;
    }
    yaml_event_t e;
    if (!yaml_scalar_event_initialize(&e, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(tagText)),
                                      reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                      static_cast<int>(text.size()), implicit, implicit, style)) {
      return Fail(Error("yaml: out of memory"));
    }
    return emit(e);
  }

  Result<void> node(NodeId id, uint32_t depth) {
    if (depth > opt_.maxDepth) return Fail(Error(fmt::format("yaml: emit: nesting deeper than {}", opt_.maxDepth)));
    NodeId n = doc_.Deref(id);
    Kind k = doc_.kind(n);
    if (k == Kind::Scalar) return scalar(n);
    if (k == Kind::Alias) return Fail(Error("yaml: emit: alias that refers to itself"));
    std::string_view tag = doc_.Tag(n);
    std::string tagCopy(tag);
    yaml_char_t* tagText = tag.empty() ? nullptr : reinterpret_cast<yaml_char_t*>(tagCopy.data());
    int implicit = tag.empty() ? 1 : 0;
    bool flow = doc_.style(n) == Style::Flow;
    yaml_event_t e;
    if (k == Kind::Sequence) {
      yaml_sequence_start_event_initialize(&e, nullptr, tagText, implicit,
                                           flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
      if (auto r = emit(e); !r) return r;
      size_t count = doc_.Size(n);
      for (size_t i = 0; i < count; i++) {
        if (auto r = node(doc_.Item(n, i), depth + 1); !r) return r;
      }
      yaml_sequence_end_event_initialize(&e);
      return emit(e);
    }
    yaml_mapping_start_event_initialize(&e, nullptr, tagText, implicit,
                                        flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
    if (auto r = emit(e); !r) return r;
    size_t pairs = doc_.Size(n) / 2;
    // Small mappings sort in a buffer on the stack.
    std::array<uint32_t, 32> small;
    std::vector<uint32_t> large;
    if (pairs > small.size()) large.resize(pairs);
    std::span<uint32_t> order = pairs > small.size() ? std::span<uint32_t>(large) : std::span<uint32_t>(small.data(), pairs);
    for (size_t i = 0; i < pairs; i++) order[i] = static_cast<uint32_t>(i);
    if (opt_.sortKeys && pairs > 1) {
      // By the text as written, so that a written mapping reads back in the
      // order it is written in.
      auto keyText = [&](uint32_t i) {
        NodeId k = doc_.Deref(doc_.Key(n, i));
        std::string_view t = doc_.Str(k);
        return t.empty() && doc_.kind(k) == Kind::Scalar && doc_.type(k) == Type::Null ? std::string_view("null") : t;
      };
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keyText(a) < keyText(b); });
    }
    for (uint32_t i : order) {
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

Result<std::string> Emit(const Document& doc, NodeId root, const EmitOptions& options) {
  std::string out;
  if (options.reserve) out.reserve(options.reserve);
  {
    Writer w(doc, options, out);
    if (auto r = w.Document(root); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace quorlan::yamldoc
