// The acyclic weighted minimization driver; the contract is in
// minimize_acyclic.hpp.
//
// Why heights: every transition of an acyclic DWA goes from a higher state
// to a lower one, so once all lower levels have their final classes a level
// can be partitioned in one pass, comparing targets by class. The start state
// is alone on its level among the candidates (every other candidate is
// reachable from it, hence lower), so it never merges with anything, which is
// what makes comparing states only on their state weights safe for it too.
//
// The direct path leaves the input untouched: it narrows transition weights
// into productive_rows instead of pushing them into the DWA, so giving up
// halfway costs nothing but the time spent.
#include "quorvel/weighted_automata/minimize_acyclic.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weight/generic_union.hpp"
#include "quorvel/weighted_automata/dwa_equivalence.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"
#include "quorvel/weighted_automata/hybrid_partition.hpp"
#include "quorvel/weighted_automata/pairwise_coloring.hpp"
#include "quorvel/weighted_automata/productive_transition.hpp"
#include "quorvel/weighted_automata/weight_pushing.hpp"

namespace quorvel::weighted_automata {

namespace {

using weight::Weight;

constexpr std::uint32_t kNoClass = UINT32_MAX;
// The direct path is tried for automata of up to this many states ...
constexpr std::size_t kDirectMaxStates = 192;
// ... and gives up on a level of height 1 or more with more candidates than
// this: pairwise colouring is quadratic in the level size.
constexpr std::size_t kDirectMaxLevel = 64;

using ProductiveRows = std::vector<std::vector<ProductiveTransition>>;

// Heights over `counted(q)` transitions, visiting states in reverse
// topological order so every target is done first.
template <typename TargetsOf>
std::vector<std::uint64_t> heights_in_reverse(std::span<const std::uint64_t> order,
                                              std::size_t n, TargetsOf targets_of) {
  std::vector<std::uint64_t> height(n, 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::uint64_t h = 0;
    bool any = false;
    targets_of(*it, [&](StateId t) {
      h = std::max(h, height[t]);
      any = true;
    });
    height[*it] = any ? h + 1 : 0;
  }
  return height;
}

// Depth-first reachability from `start` with an explicit stack.
template <typename TargetsOf>
std::vector<bool> reachable_from(std::uint64_t start, std::size_t n, TargetsOf targets_of) {
  std::vector<bool> seen(n, false);
  if (start >= n) return seen;
  std::vector<std::uint64_t> stack{start};
  seen[start] = true;
  while (!stack.empty()) {
    const std::uint64_t q = stack.back();
    stack.pop_back();
    targets_of(q, [&](StateId t) {
      if (!seen[t]) {
        seen[t] = true;
        stack.push_back(t);
      }
    });
  }
  return seen;
}

// Appends k empty pending states.
void append_pending(std::vector<PendingState>& pending, std::uint64_t k) {
  pending.resize(pending.size() + static_cast<std::size_t>(k));
}

// The direct path; none when it gives up (a cycle, or a level too large).
std::optional<DWA> try_direct_path(const DWA& dwa) {
  const base::Instant start_time = base::Instant::now();
  const std::size_t n = dwa.num_states();
  std::vector<std::uint64_t> indegree(n, 0);
  for (const DWAState& state : dwa.states()) {
    for (const DwaRowStep step : DwaRowIter(state.transitions)) {
      if (step.target < n) ++indegree[step.target];
    }
  }
  const std::optional<std::vector<std::uint64_t>> order = topological_order(dwa);
  if (!order.has_value()) return std::nullopt;

  IntersectionCache cache;
  base::FxHashMap<std::uintptr_t, weight::PreparedWeight> indexes;
  std::vector<Weight> residual(n, Weight::empty());
  ProductiveRows productive(n);
  std::vector<Weight> contributions;
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    const std::uint64_t q = *it;
    const DWAState& state = dwa.states()[q];
    contributions.clear();
    bool full = false;
    if (state.final_weight.has_value()) {
      if (state.final_weight->is_full()) {
        full = true;
      } else if (!state.final_weight->is_empty()) {
        contributions.push_back(*state.final_weight);
      }
    }
    for (const DwaRowStep step : DwaRowIter(state.transitions)) {
      if (step.target >= n) continue;
      const Weight& r = residual[step.target];
      if (r.is_empty()) continue;
      const weight::PreparedWeight* index = nullptr;
      if (indegree[step.target] >= kIndexedIntersectionMinInDegree) {
        auto [slot, inserted] = indexes.try_emplace(r.identity());
        if (inserted) slot->second = r.entry_snapshot();
        index = &slot->second;
      }
      Weight c = cache.intersect(*step.weight, r, index);
      if (c.is_empty()) continue;
      if (!full) {
        if (c.is_full()) {
          full = true;
          contributions.clear();
        } else {
          contributions.push_back(c);
        }
      }
      productive[q].push_back(ProductiveTransition{std::move(c), step.label, step.target});
    }
    residual[q] = full ? Weight::full() : weight::union_all(contributions);
  }

