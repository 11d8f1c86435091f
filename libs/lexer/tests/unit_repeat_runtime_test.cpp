// The zero-min unit-repeat runtime on its own, and as the tokenizer routes
// its queries to it.
#include "quorvel/lexer/unit_repeat_runtime.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {
namespace {

using testing::make_dfa;

const U8Set kDigits = U8Set::from_range('0', '9');

TEST(UnitRepeatRuntimeTest, CreateRejects) {
  struct Case {
    const char* what;
    U8Set body;
    uint64_t min, max;
    uint32_t terminal, terminals, physical, root;
    bool ok;
  };
  const Case cases[] = {
      {"plain", kDigits, 3, 5, 1, 2, 10, 4, true},
      {"empty body", U8Set(), 0, 5, 1, 2, 10, 4, false},
      {"max 0", kDigits, 0, 0, 1, 2, 10, 4, false},
      {"max past u32", kDigits, 0, 1ull << 32, 1, 2, 10, 4, false},
      {"min above max", kDigits, 6, 5, 1, 2, 10, 4, false},
      {"root at physical", kDigits, 0, 5, 1, 2, 10, 10, false},
      {"physical 0", kDigits, 0, 5, 1, 2, 0, 0, false},
      {"physical with bit 31", kDigits, 0, 1, 1, 2, 0x80000000u, 4, false},
      {"block ends at 2^31", kDigits, 0, 0x80000000u - 10, 1, 2, 10, 4, true},
      {"block one past 2^31", kDigits, 0, 0x80000000u - 9, 1, 2, 10, 4, false},
      {"terminal at count", kDigits, 0, 5, 2, 2, 10, 4, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VirtualZeroMinUnitRepeatRuntime::create(c.body, c.min, c.max, c.terminal,
                                                      c.terminals, c.physical, c.root)
                  .has_value(),
              c.ok)
        << c.what;
  }
}

TEST(UnitRepeatRuntimeTest, CounterQueries) {
  // min 3, max 5: counters 10..14 stand for 1..5 bytes read.
  const auto rt = *VirtualZeroMinUnitRepeatRuntime::create(kDigits, 3, 5, 1, 2, 10, 4);
  struct Row {
    uint32_t state;
    bool owns;
    int fin;  // -1 none, 0 dead, 1 accepting
    int fut;  // -1 none, 0 dead, 1 live
    std::optional<uint32_t> step;
  };
  const Row rows[] = {
      {4, false, -1, 1, 10},   // the root
      {3, false, -1, -1, {}},  // another physical state
      {10, true, 0, 1, 11},
      {11, true, 0, 1, 12},
      {12, true, 1, 1, 13},
      {13, true, 1, 1, 14},
      {14, true, 1, 0, {}},    // last counter: no move, no future
      {15, false, 0, 0, {}},   // past the block
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    EXPECT_EQ(rt.owns(r.state), r.owns);
    const BitSet* fin = rt.finalizers(r.state);
    EXPECT_EQ(fin == nullptr ? -1 : fin == &rt.accepting ? 1 : (fin == &rt.dead ? 0 : 9), r.fin);
    const BitSet* fut = rt.future_groups(r.state);
    EXPECT_EQ(fut == nullptr ? -1 : fut == &rt.live ? 1 : (fut == &rt.dead ? 0 : 9), r.fut);
    EXPECT_EQ(rt.step(r.state, '7'), r.step);
    EXPECT_EQ(rt.step(r.state, 'x'), std::nullopt);
    const auto acc = rt.accepted_terminals(r.state);
    if (r.fin == -1) {
      EXPECT_FALSE(acc.has_value());
    } else {
      ASSERT_TRUE(acc.has_value());
      EXPECT_EQ(std::vector<uint32_t>(acc->begin(), acc->end()),
                r.fin == 1 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
    }
  }
  EXPECT_TRUE(rt.accepting.contains(1));
  EXPECT_EQ(rt.accepting.len(), 2u);
  EXPECT_TRUE(rt.dead.is_empty());
}

TEST(UnitRepeatRuntimeTest, MinZeroAndMaxOne) {
  const auto zero = *VirtualZeroMinUnitRepeatRuntime::create(kDigits, 0, 3, 0, 1, 5, 1);
  for (uint32_t s = 5; s < 8; ++s) EXPECT_EQ(zero.finalizers(s), &zero.accepting);
  const auto one = *VirtualZeroMinUnitRepeatRuntime::create(kDigits, 1, 1, 0, 1, 5, 1);
  EXPECT_EQ(one.future_groups(1), &one.live);
  EXPECT_EQ(one.future_groups(5), &one.dead);
  EXPECT_EQ(one.step(5, '1'), std::nullopt);
}

// Hub 0 -eps-> 1 (the repeat's root, with a static move on 'a' that the
// runtime hides) and -eps-> 2 ("a" then terminal 0 at 3). The unit repeat
// [0-9]{min,max} for terminal 1 has its block from 4.
Tokenizer unit_repeat_tokenizer(uint64_t min, uint64_t max) {
  LexerDfa dfa = make_dfa(4, 2, {{1, 'a', 3}, {2, 'a', 3}}, {{3, 0}}, {{0, 1}, {0, 2}});
  dfa.recompute_future_groups();
  // The hub can still complete the repeat's terminal (the installer's job).
  dfa.set_future_groups(0, BitSet::new_full(2));
  Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 2);
  tok.virtual_unit_repeat = std::make_shared<VirtualZeroMinUnitRepeatRuntime>(
      *VirtualZeroMinUnitRepeatRuntime::create(kDigits, min, max, 1, 2, 4, 1));
  return tok;
}

TEST(UnitRepeatRoutingTest, TokenizerQueriesOfRootAndCounters) {
  const Tokenizer tok = unit_repeat_tokenizer(2, 3);
  // The root: byte moves from the runtime (its static 'a' row is hidden).
  EXPECT_EQ(tok.next_state(1, '5'), 4u);
  EXPECT_EQ(tok.next_state(1, 'a'), std::nullopt);
  EXPECT_EQ(tok.next_state_or_max(1, 'a'), UINT32_MAX);
  EXPECT_EQ(tok.next_state(4, '0'), 5u);
  EXPECT_EQ(tok.next_state(5, '9'), 6u);
  EXPECT_EQ(tok.next_state(6, '9'), std::nullopt);  // last counter
  // Transitions: all of the body to the next counter; the last has none.
  TokenizerTransitions root = tok.transitions(1);
  EXPECT_EQ(root.len(), 10u);
  const std::vector<LexerTransition> pairs = root.collect();
  ASSERT_EQ(pairs.size(), 10u);
  EXPECT_EQ(pairs.front(), (LexerTransition{'0', 4}));
  EXPECT_EQ(pairs.back(), (LexerTransition{'9', 4}));
  EXPECT_EQ(tok.transitions(6).collect(), std::vector<LexerTransition>{});
  EXPECT_EQ(tok.transitions(5).len(), 10u);
  // Finalizers: the root's from the static tables; counter index i = k + 1
  // is accepting from min on; past the block dead.
  EXPECT_TRUE(tok.finalizers(1).is_empty());
  EXPECT_TRUE(tok.finalizers(4).is_empty());     // i = 1 = min - 1
  EXPECT_TRUE(tok.finalizers(5).contains(1));    // i = 2 = min
  EXPECT_TRUE(tok.finalizers(6).contains(1));
  EXPECT_TRUE(tok.finalizers(7).is_empty());     // past the block
  // Futures: root and inner counters live, last counter dead.
  EXPECT_TRUE(tok.future_groups(1).contains(1));
  EXPECT_FALSE(tok.future_groups(1).contains(0));  // not the static set
  EXPECT_TRUE(tok.future_groups(5).contains(1));
  EXPECT_TRUE(tok.future_groups(6).is_empty());
  EXPECT_FALSE(tok.has_epsilon_targets(5));
  EXPECT_EQ(tok.self_loop_bytes(4), U8Set());
  const auto row = tok.dense_row(1);
  EXPECT_EQ(row['3'], 4u);
  EXPECT_EQ(row['a'], UINT32_MAX);
  EXPECT_EQ(tok.state_first_bytes(1), kDigits);
  EXPECT_EQ(tok.state_first_bytes(5), U8Set());  // beyond the static states
  EXPECT_EQ(tok.step_keeps_terminal_live(4, 1, '1'), std::make_pair(true, 5u));
  EXPECT_EQ(tok.step_keeps_terminal_live(4, 0, '1'), std::make_pair(false, 5u));
  EXPECT_EQ(tok.step_keeps_terminal_live(6, 1, '1'), std::make_pair(false, 0u));
  EXPECT_EQ(tok.virtual_terminal_roots(),
            (std::vector<VirtualTerminalRoot>{{1, 1, VirtualTerminalRoot::kUnitRepeat}}));
}

// The same language as unit_repeat_tokenizer, with the counters expanded
// into plain states.
Tokenizer expanded_tokenizer(uint64_t min, uint64_t max) {
  LexerDfa dfa(static_cast<uint32_t>(4 + max));
  dfa.set_num_groups(2);
  dfa.add_epsilon(0, 1);
  dfa.add_epsilon(0, 2);
  dfa.set_transition(2, 'a', 3);
  BitSet t0(2);
  t0.insert(0);
  dfa.set_state_groups(3, t0, BitSet(2));
  uint32_t prev = 1;
  for (uint64_t k = 0; k < max; ++k) {
    const uint32_t s = static_cast<uint32_t>(4 + k);
    for (uint32_t b = '0'; b <= '9'; ++b) dfa.set_transition(prev, static_cast<uint8_t>(b), s);
    if (k + 1 >= min) {
      BitSet t1(2);
      t1.insert(1);
      dfa.set_state_groups(s, t1, BitSet(2));
    }
    prev = s;
  }
  dfa.recompute_future_groups();
  return Tokenizer::from_dfa(std::move(dfa), 2);
}

TEST(UnitRepeatRoutingTest, SteppingAgreesWithTheExpandedRepeat) {
  std::mt19937_64 rng(77);
  const std::string alphabet = "0123a";
  for (const auto& [min, max] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {2, 3}, {3, 7}}) {
    const Tokenizer virt = unit_repeat_tokenizer(min, max);
    const Tokenizer plain = expanded_tokenizer(min, max);
    for (int i = 0; i < 300; ++i) {
      const std::vector<uint8_t> in = testing::random_bytes(rng, alphabet, 9);
      SCOPED_TRACE(std::string(in.begin(), in.end()));
      // Same state ids by construction: counters sit at 4 + k in both.
      const TokenizerStateSet a = virt.step_bytes(0, in);
      const TokenizerStateSet b = plain.step_bytes(0, in);
      ASSERT_EQ(std::vector<uint32_t>(a.begin(), a.end()), std::vector<uint32_t>(b.begin(), b.end()));
      for (uint32_t s : a) {
        ASSERT_EQ(virt.finalizers(s), plain.finalizers(s)) << s;
        if (s != 1) {
          ASSERT_EQ(virt.future_groups(s), plain.future_groups(s)) << s;
        }
      }
      auto ma = virt.scan_matches(0, in).first;
      auto mb = plain.scan_matches(0, in).first;
      ASSERT_EQ(ma, mb);
    }
  }
}

}  // namespace
}  // namespace quorvel::lexer
