/*
 * Tests the yamldoc reader and writer through their public calls. Parse turns text into a Document
 * addressed by NodeId, ResolvePlain and StringNeedsQuotes classify plain scalars, and Emit writes
 * a node back to text. The reading tests cover scalar typing, tree shape, alias and merge
 * expansion, error messages with their lines, and the limits on size, depth and aliasing. The
 * writing tests check that scalars keep their type and text through Emit and a second Parse, and
 * they also cover key order, styles and the output limit.
 */
#include "yamldoc/yamldoc.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlan::yamldoc {
namespace {

// Reduces a parse to one comparable string: the fixed marker "<parsed>" on success, else the error
// message, so a text that is wrongly accepted shows up in the failed comparison.
std::string ParseError(std::string_view text, const ParseOptions& opt = {}) {
  auto d = Parse(text, opt);
  if (d) return "<parsed>";
  return d.error().what();
}

// The cases pin down edge choices: "yes" and "on" stay strings, "0778" and an integer too long for
// the int range are expected as Float, and "1e" and "0x" without digits stay strings.
TEST(YamlRead, ScalarTypesAsTheCoreReadsThem) {
  struct Case {
    const char* text;
    Type type;
  } cases[] = {
      {"123", Type::Int},        {"-7", Type::Int},          {"0x1F", Type::Int},    {"0777", Type::Int},
      {"0o17", Type::Int},       {"0b101", Type::Int},       {"1_000", Type::Int},   {"1.5", Type::Float},
      {"1e3", Type::Float},      {".5", Type::Float},        {".inf", Type::Float},  {"-.Inf", Type::Float},
      {".NaN", Type::Float},     {"true", Type::Bool},       {"FALSE", Type::Bool},  {"null", Type::Null},
      {"~", Type::Null},         {"", Type::Null},           {"<<", Type::Merge},    {"2001-12-14", Type::Timestamp},
      {"yes", Type::Str},        {"on", Type::Str},          {"0778", Type::Float},    {"1.2.3.4", Type::Str},
      {"8080-8880", Type::Str},  {"abc", Type::Str},         {"1e", Type::Str},      {"0x", Type::Str},
      {"99999999999999999999999", Type::Float},
  };
  // The text is streamed into the failure message because the loop gives no other hint which case
  // broke.
  for (const auto& c : cases) EXPECT_EQ(ResolvePlain(c.text), c.type) << c.text;

  // Strings some reader (YAML 1.2 or 1.1) would take for another type.
  for (const char* q : {"1:20", "190:20:30.15", "0b1_0", "0x_1F", "1.", "+1.5", "1.5e+3", "1_000", "yes", "Off",
                        "n", "=", "2001-12-14 10:00", ".5", "0777"}) {
    // A string can need quotes even when ResolvePlain reads it as Str, as "yes" does above,
    // because another reader would take it for another type.
    EXPECT_TRUE(StringNeedsQuotes(q)) << q;
  }
  // These look number-like but no listed reader resolves them as anything but a string, so they
  // may be written plain.
  for (const char* p : {"1.2.3.4", "8080-8880", "1a", "x1", "1:70", "v1.5", "1.5.x", "ab:cd", "+", "-x", "1e3x"}) {
    EXPECT_FALSE(StringNeedsQuotes(p)) << p;
  }
}

// Every node of both trees alike: kind, type, style, position, anchor, text.
void ExpectSameTree(const Document& a, const Document& b) {
  // On a count mismatch ASSERT_EQ returns from this helper only, so the loop never indexes past
  // the smaller tree; the calling test still goes on.
  ASSERT_EQ(a.NodeCount(), b.NodeCount());
  // Comparing by equal ids assumes both parses create nodes in the same order with ids 0 to
  // NodeCount()-1.
  for (NodeId n = 0; n < a.NodeCount(); n++) {
    EXPECT_EQ(a.kind(n), b.kind(n)) << n;
    EXPECT_EQ(a.type(n), b.type(n)) << n;
    EXPECT_EQ(a.style(n), b.style(n)) << n;
    EXPECT_EQ(a.Line(n), b.Line(n)) << n;
    EXPECT_EQ(a.Column(n), b.Column(n)) << n;
    EXPECT_EQ(a.Anchor(n), b.Anchor(n)) << n;
    EXPECT_EQ(a.Text(n), b.Text(n)) << n;
  }
}

TEST(YamlRead, BorrowedTextReadsAsCopiedText) {
  // Scalars that stand verbatim in the text and ones that do not (escapes,
  // doubled quotes, folded lines, block scalars), after multi-byte UTF-8,
  // CRLF line ends, a BOM and a 4-byte character.
  const char* texts[] = {
      "a: 香港 01\nb: 'it''s'\nc: \"tab\\there\"\nd: \"日本\"\ne: plain\n  folded\nf: |\n  lit\n  eral\ng: 🚀x\n",
      "\xEF\xBB\xBFk: v\r\nlist: [一, '二', \"三\", four five]\r\nmap: {x: &y 1, z: *y}\r\n",
      "- &anchor {name: 名字, server: 203.0.113.7}\n- *anchor\n- <<: *anchor\n  name: other\n",
      "key with spaces: value # comment\n? complex\n: v\nnull: ~\n",
  };
  for (const char* text : texts) {
    auto copied = Parse(text);
    // The inputs are string literals, so the text stays alive as long as both documents do.
    auto borrowed = Parse(text, ParseOptions{.borrowText = true});
    ASSERT_TRUE(copied) << copied.error().what();
    ASSERT_TRUE(borrowed) << borrowed.error().what();
    ExpectSameTree(*copied, *borrowed);
    // The distinct fallbacks "?" and "!" make a failed Emit on either side fail the check, instead
    // of two failures comparing equal.
    EXPECT_EQ(Emit(*copied, copied->Root()).value_or("?"), Emit(*borrowed, borrowed->Root()).value_or("!"));
  }
}

TEST(YamlRead, TreeShape) {
  const char* text = "a: &x {k: 1, s: 'q'}\nb:\n  - 1\n  - *x\n# c\nc: !custom v\n";
  auto d = Parse(text);
  ASSERT_TRUE(d) << d.error().what();
  NodeId root = d->Root();
  ASSERT_TRUE(d->IsMap(root));
  // Size counts keys and values of a mapping together: three pairs a, b and c give 6.
  EXPECT_EQ(d->Size(root), 6u);
  NodeId a = d->Get(root, "a");
  EXPECT_EQ(d->Anchor(a), "x");
  EXPECT_EQ(d->style(a), Style::Flow);
  EXPECT_EQ(d->Line(a), 1u);
  // Column is 1-based and marks the anchor: "a: " takes three characters, so "&x" starts at column
  // 4.
  EXPECT_EQ(d->Column(a), 4u);
  NodeId b = d->Get(root, "b");
  ASSERT_TRUE(d->IsSeq(b));
  EXPECT_EQ(d->Line(b), 3u);
  // The generic reading puts a copy of its own where the alias stands.
  NodeId alias = d->Item(b, 1);
  EXPECT_EQ(d->kind(alias), Kind::Mapping);
  EXPECT_NE(alias, a);
  EXPECT_EQ(d->GetString(alias, "s"), "q");
  EXPECT_EQ(d->style(d->Get(alias, "s")), Style::Single);
  EXPECT_EQ(d->Tag(d->Get(root, "c")), "!custom");
  EXPECT_EQ(d->AliasExpansions(), 1u);
  // The one expanded copy of x holds 5 nodes: the mapping, keys k and s, and values 1 and 'q'.
  EXPECT_EQ(d->AliasNodes(), 5u);

  ParseOptions rawOptions;
  // With generic off, aliases stay as Alias nodes that point at their anchored node instead of
  // being copied.
  rawOptions.generic = false;
  auto raw = Parse(text, rawOptions);
  ASSERT_TRUE(raw) << raw.error().what();
  NodeId rawAlias = raw->Item(raw->Get(raw->Root(), "b"), 1);
  EXPECT_EQ(raw->kind(rawAlias), Kind::Alias);
  EXPECT_EQ(raw->AliasTarget(rawAlias), raw->Get(raw->Root(), "a"));
  // GetString looks through the alias node to its target's keys.
  EXPECT_EQ(raw->GetString(rawAlias, "s"), "q");
}

TEST(YamlRead, MergeKeys) {
  auto d = Parse(
      "base: &b {x: 1, y: 1}\n"
      "more: &m {y: 2, z: 2}\n"
      "one:\n  <<: *b\n  x: own\n"
      "two:\n  <<: [*m, *b]\n"
      "nested:\n  <<: {<<: *b, w: 3}\n");
  ASSERT_TRUE(d) << d.error().what();
  NodeId root = d->Root();
  NodeId one = d->Get(root, "one");
  EXPECT_EQ(d->Str(d->Get(one, "x")), "own");
  EXPECT_EQ(d->Str(d->Get(one, "y")), "1");
  // Find returns -1 for an absent key; the generic reading drops the merge key itself after
  // merging.
  EXPECT_EQ(d->Find(one, "<<"), -1);
  NodeId two = d->Get(root, "two");
  EXPECT_EQ(d->Str(d->Get(two, "y")), "2");  // the earlier merged mapping wins
  EXPECT_EQ(d->Str(d->Get(two, "x")), "1");
  NodeId nested = d->Get(root, "nested");
  // The inner merge brings x and y from b and adds w, so three pairs give a Size of 6.
  EXPECT_EQ(d->Size(nested), 6u);
  EXPECT_EQ(d->Str(d->Get(nested, "x")), "1");

  ParseOptions raw;
  raw.generic = false;
  auto r = Parse("a: &b {x: 1}\nc:\n  <<: *b\n", raw);
  ASSERT_TRUE(r);
  NodeId c = r->Get(r->Root(), "c");
  EXPECT_EQ(r->Size(c), 2u);
  // The raw reading keeps "<<" as an ordinary key whose type is Merge, next to its value.
  EXPECT_EQ(r->type(r->Key(c, 0)), Type::Merge);

  // A scalar value and a sequence holding a non-mapping are both refused, and the reported line is
  // the one with "<<".
  EXPECT_EQ(ParseError("a: 1\nb:\n  <<: 3\n"), "yaml: line 3: map merge requires map or sequence of maps as the value");
  EXPECT_EQ(ParseError("a:\n  <<: [{x: 1}, 2]\n"), "yaml: line 2: map merge requires map or sequence of maps as the value");
}

// One text for each reader problem the override validator translates. N is
// libyaml's 1-based line for scanner problems and the core's 0-based line of
// the same mark for parser problems (the validator adds one to those); a
// parser problem on the first line has no line at all.
TEST(YamlRead, ErrorLines) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      // parser problems: 0-based line of the context mark, or of the problem
      // mark when the context lies on the first line
      {"x: 1\na:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key"},
      {"list:\n  - name: a\n    type: b\n   x: 1\n", "yaml: line 1: did not find expected '-' indicator"},
      {"x: 1\na: [b, c\nd: 2\n", "yaml: line 1: did not find expected ',' or ']'"},
      {"x: 1\ny: {b: 1\n", "yaml: line 1: did not find expected ',' or '}'"},
      {"x: 1\ny:\n  z: !!str\n  w: ]\n", "yaml: line 3: did not find expected node content"},
      {"a: [}]\n", "yaml: did not find expected node content"},
      // scanner problems: 1-based
      {"x: 1\ny: z\n  w: 2\n", "yaml: line 3: mapping values are not allowed in this context"},
      {"? a\n? b\nc", "yaml: line 3: could not find expected ':'"},
      {"x: 1\ny: @bad\n", "yaml: line 2: found character that cannot start any token"},
      {"a:\n\tb: 1\n", "yaml: line 2: found character that cannot start any token"},
      {"a: b\n\t- c\n", "yaml: line 2: found a tab character that violates indentation"},
      {"x: 1\ny: \"abc\n", "yaml: line 2: found unexpected end of stream"},
      {"a:\n  - b\n  - c: d\n    e: - f\n", "yaml: line 4: block sequence entries are not allowed in this context"},
      // tree layer and encoding: 1-based
      {"a: 1\nb: *nope\n", "yaml: line 2: unknown anchor 'nope' referenced"},
      {"a: 1\nb: \"\xff\"\n", "yaml: line 2: invalid leading UTF-8 octet"},
      {"a: 1\nb: \"\xe4\xb8\"\n", "yaml: line 2: invalid trailing UTF-8 octet"},
  };
  // A text that is accepted yields "<parsed>", which then appears in the failure message.
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.text), c.want) << c.text;
}

