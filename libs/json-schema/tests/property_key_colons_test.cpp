// Property key colons: escaping of fixed names, pattern name matching and its
// caches, pattern-property and additional-property key colons, and the keys
// that object schemas accept end to end.
#include "quorvel/json_schema/property_key_colons.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/lower_document.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/pattern_translation.hpp"
#include "quorvel/json_schema/property_member_terminals.hpp"
#include "quorvel/json_schema/testing/lowering_test_support.hpp"
#include "quorvel/json_schema/testing/regex_text.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using testing::RegexText;
using testing::find_named_rule;
using testing::lowering_fixture_or_throw;

bool json_split_literal_mode_for_tests() { return json_schema_split_literal_terminals(); }

std::string ref_name(const GrammarExpr& e) {
  const auto* r = e.as<GrammarExpr::Ref>();
  return r ? r->name : "<not a reference: " + e.debug_string() + ">";
}

// ---- Fixed names ----------------------------------------------------------------

TEST(PropertyKeyColon, RegexModeEscapesNames) {
  auto fx = lowering_fixture_or_throw("true");
  JsonSchemaLowering& s = *fx.state;
  // The exact form of a.b, byte for byte.
  EXPECT_EQ(property_key_colon_expr(s, "", "a.b"), GrammarExpr::regex("\"a\\.b\": "));
  EXPECT_EQ(property_key_colon_expr(s, ", ", "a.b"), GrammarExpr::regex(", \"a\\.b\": "));
  // name -> its JSON key text (written out by hand).
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"q\"uote", "\"q\\\"uote\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("tab\tnl\ncr\rbs\bff\f"), "\"tab\\tnl\\ncr\\rbs\\bff\\f\""},
      {std::string("ctl\x01\x1f", 5), "\"ctl\\u0001\\u001f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"meta#$&()*+-.?[\\]^{|}~/", "\"meta#$&()*+-.?[\\\\]^{|}~/\""},
  };
  for (const auto& [name, key] : cases) {
    for (std::string_view sep : {"", ", "}) {
      const GrammarExpr e = property_key_colon_expr(s, sep, name);
      ASSERT_TRUE(e.is<GrammarExpr::Regex>()) << e.debug_string();
      const RegexText re(e.as<GrammarExpr::Regex>()->pattern);
      const std::string expected = std::string(sep) + key + ": ";
      EXPECT_TRUE(re.matches(expected)) << re.text() << " vs " << expected;
      EXPECT_FALSE(re.matches(std::string(sep) + key + ":")) << re.text();
      EXPECT_FALSE(re.matches(std::string(sep) + key + ": x")) << re.text();
      EXPECT_FALSE(re.matches(std::string(sep) + "\"" + name + "x\": ")) << re.text();
      if (sep.empty()) EXPECT_FALSE(re.matches(", " + key + ": "));
    }
  }
  // Raw control characters are never accepted in place of their escapes.
  const RegexText tab(property_key_colon_expr(s, "", "a\tb").as<GrammarExpr::Regex>()->pattern);
  EXPECT_FALSE(tab.matches("\"a\tb\": "));
  EXPECT_EQ(key_colon_choice(s, {"a", "b"}),
            GrammarExpr::choice({GrammarExpr::regex("\"a\": "), GrammarExpr::regex("\"b\": ")}));
  EXPECT_EQ(key_colon_choice(s, {}), GrammarExpr::choice({}));
  EXPECT_TRUE(s.rules.size() > 0);  // the vocabulary only: key colons push nothing
  EXPECT_EQ(find_named_rule(s, "json_pattern_key_colon_0"), nullptr);
}

// Runs `f` on a fresh thread whose compatibility flag is on.
template <typename F>
void on_compat_thread(F f) {
  std::thread t([&] {
    setenv("QUORVEL_LLGUIDANCE_COMPAT", "1", 1);
    ASSERT_TRUE(json_schema_compat_flag());
    f();
  });
  t.join();
  setenv("QUORVEL_LLGUIDANCE_COMPAT", "0", 1);
}

