// anyOf lowering: languages of anyOf schemas (suite cases, tagged unions,
// object shapes), the ordered discriminator's shape checks, chunked payload
// lowering against the one-thread run, and exact error texts.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/base/work_pool.hpp"
#include "quorvel/json_schema/anyof_lowering.hpp"
#include "quorvel/json_schema/anyof_object_body.hpp"
#include "quorvel/json_schema/anyof_subsumption.hpp"
#include "quorvel/json_schema/branch_ref_inlining.hpp"
#include "quorvel/json_schema/open_anyof.hpp"
#include "quorvel/json_schema/closed_anyof.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/ordered_discriminator.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"
#include "quorvel/json_schema/testing/scoped_env.hpp"

namespace quorvel::json_schema {
namespace {

using testing::expect_schema_languages;
using testing::lowering_fixture;
using testing::SchemaCase;
using testing::SchemaLanguage;

std::string tagged_branch(const std::string& tag, const std::string& payload) {
  return R"({"type": "object", "additionalProperties": false, "required": ["kind", "data"],
             "properties": {"kind": {"type": "string", "enum": [")" +
         tag + R"("]}, "data": )" + payload + "}}";
}

std::string any_of_schema(const std::vector<std::string>& branches) {
  std::string s = R"({"anyOf": [)";
  for (std::size_t i = 0; i < branches.size(); ++i) s += (i ? ", " : "") + branches[i];
  return s + "]}";
}

// Whether lowering the root of `schema` pushed a rule whose name starts with `prefix`.
bool lowers_with_rule_prefix(const std::string& schema, std::string_view prefix) {
  auto fx = lowering_fixture(schema);
  EXPECT_TRUE(fx.has_value()) << fx.error().message();
  if (!fx.has_value()) return false;
  auto e = fx->state->lower_expr(fx->document->root);
  EXPECT_TRUE(e.has_value()) << e.error().message();
  for (const grammar::NamedRule& r : fx->state->rules) {
    if (r.name.starts_with(prefix)) return true;
  }
  return false;
}

// ---- Suite cases ---------------------------------------------------------------------

TEST(AnyOfLowering, Draft4SuiteCases) {
  const std::filesystem::path path =
      std::filesystem::path(QUORVEL_JSON_SCHEMA_TEST_FIXTURES) / "anyof_suite_draft4.json";
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = base::parse_json_value(text.str());
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const base::JsonArray* cases = doc->as_object()->find("cases")->as_array();
  ASSERT_NE(cases, nullptr);
  ASSERT_EQ(cases->size(), 2u);
  // SchemaCase holds views: the texts live in `texts`.
  std::deque<std::string> texts;
  auto keep = [&](const base::JsonValue& v) -> std::string_view { return texts.emplace_back(base::to_json_string(v)); };
  std::vector<SchemaCase> rows;
  for (const base::JsonValue& c : *cases) {
    const base::JsonObject& o = *c.as_object();
    SchemaCase row;
    row.schema = keep(*o.find("schema"));
    for (const base::JsonValue& v : *o.find("valid")->as_array()) row.valid.push_back(keep(v));
    for (const base::JsonValue& v : *o.find("invalid")->as_array()) row.invalid.push_back(keep(v));
    rows.push_back(std::move(row));
  }
  expect_schema_languages(rows);
}

// ---- Ordered discriminator -----------------------------------------------------------

TEST(AnyOfLowering, TwoTaggedObjectsSelectPayloadByTag) {
  const std::string schema =
      any_of_schema({tagged_branch("a", R"({"type": "integer"})"), tagged_branch("b", R"({"type": "string"})")});
  EXPECT_TRUE(lowers_with_rule_prefix(schema, "json_anyof_object_body"));
  expect_schema_languages({
      {schema,
       {R"({"kind": "a", "data": 1})", R"({"kind": "b", "data": "x"})"},
       {R"({"kind": "a", "data": "x"})", R"({"kind": "b", "data": 1})", R"({"kind": "c", "data": 1})",
        R"({"kind": "a"})", R"({"data": 1})", R"({"kind": "a", "data": 1, "more": 1})", R"({})", "1",
        // Valid per JSON Schema, but the grammar reads the discriminator first.
        R"({"data": 1, "kind": "a"})"}},
  });
}

TEST(AnyOfLowering, TwelveTaggedObjectsLower) {
  std::vector<std::string> branches;
  for (int i = 0; i < 12; ++i) {
    const std::string payload = i % 2 == 0 ? R"({"type": "integer", "minimum": )" + std::to_string(i) + "}"
                                           : R"({"type": "string", "maxLength": )" + std::to_string(i) + "}";
    branches.push_back(tagged_branch("t" + std::to_string(i), payload));
  }
  const std::string schema = any_of_schema(branches);
  EXPECT_TRUE(lowers_with_rule_prefix(schema, "json_anyof_object_body"));
  expect_schema_languages({
      {schema,
       {R"({"kind": "t0", "data": 0})", R"({"kind": "t4", "data": 4})", R"({"kind": "t10", "data": 99})",
        R"({"kind": "t1", "data": "a"})", R"({"kind": "t11", "data": "abcdefghijk"})"},
       {R"({"kind": "t4", "data": 3})", R"({"kind": "t1", "data": "ab"})", R"({"kind": "t1", "data": 1})",
        R"({"kind": "t12", "data": 0})", R"({"kind": "t0", "data": -1})"}},
  });
}

