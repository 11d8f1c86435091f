// The lowering state: rule naming and provenance, the node dispatch for the
// kinds it resolves itself, the structural memo and the recursion guard,
// local references, the nesting limit, isolated lowering, the lifting of
// inline patterns out of automata and pattern terminal registration.

#include "quorvel/json_schema/json_schema_lowering.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/json_schema/any_char_class.hpp"
#include "quorvel/json_schema/lowering_frames.hpp"
#include "quorvel/json_schema/structural_memo_key.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::NamedRule;

GrammarExpr sym(std::string_view n) { return GrammarExpr::ref(std::string(n)); }
GrammarExpr lit(std::string_view b) { return GrammarExpr::literal(std::string(b)); }
const GrammarExpr kEmptyChoice = GrammarExpr::choice({});

SchemaNode typed(std::string location, std::vector<JsonType> types) {
  SchemaObject o;
  o.type = std::move(types);
  return SchemaNode::new_object(std::move(location), std::move(o));
}

// A state over `doc` whose ref_targets index holds every definition and "#".
JsonSchemaLowering state_for(const SchemaDocument& doc) {
  JsonSchemaLowering s(doc, JsonSchemaLowerOptions{});
  for (const KeyedSchema& d : doc.definitions) s.ref_targets.insert_or_assign(d.key, &d.node);
  s.ref_targets.insert_or_assign("#", &doc.root);
  s.define_json_terminals();
  return s;
}

// ---------------------------------------------------------------------------
// Naming and provenance.

TEST(JsonSchemaLoweringTest, FreshNamesShareOneCounterAndSkipUsedNames) {
  SchemaDocument doc;
  JsonSchemaLowering s(doc, JsonSchemaLowerOptions{});
  EXPECT_EQ(s.fresh_name("a"), "a_0");
  EXPECT_EQ(s.fresh_name("b"), "b_1");

  JsonSchemaLowering t(doc, JsonSchemaLowerOptions{});
  t.push_rule("x_0", lit("x"));
  EXPECT_EQ(t.fresh_name("x"), "x_1");
  EXPECT_EQ(t.name_counter, 2u);
  EXPECT_TRUE(t.used_names.contains("x_1"));
  // A name handed out but never pushed is still skipped.
  t.name_counter = 1;
  EXPECT_EQ(t.fresh_name("x"), "x_2");
}

TEST(JsonSchemaLoweringTest, ProvenanceMergeTable) {
  struct Case {
    std::vector<std::uint8_t> pushes;
    std::uint8_t expected;
  };
  const Case cases[] = {{{0, 1}, 1}, {{2, 1}, 2}, {{1, 0}, 1}, {{1, 2}, 2},
                        {{0, 0}, 0}, {{0}, 0},    {{2}, 2},    {{0, 0, 2, 0}, 2}};
  for (const Case& c : cases) {
    SchemaDocument doc;
    JsonSchemaLowering s(doc, JsonSchemaLowerOptions{});
    for (std::uint8_t p : c.pushes) {
      s.provenance = p;
      s.push_rule("t", lit("x"));
    }
    EXPECT_EQ(s.name_provenance.at("t"), c.expected);
    EXPECT_EQ(s.rules.size(), c.pushes.size());  // duplicates are kept
  }
  EXPECT_EQ(merge_provenance(7, 0), 2);
}

TEST(JsonSchemaLoweringTest, PushFlagsAndNoProvenanceForValueAndFragmentRules) {
  SchemaDocument doc;
  JsonSchemaLowering s(doc, JsonSchemaLowerOptions{});
  s.provenance = 2;
  s.push_value_rule("v", lit("v"));
  s.push_fragment_terminal("f", lit("f"));
  s.push_terminal_rule("t", lit("t"));
  s.push_rule("r", lit("r"));
  ASSERT_EQ(s.rules.size(), 4u);
  EXPECT_EQ(s.rules[0], (NamedRule{"v", lit("v"), false, false}));
  EXPECT_EQ(s.rules[1], (NamedRule{"f", lit("f"), true, true}));
  EXPECT_EQ(s.rules[2], (NamedRule{"t", lit("t"), true, false}));
  EXPECT_EQ(s.rules[3], (NamedRule{"r", lit("r"), true, false}));
  EXPECT_EQ(s.name_provenance, (std::map<std::string, std::uint8_t>{{"r", 2}}));
  EXPECT_EQ(s.used_names, (std::set<std::string>{"f", "r", "t", "v"}));
}

// ---------------------------------------------------------------------------
// Dispatch.

