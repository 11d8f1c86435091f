// Hybrid behaviour partitioning; the contract is in hybrid_partition.hpp.
//
// Exact duplicates are merged before any comparison: a level of a compiled
// grammar is mostly copies of a few signatures, so the grouping strategies
// compare each distinct signature once. The signature hash makes that a
// single pass; equal hashes are split by a full comparison.
//
// Strategy choice: the overlap-indexed grouping when forced, or for at most
// 64 classes whose profiles carry 8192 or more TSID-range entries (the
// pointwise stages' work grows with those entries, the overlap grouping's
// with the class count); otherwise a pointwise stage (plain, or TSID-range
// by switch). A declining pointwise stage falls back to the overlap-indexed
// grouping, never to pairwise colouring.
#include "quorvel/weighted_automata/hybrid_partition.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weight/weight_union.hpp"
#include "quorvel/weighted_automata/class_profile.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"
#include "quorvel/weighted_automata/minimization_support.hpp"
#include "quorvel/weighted_automata/overlap_grouping.hpp"
#include "quorvel/weighted_automata/pairwise_coloring.hpp"
#include "quorvel/weighted_automata/partition_profiling.hpp"
#include "quorvel/weighted_automata/pointwise_partition.hpp"
#include "quorvel/weighted_automata/tsid_range_grouping.hpp"

namespace quorvel::weighted_automata {

namespace {

using weight::Weight;

constexpr std::uint32_t kNoClass = UINT32_MAX;
constexpr std::uint64_t kFxSeedMul = 0x517cc1b727220a95ULL;

std::uint64_t fx_step(std::uint64_t h, std::uint64_t v) {
  return (std::rotl(h, 5) ^ v) * kFxSeedMul;
}

std::uint32_t mapped_class(std::span<const std::uint32_t> class_map, StateId target) {
  return target < class_map.size() ? class_map[target] : kNoClass;
}

// Whether the pairwise gate lets a level of k candidates be coloured
// pairwise: always up to 16, and up to 64 when their state weights cover at
// most 8 TSIDs per candidate (none FULL).
bool pairwise_gate(std::span<const std::uint64_t> candidates,
                   std::span<const Weight> state_weights) {
  const std::size_t k = candidates.size();
  if (k <= kPairwiseAlwaysMaxCandidates) return true;
  if (k > kPairwiseSmallMaxCandidates) return false;
  const std::uint64_t limit = kPairwiseMaxTsidsPerCandidate * k;
  std::uint64_t sum = 0;
  for (const std::uint64_t q : candidates) {
    const std::optional<std::uint64_t> count = state_weights[q].tsid_count();
    if (!count.has_value()) return false;
    sum = *count > std::numeric_limits<std::uint64_t>::max() - sum
              ? std::numeric_limits<std::uint64_t>::max()
              : sum + *count;
    if (sum > limit) return false;
  }
  return true;
}

std::uint64_t signature_hash(const DWAState& state, std::span<const std::uint32_t> class_map) {
  std::uint64_t h = 0;
  if (state.final_weight.has_value()) {
    h = fx_step(h, 1);
    h = fx_step(h, state.final_weight->content_hash());
  }
  for (const DwaRowStep step : DwaRowIter(state.transitions)) {
    const std::uint32_t c = mapped_class(class_map, step.target);
    if (c == kNoClass) continue;
    h = fx_step(h, static_cast<std::uint64_t>(static_cast<std::uint32_t>(step.label)));
    h = fx_step(h, c);
    h = fx_step(h, step.weight->content_hash());
  }
  return fx_step(h, state.transitions.size());
}

bool same_signature(const DWAState& a, const DWAState& b,
                    std::span<const std::uint32_t> class_map) {
  if (a.final_weight.has_value() != b.final_weight.has_value()) return false;
  if (a.final_weight.has_value() && !a.final_weight->equals(*b.final_weight)) return false;
  if (a.transitions.size() != b.transitions.size()) return false;
  DwaRowIter ia(a.transitions);
  DwaRowIter ib(b.transitions);
  while (true) {
    const std::optional<DwaRowStep> x = ia.next();
    const std::optional<DwaRowStep> y = ib.next();
    if (!x.has_value() || !y.has_value()) return x.has_value() == y.has_value();
    if (x->label != y->label) return false;
    if (mapped_class(class_map, x->target) != mapped_class(class_map, y->target)) return false;
    if (!x->weight->equals(*y->weight)) return false;
  }
}

// Exact classes: candidates with equal signatures share a class. Classes are
// numbered by the first appearance of their hash (an insertion-ordered
// table), then in formation order within one hash.
std::vector<std::uint64_t> exact_classes(const DWA& dwa, std::span<const std::uint64_t> candidates,
                                         std::span<const std::uint32_t> class_map) {
  base::FxIndexMap<std::uint64_t, std::vector<std::size_t>> by_hash;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    by_hash[signature_hash(dwa.states()[candidates[i]], class_map)].push_back(i);
  }
  std::vector<std::uint64_t> cls(candidates.size(), 0);
  std::uint64_t next = 0;
  for (const auto& [hash, positions] : by_hash) {
    if (positions.size() == 1) {
      cls[positions[0]] = next++;
      continue;
    }
    std::vector<std::size_t> representatives;
    std::vector<std::size_t> formed(positions.size());
    for (std::size_t j = 0; j < positions.size(); ++j) {
      const DWAState& s = dwa.states()[candidates[positions[j]]];
      std::size_t r = 0;
      while (r < representatives.size() &&
             !same_signature(dwa.states()[candidates[representatives[r]]], s, class_map)) {
        ++r;
      }
      if (r == representatives.size()) representatives.push_back(positions[j]);
      formed[j] = r;
    }
    for (std::size_t j = 0; j < positions.size(); ++j) cls[positions[j]] = next + formed[j];
    next += representatives.size();
  }
  return cls;
}

constexpr std::uint64_t kNoRepresentative = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kSaturated - a ? kSaturated : a + b;
}

