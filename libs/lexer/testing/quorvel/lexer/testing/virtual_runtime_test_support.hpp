// Test support for virtual runtimes: a small hub tokenizer to install
// runtimes on, stepping a whole state set over a string, and the comparison
// of every prefix with the reference matcher (expr_reference.hpp).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/lexer/repeat_intersection_runtime.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer::testing {

using test_support::ends;

inline BitSet set_of(uint32_t len, std::initializer_list<uint32_t> members) {
  BitSet s(len);
  for (uint32_t m : members) s.insert(m);
  return s;
}

// A hub tokenizer whose only static terminal is the literal "if" (terminal
// 0): 0 -eps-> 1 -i-> 2 -f-> 3. The other terminals have no states yet.
inline Tokenizer if_tokenizer(uint32_t terminals) {
  LexerDfa dfa = make_dfa(4, terminals, {{1, 'i', 2}, {2, 'f', 3}}, {{3, 0}}, {{0, 1}});
  dfa.set_future_groups(0, set_of(terminals, {0}));
  dfa.set_future_groups(1, set_of(terminals, {0}));
  dfa.set_future_groups(2, set_of(terminals, {0}));
  dfa.set_group_u8set(0, U8Set::from_bytes("if"));
  return Tokenizer::from_dfa(std::move(dfa), terminals);
}

// The terminals accepted after each prefix of `in` (index = prefix length),
// stepping the whole state set from the closure of state 0.
inline std::vector<std::set<uint32_t>> accepted_after_prefixes(const Tokenizer& tok,
                                                               const std::vector<uint8_t>& in) {
  std::vector<std::set<uint32_t>> out;
  std::vector<uint32_t> states = tok.epsilon_closure_of(0);
  auto accepted = [&] {
    std::set<uint32_t> acc;
    for (uint32_t s : states)
      for (uint64_t t : tok.finalizers(s)) acc.insert(static_cast<uint32_t>(t));
    return acc;
  };
  out.push_back(accepted());
  for (uint8_t b : in) {
    std::vector<uint32_t> next;
    for (uint32_t s : states)
      if (auto t = tok.next_state(s, b)) next.push_back(*t);
    states = tok.epsilon_closure(next);
    out.push_back(accepted());
  }
  return out;
}

// The reference: terminal t accepted after prefix p exactly when p > 0 and t
// matches the first p bytes (tokens are never empty).
inline std::vector<std::set<uint32_t>> reference_prefixes(const std::vector<Expr>& exprs,
                                                          const std::vector<uint8_t>& in) {
  std::vector<std::set<uint32_t>> out(in.size() + 1);
  for (uint32_t t = 0; t < exprs.size(); ++t) {
    for (size_t p : ends(exprs[t], in, {0}))
      if (p > 0) out[p].insert(t);
  }
  return out;
}

// How often each terminal was accepted by the checked prefixes, so that
// tests can tell the comparisons were not vacuous.
using AcceptCounts = std::map<uint32_t, size_t>;

inline void expect_agrees(const Tokenizer& tok, const std::vector<Expr>& exprs,
                          const std::vector<uint8_t>& in, AcceptCounts* counts = nullptr) {
  const auto got = accepted_after_prefixes(tok, in);
  const auto want = reference_prefixes(exprs, in);
  for (size_t p = 1; p < got.size(); ++p) {
    ASSERT_EQ(got[p], want[p]) << "prefix length " << p << " of '"
                               << std::string(in.begin(), in.end()).substr(0, 40) << "'";
    if (counts != nullptr)
      for (uint32_t t : got[p]) ++(*counts)[t];
  }
}

inline void expect_every_terminal_seen(const AcceptCounts& counts, uint32_t terminals) {
  for (uint32_t t = 0; t < terminals; ++t) {
    EXPECT_GT(counts.contains(t) ? counts.at(t) : 0, 0u) << "terminal " << t << " never accepted";
  }
}

inline VirtualRepeatIntersectionPlan plan_of(const Expr& e) {
  auto both = large_bounded_repeat_intersection(e);
  EXPECT_TRUE(both.has_value());
  if (both.has_value() && *both) return **both;
  auto single = large_bounded_repeat_plan(e);
  EXPECT_TRUE(single.has_value() && *single);
  return VirtualRepeatIntersectionPlan{(*single)->repeat, (*single)->second, (*single)->alphabet};
}

// The tokenizer as a loader sees it: same static automaton, no runtime.
inline Tokenizer without_runtimes(const Tokenizer& tok) {
  Tokenizer copy = tok.clone();
  copy.virtual_unit_repeat = nullptr;
  copy.virtual_repeat_intersections.clear();
  copy.virtual_residuals.clear();
  copy.exprs = nullptr;
  copy.clear_lazy_caches();
  return copy;
}

// Terminals served by residual runtimes, for a tokenizer of four terminals:
//   0 "if" (static),
//   1 q[ab]{0,5000} (a literal before a large repeat),
//   2 <(a[bc]){0,5000}> & [<>abc]*c> (a bounded code with an oracle),
//   3 [ab]{1,5000} & [ab]*b (an intersection no repeat plan covers).
inline Expr bounded_code_terminal() {
  using test_support::cls;
  using test_support::lit;
  using test_support::rep;
  using test_support::seq;
  const Expr code = seq({lit("<"), rep(seq({lit("a"), cls("bc")}), 0, 5000), lit(">")});
  return Expr::intersect(code, seq({rep(cls("<>abc"), 0, std::nullopt), lit("c>")}));
}

inline std::vector<Expr> residual_exprs() {
  using test_support::cls;
  using test_support::lit;
  using test_support::rep;
  using test_support::seq;
  return {
      lit("if"), seq({lit("q"), rep(cls("ab"), 0, 5000)}), bounded_code_terminal(),
      Expr::intersect(rep(cls("ab"), 1, 5000), seq({rep(cls("ab"), 0, std::nullopt), lit("b")}))};
}

// Strings for the residual terminals: half of them near-words of the bounded
// code ("<" then copies of a[bc], then ">" most of the time, sometimes with
// a stray byte), the others random over the terminals' bytes.
inline std::vector<uint8_t> residual_string(std::mt19937_64& rng) {
  if (rng() % 2 == 0) return random_bytes(rng, "abcq<>if", 12);
  std::string s = "<";
  const size_t copies = rng() % 5;
  for (size_t i = 0; i < copies; ++i) {
    s += 'a';
    s += "bc"[rng() % 2];
  }
  if (rng() % 4 != 0) s += '>';
  if (rng() % 5 == 0)
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(rng() % s.size()), "abc<>"[rng() % 5]);
  return {s.begin(), s.end()};
}

}  // namespace quorvel::lexer::testing