TEST(JsonSchemaLoweringTest, BooleanSchemasAndSimpleTypes) {
  SchemaDocument doc;
  JsonSchemaLowering s = state_for(doc);
  EXPECT_EQ(*s.lower_expr(SchemaNode::new_true("#")), sym("json_value"));
  EXPECT_EQ(*s.lower_expr(SchemaNode::new_false("#")), kEmptyChoice);
  EXPECT_EQ(*s.lower_expr(typed("#", {JsonType::kNull})), sym("JSON_NULL"));
  EXPECT_EQ(*s.lower_expr(typed("#/a", {JsonType::kBoolean, JsonType::kNull})),
            GrammarExpr::choice({sym("JSON_BOOL"), sym("JSON_NULL")}));
  // An empty type list accepts any value.
  EXPECT_EQ(*s.lower_expr(typed("#/b", {})), sym("json_value"));
  // The empty schema object too.
  EXPECT_EQ(*s.lower_expr(SchemaNode::new_object("#/c", SchemaObject{})), sym("json_value"));
}

TEST(JsonSchemaLoweringTest, NotWithoutCombinatorFailsWithLocation) {
  SchemaDocument doc;
  JsonSchemaLowering s = state_for(doc);
  SchemaObject o;
  o.not_schema = typed("#/properties/x/not", {JsonType::kNull});
  base::Result<GrammarExpr> r = s.lower_expr(SchemaNode::new_object("#/properties/x", std::move(o)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kGrammarParse);
  EXPECT_EQ(r.error().message(),
            "#/properties/x: not is only supported for mutually exclusive object-property anyOf "
            "branches");
}

TEST(JsonSchemaLoweringTest, UntypedTypeListTable) {
  SchemaDocument doc;
  JsonSchemaLowering s = state_for(doc);
  {
    SchemaObject o;
    o.type = std::vector<JsonType>{JsonType::kString, JsonType::kString};
    EXPECT_EQ(*s.untyped_type_list("#", o),
              (std::vector<JsonType>{JsonType::kString, JsonType::kString}));
  }
  {
    SchemaObject o;
    EXPECT_TRUE(s.untyped_type_list("#", o)->empty());
  }
  {
    SchemaObject o;
    o.array = ArrayKeywords{};
    EXPECT_EQ(*s.untyped_type_list("#", o), (std::vector<JsonType>{JsonType::kArray}));
  }
  {
    SchemaObject o;
    o.string = StringKeywords{.min_length = 3};
    o.number = NumberKeywords{.minimum = 1.0};
    base::Result<std::vector<JsonType>> r = s.untyped_type_list("#/x", o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "#/x: untyped schemas with constraints for multiple primitive families are "
              "unsupported");
    // The same record lowered fails with the same message.
    base::Result<GrammarExpr> lowered = s.lower_expr(SchemaNode::new_object("#/x", o));
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error().message(), r.error().message());
  }
}

TEST(JsonSchemaLoweringTest, TypeGuardedValueChoiceOrder) {
  SchemaDocument doc;
  JsonSchemaLowering s = state_for(doc);
  // null lowered as JSON_NULL, then the five others.
  EXPECT_EQ(*type_guarded_value_choice(s, JsonType::kNull, typed("#", {JsonType::kNull})),
            GrammarExpr::choice({sym("JSON_NULL"), sym("json_object"), sym("json_array"),
                                 sym("JSON_STRING"), sym("JSON_NUMBER"), sym("JSON_BOOL")}));
  EXPECT_EQ(*type_guarded_value_choice(s, JsonType::kBoolean, SchemaNode::new_true("#")),
            GrammarExpr::choice({sym("JSON_BOOL"), sym("json_object"), sym("json_array"),
                                 sym("JSON_STRING"), sym("JSON_NUMBER"), sym("JSON_NULL")}));
}

