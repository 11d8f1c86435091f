// ExprNFA building, equality and hashing, and the route to its minimal DFA.
//
// Determinization is a subset construction that, unlike the acyclic one of
// finite_automata (determinize_u32_nfa), accepts cycles: expression automata
// loop (repeated object members, FA bodies with back edges). DFA states are
// numbered in breadth-first order of discovery, labels ascending per state,
// so equal automata give identical DFAs in every run.
//
// Scratch layout of the general path:
//   - epsilon closures: computed once per NFA state on first use, sorted;
//   - unions of closures: deduplicated with per-state epoch marks (a fresh
//     epoch per union, marks cleared when the 32-bit counter wraps);
//   - label gathering: a dense bucket table indexed by label when every label
//     is in [0, 4095] (touched flags plus the touched list, sorted before
//     use), an ordered map otherwise; both give the same DFA;
//   - subset -> DFA id: a hash map over the sorted state lists, the lists
//     themselves kept per DFA id for the FIFO queue.
#include "quorvel/grammar/expr_nfa.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/finite_automata/dfa_minimize.hpp"
#include "expr_nfa_internal.hpp"

namespace quorvel::grammar {

using finite_automata::DFA;
using finite_automata::Label;
using finite_automata::NFA;
using finite_automata::NFAState;
using finite_automata::StateId;

// ---------------------------------------------------------------------------
// Building.

ExprNFA ExprNFA::create() {
  ExprNFA out;
  out.nfa = NFA::create();
  out.symbol_index.emplace();
  return out;
}

std::int32_t ExprNFA::intern_symbol(GrammarExpr expr) {
  if (!symbol_index) {
    // A stored form being extended: rebuild the index from the table.
    symbol_index.emplace();
    symbol_index->reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      symbol_index->emplace(symbols[i], static_cast<std::int32_t>(i));
    }
  }
  if (const auto it = symbol_index->find(expr); it != symbol_index->end()) return it->second;
  if (symbols.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    base::fatal("ExprNFA symbol table exceeded i32 labels");
  }
  const auto id = static_cast<std::int32_t>(symbols.size());
  symbols.push_back(expr);
  symbol_index->emplace(std::move(expr), id);
  return id;
}

std::int32_t ExprNFA::add_transition(StateId from, GrammarExpr expr, StateId to) {
  const std::int32_t id = intern_symbol(std::move(expr));
  nfa.add_transition(from, static_cast<Label>(id), to);
  return id;
}

void ExprNFA::add_label_transition(StateId from, std::uint32_t label, StateId to) {
  nfa.add_transition(from, static_cast<Label>(label), to);
}

ExprNFA ExprNFA::finish() && {
  ExprNFA out;
  out.nfa = std::move(nfa);
  out.symbols = std::move(symbols);
  return out;
}

std::pair<NFA, std::vector<GrammarExpr>> ExprNFA::into_nfa_and_symbols() && {
  symbol_index.reset();
  return {std::move(nfa), std::move(symbols)};
}

ExprNFA ExprNFA::with_state_names(std::vector<std::string> names) && {
  state_names = std::move(names);
  return std::move(*this);
}

// ---------------------------------------------------------------------------
// Equality and hashing.

bool operator==(const ExprNFA& a, const ExprNFA& b) {
  return a.nfa == b.nfa && a.symbols == b.symbols;
}

void ExprNFA::hash(base::FxHasher& h) const {
  h.add(nfa.states.size());
  for (const NFAState& s : nfa.states) {
    h.add(s.is_accepting ? 1 : 0);
    h.add(s.transitions.size());
    for (const auto& t : s.transitions) {
      fx_hash_append(h, t.label);
      h.add(t.target);
    }
    h.add(s.epsilons.size());
    for (const StateId e : s.epsilons) h.add(e);
  }
  h.add(nfa.start_states.size());
  for (const StateId s : nfa.start_states) h.add(s);
  h.add(symbols.size());
  for (const GrammarExpr& symbol : symbols) symbol.hash(h);
}

// ---------------------------------------------------------------------------
// Determinization.

namespace {

// Labels up to this value are gathered in a dense table.
constexpr Label kDenseLabelLimit = 4095;
// State sets up to this size are sorted by insertion.
constexpr std::size_t kInsertionSortLimit = 20;

void sort_states(std::vector<StateId>& set) {
  if (set.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < set.size(); ++i) {
      const StateId v = set[i];
      std::size_t j = i;
      while (j > 0 && set[j - 1] > v) {
        set[j] = set[j - 1];
        --j;
      }
      set[j] = v;
    }
  } else {
    std::sort(set.begin(), set.end());
  }
}

// An automaton with one start state, no epsilon moves and at most one target
// per (state, label): determinization is a renumbering.
bool is_plainly_deterministic(const NFA& nfa) {
  if (nfa.start_states.size() != 1 || nfa.start_states[0] >= nfa.num_states()) return false;
  for (const NFAState& s : nfa.states) {
    if (!s.epsilons.empty()) return false;
    for (std::size_t i = 1; i < s.transitions.size(); ++i) {
      if (s.transitions[i].label == s.transitions[i - 1].label) return false;
    }
  }
  return true;
}

