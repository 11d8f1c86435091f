// TSID-range pointwise grouping; the contract is in tsid_range_grouping.hpp.
#include "quorvel/weighted_automata/tsid_range_grouping.hpp"

#include <algorithm>
#include <tuple>

#include <absl/container/inlined_vector.h>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weighted_automata/index_lists.hpp"
#include "quorvel/weighted_automata/minimization_support.hpp"
#include "quorvel/weighted_automata/pointwise_partition.hpp"
#include "quorvel/weighted_automata/pointwise_region.hpp"

namespace quorvel::weighted_automata {

namespace {

using weight::TokenSet;
using weight::Weight;
using weight::WeightEntry;

using SpanList = std::vector<RegionSpan>;

struct RangeGroup {
  SpanList segments;
  std::vector<std::uint64_t> members;
  base::FxHashMap<Label, std::uint32_t> label_targets;  // lookup only
};

// Adds the clipped bounds of every entry of `w` meeting [s, e].
void add_clipped_cuts(const Weight& w, std::uint32_t s, std::uint32_t e,
                      absl::InlinedVector<std::uint64_t, 16>& cuts) {
  const std::span<const WeightEntry> entries = w.entries();
  auto it = std::lower_bound(entries.begin(), entries.end(), s,
                             [](const WeightEntry& x, std::uint32_t t) { return x.last_tsid < t; });
  for (; it != entries.end() && it->first_tsid <= e; ++it) {
    cuts.push_back(std::max(s, it->first_tsid));
    cuts.push_back(std::uint64_t{std::min(e, it->last_tsid)} + 1);
  }
}

bool spans_conflict(std::span<const RegionSpan> cls, std::span<const RegionSpan> group) {
  std::size_t i = 0, j = 0;
  while (i < cls.size() && j < group.size()) {
    if (group[j].hi < cls[i].lo) {
      ++j;
    } else if (cls[i].hi < group[j].lo) {
      ++i;
    } else {
      if (regions_conflict(cls[i].region, group[j].region)) return true;
      const std::uint32_t ci = cls[i].hi, gj = group[j].hi;
      if (ci <= gj) ++i;
      if (gj <= ci) ++j;
    }
  }
  return false;
}

bool auto_requested() {
  const std::optional<std::string_view> raw = base::env_lookup(base::switches::kPointwiseTsidRanges);
  if (!raw.has_value() || !base::is_valid_utf8(*raw)) return false;
  return base::equals_ascii_nocase(base::trim_unicode_space(*raw), "auto");
}

}  // namespace

std::optional<std::vector<std::uint64_t>> tsid_range_grouping(
    std::span<const std::uint64_t> candidate_class, std::span<const Weight> class_domains,
    std::span<const ClassProfile> class_profiles, bool largest_first, bool monotone,
    const PartitionProfiling& profiling) {
  if (class_domains.size() != class_profiles.size()) {
    base::fatal("partition table index out of range");
  }
  const base::Instant total_start = base::Instant::now();
  RegionInterner interner = RegionInterner::from_environment();
  BehaviorTable behaviors;
  RegionBuildCache cache;
  const std::size_t num_classes = class_profiles.size();

  // Span lists.
  std::vector<SpanList> spans(num_classes);
  absl::InlinedVector<std::uint64_t, 16> cuts;
  std::vector<RegionItem> items;
  for (std::size_t c = 0; c < num_classes; ++c) {
    const Weight& domain = class_domains[c];
    const ClassProfile& p = class_profiles[c];
    if (domain.is_full()) return std::nullopt;
    if (p.final_weight.has_value() && p.final_weight->is_full()) return std::nullopt;
    std::vector<std::pair<Label, const Weight*>> transitions;
    transitions.reserve(p.transitions.size());
    for (const auto& [label, w] : p.transitions) {
      if (w.is_full()) return std::nullopt;
      transitions.emplace_back(label, &w);
    }
    const auto paired = pair_with_sorted_values(std::move(transitions), p.targets);
    if (!paired.has_value()) return std::nullopt;
    for (const WeightEntry& d : domain.entries()) {
      cuts.clear();
      cuts.push_back(d.first_tsid);
      cuts.push_back(std::uint64_t{d.last_tsid} + 1);
      if (p.final_weight.has_value()) add_clipped_cuts(*p.final_weight, d.first_tsid, d.last_tsid, cuts);
      for (const auto& t : *paired) add_clipped_cuts(*t.item, d.first_tsid, d.last_tsid, cuts);
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        if (cuts[k] > UINT32_MAX) break;
        const std::uint32_t b = static_cast<std::uint32_t>(cuts[k]);
        std::optional<TokenSet> final_tokens;
        if (p.final_weight.has_value()) {
          if (const WeightEntry* e = p.final_weight->entry_for_tsid(b)) final_tokens = e->tokens;
        }
        items.clear();
        for (const auto& t : *paired) {
          if (const WeightEntry* e = t.item->entry_for_tsid(b)) {
            items.push_back(RegionItem{t.key, t.value, e->tokens});
          }
        }
        std::optional<PointwiseRegion> r =
            build_pointwise_region(d.tokens, final_tokens, items, behaviors, interner, cache);
        if (!r.has_value()) return std::nullopt;
        push_coalesced_range(spans[c], b, static_cast<std::uint32_t>(cuts[k + 1] - 1),
                             std::move(*r));
      }
    }
  }
  std::uint64_t profile_ranges = 0;
  for (const SpanList& s : spans) profile_ranges += s.size();
  const std::uint64_t profile_tsid_cells = range_cell_total(spans, 0);
  const double profile_build_ms = total_start.elapsed_ms();

