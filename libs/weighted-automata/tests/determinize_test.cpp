// Tests of weighted determinization: the subset construction in its four
// modes, its entry with the validation and profile switches, the state
// budget, and the depth-two construction.
//
// The key test determinizes random small acyclic NWAs (with epsilon moves,
// repeated start states, point and multi-entry weights) and checks every
// label sequence up to the longest possible path against a brute-force
// evaluator of the NWA that expands weights into (TSID, token) points: the
// union over accepting paths of the intersection of the weights along each
// path. The modes are also checked against each other with the exact
// equivalence.
#include "quorvel/weighted_automata/determinize.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weight/generic_union.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weight/weight_intersection.hpp"
#include "quorvel/weighted_automata/dwa_equivalence.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using ::quorvel::test_support::all_sequences;
using ::quorvel::test_support::brute_dwa_weight;
using ::quorvel::test_support::expand;
using ::quorvel::test_support::join;
using ::quorvel::test_support::kHighLabel;
using ::quorvel::test_support::meet;
using ::quorvel::test_support::PointWeight;
using ::quorvel::test_support::pt;
using ::quorvel::test_support::ScopedEnv;
using ::quorvel::test_support::show;
using ::quorvel::test_support::with_states;

using weight::RangeSet;
using weight::TokenSet;
using weight::Weight;
using weight::WeightMap;

Weight uni(std::vector<Weight> ws) { return weight::union_all(ws); }

constexpr std::uint64_t kLargeBudget = 1u << 20;

constexpr char kProfile[] = "QUORVEL_PROFILE_DETERMINIZE";
constexpr char kValidate[] = "QUORVEL_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS";
constexpr char kAssertGrouped[] = "QUORVEL_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE";
constexpr char kNormalize[] = "QUORVEL_DETERMINIZE_NORMALIZE_SINGLETONS";
constexpr char kDisableNormalize[] = "QUORVEL_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS";
constexpr char kMaxStates[] = "QUORVEL_DETERMINIZE_MAX_STATES";

// All determinization switches unset, except those given.
ScopedEnv clean_env() {
  return ScopedEnv({{kProfile, {}},
                    {kValidate, {}},
                    {kAssertGrouped, {}},
                    {kNormalize, {}},
                    {kDisableNormalize, {}},
                    {kMaxStates, {}}});
}

// The transitions of a DWA state as (label, target) pairs in label order.
std::vector<std::pair<Label, StateId>> edges(const DWA& d, StateId s) {
  std::vector<std::pair<Label, StateId>> out;
  for (const DwaTransition& t : d.state(s).transitions.map().entries()) {
    out.emplace_back(t.label, t.target);
  }
  return out;
}

const Weight& edge_weight(const DWA& d, StateId s, Label l) {
  const DwaTransition* t = d.state(s).transitions.map().find(l);
  if (t == nullptr) ADD_FAILURE() << "no transition " << s << " -" << l << "->";
  static const Weight kEmpty = Weight::empty();
  return t ? t->weight : kEmpty;
}

bool final_equals(const DWA& d, StateId s, const std::optional<Weight>& expected) {
  const std::optional<Weight>& f = d.state(s).final_weight;
  if (f.has_value() != expected.has_value()) return false;
  return !f.has_value() || f->equals(*expected);
}

DWA must(base::Result<DWA> r) {
  if (!r.has_value()) {
    ADD_FAILURE() << r.error().message();
    return DWA();
  }
  return std::move(*r);
}

bool equivalent(const DWA& a, const DWA& b) {
  const auto r = exact_weighted_dwa_equivalence(a, b);
  return r.has_value() && !r->has_value();
}

// ---------------------------------------------------------------------------
// Brute-force model.

// Point weights, their meet and join, and the weight of a sequence in a DWA
// come from weighted_language.hpp; the NWA side is here.

