// The pointwise partitioning stage; the contract is in
// pointwise_partition.hpp.
//
// Profiles are built with one forward-only cursor per weight over the
// domain's entries, which visits every weight entry once. The breakpoint
// sweep the `monotone` flag would otherwise select cuts the same
// sub-intervals (both split a domain entry wherever any weight's covering
// entry changes), so both settings share this one sweep.
#include "quorvel/weighted_automata/pointwise_partition.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include <absl/container/inlined_vector.h>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weighted_automata/minimization_support.hpp"
#include "quorvel/weighted_automata/pointwise_groups.hpp"
#include "quorvel/weighted_automata/pointwise_region.hpp"

namespace quorvel::weighted_automata {

namespace {

using weight::TokenSet;
using weight::Weight;
using weight::WeightEntry;

using Profile = std::vector<std::pair<std::uint32_t, PointwiseRegion>>;

// Classes up to this many are ordered by insertion sort.
constexpr std::size_t kInsertionSortMax = 20;

// A forward-only cursor over one weight's entries.
struct Cursor {
  std::span<const WeightEntry> entries;
  std::size_t pos = 0;

  // The entry covering `t` (nullptr if none) after moving past entries that
  // end before `t`; `bound` is lowered to the last TSID from `t` on where
  // this weight's answer stays the same.
  const WeightEntry* at(std::uint64_t t, std::uint64_t& bound) {
    while (pos < entries.size() && entries[pos].last_tsid < t) ++pos;
    if (pos >= entries.size()) return nullptr;
    if (entries[pos].first_tsid <= t) {
      bound = std::min<std::uint64_t>(bound, entries[pos].last_tsid);
      return &entries[pos];
    }
    bound = std::min<std::uint64_t>(bound, std::uint64_t{entries[pos].first_tsid} - 1);
    return nullptr;
  }
};

struct Transition {
  Label label;
  std::uint32_t cls;
  const Weight* weight;
};

class Builder {
 public:
  explicit Builder(std::uint64_t slots) : interner_(slots) {}

  // The profile of one class, or none to decline.
  std::optional<Profile> profile_of(const Weight& domain, const ClassProfile& p) {
    if (domain.is_full()) return std::nullopt;
    if (p.final_weight.has_value() && p.final_weight->is_full()) return std::nullopt;
    transitions_.clear();
    for (const auto& [label, w] : p.transitions) {
      if (w.is_full()) return std::nullopt;
      const auto it = std::lower_bound(
          p.targets.begin(), p.targets.end(), label,
          [](const std::pair<Label, std::uint32_t>& x, Label l) { return x.first < l; });
      if (it == p.targets.end() || it->first != label) return std::nullopt;
      transitions_.push_back(Transition{label, it->second, &w});
    }
    Cursor final_cursor{p.final_weight.has_value() ? p.final_weight->entries()
                                                   : std::span<const WeightEntry>()};
    cursors_.clear();
    for (const Transition& t : transitions_) cursors_.push_back(Cursor{t.weight->entries()});
    Profile profile;
    for (const WeightEntry& d : domain.entries()) {
      std::uint64_t a = d.first_tsid;
      while (a <= d.last_tsid) {
        std::uint64_t bound = d.last_tsid;
        const WeightEntry* f = final_cursor.at(a, bound);
        items_.clear();
        for (std::size_t i = 0; i < transitions_.size(); ++i) {
          if (const WeightEntry* e = cursors_[i].at(a, bound)) {
            items_.push_back(RegionItem{transitions_[i].label, transitions_[i].cls, e->tokens});
          }
        }
        const std::optional<TokenSet> final_tokens =
            f != nullptr ? std::optional<TokenSet>(f->tokens) : std::nullopt;
        const std::optional<PointwiseRegion> r =
            build_pointwise_region(d.tokens, final_tokens, items_, behaviors_, interner_, cache_);
        if (!r.has_value()) return std::nullopt;
        for (std::uint64_t t = a; t <= bound; ++t) {
          profile.emplace_back(static_cast<std::uint32_t>(t), *r);
        }
        a = bound + 1;
      }
    }
    return profile;
  }

  BehaviorTable& behaviors() { return behaviors_; }
  RegionInterner& interner() { return interner_; }
  const RegionBuildCache& cache() const { return cache_; }