TEST(PropertyKeyColon, CompatibilityModeWritesLiterals) {
  on_compat_thread([] {
    auto fx = lowering_fixture_or_throw(
        R"({"type": "object", "properties": {"id": {}}, "patternProperties": {".*": {}, "": {}}})");
    JsonSchemaLowering& s = *fx.state;
    EXPECT_EQ(property_key_colon_expr(s, "", "a.b"), GrammarExpr::literal("\"a.b\": "));
    EXPECT_EQ(property_key_colon_expr(s, ", ", "q\""), GrammarExpr::literal(", \"q\\\"\": "));
    // .* and the empty pattern use the key-string terminals minus the literal names.
    auto dot = pattern_key_colon(s, ".*");
    ASSERT_TRUE(dot.has_value()) << dot.error().message();
    const grammar::NamedRule* r = find_named_rule(s, ref_name(*dot));
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->terminal);
    EXPECT_EQ(r->expr,
              GrammarExpr::subtract(GrammarExpr::sequence({GrammarExpr::ref("JSON_KEY_STRING"),
                                                           GrammarExpr::ref("JSON_KEY_SEPARATOR")}),
                                    GrammarExpr::literal("\"id\": ")));
    auto empty = pattern_key_colon(s, "");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(
        find_named_rule(s, ref_name(*empty))->expr,
        GrammarExpr::subtract(GrammarExpr::sequence({GrammarExpr::ref("JSON_ADDITIONAL_KEY_STRING"),
                                                     GrammarExpr::ref("JSON_KEY_SEPARATOR")}),
                              GrammarExpr::literal("\"id\": ")));
    // Fixed names, no patterns: the any-key colon minus the fixed key colons.
    auto ap = additional_key_colon_expr(s, {"a", "b"}, {});
    ASSERT_TRUE(ap.has_value());
    EXPECT_EQ(*ap, GrammarExpr::subtract(
                       GrammarExpr::sequence({GrammarExpr::ref("JSON_ADDITIONAL_KEY_STRING"),
                                              GrammarExpr::ref("JSON_KEY_SEPARATOR")}),
                       GrammarExpr::choice({GrammarExpr::literal("\"a\": "),
                                            GrammarExpr::literal("\"b\": ")})));
    // ".*" is universal only outside compatibility mode; "" always.
    auto dot_own = additional_key_colon_expr(s, {}, {".*"});
    ASSERT_TRUE(dot_own.has_value());
    EXPECT_NE(*dot_own, GrammarExpr::choice({}));
    EXPECT_EQ(*additional_key_colon_expr(s, {}, {""}), GrammarExpr::choice({}));
  });
}

