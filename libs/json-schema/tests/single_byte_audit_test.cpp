#include "quorvel/json_schema/single_byte_audit.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quorvel/grammar/terminal_rules.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/lexer/terminal_compile.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::Quantifier;
using grammar::testing::parser;
using grammar::testing::ref;
using grammar::testing::terminal;
using lexer::Expr;

const char* kAlnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

GrammarExpr alnum_class() { return GrammarExpr::char_class("0-9A-Za-z", false, false); }

std::vector<SingleByteFinding> audit(std::vector<grammar::NamedRule> rules) {
  grammar::NamedGrammar g;
  g.rules = std::move(rules);
  g.start = "s";
  auto resolved = grammar::resolve_terminal_rules(g);
  EXPECT_TRUE(resolved.has_value());
  return audit_repeated_single_byte_terminals(g, *resolved);
}

TEST(SingleByteAuditTest, AlphanumericClassRepeatedWarns) {
  auto found = audit({parser("s", GrammarExpr::repeat(ref("W"), Quantifier::one_or_more())),
                      terminal("W", alnum_class())});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].alphanumeric_bytes.size(), 62u);
  EXPECT_TRUE(found[0].problematic_bytes.empty());
  EXPECT_EQ(format_single_byte_warning(found[0]),
            std::string("[quorvel/warn][json_schema_repeated_single_byte_terminal] nonterminal=\"s\" "
                        "terminal=\"W\" repeat=+ alphanumeric_single_byte_count=62 "
                        "alphanumeric_bytes=\"") +
                kAlnum +
                "\" problematic_bytes=\"\" warning=\"repeating a single-byte-like terminal at "
                "grammar level can create pathological token-internal terminal paths; prefer a "
                "wider terminal or grammar-level chunking\"\n");
}

TEST(SingleByteAuditTest, QuantifierThresholds) {
  struct Row {
    Quantifier q;
    bool warns;
    const char* text;
  };
  const std::vector<Row> rows = {{Quantifier::range(0, 9), false, "{0,9}"},
                                 {Quantifier::range(0, 10), true, "{0,10}"},
                                 {Quantifier::range(3, std::nullopt), true, "{3,}"},
                                 {Quantifier::optional(), false, "?"},
                                 {Quantifier::zero_or_more(), true, "*"}};
  for (const Row& row : rows) {
    auto found = audit({parser("s", GrammarExpr::repeat(ref("W"), row.q)), terminal("W", alnum_class())});
    EXPECT_EQ(found.size(), row.warns ? 1u : 0u) << row.text;
    EXPECT_EQ(quantifier_text(row.q), row.text);
  }
}

TEST(SingleByteAuditTest, TerminalsThatMatchLongerRunsDoNotWarn) {
  auto found = audit({parser("s", GrammarExpr::repeat(ref("W"), Quantifier::one_or_more())),
                      terminal("W", GrammarExpr::repeat(alnum_class(), Quantifier::one_or_more()))});
  EXPECT_TRUE(found.empty());
}

TEST(SingleByteAuditTest, CommaAndLetterCounts) {
  auto comma = audit({parser("s", GrammarExpr::repeat(ref("C"), Quantifier::zero_or_more())),
                      terminal("C", grammar::testing::lit(","))});
  ASSERT_EQ(comma.size(), 1u);
  EXPECT_TRUE(comma[0].alphanumeric_bytes.empty());
  EXPECT_EQ(comma[0].problematic_bytes, std::vector<std::uint8_t>{','});
  auto nine = audit({parser("s", GrammarExpr::repeat(ref("L"), Quantifier::zero_or_more())),
                     terminal("L", GrammarExpr::char_class("a-i", false, false))});
  EXPECT_TRUE(nine.empty());
  auto ten = audit({parser("s", GrammarExpr::repeat(ref("L"), Quantifier::zero_or_more())),
                    terminal("L", GrammarExpr::char_class("a-j", false, false))});
  EXPECT_EQ(ten.size(), 1u);
}

TEST(SingleByteAuditTest, RepeatsInsideTerminalsAndOfParserRulesAreNotFindings) {
  auto found = audit({parser("s", GrammarExpr::repeat(ref("p"), Quantifier::one_or_more())),
                      parser("p", ref("C")),
                      terminal("T", GrammarExpr::repeat(ref("C"), Quantifier::one_or_more())),
                      terminal("C", grammar::testing::lit(","))});
  EXPECT_TRUE(found.empty());
}

TEST(SingleByteAuditTest, FindingsKeepWalkOrderAndGroupsAreLookedThrough) {
  std::set<std::string> emitting = {"A", "B"};
  std::vector<TerminalRepeatFinding> out;
  std::vector<GrammarExpr> items;
  items.push_back(GrammarExpr::repeat(GrammarExpr::group(ref("B")), Quantifier::zero_or_more()));
  items.push_back(GrammarExpr::repeat(
      GrammarExpr::repeat(ref("A"), Quantifier::one_or_more()), Quantifier::one_or_more()));
  find_terminal_repeats("r", GrammarExpr::sequence(std::move(items)), emitting, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].terminal_name, "B");
  EXPECT_EQ(out[1].terminal_name, "A");
  EXPECT_EQ(out[1].quantifier, Quantifier::one_or_more());
}

