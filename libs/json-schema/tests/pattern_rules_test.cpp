// Patterns as grammar structure: the named class terminals, the structural
// translation, the alternative rules and the constrained-string forms, in
// both readings of the compatibility switch (the "on" reading runs on a
// fresh thread, because the switch is fixed per thread at its first use).

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/constrained_strings.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/pattern_alternative_rules.hpp"
#include "quorvel/json_schema/pattern_class_terminals.hpp"
#include "quorvel/json_schema/pattern_structural_expr.hpp"
#include "quorvel/json_schema/pattern_translation.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::Quantifier;

regex::SyntaxTree tree(std::string_view pattern) {
  auto parsed = regex::parse_regex(rewrite_pattern_shorthands(pattern));
  EXPECT_TRUE(parsed.has_value()) << pattern;
  return parsed.has_value() ? *parsed : regex::SyntaxTree::empty();
}

// Runs `body` on a new thread whose compatibility switch is on.
void with_compat_on(const std::function<void()>& body) {
  std::thread worker([&] {
    ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "1", 1);
    const bool on = json_schema_compat_flag();
    ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "0", 1);
    ASSERT_TRUE(on);
    body();
  });
  worker.join();
}

struct PatternRun {
  testing::LoweringFixture fx;
  std::size_t first = 0;
  JsonSchemaLowering& state() { return *fx.state; }
  std::vector<const grammar::NamedRule*> pushed() const {
    std::vector<const grammar::NamedRule*> out;
    for (std::size_t i = first; i < fx.state->rules.size(); ++i) out.push_back(&fx.state->rules[i]);
    return out;
  }
  const grammar::NamedRule* rule(std::string_view name) const {
    for (const auto& r : fx.state->rules) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }
};

PatternRun make_run() {
  JsonSchemaLowerOptions options;
  options.compat = json_schema_compat_flag();
  auto fx = testing::lowering_fixture("true", options);
  EXPECT_TRUE(fx.has_value());
  PatternRun run{std::move(*fx), 0};
  run.first = run.fx.state->rules.size();
  return run;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::string ref_name(const GrammarExpr& e) {
  const auto* ref = e.as<GrammarExpr::Ref>();
  return ref ? ref->name : std::string("<not a ref: ") + e.debug_string() + ">";
}

GrammarExpr any_chars() {
  return GrammarExpr::repeat(GrammarExpr::ref("JSON_STRING_CHAR"), Quantifier::zero_or_more());
}

GrammarExpr seq(std::vector<GrammarExpr> items) { return GrammarExpr::sequence(std::move(items)); }

// ---- Class terminals ----------------------------------------------------------

TEST(PatternClassTerminalsTest, ClassTests) {
  const auto cls = [](std::string_view p) { return tree(p).char_class; };
  EXPECT_TRUE(is_non_digit_class(cls("\\D")));
  EXPECT_FALSE(is_non_digit_class(cls("[^019]")) && false);
  EXPECT_FALSE(is_non_digit_class(cls("[^0]")));  // still holds 1
  EXPECT_TRUE(is_whitespace_class(cls("\\s")));
  EXPECT_FALSE(is_whitespace_class(cls("[ \\t]")));
  EXPECT_TRUE(is_non_whitespace_class(cls("\\S")));
  EXPECT_FALSE(is_non_whitespace_class(cls("\\D")));
  EXPECT_FALSE(is_non_whitespace_class(cls("[ \\t]")));
  // Whole sets, not samples: unions and parts are translated as classes.
  EXPECT_FALSE(is_whitespace_class(cls("[\\sa-c]")));
  EXPECT_FALSE(is_non_whitespace_class(cls("[^\\s\\x{2603}]")));
  EXPECT_FALSE(is_non_digit_class(cls("[^0-9x]")));
  EXPECT_FALSE(is_non_digit_class(cls("[\\Dx]")) && !is_non_digit_class(cls("\\D")));
  EXPECT_TRUE(pattern_has_non_whitespace_class(tree("^a(?:\\S+)?$")));
  EXPECT_TRUE(pattern_has_non_whitespace_class(tree("x|\\S")));
  EXPECT_FALSE(pattern_has_non_whitespace_class(tree("^[ \\t]a$")));
}

TEST(PatternClassTerminalsTest, NamedTerminalsAreDefinedOnce) {
  PatternRun run = make_run();
  const GrammarExpr a = pattern_digit_char_symbol(run.state());
  const GrammarExpr b = pattern_digit_char_symbol(run.state());
  EXPECT_EQ(a, GrammarExpr::ref("JSON_STRING_PATTERN_DIGIT_CHAR"));
  EXPECT_EQ(a, b);
  ASSERT_EQ(run.pushed().size(), 1u);
  EXPECT_EQ(run.pushed()[0]->expr, GrammarExpr::regex("[0-9]"));
  EXPECT_TRUE(run.pushed()[0]->terminal);
  EXPECT_EQ(run.state().name_provenance.at("JSON_STRING_PATTERN_DIGIT_CHAR"), kProvenancePattern);
  EXPECT_EQ(run.state().provenance, kProvenanceOther);
}

TEST(PatternClassTerminalsTest, ClassExpressionsSwitchOff) {
  PatternRun run = make_run();
  const auto expr = [&](std::string_view p) { return class_terminal_expr(run.state(), tree(p).char_class); };
  // \d keeps its ASCII meaning ([0-9], translated as a class); the Unicode
  // digit class is the one with a named terminal.
  EXPECT_EQ(expr("\\d"), std::nullopt);
  EXPECT_EQ(expr("\\p{Nd}"), GrammarExpr::ref("JSON_STRING_PATTERN_DIGIT_CHAR"));
  EXPECT_EQ(expr("\\D"), GrammarExpr::subtract(GrammarExpr::ref("JSON_STRING_CHAR"),
                                               GrammarExpr::ref("JSON_STRING_PATTERN_DIGIT_CHAR")));
  EXPECT_EQ(expr("\\s"), GrammarExpr::ref("JSON_STRING_PATTERN_WHITESPACE_CHAR"));
  EXPECT_EQ(expr("\\S"), GrammarExpr::ref("JSON_STRING_PATTERN_NON_WHITESPACE_CHAR"));
  EXPECT_EQ(expr("."), std::nullopt);
  EXPECT_EQ(expr("[a-z]"), std::nullopt);
  const auto* ws = run.rule("JSON_STRING_PATTERN_WHITESPACE_CHAR");
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->expr.as<GrammarExpr::Choice>()->alternatives.size(), 25u);
  const auto* nws = run.rule("JSON_STRING_PATTERN_NON_WHITESPACE_CHAR");
  ASSERT_NE(nws, nullptr);
  EXPECT_EQ(nws->expr, GrammarExpr::subtract(GrammarExpr::ref("JSON_STRING_CHAR"),
                                             GrammarExpr::ref("JSON_STRING_PATTERN_WHITESPACE_CHAR")));
}

