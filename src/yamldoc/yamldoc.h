// A compact YAML document tree over libyaml.
//
// The reader turns libyaml's events into a tree of nodes stored in flat,
// chunked arrays (16 bytes per node, scalar texts in one arena or borrowed
// from the text read), so a plan of several MiB costs a small multiple of its
// size. The writer asks every scalar for the style that makes it read back
// with the type it had (emit_common.cpp), then writes the tree itself into
// one string (writer.cpp), byte for byte as libyaml's emitter would write the
// same events: the same analysis of each scalar and choice of the style
// actually used (scalar_shape.cpp), the same layout of indicators,
// indentation, tags and scalars (emit_output.cpp). A tree with text libyaml
// refuses (not valid UTF-8, a NUL in a tag) goes through libyaml's emitter
// instead (writer_libyaml.cpp), which then gives its own result; so does one
// whose output passes EmitOptions::maxBytes, so the error reported is the one
// libyaml's emitter reports.
//
// Reader error texts are libyaml's own problems in the form
//   "yaml: line N: <problem>"
// with one rule for N (see LineOfError in reader.cpp):
//   - scanner errors: the 1-based line of the context mark when the context
//     mark lies past the first line, else of the problem mark;
//   - parser errors: the same mark, but its 0-based line number. This is the
//     numbering of the proxy core's own reader; the override validator adds
//     one to it for exactly these problems ("did not find expected key", ...),
//     which then lands on the 1-based line of that mark;
//   - reader (encoding) errors: the 1-based line of the offending byte;
//   - errors of the tree layer ("unknown anchor", duplicate keys, limits):
//     the 1-based line of the node concerned.
// When N would be 0 the "line N: " part is left out.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace quorlan::yamldoc {

using NodeId = uint32_t;
inline constexpr NodeId kNone = 0xffffffffu;

enum class Kind : uint8_t { Scalar, Sequence, Mapping, Alias };

// The type a scalar has for the proxy core's reader. Plain scalars are
// resolved from their text; quoted ones are strings unless tagged.
enum class Type : uint8_t { Str, Null, Bool, Int, Float, Timestamp, Merge, Binary };

enum class Style : uint8_t { Any, Plain, Single, Double, Literal, Folded, Block, Flow };

// Type of a plain scalar's text as the core's reader resolves it (YAML 1.2
// core schema with the reader's extras: "0777" octal, "1_000", ".inf", "<<").
Type ResolvePlain(std::string_view text);

// True when a string with this text must be quoted so that neither a YAML 1.2
// nor a YAML 1.1 reader takes it for another type ("123", "true", "yes",
// "~", "1e3", "0777", "2001-12-14", "=", ...).
bool StringNeedsQuotes(std::string_view text);

// Storage in fixed chunks: growing never copies what is stored, so the peak
// stays at the stored size plus one chunk.
template <class T, unsigned Shift = 14>
class ChunkVec {
 public:
  static constexpr size_t kChunk = size_t{1} << Shift;
  size_t size() const { return size_; }
  T& operator[](size_t i) { return chunks_[i >> Shift][i & (kChunk - 1)]; }
  const T& operator[](size_t i) const { return chunks_[i >> Shift][i & (kChunk - 1)]; }
  void push_back(const T& v) {
    if ((size_ & (kChunk - 1)) == 0 && (size_ >> Shift) == chunks_.size()) {
      chunks_.push_back(std::make_unique<T[]>(kChunk));
    }
    (*this)[size_++] = v;
  }
  void pop_back() { --size_; }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
};

