#include "quorvel/weighted_automata/packed_runtime_dwa_build.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "oneapi/tbb/task_arena.h"
#include "packed_runtime_test_fixtures.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/weighted_automata/dwa_pooled_parts.hpp"
#include "quorvel/weighted_automata/testing/profile_lines.hpp"

namespace quorvel::weighted_automata {
namespace {

using ::quorvel::test_support::ScopedEnv;

using namespace testing_fixtures;
using ::testing::HasSubstr;

PackedRuntimeDwa unwrap(base::Result<PackedRuntimeDwa> r) {
  if (!r.has_value()) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(*r);
}

// The checked constructor accepts what the builders produce, and the copy
// answers the same.
void expect_checked_copy_matches(const PackedRuntimeDwa& p, const DWA& dwa, std::size_t stride) {
  auto copy = PackedRuntimeDwa::from_parts_checked(p.parts());
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  expect_matches_dwa(*copy, dwa, stride);
}

enum class Path { kFromDwa, kFromSharedDwa, kFromPooledParts };

enum class TokenTable { kChunks, kFlat16, kMaterialized, kNarrow };

TokenTable token_table_of(const PackedRuntimeDwa& p) {
  const PackedRuntimeDwaParts& parts = p.parts();
  if (parts.owned_narrow.has_value()) return TokenTable::kNarrow;
  if (parts.materialized_token_sets.has_value()) return TokenTable::kMaterialized;
  if (parts.flat_token_ranges_u16.has_value()) return TokenTable::kFlat16;
  return TokenTable::kChunks;
}

struct RandomCase {
  const char* name;
  RandomDwaOptions options;
  Path path;
  TokenTable expected_table;
  int seeds;
  std::size_t stride;
};

RandomDwaOptions opts(std::size_t states, TokenUniverse universe, bool share, bool narrow_labels) {
  RandomDwaOptions o;
  // Large automata keep at most 2000 distinct rows (the narrow form numbers
  // rows in 16 bits).
  if (states > 100000) o.distinct_rows = 2000;
  o.num_states = states;
  o.universe = universe;
  o.share_rows = share;
  o.narrow_labels = narrow_labels;
  return o;
}

const RandomCase kRandomCases[] = {
    // Without shared rows: pooled parts, chunked token sets, whatever tokens.
    {"pooled_compact", opts(60, TokenUniverse::kCompact, false, false), Path::kFromDwa,
     TokenTable::kChunks, 20, 1},
    {"pooled_large_tokens", opts(60, TokenUniverse::kLarge, false, false), Path::kFromDwa,
     TokenTable::kChunks, 10, 1},
    {"pooled_parts_entry", opts(40, TokenUniverse::kWide16, false, false),
     Path::kFromPooledParts, TokenTable::kChunks, 10, 1},
    // Shared rows: the token table follows the token universe; a small
    // automaton never gets the narrow form.
    {"shared_small_compact", opts(60, TokenUniverse::kCompact, true, true), Path::kFromDwa,
     TokenTable::kFlat16, 20, 1},
    {"shared_wide16", opts(60, TokenUniverse::kWide16, true, false), Path::kFromDwa,
     TokenTable::kFlat16, 10, 1},
    {"shared_large_tokens", opts(60, TokenUniverse::kLarge, true, false), Path::kFromDwa,
     TokenTable::kMaterialized, 10, 1},
    // The shared build on rows that were never shared: identity classes.
    {"shared_build_owned_rows", opts(40, TokenUniverse::kCompact, false, false),
     Path::kFromSharedDwa, TokenTable::kFlat16, 10, 1},
    // Past 131,072 states with narrow labels and compact tokens: narrow form.
    {"shared_large_narrow", opts(140000, TokenUniverse::kCompact, true, true), Path::kFromDwa,
     TokenTable::kNarrow, 1, 97},
    // The same automaton with wide labels stays wide.
    {"shared_large_wide_labels", opts(140000, TokenUniverse::kCompact, true, false),
     Path::kFromDwa, TokenTable::kFlat16, 1, 97},
};

TEST(PackedRuntimeDwaBuild, RandomDwasAnswerEveryLookupLikeTheDwa) {
  for (const RandomCase& c : kRandomCases) {
    for (int seed = 1; seed <= c.seeds; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      RandomDwaOptions o = c.options;
      o.seed = static_cast<std::uint32_t>(seed);
      const DWA dwa = random_dwa(o);
      PackedRuntimeDwa p = [&] {
        switch (c.path) {
          case Path::kFromDwa:
            return unwrap(packed_runtime_dwa_from_dwa(dwa));
          case Path::kFromSharedDwa:
            return unwrap(packed_runtime_dwa_from_shared_dwa(dwa));
          case Path::kFromPooledParts:
            break;
        }
        return unwrap(packed_runtime_dwa_from_pooled_parts(dwa.start_state(), dwa_pooled_parts(dwa)));
      }();
      EXPECT_EQ(token_table_of(p), c.expected_table);
      EXPECT_EQ(p.storage(), c.expected_table == TokenTable::kNarrow
                                 ? PackedRuntimeDwa::Storage::kOwnedNarrow
                                 : PackedRuntimeDwa::Storage::kOwnedWide);
      expect_matches_dwa(p, dwa, c.stride);
      expect_checked_copy_matches(p, dwa, c.stride * 7);
      // The three pools share one span list and rows are (r, r, r).
      const PackedRuntimeDwaParts& parts = p.parts();
      EXPECT_EQ(parts.label_pool.spans, parts.target_pool.spans);
      EXPECT_EQ(parts.label_pool.spans, parts.weight_id_pool.spans);
      for (std::size_t r = 0; r < parts.rows.size(); ++r) {
        const auto id = static_cast<std::uint32_t>(r);
        ASSERT_EQ(parts.rows[r], (PackedRuntimeRow{id, id, id}));
      }
      ASSERT_GE(parts.geometries.num_lists(), 1u);
      EXPECT_TRUE(parts.geometries.list(0).empty());
    }
  }
}

// The narrow form keeps the wide tables as well; both read the same.
TEST(PackedRuntimeDwaBuild, NarrowFormAgreesWithItsWideTables) {
  RandomDwaOptions o = opts(140000, TokenUniverse::kCompact, true, true);
  o.seed = 5;
  const DWA dwa = random_dwa(o);
  const PackedRuntimeDwa narrow = unwrap(packed_runtime_dwa_from_dwa(dwa));
  ASSERT_TRUE(narrow.has_owned_narrow());
  // The pooled build numbers token sets the same way (shared rows have no
  // two equal rows, so classes and weight ids agree); compare set by set.
  const PackedRuntimeDwa pooled =
      unwrap(packed_runtime_dwa_from_pooled_parts(dwa.start_state(), dwa_pooled_parts(dwa)));
  ASSERT_EQ(pooled.token_set_count(), narrow.token_set_count());
  for (std::uint32_t id = 0; id < narrow.token_set_count(); ++id) {
    EXPECT_EQ(view_ranges(*narrow.token_set(id)), view_ranges(*pooled.token_set(id))) << id;
  }
  EXPECT_TRUE(narrow.narrow_section_len().has_value());
}

// ---- Shared-rows build: edge cases ------------------------------------------------------

TokenSet ts(std::initializer_list<TokenRange> ranges) {
  RangeSet s;
  for (const TokenRange& r : ranges) s.insert(r.first, r.last);
  return TokenSet::intern(std::move(s));
}
Weight wt(std::initializer_list<std::pair<TokenRange, TokenSet>> entries) {
  WeightMap m;
  for (const auto& [tsids, tokens] : entries) m.push_back(tsids.first, tsids.last, tokens);
  return Weight::intern(std::move(m));
}

TEST(PackedRuntimeDwaBuild, SharedRowObjectsShareOneRowAndOwnedRowsStayApart) {
  const Weight w = wt({{{0, 0}, ts({{1, 2}})}});
  DWA dwa;
  for (int i = 0; i < 3; ++i) dwa.add_state();
  // States 0 and 1: equal Owned rows; states 2 and 3 get one shared map.
  dwa.set_transition(0, 5, 1, w);
  dwa.set_transition(1, 5, 1, w);
  const DWA shared = DWA::share_transition_rows(dwa.clone());
  ASSERT_TRUE(shared.shared_transition_rows());
  const PackedRuntimeDwa from_owned = unwrap(packed_runtime_dwa_from_shared_dwa(dwa));
  EXPECT_EQ(from_owned.parts().rows.size(), 4u);  // every Owned row its own class
  const PackedRuntimeDwa from_shared = unwrap(packed_runtime_dwa_from_shared_dwa(shared));
  // 0 and 1 share one map, 2 and 3 (empty) another.
  EXPECT_EQ(from_shared.parts().rows.size(), 2u);
  EXPECT_EQ(from_shared.parts().states[0].row, from_shared.parts().states[1].row);
  EXPECT_EQ(from_shared.parts().states[2].row, from_shared.parts().states[3].row);
}

TEST(PackedRuntimeDwaBuild, WeightIdsFollowFirstUseAndFinalOnlyWeightsComeLast) {
  const Weight a = wt({{{0, 0}, ts({{1, 1}})}});
  const Weight b = wt({{{1, 1}, ts({{2, 2}})}});
  const Weight final_only = wt({{{2, 2}, ts({{3, 3}})}});
  for (const bool share : {false, true}) {
    SCOPED_TRACE(share ? "shared path" : "pooled path");
    DWA dwa;
    dwa.add_state();
    dwa.add_state();
    dwa.set_final_weight(0, final_only);  // state 0 is final before any row
    dwa.set_transition(0, 1, 1, b);
    dwa.set_transition(0, 2, 2, a);
    dwa.set_final_weight(1, a);  // used on a transition first
    dwa.set_transition(2, 0, 0, b);
    if (share) dwa = DWA::share_transition_rows(std::move(dwa));
    const PackedRuntimeDwa p = unwrap(packed_runtime_dwa_from_dwa(dwa));
    // Row 0 in label order: label 1 -> b (id 0), label 2 -> a (id 1).
    EXPECT_EQ(p.transition(0, 1)->weight_id, 0u);
    EXPECT_EQ(p.transition(0, 2)->weight_id, 1u);
    EXPECT_EQ(p.final_weight(1), 1u);
    EXPECT_EQ(p.final_weight(0), 2u);
    EXPECT_FALSE(p.final_weight(2).has_value());
    EXPECT_EQ(p.parts().states[2].final_weight, kNoFinalWeight);
  }
}

TEST(PackedRuntimeDwaBuild, FullAndEmptyWeightsHaveGeometryZeroAndNoTokenIds) {
  const Weight w = wt({{{3, 4}, ts({{1, 1}})}});
  for (const bool share : {false, true}) {
    SCOPED_TRACE(share ? "shared path" : "pooled path");
    DWA dwa;
    dwa.add_state();
    dwa.set_transition(0, 0, 1, Weight::full());
    dwa.set_transition(0, 1, 1, Weight::empty());
    dwa.set_transition(0, 2, 1, w);
    if (share) dwa = DWA::share_transition_rows(std::move(dwa));
    const PackedRuntimeDwa p = unwrap(packed_runtime_dwa_from_dwa(dwa));
    const auto& weights = p.parts().weights;
    ASSERT_EQ(weights.size(), 3u);
    EXPECT_EQ(weights[0], (PackedRuntimeWeight{0, 0, 1}));  // FULL
    EXPECT_EQ(weights[1], (PackedRuntimeWeight{0, 0, 0}));  // EMPTY
    EXPECT_EQ(weights[2], (PackedRuntimeWeight{1, 0, 0}));
    EXPECT_EQ(p.parts().weight_token_ids.size(), 1u);
    EXPECT_FALSE(p.weight_token_set(1, 0).has_value());  // EMPTY: no range
    EXPECT_EQ(p.weight_entries(1).flags(), 0u);
  }
}

TEST(PackedRuntimeDwaBuild, WeightsOverTheSameTsidRangesShareAGeometry) {
  const Weight a = wt({{{0, 2}, ts({{1, 1}})}, {{5, 5}, ts({{2, 2}})}});
  const Weight b = wt({{{0, 2}, ts({{7, 9}})}, {{5, 5}, ts({{1, 1}})}});
  const Weight c = wt({{{0, 3}, ts({{1, 1}})}});
  for (const bool share : {false, true}) {
    DWA dwa;
    dwa.add_state();
    dwa.set_transition(0, 0, 1, a);
    dwa.set_transition(0, 1, 1, b);
    dwa.set_transition(0, 2, 1, c);
    if (share) dwa = DWA::share_transition_rows(std::move(dwa));
    const PackedRuntimeDwa p = unwrap(packed_runtime_dwa_from_dwa(dwa));
    EXPECT_EQ(p.parts().geometries.num_lists(), 3u);  // empty, a/b, c
    EXPECT_EQ(p.parts().weights[0].geometry, p.parts().weights[1].geometry);
    EXPECT_NE(p.parts().weights[0].geometry, p.parts().weights[2].geometry);
  }
}

// A DWA with shared rows past the small-automaton limit whose state 0
// carries `weights` on labels 0, 1, ... and whose other states share one
// empty row.
DWA large_dwa(const std::vector<Weight>& weights, std::size_t num_states = 131073,
              Label extra_label = 0, bool use_extra = false) {
  std::vector<DWAState> states(num_states);
  DwaRowMap row;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    row.set(static_cast<Label>(i), static_cast<StateId>(i + 1), weights[i]);
  }
  if (use_extra) row.set(extra_label, 0, weights[0]);
  states[0].transitions = DwaRow::shared(std::make_shared<DwaRowMap>(std::move(row)));
  // One shared empty row for the rest, as row sharing would leave it.
  const DwaRow empty = DwaRow::shared(std::make_shared<DwaRowMap>());
  for (std::size_t s = 1; s < num_states; ++s) states[s].transitions = empty;
  states[1].final_weight = weights.back();
  return DWA::from_parts(std::move(states), 0, true);
}

TokenSet many_ranges(std::size_t n) {
  RangeSet s;
  for (std::size_t i = 0; i < n; ++i) s.insert(static_cast<std::uint32_t>(3 * i), static_cast<std::uint32_t>(3 * i));
  return TokenSet::intern(std::move(s));
}

TEST(PackedRuntimeDwaBuild, NarrowFormCodesRangesAndStates) {
  const Weight w320 = wt({{{0, 0}, many_ranges(320)}});
  const Weight w321 = wt({{{0, 0}, many_ranges(321)}});
  const Weight widths = wt({{{0, 0}, ts({{10, 16}, {100, 107}})}});  // widths 6 and 7
  const DWA dwa = large_dwa({w320, w321, widths}, 131073, kCatchAllLabel, true);
  const PackedRuntimeDwa p = unwrap(packed_runtime_dwa_from_dwa(dwa));
  ASSERT_TRUE(p.has_owned_narrow());
  const OwnedNarrowPackedRuntimeDwa& n = *p.parts().owned_narrow;
  ASSERT_EQ(n.token_spans.size(), 3u);
  // 320 ranges: one code each, raw flag clear; 321: two raw u16 each, flag set.
  EXPECT_EQ(n.token_spans[0].start & 1u, 0u);
  EXPECT_EQ(n.token_spans[0].len, 320u);
  EXPECT_EQ(n.token_spans[1].start, 2u * 320 + 1);
  EXPECT_EQ(n.token_spans[2].start, 2u * (320 + 2 * 321));
  // Width 6 coded alone (6 << 13 | 10); width 7 as 7 << 13 | 100 with 7 in
  // the overflow list.
  EXPECT_EQ(n.token_ranges[320 + 642], (6u << 13) | 10u);
  EXPECT_EQ(n.token_ranges[320 + 643], (7u << 13) | 100u);
  EXPECT_EQ(n.token_range_overflows, (std::vector<std::uint16_t>{7}));
  EXPECT_EQ(n.token_range_overflow_starts, (std::vector<std::uint32_t>{0, 0, 0}));
  // Catch-all label stored as 0xFFFF: the last transition of row 0.
  const std::size_t last = n.num_transitions() - 1;
  EXPECT_EQ(n.transitions[last * 7], 0xFF);
  EXPECT_EQ(n.transitions[last * 7 + 1], 0xFF);
  EXPECT_TRUE(p.transition(0, kCatchAllLabel).has_value());
  EXPECT_FALSE(p.transition(0, 0xFFFF).has_value());
  // State 2 is not final: narrow final field 0.
  EXPECT_EQ(n.states[2 * 4 + 2], 0);
  EXPECT_EQ(n.states[2 * 4 + 3], 0);
  expect_matches_dwa(p, dwa, 4099);
}

struct NarrowBlockCase {
  const char* name;
  std::vector<Weight> weights;
  std::size_t num_states;
  Label extra_label;
  bool use_extra;
  TokenTable expected;
};

TEST(PackedRuntimeDwaBuild, ConditionsThatPreventTheNarrowForm) {
  const Weight compact = wt({{{0, 0}, ts({{1, 5}})}});
  const NarrowBlockCase cases[] = {
      {"reference_narrow", {compact}, 131073, 0, false, TokenTable::kNarrow},
      // 131,072 states is still small: never narrow.
      {"small_automaton", {compact}, 131072, 0, false, TokenTable::kFlat16},
      // A lo at or above 8192 below 65536: no compact tables, flat 16-bit.
      {"lo_at_8192", {wt({{{0, 0}, ts({{8192, 8192}})}})}, 131073, 0, false, TokenTable::kFlat16},
      {"lo_below_8192", {wt({{{0, 0}, ts({{8191, 9000}})}})}, 131073, 0, false, TokenTable::kNarrow},
      // One hi at or above 65536: materialized sets.
      {"hi_at_65536", {wt({{{0, 0}, ts({{1, 1}, {65536, 65536}})}})}, 131073, 0, false,
       TokenTable::kMaterialized},
      // Labels: 0xFFFF and negatives do not fit the narrow transitions.
      {"label_ffff", {compact}, 131073, 0xFFFF, true, TokenTable::kFlat16},
      {"negative_label", {compact}, 131073, -1, true, TokenTable::kFlat16},
      {"label_fffe", {compact}, 131073, 0xFFFE, true, TokenTable::kNarrow},
      // Geometry bounds past 16 bits.
      {"tsid_65536", {wt({{{65536, 65536}, ts({{1, 1}})}})}, 131073, 0, false, TokenTable::kFlat16},
  };
  for (const NarrowBlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DWA dwa = large_dwa(c.weights, c.num_states, c.extra_label, c.use_extra);
    const PackedRuntimeDwa p = unwrap(packed_runtime_dwa_from_dwa(dwa));
    EXPECT_EQ(token_table_of(p), c.expected);
    expect_matches_dwa(p, dwa, 65537);
  }
}

// ---- Pooled build: chunks ---------------------------------------------------------------

// A DWA whose weights use `n` distinct token sets, one per transition of
// state 0 (weights on TSID 0 with token set {i}).
DWA dwa_with_token_sets(std::size_t n) {
  DWA dwa;
  dwa.add_state();
  for (std::size_t i = 0; i < n; ++i) {
    dwa.set_transition(0, static_cast<Label>(i), 1,
                       wt({{{0, 0}, ts({{static_cast<std::uint32_t>(2 * i), static_cast<std::uint32_t>(2 * i)}})}}));
  }
  return dwa;
}

TEST(PackedRuntimeDwaBuild, TokenSetsAreChunkedBy1024) {
  struct Case {
    std::size_t sets;
    std::size_t chunks;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1024, 1}, Case{1025, 2}, Case{2047, 2},
                       Case{2048, 2}, Case{2049, 3}}) {
    SCOPED_TRACE(c.sets);
    const DWA dwa = dwa_with_token_sets(c.sets);
    const PackedRuntimeDwa p = unwrap(packed_runtime_dwa_from_dwa(dwa));
    EXPECT_EQ(p.parts().token_set_chunks.size(), c.chunks);
    ASSERT_EQ(p.parts().token_set_locations.size(), c.sets);
    for (std::size_t id = 0; id < c.sets; ++id) {
      ASSERT_EQ(p.parts().token_set_locations[id],
                (PackedRuntimeTokenSetLocation{static_cast<std::uint32_t>(id / 1024),
                                               static_cast<std::uint32_t>(id % 1024)}));
    }
    if (c.sets > 1024) {
      EXPECT_EQ(view_ranges(*p.token_set(1024)), (std::vector<TokenRange>{{2048, 2048}}));
    }
    expect_matches_dwa(p, dwa);
  }
}