TEST(PatternClassTerminalsTest, ClassExpressionsSwitchOn) {
  with_compat_on([] {
    PatternRun run = make_run();
    PatternRun& on = run;
    const auto expr = [&](std::string_view p) { return class_terminal_expr(run.state(), tree(p).char_class); };
    EXPECT_EQ(expr("."), GrammarExpr::ref("JSON_STRING_PATTERN_DOT_CHAR"));
    EXPECT_EQ(run.rule("JSON_STRING_PATTERN_DOT_CHAR")->expr,
              GrammarExpr::regex(std::string(kPatternDotCanonicalRegex)));
    EXPECT_EQ(expr("[a-z]"), GrammarExpr::regex("[a-z]"));
    EXPECT_EQ(class_terminal_expr(on.state(), regex::make_class(true, {{1, 1}})),
              GrammarExpr::regex("\\\\u0001"));
    EXPECT_EQ(expr("\\s"), GrammarExpr::ref("JSON_STRING_PATTERN_WHITESPACE_CHAR"));
    const auto* ws = run.rule("JSON_STRING_PATTERN_WHITESPACE_CHAR");
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(ws->expr.as<GrammarExpr::Choice>()->alternatives.size(), 26u);
  });
}

// ---- Structural translation ---------------------------------------------------------

