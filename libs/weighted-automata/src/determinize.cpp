// Weighted determinization: the subset construction, its entry with the
// validation switches, the depth-two construction and the minimization of a
// borrowed result. See determinize.hpp for the contracts.
//
// Layout of the subset construction. Subset keys live in one vector indexed
// by DWA state id, so the work queue needs no storage of its own: subsets
// are discovered in id order and expanded first in, first out, which is
// exactly a cursor walking that vector. The subset table is a hash set of
// ids whose hash and equality read the keys through the vector; lookups by a
// key under construction allocate nothing. Expanding a subset reads its key
// through a span: growing the vector moves the key objects but not their
// heap buffers, so the span stays valid while new subsets are added.
//
// The epsilon closure uses a per-call workspace (a stamp and a slot per NWA
// state, with a generation counter), so finding a state in the map under
// closure is an array read, and the marks are never cleared between calls.

#include "quorvel/weighted_automata/determinize.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weight/generic_union.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weight/weight_caches.hpp"
#include "quorvel/weight/weight_intersection.hpp"
#include "quorvel/weight/weight_union.hpp"
#include "quorvel/weighted_automata/determinize_support.hpp"
#include "quorvel/weighted_automata/dwa_equivalence.hpp"
#include "quorvel/weighted_automata/minimize_acyclic.hpp"

namespace quorvel::weighted_automata {

using weight::Weight;
using weight::WeightOpCache;

namespace sw = base::switches;

// ---------------------------------------------------------------------------
// Switches and messages.

std::uint64_t determinize_max_states() { return sw::read_now::determinize_max_states(); }

bool profile_determinize_enabled() {
  const std::optional<std::string_view> raw = base::env_lookup(sw::kProfileDeterminize);
  return raw.has_value() && *raw == "1";
}

std::string determinize_budget_message(std::uint64_t max_states) {
  return "weighted determinization exceeded the state budget of " + std::to_string(max_states) +
         " states (" + sw::kDeterminizeMaxStates + ")";
}

namespace {

// Adds the time from construction to destruction to *sink; does nothing (no
// clock read) when sink is null, which is how unprofiled calls pass it.
class ScopedMs {
 public:
  explicit ScopedMs(double* sink) : sink_(sink) {
    if (sink_ != nullptr) start_ = base::Instant::now();
  }
  ~ScopedMs() {
    if (sink_ != nullptr) *sink_ += start_->elapsed_ms();
  }
  ScopedMs(const ScopedMs&) = delete;
  ScopedMs& operator=(const ScopedMs&) = delete;

 private:
  double* sink_;
  std::optional<base::Instant> start_;
};

[[noreturn]] void target_outside_nwa() { base::fatal("determinization target outside the NWA"); }

// ---------------------------------------------------------------------------
// Subset construction.

constexpr StateId kNoState = std::numeric_limits<StateId>::max();

// From this many subsets on, the final weights are computed on the pool;
// below it the dispatch costs more than the intersections.
constexpr std::size_t kParallelFinalWeightsMin = 256;

struct StoredKey {
  SubsetKey entries;
  std::uint64_t hash;
};

// FxHash over the entry count, then each entry's state and the content hash
// of its residual: equal keys hash equally whatever the residual records.
std::uint64_t subset_key_hash(std::span<const SubsetEntry> key) {
  base::FxHasher h;
  h.add(key.size());
  for (const SubsetEntry& e : key) {
    h.add(e.state);
    h.add(e.residual.content_hash());
  }
  return h.finish();
}

bool same_key(std::span<const SubsetEntry> a, std::span<const SubsetEntry> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].state != b[i].state || !a[i].residual.equals(b[i].residual)) return false;
  }
  return true;
}

struct KeyProbe {
  std::span<const SubsetEntry> entries;
  std::uint64_t hash;
};

struct KeyHash {
  using is_transparent = void;
  const std::vector<StoredKey>* keys;
  std::size_t operator()(StateId id) const { return spread((*keys)[id].hash); }
  std::size_t operator()(const KeyProbe& p) const { return spread(p.hash); }
  // The FxHash product's low bits are weak; move the mixed high bits down.
  static std::size_t spread(std::uint64_t h) { return static_cast<std::size_t>(std::rotl(h, 26)); }
};

struct KeyEq {
  using is_transparent = void;
  const std::vector<StoredKey>* keys;
  bool operator()(StateId x, StateId y) const { return x == y; }
  bool operator()(StateId x, const KeyProbe& p) const { return matches((*keys)[x], p); }
  bool operator()(const KeyProbe& p, StateId x) const { return matches((*keys)[x], p); }
  static bool matches(const StoredKey& k, const KeyProbe& p) {
    return k.hash == p.hash && same_key(k.entries, p.entries);
  }
};

