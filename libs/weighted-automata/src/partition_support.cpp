// Support routines of the partitioning stages; contracts in
// partition_support.hpp.
#include "quorvel/weighted_automata/partition_support.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <map>
#include <span>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/generic_union.hpp"
#include "quorvel/weight/weight_intersection.hpp"
#include "quorvel/weighted_automata/minimization_support.hpp"
#include "weight_entry_walk_internal.hpp"

namespace quorvel::weighted_automata {

namespace {

using weight::TokenSet;
using weight::Weight;
using weight::WeightEntry;
using internal::covering;
using internal::run_end;

// Whether the sets that a and b give at one TSID agree on the tokens of d.
bool sets_agree(const TokenSet* a, const TokenSet* b, const TokenSet& d) {
  if (a == nullptr && b == nullptr) return true;
  if (a == nullptr) return !b->intersects(d);
  if (b == nullptr) return !a->intersects(d);
  if (a->same_record(*b) || a->equals(*b)) return true;
  const std::optional<TokenSet> ad = weight::token_set_intersection(*a, d);
  const std::optional<TokenSet> bd = weight::token_set_intersection(*b, d);
  const bool a_empty = !ad.has_value() || ad->is_empty();
  const bool b_empty = !bd.has_value() || bd->is_empty();
  if (a_empty || b_empty) return a_empty == b_empty;
  return ad->equals(*bd);
}

}  // namespace

bool weights_agree_on_domain(const Weight& a, const Weight& b, const Weight& d) {
  if (a.same_record(b) || d.is_empty()) return true;
  // FULL allows every token at every TSID. Read as its one stored sentinel
  // entry it would look absent at every real TSID, and two different final
  // weights would "agree" on a FULL domain; so FULL is given its meaning.
  if (d.is_full()) return a.equals(b);
  if (a.is_full() || b.is_full()) {
    const Weight& other = a.is_full() ? b : a;
    if (other.is_full()) return true;
    // Agree exactly when `other` allows every token of d.
    return d.is_subset(other);
  }
  const std::span<const WeightEntry> ea = a.entries();
  const std::span<const WeightEntry> eb = b.entries();
  std::size_t ia = 0, ib = 0;
  for (const WeightEntry& de : d.entries()) {
    std::uint32_t t = de.first_tsid;
    while (true) {
      const WeightEntry* xa = covering(ea, ia, t);
      const WeightEntry* xb = covering(eb, ib, t);
      if (!sets_agree(xa != nullptr ? &xa->tokens : nullptr, xb != nullptr ? &xb->tokens : nullptr,
                      de.tokens)) {
        return false;
      }
      std::uint32_t end = de.last_tsid;
      end = std::min(end, run_end(ea, ia, t));
      end = std::min(end, run_end(eb, ib, t));
      if (end >= de.last_tsid) break;
      t = end + 1;
    }
  }
  return true;
}

GroupSummary summarize_group(std::span<const std::uint64_t> members,
                             std::span<const Weight> class_domains,
                             std::span<const ClassProfile> class_profiles) {
  for (const std::uint64_t m : members) {
    if (m >= class_domains.size() || m >= class_profiles.size()) {
      base::fatal("partition table index out of range");
    }
  }
  GroupSummary summary;
  summary.domain = weight::union_all(weight::weights_at(class_domains, members));
  const std::vector<const Weight*> finals = profile_final_weights(members, class_profiles);
  if (!finals.empty()) summary.final_weight = weight::union_all(finals, [](const Weight* w) {
    return w;
  });
  // An ordered map: the summary's transitions must come out in signed label
  // order for the two-cursor comparisons, and a group has few labels.
  std::map<Label, std::vector<const Weight*>> by_label;
  for (const std::uint64_t m : members) {
    for (const auto& [label, w] : class_profiles[m].transitions) by_label[label].push_back(&w);
  }
  summary.transitions.reserve(by_label.size());
  for (const auto& [label, ws] : by_label) {
    summary.transitions.emplace_back(label,
                                     weight::union_all(ws, [](const Weight* w) { return w; }));
  }
  return summary;
}

DecodedRegion decode_region_list(std::span<const RegionRange> ranges,
                                 const BehaviorTable& behaviors) {
  std::vector<weight::TokenRange> final_ranges;
  // Ordered by label: the decoded transitions come out in row order. A
  // region carries few labels.
  std::map<Label, TokenRangeEntry> by_label;
  for (const RegionRange& r : ranges) {
    const PointwiseBehavior& b = behaviors.at(r.behavior);
    if (b.accepting) final_ranges.push_back({r.lo, r.hi});
    for (const auto& [label, cls] : b.targets) {
      auto [it, inserted] = by_label.try_emplace(label, TokenRangeEntry{label, cls, {}});
      it->second.ranges.push_back({r.lo, r.hi});
    }
  }
  DecodedRegion out;
  if (!final_ranges.empty()) {
    out.final_tokens = weight::TokenSet::intern(weight::RangeSet::from_ranges(final_ranges));
  }
  std::vector<TokenRangeEntry> entries;
  entries.reserve(by_label.size());
  for (auto& [label, entry] : by_label) entries.push_back(std::move(entry));
  out.transitions = intern_token_set_entries(std::move(entries));
  return out;
}

}  // namespace quorvel::weighted_automata
