// Test fixtures for the packed runtime DWA suites: seeded random DWAs and a
// reference comparison of every lookup of a PackedRuntimeDwa against the DWA
// it was built from.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"
#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"
#include "quorvel/weighted_automata/packed_runtime_row_iter.hpp"

namespace quorvel::weighted_automata::testing_fixtures {

using weight::RangeSet;
using weight::TokenRange;
using weight::TokenSet;
using weight::Weight;
using weight::WeightMap;

// Which token ids the random weights use; each selects one token-set table
// of the shared-rows build.
enum class TokenUniverse {
  kCompact,  // every range lo below 8192, hi below 65536
  kWide16,   // some lo at or above 8192, every hi below 65536
  kLarge,    // some hi at or above 65536
};

struct RandomDwaOptions {
  std::uint32_t seed = 1;
  std::size_t num_states = 50;
  std::size_t max_row_len = 6;
  std::size_t num_weights = 12;
  TokenUniverse universe = TokenUniverse::kCompact;
  // Labels drawn from a small pool holding negatives, the catch-all label
  // and 0xFFFF, or only from 0..0xFFFE (narrow-compatible).
  bool narrow_labels = false;
  double final_probability = 0.3;
  // Shares equal rows (DWA::share_transition_rows) after building; with
  // duplicate_rows some states copy an earlier state's row first.
  bool share_rows = false;
  bool duplicate_rows = true;
  // When non-zero, states from this index on copy the row of an earlier
  // state below it, so at most this many distinct rows exist (the narrow
  // form numbers rows in 16 bits).
  std::size_t distinct_rows = 0;
};

inline TokenSet random_token_set(std::mt19937& rng, TokenUniverse universe) {
  RangeSet set;
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    std::uint32_t lo = 0;
    switch (universe) {
      case TokenUniverse::kCompact:
        lo = rng() % 8000;
        break;
      case TokenUniverse::kWide16:
        lo = rng() % 60000;
        break;
      case TokenUniverse::kLarge:
        lo = rng() % 200000;
        break;
    }
    const std::uint32_t width = (rng() % 3 == 0) ? rng() % 20 : rng() % 4;
    set.insert(lo, std::min<std::uint32_t>(lo + width, universe == TokenUniverse::kLarge
                                                            ? 0xFFFFFFu
                                                            : 0xFFFFu));
  }
  if (universe == TokenUniverse::kWide16) set.insert(9000, 9001);
  if (universe == TokenUniverse::kLarge) set.insert(70000, 70003);
  return TokenSet::intern(std::move(set));
}

inline Weight random_weight(std::mt19937& rng, TokenUniverse universe) {
  WeightMap map;
  std::uint32_t tsid = rng() % 5;
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t last = tsid + rng() % 3;
    map.push_back(tsid, last, random_token_set(rng, universe));
    tsid = last + 1 + rng() % 3;
  }
  return Weight::intern(std::move(map));
}

inline DWA random_dwa(const RandomDwaOptions& o) {
  std::mt19937 rng(o.seed);
  std::vector<Weight> weights{Weight::full(), Weight::empty()};
  while (weights.size() < o.num_weights) weights.push_back(random_weight(rng, o.universe));
  static constexpr Label kWidePool[] = {-5, -1, 0, 1, 2, 3, 7, 100, 0xFFFE, 0xFFFF, 70000,
                                        kCatchAllLabel, kNoAlternativeLabel};
  static constexpr Label kNarrowPool[] = {0, 1, 2, 3, 7, 100, 4000, 0xFFFE, kCatchAllLabel};
  DWA dwa;
  for (std::size_t s = 1; s < o.num_states; ++s) dwa.add_state();
  for (std::size_t s = 0; s < o.num_states; ++s) {
    const auto state = static_cast<StateId>(s);
    const bool copy_limited = o.distinct_rows != 0 && s >= o.distinct_rows;
    if (copy_limited || (o.duplicate_rows && s > 0 && rng() % 4 == 0)) {
      // Copy an earlier state's row: equal content, separate Owned rows.
      const StateId from =
          static_cast<StateId>(rng() % (copy_limited ? o.distinct_rows : s));
      for (const DwaRowStep step : DwaRowIter(dwa.state(from).transitions)) {
        dwa.set_transition(state, step.label, step.target, *step.weight);
      }
    } else {
      const std::size_t len = rng() % (o.max_row_len + 1);
      for (std::size_t i = 0; i < len; ++i) {
        const Label label = o.narrow_labels ? kNarrowPool[rng() % std::size(kNarrowPool)]
                                            : kWidePool[rng() % std::size(kWidePool)];
        dwa.set_transition(state, label, static_cast<StateId>(rng() % o.num_states),
                           weights[rng() % weights.size()]);
      }
    }
    if (std::uniform_real_distribution<double>(0, 1)(rng) < o.final_probability) {
      dwa.set_final_weight(state, weights[rng() % weights.size()]);
    }
  }
  dwa.set_start_state(static_cast<StateId>(rng() % o.num_states));
  if (o.share_rows) dwa = DWA::share_transition_rows(std::move(dwa));
  return dwa;
}

// The ranges of a view, or a marker range when it does not decode.
inline std::vector<TokenRange> view_ranges(const TokenSetView& view) {
  auto ranges = view.to_ranges();
  if (!ranges.has_value()) return {TokenRange{0xDEAD, 0xBEEF}};
  return *ranges;
}

inline std::vector<TokenRange> set_ranges(const TokenSet& set) {
  return std::vector<TokenRange>(set.ranges().begin(), set.ranges().end());
}