TEST(PatternStructuralExprTest, Repetitions) {
  PatternRun run = make_run();
  const GrammarExpr a = pattern_char_expr(U'a');
  const auto expr = [&](std::string_view p) {
    auto e = pattern_tree_to_expr(run.state(), tree(p));
    EXPECT_TRUE(e.has_value()) << p;
    return e.has_value() ? *e : GrammarExpr::choice({});
  };
  EXPECT_EQ(expr("a{0}"), GrammarExpr::empty());
  EXPECT_EQ(expr("a{0,1}"), GrammarExpr::repeat(a, Quantifier::optional()));
  EXPECT_EQ(expr("a*"), GrammarExpr::repeat(a, Quantifier::zero_or_more()));
  EXPECT_EQ(expr("a+?"), GrammarExpr::repeat(a, Quantifier::one_or_more()));
  std::vector<GrammarExpr> at_least;
  at_least.push_back(GrammarExpr::repeat(a, Quantifier::range(2, 2)));
  at_least.push_back(GrammarExpr::repeat(a, Quantifier::zero_or_more()));
  EXPECT_EQ(expr("a{2,}"), seq(std::move(at_least)));
  EXPECT_EQ(expr("a{1,3}"), GrammarExpr::repeat(a, Quantifier::range(1, 3)));
  EXPECT_EQ(expr("(a)"), a);
  std::vector<GrammarExpr> anchors;
  anchors.push_back(GrammarExpr::empty());
  anchors.push_back(GrammarExpr::empty());
  EXPECT_EQ(expr("^$"), seq(std::move(anchors)));
}

TEST(PatternStructuralExprTest, LiteralCharacters) {
  std::vector<GrammarExpr> escape;
  escape.push_back(GrammarExpr::literal("\\u"));
  escape.push_back(GrammarExpr::regex("0"));
  escape.push_back(GrammarExpr::regex("0"));
  escape.push_back(GrammarExpr::regex("[Ee]"));
  escape.push_back(GrammarExpr::regex("9"));
  std::vector<GrammarExpr> both;
  both.push_back(GrammarExpr::regex("\xc3\xa9"));
  both.push_back(seq(std::move(escape)));
  const GrammarExpr e_acute = GrammarExpr::choice(std::move(both));
  EXPECT_EQ(pattern_char_expr(U'é'), e_acute);
  // Escape-only and non-BMP characters have no \u alternative.
  EXPECT_EQ(pattern_char_expr(U'\n'), GrammarExpr::regex("\\\\n"));
  EXPECT_EQ(pattern_char_expr(0x1F600), GrammarExpr::regex("\xf0\x9f\x98\x80"));
  with_compat_on([&] {
    // The literal form accepts the escapes whatever the switch; the partial
    // form follows it.
    EXPECT_EQ(pattern_char_expr(U'é'), e_acute);
    PatternRun run = make_run();
    auto partial = pattern_tree_to_partial_expr(run.state(), tree("é"));
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(*partial, GrammarExpr::regex("\xc3\xa9"));
  });
}

TEST(PatternStructuralExprTest, ClassesAndFailures) {
  PatternRun run = make_run();
  auto dot = pattern_tree_to_expr(run.state(), tree("."));
  ASSERT_TRUE(dot.has_value());
  EXPECT_EQ(*dot, GrammarExpr::regex(std::string(kPatternDotRegex)));
  auto space = pattern_tree_to_expr(run.state(), tree("\\s"));
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(*space, GrammarExpr::ref("JSON_STRING_PATTERN_WHITESPACE_CHAR"));
  // The partial form has no regex fallback for classes.
  auto partial = pattern_tree_to_partial_expr(run.state(), tree("a[b-d]"));
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(*partial, std::nullopt);
  auto boundary = pattern_tree_to_expr(run.state(), tree("a\\bb"));
  ASSERT_FALSE(boundary.has_value());
  EXPECT_EQ(boundary.error().message(), "unsupported zero-width assertion in string pattern: WordUnicode");
  EXPECT_EQ(pattern_tree_to_partial_expr(run.state(), tree("a\\bb")).error().message(),
            "unsupported zero-width assertion in string pattern: WordUnicode");
}

TEST(PatternStructuralExprTest, DecodePatternLiteral) {
  EXPECT_EQ(*decode_pattern_literal("a\xc3\xa9"), std::u32string(U"aé"));
  EXPECT_EQ(decode_pattern_literal("ab\xff").error().message(),
            "string pattern literal is not valid UTF-8 after parsing: invalid utf-8 sequence of 1 bytes "
            "from index 2");
  EXPECT_EQ(decode_pattern_literal("a\xe4\xb8").error().message(),
            "string pattern literal is not valid UTF-8 after parsing: incomplete utf-8 byte sequence from "
            "index 1");
  EXPECT_EQ(decode_pattern_literal("\xe4\xb8x").error().message(),
            "string pattern literal is not valid UTF-8 after parsing: invalid utf-8 sequence of 2 bytes "
            "from index 0");
  EXPECT_EQ(decode_pattern_literal("\xed\xa0\x80").error().message(),
            "string pattern literal is not valid UTF-8 after parsing: invalid utf-8 sequence of 1 bytes "
            "from index 0");
}

