// Tests of DWA: construction, copy on write across the three row forms,
// cache resets, acyclicity, row sharing (serial and parallel), path weights,
// statistics, checked assembly and the text form.
#include "quorvel/weighted_automata/dwa.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "oneapi/tbb/task_arena.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/nwa.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::RangeSet;
using weight::TokenRange;
using weight::Weight;
using weight::WeightMap;
using ::quorvel::test_support::fatal_text;
using ::quorvel::test_support::kHighLabel;
using ::quorvel::test_support::pt;
using ::quorvel::test_support::span;

static_assert(std::is_same_v<Label, std::int32_t>);

DWA with_states(std::size_t n) {
  DWA dwa;
  while (dwa.num_states() < n) dwa.add_state();
  return dwa;
}

// A pool holding one label list, one target list and one weight-id list.
std::shared_ptr<const PackedDwaTransitionRow> packed_row(std::vector<Label> labels,
                                                         std::vector<StateId> targets,
                                                         std::vector<Weight> weights) {
  auto pool = std::make_shared<PackedDwaRowPool>();
  pool->labels.push_list(labels);
  pool->targets.push_list(targets);
  std::vector<std::uint32_t> ids(weights.size());
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  pool->weight_ids.push_list(ids);
  pool->weights = std::make_shared<const std::vector<Weight>>(std::move(weights));
  return PackedDwaTransitionRow::create(std::move(pool), 0, 0, 0);
}

// ---------------------------------------------------------------------------
// Construction and mutation

TEST(Dwa, NewHasOneNonFinalStartStateWithAnEmptyRow) {
  DWA dwa;
  EXPECT_EQ(dwa.debug_string(),
            "DWA states=1\n"
            "  0: owned{} final=-\n"
            "start_state=0 shared_transition_rows=false transition_count_cache=unset "
            "acyclic_cache=unset");
  EXPECT_EQ(dwa.add_state(), 1u);
}

TEST(Dwa, SettingALabelTwiceKeepsOneTransitionAndReleasesTheFirstWeight) {
  DWA dwa = with_states(2);
  const Weight first = pt(0, 1, 2);
  const std::uint32_t refs = first.record()->strong.load();
  dwa.set_transition(0, 3, 1, first);
  EXPECT_EQ(dwa.transition_count(), 1u);
  dwa.set_transition(0, 3, 0, Weight::full());
  EXPECT_EQ(dwa.transition_count(), 1u);
  EXPECT_EQ(first.record()->strong.load(), refs);
  EXPECT_EQ(dwa.state(0).transitions.map().debug_string(), "{3->0 FULL}");
}

TEST(Dwa, SetTransitionOnMissingStateOnlyEmptiesCaches) {
  DWA dwa = with_states(2);
  dwa.set_transition(0, 1, 1, Weight::full());
  (void)dwa.transition_count();
  (void)dwa.is_acyclic();
  const Weight w = pt(1, 1, 1);
  const std::uint32_t refs = w.record()->strong.load();
  dwa.set_transition(2, 1, 0, w);
  EXPECT_EQ(w.record()->strong.load(), refs);  // released, not kept
  EXPECT_FALSE(dwa.has_transition_count_cache());
  EXPECT_FALSE(dwa.has_acyclic_cache());
  EXPECT_EQ(dwa.num_states(), 2u);
  EXPECT_EQ(dwa.transition_count(), 1u);
  dwa.set_final_weight(5, Weight::full());
  EXPECT_FALSE(dwa.state(0).final_weight.has_value());
  EXPECT_FALSE(dwa.state(1).final_weight.has_value());
}

