// Reconstruction of the minimized DWA from its pending states; the contract
// is in minimized_reconstruction.hpp.
//
// The clock is read around every union and insertion whether or not the
// profile line is wanted: the statistics are cheap next to a union, and
// keeping one code path keeps the counters honest.
#include "quorvel/weighted_automata/minimized_reconstruction.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weight/generic_union.hpp"

namespace quorvel::weighted_automata {

namespace {

using weight::Weight;

// Batches above this size are counted separately: the many-way union takes
// over from the pairwise fold well below it, so such batches mark the states
// whose rebuild costs most.
constexpr std::uint64_t kLargeBatch = 16;

struct ReconstructStats {
  std::uint64_t final_pending_weights = 0;
  std::uint64_t max_final_pending_weights = 0;
  std::uint64_t final_batches_over_16 = 0;
  double final_union_ms = 0;
  std::uint64_t transition_batches = 0;
  std::uint64_t transition_pending_weights = 0;
  std::uint64_t max_transition_pending_weights = 0;
  std::uint64_t transition_batches_over_16 = 0;
  double transition_union_ms = 0;
  double insert_ms = 0;
};

}  // namespace

void PendingState::add_transition(Label label, StateId target, Weight weight) {
  auto [it, inserted] = transitions.try_emplace(label);
  if (inserted) it->second.target = target;
  it->second.weights.push_back(std::move(weight));
}

Weight union_pending_weights(std::vector<Weight> weights) {
  return weight::union_all_by_coalesce_switch(std::move(weights));
}

DWA weighted_dwa_minimize_reconstruct(std::vector<PendingState> pending,
                                      std::span<const std::uint32_t> class_map,
                                      std::uint64_t start_state) {
  const bool profiling = base::switches::read_now::profile_compile() ||
                         base::switches::read_now::profile_compile_summary();
  if (start_state >= class_map.size()) {
    base::fatal("reconstruction start state outside the class map");
  }
  ReconstructStats stats;
  std::vector<DWAState> states;
  states.reserve(pending.size());
  for (PendingState& p : pending) {
    DWAState out;
    const std::uint64_t nf = p.final_weights.size();
    stats.final_pending_weights += nf;
    stats.max_final_pending_weights = std::max(stats.max_final_pending_weights, nf);
    if (nf > kLargeBatch) ++stats.final_batches_over_16;
    base::Instant t0 = base::Instant::now();
    Weight u = union_pending_weights(std::move(p.final_weights));
    stats.final_union_ms += t0.elapsed_ms();
    if (!u.is_empty()) out.final_weight = std::move(u);

    DwaRowMap row;
    row.reserve(p.transitions.size());
    for (auto& [label, transition] : p.transitions) {
      const std::uint64_t m = transition.weights.size();
      ++stats.transition_batches;
      stats.transition_pending_weights += m;
      stats.max_transition_pending_weights = std::max(stats.max_transition_pending_weights, m);
      if (m > kLargeBatch) ++stats.transition_batches_over_16;
      t0 = base::Instant::now();
      Weight v = union_pending_weights(std::move(transition.weights));
      stats.transition_union_ms += t0.elapsed_ms();
      if (v.is_empty()) continue;
      t0 = base::Instant::now();
      row.set(label, transition.target, std::move(v));
      stats.insert_ms += t0.elapsed_ms();
    }
    p.transitions = {};
    out.transitions = DwaRow(std::move(row));
    states.push_back(std::move(out));
  }
  const std::uint32_t mapped = class_map[static_cast<std::size_t>(start_state)];
  const StateId start = mapped == UINT32_MAX ? 0 : mapped;
  const std::uint64_t output_states = states.size();
  DWA result = DWA::from_parts(std::move(states), start, /*shared_transition_rows=*/false);

  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_reconstruct")
        .kv("output_states", output_states)
        .kv("final_pending_weights", stats.final_pending_weights)
        .kv("max_final_pending_weights", stats.max_final_pending_weights)
        .kv("final_batches_over_16", stats.final_batches_over_16)
        .kv_ms("final_union_ms", stats.final_union_ms)
        .kv("transition_batches", stats.transition_batches)
        .kv("transition_pending_weights", stats.transition_pending_weights)
        .kv("max_transition_pending_weights", stats.max_transition_pending_weights)
        .kv("transition_batches_over_16", stats.transition_batches_over_16)
        .kv_ms("transition_union_ms", stats.transition_union_ms)
        .kv_ms("insert_ms", stats.insert_ms)
        .emit();
  }
  return result;
}

}  // namespace quorvel::weighted_automata