TEST(PackedRuntimeDwaBuild, ParallelChunkingGivesTheSerialResult) {
  const DWA dwa = dwa_with_token_sets(5000);
  const auto build_in = [&](int threads) {
    tbb::task_arena arena(threads);
    return arena.execute([&] { return unwrap(packed_runtime_dwa_from_dwa(dwa)); });
  };
  const PackedRuntimeDwa serial = build_in(1);
  const PackedRuntimeDwa parallel = build_in(4);
  EXPECT_EQ(serial.parts().token_set_chunks, parallel.parts().token_set_chunks);
  EXPECT_EQ(serial.parts().token_set_locations, parallel.parts().token_set_locations);
  EXPECT_EQ(serial.parts().weights, parallel.parts().weights);
  EXPECT_EQ(serial.parts().weight_token_ids, parallel.parts().weight_token_ids);
  EXPECT_EQ(serial.parts().label_pool, parallel.parts().label_pool);
}

TEST(PackedRuntimeDwaBuild, SharedRowsGoToTheSharedBuildUnchanged) {
  RandomDwaOptions o = opts(80, TokenUniverse::kCompact, true, false);
  o.seed = 11;
  const DWA dwa = random_dwa(o);
  const PackedRuntimeDwa via_entry = unwrap(packed_runtime_dwa_from_dwa(dwa));
  const PackedRuntimeDwa direct = unwrap(packed_runtime_dwa_from_shared_dwa(dwa));
  EXPECT_EQ(via_entry.parts().rows, direct.parts().rows);
  EXPECT_EQ(via_entry.parts().states, direct.parts().states);
  EXPECT_EQ(via_entry.parts().weights, direct.parts().weights);
  EXPECT_EQ(via_entry.parts().flat_token_spans, direct.parts().flat_token_spans);
  EXPECT_TRUE(via_entry.parts().token_set_chunks.empty());
}