// The weight of `seq` in `nwa`: the union over accepting paths (labelled and
// epsilon moves) from every start state of the intersection along the path
// and the final weight.
PointWeight brute_nwa_weight(const NWA& nwa, const std::vector<Label>& seq) {
  PointWeight total;
  std::function<void(StateId, std::size_t, const PointWeight&)> walk =
      [&](StateId s, std::size_t pos, const PointWeight& running) {
        const NWAState& state = nwa.state(s);
        if (pos == seq.size() && state.final_weight.has_value()) {
          total = join(total, meet(running, expand(*state.final_weight)));
        }
        for (const NwaArc& e : state.epsilons) {
          const PointWeight next = meet(running, expand(e.weight));
          if (next.full || !next.points.empty()) walk(e.target, pos, next);
        }
        if (pos == seq.size()) return;
        for (const NwaMove& m : state.transitions.find(seq[pos])) {
          const PointWeight next = meet(running, expand(m.weight));
          if (next.full || !next.points.empty()) walk(m.target, pos + 1, next);
        }
      };
  for (const StateId s : nwa.start_states_view()) walk(s, 0, PointWeight{true, {}});
  return total;
}

const std::vector<Label> kRandomLabels = {kHighLabel, 0, 3};

// Weights over TSIDs 0..2 and tokens 0..3: FULL, EMPTY, points (which the
// point aggregation handles) and multi-entry weights (which it does not).
Weight random_weight(std::mt19937& rng) {
  const unsigned kind = rng() % 10;
  if (kind == 0) return Weight::full();
  if (kind == 1) return Weight::empty();
  if (kind <= 5) {
    const std::uint32_t lo = rng() % 4;
    return pt(rng() % 3, lo, lo + rng() % (4 - lo));
  }
  WeightMap map;
  for (std::uint32_t tsid = 0; tsid < 3; ++tsid) {
    if (rng() % 3 == 0) continue;
    RangeSet tokens;
    for (std::uint32_t k = 0; k < 4; ++k) {
      if (rng() % 2 == 0) tokens.insert_token(k);
    }
    if (tokens.count() == 0) continue;
    map.push_back(tsid, tsid, TokenSet::intern(std::move(tokens)));
  }
  return Weight::intern(std::move(map));
}

// An acyclic NWA: every move and epsilon move goes to a higher state.
NWA random_nwa(std::mt19937& rng, std::size_t n, bool with_epsilons) {
  NWA nwa = with_states(n);
  for (StateId s = 0; s < n; ++s) {
    if (rng() % 3 == 0) nwa.set_final_weight(s, random_weight(rng));
    if (s + 1 >= n) continue;
    const unsigned num_moves = rng() % 5;
    for (unsigned i = 0; i < num_moves; ++i) {
      const StateId t = s + 1 + static_cast<StateId>(rng() % (n - s - 1));
      nwa.add_transition(s, kRandomLabels[rng() % kRandomLabels.size()], t, random_weight(rng));
    }
    if (with_epsilons && rng() % 4 == 0) {
      const StateId t = s + 1 + static_cast<StateId>(rng() % (n - s - 1));
      nwa.add_epsilon(s, t, random_weight(rng));
    }
  }
  std::vector<StateId> starts;
  const unsigned num_starts = 1 + rng() % 3;
  for (unsigned i = 0; i < num_starts; ++i) starts.push_back(rng() % std::min<std::size_t>(n, 3));
  nwa.set_start_states(std::move(starts));
  return nwa;
}