TEST(JsonSchemaLoweringTest, ConstAndEnumLiterals) {
  SchemaDocument doc;
  JsonSchemaLowering s = state_for(doc);
  {
    // A const that contradicts the type lowers to the empty choice.
    SchemaObject o;
    o.type = std::vector<JsonType>{JsonType::kNull};
    o.const_value = base::JsonValue::boolean(true);
    EXPECT_EQ(*s.lower_expr(SchemaNode::new_object("#/c1", std::move(o))), kEmptyChoice);
  }
  {
    SchemaObject o;
    base::JsonArray items;
    items.push_back(base::JsonValue::u64(1));
    items.push_back(base::JsonValue::i64(-2));
    items.push_back(base::JsonValue::f64(2.5));
    items.push_back(base::JsonValue::f64(3.0));
    items.push_back(base::JsonValue::null());
    o.const_value = base::JsonValue::array(std::move(items));
    EXPECT_EQ(*s.lower_expr(SchemaNode::new_object("#/c2", std::move(o))),
              GrammarExpr::sequence({lit("["), lit("1"), sym("JSON_ITEM_SEPARATOR"), lit("-2"),
                                     sym("JSON_ITEM_SEPARATOR"), lit("2.5"),
                                     sym("JSON_ITEM_SEPARATOR"), lit("3.0"),
                                     sym("JSON_ITEM_SEPARATOR"), lit("null"), lit("]")}));
  }
  {
    // Enum values that the type rules out are dropped, order kept.
    SchemaObject o;
    o.type = std::vector<JsonType>{JsonType::kBoolean, JsonType::kNull};
    o.enum_values = std::vector<base::JsonValue>{base::JsonValue::boolean(false),
                                                 base::JsonValue::u64(5), base::JsonValue::null()};
    EXPECT_EQ(*s.lower_expr(SchemaNode::new_object("#/e1", std::move(o))),
              GrammarExpr::choice({lit("false"), lit("null")}));
  }
  {
    SchemaObject o;
    o.type = std::vector<JsonType>{JsonType::kNull};
    o.enum_values = std::vector<base::JsonValue>{base::JsonValue::boolean(true)};
    EXPECT_EQ(*s.lower_expr(SchemaNode::new_object("#/e2", std::move(o))), kEmptyChoice);
  }
}

// ---------------------------------------------------------------------------
// Structural memo and recursion guard.

TEST(JsonSchemaLoweringTest, EqualSubschemasHitTheMemo) {
  SchemaDocument doc;
  JsonSchemaLowering s = state_for(doc);
  const GrammarExpr first = *s.lower_expr(typed("#/properties/a", {JsonType::kNull, JsonType::kBoolean}));
  EXPECT_EQ(s.memo_hits, 0u);
  EXPECT_EQ(s.memo_misses, 1u);
  const GrammarExpr second = *s.lower_expr(typed("#/properties/b", {JsonType::kNull, JsonType::kBoolean}));
  EXPECT_EQ(s.memo_hits, 1u);
  EXPECT_EQ(s.memo_misses, 1u);
  EXPECT_EQ(first, second);
  // Under "/additionalProperties" the key differs.
  (void)*s.lower_expr(typed("#/additionalProperties", {JsonType::kNull, JsonType::kBoolean}));
  EXPECT_EQ(s.memo_hits, 1u);
  EXPECT_EQ(s.memo_misses, 2u);
  // So does another provenance.
  s.provenance = 2;
  (void)*s.lower_expr(typed("#/properties/c", {JsonType::kNull, JsonType::kBoolean}));
  EXPECT_EQ(s.memo_misses, 3u);
  EXPECT_TRUE(s.frames.empty());

  JsonSchemaLowering off = state_for(doc);
  off.structural_memo_enabled = false;
  (void)*off.lower_expr(typed("#/properties/a", {JsonType::kNull}));
  (void)*off.lower_expr(typed("#/properties/b", {JsonType::kNull}));
  EXPECT_EQ(off.memo_hits, 0u);
  EXPECT_EQ(off.memo_misses, 2u);
  EXPECT_TRUE(off.structural_memo.empty());
}