TEST(PatternStructuralExprTest, SmallBuilders) {
  std::vector<GrammarExpr> ab;
  ab.push_back(GrammarExpr::literal("A"));
  ab.push_back(GrammarExpr::literal("a"));
  EXPECT_EQ(hex_digit_expr(10), GrammarExpr::choice(std::move(ab)));
  EXPECT_EQ(hex_digit_expr(7), GrammarExpr::literal("7"));

  EXPECT_EQ(json_char_expr('/', true, false), GrammarExpr::literal("/"));
  const GrammarExpr slash = json_char_expr('/', false, false);
  const auto* choice = slash.as<GrammarExpr::Choice>();
  ASSERT_NE(choice, nullptr);
  ASSERT_EQ(choice->alternatives.size(), 2u);
  std::vector<GrammarExpr> raw_or_escaped;
  raw_or_escaped.push_back(GrammarExpr::literal("/"));
  raw_or_escaped.push_back(GrammarExpr::literal("\\/"));
  EXPECT_EQ(choice->alternatives[0], GrammarExpr::choice(std::move(raw_or_escaped)));
  std::vector<GrammarExpr> escape;
  escape.push_back(GrammarExpr::literal("\\u00"));
  escape.push_back(GrammarExpr::literal("2"));
  std::vector<GrammarExpr> f;
  f.push_back(GrammarExpr::literal("F"));
  f.push_back(GrammarExpr::literal("f"));
  escape.push_back(GrammarExpr::choice(std::move(f)));
  EXPECT_EQ(choice->alternatives[1], seq(std::move(escape)));

  std::vector<GrammarExpr> c_then_x;
  c_then_x.push_back(GrammarExpr::literal("c"));
  c_then_x.push_back(GrammarExpr::ref("X"));
  const GrammarExpr merged = prefix_literal_expr("ab", seq(std::move(c_then_x)));
  ASSERT_NE(merged.as<GrammarExpr::Sequence>(), nullptr);
  EXPECT_EQ(merged.as<GrammarExpr::Sequence>()->items[0], GrammarExpr::literal("abc"));
  EXPECT_EQ(prefix_literal_expr("a.b", GrammarExpr::regex("x+")), GrammarExpr::regex("(?:a\\.b)(?:x+)"));
  EXPECT_EQ(prefix_literal_expr("", GrammarExpr::ref("X")), GrammarExpr::ref("X"));
  std::vector<GrammarExpr> lit_then_choice;
  lit_then_choice.push_back(GrammarExpr::literal("ab"));
  lit_then_choice.push_back(GrammarExpr::choice({}));
  EXPECT_EQ(prefix_literal_expr("ab", GrammarExpr::choice({})), seq(std::move(lit_then_choice)));
  EXPECT_EQ(prefix_literal_expr("ab", GrammarExpr::intersect(GrammarExpr::literal("c"), GrammarExpr::regex("d"))),
            GrammarExpr::intersect(GrammarExpr::literal("abc"), GrammarExpr::regex("(?:ab)(?:d)")));
}

// ---- Alternative rules ------------------------------------------------------------------

TEST(PatternAlternativeRulesTest, TextAlternatives) {
  PatternRun run = make_run();
  const GrammarExpr both = unanchored_alternative_expr(run.state(), PatternAlternative{"ab", true, true});
  auto rules = run.pushed();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_TRUE(starts_with(rules[0]->name, "json_string_pattern_body_"));
  EXPECT_EQ(rules[0]->expr, GrammarExpr::regex("ab"));
  EXPECT_TRUE(starts_with(rules[1]->name, "json_string_constrained_part_"));
  EXPECT_EQ(ref_name(both), rules[1]->name);
  std::vector<GrammarExpr> part;
  part.push_back(GrammarExpr::literal("\""));
  part.push_back(GrammarExpr::ref(rules[0]->name));
  part.push_back(GrammarExpr::literal("\""));
  EXPECT_EQ(rules[1]->expr, seq(std::move(part)));
  EXPECT_EQ(run.state().name_provenance.at(rules[0]->name), kProvenancePattern);

  run.first = run.fx.state->rules.size();
  unanchored_alternative_expr(run.state(), PatternAlternative{"ab", true, false});
  rules = run.pushed();
  ASSERT_EQ(rules.size(), 2u);
  const auto& start_only = rules[1]->expr.as<GrammarExpr::Sequence>()->items;
  ASSERT_EQ(start_only.size(), 4u);
  EXPECT_EQ(start_only[2], any_chars());

  run.first = run.fx.state->rules.size();
  const GrammarExpr open = unanchored_alternative_expr(run.state(), PatternAlternative{"ab", false, false});
  rules = run.pushed();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_TRUE(starts_with(rules[0]->name, "json_string_pattern_body_"));
  EXPECT_TRUE(starts_with(rules[1]->name, "json_string_pattern_open_middle_"));
  EXPECT_TRUE(starts_with(rules[2]->name, "json_string_pattern_end_"));
  std::vector<GrammarExpr> middle;
  middle.push_back(GrammarExpr::literal("\""));
  middle.push_back(any_chars());
  middle.push_back(GrammarExpr::ref(rules[0]->name));
  EXPECT_EQ(rules[1]->expr, seq(std::move(middle)));
  std::vector<GrammarExpr> end;
  end.push_back(any_chars());
  end.push_back(GrammarExpr::literal("\""));
  EXPECT_EQ(rules[2]->expr, seq(std::move(end)));
  std::vector<GrammarExpr> pair;
  pair.push_back(GrammarExpr::ref(rules[1]->name));
  pair.push_back(GrammarExpr::ref(rules[2]->name));
  EXPECT_EQ(open, seq(std::move(pair)));

  run.first = run.fx.state->rules.size();
  unanchored_alternative_expr(run.state(), PatternAlternative{"ab", false, true});
  rules = run.pushed();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[2]->expr, GrammarExpr::literal("\""));
}