// The counters and timers of the profile lines; kept only when profiling.
struct Profile {
  std::uint64_t subset_entries = 0;
  std::uint64_t max_subset_entries = 0;
  std::uint64_t raw_transition_visits = 0;
  double weight_group_build_ms = 0;
  std::uint64_t weight_group_visits = 0;
  std::uint64_t labels = 0;
  std::uint64_t target_contributions = 0;
  std::uint64_t single_contribution_labels = 0;
  std::uint64_t single_contribution_no_epsilon_labels = 0;
  std::uint64_t direct_single_target_labels = 0;
  std::uint64_t direct_singleton_cache_hits = 0;
  std::uint64_t direct_singleton_cache_misses = 0;
  std::uint64_t direct_singleton_fast_path_groups = 0;
  std::uint64_t direct_singleton_fast_path_labels = 0;
  std::uint64_t multi_contribution_single_target_no_epsilon_labels = 0;
  std::uint64_t multi_contribution_single_target_no_epsilon_contributions = 0;
  std::uint64_t direct_multi_target_labels = 0;
  std::uint64_t multi_contribution_all_no_epsilon_labels = 0;
  std::uint64_t multi_contribution_all_no_epsilon_contributions = 0;
  double expand_ms = 0;
  double combine_ms = 0;
  double edge_union_ms = 0;
  double closure_ms = 0;
  double normalize_ms = 0;
  double canonicalize_ms = 0;
  double subset_lookup_ms = 0;
  double direct_point_aggregate_ms = 0;
  std::uint64_t direct_point_aggregate_labels = 0;
  std::uint64_t direct_point_aggregate_contributions = 0;
  double direct_general_aggregate_ms = 0;
  std::uint64_t direct_general_single_dst_labels = 0;
  std::uint64_t direct_general_single_dst_contributions = 0;
  double final_weights_ms = 0;
  std::uint64_t final_subsets = 0;
  std::uint64_t final_subset_entries = 0;
  std::uint64_t final_entries = 0;
  std::uint64_t final_nonempty_contributions = 0;
  std::uint64_t final_max_entries = 0;
  double final_intersection_ms = 0;
  double final_union_ms = 0;
};

// The value cached for a one-entry successor: its id and the residual whose
// identity is part of the cache key, held so that the identity cannot be
// reused by another weight while the entry exists.
struct SingletonHit {
  StateId id;
  Weight residual;
};

class SubsetConstruction {
 public:
  SubsetConstruction(const NWA& nwa, bool grouped, bool profile, bool normalize,
                     std::uint64_t max_states)
      : nwa_(nwa),
        states_(nwa.states()),
        grouped_(grouped),
        profile_(profile),
        normalize_(normalize),
        max_states_(max_states),
        full_(Weight::full()),
        table_(0, KeyHash{&keys_}, KeyEq{&keys_}),
        closure_stamp_(states_.size(), 0),
        closure_slot_(states_.size(), 0) {}

  base::Result<DWA> run();

 private:
  double* timer(double& field) { return profile_ ? &field : nullptr; }

  bool process(StateId src);
  bool expand_grouped(StateId src, std::span<const SubsetEntry> key);
  void expand_plain(std::span<const SubsetEntry> key);
  bool combine(StateId src, Label label, ContributionList& list);
  StateId singleton_successor(StateId target, const Weight& x);
  StateId get_or_insert(SubsetKey&& key);
  StateId insert_key(SubsetKey&& key);
  void epsilon_closure(SubsetKey& map);
  void compute_final_weights();
  void emit_profile_lines() const;

  const NWA& nwa_;
  const std::span<const NWAState> states_;
  const bool grouped_;
  const bool profile_;
  const bool normalize_;
  const std::uint64_t max_states_;
  const Weight full_;

  WeightGroups groups_;
  DWA dwa_;
  WeightOpCache cache_;  // the scoped intersections of the expansions
  std::vector<StoredKey> keys_;  // by DWA id
  absl::flat_hash_set<StateId, KeyHash, KeyEq> table_;
  base::FxHashMap<std::pair<StateId, std::uintptr_t>, SingletonHit> singleton_cache_;
  // Label -> contributions of the subset being expanded. Insertion-ordered,
  // so the labels are combined (and their successors numbered) in the order
  // they were first met: the same in every run.
  base::FxIndexMap<Label, ContributionList> label_table_;

  // Closure workspace: state s is in the current map when closure_stamp_[s]
  // equals closure_generation_, at position closure_slot_[s].
  std::vector<std::uint32_t> closure_stamp_;
  std::vector<std::uint32_t> closure_slot_;
  std::uint32_t closure_generation_ = 0;
  std::vector<StateId> closure_worklist_;

  Profile prof_;
};

base::Result<DWA> SubsetConstruction::run() {
  if (!nwa_.is_acyclic()) return base::CompilationError(kDeterminizeCyclicMessage);

  {
    ScopedMs t(timer(prof_.weight_group_build_ms));
    if (grouped_) groups_ = build_weight_groups(states_);
  }

  // The start subset: every start state with FULL, once each, closed.
  SubsetKey start;
  ++closure_generation_;
  for (const StateId s : nwa_.start_states_view()) {
    if (s >= states_.size()) [[unlikely]] base::fatal("determinization start state outside the NWA");
    if (closure_stamp_[s] == closure_generation_) continue;
    closure_stamp_[s] = closure_generation_;
    start.push_back(SubsetEntry{s, full_});
  }
  epsilon_closure(start);
  if (start.empty()) return std::move(dwa_);  // no start states: nothing to print either

  const std::uint64_t start_hash = subset_key_hash(start);
  keys_.push_back(StoredKey{std::move(start), start_hash});
  table_.insert(0);

  // The work queue is the key vector itself: ids are handed out in
  // discovery order and taken in that order.
  for (std::size_t next = 0; next < keys_.size(); ++next) {
    if (!process(static_cast<StateId>(next))) {
      return base::CompilationError(determinize_budget_message(max_states_));
    }
  }

  if (profile_) {
    base::DiagLine line(base::DiagTag::kProfile, "determinize_scoped_weight_cache");
    line.kv("intersections", cache_.sizes().intersections);
    line.emit();
  }
  compute_final_weights();
  if (profile_) emit_profile_lines();
  return std::move(dwa_);
}

