// Expression NFA fragments: exact fragment shapes for the simple variants,
// the repeat budget, and a brute-force check against a reference matcher
// over Expr on every short string of a small alphabet.
#include "quorvel/lexer/expr_nfa.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/lexer_nfa_determinize.hpp"

namespace quorvel::lexer {
namespace {

using ::quorvel::test_support::Positions;
using ::quorvel::test_support::ends;
using ::quorvel::test_support::ref_matches;

bool nfa_reaches(const LexerNfa& nfa, uint32_t start, uint32_t goal,
                 const std::vector<uint8_t>& input) {
  auto close = [&](std::set<uint32_t> set) {
    std::vector<uint32_t> work(set.begin(), set.end());
    while (!work.empty()) {
      uint32_t s = work.back();
      work.pop_back();
      for (uint32_t t : nfa.states[s].epsilons)
        if (set.insert(t).second) work.push_back(t);
    }
    return set;
  };
  std::set<uint32_t> cur = close({start});
  for (uint8_t b : input) {
    std::set<uint32_t> next;
    for (uint32_t s : cur)
      for (const LexerNfaTransition& t : nfa.states[s].transitions)
        if (t.label.contains(b)) next.insert(t.target);
    cur = close(std::move(next));
  }
  return cur.contains(goal);
}

LexerNfa compiled(const Expr& e, uint64_t budget = kDefaultRepeatMaxCopies) {
  LexerNfa nfa{LexerNfa::with_states(2), 0};
  auto r = compile_expr_into_nfa_with_budget(e, nfa, 0, 1, budget);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return nfa;
}

std::vector<uint8_t> str(std::string_view s) { return {s.begin(), s.end()}; }
Expr lit(std::string_view s) { return Expr::bytes(s); }
Expr rep(Expr body, uint64_t min, std::optional<uint64_t> max) {
  return Expr::repeat(std::move(body), min, max);
}

TEST(ExprNfaTest, SimpleFragmentShapes) {
  {
    LexerNfa nfa = compiled(lit("abc"));
    ASSERT_EQ(nfa.states.size(), 4u);  // two new states
    EXPECT_EQ(nfa.states[0].transitions.size(), 1u);
    EXPECT_EQ(nfa.states[2].transitions.size(), 1u);
    EXPECT_EQ(nfa.states[3].transitions.size(), 1u);
    EXPECT_EQ(nfa.states[3].transitions[0].target, 1u);
    EXPECT_TRUE(nfa.states[0].epsilons.empty());
  }
  struct Case {
    std::string name;
    Expr e;
    size_t states;
    std::vector<uint32_t> entry_eps;
  } cases[] = {
      {"empty literal", lit(""), 2, {1}},
      {"epsilon", Expr::epsilon(), 2, {1}},
      {"empty seq", Expr::raw_seq({}), 2, {1}},
      {"seq of one", Expr::raw_seq({lit("a")}), 2, {}},
      {"inverted bounds", rep(lit("x"), 3, 2), 2, {}},
      {"zero copies", rep(lit("x"), 0, 0), 2, {1}},
      {"empty choice", Expr::raw_choice({}), 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LexerNfa nfa = compiled(c.e);
    EXPECT_EQ(nfa.states.size(), c.states);
    EXPECT_EQ(nfa.states[0].epsilons, c.entry_eps);
    EXPECT_TRUE(nfa.states[1].transitions.empty());
    EXPECT_TRUE(nfa.states[1].epsilons.empty());
  }
  LexerNfa none = compiled(Expr::raw_choice({}));
  EXPECT_FALSE(nfa_reaches(none, 0, 1, {}));
}

TEST(ExprNfaTest, LanguageCases) {
  Expr x = lit("x");
  struct Case {
    std::string name;
    Expr e;
    std::vector<std::string> yes, no;
  } cases[] = {
      {"x{2,5}", rep(x, 2, 5), {"xx", "xxx", "xxxx", "xxxxx"}, {"", "x", "xxxxxx"}},
      {"x*", rep(x, 0, std::nullopt), {"", "x", "xxxxxxx"}, {"y", "xy"}},
      {"(ab){2,}", rep(lit("ab"), 2, std::nullopt), {"abab", "ababab"}, {"ab", "aba", ""}},
      {"(a|)*{3}", rep(rep(Expr::raw_choice({lit("a"), lit("")}), 0, std::nullopt), 3, 3),
       {"", "aaaa"}, {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LexerNfa nfa = compiled(c.e);
    for (const auto& s : c.yes) EXPECT_TRUE(nfa_reaches(nfa, 0, 1, str(s))) << s;
    for (const auto& s : c.no) EXPECT_FALSE(nfa_reaches(nfa, 0, 1, str(s))) << s;
  }
}

TEST(ExprNfaTest, GroupOperationsAreFatal) {
  Expr ex = Expr::exclude(lit("a"), lit("b"));
  Expr in = Expr::intersect(lit("a"), lit("b"));
  for (const Expr& e : {Expr::raw_seq({lit("q"), rep(ex, 0, 2)}), Expr::share(in)}) {
    LexerNfa nfa{LexerNfa::with_states(2), 0};
    EXPECT_THROW((void)compile_expr_into_nfa_with_budget(e, nfa, 0, 1, 100), base::FatalError);
  }
  try {
    LexerNfa nfa{LexerNfa::with_states(2), 0};
    (void)compile_expr_into_nfa(ex, nfa, 0, 1);
    ADD_FAILURE() << "no fatal error";
  } catch (const base::FatalError& err) {
    EXPECT_STREQ(err.what(), "nested Expr::Exclude must be lowered before NFA compilation");
  }
}

TEST(ExprNfaTest, UpToSharesItsBlocks) {
  LexerNfa nfa{LexerNfa::with_states(1), 0};
  ExprNfaBuilder builder(nfa, 1000);
  Expr body = lit("x");
  RepeatFragmentBuilder frag(body, builder);
  const uint32_t t = 0;
  const uint32_t n = *frag.up_to(5, t);
  const size_t states_after = nfa.states.size();
  // The choice node leads to up_to(3) and to a block of 4 before up_to(1);
  // rebuilding them through the same builder only hits the memo maps.
  const uint32_t three = *frag.up_to(3, t);
  const uint32_t one = *frag.up_to(1, t);
  const uint32_t four = *frag.exact_power(4, one);
  EXPECT_EQ(nfa.states[n].epsilons, (std::vector<uint32_t>{three, four}));
  EXPECT_EQ(*frag.up_to(5, t), n);
  EXPECT_EQ(nfa.states.size(), states_after);
  EXPECT_EQ(*frag.exact(0, 7), 7u);
  EXPECT_EQ(*frag.up_to(0, 7), 7u);
}

TEST(ExprNfaTest, RepeatBudget) {
  Expr x = lit("x");
  struct Case {
    std::string name;
    Expr e;
    uint64_t budget;
    bool ok;
  } cases[] = {
      {"x{10} within", rep(x, 10, 10), 10, true},
      {"x{10} over", rep(x, 10, 10), 9, false},
      {"x{2,10} counts the maximum", rep(x, 2, 10), 9, false},
      {"x{3,} within", rep(x, 3, std::nullopt), 4, true},
      {"x{3,} over", rep(x, 3, std::nullopt), 3, false},
      // 4 outer copies, each holding 4 inner ones.
      {"nested within", rep(rep(x, 4, 4), 4, 4), 20, true},
      {"nested over", rep(rep(x, 4, 4), 4, 4), 19, false},
      {"huge minimum", rep(x, UINT64_MAX, std::nullopt), 1u << 20, false},
      {"huge bounded", rep(x, 0, UINT64_MAX), 1u << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LexerNfa nfa{LexerNfa::with_states(2), 0};
    auto r = compile_expr_into_nfa_with_budget(c.e, nfa, 0, 1, c.budget);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kCompilation);
    }
  }
}

TEST(ExprNfaTest, BudgetSwitchIsReadEveryCall) {
  Expr e = rep(lit("x"), 4, 4);
  ::setenv("QUORVEL_LEXER_REPEAT_MAX_COPIES", " 3 ", 1);
  EXPECT_EQ(repeat_max_copies(), 3u);
  LexerNfa nfa{LexerNfa::with_states(2), 0};
  EXPECT_FALSE(compile_expr_into_nfa(e, nfa, 0, 1).has_value());
  ::unsetenv("QUORVEL_LEXER_REPEAT_MAX_COPIES");
  EXPECT_EQ(repeat_max_copies(), kDefaultRepeatMaxCopies);
  LexerNfa again{LexerNfa::with_states(2), 0};
  EXPECT_TRUE(compile_expr_into_nfa(e, again, 0, 1).has_value());
}

using ::quorvel::test_support::random_expr;

TEST(ExprNfaTest, AcceptsExactlyTheExpressionLanguage) {
  // Every string of length <= 5 over {a, b, c, d}.
  std::vector<std::vector<uint8_t>> inputs{{}};
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].size() == 5) continue;
    for (uint8_t ch : {'a', 'b', 'c', 'd'}) {
      auto next = inputs[i];
      next.push_back(ch);
      inputs.push_back(std::move(next));
    }
  }
  std::mt19937_64 rng(0xe5a9);
  for (int round = 0; round < 150; ++round) {
    Expr e = random_expr(rng, 3);
    SCOPED_TRACE(e.debug_string());
    // Entry and exit in the middle of an existing NFA, so no id is 0 or 1.
    LexerNfa nfa{LexerNfa::with_states(4), 0};
    ASSERT_TRUE(compile_expr_into_nfa_with_budget(e, nfa, 2, 3, 1u << 16).has_value());
    for (const auto& in : inputs) {
      ASSERT_EQ(nfa_reaches(nfa, 2, 3, in), ref_matches(e, in))
          << std::string(in.begin(), in.end());
    }
  }
}

// The DFA of `e` built through the expression NFA: the fragment between
// state 0 and an accepting state 1, epsilon cycles merged, determinized.
LexerDfa determinized(const Expr& e) {
  LexerNfa nfa = compiled(e);
  nfa.states[1].add_group(0);
  compute_epsilon_sccs(nfa);
  auto dfa = class_alphabet_minimize(nfa);
  EXPECT_TRUE(dfa.has_value()) << (dfa ? "" : dfa.error().message());
  return dfa ? std::move(*dfa) : LexerDfa();
}

// Whether the epsilon-following run of `dfa` over in[from, to) accepts.
bool leaf_accepts(const LexerDfa& dfa, const std::vector<uint8_t>& in, size_t from, size_t to) {
  return !testing::dfa_groups(dfa, {in.begin() + from, in.begin() + to}).empty();
}

TEST(ExprNfaTest, DfaLeafKeepsItsEpsilonEdges) {
  // 0 -a-> 1 ~> 2 -b-> 3 (accepts): the leaf's language is {"ab"}, reachable
  // only through the epsilon edge.
  auto leaf = std::make_shared<const LexerDfa>(testing::make_dfa(
      4, 1, {testing::Edge{0, 'a', 1}, testing::Edge{2, 'b', 3}}, {testing::Accept{3, 0}},
      {testing::Eps{1, 2}}));
  struct Case {
    std::string name;
    Expr e;
    std::vector<std::string> accepted;  // among all strings of length <= 4 over {a, b}
  } cases[] = {
      {"leaf", Expr::dfa(leaf), {"ab"}},
      {"leaf then b", Expr::raw_seq({Expr::dfa(leaf), lit("b")}), {"abb"}},
      {"leaf twice", Expr::raw_seq({Expr::dfa(leaf), Expr::dfa(leaf)}), {"abab"}},
      {"optional leaf", rep(Expr::dfa(leaf), 0, 1), {"", "ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LexerDfa dfa = determinized(c.e);
    for (const auto& in : testing::all_strings("ab", 4)) {
      const std::string text(in.begin(), in.end());
      const bool expected =
          std::find(c.accepted.begin(), c.accepted.end(), text) != c.accepted.end();
      EXPECT_EQ(testing::dfa_accepts(dfa, in), expected) << text;
    }
  }
}

TEST(ExprNfaTest, SequenceOfDfaLeavesWithEpsilonsMatchesTheirLanguages) {
  // Two random DFAs with epsilon edges in sequence; the determinized result
  // must accept exactly the strings that split into a string of each.
  std::mt19937_64 rng(0x1eaf);
  const auto inputs = testing::all_strings("abc", 5);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto random_leaf = [&] {
      testing::RandomDfaShape shape{static_cast<uint32_t>(2 + rng() % 4), 1, 3, 0.5, 0.3, 0.6,
                                    rng() % 2 == 0};
      return std::make_shared<const LexerDfa>(testing::random_dfa(rng, shape));
    };
    const auto first = random_leaf();
    const auto second = random_leaf();
    const LexerDfa dfa = determinized(Expr::raw_seq({Expr::dfa(first), Expr::dfa(second)}));
    for (const auto& in : inputs) {
      bool expected = false;
      for (size_t k = 0; k <= in.size() && !expected; ++k)
        expected = leaf_accepts(*first, in, 0, k) && leaf_accepts(*second, in, k, in.size());
      ASSERT_EQ(testing::dfa_accepts(dfa, in), expected) << std::string(in.begin(), in.end());
    }
  }
}

}  // namespace
}  // namespace quorvel::lexer
