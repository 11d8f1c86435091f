#include "quorvel/weighted_automata/dwa_pooled_parts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "oneapi/tbb/task_arena.h"
#include "packed_runtime_test_fixtures.hpp"

namespace quorvel::weighted_automata {
namespace {

using namespace testing_fixtures;
using ::testing::HasSubstr;

Weight pt(std::uint32_t tsid, std::uint32_t lo, std::uint32_t hi) {
  return Weight::point(tsid, RangeSet::single(lo, hi));
}

std::vector<std::uint32_t> rows_of(const DwaPooledParts& parts) {
  std::vector<std::uint32_t> out;
  for (const PooledState& s : parts.states) out.push_back(s.row);
  return out;
}

// The pooled weight `id` has the content of `w`.
void expect_pooled_weight(const DwaPooledParts& parts, std::uint32_t id, const Weight& w) {
  ASSERT_LT(id, parts.weights.size());
  const PooledWeight& pooled = parts.weights[id];
  ASSERT_EQ(pooled.full, w.is_full());
  if (pooled.full) {
    EXPECT_TRUE(pooled.entries.empty());
    return;
  }
  ASSERT_EQ(pooled.entries.size(), w.num_entries());
  for (std::size_t i = 0; i < pooled.entries.size(); ++i) {
    const weight::WeightEntry& e = w.entries()[i];
    EXPECT_EQ(pooled.entries[i].tsid_start, e.first_tsid);
    EXPECT_EQ(pooled.entries[i].tsid_end, e.last_tsid);
    ASSERT_LT(pooled.entries[i].token_set, parts.token_sets.size());
    EXPECT_TRUE(parts.token_sets[pooled.entries[i].token_set].same_record(e.tokens));
  }
}

TEST(DwaPooledParts, RandomDwasRebuildFromTheirParts) {
  for (const bool share : {false, true}) {
    for (std::uint32_t seed = 1; seed <= 15; ++seed) {
      SCOPED_TRACE(std::to_string(seed) + (share ? " shared" : " owned"));
      RandomDwaOptions o;
      o.seed = seed;
      o.num_states = 70;
      o.share_rows = share;
      const DWA dwa = random_dwa(o);
      const DwaPooledParts parts = dwa_pooled_parts(dwa);
      EXPECT_EQ(parts.transition_count, dwa.transition_count());
      ASSERT_EQ(parts.states.size(), dwa.num_states());
      std::vector<bool> row_seen(parts.rows.size(), false);
      for (std::size_t s = 0; s < dwa.num_states(); ++s) {
        const DWAState& state = dwa.state(static_cast<StateId>(s));
        const PooledState& record = parts.states[s];
        ASSERT_LT(record.row, parts.rows.size());
        // Classes open in state order: a row is first used by its own id.
        if (!row_seen[record.row]) {
          EXPECT_EQ(record.row, std::count(row_seen.begin(), row_seen.end(), true));
          row_seen[record.row] = true;
        }
        const std::vector<PooledTransition>& row = parts.rows[record.row];
        const auto entries = state.transitions.map().entries();
        ASSERT_EQ(row.size(), entries.size());
        for (std::size_t i = 0; i < row.size(); ++i) {
          EXPECT_EQ(row[i].label, entries[i].label);
          EXPECT_EQ(row[i].target, entries[i].target);
          expect_pooled_weight(parts, row[i].weight_number, entries[i].weight);
        }
        ASSERT_EQ(record.is_final, state.final_weight.has_value());
        if (record.is_final) expect_pooled_weight(parts, record.final_weight, *state.final_weight);
      }
      // Token sets are numbered by first use over the weights in id order.
      std::uint32_t next_token_set = 0;
      for (const PooledWeight& w : parts.weights) {
        for (const PooledWeightEntry& e : w.entries) {
          ASSERT_LE(e.token_set, next_token_set);
          if (e.token_set == next_token_set) ++next_token_set;
        }
      }
      EXPECT_EQ(next_token_set, parts.token_sets.size());
    }
  }
}

TEST(DwaPooledParts, EmptyOwnedRowsFormOneClassOnlyWithoutSharedRows) {
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  EXPECT_EQ(rows_of(dwa_pooled_parts(dwa)), (std::vector<std::uint32_t>{0, 0, 0}));
  std::vector<DWAState> states(3);
  const DWA shared = DWA::from_parts(std::move(states), 0, true);
  EXPECT_EQ(rows_of(dwa_pooled_parts(shared)), (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(DwaPooledParts, RowClassesByFormAndSharing) {
  const Weight w = pt(0, 1, 1);
  DwaRowMap map;
  map.set(4, 0, w);
  const DwaRow shared_row = DwaRow::shared(std::make_shared<DwaRowMap>(map));
  // States: 0 owned, 1 owned (equal to 0), 2 shared (equal content), 3 the
  // same shared object as 2.
  const auto make = [&](bool shared_flag) {
    std::vector<DWAState> states(4);
    states[0].transitions = DwaRow(map);
    states[1].transitions = DwaRow(map);
    states[2].transitions = shared_row;
    states[3].transitions = shared_row;
    return DWA::from_parts(std::move(states), 0, shared_flag);
  };
  // Without shared rows: equal owned rows share a class (state 0 represents
  // it); the shared row stays apart from them (its key is its address).
  const DwaPooledParts owned = dwa_pooled_parts(make(false));
  EXPECT_EQ(rows_of(owned), (std::vector<std::uint32_t>{0, 0, 1, 1}));
  // With shared rows: identity only.
  const DwaPooledParts shared = dwa_pooled_parts(make(true));
  EXPECT_EQ(rows_of(shared), (std::vector<std::uint32_t>{0, 1, 2, 2}));
}

TEST(DwaPooledParts, PackedRowsFromOneSourceShareAClassUndecoded) {
  auto pool = std::make_shared<PackedDwaRowPool>();
  pool->labels.push_list(std::vector<Label>{1, 2});
  pool->targets.push_list(std::vector<StateId>{0, 1});
  pool->weight_ids.push_list(std::vector<std::uint32_t>{0, 0});
  pool->weights = std::make_shared<const std::vector<Weight>>(std::vector<Weight>{pt(0, 3, 4)});
  const auto row = PackedDwaTransitionRow::create(pool, 0, 0, 0);
  std::vector<DWAState> states(3);
  states[0].transitions = DwaRow::packed(row);
  states[1].transitions = DwaRow::packed(row);
  states[2].transitions = DwaRow::packed(row);
  const DWA dwa = DWA::from_parts(std::move(states), 0, false);
  const DwaPooledParts parts = dwa_pooled_parts(dwa);
  EXPECT_EQ(rows_of(parts), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_FALSE(row->is_materialized());
  ASSERT_EQ(parts.rows.size(), 1u);
  EXPECT_EQ(parts.rows[0], (std::vector<PooledTransition>{{1, 0, 0}, {2, 1, 0}}));
  EXPECT_EQ(parts.transition_count, 6u);
}

TEST(DwaPooledParts, WeightNumberingAndFlattening) {
  const Weight a = pt(2, 5, 6);
  const Weight final_only = pt(3, 5, 6);  // same token set as `a`
  DWA dwa;
  dwa.add_state();
  dwa.set_final_weight(0, final_only);
  dwa.set_transition(0, 0, 1, Weight::empty());
  dwa.set_transition(0, 1, 1, a);
  dwa.set_transition(0, 2, 1, Weight::full());
  dwa.set_final_weight(1, a);
  const DwaPooledParts parts = dwa_pooled_parts(dwa);
  ASSERT_EQ(parts.weights.size(), 4u);
  EXPECT_EQ(parts.weights[0], (PooledWeight{{}, false}));  // EMPTY
  EXPECT_EQ(parts.weights[1], (PooledWeight{{{2, 2, 0}}, false}));
  EXPECT_EQ(parts.weights[2], (PooledWeight{{}, true}));  // FULL
  EXPECT_EQ(parts.weights[3], (PooledWeight{{{3, 3, 0}}, false}));
  EXPECT_EQ(parts.states[0].final_weight, 3u);  // final-only: after all others
  EXPECT_EQ(parts.states[1].final_weight, 1u);  // its transition id
  EXPECT_EQ(parts.token_sets.size(), 1u);
}

TEST(DwaPooledParts, ParallelStepsGiveTheSerialResult) {
  RandomDwaOptions o;
  o.seed = 77;
  o.num_states = 6000;  // past the parallel row-key threshold
  o.num_weights = 400;  // past the parallel flattening threshold
  const DWA dwa = random_dwa(o);
  const auto pooled_in = [&](int threads) {
    tbb::task_arena arena(threads);
    return arena.execute([&] { return dwa_pooled_parts(dwa); });
  };
  const DwaPooledParts serial = pooled_in(1);
  const DwaPooledParts parallel = pooled_in(4);
  EXPECT_EQ(rows_of(serial), rows_of(parallel));
  EXPECT_EQ(serial.rows, parallel.rows);
  EXPECT_EQ(serial.weights, parallel.weights);
  ASSERT_EQ(serial.token_sets.size(), parallel.token_sets.size());
  for (std::size_t i = 0; i < serial.token_sets.size(); ++i) {
    EXPECT_TRUE(serial.token_sets[i].same_record(parallel.token_sets[i]));
  }
}

TEST(DwaPooledParts, ProfileLinesFollowThePresenceOfTheSwitch) {
  DWA dwa;
  dwa.add_state();
  dwa.set_transition(0, 1, 1, pt(0, 1, 1));
  dwa.set_final_weight(1, Weight::full());
  ::testing::internal::CaptureStderr();
  (void)dwa_pooled_parts(dwa);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  setenv("QUORVEL_PROFILE_DWA_SERIALIZATION", "0", 1);
  ::testing::internal::CaptureStderr();
  (void)dwa_pooled_parts(dwa);
  const std::string out = ::testing::internal::GetCapturedStderr();
  unsetenv("QUORVEL_PROFILE_DWA_SERIALIZATION");
  EXPECT_THAT(out, HasSubstr("[quorvel/profile][dwa_weight_discovery_split] transition_rows_ms="));
  EXPECT_THAT(out, HasSubstr(" transition_entries=1 final_weights=1\n"));
  EXPECT_THAT(out, HasSubstr("[quorvel/profile][dwa_pooled_parts] row_classes_ms="));
  EXPECT_THAT(out, HasSubstr(" unique_rows=2 weights=2 token_sets=1\n"));
}

}  // namespace
}  // namespace quorvel::weighted_automata