// Expands one subset and combines its labels. False when the budget ran out.
bool SubsetConstruction::process(StateId src) {
  const StoredKey& stored = keys_[src];
  // A span, not a reference to the StoredKey: inserting keys may move the
  // StoredKey objects, never the buffer the span points into.
  const std::span<const SubsetEntry> key(stored.entries.data(), stored.entries.size());
  if (profile_) {
    prof_.subset_entries += key.size();
    prof_.max_subset_entries = std::max<std::uint64_t>(prof_.max_subset_entries, key.size());
  }

  label_table_.clear();
  {
    ScopedMs t(timer(prof_.expand_ms));
    if (grouped_) {
      if (!expand_grouped(src, key)) return false;
    } else {
      expand_plain(key);
    }
  }
  for (auto it = label_table_.begin(); it != label_table_.end(); ++it) {
    if (!combine(src, it->first, it.value())) return false;
  }
  return true;
}

void SubsetConstruction::expand_plain(std::span<const SubsetEntry> key) {
  for (const SubsetEntry& member : key) {
    const std::span<const NwaMove> moves = states_[member.state].transitions.moves();
    if (profile_) prof_.raw_transition_visits += moves.size();
    for (const NwaMove& move : moves) {
      Weight x = weight::intersect(cache_, member.residual, move.weight);
      if (x.is_empty()) continue;
      label_table_[move.label].push_back(Contribution{move.target, std::move(x)});
    }
  }
}

bool SubsetConstruction::expand_grouped(StateId src, std::span<const SubsetEntry> key) {
  // The direct fast path: a one-entry subset settles each move that alone
  // decides its label's successor right here, without the label table.
  const bool fast_path = key.size() == 1;
  for (const SubsetEntry& member : key) {
    for (const WeightGroup& group : groups_.of_state(member.state)) {
      if (profile_) {
        ++prof_.weight_group_visits;
        prof_.raw_transition_visits += group.num_items;
      }
      Weight x = weight::intersect(cache_, member.residual, group.weight);
      if (x.is_empty()) continue;
      bool group_had_direct = false;
      for (const WeightGroupItem& item : groups_.items(group)) {
        if (fast_path && item.direct) {
          group_had_direct = true;
          if (profile_) {
            ++prof_.direct_singleton_fast_path_labels;
            ++prof_.labels;
            ++prof_.target_contributions;
            ++prof_.single_contribution_labels;
            ++prof_.single_contribution_no_epsilon_labels;
            ++prof_.direct_single_target_labels;
          }
          const StateId id = singleton_successor(item.target, x);
          if (id == kNoState) return false;
          dwa_.set_transition(src, item.label, id, x);
        } else {
          label_table_[item.label].push_back(Contribution{item.target, x});
        }
      }
      if (profile_ && group_had_direct) ++prof_.direct_singleton_fast_path_groups;
    }
  }
  return true;
}