TEST(AnyOfLowering, ShapesOutsideTheDiscriminatorFallBackToTheChoice) {
  const std::string b = tagged_branch("b", R"({"type": "string"})");
  struct Row {
    std::string what;
    std::string schema;
    std::string valid;
    std::string invalid;
  };
  const std::vector<Row> rows = {
      {"repeated tag",
       any_of_schema({tagged_branch("a", R"({"type": "integer"})"), tagged_branch("a", R"({"type": "string"})")}),
       R"({"kind": "a", "data": "x"})", R"({"kind": "a", "data": null})"},
      {"const tag",
       any_of_schema({R"({"type": "object", "additionalProperties": false, "required": ["kind", "data"],
          "properties": {"kind": {"const": "a"}, "data": {"type": "integer"}}})",
                      b}),
       R"({"kind": "a", "data": 1})", R"({"kind": "a", "data": "x"})"},
      {"tag without type",
       any_of_schema({R"({"type": "object", "additionalProperties": false, "required": ["kind", "data"],
          "properties": {"kind": {"enum": ["a"]}, "data": {"type": "integer"}}})",
                      b}),
       R"({"kind": "a", "data": 1})", R"({"kind": "a", "data": "x"})"},
      {"open object",
       any_of_schema({R"({"type": "object", "required": ["kind", "data"],
          "properties": {"kind": {"type": "string", "enum": ["a"]}, "data": {"type": "integer"}}})",
                      b}),
       R"({"kind": "a", "data": 1})", R"({"kind": "a", "data": "x"})"},
      {"missing required",
       any_of_schema({R"({"type": "object", "additionalProperties": false, "required": ["kind"],
          "properties": {"kind": {"type": "string", "enum": ["a"]}, "data": {"type": "integer"}}})",
                      b}),
       R"({"kind": "a"})", R"({"kind": "a", "data": "x"})"},
      {"different key names",
       any_of_schema({R"({"type": "object", "additionalProperties": false, "required": ["tag", "data"],
          "properties": {"tag": {"type": "string", "enum": ["a"]}, "data": {"type": "integer"}}})",
                      b}),
       R"({"tag": "a", "data": 1})", R"({"kind": "a", "data": 1})"},
      {"one branch", any_of_schema({b}), R"({"kind": "b", "data": "x"})", R"({"kind": "b", "data": 1})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto fx = lowering_fixture(row.schema);
    ASSERT_TRUE(fx.has_value());
    auto e = ordered_discriminator(*fx->state, fx->document->root.object().any_of, nullptr);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_FALSE(e->has_value());
    EXPECT_TRUE(fx->state->rules.size() == lowering_fixture(row.schema)->state->rules.size());  // nothing pushed
    expect_schema_languages({{row.schema, {row.valid}, {row.invalid}}});
  }
}

TEST(AnyOfLowering, DiscriminatedBranchesReportsKeysAndValues) {
  auto fx = lowering_fixture(any_of_schema({tagged_branch("x", "true"), tagged_branch("y", "{}")}));
  ASSERT_TRUE(fx.has_value());
  auto found = discriminated_branches(fx->document->root.object().any_of);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->discriminator_key, "kind");
  EXPECT_EQ(found->payload_key, "data");
  ASSERT_EQ(found->branches.size(), 2u);
  EXPECT_EQ(found->branches[0].value, "x");
  EXPECT_EQ(found->branches[1].value, "y");
  EXPECT_TRUE(found->branches[0].payload->is_true());
}

TEST(AnyOfLowering, SwitchTurnsTheOpenObjectDiscriminatorOff) {
  const std::string schema = R"({"anyOf": [
      {"type": "object", "required": ["kind", "x"], "properties": {"kind": {"type": "string", "enum": ["a"]}, "x": {"type": "integer"}}},
      {"type": "object", "required": ["kind", "x"], "properties": {"kind": {"type": "string", "enum": ["b"]}, "x": {"type": "string"}}}]})";
  {
    testing::ScopedEnv env("QUORVEL_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH", std::string());
    EXPECT_FALSE(lowers_with_rule_prefix(schema, "json_discriminator_anyof_object_body"));
    EXPECT_TRUE(lowers_with_rule_prefix(schema, "json_anyof_object_body"));
    expect_schema_languages({{schema, {R"({"kind": "b", "x": "s", "y": 1})"}, {R"({"kind": "b", "x": 1})"}}});
  }
  EXPECT_TRUE(lowers_with_rule_prefix(schema, "json_discriminator_anyof_object_body"));
}

TEST(AnyOfLowering, ProfileLinesFromThirtyTwoBranches) {
  testing::ScopedEnv env("QUORVEL_PROFILE_COMPILE_SUMMARY", std::string("1"));
  for (int n : {31, 32}) {
    std::vector<std::string> branches;
    for (int i = 0; i < n; ++i) branches.push_back(tagged_branch("k" + std::to_string(i), R"({"type": "null"})"));
    auto fx = lowering_fixture(any_of_schema(branches));
    ASSERT_TRUE(fx.has_value());
    ::testing::internal::CaptureStderr();
    auto e = fx->state->lower_expr(fx->document->root);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e.has_value()) << e.error().message();
    const bool lines = n >= 32;
    EXPECT_EQ(err.find("[quorvel/profile][ordered_discriminator] branches=32 validation_ms=") != std::string::npos, lines)
        << err;
    EXPECT_EQ(err.find("[quorvel/profile][ordered_discriminator_slowest_payloads] payloads=[(") != std::string::npos,
              lines)
        << err;
    EXPECT_EQ(err.find("[quorvel/profile][json_schema_anyof] branches=32 path=direct_ordered_discriminator elapsed_ms=") !=
                  std::string::npos,
              lines)
        << err;
    if (!lines) {
      EXPECT_EQ(err.find("[quorvel/profile]"), std::string::npos) << err;
    }
  }
}

// 70 tagged objects: payloads are lowered in four chunks; with a pool of four
// threads and without one the rules (names included) and the expression are
// the same.
std::vector<std::string> many_branches(bool with_ref) {
  std::vector<std::string> branches;
  for (int i = 0; i < 70; ++i) {
    std::string payload = R"({"type": "object", "properties": {"n": {"type": "integer", "minimum": )" +
                          std::to_string(i) + R"(}, "s": {"type": "string", "maxLength": )" +
                          std::to_string(i % 7 + 1) + "}}}";
    if (with_ref && i == 33) payload = R"({"$ref": "#/definitions/p"})";
    branches.push_back(tagged_branch("v" + std::to_string(i), payload));
  }
  return branches;
}

struct Lowered {
  grammar::GrammarExpr expr;
  std::vector<grammar::NamedRule> rules;
};