// The packed weight `id` holds the content of `w`: FULL by its flag; other
// weights entry by entry (TSID range and token ranges), and at each TSID in
// and around the entries through weight_token_set.
inline void expect_weight_matches(const PackedRuntimeDwa& p, std::uint32_t id, const Weight& w) {
  const auto entry = p.weight_entry(id);
  ASSERT_TRUE(entry.has_value()) << "weight " << id;
  if (w.is_full()) {
    EXPECT_EQ(entry->full, 1u) << "weight " << id;
    EXPECT_FALSE(p.weight_token_set(id, 0).has_value());
    PackedWeightEntries cursor = p.weight_entries(id);
    EXPECT_FALSE(cursor.next().has_value());
    EXPECT_EQ(cursor.flags(), 1u);
    return;
  }
  EXPECT_EQ(entry->full, 0u) << "weight " << id << " " << w.debug_string();
  PackedWeightEntries cursor = p.weight_entries(id);
  EXPECT_EQ(cursor.range_count(), w.num_entries());
  for (const weight::WeightEntry& e : w.entries()) {
    const auto got = cursor.next();
    ASSERT_TRUE(got.has_value()) << w.debug_string();
    EXPECT_EQ(got->tsids, (TokenRange{e.first_tsid, e.last_tsid}));
    EXPECT_EQ(view_ranges(got->tokens), set_ranges(e.tokens)) << w.debug_string();
  }
  EXPECT_FALSE(cursor.next().has_value());
  // Per TSID: both bounds of every entry, the TSIDs just outside, and a few
  // beyond the last entry.
  std::vector<std::uint32_t> tsids{0, 1, 2, 50, 0xFFFFFFFFu};
  for (const weight::WeightEntry& e : w.entries()) {
    tsids.insert(tsids.end(), {e.first_tsid, e.last_tsid, e.last_tsid + 1});
    if (e.first_tsid > 0) tsids.push_back(e.first_tsid - 1);
  }
  for (const std::uint32_t t : tsids) {
    const weight::WeightEntry* want = w.entry_for_tsid(t);
    const auto got = p.weight_token_set(id, t);
    ASSERT_EQ(got.has_value(), want != nullptr) << "tsid " << t << " " << w.debug_string();
    if (want != nullptr) {
      EXPECT_EQ(view_ranges(*got), set_ranges(want->tokens)) << "tsid " << t;
      EXPECT_EQ(got->word_spans(), token_set_word_spans(want->tokens.ranges()));
    }
  }
}

// Every lookup of `p` agrees with `dwa`: state count and start, final
// weights, each row walked in order, transition by label for present and
// absent labels, weight contents and token sets, and none past every count.
// `state_stride` > 1 checks every stride-th state only (large automata).
inline void expect_matches_dwa(const PackedRuntimeDwa& p, const DWA& dwa,
                               std::size_t state_stride = 1) {
  ASSERT_EQ(p.num_states(), dwa.num_states());
  EXPECT_EQ(p.start_state(), dwa.start_state());
  static constexpr Label kProbes[] = {-6, -5, -2, -1, 0, 1, 4, 8, 99, 101, 0xFFFE, 0xFFFF,
                                      70000, kCatchAllLabel - 1, kCatchAllLabel,
                                      kNoAlternativeLabel, INT32_MIN};
  for (std::size_t si = 0; si < dwa.num_states(); si += state_stride) {
    SCOPED_TRACE("state " + std::to_string(si));
    const auto s = static_cast<StateId>(si);
    const DWAState& state = dwa.state(s);
    const auto final_id = p.final_weight(s);
    ASSERT_EQ(final_id.has_value(), state.final_weight.has_value());
    if (final_id.has_value()) expect_weight_matches(p, *final_id, *state.final_weight);

    PackedRuntimeRowIter iter(p, s);
    const DwaRowMap& map = state.transitions.map();
    EXPECT_EQ(iter.remaining(), map.size());
    for (const DwaTransition& t : map.entries()) {
      const auto step = iter.next();
      ASSERT_TRUE(step.has_value());
      EXPECT_EQ(step->label, t.label);
      EXPECT_EQ(step->target, t.target);
      const auto found = p.transition(s, t.label);
      ASSERT_TRUE(found.has_value()) << "label " << t.label;
      EXPECT_EQ(found->target, t.target);
      EXPECT_EQ(found->weight_id, step->weight_id);
      expect_weight_matches(p, found->weight_id, t.weight);
    }
    EXPECT_FALSE(iter.next().has_value());
    for (const Label probe : kProbes) {
      EXPECT_EQ(p.transition(s, probe).has_value(), map.find(probe) != nullptr) << probe;
    }
  }
  const auto n = static_cast<StateId>(dwa.num_states());
  EXPECT_FALSE(p.state_entry(n).has_value());
  EXPECT_FALSE(p.final_weight(n).has_value());
  EXPECT_FALSE(p.transition(n, 0).has_value());
  EXPECT_FALSE(p.row_layout(n).has_value());
  const auto w = static_cast<std::uint32_t>(p.num_weights());
  EXPECT_FALSE(p.weight_entry(w).has_value());
  EXPECT_FALSE(p.weight_token_set(w, 0).has_value());
  EXPECT_EQ(p.weight_entries(w).flags(), 1u);
  EXPECT_FALSE(p.token_set(static_cast<std::uint32_t>(p.token_set_count())).has_value());
}

}  // namespace quorvel::weighted_automata::testing_fixtures