bool SubsetConstruction::combine(StateId src, Label label, ContributionList& list) {
  const std::size_t n = list.size();
  bool direct = true;
  bool one_target = true;
  for (const Contribution& c : list) {
    if (c.target >= states_.size()) [[unlikely]] target_outside_nwa();
    if (!states_[c.target].epsilons.empty()) direct = false;
    if (c.target != list.front().target) one_target = false;
  }
  if (profile_) {
    ++prof_.labels;
    prof_.target_contributions += n;
    if (n == 1) {
      ++prof_.single_contribution_labels;
      if (direct) ++prof_.single_contribution_no_epsilon_labels;
    }
  }

  // One contribution, no epsilon moves: a one-entry successor.
  if (n == 1 && direct) {
    if (profile_) ++prof_.direct_single_target_labels;
    const Contribution& c = list.front();
    const StateId id = singleton_successor(c.target, c.weight);
    if (id == kNoState) return false;
    dwa_.set_transition(src, label, id, c.weight);
    return true;
  }

  if (direct) {
    if (profile_) {
      ++prof_.multi_contribution_all_no_epsilon_labels;
      prof_.multi_contribution_all_no_epsilon_contributions += n;
      if (one_target) {
        ++prof_.multi_contribution_single_target_no_epsilon_labels;
        prof_.multi_contribution_single_target_no_epsilon_contributions += n;
      }
    }
    const bool all_points = std::all_of(list.begin(), list.end(), [](const Contribution& c) {
      return c.weight.as_point().has_value();
    });
    SubsetKey key;
    Weight w;
    if (all_points) {
      ScopedMs t(timer(prof_.direct_point_aggregate_ms));
      if (profile_) {
        ++prof_.direct_point_aggregate_labels;
        prof_.direct_point_aggregate_contributions += n;
      }
      PointAggregate aggregate = aggregate_point_contributions(std::move(list));
      key = std::move(aggregate.key);
      w = std::move(aggregate.total);
      if (normalize_ && key.size() == 1) key.front().residual = full_;
    } else {
      ScopedMs t(timer(prof_.direct_general_aggregate_ms));
      if (profile_) ++prof_.direct_multi_target_labels;
      if (one_target) {
        if (profile_) {
          ++prof_.direct_general_single_dst_labels;
          prof_.direct_general_single_dst_contributions += n;
        }
        w = weight::union_all(list, &Contribution::weight);
        key.push_back(SubsetEntry{list.front().target, normalize_ ? full_ : w});
      } else {
        // Sorted by target; each run folded left to right by pairwise union.
        std::stable_sort(list.begin(), list.end(), [](const Contribution& a, const Contribution& b) {
          return a.target < b.target;
        });
        for (Contribution& c : list) {
          if (!key.empty() && key.back().state == c.target) {
            key.back().residual = weight::weight_union(key.back().residual, c.weight);
          } else {
            key.push_back(SubsetEntry{c.target, std::move(c.weight)});
          }
        }
        w = weight::union_all(key, &SubsetEntry::residual);
      }
    }
    const StateId id = get_or_insert(std::move(key));
    if (id == kNoState) return false;
    dwa_.set_transition(src, label, id, std::move(w));
    return true;
  }

  // General path: some target has epsilon moves.
  SubsetKey map;
  {
    ScopedMs t(timer(prof_.combine_ms));
    std::stable_sort(list.begin(), list.end(), [](const Contribution& a, const Contribution& b) {
      return a.target < b.target;
    });
    std::size_t i = 0;
    while (i < n) {
      std::size_t run_end = i + 1;
      while (run_end < n && list[run_end].target == list[i].target) ++run_end;
      if (run_end - i == 1) {
        map.push_back(SubsetEntry{list[i].target, std::move(list[i].weight)});
      } else {
        map.push_back(SubsetEntry{
            list[i].target,
            weight::union_all(std::span<const Contribution>(list.data() + i, run_end - i),
                              &Contribution::weight)});
      }
      i = run_end;
    }
  }
  Weight w;
  {
    ScopedMs t(timer(prof_.edge_union_ms));
    // Taken before the closure: epsilon moves only narrow residuals.
    w = weight::union_all(map, &SubsetEntry::residual);
  }
  if (w.is_empty()) return true;
  {
    ScopedMs t(timer(prof_.closure_ms));
    epsilon_closure(map);
  }
  if (map.empty()) return true;
  {
    // The residuals stay as they are on this path, whatever the mode; the
    // interval is kept so that the profile line has its fixed keys.
    ScopedMs t(timer(prof_.normalize_ms));
  }
  {
    ScopedMs t(timer(prof_.canonicalize_ms));
    std::erase_if(map, [](const SubsetEntry& e) { return e.residual.is_empty(); });
  }
  const StateId id = get_or_insert(std::move(map));
  if (id == kNoState) return false;
  dwa_.set_transition(src, label, id, std::move(w));
  return true;
}

// The successor [(target, FULL or x)] through the singleton cache.
StateId SubsetConstruction::singleton_successor(StateId target, const Weight& x) {
  ScopedMs t(timer(prof_.subset_lookup_ms));
  const Weight& residual = normalize_ ? full_ : x;
  const std::pair<StateId, std::uintptr_t> cache_key{target, residual.identity()};
  if (auto it = singleton_cache_.find(cache_key); it != singleton_cache_.end()) {
    if (profile_) ++prof_.direct_singleton_cache_hits;
    return it->second.id;
  }
  if (profile_) ++prof_.direct_singleton_cache_misses;
  SubsetKey key;
  key.push_back(SubsetEntry{target, residual});
  const StateId id = insert_key(std::move(key));
  if (id != kNoState) singleton_cache_.emplace(cache_key, SingletonHit{id, residual});
  return id;
}

StateId SubsetConstruction::get_or_insert(SubsetKey&& key) {
  ScopedMs t(timer(prof_.subset_lookup_ms));
  return insert_key(std::move(key));
}

// The id of `key`, appending a new DWA state (and queueing it) when the key
// is new; kNoState when that would pass the budget.
StateId SubsetConstruction::insert_key(SubsetKey&& key) {
  const std::uint64_t h = subset_key_hash(key);
  if (auto it = table_.find(KeyProbe{key, h}); it != table_.end()) return *it;
  if (dwa_.num_states() >= max_states_) return kNoState;
  const StateId id = dwa_.add_state();
  keys_.push_back(StoredKey{std::move(key), h});
  table_.insert(id);
  return id;
}

