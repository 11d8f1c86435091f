// Test support for the lazy zero-minimum repeat products: a walk over a
// class-row segment, a finite other side compiled to a Dfa leaf, the plain
// meaning of the intersection, and the repeat shapes the tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer::testing {

// The state reached from 0 on `s` over a class-row segment (local targets),
// none when a byte has no move.
inline std::optional<uint32_t> run_segment(const CompressedTransitionSegment& seg,
                                           const std::vector<uint8_t>& s) {
  uint32_t q = 0;
  for (uint8_t b : s) {
    const uint8_t c = (*seg.byte_to_class)[b];
    std::optional<uint32_t> next;
    for (uint32_t e = (*seg.row_offsets)[q]; e < (*seg.row_offsets)[q + 1]; ++e)
      if ((*seg.entry_classes)[e] == c) next = (*seg.entry_targets)[e];
    if (!next) return std::nullopt;
    q = *next;
  }
  return q;
}

// A finite other side as a compiled Dfa node.
inline Expr finite_dfa(std::vector<std::string> words) {
  std::vector<Expr> arms;
  for (const auto& w : words) arms.push_back(test_support::lit(w));
  auto dfa = compile_expr_via_nfa(Expr::raw_choice(std::move(arms)));
  EXPECT_TRUE(dfa.has_value());
  return Expr::dfa(std::make_shared<const LexerDfa>(std::move(*dfa)));
}

// The plain meaning of the product: the repeat side matches `s` (reference
// matcher) and the other side's DFA accepts it.
inline bool both_match(const Expr& repeat_side, const Expr& other, const std::vector<uint8_t>& s) {
  const LexerDfa& o = *other.as<Expr::Dfa>()->dfa;
  return test_support::ref_matches(repeat_side, s) && dfa_accepts(o, s);
}

inline const std::vector<std::string> kLazyRepeatWords = {
    "abx", "abcbx", "ax", "acccx", "ab", "bx", "abbbx", "abcx", "aax", "abcbcbcx"};

// prefix "a", body [bc] (one byte per iteration), suffix "x".
inline Expr simple_repeat(uint64_t max) {
  using test_support::cls;
  using test_support::lit;
  return Expr::raw_seq({lit("a"), Expr::repeat(cls("bc"), 0, max), lit("x")});
}
// body "bc*": its accepting state continues, so an iteration can end while
// the next one runs: several counters are active at once.
inline Expr restarting_repeat(uint64_t max) {
  using test_support::lit;
  return Expr::raw_seq(
      {lit("a"), Expr::repeat(Expr::raw_seq({lit("b"), Expr::repeat(lit("c"), 0, std::nullopt)}),
                              0, max),
       lit("x")});
}

}  // namespace quorvel::lexer::testing