TEST(YamlRead, RefusedStructures) {
  EXPECT_EQ(ParseError("a: 1\nb: 2\na: 3\n"), "yaml: line 3: mapping key \"a\" already defined at line 1");
  std::string large;
  for (int i = 0; i < 40; i++) large += fmt::format("k{}: {}\n", i, i);
  EXPECT_EQ(ParseError(large + "k7: again\n"), "yaml: line 41: mapping key \"k7\" already defined at line 8");
  // The int 1 and the string '1' differ in type, so they count as different keys.
  EXPECT_EQ(ParseError(large + "1: int\n'1': str\n"), "<parsed>");  // different types, different keys
  // Quoting does not change the type here: plain a and 'a' are both strings and clash.
  EXPECT_EQ(ParseError("a: 1\n'a': 2\n"), "yaml: line 2: mapping key \"a\" already defined at line 1");
  EXPECT_EQ(ParseError("a: &a [1, *a]\n"), "yaml: line 1: anchor 'a' value contains itself");
  EXPECT_EQ(ParseError("a: 1\n? [x]\n: 2\n"), "yaml: line 2: mapping key is not a scalar");
  // "a: 1" is four bytes, one over the limit, and it is refused before any parsing.
  EXPECT_EQ(ParseError("a: 1", ParseOptions{.maxBytes = 3}), "yaml: document larger than 3 bytes");

  ParseOptions raw;
  raw.generic = false;
  // The raw reading accepts the self-alias and records where it stands instead of failing.
  auto r = Parse("x: 1\na: &a\n  - *a\n", raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SelfAliasLine(), 3u);
  EXPECT_EQ(r->SelfAliasAnchor(), "a");
}