// The smallest map that contains `map` and in which every epsilon move s -e->
// t gives M[t] ⊇ M[s] ∩ e; sorted by state on return. REQUIRES: no state
// twice in `map`.
void SubsetConstruction::epsilon_closure(SubsetKey& map) {
  if (map.size() == 1 && states_[map.front().state].epsilons.empty()) return;

  if (++closure_generation_ == 0) {
    // The counter wrapped: old stamps could match again.
    std::fill(closure_stamp_.begin(), closure_stamp_.end(), 0);
    closure_generation_ = 1;
  }
  closure_worklist_.clear();
  for (std::size_t i = 0; i < map.size(); ++i) {
    const StateId s = map[i].state;
    closure_stamp_[s] = closure_generation_;
    closure_slot_[s] = static_cast<std::uint32_t>(i);
    closure_worklist_.push_back(s);
  }
  for (std::size_t head = 0; head < closure_worklist_.size(); ++head) {
    const StateId s = closure_worklist_[head];
    const Weight w = map[closure_slot_[s]].residual;
    for (const NwaArc& eps : states_[s].epsilons) {
      if (eps.target >= states_.size()) [[unlikely]] target_outside_nwa();
      Weight y = weight::intersect(w, eps.weight);
      if (y.is_empty()) continue;
      const StateId t = eps.target;
      if (closure_stamp_[t] == closure_generation_) {
        Weight& old = map[closure_slot_[t]].residual;
        if (y.is_subset(old)) continue;
        old = weight::weight_union(old, y);
      } else {
        closure_stamp_[t] = closure_generation_;
        closure_slot_[t] = static_cast<std::uint32_t>(map.size());
        map.push_back(SubsetEntry{t, std::move(y)});
      }
      closure_worklist_.push_back(t);
    }
  }
  std::sort(map.begin(), map.end(),
            [](const SubsetEntry& a, const SubsetEntry& b) { return a.state < b.state; });
}

void SubsetConstruction::compute_final_weights() {
  const FinalWeightIndex index = prepare_final_weight_indexes(states_);
  const base::Instant start = base::Instant::now();
  const std::size_t n = keys_.size();

  // Tasks only read the NWA, the keys and the index; each writes its own
  // slot, and the slots are applied below in state order.
  auto for_each_subset = [n](auto&& body) {
    if (n >= kParallelFinalWeightsMin) {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 64),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                        });
    } else {
      for (std::size_t i = 0; i < n; ++i) body(i);
    }
  };

  if (!profile_) {
    std::vector<Weight> finals(n);
    for_each_subset([&](std::size_t i) {
      finals[i] = subset_final_weight(nwa_, keys_[i].entries, index, kSmallResidualLimit);
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (!finals[i].is_empty()) dwa_.set_final_weight(static_cast<StateId>(i), std::move(finals[i]));
    }
    return;
  }

  std::vector<std::optional<SubsetFinalWeightProfile>> records(n);
  for_each_subset([&](std::size_t i) {
    records[i] = subset_final_weight_profiled(nwa_, index, keys_[i].entries, static_cast<StateId>(i));
  });
  for (std::size_t i = 0; i < n; ++i) {
    SubsetFinalWeightProfile& r = *records[i];
    prof_.final_subsets += r.num_subsets;
    prof_.final_subset_entries += r.num_members;
    prof_.final_entries += r.num_final_members;
    prof_.final_nonempty_contributions += r.num_nonempty_intersections;
    prof_.final_max_entries = std::max(prof_.final_max_entries, r.num_final_members_for_max);
    prof_.final_intersection_ms += r.intersection_ms;
    prof_.final_union_ms += r.union_ms;
    if (!r.weight.is_empty()) dwa_.set_final_weight(r.dwa_state, std::move(r.weight));
  }
  prof_.final_weights_ms = start.elapsed_ms();
}