Lowered lower_discriminator(const std::string& schema, base::WorkPool* pool) {
  auto fx = lowering_fixture(schema);
  EXPECT_TRUE(fx.has_value()) << fx.error().message();
  auto e = ordered_discriminator(*fx->state, fx->document->root.object().any_of, pool);
  EXPECT_TRUE(e.has_value()) << e.error().message();
  EXPECT_TRUE(e->has_value());
  return Lowered{**e, fx->state->rules};
}

TEST(AnyOfLowering, ChunkedPayloadsMatchOneThreadRun) {
  std::unique_ptr<base::WorkPool> pool = base::WorkPool::create("anyof-test", 4);
  ASSERT_NE(pool, nullptr);
  const std::string schema = any_of_schema(many_branches(false));
  const Lowered parallel = lower_discriminator(schema, pool.get());
  const Lowered serial = lower_discriminator(schema, nullptr);
  EXPECT_EQ(parallel.expr, serial.expr);
  EXPECT_EQ(parallel.rules, serial.rules);
  // The chunks used their own name spaces (names from one billion on).
  bool chunk_name = false;
  for (const grammar::NamedRule& r : serial.rules) chunk_name = chunk_name || r.name.find("10000") != std::string::npos;
  EXPECT_TRUE(chunk_name);
  // Repeated runs give the same rules.
  EXPECT_EQ(lower_discriminator(schema, pool.get()).rules, parallel.rules);
}

TEST(AnyOfLowering, PayloadWithReferenceIsLoweredInPlace) {
  std::string schema = any_of_schema(many_branches(true));
  schema.insert(1, R"("definitions": {"p": {"type": "boolean"}}, )");
  const Lowered lowered = lower_discriminator(schema, nullptr);
  for (const grammar::NamedRule& r : lowered.rules) EXPECT_EQ(r.name.find("1000000"), std::string::npos) << r.name;
}

TEST(AnyOfLowering, ManyTaggedObjectsLanguage) {
  std::string schema = any_of_schema(many_branches(true));
  schema.insert(1, R"("definitions": {"p": {"type": "boolean"}}, )");
  expect_schema_languages({
      {schema,
       {R"({"kind": "v0", "data": {"n": 0}})", R"({"kind": "v69", "data": {"n": 70, "s": "abcdefg"}})",
        R"({"kind": "v33", "data": true})", R"({"kind": "v5", "data": {}})"},
       {R"({"kind": "v69", "data": {"n": 68}})", R"({"kind": "v7", "data": {"s": "ab"}})",
        R"({"kind": "v33", "data": {}})", R"({"kind": "v70", "data": {}})"}},
  });
}

// ---- Object shapes -------------------------------------------------------------------

TEST(AnyOfLowering, ObjectShapes) {
  expect_schema_languages({
      // A branch allowing every object makes the union json_object.
      {R"({"type": "object", "anyOf": [{"type": "object"}, {"properties": {"a": {"type": "integer"}}}]})",
       {R"({"a": "x"})", R"({})", R"({"b": [1]})"},
       {"1", "\"x\""}},
      // Each branch requires one sibling property: at least one must be present.
      {R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
           "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
       {R"({"a": 1})", R"({"b": "x"})", R"({"a": 1, "b": "x"})"},
       {R"({})", R"({"a": "x"})", R"({"b": 1})", "1"}},
      // One object branch merged with the sibling keywords (the branch's
      // properties first). {"a": 1, "b": "x"} is valid too, but outside the
      // one member order the grammar reads.
      {R"({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"],
           "anyOf": [{"type": "object", "properties": {"b": {"type": "string"}}, "required": ["b"]}]})",
       {R"({"b": "x", "a": 1})"},
       {R"({"a": 1})", R"({"b": "x"})", R"({"b": 2, "a": 1})", R"({"a": 1, "b": "x"})"}},
      // Object branches with required properties.
      {R"({"anyOf": [{"properties": {"bar": {"type": "integer"}}, "required": ["bar"]},
                     {"properties": {"foo": {"type": "string"}}, "required": ["foo"]}]})",
       {R"({"bar": 2})", R"({"foo": "baz"})", R"({"bar": 2, "foo": "baz"})"},
       {R"({"foo": 2, "bar": "quux"})", R"({})"}},
      // Closed objects next to a string branch.
      {R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "integer"}}, "additionalProperties": false},
                     {"type": "object", "properties": {"b": {"type": "null"}}, "additionalProperties": false},
                     {"type": "string"}]})",
       {R"({"a": 1})", R"({"b": null})", R"({})", R"("s")"},
       {R"({"a": null})", R"({"c": 1})", R"({"a": 1, "b": null})", "1"}},
  });
}

TEST(AnyOfLowering, PropertyOnlyBranchesKeepTheirUnion) {
  // Branches that only declare properties, none shared by all, are not
  // relaxed to any object: {"a": "x", "b": 1} passes neither branch. The
  // branches are untyped, so non-objects pass both.
  const std::string schema =
      R"({"anyOf": [{"properties": {"a": {"type": "integer"}}}, {"properties": {"b": {"type": "string"}}}]})";
  expect_schema_languages({{schema, {R"({"a": 1})", R"({"b": "x"})", R"({"a": "x"})", "1"},
                            {R"({"a": "x", "b": 1})"}}});
  auto fx = lowering_fixture(schema);
  ASSERT_TRUE(fx.has_value());
  EXPECT_TRUE(open_objects_relaxable(fx->document->root.object().any_of));
  // A name every branch declares, or a required name, keeps the branches.
  for (const char* other : {R"({"anyOf": [{"properties": {"a": {}}}, {"properties": {"a": {}, "b": {}}}]})",
                            R"({"anyOf": [{"properties": {"a": {}}, "required": ["a"]}, {"properties": {"b": {}}}]})",
                            R"({"anyOf": [{"properties": {"a": {}}}]})"}) {
    auto f = lowering_fixture(other);
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(open_objects_relaxable(f->document->root.object().any_of)) << other;
  }
}

