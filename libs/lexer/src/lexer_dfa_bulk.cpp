// Bulk constructors, the epsilon closure table and the group passes of
// LexerDfa.
#include "quorvel/lexer/lexer_dfa_bulk.hpp"

#include <algorithm>
#include <deque>
#include <numeric>

#include "oneapi/tbb/task_arena.h"
#include "quorvel/base/fatal_error.hpp"
#include "parallel_internal.hpp"

namespace quorvel::lexer {
namespace {

// Below this many states a task split costs more than building the states.
constexpr size_t kParallelBuildMinStates = 16384;

// Runs body(i) for every i below n; over the pool for large n when it has
// more than one thread. Each index writes only its own slot, so both orders
// give the same result.
template <typename Body>
void for_each_state(size_t n, const Body& body) {
  for_each_index(n, n >= kParallelBuildMinStates && tbb::this_task_arena::max_concurrency() > 1,
                 body);
}

// Entries i and i + 1 of `offsets` delimit a range of `values`.
std::span<const uint32_t> offset_range(std::span<const uint32_t> offsets,
                                       std::span<const uint32_t> values, size_t i) {
  if (i + 1 >= offsets.size()) base::fatal("compact state list offset index out of range");
  const uint32_t start = offsets[i];
  const uint32_t end = offsets[i + 1];
  if (start > end || end > values.size()) base::fatal("compact state list range out of bounds");
  return values.subspan(start, end - start);
}

BitSet one_bit(bool on) {
  BitSet set(1);
  if (on) set.insert(0);
  return set;
}

}  // namespace

LexerDfa LexerDfa::from_compact_state_lists(
    std::vector<U8Set> group_id_to_u8set, std::span<const uint32_t> finalizer_offsets,
    std::span<const uint32_t> finalizer_ids, std::span<const uint32_t> future_offsets,
    std::span<const uint32_t> future_ids, std::span<const uint32_t> epsilon_offsets,
    std::span<const uint32_t> epsilon_targets) {
  const size_t n = epsilon_offsets.empty() ? 0 : epsilon_offsets.size() - 1;
  const uint64_t g = group_id_to_u8set.size();
  std::vector<LexerDfaState> states(n);
  for_each_state(n, [&](size_t i) {
    LexerDfaState& s = states[i];
    s.finalizers = BitSet::from_indices(g, offset_range(finalizer_offsets, finalizer_ids, i));
    s.possible_future_group_ids =
        BitSet::from_indices(g, offset_range(future_offsets, future_ids, i));
    const std::span<const uint32_t> eps = offset_range(epsilon_offsets, epsilon_targets, i);
    s.epsilons.assign(eps.begin(), eps.end());
  });
  return from_states(std::move(states), std::move(group_id_to_u8set));
}

LexerDfa LexerDfa::from_group_flags(std::span<const uint8_t> accept_flags,
                                    std::span<const uint8_t> future_flags,
                                    const U8Set& group_set) {
  if (accept_flags.size() != future_flags.size()) {
    base::fatal("assertion failed: accept and future flag lists have equal length");
  }
  std::vector<LexerDfaState> states(accept_flags.size());
  for_each_state(states.size(), [&](size_t i) {
    states[i].finalizers = one_bit(accept_flags[i] != 0);
    states[i].possible_future_group_ids = one_bit(future_flags[i] != 0);
  });
  return from_states(std::move(states), {group_set});
}

std::optional<LexerDfa> LexerDfa::from_u16_rows(
    uint32_t num_states, std::span<const uint32_t> offsets, std::span<const uint8_t> bytes,
    std::span<const uint16_t> targets, std::span<const uint64_t> accept_rows,
    std::span<const uint64_t> future_rows, const U8Set& group_set) {
  const uint64_t n = num_states;
  if (offsets.empty() || n < 1 || n > 65535 || offsets.size() != n + 1 || offsets[0] != 0 ||
      bytes.size() != targets.size() || bytes.size() != offsets.back() ||
      accept_rows.size() != future_rows.size() || accept_rows.size() != (n + 63) / 64) {
    return std::nullopt;
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (offsets[i] > offsets[i + 1] || offsets[i + 1] > bytes.size()) return std::nullopt;
    for (uint32_t k = offsets[i]; k < offsets[i + 1]; ++k) {
      if (k > offsets[i] && bytes[k - 1] >= bytes[k]) return std::nullopt;
      if (targets[k] >= n) return std::nullopt;
    }
  }
  std::vector<LexerDfaState> states(n);
  for (uint64_t i = 0; i < n; ++i) {
    LexerDfaState& s = states[i];
    s.transitions.reserve(offsets[i + 1] - offsets[i]);
    for (uint32_t k = offsets[i]; k < offsets[i + 1]; ++k) {
      s.transitions.push_back({bytes[k], uint32_t{targets[k]}});
    }
    s.finalizers = one_bit((accept_rows[i / 64] >> (i % 64)) & 1);
    s.possible_future_group_ids = one_bit((future_rows[i / 64] >> (i % 64)) & 1);
  }
  return from_states(std::move(states), {group_set});
}

EpsilonClosureTable LexerDfa::epsilon_closure_table() const {
  const size_t n = states_.size();
  EpsilonClosureTable table;
  table.identity.resize(n);
  std::iota(table.identity.begin(), table.identity.end(), uint32_t{0});
  table.sparse.resize(n);

  // The common tokenizer shape: one hub whose targets have no epsilon edges.
  size_t first = n;
  for (size_t s = 0; s < n; ++s) {
    if (!states_[s].epsilons.empty()) {
      first = s;
      break;
    }
  }
  if (first == n) return table;
  bool single = true;
  for (uint32_t t : states_[first].epsilons) {
    if (t >= n || !states_[t].epsilons.empty()) single = false;
  }
  for (size_t s = first + 1; single && s < n; ++s) {
    if (!states_[s].epsilons.empty()) single = false;
  }
  if (single) {
    std::vector<uint32_t> list = states_[first].epsilons;
    list.push_back(static_cast<uint32_t>(first));
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    table.sparse[first] = std::move(list);
    return table;
  }

  // Kahn's order over the epsilon graph, FIFO from the in-count-0 states.
  std::vector<uint32_t> in_count(n, 0);
  for (const LexerDfaState& s : states_) {
    for (uint32_t t : s.epsilons) {
      if (t >= n) base::fatal("epsilon target out of range");
      ++in_count[t];
    }
  }
  std::vector<uint32_t> order;
  order.reserve(n);
  std::deque<uint32_t> queue;
  for (uint32_t s = 0; s < n; ++s) {
    if (in_count[s] == 0) queue.push_back(s);
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (uint32_t t : states_[s].epsilons) {
      if (--in_count[t] == 0) queue.push_back(t);
    }
  }
  if (order.size() != n) {
    table.form = EpsilonClosureTable::Form::kFull;
    table.identity.clear();
    table.sparse.clear();
    table.full.resize(n);
    for (uint32_t s = 0; s < n; ++s) {
      const uint32_t one[1] = {s};
      table.full[s] = epsilon_closure(one);
    }
    return table;
  }

  // Successors first, so every target's closure is final when read.
  std::vector<uint32_t> stamp(n, 0);
  uint32_t generation = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const uint32_t s = *it;
    if (states_[s].epsilons.empty()) continue;
    if (++generation == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      generation = 1;
    }
    std::vector<uint32_t> list{s};
    stamp[s] = generation;
    for (uint32_t t : states_[s].epsilons) {
      for (uint32_t m : table.closure(t)) {
        if (stamp[m] != generation) {
          stamp[m] = generation;
          list.push_back(m);
        }
      }
    }
    if (list.size() <= 20) {
      for (size_t i = 1; i < list.size(); ++i) {
        const uint32_t v = list[i];
        size_t j = i;
        for (; j > 0 && list[j - 1] > v; --j) list[j] = list[j - 1];
        list[j] = v;
      }
    } else {
      std::sort(list.begin(), list.end());
    }
    table.sparse[s] = std::move(list);
  }
  return table;
}