TEST(YamlRead, DeepNestingIsAnErrorNotACrash) {
  std::string flow(100000, '[');
  EXPECT_EQ(ParseError(flow), "yaml: line 1: exceeded max depth of 1000");
  std::string nested;
  for (int i = 0; i < 2000; i++) nested += std::string(i, ' ') + "k:\n";
  EXPECT_EQ(ParseError(nested), "yaml: line 1001: exceeded max depth of 1000");
}

TEST(YamlRead, AliasBombsStopBeforeExpansion) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; c++) {
    bomb += fmt::format("{}: &{} [", c, c);
    for (int i = 0; i < 10; i++) bomb += fmt::format("{}*{}", i ? ", " : "", static_cast<char>(c - 1));
    bomb += "]\n";
  }
  EXPECT_EQ(ParseError(bomb), "yaml: line 7: document contains excessive aliasing");

  // A long scalar aliased many times is refused by its bytes.
  std::string big = "a: &a " + std::string(1 << 20, 'x') + "\nb: [";
  for (int i = 0; i < 100; i++) big += "*a, ";
  big += "*a]\n";
  EXPECT_EQ(ParseError(big), "yaml: line 2: document contains excessive aliasing");

  // Alias chains that stay small but would nest deeper than the limit.
  std::string deep = "a0: &a0 [[[[[[[[[[x]]]]]]]]]]\n";
  // Each a_i wraps a_(i-1) in nine more brackets, so its depth is 10 + 9i and goes past 1000 near
  // i = 110; only the message text is checked, not its line.
  for (int i = 1; i < 150; i++) deep += fmt::format("a{}: &a{} [[[[[[[[[*a{}]]]]]]]]]\n", i, i, i - 1);
  EXPECT_NE(ParseError(deep).find("exceeded max depth of 1000"), std::string::npos);
}