TEST(AnyOfLowering, SameSchemaSameRules) {
  const std::string schema = R"({"anyOf": [{"type": "integer", "minimum": 3}, {"type": "string", "pattern": "^a+$"},
                                           {"type": "array", "items": {"type": "boolean"}}]})";
  auto a = lowering_fixture(schema);
  auto b = lowering_fixture(schema);
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto ea = a->state->lower_expr(a->document->root);
  auto eb = b->state->lower_expr(b->document->root);
  ASSERT_TRUE(ea.has_value() && eb.has_value());
  EXPECT_EQ(*ea, *eb);
  EXPECT_EQ(a->state->rules, b->state->rules);
}

// ---- Closed objects ------------------------------------------------------------------

TEST(AnyOfLowering, ClosedObjectVariantsShareOneBody) {
  const std::string merged = R"({"anyOf": [
      {"type": "object", "additionalProperties": false, "required": ["a"],
       "properties": {"a": {"type": "integer"}, "b": {"type": "string"}}},
      {"type": "object", "additionalProperties": false, "required": ["a", "c"],
       "properties": {"a": {"type": "integer"}, "c": {"type": "boolean"}}}]})";
  EXPECT_TRUE(lowers_with_rule_prefix(merged, "json_anyof_object_body"));
  const std::string disjoint = R"({"anyOf": [
      {"type": "object", "additionalProperties": false, "properties": {"x": {"type": "integer"}}},
      {"type": "object", "additionalProperties": false, "required": ["y"], "properties": {"y": {"type": "string"}}}]})";
  EXPECT_TRUE(lowers_with_rule_prefix(disjoint, "json_anyof_object_body"));
  // Without a type keyword the branches also admit every non-object value.
  const std::string untyped = R"({"anyOf": [
      {"additionalProperties": false, "properties": {"x": {"type": "integer"}}},
      {"additionalProperties": false, "required": ["y"], "properties": {"y": {"type": "string"}}}]})";
  // The node's own type object keeps the union to objects.
  const std::string objects_only = R"({"type": "object", "anyOf": [
      {"additionalProperties": false, "properties": {"x": {"type": "integer"}}},
      {"additionalProperties": false, "required": ["y"], "properties": {"y": {"type": "string"}}}]})";
  // A property schema that is only an allOf is merged first.
  const std::string bare_all_of = R"({"anyOf": [
      {"type": "object", "additionalProperties": false, "required": ["p"],
       "properties": {"p": {"allOf": [{"type": "object", "properties": {"q": {"type": "integer"}}},
                                      {"type": "object", "required": ["q"]}]}}},
      {"type": "object", "additionalProperties": false, "required": ["r"], "properties": {"r": {"type": "null"}}}]})";
  expect_schema_languages({
      {merged,
       {R"({"a": 1})", R"({"a": 1, "b": "x"})", R"({"a": 1, "c": true})"},
       {R"({})", R"({"b": "x"})", R"({"a": 1, "b": "x", "c": true})", R"({"a": "x"})", R"({"a": 1, "d": 1})",
        R"({"c": true})", R"("a")"}},
      {disjoint,
       {R"({})", R"({"x": 1})", R"({"y": "s"})"},
       {R"({"x": 1, "y": "s"})", R"({"y": 1})", R"({"z": 1})", "1"}},
      {untyped, {R"({"x": 1})", R"({"y": "s"})", R"({})", "1", R"("s")", "[1]", "null", "true"}, {R"({"y": 1})"}},
      {objects_only, {R"({"x": 1})", R"({"y": "s"})", R"({})"}, {"1", R"("s")", "[1]", R"({"y": 1})"}},
      {bare_all_of, {R"({"p": {"q": 1}})", R"({"r": null})"}, {R"({"p": {}})", R"({"p": {"q": "x"}})", R"({})"}},
  });
}

// Random unions of closed objects against a direct model of the union.
// Every variant declares its properties in name order and instances list
// their members in name order, the one order the grammar reads.
TEST(AnyOfLowering, ClosedObjectUnionsMatchTheModel) {
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  const std::vector<std::pair<std::string, std::string>> types = {
      {R"({"type": "integer"})", "integer"}, {R"({"type": "string"})", "string"}, {R"({})", "any"}};
  const std::vector<std::pair<std::string, std::string>> values = {{"1", "integer"}, {"\"s\"", "string"}};
  std::mt19937 rng(20261218);
  for (int round = 0; round < 12; ++round) {
    struct Prop {
      std::string name;
      std::string type;
      bool required;
    };
    const int variant_count = 2 + static_cast<int>(rng() % 3);
    std::vector<std::vector<Prop>> variants(variant_count);
    std::string schema = R"({"anyOf": [)";
    for (int v = 0; v < variant_count; ++v) {
      std::string props;
      std::string required;
      for (const std::string& name : names) {
        if (rng() % 2 != 0) continue;
        // Shared schemas make the merged construction likely.
        const auto& t = types[(rng() % 4 == 0) ? rng() % types.size() : 0];
        const bool req = rng() % 3 == 0;
        variants[v].push_back(Prop{name, t.second, req});
        props += (props.empty() ? "" : ", ") + ("\"" + name + "\": " + t.first);
        if (req) required += (required.empty() ? "\"" : ", \"") + name + "\"";
      }
      schema += (v ? ", " : "") + std::string(R"({"type": "object", "additionalProperties": false, "properties": {)") +
                props + "}" + (required.empty() ? "" : ", \"required\": [" + required + "]") + "}";
    }
    schema += "]}";
    SCOPED_TRACE(schema);
    auto lang = SchemaLanguage::compile(schema);
    ASSERT_TRUE(lang.has_value()) << lang.error().message();
    // Every object over the names with members in name order and one of two values each.
    for (int mask = 0; mask < 16; ++mask) {
      for (int value_bits = 0; value_bits < 16; ++value_bits) {
        if ((value_bits & ~mask) != 0) continue;
        std::string instance = "{";
        std::vector<std::pair<std::string, std::string>> members;  // name, value type
        for (int i = 0; i < 4; ++i) {
          if ((mask >> i & 1) == 0) continue;
          const auto& val = values[value_bits >> i & 1];
          instance += (members.empty() ? "\"" : ", \"") + names[i] + "\": " + val.first;
          members.emplace_back(names[i], val.second);
        }
        instance += "}";
        bool model = false;
        for (const auto& variant : variants) {
          bool ok = true;
          for (const auto& [name, type] : members) {
            auto it = std::find_if(variant.begin(), variant.end(), [&](const Prop& p) { return p.name == name; });
            ok = ok && it != variant.end() && (it->type == "any" || it->type == type);
          }
          for (const Prop& p : variant) {
            const bool present = std::any_of(members.begin(), members.end(),
                                             [&](const auto& m) { return m.first == p.name; });
            ok = ok && (!p.required || present);
          }
          model = model || ok;
        }
        EXPECT_EQ(lang->accepts(instance), model) << instance;
      }
    }
  }
}

