// Throughput of the weight union: the uncached pairwise merge on small and on
// wide weights, the memoised pairwise union when it hits, and the generic
// union of many weights (the many-way sweep). Items are unions performed
// (pairs for the pairwise cases, input weights for the many-way case).
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "quorvel/weight/generic_union.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weight/weight_union.hpp"

namespace {

using quorvel::weight::RangeSet;
using quorvel::weight::TokenSet;
using quorvel::weight::Weight;
using quorvel::weight::WeightMap;

// A weight of `entries` entries, each `span` TSIDs wide with a gap of one
// after it, starting at `offset`; tokens drawn from a pool of 16 sets so that
// equal sets recur as they do in real automata.
Weight make_weight(std::mt19937_64& rng, const std::vector<TokenSet>& pool, std::uint32_t entries,
                   std::uint32_t span, std::uint32_t offset) {
  WeightMap map;
  for (std::uint32_t k = 0; k < entries; ++k) {
    const std::uint32_t first = offset + k * (span + 1);
    map.push_back(first, first + span - 1, pool[rng() % pool.size()]);
  }
  return Weight::intern(std::move(map));
}

std::vector<TokenSet> token_pool(std::mt19937_64& rng) {
  std::vector<TokenSet> pool;
  for (int k = 0; k < 16; ++k) {
    RangeSet rs;
    for (int r = 0; r < 4; ++r) {
      const auto first = static_cast<std::uint32_t>(rng() % 50000);
      rs.insert(first, first + static_cast<std::uint32_t>(rng() % 64));
    }
    pool.push_back(TokenSet::intern(std::move(rs)));
  }
  return pool;
}

// Pairs whose entries are shifted by one TSID against each other, so every
// entry overlaps two of the other operand's: the hardest layout for the
// merge (a split and a token-set union per entry).
std::vector<std::pair<Weight, Weight>> overlapping_pairs(std::uint32_t entries, int count) {
  std::mt19937_64 rng(1234);
  const std::vector<TokenSet> pool = token_pool(rng);
  std::vector<std::pair<Weight, Weight>> pairs;
  for (int k = 0; k < count; ++k) {
    pairs.emplace_back(make_weight(rng, pool, entries, 3, 0), make_weight(rng, pool, entries, 3, 1));
  }
  return pairs;
}

// The uncached merge. Small weights (4 entries) are the common case in
// determinization; wide ones (range(0) entries) come from vocabulary
// partitions. Each result is interned, so the cost includes the table.
void BM_WeightUnionCore(benchmark::State& state) {
  const auto pairs = overlapping_pairs(static_cast<std::uint32_t>(state.range(0)), 64);
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(quorvel::weight::weight_union_core(a, b));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pairs.size()));
}
BENCHMARK(BM_WeightUnionCore)->Arg(4)->Arg(64)->Arg(1024);

// The memoised union after the first round: every call is an identity-keyed
// hit in the thread's memo, the cost a fold pays for repeated pairs.
void BM_WeightUnion_MemoHit(benchmark::State& state) {
  const auto pairs = overlapping_pairs(static_cast<std::uint32_t>(state.range(0)), 64);
  std::vector<Weight> keep;  // keeps the memoised results alive
  for (const auto& [a, b] : pairs) keep.push_back(quorvel::weight::weight_union(a, b));
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(quorvel::weight::weight_union(a, b));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pairs.size()));
}
BENCHMARK(BM_WeightUnion_MemoHit)->Arg(4)->Arg(1024);

// The generic union of range(0) distinct weights of 8 entries each, all
// overlapping: from 5 weights on this is the many-way sweep (points below 64
// pieces, events from 64), each call with a fresh token-set memo.
void BM_UnionAll_ManyWeights(benchmark::State& state) {
  std::mt19937_64 rng(99);
  const std::vector<TokenSet> pool = token_pool(rng);
  std::vector<Weight> ws;
  for (std::int64_t k = 0; k < state.range(0); ++k) {
    ws.push_back(make_weight(rng, pool, 8, 4, static_cast<std::uint32_t>(rng() % 8)));
  }
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::weight::union_all(ws));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ws.size()));
}
BENCHMARK(BM_UnionAll_ManyWeights)->Arg(4)->Arg(7)->Arg(64)->Arg(512);

}  // namespace
