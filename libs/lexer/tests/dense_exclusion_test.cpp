// Tests of the dense binary exclusion: random one-group DFAs (with dead
// sinks) checked against (left accepts and right does not) on sampled
// strings, exact future flags by forward search, breadth-first state order,
// and case tables for the refusals and the dead-start shortcuts.
#include "quorvel/lexer/dense_exclusion.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/product_test_support.hpp"

namespace quorvel::lexer {
namespace {

using base::U8Set;
using testing::bytes_of;
using testing::dfa_accepts;
using testing::make_dfa;

bool reaches_acceptance(const LexerDfa& d, uint32_t s) {
  std::set<uint32_t> seen;
  std::vector<uint32_t> todo;
  for (const auto& t : d.state(s).transitions) {
    if (seen.insert(t.target).second) todo.push_back(t.target);
  }
  while (!todo.empty()) {
    const uint32_t x = todo.back();
    todo.pop_back();
    if (d.state(x).finalizers.contains(0)) return true;
    for (const auto& t : d.state(x).transitions) {
      if (seen.insert(t.target).second) todo.push_back(t.target);
    }
  }
  return false;
}

TEST(DenseBinaryExclusion, MatchesSetDifferenceOnRandomDfas) {
  std::mt19937_64 rng(0xE8C1);
  const U8Set alphabet = U8Set::from_bytes("abc");
  for (int round = 0; round < 300; ++round) {
    const LexerDfa left = testing::random_one_group_dfa(rng, 1 + rng() % 6, 3, 0.6, 0.4, rng() % 2);
    const LexerDfa right = testing::random_one_group_dfa(rng, 1 + rng() % 6, 3, 0.6, 0.4, rng() % 2);
    std::optional<LexerDfa> d = dense_binary_exclusion(left, right, alphabet);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->num_groups(), 1u);
    EXPECT_EQ(d->group_id_to_u8set()[0], alphabet);
    for (int k = 0; k < 80; ++k) {
      const std::string w = testing::random_string(rng, "abcd", 7);
      const std::vector<uint8_t> in = bytes_of(w);
      ASSERT_EQ(dfa_accepts(*d, in), dfa_accepts(left, in) && !dfa_accepts(right, in))
          << "round " << round << " w=" << w;
    }
    for (uint32_t s = 0; s < d->num_states(); ++s) {
      ASSERT_EQ(d->state(s).possible_future_group_ids.contains(0), reaches_acceptance(*d, s))
          << "round " << round << " state " << s;
      const auto& tr = d->state(s).transitions;
      ASSERT_TRUE(std::is_sorted(tr.begin(), tr.end(), [](auto& a, auto& b) { return a.byte < b.byte; }));
    }
    // Breadth-first numbering: every state but 0 is entered from a
    // lower-numbered state, and the states first entered from one state
    // follow those first entered from earlier states.
    std::vector<uint32_t> first_pred(d->num_states(), UINT32_MAX);
    for (uint32_t s = 0; s < d->num_states(); ++s) {
      for (const auto& t : d->state(s).transitions) first_pred[t.target] = std::min(first_pred[t.target], s);
    }
    for (uint32_t s = 1; s < d->num_states(); ++s) {
      ASSERT_LT(first_pred[s], s) << "round " << round;
      if (s >= 2) {
        ASSERT_LE(first_pred[s - 1], first_pred[s]) << "round " << round;
      }
    }
  }
}

TEST(DenseBinaryExclusion, DeadStartsAndPairAcceptance) {
  const U8Set alphabet = U8Set::from_bytes("ab");
  LexerDfa dead = make_dfa(1, 1, {});
  for (uint32_t b = 0; b < 256; ++b) dead.set_transition(0, static_cast<uint8_t>(b), 0);
  LexerDfa a_or_ab = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{1, 0}, {2, 0}});
  a_or_ab.recompute_future_groups();
  LexerDfa just_a = make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}});
  just_a.recompute_future_groups();

  // Left starts in its dead sink: the empty language, one state.
  std::optional<LexerDfa> empty = dense_binary_exclusion(dead, a_or_ab, alphabet);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->num_states(), 1u);
  EXPECT_TRUE(empty->state(0).transitions.empty());
  EXPECT_TRUE(empty->state(0).finalizers.is_empty());
  EXPECT_EQ(empty->state(0).finalizers.len(), 1u);

  // Right starts dead: the left language.
  std::optional<LexerDfa> same = dense_binary_exclusion(a_or_ab, dead, alphabet);
  ASSERT_TRUE(same.has_value());
  for (const char* w : {"", "a", "ab", "b", "abb"})
    EXPECT_EQ(dfa_accepts(*same, bytes_of(w)), dfa_accepts(a_or_ab, bytes_of(w))) << w;

  // "a" is accepted by both: rejected; "ab" only by the left: accepted with
  // the right coordinate absent.
  std::optional<LexerDfa> diff = dense_binary_exclusion(a_or_ab, just_a, alphabet);
  ASSERT_TRUE(diff.has_value());
  EXPECT_FALSE(dfa_accepts(*diff, bytes_of("a")));
  EXPECT_TRUE(dfa_accepts(*diff, bytes_of("ab")));
  EXPECT_EQ(diff->num_states(), 3u);
  EXPECT_TRUE(diff->state(0).possible_future_group_ids.contains(0));
}