// Random unions of open objects against a model of the union in the
// grammar's member order: a variant reads its declared members (in name
// order) before any additional member. `check` decides what is compared.
enum class UnionCheck { kSound, kExact };

void check_open_object_unions(UnionCheck check) {
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  const std::vector<std::pair<std::string, std::string>> types = {
      {R"({"type": "integer"})", "integer"}, {R"({"type": "string"})", "string"}, {R"({})", "any"}};
  const std::vector<std::pair<std::string, std::string>> values = {{"1", "integer"}, {"\"s\"", "string"}};
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    struct Prop {
      std::string name;
      std::string type;
      bool required;
    };
    const int variant_count = 2 + static_cast<int>(rng() % 3);
    std::vector<std::vector<Prop>> variants(variant_count);
    std::string schema = R"({"anyOf": [)";
    for (int v = 0; v < variant_count; ++v) {
      std::string props;
      std::string required;
      for (const std::string& name : names) {
        if (rng() % 2 != 0) continue;
        // Shared schemas make the merged construction likely.
        const auto& t = types[(rng() % 4 == 0) ? rng() % types.size() : 0];
        const bool req = rng() % 3 == 0;
        variants[v].push_back(Prop{name, t.second, req});
        props += (props.empty() ? "" : ", ") + ("\"" + name + "\": " + t.first);
        if (req) required += (required.empty() ? "\"" : ", \"") + name + "\"";
      }
      schema += (v ? ", " : "") + std::string(R"({"type": "object", "properties": {)") +
                props + "}" + (required.empty() ? "" : ", \"required\": [" + required + "]") + "}";
    }
    schema += "]}";
    SCOPED_TRACE(schema);
    auto lang = SchemaLanguage::compile(schema);
    ASSERT_TRUE(lang.has_value()) << lang.error().message();
    // Every object over the names with members in name order and one of two values each.
    for (int mask = 0; mask < 16; ++mask) {
      for (int value_bits = 0; value_bits < 16; ++value_bits) {
        if ((value_bits & ~mask) != 0) continue;
        std::string instance = "{";
        std::vector<std::pair<std::string, std::string>> members;  // name, value type
        for (int i = 0; i < 4; ++i) {
          if ((mask >> i & 1) == 0) continue;
          const auto& val = values[value_bits >> i & 1];
          instance += (members.empty() ? "\"" : ", \"") + names[i] + "\": " + val.first;
          members.emplace_back(names[i], val.second);
        }
        instance += "}";
        bool model = false;
        for (const auto& variant : variants) {
          bool ok = true;
          bool additional_seen = false;
          for (const auto& [name, type] : members) {
            auto it = std::find_if(variant.begin(), variant.end(), [&](const Prop& p) { return p.name == name; });
            if (it == variant.end()) {
              additional_seen = true;
              continue;
            }
            ok = ok && !additional_seen && (it->type == "any" || it->type == type);
          }
          for (const Prop& p : variant) {
            const bool present = std::any_of(members.begin(), members.end(),
                                             [&](const auto& m) { return m.first == p.name; });
            ok = ok && (!p.required || present);
          }
          model = model || ok;
        }
        if (check == UnionCheck::kExact) {
          EXPECT_EQ(lang->accepts(instance), model) << instance;
        } else if (!model) {
          EXPECT_FALSE(lang->accepts(instance)) << instance;
        }
      }
    }
  }
}

// The grammar never accepts an object that no branch accepts.
TEST(AnyOfLowering, OpenObjectUnionsAreSound) { check_open_object_unions(UnionCheck::kSound); }

// Known gap, kept visible: unions that mix required members still refuse
// some objects a branch accepts (e.g. {"a": 1, "c": 1} against branches
// with required "c" and with required "a" and "c"). Enable once the open
// object body pairs such branches.
TEST(AnyOfLowering, DISABLED_OpenObjectUnionsMatchTheModel) {
  check_open_object_unions(UnionCheck::kExact);
}

TEST(AnyOfLowering, ClosedAnyOfNotApplicableShapes) {
  struct Row {
    const char* what;
    const char* schema;
  };
  const std::vector<Row> rows = {
      {"open branch", R"({"anyOf": [{"type": "object", "properties": {"x": {}}},
                                    {"type": "object", "additionalProperties": false}]})"},
      {"undeclared required", R"({"anyOf": [{"type": "object", "additionalProperties": false, "required": ["z"]},
                                            {"type": "object", "additionalProperties": false}]})"},
      {"pattern properties", R"({"anyOf": [{"type": "object", "additionalProperties": false,
                                            "patternProperties": {"^a": {}}},
                                           {"type": "object", "additionalProperties": false}]})"},
      {"one branch", R"({"anyOf": [{"type": "object", "additionalProperties": false}]})"},
      {"string branch", R"({"anyOf": [{"type": "object", "additionalProperties": false}, {"type": "string"}]})"},
  };
  for (const Row& row : rows) {
    auto fx = lowering_fixture(row.schema);
    ASSERT_TRUE(fx.has_value()) << row.what;
    auto e = json_schema_closed_anyof(*fx->state, fx->document->root.object().any_of, false);
    ASSERT_TRUE(e.has_value()) << row.what << ": " << e.error().message();
    EXPECT_FALSE(e->has_value()) << row.what;
  }
}