// ---- Pooled build: errors ---------------------------------------------------------------

TEST(PackedRuntimeDwaBuild, PooledPartsWithBadIdsAreRejected) {
  const auto base_parts = [] {
    DwaPooledParts parts;
    parts.token_sets.push_back(TokenSet::intern(RangeSet::single(1, 2)));
    parts.weights.push_back(PooledWeight{{PooledWeightEntry{0, 0, 0}}, false});
    parts.rows.push_back({PooledTransition{3, 0, 0}});
    parts.states.push_back(PooledState{0, true, 0});
    return parts;
  };
  struct Case {
    const char* name;
    void (*mutate)(DwaPooledParts&);
    const char* message;
  };
  const Case cases[] = {
      {"token_set_id", [](DwaPooledParts& p) { p.weights[0].entries[0].token_set = 1; },
       "invalid direct packed-runtime token-set id"},
      {"transition_weight", [](DwaPooledParts& p) { p.rows[0][0].weight_number = 1; },
       "invalid direct packed-runtime Weight id"},
      {"state_row", [](DwaPooledParts& p) { p.states[0].row = 1; },
       "invalid direct packed-runtime row id"},
      {"final_weight", [](DwaPooledParts& p) { p.states[0].final_weight = 1; },
       "invalid direct packed-runtime final Weight id"},
  };
  ASSERT_TRUE(packed_runtime_dwa_from_pooled_parts(0, base_parts()).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DwaPooledParts parts = base_parts();
    c.mutate(parts);
    const auto r = packed_runtime_dwa_from_pooled_parts(0, std::move(parts));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kSerialization);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// ---- Profile lines -----------------------------------------------------------------------

std::string stderr_of(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST(PackedRuntimeDwaBuild, ProfileLinesFollowThePresenceOfTheSwitch) {
  const DWA plain = dwa_with_token_sets(0);
  const DWA shared = DWA::share_transition_rows(dwa_with_token_sets(3));
  EXPECT_EQ(stderr_of([&] { (void)packed_runtime_dwa_from_dwa(plain); }), "");
  ScopedEnv env("QUORVEL_PROFILE_DWA_RUNTIME_BUILD", "0");
  const std::string pooled = stderr_of([&] { (void)packed_runtime_dwa_from_dwa(plain); });
  EXPECT_THAT(pooled, HasSubstr("[quorvel/profile][packed_runtime_dwa_from_dwa] pooled_ms="));
  EXPECT_THAT(pooled, HasSubstr("token_sets=0 token_ranges=0 weights=0 geometries=1 rows=1 row_entries=0 states=2\n"));
  EXPECT_THAT(pooled, HasSubstr("[quorvel/profile][packed_runtime_dwa_range_iter] ms="));
  EXPECT_THAT(pooled, HasSubstr(" ranges=0 checksum=0\n"));
  const std::string from_shared = stderr_of([&] { (void)packed_runtime_dwa_from_dwa(shared); });
  EXPECT_THAT(from_shared,
              HasSubstr("[quorvel/profile][packed_runtime_dwa_from_shared_dwa] row_classes_ms="));
  EXPECT_THAT(from_shared, HasSubstr("token_sets=3 token_ranges=3 weight_entries=3 weights=3 "
                                     "geometries=2 rows=2 row_entries=3 states=2\n"));
  EXPECT_THAT(from_shared, ::testing::Not(HasSubstr("packed_runtime_dwa_from_dwa]")));
  EXPECT_EQ(std::count(from_shared.begin(), from_shared.end(), '\n'), 1);
}

// The exact shape of every build line: keys, their order, counts, and times
// with three decimals.
TEST(PackedRuntimeDwaBuild, ProfileLineShapes) {
  // Two states; state 0 has labels 0 and 1 to state 1 under TSID 0 with the
  // token sets {0} and {2}. Pooled path: two rows (state 1's is empty), two
  // weights on one geometry besides the empty one, checksum 2 * 2^17 + 2.
  const DWA plain = dwa_with_token_sets(2);
  const DWA shared = DWA::share_transition_rows(dwa_with_token_sets(3));
  const test_support::ScopedEnv env("QUORVEL_PROFILE_DWA_RUNTIME_BUILD", "");
  const std::vector<std::string> pooled =
      testing_support::stderr_lines([&] { (void)unwrap(packed_runtime_dwa_from_dwa(plain)); });
  ASSERT_EQ(pooled.size(), 2u);
  EXPECT_TRUE(testing_support::has_shape(
      pooled[0],
      "[quorvel/profile][packed_runtime_dwa_from_dwa] pooled_ms=<ms> token_ms=<ms> weights_ms=<ms> "
      "rows_ms=<ms> states_ms=<ms> total_ms=<ms> token_sets=2 token_ranges=2 weights=2 "
      "geometries=2 rows=2 row_entries=2 states=2"))
      << pooled[0];
  EXPECT_TRUE(testing_support::has_shape(
      pooled[1], "[quorvel/profile][packed_runtime_dwa_range_iter] ms=<ms> ranges=2 checksum=262146"))
      << pooled[1];
  const std::vector<std::string> from_shared =
      testing_support::stderr_lines([&] { (void)unwrap(packed_runtime_dwa_from_dwa(shared)); });
  ASSERT_EQ(from_shared.size(), 1u);
  EXPECT_TRUE(testing_support::has_shape(
      from_shared[0],
      "[quorvel/profile][packed_runtime_dwa_from_shared_dwa] row_classes_ms=<ms> rows_ms=<ms> "
      "states_ms=<ms> weight_pool_ms=<ms> token_stats_ms=<ms> total_ms=<ms> token_sets=3 "
      "token_ranges=3 weight_entries=3 weights=3 geometries=2 rows=2 row_entries=3 states=2"))
      << from_shared[0];
}

}  // namespace
}  // namespace quorvel::weighted_automata
