#include "quorvel/json_schema/all_of_distribution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_equality.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

// The allOf branches of the fixture's root.
const std::vector<SchemaNode>& branches(const testing::LoweringFixture& fx) {
  return fx.document->root.object().all_of;
}

TEST(AllOfDistributionTest, PureChoiceBecomesAChoiceOfAllOfs) {
  for (const char* kind : {"anyOf", "oneOf"}) {
    const std::string schema = std::string(R"({"allOf": [{"properties": {"a": {}}}, {")") + kind +
                               R"(": [{"properties": {"b": {}}}, {"properties": {"c": {}}}]}]})";
    auto fx = testing::lowering_fixture(schema);
    ASSERT_TRUE(fx.has_value()) << fx.error().message();
    auto d = distribute_all_of_over_choice(*fx->state, branches(*fx));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    ASSERT_TRUE(d->has_value()) << kind;
    EXPECT_EQ((*d)->from_one_of, std::string(kind) == "oneOf");
    const auto& choice = branches(*fx)[1].object();
    const auto& alts = (*d)->from_one_of ? choice.one_of : choice.any_of;
    ASSERT_EQ((*d)->alternatives.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const SchemaNode& n = (*d)->alternatives[i];
      EXPECT_EQ(n.location, "<distributed-allOf-anyOf>");
      const SchemaObject& o = n.object();
      ASSERT_EQ(o.all_of.size(), 2u);
      EXPECT_TRUE(schema_nodes_structurally_equal(o.all_of[0], branches(*fx)[0]));
      EXPECT_TRUE(schema_nodes_structurally_equal(o.all_of[1], alts[i]));
      EXPECT_TRUE(o.any_of.empty() && o.one_of.empty() && !o.type.has_value());
    }
  }
}

TEST(AllOfDistributionTest, NotApplicableShapes) {
  const std::vector<const char*> schemas = {
      // two choice branches
      R"({"allOf": [{"anyOf": [{"properties": {"a": {}}}]}, {"anyOf": [{"properties": {"b": {}}}]}]})",
      // a string branch
      R"({"allOf": [{"type": "string"}, {"anyOf": [{"properties": {"b": {}}}]}]})",
      // no choice at all
      R"({"allOf": [{"properties": {"a": {}}}, {"properties": {"b": {}}}]})",
      // an alternative that is not object-like
      R"({"allOf": [{"properties": {"a": {}}}, {"anyOf": [{"type": "integer"}]}]})",
  };
  for (const char* schema : schemas) {
    auto fx = testing::lowering_fixture(schema);
    ASSERT_TRUE(fx.has_value()) << schema << ": " << fx.error().message();
    auto d = distribute_all_of_over_choice(*fx->state, branches(*fx));
    ASSERT_TRUE(d.has_value()) << schema;
    EXPECT_FALSE(d->has_value()) << schema;
  }
}

TEST(AllOfDistributionTest, ReferencesAreFollowedAtMostFourHops) {
  auto chain = [](int hops) {
    std::string defs;
    for (int i = 0; i < hops; ++i) {
      defs += "\"d" + std::to_string(i) + "\": {\"$ref\": \"#/$defs/d" + std::to_string(i + 1) + "\"}, ";
    }
    defs += "\"d" + std::to_string(hops) + "\": {\"properties\": {\"x\": {}}}";
    return std::string(R"({"$defs": {)") + defs +
           R"(}, "allOf": [{"properties": {"a": {}}}, {"anyOf": [{"$ref": "#/$defs/d0"}]}]})";
  };
  for (int hops : {3, 4}) {
    auto fx = testing::lowering_fixture(chain(hops));
    ASSERT_TRUE(fx.has_value()) << fx.error().message();
    auto d = distribute_all_of_over_choice(*fx->state, branches(*fx));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->has_value(), hops == 3) << hops;
    if (d->has_value()) {
      // The alternative is the node reached, not the reference.
      const SchemaNode& alt = (*d)->alternatives[0].object().all_of[1];
      EXPECT_TRUE(alt.is_object());
    }
  }
}

TEST(AllOfDistributionTest, MissingDefinitionIsReported) {
  auto fx = testing::lowering_fixture(
      R"({"$defs": {"a": {"properties": {"x": {}}}}, "allOf": [{"properties": {"a": {}}}, {"anyOf": [{"$ref": "#/$defs/a"}]}]})");
  ASSERT_TRUE(fx.has_value()) << fx.error().message();
  std::vector<SchemaNode> all_of = branches(*fx);
  all_of.push_back(SchemaNode::new_ref("#/allOf/2", "#/$defs/missing"));
  auto d = distribute_all_of_over_choice(*fx->state, all_of);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "unsupported or unresolved local $ref #/$defs/missing");
}

TEST(AllOfDistributionTest, ObjectViewsAndCompatibility) {
  auto fx = testing::lowering_fixture(R"({"allOf": [
      {"type": "object", "properties": {"a": {"type": "string"}}},
      {"properties": {"a": {"type": "string"}, "b": {}}},
      {"properties": {"a": {"type": "integer"}}},
      {"type": "object"},
      {"type": "string"},
      {"properties": {"c": {}}, "additionalProperties": false}
  ]})");
  ASSERT_TRUE(fx.has_value()) << fx.error().message();
  const auto& b = branches(*fx);
  ASSERT_TRUE(object_view(b[0]).has_value());
  EXPECT_EQ(object_view(b[0])->object().type, std::vector<JsonType>{JsonType::kObject});
  EXPECT_TRUE(object_view(b[3]).has_value());
  EXPECT_FALSE(object_view(b[4]).has_value());
  EXPECT_TRUE(object_view(SchemaNode::new_true("#")).has_value());
  EXPECT_TRUE(object_views_compatible({b[0], b[1], b[3]}));
  EXPECT_FALSE(object_views_compatible({b[0], b[2]}));      // property a differs
  EXPECT_FALSE(object_views_compatible({b[0], b[5]}));      // additionalProperties differs
  EXPECT_FALSE(object_views_compatible({b[0], b[4]}));      // no view
}

TEST(AllOfDistributionTest, NestedObjectChoiceSplit) {
  auto fx = testing::lowering_fixture(R"({"allOf": [
      {"properties": {"k": {}}, "oneOf": [{"properties": {"a": {}}}, {"properties": {"b": {}}}]},
      {"properties": {"k": {}}, "anyOf": [{}], "oneOf": [{}]},
      {"patternProperties": {"^x": {}}, "anyOf": [{}]}
  ]})");
  ASSERT_TRUE(fx.has_value()) << fx.error().message();
  const auto& b = branches(*fx);
  std::optional<NestedObjectChoice> split = nested_object_choice(b[0]);
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(split->from_one_of);
  EXPECT_EQ(split->sibling.location, "<nested-object-choice-sibling>");
  EXPECT_EQ(split->alternatives.size(), 2u);
  ASSERT_TRUE(split->sibling.object().object.has_value());
  EXPECT_EQ(split->sibling.object().object->properties.size(), 1u);
  EXPECT_TRUE(split->sibling.object().one_of.empty());
  EXPECT_FALSE(nested_object_choice(b[1]).has_value());
  EXPECT_FALSE(nested_object_choice(b[2]).has_value());
}

}  // namespace
}  // namespace quorvel::json_schema