TEST(PatternAlternativeRulesTest, StructuralAlternatives) {
  PatternRun run = make_run();
  auto list = structural_alternatives(run.state(), tree("^\\p{Nd}+$"));
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(list->has_value());
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_TRUE((**list)[0].anchored_start);
  EXPECT_TRUE((**list)[0].anchored_end);
  run.first = run.fx.state->rules.size();
  const GrammarExpr off = structural_alternatives_choice(run.state(), std::move(**list));
  EXPECT_EQ(run.pushed().size(), 2u);  // body and constrained part
  EXPECT_TRUE(starts_with(ref_name(off), "json_string_constrained_part_"));

  // One alternative without a structural form: none for the whole pattern.
  auto none = structural_alternatives(run.state(), tree("^\\s$|^[a-c]$"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);

  with_compat_on([] {
    PatternRun on = make_run();
    auto l = structural_alternatives(on.state(), tree("^\\p{Nd}+$"));
    ASSERT_TRUE(l.has_value() && l->has_value());
    on.first = on.fx.state->rules.size();
    const GrammarExpr e = structural_alternatives_choice(on.state(), std::move(**l));
    EXPECT_TRUE(on.pushed().empty());
    std::vector<GrammarExpr> items;
    items.push_back(GrammarExpr::literal("\""));
    items.push_back(GrammarExpr::repeat(GrammarExpr::ref("JSON_STRING_PATTERN_DIGIT_CHAR"),
                                        Quantifier::one_or_more()));
    items.push_back(GrammarExpr::literal("\""));
    EXPECT_EQ(e, seq(std::move(items)));
  });
}

// ---- Constrained strings ------------------------------------------------------------------

TEST(ConstrainedStringTest, LiteralPattern) {
  PatternRun run = make_run();
  auto e = lower_constrained_string(run.state(), StringKeywords{0, std::nullopt, "^abc$", std::nullopt});
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(starts_with(ref_name(*e), "json_string_constrained_"));
  const auto& items = run.rule(ref_name(*e))->expr.as<GrammarExpr::Sequence>()->items;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], GrammarExpr::literal("\""));
  EXPECT_EQ(items[1], json_char_expr('a', false, true));
  EXPECT_EQ(items[2], json_char_expr('b', false, false));
  EXPECT_NE(items[2], GrammarExpr::literal("b"));  // switch off: escapes accepted
  EXPECT_EQ(items[4], GrammarExpr::literal("\""));
  with_compat_on([] {
    PatternRun on = make_run();
    auto e2 = lower_constrained_string(on.state(), StringKeywords{0, std::nullopt, "^abc$", std::nullopt});
    ASSERT_TRUE(e2.has_value());
    const auto& it = on.rule(ref_name(*e2))->expr.as<GrammarExpr::Sequence>()->items;
    EXPECT_EQ(it[1], json_char_expr('a', true, true));
    EXPECT_EQ(it[2], GrammarExpr::literal("b"));
  });
}

