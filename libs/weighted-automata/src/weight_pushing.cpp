// Weight pushing and its helpers; the contracts are in weight_pushing.hpp.
//
// The push visits states in reverse topological order, so every residual it
// reads is final. Updates of a row are collected while the row is read and
// applied afterwards: the row's storage must not change under the iterator,
// and rows without updates keep their Shared or Packed form.
#include "quorvel/weighted_automata/weight_pushing.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weight/generic_union.hpp"
#include "quorvel/weight/weight_intersection.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"

namespace quorvel::weighted_automata {

namespace {

using weight::Weight;

bool profiling_now() {
  return base::switches::read_now::profile_compile() ||
         base::switches::read_now::profile_compile_summary();
}

// One change to a row, recorded while it is read. No weight: remove.
struct RowUpdate {
  Label label;
  StateId target;
  std::optional<Weight> weight;
};

// Union statistics, gathered only when profiling (they sort part lists).
struct UnionStats {
  std::uint64_t sizes[7] = {};
  std::uint64_t max_size = 0;
  std::uint64_t key_occurrences = 0;
  std::uint64_t key_repeats = 0;
  base::FxHashSet<std::vector<std::uintptr_t>> keys;

  void record(const std::vector<Weight>& parts) {
    const std::uint64_t n = parts.size();
    const std::size_t bucket = n <= 4 ? static_cast<std::size_t>(n) : (n <= 16 ? 5 : 6);
    ++sizes[bucket];
    max_size = std::max(max_size, n);
    if (n < 2) return;
    std::vector<std::uintptr_t> key;
    key.reserve(parts.size());
    for (const Weight& w : parts) key.push_back(w.identity());
    std::sort(key.begin(), key.end());
    key.erase(std::unique(key.begin(), key.end()), key.end());
    ++key_occurrences;
    if (!keys.insert(std::move(key)).second) ++key_repeats;
  }
};

}  // namespace

std::optional<std::vector<std::uint64_t>> topological_order(const DWA& dwa) {
  const std::size_t n = dwa.num_states();
  std::vector<std::uint32_t> indegree(n, 0);
  for (const DWAState& state : dwa.states()) {
    for (const DwaRowStep step : DwaRowIter(state.transitions)) {
      if (step.target < n) ++indegree[step.target];
    }
  }
  std::vector<std::uint64_t> order;
  order.reserve(n);
  // The output doubles as the FIFO queue: states are appended when their
  // count reaches zero and taken from the front in the same order.
  for (std::size_t q = 0; q < n; ++q) {
    if (indegree[q] == 0) order.push_back(q);
  }
  for (std::size_t head = 0; head < order.size(); ++head) {
    const DWAState& state = dwa.states()[order[head]];
    for (const DwaRowStep step : DwaRowIter(state.transitions)) {
      if (step.target < n && --indegree[step.target] == 0) order.push_back(step.target);
    }
  }
  if (order.size() != n) return std::nullopt;
  return order;
}

Weight IntersectionCache::intersect(const Weight& w, const Weight& r,
                                    const weight::PreparedWeight* r_index) {
  if (w.is_empty() || r.is_empty()) return Weight::empty();
  if (w.is_full()) return r;
  if (r.is_full()) return w;
  const std::uintptr_t a = w.identity();
  const std::uintptr_t b = r.identity();
  const std::pair<std::uintptr_t, std::uintptr_t> key = a < b ? std::pair{a, b} : std::pair{b, a};
  if (!memo_.empty()) {
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  }
  Weight result = r_index != nullptr ? weight::intersect_prepared(w, *r_index)
                                     : weight::intersect(w, r);
  memo_.insert_or_assign(key, result);
  return result;
}

std::optional<PushResult> weighted_dwa_minimize_push(DWA& dwa) {
  const bool profiling = profiling_now();
  const std::size_t n = dwa.num_states();
  if (n == 0) return PushResult{};

  const base::Instant topo_start = base::Instant::now();
  std::optional<std::vector<std::uint64_t>> order = topological_order(dwa);
  if (!order.has_value()) return std::nullopt;
  const double topo_ms = topo_start.elapsed_ms();

  PushResult result;
  result.topological_order = std::move(*order);
  result.residuals.assign(n, Weight::empty());

  std::vector<std::uint64_t> indegree(n, 0);
  for (const DWAState& state : dwa.states()) {
    for (const DwaRowStep step : DwaRowIter(state.transitions)) {
      if (step.target < n) ++indegree[step.target];
    }
  }

  IntersectionCache cache;
  // Entry snapshots of residuals, by residual identity; the residuals list
  // keeps every snapshotted weight alive for the whole push.
  base::FxHashMap<std::uintptr_t, weight::PreparedWeight> indexes;

  std::uint64_t target_full = 0, target_empty = 0, target_partial = 0;
  std::uint64_t indexed_uses = 0, reachable_parts = 0, pushed_transitions = 0;
  double intersection_ms = 0, union_ms = 0, apply_ms = 0;
  UnionStats union_stats;

  std::vector<Weight> parts;
  std::vector<RowUpdate> updates;
  for (auto it = result.topological_order.rbegin(); it != result.topological_order.rend(); ++it) {
    const StateId q = static_cast<StateId>(*it);
    const DWAState& state = dwa.states()[q];
    parts.clear();
    parts.reserve(state.transitions.size() + 1);
    updates.clear();
    bool full = false;

    if (state.final_weight.has_value()) {
      const Weight& f = *state.final_weight;
      if (f.is_full()) {
        full = true;
      } else if (!f.is_empty()) {
        parts.push_back(f);
      }
    }
    // Adds x to the union's parts unless the union is already FULL.
    const auto add_part = [&](const Weight& x) {
      if (full || x.is_empty()) return;
      if (x.is_full()) {
        parts.clear();
        full = true;
        return;
      }
      parts.push_back(x);
    };

    for (const DwaRowStep step : DwaRowIter(state.transitions)) {
      if (step.target >= n) continue;
      const Weight& w = *step.weight;
      const Weight& r = result.residuals[step.target];
      if (r.is_full()) {
        ++target_full;
        add_part(w);
        continue;
      }
      if (r.is_empty()) {
        ++target_empty;
        updates.push_back(RowUpdate{step.label, step.target, std::nullopt});
        continue;
      }
      ++target_partial;
      const base::Instant t0 = profiling ? base::Instant::now() : base::Instant::from_parts(0, 0);
      const weight::PreparedWeight* index = nullptr;
      if (indegree[step.target] >= kIndexedIntersectionMinInDegree) {
        auto [slot, inserted] = indexes.try_emplace(r.identity());
        if (inserted) slot->second = r.entry_snapshot();
        index = &slot->second;
        ++indexed_uses;
      }
      Weight x = cache.intersect(w, r, index);
      if (profiling) intersection_ms += t0.elapsed_ms();
      add_part(x);
      if (!x.equals(w)) {
        if (x.is_empty()) {
          updates.push_back(RowUpdate{step.label, step.target, std::nullopt});
        } else {
          updates.push_back(RowUpdate{step.label, step.target, std::move(x)});
        }
      }
    }

    const base::Instant u0 = profiling ? base::Instant::now() : base::Instant::from_parts(0, 0);
    if (full) {
      result.residuals[q] = Weight::full();
    } else {
      if (profiling) {
        reachable_parts += parts.size();
        union_stats.record(parts);
      }
      result.residuals[q] = weight::union_all(parts);
    }
    if (profiling) union_ms += u0.elapsed_ms();

    if (!updates.empty()) {
      const base::Instant a0 = profiling ? base::Instant::now() : base::Instant::from_parts(0, 0);
      // mutable_row empties both caches and makes the row Owned (copying a
      // Shared row with other holders, decoding a Packed one).
      DwaRowMap& row = dwa.mutable_row(q);
      for (RowUpdate& update : updates) {
        if (update.weight.has_value()) {
          row.set(update.label, update.target, std::move(*update.weight));
        } else {
          row.erase(update.label);
        }
      }
      pushed_transitions += updates.size();
      result.changed = true;
      if (profiling) apply_ms += a0.elapsed_ms();
    }
  }

  if (profiling) {
    std::string sizes = "[";
    for (std::size_t i = 0; i < 7; ++i) {
      if (i != 0) sizes += ',';
      sizes += std::to_string(union_stats.sizes[i]);
    }
    sizes += ']';
    base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_push")
        .kv("states", static_cast<std::uint64_t>(n))
        .kv_ms("topo_ms", topo_ms)
        .kv("target_full", target_full)
        .kv("target_empty", target_empty)
        .kv("target_partial", target_partial)
        .kv_ms("intersection_ms", intersection_ms)
        .kv("intersection_cache_entries", static_cast<std::uint64_t>(cache.size()))
        .kv("intersection_indexes", static_cast<std::uint64_t>(indexes.size()))
        .kv("indexed_intersection_uses", indexed_uses)
        .kv("reachable_parts", reachable_parts)
        .kv_ms("union_ms", union_ms)
        .kv("union_sizes", sizes)
        .kv("max_union_size", union_stats.max_size)
        .kv("union_key_occurrences", union_stats.key_occurrences)
        .kv("union_unique_keys", static_cast<std::uint64_t>(union_stats.keys.size()))
        .kv("union_key_repeats", union_stats.key_repeats)
        .kv("pushed_transitions", pushed_transitions)
        .kv_ms("apply_ms", apply_ms)
        .emit();
  }
  return result;
}

}  // namespace quorvel::weighted_automata