// Split-literal mode is read once per process, so it is checked in a child
// process of its own (a re-executed test binary) that sets the switch before
// anything reads it.
TEST(PropertyKeyColon, SplitLiteralModeWritesSharedTerminals) {
  const std::string saved_style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QUORVEL_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS", "1", 1);
        int failures = 0;
        const auto check = [&](const GrammarExpr& got, const GrammarExpr& want) {
          if (got != want) {
            std::cerr << "got " << got.debug_string() << " want " << want.debug_string() << "\n";
            ++failures;
          }
        };
        if (!json_split_literal_mode_for_tests()) {
          std::cerr << "split-literal mode is off\n";
          _exit(2);
        }
        auto fx = lowering_fixture_or_throw("true");
        JsonSchemaLowering& s = *fx.state;
        const GrammarExpr item = GrammarExpr::ref("JSON_ITEM_SEPARATOR");
        const GrammarExpr key_sep = GrammarExpr::ref("JSON_KEY_SEPARATOR");
        const GrammarExpr quote = GrammarExpr::ref("JSON_QUOTE");
        const GrammarExpr suffix = GrammarExpr::ref("JSON_KEY_SUFFIX");
        // Both merge options on (the default).
        check(property_key_colon_expr(s, "", "a"), GrammarExpr::sequence({GrammarExpr::literal("\"a\""), key_sep}));
        check(property_key_colon_expr(s, ", ", "a"),
              GrammarExpr::sequence({item, GrammarExpr::literal("\"a\""), key_sep}));
        // Quotes kept out of the literal.
        s.options.literal_key_merge_open = false;
        check(property_key_colon_expr(s, "", "a"),
              GrammarExpr::sequence({quote, GrammarExpr::literal("a\""), key_sep}));
        s.options.literal_key_merge_close = false;
        check(property_key_colon_expr(s, "", ""), GrammarExpr::sequence({quote, suffix}));
        check(property_key_colon_expr(s, ", ", "q\""),
              GrammarExpr::sequence({item, quote, GrammarExpr::literal("q\\\""), suffix}));
        s.options.literal_key_merge_open = true;
        check(property_key_colon_expr(s, "", "a"), GrammarExpr::sequence({GrammarExpr::literal("\"a"), suffix}));
        s.options.literal_key_merge_close = true;
        // Member terminals are not merged: key colon, then the value.
        const GrammarExpr key_a = property_key_colon_expr(s, ", ", "a");
        check(key_colon_with_value_prefix(s, ", ", "a", '{'),
              GrammarExpr::sequence({key_a, GrammarExpr::literal("{")}));
        check(key_colon_literal_value(s, ", ", "a", "null"),
              GrammarExpr::sequence({key_a, GrammarExpr::literal("null")}));
        check(key_colon_any_string(s, ", ", "a"), GrammarExpr::sequence({key_a, GrammarExpr::ref("JSON_STRING")}));
        StringKeywords date;
        date.format = "date-time";
        auto member = property_string_value_expr(s, "", "d", date);
        if (!member || !member->is<GrammarExpr::Sequence>()) {
          std::cerr << "date-time member was merged in split-literal mode\n";
          ++failures;
        }
        _exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, saved_style);
}

// ---- Pattern services -----------------------------------------------------------

TEST(PatternPropertiesRegex, UnanchoredSearchAndShorthands) {
  auto fx = lowering_fixture_or_throw("true");
  JsonSchemaLowering& s = *fx.state;
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"^x-", "x-id", true},      {"^x-", "ax-id", false},       {"id", "my_id_2", true},
      {"^\\d+$", "123", true},    {"^\\d+$", "12a", false},      {"^\\d+$", "\xd9\xa3", false},
      {"^\\w+$", "a_1", true},    {"^\\w+$", "\xc3\xa9", false}, {"", "anything", true},
      {"^[a-c]{2}$", "ab", true}, {"^[a-c]{2}$", "abc", false},  {"b$", "ab", true},
  };
  for (const auto& c : cases) {
    auto r = pattern_properties_regex(s, c.pattern, c.name);
    ASSERT_TRUE(r.has_value()) << c.pattern << ": " << r.error().message();
    EXPECT_EQ(*r, c.matches) << c.pattern << " on " << c.name;
  }
}

TEST(PatternPropertiesRegex, ErrorsAreCachedAndRepeated) {
  auto fx = lowering_fixture_or_throw("true");
  JsonSchemaLowering& s = *fx.state;
  auto first = pattern_properties_regex(s, "a(", "a");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), base::ErrorKind::kGrammarParse);
  EXPECT_TRUE(first.error().message().starts_with("invalid patternProperties regex a(: "))
      << first.error().message();
  EXPECT_GT(first.error().message().size(), std::string("invalid patternProperties regex a(: ").size());
  auto second = pattern_properties_regex(s, "a(", "b");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), first.error());
  EXPECT_EQ(s.pattern_regex_cache->entries.size(), 1u);
  ASSERT_TRUE(pattern_properties_regex(s, "b", "b").has_value());
  EXPECT_EQ(s.pattern_regex_cache->entries.size(), 2u);
  // A child state shares the cache.
  JsonSchemaLowering child = s.new_isolated(100);
  EXPECT_EQ(child.pattern_regex_cache, s.pattern_regex_cache);
  EXPECT_EQ(pattern_properties_regex(child, "a(", "c").error(), first.error());
  EXPECT_EQ(s.pattern_regex_cache->entries.size(), 2u);
}

