// Tests of the exact weighted DWA equivalence: the edge cases of the path
// weight (missing transitions, EMPTY intersections, FULL against explicit
// weights), the refusal of cyclic inputs, the choice of the witness, and a
// differential test against a brute-force evaluator that expands every
// weight into (TSID, token) points and walks every label sequence.
#include "quorvel/weighted_automata/dwa_equivalence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::RangeSet;
using weight::Weight;
using weight::WeightMap;
using ::quorvel::test_support::all_sequences;
using ::quorvel::test_support::brute_dwa_weight;
using ::quorvel::test_support::pt;

// The outcome as a short text: "equivalent", "witness [..]" or "error: ..".
std::string outcome(const DWA& a, const DWA& b) {
  const base::Result<EquivalenceWitness> r = exact_weighted_dwa_equivalence(a, b);
  if (!r.has_value()) return "error: " + r.error().message();
  if (!r->has_value()) return "equivalent";
  return "witness " + format_label_path(**r);
}

// 0 -label-> 1, state 1 final with `final_weight`.
DWA one_step(Label label, const Weight& w, const Weight& final_weight) {
  DWA d;
  const StateId s = d.add_state();
  d.set_transition(0, label, s, w);
  d.set_final_weight(s, final_weight);
  return d;
}

// ---------------------------------------------------------------------------
// Edge cases

TEST(DwaEquivalence, DifferentStartFinalsGiveTheEmptyWitness) {
  DWA a;
  DWA b;
  a.set_final_weight(0, pt(0, 1, 1));
  b.set_final_weight(0, pt(0, 2, 2));
  const auto r = exact_weighted_dwa_equivalence(a, b);
  ASSERT_TRUE(r.has_value());
  // A witness that is the empty path must not read as "equivalent".
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->empty());
}

TEST(DwaEquivalence, CasesTable) {
  struct Case {
    std::string name;
    DWA a;
    DWA b;
    std::string expected;
  };
  std::vector<Case> cases;

  {  // A missing final weight and an EMPTY one are the same.
    DWA a = one_step(3, pt(0, 1, 1), Weight::empty());
    DWA b;
    b.add_state();
    b.set_transition(0, 3, 1, pt(0, 1, 1));
    cases.push_back({"empty_final_equals_no_final", std::move(a), std::move(b), "equivalent"});
  }
  {  // A transition whose weight vanishes against the running weight acts as
     // if it were missing, even though its target is final.
    DWA a;
    const StateId s1 = a.add_state();
    const StateId s2 = a.add_state();
    a.set_transition(0, 1, s1, pt(0, 1, 1));
    a.set_transition(s1, 2, s2, pt(1, 1, 1));
    a.set_final_weight(s2, Weight::full());
    DWA b;
    b.add_state();
    b.set_transition(0, 1, 1, pt(0, 1, 1));
    cases.push_back({"vanishing_transition_is_missing", std::move(a), std::move(b), "equivalent"});
  }
  {  // Numbering, unreachable states and state counts do not matter.
    DWA a = one_step(4, pt(0, 1, 2), pt(0, 1, 1));
    DWA b;
    const StateId junk = b.add_state();
    const StateId s = b.add_state();
    b.set_transition(junk, 4, s, Weight::full());
    b.set_final_weight(junk, Weight::full());
    b.set_transition(0, 4, s, pt(0, 1, 1));
    b.set_final_weight(s, pt(0, 1, 2));
    cases.push_back({"renumbered_with_unreachable_state", std::move(a), std::move(b),
                     "equivalent"});
  }
  {  // FULL is never equal to an explicit weight, even a complete one.
    WeightMap everything;
    everything.push_back(0, 0xFFFFFFFEu, weight::TokenSet::intern(RangeSet::single(0, 0xFFFFFFFEu)));
    DWA a = one_step(1, Weight::full(), Weight::full());
    DWA b = one_step(1, Weight::full(), Weight::intern(std::move(everything)));
    cases.push_back({"full_differs_from_explicit", std::move(a), std::move(b), "witness [1]"});
  }
  {  // No final weights anywhere.
    DWA a = one_step(1, pt(0, 1, 1), Weight::empty());
    DWA b;
    b.add_state();
    cases.push_back({"no_finals_at_all", std::move(a), std::move(b), "equivalent"});
  }
  {  // Differences on -1 and 2 after the same prefix: -1 comes first.
    DWA a;
    const StateId p = a.add_state();
    const StateId q = a.add_state();
    a.set_transition(0, 7, p, Weight::full());
    a.set_transition(p, 2, q, Weight::full());
    a.set_transition(p, -1, q, Weight::full());
    a.set_final_weight(q, Weight::full());
    DWA b;
    b.add_state();
    b.set_transition(0, 7, 1, Weight::full());
    cases.push_back({"smallest_signed_label_wins", std::move(a), std::move(b), "witness [7, -1]"});
  }
  {  // A shorter difference wins over an earlier-label longer one.
    DWA a;
    const StateId p = a.add_state();
    const StateId q = a.add_state();
    a.set_transition(0, 1, p, Weight::full());
    a.set_transition(p, 1, q, Weight::full());
    a.set_final_weight(q, Weight::full());
    a.set_transition(0, 5, q, Weight::full());
    DWA b;
    cases.push_back({"shortest_first", std::move(a), std::move(b), "witness [5]"});
  }
  {  // A start state or target outside the automaton is not an error.
    DWA a = DWA::from_parts({}, 0, false);
    DWA b;
    b.add_state();
    b.set_transition(0, 3, 9, Weight::full());
    cases.push_back({"out_of_range_states", std::move(a), std::move(b), "equivalent"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.a, c.b), c.expected);
    EXPECT_EQ(outcome(c.b, c.a), c.expected);
  }
}