bool LexerDfa::apply_group_exclusions(const GroupRelation& exclusions) {
  bool changed = false;
  std::vector<uint32_t> marked;
  for (LexerDfaState& state : states_) {
    BitSet& fin = state.finalizers;
    if (fin.count_ones() < 2) continue;
    marked.clear();
    for (const auto& [loser, winners] : exclusions) {
      if (!fin.contains(loser)) continue;  // also false at or past the domain
      for (uint32_t w : winners) {
        if (fin.contains(w)) {
          marked.push_back(loser);
          break;
        }
      }
    }
    for (uint32_t l : marked) fin.remove(l);
    changed |= !marked.empty();
  }
  if (changed) reset_finalizer_caches();
  return changed;
}

bool LexerDfa::apply_group_intersections(const GroupRelation& intersections) {
  bool changed = false;
  std::vector<uint32_t> marked;
  for (LexerDfaState& state : states_) {
    BitSet& fin = state.finalizers;
    marked.clear();
    for (const auto& [holder, required] : intersections) {
      if (!fin.contains(holder)) continue;
      for (uint32_t m : required) {
        // contains() is false at or past the domain, which also marks.
        if (!fin.contains(m)) {
          marked.push_back(holder);
          break;
        }
      }
    }
    for (uint32_t h : marked) fin.remove(h);
    changed |= !marked.empty();
  }
  if (changed) reset_finalizer_caches();
  return changed;
}

}  // namespace quorvel::lexer