constexpr const char* kHugePattern = "(?:(?:(?:a{1000}){1000}){1000}){1000}";

TEST(NamesMatchedByPattern, LiteralNamesInOrderMemoised) {
  auto fx = lowering_fixture_or_throw(
      R"({"type": "object", "properties": {"id": {}, "ident": {}, "zz": {}, "b": {}},
                        "required": ["id", "req"], "patternProperties": {"^i": {}}})");
  JsonSchemaLowering& s = *fx.state;
  EXPECT_EQ(s.open_object_property_names,
            (std::set<std::string>{"b", "id", "ident", "req", "zz"}));
  auto m = names_matched_by_pattern(s, "^i");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::vector<std::string>{"id", "ident"}));
  EXPECT_EQ(*names_matched_by_pattern(s, "z|b"), (std::vector<std::string>{"b", "zz"}));
  EXPECT_EQ(*names_matched_by_pattern(s, "^q"), std::vector<std::string>{});
  EXPECT_EQ(s.pattern_key_string_lists.size(), 3u);
  // Invalid patterns are errors (not memoised) ...
  EXPECT_FALSE(names_matched_by_pattern(s, "(").has_value());
  EXPECT_EQ(s.pattern_key_string_lists.count("("), 0u);
  // ... but a program over the size limit matches no literal name, memoised.
  auto huge = pattern_properties_regex(s, kHugePattern, "a");
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().message().find("Compiled regex exceeds size limit"), std::string::npos);
  auto none = names_matched_by_pattern(s, kHugePattern);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(s.pattern_key_string_lists.count(kHugePattern), 1u);
}

TEST(NamesMatchedByPattern, NoLiteralNamesNoCompile) {
  auto fx = lowering_fixture_or_throw("true");
  JsonSchemaLowering& s = *fx.state;
  auto m = names_matched_by_pattern(s, "(");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->empty());
  EXPECT_TRUE(s.pattern_regex_cache->entries.empty());
}

TEST(CachedPatternKeyColonRegex, SameTextAndErrorEveryTime) {
  auto fx = lowering_fixture_or_throw("true");
  JsonSchemaLowering& s = *fx.state;
  auto a = cached_pattern_key_colon_regex(s, "^x-[a-z]+$");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(*a, pattern_key_colon_regex("^x-[a-z]+$", false)->text);
  const RegexText re(*a);
  EXPECT_TRUE(re.matches("\"x-ab\": "));
  EXPECT_FALSE(re.matches("\"x-\": "));
  EXPECT_FALSE(re.matches("\"ax-ab\": "));
  auto bad = cached_pattern_key_colon_regex(s, "a(");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), pattern_key_colon_regex("a(", false).error());
  EXPECT_EQ(cached_pattern_key_colon_regex(s, "a(").error(), bad.error());
  EXPECT_EQ(s.string_pattern_cache->entries.size(), 2u);
}

// ---- Pattern-property key colons ------------------------------------------------