TEST(DwaEquivalence, CyclicInputIsRefusedInEitherPosition) {
  DWA cyclic;
  cyclic.set_transition(0, 1, 0, Weight::full());
  DWA plain;
  for (const bool cyclic_first : {true, false}) {
    SCOPED_TRACE(cyclic_first);
    const auto r = cyclic_first ? exact_weighted_dwa_equivalence(cyclic, plain)
                                : exact_weighted_dwa_equivalence(plain, cyclic);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kCompilation);
    EXPECT_EQ(r.error().message(),
              "exact weighted DWA equivalence currently supports only acyclic inputs");
  }
}

TEST(DwaEquivalence, SecondInputIsNotExaminedWhenTheFirstIsCyclic) {
  DWA cyclic;
  cyclic.set_transition(0, 1, 0, Weight::full());
  DWA other;
  ASSERT_FALSE(exact_weighted_dwa_equivalence(cyclic, other).has_value());
  EXPECT_FALSE(other.has_acyclic_cache());
}

TEST(DwaEquivalence, FormatLabelPath) {
  EXPECT_EQ(format_label_path(std::vector<Label>{}), "[]");
  EXPECT_EQ(format_label_path(std::vector<Label>{3, 7}), "[3, 7]");
  EXPECT_EQ(format_label_path(std::vector<Label>{-1}), "[-1]");
}

// ---------------------------------------------------------------------------
// Differential test against a brute-force evaluator.

// Point weights and the weight of a sequence in a DWA: weighted_language.hpp.

// The labels of the random DWAs, in ascending order, so that all_sequences
// lists the sequences of one length in the order the witness is chosen in.
constexpr Label kLabels[] = {-1, 0, 2};

Weight random_weight(std::mt19937& rng) {
  const unsigned kind = rng() % 8;
  if (kind == 0) return Weight::full();
  if (kind == 1) return Weight::empty();
  WeightMap map;
  for (std::uint32_t tsid = 0; tsid < 2; ++tsid) {
    if (rng() % 3 == 0) continue;
    RangeSet tokens;
    for (std::uint32_t k = 0; k < 3; ++k) {
      if (rng() % 2 == 0) tokens.insert_token(k);
    }
    if (tokens.count() == 0) continue;
    map.push_back(tsid, tsid, weight::TokenSet::intern(std::move(tokens)));
  }
  return Weight::intern(std::move(map));
}

// A random DWA whose transitions only go to higher states (so it is
// acyclic), over kLabels.
DWA random_dwa(std::mt19937& rng, std::size_t num_states) {
  DWA d;
  for (std::size_t i = 1; i < num_states; ++i) d.add_state();
  for (StateId s = 0; s < num_states; ++s) {
    if (rng() % 2 == 0) d.set_final_weight(s, random_weight(rng));
    for (const Label l : kLabels) {
      if (s + 1 >= num_states || rng() % 3 == 0) continue;
      const StateId t = s + 1 + static_cast<StateId>(rng() % (num_states - s - 1));
      d.set_transition(s, l, t, random_weight(rng));
    }
  }
  return d;
}

TEST(DwaEquivalence, AgreesWithBruteForceOnRandomPairs) {
  const std::vector<std::vector<Label>> sequences = all_sequences(kLabels, 5);
  int differing = 0;
  int equivalent = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::size_t na = 1 + rng() % 5;
    const std::size_t nb = 1 + rng() % 5;
    DWA a = random_dwa(rng, na);
    // Every third pair compares an automaton with a copy of itself under a
    // different numbering, so equivalent pairs are well represented.
    DWA b = seed % 3 == 0 ? DWA() : random_dwa(rng, nb);
    if (seed % 3 == 0) {
      // Reverse the numbering of a's states (keeping 0 as the start state
      // by setting it explicitly).
      std::vector<DWAState> states(na);
      for (StateId s = 0; s < na; ++s) {
        const StateId ns = static_cast<StateId>(na - 1 - s);
        if (a.state(s).final_weight) states[ns].final_weight = *a.state(s).final_weight;
        for (const DwaTransition& t : a.state(s).transitions.map().entries()) {
          states[ns].transitions.make_owned().set(t.label, static_cast<StateId>(na - 1 - t.target),
                                                  t.weight);
        }
      }
      b = DWA::from_parts(std::move(states), static_cast<StateId>(na - 1), false);
    }

    std::optional<std::vector<Label>> expected;
    for (const auto& seq : sequences) {
      if (!(brute_dwa_weight(a, seq) == brute_dwa_weight(b, seq))) {
        expected = seq;
        break;
      }
    }
    const auto r = exact_weighted_dwa_equivalence(a, b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, expected) << a.debug_string() << "\n" << b.debug_string();
    (expected ? differing : equivalent) += 1;
  }
  // Both outcomes must be exercised for the comparison to mean anything.
  EXPECT_GT(differing, 20);
  EXPECT_GT(equivalent, 20);
}

}  // namespace
}  // namespace quorvel::weighted_automata
