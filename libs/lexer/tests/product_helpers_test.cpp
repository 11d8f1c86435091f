// Tests of the product construction helpers: bounded repeat unrolling
// (case table and language check against a brute-force split of the input
// into body words), repeat counter normalization cases, expressions read
// as byte-set sequences, the token walk against an exhaustive oracle, and
// the operand byte classes, group sets and cycle test.
#include "quorvel/lexer/product_helpers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/product_test_support.hpp"

namespace quorvel::lexer {
namespace {

using base::U8Set;
using testing::bytes_of;
using testing::dfa_accepts;
using testing::make_dfa;
using testing::share;

constexpr uint32_t kOff = std::numeric_limits<uint32_t>::max();

TEST(ExpandBoundedRepeat, TwoStateBodyCaseTable) {
  LexerDfa body = make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}});
  body.recompute_future_groups();
  std::optional<LexerDfa> d = expand_bounded_repeat(body, 1, 2);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->num_states(), 6u);
  EXPECT_EQ(d->transition(0, 'a'), std::optional<uint32_t>(2));
  EXPECT_EQ(d->transition(2, 'a'), std::optional<uint32_t>(4));
  for (uint32_t s = 0; s < 6; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(d->state(s).finalizers.contains(0), s == 2 || s == 4);
    if (s >= 4) {
      EXPECT_TRUE(d->state(s).transitions.empty());
      EXPECT_FALSE(d->state(s).possible_future_group_ids.contains(0));
    }
    if (s % 2 == 1) {
      EXPECT_TRUE(d->state(s).transitions.empty());  // accepting body state
    }
  }
  EXPECT_FALSE(expand_bounded_repeat(body, 3, 2).has_value());
  EXPECT_FALSE(expand_bounded_repeat(body, 0, std::numeric_limits<uint64_t>::max()).has_value());
  EXPECT_FALSE(expand_bounded_repeat(body, 0, uint64_t{1} << 31).has_value());  // 2^32 states
}

TEST(ExpandBoundedRepeat, LanguageIsBodyRepeated) {
  // Prefix-free, non-nullable body {a, bc}.
  LexerDfa body = make_dfa(4, 1, {{0, 'a', 1}, {0, 'b', 2}, {2, 'c', 3}}, {{1, 0}, {3, 0}});
  body.recompute_future_groups();
  auto split_count_ok = [](const std::string& w, uint64_t lo, uint64_t hi) {
    // Number of body words w splits into, if it splits (unique: prefix-free).
    uint64_t n = 0;
    size_t i = 0;
    while (i < w.size()) {
      if (w[i] == 'a') {
        i += 1;
      } else if (w.compare(i, 2, "bc") == 0) {
        i += 2;
      } else {
        return false;
      }
      ++n;
    }
    return n >= lo && n <= hi;
  };
  std::mt19937_64 rng(7);
  for (uint64_t lo = 0; lo <= 2; ++lo) {
    for (uint64_t hi = lo; hi <= 3; ++hi) {
      std::optional<LexerDfa> d = expand_bounded_repeat(body, lo, hi);
      ASSERT_TRUE(d.has_value());
      for (int k = 0; k < 300; ++k) {
        const std::string w = testing::random_string(rng, "abc", 8);
        ASSERT_EQ(dfa_accepts(*d, bytes_of(w)), split_count_ok(w, lo, hi))
            << lo << ".." << hi << " w=" << w;
      }
    }
  }
}

TEST(NormalizeRepeatCounterState, CaseTable) {
  // Body: state 0 --x--> state 1 (accepting). Suffix: state 0 --y--> 1
  // (accepting), state 2 dead.
  LexerDfa body = make_dfa(2, 1, {{0, 'x', 1}}, {{1, 0}});
  body.recompute_future_groups();
  LexerDfa suffix = make_dfa(3, 1, {{0, 'y', 1}}, {{1, 0}});
  suffix.recompute_future_groups();
  {
    std::vector<uint32_t> counts = {kOff, 2}, sfx;
    normalize_repeat_counter_state(counts, sfx, body, suffix, 4);
    EXPECT_EQ(counts, (std::vector<uint32_t>{3, kOff}));
    EXPECT_EQ(sfx, (std::vector<uint32_t>{0}));
  }
  {
    std::vector<uint32_t> counts = {kOff, 3}, sfx;
    normalize_repeat_counter_state(counts, sfx, body, suffix, 4);
    EXPECT_EQ(counts, (std::vector<uint32_t>{kOff, kOff}));
    EXPECT_EQ(sfx, (std::vector<uint32_t>{0}));
  }
  {
    // Counter 0 keeps the smaller value; dead suffix states leave; sorted.
    std::vector<uint32_t> counts = {1, 5}, sfx = {2, 1, 1};
    normalize_repeat_counter_state(counts, sfx, body, suffix, 10);
    EXPECT_EQ(counts, (std::vector<uint32_t>{1, kOff}));
    EXPECT_EQ(sfx, (std::vector<uint32_t>{0, 1}));
  }
  {
    std::vector<uint32_t> counts = {0}, sfx;
    EXPECT_THROW(normalize_repeat_counter_state(counts, sfx, body, suffix, 4), base::FatalError);
  }
}