TEST(PatternKeyColon, RulesMemoisedWithLiteralOverlap) {
  auto fx = lowering_fixture_or_throw(R"({"type": "object", "properties": {
      "inner": {"type": "object", "properties": {"id": {}}},
      "other": {"type": "object", "properties": {"x": {}}, "patternProperties": {"^i": {}, "^q": {}}}}})");
  JsonSchemaLowering& s = *fx.state;
  const std::string R = *cached_pattern_key_colon_regex(s, "^i");
  // ^i matches the literal name id (and inner): excluded from the pattern's own rule.
  auto k = pattern_key_colon(s, "^i");
  ASSERT_TRUE(k.has_value()) << k.error().message();
  const grammar::NamedRule* kr = find_named_rule(s, ref_name(*k));
  ASSERT_NE(kr, nullptr);
  EXPECT_TRUE(ref_name(*k).starts_with("json_pattern_key_colon_"));
  EXPECT_TRUE(kr->terminal);
  EXPECT_EQ(s.name_provenance.at(kr->name), kProvenancePattern);
  EXPECT_EQ(kr->expr, GrammarExpr::subtract(GrammarExpr::regex(R),
                                            GrammarExpr::choice({GrammarExpr::regex("\"id\": "),
                                                                 GrammarExpr::regex("\"inner\": ")})));
  EXPECT_EQ(s.provenance, kProvenanceOther);  // restored
  EXPECT_EQ(*pattern_key_colon(s, "^i"), *k);  // memoised
  // No literal match: the regex alone, and no overlap rule.
  auto q = pattern_key_colon(s, "^q");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(find_named_rule(s, ref_name(*q))->expr,
            GrammarExpr::regex(*cached_pattern_key_colon_regex(s, "^q")));
  EXPECT_EQ(*pattern_overlap_literals(s, "^q"), std::nullopt);
  auto ov = pattern_overlap_literals(s, "^i");
  ASSERT_TRUE(ov.has_value() && ov->has_value());
  const grammar::NamedRule* orule = find_named_rule(s, ref_name(**ov));
  EXPECT_TRUE(orule->name.starts_with("json_pattern_key_colon_overlap_literals_"));
  EXPECT_EQ(s.name_provenance.at(orule->name), kProvenanceLiteral);
  EXPECT_EQ(orule->expr, GrammarExpr::choice(
                             {GrammarExpr::regex("\"id\": "), GrammarExpr::regex("\"inner\": ")}));

  // Member key colons: an object that does not declare id accepts it through
  // the overlap rule; one that declares id does not; equal matched lists share.
  const std::size_t before = s.rules.size();
  auto m1 = pattern_member_key_colon(s, "^i", {"x"});
  ASSERT_TRUE(m1.has_value()) << m1.error().message();
  const grammar::NamedRule* m1r = find_named_rule(s, ref_name(*m1));
  EXPECT_TRUE(m1r->name.starts_with("json_pattern_key_colon_appearance_"));
  EXPECT_FALSE(m1r->terminal);
  EXPECT_EQ(m1r->expr, GrammarExpr::choice({*k, **ov}));
  EXPECT_EQ(*pattern_member_key_colon(s, "^i", {"y", "x"}), *m1);  // same matched list (empty)
  auto m2 = pattern_member_key_colon(s, "^i", {"id", "x"});
  ASSERT_TRUE(m2.has_value());
  EXPECT_NE(*m2, *m1);
  EXPECT_EQ(find_named_rule(s, ref_name(*m2))->expr,
            GrammarExpr::choice({*k, GrammarExpr::regex("\"inner\": ")}));
  auto m3 = pattern_member_key_colon(s, "^i", {"id", "inner"});
  EXPECT_EQ(find_named_rule(s, ref_name(*m3))->expr, *k);
  EXPECT_EQ(s.rules.size(), before + 3);
  // Errors pass through and nothing is memoised.
  auto bad = pattern_member_key_colon(s, "(", {"x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid patternProperties regex (: "));
  EXPECT_EQ(s.rules.size(), before + 3);
}