TEST(JsonSchemaLoweringTest, RecursionGuardRefusesAnUnfinishedEqualLowering) {
  SchemaDocument doc;
  JsonSchemaLowering s = state_for(doc);
  const SchemaNode node = typed("#/$defs/x", {JsonType::kNull});
  // A lowering of an equal key is in progress and no $ref rule came since.
  StructuralMemoKey key = make_structural_memo_key(node, 0, {});
  const std::uint64_t hash = structural_memo_hash(*encode_structural_memo_key(key));
  s.frames.push_back(LoweringFrame{key, hash, s.ref_rules.size()});
  base::Result<GrammarExpr> r = s.lower_memoized(typed("#/properties/y", {JsonType::kNull}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "#/properties/y: recursive schema constraint revisits an unresolved lowering state; "
            "this recursive constraint specialization is not supported");
  EXPECT_EQ(s.frames.size(), 1u);
  // A $ref rule recorded since the frame started: lowered normally.
  s.ref_rules.emplace("#/$defs/z", "schema_ref_9");
  EXPECT_EQ(*s.lower_memoized(typed("#/properties/y", {JsonType::kNull})), sym("JSON_NULL"));
  EXPECT_EQ(s.frames.size(), 1u);
}

// ---------------------------------------------------------------------------
// References.

TEST(JsonSchemaLoweringTest, ValidateLocalRefTable) {
  struct Case {
    const char* ref;
    bool ok;
  };
  const Case cases[] = {{"#", true},
                        {"#/$defs/a", true},
                        {"#anchor", true},
                        {"https://example.com/s.json#", true},
                        {"urn:x://y#", true},
                        {"", false},
                        {"other.json#/$defs/a", false},
                        {"https://example.com/s.json#/a", false},
                        {"/$defs/a", false}};
  for (const Case& c : cases) {
    base::Result<std::string> r = validate_local_ref(c.ref);
    EXPECT_EQ(r.has_value(), c.ok) << c.ref;
    if (r.has_value()) {
      EXPECT_EQ(*r, c.ref);
    } else {
      EXPECT_EQ(r.error().message(),
                std::string("only local JSON pointer $ref values are supported, got ") + c.ref);
    }
  }
}

SchemaDocument document_with_definitions(std::vector<std::pair<std::string, SchemaNode>> defs) {
  SchemaDocument doc;
  doc.root = SchemaNode::new_true("#");
  for (auto& [key, node] : defs) doc.definitions.push_back(KeyedSchema{key, std::move(node)});
  return doc;
}

TEST(JsonSchemaLoweringTest, ReferenceBecomesOneRule) {
  SchemaDocument doc = document_with_definitions({{"#/$defs/a", typed("#/$defs/a", {JsonType::kNull})},
                                                  {"#/$defs/a~1b", typed("#/$defs/a~1b", {JsonType::kBoolean})}});
  JsonSchemaLowering s = state_for(doc);
  const std::size_t before = s.rules.size();
  const GrammarExpr first = *s.lower_expr(SchemaNode::new_ref("#/properties/p", "#/$defs/a"));
  const auto* ref = first.as<GrammarExpr::Ref>();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->name, "schema_ref_0");
  ASSERT_EQ(s.rules.size(), before + 1);
  EXPECT_EQ(s.rules.back(), (NamedRule{"schema_ref_0", sym("JSON_NULL"), false, false}));
  // Met again anywhere: the same symbol, nothing added.
  EXPECT_EQ(*s.lower_expr(SchemaNode::new_ref("#/items", "#/$defs/a")), first);
  EXPECT_EQ(s.rules.size(), before + 1);
  // ~1 is looked up as written; the percent-encoded form is another text.
  EXPECT_EQ(*s.schema_ref("#/$defs/a~1b"), sym("schema_ref_1"));
  base::Result<GrammarExpr> pct = s.schema_ref("#/$defs/a%2Fb");
  ASSERT_FALSE(pct.has_value());
  EXPECT_EQ(pct.error().message(), "unsupported or unresolved local $ref #/$defs/a%2Fb");
  base::Result<GrammarExpr> other = s.schema_ref("b.json#/x");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(),
            "only local JSON pointer $ref values are supported, got b.json#/x");
  base::Result<GrammarExpr> uri = s.schema_ref("https://e.com/s#");
  ASSERT_FALSE(uri.has_value());
  EXPECT_EQ(uri.error().message(), "unsupported or unresolved local $ref https://e.com/s#");
  // resolve_local_ref reports the same way and finds targets.
  EXPECT_EQ(*s.resolve_local_ref("#/$defs/a"), &doc.definitions[0].node);
  EXPECT_EQ(s.resolve_ref("#/nope").error().message(), "unsupported or unresolved local $ref #/nope");
}

TEST(JsonSchemaLoweringTest, SelfReferenceClosesIntoRecursion) {
  // #/$defs/loop is a reference to itself; #/$defs/to_root refers to "#".
  SchemaDocument doc = document_with_definitions(
      {{"#/$defs/loop", SchemaNode::new_ref("#/$defs/loop", "#/$defs/loop")},
       {"#/$defs/to_root", SchemaNode::new_ref("#/$defs/to_root", "#")}});
  JsonSchemaLowering s = state_for(doc);
  const GrammarExpr e = *s.lower_expr(SchemaNode::new_ref("#/x", "#/$defs/loop"));
  EXPECT_EQ(e, sym("schema_ref_0"));
  EXPECT_EQ(s.rules.back(), (NamedRule{"schema_ref_0", sym("schema_ref_0"), false, false}));
  // "#" answers through the seeded root rule.
  s.ref_rules.emplace("#", "schema_root_99");
  EXPECT_EQ(*s.lower_expr(SchemaNode::new_ref("#/y", "#/$defs/to_root")), sym("schema_ref_1"));
  EXPECT_EQ(s.rules.back(), (NamedRule{"schema_ref_1", sym("schema_root_99"), false, false}));
}