  const std::uint64_t start = dwa.start_state();
  if (start >= n || residual[start].is_empty()) return DWA();

  const auto productive_targets = [&](std::uint64_t q, auto&& visit) {
    for (const ProductiveTransition& p : productive[q]) visit(p.target);
  };
  const std::vector<std::uint64_t> height = heights_in_reverse(*order, n, productive_targets);
  const std::uint64_t max_height = n == 0 ? 0 : *std::max_element(height.begin(), height.end());
  const std::vector<bool> reachable = reachable_from(start, n, productive_targets);

  std::vector<std::vector<std::uint64_t>> levels(static_cast<std::size_t>(max_height) + 1);
  for (std::size_t q = 0; q < n; ++q) {
    if (reachable[q] && !residual[q].is_empty()) levels[height[q]].push_back(q);
  }
  for (std::size_t h = 1; h < levels.size(); ++h) {
    if (levels[h].size() > kDirectMaxLevel) return std::nullopt;
  }

  std::vector<std::uint32_t> class_map(n, kNoClass);
  std::vector<PendingState> pending;
  for (std::size_t h = 0; h < levels.size(); ++h) {
    const std::vector<std::uint64_t>& level = levels[h];
    if (level.empty()) continue;
    const std::uint64_t base = pending.size();
    std::vector<std::uint64_t> local;
    const bool all_sinks = h == 0 && std::all_of(level.begin(), level.end(), [&](std::uint64_t q) {
                             return productive[q].empty();
                           });
    if (all_sinks) {
      local.assign(level.size(), 0);
    } else {
      local = pairwise_compatible_coloring(dwa, level, residual, class_map, productive);
    }
    const std::uint64_t k = *std::max_element(local.begin(), local.end()) + 1;
    for (std::size_t i = 0; i < level.size(); ++i) {
      class_map[level[i]] = static_cast<std::uint32_t>(base + local[i]);
    }
    append_pending(pending, k);
    for (std::size_t i = 0; i < level.size(); ++i) {
      const std::uint64_t q = level[i];
      PendingState& p = pending[static_cast<std::size_t>(base + local[i])];
      if (dwa.states()[q].final_weight.has_value()) {
        p.final_weights.push_back(*dwa.states()[q].final_weight);
      }
      for (const ProductiveTransition& t : productive[q]) {
        if (t.target >= class_map.size() || class_map[t.target] == kNoClass) {
          base::fatal("productive transition target must be colored first");
        }
        p.add_transition(t.label, class_map[t.target], t.weight);
      }
    }
  }

