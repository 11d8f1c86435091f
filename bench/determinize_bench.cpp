// Cost of weighted determinization on generated acyclic NWAs of 100k states
// and more, the size of the larger boundary and parser automata.
//
// The inputs are layered: layer i has `width` states, and every move goes
// from layer i to layer i + 1 on one of 8 labels. A subset therefore never
// spans two layers, which keeps the DWA within a small multiple of the NWA
// (the construction's cost, not its blow-up, is what is measured), while
// each layer still merges several moves per label, so every combining path
// of the subset construction runs.
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/determinize.hpp"
#include "quorvel/weighted_automata/minimize_acyclic.hpp"
#include "quorvel/weighted_automata/nwa.hpp"

namespace {

using quorvel::weight::RangeSet;
using quorvel::weight::TokenSet;
using quorvel::weight::Weight;
using quorvel::weight::WeightMap;
using quorvel::weighted_automata::DWA;
using quorvel::weighted_automata::Label;
using quorvel::weighted_automata::NWA;
using quorvel::weighted_automata::StateId;

constexpr std::uint32_t kWidth = 4;
constexpr std::uint32_t kLabels = 8;

enum class WeightShape {
  kPoints,      // one TSID each: the point aggregation joins them
  kMultiEntry,  // several TSIDs: the general unions
};

// A small pool of weights, so that weight groups and the scoped intersection
// memo see the repetition real automata have. Every weight contains a common
// core (tokens 0..19 on its first TSIDs), so residuals narrow along a path
// but never vanish, as in automata whose every path is viable for some
// tokens.
std::vector<Weight> weight_pool(std::mt19937& rng, WeightShape shape) {
  std::vector<Weight> pool;
  auto tokens = [&rng] {
    RangeSet set = RangeSet::single(0, 19);
    const std::uint32_t lo = 20 + rng() % 200;
    set.insert(lo, lo + rng() % 50);
    return TokenSet::intern(std::move(set));
  };
  for (int i = 0; i < 24; ++i) {
    if (shape == WeightShape::kPoints) {
      pool.push_back(Weight::point(0, tokens()));
      continue;
    }
    WeightMap map;
    for (std::uint32_t tsid = 0; tsid < 16; ++tsid) {
      if (tsid >= 4 && rng() % 3 != 0) continue;
      map.push_back(tsid, tsid, tokens());
    }
    pool.push_back(Weight::intern(std::move(map)));
  }
  pool.push_back(Weight::full());
  return pool;
}

NWA layered_nwa(std::uint32_t num_states, WeightShape shape, bool with_epsilons) {
  std::mt19937 rng(20240613);
  const std::vector<Weight> pool = weight_pool(rng, shape);
  NWA nwa;
  for (std::uint32_t i = 0; i < num_states; ++i) nwa.add_state();
  const std::uint32_t num_layers = num_states / kWidth;
  for (std::uint32_t layer = 0; layer + 1 < num_layers; ++layer) {
    for (std::uint32_t k = 0; k < kWidth; ++k) {
      const StateId s = layer * kWidth + k;
      const unsigned num_moves = 2 + rng() % 3;
      for (unsigned m = 0; m < num_moves; ++m) {
        const StateId t = (layer + 1) * kWidth + rng() % kWidth;
        nwa.add_transition(s, static_cast<Label>(rng() % kLabels), t, pool[rng() % pool.size()]);
      }
      // Epsilon moves stay inside a layer and go to a higher state.
      if (with_epsilons && k + 1 < kWidth && rng() % 4 == 0) {
        nwa.add_epsilon(s, s + 1, pool[rng() % pool.size()]);
      }
    }
  }
  for (std::uint32_t s = 0; s < num_states; ++s) {
    if (rng() % 8 == 0) nwa.set_final_weight(s, pool[rng() % pool.size()]);
  }
  nwa.set_start_states({0, 1});
  return nwa;
}

// Arguments: NWA states, grouped (1) or plain (0) expansion, normalized
// singletons (1) or not (0).
void run(benchmark::State& state, WeightShape shape, bool with_epsilons) {
  const NWA nwa = layered_nwa(static_cast<std::uint32_t>(state.range(0)), shape, with_epsilons);
  const bool grouped = state.range(1) != 0;
  const bool normalize = state.range(2) != 0;
  std::size_t dwa_states = 0;
  for (auto _ : state) {
    auto result = quorvel::weighted_automata::determinize(nwa, grouped, false, normalize);
    if (!result.has_value()) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    dwa_states = result->num_states();
    benchmark::DoNotOptimize(result);
  }
  state.counters["dwa_states"] = static_cast<double>(dwa_states);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

// Point weights: most labels with several contributions take the point
// aggregation, which builds each key weight from sorted pairs.
void BM_Determinize_LayeredPoints(benchmark::State& state) {
  run(state, WeightShape::kPoints, false);
}
BENCHMARK(BM_Determinize_LayeredPoints)
    ->Args({100000, 1, 0})
    ->Args({100000, 0, 0})
    ->Args({100000, 1, 1})
    ->Unit(benchmark::kMillisecond);

// Multi-entry weights: the general unions and intersections dominate, and
// the weight groups save the most intersections.
void BM_Determinize_LayeredMultiEntry(benchmark::State& state) {
  run(state, WeightShape::kMultiEntry, false);
}
BENCHMARK(BM_Determinize_LayeredMultiEntry)
    ->Args({100000, 1, 0})
    ->Args({100000, 0, 0})
    ->Unit(benchmark::kMillisecond);

// Epsilon moves inside layers: labels whose targets have epsilon moves take
// the general path with its weighted closure.
void BM_Determinize_LayeredEpsilon(benchmark::State& state) {
  run(state, WeightShape::kMultiEntry, true);
}
BENCHMARK(BM_Determinize_LayeredEpsilon)->Args({100000, 1, 0})->Unit(benchmark::kMillisecond);

// Acyclic weighted minimization of the determinized layered automaton: the
// step that follows determinization in every stage. The DWA is built once,
// outside the timed loop; each iteration minimizes a fresh copy.
void BM_Minimize_LayeredMultiEntry(benchmark::State& state) {
  const NWA nwa =
      layered_nwa(static_cast<std::uint32_t>(state.range(0)), WeightShape::kMultiEntry, false);
  auto dwa = quorvel::weighted_automata::determinize(nwa, true, false, false);
  if (!dwa.has_value()) {
    state.SkipWithError(dwa.error().message().c_str());
    return;
  }
  std::size_t minimized_states = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DWA copy = dwa->clone();
    state.ResumeTiming();
    DWA minimized = quorvel::weighted_automata::minimize_weighted_dwa(std::move(copy));
    minimized_states = minimized.num_states();
    benchmark::DoNotOptimize(minimized);
  }
  state.counters["dwa_states"] = static_cast<double>(dwa->num_states());
  state.counters["minimized_states"] = static_cast<double>(minimized_states);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * dwa->num_states()));
}
BENCHMARK(BM_Minimize_LayeredMultiEntry)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