TEST(JsonSchemaLoweringTest, FailingTargetLeavesNoRule) {
  SchemaObject bad;
  bad.not_schema = SchemaNode::new_true("#/$defs/bad/not");
  SchemaDocument doc = document_with_definitions(
      {{"#/$defs/bad", SchemaNode::new_object("#/$defs/bad", std::move(bad))}});
  JsonSchemaLowering s = state_for(doc);
  const std::size_t before = s.rules.size();
  base::Result<GrammarExpr> r = s.schema_ref("#/$defs/bad");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "#/$defs/bad: not is only supported for mutually exclusive object-property anyOf "
            "branches");
  EXPECT_EQ(s.rules.size(), before);
  EXPECT_EQ(s.ref_rules.at("#/$defs/bad"), "schema_ref_0");
  EXPECT_TRUE(s.frames.empty());
}

TEST(JsonSchemaLoweringTest, NestingLimitStopsDeepReferenceChains) {
  // d0 -> d1 -> ... each a reference to the next: every level is one more
  // nested lower_expr.
  auto chain = [](int n) {
    std::vector<std::pair<std::string, SchemaNode>> defs;
    for (int i = 0; i < n; ++i) {
      const std::string key = "#/$defs/d" + std::to_string(i);
      defs.emplace_back(key, SchemaNode::new_ref(key, "#/$defs/d" + std::to_string(i + 1)));
    }
    const std::string last = "#/$defs/d" + std::to_string(n);
    defs.emplace_back(last, typed(last, {JsonType::kNull}));
    return document_with_definitions(std::move(defs));
  };
  {
    SchemaDocument doc = chain(100);
    JsonSchemaLowering s = state_for(doc);
    EXPECT_TRUE(s.lower_expr(SchemaNode::new_ref("#", "#/$defs/d0")).has_value());
    EXPECT_EQ(s.lower_expr_depth, 0u);
  }
  {
    SchemaDocument doc = chain(5000);
    JsonSchemaLowering s = state_for(doc);
    base::Result<GrammarExpr> r = s.lower_expr(SchemaNode::new_ref("#", "#/$defs/d0"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(r.error().message(), "schema nesting exceeds 256 levels");
    EXPECT_EQ(s.lower_expr_depth, 0u);
    EXPECT_TRUE(s.frames.empty());
  }
}

// ---------------------------------------------------------------------------
// Isolated lowering.

TEST(JsonSchemaLoweringTest, IsolatedStateSharesCachesAndStartsItsOwnNames) {
  SchemaDocument doc = document_with_definitions({{"#/$defs/a", typed("#/$defs/a", {JsonType::kNull})}});
  JsonSchemaLowering parent = state_for(doc);
  parent.open_object_property_names = {"k"};
  parent.integer_range_atoms.push_back(IntegerRangeAtom{std::nullopt, 4, "JSON_INTEGER_ATOM_0"});
  (void)*parent.schema_ref("#/$defs/a");
  JsonSchemaLowering child = parent.new_isolated(1000000000);
  EXPECT_EQ(child.pattern_regex_cache, parent.pattern_regex_cache);
  EXPECT_EQ(child.string_pattern_cache, parent.string_pattern_cache);
  EXPECT_EQ(child.document, parent.document);
  EXPECT_EQ(child.open_object_property_names, parent.open_object_property_names);
  EXPECT_EQ(child.integer_range_atoms, parent.integer_range_atoms);
  EXPECT_EQ(child.ref_targets, parent.ref_targets);
  EXPECT_TRUE(child.ref_rules.empty());
  EXPECT_FALSE(child.fixed_object_stats.has_value());
  EXPECT_EQ(child.fresh_name("schema_ref"), "schema_ref_1000000000");
  // The vocabulary is there and merges as duplicates.
  const std::size_t parent_rules = parent.rules.size();
  EXPECT_TRUE(parent.merge_isolated(child.rules, child.name_provenance, child.pattern_terminal_keys)
                  .has_value());
  EXPECT_EQ(parent.rules.size(), parent_rules);
}

TEST(JsonSchemaLoweringTest, MergeIsolatedTable) {
  SchemaDocument doc;
  {
    // Equal rule dropped, new rule appended, provenance rises, keys inserted.
    JsonSchemaLowering parent = state_for(doc);
    parent.provenance = 1;
    parent.push_rule("shared", lit("s"));
    JsonSchemaLowering child = parent.new_isolated(2000000000);
    child.provenance = 2;
    child.push_rule("shared", lit("s"));
    push_string_rule(child, "pat_1", GrammarExpr::regex("a+"), StringKeywords{.pattern = "a+"});
    const std::size_t n = parent.rules.size();
    ASSERT_TRUE(
        parent.merge_isolated(child.rules, child.name_provenance, child.pattern_terminal_keys)
            .has_value());
    ASSERT_EQ(parent.rules.size(), n + 1);
    EXPECT_EQ(parent.rules.back().name, "pat_1");
    EXPECT_EQ(parent.name_provenance.at("shared"), 2);
    EXPECT_EQ(parent.name_provenance.at("pat_1"), 2);
    EXPECT_TRUE(parent.used_names.contains("pat_1"));
    EXPECT_EQ(parent.pattern_terminal_keys.at("pat_1"), StringKeywords{.pattern = "a+"});
  }
  {
    // Same name, other expression.
    JsonSchemaLowering parent = state_for(doc);
    parent.push_rule("r", lit("a"));
    std::vector<NamedRule> rules{NamedRule{"q", lit("q"), true, false},
                                 NamedRule{"r", lit("b"), true, false},
                                 NamedRule{"z", lit("z"), true, false}};
    base::Result<void> m = parent.merge_isolated(rules, {}, {});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "isolated JSON Schema lowering produced conflicting rule r");
    // What came before the conflict stays; what came after does not.
    EXPECT_NE(parent.rules.end(), std::find_if(parent.rules.begin(), parent.rules.end(),
                                               [](const NamedRule& x) { return x.name == "q"; }));
    EXPECT_EQ(parent.rules.end(), std::find_if(parent.rules.begin(), parent.rules.end(),
                                               [](const NamedRule& x) { return x.name == "z"; }));
  }
  {
    // Same name and expression, other flags.
    JsonSchemaLowering parent = state_for(doc);
    parent.push_rule("r", lit("a"));
    base::Result<void> m = parent.merge_isolated({NamedRule{"r", lit("a"), false, false}}, {}, {});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "isolated JSON Schema lowering produced conflicting rule r");
  }
  {
    // Pattern keys: equal stays, different fails.
    JsonSchemaLowering parent = state_for(doc);
    parent.pattern_terminal_keys["p"] = StringKeywords{.max_length = 3};
    EXPECT_TRUE(parent.merge_isolated({}, {}, {{"p", StringKeywords{.max_length = 3}}}).has_value());
    base::Result<void> m = parent.merge_isolated({}, {}, {{"p", StringKeywords{.max_length = 4}}});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(),
              "isolated JSON Schema lowering produced conflicting pattern partition key for "
              "terminal p");
  }
}