  DWA result = weighted_dwa_minimize_reconstruct(std::move(pending), class_map, start);
  if (profile_compile_enabled()) {
    base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_small_direct")
        .kv("input_states", static_cast<std::uint64_t>(n))
        .kv("input_transitions", dwa.transition_count())
        .kv("output_states", static_cast<std::uint64_t>(result.num_states()))
        .kv("output_transitions", result.transition_count())
        .kv_ms("total_ms", start_time)
        .emit();
  }
  return result;
}

// Forward domains: FULL for the start state, else the union of the distinct
// non-EMPTY weights of the transitions entering the state.
std::vector<Weight> forward_domains(const DWA& dwa) {
  const std::size_t n = dwa.num_states();
  std::vector<std::vector<const Weight*>> entering(n);
  std::vector<base::FxHashSet<std::uintptr_t>> seen(n);
  for (const DWAState& state : dwa.states()) {
    for (const DwaRowStep step : DwaRowIter(state.transitions)) {
      if (step.target >= n || step.weight->is_empty()) continue;
      if (seen[step.target].insert(step.weight->identity()).second) {
        entering[step.target].push_back(step.weight);
      }
    }
  }
  std::vector<Weight> domains(n, Weight::empty());
  for (std::size_t q = 0; q < n; ++q) domains[q] = weight::union_all(entering[q]);
  if (dwa.start_state() < n) domains[dwa.start_state()] = Weight::full();
  return domains;
}

DWA general_path(DWA dwa, bool largest_first, bool path_conditioned) {
  std::optional<DWA> reference;
  if (path_conditioned && base::switches::read_now::assert_weighted_minimize_forward_domains()) {
    reference = dwa.clone();
  }
  const bool profiling = profile_compile_enabled();
  const base::Instant total_start = base::Instant::now();
  const std::size_t n = dwa.num_states();
  const std::uint64_t input_transitions = dwa.transition_count();

  base::Instant t0 = base::Instant::now();
  std::vector<Weight> state_weights;
  std::vector<std::uint64_t> order;
  if (path_conditioned) {
    std::optional<std::vector<std::uint64_t>> topo = topological_order(dwa);
    if (!topo.has_value()) return dwa;
    order = std::move(*topo);
    state_weights = forward_domains(dwa);
  } else {
    std::optional<PushResult> pushed = weighted_dwa_minimize_push(dwa);
    if (!pushed.has_value()) return dwa;
    order = std::move(pushed->topological_order);
    state_weights = std::move(pushed->residuals);
  }
  const double push_ms = t0.elapsed_ms();

  const std::uint64_t start = dwa.start_state();
  if (start >= n || state_weights[start].is_empty()) return DWA();

  t0 = base::Instant::now();
  ProductiveRows productive(n);
  for (std::size_t q = 0; q < n; ++q) {
    for (const DwaRowStep step : DwaRowIter(dwa.states()[q].transitions)) {
      if (step.target < n && !state_weights[step.target].is_empty()) {
        productive[q].push_back(ProductiveTransition{*step.weight, step.label, step.target});
      }
    }
  }
  const double productive_ms = t0.elapsed_ms();

  const auto all_targets = [&](std::uint64_t q, auto&& visit) {
    for (const DwaRowStep step : DwaRowIter(dwa.states()[q].transitions)) {
      if (step.target < n) visit(step.target);
    }
  };
  t0 = base::Instant::now();
  const std::vector<std::uint64_t> height = heights_in_reverse(order, n, all_targets);
  const std::uint64_t max_height = *std::max_element(height.begin(), height.end());
  const double heights_ms = t0.elapsed_ms();

  t0 = base::Instant::now();
  const std::vector<bool> reachable = reachable_from(start, n, all_targets);
  const double reachable_ms = t0.elapsed_ms();

  t0 = base::Instant::now();
  std::vector<std::vector<std::uint64_t>> levels(static_cast<std::size_t>(max_height) + 1);
  std::uint64_t active_states = 0;
  for (std::size_t q = 0; q < n; ++q) {
    if (reachable[q] && !state_weights[q].is_empty()) {
      levels[height[q]].push_back(q);
      ++active_states;
    }
  }
  std::uint64_t max_bucket = 0;
  for (const auto& level : levels) max_bucket = std::max<std::uint64_t>(max_bucket, level.size());
  const double group_ms = t0.elapsed_ms();

  std::vector<std::uint32_t> class_map(n, kNoClass);
  std::vector<PendingState> pending;
  double color_total = 0, merge_total = 0;
  for (std::size_t h = 0; h < levels.size(); ++h) {
    const std::vector<std::uint64_t>& level = levels[h];
    if (level.empty()) continue;
    const base::Instant level_start = base::Instant::now();
    const std::uint64_t base = pending.size();
    double color_ms = 0, merge_ms = 0;
    std::uint64_t colors = 0;
    bool fast_height0 = false;

    t0 = base::Instant::now();
    const bool sinks = h == 0 && level.size() >= 2 &&
                       std::all_of(level.begin(), level.end(), [&](std::uint64_t q) {
                         return dwa.states()[q].transitions.size() == 0;
                       });
    color_ms += t0.elapsed_ms();
    if (sinks) {
      t0 = base::Instant::now();
      append_pending(pending, 1);
      for (const std::uint64_t q : level) class_map[q] = static_cast<std::uint32_t>(base);
      for (const std::uint64_t q : level) {
        merge_state_into_pending(q, 0, dwa, class_map, std::span(pending).subspan(base));
      }
      merge_ms += t0.elapsed_ms();
      colors = 1;
      fast_height0 = true;
    } else {
      const bool monotone =
          path_conditioned && !base::switches::read_now::disable_monotone_pointwise();
      t0 = base::Instant::now();
      HybridPartition part = weighted_dwa_minimize_hybrid(
          dwa, level, state_weights, class_map, productive, largest_first, monotone);
      color_ms += t0.elapsed_ms();
      t0 = base::Instant::now();
      const std::uint64_t k =
          *std::max_element(part.local_classes.begin(), part.local_classes.end()) + 1;
      for (std::size_t i = 0; i < level.size(); ++i) {
        class_map[level[i]] = static_cast<std::uint32_t>(base + part.local_classes[i]);
      }
      if (part.prebuilt.has_value()) {
        for (PendingState& p : *part.prebuilt) pending.push_back(std::move(p));
      } else {
        append_pending(pending, k);
        const std::span<PendingState> level_pending = std::span(pending).subspan(base);
        for (std::size_t i = 0; i < level.size(); ++i) {
          merge_state_into_pending(level[i], part.local_classes[i], dwa, class_map, level_pending);
        }
      }
      merge_ms += t0.elapsed_ms();
      colors = k;
    }
    color_total += color_ms;
    merge_total += merge_ms;
    if (profiling) {
      base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_height")
          .kv("height", static_cast<std::uint64_t>(h))
          .kv("candidates", static_cast<std::uint64_t>(level.size()))
          .kv("colors", colors)
          .kv("fast_height0", fast_height0)
          .kv_ms("color_ms", color_ms)
          .kv_ms("merge_ms", merge_ms)
          .kv_ms("total_ms", level_start)
          .emit();
    }
  }

  t0 = base::Instant::now();
  DWA result = weighted_dwa_minimize_reconstruct(std::move(pending), class_map, start);
  const double reconstruct_ms = t0.elapsed_ms();

  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize")
        .kv("input_states", static_cast<std::uint64_t>(n))
        .kv("input_transitions", input_transitions)
        .kv_ms("push_ms", push_ms)
        .kv_ms("productive_transitions_ms", productive_ms)
        .kv_ms("heights_ms", heights_ms)
        .kv_ms("reachable_from_start_ms", reachable_ms)
        .kv_ms("group_by_height_ms", group_ms)
        .kv_ms("color_ms_total", color_total)
        .kv_ms("merge_ms_total", merge_total)
        .kv_ms("reconstruct_ms", reconstruct_ms)
        .kv("max_height", max_height)
        .kv("active_states", active_states)
        .kv("max_bucket_size", max_bucket)
        .kv("output_states", static_cast<std::uint64_t>(result.num_states()))
        .kv("output_transitions", result.transition_count())
        .kv_ms("total_ms", total_start)
        .emit();
  }