void SubsetConstruction::emit_profile_lines() const {
  // Final groups and shapes: the entries of every subset whose NWA state is
  // final, grouped by the identity of that final weight.
  std::uint64_t entries = 0, groups = 0, reused = 0, max_groups = 0, max_per_group = 0;
  std::uint64_t path_ranges = 0, state_ranges = 0, max_path_ranges = 0, max_state_ranges = 0;
  base::FxHashSet<std::pair<std::uintptr_t, std::uintptr_t>> pairs;
  base::FxHashSet<std::uintptr_t> paths;
  base::FxHashSet<std::uintptr_t> finals;
  std::vector<std::uintptr_t> ids;
  for (const StoredKey& key : keys_) {
    ids.clear();
    for (const SubsetEntry& e : key.entries) {
      const std::optional<Weight>& f = states_[e.state].final_weight;
      if (!f.has_value()) continue;
      ids.push_back(f->identity());
      pairs.emplace(e.residual.identity(), f->identity());
      paths.insert(e.residual.identity());
      finals.insert(f->identity());
      path_ranges += e.residual.num_entries();
      state_ranges += f->num_entries();
      max_path_ranges = std::max<std::uint64_t>(max_path_ranges, e.residual.num_entries());
      max_state_ranges = std::max<std::uint64_t>(max_state_ranges, f->num_entries());
    }
    if (ids.empty()) continue;
    std::sort(ids.begin(), ids.end());
    std::uint64_t distinct = 0;
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < ids.size();) {
      std::size_t j = i;
      while (j < ids.size() && ids[j] == ids[i]) ++j;
      ++distinct;
      largest = std::max<std::uint64_t>(largest, j - i);
      i = j;
    }
    entries += ids.size();
    groups += distinct;
    if (largest >= 2) ++reused;
    max_groups = std::max(max_groups, distinct);
    max_per_group = std::max(max_per_group, largest);
  }

  base::DiagLine groups_line(base::DiagTag::kProfile, "determinize_final_groups");
  groups_line.kv("entries", entries)
      .kv("groups", groups)
      .kv("saved_intersections", entries > groups ? entries - groups : 0)
      .kv("subsets_with_reused_group", reused)
      .kv("max_groups_per_subset", max_groups)
      .kv("max_entries_per_group", max_per_group);
  groups_line.emit();

  base::DiagLine shape(base::DiagTag::kProfile, "determinize_final_shape");
  shape.kv("pairs", prof_.final_entries)
      .kv("unique_pairs", pairs.size())
      .kv("unique_path_weights", paths.size())
      .kv("unique_state_weights", finals.size())
      .kv("path_outer_ranges", path_ranges)
      .kv("state_outer_ranges", state_ranges)
      .kv("max_path_outer_ranges", max_path_ranges)
      .kv("max_state_outer_ranges", max_state_ranges);
  shape.emit();

  std::uint64_t max_weight_dim = 0;
  for (const DWAState& s : dwa_.states()) {
    if (s.final_weight.has_value()) {
      max_weight_dim = std::max<std::uint64_t>(max_weight_dim, s.final_weight->num_entries());
    }
  }
  const Profile& p = prof_;
  base::DiagLine line(base::DiagTag::kProfile, "determinize");
  line.kv("nwa_states", states_.size())
      .kv("dwa_states", dwa_.num_states())
      .kv("subset_map_entries", keys_.size())
      .kv("max_weight_dim", max_weight_dim)
      .kv("subset_entries", p.subset_entries)
      .kv("max_subset_entries", p.max_subset_entries)
      .kv("raw_transition_visits", p.raw_transition_visits)
      .kv("weight_grouped_transitions", grouped_)
      .kv_ms("weight_group_build_ms", p.weight_group_build_ms)
      .kv("weight_group_visits", p.weight_group_visits)
      .kv("labels", p.labels)
      .kv("target_contributions", p.target_contributions)
      .kv("single_contribution_labels", p.single_contribution_labels)
      .kv("single_contribution_no_epsilon_labels", p.single_contribution_no_epsilon_labels)
      .kv("direct_single_target_labels", p.direct_single_target_labels)
      .kv("direct_singleton_cache_hits", p.direct_singleton_cache_hits)
      .kv("direct_singleton_cache_misses", p.direct_singleton_cache_misses)
      .kv("direct_singleton_fast_path_groups", p.direct_singleton_fast_path_groups)
      .kv("direct_singleton_fast_path_labels", p.direct_singleton_fast_path_labels)
      .kv("multi_contribution_single_target_no_epsilon_labels",
          p.multi_contribution_single_target_no_epsilon_labels)
      .kv("multi_contribution_single_target_no_epsilon_contributions",
          p.multi_contribution_single_target_no_epsilon_contributions)
      .kv("direct_multi_target_labels", p.direct_multi_target_labels)
      .kv("multi_contribution_all_no_epsilon_labels", p.multi_contribution_all_no_epsilon_labels)
      .kv("multi_contribution_all_no_epsilon_contributions",
          p.multi_contribution_all_no_epsilon_contributions)
      .kv_ms("expand_ms", p.expand_ms)
      .kv_ms("combine_ms", p.combine_ms)
      .kv_ms("edge_union_ms", p.edge_union_ms)
      .kv_ms("closure_ms", p.closure_ms)
      .kv_ms("normalize_ms", p.normalize_ms)
      .kv_ms("canonicalize_ms", p.canonicalize_ms)
      .kv_ms("subset_lookup_ms", p.subset_lookup_ms)
      .kv_ms("direct_point_aggregate_ms", p.direct_point_aggregate_ms)
      .kv("direct_point_aggregate_labels", p.direct_point_aggregate_labels)
      .kv("direct_point_aggregate_contributions", p.direct_point_aggregate_contributions)
      .kv_ms("direct_general_aggregate_ms", p.direct_general_aggregate_ms)
      .kv("direct_general_single_dst_labels", p.direct_general_single_dst_labels)
      .kv("direct_general_single_dst_contributions", p.direct_general_single_dst_contributions)
      .kv_ms("final_weights_ms", p.final_weights_ms)
      .kv("final_subsets", p.final_subsets)
      .kv("final_subset_entries", p.final_subset_entries)
      .kv("final_entries", p.final_entries)
      .kv("final_nonempty_contributions", p.final_nonempty_contributions)
      .kv("final_max_entries", p.final_max_entries)
      .kv_ms("final_intersection_ms", p.final_intersection_ms)
      .kv_ms("final_union_ms", p.final_union_ms);
  line.emit();
}

