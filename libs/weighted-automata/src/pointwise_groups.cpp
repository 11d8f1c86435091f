// Pointwise groups and their materialization; contracts in
// pointwise_groups.hpp.
#include "quorvel/weighted_automata/pointwise_groups.hpp"

#include <algorithm>
#include <map>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weight/weight_from_pairs.hpp"
#include "quorvel/weighted_automata/partition_support.hpp"

namespace quorvel::weighted_automata {

namespace {

// Entry lists shorter than this are insertion-sorted.
constexpr std::size_t kInsertionSortBelow = 21;

}  // namespace

BehaviorMap BehaviorMap::dense(std::uint64_t bound) {
  BehaviorMap m;
  m.is_dense_ = true;
  m.slots_.resize(bound);
  return m;
}

BehaviorMap BehaviorMap::sparse() { return BehaviorMap(); }

const PointwiseRegion* BehaviorMap::find(std::uint32_t tsid) const {
  if (is_dense_) {
    if (tsid >= slots_.size() || !slots_[tsid].has_value()) return nullptr;
    return &*slots_[tsid];
  }
  const auto it = map_.find(tsid);
  return it == map_.end() ? nullptr : &it->second;
}

void BehaviorMap::merge(std::uint32_t tsid, const PointwiseRegion& r, RegionInterner& interner) {
  if (is_dense_) {
    if (tsid >= slots_.size()) {
      base::fatal("dense pointwise behavior map must cover every profile TSID");
    }
    std::optional<PointwiseRegion>& slot = slots_[tsid];
    if (!slot.has_value()) {
      slot = r;
      ++num_entries_;
    } else if (!slot->same(r)) {
      slot = interner.overlay(*slot, r);
    }
    return;
  }
  const auto [it, inserted] = map_.try_emplace(tsid, r);
  if (inserted) {
    ++num_entries_;
  } else if (!it->second.same(r)) {
    it->second = interner.overlay(it->second, r);
  }
}

std::vector<std::pair<std::uint32_t, PointwiseRegion>> BehaviorMap::sorted_entries() const {
  std::vector<std::pair<std::uint32_t, PointwiseRegion>> out;
  out.reserve(num_entries_);
  if (is_dense_) {
    for (std::size_t t = 0; t < slots_.size(); ++t) {
      if (slots_[t].has_value()) out.emplace_back(static_cast<std::uint32_t>(t), *slots_[t]);
    }
    return out;
  }
  for (const auto& [t, r] : map_) out.emplace_back(t, r);
  const auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (out.size() < kInsertionSortBelow) {
    for (std::size_t i = 1; i < out.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(out[j], out[j - 1]); --j) std::swap(out[j], out[j - 1]);
    }
  } else {
    std::sort(out.begin(), out.end(), less);
  }
  return out;
}

std::uint64_t BehaviorMap::stored_ranges() const {
  std::uint64_t total = 0;
  if (is_dense_) {
    for (const auto& slot : slots_) {
      if (slot.has_value()) total += slot->ranges().size();
    }
  } else {
    for (const auto& [t, r] : map_) total += r.ranges().size();
  }
  return total;
}

std::vector<PendingState> materialize_pointwise_groups(std::span<const PointwiseGroup> groups,
                                                       const BehaviorTable& behaviors) {
  const bool profiling = base::switches::read_now::profile_compile() ||
                         base::switches::read_now::profile_compile_summary();
  const base::Instant start = base::Instant::now();
  // Region identity -> decoded region. Lookup only.
  base::FxHashMap<std::uintptr_t, DecodedRegion> decoded;
  std::uint64_t occurrences = 0, final_weights = 0, transition_weights = 0;
  std::vector<PendingState> out;
  out.reserve(groups.size());
  std::vector<weight::TsidTokenSet> finals;
  // Ordered by label so that weights are built in one fixed order (the
  // result does not depend on it; the interning order then does not vary).
  std::map<Label, std::vector<weight::TsidTokenSet>> by_label;
  for (const PointwiseGroup& g : groups) {
    PendingState state;
    finals.clear();
    by_label.clear();
    for (const auto& [t, region] : g.behaviors.sorted_entries()) {
      ++occurrences;
      auto it = decoded.find(region.identity());
      if (it == decoded.end()) {
        it = decoded.emplace(region.identity(), decode_region_list(region.ranges(), behaviors))
                 .first;
      }
      const DecodedRegion& d = it->second;
      if (d.final_tokens.has_value()) finals.emplace_back(t, *d.final_tokens);
      for (const TokenSetEntry& e : d.transitions) by_label[e.key].emplace_back(t, e.tokens);
    }
    weight::Weight final_weight = weight::weight_from_tsid_token_sets(std::move(finals));
    finals = {};
    if (!final_weight.is_empty()) {
      state.final_weights.push_back(std::move(final_weight));
      ++final_weights;
    }
    for (auto& [label, points] : by_label) {
      weight::Weight w = weight::weight_from_tsid_token_sets(std::move(points));
      if (w.is_empty()) continue;
      const auto target = g.targets.find(label);
      if (target == g.targets.end()) {
        base::fatal("pointwise behavior label must have a merged target");
      }
      state.add_transition(label, target->second, std::move(w));
      ++transition_weights;
    }
    out.push_back(std::move(state));
  }
  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_pointwise_materialize")
        .kv("groups", static_cast<std::uint64_t>(groups.size()))
        .kv("region_occurrences", occurrences)
        .kv("unique_decodes", static_cast<std::uint64_t>(decoded.size()))
        .kv("output_final_weights", final_weights)
        .kv("output_transition_weights", transition_weights)
        .kv_ms("materialize_ms", start)
        .emit();
  }
  return out;
}

}  // namespace quorvel::weighted_automata