TEST(PatternKeyColon, OversizedPatternMatchesNoName) {
  auto fx = lowering_fixture_or_throw(R"({"type": "object", "properties": {"aaa": {}}})");
  JsonSchemaLowering& s = *fx.state;
  auto m = pattern_member_key_colon(s, kHugePattern, {"aaa"});
  // The key-colon regex of such a pattern may itself be refused; then that
  // refusal is the error, never the size-limit text.
  const auto translated = pattern_key_colon_regex(kHugePattern, false);
  ASSERT_EQ(m.has_value(), translated.has_value());
  if (!m.has_value()) {
    EXPECT_EQ(m.error(), translated.error());
    return;
  }
  EXPECT_EQ(find_named_rule(s, ref_name(*m))->expr, *pattern_key_colon(s, kHugePattern));
}

// ---- Additional-property key colons ---------------------------------------------

GrammarExpr any_key() {
  return GrammarExpr::sequence({GrammarExpr::ref("JSON_STRING"), GrammarExpr::ref("JSON_KEY_SEPARATOR")});
}

TEST(AdditionalKeyColon, UniversalOwnPatternsAndEmptyDocument) {
  auto fx = lowering_fixture_or_throw("true");
  JsonSchemaLowering& s = *fx.state;
  EXPECT_EQ(*additional_key_colon_expr(s, {}, {"x", ".*"}), GrammarExpr::choice({}));
  EXPECT_EQ(*additional_key_colon_expr(s, {}, {""}), GrammarExpr::choice({}));
  EXPECT_EQ(*additional_key_colon_expr(s, {}, {}), any_key());
  EXPECT_EQ(find_named_rule(s, kAdditionalKeyColonShared), nullptr);
}

TEST(AdditionalKeyColon, SharedAndLocalRules) {
  auto fx = lowering_fixture_or_throw(R"({"type": "object", "properties": {"a": {}, "b": {}}})");
  JsonSchemaLowering& s = *fx.state;
  // No fixed names, no patterns: a local rule over shared + excluded, reused.
  auto e = additional_key_colon_expr(s, {}, {});
  ASSERT_TRUE(e.has_value()) << e.error().message();
  const grammar::NamedRule* local = find_named_rule(s, ref_name(*e));
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->name.starts_with("json_additional_key_colon_local_"));
  EXPECT_EQ(local->expr,
            GrammarExpr::choice({GrammarExpr::ref("JSON_ADDITIONAL_KEY_COLON_SHARED"),
                                 GrammarExpr::ref("json_additional_excluded_key_colon_shared")}));
  EXPECT_EQ(*additional_key_colon_expr(s, {}, {}), *e);
  const grammar::NamedRule* shared = find_named_rule(s, kAdditionalKeyColonShared);
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(shared->terminal);
  EXPECT_EQ(shared->expr,
            GrammarExpr::subtract(
                any_key(), GrammarExpr::ref(std::string(kAdditionalExcludedKeyColonTerminal))));
  const GrammarExpr literal_keys = GrammarExpr::choice({GrammarExpr::regex("\"a\": "), GrammarExpr::regex("\"b\": ")});
  const grammar::NamedRule* excluded_terminal =
      find_named_rule(s, kAdditionalExcludedKeyColonTerminal);
  ASSERT_NE(excluded_terminal, nullptr);
  EXPECT_TRUE(excluded_terminal->terminal);
  EXPECT_EQ(excluded_terminal->expr, literal_keys);
  const grammar::NamedRule* excluded_rule = find_named_rule(s, kAdditionalExcludedKeyColonRule);
  ASSERT_NE(excluded_rule, nullptr);
  EXPECT_FALSE(excluded_rule->terminal);
  EXPECT_EQ(excluded_rule->expr, literal_keys);

  // Fixed names a and b (at most 256 literal names): the shared rule plus the
  // other literal names (none here).
  auto ab = additional_key_colon_expr(s, {"a", "b"}, {});
  ASSERT_TRUE(ab.has_value());
  EXPECT_EQ(*ab, GrammarExpr::ref("JSON_ADDITIONAL_KEY_COLON_SHARED"));
  auto a = additional_key_colon_expr(s, {"a"}, {});
  EXPECT_EQ(*a, GrammarExpr::choice({GrammarExpr::ref("JSON_ADDITIONAL_KEY_COLON_SHARED"),
                                     GrammarExpr::regex("\"b\": ")}));
  // Shared rules are built once.
  std::size_t shared_count = 0;
  for (const auto& r : s.rules) shared_count += r.name == kAdditionalKeyColonShared;
  EXPECT_EQ(shared_count, 1u);
}