TEST(DenseBinaryExclusion, Refusals) {
  const U8Set alphabet = U8Set::full();
  LexerDfa one = make_dfa(1, 1, {});
  LexerDfa two_groups = make_dfa(1, 2, {});
  LexerDfa with_eps = make_dfa(2, 1, {}, {}, {{0, 1}});
  EXPECT_FALSE(dense_binary_exclusion(LexerDfa(0), one, alphabet).has_value());
  EXPECT_FALSE(dense_binary_exclusion(one, LexerDfa(0), alphabet).has_value());
  EXPECT_FALSE(dense_binary_exclusion(two_groups, one, alphabet).has_value());
  EXPECT_FALSE(dense_binary_exclusion(one, two_groups, alphabet).has_value());
  EXPECT_FALSE(dense_binary_exclusion(with_eps, one, alphabet).has_value());
  EXPECT_FALSE(dense_binary_exclusion(one, with_eps, alphabet).has_value());
  LexerDfa no_groups(1);
  EXPECT_FALSE(dense_binary_exclusion(no_groups, one, alphabet).has_value());
  // 40,000 left states and 1,000 right states: 40,040,000 cells, refused
  // before anything is allocated.
  LexerDfa big_left(40'000);
  big_left.set_num_groups(1);
  LexerDfa big_right(1'000);
  big_right.set_num_groups(1);
  EXPECT_FALSE(dense_binary_exclusion(big_left, big_right, alphabet).has_value());
  EXPECT_TRUE(dense_binary_exclusion(one, one, alphabet).has_value());
}

TEST(DenseBinaryExclusion, ProfileLine) {
  setenv("QUORVEL_PROFILE_TOKENIZER_TIMING", "", 1);
  LexerDfa a = make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}});
  ::testing::internal::CaptureStderr();
  std::optional<LexerDfa> d = dense_binary_exclusion(a, a, U8Set::from_bytes("a"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("QUORVEL_PROFILE_TOKENIZER_TIMING");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(err.rfind("[quorvel/profile][tokenizer] dense_binary_exclusion left_states=2 right_states=2 "
                      "pair_cells=6 reachable_states=2 classes=2 class_ms=", 0),
            0u)
      << err;
  for (const char* key : {" construct_ms=", " future_ms=", " expand_ms=", " total_ms="}) {
    EXPECT_NE(err.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(err.back(), '\n');
}

}  // namespace
}  // namespace quorvel::lexer