DFA determinize_deterministic(const NFA& nfa) {
  const StateId n = nfa.num_states();
  std::vector<StateId> dfa_id(n, finite_automata::kNoState);
  DFA dfa = DFA::create();
  std::deque<StateId> queue;
  dfa_id[nfa.start_states[0]] = 0;
  queue.push_back(nfa.start_states[0]);
  while (!queue.empty()) {
    const StateId s = queue.front();
    queue.pop_front();
    const StateId id = dfa_id[s];
    if (id == finite_automata::kNoState) base::fatal("queued deterministic state has a DFA id");
    const NFAState& state = nfa.states[s];
    if (state.is_accepting) dfa.states[id].is_accepting = true;
    for (const auto& t : state.transitions) {
      if (t.target >= n) continue;
      if (dfa_id[t.target] == finite_automata::kNoState) {
        dfa_id[t.target] = dfa.add_state();
        queue.push_back(t.target);
      }
      dfa.set_transition(id, t.label, dfa_id[t.target]);
    }
  }
  return dfa;
}

class SubsetBuilder {
 public:
  explicit SubsetBuilder(const NFA& nfa)
      : nfa_(nfa),
        n_(nfa.num_states()),
        closures_(n_),
        closure_ready_(n_, 0),
        union_mark_(n_, 0),
        walk_mark_(n_, 0) {
    dense_ = true;
    Label max_label = -1;
    for (const NFAState& s : nfa.states) {
      for (const auto& t : s.transitions) {
        if (t.label < 0 || t.label > kDenseLabelLimit) dense_ = false;
        max_label = std::max(max_label, t.label);
      }
    }
    if (dense_ && max_label >= 0) {
      buckets_.resize(static_cast<std::size_t>(max_label) + 1);
      touched_flag_.assign(static_cast<std::size_t>(max_label) + 1, 0);
    }
  }

  // Forces the map-based label gathering (tests compare both).
  void force_map_gathering() { dense_ = false; }

  DFA run() {
    DFA dfa = DFA::create();
    std::vector<StateId> start = union_of_closures(nfa_.start_states);
    sets_.push_back(start);
    index_.emplace(std::move(start), 0);
    std::deque<StateId> queue{0};
    std::vector<StateId> targets;
    while (!queue.empty()) {
      const StateId id = queue.front();
      queue.pop_front();
      // Copy: sets_ grows below.
      const std::vector<StateId> members = sets_[id];
      for (const StateId m : members) {
        if (nfa_.states[m].is_accepting) {
          dfa.states[id].is_accepting = true;
          break;
        }
      }
      gather(members);
      for_each_label([&](Label label, const std::vector<StateId>& raw_targets) {
        std::vector<StateId> set = union_of_closures(raw_targets);
        if (set.empty()) return;
        StateId target;
        if (const auto it = index_.find(set); it != index_.end()) {
          target = it->second;
        } else {
          target = dfa.add_state();
          sets_.push_back(set);
          index_.emplace(std::move(set), target);
          queue.push_back(target);
        }
        dfa.set_transition(id, label, target);
      });
    }
    return dfa;
  }

 private:
  // The epsilon closure of `s` (valid), sorted; cached.
  const std::vector<StateId>& closure(StateId s) {
    if (closure_ready_[s]) return closures_[s];
    const std::uint32_t epoch = next_epoch(walk_epoch_, walk_mark_);
    std::vector<StateId> out;
    out.push_back(s);
    walk_mark_[s] = epoch;
    for (std::size_t head = 0; head < out.size(); ++head) {
      for (const StateId t : nfa_.states[out[head]].epsilons) {
        // Epsilon targets outside the automaton are ignored, like labelled
        // ones.
        if (t >= n_ || walk_mark_[t] == epoch) continue;
        walk_mark_[t] = epoch;
        out.push_back(t);
      }
    }
    sort_states(out);
    closures_[s] = std::move(out);
    closure_ready_[s] = 1;
    return closures_[s];
  }

  static std::uint32_t next_epoch(std::uint32_t& epoch, std::vector<std::uint32_t>& marks) {
    if (epoch == std::numeric_limits<std::uint32_t>::max()) {
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 0;
    }
    return ++epoch;
  }

  // The sorted union of the closures of `states`; invalid ids contribute
  // nothing.
  std::vector<StateId> union_of_closures(const std::vector<StateId>& states) {
    std::vector<StateId> out;
    const std::uint32_t epoch = next_epoch(union_epoch_, union_mark_);
    for (const StateId s : states) {
      if (s >= n_) continue;
      for (const StateId c : closure(s)) {
        if (union_mark_[c] == epoch) continue;
        union_mark_[c] = epoch;
        out.push_back(c);
      }
    }
    sort_states(out);
    return out;
  }