// Size measures of a level's classes: the shape line, and the estimated
// pointwise work (the TSID-range entries the pointwise stage would cut).
struct LevelShape {
  std::uint64_t coverage_cells = 0;
  std::uint64_t max_coverage_cells = 0;
  std::uint64_t coverage_over_256 = 0;
  std::uint64_t total_profile_weight_ranges = 0;
  std::uint64_t total_profile_weight_cells = 0;
};

LevelShape level_shape(std::span<const Weight> class_domains,
                       std::span<const ClassProfile> class_profiles) {
  LevelShape s;
  for (const Weight& d : class_domains) {
    const std::uint64_t cells = d.tsid_count().value_or(kSaturated);
    s.coverage_cells = saturating_add(s.coverage_cells, cells);
    s.max_coverage_cells = std::max(s.max_coverage_cells, cells);
    if (cells > kOverlapIndexMaxTsids) ++s.coverage_over_256;
  }
  for (const ClassProfile& p : class_profiles) {
    for (const auto& [label, w] : p.transitions) s.total_profile_weight_ranges += w.num_entries();
  }
  s.total_profile_weight_cells = transition_tsid_total(class_profiles, 0);
  return s;
}

void print_pointwise_preamble(const PartitionProfiling& prof) {
  if (!prof.enabled) return;
  base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_pointwise_preamble")
      .kv("candidates", prof.candidates)
      .kv("classes", prof.classes)
      .kv_ms("partition_refine_ms", prof.partition_refine_ms)
      .kv_ms("class_union_ms", prof.class_union_ms)
      .kv_ms("class_profiles_ms", prof.class_profiles_ms)
      .emit();
}

}  // namespace

