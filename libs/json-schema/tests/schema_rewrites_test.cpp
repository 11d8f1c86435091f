// Schema rewrites and predicates of the object and combinator lowering, and
// the anyOf branch support: case tables over hand-built schema nodes.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "object_body_test_support.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/json_schema/anyof_branch_support.hpp"
#include "quorvel/json_schema/schema_rewrites.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

SchemaNode obj(std::string location, SchemaObject o) {
  return SchemaNode::new_object(std::move(location), std::move(o));
}

SchemaNode string_enum(std::string location, std::string value, bool typed) {
  SchemaObject o;
  o.enum_values = std::vector<base::JsonValue>{base::JsonValue::string(std::move(value))};
  if (typed) o.type = std::vector<JsonType>{JsonType::kString};
  return obj(std::move(location), std::move(o));
}

SchemaNode minimum_only(std::string location) {
  SchemaObject o;
  o.number = NumberKeywords{.minimum = 1.0};
  return obj(std::move(location), std::move(o));
}

SchemaNode typed(std::string location, JsonType t) {
  SchemaObject o;
  o.type = std::vector<JsonType>{t};
  return obj(std::move(location), std::move(o));
}

TEST(SchemaRewritesTest, DistributeAllOfAnyOf) {
  std::vector<SchemaNode> members;
  members.push_back(typed("#/a", JsonType::kObject));
  members.push_back(SchemaNode::new_true("#/choice"));
  members.push_back(typed("#/c", JsonType::kObject));
  std::vector<SchemaNode> branches;
  for (const char* loc : {"#/x1", "#/x2", "#/x3"}) branches.push_back(SchemaNode::new_ref(loc, loc));
  const std::vector<SchemaNode> out = distribute_all_of_any_of(members, 1, branches);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].location, "<distributed-allOf-anyOf>");
    const SchemaObject& o = out[i].object();
    ASSERT_EQ(o.all_of.size(), 3u);
    EXPECT_EQ(o.all_of[0].location, "#/a");
    EXPECT_EQ(o.all_of[1], branches[i]);
    EXPECT_EQ(o.all_of[2].location, "#/c");
    EXPECT_FALSE(o.type.has_value());
    EXPECT_TRUE(o.any_of.empty());
  }
}

TEST(SchemaRewritesTest, CollapseSingleBranchCombinators) {
  SchemaObject one;
  one.any_of.push_back(typed("#/x", JsonType::kString));
  SchemaObject two;
  two.any_of.push_back(typed("#/x", JsonType::kString));
  two.any_of.push_back(typed("#/y", JsonType::kNumber));
  SchemaObject mixed;
  mixed.any_of.push_back(typed("#/x", JsonType::kString));
  mixed.one_of.push_back(typed("#/y", JsonType::kNumber));
  SchemaObject typed_obj;
  typed_obj.type = std::vector<JsonType>{JsonType::kObject};
  typed_obj.one_of.push_back(typed("#/z", JsonType::kNull));
  SchemaObject typed_string;
  typed_string.type = std::vector<JsonType>{JsonType::kString};
  typed_string.any_of.push_back(typed("#/w", JsonType::kNull));
  std::vector<SchemaNode> branches;
  branches.push_back(obj("#/0", one));
  branches.push_back(obj("#/1", two));
  branches.push_back(obj("#/2", mixed));
  branches.push_back(obj("#/3", typed_obj));
  branches.push_back(obj("#/4", typed_string));
  const std::vector<SchemaNode> out = collapse_single_branch_combinators(branches);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].location, "#/x");
  EXPECT_EQ(out[1].location, "#/1");
  EXPECT_EQ(out[2].location, "#/2");
  EXPECT_EQ(out[3].location, "#/z");
  EXPECT_EQ(out[4].location, "#/4");
}