TEST(YamlRead, OnlyTheFirstDocument) {
  // The second document is never read, so its broken flow sequence causes no error; only the "---"
  // line is recorded.
  auto d = Parse("a: 1\n---\nb: [\n");
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ(d->SecondDocumentLine(), 2u);
  EXPECT_TRUE(d->IsMap(d->Root()));
  auto empty = Parse("# only a comment\n");
  ASSERT_TRUE(empty);
  // A text with only a comment has no root, and Root() returns kNone.
  EXPECT_EQ(empty->Root(), kNone);
}

// A generic tree has one parent per container: an edit made through an
// alias, a merged value or the anchored original changes that place only.
TEST(YamlRead, EveryPlaceHoldsItsOwnContainer) {
  auto d = Parse(
      "a: &a {k: [1, 2]}\n"
      "b: *a\n"
      "c: {<<: *a, z: 1}\n"
      "d: [*a, *a]\n"
      "x: &x {inner: &i [1]}\n"
      "y: {p: *x, q: *i}\n");
  ASSERT_TRUE(d) << d.error().what();
  NodeId root = d->Root();
  NodeId dl = d->Get(root, "d");
  NodeId y = d->Get(root, "y");
  const std::vector<NodeId> places = {
      d->Get(d->Get(root, "a"), "k"), d->Get(d->Get(root, "b"), "k"), d->Get(d->Get(root, "c"), "k"),
      d->Get(d->Item(dl, 0), "k"),    d->Get(d->Item(dl, 1), "k"),    d->Get(d->Get(root, "x"), "inner"),
      d->Get(d->Get(y, "p"), "inner"), d->Get(y, "q"),
  };
  // Expected lengths before the edits: each "k" sequence holds [1, 2], and each "inner" or "q"
  // sequence holds [1].
  const std::vector<size_t> sizes = {2, 2, 2, 2, 2, 1, 1, 1};
  for (size_t i = 0; i < places.size(); i++) {
    ASSERT_EQ(d->kind(places[i]), Kind::Sequence) << i;
    // Each place gets a different string, so an edit that leaked into another place would show as
    // a wrong size or item.
    d->Push(places[i], d->NewString("edit" + std::to_string(i)));
  }
  for (size_t i = 0; i < places.size(); i++) {
    ASSERT_EQ(d->Size(places[i]), sizes[i] + 1) << "place " << i << " saw another place's edit";
    EXPECT_EQ(d->Str(d->Item(places[i], sizes[i])), "edit" + std::to_string(i));
  }
  // Editing a mapping reached through an alias leaves its original alone.
  d->Set(d->Get(root, "b"), "k", d->NewString("replaced"));
  EXPECT_TRUE(d->IsSeq(d->Get(d->Get(root, "a"), "k")));
}

