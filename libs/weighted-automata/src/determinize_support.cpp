// Determinization support: normalized-singleton mode, weight groups, label
// aggregation, subset final weights and the small NWA helpers. See
// determinize_support.hpp for the contracts.

#include "quorvel/weighted_automata/determinize_support.hpp"

#include <algorithm>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weight/generic_union.hpp"
#include "quorvel/weight/weight_from_pairs.hpp"
#include "quorvel/weight/weight_intersection.hpp"
#include "quorvel/weight/weight_union.hpp"

namespace quorvel::weighted_automata {

using weight::TokenSet;
using weight::Weight;

namespace sw = base::switches;

// ---------------------------------------------------------------------------
// Normalized-singleton mode.

bool use_normalized_singletons(std::uint64_t num_states) {
  // The DISABLE switch wins, whatever its value, as with every pair of
  // presence switches of the automata core.
  if (sw::read_now::disable_determinize_normalize_singletons()) return false;
  if (sw::read_now::determinize_normalize_singletons()) return true;
  return num_states >= sw::read_now::determinize_normalize_singleton_min_states();
}

// ---------------------------------------------------------------------------
// Weight groups.

namespace {

// States with at most this many moves find their groups by a linear scan of
// the groups made so far: cheaper than hashing for the usual handful.
constexpr std::size_t kLinearGroupScanMax = 8;

}  // namespace

WeightGroups build_weight_groups(std::span<const NWAState> states) {
  WeightGroups out;
  out.group_begin_.reserve(states.size() + 1);
  out.group_begin_.push_back(0);

  // Per state: the group of each move (in walk order), then the items laid
  // out group by group. Both scratch lists are reused across states.
  std::vector<std::uint32_t> group_of_move;
  std::vector<std::uint32_t> fill;
  base::FxHashMap<std::uintptr_t, std::uint32_t> group_by_weight;

  for (const NWAState& state : states) {
    const std::span<const NwaMove> moves = state.transitions.moves();
    const auto first_group = static_cast<std::uint32_t>(out.groups_.size());
    group_of_move.clear();
    group_by_weight.clear();
    const bool linear = moves.size() <= kLinearGroupScanMax;

    for (const NwaMove& move : moves) {
      std::uint32_t g = 0;
      bool found = false;
      if (linear) {
        for (std::uint32_t i = first_group; i < out.groups_.size(); ++i) {
          if (out.groups_[i].weight.same_record(move.weight)) {
            g = i;
            found = true;
            break;
          }
        }
      } else if (auto it = group_by_weight.find(move.weight.identity());
                 it != group_by_weight.end()) {
        g = it->second;
        found = true;
      }
      if (!found) {
        g = static_cast<std::uint32_t>(out.groups_.size());
        out.groups_.push_back(WeightGroup{move.weight, 0, 0});
        if (!linear) group_by_weight.emplace(move.weight.identity(), g);
      }
      ++out.groups_[g].num_items;
      group_of_move.push_back(g);
    }

    // Lay the items out: each group's run starts after the runs of the
    // groups before it.
    const auto base_item = static_cast<std::uint32_t>(out.items_.size());
    std::uint32_t offset = base_item;
    fill.assign(out.groups_.size() - first_group, 0);
    for (std::uint32_t g = first_group; g < out.groups_.size(); ++g) {
      out.groups_[g].first_item = offset;
      offset += out.groups_[g].num_items;
    }
    out.items_.resize(offset);

    // A label's run in the flat move list gives its list length directly.
    std::size_t i = 0;
    while (i < moves.size()) {
      std::size_t run_end = i + 1;
      while (run_end < moves.size() && moves[run_end].label == moves[i].label) ++run_end;
      const bool single = run_end - i == 1;
      for (std::size_t k = i; k < run_end; ++k) {
        const NwaMove& move = moves[k];
        if (move.target >= states.size()) [[unlikely]] {
          base::fatal("weight group target outside the NWA");
        }
        const bool direct = single && states[move.target].epsilons.empty();
        const std::uint32_t g = group_of_move[k];
        const std::uint32_t slot = out.groups_[g].first_item + fill[g - first_group]++;
        out.items_[slot] = WeightGroupItem{move.label, move.target, direct};
      }
      i = run_end;
    }
    out.group_begin_.push_back(static_cast<std::uint32_t>(out.groups_.size()));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Label aggregation.

namespace {

[[noreturn]] void not_a_point() { base::fatal("point-entry aggregation requires point weights"); }

struct TargetPoint {
  StateId target;
  std::uint32_t tsid;
  TokenSet tokens;
};

// The weight of (TSID, token set) pairs sorted by TSID; equal TSIDs are
// joined by token-set union.
template <typename It>
Weight weight_of_points(It first, It last) {
  weight::MergingTsidWeightBuilder builder;
  for (It it = first; it != last; ++it) builder.add(it->tsid, it->tokens);
  return std::move(builder).finish();
}

}  // namespace

PointAggregate aggregate_point_contributions(ContributionList&& contributions) {
  std::vector<TargetPoint> points;
  points.reserve(contributions.size());
  for (Contribution& c : contributions) {
    std::optional<weight::WeightPoint> point = c.weight.as_point();
    if (!point.has_value()) [[unlikely]] not_a_point();
    points.push_back(TargetPoint{c.target, point->tsid, std::move(point->tokens)});
  }
  contributions.clear();

  PointAggregate out;
  std::stable_sort(points.begin(), points.end(),
                   [](const TargetPoint& x, const TargetPoint& y) { return x.tsid < y.tsid; });
  out.total = weight_of_points(points.begin(), points.end());

  std::stable_sort(points.begin(), points.end(), [](const TargetPoint& x, const TargetPoint& y) {
    return x.target != y.target ? x.target < y.target : x.tsid < y.tsid;
  });
  auto run = points.begin();
  while (run != points.end()) {
    auto run_end = run;
    while (run_end != points.end() && run_end->target == run->target) ++run_end;
    out.key.push_back(SubsetEntry{run->target, weight_of_points(run, run_end)});
    run = run_end;
  }
  return out;
}

PreparedLabel prepare_label_contributions(const NWA& nwa, bool allow_direct, LabelRecord&& record) {
  PreparedLabel out{record.source, record.label, record.contributions.size(),
                    ContributionList{}};
  ContributionList& list = record.contributions;
  const std::span<const NWAState> states = nwa.states();

  bool raw = !allow_direct || list.size() < 2;
  for (std::size_t i = 0; !raw && i < list.size(); ++i) {
    raw = list[i].target >= states.size() || !states[list[i].target].epsilons.empty();
  }
  if (raw) {
    out.result = std::move(list);
    return out;
  }

  const bool all_points = std::all_of(list.begin(), list.end(), [](const Contribution& c) {
    return c.weight.as_point().has_value();
  });
  if (all_points) {
    PointAggregate aggregate = aggregate_point_contributions(std::move(list));
    out.result = PreparedLabelKey{std::move(aggregate.key), std::move(aggregate.total), true};
    return out;
  }

  std::stable_sort(list.begin(), list.end(), [](const Contribution& x, const Contribution& y) {
    return x.target < y.target;
  });
  SubsetKey key;
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t run_end = i + 1;
    while (run_end < list.size() && list[run_end].target == list[i].target) ++run_end;
    if (run_end - i == 1) {
      key.push_back(SubsetEntry{list[i].target, list[i].weight});
    } else {
      key.push_back(SubsetEntry{
          list[i].target,
          weight::union_all(std::span<const Contribution>(list.data() + i, run_end - i),
                            &Contribution::weight)});
    }
    i = run_end;
  }
  Weight w = key.size() == 1 ? key.front().residual : weight::union_all(key, &SubsetEntry::residual);
  out.result = PreparedLabelKey{std::move(key), std::move(w), false};
  return out;
}

// ---------------------------------------------------------------------------
// Subset final weights.

void prebuild_final_weight_indexes(std::span<const NWAState> states, FinalWeightIndex& index) {
  for (const NWAState& state : states) {
    if (!state.final_weight.has_value()) continue;
    const Weight& f = *state.final_weight;
    if (f.num_entries() < kFinalWeightIndexMinEntries) continue;
    index.insert_or_assign(f.identity(), f.entry_snapshot());
  }
}

FinalWeightIndex prepare_final_weight_indexes(std::span<const NWAState> states) {
  FinalWeightIndex index;
  prebuild_final_weight_indexes(states, index);
  return index;
}

namespace {

// residual ∩ final, through the prepared list when it pays off.
Weight final_intersection(const Weight& residual, const Weight& final_weight,
                          const FinalWeightIndex& index, std::size_t small_residual_limit) {
  if (residual.num_entries() <= small_residual_limit && !index.empty()) {
    if (auto it = index.find(final_weight.identity()); it != index.end()) {
      return weight::intersect_prepared(residual, it->second);
    }
  }
  return weight::intersect(residual, final_weight);
}

const NWAState& member_state(std::span<const NWAState> states, StateId state) {
  if (state >= states.size()) [[unlikely]] base::fatal("subset member outside the NWA");
  return states[state];
}

}  // namespace

Weight subset_final_weight(const NWA& nwa, std::span<const SubsetEntry> members,
                           const FinalWeightIndex& index, std::size_t small_residual_limit) {
  const std::span<const NWAState> states = nwa.states();
  Weight result = Weight::empty();
  for (const SubsetEntry& member : members) {
    const NWAState& state = member_state(states, member.state);
    if (!state.final_weight.has_value()) continue;
    Weight s = final_intersection(member.residual, *state.final_weight, index, small_residual_limit);
    result = weight::weight_union(result, s);
  }
  return result;
}

SubsetFinalWeightProfile subset_final_weight_profiled(const NWA& nwa,
                                                      const FinalWeightIndex& index,
                                                      std::span<const SubsetEntry> members,
                                                      StateId dwa_state) {
  const std::span<const NWAState> states = nwa.states();
  SubsetFinalWeightProfile out{Weight::empty(), dwa_state, 1, members.size(), 0, 0, 0, 0.0, 0.0};
  for (const SubsetEntry& member : members) {
    const NWAState& state = member_state(states, member.state);
    if (!state.final_weight.has_value()) continue;
    ++out.num_final_members;
    const base::Instant t0 = base::Instant::now();
    Weight s = final_intersection(member.residual, *state.final_weight, index, kSmallResidualLimit);
    const base::Instant t1 = base::Instant::now();
    out.intersection_ms += base::elapsed_ms(t0, t1);
    if (s.is_empty()) continue;
    ++out.num_nonempty_intersections;
    out.weight = weight::weight_union(out.weight, s);
    out.union_ms += base::elapsed_ms(t1, base::Instant::now());
  }
  out.num_final_members_for_max = out.num_final_members;
  return out;
}

// ---------------------------------------------------------------------------
// Small helpers.

std::vector<std::pair<Label, Weight>> collect_nonempty_label_weights(const LabelWeightTable& table) {
  std::vector<std::pair<Label, Weight>> out;
  out.reserve(table.size());
  for (const auto& [label, w] : table) {
    if (!w.is_empty()) out.emplace_back(label, w);
  }
  return out;
}

LabelWeightTable union_into_label_weights(LabelWeightTable&& table, const Weight& m) {
  LabelWeightTable out;
  out.reserve(table.size());
  for (auto& [label, w] : table) {
    Weight u = weight::weight_union(w, m);
    if (!u.is_empty()) out.emplace(label, std::move(u));
  }
  table.clear();
  return out;
}

std::vector<PointEntry> point_entries_of_contributions(
    absl::InlinedVector<std::pair<std::uint32_t, Weight>, 4>&& contributions) {
  std::vector<PointEntry> out;
  out.reserve(contributions.size());
  for (auto& [key, w] : contributions) {
    std::optional<weight::WeightPoint> point = w.as_point();
    if (!point.has_value()) [[unlikely]] not_a_point();
    out.push_back(PointEntry{key, point->tsid, std::move(point->tokens)});
  }
  contributions.clear();
  return out;
}

std::uint64_t successor_height(const NWAState& state, std::span<const std::uint64_t> heights,
                               std::uint64_t start) {
  std::uint64_t h = start;
  for (const NwaMove& move : state.transitions.moves()) {
    if (move.target >= heights.size()) [[unlikely]] {
      base::fatal("successor height target outside the height table");
    }
    h = std::max(h, heights[move.target] + 1);
  }
  return h;
}

std::vector<StateId> remap_state_ids(std::span<const StateId> ids, std::span<const StateId> table) {
  std::vector<StateId> out;
  out.reserve(ids.size());
  for (const StateId id : ids) {
    if (id >= table.size() || table[id] == kUnmappedState) continue;
    out.push_back(table[id]);
  }
  return out;
}

}  // namespace quorvel::weighted_automata
