// Intersection throughput: token sets under each strategy, with the thread
// memo warm (the steady state of a determinization, where the same pairs
// recur) and cold, and weights through the uncached core, the thread memo,
// the pass-through path and the prepared entry list.
//
// Inputs are random but seeded, built outside the timed loops. Token sets
// cover a 50,000-token vocabulary in 1 to 8 ranges, the shapes that terminal
// classes produce; a third of the pairs are containments, which the
// shortcuts answer with an operand.
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weight/weight_caches.hpp"
#include "quorvel/weight/weight_intersection.hpp"

namespace {

using quorvel::weight::clear_weight_op_caches;
using quorvel::weight::RangeSet;
using quorvel::weight::TokenIntersectionMode;
using quorvel::weight::TokenSet;
using quorvel::weight::Weight;
using quorvel::weight::WeightMap;

constexpr std::uint32_t kVocabulary = 50'000;

TokenSet random_set(std::mt19937& rng) {
  RangeSet s;
  const int n = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < n; ++k) {
    const std::uint32_t first = rng() % kVocabulary;
    s.insert(first, std::min(kVocabulary - 1, first + static_cast<std::uint32_t>(rng() % 2000)));
  }
  return TokenSet::intern(std::move(s));
}

struct SetPair {
  TokenSet a;
  TokenSet b;
};

std::vector<SetPair> random_pairs(std::size_t n) {
  std::mt19937 rng(7);
  std::vector<SetPair> pairs;
  for (std::size_t i = 0; i < n; ++i) {
    TokenSet a = random_set(rng);
    if (i % 3 == 0) {
      // b contains a: the shortcut case.
      RangeSet wider = a.to_range_set();
      wider.merge(random_set(rng).to_range_set());
      pairs.push_back({std::move(a), TokenSet::intern(std::move(wider))});
    } else {
      pairs.push_back({std::move(a), random_set(rng)});
    }
  }
  return pairs;
}

// Warm memo: after the first pass every partial overlap is a memo probe in
// the memo and sweep strategies; plain still runs its containment walks
// before probing.
void BM_TokenSetIntersection_Warm(benchmark::State& state) {
  const auto mode = static_cast<TokenIntersectionMode>(state.range(0));
  const std::vector<SetPair> pairs = random_pairs(256);
  clear_weight_op_caches();
  for (auto _ : state) {
    for (const SetPair& p : pairs) {
      benchmark::DoNotOptimize(quorvel::weight::token_set_intersection(p.a, p.b, mode));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pairs.size()));
}
BENCHMARK(BM_TokenSetIntersection_Warm)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

// Cold memo: the memo is invalidated before each pass, so every pair is
// computed (and interned) again; the cost of emptying the 256-entry memo is
// included, spread over the pass.
void BM_TokenSetIntersection_Cold(benchmark::State& state) {
  const auto mode = static_cast<TokenIntersectionMode>(state.range(0));
  const std::vector<SetPair> pairs = random_pairs(256);
  for (auto _ : state) {
    clear_weight_op_caches();
    for (const SetPair& p : pairs) {
      benchmark::DoNotOptimize(quorvel::weight::token_set_intersection(p.a, p.b, mode));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pairs.size()));
}
BENCHMARK(BM_TokenSetIntersection_Cold)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

// A weight of `n` entries over a TSID space four times as wide, its sets
// drawn from a pool of 16 (weights of one automaton share few sets).
Weight random_weight(std::mt19937& rng, std::size_t n, const std::vector<TokenSet>& pool) {
  WeightMap map;
  std::uint32_t tsid = 0;
  for (std::size_t k = 0; k < n; ++k) {
    tsid += static_cast<std::uint32_t>(rng() % 4);
    const std::uint32_t last = tsid + static_cast<std::uint32_t>(rng() % 3);
    map.push_back(tsid, last, pool[rng() % pool.size()]);
    tsid = last + 1;
  }
  return Weight::intern(std::move(map));
}

std::vector<TokenSet> set_pool() {
  std::mt19937 rng(11);
  std::vector<TokenSet> pool;
  for (int k = 0; k < 16; ++k) pool.push_back(random_set(rng));
  return pool;
}

// The general merge walk, no weight memo: builds and interns the result
// every time (the result dies at the end of the iteration).
void BM_WeightIntersection_Uncached(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<TokenSet> pool = set_pool();
  std::mt19937 rng(3);
  const Weight a = random_weight(rng, n, pool);
  const Weight b = random_weight(rng, n, pool);
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::weight::intersect_uncached(a, b));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}
BENCHMARK(BM_WeightIntersection_Uncached)->ArgName("entries")->RangeMultiplier(4)->Range(4, 4096);

// The same pair through the thread memo: one probe per call once the result
// is held alive.
void BM_WeightIntersection_MemoHit(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<TokenSet> pool = set_pool();
  std::mt19937 rng(3);
  const Weight a = random_weight(rng, n, pool);
  const Weight b = random_weight(rng, n, pool);
  const Weight held = quorvel::weight::intersect(a, b);  // keeps the memo entry alive
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::weight::intersect(a, b));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WeightIntersection_MemoHit)->ArgName("entries")->Arg(64);

// b covers each entry of a with a wider set: the walk returns a itself and
// interns nothing; the cost is the walk and the token-set shortcuts.
void BM_WeightIntersection_PassThrough(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<TokenSet> pool = set_pool();
  std::mt19937 rng(5);
  const Weight a = random_weight(rng, n, pool);
  WeightMap wide;
  wide.push_back(0, a.entries().back().last_tsid,
                 TokenSet::intern(RangeSet::single(0, kVocabulary)));
  wide.push_back(a.entries().back().last_tsid + 1, a.entries().back().last_tsid + 1,
                 pool[0]);  // a second entry, so the general walk runs
  const Weight b = Weight::intern(std::move(wide));
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::weight::intersect_uncached(a, b));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_WeightIntersection_PassThrough)
    ->ArgName("entries")
    ->RangeMultiplier(4)
    ->Range(4, 4096);

// intersect_entries over a snapshot: a binary search per entry of a and
// the per-call pair memo instead of the merge walk.
void BM_WeightIntersection_Entries(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<TokenSet> pool = set_pool();
  std::mt19937 rng(3);
  const Weight a = random_weight(rng, n, pool);
  const Weight b = random_weight(rng, n, pool);
  const quorvel::weight::PreparedWeight prepared = b.entry_snapshot();
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorvel::weight::intersect_entries(a, prepared.entries));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}
BENCHMARK(BM_WeightIntersection_Entries)->ArgName("entries")->RangeMultiplier(4)->Range(4, 4096);

}  // namespace
