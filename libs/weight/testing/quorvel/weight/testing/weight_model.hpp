// Test support: a brute-force model of weights, and the random weights the
// differential tests feed both to it and to the real operations.
//
// The model maps each TSID to its std::set of tokens, so the weight algebra
// becomes set algebra that anyone can check by eye; an operation is right
// when the model of its result is the set operation on the models of its
// operands (each suite writes the set operation it checks):
//
//   EXPECT_EQ(model_of(weight_intersection(a, b)),
//             model_intersection(model_of(a), model_of(b)));
//   EXPECT_TRUE(result.same_record(weight_of_model(expected)));
//
// REQUIRES: the modelled weights are not FULL (it has no finite model) and
// cover few TSIDs and tokens (the model enumerates every one).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "quorvel/weight/testing/weight_literals.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"

namespace quorvel::test_support {

// ---------------------------------------------------------------------------
// The model.

using SetModel = std::set<std::uint32_t>;
using WeightModel = std::map<std::uint32_t, SetModel>;  // TSID -> tokens

inline SetModel model_of(const weight::TokenSet& s) {
  SetModel out;
  for (const weight::TokenRange& r : s.ranges()) {
    for (std::uint64_t t = r.first; t <= r.last; ++t) out.insert(static_cast<std::uint32_t>(t));
  }
  return out;
}

// Every TSID of an entry gets the entry's tokens.
// REQUIRES: w is not FULL and covers few TSIDs.
inline WeightModel model_of(const weight::Weight& w) {
  WeightModel out;
  for (const weight::WeightEntry& e : w.entries()) {
    for (std::uint64_t t = e.first_tsid; t <= e.last_tsid; ++t) {
      out[static_cast<std::uint32_t>(t)] = model_of(e.tokens);
    }
  }
  return out;
}

// The interned set of exactly `tokens`.
inline weight::TokenSet set_of(const SetModel& tokens) {
  weight::RangeSet rs;
  for (const std::uint32_t k : tokens) rs.push_back(k, k);
  return weight::TokenSet::intern(std::move(rs));
}

// The canonical interned weight of a model: pushed TSID by TSID, so the map
// merges touching equal sets exactly as the weight builders must (a TSID
// that maps to no token adds nothing).
inline weight::Weight weight_of_model(const WeightModel& m) {
  weight::WeightMap map;
  for (const auto& [t, tokens] : m) map.push_back(t, t, set_of(tokens));
  return weight::Weight::intern(std::move(map));
}

// ---------------------------------------------------------------------------
// Random weights over TSIDs and tokens [0, 24).
//
// Sets are drawn from a small pool so that equal, nested and disjoint sets
// all occur, and with them containments and pass-through entries; the pool
// also holds [0, 23], which contains every other set.

// One to three ranges over tokens [0, 24).
inline weight::TokenSet random_set(std::mt19937& rng) {
  weight::RangeSet s;
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < n; ++k) {
    const std::uint32_t first = rng() % 24;
    s.insert(first, std::min<std::uint32_t>(23, first + rng() % 6));
  }
  return weight::TokenSet::intern(std::move(s));
}

// Six random sets, then [0, 23].
inline std::vector<weight::TokenSet> random_pool(std::mt19937& rng) {
  std::vector<weight::TokenSet> pool;
  for (int k = 0; k < 6; ++k) pool.push_back(random_set(rng));
  pool.push_back(ts({{0, 23}}));  // contains every other set
  return pool;
}

// Up to four entries over TSIDs [0, 24), each up to five TSIDs long and
// followed by a gap of zero to two TSIDs, with sets from `pool`; one weight
// in four is not interned.
inline weight::Weight random_weight(std::mt19937& rng, const std::vector<weight::TokenSet>& pool) {
  weight::WeightMap map;
  std::uint32_t tsid = rng() % 4;
  const int n = static_cast<int>(rng() % 5);
  for (int k = 0; k < n && tsid < 24; ++k) {
    const std::uint32_t last = std::min<std::uint32_t>(23, tsid + rng() % 5);
    map.push_back(tsid, last, pool[rng() % pool.size()]);
    tsid = last + 1 + rng() % 3;
  }
  if (rng() % 4 == 0) return weight::Weight::new_uninterned(std::move(map));
  return weight::Weight::intern(std::move(map));
}

}  // namespace quorvel::test_support
