// The reader: libyaml events to the compact tree, with anchors, aliases,
// merge keys and the limits that keep hostile texts cheap.
#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "yamldoc/yamldoc.h"

namespace quorlan::yamldoc {

// ---------------------------------------------------------------------------
// Document

Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// In the shown code nodes are only ever appended, so a NodeId is simply the node's index in nodes_
// and stays valid for the Document's whole life, even after Remove or SetChildren drop it from a
// parent.
NodeId Document::add(const Node& n) {
  static_assert(sizeof(Node) == 16, "a node is 16 bytes");
  nodes_.push_back(n);
  return static_cast<NodeId>(nodes_.size() - 1);
}

// Follows each alias's target in field a until it reaches a non-alias or kNone. After 64 hops it
// stops and returns whatever node it reached, which may still be an alias.
NodeId Document::Deref(NodeId n) const {
  // Alias targets are always nodes read earlier; the reader refuses cycles in
  // generic mode, and a raw tree's self-reference stops after one hop.
  for (int hops = 0; n != kNone && node(n).kind == Kind::Alias && hops < 64; hops++) n = node(n).a;
  return n;
}

// Picks one of three text stores by flag. kExtraText indexes extra_ by a (nodes made by
// NewScalar), kBorrowed slices the source text at offset a for n bytes, and anything else slices
// arena_ the same way. Containers and aliases give an empty view, since aliases are not followed
// here.
std::string_view Document::Text(NodeId n) const {
  const Node& x = node(n);
  if (x.kind != Kind::Scalar) return {};
  if (x.flags & kExtraText) return extra_[x.a];
  if (x.flags & kBorrowed) return borrowed_.substr(x.a, x.n);
  return std::string_view(arena_).substr(x.a, x.n);
}

// Accepts kNone and aliases: an alias resolves to its target's text, and kNone gives an empty
// view.
std::string_view Document::Str(NodeId n) const {
  if (n == kNone) return {};
  return Text(Deref(n));
}

std::string_view Document::Anchor(NodeId n) const {
  const Node& x = node(n);
  if (x.kind == Kind::Alias || !(x.flags & kHasAnchor)) return {};
  auto it = anchorOf_.find(n);
  // anchorOf_ stores the anchor index plus one so that zero can mean "none", hence the minus one.
  return it == anchorOf_.end() ? std::string_view{} : std::string_view(anchors_[it->second - 1]);
}

// Only non-standard tags are kept in tags_; a standard tag is represented by the node's type
// alone.
std::string_view Document::Tag(NodeId n) const {
  if (!(node(n).flags & kHasTag)) return {};
  auto it = tags_.find(n);
  return it == tags_.end() ? std::string_view{} : std::string_view(it->second);
}

NodeId Document::AliasTarget(NodeId n) const { return node(n).kind == Kind::Alias ? node(n).a : kNone; }

// Linear scan that returns the pair index, not the kid index. Only scalar keys typed Str match, so
// Find(map, "1") misses a plain key 1 that was read as an Int.
long Document::Find(NodeId map, std::string_view key) const {
  if (map == kNone) return -1;
  map = Deref(map);
  if (node(map).kind != Kind::Mapping) return -1;
  size_t pairs = node(map).n / 2;
  for (size_t i = 0; i < pairs; i++) {
    NodeId k = Deref(Key(map, i));
    if (node(k).kind == Kind::Scalar && node(k).type == Type::Str && Text(k) == key) return static_cast<long>(i);
  }
  return -1;
}

NodeId Document::Get(NodeId map, std::string_view key) const {
  long i = Find(map, key);
  return i < 0 ? kNone : Value(Deref(map), static_cast<size_t>(i));
}

// Gives nullopt both when the key is absent and when IsString rejects the value, so callers cannot
// tell those two cases apart.
std::optional<std::string_view> Document::GetString(NodeId map, std::string_view key) const {
  NodeId v = Get(map, key);
  if (v == kNone || !IsString(v)) return std::nullopt;
  return Str(v);
}

// The node's a is the index into extra_ rather than a byte offset, and n records the length.
// Text() relies on kExtraText to read it that way.
NodeId Document::NewScalar(std::string_view text, Type type, Style style) {
  extra_.emplace_back(text);
  Node n;
  n.a = static_cast<uint32_t>(extra_.size() - 1);
  n.n = static_cast<uint32_t>(text.size());
  n.kind = Kind::Scalar;
  n.type = type;
  n.style = style;
  n.flags = kExtraText;
  return add(n);
}

// An empty tag clears both the flag and the tags_ entry, so Tag() returns empty again afterwards.
void Document::SetTag(NodeId n, std::string_view tag) {
  if (tag.empty()) {
    node(n).flags = node(n).flags & ~kHasTag;
    tags_.erase(n);
    return;
  }
  node(n).flags = node(n).flags | kHasTag;
  tags_[n] = std::string(tag);
}

NodeId Document::NewInt(int64_t v) { return NewScalar(std::to_string(v), Type::Int); }

// An empty container's range starts at the current end of kids_, so a first Push or Set can often
// grow it in place without ensureTail copying.
NodeId Document::NewMap(Style style) {
  Node n;
  n.kind = Kind::Mapping;
  n.style = style;
  n.a = static_cast<uint32_t>(kids_.size());
  return add(n);
}

NodeId Document::NewSeq(Style style) {
  Node n;
  n.kind = Kind::Sequence;
  n.style = style;
  n.a = static_cast<uint32_t>(kids_.size());
  return add(n);
}

NodeId Document::NewStringSeq(std::span<const std::string> items) {
  NodeId seq = NewSeq();
  std::vector<NodeId> kids;
  kids.reserve(items.size());
  for (const auto& s : items) kids.push_back(NewString(s));
  SetChildren(seq, kids);
  return seq;
}

// A container can only grow in place while its range ends exactly at the end of kids_. Otherwise
// its kids are copied to the end and the old slots are left unused. Example: with a=4, n=2 and
// kids_.size()=10, kids 4 and 5 are copied to 10 and 11, and a becomes 10.
void Document::ensureTail(NodeId c) {
  Node& x = node(c);
  if (static_cast<size_t>(x.a) + x.n == kids_.size()) return;
  uint32_t start = static_cast<uint32_t>(kids_.size());
  for (uint32_t i = 0; i < x.n; i++) kids_.push_back(kids_[x.a + i]);
  node(c).a = start;
}

// An existing key keeps its slot and only the value at a+2i+1 is replaced. A new key is added as a
// fresh string node after the last pair.
void Document::Set(NodeId map, std::string_view key, NodeId value) {
  map = Deref(map);
  long i = Find(map, key);
  if (i >= 0) {
    kids_[node(map).a + 2 * static_cast<size_t>(i) + 1] = value;
    return;
  }
  NodeId k = NewString(key);
  ensureTail(map);
  kids_.push_back(k);
  kids_.push_back(value);
  node(map).n += 2;
}

bool Document::Remove(NodeId map, std::string_view key) {
  map = Deref(map);
  long i = Find(map, key);
  if (i < 0) return false;
  Node& x = node(map);
  // Shifts every later kid down two slots so the pairs keep their order. With a=0 and n=6,
  // removing pair 0 copies slots 2..5 into 0..3. kids_ itself never shrinks.
  for (uint32_t j = x.a + 2 * static_cast<uint32_t>(i); j + 2 < x.a + x.n; j++) kids_[j] = kids_[j + 2];
  x.n -= 2;
  return true;
}

void Document::Push(NodeId seq, NodeId item) {
  seq = Deref(seq);
  ensureTail(seq);
  kids_.push_back(item);
  node(seq).n += 1;
}

// A list no longer than the current one is written over the old range. A longer one gets a fresh
// range at the end of kids_, leaving the old slots unused.
void Document::SetChildren(NodeId c, std::span<const NodeId> kids) {
  c = Deref(c);
  Node& x = node(c);
  if (kids.size() <= x.n) {
    for (size_t i = 0; i < kids.size(); i++) kids_[x.a + i] = kids[i];
    x.n = static_cast<uint32_t>(kids.size());
    return;
  }
  uint32_t start = static_cast<uint32_t>(kids_.size());
  for (NodeId k : kids) kids_.push_back(k);
  node(c).a = start;
  node(c).n = static_cast<uint32_t>(kids.size());
}

// Returns a copy of the child ids. Changing it has no effect on the tree until it is passed back
// through SetChildren.
std::vector<NodeId> Document::Children(NodeId c) const {
  c = Deref(c);
  std::vector<NodeId> out;
  if (node(c).kind == Kind::Scalar || node(c).kind == Kind::Alias) return out;
  out.reserve(node(c).n);
  for (uint32_t i = 0; i < node(c).n; i++) out.push_back(kids_[node(c).a + i]);
  return out;
}

// ---------------------------------------------------------------------------
// Errors

namespace {

// Ties the libyaml parser to a scope, so every early return from Run still frees it.
struct ParserGuard {
  yaml_parser_t p;
  ParserGuard() { yaml_parser_initialize(&p); }
  ~ParserGuard() { yaml_parser_delete(&p); }
};

// `live` marks an event that libyaml has filled. reset() runs before each parse so that an event
// is neither deleted twice nor leaked when parsing fails.
struct EventGuard {
  yaml_event_t e;
  bool live = false;
  ~EventGuard() {
    if (live) yaml_event_delete(&e);
  }
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
};

std::string withLine(uint64_t line, std::string_view problem) {
  if (line == 0) return fmt::format("yaml: {}", problem);
  return fmt::format("yaml: line {}: {}", line, problem);
}

std::string readerErrorText(const yaml_parser_t& p, std::string_view text) {
  const char* problem = p.problem ? p.problem : "unknown problem parsing YAML content";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return "yaml: out of memory";
    case YAML_READER_ERROR: {
      size_t off = std::min(p.problem_offset, text.size());
      // A reader error's offset is in bytes. Its line is one plus the number of LFs before it,
      // with the offset clamped to the text's size.
      uint64_t line = 1 + static_cast<uint64_t>(std::count(text.begin(), text.begin() + off, '\n'));
      return withLine(line, problem);
    }
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR: {
      // The core's reader takes the context mark unless it lies on the first
      // line, and counts parser lines from 0 (scanner lines from 1).
      const yaml_mark_t& m = p.context_mark.line != 0 ? p.context_mark : p.problem_mark;
      uint64_t line = m.line + (p.error == YAML_SCANNER_ERROR ? 1 : 0);
      return withLine(line, problem);
    }
    default:
      return withLine(0, problem);
  }
}

// `standard` comes out true only for the eight yaml.org suffixes listed and for the non-specific
// "!". Any other tag, including an unknown yaml.org suffix, is custom and reads as Str.
Type tagType(std::string_view tag, bool& standard) {
  standard = true;
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kPrefix)) {
    std::string_view t = tag.substr(kPrefix.size());
    if (t == "str") return Type::Str;
    if (t == "int") return Type::Int;
    if (t == "float") return Type::Float;
    if (t == "bool") return Type::Bool;
    if (t == "null") return Type::Null;
    if (t == "timestamp") return Type::Timestamp;
    if (t == "binary") return Type::Binary;
    if (t == "merge") return Type::Merge;
  }
  standard = (tag == "!");
  return Type::Str;
}

