// Lexer NFA determinization: the documented shapes and numbering, the state
// budget, and a differential test of random NFAs against a direct NFA
// simulation (accepted groups, inclusive futures before minimization and
// strict futures after it).
#include "quorvel/lexer/lexer_nfa_determinize.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <optional>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quorvel/lexer/byte_classes.hpp"

namespace quorvel::lexer {
namespace {

using base::BitSet;
using base::U8Set;

std::vector<uint32_t> bits_of(const BitSet& set) {
  std::vector<uint32_t> out;
  for (uint64_t g : set) out.push_back(static_cast<uint32_t>(g));
  return out;
}

DeterminizedNfa determinize_ok(const LexerNfa& nfa) {
  auto r = determinize_lexer_nfa_with_budget(nfa, kDefaultLexerDeterminizeMaxStates);
  if (!r.has_value()) ADD_FAILURE() << r.error().message();
  return std::move(*r);
}

LexerDfa minimize_ok(const LexerNfa& nfa) {
  auto r = class_alphabet_minimize_with_budget(nfa, kDefaultLexerDeterminizeMaxStates);
  if (!r.has_value()) ADD_FAILURE() << r.error().message();
  return std::move(*r);
}

TEST(LexerNfaDeterminizeShapes, EpsilonsWithoutByteTransitions) {
  LexerNfa nfa{LexerNfa::with_states(3), 0};
  nfa.states[0].epsilons = {1};
  nfa.states[1].epsilons = {2};
  nfa.states[2].groups = {0};
  const DeterminizedNfa det = determinize_ok(nfa);
  ASSERT_TRUE(det.class_members.has_value());
  ASSERT_EQ(det.class_members->size(), 1u);
  EXPECT_EQ((*det.class_members)[0].size(), 256u);
  ASSERT_EQ(det.dfa.num_states(), 1u);
  EXPECT_TRUE(det.dfa.state(0).transitions.empty());
  EXPECT_EQ(bits_of(det.dfa.state(0).finalizers), (std::vector<uint32_t>{0}));
}

TEST(LexerNfaDeterminizeShapes, StartClosureWithoutImportantStates) {
  // 0 -eps-> 1, neither has a transition or group; 2 -a-> 3 is unreachable.
  LexerNfa nfa{LexerNfa::with_states(4), 0};
  nfa.states[0].epsilons = {1};
  nfa.states[2].transitions = {{U8Set::from_bytes("a"), 3}};
  nfa.states[3].groups = {1};
  const DeterminizedNfa det = determinize_ok(nfa);
  ASSERT_EQ(det.dfa.num_states(), 1u);
  EXPECT_TRUE(det.dfa.state(0).transitions.empty());
  EXPECT_TRUE(det.dfa.state(0).finalizers.is_empty());
  EXPECT_TRUE(det.dfa.state(0).possible_future_group_ids.is_empty());
  EXPECT_EQ(det.dfa.num_groups(), 2u);
}

TEST(LexerNfaDeterminizeShapes, EmptyTargetClosureAddsNoTransition) {
  // 0 -eps-> 1; 1 -a-> 2 (2 is a dead, unimportant state), 1 -b-> 3 (accepts).
  LexerNfa nfa{LexerNfa::with_states(4), 0};
  nfa.states[0].epsilons = {1};
  nfa.states[1].transitions = {{U8Set::from_bytes("a"), 2}, {U8Set::from_bytes("b"), 3}};
  nfa.states[3].groups = {0};
  const DeterminizedNfa det = determinize_ok(nfa);
  ASSERT_EQ(det.dfa.num_states(), 2u);
  const auto& members = *det.class_members;
  ASSERT_EQ(det.dfa.state(0).transitions.size(), 1u);
  const LexerTransition tr = det.dfa.state(0).transitions[0];
  EXPECT_EQ(members[tr.byte], (std::vector<uint8_t>{'b'}));
  EXPECT_EQ(tr.target, 1u);
}

TEST(LexerNfaDeterminizeShapes, SingleGroupFutures) {
  // 0 -eps-> 1; 1 accepts and -a-> 2; 2 accepts, no moves.
  LexerNfa nfa{LexerNfa::with_states(3), 0};
  nfa.states[0].epsilons = {1};
  nfa.states[1].groups = {0};
  nfa.states[1].transitions = {{U8Set::from_bytes("a"), 2}};
  nfa.states[2].groups = {0};
  const DeterminizedNfa det = determinize_ok(nfa);
  ASSERT_EQ(det.dfa.num_states(), 2u);
  for (uint32_t s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    // Inclusive: a member that accepts itself counts.
    EXPECT_EQ(bits_of(det.dfa.state(s).finalizers), (std::vector<uint32_t>{0}));
    EXPECT_EQ(bits_of(det.dfa.state(s).possible_future_group_ids), (std::vector<uint32_t>{0}));
  }
  const LexerDfa min = minimize_ok(nfa);
  ASSERT_EQ(min.num_states(), 2u);
  const uint32_t tail = *min.transition(0, 'a');
  EXPECT_TRUE(min.state(tail).transitions.empty());
  EXPECT_TRUE(min.state(tail).possible_future_group_ids.is_empty());
  EXPECT_EQ(bits_of(min.state(0).possible_future_group_ids), (std::vector<uint32_t>{0}));
}

TEST(LexerNfaDeterminizeShapes, DirectPathKeepsEveryStateStartFirst) {
  // Start 2 -a-> 0 (accepting); 1 -b-> 0 is unreachable.
  LexerNfa nfa{LexerNfa::with_states(3), 2};
  nfa.states[0].groups = {0};
  nfa.states[1].transitions = {{U8Set::from_bytes("b"), 0}};
  nfa.states[2].transitions = {{U8Set::from_bytes("ca"), 0}};
  const DeterminizedNfa det = determinize_ok(nfa);
  EXPECT_FALSE(det.class_members.has_value());
  ASSERT_EQ(det.dfa.num_states(), 3u);
  // DFA order: NFA 2, then 0, then 1.
  EXPECT_EQ(det.dfa.state(0).transitions,
            (std::vector<LexerTransition>{{'a', 1}, {'c', 1}}));
  EXPECT_EQ(bits_of(det.dfa.state(1).finalizers), (std::vector<uint32_t>{0}));
  EXPECT_EQ(det.dfa.state(2).transitions, (std::vector<LexerTransition>{{'b', 1}}));
  const LexerDfa min = minimize_ok(nfa);
  EXPECT_EQ(min.num_states(), 2u);
}

TEST(LexerNfaDeterminizeShapes, NumberingFollowsFirstUseOfClasses) {
  const U8Set abcd = U8Set::from_bytes("abcd");
  // States 0..2 only shape the classes: a=0, b=1, c=2, d=3, rest=4.
  LexerNfa nfa{LexerNfa::with_states(10), 3};
  nfa.states[0].transitions = {{abcd, 0}};
  nfa.states[1].transitions = {{U8Set::from_bytes("ab"), 1}};
  nfa.states[2].transitions = {{U8Set::from_bytes("ac"), 2}};
  nfa.states[3].epsilons = {4, 5};
  nfa.states[4].transitions = {{U8Set::from_bytes("d"), 6}};  // class 3, used first
  nfa.states[5].transitions = {{U8Set::from_bytes("b"), 7}};  // class 1
  nfa.states[6].transitions = {{U8Set::from_bytes("a"), 8}};
  nfa.states[7].transitions = {{U8Set::from_bytes("a"), 9}};
  nfa.states[8].groups = {0};
  nfa.states[9].groups = {1};
  const DeterminizedNfa det = determinize_ok(nfa);
  const auto& members = *det.class_members;
  ASSERT_EQ(members.size(), 5u);
  ASSERT_EQ(members[3], (std::vector<uint8_t>{'d'}));
  ASSERT_EQ(members[1], (std::vector<uint8_t>{'b'}));
  ASSERT_EQ(det.dfa.num_states(), 5u);
  EXPECT_EQ(det.dfa.state(0).transitions, (std::vector<LexerTransition>{{1, 2}, {3, 1}}));
  // State 2 ({7}) is expanded before state 1 ({6}), so {9} is state 3.
  EXPECT_EQ(det.dfa.state(2).transitions, (std::vector<LexerTransition>{{0, 3}}));
  EXPECT_EQ(det.dfa.state(1).transitions, (std::vector<LexerTransition>{{0, 4}}));
  EXPECT_EQ(bits_of(det.dfa.state(3).finalizers), (std::vector<uint32_t>{1}));
  EXPECT_EQ(bits_of(det.dfa.state(4).finalizers), (std::vector<uint32_t>{0}));
}

// (a|b)* a (a|b)^k: the subset construction needs 2^(k+1) states.
LexerNfa exponential_nfa(uint32_t k) {
  const U8Set ab = U8Set::from_bytes("ab");
  LexerNfa nfa{LexerNfa::with_states(k + 2), 0};
  nfa.states[0].transitions = {{ab, 0}, {U8Set::from_bytes("a"), 1}};
  for (uint32_t i = 1; i <= k; ++i) nfa.states[i].transitions = {{ab, i + 1}};
  nfa.states[k + 1].groups = {0};
  return nfa;
}

TEST(LexerNfaDeterminizeBudget, ExceedingTheBudgetIsACompilationError) {
  const LexerNfa nfa = exponential_nfa(6);  // 128 DFA states
  struct Case {
    uint64_t budget;
    bool ok;
  };
  const Case cases[] = {{0, false}, {1, false}, {127, false}, {128, true}, {1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    auto det = determinize_lexer_nfa_with_budget(nfa, c.budget);
    auto min = class_alphabet_minimize_with_budget(nfa, c.budget);
    ASSERT_EQ(det.has_value(), c.ok);
    ASSERT_EQ(min.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(det->dfa.num_states(), 128u);
      EXPECT_EQ(min->num_states(), 128u);
      continue;
    }
    const std::string text = "lexer NFA determinization exceeded the state budget of " +
                             std::to_string(c.budget) +
                             " states (QUORVEL_LEXER_DETERMINIZE_MAX_STATES)";
    EXPECT_EQ(det.error().kind(), base::ErrorKind::kCompilation);
    EXPECT_EQ(det.error().message(), text);
    EXPECT_EQ(min.error().message(), text);
  }
}

TEST(LexerNfaDeterminizeBudget, SwitchIsTrimmedAndReadEveryCall) {
  const LexerNfa nfa = exponential_nfa(6);
  unsetenv("QUORVEL_LEXER_DETERMINIZE_MAX_STATES");
  EXPECT_EQ(lexer_determinize_max_states(), kDefaultLexerDeterminizeMaxStates);
  EXPECT_TRUE(determinize_lexer_nfa(nfa).has_value());
  setenv("QUORVEL_LEXER_DETERMINIZE_MAX_STATES", " 40 ", 1);
  auto r = class_alphabet_minimize(nfa);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "lexer NFA determinization exceeded the state budget of 40 states "
            "(QUORVEL_LEXER_DETERMINIZE_MAX_STATES)");
  setenv("QUORVEL_LEXER_DETERMINIZE_MAX_STATES", "0", 1);
  EXPECT_EQ(lexer_determinize_max_states(), kDefaultLexerDeterminizeMaxStates);
  unsetenv("QUORVEL_LEXER_DETERMINIZE_MAX_STATES");
}

// Keys of a profile line in order, after its fixed prefix.
std::vector<std::string> keys_after(const std::string& out, const std::string& prefix) {
  const size_t at = out.find(prefix);
  if (at == std::string::npos) return {};
  const size_t end = out.find('\n', at);
  const std::string line = out.substr(at, end - at);
  std::vector<std::string> keys;
  size_t pos = prefix.size() - prefix.substr(prefix.rfind(' ') + 1).size();
  while (pos < line.size()) {
    const size_t eq = line.find('=', pos);
    keys.push_back(line.substr(pos, eq - pos));
    const size_t sp = line.find(' ', eq);
    pos = sp == std::string::npos ? line.size() : sp + 1;
  }
  return keys;
}

TEST(LexerNfaDeterminizeProfile, TimingLinesWhenSwitchPresent) {
  const LexerNfa nfa = exponential_nfa(2);
  setenv("QUORVEL_PROFILE_TOKENIZER_TIMING", "", 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(class_alphabet_minimize_with_budget(nfa, 100).has_value());
  const std::string out = testing::internal::GetCapturedStderr();
  unsetenv("QUORVEL_PROFILE_TOKENIZER_TIMING");
  EXPECT_NE(out.find("[quorvel/profile][tokenizer] nfa_determinize_detail alphabet=class "
                     "nfa_states=4 nfa_transitions=4 epsilon_edges=0 groups=1 classes=3 "
                     "dfa_states=8 "),
            std::string::npos)
      << out;
  EXPECT_EQ(keys_after(out, "[quorvel/profile][tokenizer] nfa_determinize_detail alphabet"),
            (std::vector<std::string>{
                "alphabet", "nfa_states", "nfa_transitions", "epsilon_edges", "groups",
                "classes", "dfa_states", "dfa_transitions", "avg_subset_members",
                "max_subset_members", "avg_used_classes", "avg_closed_target_members",
                "max_closed_target_members", "avg_target_words", "max_target_words",
                "reachable_ms", "classes_ms", "remap_ms", "compact_ms", "closure_precompute_ms",
                "collect_closed_ms", "compress_ms", "lookup_ms", "metadata_ms", "transition_ms",
                "loop_ms", "total_ms"}));
  EXPECT_EQ(keys_after(out, "[quorvel/profile][tokenizer] class_alphabet_minimize pre_states"),
            (std::vector<std::string>{"pre_states", "pre_class_transitions", "post_states",
                                      "post_class_transitions", "post_byte_transitions",
                                      "determinize_ms", "minimize_ms", "expand_ms",
                                      "total_ms"}));
  EXPECT_NE(out.find("pre_states=8 pre_class_transitions=16 post_states=8 "), std::string::npos)
      << out;

  testing::internal::CaptureStderr();
  ASSERT_TRUE(class_alphabet_minimize_with_budget(nfa, 100).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- Differential test against a direct NFA simulation ---------------------

struct NfaSim {
  const LexerNfa& nfa;

  std::set<uint32_t> closure(std::set<uint32_t> set) const {
    std::vector<uint32_t> stack(set.begin(), set.end());
    while (!stack.empty()) {
      const uint32_t u = stack.back();
      stack.pop_back();
      for (uint32_t v : nfa.states[u].epsilons) {
        if (set.insert(v).second) stack.push_back(v);
      }
    }
    return set;
  }
  std::set<uint32_t> step(const std::set<uint32_t>& set, uint8_t b) const {
    std::set<uint32_t> next;
    for (uint32_t u : set) {
      for (const LexerNfaTransition& tr : nfa.states[u].transitions) {
        if (tr.label.contains(b)) next.insert(tr.target);
      }
    }
    return closure(std::move(next));
  }
  std::set<uint32_t> accepted(const std::set<uint32_t>& set) const {
    std::set<uint32_t> out;
    for (uint32_t u : set) out.insert(nfa.states[u].groups.begin(), nfa.states[u].groups.end());
    return out;
  }
  // Groups accepted at the set or anywhere reachable from it.
  std::set<uint32_t> inclusive_future(const std::set<uint32_t>& set) const {
    std::set<uint32_t> seen = set;
    std::vector<uint32_t> stack(set.begin(), set.end());
    while (!stack.empty()) {
      const uint32_t u = stack.back();
      stack.pop_back();
      std::vector<uint32_t> next = nfa.states[u].epsilons;
      for (const LexerNfaTransition& tr : nfa.states[u].transitions) {
        if (!tr.label.is_empty()) next.push_back(tr.target);
      }
      for (uint32_t v : next) {
        if (seen.insert(v).second) stack.push_back(v);
      }
    }
    return accepted(seen);
  }
  // Groups accepted after at least one more byte.
  std::set<uint32_t> strict_future(const std::set<uint32_t>& set) const {
    std::set<uint32_t> out;
    for (uint32_t b = 0; b < 256; ++b) {
      const std::set<uint32_t> f = inclusive_future(step(set, static_cast<uint8_t>(b)));
      out.insert(f.begin(), f.end());
    }
    return out;
  }
};

std::set<uint32_t> as_set(const BitSet& b) {
  std::set<uint32_t> out;
  for (uint64_t g : b) out.insert(static_cast<uint32_t>(g));
  return out;
}

LexerNfa random_nfa(std::mt19937& rng, bool deterministic) {
  const uint32_t n = 1 + rng() % 9;
  LexerNfa nfa{LexerNfa::with_states(n), static_cast<uint32_t>(rng() % n)};
  const uint32_t groups = 1 + rng() % 3;
  for (uint32_t s = 0; s < n; ++s) {
    LexerNfaState& st = nfa.states[s];
    if (rng() % 3 == 0) st.add_group(rng() % groups);
    U8Set used;
    const uint32_t k = rng() % 4;
    for (uint32_t i = 0; i < k; ++i) {
      U8Set label;
      const uint32_t shape = rng() % 6;
      if (shape == 0) {
        label = U8Set::from_range('a', static_cast<uint8_t>('a' + rng() % 4));
      } else if (shape == 1) {
        label = U8Set::from_bytes("ce").complement();
      } else {
        label.insert(static_cast<uint8_t>('a' + rng() % 5));
        if (rng() % 2) label.insert(static_cast<uint8_t>('a' + rng() % 5));
      }
      if (deterministic) label = label.difference(used);
      // An empty label is an edge to the NFA's future analysis but never a
      // move; the simulation below models moves only, so leave them out.
      if (label.is_empty()) continue;
      used.union_with(label);
      st.transitions.push_back({label, static_cast<uint32_t>(rng() % n)});
    }
    if (!deterministic) {
      const uint32_t e = rng() % 3;
      for (uint32_t i = 0; i < e; ++i) st.epsilons.push_back(rng() % n);
    }
  }
  return nfa;
}

TEST(LexerNfaDeterminizeDifferential, RandomNfasMatchSimulation) {
  const std::string alphabet = "abcdef\xC8";
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const bool deterministic = seed % 4 == 0;
    const LexerNfa nfa = random_nfa(rng, deterministic);
    const NfaSim sim{nfa};
    const uint32_t g = nfa.num_groups();

    const DeterminizedNfa det = determinize_ok(nfa);
    const LexerDfa min = minimize_ok(nfa);
    ASSERT_EQ(det.dfa.num_groups(), g);
    ASSERT_EQ(min.num_groups(), g);
    std::array<uint8_t, 256> byte_to_class{};
    if (det.class_members) {
      for (size_t c = 0; c < det.class_members->size(); ++c) {
        for (uint8_t b : (*det.class_members)[c]) byte_to_class[b] = static_cast<uint8_t>(c);
      }
    }
    for (uint32_t s = 0; s < min.num_states(); ++s) {
      const auto& row = min.state(s).transitions;
      for (size_t i = 1; i < row.size(); ++i) ASSERT_LT(row[i - 1].byte, row[i].byte);
    }

    // The reference futures of a state set, computed once per set: the
    // random inputs revisit the same few sets many times.
    std::map<std::set<uint32_t>, std::pair<std::set<uint32_t>, std::set<uint32_t>>> futures;
    const auto futures_of = [&](const std::set<uint32_t>& set)
        -> const std::pair<std::set<uint32_t>, std::set<uint32_t>>& {
      auto it = futures.find(set);
      if (it == futures.end())
        it = futures.emplace(set, std::pair{sim.inclusive_future(set), sim.strict_future(set)}).first;
      return it->second;
    };
    for (uint32_t trial = 0; trial < 60; ++trial) {
      const uint32_t len = rng() % 7;
      std::string input;
      for (uint32_t i = 0; i < len; ++i) input.push_back(alphabet[rng() % alphabet.size()]);
      SCOPED_TRACE(input);
      std::set<uint32_t> set = sim.closure({nfa.start});
      std::optional<uint32_t> d = 0;
      std::optional<uint32_t> m = 0;
      for (size_t i = 0;; ++i) {
        const std::set<uint32_t> acc = sim.accepted(set);
        const auto& [inc, strict] = futures_of(set);
        if (d) {
          EXPECT_EQ(as_set(det.dfa.state(*d).finalizers), acc);
          EXPECT_EQ(as_set(det.dfa.state(*d).possible_future_group_ids), inc);
        } else {
          EXPECT_TRUE(inc.empty());
        }
        if (m) {
          EXPECT_EQ(as_set(min.state(*m).finalizers), acc);
          EXPECT_EQ(as_set(min.state(*m).possible_future_group_ids), strict);
        } else {
          EXPECT_TRUE(inc.empty());
        }
        if (i == input.size()) break;
        const auto b = static_cast<uint8_t>(input[i]);
        set = sim.step(set, b);
        if (d) d = det.dfa.transition(*d, det.class_members ? byte_to_class[b] : b);
        if (m) m = min.transition(*m, b);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::lexer