TEST(SingleByteAuditTest, DfaLeafTakesTheTokenizerPath) {
  // The same class as a compiled automaton: the bounded matcher cannot decide,
  // the tokenizer path must reach the same verdict.
  Expr cls = Expr::byte_class(base::U8Set::from_bytes(std::string_view(kAlnum)));
  auto dfa = lexer::compile_terminal_dfa(std::span<const Expr>(&cls, 1));
  ASSERT_TRUE(dfa.has_value());
  Expr leaf = Expr::dfa(std::make_shared<const lexer::LexerDfa>(std::move(*dfa)));
  EXPECT_FALSE(expr_max_len(leaf).has_value());
  EXPECT_FALSE(expr_match_ends(leaf, "a", 0).has_value());
  EXPECT_EQ(single_byte_only_bytes(leaf).size(), 62u);
  EXPECT_EQ(single_byte_only_bytes(cls).size(), 62u);
}

TEST(SingleByteAuditTest, MatchEndsAgreeWithTheReferenceMatcher) {
  // Differential check: for a few expressions and all strings over a small
  // alphabet, the full-length end is present exactly when the reference
  // matcher accepts the whole string.
  std::vector<Expr> exprs;
  exprs.push_back(Expr::raw_seq({Expr::bytes("a"), Expr::repeat(Expr::bytes("b"), 0, std::nullopt)}));
  exprs.push_back(Expr::raw_choice({Expr::bytes("ab"), Expr::repeat(Expr::bytes("a"), 1, 3)}));
  exprs.push_back(Expr::exclude(Expr::repeat(Expr::byte_class(base::U8Set::from_bytes(std::string_view("ab"))), 1, std::nullopt),
                                Expr::bytes("ab")));
  exprs.push_back(Expr::intersect(Expr::repeat(Expr::bytes("a"), 0, 4),
                                  Expr::raw_seq({Expr::bytes("a"), Expr::bytes("a")})));
  exprs.push_back(Expr::repeat(Expr::raw_choice({Expr::epsilon(), Expr::bytes("a")}), 2, 3));
  const std::vector<std::string> inputs = {"", "a", "b", "ab", "aa", "ba", "abb", "aaa", "aab", "aaaa", "abab", "aaaaa"};
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    for (const std::string& s : inputs) {
      auto ends = expr_match_ends(exprs[i], s, 0);
      ASSERT_TRUE(ends.has_value()) << i << " " << s;
      const bool full = std::find(ends->begin(), ends->end(), s.size()) != ends->end();
      EXPECT_EQ(full, test_support::ref_matches(exprs[i], std::vector<std::uint8_t>(s.begin(), s.end())))
          << i << " '" << s << "'";
    }
  }
  EXPECT_FALSE(expr_match_ends(Expr::repeat(Expr::epsilon(), 0, std::nullopt), "", 0).has_value());
}

TEST(SingleByteAuditTest, LengthBounds) {
  Expr e = Expr::raw_seq({Expr::bytes("ab"), Expr::repeat(Expr::bytes("c"), 2, 5)});
  EXPECT_EQ(expr_min_len(e), 4u);
  EXPECT_EQ(expr_max_len(e), 7u);
  EXPECT_FALSE(expr_max_len(Expr::repeat(Expr::bytes("c"), 0, std::nullopt)).has_value());
  EXPECT_EQ(expr_max_len(Expr::repeat(Expr::epsilon(), 0, std::nullopt)), 0u);
  EXPECT_EQ(expr_min_len(Expr::raw_choice({})), 0u);
  EXPECT_EQ(expr_max_len(Expr::repeat(Expr::bytes("ab"), 0, UINT64_MAX)), std::nullopt);
  EXPECT_EQ(expr_min_len(Expr::repeat(Expr::bytes("ab"), UINT64_MAX, std::nullopt)), UINT64_MAX);
}

TEST(SingleByteAuditTest, RenderingOfBytesAndNames) {
  SingleByteFinding f{{Quantifier::range(2, 12), "r\"x", "T\\y"}, {}, {'\t', '"', '\\'}};
  const std::string line = format_single_byte_warning(f);
  EXPECT_NE(line.find("nonterminal=\"r\\\"x\" terminal=\"T\\\\y\" repeat={2,12} "), std::string::npos);
  EXPECT_NE(line.find("problematic_bytes=\"\\\\t\\\"\\\\\""), std::string::npos) << line;
}

}  // namespace
}  // namespace quorvel::json_schema