Style scalarStyle(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_PLAIN_SCALAR_STYLE: return Style::Plain;
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::Single;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::Double;
    case YAML_LITERAL_SCALAR_STYLE: return Style::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return Style::Folded;
    default: return Style::Any;
  }
}

// Running totals stop at 2^40 instead of wrapping, so the alias limits compared against them stay
// meaningful however large the counts get.
uint64_t satAdd(uint64_t a, uint64_t b) {
  uint64_t cap = uint64_t{1} << 40;
  uint64_t s = a + b;
  return s > cap ? cap : s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Builder

class Builder {
 public:
  Builder(std::string_view text, const ParseOptions& opt) : text_(text), opt_(opt) {}

  Result<Document> Run();

 private:
  // Totals for a subtree as an alias would copy it: its nodes, scalar bytes and aliases, plus its
  // height (a scalar counts as 1).
  struct Stats {
    uint64_t nodes = 0, bytes = 0, aliases = 0;
    uint32_t depth = 0;
  };
  struct Open {
    NodeId id;
    // The index in pending_ where this container's children begin. Children of nested containers
    // above it are cleared away before it closes.
    size_t pendingStart;
    Stats acc;        // children's totals
    uint32_t anchor;  // anchor index + 1, 0: none
  };
  // While `open` is true the anchored node is still being read, so an alias to it would refer to
  // itself. `stats` is filled once the node closes and is what each later alias is charged.
  struct AnchorRec {
    NodeId node;
    bool open;
    Stats stats;
  };

  std::unexpected<Error> fail(uint64_t line, std::string_view problem) {
    return Fail(Error(withLine(line, problem)));
  }
  Result<void> onEvent(const yaml_event_t& e);
  Result<void> scalar(const yaml_event_t& e);
  Result<void> start(const yaml_event_t& e, Kind kind);
  Result<void> end();
  Result<void> alias(const yaml_event_t& e);
  Result<void> checkMapping(NodeId map);
  Result<void> unshare();
  void attach(NodeId id, const Stats& s);
  uint32_t defineAnchor(const yaml_char_t* anchor, NodeId node);
  std::optional<uint32_t> borrowable(const yaml_event_t& e, std::string_view value);

  std::string_view text_;
  const ParseOptions& opt_;
  Document doc_;
  std::vector<Open> stack_;
  std::vector<NodeId> pending_;
  std::vector<AnchorRec> recs_;
  std::unordered_map<std::string, uint32_t> anchorByName_;
  bool rootDone_ = false;
  uint64_t aliasBytes_ = 0;
  // The parser's marks count characters; where the last one was in bytes.
  uint64_t markChars_ = 0;
  size_t markBytes_ = 0;
};

// Redefining a name points anchorByName_ at the newest record: later aliases reach the new node
// and earlier ones keep the old one. The return value is index+1, so 0 means no anchor.
uint32_t Builder::defineAnchor(const yaml_char_t* anchor, NodeId node) {
  if (anchor == nullptr) return 0;
  std::string name(reinterpret_cast<const char*>(anchor));
  doc_.anchors_.push_back(name);
  recs_.push_back(AnchorRec{node, true, {}});
  uint32_t idx = static_cast<uint32_t>(recs_.size() - 1);
  anchorByName_[std::move(name)] = idx;
  doc_.node(node).flags |= Document::kHasAnchor;
  doc_.anchorOf_[node] = idx + 1;
  return idx + 1;
}

// Where a scalar's value stands verbatim in the text, if it does: a plain or
// quoted scalar without escapes or folded lines. The parser's marks count
// characters (UTF-8 sequences), so the byte offset is followed along; marks
// only move forward.
std::optional<uint32_t> Builder::borrowable(const yaml_event_t& e, std::string_view value) {
  const uint64_t chars = e.start_mark.index;
  if (chars < markChars_) return std::nullopt;
  while (markChars_ < chars && markBytes_ < text_.size()) {
    const auto lead = static_cast<unsigned char>(text_[markBytes_]);
    // Steps one character by its lead byte. For example, 0xE4 counts 3 bytes and a stray
    // continuation byte counts 1, so markBytes_ tracks the parser's character index.
    markBytes_ += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    markChars_++;
  }
  size_t at = markBytes_;
  const auto style = e.data.scalar.style;
  if (style == YAML_SINGLE_QUOTED_SCALAR_STYLE || style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) {
    // A quoted scalar's value starts after the opening quote. Block scalars never appear verbatim,
    // so they are refused.
    at++;
  } else if (style != YAML_PLAIN_SCALAR_STYLE) {
    return std::nullopt;
  }
  // Offsets have to fit the node's 32-bit field, and the value must lie inside the text.
  if (at > text_.size() || text_.size() - at < value.size() || text_.size() > UINT32_MAX) return std::nullopt;
  // Escapes and folded lines make the parsed value differ from the source bytes. The compare
  // catches that, and the scalar is then copied into the arena instead.
  if (text_.compare(at, value.size(), value) != 0) return std::nullopt;
  return static_cast<uint32_t>(at);
}

void Builder::attach(NodeId id, const Stats& s) {
  // With no open container the node is the document root. Otherwise it waits in pending_ until its
  // parent closes, and its totals are added to the parent's.
  if (stack_.empty()) {
    doc_.root_ = id;
    rootDone_ = true;
    return;
  }
  pending_.push_back(id);
  Stats& acc = stack_.back().acc;
  acc.nodes = satAdd(acc.nodes, s.nodes);
  acc.bytes = satAdd(acc.bytes, s.bytes);
  acc.aliases = satAdd(acc.aliases, s.aliases);
  acc.depth = std::max(acc.depth, s.depth);
}

Result<void> Builder::scalar(const yaml_event_t& e) {
  const auto& sc = e.data.scalar;
  Document::Node n;
  n.kind = Kind::Scalar;
  // libyaml marks are zero-based; nodes store 1-based lines and columns.
  const uint64_t line = e.start_mark.line + 1;
  n.line = Document::position(line);
  n.col = Document::position(e.start_mark.column + 1);
  n.style = scalarStyle(sc.style);
  std::string_view value(reinterpret_cast<const char*>(sc.value), sc.length);
  n.n = static_cast<uint32_t>(value.size());
  if (auto at = opt_.borrowText ? borrowable(e, value) : std::nullopt) {
    n.a = *at;
    n.flags |= Document::kBorrowed;
  } else {
    // arena_ offsets are 32-bit, so the total copied text is capped at UINT32_MAX bytes.
    if (doc_.arena_.size() + value.size() > std::numeric_limits<uint32_t>::max()) {
      return fail(line, "document too large");
    }
    n.a = static_cast<uint32_t>(doc_.arena_.size());
    doc_.arena_.append(value);
  }
  bool customTag = false;
  if (sc.tag != nullptr) {
    bool standard = false;
    n.type = tagType(reinterpret_cast<const char*>(sc.tag), standard);
    // A scalar with a tag of its own is its tag's business: text only.
    customTag = !standard;
    if (customTag) n.type = Type::Str;
  } else {
    // An untagged plain scalar takes its type from its text through ResolvePlain. Any quoted or
    // block scalar is a string.
    n.type = sc.style == YAML_PLAIN_SCALAR_STYLE ? ResolvePlain(value) : Type::Str;
  }
  if (customTag) n.flags |= Document::kHasTag;
  NodeId id = doc_.add(n);
  if (customTag) doc_.tags_[id] = reinterpret_cast<const char*>(sc.tag);
  uint32_t a = defineAnchor(sc.anchor, id);
  Stats s{1, value.size(), 0, 1};
  if (a) {
    // A scalar is complete as soon as it is read, so its anchor closes at once with its final
    // stats.
    recs_[a - 1].open = false;
    recs_[a - 1].stats = s;
  }
  attach(id, s);
  return {};
}

Result<void> Builder::start(const yaml_event_t& e, Kind kind) {
  uint32_t line = static_cast<uint32_t>(e.start_mark.line + 1);
  // Depth counts open containers. With maxDepth 3, a fourth nested collection fails here.
  if (stack_.size() + 1 > opt_.maxDepth) {
    return fail(line, fmt::format("exceeded max depth of {}", opt_.maxDepth));
  }
  Document::Node n;
  n.kind = kind;
  n.line = Document::position(line);
  n.col = Document::position(e.start_mark.column + 1);
  const yaml_char_t* tag;
  const yaml_char_t* anchor;
  if (kind == Kind::Mapping) {
    n.style = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE ? Style::Flow : Style::Block;
    tag = e.data.mapping_start.tag;
    anchor = e.data.mapping_start.anchor;
  } else {
    n.style = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE ? Style::Flow : Style::Block;
    tag = e.data.sequence_start.tag;
    anchor = e.data.sequence_start.anchor;
  }
  std::string_view tagText = tag ? reinterpret_cast<const char*>(tag) : "";
  // The same rule as tagType: standard and non-specific tags are dropped, and only custom tags are
  // kept.
  bool customTag = !tagText.empty() && tagText != "!" && !tagText.starts_with("tag:yaml.org,2002:");
  if (customTag) n.flags |= Document::kHasTag;
  NodeId id = doc_.add(n);
  if (customTag) doc_.tags_[id] = std::string(tagText);
  // The node is added before its children, so a parent always has a lower NodeId than its kids.
  // Its range in kids_ is set only when it closes.
  stack_.push_back(Open{id, pending_.size(), {}, defineAnchor(anchor, id)});
  return {};
}

Result<void> Builder::end() {
  Open o = stack_.back();
  stack_.pop_back();
  Document::Node& n = doc_.node(o.id);
  n.a = static_cast<uint32_t>(doc_.kids_.size());
  n.n = static_cast<uint32_t>(pending_.size() - o.pendingStart);
  // Children are copied to the end of kids_ in one block, so each container's kids are contiguous.
  // Truncating pending_ afterwards hands the slots back to the parent's level.
  for (size_t i = o.pendingStart; i < pending_.size(); i++) doc_.kids_.push_back(pending_[i]);
  pending_.resize(o.pendingStart);
  // Key checks and merge resolution run when each mapping closes, so any mapping merged into this
  // one is already resolved.
  if (opt_.generic && n.kind == Kind::Mapping) {
    if (auto r = checkMapping(o.id); !r) return r;
  }
  // Adds one node for the container itself and one level above its tallest child.
  Stats s{satAdd(o.acc.nodes, 1), o.acc.bytes, o.acc.aliases, o.acc.depth + 1};
  if (uint32_t a = o.anchor) {
    recs_[a - 1].open = false;
    recs_[a - 1].stats = s;
  }
  attach(o.id, s);
  return {};
}

Result<void> Builder::alias(const yaml_event_t& e) {
  uint32_t line = static_cast<uint32_t>(e.start_mark.line + 1);
  std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
  auto it = anchorByName_.find(name);
  if (it == anchorByName_.end()) return fail(line, fmt::format("unknown anchor '{}' referenced", name));
  const AnchorRec& rec = recs_[it->second];
  Document::Node n;
  n.kind = Kind::Alias;
  n.line = Document::position(line);
  n.col = Document::position(e.start_mark.column + 1);
  n.a = rec.node;
  Stats s;
  if (rec.open) {
    // An alias inside the node its anchor names would make a cycle. Generic trees refuse it, while
    // raw trees note the first case and go on.
    if (opt_.generic) return fail(line, fmt::format("anchor '{}' value contains itself", name));
    if (doc_.selfAliasLine_ == 0) {
      doc_.selfAliasLine_ = line;
      doc_.selfAliasAnchor_ = name;
    }
    // A self-reference is charged as a single aliased node, since no full subtree exists yet to
    // copy.
    s = Stats{1, 0, 1, 1};
  } else {
    // Each alias is charged the full subtree it names. So aliasing a 100-node mapping ten times
    // adds 1000 to aliasNodes_, which bounds the cost of the copies unshare may make.
    s = rec.stats;
    s.aliases = satAdd(s.aliases, 1);
    // The alias's subtree sits at the current depth, so its height counts against the limit as if
    // written out.
    if (stack_.size() + s.depth > opt_.maxDepth) {
      return fail(line, fmt::format("exceeded max depth of {}", opt_.maxDepth));
    }
  }
  doc_.aliasExpansions_ = satAdd(doc_.aliasExpansions_, s.aliases);
  doc_.aliasNodes_ = satAdd(doc_.aliasNodes_, s.nodes);
  aliasBytes_ = satAdd(aliasBytes_, s.bytes);
  if (doc_.aliasNodes_ > opt_.maxAliasNodes || aliasBytes_ > opt_.maxAliasBytes) {
    return fail(line, "document contains excessive aliasing");
  }
  attach(doc_.add(n), s);
  return {};
}

namespace {
// Identity of a mapping key for duplicate detection: type class and text.
std::string keyIdentity(const Document& d, NodeId k) {
  // The type prefix keeps an Int key 1 and a Str key "1" apart. A merge key is classed as Str.
  std::string id;
  Type t = d.type(k);
  id.push_back(static_cast<char>('0' + static_cast<int>(t == Type::Merge ? Type::Str : t)));
  id.append(d.Text(k));
  return id;
}
}  // namespace

Result<void> Builder::checkMapping(NodeId map) {
  size_t pairs = doc_.Size(map) / 2;
  bool hasMerge = false;
  auto sameKey = [&](NodeId a, NodeId b) {
    Type ta = doc_.type(a) == Type::Merge ? Type::Str : doc_.type(a);
    Type tb = doc_.type(b) == Type::Merge ? Type::Str : doc_.type(b);
    return ta == tb && doc_.Text(a) == doc_.Text(b);
  };
  auto duplicate = [&](size_t i, uint32_t firstLine) {
    NodeId k = doc_.Deref(doc_.Key(map, i));
    return fail(doc_.Line(doc_.Key(map, i)),
                fmt::format("mapping key \"{}\" already defined at line {}", doc_.Text(k), firstLine));
  };
  // Every key must be a scalar, aliases included once resolved. This pass also notes whether any
  // merge key is present.
  for (size_t i = 0; i < pairs; i++) {
    NodeId k = doc_.Deref(doc_.Key(map, i));
    if (doc_.kind(k) != Kind::Scalar) {
      return fail(doc_.Line(doc_.Key(map, i)), "mapping key is not a scalar");
    }
    if (doc_.type(k) == Type::Merge) hasMerge = true;
  }
  // Duplicates: pairwise for the small mappings that are nearly all of a
  // plan, hashed for large ones.
  std::unordered_map<std::string, uint32_t> seen;  // key identity -> line
  // Up to 24 pairs, duplicates are found by comparing each key with the ones before it, without
  // allocating.
  if (pairs <= 24) {
    for (size_t i = 1; i < pairs; i++) {
      NodeId k = doc_.Deref(doc_.Key(map, i));
      if (doc_.type(k) == Type::Merge) continue;
      for (size_t j = 0; j < i; j++) {
        NodeId o = doc_.Deref(doc_.Key(map, j));
        if (doc_.type(o) != Type::Merge && sameKey(k, o)) return duplicate(i, doc_.Line(doc_.Key(map, j)));
      }
    }
    // With a merge key present, control falls through to the hashed pass so that `seen` holds the
    // mapping's own keys for the merge step below.
    if (!hasMerge) return {};
  }
  seen.reserve(pairs);
  for (size_t i = 0; i < pairs; i++) {
    NodeId k = doc_.Deref(doc_.Key(map, i));
    if (doc_.type(k) == Type::Merge) continue;
    auto [it, fresh] = seen.emplace(keyIdentity(doc_, k), doc_.Line(doc_.Key(map, i)));
    if (!fresh) return duplicate(i, it->second);
  }
  if (!hasMerge) return {};
  // Own keys first, then the merged mappings' keys that are not yet present;
  // the earlier merged mapping wins. Merged mappings were resolved when they
  // were closed, so one level is enough.
  std::vector<NodeId> out;
  std::vector<NodeId> sources;
  // Non-merge pairs are kept in their order. Merge values are collected as sources in the order
  // they appear, a sequence contributing its mappings in item order.
  for (size_t i = 0; i < pairs; i++) {
    NodeId k = doc_.Deref(doc_.Key(map, i));
    if (doc_.type(k) != Type::Merge) {
      out.push_back(doc_.Key(map, i));
      out.push_back(doc_.Value(map, i));
      continue;
    }
    NodeId v = doc_.Deref(doc_.Value(map, i));
    uint32_t line = doc_.Line(doc_.Value(map, i));
    if (doc_.kind(v) == Kind::Mapping) {
      sources.push_back(v);
    } else if (doc_.kind(v) == Kind::Sequence) {
      for (size_t j = 0; j < doc_.Size(v); j++) {
        NodeId m = doc_.Deref(doc_.Item(v, j));
        if (doc_.kind(m) != Kind::Mapping) {
          return fail(line, "map merge requires map or sequence of maps as the value");
        }
        sources.push_back(m);
      }
    } else {
      return fail(line, "map merge requires map or sequence of maps as the value");
    }
  }
  for (NodeId src : sources) {
    size_t sp = doc_.Size(src) / 2;
    for (size_t j = 0; j < sp; j++) {
      NodeId k = doc_.Deref(doc_.Key(src, j));
      if (doc_.kind(k) != Kind::Scalar) continue;
      // A key already in `seen`, whether the mapping's own or from an earlier source, is skipped.
      // So own keys win, then the first source that has the key.
      if (seen.emplace(keyIdentity(doc_, k), doc_.Line(k)).second) {
        out.push_back(doc_.Key(src, j));
        out.push_back(doc_.Value(src, j));
      }
    }
  }
  // The merge keys are gone from the result, and copied pairs keep pointing at the source
  // mapping's nodes until unshare separates them.
  doc_.SetChildren(map, out);
  return {};
}

// Aliases, and the values a merge key copies from an anchored mapping, put
// one container under several parents. A generic tree is for editing, so each
// further parent gets a copy of its own: an edit through one path never shows
// through another. Scalars are never changed in place and stay shared. The
// copies are the nodes an expanding reader would make; the alias bounds
// already hold them, and the check below keeps that plain.
Result<void> Builder::unshare() {
  // Without any alias, and with no merge copying, no container can have a second parent, so there
  // is nothing to do.
  if (doc_.aliasExpansions_ == 0 || doc_.root_ == kNone) return {};
  const size_t original = doc_.nodes_.size();
  // Tracks, for each node that existed before copying, whether some parent has taken it. The first
  // parent to reach a container keeps the original and every later one gets a copy.
  std::vector<bool> claimed(original);
  std::vector<NodeId> work;
  uint64_t copies = 0;
  bool tooMany = false;
  // The node a parent keeps for the child `kid`: the alias resolved, and a
  // container that another parent has claimed already copied.
  auto own = [&](NodeId kid) -> NodeId {
    NodeId n = doc_.Deref(kid);
    if (doc_.kind(n) == Kind::Scalar) return n;
    if (n < original && !claimed[n]) {  // copies are born claimed
      claimed[n] = true;
      work.push_back(n);
      return n;
    }
    // Copies are counted against maxAliasNodes. The walk stops as soon as the count is exceeded
    // and the parse fails.
    if (++copies > opt_.maxAliasNodes) tooMany = true;
    NodeId copy = doc_.add(doc_.node(n));
    if (doc_.node(n).flags & Document::kHasTag) doc_.tags_[copy] = doc_.tags_[n];
    if (doc_.node(n).flags & Document::kHasAnchor) doc_.anchorOf_[copy] = doc_.anchorOf_[n];
    // A copy still lists the kids of its original; it gets a range of its
    // own when it is walked.
    doc_.node(copy).flags |= Document::kFreshCopy;
    work.push_back(copy);
    return copy;
  };
  // The root is claimed first, so it always keeps its original node.
  doc_.root_ = own(doc_.root_);
  while (!work.empty() && !tooMany) {
    NodeId c = work.back();
    work.pop_back();
    Document::Node& x = doc_.node(c);
    if (x.kind != Kind::Sequence && x.kind != Kind::Mapping) continue;
    if (x.flags & Document::kFreshCopy) {
      x.flags &= static_cast<uint8_t>(~Document::kFreshCopy);
      const uint32_t from = x.a, start = static_cast<uint32_t>(doc_.kids_.size());
      // A fresh copy gets a new range in kids_, so its parent's original list is left untouched,
      // while each kid is resolved through own() in turn.
      for (uint32_t i = 0; i < x.n; i++) doc_.kids_.push_back(own(doc_.kids_[from + i]));
      x.a = start;
    } else {
      // An original container rewrites its own range in place, turning aliases into the nodes they
      // name.
      for (uint32_t i = 0; i < x.n; i++) doc_.kids_[x.a + i] = own(doc_.kids_[x.a + i]);
    }
  }
  if (tooMany) return fail(0, "document contains excessive aliasing");
  return {};
}

Result<void> Builder::onEvent(const yaml_event_t& e) {
  switch (e.type) {
    case YAML_SCALAR_EVENT: return scalar(e);
    case YAML_SEQUENCE_START_EVENT: return start(e, Kind::Sequence);
    case YAML_MAPPING_START_EVENT: return start(e, Kind::Mapping);
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: return end();
    case YAML_ALIAS_EVENT: return alias(e);
    // Stream and document events are handled in Run. Any other event adds nothing to the tree.
    default: return {};
  }
}

Result<Document> Builder::Run() {
  // maxBytes of 0 means no size limit.
  if (opt_.maxBytes != 0 && text_.size() > opt_.maxBytes) {
    return Fail(Error(fmt::format("yaml: document larger than {} bytes", opt_.maxBytes)));
  }
  // When text is borrowed, scalars store offsets into this source text and no arena space is
  // reserved.
  if (!opt_.borrowText) doc_.arena_.reserve(text_.size());
  else doc_.borrowed_ = text_;
  ParserGuard g;
  yaml_parser_set_input_string(&g.p, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
  EventGuard ev;
  bool inDocument = false, sawDocument = false;
  for (;;) {
    // The previous event is freed before libyaml fills the structure again.
    ev.reset();
    if (!yaml_parser_parse(&g.p, &ev.e)) return Fail(Error(readerErrorText(g.p, text_)));
    ev.live = true;
    yaml_event_type_t t = ev.e.type;
    if (t == YAML_STREAM_END_EVENT) break;
    if (t == YAML_DOCUMENT_START_EVENT) {
      // Only the first document is read. A second one's line is recorded and parsing stops there.
      if (sawDocument) {
        doc_.secondDocLine_ = static_cast<uint32_t>(ev.e.start_mark.line + 1);
        break;
      }
      inDocument = sawDocument = true;
      continue;
    }
    if (t == YAML_DOCUMENT_END_EVENT) {
      inDocument = false;
      // Look at what follows without failing on it: only the first document
      // is read.
      ev.reset();
      // A parse error after the first document is ended is ignored rather than reported.
      if (!yaml_parser_parse(&g.p, &ev.e)) break;
      ev.live = true;
      if (ev.e.type == YAML_DOCUMENT_START_EVENT) {
        doc_.secondDocLine_ = static_cast<uint32_t>(ev.e.start_mark.line + 1);
      }
      break;
    }
    // Events outside a document carry no content for the tree.
    if (!inDocument) continue;
    if (auto r = onEvent(ev.e); !r) return std::unexpected(r.error());
  }
  if (opt_.generic) {
    // Unsharing runs only once the whole tree is built, since aliases and merges can point
    // anywhere earlier in the text.
    if (auto r = unshare(); !r) return std::unexpected(r.error());
  }
  return std::move(doc_);
}

// The Builder lives only for this call. The Document it returns is moved out with all of its side
// tables.
Result<Document> Parse(std::string_view text, const ParseOptions& options) {
  Builder b(text, options);
  return b.Run();
}

}  // namespace quorlan::yamldoc
