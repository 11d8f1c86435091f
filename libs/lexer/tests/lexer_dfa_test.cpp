// Lexer DFA model: row operations, mutators and the caches they empty,
// closure queries, shortest accepted length, appends, equality and the
// fingerprint's exact word sequence.
#include "quorvel/lexer/lexer_dfa.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using test_support::fatal_text;
using testing::Accept;
using testing::Edge;
using testing::Eps;
using testing::make_dfa;

// ---- Row operations -----------------------------------------------------------

TEST(LexerDfaRow, SetTransitionCases) {
  struct Case {
    const char* name;
    std::vector<LexerTransition> before;
    uint8_t byte;
    uint32_t target;
    std::vector<LexerTransition> after;
    std::optional<uint32_t> previous;
  };
  const Case cases[] = {
      {"empty_row_appends", {}, 5, 1, {{5, 1}}, std::nullopt},
      {"above_last_appends", {{1, 0}, {3, 0}}, 9, 2, {{1, 0}, {3, 0}, {9, 2}}, std::nullopt},
      {"below_all_inserts_at_front", {{4, 0}, {6, 0}}, 2, 7, {{2, 7}, {4, 0}, {6, 0}}, std::nullopt},
      {"middle_inserts_sorted", {{1, 0}, {4, 0}, {6, 0}}, 5, 3,
       {{1, 0}, {4, 0}, {5, 3}, {6, 0}}, std::nullopt},
      {"present_byte_replaces_keeps_length", {{1, 0}, {4, 8}, {6, 0}}, 4, 9,
       {{1, 0}, {4, 9}, {6, 0}}, 8u},
      {"present_first_byte_replaces", {{0, 3}, {255, 4}}, 0, 1, {{0, 1}, {255, 4}}, 3u},
      {"present_last_byte_replaces", {{0, 3}, {255, 4}}, 255, 1, {{0, 3}, {255, 1}}, 4u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LexerDfaState state;
    state.transitions = c.before;
    EXPECT_EQ(state.set_transition(c.byte, c.target), c.previous);
    EXPECT_EQ(state.transitions, c.after);
    EXPECT_EQ(state.transition(c.byte), c.target);
  }
}

TEST(LexerDfaRow, TransitionLookup) {
  LexerDfaState state;
  state.transitions = {{1, 10}, {3, 30}, {7, 70}, {200, 99}};
  EXPECT_EQ(state.transition(1), 10u);
  EXPECT_EQ(state.transition(7), 70u);
  EXPECT_EQ(state.transition(200), 99u);
  EXPECT_EQ(state.transition(0), std::nullopt);
  EXPECT_EQ(state.transition(4), std::nullopt);
  EXPECT_EQ(state.transition(255), std::nullopt);
  EXPECT_EQ(LexerDfaState{}.transition(0), std::nullopt);
}

// ---- Construction and mutators ---------------------------------------------------

TEST(LexerDfa, NewAndAddState) {
  LexerDfa dfa(2);
  EXPECT_EQ(dfa.num_states(), 2u);
  EXPECT_EQ(dfa.num_groups(), 0u);
  EXPECT_EQ(dfa.state(1).finalizers.len(), 0u);
  dfa.set_num_groups(3);
  EXPECT_EQ(dfa.state(1).finalizers.len(), 3u);
  EXPECT_EQ(dfa.state(1).possible_future_group_ids.len(), 3u);
  EXPECT_EQ(dfa.add_state(), 2u);
  EXPECT_EQ(dfa.state(2).finalizers, BitSet(3));
  EXPECT_EQ(dfa.state(2).possible_future_group_ids, BitSet(3));
}

TEST(LexerDfa, OutOfRangeMutatorsAreIgnored) {
  LexerDfa dfa = make_dfa(1, 1, {{0, 'a', 0}});
  LexerDfa before = dfa.clone();
  dfa.set_transition(5, 'b', 0);
  dfa.set_transitions(5, {{1, 0}});
  dfa.add_epsilon(5, 0);
  dfa.set_state_groups(5, BitSet(1), BitSet(1));
  dfa.set_future_groups(5, BitSet(1));
  dfa.set_group_u8set(5, U8Set::full());
  EXPECT_EQ(dfa.take_finalizers(5), BitSet());
  EXPECT_EQ(dfa, before);
  EXPECT_EQ(dfa.transition(5, 'a'), std::nullopt);
}

TEST(LexerDfa, AddEpsilonTwiceLeavesOneEntry) {
  LexerDfa dfa(3);
  dfa.add_epsilon(0, 2);
  dfa.add_epsilon(0, 1);
  dfa.add_epsilon(0, 2);
  EXPECT_EQ(dfa.state(0).epsilons, (std::vector<uint32_t>{2, 1}));
}

TEST(LexerDfa, DuplicateStateCopiesAllFields) {
  LexerDfa dfa = make_dfa(2, 2, {{0, 'a', 1}}, {{0, 1}}, {{0, 1}});
  EXPECT_EQ(dfa.duplicate_state(0), 2u);
  EXPECT_EQ(dfa.state(2), dfa.state(0));
  EXPECT_EQ(fatal_text([&] { dfa.duplicate_state(7); }), "lexer DFA state index out of range");
}

TEST(LexerDfa, SetNumGroupsSmallerOnlyEmptiesFingerprint) {
  LexerDfa dfa = make_dfa(2, 3, {{0, 'a', 1}}, {{1, 2}});
  const LexerDfa before = dfa.clone();
  (void)dfa.statistics();
  (void)dfa.shortest_accept_len();
  (void)dfa.fingerprint();
  dfa.set_num_groups(1);
  EXPECT_EQ(dfa, before);
  EXPECT_EQ(dfa.testing_only_filled_caches(), (LexerDfa::FilledCaches{true, true, false}));
}

TEST(LexerDfa, TakeFinalizers) {
  LexerDfa dfa = make_dfa(1, 2, {}, {{0, 1}});
  EXPECT_EQ(dfa.take_finalizers(0), BitSet::from_indices(2, {1}));
  EXPECT_EQ(dfa.state(0).finalizers, BitSet(2));
}

// Each mutator empties exactly the caches whose value it can change; a
// mutator that empties too little serves stale hashes or lengths, one that
// empties too much wastes the cache on shared DFAs.
TEST(LexerDfa, MutatorsEmptyTheirCaches) {
  using Filled = LexerDfa::FilledCaches;
  struct Case {
    const char* name;
    std::function<void(LexerDfa&)> mutate;
    Filled after;
  };
  const Case cases[] = {
      {"set_transition", [](LexerDfa& d) { d.set_transition(0, 'z', 1); }, {false, false, false}},
      {"set_transition_out_of_range", [](LexerDfa& d) { d.set_transition(9, 'z', 1); },
       {false, false, false}},
      {"set_transitions", [](LexerDfa& d) { d.set_transitions(0, {}); }, {false, false, false}},
      {"add_epsilon", [](LexerDfa& d) { d.add_epsilon(0, 1); }, {false, false, false}},
      {"add_state", [](LexerDfa& d) { d.add_state(); }, {false, false, false}},
      {"duplicate_state", [](LexerDfa& d) { d.duplicate_state(0); }, {false, false, false}},
      {"truncate_groups", [](LexerDfa& d) { d.truncate_groups(2); }, {false, false, false}},
      {"invalidate_caches", [](LexerDfa& d) { d.invalidate_caches(); }, {false, false, false}},
      {"append_rebased",
       [](LexerDfa& d) {
         const uint64_t ids[] = {0};
         d.append_rebased(make_dfa(1, 1, {}), ids);
       },
       {false, false, false}},
      {"append_rebased_from",
       [](LexerDfa& d) {
         const uint64_t ids[] = {1};
         d.append_rebased_from(make_dfa(1, 1, {}), ids);
       },
       {false, false, false}},
      {"set_state_groups", [](LexerDfa& d) { d.set_state_groups(0, BitSet(2), BitSet(2)); },
       {true, false, false}},
      {"set_state_groups_out_of_range",
       [](LexerDfa& d) { d.set_state_groups(9, BitSet(2), BitSet(2)); }, {true, false, false}},
      {"take_finalizers", [](LexerDfa& d) { (void)d.take_finalizers(1); }, {true, false, false}},
      {"set_group_u8set", [](LexerDfa& d) { d.set_group_u8set(0, U8Set::full()); },
       {true, true, false}},
      {"set_num_groups", [](LexerDfa& d) { d.set_num_groups(4); }, {true, true, false}},
      {"set_future_groups", [](LexerDfa& d) { d.set_future_groups(0, BitSet(2)); },
       {true, true, false}},
      {"clear_future_groups", [](LexerDfa& d) { d.clear_future_groups(); }, {true, true, false}},
      {"recompute_future_groups", [](LexerDfa& d) { d.recompute_future_groups(); },
       {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LexerDfa dfa = make_dfa(2, 2, {{0, 'a', 1}}, {{1, 0}});
    (void)dfa.statistics();
    (void)dfa.shortest_accept_len();
    (void)dfa.fingerprint();
    ASSERT_EQ(dfa.testing_only_filled_caches(), (Filled{true, true, true}));
    c.mutate(dfa);
    EXPECT_EQ(dfa.testing_only_filled_caches(), c.after);
  }
}

TEST(LexerDfa, CachesFollowMutations) {
  LexerDfa dfa = make_dfa(3, 1, {{0, 'a', 1}}, {{2, 0}});
  EXPECT_EQ(dfa.shortest_accept_len(), std::nullopt);
  const uint64_t fp = dfa.fingerprint();
  dfa.set_transition(1, 'b', 2);
  EXPECT_EQ(dfa.shortest_accept_len(), 2u);
  EXPECT_NE(dfa.fingerprint(), fp);
  EXPECT_EQ(dfa.statistics(), (LexerDfaStats{2, 0, false}));
  dfa.set_transition(2, 'c', 2);
  EXPECT_EQ(dfa.statistics(), (LexerDfaStats{3, 0, true}));
}

// ---- Restricting groups ---------------------------------------------------------------

TEST(LexerDfa, TruncateGroups) {
  LexerDfa dfa = make_dfa(2, 3, {{0, 'a', 1}}, {{0, 0}, {1, 2}});
  dfa.set_future_groups(0, BitSet::from_indices(3, {1, 2}));
  LexerDfa same = dfa.clone();
  same.truncate_groups(3);
  EXPECT_EQ(same, dfa);

  LexerDfa two = dfa.clone();
  two.truncate_groups(2);
  EXPECT_EQ(two.num_groups(), 2u);
  EXPECT_EQ(two.state(0).finalizers, BitSet::from_indices(2, {0}));
  EXPECT_EQ(two.state(0).possible_future_group_ids, BitSet::from_indices(2, {1}));
  EXPECT_EQ(two.state(1).finalizers, BitSet(2));
  EXPECT_EQ(two, dfa.with_first_groups(2));

  LexerDfa none = dfa.clone();
  none.truncate_groups(0);
  EXPECT_EQ(none.num_groups(), 0u);
  EXPECT_EQ(none.state(1).finalizers.len(), 0u);
  EXPECT_EQ(none.state(0).possible_future_group_ids.len(), 0u);

  EXPECT_EQ(fatal_text([&] { dfa.truncate_groups(4); }),
            "assertion failed: num_groups <= self.num_groups()");
  // A state whose sets were never widened cannot be cut to a larger domain.
  LexerDfa narrow = dfa.clone();
  narrow.set_state_groups(1, BitSet(1), BitSet(1));
  EXPECT_EQ(fatal_text([&] { narrow.truncate_groups(2); }),
            "BitSet::truncate cannot grow the domain");
}

TEST(LexerDfa, WithFirstGroupsNeedsEnoughGroups) {
  const LexerDfa dfa = make_dfa(1, 1, {});
  EXPECT_EQ(fatal_text([&] { (void)dfa.with_first_groups(2); }),
            "lexer DFA group index out of range");
}

// ---- Closure queries ---------------------------------------------------------------------

TEST(LexerDfa, EpsilonClosureCases) {
  const LexerDfa plain = make_dfa(6, 0, {{0, 'a', 1}});
  const LexerDfa eps = make_dfa(6, 0, {}, {}, {{0, 3}, {3, 4}, {4, 0}, {5, 1}});
  struct Case {
    const char* name;
    const LexerDfa* dfa;
    std::vector<uint32_t> input;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"fast_path_sorts_and_dedups", &plain, {5, 2, 5}, {2, 5}},
      {"fast_path_empty", &plain, {}, {}},
      {"cycle_is_closed", &eps, {0}, {0, 3, 4}},
      {"out_of_range_left_out_on_general_path", &eps, {9, 5}, {1, 5}},
      {"duplicates_in_general_path", &eps, {4, 4, 2}, {0, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dfa->epsilon_closure(c.input), c.expected);
  }
}

TEST(LexerDfa, EpsilonTargetOutOfRangeIsFatal) {
  LexerDfa dfa(2);
  dfa.add_epsilon(0, 7);
  const uint32_t start[] = {0};
  EXPECT_EQ(fatal_text([&] { (void)dfa.epsilon_closure(start); }),
            "lexer DFA epsilon target out of range");
}

TEST(LexerDfa, StepSetCases) {
  // 0 -a-> 1, 0 eps 2, 2 -a-> 3, 3 eps 4; 5 -b-> 6 (no epsilons).
  const LexerDfa dfa = make_dfa(7, 0, {{0, 'a', 1}, {2, 'a', 3}, {5, 'b', 6}}, {},
                                {{0, 2}, {3, 4}});
  struct Case {
    const char* name;
    std::vector<uint32_t> input;
    uint8_t byte;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"single_fast_path", {5}, 'b', {6}},
      {"single_no_move", {5}, 'a', {}},
      {"closure_before_and_after", {0}, 'a', {1, 3, 4}},
      {"set_input", {5, 2}, 'a', {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dfa.step_set(c.input, c.byte), c.expected);
  }
  const uint32_t bad[] = {70};
  EXPECT_EQ(fatal_text([&] { (void)dfa.step_set(bad, 'a'); }), "lexer DFA state index out of range");
}

TEST(LexerDfa, ShortestAcceptLenCases) {
  struct Case {
    const char* name;
    LexerDfa dfa;
    std::optional<uint64_t> expected;
  };
  Case cases[] = {
      {"no_states", LexerDfa(), std::nullopt},
      {"start_accepts", make_dfa(1, 1, {}, {{0, 0}}), 0u},
      {"accept_through_epsilons_only", make_dfa(3, 1, {}, {{2, 0}}, {{0, 1}, {1, 2}}), 0u},
      {"epsilons_add_nothing", make_dfa(3, 1, {{0, 'a', 1}}, {{2, 0}}, {{1, 2}}), 1u},
      {"shorter_path_found_later",
       make_dfa(5, 1, {{0, 'a', 1}, {1, 'a', 2}, {2, 'a', 4}, {0, 'b', 3}, {3, 'a', 4}}, {{4, 0}}),
       2u},
      {"epsilon_shortcut_beats_bytes",
       make_dfa(4, 1, {{0, 'a', 1}, {1, 'a', 2}, {2, 'a', 3}}, {{3, 0}}, {{1, 3}}), 1u},
      {"accepting_unreachable", make_dfa(2, 1, {}, {{1, 0}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dfa.shortest_accept_len(), c.expected);
  }
}

// ---- Appending components ----------------------------------------------------------

TEST(LexerDfa, AppendRebasedIdentityKeepsBitSets) {
  LexerDfa receiver = make_dfa(1, 2, {});
  LexerDfa component = make_dfa(2, 2, {{0, 'a', 1}}, {{1, 1}}, {{0, 1}});
  component.set_group_u8set(1, U8Set::from_bytes("a"));
  const LexerDfa copy = component.clone();
  const uint64_t ids[] = {0, 1};
  EXPECT_EQ(receiver.append_rebased(std::move(component), ids), 1u);
  ASSERT_EQ(receiver.num_states(), 3u);
  EXPECT_EQ(receiver.state(1).transitions, (std::vector<LexerTransition>{{'a', 2}}));
  EXPECT_EQ(receiver.state(1).epsilons, (std::vector<uint32_t>{2}));
  EXPECT_EQ(receiver.state(2).finalizers, copy.state(1).finalizers);
  EXPECT_EQ(receiver.group_id_to_u8set()[1], U8Set::from_bytes("a"));
}

TEST(LexerDfa, AppendRebasedMapsGroups) {
  LexerDfa receiver = make_dfa(1, 3, {});
  const LexerDfa component = make_dfa(1, 1, {}, {{0, 0}});
  const uint64_t ids[] = {2};
  LexerDfa via_copy = receiver.clone();
  EXPECT_EQ(receiver.append_rebased(component.clone(), ids), 1u);
  EXPECT_EQ(receiver.state(1).finalizers, BitSet::from_indices(3, {2}));
  EXPECT_EQ(via_copy.append_rebased_from(component, ids), 1u);
  EXPECT_EQ(via_copy, receiver);
}

TEST(LexerDfa, AppendRebasedFatalErrors) {
  LexerDfa receiver = make_dfa(1, 1, {});
  const uint64_t two[] = {0, 0};
  EXPECT_EQ(fatal_text([&] { receiver.append_rebased(make_dfa(1, 1, {}), two); }),
            "one global group ID is required per component group");
  const uint64_t far[] = {5};
  EXPECT_EQ(fatal_text([&] { receiver.append_rebased_from(make_dfa(1, 1, {}), far); }),
            "global lexer group ID is out of range");
  LexerDfa big = make_dfa(2, 1, {{0, 'a', 0xFFFFFFFFu - 1}});
  LexerDfa host = make_dfa(2, 1, {});
  const uint64_t zero[] = {0};
  EXPECT_EQ(fatal_text([&] { host.append_rebased(big.clone(), zero); }),
            "lexer DFA transition target overflow");
  LexerDfa eps_big(1);
  eps_big.set_num_groups(1);
  eps_big.add_epsilon(0, 0xFFFFFFFFu - 1);
  EXPECT_EQ(fatal_text([&] { host.append_rebased_from(eps_big, zero); }),
            "lexer DFA epsilon target overflow");
}

// ---- Equality and fingerprint ----------------------------------------------------------

TEST(LexerDfa, EqualityIgnoresCachesButNotEpsilonOrder) {
  LexerDfa a = make_dfa(3, 1, {{0, 'a', 1}}, {}, {{0, 1}, {0, 2}});
  LexerDfa b = make_dfa(3, 1, {{0, 'a', 1}}, {}, {{0, 1}, {0, 2}});
  (void)a.fingerprint();
  (void)a.statistics();
  EXPECT_TRUE(a.eq(b));
  LexerDfa c = make_dfa(3, 1, {{0, 'a', 1}}, {}, {{0, 2}, {0, 1}});
  EXPECT_FALSE(a.eq(c));
  LexerDfa d = b.clone();
  d.set_group_u8set(0, U8Set::full());
  EXPECT_FALSE(a.eq(d));
}

TEST(LexerDfa, FingerprintWordSequence) {
  // State 0: 'a' -> 1, accepts nothing, future {0}, epsilons [1, 2, 3];
  // state 1: accepts {0}. Group 0's bytes: {'a'} (bit 33 of word 1).
  LexerDfa dfa(2);
  dfa.set_num_groups(1);
  dfa.set_transition(0, 'a', 1);
  dfa.add_epsilon(0, 1);
  dfa.add_epsilon(0, 2);
  dfa.add_epsilon(0, 3);
  dfa.set_state_groups(0, BitSet(1), BitSet::from_indices(1, {0}));
  dfa.set_state_groups(1, BitSet::from_indices(1, {0}), BitSet(1));
  dfa.set_group_u8set(0, U8Set::from_bytes("a"));
  const uint64_t expected = base::fx_hash_words({
      2,                       // state count
      1, 'a', 1,               // state 0: one transition
      1, 0, 1,                 // finalizers: one word, 0, domain 1
      1, 1, 1,                 // futures: one word, {0}, domain 1
      3, 1 | (uint64_t{2} << 32), 3,  // epsilons: count, 8 bytes, final 4
      0,                       // state 1: no transitions
      1, 1, 1,                 // finalizers {0}
      1, 0, 1,                 // futures {}
      0,                       // no epsilons
      1, 0, uint64_t{1} << 33, 0, 0,  // one group, its U8Set words
  });
  EXPECT_EQ(dfa.fingerprint(), expected);
  EXPECT_EQ(LexerDfa().fingerprint(), base::fx_hash_words({0, 0}));
}

TEST(LexerDfa, SharedReadersSeeOneFingerprint) {
  const LexerDfa dfa = make_dfa(50, 2, {{0, 'a', 1}, {1, 'b', 2}}, {{2, 1}});
  const uint64_t expected = dfa.clone().fingerprint();
  std::vector<uint64_t> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = dfa.fingerprint(); });
  }
  for (std::thread& t : threads) t.join();
  for (uint64_t v : seen) EXPECT_EQ(v, expected);
}

}  // namespace
}  // namespace quorvel::lexer

