// dwa_pooled_parts: row classes, weight and token-set numbering.
//
// Everything that hands out an id runs on the calling thread in a fixed
// order; only the row keys and the flattening of weights, which produce one
// value per input slot, may run in parallel.
#include "quorvel/weighted_automata/dwa_pooled_parts.hpp"

#include <algorithm>
#include <cstddef>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"

namespace quorvel::weighted_automata {

namespace {

// Below these sizes a parallel map costs more in task set-up than it saves.
constexpr std::size_t kParallelRowKeyMinStates = 4096;
constexpr std::size_t kParallelWeightMinWeights = 256;
// Capacity hints: enough for typical automata without reserving for the
// largest ones up front (tables grow past these as needed).
constexpr std::size_t kMaxReserve = 32768;
constexpr std::size_t kMinWeightReserve = 64;

bool pool_is_parallel() { return tbb::this_task_arena::max_concurrency() >= 2; }

template <typename F>
void for_each_index(std::size_t n, bool parallel, F&& f) {
  if (parallel) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
                      });
  } else {
    for (std::size_t i = 0; i < n; ++i) f(i);
  }
}

struct RowClasses {
  std::vector<std::uint32_t> class_of_state;
  std::vector<std::uint32_t> representatives;
};

RowClasses row_classes(const DWA& dwa) {
  const std::span<const DWAState> states = dwa.states();
  const std::size_t n = states.size();
  RowClasses out;
  out.class_of_state.resize(n);
  if (dwa.shared_transition_rows()) {
    // Identity alone: the shared payload, or the Owned row's own address.
    base::FxHashMap<std::uintptr_t, std::uint32_t> classes;
    classes.reserve(std::min(n, kMaxReserve));
    for (std::size_t s = 0; s < n; ++s) {
      const DwaRow& row = states[s].transitions;
      std::uintptr_t key = row.storage_identity();
      if (key == 0) key = reinterpret_cast<std::uintptr_t>(&row);
      const auto [it, inserted] =
          classes.try_emplace(key, static_cast<std::uint32_t>(out.representatives.size()));
      if (inserted) out.representatives.push_back(static_cast<std::uint32_t>(s));
      out.class_of_state[s] = it->second;
    }
    return out;
  }
  // Content keys for Owned rows, payload addresses for the others.
  std::vector<std::uint64_t> keys(n);
  for_each_index(n, n >= kParallelRowKeyMinStates && pool_is_parallel(), [&](std::size_t s) {
    const DwaRow& row = states[s].transitions;
    const std::uintptr_t identity = row.storage_identity();
    keys[s] = identity != 0 ? static_cast<std::uint64_t>(identity)
                            : DwaRow::content_fingerprint_of(row);
  });
  // key -> classes carrying it, in opening order. Lookup only: states are
  // visited in index order, so ids never depend on the table's order.
  base::FxHashMap<std::uint64_t, std::vector<std::uint32_t>> classes;
  classes.reserve(std::min(n, kMaxReserve));
  for (std::size_t s = 0; s < n; ++s) {
    const DwaRow& row = states[s].transitions;
    std::vector<std::uint32_t>& candidates = classes[keys[s]];
    std::uint32_t found = UINT32_MAX;
    for (const std::uint32_t c : candidates) {
      if (row.equals(states[out.representatives[c]].transitions)) {
        found = c;
        break;
      }
    }
    if (found == UINT32_MAX) {
      found = static_cast<std::uint32_t>(out.representatives.size());
      out.representatives.push_back(static_cast<std::uint32_t>(s));
      candidates.push_back(found);
    }
    out.class_of_state[s] = found;
  }
  return out;
}

}  // namespace