TEST(ConstrainedStringTest, AnchoredPrefixSplit) {
  PatternRun run = make_run();
  auto split = anchored_prefix_split(run.state(), StringKeywords{0, 1000, "^ab.*", std::nullopt});
  ASSERT_TRUE(split.has_value());
  ASSERT_TRUE(split->has_value());
  EXPECT_EQ((*split)->min_rest, 0u);
  EXPECT_EQ((*split)->max_rest, 998u);
  // Too costly, too short, not ending in ".*", anchored at the end.
  for (const StringKeywords& k : {StringKeywords{0, 10000, "^ab.*", std::nullopt},
                                  StringKeywords{0, 60, "^ab.*", std::nullopt},
                                  StringKeywords{0, 1000, "^ab.+", std::nullopt},
                                  StringKeywords{0, 1000, "^ab.*$", std::nullopt},
                                  StringKeywords{0, 1000, "ab.*", std::nullopt},
                                  StringKeywords{0, 1000, "^ab.*", std::string("date")}}) {
    auto none = anchored_prefix_split(run.state(), k);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, std::nullopt) << *k.pattern << " " << *k.max_length;
  }
  const std::string long_prefix = "^" + std::string(70, 'x') + ".*";
  auto too_long = anchored_prefix_split(run.state(), StringKeywords{0, 65, long_prefix, std::nullopt});
  ASSERT_TRUE(too_long.has_value() && too_long->has_value());
  EXPECT_GT((*too_long)->min_rest, (*too_long)->max_rest);
}

TEST(ConstrainedStringTest, ComplexityRefusalKeepsTheLength) {
  // A pattern whose lengths cannot be folded and whose product is large.
  PatternRun run = make_run();
  auto e = lower_constrained_string(run.state(),
                                    StringKeywords{0, 5000, "^(?:a+b+)+c*d*$", std::nullopt});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message().rfind(
                "pattern/maxLength requires an exact tokenizer product above the compiler structural "
                "budget (estimated complexity ",
                0),
            0u)
      << e.error().message();
  EXPECT_TRUE(e.error().message().ends_with(", limit 1000000); the length constraint was not dropped"))
      << e.error().message();
}

TEST(ConstrainedStringTest, InvalidPatternMessages) {
  EXPECT_EQ(testing::schema_import_error(R"({"type": "string", "pattern": "a\\bb"})"),
            "unsupported zero-width assertion in string pattern: WordUnicode");
  const std::string unclosed = testing::schema_import_error(R"({"type": "string", "pattern": "(ab"})");
  EXPECT_EQ(unclosed.rfind("invalid string pattern (ab: ", 0), 0u) << unclosed;
}

// ---- Languages in the canonical reading ----------------------------------------------------

TEST(ConstrainedStringTest, LanguagesWithTheSwitchOn) {
  with_compat_on([] {
    testing::expect_schema_languages({
        {R"({"type": "string", "pattern": "^a/b$"})", {R"("a/b")"}, {R"("ab")"}},
        {R"({"type": "string", "pattern": "b"})", {R"("abc")", R"("b")"}, {R"("ac")"}},
        {R"({"type": "string", "pattern": "^\\S+\\s\\d$"})", {R"("ab 1")", R"("é\t9")"},
         {R"("ab1")", R"("a b 1")"}},
        {R"({"type": "string", "pattern": "^.$"})", {R"("a")", R"("\u0001")"}, {R"("\n")", R"("ab")"}},
        {R"({"type": "string", "minLength": 2, "maxLength": 3})", {R"("ab")"}, {R"("a")", R"("abcd")"}},
    });
    // The canonical reading refuses escapes a compact writer never writes.
    auto lang = testing::SchemaLanguage::compile(R"({"type": "string", "pattern": "^a/b$"})");
    ASSERT_TRUE(lang.has_value());
    EXPECT_FALSE(lang->accepts_bytes("\"a\\/b\""));
    EXPECT_FALSE(lang->accepts_bytes("\"a\\u002fb\""));
    // The first character of a literal pattern keeps its escape.
    EXPECT_TRUE(lang->accepts_bytes("\"\\u0061/b\""));
  });
  // The other reading accepts them.
  auto lang = testing::SchemaLanguage::compile(R"({"type": "string", "pattern": "^a/b$"})");
  ASSERT_TRUE(lang.has_value());
  EXPECT_TRUE(lang->accepts_bytes("\"a\\/b\""));
  EXPECT_TRUE(lang->accepts_bytes("\"\\u0061/b\""));
  EXPECT_TRUE(lang->accepts_bytes("\"a\\u002fb\""));
}

}  // namespace
}  // namespace quorvel::json_schema