namespace quorvel::lexer {
namespace {

TEST(LexerDfa, AppendSingleGroupComponents) {
  LexerDfa receiver = testing::make_dfa(1, 3, {});
  LexerDfa a = testing::make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}});
  a.set_group_u8set(0, U8Set::from_bytes("a"));
  const LexerDfa b = testing::make_dfa(1, 1, {{0, 'b', 0}}, {{0, 0}});
  const LexerDfa::SingleGroupComponent list[] = {{&a, 2}, {&b, 0}};
  const auto offsets = receiver.append_single_group_components(list);
  ASSERT_TRUE(offsets.has_value());
  EXPECT_EQ(*offsets, (std::vector<uint32_t>{1, 3}));
  ASSERT_EQ(receiver.num_states(), 4u);
  EXPECT_EQ(receiver.transition(1, 'a'), 2u);
  EXPECT_EQ(receiver.transition(3, 'b'), 3u);
  EXPECT_EQ(receiver.state(2).finalizers, BitSet::from_indices(3, {2}));
  EXPECT_EQ(receiver.state(3).finalizers, BitSet::from_indices(3, {0}));
  EXPECT_EQ(receiver.group_id_to_u8set()[2], U8Set::from_bytes("a"));

  // A component of two groups: none, and no state appended.
  const LexerDfa two = testing::make_dfa(1, 2, {});
  const LexerDfa::SingleGroupComponent bad[] = {{&b, 1}, {&two, 0}};
  EXPECT_EQ(receiver.append_single_group_components(bad), std::nullopt);
  EXPECT_EQ(receiver.num_states(), 4u);
  const LexerDfa::SingleGroupComponent far[] = {{&b, 3}};
  EXPECT_EQ(receiver.append_single_group_components(far), std::nullopt);

  (void)receiver.fingerprint();
  EXPECT_EQ(receiver.append_single_group_components({}), std::vector<uint32_t>());
  EXPECT_TRUE(receiver.testing_only_filled_caches().fingerprint);
}

}  // namespace
}  // namespace quorvel::lexer