HybridPartition weighted_dwa_minimize_hybrid(
    const DWA& dwa, std::span<const std::uint64_t> candidates,
    std::span<const Weight> state_weights, std::span<const std::uint32_t> class_map,
    std::span<const std::vector<ProductiveTransition>> productive_rows, bool largest_first,
    bool monotone) {
  const bool profiling = base::switches::read_now::profile_compile() ||
                         base::switches::read_now::profile_compile_summary();
  const bool pairwise_allowed =
      !base::switches::read_now::weighted_minimize_disable_pairwise_small();
  HybridPartition result;
  if (pairwise_allowed && pairwise_gate(candidates, state_weights)) {
    result.local_classes =
        pairwise_compatible_coloring(dwa, candidates, state_weights, class_map, productive_rows);
    return result;
  }
  // Sets the default of the direct overlay cache: a level this small that
  // still missed pairwise colouring has dense weights.
  const bool small_eligible = pairwise_allowed &&
                              candidates.size() > kPairwiseAlwaysMaxCandidates &&
                              candidates.size() <= kPairwiseSmallMaxCandidates;
  const base::Instant total_start = base::Instant::now();
  result.local_classes = exact_classes(dwa, candidates, class_map);
  const double refine_ms = total_start.elapsed_ms();
  std::uint64_t num_classes = 0;
  for (const std::uint64_t c : result.local_classes) num_classes = std::max(num_classes, c + 1);
  if (num_classes <= 1) {
    if (profiling) {
      base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_hybrid")
          .kv("candidates", static_cast<std::uint64_t>(candidates.size()))
          .kv("classes", num_classes)
          .kv("groups", num_classes)
          .kv_ms("partition_refine_ms", refine_ms)
          .kv_ms("class_union_ms", 0.0)
          .kv_ms("class_profiles_ms", 0.0)
          .kv_ms("greedy_merge_ms", 0.0)
          .kv_ms("map_ms", 0.0)
          .kv_ms("total_ms", total_start)
          .emit();
    }
    return result;
  }
  PartitionProfiling prof;
  prof.enabled = profiling;
  prof.candidates = candidates.size();
  prof.classes = num_classes;
  prof.partition_refine_ms = refine_ms;
  prof.total_start = total_start;
  const std::vector<std::uint64_t> candidate_class = std::move(result.local_classes);
  result.local_classes.clear();

  // Class domains: the union of the members' state weights; the first member
  // in candidate order is the representative.
  base::Instant step_start = base::Instant::now();
  std::vector<Weight> class_domains(num_classes, Weight::empty());
  std::vector<std::uint64_t> representatives(num_classes, kNoRepresentative);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint64_t c = candidate_class[i];
    if (representatives[c] == kNoRepresentative) representatives[c] = candidates[i];
    class_domains[c] = weight::weight_union(class_domains[c], state_weights[candidates[i]]);
  }
  prof.class_union_ms = step_start.elapsed_ms();
  step_start = base::Instant::now();
  const std::vector<ClassProfile> class_profiles =
      build_class_profiles(representatives, class_map, productive_rows, dwa);
  prof.class_profiles_ms = step_start.elapsed_ms();

  const LevelShape shape = level_shape(class_domains, class_profiles);
  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_hybrid_shape")
        .kv("candidates", prof.candidates)
        .kv("classes", prof.classes)
        .kv("coverage_cells", shape.coverage_cells)
        .kv("max_coverage_cells", shape.max_coverage_cells)
        .kv("coverage_over_256", shape.coverage_over_256)
        .kv("total_profile_weight_ranges", shape.total_profile_weight_ranges)
        .kv("total_profile_weight_cells", shape.total_profile_weight_cells)
        .emit();
  }
  const std::uint64_t estimated_work = shape.total_profile_weight_ranges;
  const bool forced = parse_force_overlap_indexed(
      base::env_lookup(base::switches::kWeightedMinimizeForceOverlapIndexed));
  const bool overlap_chosen =
      forced || (num_classes <= kOverlapChoiceMaxClasses && estimated_work >= kOverlapChoiceMinWork);
  if (overlap_chosen) {
    if (profiling) {
      base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_overlap_choice")
          .kv("candidates", prof.candidates)
          .kv("classes", prof.classes)
          .kv("estimated_pointwise_work", estimated_work)
          .kv("strategy", "overlap_indexed")
          .emit();
    }
  }
  const bool tsid_ranges =
      !overlap_chosen &&
      parse_pointwise_tsid_ranges(base::env_lookup(base::switches::kPointwiseTsidRanges));
  if (!overlap_chosen && !tsid_ranges) {
    const std::uint64_t default_slots =
        small_eligible || candidates.size() >= kDirectOverlayMinCandidates
            ? kDefaultDirectOverlaySlots
            : 0;
    const std::uint64_t slots = parse_direct_overlay_slots(
        base::env_lookup(base::switches::kWeightedMinimizeDirectOverlaySlots), default_slots);
    std::optional<HybridPartition> pointwise = weighted_dwa_minimize_pointwise(
        candidate_class, class_domains, class_profiles, largest_first, profiling, monotone, slots);
    if (pointwise.has_value()) {
      print_pointwise_preamble(prof);
      return std::move(*pointwise);
    }
  }
  if (!overlap_chosen && tsid_ranges) {
    std::optional<std::vector<std::uint64_t>> grouped = tsid_range_grouping(
        candidate_class, class_domains, class_profiles, largest_first, monotone, prof);
    if (grouped.has_value()) {
      print_pointwise_preamble(prof);
      result.local_classes = std::move(*grouped);
      return result;
    }
  }
  result.local_classes =
      overlap_indexed_grouping(candidate_class, class_domains, class_profiles, prof);
  return result;
}

bool parse_force_overlap_indexed(std::optional<std::string_view> raw) {
  if (!raw.has_value() || !base::is_valid_utf8(*raw)) return false;
  const std::string_view text = base::trim_unicode_space(*raw);
  return text.empty() || text == "1" || base::equals_ascii_nocase(text, "true");
}

bool parse_pointwise_tsid_ranges(std::optional<std::string_view> raw) {
  return base::parse_false_or_zero_flag(raw, base::switches::kEmptyIsFalse).value_or(false);
}

}  // namespace quorvel::weighted_automata