 private:
  BehaviorTable behaviors_;
  RegionInterner interner_;
  RegionBuildCache cache_;
  std::vector<Transition> transitions_;
  std::vector<Cursor> cursors_;
  std::vector<RegionItem> items_;
};

}  // namespace

bool parse_direct_pointwise_reconstruct(std::optional<std::string_view> raw) {
  if (!raw.has_value() || !base::is_valid_utf8(*raw)) return true;
  const std::string_view text = base::trim_unicode_space(*raw);
  return !(text == "0" || base::equals_ascii_nocase(text, "no") ||
           base::equals_ascii_nocase(text, "off") || base::equals_ascii_nocase(text, "false"));
}

std::optional<HybridPartition> weighted_dwa_minimize_pointwise(
    std::span<const std::uint64_t> candidate_class, std::span<const Weight> class_domains,
    std::span<const ClassProfile> class_profiles, bool largest_first, bool profile,
    bool /*monotone*/, std::uint64_t direct_overlay_slots) {
  if (class_domains.size() != class_profiles.size()) {
    base::fatal("partition table index out of range");
  }
  const base::Instant total_start = base::Instant::now();
  const std::size_t num_classes = class_profiles.size();
  Builder builder(direct_overlay_slots);
  std::vector<Profile> profiles;
  profiles.reserve(num_classes);
  std::uint64_t total_entries = 0;
  std::uint64_t tsid_bound = 0;
  for (std::size_t c = 0; c < num_classes; ++c) {
    std::optional<Profile> p = builder.profile_of(class_domains[c], class_profiles[c]);
    if (!p.has_value()) return std::nullopt;
    total_entries += p->size();
    if (!p->empty()) tsid_bound = std::max<std::uint64_t>(tsid_bound, p->back().first + 1ULL);
    profiles.push_back(std::move(*p));
  }
  const double profile_build_ms = total_start.elapsed_ms();
  const bool dense = use_dense_behavior_maps(total_entries, tsid_bound);

  const base::Instant merge_start = base::Instant::now();
  std::vector<std::uint64_t> order(num_classes);
  for (std::size_t c = 0; c < num_classes; ++c) order[c] = c;
  if (largest_first && num_classes >= 2) {
    // Larger profile first, then more targets, then the larger index.
    const auto before = [&](std::uint64_t x, std::uint64_t y) {
      const auto kx = std::tuple(profiles[x].size(), class_profiles[x].targets.size(), x);
      const auto ky = std::tuple(profiles[y].size(), class_profiles[y].targets.size(), y);
      return kx > ky;
    };
    if (num_classes <= kInsertionSortMax) {
      for (std::size_t i = 1; i < order.size(); ++i) {
        for (std::size_t j = i; j > 0 && before(order[j], order[j - 1]); --j) {
          std::swap(order[j], order[j - 1]);
        }
      }
    } else {
      std::sort(order.begin(), order.end(), before);
    }
  }

  std::vector<PointwiseGroup> groups;
  std::vector<std::uint64_t> group_of(num_classes, 0);
  std::uint64_t group_attempts = 0, target_rejects = 0, behavior_rejects = 0;
  RegionInterner& interner = builder.interner();
  const auto merge_profile = [&](PointwiseGroup& g, const Profile& p) {
    for (const auto& [t, r] : p) g.behaviors.merge(t, r, interner);
  };
  for (const std::uint64_t k : order) {
    const Profile& p = profiles[k];
    const ClassProfile& cp = class_profiles[k];
    bool placed = false;
    for (std::size_t gi = 0; gi < groups.size() && !placed; ++gi) {
      PointwiseGroup& g = groups[gi];
      ++group_attempts;
      bool targets_ok = true;
      for (const auto& [label, cls] : cp.targets) {
        const auto it = g.targets.find(label);
        if (it != g.targets.end() && it->second != cls) {
          targets_ok = false;
          break;
        }
      }
      if (!targets_ok) {
        ++target_rejects;
        continue;
      }
      bool behaviours_ok = true;
      if (!p.empty() && !(!dense && g.behaviors.is_empty())) {
        for (const auto& [t, r] : p) {
          const PointwiseRegion* stored = g.behaviors.find(t);
          if (stored == nullptr || stored->same(r) || stored->ranges().empty() ||
              r.ranges().empty()) {
            continue;
          }
          if (regions_conflict(*stored, r)) {
            behaviours_ok = false;
            break;
          }
        }
      }
      if (!behaviours_ok) {
        ++behavior_rejects;
        continue;
      }
      for (const auto& [label, cls] : cp.targets) g.targets.try_emplace(label, cls);
      merge_profile(g, p);
      g.members.push_back(k);
      group_of[k] = gi;
      placed = true;
    }
    if (!placed) {
      PointwiseGroup g{{k}, {}, dense ? BehaviorMap::dense(tsid_bound) : BehaviorMap::sparse()};
      for (const auto& [label, cls] : cp.targets) g.targets.try_emplace(label, cls);
      merge_profile(g, p);
      group_of[k] = groups.size();
      groups.push_back(std::move(g));
    }
  }
  const double merge_ms = merge_start.elapsed_ms();

  HybridPartition result;
  result.local_classes = map_through_table(candidate_class, group_of);
  if (profile) {
    std::uint64_t stored_ranges = 0;
    for (const PointwiseGroup& g : groups) stored_ranges += g.behaviors.stored_ranges();
    base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_pointwise")
        .kv("candidates", static_cast<std::uint64_t>(candidate_class.size()))
        .kv("classes", static_cast<std::uint64_t>(num_classes))
        .kv("groups", static_cast<std::uint64_t>(groups.size()))
        .kv("behaviors", static_cast<std::uint64_t>(builder.behaviors().size()))
        .kv("interned_regions", interner.interned_regions())
        .kv("regions", stored_ranges)
        .kv("region_build_cache_entries", builder.cache().entries())
        .kv("region_build_cache_hits", builder.cache().hits())
        .kv("region_build_cache_misses", builder.cache().misses())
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
  if (parse_direct_pointwise_reconstruct(
          base::env_lookup(base::switches::kWeightedMinimizeDirectPointwiseReconstruct))) {
    result.prebuilt = materialize_pointwise_groups(groups, builder.behaviors());
  }
  return result;
}

}  // namespace quorvel::weighted_automata