DwaPooledParts dwa_pooled_parts(const DWA& dwa) {
  const bool profile = base::switches::read_now::profile_dwa_serialization();
  const base::Instant start = base::Instant::now();
  const std::span<const DWAState> states = dwa.states();
  DwaPooledParts parts;

  // 1. Transition count (Packed rows counted from their lists).
  for (const DWAState& state : states) parts.transition_count += state.transitions.size();

  // 2. Row classes.
  const RowClasses classes = row_classes(dwa);
  const double row_classes_ms = start.elapsed_ms();

  // 3. Transition rows and weight ids.
  const base::Instant discovery_start = base::Instant::now();
  // Numbers weights by identity and keeps a reference to each until the
  // end of the call (the entry spans of step 5 borrow from them).
  WeightNumbering numbering;
  parts.rows.reserve(classes.representatives.size());
  std::uint64_t transition_entries = 0;
  for (const std::uint32_t representative : classes.representatives) {
    DwaRowIter iter(states[representative].transitions);
    std::vector<PooledTransition> row;
    row.reserve(iter.remaining());
    for (const DwaRowStep step : iter) {
      row.push_back(PooledTransition{step.label, step.target, numbering.number(*step.weight)});
    }
    transition_entries += row.size();
    parts.rows.push_back(std::move(row));
  }
  const double transition_rows_ms = discovery_start.elapsed_ms();

  // 4. State records; final-only weights are numbered after all others.
  const base::Instant state_rows_start = base::Instant::now();
  parts.states.reserve(states.size());
  std::uint64_t final_weights = 0;
  for (std::size_t s = 0; s < states.size(); ++s) {
    PooledState record{classes.class_of_state[s], false, 0};
    if (states[s].final_weight.has_value()) {
      record.is_final = true;
      record.final_weight = numbering.number(*states[s].final_weight);
      ++final_weights;
    }
    parts.states.push_back(record);
  }
  const double state_rows_ms = state_rows_start.elapsed_ms();
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "dwa_weight_discovery_split")
        .kv_ms("transition_rows_ms", transition_rows_ms)
        .kv_ms("state_rows_ms", state_rows_ms)
        .kv("transition_entries", transition_entries)
        .kv("final_weights", final_weights)
        .emit();
  }
  const double weight_discovery_ms = discovery_start.elapsed_ms();

  // 5. Weight materialization: each weight's entries with its token sets
  // still as handles; ids come in step 6.
  const base::Instant materialize_start = base::Instant::now();
  const std::span<const weight::Weight> weights = numbering.weights();
  std::vector<std::span<const weight::WeightEntry>> entries_of(weights.size());
  parts.weights.resize(weights.size());
  for_each_index(weights.size(),
                 weights.size() >= kParallelWeightMinWeights && pool_is_parallel(),
                 [&](std::size_t w) {
                   if (weights[w].is_full()) {
                     parts.weights[w].full = true;
                     return;
                   }
                   entries_of[w] = weights[w].entries();
                   parts.weights[w].entries.resize(entries_of[w].size());
                 });
  const double weight_materialize_ms = materialize_start.elapsed_ms();

  // 6. Token-set ids, by identity, in weight order then entry order.
  const base::Instant token_start = base::Instant::now();
  std::size_t total_entries = 0;
  for (const auto& e : entries_of) total_entries += e.size();
  base::FxHashMap<std::uintptr_t, std::uint32_t> token_ids;
  if (total_entries > 0) {
    token_ids.reserve(std::min({std::max<std::size_t>(4 * weights.size(), kMinWeightReserve),
                                total_entries, kMaxReserve}));
  }
  for (std::size_t w = 0; w < weights.size(); ++w) {
    for (std::size_t i = 0; i < entries_of[w].size(); ++i) {
      const weight::WeightEntry& entry = entries_of[w][i];
      const auto [it, inserted] = token_ids.try_emplace(
          entry.tokens.identity(), static_cast<std::uint32_t>(parts.token_sets.size()));
      if (inserted) parts.token_sets.push_back(entry.tokens);
      parts.weights[w].entries[i] = PooledWeightEntry{entry.first_tsid, entry.last_tsid, it->second};
    }
  }
  const double token_set_intern_ms = token_start.elapsed_ms();

  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "dwa_pooled_parts")
        .kv_ms("row_classes_ms", row_classes_ms)
        .kv_ms("weight_discovery_ms", weight_discovery_ms)
        .kv_ms("weight_materialize_ms", weight_materialize_ms)
        .kv_ms("token_set_intern_ms", token_set_intern_ms)
        .kv_ms("total_ms", start.elapsed_ms())
        .kv("unique_rows", parts.rows.size())
        .kv("weights", parts.weights.size())
        .kv("token_sets", parts.token_sets.size())
        .emit();
  }
  return parts;
}

}  // namespace quorvel::weighted_automata
