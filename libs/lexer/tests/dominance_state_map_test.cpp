// Traced zero-minimum repeat compiles and the dominance map between a full
// and a synthesized repeat: mapped states must behave alike on every
// continuation within the horizon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/lexer/dominance_state_map.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::all_strings;
using test_support::cls;
using test_support::lit;
using Bytes = std::vector<uint8_t>;

bool accepts_from(const LexerDfa& dfa, uint32_t q, const Bytes& s) {
  const auto t = testing::dfa_run(dfa, s, q);
  return t && dfa.state(*t).finalizers.contains(0);
}

// "ab", then 0..max of (c | dd), then "x".
Expr repeat_expr(uint64_t max) {
  return Expr::raw_seq({lit("ab"), Expr::repeat(Expr::raw_choice({lit("c"), lit("dd")}), 0, max),
                        lit("x")});
}

TEST(DominanceCrossedBoundaries, Table) {
  struct Case {
    uint64_t horizon, width, want;
  };
  const Case cases[] = {{10, 3, 5}, {9, 3, 4}, {0, 3, 1}, {5, 0, 6}, {5, 1, 6},
                        {UINT64_MAX, 1, UINT64_MAX}};
  for (const Case& c : cases) {
    EXPECT_EQ(dominance_crossed_boundaries(c.horizon, c.width), c.want)
        << c.horizon << "/" << c.width;
  }
}

TEST(TraceZeroMinRepeat, AcceptsTheLanguageAndKeysEveryProductState) {
  const Expr e = repeat_expr(6);
  auto trace = trace_zero_min_repeat(e);
  ASSERT_TRUE(trace.has_value()) << trace.error().message();
  ASSERT_NE(*trace, nullptr);
  const ZeroMinRepeatTrace& t = **trace;
  EXPECT_EQ(t.prefix_len, 2u);
  EXPECT_EQ(t.repeat_max, 6u);
  ASSERT_EQ(t.states.size() + t.prefix_len, t.dfa->num_states());
  for (uint32_t k = 0; k < t.states.size(); ++k) EXPECT_EQ(t.state_index.at(t.states[k]), k);
  EXPECT_EQ(t.dfa->num_groups(), 1u);
  EXPECT_TRUE(t.dfa->group_id_to_u8set()[0].contains('d'));
  for (const Bytes& s : all_strings("abcdx", 7)) {
    EXPECT_EQ(accepts_from(*t.dfa, 0, s), test_support::ref_matches(e, s))
        << std::string(s.begin(), s.end());
  }
}

TEST(TraceZeroMinRepeat, ShapesWithoutATrace) {
  const Expr nullable_body = Expr::repeat(cls("c"), 0, 1);
  const std::vector<std::pair<std::string, Expr>> cases = {
      {"repeat_last", Expr::raw_seq({lit("a"), Expr::repeat(cls("c"), 0, 5)})},
      {"non_literal_prefix",
       Expr::raw_seq({cls("ab"), Expr::repeat(cls("c"), 0, 5), lit("x")})},
      {"nullable_body_then_later_repeat",
       Expr::raw_seq({Expr::repeat(nullable_body, 0, 5), lit("y"), Expr::repeat(cls("c"), 0, 5),
                      lit("x")})},
      {"nullable_suffix",
       Expr::raw_seq({Expr::repeat(cls("c"), 0, 5), Expr::repeat(lit("x"), 0, 1)})},
      {"max_zero", Expr::raw_seq({Expr::repeat(cls("c"), 0, 0), lit("x")})},
      {"not_a_seq", lit("abc")},
  };
  for (const auto& [name, e] : cases) {
    SCOPED_TRACE(name);
    auto trace = trace_zero_min_repeat(e);
    ASSERT_TRUE(trace.has_value());
    EXPECT_EQ(*trace, nullptr);
  }
}

TEST(BuildDominanceStateMap, MappedStatesAgreeOnEveryContinuationWithinTheHorizon) {
  const Expr full = repeat_expr(60);
  const Expr synth = repeat_expr(20);
  auto ft = trace_zero_min_repeat(full);
  auto st = trace_zero_min_repeat(synth);
  ASSERT_TRUE(ft.has_value() && *ft && st.has_value() && *st);
  const LexerDfa& full_dfa = *(*ft)->dfa;
  const LexerDfa& synth_dfa = *(*st)->dfa;
  for (uint64_t horizon : {0u, 3u, 5u}) {
    SCOPED_TRACE(horizon);
    auto map = build_dominance_state_map(full, synth, full_dfa, synth_dfa, *ft, nullptr, horizon);
    ASSERT_TRUE(map.has_value()) << map.error().message();
    ASSERT_TRUE(map->has_value());
    const DominanceStateMap& m = **map;
    ASSERT_EQ(m.state_map.size(), full_dfa.num_states());
    EXPECT_EQ(m.full_max, 60u);
    EXPECT_EQ(m.synthesized_max, 20u);
    EXPECT_EQ(m.crossed_boundaries, dominance_crossed_boundaries(horizon, 1));
    for (uint32_t q = 0; q < full_dfa.num_states(); ++q) {
      ASSERT_LT(m.state_map[q], synth_dfa.num_states());
      for (const Bytes& w : all_strings("abcdx", horizon)) {
        ASSERT_EQ(accepts_from(full_dfa, q, w), accepts_from(synth_dfa, m.state_map[q], w))
            << "state " << q << " continuation " << std::string(w.begin(), w.end());
      }
    }
  }
}

TEST(BuildDominanceStateMap, RejectsWhatItCannotProve) {
  const Expr full = repeat_expr(60);
  const Expr synth = repeat_expr(20);
  auto ft = trace_zero_min_repeat(full);
  auto st = trace_zero_min_repeat(synth);
  ASSERT_TRUE(ft.has_value() && *ft && st.has_value() && *st);
  const LexerDfa& full_dfa = *(*ft)->dfa;
  const LexerDfa& synth_dfa = *(*st)->dfa;
  // crossed_boundaries = 20 equals the synthesized bound: horizon stage.
  auto at_bound = build_dominance_state_map(full, synth, full_dfa, synth_dfa, *ft, *st, 19);
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_FALSE(at_bound->has_value());
  // A larger synthesized bound than the full one: shape stage.
  auto swapped = build_dominance_state_map(synth, full, synth_dfa, full_dfa, *st, *ft, 2);
  ASSERT_TRUE(swapped.has_value());
  EXPECT_FALSE(swapped->has_value());
  // A DFA that is not the traced layout: shape stage.
  LexerDfa other = full_dfa.clone();
  other.set_transition(0, 'z', 0);
  auto layout = build_dominance_state_map(full, synth, other, synth_dfa, *ft, *st, 2);
  ASSERT_TRUE(layout.has_value());
  EXPECT_FALSE(layout->has_value());
  // A synthesized expression without the shape: no synthesized trace.
  auto no_trace =
      build_dominance_state_map(full, lit("abx"), full_dfa, synth_dfa, *ft, nullptr, 2);
  ASSERT_TRUE(no_trace.has_value());
  EXPECT_FALSE(no_trace->has_value());
}

}  // namespace
}  // namespace quorvel::lexer