  // Collects, per label, the concatenated target lists of the members.
  void gather(const std::vector<StateId>& members) {
    if (dense_) {
      for (const Label l : touched_) {
        buckets_[static_cast<std::size_t>(l)].clear();
        touched_flag_[static_cast<std::size_t>(l)] = 0;
      }
      touched_.clear();
      for (const StateId m : members) {
        for (const auto& t : nfa_.states[m].transitions) {
          const auto l = static_cast<std::size_t>(t.label);
          if (!touched_flag_[l]) {
            touched_flag_[l] = 1;
            touched_.push_back(t.label);
          }
          buckets_[l].push_back(t.target);
        }
      }
      std::sort(touched_.begin(), touched_.end());
    } else {
      by_label_.clear();
      for (const StateId m : members) {
        for (const auto& t : nfa_.states[m].transitions) by_label_[t.label].push_back(t.target);
      }
    }
  }

  template <typename F>
  void for_each_label(F&& f) {
    if (dense_) {
      for (const Label l : touched_) f(l, buckets_[static_cast<std::size_t>(l)]);
    } else {
      for (const auto& [l, targets] : by_label_) f(l, targets);
    }
  }

  const NFA& nfa_;
  const StateId n_;
  std::vector<std::vector<StateId>> closures_;
  std::vector<std::uint8_t> closure_ready_;
  std::vector<std::uint32_t> union_mark_;
  std::uint32_t union_epoch_ = 0;
  std::vector<std::uint32_t> walk_mark_;
  std::uint32_t walk_epoch_ = 0;

  bool dense_ = true;
  std::vector<std::vector<StateId>> buckets_;
  std::vector<std::uint8_t> touched_flag_;
  std::vector<Label> touched_;
  std::map<Label, std::vector<StateId>> by_label_;

  std::vector<std::vector<StateId>> sets_;
  base::FxHashMap<std::vector<StateId>, StateId> index_;
};

}  // namespace

DFA ExprNFA::determinize() const {
  if (nfa.states.empty() || nfa.start_states.empty()) return DFA::create();
  if (is_plainly_deterministic(nfa)) return determinize_deterministic(nfa);
  return SubsetBuilder(nfa).run();
}

namespace internal {

// The general path with the map-based label gathering forced; tests compare
// it with the dense table.
DFA determinize_with_label_map(const ExprNFA& automaton) {
  if (automaton.nfa.states.empty() || automaton.nfa.start_states.empty()) return DFA::create();
  SubsetBuilder builder(automaton.nfa);
  builder.force_map_gathering();
  return builder.run();
}

// The general path even for a deterministic automaton.
DFA determinize_general(const ExprNFA& automaton) {
  if (automaton.nfa.states.empty() || automaton.nfa.start_states.empty()) return DFA::create();
  return SubsetBuilder(automaton.nfa).run();
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Minimal DFA.

DFA expr_nfa_detmin(const ExprNFA& automaton) {
  if (automaton.minimized && automaton.dfa && automaton.dfa->is_acyclic()) {
    return automaton.dfa->trim_in_post_order();
  }
  constexpr std::size_t kProfileMinStates = 1024;
  const bool timing = automaton.nfa.states.size() >= kProfileMinStates &&
                      base::switches::read_now::profile_compile();
  const base::Instant start = base::Instant::now();
  DFA determinized = automaton.determinize();
  const base::Instant determinized_at = base::Instant::now();
  DFA result;
  if (determinized.is_acyclic()) {
    result = automaton.minimized ? determinized.trim_in_post_order()
                                 : finite_automata::minimize_acyclic_u32_dfa(determinized);
  } else {
    result = finite_automata::minimize_cyclic_u32_dfa(determinized);
  }
  if (timing) {
    const base::Instant end = base::Instant::now();
    base::DiagLine(base::DiagTag::kProfile, "expr_nfa_detmin")
        .kv("nfa_states", static_cast<std::uint64_t>(automaton.nfa.states.size()))
        .kv("pre_states", static_cast<std::uint64_t>(determinized.states.size()))
        .kv("pre_transitions", determinized.num_transitions())
        .kv("post_states", static_cast<std::uint64_t>(result.states.size()))
        .kv("post_transitions", result.num_transitions())
        .kv_ms("determinize_ms", base::elapsed_ms(start, determinized_at))
        .kv_ms("minimize_ms", base::elapsed_ms(determinized_at, end))
        .kv_ms("total_ms", base::elapsed_ms(start, end))
        .emit();
  }
  return result;
}

ExprNFA ExprNFA::determinize_minimize() && {
  DFA minimal = expr_nfa_detmin(*this);
  ExprNFA out;
  for (std::size_t i = 0; i < minimal.states.size(); ++i) out.nfa.add_state();
  out.nfa.start_states.push_back(minimal.start_state);
  for (std::size_t i = 0; i < minimal.states.size(); ++i) {
    const auto& state = minimal.states[i];
    NFAState& target = out.nfa.states[i];
    target.is_accepting = state.is_accepting;
    target.transitions.reserve(state.transitions.size());
    for (const auto& t : state.transitions) target.transitions.push_back({t.label, t.target});
  }
  out.symbols = std::move(symbols);
  out.dfa = std::move(minimal);
  out.minimized = true;
  return out;
}

}  // namespace quorvel::grammar