  if (reference.has_value()) {
    const base::Result<EquivalenceWitness> check = exact_weighted_dwa_equivalence(result, *reference);
    if (!check.has_value()) {
      base::fatal("forward-domain minimizer equivalence check failed: " + check.error().message());
    }
    if (check->has_value()) {
      base::fatal("forward-domain minimizer changed weighted language: witness " +
                  format_label_path(**check) + ", expected none");
    }
  }
  return result;
}

}  // namespace

bool profile_compile_enabled() {
  return base::switches::read_now::profile_compile() ||
         base::switches::read_now::profile_compile_summary();
}

void merge_state_into_pending(std::uint64_t state, std::uint64_t local_class, const DWA& dwa,
                              std::span<const std::uint32_t> class_map,
                              std::span<PendingState> level_pending) {
  if (state >= dwa.num_states() || local_class >= level_pending.size()) {
    base::fatal("minimization state index out of range");
  }
  const DWAState& source = dwa.states()[state];
  PendingState& p = level_pending[static_cast<std::size_t>(local_class)];
  if (source.final_weight.has_value()) p.final_weights.push_back(*source.final_weight);
  const std::size_t n = dwa.num_states();
  for (const DwaRowStep step : DwaRowIter(source.transitions)) {
    if (step.target >= n || step.target >= class_map.size()) continue;
    const std::uint32_t target_class = class_map[step.target];
    if (target_class == kNoClass || step.weight->is_empty()) continue;
    p.add_transition(step.label, target_class, *step.weight);
  }
}

DWA weighted_dwa_minimize(DWA dwa, bool largest_first, bool path_conditioned) {
  if (dwa.num_states() == 0) return dwa;
  if (!base::switches::read_now::weighted_minimize_disable_small_direct() &&
      dwa.num_states() <= kDirectMaxStates) {
    std::optional<DWA> direct = try_direct_path(dwa);
    if (direct.has_value()) return std::move(*direct);
  }
  return general_path(std::move(dwa), largest_first, path_conditioned);
}

DWA minimize_weighted_dwa(DWA dwa) { return weighted_dwa_minimize(std::move(dwa), false, false); }

DWA minimize_dwa_if_acyclic(DWA dwa) {
  if (dwa.num_states() == 0 || !dwa.is_acyclic()) return dwa;
  return weighted_dwa_minimize(std::move(dwa), false, false);
}

DWA minimize_dwa_if_acyclic_path_conditioned(DWA dwa) {
  if (dwa.num_states() == 0 || !dwa.is_acyclic()) return dwa;
  return weighted_dwa_minimize(std::move(dwa), false, true);
}

DWA minimize_dwa_if_acyclic_with_option(DWA dwa, bool largest_first) {
  if (dwa.num_states() == 0 || !dwa.is_acyclic()) return dwa;
  return weighted_dwa_minimize(std::move(dwa), largest_first, false);
}

}  // namespace quorvel::weighted_automata