  if (auto_requested() && tsid_ranges_too_fragmented(profile_ranges, profile_tsid_cells)) {
    if (profiling.enabled) {
      base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_pointwise_ranges_fallback")
          .kv("candidates", profiling.candidates)
          .kv("classes", profiling.classes)
          .kv("profile_ranges", profile_ranges)
          .kv("profile_tsid_cells", profile_tsid_cells)
          .kv_ms("profile_build_ms", profile_build_ms)
          .emit();
    }
    spans.clear();
    std::optional<HybridPartition> pointwise =
        weighted_dwa_minimize_pointwise(candidate_class, class_domains, class_profiles,
                                        largest_first, profiling.enabled, monotone, 0);
    if (!pointwise.has_value()) return std::nullopt;
    return std::move(pointwise->local_classes);
  }

  std::vector<std::uint64_t> order(num_classes);
  for (std::size_t c = 0; c < num_classes; ++c) order[c] = c;
  if (largest_first) {
    std::sort(order.begin(), order.end(), [&](std::uint64_t x, std::uint64_t y) {
      return std::tuple(spans[x].size(), class_profiles[x].targets.size(), x) >
             std::tuple(spans[y].size(), class_profiles[y].targets.size(), y);
    });
  }

  const base::Instant merge_start = base::Instant::now();
  std::vector<RangeGroup> groups;
  std::vector<std::uint64_t> group_of(num_classes, 0);
  std::uint64_t group_attempts = 0, target_rejects = 0, behavior_rejects = 0;
  for (const std::uint64_t c : order) {
    const ClassProfile& p = class_profiles[c];
    bool placed = false;
    for (std::size_t gi = 0; gi < groups.size() && !placed; ++gi) {
      RangeGroup& g = groups[gi];
      ++group_attempts;
      const bool targets_ok = std::ranges::all_of(p.targets, [&g](const auto& t) {
        const auto it = g.label_targets.find(t.first);
        return it == g.label_targets.end() || it->second == t.second;
      });
      if (!targets_ok) {
        ++target_rejects;
        continue;
      }
      if (spans_conflict(spans[c], g.segments)) {
        ++behavior_rejects;
        continue;
      }
      for (const auto& [label, cls] : p.targets) g.label_targets.try_emplace(label, cls);
      merge_region_spans(g.segments, spans[c], interner);
      g.members.push_back(c);
      group_of[c] = gi;
      placed = true;
    }
    if (!placed) {
      RangeGroup g;
      for (const auto& [label, cls] : p.targets) g.label_targets.try_emplace(label, cls);
      merge_region_spans(g.segments, spans[c], interner);
      g.members.push_back(c);
      group_of[c] = groups.size();
      groups.push_back(std::move(g));
    }
  }
  const double merge_ms = merge_start.elapsed_ms();
  std::vector<std::uint64_t> local = map_through_table(candidate_class, group_of);

  if (profiling.enabled) {
    std::uint64_t group_spans = 0, group_region_ranges = 0;
    for (const RangeGroup& g : groups) {
      group_spans += g.segments.size();
      for (const RegionSpan& s : g.segments) group_region_ranges += s.region.ranges().size();
    }
    base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_pointwise_ranges")
        .kv("candidates", profiling.candidates)
        .kv("classes", profiling.classes)
        .kv("groups", static_cast<std::uint64_t>(groups.size()))
        .kv("behaviors", static_cast<std::uint64_t>(behaviors.size()))
        .kv("interned_regions", interner.interned_regions())
        .kv("profile_ranges", profile_ranges)
        .kv("profile_tsid_cells", profile_tsid_cells)
        .kv("group_tsid_ranges", group_spans)
        .kv("regions", group_region_ranges)
        .kv("region_build_cache_entries", cache.entries())
        .kv("region_build_cache_hits", cache.hits())
        .kv("region_build_cache_misses", cache.misses())
        .kv("direct_overlay_slots", interner.direct_overlay_slots())
        .kv("direct_overlay_hits", interner.direct_overlay_hits())
        .kv("direct_overlay_misses", interner.direct_overlay_misses())
        .kv("direct_overlay_replacements", interner.direct_overlay_replacements())
        .kv_ms("profile_build_ms", profile_build_ms)
        .kv_ms("merge_ms", merge_ms)
        .kv_ms("total_ms", total_start)
        .kv("group_attempts", group_attempts)
        .kv("target_rejects", target_rejects)
        .kv("behavior_rejects", behavior_rejects)
        .emit();
  }
  return local;
}

}  // namespace quorvel::weighted_automata