TEST(ExprByteClassSequence, CaseTable) {
  struct Case {
    const char* name;
    Expr e;
    bool ok;
    std::vector<U8Set> want;
  };
  const U8Set a = U8Set::from_bytes("a"), b = U8Set::from_bytes("b"), digits = U8Set::from_range('0', '9');
  std::vector<Case> cases;
  cases.push_back({"bytes", Expr::bytes("ab"), true, {a, b}});
  cases.push_back({"class", Expr::byte_class(digits), true, {digits}});
  cases.push_back({"epsilon", Expr(Expr::Epsilon{}), true, {}});
  cases.push_back({"seq through shared", Expr::raw_seq({Expr::share(Expr::bytes("a")), Expr::byte_class(digits)}),
                   true, {a, digits}});
  cases.push_back({"repeat", Expr::repeat(Expr::bytes("a"), 1, 2), false, {}});
  cases.push_back({"seq stops at choice", Expr::raw_seq({Expr::bytes("a"), Expr::raw_choice({Expr::bytes("b")})}),
                   false, {a}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<U8Set> out;
    EXPECT_EQ(expr_byte_class_sequence(c.e, out), c.ok);
    EXPECT_EQ(out, c.want);
  }
}

TEST(MaxTokenCrossingWeight, MatchesExhaustiveRuns) {
  std::mt19937_64 rng(0x70C);
  for (int round = 0; round < 100; ++round) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 4);
    std::vector<WeightedRow> rows(n);
    for (auto& row : rows) {
      for (uint32_t b = 'a'; b <= 'c'; ++b) {
        if (rng() % 3 == 0) continue;
        row[b] = {static_cast<uint32_t>(rng() % n), static_cast<uint16_t>(rng() % 4)};
      }
    }
    const std::string token = testing::random_string(rng, "abc", 6);
    // Oracle, following the documented rule: a run's score f is weight when
    // the previous score is below 1 (or the run starts), else the sum.
    int64_t best = 0;
    std::function<void(size_t, uint32_t, int64_t)> walk = [&](size_t i, uint32_t s, int64_t score) {
      if (i == token.size()) return;
      const WeightedTransition& t = rows[s][static_cast<uint8_t>(token[i])];
      if (t.target == kOff) return;
      const int64_t f = score < 1 ? t.weight : score + t.weight;
      best = std::max(best, f);
      walk(i + 1, t.target, f);
    };
    for (size_t i = 0; i < token.size(); ++i) {
      for (uint32_t s = 0; s < n; ++s) walk(i, s, 0);
    }
    std::vector<int32_t> cur(n), next(n);
    std::vector<uint8_t> bytes(token.begin(), token.end());
    ASSERT_EQ(max_token_crossing_weight(rows, bytes, cur, next), static_cast<uint32_t>(best))
        << "round " << round;
  }
  std::vector<WeightedRow> rows(1);
  std::vector<int32_t> cur(1), next(1);
  EXPECT_EQ(max_token_crossing_weight(rows, {}, cur, next), 0u);
  rows[0]['a'] = {3, 1};
  const uint8_t a[] = {'a'};
  EXPECT_THROW((void)max_token_crossing_weight(rows, a, cur, next), base::FatalError);
}

