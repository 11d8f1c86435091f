// Cost of FxHash and of the two FxHash-keyed containers on the key shapes the
// compiler uses most: dense u32 ids and identity (pointer) keys.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "quorvel/base/fx_hash.hpp"

namespace {

using quorvel::base::FxHashMap;
using quorvel::base::FxHasher;
using quorvel::base::FxIndexMap;

// Byte strings of token-like lengths: most are under 16 bytes, so the tail
// handling (4-, 2-, 1-byte pieces) dominates.
void BM_FxHash_ByteStrings(benchmark::State& state) {
  std::mt19937_64 rng(42);
  std::vector<std::string> tokens(4096);
  for (auto& t : tokens) {
    t.resize(1 + rng() % state.range(0));
    for (char& c : t) c = static_cast<char>(rng());
  }
  std::size_t bytes = 0;
  for (const auto& t : tokens) bytes += t.size();
  for (auto _ : state) {
    std::uint64_t acc = 0;
    for (const auto& t : tokens) acc ^= FxHasher().write_bytes(t).finish();
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FxHash_ByteStrings)->Arg(8)->Arg(32)->Arg(256);

// Lookups of dense ids: the lookup-only map against the insertion-ordered
// map that deterministic outputs require.
template <typename Map>
void BM_FxMap_Lookup(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  Map map;
  for (std::uint32_t i = 0; i < n; ++i) map[i * 7u] = i;
  std::mt19937 rng(7);
  std::vector<std::uint32_t> probes(1024);
  for (auto& p : probes) p = (rng() % n) * 7u;
  for (auto _ : state) {
    std::uint64_t acc = 0;
    for (std::uint32_t p : probes) acc += map.find(p)->second;
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * probes.size()));
}
BENCHMARK(BM_FxMap_Lookup<FxHashMap<std::uint32_t, std::uint32_t>>)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_FxMap_Lookup<FxIndexMap<std::uint32_t, std::uint32_t>>)->Range(1 << 10, 1 << 20);

}  // namespace
