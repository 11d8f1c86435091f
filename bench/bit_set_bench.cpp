// BitSet operations in the shapes of the compiler's fixed-point loops: many
// small (one-word, inline) sets and a few wide ones over token or state
// domains.
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "quorvel/base/bit_set.hpp"

namespace {

using quorvel::base::BitSet;

BitSet random_set(std::uint64_t len, std::mt19937_64& rng, int density_percent) {
  BitSet s(len);
  for (std::uint64_t i = 0; i < len; ++i) {
    if (static_cast<int>(rng() % 100) < density_percent) s.insert(i);
  }
  return s;
}

// In-place union until nothing changes: the inner step of closure and
// follow-set computations. Allocates nothing per step.
void BM_BitSet_UnionWithChanged(benchmark::State& state) {
  const auto len = static_cast<std::uint64_t>(state.range(0));
  std::mt19937_64 rng(1);
  std::vector<BitSet> sets;
  for (int i = 0; i < 64; ++i) sets.push_back(random_set(len, rng, 10));
  BitSet acc(len);
  for (auto _ : state) {
    acc.clear();
    bool changed = false;
    for (const BitSet& s : sets) changed |= acc.union_with_changed(s);
    benchmark::DoNotOptimize(changed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sets.size() * len / 8));
}
BENCHMARK(BM_BitSet_UnionWithChanged)->Arg(64)->Arg(4096)->Arg(1 << 17);

// Member iteration: sparse sets skip zero words, dense ones pay per member.
void BM_BitSet_Iterate(benchmark::State& state) {
  std::mt19937_64 rng(2);
  const BitSet s = random_set(1 << 16, rng, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t i : s) sum += i;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.count_ones()));
}
BENCHMARK(BM_BitSet_Iterate)->Arg(1)->Arg(50);

}  // namespace