TEST(AnyOfLowering, ObjectBodyBudgetIsACompilationError) {
  auto fx = lowering_fixture("{}");
  ASSERT_TRUE(fx.has_value());
  std::vector<AnyOfVariant> variants(2);
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < 3; ++i) {
      const std::string name = "p" + std::to_string(v) + std::to_string(i);
      variants[v].push_back(VariantProperty{name, literal_expr(name), std::nullopt, symbol_expr("JSON_NULL"), false});
    }
  }
  // Three optional properties make 3 + 2 + 1 member paths per variant.
  auto fails = anyof_object_body(*fx->state, variants, false, 11);
  ASSERT_FALSE(fails.has_value());
  EXPECT_EQ(fails.error().message(), "anyOf object body needs more than 11 member transitions");
  EXPECT_EQ(fails.error().kind(), base::ErrorKind::kCompilation);
  auto fits = anyof_object_body(*fx->state, variants, false, 12);
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_TRUE(fits->has_value());
  EXPECT_EQ(anyof_body_budget_message(1048576), "anyOf object body needs more than 1048576 member transitions");
}

TEST(AnyOfLowering, VariantPropertyEquality) {
  const VariantProperty a{"k", literal_expr("1"), std::string("string:\"x\""), literal_expr("1"), true};
  VariantProperty b = a;
  b.pair = literal_expr("2");
  EXPECT_TRUE(variant_properties_equal(a, b));  // literals decide
  b.literal.reset();
  EXPECT_FALSE(variant_properties_equal(a, b));  // pairs decide
  b.pair = a.pair;
  EXPECT_TRUE(variant_properties_equal(a, b));
  VariantProperty c = a;
  c.literal = "string:\"y\"";
  EXPECT_FALSE(variant_properties_equal(a, c));
  EXPECT_TRUE(variants_share_property({{a}, {b}}));
  EXPECT_FALSE(variants_share_property({{a}, {c}}));
  EXPECT_FALSE(variants_share_property({}));
}

// ---- Key-level idioms ----------------------------------------------------------------

TEST(AnyOfLowering, ExclusivePropertyPair) {
  const std::string schema = R"({"anyOf": [
      {"properties": {"a": {"type": "integer"}}, "not": {"required": ["b"]}},
      {"properties": {"b": {"type": "string"}}, "not": {"required": ["a"]}}]})";
  auto fx = lowering_fixture(schema);
  ASSERT_TRUE(fx.has_value());
  auto pair = mutually_exclusive_property_pair(fx->document->root.object());
  ASSERT_TRUE(pair.has_value());
  ASSERT_EQ(pair->first.properties.size(), 2u);
  EXPECT_EQ(pair->first.properties[0].name, "a");
  EXPECT_EQ(pair->second, (std::set<std::string>{"a", "b"}));
  expect_schema_languages({{schema,
                            {R"({})", R"({"a": 1})", R"({"b": "s"})", R"({"a": 1, "c": null})"},
                            {R"({"a": 1, "b": "s"})", R"({"a": "s"})", R"({"b": 1})"}}});
  for (const char* other : {
           // The second branch forbids c instead of a.
           R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                         {"properties": {"b": {}}, "not": {"required": ["c"]}}]})",
           // A branch forbidding its own property.
           R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["a"]}},
                         {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
           R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                         {"properties": {"b": {}}, "not": {"required": ["a"]}}, {}]})"}) {
    auto f = lowering_fixture(other);
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(mutually_exclusive_property_pair(f->document->root.object()).has_value()) << other;
  }
}

TEST(AnyOfLowering, ClosedObjectsWithExclusiveKeys) {
  struct Row {
    const char* schema;
    std::optional<std::set<std::string>> exclusive;
    bool every = false;
  };
  const std::vector<Row> rows = {
      {R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "integer"}, "x": {}}, "additionalProperties": false},
                     {"type": "object", "properties": {"a": {"type": "integer"}, "y": {}}, "additionalProperties": false}]})",
       std::set<std::string>{"x", "y"}, true},
      {R"({"anyOf": [{"type": "object", "properties": {"a": {}}, "additionalProperties": false},
                     {"type": "object", "properties": {"a": {}, "y": {}}, "additionalProperties": false}]})",
       std::set<std::string>{"y"}, false},
      {R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "integer"}, "x": {}}, "additionalProperties": false},
                     {"type": "object", "properties": {"a": {"type": "string"}, "y": {}}, "additionalProperties": false}]})",
       std::nullopt},
      {R"({"anyOf": [{"type": "object", "properties": {"a": {}, "x": {}, "z": {}}, "additionalProperties": false},
                     {"type": "object", "properties": {"a": {}, "y": {}}, "additionalProperties": false}]})",
       std::nullopt},
      {R"({"anyOf": [{"type": "object", "properties": {"a": {}, "x": {}}, "additionalProperties": false},
                     {"type": "object", "properties": {"b": {}, "x": {}}, "additionalProperties": false}]})",
       std::set<std::string>{"a", "b"}, true},
      // Two branches with the same own property.
      {R"({"anyOf": [{"type": "object", "properties": {"a": {}, "x": {}}, "additionalProperties": false},
                     {"type": "object", "properties": {"a": {}, "x": {}, "y": {}}, "additionalProperties": false},
                     {"type": "object", "properties": {"a": {}, "y": {}}, "additionalProperties": false}]})",
       std::nullopt},
  };
  for (const Row& row : rows) {
    auto fx = lowering_fixture(row.schema);
    ASSERT_TRUE(fx.has_value());
    auto r = closed_objects_with_exclusive_keys(fx->document->root.object());
    ASSERT_EQ(r.has_value(), row.exclusive.has_value()) << row.schema;
    if (!r.has_value()) continue;
    EXPECT_EQ(r->exclusive, *row.exclusive);
    EXPECT_EQ(r->every_branch_exclusive, row.every);
    EXPECT_TRUE(r->keywords.additional_properties.is_forbidden());
  }
  // The union reads {"a": 1} too: no branch requires its own property.
  expect_schema_languages({{rows[0].schema,
                            {R"({})", R"({"a": 1})", R"({"a": 1, "x": null})", R"({"a": 1, "y": [1]})"},
                            {R"({"a": 1, "x": 1, "y": 2})", R"({"a": "s"})", R"({"z": 1})"}}});
}