TEST(OperandHelpers, ByteClassesGroupSetsAndCycles) {
  LexerDfa ab = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 1}, {1, 'b', 2}}, {{2, 0}});
  ab.recompute_future_groups();
  LexerDfa loop = make_dfa(1, 1, {{0, 'c', 0}}, {{0, 0}});
  loop.recompute_future_groups();
  auto ab_shared = share(std::move(ab));
  std::vector<ProductOperand> ops;
  ops.emplace_back(ProductOperand::Dfa{ab_shared});
  ops.push_back(ProductOperand::byte_class_sequence({U8Set::from_bytes("ac")}));
  ops.emplace_back(ProductOperand::BoundedRepeat{share(std::move(loop)), 0, 3});
  // Splitters: {a,b}, {b}, {a,c}, {c}: classes {a}, {b}, {c}, rest.
  const ByteClasses classes = byte_classes_of_operands(ops);
  EXPECT_EQ(classes.class_count, 4u);
  EXPECT_NE(classes.class_of_byte['a'], classes.class_of_byte['b']);
  EXPECT_NE(classes.class_of_byte['a'], classes.class_of_byte['c']);
  EXPECT_EQ(classes.class_of_byte['d'], classes.class_of_byte[0]);
  for (uint32_t c = 0; c < classes.class_count; ++c) {
    for (uint8_t b : classes.class_bytes[c]) EXPECT_EQ(classes.class_of_byte[b], c);
  }
  // Only DFA operands: the same partition as the DFA byte classes.
  const LexerDfa* dfas[] = {ab_shared.get()};
  EXPECT_EQ(byte_classes_of_operands(std::span(ops).first(1)), byte_classes_of_dfas(dfas));

  const std::vector<std::vector<uint64_t>> groups = {{0, 3}, {1}, {2, 9}};
  auto [fin, fut] = operand_state_group_sets(ops, groups, 4, ComponentTuple{{0, 2}, {1, 0}, {2, 0}});
  EXPECT_EQ(fin, BitSet::from_indices(4, {0, 2, 3}));
  EXPECT_EQ(fut, BitSet::from_indices(4, {1, 2}));
  EXPECT_THROW((void)operand_state_group_sets(ops, groups, 4, ComponentTuple{{3, 0}}), base::FatalError);

  EXPECT_TRUE(operand_live_part_is_acyclic(ops[0]));
  EXPECT_TRUE(operand_live_part_is_acyclic(ops[1]));
  EXPECT_FALSE(operand_live_part_is_acyclic(ops[2]));
}

TEST(ProductStateGroups, CompiledComponentsWithOffsets) {
  std::vector<CompiledComponent> comps(2);
  comps[0].terminal_ids = {4, 5};
  comps[0].dfa = make_dfa(2, 2, {{0, 'a', 1}}, {{1, 1}});
  comps[0].dfa.recompute_future_groups();
  comps[1].terminal_ids = {6};
  comps[1].dfa = make_dfa(1, 1, {}, {{0, 0}});
  const uint64_t offsets[] = {0, 2};
  auto [fin, fut] = product_state_groups(comps, offsets, ComponentTuple{{0, 0}, {1, 0}}, 3);
  EXPECT_EQ(fin, BitSet::from_indices(3, {2}));
  EXPECT_EQ(fut, BitSet::from_indices(3, {1}));
}

TEST(PrepareProductOperands, EqualExpressionsShareOneOperand) {
  const std::vector<Expr> exprs = {Expr::bytes("ab"), Expr::byte_class(U8Set::from_range('0', '9')),
                                   Expr::share(Expr::bytes("ab"))};
  for (bool inline_small : {true, false}) {
    SCOPED_TRACE(inline_small);
    base::Result<PreparedOperands> prep = prepare_product_operands(exprs, true, false, inline_small);
    ASSERT_TRUE(prep.has_value());
    EXPECT_EQ(prep->distinct_index, (std::vector<uint64_t>{0, 1, 0}));
    EXPECT_EQ(prep->reused, 1u);
    ASSERT_EQ(prep->operands.size(), 3u);
    EXPECT_EQ(prep->operands[0].get(), prep->operands[2].get());
    ASSERT_TRUE(prep->profile.has_value());
    ASSERT_EQ(prep->profile->size(), 2u);
    EXPECT_EQ((*prep->profile)[0].occurrences, 2u);
    EXPECT_EQ((*prep->profile)[0].first_position, 0u);
    EXPECT_EQ((*prep->profile)[1].first_position, 1u);
    EXPECT_TRUE((*prep->profile)[0].prepare_ms.has_value());
    // "ab" reads as a sequence of two byte sets: 3 states, 2 bytes.
    EXPECT_EQ((*prep->profile)[0].states, 3u);
    EXPECT_EQ((*prep->profile)[0].transitions, 2u);
    EXPECT_EQ((*prep->profile)[1].transitions, 10u);
  }
  base::Result<PreparedOperands> quiet = prepare_product_operands(exprs, false, false, true);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(quiet->profile.has_value());
}

}  // namespace
}  // namespace quorvel::lexer