struct ParseOptions {
  size_t maxBytes = 0;    // 0: no limit on the text
  uint32_t maxDepth = 1000;  // nesting, counted through aliases too
  // Nodes and scalar bytes reached through aliases (the expansion a reader
  // that copies aliases would do); beyond these the text is refused before
  // anything is expanded.
  uint64_t maxAliasNodes = uint64_t{1} << 21;
  uint64_t maxAliasBytes = uint64_t{1} << 26;
  // Generic reading: merge keys resolved, duplicate keys, non-scalar keys and
  // self-referencing aliases refused, and the result is a tree: every alias
  // and every merged value stands for a container of its own (a copy where
  // the anchored one is in use elsewhere), so editing one place never changes
  // another. Raw reading keeps the tree as written (merge keys as pairs,
  // aliases as alias nodes, self-referencing aliases recorded) for callers
  // that report such problems themselves.
  bool generic = true;
  // The caller keeps the text alive and unchanged as long as the document:
  // scalars that appear verbatim in it point into it instead of being
  // copied.
  bool borrowText = false;
};

class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // Root node of the first document; kNone for an empty text.
  NodeId Root() const { return root_; }
  void SetRoot(NodeId n) { root_ = n; }

  Kind kind(NodeId n) const { return node(n).kind; }
  // Follows aliases to the node they stand for.
  NodeId Deref(NodeId n) const;
  Kind DerefKind(NodeId n) const { return kind(Deref(n)); }
  bool IsMap(NodeId n) const { return n != kNone && kind(Deref(n)) == Kind::Mapping; }
  bool IsSeq(NodeId n) const { return n != kNone && kind(Deref(n)) == Kind::Sequence; }
  bool IsScalar(NodeId n) const { return n != kNone && kind(Deref(n)) == Kind::Scalar; }
  bool IsString(NodeId n) const { return IsScalar(n) && type(Deref(n)) == Type::Str; }
  bool IsNull(NodeId n) const { return IsScalar(n) && type(Deref(n)) == Type::Null; }

  Type type(NodeId n) const { return node(n).type; }
  Style style(NodeId n) const { return node(n).style; }
  std::string_view Text(NodeId n) const;  // scalar text (of the node itself)
  uint32_t Line(NodeId n) const { return node(n).line; }
  uint32_t Column(NodeId n) const { return node(n).col; }
  std::string_view Anchor(NodeId n) const;
  std::string_view Tag(NodeId n) const;  // an explicit non-standard tag, else ""
  NodeId AliasTarget(NodeId n) const;     // kNone unless an alias

  // Children of a container (aliases not followed; pass Deref'd ids).
  size_t Size(NodeId n) const { return node(n).kind == Kind::Scalar ? 0 : childCount(n); }
  NodeId Item(NodeId seq, size_t i) const { return kids_[node(seq).a + i]; }
  NodeId Key(NodeId map, size_t i) const { return kids_[node(map).a + 2 * i]; }
  NodeId Value(NodeId map, size_t i) const { return kids_[node(map).a + 2 * i + 1]; }

  // Value of a string key in a mapping (the mapping dereferenced), kNone
  // when absent or when `map` is not a mapping.
  NodeId Get(NodeId map, std::string_view key) const;
  // Index of the pair with that string key, or -1.
  long Find(NodeId map, std::string_view key) const;
  // The string value of a key, when it is a string.
  std::optional<std::string_view> GetString(NodeId map, std::string_view key) const;
  // Text of a scalar after dereferencing ("" for other nodes).
  std::string_view Str(NodeId n) const;

  // Building. New nodes have line 0.
  NodeId NewScalar(std::string_view text, Type type, Style style = Style::Any);
  NodeId NewString(std::string_view text) { return NewScalar(text, Type::Str); }
  NodeId NewInt(int64_t v);
  NodeId NewBool(bool v) { return NewScalar(v ? "true" : "false", Type::Bool); }
  NodeId NewNull() { return NewScalar("null", Type::Null); }
  NodeId NewMap(Style style = Style::Block);
  NodeId NewSeq(Style style = Style::Block);
  NodeId NewStringSeq(std::span<const std::string> items);
  // Gives a node an explicit tag ("!name", a full "tag:..." URI); "" removes it.
  void SetTag(NodeId n, std::string_view tag);
  // Sets a string key of a mapping, replacing an existing value in place.
  void Set(NodeId map, std::string_view key, NodeId value);
  bool Remove(NodeId map, std::string_view key);
  void Push(NodeId seq, NodeId item);
  // Replaces the children of a container (pairs as key, value, key, ...).
  void SetChildren(NodeId container, std::span<const NodeId> kids);
  std::vector<NodeId> Children(NodeId container) const;

  size_t NodeCount() const { return nodes_.size(); }
  // Totals of the reading: alias nodes met in the expanded tree, and nodes
  // reached through aliases.
  uint64_t AliasExpansions() const { return aliasExpansions_; }
  uint64_t AliasNodes() const { return aliasNodes_; }
  // Raw reading: line of the first alias that points into its own anchor.
  uint32_t SelfAliasLine() const { return selfAliasLine_; }
  std::string_view SelfAliasAnchor() const { return selfAliasAnchor_; }
  // Line of a second document in the text (0: none).
  uint32_t SecondDocumentLine() const { return secondDocLine_; }

 private:
  friend class Builder;
  // 16 bytes a node: plans have hundreds of thousands. Lines and columns
  // past 16,777,215 read as that number.
  struct Node {
    uint32_t a = 0;  // scalar: text offset (see flags); container: first kid; alias: target
    uint32_t n = 0;  // scalar: text length; container: number of kids
    uint64_t line : 24 = 0;
    uint64_t col : 24 = 0;
    Kind kind : 2 = Kind::Scalar;
    Style style : 3 = Style::Any;
    Type type : 3 = Type::Str;
    uint8_t flags : 5 = 0;
  };
  static constexpr uint8_t kExtraText = 1;  // text lives in extra_[a]
  static constexpr uint8_t kHasTag = 2;
  static constexpr uint8_t kFreshCopy = 4;  // reader: a copy whose kids are not its own yet
  static constexpr uint8_t kHasAnchor = 8;  // its anchor index is in anchorOf_
  static constexpr uint8_t kBorrowed = 16;  // text lives in the read text, borrowed_[a]
  static constexpr uint64_t kMaxPosition = (uint64_t{1} << 24) - 1;
  static uint64_t position(uint64_t v) { return v < kMaxPosition ? v : kMaxPosition; }

  const Node& node(NodeId n) const { return nodes_[n]; }
  Node& node(NodeId n) { return nodes_[n]; }
  size_t childCount(NodeId n) const { return node(n).n; }
  NodeId add(const Node& n);
  // Makes room to append to a container's kids: moves them to the end of the
  // kids array when something else lies behind them.
  void ensureTail(NodeId container);

  ChunkVec<Node> nodes_;
  ChunkVec<uint32_t, 16> kids_;
  std::string arena_;               // scalar texts read from the document
  std::string_view borrowed_;       // the read text itself, when the reader may keep it
  std::unordered_map<NodeId, uint32_t> anchorOf_;  // anchor index + 1 of anchored nodes
  std::deque<std::string> extra_;   // scalar texts added later
  std::vector<std::string> anchors_;
  std::unordered_map<NodeId, std::string> tags_;
  NodeId root_ = kNone;
  uint64_t aliasExpansions_ = 0;
  uint64_t aliasNodes_ = 0;
  uint32_t selfAliasLine_ = 0;
  std::string selfAliasAnchor_;
  uint32_t secondDocLine_ = 0;
};

// Reads the first document of a text.
Result<Document> Parse(std::string_view text, const ParseOptions& options = {});

struct EmitOptions {
  bool sortKeys = true;     // mapping keys in byte order; sequences keep theirs
  int indent = 2;
  size_t reserve = 0;       // expected output size
  size_t maxBytes = 0;      // 0: no limit
  uint32_t maxDepth = 4000;
};

// Writes the tree below `root` as one YAML document (aliases written out).
Result<std::string> Emit(const Document& doc, NodeId root, const EmitOptions& options = {});

}  // namespace quorlan::yamldoc