// Checks every sequence up to the NWA's longest possible path.
void expect_same_language(const NWA& nwa, const DWA& dwa) {
  for (const auto& seq : all_sequences(kRandomLabels, nwa.num_states() - 1)) {
    const PointWeight expected = brute_nwa_weight(nwa, seq);
    const PointWeight actual = brute_dwa_weight(dwa, seq);
    if (!(expected == actual)) {
      ADD_FAILURE() << "sequence " << format_label_path(seq) << ": expected " << show(expected)
                    << " got " << show(actual) << "\n"
                    << nwa.debug_string() << "\n"
                    << dwa.debug_string();
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// The key test: random acyclic NWAs in every mode.

TEST(Determinize, RandomAcyclicNwasKeepTheirWeightedLanguage) {
  auto env = clean_env();
  struct Mode {
    bool grouped;
    bool normalize;
  };
  constexpr Mode kModes[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  // Seeds in a table so that a failing one can be rerun alone.
  std::vector<std::uint32_t> seeds;
  for (std::uint32_t s = 1; s <= 150; ++s) seeds.push_back(s);
  std::size_t total_states = 0;
  for (const std::uint32_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::size_t n = 2 + rng() % 6;
    const NWA nwa = random_nwa(rng, n, /*with_epsilons=*/seed % 2 == 0);

    std::optional<DWA> reference;
    std::size_t plain_states[2] = {0, 0};  // grouped, ungrouped (normalize off)
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string("grouped=") + (mode.grouped ? "1" : "0") +
                   " normalize=" + (mode.normalize ? "1" : "0"));
      base::Result<DWA> r = determinize(nwa, mode.grouped, false, mode.normalize, kLargeBudget);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(r->is_acyclic());
      EXPECT_EQ(r->start_state(), 0u);
      expect_same_language(nwa, *r);
      if (!mode.normalize) plain_states[mode.grouped ? 0 : 1] = r->num_states();
      if (reference) {
        EXPECT_TRUE(equivalent(*reference, *r));
      } else {
        total_states += r->num_states();
        reference.emplace(std::move(*r));
      }
    }
    // Without normalization both expansions build the same automaton up to
    // the numbering of its states.
    EXPECT_EQ(plain_states[0], plain_states[1]);
  }
  // The inputs must be big enough to exercise the combining paths.
  EXPECT_GT(total_states, 3 * seeds.size());
}

TEST(Determinize, SameInputGivesTheSameAutomatonEveryTime) {
  auto env = clean_env();
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    const NWA nwa = random_nwa(rng, 6, true);
    for (const bool grouped : {true, false}) {
      const std::string first = must(determinize(nwa, grouped, false, false)).debug_string();
      const std::string second = must(determinize(nwa, grouped, false, false)).debug_string();
      EXPECT_EQ(first, second);
    }
  }
}

// ---------------------------------------------------------------------------
// Edge cases of the subset construction.

TEST(Determinize, NoStartStatesGiveOneEmptyStateAndNoProfile) {
  auto env = clean_env();
  NWA nwa = with_states(2);
  nwa.add_transition(0, 1, 1, Weight::full());
  nwa.set_final_weight(1, Weight::full());
  testing::internal::CaptureStderr();
  const DWA d = must(determinize(nwa, true, /*profile=*/true, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(d.num_states(), 1u);
  EXPECT_FALSE(d.state(0).final_weight.has_value());
  EXPECT_TRUE(d.state(0).transitions.empty());
}

TEST(Determinize, StartStateListedTwiceIsOneEntry) {
  auto env = clean_env();
  auto build = [](std::vector<StateId> starts) {
    NWA nwa = with_states(3);
    nwa.add_transition(0, 1, 1, pt(0, 1, 2));
    nwa.add_transition(2, 1, 1, pt(0, 2, 3));
    nwa.set_final_weight(1, Weight::full());
    nwa.set_start_states(std::move(starts));
    return nwa;
  };
  for (const bool grouped : {true, false}) {
    EXPECT_EQ(must(determinize(build({0, 2, 0}), grouped, false, false)).debug_string(),
              must(determinize(build({0, 2}), grouped, false, false)).debug_string());
  }
}

TEST(Determinize, DisjointTransitionWeightContributesNothing) {
  auto env = clean_env();
  NWA nwa = with_states(3);
  nwa.add_transition(0, 1, 1, pt(0, 1, 1));
  nwa.add_transition(1, 2, 2, pt(1, 1, 1));  // nothing in common with pt(0, 1, 1)
  nwa.set_final_weight(2, Weight::full());
  nwa.set_start_states({0});
  for (const bool grouped : {true, false}) {
    const DWA d = must(determinize(nwa, grouped, false, false));
    ASSERT_EQ(d.num_states(), 2u);
    EXPECT_EQ(edges(d, 0), (std::vector<std::pair<Label, StateId>>{{1, 1}}));
    EXPECT_TRUE(d.state(1).transitions.empty());
    EXPECT_FALSE(d.state(1).final_weight.has_value());
  }
}

TEST(Determinize, StartFinalWeightCountsEpsilonReachableStates) {
  auto env = clean_env();
  NWA nwa = with_states(3);
  nwa.set_final_weight(0, pt(0, 1, 3));
  nwa.add_epsilon(0, 1, pt(0, 2, 5));
  nwa.set_final_weight(1, pt(0, 0, 9));
  nwa.add_epsilon(0, 2, pt(1, 0, 0));  // residual of state 2 misses its final weight
  nwa.set_final_weight(2, pt(0, 0, 0));
  nwa.set_start_states({0});
  for (const bool grouped : {true, false}) {
    const DWA d = must(determinize(nwa, grouped, false, false));
    ASSERT_EQ(d.num_states(), 1u);
    EXPECT_TRUE(final_equals(d, 0, pt(0, 1, 5)));
  }
}

TEST(Determinize, CyclicNwaIsAnError) {
  auto env = clean_env();
  NWA nwa = with_states(2);
  nwa.add_transition(0, 1, 1, Weight::full());
  nwa.add_epsilon(1, 0, Weight::full());
  nwa.set_start_states({0});
  testing::internal::CaptureStderr();
  for (const base::Result<DWA>& r :
       {determinize(nwa, true, true, false), determinize(nwa, false, true, true),
        determinize_nwa(nwa)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kCompilation);
    EXPECT_EQ(r.error().message(), "weighted determinization currently supports only acyclic NWAs");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Numbering: breadth-first discovery; in grouped mode the direct moves of a
// one-entry subset take their ids in group order first; otherwise labels
// take ids in the order they were first met (label order for one member).
TEST(Determinize, NumberingFollowsDiscoveryOrder) {
  auto env = clean_env();
  const Weight a = pt(0, 1, 1);
  const Weight b = pt(0, 2, 2);
  NWA nwa = with_states(4);
  nwa.add_transition(0, 1, 1, a);
  nwa.add_transition(0, 2, 2, b);
  nwa.add_transition(0, 3, 3, a);
  for (StateId s = 1; s < 4; ++s) nwa.set_final_weight(s, Weight::full());
  nwa.set_start_states({0});

  using Edges = std::vector<std::pair<Label, StateId>>;
  const DWA grouped = must(determinize(nwa, true, false, false));
  // Group a holds labels 1 and 3, group b label 2.
  EXPECT_EQ(edges(grouped, 0), (Edges{{1, 1}, {2, 3}, {3, 2}}));
  const DWA plain = must(determinize(nwa, false, false, false));
  EXPECT_EQ(edges(plain, 0), (Edges{{1, 1}, {2, 2}, {3, 3}}));
}

TEST(Determinize, LabelsAtOrAbove2To31AreMetFirst) {
  auto env = clean_env();
  NWA nwa = with_states(3);
  nwa.add_transition(0, 5, 1, Weight::full());
  nwa.add_transition(0, kHighLabel, 2, Weight::full());
  nwa.set_start_states({0});
  const DWA d = must(determinize(nwa, false, false, false));
  EXPECT_EQ(edges(d, 0), (std::vector<std::pair<Label, StateId>>{{kHighLabel, 1}, {5, 2}}));
}

TEST(Determinize, EqualOneTargetSuccessorsCoincide) {
  auto env = clean_env();
  const Weight a = pt(0, 1, 1);
  const Weight b = pt(0, 2, 2);
  struct Case {
    std::string name;
    Weight second;
    bool normalize;
    std::size_t expected_states;
  };
  const Case cases[] = {
      {"equal_residuals_share", a, false, 2},
      {"different_residuals_split", b, false, 3},
      {"normalized_residuals_share", b, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NWA nwa = with_states(2);
    nwa.add_transition(0, 1, 1, a);
    nwa.add_transition(0, 2, 1, c.second);
    nwa.set_final_weight(1, Weight::full());
    nwa.set_start_states({0});
    for (const bool grouped : {true, false}) {
      const DWA d = must(determinize(nwa, grouped, false, c.normalize));
      EXPECT_EQ(d.num_states(), c.expected_states);
      // The transitions keep the residuals as their weights in every mode.
      EXPECT_TRUE(edge_weight(d, 0, 1).equals(a));
      EXPECT_TRUE(edge_weight(d, 0, 2).equals(c.second));
      expect_same_language(nwa, d);
    }
  }
}

TEST(Determinize, CombiningPathsOfOneLabel) {
  auto env = clean_env();
  // State 0 and state 1 are both in the start subset (two start states), so
  // each label below gets several contributions.
  const Weight wide = Weight::from_range(0, 2, RangeSet::single(0, 3));
  struct Case {
    std::string name;
    std::function<void(NWA&)> moves;
  };
  const std::vector<Case> cases = {
      {"points_to_two_targets",
       [](NWA& n) {
         n.add_transition(0, 7, 2, pt(0, 1, 1));
         n.add_transition(1, 7, 3, pt(1, 2, 2));
         n.add_transition(1, 7, 2, pt(0, 3, 3));
       }},
      {"points_to_one_target",
       [](NWA& n) {
         n.add_transition(0, 7, 2, pt(0, 1, 1));
         n.add_transition(1, 7, 2, pt(1, 2, 2));
       }},
      {"general_to_one_target",
       [&wide](NWA& n) {
         n.add_transition(0, 7, 2, wide);
         n.add_transition(1, 7, 2, pt(1, 2, 2));
       }},
      {"general_to_two_targets",
       [&wide](NWA& n) {
         n.add_transition(0, 7, 3, wide);
         n.add_transition(1, 7, 2, pt(1, 2, 2));
         n.add_transition(1, 7, 3, pt(2, 0, 0));
       }},
      {"through_epsilon",
       [&wide](NWA& n) {
         n.add_transition(0, 7, 4, wide);
         n.add_transition(1, 7, 2, pt(1, 2, 2));
         n.add_epsilon(4, 3, pt(0, 0, 1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NWA nwa = with_states(5);
    c.moves(nwa);
    nwa.set_final_weight(2, pt(1, 0, 3));
    nwa.set_final_weight(3, Weight::full());
    nwa.set_final_weight(4, pt(0, 2, 3));
    nwa.set_start_states({0, 1});
    std::optional<DWA> first;
    for (const bool grouped : {true, false}) {
      for (const bool normalize : {false, true}) {
        const DWA d = must(determinize(nwa, grouped, false, normalize));
        expect_same_language(nwa, d);
        // One label: the start state and exactly one successor.
        EXPECT_EQ(d.num_states(), 2u);
        if (first) {
          EXPECT_TRUE(equivalent(*first, d));
        } else {
          first.emplace(d.clone());
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Budget.

// A chain 0 -1-> 1 -1-> ... -1-> n-1 determinizes to n states.
NWA chain(std::size_t n) {
  NWA nwa = with_states(n);
  for (StateId s = 0; s + 1 < n; ++s) nwa.add_transition(s, 1, s + 1, Weight::full());
  nwa.set_final_weight(static_cast<StateId>(n - 1), Weight::full());
  nwa.set_start_states({0});
  return nwa;
}

TEST(Determinize, StateBudget) {
  auto env = clean_env();
  const NWA nwa = chain(5);
  struct Case {
    std::string name;
    std::uint64_t budget;
    bool ok;
  };
  const Case cases[] = {
      {"exactly_enough", 5, true},
      {"one_short", 4, false},
      {"tiny", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool grouped : {true, false}) {
      const base::Result<DWA> r = determinize(nwa, grouped, false, false, c.budget);
      ASSERT_EQ(r.has_value(), c.ok);
      if (c.ok) {
        EXPECT_EQ(r->num_states(), 5u);
      } else {
        EXPECT_EQ(r.error().kind(), base::ErrorKind::kCompilation);
        EXPECT_EQ(r.error().message(),
                  "weighted determinization exceeded the state budget of " +
                      std::to_string(c.budget) + " states (QUORVEL_DETERMINIZE_MAX_STATES)");
      }
    }
    EXPECT_EQ(determinize_nwa(nwa, c.budget).has_value(), c.ok);
  }
  // A start subset alone always fits.
  EXPECT_TRUE(determinize(chain(1), true, false, false, 1).has_value());
}

TEST(Determinize, StateBudgetSwitch) {
  const NWA nwa = chain(5);
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool ok;
  };
  const Case cases[] = {
      {"unset_gives_2_to_24", {}, true},
      {"too_small", "4", false},
      {"trimmed_with_plus", " +4 ", false},
      {"enough", "5", true},
      {"zero_gives_default", "0", true},
      {"unusable_gives_default", "4x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = clean_env();
    ScopedEnv budget({{kMaxStates, c.value}});
    EXPECT_EQ(determinize_nwa(nwa).has_value(), c.ok);
  }
  auto env = clean_env();
  EXPECT_EQ(determinize_max_states(), std::uint64_t{1} << 24);
}

// ---------------------------------------------------------------------------
// The entry's switches and profile lines.

// The NWA of EqualOneTargetSuccessorsCoincide with different residuals:
// normalization changes its state count.
NWA normalization_sensitive() {
  NWA nwa = with_states(2);
  nwa.add_transition(0, 1, 1, pt(0, 1, 1));
  nwa.add_transition(0, 2, 1, pt(0, 2, 2));
  nwa.set_final_weight(1, Weight::full());
  nwa.set_start_states({0});
  return nwa;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(Determinize, EntryChoosesNormalizationBySwitch) {
  const NWA nwa = normalization_sensitive();
  {
    auto env = clean_env();
    EXPECT_EQ(must(determinize_nwa(nwa)).num_states(), 3u);  // 2 states: below 16384
  }
  {
    auto env = clean_env();
    ScopedEnv on({{kNormalize, ""}});
    EXPECT_EQ(must(determinize_nwa(nwa)).num_states(), 2u);
  }
}

TEST(Determinize, ProfileSwitchIsExactlyOne) {
  const NWA nwa = normalization_sensitive();
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool prints;
  };
  const Case cases[] = {
      {"unset", {}, false},
      {"one", "1", true},
      {"true_is_off", "true", false},
      {"spaced_one_is_off", " 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = clean_env();
    ScopedEnv profile({{kProfile, c.value}});
    testing::internal::CaptureStderr();
    (void)must(determinize_nwa(nwa));
    (void)must(determinize_depth2(nwa));
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    if (!c.prints) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    const std::string prefixes[] = {
        "[quorvel/profile][determinize_scoped_weight_cache] intersections=",
        "[quorvel/profile][determinize_final_groups] entries=",
        "[quorvel/profile][determinize_final_shape] pairs=",
        "[quorvel/profile][determinize] nwa_states=2 dwa_states=3 subset_map_entries=3 ",
        "[quorvel/profile][determinize_depth2] nwa_states=2 dp_word_contributions=",
    };
    ASSERT_EQ(lines.size(), std::size(prefixes));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(prefixes[i])) << lines[i];
    }
    EXPECT_NE(lines[3].find(" weight_grouped_transitions=true "), std::string::npos);
    EXPECT_NE(lines[3].find(" final_union_ms="), std::string::npos);
  }
}

TEST(Determinize, ValidationSwitchesCompareAndReport) {
  const NWA nwa = normalization_sensitive();
  const std::string normalized_line =
      "[quorvel/profile][determinize_normalized_singleton_equivalence] result=equivalent";
  const std::string grouped_line =
      "[quorvel/profile][determinize_grouped_weight_equivalence] result=equivalent";
  struct Case {
    std::string name;
    std::optional<std::string> validate, assert_grouped, normalize;
    bool expect_normalized_line;
    bool expect_grouped_line;
  };
  const Case cases[] = {
      // The empty value still validates, but only in normalized mode.
      {"validate_in_normalized_mode", "", {}, "", true, false},
      {"validate_without_normalized_mode", "", {}, {}, false, false},
      {"assert_grouped_plain", {}, "0", {}, false, true},
      {"assert_grouped_normalized", {}, "", "", false, true},
      {"both", "1", "1", "1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = clean_env();
    ScopedEnv set({{kProfile, "1"},
                   {kValidate, c.validate},
                   {kAssertGrouped, c.assert_grouped},
                   {kNormalize, c.normalize}});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(determinize_nwa(nwa).has_value());
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), normalized_line),
              c.expect_normalized_line ? 1 : 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), grouped_line), c.expect_grouped_line ? 1 : 0);
  }
}

TEST(Determinize, ValidationReferenceUsesTheSameBudget) {
  // The normalized result fits in 2 states, the plain reference needs 3.
  auto env = clean_env();
  ScopedEnv set({{kValidate, ""}, {kNormalize, ""}});
  const base::Result<DWA> r = determinize_nwa(normalization_sensitive(), 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "weighted determinization exceeded the state budget of 2 states "
            "(QUORVEL_DETERMINIZE_MAX_STATES)");
}

// ---------------------------------------------------------------------------
// Depth-two construction.

TEST(DeterminizeDepth2, NoStartStates) {
  auto env = clean_env();
  NWA nwa = with_states(2);
  nwa.add_transition(0, 1, 1, Weight::full());
  nwa.set_final_weight(1, Weight::full());
  const DWA d = must(determinize_depth2(nwa));
  EXPECT_EQ(d.num_states(), 1u);
  EXPECT_FALSE(d.state(0).final_weight.has_value());
  EXPECT_TRUE(d.state(0).transitions.empty());
}

TEST(DeterminizeDepth2, FinalStartWithoutMoves) {
  auto env = clean_env();
  NWA nwa = with_states(1);
  nwa.set_final_weight(0, pt(2, 1, 4));
  nwa.set_start_states({0});
  const DWA d = must(determinize_depth2(nwa));
  ASSERT_EQ(d.num_states(), 1u);
  EXPECT_TRUE(final_equals(d, 0, pt(2, 1, 4)));
  EXPECT_TRUE(d.state(0).transitions.empty());
}

TEST(DeterminizeDepth2, OneAndTwoLabelWordsOfOneFirstLabel) {
  auto env = clean_env();
  const Weight a = pt(0, 1, 1);
  const Weight b = pt(1, 2, 2);
  NWA nwa = with_states(3);
  nwa.add_transition(0, 1, 1, Weight::full());
  nwa.set_final_weight(1, a);
  nwa.add_transition(1, 2, 2, b);
  nwa.set_final_weight(2, Weight::full());
  nwa.set_start_states({0});
  const DWA d = must(determinize_depth2(nwa));
  ASSERT_EQ(d.num_states(), 3u);
  EXPECT_EQ(edges(d, 0), (std::vector<std::pair<Label, StateId>>{{1, 1}}));
  EXPECT_TRUE(edge_weight(d, 0, 1).equals(uni({a, b})));
  EXPECT_TRUE(final_equals(d, 1, a));
  EXPECT_EQ(edges(d, 1), (std::vector<std::pair<Label, StateId>>{{2, 2}}));
  EXPECT_TRUE(edge_weight(d, 1, 2).equals(b));
  EXPECT_TRUE(final_equals(d, 2, Weight::full()));
  EXPECT_FALSE(d.state(0).final_weight.has_value());
}

TEST(DeterminizeDepth2, SharedAcceptingStateFollowsTheFirstTwoLabelWord) {
  auto env = clean_env();
  NWA nwa = with_states(5);
  nwa.add_transition(0, 5, 3, Weight::full());
  nwa.add_transition(3, 6, 4, Weight::full());
  nwa.add_transition(0, 1, 1, Weight::full());
  nwa.add_transition(1, 2, 2, Weight::full());
  nwa.set_final_weight(2, Weight::full());
  nwa.set_final_weight(4, Weight::full());
  nwa.set_start_states({0});
  const DWA d = must(determinize_depth2(nwa));
  using Edges = std::vector<std::pair<Label, StateId>>;
  ASSERT_EQ(d.num_states(), 4u);
  EXPECT_EQ(edges(d, 0), (Edges{{1, 1}, {5, 3}}));
  EXPECT_EQ(edges(d, 1), (Edges{{2, 2}}));
  EXPECT_EQ(edges(d, 3), (Edges{{6, 2}}));
  EXPECT_TRUE(final_equals(d, 2, Weight::full()));
}

TEST(DeterminizeDepth2, DeepPaths) {
  auto env = clean_env();
  struct Case {
    std::string name;
    Weight third_step;
    bool ok;
  };
  // 0 -1-> 1 -2-> 2 -3-> 3 (final): the first two steps meet only on TSID 0.
  const Case cases[] = {
      {"vanishing_deep_path_passes", pt(1, 0, 9), true},
      {"live_deep_path_fails", pt(0, 0, 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NWA nwa = with_states(4);
    nwa.add_transition(0, 1, 1, Weight::from_range(0, 0, RangeSet::single(0, 9)));
    nwa.add_transition(1, 2, 2, Weight::full());
    nwa.add_transition(2, 3, 3, c.third_step);
    nwa.set_final_weight(3, Weight::full());
    nwa.set_start_states({0});
    const base::Result<DWA> r = determinize_depth2(nwa);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->num_states(), 1u);  // nothing is accepted
    } else {
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kCompilation);
      EXPECT_EQ(r.error().message(),
                "depth-2 determinization received an accepted path deeper than two labels");
    }
  }
}

TEST(DeterminizeDepth2, EmptyFinalAndTwoStartStates) {
  auto env = clean_env();
  const Weight a = pt(0, 1, 1);
  const Weight b = pt(0, 3, 3);
  NWA nwa = with_states(4);
  nwa.set_final_weight(0, Weight::empty());  // adds nothing
  nwa.add_transition(0, 4, 2, a);
  nwa.add_transition(1, 4, 3, b);
  nwa.set_final_weight(2, Weight::full());
  nwa.set_final_weight(3, Weight::full());
  nwa.set_start_states({0, 1, 0});
  const DWA d = must(determinize_depth2(nwa));
  ASSERT_EQ(d.num_states(), 2u);
  EXPECT_FALSE(d.state(0).final_weight.has_value());
  EXPECT_TRUE(edge_weight(d, 0, 4).equals(uni({a, b})));
  EXPECT_TRUE(final_equals(d, 1, uni({a, b})));
}

TEST(DeterminizeDepth2, CyclicNwaIsAnError) {
  auto env = clean_env();
  NWA nwa = with_states(1);
  nwa.add_epsilon(0, 0, Weight::full());
  nwa.set_start_states({0});
  const base::Result<DWA> r = determinize_depth2(nwa);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "depth-2 weighted determinization supports only acyclic NWAs");
}

TEST(DeterminizeDepth2, RandomShallowNwasMatchTheSubsetConstruction) {
  auto env = clean_env();
  for (std::uint32_t seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Three layers of two states: labelled moves go one layer down, epsilon
    // moves stay in their layer, so no path has more than two labels.
    NWA nwa = with_states(6);
    for (StateId s = 0; s < 6; ++s) {
      if (rng() % 3 == 0) nwa.set_final_weight(s, random_weight(rng));
      const StateId layer = s / 2;
      if (s % 2 == 0 && rng() % 3 == 0) nwa.add_epsilon(s, s + 1, random_weight(rng));
      if (layer == 2) continue;
      const unsigned num_moves = rng() % 4;
      for (unsigned i = 0; i < num_moves; ++i) {
        nwa.add_transition(s, kRandomLabels[rng() % kRandomLabels.size()],
                           2 * (layer + 1) + rng() % 2, random_weight(rng));
      }
    }
    nwa.set_start_states({static_cast<StateId>(rng() % 2), static_cast<StateId>(rng() % 2)});

    const DWA shallow = must(determinize_depth2(nwa));
    expect_same_language(nwa, shallow);
    EXPECT_TRUE(equivalent(shallow, must(determinize(nwa, true, false, false))));
  }
}

// ---------------------------------------------------------------------------
// Minimization of a borrowed result.

TEST(Determinize, MinimizedBorrowedResult) {
  auto env = clean_env();
  std::mt19937 rng(7);
  const NWA nwa = random_nwa(rng, 7, true);
  const DWA d = must(determinize(nwa, true, false, false));
  const DWA m = dwa_minimized(d);
  EXPECT_TRUE(d.has_acyclic_cache());
  EXPECT_LE(m.num_states(), d.num_states());
  EXPECT_TRUE(equivalent(d, m));

  DWA cyclic;
  cyclic.set_transition(0, 1, 0, Weight::full());
  const DWA same = dwa_minimized(cyclic);
  EXPECT_TRUE(cyclic.has_acyclic_cache());
  EXPECT_EQ(same.num_states(), 1u);
  EXPECT_EQ(edges(same, 0), (std::vector<std::pair<Label, StateId>>{{1, 0}}));
}

}  // namespace
}  // namespace quorvel::weighted_automata