// Every scalar keeps its type and its text through a write and a new read.
TEST(YamlWrite, ScalarRoundTrip) {
  const char* values[] = {
      "\"123\"", "\"0777\"", "\"true\"", "\"null\"", "\"1e3\"", "\"~\"", "\"yes\"", "\"no\"", "\"on\"", "\"off\"",
      "\"y\"", "\"N\"", "\"\"", "\"1:20\"", "\"2001-12-14\"", "\"0x1F\"", "\".inf\"", "\"<<\"", "\"=\"",
      "123", "-5", "0777", "0x1F", "1.5", "1e3", ".inf", "true", "False", "~", "null", "2001-12-14",
      "\"a: b\"", "\"a #b\"", "\"#x\"", "\"*x\"", "\"&x\"", "\"!x\"", "\"%x\"", "\"@x\"", "\"`x\"", "\"- x\"",
      "\"line1\\nline2\\n\"", "\"  lead\"", "\"trail  \"", "\"tab\\there\"", "\"中文 🇭🇰 节点\"", "|\n  lit\n  block\n",
      "'it''s'", "!!str 12", "!!int \"12\"", "!!float 1", "plain text", "\"[x]\"", "\"{x}\"", "\"a, b\"",
      "\"\\x01ctl\"", "\"caf\\u00e9\"", "!custom thing",
  };
  for (const char* v : values) {
    // Each value is used both as a block value and as a flow item; a literal block scalar cannot
    // stand inside a flow sequence, so "x" takes its place there.
    std::string src = std::string("k: ") + v + "\nf: [" + (v[0] == '|' ? "x" : v) + "]\n";
    auto d = Parse(src);
    ASSERT_TRUE(d) << src << d.error().what();
    auto out = Emit(*d, d->Root());
    ASSERT_TRUE(out) << out.error().what();
    auto back = Parse(*out);
    ASSERT_TRUE(back) << *out << back.error().what();
    for (const char* key : {"k", "f"}) {
      NodeId a = d->Get(d->Root(), key), b = back->Get(back->Root(), key);
      if (d->IsSeq(a)) {
        a = d->Item(a, 0);
        b = back->Item(b, 0);
      }
      EXPECT_EQ(d->type(a), back->type(b)) << src << "---\n" << *out;
      // For Null only the type is compared, so a null may come back with another spelling such as
      // "~" or "null".
      if (d->type(a) != Type::Null) {
        EXPECT_EQ(d->Text(a), back->Text(b)) << src << "---\n" << *out;
      }
      EXPECT_EQ(d->Tag(a), back->Tag(b)) << *out;
    }
  }
}

