// Strict future groups of a lexer DFA: for each state, the groups accepted
// somewhere after at least one more byte (epsilon edges allowed anywhere on
// the path). A state's own groups count only when such a path comes back to
// an accepting state, e.g. through a cycle.
//
// Three branches, chosen from the cached statistics:
//   - with epsilon edges: closure-based successor sets, then a Gauss-Seidel
//     fixed point (epsilon DFAs are small hub-and-component shapes);
//   - epsilon-free with one group: a backward breadth-first liveness pass;
//   - epsilon-free otherwise: Tarjan condensation, then one bottom-up pass
//     over component edges, O(states + transitions) set unions.
#include <algorithm>
#include <deque>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "tarjan_scc_internal.hpp"

namespace quorvel::lexer {

namespace {

// Sorted, duplicate-free byte targets of every state.
internal::Csr distinct_targets(std::span<const LexerDfaState> states) {
  internal::Csr g;
  g.offsets.reserve(states.size() + 1);
  g.offsets.push_back(0);
  std::vector<uint32_t> row;
  for (const LexerDfaState& state : states) {
    row.clear();
    for (const LexerTransition& tr : state.transitions) row.push_back(tr.target);
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    g.targets.insert(g.targets.end(), row.begin(), row.end());
    g.offsets.push_back(static_cast<uint32_t>(g.targets.size()));
  }
  return g;
}

}  // namespace

void LexerDfa::recompute_future_groups() {
  const uint32_t n = num_states();
  if (n == 0) return;
  const LexerDfaStats stats = statistics();
  const uint32_t g = num_groups();
  fingerprint_cache_.reset();

  if (stats.epsilon_count != 0) {
    std::vector<BitSet> base_sets(n, BitSet(g));
    std::vector<std::vector<uint32_t>> successors(n);
    for (uint32_t s = 0; s < n; ++s) {
      const uint32_t start[1] = {s};
      for (uint32_t m : epsilon_closure(start)) {
        for (const LexerTransition& tr : states_[m].transitions) {
          if (tr.target >= n) base::fatal("lexer DFA transition target out of range");
          const uint32_t target[1] = {tr.target};
          for (uint32_t x : epsilon_closure(target)) {
            std::vector<uint32_t>& succ = successors[s];
            if (std::find(succ.begin(), succ.end(), x) == succ.end()) succ.push_back(x);
            base_sets[s].union_with(states_[x].finalizers);
          }
        }
      }
      std::sort(successors[s].begin(), successors[s].end());
    }
    std::vector<BitSet> future = base_sets;
    bool changed = true;
    while (changed) {
      changed = false;
      for (uint32_t s = 0; s < n; ++s) {
        BitSet next = base_sets[s];
        for (uint32_t x : successors[s]) next.union_with(future[x]);
        if (!(next == future[s])) {
          future[s] = std::move(next);
          changed = true;
        }
      }
    }
    for (uint32_t s = 0; s < n; ++s) states_[s].possible_future_group_ids = std::move(future[s]);
    return;
  }

  if (g == 1) {
    // Predecessors by counting: a source appears once per transition.
    std::vector<uint32_t> offsets(static_cast<size_t>(n) + 1, 0);
    for (const LexerDfaState& state : states_) {
      for (const LexerTransition& tr : state.transitions) {
        if (tr.target >= n) base::fatal("lexer DFA transition target out of range");
        ++offsets[tr.target + 1];
      }
    }
    for (uint32_t t = 0; t < n; ++t) offsets[t + 1] += offsets[t];
    std::vector<uint32_t> preds(offsets[n]);
    std::vector<uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (uint32_t s = 0; s < n; ++s) {
      for (const LexerTransition& tr : states_[s].transitions) preds[cursor[tr.target]++] = s;
    }
    // live: some accepting state is reachable through zero or more bytes.
    std::vector<char> live(n, 0);
    std::deque<uint32_t> queue;
    for (uint32_t s = 0; s < n; ++s) {
      if (!states_[s].finalizers.is_empty()) {
        live[s] = 1;
        queue.push_back(s);
      }
    }
    while (!queue.empty()) {
      const uint32_t u = queue.front();
      queue.pop_front();
      for (uint32_t i = offsets[u]; i < offsets[u + 1]; ++i) {
        const uint32_t p = preds[i];
        if (!live[p]) {
          live[p] = 1;
          queue.push_back(p);
        }
      }
    }
    for (LexerDfaState& state : states_) {
      BitSet future(1);
      for (const LexerTransition& tr : state.transitions) {
        if (live[tr.target]) {
          future.insert(0);
          break;
        }
      }
      state.possible_future_group_ids = std::move(future);
    }
    return;
  }

  const internal::Csr succ = distinct_targets(states_);
  const internal::SccResult scc = internal::tarjan_scc(succ);
  const uint32_t k = scc.num_components;
  std::vector<uint32_t> member_count(k, 0);
  std::vector<BitSet> own(k, BitSet(g));
  std::vector<char> self_loop(k, 0);
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t c = scc.component_of[s];
    ++member_count[c];
    own[c].union_with(states_[s].finalizers);
    for (uint32_t t : succ.row(s)) {
      if (t == s) self_loop[c] = 1;
    }
  }
  std::vector<BitSet> strict(k);
  for (uint32_t c = 0; c < k; ++c) {
    strict[c] = (member_count[c] > 1 || self_loop[c]) ? own[c] : BitSet(g);
  }
  // Component successor lists: distinct other components, ascending.
  std::vector<std::vector<uint32_t>> comp_succ(k);
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t c = scc.component_of[s];
    for (uint32_t t : succ.row(s)) {
      const uint32_t d = scc.component_of[t];
      if (d != c) comp_succ[c].push_back(d);
    }
  }
  internal::fold_into_predecessors(std::move(comp_succ), [&](uint32_t p, uint32_t c) {
    strict[p].union_with(own[c]);
    strict[p].union_with(strict[c]);
  });
  for (uint32_t s = 0; s < n; ++s) {
    states_[s].possible_future_group_ids = strict[scc.component_of[s]];
  }
}

}  // namespace quorvel::lexer
