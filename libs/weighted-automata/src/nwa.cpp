// NWA: flat per-state move lists, renumbering copies for unions, and the two
// cached figures.
#include "quorvel/weighted_automata/nwa.hpp"

#include <algorithm>
#include <limits>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"

namespace quorvel::weighted_automata {

using weight::Weight;

// ---------------------------------------------------------------------------
// NwaTransitions

void NwaTransitions::add(Label label, StateId target, Weight weight) {
  // Insert after every move whose label is not above `label`: the new move
  // ends its label's run, which keeps each run in insertion order.
  if (moves_.empty() || moves_.back().label <= label) {
    moves_.push_back(NwaMove{label, target, std::move(weight)});
    return;
  }
  auto it = std::upper_bound(moves_.begin(), moves_.end(), label,
                             [](Label l, const NwaMove& m) { return l < m.label; });
  moves_.insert(it, NwaMove{label, target, std::move(weight)});
}

std::span<const NwaMove> NwaTransitions::find(Label label) const {
  const auto first = std::lower_bound(moves_.begin(), moves_.end(), label,
                                      [](const NwaMove& m, Label l) { return m.label < l; });
  const auto last = std::upper_bound(first, moves_.end(), label,
                                     [](Label l, const NwaMove& m) { return l < m.label; });
  return std::span<const NwaMove>(moves_.data() + (first - moves_.begin()),
                                  static_cast<std::size_t>(last - first));
}

std::size_t NwaTransitions::num_labels() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < moves_.size(); ++i) {
    if (i == 0 || moves_[i].label != moves_[i - 1].label) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// NWAState

namespace {

void append_arc(std::string& out, StateId target, const Weight& weight) {
  out += std::to_string(target);
  out += ' ';
  out += weight.debug_string();
}

}  // namespace

std::string NWAState::debug_string() const {
  std::string out = "NWAState final=";
  out += final_weight.has_value() ? final_weight->debug_string() : "-";
  out += " transitions={";
  bool first_group = true;
  for (const NwaLabelGroup group : transitions.groups()) {
    if (!first_group) out += "; ";
    first_group = false;
    out += std::to_string(group.label);
    out += ": [";
    for (std::size_t i = 0; i < group.moves.size(); ++i) {
      if (i > 0) out += ", ";
      append_arc(out, group.moves[i].target, group.moves[i].weight);
    }
    out += ']';
  }
  out += "} epsilons=[";
  for (std::size_t i = 0; i < epsilons.size(); ++i) {
    if (i > 0) out += ", ";
    append_arc(out, epsilons[i].target, epsilons[i].weight);
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------
// NWA

NWA NWA::from_parts(NwaParts parts) {
  if (parts.states.size() > std::numeric_limits<StateId>::max()) [[unlikely]] {
    base::fatal("NWA state count exceeds u32");
  }
  NWA nwa;
  nwa.states_ = std::move(parts.states);
  nwa.start_states_ = std::move(parts.start_states);
  return nwa;
}

NWA NWA::from_dwa(const DWA& dwa) {
  NWA nwa;
  nwa.states_.resize(dwa.num_states());
  for (std::size_t s = 0; s < dwa.num_states(); ++s) {
    const DWAState& source = dwa.states()[s];
    NWAState& target = nwa.states_[s];
    target.final_weight = source.final_weight;
    DwaRowIter iter(source.transitions);
    target.transitions.moves_.reserve(iter.remaining());
    // Rows come in ascending label order with one move per label, so every
    // move is an append.
    for (const DwaRowStep step : iter) {
      target.transitions.moves_.push_back(NwaMove{step.label, step.target, *step.weight});
    }
  }
  nwa.start_states_ = {dwa.start_state()};
  return nwa;
}

NWA NWA::clone() const {
  NWA copy;
  copy.states_ = states_;
  copy.start_states_ = start_states_;
  copy.transition_count_cache_ = transition_count_cache_;
  copy.acyclic_cache_ = acyclic_cache_;
  return copy;
}

const NWAState& NWA::state(StateId id) const {
  if (id >= states_.size()) [[unlikely]] base::fatal("NWA state index out of range");
  return states_[id];
}

std::uint64_t NWA::transition_count() const {
  return transition_count_cache_.get_or_init([this] {
    std::uint64_t total = 0;
    for (const NWAState& state : states_) {
      total += state.transitions.num_moves() + state.epsilons.size();
    }
    return total;
  });
}

bool NWA::is_acyclic() const {
  return acyclic_cache_.get_or_init([this] {
    // Kahn's method over every state; start states play no part, so cycles
    // among unreachable states count.
    const std::size_t n = states_.size();
    std::vector<std::uint32_t> in_degree(n, 0);
    for (const NWAState& state : states_) {
      for (const NwaMove& move : state.transitions.moves()) {
        if (move.target < n) ++in_degree[move.target];
      }
      for (const NwaArc& arc : state.epsilons) {
        if (arc.target < n) ++in_degree[arc.target];
      }
    }
    // Each state enters the queue at most once: a vector with a read cursor.
    std::vector<StateId> queue;
    queue.reserve(n);
    for (std::size_t s = 0; s < n; ++s) {
      if (in_degree[s] == 0) queue.push_back(static_cast<StateId>(s));
    }
    auto visit = [&](StateId target) {
      if (target < n && --in_degree[target] == 0) queue.push_back(target);
    };
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const NWAState& state = states_[queue[head]];
      for (const NwaMove& move : state.transitions.moves()) visit(move.target);
      for (const NwaArc& arc : state.epsilons) visit(arc.target);
    }
    return queue.size() == n;
  });
}

std::string NWA::debug_string() const {
  std::string out = "NWA start_states=[";
  for (std::size_t i = 0; i < start_states_.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(start_states_[i]);
  }
  out += "] states=" + std::to_string(states_.size());
  for (std::size_t s = 0; s < states_.size(); ++s) {
    out += "\n  ";
    out += std::to_string(s);
    out += ": ";
    out += states_[s].debug_string();
  }
  return out;
}

StateId NWA::add_state() {
  if (states_.size() >= std::numeric_limits<StateId>::max()) [[unlikely]] {
    base::fatal("NWA state count exceeds u32");
  }
  states_.emplace_back();
  return static_cast<StateId>(states_.size() - 1);
}

void NWA::add_transition(StateId state, Label label, StateId target, Weight weight) {
  reset_caches();
  if (state >= states_.size()) return;  // `weight` is released on return
  states_[state].transitions.add(label, target, std::move(weight));
}

void NWA::add_epsilon(StateId state, StateId target, Weight weight) {
  reset_caches();
  if (state >= states_.size()) return;
  states_[state].epsilons.push_back(NwaArc{target, std::move(weight)});
}

void NWA::set_final_weight(StateId state, Weight weight) {
  if (state >= states_.size()) return;
  states_[state].final_weight = std::move(weight);
}

std::vector<StateId> NWA::extend_states(const NWA& other) {
  reset_caches();
  // `other` is read while states_ grows, so a union with itself works on a
  // copy.
  if (&other == this) return extend_states(other.clone());
  const std::size_t before = states_.size();
  if (other.states_.size() > std::numeric_limits<StateId>::max() - before) [[unlikely]] {
    base::fatal("NWA state count exceeds u32");
  }
  const auto offset = static_cast<StateId>(before);
  states_.reserve(before + other.states_.size());
  for (const NWAState& source : other.states_) {
    NWAState copy = source;
    for (NwaMove& move : copy.transitions.moves_) move.target += offset;
    for (NwaArc& arc : copy.epsilons) arc.target += offset;
    states_.push_back(std::move(copy));
  }
  std::vector<StateId> starts;
  starts.reserve(other.start_states_.size());
  for (const StateId s : other.start_states_) starts.push_back(s + offset);
  return starts;
}

std::vector<StateId> NWA::append_union(const NWA& other, std::vector<StateId> start_states) {
  std::vector<StateId> shifted = extend_states(other);
  start_states.insert(start_states.end(), shifted.begin(), shifted.end());
  return start_states;
}

NwaParts NWA::into_parts() && {
  reset_caches();
  return NwaParts{std::move(states_), std::move(start_states_)};
}

}  // namespace quorvel::weighted_automata