TEST(JsonSchemaLoweringTest, IsolatedStateOfAnotherCompatibilityModeConflicts) {
  SchemaDocument doc;
  JsonSchemaLowering parent = state_for(doc);  // compatibility off on this thread
  ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "1", 1);
  std::optional<JsonSchemaLowering> child;
  std::thread t([&] { child.emplace(parent.new_isolated(1000000000)); });
  t.join();
  ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "0", 1);
  base::Result<void> m =
      parent.merge_isolated(child->rules, child->name_provenance, child->pattern_terminal_keys);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(),
            "isolated JSON Schema lowering produced conflicting rule JSON_STRING_CHAR");
}

TEST(JsonSchemaLoweringTest, IsolatedLoweringOnThreadsMergesDeterministically) {
  // Eight payloads, each referring to its own definition and to a shared
  // one; lowered on threads, merged in payload order: the same rules as a
  // serial run, whatever the timing.
  std::vector<std::pair<std::string, SchemaNode>> defs;
  defs.emplace_back("#/$defs/shared", typed("#/$defs/shared", {JsonType::kBoolean}));
  for (int i = 0; i < 8; ++i) {
    const std::string key = "#/$defs/p" + std::to_string(i);
    defs.emplace_back(key, typed(key, i % 2 == 0 ? std::vector<JsonType>{JsonType::kNull}
                                                 : std::vector<JsonType>{JsonType::kBoolean,
                                                                         JsonType::kNull}));
  }
  SchemaDocument doc = document_with_definitions(std::move(defs));

  auto run = [&](bool threaded) {
    JsonSchemaLowering parent = state_for(doc);
    std::vector<JsonSchemaLowering> children;
    for (int i = 0; i < 8; ++i) children.push_back(parent.new_isolated(1000000000ull + i * 1000000ull));
    auto lower_child = [&](int i) {
      JsonSchemaLowering& c = children[i];
      (void)*c.schema_ref("#/$defs/p" + std::to_string(i));
      (void)*c.schema_ref("#/$defs/shared");
    };
    if (threaded) {
      std::vector<std::thread> threads;
      for (int i = 7; i >= 0; --i) threads.emplace_back(lower_child, i);
      for (std::thread& t : threads) t.join();
    } else {
      for (int i = 0; i < 8; ++i) lower_child(i);
    }
    for (JsonSchemaLowering& c : children) {
      EXPECT_TRUE(parent
                      .merge_isolated(std::move(c.rules), std::move(c.name_provenance),
                                      std::move(c.pattern_terminal_keys))
                      .has_value());
    }
    return std::move(parent.rules);
  };
  const std::vector<NamedRule> serial = run(false);
  // Each payload lowers the shared definition under its own name: 16 rules
  // beyond the vocabulary.
  EXPECT_EQ(serial.size(), 11u + 16u);
  EXPECT_EQ(serial[11].name, "schema_ref_1000000000");
  EXPECT_EQ(serial[12].name, "schema_ref_1000000001");
  for (int round = 0; round < 3; ++round) EXPECT_EQ(run(true), serial);
}