// Builds the reference with the given mode and compares; an error of either
// step, or a witness, ends the entry.
base::Result<void> validate_against(const NWA& nwa, const DWA& result, bool grouped,
                                    bool normalize, std::uint64_t max_states,
                                    const char* difference_prefix, const char* profile_topic,
                                    bool profile) {
  DWA reference = QUORVEL_TRY(determinize(nwa, grouped, false, normalize, max_states));
  const EquivalenceWitness witness = QUORVEL_TRY(exact_weighted_dwa_equivalence(result, reference));
  if (witness.has_value()) {
    return base::InternalInvariantError(std::string(difference_prefix) +
                                        format_label_path(*witness));
  }
  if (profile) {
    base::DiagLine line(base::DiagTag::kProfile, profile_topic);
    line.kv("result", "equivalent");
    line.emit();
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries.

base::Result<DWA> determinize(const NWA& nwa, bool grouped, bool profile,
                              bool normalize_singletons, std::uint64_t max_states) {
  SubsetConstruction construction(nwa, grouped, profile, normalize_singletons,
                                  std::max<std::uint64_t>(max_states, 1));
  return construction.run();
}

base::Result<DWA> determinize(const NWA& nwa, bool grouped, bool profile,
                              bool normalize_singletons) {
  return determinize(nwa, grouped, profile, normalize_singletons, determinize_max_states());
}

base::Result<DWA> determinize_nwa(const NWA& nwa) {
  return determinize_nwa(nwa, determinize_max_states());
}

base::Result<DWA> determinize_nwa(const NWA& nwa, std::uint64_t max_states) {
  const bool profile = profile_determinize_enabled();
  const bool normalize = use_normalized_singletons(nwa.num_states());
  DWA result = QUORVEL_TRY(determinize(nwa, /*grouped=*/true, profile, normalize, max_states));

  if (normalize && sw::read_now::validate_determinize_normalize_singletons()) {
    QUORVEL_TRY_VOID(validate_against(nwa, result, /*grouped=*/true, /*normalize=*/false,
                                      max_states,
                                      "normalized-singleton determinization differs on labels ",
                                      "determinize_normalized_singleton_equivalence", profile));
  }
  if (sw::read_now::assert_grouped_determinize_equivalence()) {
    QUORVEL_TRY_VOID(validate_against(
        nwa, result, /*grouped=*/false, normalize, max_states,
        "grouped-weight determinization differs from the ordinary path on labels ",
        "determinize_grouped_weight_equivalence", profile));
  }
  return result;
}

// ---------------------------------------------------------------------------
// Depth-two construction.

namespace {

// A word of zero, one or two labels, ordered lexicographically by signed
// label, a word before every longer word that begins with it.
struct Word {
  std::uint8_t len = 0;
  Label labels[2] = {0, 0};

  friend bool operator<(const Word& a, const Word& b) {
    const std::uint8_t n = std::min(a.len, b.len);
    for (std::uint8_t i = 0; i < n; ++i) {
      if (a.labels[i] != b.labels[i]) return a.labels[i] < b.labels[i];
    }
    return a.len < b.len;
  }
  friend bool operator==(const Word& a, const Word& b) {
    return a.len == b.len && (a.len < 1 || a.labels[0] == b.labels[0]) &&
           (a.len < 2 || a.labels[1] == b.labels[1]);
  }
};

Word prepend(Label first, const Word& rest) {
  Word w;
  w.len = static_cast<std::uint8_t>(rest.len + 1);
  w.labels[0] = first;
  if (rest.len == 1) w.labels[1] = rest.labels[0];
  return w;
}

struct WordWeight {
  Word word;
  Weight weight;
};
using WordTable = std::vector<WordWeight>;  // ascending by word, no EMPTY weight

// Sorts `items` by word (stably) and replaces each run of one word by the
// union of its weights, dropping EMPTY unions.
WordTable collapse_word_weights(std::vector<WordWeight>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const WordWeight& a, const WordWeight& b) { return a.word < b.word; });
  WordTable out;
  std::size_t i = 0;
  while (i < items.size()) {
    std::size_t j = i + 1;
    while (j < items.size() && items[j].word == items[i].word) ++j;
    Weight u = weight::union_all(std::span<const WordWeight>(items.data() + i, j - i),
                                 &WordWeight::weight);
    if (!u.is_empty()) out.push_back(WordWeight{items[i].word, std::move(u)});
    i = j;
  }
  return out;
}

[[noreturn]] void depth2_target_outside() { base::fatal("depth-2 determinization target outside the NWA"); }

}  // namespace