namespace quorvel::lexer {
namespace {

TEST(LexerDfa, DebugStringIsCompactAndStable) {
  const LexerDfa dfa = testing::make_dfa(2, 2, {{0, 'a', 1}}, {{1, 1}}, {{0, 1}});
  EXPECT_EQ(dfa.debug_string(),
            "LexerDfa groups=2\n"
            "0: 97->1 eps->1 fin={}/2 fut={}/2\n"
            "1: fin={1}/2 fut={}/2\n");
}

}  // namespace
}  // namespace quorvel::lexer

namespace quorvel::lexer {
namespace {

// A component large enough for the parallel rebase must give exactly the
// list the serial rebase gives (QUORVEL_SERIAL_APPEND_REBASE forces it).
TEST(LexerDfa, ParallelAppendEqualsSerial) {
  std::mt19937_64 rng(8);
  const LexerDfa component = testing::random_dfa(rng, {5000, 2, 3, 0.5, 0.1, 0.05, false});
  const uint64_t ids[] = {2, 0};
  LexerDfa base = testing::make_dfa(3, 3, {{0, 'a', 1}});

  LexerDfa parallel_from = base.clone();
  LexerDfa parallel_moved = base.clone();
  parallel_from.append_rebased_from(component, ids);
  parallel_moved.append_rebased(component.clone(), ids);

  ASSERT_EQ(setenv("QUORVEL_SERIAL_APPEND_REBASE", "", 1), 0);
  LexerDfa serial = base.clone();
  serial.append_rebased_from(component, ids);
  ASSERT_EQ(unsetenv("QUORVEL_SERIAL_APPEND_REBASE"), 0);

  EXPECT_EQ(parallel_from, serial);
  EXPECT_EQ(parallel_moved, serial);
  EXPECT_EQ(serial.num_states(), 5003u);
  EXPECT_EQ(serial.state(3 + 7).finalizers.len(), 3u);
}

}  // namespace
}  // namespace quorvel::lexer
