// The direct YAML writer against libyaml's emitter: the same bytes (or the
// same error) for every awkward scalar in every place a scalar can stand,
// for tags, empty and nested collections and complex keys.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yamldoc/writer_paths.h"
#include "yamldoc/yamldoc.h"

namespace quorlan::yamldoc {
namespace {

using std::string_literals::operator""s;

// Direct output and libyaml's output (or error texts) of the same tree; the
// direct writer must not have left the tree to libyaml (it does so for
// output past the size limit).
void ExpectSameAsLibyaml(const Document& doc, NodeId root, const EmitOptions& opt, const std::string& what,
                         bool mayLeaveToLibyaml = false) {
  // EmitDirect's result has three outcomes. It can be an error, or an empty optional when the tree
  // was handed to libyaml, or the written text. The empty optional is checked first because it
  // carries neither text nor error. Only the size-limit cases pass mayLeaveToLibyaml.
  auto direct = emit::EmitDirect(doc, root, opt);
  auto reference = emit::EmitThroughLibyaml(doc, root, opt);
  if (direct && !direct->has_value()) {
    ASSERT_TRUE(mayLeaveToLibyaml) << what << ": left to libyaml";
    return;
  }
  // When libyaml fails, the direct writer must fail as well, with exactly the same error text.
  if (!reference) {
    ASSERT_FALSE(direct) << what << ": libyaml failed with " << reference.error().what();
    EXPECT_EQ(direct.error().what(), reference.error().what()) << what;
    return;
  }
  // Both succeeded, so the bytes must match exactly, with **direct unwrapping both the expected
  // and the optional.
  ASSERT_TRUE(direct) << what << ": " << direct.error().what();
  EXPECT_EQ(**direct, *reference) << what;
}

// One document with `scalar` in every place: a block mapping's value and
// key, block and flow sequence items, a flow mapping's key and value, a
// nested block sequence under a mapping key, and a complex key's content.
NodeId EveryPlace(Document& d, NodeId scalar) {
  // The one scalar node id is reused in every position, so a single NodeId stands as key and value
  // at once in several containers.
  NodeId flowSeq = d.NewSeq(Style::Flow);
  d.Push(flowSeq, scalar);
  d.Push(flowSeq, d.NewString("x"));
  NodeId flowMap = d.NewMap(Style::Flow);
  // Flow pairs alternate key and value: scalar→scalar, then "k"→scalar. The scalar is thus tried
  // as a flow key and as a flow value.
  NodeId flowPairs[] = {scalar, scalar, d.NewString("k"), scalar};
  d.SetChildren(flowMap, flowPairs);
  NodeId inner = d.NewMap();
  NodeId innerPairs[] = {scalar, scalar};
  d.SetChildren(inner, innerPairs);
  NodeId seq = d.NewSeq();
  d.Push(seq, scalar);
  d.Push(seq, flowSeq);
  d.Push(seq, flowMap);
  d.Push(seq, inner);
  // A block sequence used as a mapping key has no simple-key form, so the scalar is written as the
  // content of a complex key.
  NodeId complexKey = d.NewSeq();
  d.Push(complexKey, scalar);
  NodeId root = d.NewMap();
  // Root pairs: "value"→scalar, "seq"→seq, scalar→"as key", and complexKey→scalar.
  NodeId pairs[] = {d.NewString("value"), scalar, d.NewString("seq"), seq, scalar, d.NewString("as key"),
                    complexKey, scalar};
  d.SetChildren(root, pairs);
  return root;
}

// The texts cover leading and trailing spaces and breaks, indicator characters, document markers,
// escaped byte sequences, and texts that read as other types. The lengths 128 and 129 sit on
// either side of the simple key's 128-byte limit. The `s` suffix keeps an embedded NUL that a
// plain literal would cut off.
const std::vector<std::string> kAwkwardTexts = {
    "", " ", "a ", " a", "a  b", "a\n", "\n", "\n\n", "a\nb", "a\n\nb", "a \nb", "a\n b", "\na", "a\n\n", " a\nb",
    ":", ": a", "a: b", "a:b", "a:", "-", "- a", "-a", "--", "?", "? a", "?a", "#a", "a #b", "a#b", ",", "a,b",
    "[a]", "{a}", "a]", "&a", "*a", "!a", "|", ">", "'", "\"", "%", "@", "`", "---", "...", "--- a", "....",
    "a'b", "a\"b", "a\\b", "\t", "a\tb", "a\t", "\x7f", "\x01", "\x1b", "\0"s, "a\0b"s, "é", "中文 名", "😀",
    "a😀b", "\xc2\x85", "a\xc2\x85" "b", "\xe2\x80\xa8", "a\xe2\x80\xa9", "\xef\xbb\xbf", "\xc2\xa0", "\xef\xbf\xbe",
    "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\rb", "a\r\nb", "\r", "\u0080", std::string(128, 'k'),
    std::string(129, 'k'), "a\n\n\n", "  \n  ", "a\n  b\nc", "123", "true", "yes", "~", "null", "0777", "1e3",
    "2001-12-14", "<<", "=", "+", ".5", "a b c",
};

// Every text is tried with every style and type. The style is only a request, so both writers must
// agree on what each one becomes, or on the same rejection.
TEST(YamlWriter, AwkwardScalarsInEveryPlaceAsLibyamlWritesThem) {
  const Style styles[] = {Style::Any, Style::Plain, Style::Single, Style::Double, Style::Literal, Style::Folded};
  for (const std::string& text : kAwkwardTexts) {
    for (Style style : styles) {
      for (Type type : {Type::Str, Type::Int, Type::Null, Type::Binary}) {
        Document d;
        // A fresh Document for each combination keeps node ids from one case out of the next.
        NodeId scalar = d.NewScalar(text, type, style);
        std::string what = "text \"" + text + "\" style " + std::to_string(int(style)) + " type " +
                           std::to_string(int(type));
        ExpectSameAsLibyaml(d, EveryPlace(d, scalar), {}, what);
        // The lone scalar as the root exercises document-level output apart from any container.
        ExpectSameAsLibyaml(d, scalar, {}, what + " at the root");
      }
    }
  }
}

// Each tag is set on a scalar, on a non-empty block map and on an empty sequence, including the
// tagged empty sequence as both key and value.
TEST(YamlWriter, TagsAsLibyamlWritesThem) {
  const char* tags[] = {"!foo", "!", "!!str", "!a!b", "!a b", "!中", "!a%b", "tag:yaml.org,2002:set",
                        "tag:yaml.org,2002:", "tag:example.com,2000:app/x", "x", "!<>"};
  for (const char* tag : tags) {
    for (const char* text : {"v", "", "a\nb", " lead"}) {
      Document d;
      NodeId scalar = d.NewScalar(text, Type::Str, Style::Any);
      d.SetTag(scalar, tag);
      NodeId map = d.NewMap();
      d.Set(map, "a", d.NewString("b"));
      d.SetTag(map, tag);
      NodeId emptySeq = d.NewSeq();
      d.SetTag(emptySeq, tag);
      NodeId seq = d.NewSeq();
      d.Push(seq, scalar);
      d.Push(seq, map);
      d.Push(seq, emptySeq);
      NodeId root = d.NewMap();
      NodeId pairs[] = {d.NewString("s"), scalar, d.NewString("m"), map, d.NewString("q"), seq, emptySeq, scalar,
                        scalar, emptySeq};
      d.SetChildren(root, pairs);
      ExpectSameAsLibyaml(d, root, {}, std::string("tag ") + tag + " text " + text);
    }
  }
  // A key whose tag takes it past the simple key's 128 bytes.
  Document d;
  // The key is 120 bytes and its tag is 11, 131 together, so the key no longer fits the 128-byte
  // simple key.
  NodeId key = d.NewString(std::string(120, 'k'));
  d.SetTag(key, "!" + std::string(10, 't'));
  NodeId root = d.NewMap();
  NodeId pairs[] = {key, d.NewString("v")};
  d.SetChildren(root, pairs);
  ExpectSameAsLibyaml(d, root, {}, "long tagged key");
}

TEST(YamlWriter, CollectionsAsLibyamlWritesThem) {
  Document d;
  auto seqOf = [&](Style style, std::vector<NodeId> items) {
    NodeId s = d.NewSeq(style);
    for (NodeId i : items) d.Push(s, i);
    return s;
  };
  auto mapOf = [&](Style style, std::vector<NodeId> kids) {
    NodeId m = d.NewMap(style);
    d.SetChildren(m, kids);
    return m;
  };
  // lit ends in one break and keep in two. keep therefore needs the "|+" keep indicator, as the
  // last check of this test shows.
  NodeId a = d.NewString("a"), b = d.NewString("b"), lit = d.NewString("x\ny\n"), keep = d.NewString("k\n\n");
  NodeId emptySeq = d.NewSeq(), emptyMap = d.NewMap(), emptyFlow = d.NewSeq(Style::Flow);
  // Sequences nested directly in sequences, including empty block collections as items.
  NodeId seqInSeq = seqOf(Style::Block, {seqOf(Style::Block, {a, b}), seqOf(Style::Block, {emptySeq, emptyMap})});
  NodeId mapInSeq = seqOf(Style::Block, {mapOf(Style::Block, {a, b, b, seqOf(Style::Block, {a, lit})}), emptyMap});
  NodeId blockInFlow = seqOf(Style::Flow, {mapOf(Style::Block, {a, seqOf(Style::Block, {b, lit})}), emptySeq});
  // Keys here are block and flow collections, a multi-line scalar and empty collections. Each one
  // forces a complex key.
  NodeId complexKeys = mapOf(Style::Block, {seqOf(Style::Block, {a, b}), a, mapOf(Style::Block, {a, b}), b,
                                            mapOf(Style::Flow, {a, b}), lit, lit, seqOf(Style::Block, {a}),
                                            emptyMap, emptySeq, emptyFlow, keep});
  // A 200-byte plain key inside a flow mapping is past the simple-key limit.
  NodeId flowComplexKeys =
      mapOf(Style::Flow, {seqOf(Style::Block, {a, b}), a, lit, b, d.NewString(std::string(200, 'z')), a});
  NodeId root = mapOf(Style::Block, {d.NewString("seqs"), seqInSeq, d.NewString("maps"), mapInSeq,
                                     d.NewString("flow"), blockInFlow, d.NewString("complex"), complexKeys,
                                     d.NewString("flow complex"), flowComplexKeys, d.NewString("empty"), emptyMap,
                                     d.NewString("last"), keep});
  // The indents 1 and 10 try values past the usual range on each side, and 9 sits at its top.
  for (int indent : {2, 4, 1, 9, 10}) {
    for (bool sortKeys : {true, false}) {
      ExpectSameAsLibyaml(d, root, {.sortKeys = sortKeys, .indent = indent},
                          "indent " + std::to_string(indent) + (sortKeys ? " sorted" : ""));
    }
  }
  // Each subtree is written again as its own root.
  for (NodeId r : {seqInSeq, mapInSeq, blockInFlow, complexKeys, emptySeq, emptyMap, keep, lit}) {
    ExpectSameAsLibyaml(d, r, {}, "root " + std::to_string(r));
  }
  // With no root at all, both writers must still agree.
  ExpectSameAsLibyaml(d, kNone, {}, "no root");
  // A block scalar that keeps its trailing breaks ends the stream with "...".
  EXPECT_EQ(*Emit(d, keep), "|+\n  k\n\n...\n");
}

TEST(YamlWriter, LimitsAndErrorsAsBefore) {
  Document d;
  NodeId root = d.NewMap();
  d.Set(root, "key", d.NewString("value"));
  NodeId deep = d.NewSeq();
  NodeId at = deep;
  // Ten sequences nested under `deep` put the tree's depth between the limits 10 (fails) and 11
  // (passes) in the cases below.
  for (int i = 0; i < 10; i++) {
    NodeId next = d.NewSeq();
    d.Push(at, next);
    at = next;
  }
  d.Set(root, "deep", deep);
  // The unlimited output's size sets the byte limit: one byte below it fails and exactly its size
  // passes, so the limit is inclusive.
  std::string whole = *Emit(d, root);
  struct Case {
    EmitOptions opt;
    std::string error;
  } cases[] = {
      {{.maxBytes = 4}, "yaml: output larger than 4 bytes"},
      {{.maxBytes = whole.size() - 1}, fmt::format("yaml: output larger than {} bytes", whole.size() - 1)},
      {{.maxBytes = whole.size()}, ""},
      {{.maxDepth = 5}, "yaml: emit: nesting deeper than 5"},
      {{.maxDepth = 10}, "yaml: emit: nesting deeper than 10"},
      {{.maxDepth = 11}, ""},
      // libyaml's emitter hands on its output in blocks: the depth is found
      // too deep before the size is found too large.
      {{.maxBytes = 4, .maxDepth = 5}, "yaml: emit: nesting deeper than 5"},
  };
  for (const auto& c : cases) {
    // c.error doubles as the description. `true` is passed because the size limit makes the direct
    // writer hand the tree over.
    ExpectSameAsLibyaml(d, root, c.opt, c.error, true);
    auto out = Emit(d, root, c.opt);
    // Emit, the public entry, must give the same text, with "" on success.
    EXPECT_EQ(out ? "" : out.error().what(), c.error);
  }
  // An alias inside the collection it names: the depth limit ends it.
  auto raw = Parse("a: &x [*x]\n", ParseOptions{.generic = false});
  ASSERT_TRUE(raw) << raw.error().what();
  // On a tree that refers to itself, both writers must stop at the depth limit of 50 with the same
  // error.
  ExpectSameAsLibyaml(*raw, raw->Root(), {.maxDepth = 50}, "self alias");
}

// For text that is not UTF-8, the direct writer returns success with an empty optional, which
// means "hand over". Emit then reports libyaml's error text.
TEST(YamlWriter, TextThatIsNotUtf8GoesToLibyamlWithItsError) {
  for (std::string bad : {"\xff"s, "a\xc3"s, "\xc0\x80"s, "\xe0\x80\x80"s, "\x80"s, "\xf8\x88\x80\x80\x80"s}) {
    Document d;
    NodeId root = d.NewMap();
    d.Set(root, "k", d.NewString(bad));
    auto direct = emit::EmitDirect(d, root, {});
    ASSERT_TRUE(direct);
    EXPECT_FALSE(direct->has_value());
    auto out = Emit(d, root);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().what(), std::string("yaml: out of memory"));
    // In a tag, the same.
    Document t;
    NodeId s = t.NewString("v");
    t.SetTag(s, "!" + bad);
    // The result is dereferenced unchecked, since the loop above shows EmitDirect succeeds on such
    // input.
    EXPECT_FALSE(emit::EmitDirect(t, s, {})->has_value());
    EXPECT_EQ(Emit(t, s).error().what(), std::string("yaml: out of memory"));
  }
}

TEST(YamlWriter, ReadDocumentsWriteAsLibyamlWritesThem) {
  const char* texts[] = {
      "a: 1\nb: [x, {y: z}, []]\nc: {}\nd: |\n  lit\n  eral\ne: >\n  fol\n  ded\n\n  more\n",
      "- !foo bar\n- !!str 12\n- !<tag:example.com,2000:x> {a: b}\n- 'q''s'\n- \"\\t\\x01\\u2028\"\n",
      "? [a, b]\n: c\n? |\n  multi\n  line\n: d\n",
      "%TAG !e! tag:example.com,2000:\n---\n- !e!thing x\n- !e!other [1]\n",
      "k: >-\n  folded\n   more indented\n\n  text\n",
      "x: \"trailing \"\ny: \" leading\"\nz: \"\\n\\nbreaks\\n\"\n",
  };
  for (const char* text : texts) {
    for (bool generic : {true, false}) {
      auto d = Parse(text, ParseOptions{.generic = generic});
      // The generic parse rejects texts whose keys are not scalars, such as the third one. Those
      // are skipped there but must still parse in the non-generic mode.
      if (!d && generic) continue;  // keys that are not scalars
      ASSERT_TRUE(d) << text << ": " << d.error().what();
      ExpectSameAsLibyaml(*d, d->Root(), {}, text);
      // A second pass checks unsorted keys with indent 4.
      ExpectSameAsLibyaml(*d, d->Root(), {.sortKeys = false, .indent = 4}, text);
    }
  }
}

}  // namespace
}  // namespace quorlan::yamldoc