// ---- Open objects --------------------------------------------------------------------

TEST(AnyOfLowering, OpenTaggedObjects) {
  const std::string schema = R"({"anyOf": [
      {"type": "object", "required": ["kind", "x"], "properties": {"kind": {"type": "string", "enum": ["a"]}, "x": {"type": "integer"}}},
      {"type": "object", "required": ["kind", "x"], "properties": {"kind": {"type": "string", "enum": ["b"]}, "x": {"type": "string"}}}]})";
  EXPECT_TRUE(lowers_with_rule_prefix(schema, "json_discriminator_anyof_object_body"));
  expect_schema_languages({
      {schema,
       {R"({"kind": "a", "x": 1})", R"({"kind": "b", "x": "s"})", R"({"kind": "a", "x": 1, "extra": [true]})"},
       {R"({"kind": "a", "x": "s"})", R"({"kind": "c", "x": 1})", R"({"kind": "a"})", "1",
        // Valid per JSON Schema, but the grammar reads the declared members first, in order.
        R"({"x": 1, "kind": "a"})"}},
  });
}

TEST(AnyOfLowering, OpenObjectsMergedBody) {
  const std::string schema = R"({"anyOf": [
      {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
      {"type": "object", "properties": {"b": {"type": "string"}}, "patternProperties": {"^x": {"type": "boolean"}}}]})";
  EXPECT_TRUE(lowers_with_rule_prefix(schema, "json_anyof_object_body"));
  expect_schema_languages({
      {schema,
       {R"({"a": 1})", R"({"a": 1, "z": null})", R"({"b": "s", "xy": true})", R"({"xy": true})", R"({})",
        R"({"b": "s", "q": 1})", R"({"a": "s"})", R"({"b": "s", "xy": false, "q": [1]})"},
       {R"({"b": 1, "a": "s"})", R"({"xy": 1})", R"({"b": "s", "q": 1, "xy": true})", "1", "[]"}},
      // Without a type keyword the branches also admit every non-object value.
      {R"({"anyOf": [{"properties": {"bar": {"type": "integer"}}, "required": ["bar"]},
                     {"properties": {"foo": {"type": "string"}}, "required": ["foo"]}]})",
       {R"({"bar": 2})", R"({"foo": "baz"})", R"({"bar": 2, "foo": "baz"})", R"({"foo": "baz", "bar": 2})", "1",
        R"("s")", "null"},
       {R"({"foo": 2, "bar": "quux"})", R"({})"}},
  });
}

TEST(AnyOfLowering, OpenBranchSummary) {
  auto fx = lowering_fixture(R"({"anyOf": [
      {"properties": {"a": {"type": "integer"}, "xb": {}}, "required": ["a", "c"], "additionalProperties": false,
       "patternProperties": {"^x": {"type": "null"}}},
      true,
      {"type": "string"}]})");
  ASSERT_TRUE(fx.has_value());
  const auto& branches = fx->document->root.object().any_of;
  std::set<std::string> followed;
  auto summary = collect_open_anyof_branch(*fx->state, branches[0], 0, followed);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  ASSERT_TRUE(summary->has_value());
  const AnyOfObjectBranch& b = **summary;
  EXPECT_TRUE(b.implicit_type);
  ASSERT_EQ(b.properties.size(), 3u);
  EXPECT_EQ(b.properties[2].name, "c");  // materialised required name
  EXPECT_EQ(b.properties[2].node.location, "<required:c:unsatisfiable>");
  EXPECT_TRUE(b.properties[0].required);
  EXPECT_FALSE(b.properties[1].required);
  EXPECT_FALSE(b.properties[1].identity_key.has_value());  // merged with the pattern schema
  EXPECT_EQ(b.pattern_texts, std::vector<std::string>{"^x"});
  EXPECT_FALSE(b.additional_value.has_value());
  EXPECT_TRUE(followed.empty());
  for (std::size_t i : {1u, 2u}) {
    auto none = collect_open_anyof_branch(*fx->state, branches[i], 0, followed);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value()) << i;
  }
  auto one = json_schema_open_anyof(*fx->state, branches, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->has_value());
}

// ---- Reference inlining -----------------------------------------------------------------

TEST(AnyOfLowering, ReferenceBranchesAreInlined) {
  auto fx = lowering_fixture(R"({"definitions": {
      "obj": {"type": "object", "properties": {"a": {"type": "integer"}}},
      "single": {"properties": {"p": {"type": "integer"}}, "anyOf": [{"type": "object", "required": ["p"]}]},
      "rec": {"type": "object", "properties": {"child": {"$ref": "#/definitions/rec"}}}}})");
  ASSERT_TRUE(fx.has_value());
  auto obj = inline_branch_refs(*fx->state, SchemaNode::new_ref("#/x", "#/definitions/obj"));
  ASSERT_TRUE(obj.has_value()) << obj.error().message();
  EXPECT_EQ(obj->location, "#/definitions/obj");
  EXPECT_TRUE(obj->is_object());
  auto single = inline_branch_refs(*fx->state, SchemaNode::new_ref("#/x", "#/definitions/single"));
  ASSERT_TRUE(single.has_value()) << single.error().message();
  ASSERT_TRUE(single->is_object());
  EXPECT_TRUE(single->object().any_of.empty());
  ASSERT_TRUE(single->object().object.has_value());
  EXPECT_TRUE(single->object().object->required.contains("p"));
  EXPECT_EQ(single->object().type, std::vector<JsonType>{JsonType::kObject});
  auto rec = inline_branch_refs(*fx->state, SchemaNode::new_ref("#/x", "#/definitions/rec"));
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->is_ref());
  auto bad = inline_branch_refs(*fx->state, SchemaNode::new_ref("#/x", "http://example.com/s"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), validate_local_ref("http://example.com/s").error().message());
  EXPECT_TRUE(inline_branch_refs(*fx->state, SchemaNode::new_true("#/t"))->is_true());
}