TEST(Dwa, CacheResetsFollowTheMutator) {
  struct Case {
    const char* name;
    std::function<void(DWA&)> mutate;
    bool keeps_caches;
  };
  const Case cases[] = {
      {"add_state", [](DWA& d) { d.add_state(); }, true},
      {"set_final_weight", [](DWA& d) { d.set_final_weight(0, Weight::full()); }, true},
      {"set_start_state", [](DWA& d) { d.set_start_state(1); }, true},
      {"share_transition_rows", [](DWA& d) { d = DWA::share_transition_rows(std::move(d)); }, true},
      {"set_transition", [](DWA& d) { d.set_transition(1, 2, 0, Weight::full()); }, false},
      {"set_transition_missing_state", [](DWA& d) { d.set_transition(9, 2, 0, Weight::full()); },
       false},
      {"mutable_row", [](DWA& d) { (void)d.mutable_row(0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWA dwa = with_states(2);
    dwa.set_transition(0, 1, 1, Weight::full());
    (void)dwa.transition_count();
    (void)dwa.is_acyclic();
    c.mutate(dwa);
    EXPECT_EQ(dwa.has_transition_count_cache(), c.keeps_caches);
    EXPECT_EQ(dwa.has_acyclic_cache(), c.keeps_caches);
  }
}

// Would catch an acyclicity cache that survives an edit made in place.
TEST(Dwa, EditingARowInPlaceRecomputesAcyclicity) {
  DWA dwa = with_states(2);
  dwa.set_transition(0, 1, 1, Weight::full());
  ASSERT_TRUE(dwa.is_acyclic());
  dwa.mutable_row(0).update_each([](Label, StateId& target, Weight&) { target = 0; });
  EXPECT_FALSE(dwa.is_acyclic());
}

TEST(Dwa, RowsKeepSignedLabelOrder) {
  DWA dwa = with_states(2);
  for (const Label l : {5, -1, kNoAlternativeLabel, kHighLabel, kCatchAllLabel, 0}) {
    dwa.set_transition(0, l, 1, Weight::full());
  }
  std::vector<Label> order;
  for (const DwaTransition& t : dwa.state(0).transitions.map()) order.push_back(t.label);
  EXPECT_EQ(order, (std::vector<Label>{kHighLabel, -1, 0, 5, kCatchAllLabel, kNoAlternativeLabel}));
}

TEST(Dwa, StateOutOfRangeIsFatal) {
  DWA dwa;
  EXPECT_EQ(fatal_text([&] { (void)dwa.state(1); }), "DWA state index out of range");
  EXPECT_EQ(fatal_text([&] { (void)dwa.mutable_row(1); }), "DWA state index out of range");
}

// ---------------------------------------------------------------------------
// Row forms and copy on write

TEST(DwaRowForms, MakeOwnedTakesOverASoleSharedMapWithoutCopying) {
  DwaRowMap map;
  map.set(1, 0, Weight::full());
  auto shared = std::make_shared<DwaRowMap>(std::move(map));
  const DwaTransition* entries = shared->entries().data();
  DwaRow row = DwaRow::shared(std::move(shared));
  EXPECT_EQ(row.form(), DwaRow::Form::kShared);
  DwaRowMap& owned = row.make_owned();
  EXPECT_EQ(row.form(), DwaRow::Form::kOwned);
  EXPECT_EQ(owned.entries().data(), entries);
}

TEST(DwaRowForms, EditingOneOfTwoSharingStatesLeavesTheOtherAlone) {
  DWA dwa = with_states(3);
  dwa.set_transition(0, 4, 2, Weight::full());
  dwa.set_transition(1, 4, 2, Weight::full());
  dwa = DWA::share_transition_rows(std::move(dwa));
  ASSERT_TRUE(dwa.shared_transition_rows());
  ASSERT_NE(dwa.state(0).transitions.shared_map(), nullptr);
  EXPECT_EQ(dwa.state(0).transitions.shared_map(), dwa.state(1).transitions.shared_map());
  const DwaRowMap* shared = dwa.state(1).transitions.shared_map();
  dwa.set_transition(0, 5, 1, Weight::full());
  EXPECT_EQ(dwa.state(0).transitions.form(), DwaRow::Form::kOwned);
  EXPECT_EQ(dwa.state(1).transitions.shared_map(), shared);
  EXPECT_EQ(dwa.state(1).transitions.map().debug_string(), "{4->2 FULL}");
  EXPECT_EQ(dwa.state(0).transitions.map().debug_string(), "{4->2 FULL; 5->1 FULL}");
}

TEST(DwaRowForms, MakeOwnedOnAPackedRowCopiesItsMapAndLeavesThePackedRow) {
  const auto packed = packed_row({-1, 5}, {0, 1}, {Weight::full(), pt(0, 3, 3)});
  DWAState a{DwaRow::packed(packed), std::nullopt};
  DWAState b{DwaRow::packed(packed), std::nullopt};
  a.transitions.make_owned().set(9, 0, Weight::full());
  EXPECT_EQ(a.transitions.form(), DwaRow::Form::kOwned);
  EXPECT_EQ(a.transitions.size(), 3u);
  EXPECT_EQ(b.transitions.packed_row(), packed.get());
  EXPECT_EQ(b.transitions.size(), 2u);
}

TEST(DwaRowForms, StateEquality) {
  DwaRowMap m;
  m.set(1, 0, pt(0, 1, 1));
  const auto packed = packed_row({1}, {0}, {pt(0, 1, 1)});
  const auto other_packed = packed_row({1}, {0}, {pt(0, 1, 1)});
  struct Case {
    const char* name;
    DWAState a;
    DWAState b;
    bool equal;
  };
  const Case cases[] = {
      {"owned_equal_no_final", {DwaRow(m), std::nullopt}, {DwaRow(m), std::nullopt}, true},
      {"final_full_vs_absent", {DwaRow(m), Weight::full()}, {DwaRow(m), std::nullopt}, false},
      {"final_equal", {DwaRow(m), pt(2, 1, 1)}, {DwaRow(m), pt(2, 1, 1)}, true},
      {"final_differs", {DwaRow(m), pt(2, 1, 1)}, {DwaRow(m), pt(2, 1, 2)}, false},
      {"owned_vs_packed_same_content", {DwaRow(m), std::nullopt},
       {DwaRow::packed(packed), std::nullopt}, true},
      {"packed_distinct_rows_same_content", {DwaRow::packed(packed), std::nullopt},
       {DwaRow::packed(other_packed), std::nullopt}, true},
      {"target_differs", {DwaRow(m), std::nullopt},
       {DwaRow(DwaRowMap::from_entries({{1, 1, pt(0, 1, 1)}})), std::nullopt}, false},
      {"owned_vs_empty", {DwaRow(m), std::nullopt}, {DwaRow(), std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.equals(c.b), c.equal);
    EXPECT_EQ(c.b.equals(c.a), c.equal);
  }
}

TEST(DwaRowForms, SamePackedRowIsEqualWithoutDecoding) {
  const auto packed = packed_row({1, 2}, {0, 0}, {Weight::full(), Weight::full()});
  const DWAState a{DwaRow::packed(packed), std::nullopt};
  const DWAState b{DwaRow::packed(packed), std::nullopt};
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(packed->is_materialized());
}

TEST(DwaRowForms, CountAndAcyclicityDoNotDecodePackedRows) {
  const auto packed = packed_row({1, 2, 3}, {1, 1, 0}, {Weight::full(), Weight::full(), Weight::full()});
  std::vector<DWAState> states(2);
  states[0].transitions = DwaRow::packed(packed);
  DWA dwa = DWA::from_parts(std::move(states), 0, false);
  EXPECT_EQ(dwa.transition_count(), 3u);
  EXPECT_FALSE(dwa.is_acyclic());  // 0 -3-> 0
  EXPECT_FALSE(packed->is_materialized());
}

// ---------------------------------------------------------------------------
// Acyclicity

TEST(Dwa, AcyclicityCases) {
  struct Case {
    const char* name;
    std::size_t num_states;
    std::vector<std::array<StateId, 2>> edges;
    bool acyclic;
  };
  const Case cases[] = {
      {"no_states", 0, {}, true},
      {"one_state", 1, {}, true},
      {"chain", 3, {{0, 1}, {1, 2}, {0, 2}}, true},
      {"self_loop", 2, {{0, 1}, {1, 1}}, false},
      {"unreachable_cycle", 4, {{0, 1}, {2, 3}, {3, 2}}, false},
      {"target_past_end_ignored", 2, {{0, 1}, {1, 7}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWA dwa = DWA::from_parts(std::vector<DWAState>(c.num_states), 0, false);
    Label label = 0;
    for (const auto& e : c.edges) dwa.set_transition(e[0], label++, e[1], Weight::full());
    EXPECT_EQ(dwa.is_acyclic(), c.acyclic) << dwa.debug_string();
  }
}

// ---------------------------------------------------------------------------
// Row sharing

TEST(DwaShare, OneStateAutomatonIsReturnedUnchanged) {
  DWA dwa;
  dwa.set_transition(0, 1, 0, Weight::full());
  dwa = DWA::share_transition_rows(std::move(dwa));
  EXPECT_FALSE(dwa.shared_transition_rows());
  EXPECT_EQ(dwa.state(0).transitions.form(), DwaRow::Form::kOwned);
}

TEST(DwaShare, SecondShareAfterAnEditChangesNothing) {
  DWA dwa = with_states(4);
  for (StateId s = 0; s < 4; ++s) dwa.set_transition(s, 1, 0, Weight::full());
  dwa = DWA::share_transition_rows(std::move(dwa));
  dwa.set_transition(3, 2, 0, Weight::full());
  dwa.set_transition(2, 2, 0, Weight::full());  // now equal to row 3
  dwa = DWA::share_transition_rows(std::move(dwa));
  EXPECT_EQ(dwa.state(3).transitions.form(), DwaRow::Form::kOwned);
  EXPECT_EQ(dwa.state(2).transitions.form(), DwaRow::Form::kOwned);
}

TEST(DwaShare, PackedRowsStayPackedAndKeepCaches) {
  const auto packed = packed_row({1}, {0}, {Weight::full()});
  std::vector<DWAState> states(3);
  states[0].transitions = DwaRow::packed(packed);
  states[1].transitions = DwaRow(DwaRowMap::from_entries({{1, 0, Weight::full()}}));
  DWA dwa = DWA::from_parts(std::move(states), 0, false);
  (void)dwa.transition_count();
  dwa = DWA::share_transition_rows(std::move(dwa));
  EXPECT_EQ(dwa.state(0).transitions.packed_row(), packed.get());
  EXPECT_EQ(dwa.state(1).transitions.form(), DwaRow::Form::kShared);
  EXPECT_EQ(dwa.state(2).transitions.form(), DwaRow::Form::kShared);
  EXPECT_TRUE(dwa.has_transition_count_cache());
}

// Random automata whose rows repeat; checks against the model "two Owned rows
// share storage exactly when their maps are equal", and that the parallel
// hashing path groups exactly as the serial one.
DWA random_repeating_dwa(std::mt19937& rng, std::size_t n, const std::vector<Weight>& weights) {
  DWA dwa = with_states(n);
  for (StateId s = 0; s < n; ++s) {
    const int kind = static_cast<int>(rng() % 6);  // few shapes, so rows repeat
    for (int k = 0; k < kind; ++k) {
      const Label label = (k % 2 == 0) ? -k : k * 1000;
      dwa.set_transition(s, label, static_cast<StateId>((kind + k) % n), weights[(kind * k) % weights.size()]);
    }
  }
  return dwa;
}

std::vector<std::size_t> sharing_classes(const DWA& dwa) {
  // For each state, the first state with the same storage.
  std::map<std::uintptr_t, std::size_t> first;
  std::vector<std::size_t> classes;
  for (std::size_t s = 0; s < dwa.num_states(); ++s) {
    const std::uintptr_t id = dwa.state(static_cast<StateId>(s)).transitions.storage_identity();
    classes.push_back(first.emplace(id, s).first->second);
  }
  return classes;
}

TEST(DwaShare, EqualRowsShareAndUnequalRowsDoNot) {
  std::mt19937 rng(99);
  const std::vector<Weight> weights{Weight::full(), pt(0, 1, 5), span(2, 9, 0, 0)};
  DWA dwa = random_repeating_dwa(rng, 200, weights);
  const DWA before = dwa.clone();
  dwa = DWA::share_transition_rows(std::move(dwa));
  ASSERT_TRUE(dwa.shared_transition_rows());
  for (StateId a = 0; a < dwa.num_states(); ++a) {
    ASSERT_TRUE(dwa.state(a).equals(before.state(a)));
    ASSERT_EQ(dwa.state(a).transitions.form(), DwaRow::Form::kShared);
    for (StateId b = a + 1; b < dwa.num_states(); b += 7) {
      const bool equal = before.state(a).transitions.map().equals(before.state(b).transitions.map());
      const bool same = dwa.state(a).transitions.storage_identity() ==
                        dwa.state(b).transitions.storage_identity();
      ASSERT_EQ(equal, same) << a << " " << b;
    }
  }
}

TEST(DwaShare, ParallelHashingGroupsLikeSerial) {
  std::mt19937 rng(5);
  const std::vector<Weight> weights{Weight::full(), pt(0, 1, 5), pt(3, 2, 2)};
  DWA source = random_repeating_dwa(rng, 5000, weights);
  DWA serial_input = source.clone();
  DWA serial = tbb::task_arena(1).execute(
      [&] { return DWA::share_transition_rows(std::move(serial_input)); });
  DWA parallel_input = source.clone();
  DWA parallel = tbb::task_arena(4).execute(
      [&] { return DWA::share_transition_rows(std::move(parallel_input)); });
  EXPECT_EQ(sharing_classes(serial), sharing_classes(parallel));
}

TEST(DwaShare, ContentFingerprintIgnoresFormPoolingFingerprintDoesNot) {
  const Weight w = pt(0, 1, 1);
  DwaRowMap m;
  m.set(-3, 1, w);
  m.set(8, 0, Weight::full());
  const auto packed = packed_row({-3, 8}, {1, 0}, {w, Weight::full()});
  std::vector<DWAState> states(4);
  states[0].transitions = DwaRow(m);
  states[1].transitions = DwaRow::shared(std::make_shared<DwaRowMap>(m));
  states[2].transitions = DwaRow::packed(packed);
  states[3].transitions = DwaRow::shared(std::make_shared<DwaRowMap>(m));
  const std::vector<std::uint64_t> content = DwaRow::content_fingerprint(states);
  EXPECT_EQ(content[0], content[1]);
  EXPECT_EQ(content[0], content[2]);
  EXPECT_EQ(content[0], content[3]);
  const std::vector<std::uint64_t> pooling = DwaRow::pooling_fingerprint(states);
  EXPECT_EQ(pooling[0], content[0]);       // Owned rows hash by content
  EXPECT_NE(pooling[1], pooling[3]);       // two shared maps, two classes
  EXPECT_FALSE(packed->is_materialized());
}

// ---------------------------------------------------------------------------
// Path weights

TEST(Dwa, PathWeight) {
  // 0 -5-> 1 -(2^31)-> 2 (final [2-3 -> {0-7}]), 1 final FULL.
  DWA dwa = with_states(3);
  dwa.set_transition(0, 5, 1, span(0, 3, 1, 10));
  dwa.set_transition(1, kHighLabel, 2, span(2, 5, 5, 20));
  dwa.set_final_weight(1, Weight::full());
  dwa.set_final_weight(2, span(2, 3, 0, 7));
  struct Case {
    const char* name;
    std::vector<Label> path;
    Weight want;
  };
  const Case cases[] = {
      {"empty_path_non_final_start", {}, Weight::empty()},
      {"missing_label", {6}, Weight::empty()},
      {"missing_later_label", {5, 5}, Weight::empty()},
      {"one_step_full_final", {5}, span(0, 3, 1, 10)},
      {"two_steps", {5, kHighLabel}, span(2, 3, 5, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Weight got = dwa.path_weight(c.path);
    EXPECT_TRUE(got.equals(c.want)) << got.debug_string();
  }
  dwa.set_final_weight(0, pt(4, 4, 4));
  EXPECT_TRUE(dwa.path_weight({}).equals(pt(4, 4, 4)));
}

TEST(Dwa, PathWalkOutsideTheAutomatonIsFatal) {
  DWA dwa = with_states(1);
  dwa.set_transition(0, 1, 3, Weight::full());
  EXPECT_TRUE(dwa.path_weight(std::array<Label, 1>{1}).is_empty());  // ends outside: EMPTY
  EXPECT_EQ(fatal_text([&] { (void)dwa.path_weight(std::array<Label, 2>{1, 1}); }),
            "DWA path walk reached a state outside the automaton");
}

// ---------------------------------------------------------------------------
// Statistics, checked assembly, copies and text

TEST(Dwa, CollectDistinctWeights) {
  // a = [0 -> {1-2}] (1 entry, 1 range); b = [0 -> {1-2}, 3 -> {5, 9}] (2
  // entries; token sets {1-2} shared with a, {5, 9} has 2 ranges).
  const Weight a = pt(0, 1, 2);
  WeightMap map;
  map.push_back(0, 0, weight::TokenSet::intern(RangeSet::single(1, 2)));
  map.push_back(3, 3, weight::TokenSet::intern(RangeSet::from_ranges(std::vector<TokenRange>{{5, 5}, {9, 9}})));
  const Weight b = Weight::intern(std::move(map));
  DWA dwa = with_states(3);
  dwa.set_transition(0, 1, 1, a);
  dwa.set_transition(0, 2, 1, b);
  dwa.set_transition(0, 3, 2, a);
  dwa.set_transition(1, 1, 2, a);
  dwa.set_final_weight(2, Weight::full());
  // states 3; transitions 4; targets {1,2} + {2} = 3;
  // storage: a 1 + {1-2} 1, b 2 + {5,9} 2, FULL 1 + {MAX} 1 = 8.
  EXPECT_EQ(dwa.collect_distinct_weights(), (DistinctWeightCounts{3, 4, 3, 8}));
  EXPECT_TRUE(dwa.has_transition_count_cache());
}

TEST(Dwa, FromPartsChecked) {
  struct Case {
    const char* name;
    std::size_t num_states;
    StateId start;
    StateId target;  // of one transition from state 0, when num_states > 0
    const char* error;
  };
  const Case cases[] = {
      {"valid", 2, 1, 1, nullptr},
      {"no_states", 0, 0, 0, nullptr},
      {"start_past_end", 2, 2, 1, "DWA start state outside the automaton"},
      {"target_past_end", 2, 0, 2, "DWA transition target outside the automaton"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DWAState> states(c.num_states);
    if (c.num_states > 0) {
      states[0].transitions = DwaRow(DwaRowMap::from_entries({{1, c.target, Weight::full()}}));
    }
    auto dwa = DWA::from_parts_checked(std::move(states), c.start, false);
    if (c.error == nullptr) {
      EXPECT_TRUE(dwa.has_value());
    } else {
      ASSERT_FALSE(dwa.has_value());
      EXPECT_EQ(dwa.error().kind(), base::ErrorKind::kSerialization);
      EXPECT_EQ(dwa.error().message(), c.error);
    }
  }
  // A packed row's target is checked from its list.
  std::vector<DWAState> states(1);
  states[0].transitions = DwaRow::packed(packed_row({1}, {4}, {Weight::full()}));
  EXPECT_FALSE(DWA::from_parts_checked(std::move(states), 0, false).has_value());
}

TEST(Dwa, CloneSharesSharedRowsCopiesOwnedRowsAndReadyCaches) {
  DWA dwa = with_states(3);
  dwa.set_transition(0, 1, 1, Weight::full());
  dwa.set_transition(1, 1, 1, Weight::full());
  dwa = DWA::share_transition_rows(std::move(dwa));
  dwa.set_transition(2, 4, 0, Weight::full());  // Owned again
  (void)dwa.is_acyclic();
  const DWA copy = dwa.clone();
  EXPECT_EQ(copy.state(0).transitions.shared_map(), dwa.state(0).transitions.shared_map());
  EXPECT_NE(&copy.state(2).transitions.map(), &dwa.state(2).transitions.map());
  EXPECT_TRUE(copy.has_acyclic_cache());
  EXPECT_FALSE(copy.has_transition_count_cache());
  EXPECT_EQ(copy.debug_string(), dwa.debug_string());
}

TEST(Dwa, DebugString) {
  std::vector<DWAState> states(3);
  states[0].transitions = DwaRow(DwaRowMap::from_entries({{7, 1, Weight::full()}, {-1, 2, pt(0, 1, 3)}}));
  states[1].transitions = DwaRow::shared(std::make_shared<DwaRowMap>());
  states[1].final_weight = Weight::full();
  states[2].transitions = DwaRow::packed(packed_row({kHighLabel}, {0}, {Weight::empty()}));
  DWA dwa = DWA::from_parts(std::move(states), 1, true);
  (void)dwa.transition_count();
  (void)dwa.is_acyclic();
  EXPECT_EQ(dwa.debug_string(),
            "DWA states=3\n"
            "  0: owned{-1->2 [0 -> {1-3}]; 7->1 FULL} final=-\n"
            "  1: shared{} final=FULL\n"
            "  2: packed{-2147483648->0 EMPTY} final=-\n"
            "start_state=1 shared_transition_rows=true transition_count_cache=3 "
            "acyclic_cache=false");
}

}  // namespace
}  // namespace quorvel::weighted_automata