TEST(YamlWrite, SortedKeysListOrderAndStyles) {
  auto d = Parse("z: 1\na: [3, 1, 2]\nm:\n  y: {b: 1, a: 2}\n  x: |\n    text\n");
  ASSERT_TRUE(d);
  auto out = Emit(*d, d->Root());
  ASSERT_TRUE(out);
  // Mapping keys come out sorted at every level while sequence order stays, flow and literal
  // styles are kept, and the key y is quoted on output.
  EXPECT_EQ(*out, "a: [3, 1, 2]\nm:\n  x: |\n    text\n  \"y\": {a: 2, b: 1}\nz: 1\n");
}

TEST(YamlWrite, BuildAndLimits) {
  Document doc;
  NodeId root = doc.NewMap();
  doc.Set(root, "b", doc.NewInt(7));
  NodeId list = doc.NewSeq();
  doc.Set(root, "a", list);
  doc.Push(list, doc.NewString("123"));
  doc.Push(list, doc.NewBool(true));
  // Set on a key that is already there replaces its value, so b ends up null and not 7.
  doc.Set(root, "b", doc.NewNull());
  doc.Set(root, "c", doc.NewString("x"));
  EXPECT_TRUE(doc.Remove(root, "c"));
  EXPECT_FALSE(doc.Remove(root, "c"));
  auto out = Emit(doc, root);
  ASSERT_TRUE(out);
  // The keys are sorted even though a was added after b, and the block sequence under a is not
  // indented.
  EXPECT_EQ(*out, "a:\n- \"123\"\n- true\nb: null\n");
  auto empty = Parse("? \n: x\ny: \n");
  ASSERT_TRUE(empty);
  // An empty key reads as null and is written as "null", and the empty value after y is written as
  // null.
  EXPECT_EQ(*Emit(*empty, empty->Root()), "null: x\n\"y\": null\n");
  // The output is longer than the four-byte limit, so Emit returns an error instead of text.
  EXPECT_EQ(Emit(doc, root, EmitOptions{.maxBytes = 4}).error().what(), "yaml: output larger than 4 bytes");
}

}  // namespace
}  // namespace quorlan::yamldoc