TEST(SchemaRewritesTest, PruneBranchesByAllowedTypes) {
  SchemaObject both;
  both.string = StringKeywords{};
  both.number = NumberKeywords{};
  SchemaObject string_only;
  string_only.string = StringKeywords{.min_length = 1};
  std::vector<SchemaNode> branches;
  branches.push_back(minimum_only("#/num"));
  branches.push_back(obj("#/both", both));
  branches.push_back(obj("#/str", string_only));
  branches.push_back(typed("#/typed", JsonType::kArray));
  branches.push_back(SchemaNode::new_true("#/true"));
  struct Row {
    std::set<JsonType> allowed;
    std::vector<std::string> kept;
  };
  const std::vector<Row> rows = {
      {{JsonType::kInteger}, {"#/num", "#/both", "#/typed", "#/true"}},
      {{JsonType::kString}, {"#/both", "#/str", "#/typed", "#/true"}},
      {{}, {"#/both", "#/typed", "#/true"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> kept;
    for (const SchemaNode& n : prune_branches_by_allowed_types(branches, row.allowed)) {
      kept.push_back(n.location);
    }
    EXPECT_EQ(kept, row.kept);
  }
}

TEST(SchemaRewritesTest, AdoptNumericParentTypeAndMergePropertySchema) {
  const SchemaNode integer = typed("#/p", JsonType::kInteger);
  const SchemaNode adopted = adopt_numeric_parent_type(integer, minimum_only("#/pat"));
  EXPECT_EQ(adopted.location, "#/pat");
  EXPECT_EQ(adopted.object().type, std::vector<JsonType>{JsonType::kInteger});
  // A string parent, or a typed pattern schema, is copied unchanged.
  EXPECT_FALSE(adopt_numeric_parent_type(typed("#/s", JsonType::kString), minimum_only("#/pat"))
                   .object().type.has_value());
  const SchemaNode merged = merge_property_schema(integer, minimum_only("#/pat"));
  EXPECT_EQ(merged.location, "<merged-allOf-property>");
  ASSERT_EQ(merged.object().all_of.size(), 2u);
  EXPECT_EQ(merged.object().all_of[0].location, "#/p");
  EXPECT_EQ(merged.object().all_of[1].object().type, std::vector<JsonType>{JsonType::kInteger});
  const SchemaNode pair = all_of_pair_node(SchemaNode::new_true("#/a"), SchemaNode::new_false("#/b"));
  EXPECT_EQ(pair.location, "<merged-allOf-property>");
  EXPECT_TRUE(pair.object().all_of[1].is_false());
}

TEST(SchemaRewritesTest, IdentityKeysAndDiscriminators) {
  EXPECT_EQ(property_identity_key(string_enum("#/e", "a", false)), "string:\"a\"");
  EXPECT_EQ(discriminator_string(string_enum("#/e", "a", false)), std::nullopt);
  EXPECT_EQ(property_identity_key(string_enum("#/e", "a\"b", true)), "string:\"a\\\"b\"");
  EXPECT_EQ(discriminator_string(string_enum("#/e", "a", true)), "a");
  EXPECT_EQ(property_identity_key(SchemaNode::new_ref("#/r", "#/$defs/x")), "ref:#/$defs/x");
  EXPECT_EQ(property_identity_key(typed("#/t", JsonType::kString)), std::nullopt);
  SchemaObject two;
  two.enum_values = std::vector<base::JsonValue>{base::JsonValue::string("a"), base::JsonValue::string("b")};
  EXPECT_EQ(property_identity_key(obj("#/2", two)), std::nullopt);
  SchemaObject with_pattern;
  with_pattern.enum_values = std::vector<base::JsonValue>{base::JsonValue::string("a")};
  with_pattern.type = std::vector<JsonType>{JsonType::kString};
  with_pattern.string = StringKeywords{.pattern = "a"};
  EXPECT_EQ(discriminator_string(obj("#/p", with_pattern)), std::nullopt);
  EXPECT_EQ(property_identity_key(obj("#/p", with_pattern)), std::nullopt);
}

TEST(SchemaRewritesTest, PredicatesOverNestedSchemas) {
  EXPECT_TRUE(schemas_equal(typed("#/a", JsonType::kString), typed("#/b", JsonType::kString)));
  EXPECT_FALSE(schemas_equal(typed("#/a", JsonType::kString), typed("#/a", JsonType::kNumber)));
  SchemaObject nested;
  nested.all_of.push_back(SchemaNode::new_true("#/t"));
  nested.all_of.push_back(typed("#/o", JsonType::kObject));
  std::vector<SchemaNode> nodes;
  nodes.push_back(SchemaNode::new_ref("#/r", "#/x"));
  nodes.push_back(obj("#/n", nested));
  EXPECT_TRUE(declares_object_type(nodes));
  nodes.pop_back();
  EXPECT_FALSE(declares_object_type(nodes));
  SchemaObject with_items;
  with_items.array = ArrayKeywords{};
  with_items.array->prefix_items.push_back(SchemaNode::new_ref("#/i", "#/x"));
  EXPECT_TRUE(schema_contains_ref(obj("#/arr", with_items)));
  EXPECT_FALSE(schema_contains_ref(typed("#/s", JsonType::kString)));
  SchemaObject not_ref;
  not_ref.not_schema = SchemaNode::new_ref("#/not", "#/x");
  EXPECT_TRUE(schema_contains_ref(obj("#/n", not_ref)));
}

TEST(SchemaRewritesTest, IntersectAllFoldsLeft) {
  std::vector<GrammarExpr> items;
  items.push_back(GrammarExpr::ref("B"));
  items.push_back(GrammarExpr::ref("C"));
  EXPECT_EQ(intersect_all(GrammarExpr::ref("A"), std::move(items)),
            GrammarExpr::intersect(GrammarExpr::intersect(GrammarExpr::ref("A"), GrammarExpr::ref("B")),
                                   GrammarExpr::ref("C")));
  EXPECT_EQ(intersect_all(GrammarExpr::ref("A"), {}), GrammarExpr::ref("A"));
}

AnyOfBranchProperty prop(std::string name, bool required, std::optional<std::string> key = std::nullopt,
                         JsonType t = JsonType::kString) {
  AnyOfBranchProperty p;
  p.name = name;
  p.node = typed("#/" + name, t);
  p.identity_key = std::move(key);
  p.value = GrammarExpr::ref("V_" + name);
  p.required = required;
  return p;
}

TEST(AnyOfBranchSupportTest, CursorsAdvanceOnlyTogetherAndOverOptionalProperties) {
  std::vector<std::vector<AnyOfBranchProperty>> branches(3);
  branches[0].push_back(prop("a", false));
  branches[0].push_back(prop("k", true));
  branches[1].push_back(prop("k", true));
  branches[2].push_back(prop("r", true));
  branches[2].push_back(prop("k", false));
  const std::vector<PropertyCursor> c01 = {{0, 0}, {1, 0}};
  auto moved = advance_property_cursors(branches, c01, "k");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->first, GrammarExpr::ref("V_k"));
  EXPECT_EQ(moved->second, (std::vector<PropertyCursor>{{0, 2}, {1, 1}}));
  // A single cursor never advances alone.
  EXPECT_FALSE(advance_property_cursors(branches, std::vector<PropertyCursor>{{1, 0}}, "k").has_value());
  // Skipping the required r of branch 2 is refused.
  EXPECT_FALSE(advance_property_cursors(branches, std::vector<PropertyCursor>{{1, 0}, {2, 0}}, "k")
                   .has_value());
  // A cursor at the end of its branch.
  EXPECT_FALSE(advance_property_cursors(branches, std::vector<PropertyCursor>{{1, 1}, {0, 0}}, "k")
                   .has_value());
  // Disagreeing schemas.
  branches[1][0] = prop("k", true, std::nullopt, JsonType::kNumber);
  EXPECT_FALSE(advance_property_cursors(branches, c01, "k").has_value());
  // Equal identity keys agree whatever the nodes.
  branches[0][1].identity_key = "string:\"x\"";
  branches[1][0].identity_key = "string:\"x\"";
  EXPECT_TRUE(advance_property_cursors(branches, c01, "k").has_value());
  EXPECT_THROW(advance_property_cursors(branches, std::vector<PropertyCursor>{{7, 0}, {0, 0}}, "k"),
               base::FatalError);
}

TEST(AnyOfBranchSupportTest, OptionalKeysAndCommonProperty) {
  std::vector<AnyOfBranchProperty> b;
  b.push_back(prop("a", false));
  b.push_back(prop("b", true));
  b.push_back(prop("c", false));
  EXPECT_EQ(optional_keys_until_required(b, 0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(optional_keys_until_required(b, 2), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(optional_keys_until_required(b, 3).empty());
  EXPECT_FALSE(no_required_from(b, 1));
  EXPECT_TRUE(no_required_from(b, 2));
  EXPECT_THROW(no_required_from(b, 4), base::FatalError);

  std::vector<std::vector<AnyOfBranchProperty>> branches;
  EXPECT_FALSE(has_common_property(branches));
  branches.push_back(b);
  EXPECT_TRUE(has_common_property(branches));
  std::vector<AnyOfBranchProperty> other;
  other.push_back(prop("c", true));
  branches.push_back(other);
  EXPECT_TRUE(has_common_property(branches));
  branches[1][0] = prop("c", true, std::nullopt, JsonType::kNull);
  EXPECT_FALSE(has_common_property(branches));
}

TEST(AnyOfBranchSupportTest, InternCursorStateOncePerKey) {
  grammar::ExprNFA nfa = grammar::ExprNFA::create();
  CursorStateTable table;
  std::deque<CursorSetKey> queue;
  const CursorSetKey k1{{{0, 1}, {1, 0}}, 0};
  const CursorSetKey k2{{{0, 1}, {1, 0}}, 1};
  const auto s1 = intern_cursor_state(table, nfa, queue, k1);
  const auto s2 = intern_cursor_state(table, nfa, queue, k2);
  EXPECT_EQ(intern_cursor_state(table, nfa, queue, k1), s1);
  EXPECT_NE(s1, s2);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.front(), k1);
  EXPECT_EQ(nfa.nfa.num_states(), 3u);
}

AnyOfObjectBranch open_branch(std::vector<AnyOfBranchProperty> props) {
  AnyOfObjectBranch b;
  b.properties = std::move(props);
  b.additional_value = GrammarExpr::ref("json_value");
  return b;
}

TEST(AnyOfBranchSupportTest, OpenPartnerBranch) {
  AnyOfBranchProperty str = prop("s", true);
  str.value = GrammarExpr::ref("JSON_STRING");
  AnyOfBranchProperty num = prop("n", true);
  num.value = GrammarExpr::ref("JSON_NUMBER");
  std::vector<AnyOfObjectBranch> branches;
  branches.push_back(open_branch({prop("o", false)}));
  branches.push_back(open_branch({str}));
  EXPECT_EQ(open_anyof_partner_branch(branches, 0), std::optional<std::size_t>(1));
  // The candidate itself has a required property, so it does not qualify.
  EXPECT_EQ(open_anyof_partner_branch(branches, 1), std::nullopt);
  // Two candidates: none.
  branches.push_back(open_branch({str}));
  EXPECT_EQ(open_anyof_partner_branch(branches, 0), std::nullopt);
  // A required value without an outside form is no candidate.
  branches.pop_back();
  branches.push_back(open_branch({num}));
  EXPECT_EQ(open_anyof_partner_branch(branches, 0), std::optional<std::size_t>(1));
}

TEST(AnyOfBranchSupportTest, RecursiveReferences) {
  object_testing::BodyHarness h;
  JsonSchemaLowering& state = h.state();
  // #/a -> object with property p = $ref #/b; #/b -> items $ref #/a.
  SchemaObject a;
  a.object = ObjectKeywords{};
  a.object->properties.push_back(SchemaProperty{"p", SchemaNode::new_ref("#/a/p", "#/b")});
  SchemaObject b;
  b.array = ArrayKeywords{};
  b.array->items = ValueBox<SchemaNode>(SchemaNode::new_ref("#/b/items", "#/a"));
  SchemaObject leaf;
  leaf.type = std::vector<JsonType>{JsonType::kString};
  const SchemaNode node_a = obj("#/a", a);
  const SchemaNode node_b = obj("#/b", b);
  const SchemaNode node_leaf = obj("#/leaf", leaf);
  state.ref_targets["#/a"] = &node_a;
  state.ref_targets["#/b"] = &node_b;
  state.ref_targets["#/leaf"] = &node_leaf;
  std::vector<SchemaNode> alts;
  alts.push_back(SchemaNode::new_ref("#/0", "#/leaf"));
  auto none = anyof_has_recursive_ref(state, alts);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  alts.push_back(SchemaNode::new_ref("#/1", "#/a"));
  auto yes = anyof_has_recursive_ref(state, alts);
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
  alts.push_back(SchemaNode::new_ref("#/2", "#/missing"));
  alts.erase(alts.begin() + 1);
  auto missing = anyof_has_recursive_ref(state, alts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "unsupported or unresolved local $ref #/missing");
  alts.clear();
  alts.push_back(SchemaNode::new_ref("#/3", "other.json#/x"));
  auto remote = anyof_has_recursive_ref(state, alts);
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().message(),
            "only local JSON pointer $ref values are supported, got other.json#/x");
}

TEST(AnyOfBranchSupportTest, IsolatedPayloadNamespaces) {
  object_testing::BodyHarness h;
  SchemaObject arr;
  arr.type = std::vector<JsonType>{JsonType::kArray};
  arr.array = ArrayKeywords{};
  arr.array->min_items = 2;
  const SchemaNode items_node = obj("#/x", arr);
  const SchemaNode true_node = SchemaNode::new_true("#/t");
  const std::vector<const SchemaNode*> items = {&items_node, &true_node};
  auto payload = lower_isolated_payload(h.state(), 0, items);
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  ASSERT_EQ(payload->values.size(), 2u);
  EXPECT_EQ(payload->values[1], GrammarExpr::ref("json_value"));
  bool saw_namespaced = false;
  for (const grammar::NamedRule& r : payload->rules) {
    if (r.name.ends_with("_1000000000")) saw_namespaced = true;
  }
  EXPECT_TRUE(saw_namespaced);
  // The largest namespace whose first name fits is accepted; the next is fatal.
  const std::uint64_t largest = (std::numeric_limits<std::uint64_t>::max() - 1000000000ULL) / 1000000ULL;
  EXPECT_TRUE(lower_isolated_payload(h.state(), largest, {}).has_value());
  EXPECT_THROW((void)lower_isolated_payload(h.state(), largest + 1, {}), base::FatalError);
}

}  // namespace
}  // namespace quorvel::json_schema
