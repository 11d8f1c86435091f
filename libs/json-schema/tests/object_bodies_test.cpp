// Object body builders, checked on the language of the rules they push: the
// fixed-object slow path (both graph forms and the template cache), the
// rule-based open bodies, property dependencies, the grouped closed body and
// the counted member list. Members are hand-made with literal keys so that
// the bodies are tested apart from the key and value lowerings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "object_body_test_support.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/json_schema/fixed_object_slow.hpp"
#include "quorvel/json_schema/object_bodies.hpp"
#include "quorvel/json_schema/object_prefix_bodies.hpp"
#include "quorvel/json_schema/open_object_bodies.hpp"
#include "quorvel/json_schema/property_dependencies.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using object_testing::BodyHarness;
using object_testing::expect_language;
using object_testing::literal_member;
using object_testing::literal_pair;

const grammar::NamedRule* find_rule(const JsonSchemaLowering& state, std::string_view name) {
  for (const grammar::NamedRule& r : state.rules) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// The rule name inside "{" name "}".
std::string body_rule_name(const GrammarExpr& object) {
  const auto* seq = object.as<GrammarExpr::Sequence>();
  if (seq == nullptr || seq->items.size() != 3) return "";
  const auto* ref = seq->items[1].as<GrammarExpr::Ref>();
  return ref == nullptr ? "" : ref->name;
}

TEST(FixedObjectSlowTest, OptionalRequiredOptionalKeepsOrderAndRequiredMember) {
  BodyHarness h;
  std::vector<PropertyMember> members;
  members.push_back(literal_member("a", "1", false));
  members.push_back(literal_member("b", "2", true));
  members.push_back(literal_member("c", "3", false));
  auto object = fixed_object_slow(h.state(), members, std::nullopt);
  ASSERT_TRUE(object.has_value());
  EXPECT_TRUE(body_rule_name(*object).starts_with("json_closed_object_body_"));
  auto r = h.recognizer(*object);
  ASSERT_TRUE(r);
  expect_language(*r, {
                          {R"({"b": 2})", true},
                          {R"({"a": 1, "b": 2})", true},
                          {R"({"b": 2, "c": 3})", true},
                          {R"({"a": 1, "b": 2, "c": 3})", true},
                          {R"({})", false},
                          {R"({"a": 1})", false},
                          {R"({"a": 1, "c": 3})", false},
                          {R"({"c": 3, "b": 2})", false},
                          {R"({"b": 2, "a": 1})", false},
                          {R"({"b": 2,"c": 3})", false},
                          {R"({"b": 2, "b": 2})", false},
                      });
}

TEST(FixedObjectSlowTest, NoPropertiesAcceptsOnlyTheEmptyObject) {
  BodyHarness h;
  auto object = fixed_object_slow(h.state(), {}, std::nullopt);
  ASSERT_TRUE(object.has_value());
  auto r = h.recognizer(*object);
  ASSERT_TRUE(r);
  expect_language(*r, {{"{}", true}, {"{ }", false}, {R"({"a": 1})", false}});
}

TEST(FixedObjectSlowTest, AllRequiredAcceptsExactlyOneOrder) {
  BodyHarness h;
  std::vector<PropertyMember> members;
  members.push_back(literal_member("x", "1", true));
  members.push_back(literal_member("y", "2", true));
  auto object = fixed_object_slow(h.state(), members, std::nullopt);
  ASSERT_TRUE(object.has_value());
  auto r = h.recognizer(*object);
  ASSERT_TRUE(r);
  expect_language(*r, {{R"({"x": 1, "y": 2})", true},
                       {R"({"y": 2, "x": 1})", false},
                       {R"({"x": 1})", false},
                       {R"({"x": 1"y": 2})", false}});
}

TEST(FixedObjectSlowTest, TailMembersComeAfterEveryFixedMember) {
  BodyHarness h;
  std::vector<PropertyMember> members;
  members.push_back(literal_member("a", "1", false));
  members.push_back(literal_member("b", "2", false));
  auto object = fixed_object_slow(h.state(), members, literal_pair("z", "0"));
  ASSERT_TRUE(object.has_value());
  EXPECT_TRUE(h.state().fixed_object_templates.empty());
  auto r = h.recognizer(*object);
  ASSERT_TRUE(r);
  expect_language(*r, {
                          {R"({})", true},
                          {R"({"z": 0})", true},
                          {R"({"z": 0, "z": 0, "z": 0})", true},
                          {R"({"a": 1, "z": 0})", true},
                          {R"({"b": 2, "z": 0, "z": 0})", true},
                          {R"({"a": 1, "b": 2, "z": 0})", true},
                          {R"({"z": 0, "a": 1})", false},
                          {R"({"a": 1, "z": 0, "b": 2})", false},
                      });
}

TEST(FixedObjectSlowTest, TailWithRequiredMembers) {
  BodyHarness h;
  std::vector<PropertyMember> members;
  members.push_back(literal_member("a", "1", true));
  auto object = fixed_object_slow(h.state(), members, literal_pair("z", "0"));
  ASSERT_TRUE(object.has_value());
  auto r = h.recognizer(*object);
  ASSERT_TRUE(r);
  expect_language(*r, {{R"({"a": 1})", true},
                       {R"({"a": 1, "z": 0, "z": 0})", true},
                       {R"({"z": 0})", false},
                       {R"({})", false}});
}

TEST(FixedObjectSlowTest, SameShapeReusesTemplateWithOwnExpressions) {
  BodyHarness h;
  std::vector<PropertyMember> first;
  first.push_back(literal_member("a", "1", true));
  first.push_back(literal_member("b", "2", false));
  std::vector<PropertyMember> second;
  second.push_back(literal_member("p", "7", true));
  second.push_back(literal_member("q", "8", false));
  auto one = fixed_object_slow(h.state(), first, std::nullopt);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(h.state().fixed_object_templates.size(), 1u);
  auto two = fixed_object_slow(h.state(), second, std::nullopt);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(h.state().fixed_object_templates.size(), 1u);
  EXPECT_NE(body_rule_name(*one), body_rule_name(*two));
  auto r1 = h.recognizer(*one);
  auto r2 = h.recognizer(*two);
  ASSERT_TRUE(r1 && r2);
  expect_language(*r2, {{R"({"p": 7})", true},
                        {R"({"p": 7, "q": 8})", true},
                        {R"({"a": 1})", false},
                        {R"({"q": 8})", false}});
  expect_language(*r1, {{R"({"a": 1, "b": 2})", true}, {R"({"p": 7})", false}});
  // A different required pattern is a different template.
  std::vector<PropertyMember> third;
  third.push_back(literal_member("p", "7", false));
  third.push_back(literal_member("q", "8", false));
  ASSERT_TRUE(fixed_object_slow(h.state(), third, std::nullopt).has_value());
  EXPECT_EQ(h.state().fixed_object_templates.size(), 2u);
}

TEST(FixedObjectSlowTest, ProfilingCountsHitsAndMisses) {
  BodyHarness h;
  h.state().fixed_object_stats.emplace();
  std::vector<PropertyMember> members;
  members.push_back(literal_member("a", "1", true));
  ASSERT_TRUE(fixed_object_slow(h.state(), members, std::nullopt).has_value());
  ASSERT_TRUE(fixed_object_slow(h.state(), members, std::nullopt).has_value());
  ASSERT_TRUE(fixed_object_slow(h.state(), members, literal_pair("z", "0")).has_value());
  const FixedObjectStats& stats = *h.state().fixed_object_stats;
  EXPECT_EQ(stats.calls, 3u);
  EXPECT_EQ(stats.total_items, 3u);
  EXPECT_EQ(stats.template_hits, 1u);
  EXPECT_EQ(stats.template_misses, 1u);
  ASSERT_EQ(stats.shapes.size(), 1u);
  EXPECT_EQ(stats.shapes.begin()->first, (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  EXPECT_EQ(stats.shapes.begin()->second.calls, 3u);
}

TEST(FixedObjectSlowTest, LargeOptionalObjectsSkipDeterminizationOnlyWithTheOption) {
  struct Row {
    std::size_t optional_count;
    bool large_path;
    bool minimized;
  };
  for (const Row row : {Row{63, true, true}, Row{64, true, false}, Row{64, false, true}}) {
    JsonSchemaLowerOptions options;
    options.fixed_object_large_path = row.large_path;
    BodyHarness h(options);
    std::vector<PropertyMember> members;
    for (std::size_t i = 0; i < row.optional_count; ++i) {
      members.push_back(literal_member("k" + std::to_string(i), "1", false));
    }
    auto object = fixed_object_slow(h.state(), members, std::nullopt);
    ASSERT_TRUE(object.has_value());
    const grammar::NamedRule* rule = find_rule(h.state(), body_rule_name(*object));
    ASSERT_NE(rule, nullptr);
    const auto* nfa = rule->expr.as<GrammarExpr::ExprNFA>();
    ASSERT_NE(nfa, nullptr);
    EXPECT_EQ(nfa->automaton->minimized, row.minimized)
        << row.optional_count << " optional, large path " << row.large_path;
    auto r = h.recognizer(*object);
    ASSERT_TRUE(r);
    expect_language(*r, {{"{}", true},
                         {R"({"k3": 1, "k40": 1, "k62": 1})", true},
                         {R"({"k40": 1, "k3": 1})", false},
                         {R"({"k3": 1, "k3": 1})", false},
                         {R"({"k3": 1 "k40": 1})", false}});
  }
}

TEST(FixedObjectSlowTest, SameMembersGiveSameRules) {
  const auto run = [] {
    BodyHarness h;
    std::vector<PropertyMember> members;
    members.push_back(literal_member("a", "1", false));
    members.push_back(literal_member("b", "2", true));
    EXPECT_TRUE(fixed_object_slow(h.state(), members, literal_pair("z", "0")).has_value());
    EXPECT_TRUE(fixed_object_slow(h.state(), members, std::nullopt).has_value());
    return h.state().rules;
  };
  EXPECT_EQ(run(), run());
}

TEST(OpenObjectBodyTest, TwoOptionalPropertiesThenAdditionalMembers) {
  BodyHarness h;
  std::vector<PropertyMember> members;
  members.push_back(literal_member("a", "1", false));
  members.push_back(literal_member("b", "2", false));
  const std::size_t before = h.state().rules.size();
  GrammarExpr object = open_object_body(h.state(), members, literal_pair("z", "0"));
  EXPECT_EQ(h.state().rules.size(), before + 3);  // two prefix rules and F
  EXPECT_TRUE(h.state().rules[before].name.starts_with("json_open_object_prefix_"));
  EXPECT_TRUE(h.state().rules[before + 2].name.starts_with("json_open_object_free_nonempty_"));
  auto r = h.recognizer(object);
  ASSERT_TRUE(r);
  expect_language(*r, {
                          {R"({})", true},
                          {R"({"z": 0})", true},
                          {R"({"z": 0, "z": 0})", true},
                          {R"({"a": 1})", true},
                          {R"({"b": 2})", true},
                          {R"({"a": 1, "b": 2})", true},
                          {R"({"a": 1, "z": 0})", true},
                          {R"({"a": 1, "b": 2, "z": 0, "z": 0})", true},
                          {R"({"z": 0, "a": 1})", false},
                          {R"({"b": 2, "a": 1})", false},
                          {R"({"a": 1, "a": 1})", false},
                      });
}

TEST(OpenObjectBodyTest, RequiredMiddlePropertyCannotBeSkipped) {
  BodyHarness h;
  std::vector<PropertyMember> members;
  members.push_back(literal_member("a", "1", false));
  members.push_back(literal_member("b", "2", true));
  members.push_back(literal_member("c", "3", false));
  GrammarExpr object = open_object_body(h.state(), members, literal_pair("z", "0"));
  auto r = h.recognizer(object);
  ASSERT_TRUE(r);
  expect_language(*r, {{R"({})", true},
                       {R"({"z": 0})", true},
                       {R"({"b": 2})", true},
                       {R"({"a": 1, "b": 2, "z": 0})", true},
                       {R"({"a": 1, "c": 3})", false},
                       {R"({"c": 3})", false},
                       {R"({"a": 1})", false}});
}

TEST(OpenObjectBodyTest, RequiredPrefixThenOptionalAndAdditional) {
  BodyHarness h;
  std::vector<PropertyMember> members;
  members.push_back(literal_member("r", "1", true));
  members.push_back(literal_member("c", "3", false));
  const std::size_t before = h.state().rules.size();
  GrammarExpr object = open_object_body_with_required_prefix(h.state(), members, 1, literal_pair("z", "0"));
  EXPECT_EQ(h.state().rules.size(), before + 2);
  auto r = h.recognizer(object);
  ASSERT_TRUE(r);
  expect_language(*r, {{R"({"r": 1})", true},
                       {R"({"r": 1, "c": 3})", true},
                       {R"({"r": 1, "z": 0})", true},
                       {R"({"r": 1, "c": 3, "z": 0, "z": 0})", true},
                       {R"({})", false},
                       {R"({"c": 3})", false},
                       {R"({"r": 1, "z": 0, "c": 3})", false}});
}

TEST(OpenObjectBodyTest, AllRequiredPrefixHasNoPrefixRules) {
  BodyHarness h;
  std::vector<PropertyMember> members;
  members.push_back(literal_member("r", "1", true));
  members.push_back(literal_member("s", "2", true));
  const std::size_t before = h.state().rules.size();
  GrammarExpr object = open_object_body_with_required_prefix(h.state(), members, 2, literal_pair("z", "0"));
  EXPECT_EQ(h.state().rules.size(), before + 1);
  auto r = h.recognizer(object);
  ASSERT_TRUE(r);
  expect_language(*r, {{R"({"r": 1, "s": 2})", true},
                       {R"({"r": 1, "s": 2, "z": 0})", true},
                       {R"({"r": 1})", false},
                       {R"({"r": 1, "z": 0})", false}});
  EXPECT_THROW(open_object_body_with_required_prefix(h.state(), members, 0, literal_pair("z", "0")),
               base::FatalError);
}

TEST(PropertyDependenciesTest, DependencyMakesMemberNeedAnother) {
  struct Row {
    std::map<std::string, std::set<std::string>> deps;
    std::vector<object_testing::LanguageRow> language;
  };
  const std::vector<Row> rows = {
      {{{"a", {"b"}}},
       {{R"({})", true}, {R"({"b": 2})", true}, {R"({"a": 1, "b": 2})", true}, {R"({"a": 1})", false}}},
      {{{"a", {"b"}}, {"b", {"a"}}},
       {{R"({})", true}, {R"({"a": 1, "b": 2})", true}, {R"({"a": 1})", false}, {R"({"b": 2})", false}}},
      // A dependency on a name that is not a fixed property forbids a.
      {{{"a", {"zz"}}},
       {{R"({})", true}, {R"({"b": 2})", true}, {R"({"a": 1})", false}, {R"({"a": 1, "b": 2})", false}}},
      // Unknown keys and empty lists change nothing.
      {{{"zz", {"a"}}, {"b", {}}},
       {{R"({})", true}, {R"({"a": 1})", true}, {R"({"b": 2})", true}, {R"({"a": 1, "b": 2})", true}}},
  };
  for (const Row& row : rows) {
    BodyHarness h;
    std::vector<PropertyMember> members;
    members.push_back(literal_member("a", "1", false));
    members.push_back(literal_member("b", "2", false));
    auto object = lower_property_dependencies(h.state(), members, row.deps);
    ASSERT_TRUE(object.has_value());
    auto r = h.recognizer(*object);
    ASSERT_TRUE(r);
    expect_language(*r, row.language);
  }
}

TEST(PropertyDependenciesTest, TwelvePropertiesLowerAndThirteenFail) {
  BodyHarness h;
  std::vector<PropertyMember> members;
  for (int i = 0; i < 12; ++i) members.push_back(literal_member("p" + std::to_string(i), "1", true));
  auto twelve = lower_property_dependencies(h.state(), members, {});
  ASSERT_TRUE(twelve.has_value());
  auto r = h.recognizer(*twelve);
  ASSERT_TRUE(r);
  std::string all = "{";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) all += ", ";
    all += "\"p" + std::to_string(i) + "\": 1";
  }
  all += "}";
  EXPECT_TRUE(r->accepts(all));
  EXPECT_FALSE(r->accepts("{}"));
  members.push_back(literal_member("p12", "1", true));
  const std::size_t rules_before = h.state().rules.size();
  auto thirteen = lower_property_dependencies(h.state(), members, {});
  ASSERT_FALSE(thirteen.has_value());
  EXPECT_EQ(thirteen.error().message(), "property dependencies support at most 12 fixed properties");
  EXPECT_EQ(h.state().rules.size(), rules_before);
}

TEST(ClosedObjectBodyTest, WithoutGroupFlagsItIsTheSlowPath) {
  BodyHarness h;
  std::vector<PropertyMember> members;
  members.push_back(literal_member("a", "1", false));
  ASSERT_TRUE(closed_object_body(h.state(), members, std::nullopt, false, false).has_value());
  EXPECT_EQ(h.state().fixed_object_templates.size(), 1u);
}

TEST(ClosedObjectBodyTest, GroupedConstraints) {
  struct Row {
    bool at_least;  // members in the at-least-one group, and demanded
    bool at_most;   // members in the at-most-one group
    bool exactly_one;
    std::vector<object_testing::LanguageRow> language;
  };
  const std::vector<Row> rows = {
      {false, true, false,
       {{R"({"r": 0})", true},
        {R"({"r": 0, "a": 1})", true},
        {R"({"r": 0, "c": 3})", true},
        {R"({"r": 0, "a": 1, "b": 2})", false},
        {R"({"r": 0, "b": 2, "c": 3})", false}}},
      {false, true, true,
       {{R"({"r": 0})", false},
        {R"({"r": 0, "b": 2})", true},
        {R"({"r": 0, "a": 1, "c": 3})", false}}},
      {true, false, false,
       {{R"({"r": 0})", false},
        {R"({"r": 0, "a": 1})", true},
        {R"({"r": 0, "a": 1, "b": 2, "c": 3})", true}}},
  };
  for (const Row& row : rows) {
    BodyHarness h;
    std::vector<PropertyMember> members;
    members.push_back(literal_member("r", "0", true));
    for (const char* name : {"a", "b", "c"}) {
      members.push_back(literal_member(name, name == std::string("a") ? "1" : name == std::string("b") ? "2" : "3",
                                       false, row.at_least, row.at_most));
    }
    auto object = closed_object_body(h.state(), members, std::nullopt, row.at_least, row.exactly_one);
    ASSERT_TRUE(object.has_value());
    auto r = h.recognizer(*object);
    ASSERT_TRUE(r);
    expect_language(*r, row.language);
  }
}

TEST(ClosedObjectBodyTest, AdditionalMembersOnlyAfterFixedOnes) {
  BodyHarness h;
  std::vector<PropertyMember> members;
  members.push_back(literal_member("a", "1", false, false, true));
  members.push_back(literal_member("b", "2", false, false, true));
  auto object = closed_object_body(h.state(), members, literal_pair("z", "0"), false, false);
  ASSERT_TRUE(object.has_value());
  auto r = h.recognizer(*object);
  ASSERT_TRUE(r);
  expect_language(*r, {{R"({})", true},
                       {R"({"z": 0, "z": 0})", true},
                       {R"({"a": 1, "z": 0})", true},
                       {R"({"z": 0, "a": 1})", false},
                       {R"({"a": 1, "b": 2})", false}});
}

TEST(CountedMemberListTest, Counts) {
  struct Row {
    std::uint64_t min;
    std::optional<std::uint64_t> max;
    std::vector<object_testing::LanguageRow> language;
  };
  const std::vector<Row> rows = {
      {0, 0, {{"{}", true}, {R"({"z": 0})", false}}},
      {0, 2,
       {{"{}", true}, {R"({"z": 0})", true}, {R"({"z": 0, "z": 0})", true}, {R"({"z": 0, "z": 0, "z": 0})", false}}},
      {2, 3,
       {{R"({"z": 0})", false}, {R"({"z": 0, "z": 0})", true}, {R"({"z": 0, "z": 0, "z": 0})", true}}},
      {0, std::nullopt, {{"{}", true}, {R"({"z": 0, "z": 0, "z": 0})", true}}},
      {3, std::nullopt,
       {{R"({"z": 0, "z": 0})", false}, {R"({"z": 0, "z": 0, "z": 0})", true}, {R"({"z": 0, "z": 0, "z": 0, "z": 0})", true}}},
      {20, std::nullopt, {{R"({"z": 0, "z": 0, "z": 0})", false}}},
  };
  for (const Row& row : rows) {
    BodyHarness h;
    std::vector<GrammarExpr> items;
    items.push_back(GrammarExpr::literal("{"));
    items.push_back(counted_member_list(literal_pair("z", "0"), row.min, row.max));
    items.push_back(GrammarExpr::literal("}"));
    auto r = h.recognizer(GrammarExpr::sequence(std::move(items)));
    ASSERT_TRUE(r);
    expect_language(*r, row.language);
  }
}

TEST(CountedMemberListTest, HugeMinimumStaysSmall) {
  const GrammarExpr list = counted_member_list(literal_pair("z", "0"), 4000000000ULL, std::nullopt);
  EXPECT_LT(list.node_count(), 100u);
}


TEST(ClosedObjectPrefixBodyTest, OrderPreservingSelections) {
  struct Row {
    bool first_required;
    std::vector<object_testing::LanguageRow> language;
  };
  const std::vector<Row> rows = {
      {false,
       {{"{}", true},
        {R"({"a": 1})", true},
        {R"({"b": 2})", true},
        {R"({"a": 1, "c": 3})", true},
        {R"({"a": 1, "b": 2, "c": 3})", true},
        {R"({"b": 2, "a": 1})", false},
        {R"({"a": 1, "a": 1})", false}}},
      {true,
       {{"{}", false},
        {R"({"b": 2})", false},
        {R"({"b": 2, "c": 3})", false},
        {R"({"a": 1})", true},
        {R"({"a": 1, "c": 3})", true}}},
  };
  for (const Row& row : rows) {
    BodyHarness h;
    std::vector<PropertyMember> members;
    members.push_back(literal_member("a", "1", row.first_required));
    members.push_back(literal_member("b", "2", false));
    members.push_back(literal_member("c", "3", false));
    const std::size_t before = h.state().rules.size();
    GrammarExpr object = closed_object_prefix_body(h.state(), members);
    ASSERT_EQ(h.state().rules.size(), before + 3);
    EXPECT_TRUE(h.state().rules[before].name.starts_with("json_closed_object_prefix_"));
    auto r = h.recognizer(object);
    ASSERT_TRUE(r);
    expect_language(*r, row.language);
  }
}

TEST(ClosedPatternObjectBodyTest, PatternMembersFollowDeclaredOnes) {
  struct Row {
    bool required;
    bool with_patterns;
    std::vector<object_testing::LanguageRow> language;
  };
  const std::vector<Row> rows = {
      {false, true,
       {{"{}", true},
        {R"({"x": 9})", true},
        {R"({"y": 8, "x": 9, "y": 8})", true},
        {R"({"a": 1, "x": 9})", true},
        {R"({"b": 2, "y": 8})", true},
        {R"({"x": 9, "a": 1})", false},
        {R"({"b": 2, "a": 1})", false}}},
      {true, true,
       {{"{}", false},
        {R"({"a": 1, "b": 2})", true},
        {R"({"a": 1, "b": 2, "x": 9, "y": 8})", true},
        {R"({"a": 1, "x": 9})", false},
        {R"({"x": 9})", false}}},
      {false, false, {{"{}", true}, {R"({"a": 1, "b": 2})", true}, {R"({"x": 9})", false}}},
  };
  for (const Row& row : rows) {
    BodyHarness h;
    std::vector<PropertyMember> members;
    members.push_back(literal_member("a", "1", row.required));
    members.push_back(literal_member("b", "2", row.required));
    std::vector<GrammarExpr> patterns;
    if (row.with_patterns) {
      patterns.push_back(literal_pair("x", "9"));
      std::vector<GrammarExpr> alts;
      alts.push_back(literal_pair("y", "8"));
      alts.push_back(literal_pair("w", "7"));
      patterns.push_back(GrammarExpr::choice(std::move(alts)));
    }
    auto object = closed_pattern_object_body(h.state(), members, std::move(patterns));
    ASSERT_TRUE(object.has_value());
    auto r = h.recognizer(*object);
    ASSERT_TRUE(r);
    expect_language(*r, row.language);
  }
}

TEST(PatternMapBodyTest, ShapesThatDoNotApply) {
  BodyHarness h;
  const auto not_applicable = [&h](const ObjectKeywords& k) {
    auto r = pattern_map_body(h.state(), k);
    return r.has_value() && !r->has_value();
  };
  ObjectKeywords k;
  k.additional_properties = AdditionalProperties::forbidden();
  SchemaObject plain;
  plain.type = std::vector<JsonType>{JsonType::kString};
  k.pattern_properties.push_back(SchemaProperty{"^a", SchemaNode::new_object("#/p", plain)});
  EXPECT_TRUE(not_applicable(k));  // not an anyOf
  SchemaObject one;
  one.any_of.push_back(SchemaNode::new_true("#/x"));
  k.pattern_properties[0].schema = SchemaNode::new_object("#/p", one);
  EXPECT_TRUE(not_applicable(k));  // an anyOf of one schema
  ObjectKeywords open = k;
  open.additional_properties = AdditionalProperties::allowed();
  EXPECT_TRUE(not_applicable(open));
  ObjectKeywords with_property = k;
  with_property.properties.push_back(SchemaProperty{"q", SchemaNode::new_true("#/q")});
  EXPECT_TRUE(not_applicable(with_property));
}


TEST(FixedObjectSlowTest, DetailLineOnlyForTheExactValueOne) {
  // "true" is not "1": no detail line, however long the call takes.
  ::setenv("QUORVEL_PROFILE_FIXED_OBJECT_DETAIL", "true", 1);
  BodyHarness h;
  h.state().fixed_object_stats.emplace();
  std::vector<PropertyMember> members;
  for (int i = 0; i < 40; ++i) members.push_back(literal_member("k" + std::to_string(i), "1", false));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(fixed_object_slow(h.state(), members, std::nullopt).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("QUORVEL_PROFILE_FIXED_OBJECT_DETAIL");
  EXPECT_EQ(err.find("[fixed_object_slow]"), std::string::npos) << err;
}


TEST(FixedObjectSlowTest, ManyOptionalPropertiesStayLinear) {
  // 1500 optional properties: the ordered choice form would need about
  // 2.25 million member paths, so the chained form is used, undeterminized,
  // even without the large-object option.
  BodyHarness h;
  std::vector<PropertyMember> members;
  for (int i = 0; i < 1500; ++i) members.push_back(literal_member("k" + std::to_string(i), "1", false));
  auto object = fixed_object_slow(h.state(), members, std::nullopt);
  ASSERT_TRUE(object.has_value());
  const grammar::NamedRule* rule = find_rule(h.state(), body_rule_name(*object));
  ASSERT_NE(rule, nullptr);
  const auto* nfa = rule->expr.as<GrammarExpr::ExprNFA>();
  ASSERT_NE(nfa, nullptr);
  EXPECT_FALSE(nfa->automaton->minimized);
  EXPECT_LT(nfa->automaton->nfa.num_states(), 20000u);
  // (The chained form's language is checked on small objects by the tail
  // and large-option tests; a recognizer over 3000 key terminals is slow.)
}


TEST(ClosedObjectBodyTest, ManyGroupedMembersStayNondeterministic) {
  BodyHarness h;
  std::vector<PropertyMember> members;
  for (int i = 0; i < 2000; ++i) {
    members.push_back(literal_member("k" + std::to_string(i), "1", false, false, true));
  }
  auto object = closed_object_body(h.state(), members, std::nullopt, false, false);
  ASSERT_TRUE(object.has_value());
  const grammar::NamedRule* rule = find_rule(h.state(), body_rule_name(*object));
  ASSERT_NE(rule, nullptr);
  const auto* nfa = rule->expr.as<GrammarExpr::ExprNFA>();
  ASSERT_NE(nfa, nullptr);
  EXPECT_FALSE(nfa->automaton->minimized);
  EXPECT_LE(nfa->automaton->nfa.num_states(), 8u * 2001u + 5u);
}

}  // namespace
}  // namespace quorvel::json_schema
