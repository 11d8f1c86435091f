// Lookups of the packed runtime DWA on the mask engine's hot path:
// transitions by label and token sets of a weight at a TSID, in the owned
// wide storage (pooled build, chunked token sets), the owned narrow storage
// (shared-rows build of a large automaton) and the flat 16-bit token table
// (shared-rows build of a small automaton's token sets on a large one).
//
// Every automaton has 150,000 states, past the 131,072 at which the narrow
// form is built, with at most 4,000 distinct rows (as minimized automata
// have: many states share few rows). Queries are drawn up front with a fixed
// seed and cycled, half of the transition queries missing, so the timed loop
// measures lookups and not the random generator.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa_build.hpp"

namespace {

using namespace quorvel::weighted_automata;
using quorvel::weight::RangeSet;
using quorvel::weight::TokenSet;
using quorvel::weight::Weight;
using quorvel::weight::WeightMap;

constexpr std::size_t kStates = 150000;
constexpr std::size_t kDistinctRows = 4000;
constexpr std::size_t kQueries = 1 << 16;

// `lo_limit` bounds the token ids: below 8192 the shared build can use the
// compact narrow tables, below 65536 the flat 16-bit table.
std::vector<Weight> make_weights(std::mt19937& rng, std::uint32_t lo_limit) {
  std::vector<Weight> weights;
  for (int i = 0; i < 300; ++i) {
    WeightMap map;
    std::uint32_t tsid = rng() % 4;
    for (int e = 0; e < 1 + static_cast<int>(rng() % 6); ++e) {
      RangeSet tokens;
      for (int r = 0; r < 1 + static_cast<int>(rng() % 8); ++r) {
        const std::uint32_t lo = rng() % lo_limit;
        tokens.insert(lo, std::min<std::uint32_t>(lo + rng() % 12, 0xFFFF));
      }
      const std::uint32_t last = tsid + rng() % 4;
      map.push_back(tsid, last, TokenSet::intern(std::move(tokens)));
      tsid = last + 1 + rng() % 3;
    }
    weights.push_back(Weight::intern(std::move(map)));
  }
  return weights;
}

// Rows of up to 40 labels below 2000 (terminal ids), shared across states.
DWA make_dwa(std::uint32_t seed, std::uint32_t lo_limit, bool share) {
  std::mt19937 rng(seed);
  const std::vector<Weight> weights = make_weights(rng, lo_limit);
  std::vector<std::shared_ptr<DwaRowMap>> rows;
  for (std::size_t r = 0; r < kDistinctRows; ++r) {
    auto map = std::make_shared<DwaRowMap>();
    const int len = static_cast<int>(rng() % 41);
    for (int i = 0; i < len; ++i) {
      map->set(static_cast<Label>(rng() % 2000), static_cast<StateId>(rng() % kStates),
               weights[rng() % weights.size()]);
    }
    rows.push_back(std::move(map));
  }
  std::vector<DWAState> states(kStates);
  for (std::size_t s = 0; s < kStates; ++s) {
    const auto& map = rows[rng() % rows.size()];
    states[s].transitions = share ? DwaRow::shared(map) : DwaRow(*map);
    if (rng() % 8 == 0) states[s].final_weight = weights[rng() % weights.size()];
  }
  return DWA::from_parts(std::move(states), 0, share);
}

struct Fixture {
  std::unique_ptr<PackedRuntimeDwa> dwa;
  std::vector<std::pair<StateId, Label>> transition_queries;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> token_queries;  // (weight, tsid)
};

Fixture make_fixture(std::uint32_t lo_limit, bool share) {
  const DWA source = make_dwa(7, lo_limit, share);
  auto built = packed_runtime_dwa_from_dwa(source);
  if (!built.has_value()) std::abort();
  Fixture f;
  f.dwa = std::make_unique<PackedRuntimeDwa>(std::move(*built));
  std::mt19937 rng(11);
  for (std::size_t i = 0; i < kQueries; ++i) {
    const auto s = static_cast<StateId>(rng() % kStates);
    const DwaRowMap& map = source.state(s).transitions.map();
    // Half the queries hit an existing label, half probe a random one.
    const Label label = (i % 2 == 0 && !map.empty())
                            ? map.entries()[rng() % map.size()].label
                            : static_cast<Label>(rng() % 2000);
    f.transition_queries.emplace_back(s, label);
    f.token_queries.emplace_back(static_cast<std::uint32_t>(rng() % f.dwa->num_weights()),
                                 static_cast<std::uint32_t>(rng() % 24));
  }
  return f;
}

const Fixture& wide_fixture() {
  static const Fixture f = make_fixture(60000, false);
  return f;
}
const Fixture& narrow_fixture() {
  static const Fixture f = make_fixture(8000, true);
  return f;
}
const Fixture& flat16_fixture() {
  static const Fixture f = make_fixture(60000, true);
  return f;
}

// One state read, one row read and a binary search over up to 40 labels;
// the narrow storage reads 7-byte entries instead of three u32 pools.
void run_transitions(benchmark::State& state, const Fixture& f) {
  std::size_t i = 0;
  std::uint64_t found = 0;
  for (auto _ : state) {
    const auto& [s, label] = f.transition_queries[i++ & (kQueries - 1)];
    const auto t = f.dwa->transition(s, label);
    found += t.has_value();
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["hit_rate"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}

// A weight read, a binary search over its geometry, then the token-set view;
// the timed work includes walking the view's ranges (what a mask writer
// does next), which for compact narrow codes means decoding them.
void run_token_sets(benchmark::State& state, const Fixture& f) {
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [w, tsid] = f.token_queries[i++ & (kQueries - 1)];
    std::uint64_t sum = 0;
    if (const auto view = f.dwa->weight_token_set(w, tsid)) {
      view->for_each_range([&](std::uint32_t lo, std::uint32_t hi) { sum += lo ^ hi; });
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_PackedRuntimeDwa_Transition_OwnedWide(benchmark::State& s) { run_transitions(s, wide_fixture()); }
void BM_PackedRuntimeDwa_Transition_OwnedNarrow(benchmark::State& s) {
  if (!narrow_fixture().dwa->has_owned_narrow()) s.SkipWithError("narrow form not built");
  run_transitions(s, narrow_fixture());
}
void BM_PackedRuntimeDwa_TokenSet_Chunked(benchmark::State& s) { run_token_sets(s, wide_fixture()); }
void BM_PackedRuntimeDwa_TokenSet_NarrowCompact(benchmark::State& s) {
  run_token_sets(s, narrow_fixture());
}
void BM_PackedRuntimeDwa_TokenSet_Flat16(benchmark::State& s) { run_token_sets(s, flat16_fixture()); }

BENCHMARK(BM_PackedRuntimeDwa_Transition_OwnedWide);
BENCHMARK(BM_PackedRuntimeDwa_Transition_OwnedNarrow);
BENCHMARK(BM_PackedRuntimeDwa_TokenSet_Chunked);
BENCHMARK(BM_PackedRuntimeDwa_TokenSet_NarrowCompact);
BENCHMARK(BM_PackedRuntimeDwa_TokenSet_Flat16);

}  // namespace