base::Result<DWA> determinize_depth2(const NWA& nwa) {
  if (!nwa.is_acyclic()) return base::CompilationError(kDepth2CyclicMessage);
  const bool profile = profile_determinize_enabled();
  const base::Instant total_start = base::Instant::now();
  const std::span<const NWAState> states = nwa.states();
  const std::size_t n = states.size();

  // Topological order (Kahn) over epsilon and labelled moves; every state,
  // reachable or not, enters it.
  std::vector<std::uint32_t> in_degree(n, 0);
  for (const NWAState& s : states) {
    for (const NwaArc& e : s.epsilons) {
      if (e.target >= n) [[unlikely]] depth2_target_outside();
      ++in_degree[e.target];
    }
    for (const NwaMove& m : s.transitions.moves()) {
      if (m.target >= n) [[unlikely]] depth2_target_outside();
      ++in_degree[m.target];
    }
  }
  std::vector<StateId> order;
  order.reserve(n);
  for (StateId s = 0; s < n; ++s) {
    if (in_degree[s] == 0) order.push_back(s);
  }
  for (std::size_t head = 0; head < order.size(); ++head) {
    const NWAState& s = states[order[head]];
    for (const NwaArc& e : s.epsilons) {
      if (--in_degree[e.target] == 0) order.push_back(e.target);
    }
    for (const NwaMove& m : s.transitions.moves()) {
      if (--in_degree[m.target] == 0) order.push_back(m.target);
    }
  }

  // Word tables, in reverse topological order so that every target's table
  // is complete before its sources.
  const base::Instant dp_start = base::Instant::now();
  WeightOpCache cache;
  std::vector<WordTable> tables(n);
  std::vector<WordWeight> contributions;
  std::uint64_t num_contributions = 0;
  std::uint64_t max_state_words = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NWAState& s = states[*it];
    contributions.clear();
    if (s.final_weight.has_value()) contributions.push_back(WordWeight{Word{}, *s.final_weight});
    for (const NwaArc& e : s.epsilons) {
      for (const WordWeight& entry : tables[e.target]) {
        ++num_contributions;
        Weight r = weight::intersect(cache, e.weight, entry.weight);
        if (!r.is_empty()) contributions.push_back(WordWeight{entry.word, std::move(r)});
      }
    }
    for (const NwaMove& m : s.transitions.moves()) {
      for (const WordWeight& entry : tables[m.target]) {
        if (entry.word.len < 2) ++num_contributions;
        Weight r = weight::intersect(cache, m.weight, entry.weight);
        if (r.is_empty()) continue;  // a longer path whose weight vanishes passes silently
        if (entry.word.len >= 2) return base::CompilationError(kDepth2TooDeepMessage);
        contributions.push_back(WordWeight{prepend(m.label, entry.word), std::move(r)});
      }
    }
    tables[*it] = collapse_word_weights(contributions);
    max_state_words = std::max<std::uint64_t>(max_state_words, tables[*it].size());
  }
  const double dp_ms = dp_start.elapsed_ms();

  // The accepted table: the union of the start states' tables (a repeated
  // start state merges again, to the same effect).
  const base::Instant merge_start = base::Instant::now();
  std::vector<WordWeight> accepted_items;
  for (const StateId s : nwa.start_states_view()) {
    if (s >= n) [[unlikely]] base::fatal("depth-2 determinization start state outside the NWA");
    for (const WordWeight& entry : tables[s]) accepted_items.push_back(entry);
  }
  const WordTable accepted = collapse_word_weights(accepted_items);
  const double merge_ms = merge_start.elapsed_ms();

  // Build: state 0, one state per first label in label order, and one shared
  // accepting state for all two-label words.
  const base::Instant build_start = base::Instant::now();
  struct FirstLevel {
    Label label;
    Weight one_label;  // the weight of [label]
    std::vector<std::pair<Label, Weight>> second;  // ascending second label
  };
  Weight start_weight = Weight::empty();
  std::vector<FirstLevel> records;
  auto record_of = [&records](Label a) -> FirstLevel& {
    // `accepted` is in word order, so all words of one first label are
    // consecutive and the record, if any, is the last one.
    if (records.empty() || records.back().label != a) {
      records.push_back(FirstLevel{a, Weight::empty(), {}});
    }
    return records.back();
  };
  for (const WordWeight& entry : accepted) {
    switch (entry.word.len) {
      case 0:
        start_weight = weight::weight_union(start_weight, entry.weight);
        break;
      case 1: {
        FirstLevel& r = record_of(entry.word.labels[0]);
        r.one_label = weight::weight_union(r.one_label, entry.weight);
        break;
      }
      case 2: {
        FirstLevel& r = record_of(entry.word.labels[0]);
        if (!r.second.empty() && r.second.back().first == entry.word.labels[1]) {
          r.second.back().second = weight::weight_union(r.second.back().second, entry.weight);
        } else {
          r.second.emplace_back(entry.word.labels[1], entry.weight);
        }
        break;
      }
      default:
        base::fatal("depth-2 language contains an overlong word");
    }
  }

  DWA dwa;
  if (!start_weight.is_empty()) dwa.set_final_weight(0, start_weight);
  StateId shared_accepting = kNoState;
  std::vector<const Weight*> parts;
  for (FirstLevel& r : records) {
    parts.clear();
    parts.push_back(&r.one_label);
    for (const auto& [b, v] : r.second) parts.push_back(&v);
    Weight w = weight::union_all(parts, [](const Weight* p) { return p; });
    const StateId q = dwa.add_state();
    dwa.set_transition(0, r.label, q, std::move(w));
    if (!r.one_label.is_empty()) dwa.set_final_weight(q, r.one_label);
    if (r.second.empty()) continue;
    if (shared_accepting == kNoState) {
      shared_accepting = dwa.add_state();
      dwa.set_final_weight(shared_accepting, Weight::full());
    }
    for (auto& [b, v] : r.second) dwa.set_transition(q, b, shared_accepting, std::move(v));
  }

  if (profile) {
    base::DiagLine line(base::DiagTag::kProfile, "determinize_depth2");
    line.kv("nwa_states", n)
        .kv("dp_word_contributions", num_contributions)
        .kv("max_state_words", max_state_words)
        .kv("accepted_words", accepted.size())
        .kv("intersection_cache_entries", cache.sizes().intersections)
        .kv_ms("dp_ms", dp_ms)
        .kv_ms("start_merge_ms", merge_ms)
        .kv_ms("build_ms", build_start.elapsed_ms())
        .kv_ms("total_ms", total_start.elapsed_ms());
    line.emit();
  }
  return dwa;
}

// ---------------------------------------------------------------------------
// Post-minimization.

DWA dwa_minimized(const DWA& dwa) {
  // Ask before copying, so the copy carries the filled cache.
  const bool acyclic = dwa.is_acyclic();
  DWA copy = dwa.clone();
  if (copy.num_states() == 0 || !acyclic) return copy;
  return weighted_dwa_minimize(std::move(copy), /*largest_first=*/false,
                               /*path_conditioned=*/false);
}

}  // namespace quorvel::weighted_automata