TEST(AdditionalKeyColon, ForeignPatternsAddedBackOwnPatternsExcluded) {
  auto fx = lowering_fixture_or_throw(R"({"type": "object", "properties": {
      "p": {"type": "object", "patternProperties": {"^x": {}}},
      "q": {"type": "object", "properties": {"xa": {}}, "patternProperties": {"^y": {}}}}})");
  JsonSchemaLowering& s = *fx.state;
  const GrammarExpr rx = GrammarExpr::regex(*cached_pattern_key_colon_regex(s, "^x"));
  const GrammarExpr ry = GrammarExpr::regex(*cached_pattern_key_colon_regex(s, "^y"));
  // Object q: fixed xa, own pattern ^y. Literal names p, q, xa (the root and q).
  auto e = additional_key_colon_expr(s, {"xa"}, {"^y"});
  ASSERT_TRUE(e.has_value()) << e.error().message();
  std::vector<GrammarExpr> alts;
  alts.push_back(GrammarExpr::ref("JSON_ADDITIONAL_KEY_COLON_SHARED"));
  alts.push_back(GrammarExpr::regex("\"p\": "));
  alts.push_back(GrammarExpr::regex("\"q\": "));
  alts.push_back(GrammarExpr::subtract(GrammarExpr::subtract(rx, GrammarExpr::regex("\"xa\": ")), ry));
  EXPECT_EQ(*e, GrammarExpr::subtract(GrammarExpr::choice(std::move(alts)), ry));
}

// ---- Keys end to end -----------------------------------------------------------

TEST(KeyColonLanguage, ObjectKeysAcceptedAndRejected) {
  testing::expect_schema_languages({
      {R"({"type": "object", "properties": {"a.b": {"type": "integer"}, "q\"t": {"type": "null"}},
          "additionalProperties": false})",
       {R"({})", R"({"a.b": 1})", R"({"q\"t": null})", R"({"a.b": 1, "q\"t": null})"},
       {R"({"axb": 1})", R"({"c": 1})", R"({"a.b": null})"}},
      {R"({"type": "object", "patternProperties": {"^x-": {"type": "integer"}},
          "additionalProperties": false})",
       {R"({})", R"({"x-a": 1})", R"({"x-": 2, "x-b": 3})"},
       {R"({"y": 1})", R"({"x-a": "s"})", R"({"ax-": 1})"}},
      {R"({"type": "object", "properties": {"nm": {"type": "string"}},
          "patternProperties": {"^i": {"type": "integer"}}, "additionalProperties": {"type": "boolean"}})",
       {R"({"nm": "s"})", R"({"ix": 1})", R"({"z": true})", R"({"nm": "s", "ix": 2, "z": false})",
        R"({"i": 3})"},
       {R"({"ix": true})", R"({"z": 1})", R"({"nm": 1})", R"({"nm": true})"}},
      // A name declared elsewhere in the document stays an ordinary
      // additional key here.
      {R"({"type": "object", "properties": {
            "inner": {"type": "object", "properties": {"k": {"type": "null"}}},
            "open": {"type": "object", "additionalProperties": {"type": "integer"}}},
          "additionalProperties": false})",
       {R"({"open": {"k": 1}})", R"({"open": {"inner": 2, "zz": 3}})", R"({"inner": {"k": null}})"},
       {R"({"open": {"k": null}})", R"({"inner": {"k": 1}})", R"({"zz": 1})"}},
  });
}

}  // namespace
}  // namespace quorvel::json_schema