TEST(AnyOfLowering, MutuallyReferringAllOfTargetsHitTheNestingLimit) {
  auto fx = lowering_fixture(R"({"definitions": {
      "a": {"allOf": [{"$ref": "#/definitions/b"}], "anyOf": [{"type": "object"}, {"type": "null"}]},
      "b": {"allOf": [{"$ref": "#/definitions/a"}], "anyOf": [{"type": "object"}, {"type": "null"}]}}})");
  ASSERT_TRUE(fx.has_value());
  auto r = inline_branch_refs(*fx->state, SchemaNode::new_ref("#/x", "#/definitions/a"));
  // Either a finite answer or the nesting error; never unbounded recursion.
  if (!r.has_value()) {
    EXPECT_EQ(r.error().message(), "schema nesting exceeds 256 levels");
  }
}

TEST(AnyOfLowering, ReferencedClosedObjectsShareOneBody) {
  const std::string schema = R"({"definitions": {
      "A": {"type": "object", "additionalProperties": false, "required": ["t"],
            "properties": {"t": {"type": "integer"}, "u": {"type": "null"}}},
      "B": {"type": "object", "additionalProperties": false, "required": ["t", "v"],
            "properties": {"t": {"type": "integer"}, "v": {"type": "boolean"}}}},
      "anyOf": [{"$ref": "#/definitions/A"}, {"$ref": "#/definitions/B"}]})";
  EXPECT_TRUE(lowers_with_rule_prefix(schema, "json_anyof_object_body"));
  expect_schema_languages({{schema,
                            {R"({"t": 1})", R"({"t": 1, "u": null})", R"({"t": 1, "v": true})"},
                            {R"({"t": 1, "u": null, "v": true})", R"({})", R"({"v": true})", "1"}}});
}

// ---- Subsumption --------------------------------------------------------------------------

std::vector<std::size_t> kept_indices(const std::string& schema) {
  auto fx = lowering_fixture(schema);
  EXPECT_TRUE(fx.has_value());
  const auto& branches = fx->document->root.object().any_of;
  auto kept = json_schema_anyof_subsumption(*fx->state, branches);
  EXPECT_TRUE(kept.has_value()) << kept.error().message();
  std::vector<std::size_t> out;
  for (const SchemaNode& k : *kept) {
    for (std::size_t i = 0; i < branches.size(); ++i) {
      if (branches[i].location == k.location) out.push_back(i);
    }
  }
  return out;
}

TEST(AnyOfLowering, SubsumptionTable) {
  struct Row {
    const char* what;
    const char* schema;
    std::vector<std::size_t> kept;
  };
  const std::vector<Row> rows = {
      {"string covers its const",
       R"({"anyOf": [{"properties": {"a": {"type": "string"}}},
                     {"properties": {"a": {"const": "x"}}, "required": ["a"]}]})",
       {0}},
      {"identical branches", R"({"anyOf": [{"properties": {"a": {}}}, {"properties": {"a": {}}}]})", {0}},
      {"closed never covers",
       R"({"anyOf": [{"properties": {"a": {}}, "additionalProperties": false}, {"properties": {"a": {}}}]})",
       {1}},
      {"non-object branches stay", R"({"anyOf": [true, {"type": "string"}, {"properties": {"a": {}}}]})", {0, 1, 2}},
      {"dependencies are not covered",
       R"({"anyOf": [{"properties": {"a": {}}, "dependencies": {"a": ["b"]}}, {"properties": {"a": {}}, "required": ["a"]}]})",
       {0, 1}},
      {"pattern failing const stays",
       R"({"anyOf": [{"properties": {"a": {"type": "string", "pattern": "^y"}}},
                     {"properties": {"a": {"const": "x"}}, "required": ["a"]}]})",
       {0, 1}},
      {"fewer required covers more",
       R"({"anyOf": [{"properties": {"a": {}, "b": {}}, "required": ["a", "b"]},
                     {"properties": {"a": {}}, "required": ["a"]}]})",
       {1}},
  };
  for (const Row& row : rows) EXPECT_EQ(kept_indices(row.schema), row.kept) << row.what;
}

TEST(AnyOfLowering, SubsumptionReferenceErrorStopsThePass) {
  auto fx = lowering_fixture(R"({"anyOf": [{"$ref": "#/definitions/none"}, {"properties": {"a": {}}}]})");
  ASSERT_TRUE(fx.has_value());
  auto kept = json_schema_anyof_subsumption(*fx->state, fx->document->root.object().any_of);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().message(), "unsupported or unresolved local $ref #/definitions/none");
}

// ---- Errors --------------------------------------------------------------------------

TEST(AnyOfLowering, RecursiveAdditionalPropertiesAnyOfFails) {
  EXPECT_EQ(testing::schema_import_error(
                R"({"type": "object", "additionalProperties": {"anyOf": [{"$ref": "#"}, {"type": "null"}]}})"),
            "#/additionalProperties: recursive additionalProperties anyOf schemas are unsupported");
  // A reference that loops only among other pointers is fine.
  EXPECT_EQ(testing::schema_import_error(
                R"({"definitions": {"x": {"type": "array", "items": {"$ref": "#/definitions/y"}},
                                    "y": {"type": "array", "items": {"$ref": "#/definitions/y"}}},
                    "type": "object", "additionalProperties": {"anyOf": [{"$ref": "#/definitions/x"}, {"type": "null"}]}})"),
            "");
}

TEST(AnyOfLowering, UnresolvedReferenceBranchFails) {
  EXPECT_EQ(testing::schema_import_error(
                R"({"type": "object", "anyOf": [{"$ref": "#/definitions/missing"}, {"type": "object"}]})"),
            "unsupported or unresolved local $ref #/definitions/missing");
}

}  // namespace
}  // namespace quorvel::json_schema