// ---------------------------------------------------------------------------
// Inline patterns in automata.

grammar::ExprNFA automaton_with_labels(std::vector<GrammarExpr> labels) {
  grammar::ExprNFA nfa = grammar::ExprNFA::create();
  grammar::ExprNFA::StateId from = 0;
  for (GrammarExpr& label : labels) {
    const auto to = nfa.add_state();
    nfa.add_transition(from, std::move(label), to);
    from = to;
  }
  nfa.nfa.states[from].is_accepting = true;
  return std::move(nfa).finish();
}

TEST(JsonSchemaLoweringTest, ValueRuleLiftsRegexLabels) {
  SchemaDocument doc;
  JsonSchemaLowering s(doc, JsonSchemaLowerOptions{});
  std::vector<GrammarExpr> labels;
  labels.push_back(sym("a"));
  labels.push_back(sym("b"));
  labels.push_back(GrammarExpr::regex("[0-9]+"));
  labels.push_back(GrammarExpr::sequence({lit("x"), GrammarExpr::regex("[0-9]+")}));
  labels.push_back(GrammarExpr::char_class("a-z", false, true));
  grammar::ExprNFA nfa = automaton_with_labels(std::move(labels)).determinize_minimize();
  ASSERT_TRUE(nfa.minimized);
  ASSERT_TRUE(nfa.dfa.has_value());
  s.provenance = 1;
  s.push_value_rule("body", GrammarExpr::expr_nfa(std::move(nfa)));
  // Two lifted terminals (equal patterns are not shared), then the rule.
  ASSERT_EQ(s.rules.size(), 3u);
  EXPECT_EQ(s.rules[0], (NamedRule{"json_fa_regex_symbol_0", GrammarExpr::regex("[0-9]+"), true, false}));
  EXPECT_EQ(s.rules[1], (NamedRule{"json_fa_regex_symbol_1", GrammarExpr::regex("[0-9]+"), true, false}));
  EXPECT_EQ(s.name_provenance.at("json_fa_regex_symbol_0"), 1);
  const auto* body = s.rules[2].expr.as<GrammarExpr::ExprNFA>();
  ASSERT_NE(body, nullptr);
  EXPECT_FALSE(s.rules[2].terminal);
  EXPECT_FALSE(body->automaton->minimized);
  EXPECT_FALSE(body->automaton->dfa.has_value());
  std::vector<GrammarExpr> expected;
  expected.push_back(sym("a"));
  expected.push_back(sym("b"));
  expected.push_back(sym("json_fa_regex_symbol_0"));
  expected.push_back(GrammarExpr::sequence({lit("x"), sym("json_fa_regex_symbol_1")}));
  expected.push_back(GrammarExpr::char_class("a-z", false, true));
  std::vector<GrammarExpr> got = body->automaton->symbols;
  std::sort(got.begin(), got.end(), [](const GrammarExpr& x, const GrammarExpr& y) {
    return x.debug_string() < y.debug_string();
  });
  std::sort(expected.begin(), expected.end(), [](const GrammarExpr& x, const GrammarExpr& y) {
    return x.debug_string() < y.debug_string();
  });
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(s.name_provenance.contains("body"));
}

