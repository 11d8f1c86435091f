// DWA: rows with copy on write, the two cached figures, row sharing, path
// weights and statistics.
#include "quorvel/weighted_automata/dwa.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/weight_intersection.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"

namespace quorvel::weighted_automata {

using weight::Weight;

// ---------------------------------------------------------------------------
// DwaRow

DwaRow DwaRow::shared(std::shared_ptr<DwaRowMap> map) {
  if (map == nullptr) [[unlikely]] base::fatal("shared DWA row without a map");
  DwaRow row;
  row.storage_ = std::move(map);
  return row;
}

DwaRow DwaRow::packed(std::shared_ptr<const PackedDwaTransitionRow> packed_row) {
  if (packed_row == nullptr) [[unlikely]] base::fatal("packed DWA row without a descriptor");
  DwaRow row;
  row.storage_ = std::move(packed_row);
  return row;
}

std::size_t DwaRow::size() const {
  switch (form()) {
    case Form::kOwned:
      return std::get<0>(storage_).size();
    case Form::kShared:
      return std::get<1>(storage_)->size();
    case Form::kPacked:
      return std::get<2>(storage_)->size();
  }
  std::unreachable();
}

const DwaRowMap& DwaRow::map() const {
  switch (form()) {
    case Form::kOwned:
      return std::get<0>(storage_);
    case Form::kShared:
      return *std::get<1>(storage_);
    case Form::kPacked:
      return std::get<2>(storage_)->materialized();
  }
  std::unreachable();
}

DwaRowMap& DwaRow::make_owned() {
  switch (form()) {
    case Form::kOwned:
      break;
    case Form::kShared: {
      std::shared_ptr<DwaRowMap> map = std::move(std::get<1>(storage_));
      // A count of 1 cannot rise under us: only a holder can copy the
      // pointer, and we are the only holder while we have exclusive access
      // to this row.
      if (map.use_count() == 1) {
        storage_ = std::move(*map);
      } else {
        storage_ = DwaRowMap(*map);
      }
      break;
    }
    case Form::kPacked: {
      const std::shared_ptr<const PackedDwaTransitionRow> packed = std::move(std::get<2>(storage_));
      storage_ = DwaRowMap(packed->materialized());
      break;
    }
  }
  return std::get<0>(storage_);
}

bool DwaRow::equals(const DwaRow& other) const {
  if (form() == Form::kPacked && other.form() == Form::kPacked &&
      std::get<2>(storage_) == std::get<2>(other.storage_)) {
    return true;
  }
  return map().equals(other.map());
}

const DwaRowMap* DwaRow::shared_map() const {
  return form() == Form::kShared ? std::get<1>(storage_).get() : nullptr;
}

const PackedDwaTransitionRow* DwaRow::packed_row() const {
  return form() == Form::kPacked ? std::get<2>(storage_).get() : nullptr;
}

std::uintptr_t DwaRow::storage_identity() const {
  switch (form()) {
    case Form::kOwned:
      return 0;
    case Form::kShared:
      return reinterpret_cast<std::uintptr_t>(std::get<1>(storage_).get());
    case Form::kPacked:
      return reinterpret_cast<std::uintptr_t>(std::get<2>(storage_).get());
  }
  std::unreachable();
}

std::uint64_t DwaRow::content_fingerprint_of(const DwaRow& row) {
  DwaRowIter iter(row);
  base::FxHasher h;
  h.add(iter.remaining());
  for (const DwaRowStep step : iter) {
    h.add(label_bits(step.label));
    h.add(step.target);
    h.add(step.weight->identity());
  }
  return h.finish();
}

std::vector<std::uint64_t> DwaRow::content_fingerprint(std::span<const DWAState> states) {
  std::vector<std::uint64_t> out;
  out.reserve(states.size());
  for (const DWAState& state : states) out.push_back(content_fingerprint_of(state.transitions));
  return out;
}

std::vector<std::uint64_t> DwaRow::pooling_fingerprint(std::span<const DWAState> states) {
  std::vector<std::uint64_t> out;
  out.reserve(states.size());
  for (const DWAState& state : states) {
    const std::uintptr_t identity = state.transitions.storage_identity();
    out.push_back(identity == 0 ? content_fingerprint_of(state.transitions)
                                : base::FxHasher().add(identity).finish());
  }
  return out;
}

std::string DwaRow::debug_string() const {
  std::string out;
  switch (form()) {
    case Form::kOwned:
      out = "owned";
      break;
    case Form::kShared:
      out = "shared";
      break;
    case Form::kPacked:
      out = "packed";
      break;
  }
  out += '{';
  bool first = true;
  for (const DwaRowStep step : DwaRowIter(*this)) {
    if (!first) out += "; ";
    first = false;
    out += std::to_string(step.label);
    out += "->";
    out += std::to_string(step.target);
    out += ' ';
    out += step.weight->debug_string();
  }
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------
// DWAState

bool DWAState::equals(const DWAState& other) const {
  if (!transitions.equals(other.transitions)) return false;
  if (final_weight.has_value() != other.final_weight.has_value()) return false;
  return !final_weight.has_value() || final_weight->equals(*other.final_weight);
}

// ---------------------------------------------------------------------------
// DWA

namespace {

[[noreturn]] void state_out_of_range() { base::fatal("DWA state index out of range"); }

}  // namespace

DWA::DWA() { states_.emplace_back(); }

DWA DWA::from_parts(std::vector<DWAState> states, StateId start_state,
                    bool shared_transition_rows) {
  if (states.size() > std::numeric_limits<StateId>::max()) [[unlikely]] {
    base::fatal("DWA state count exceeds u32");
  }
  DWA dwa;
  dwa.states_ = std::move(states);
  dwa.start_state_ = start_state;
  dwa.shared_transition_rows_ = shared_transition_rows;
  return dwa;
}

base::Result<DWA> DWA::from_parts_checked(std::vector<DWAState> states, StateId start_state,
                                          bool shared_transition_rows) {
  if (states.size() > std::numeric_limits<StateId>::max()) {
    return base::SerializationError("DWA state count exceeds u32");
  }
  const std::size_t n = states.size();
  if (n > 0 && start_state >= n) {
    return base::SerializationError("DWA start state outside the automaton");
  }
  for (const DWAState& state : states) {
    for (const DwaRowStep step : DwaRowIter(state.transitions)) {
      if (step.target >= n) {
        return base::SerializationError("DWA transition target outside the automaton");
      }
    }
  }
  return from_parts(std::move(states), start_state, shared_transition_rows);
}

DWA DWA::clone() const {
  DWA copy = from_parts(states_, start_state_, shared_transition_rows_);
  copy.transition_count_cache_ = transition_count_cache_;
  copy.acyclic_cache_ = acyclic_cache_;
  return copy;
}

const DWAState& DWA::state(StateId id) const {
  if (id >= states_.size()) [[unlikely]] state_out_of_range();
  return states_[id];
}

std::uint64_t DWA::transition_count() const {
  return transition_count_cache_.get_or_init([this] {
    std::uint64_t total = 0;
    for (const DWAState& state : states_) total += state.transitions.size();
    return total;
  });
}

bool DWA::is_acyclic() const {
  return acyclic_cache_.get_or_init([this] {
    // Kahn's method over every state. Rows are walked with DwaRowIter, so a
    // Packed row is read from its lists rather than decoded.
    const std::size_t n = states_.size();
    std::vector<std::uint32_t> in_degree(n, 0);
    for (const DWAState& state : states_) {
      for (const DwaRowStep step : DwaRowIter(state.transitions)) {
        if (step.target < n) ++in_degree[step.target];
      }
    }
    // The queue never holds a state twice, so a vector of n ids with a read
    // cursor is the whole FIFO.
    std::vector<StateId> queue;
    queue.reserve(n);
    for (std::size_t s = 0; s < n; ++s) {
      if (in_degree[s] == 0) queue.push_back(static_cast<StateId>(s));
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      for (const DwaRowStep step : DwaRowIter(states_[queue[head]].transitions)) {
        if (step.target < n && --in_degree[step.target] == 0) queue.push_back(step.target);
      }
    }
    return queue.size() == n;
  });
}

Weight DWA::path_weight(std::span<const Label> labels) const {
  Weight running = Weight::full();
  StateId current = start_state_;
  for (const Label label : labels) {
    if (current >= states_.size()) [[unlikely]] {
      base::fatal("DWA path walk reached a state outside the automaton");
    }
    const DwaTransition* t = states_[current].transitions.map().find(label);
    if (t == nullptr) return Weight::empty();
    running = weight::intersect(running, t->weight);
    current = t->target;
  }
  if (current >= states_.size() || !states_[current].final_weight.has_value()) {
    return Weight::empty();
  }
  return weight::intersect(running, *states_[current].final_weight);
}

DistinctWeightCounts DWA::collect_distinct_weights() const {
  DistinctWeightCounts counts;
  counts.num_states = states_.size();
  counts.num_transitions = transition_count();
  // Identity sets: the order of these tables never reaches the figures.
  base::FxHashSet<std::uintptr_t> weights_seen;
  base::FxHashSet<std::uintptr_t> token_sets_seen;
  auto count_weight = [&](const Weight& w) {
    if (!weights_seen.insert(w.identity()).second) return;
    counts.weight_storage += w.num_entries();
    for (const weight::WeightEntry& entry : w.entries()) {
      if (token_sets_seen.insert(entry.tokens.identity()).second) {
        counts.weight_storage += entry.tokens.num_ranges();
      }
    }
  };
  std::vector<StateId> targets;  // scratch, reused for every row
  for (const DWAState& state : states_) {
    targets.clear();
    for (const DwaRowStep step : DwaRowIter(state.transitions)) {
      targets.push_back(step.target);
      count_weight(*step.weight);
    }
    std::sort(targets.begin(), targets.end());
    counts.num_distinct_targets +=
        static_cast<std::uint64_t>(std::unique(targets.begin(), targets.end()) - targets.begin());
    if (state.final_weight.has_value()) count_weight(*state.final_weight);
  }
  return counts;
}

std::string DWA::debug_string() const {
  std::string out = "DWA states=" + std::to_string(states_.size()) + "\n";
  for (std::size_t s = 0; s < states_.size(); ++s) {
    out += "  ";
    out += std::to_string(s);
    out += ": ";
    out += states_[s].transitions.debug_string();
    out += " final=";
    out += states_[s].final_weight.has_value() ? states_[s].final_weight->debug_string() : "-";
    out += '\n';
  }
  out += "start_state=" + std::to_string(start_state_);
  out += shared_transition_rows_ ? " shared_transition_rows=true" : " shared_transition_rows=false";
  out += " transition_count_cache=";
  const std::uint64_t* count = transition_count_cache_.get();
  out += count != nullptr ? std::to_string(*count) : "unset";
  out += " acyclic_cache=";
  const bool* acyclic = acyclic_cache_.get();
  out += acyclic == nullptr ? "unset" : (*acyclic ? "true" : "false");
  return out;
}

StateId DWA::add_state() {
  if (states_.size() >= std::numeric_limits<StateId>::max()) [[unlikely]] {
    base::fatal("DWA state count exceeds u32");
  }
  states_.emplace_back();
  return static_cast<StateId>(states_.size() - 1);
}

void DWA::set_transition(StateId state, Label label, StateId target, Weight weight) {
  transition_count_cache_.reset();
  acyclic_cache_.reset();
  if (state >= states_.size()) return;  // `weight` is released on return
  states_[state].transitions.make_owned().set(label, target, std::move(weight));
}

void DWA::set_final_weight(StateId state, Weight weight) {
  if (state >= states_.size()) return;
  states_[state].final_weight = std::move(weight);
}

DwaRowMap& DWA::mutable_row(StateId state) {
  if (state >= states_.size()) [[unlikely]] state_out_of_range();
  transition_count_cache_.reset();
  acyclic_cache_.reset();
  return states_[state].transitions.make_owned();
}

namespace {

// Below this many states hashing on the calling thread is cheaper than
// spreading it over the pool.
constexpr std::size_t kParallelShareHashMinStates = 4096;
// Cap on the table's initial reservation: huge automata have far fewer
// distinct rows than states, and the table grows when it must.
constexpr std::size_t kShareTableMaxReserve = 32768;

}  // namespace

DWA DWA::share_transition_rows(DWA dwa) {
  const std::size_t n = dwa.states_.size();
  if (dwa.shared_transition_rows_ || n <= 1) return dwa;

  // Only Owned rows take part, so only they are hashed; the values are the
  // content fingerprints, whichever thread computes them.
  std::vector<std::uint64_t> hashes(n, 0);
  auto hash_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      const DwaRow& row = dwa.states_[s].transitions;
      if (row.form() == DwaRow::Form::kOwned) hashes[s] = DwaRow::content_fingerprint_of(row);
    }
  };
  if (n >= kParallelShareHashMinStates && tbb::this_task_arena::max_concurrency() >= 2) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& r) { hash_range(r.begin(), r.end()); });
  } else {
    hash_range(0, n);
  }

  // hash -> shared maps with that hash, in creation order. Lookup only: the
  // states are visited in index order, so the result does not depend on the
  // table's iteration order.
  base::FxHashMap<std::uint64_t, std::vector<std::shared_ptr<DwaRowMap>>> table;
  table.reserve(std::min(n, kShareTableMaxReserve));
  for (std::size_t s = 0; s < n; ++s) {
    DwaRow& row = dwa.states_[s].transitions;
    if (row.form() != DwaRow::Form::kOwned) continue;
    std::vector<std::shared_ptr<DwaRowMap>>& candidates = table[hashes[s]];
    const DwaRowMap& map = row.map();
    std::shared_ptr<DwaRowMap> match;
    for (const std::shared_ptr<DwaRowMap>& candidate : candidates) {
      if (candidate->equals(map)) {
        match = candidate;
        break;
      }
    }
    if (match == nullptr) {
      match = std::make_shared<DwaRowMap>(std::move(row.make_owned()));
      candidates.push_back(match);
    }
    row = DwaRow::shared(std::move(match));
  }
  dwa.shared_transition_rows_ = true;
  return dwa;
}

}  // namespace quorvel::weighted_automata
