// DFA storage rules, the acyclicity test, the post-order walk and trimming,
// and the saved record form of a DFA.
#include "quorvel/finite_automata/dfa.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/finite_automata/testing/dfa_language.hpp"

namespace quorvel::finite_automata {
namespace {

using ::quorvel::test_support::fatal_text;
using ::quorvel::test_support::make_dfa;

TEST(DfaTest, CreateHasOneStateAndAddStateCountsOn) {
  DFA dfa = DFA::create();
  EXPECT_EQ(dfa.debug_string(), "start=0; 0");
  EXPECT_EQ(dfa.add_state(), 1u);
  EXPECT_EQ(DFA{}.debug_string(), "start=0");
}

TEST(DfaTest, OneTargetPerLabelInSignedOrderLastSetWins) {
  DFA dfa = make_dfa(3, 0, {{0, 5, 1}, {0, -1, 2}, {0, 0, 1}, {0, 5, 2}});
  // 0x80000000 as a u32 label is the most negative signed label.
  dfa.set_transition(0, static_cast<Label>(0x80000000u), 1);
  EXPECT_EQ(dfa.debug_string(), "start=0; 0: -2147483648->1 -1->2 0->1 5->2; 1; 2");
  EXPECT_EQ(dfa.states[0].target(5), 2u);
  EXPECT_EQ(dfa.states[0].target(-1), 2u);
  EXPECT_EQ(dfa.states[0].target(4), kNoState);
  EXPECT_EQ(dfa.states[1].target(0), kNoState);
  EXPECT_EQ(dfa.num_transitions(), 4u);
}

TEST(DfaTest, SetTransitionOnAnInvalidStateChangesNothing) {
  DFA dfa = make_dfa(3, 0, {{0, 1, 2}});
  const DFA before = dfa;
  dfa.set_transition(7, 1, 0);
  dfa.set_transition(3, 1, 0);
  EXPECT_EQ(dfa, before);
}

TEST(DfaTest, IsAcyclic) {
  struct Case {
    std::string name;
    DFA dfa;
    bool acyclic;
  };
  const Case cases[] = {
      {"no_states", DFA{}, true},
      {"single_state", DFA::create(), true},
      {"chain", make_dfa(3, 0, {{0, 1, 1}, {1, 1, 2}}), true},
      {"diamond", make_dfa(4, 0, {{0, 1, 1}, {0, 2, 2}, {1, 1, 3}, {2, 1, 3}}), true},
      {"invalid_target_ignored", make_dfa(2, 0, {{0, 1, 1}, {1, 1, 9}}), true},
      {"self_loop", make_dfa(2, 0, {{0, 1, 1}, {1, 2, 1}}), false},
      {"two_cycle", make_dfa(2, 0, {{0, 1, 1}, {1, 1, 0}}), false},
      {"unreachable_cycle", make_dfa(3, 0, {{1, 1, 2}, {2, 1, 1}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.dfa.debug_string());
    EXPECT_EQ(c.dfa.is_acyclic(), c.acyclic);
  }
}

TEST(DfaTest, PostOrderAndTrim) {
  struct Case {
    std::string name;
    DFA dfa;
    std::vector<StateId> order;
    std::vector<StateId> positions;
    StateId start_position;
    std::string trimmed;
  };
  const Case cases[] = {
      // Old state 2 is finished first, then 1 (reached through 0 on 10),
      // then 0; state 3 is unreachable and disappears.
      {"unreachable_state_dropped", make_dfa(4, 0, {{0, 10, 1}, {0, 20, 2}, {1, 30, 2}}, {2}),
       {2, 1, 0}, {2, 1, 0, kNoState}, 2, "start=2; 0*; 1: 30->0; 2: 10->1 20->0"},
      // Transitions are walked in signed label order: -5 before 3.
      {"negative_label_first", make_dfa(3, 0, {{0, 3, 1}, {0, -5, 2}}),
       {2, 1, 0}, {2, 1, 0}, 2, "start=2; 0; 1; 2: -5->0 3->1"},
      // The start state need not be state 0; a cycle back to it is skipped
      // because it is already marked.
      {"cycle_to_start", make_dfa(3, 2, {{2, 1, 0}, {0, 1, 2}}, {0}),
       {0, 2}, {0, kNoState, 1}, 1, "start=1; 0*: 1->1; 1: 1->0"},
      // An out-of-range target is neither followed nor kept.
      {"invalid_target_dropped", make_dfa(2, 0, {{0, 1, 1}, {0, 2, 9}}, {1}),
       {1, 0}, {1, 0}, 1, "start=1; 0*; 1: 1->0"},
      {"single_state_self_loop", make_dfa(1, 0, {{0, 4, 0}}),
       {0}, {0}, 0, "start=0; 0: 4->0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.dfa.debug_string());
    EXPECT_EQ(c.dfa.reachable_post_order(), c.order);
    const PostOrderPositions p = c.dfa.post_order_positions();
    EXPECT_EQ(p.order, c.order);
    EXPECT_EQ(p.positions, c.positions);
    EXPECT_EQ(p.start_position, c.start_position);
    EXPECT_EQ(c.dfa.trim_in_post_order().debug_string(), c.trimmed);
  }
}

TEST(DfaTest, EmptyDfaWalksAndTrimsToItself) {
  DFA empty;
  empty.start_state = 7;  // not followed: there is nothing to walk
  EXPECT_TRUE(empty.reachable_post_order().empty());
  const PostOrderPositions p = empty.post_order_positions();
  EXPECT_TRUE(p.order.empty());
  EXPECT_TRUE(p.positions.empty());
  EXPECT_EQ(p.start_position, 0u);
  EXPECT_EQ(empty.trim_in_post_order(), empty);
}

TEST(DfaTest, WalkFromAnInvalidStartStateIsFatal) {
  const DFA dfa = make_dfa(2, 5, {});
  EXPECT_EQ(fatal_text([&] { (void)dfa.reachable_post_order(); }),
            "DFA start state index out of range");
  EXPECT_EQ(fatal_text([&] { (void)dfa.trim_in_post_order(); }),
            "DFA start state index out of range");
}

TEST(DfaTest, LongChainWalksWithoutRecursion) {
  constexpr StateId kLength = 200000;
  DFA dfa;
  for (StateId i = 0; i < kLength; ++i) dfa.add_state();
  for (StateId i = 0; i + 1 < kLength; ++i) dfa.set_transition(i, 0, i + 1);
  dfa.states[kLength - 1].is_accepting = true;
  EXPECT_TRUE(dfa.is_acyclic());
  const std::vector<StateId> order = dfa.reachable_post_order();
  ASSERT_EQ(order.size(), kLength);
  EXPECT_EQ(order.front(), kLength - 1);
  EXPECT_EQ(order.back(), 0u);
  const DFA trimmed = dfa.trim_in_post_order();
  EXPECT_EQ(trimmed.start_state, kLength - 1);
  EXPECT_TRUE(trimmed.states[0].is_accepting);
}

// ---------------------------------------------------------------------------
// Saved form.

// Little-endian helpers for hand-written byte strings.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(DfaTest, RecordBytesAreStatesThenStartState) {
  const DFA dfa = make_dfa(2, 1, {{1, 7, 0}, {1, -1, 0}}, {0});
  std::vector<std::uint8_t> expected;
  put_u64(expected, 2);           // states
  expected.push_back(1);          //   0: is_accepting
  put_u64(expected, 0);           //      no transitions
  expected.push_back(0);          //   1: not accepting
  put_u64(expected, 2);           //      two transitions, ascending labels
  put_u32(expected, 0xFFFFFFFFu); //      -1
  put_u32(expected, 0);
  put_u32(expected, 7);           //      7
  put_u32(expected, 0);
  put_u32(expected, 1);           // start_state
  const auto bytes = base::encode_record(dfa);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, expected);
  const auto back = base::decode_record_exact<DFA>(expected);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, dfa);
}

TEST(DfaTest, RecordReader) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string expected;  // debug_string, or the error message
    bool ok;
  };
  const auto one_state = [](std::uint8_t flag, std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs,
                            std::uint64_t count_override = UINT64_MAX) {
    std::vector<std::uint8_t> b;
    put_u64(b, 1);
    b.push_back(flag);
    put_u64(b, count_override == UINT64_MAX ? pairs.size() : count_override);
    for (const auto& [label, target] : pairs) {
      put_u32(b, label);
      put_u32(b, target);
    }
    put_u32(b, 0);
    return b;
  };
  const Case cases[] = {
      {"round_trip_row", one_state(0, {{0xFFFFFFFEu, 0}, {3, 9}}), "start=0; 0: -2->0 3->9", true},
      // Saved targets are not checked against the state count: storage
      // keeps them and the walks treat them as missing edges.
      {"repeated_label_later_wins", one_state(1, {{3, 1}, {3, 2}}), "start=0; 0*: 3->2", true},
      {"unsorted_row_is_sorted", one_state(0, {{5, 0}, {0xFFFFFFFFu, 0}, {2, 0}}),
       "start=0; 0: -1->0 2->0 5->0", true},
      {"flag_byte_two", one_state(2, {}), "invalid u8 while decoding bool, expected 0 or 1, found 2",
       false},
      // A count far past the input must fail before anything is reserved.
      {"hostile_count", one_state(0, {{1, 0}}, UINT64_MAX - 1), "io error: unexpected end of file",
       false},
      {"truncated_pair", [&] {
         auto b = one_state(0, {{1, 0}});
         b.resize(b.size() - 6);  // cut inside the pair
         return b;
       }(),
       "io error: unexpected end of file", false},
      {"missing_start_state", [&] {
         auto b = one_state(0, {});
         b.resize(b.size() - 4);
         return b;
       }(),
       "io error: unexpected end of file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dfa = base::decode_record_exact<DFA>(c.bytes);
    if (c.ok) {
      ASSERT_TRUE(dfa.has_value()) << dfa.error().display();
      EXPECT_EQ(dfa->debug_string(), c.expected);
    } else {
      ASSERT_FALSE(dfa.has_value()) << dfa->debug_string();
      EXPECT_EQ(dfa.error().kind(), base::ErrorKind::kSerialization);
      EXPECT_EQ(dfa.error().message(), c.expected);
    }
  }
}

}  // namespace
}  // namespace quorvel::finite_automata