TEST(JsonSchemaLoweringTest, AutomatonWithoutPatternsKeepsItsCachedForm) {
  SchemaDocument doc;
  JsonSchemaLowering s(doc, JsonSchemaLowerOptions{});
  std::vector<GrammarExpr> labels;
  labels.push_back(sym("a"));
  labels.push_back(GrammarExpr::char_class("0-9", false, false));
  grammar::ExprNFA nfa = automaton_with_labels(std::move(labels)).determinize_minimize();
  const grammar::ExprNFA before = nfa;
  s.push_value_rule("body", GrammarExpr::expr_nfa(std::move(nfa)));
  ASSERT_EQ(s.rules.size(), 1u);
  const auto* body = s.rules[0].expr.as<GrammarExpr::ExprNFA>();
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(body->automaton->minimized);
  EXPECT_TRUE(body->automaton->dfa.has_value());
  EXPECT_TRUE(*body->automaton == before);
}

TEST(JsonSchemaLoweringTest, RegexLiftingOutsideAutomataIsDepthFirst) {
  SchemaDocument doc;
  JsonSchemaLowering s(doc, JsonSchemaLowerOptions{});
  GrammarExpr e = GrammarExpr::choice(
      {GrammarExpr::subtract(GrammarExpr::regex("l"), GrammarExpr::regex("r")),
       GrammarExpr::repeat(GrammarExpr::group(GrammarExpr::regex("g")), grammar::Quantifier::optional()),
       lit("keep")});
  EXPECT_TRUE(contains_regex_leaf(e));
  const GrammarExpr out = json_fa_regex_symbol(s, std::move(e));
  EXPECT_FALSE(contains_regex_leaf(out));
  EXPECT_EQ(out, GrammarExpr::choice({GrammarExpr::subtract(sym("json_fa_regex_symbol_0"),
                                                            sym("json_fa_regex_symbol_1")),
                                      GrammarExpr::repeat(GrammarExpr::group(sym("json_fa_regex_symbol_2")),
                                                          grammar::Quantifier::optional()),
                                      lit("keep")}));
  ASSERT_EQ(s.rules.size(), 3u);
  EXPECT_EQ(s.rules[0].expr, GrammarExpr::regex("l"));
  EXPECT_EQ(s.rules[1].expr, GrammarExpr::regex("r"));
  EXPECT_EQ(s.rules[2].expr, GrammarExpr::regex("g"));
}

// ---------------------------------------------------------------------------
// Pattern terminal registration.

TEST(JsonSchemaLoweringTest, PushStringRuleRecordsKeysAndRestoresProvenance) {
  SchemaDocument doc;
  JsonSchemaLowering s(doc, JsonSchemaLowerOptions{});
  for (std::uint8_t before : {0, 1, 2}) {
    s.provenance = before;
    push_string_rule(s, "p", GrammarExpr::regex("a"), StringKeywords{.min_length = before});
    EXPECT_EQ(s.provenance, before);
  }
  EXPECT_EQ(s.rules.size(), 3u);
  EXPECT_EQ(s.name_provenance.at("p"), 2);
  EXPECT_EQ(s.pattern_terminal_keys.at("p"), StringKeywords{.min_length = 2});
}

TEST(JsonSchemaLoweringTest, AnyCharExceptNewlineTable) {
  using regex::CharClass;
  using regex::ClassRange;
  auto cls = [](bool unicode, std::vector<ClassRange> ranges) {
    regex::SyntaxTree t;
    t.kind = regex::SyntaxKind::kClass;
    t.char_class = CharClass{unicode, std::move(ranges)};
    return t;
  };
  EXPECT_TRUE(is_any_char_except_newline(cls(true, {{0x0, 0x9}, {0xB, 0x10FFFF}})));
  EXPECT_FALSE(is_any_char_except_newline(cls(false, {{0x0, 0x9}, {0xB, 0xFF}})));
  EXPECT_FALSE(is_any_char_except_newline(cls(false, {{0x0, 0x9}, {0xB, 0x10FFFF}})));
  EXPECT_FALSE(is_any_char_except_newline(cls(true, {{0x0, 0x10FFFF}})));
  EXPECT_FALSE(is_any_char_except_newline(cls(true, {{0x0, 0x9}, {0xB, 0xC}, {0xE, 0x10FFFF}})));
  EXPECT_FALSE(is_any_char_except_newline(regex::SyntaxTree::empty()));
}

}  // namespace
}  // namespace quorvel::json_schema
