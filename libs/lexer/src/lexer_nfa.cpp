// Epsilon-cycle collapse and inclusive future groups of a lexer NFA.
//
// Both run Tarjan's search (tarjan_scc_internal.hpp): the collapse on the
// epsilon edges only, the future analysis on all edges. The future sets are
// then propagated once over the condensation, sinks first, so every
// component edge is touched once instead of iterating to a fixed point.
#include "quorvel/lexer/lexer_nfa.hpp"

#include <algorithm>
#include <deque>

#include "quorvel/base/fatal_error.hpp"
#include "tarjan_scc_internal.hpp"

namespace quorvel::lexer {

void LexerNfaState::add_group(uint32_t g) {
  const auto it = std::lower_bound(groups.begin(), groups.end(), g);
  if (it == groups.end() || *it != g) groups.insert(it, g);
}

uint32_t LexerNfa::num_groups() const {
  uint32_t n = 0;
  for (const LexerNfaState& s : states) {
    for (uint32_t g : s.groups) n = std::max(n, g + 1);
  }
  return n;
}

void compute_epsilon_sccs(LexerNfa& nfa) {
  const auto n = static_cast<uint32_t>(nfa.states.size());
  if (n < 2) return;
  internal::Csr eps;
  eps.offsets.reserve(n + 1);
  eps.offsets.push_back(0);
  for (const LexerNfaState& s : nfa.states) {
    eps.targets.insert(eps.targets.end(), s.epsilons.begin(), s.epsilons.end());
    eps.offsets.push_back(static_cast<uint32_t>(eps.targets.size()));
  }
  const internal::SccResult scc = internal::tarjan_scc(eps);
  if (scc.num_components == n) return;
  if (nfa.start >= n) base::fatal("lexer NFA start state out of range");

  std::vector<LexerNfaState> merged = LexerNfa::with_states(scc.num_components);
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t c = scc.component_of[s];
    LexerNfaState& into = merged[c];
    for (uint32_t g : nfa.states[s].groups) into.add_group(g);
    for (const LexerNfaTransition& tr : nfa.states[s].transitions) {
      if (tr.target >= n) base::fatal("lexer NFA transition target out of range");
      into.transitions.push_back({tr.label, scc.component_of[tr.target]});
    }
    for (uint32_t t : nfa.states[s].epsilons) {
      if (scc.component_of[t] != c) into.epsilons.push_back(scc.component_of[t]);
    }
  }
  for (LexerNfaState& s : merged) {
    std::sort(s.epsilons.begin(), s.epsilons.end());
    s.epsilons.erase(std::unique(s.epsilons.begin(), s.epsilons.end()), s.epsilons.end());
  }
  nfa.states = std::move(merged);
  nfa.start = scc.component_of[nfa.start];
}

std::vector<base::BitSet> nfa_future_groups(const LexerNfa& nfa, uint32_t g) {
  const auto n = static_cast<uint32_t>(nfa.states.size());
  if (n == 0) return {};
  if (g == 0) return std::vector<base::BitSet>(n);
  const auto check = [n](uint32_t t) {
    if (t >= n) base::fatal("lexer NFA target out of range");
    return t;
  };

  if (g == 1) {
    std::vector<std::vector<uint32_t>> preds(n);
    for (uint32_t s = 0; s < n; ++s) {
      for (uint32_t t : nfa.states[s].epsilons) preds[check(t)].push_back(s);
      for (const LexerNfaTransition& tr : nfa.states[s].transitions) {
        preds[check(tr.target)].push_back(s);
      }
    }
    std::vector<char> marked(n, 0);
    std::deque<uint32_t> queue;
    for (uint32_t s = 0; s < n; ++s) {
      if (!nfa.states[s].groups.empty()) {
        marked[s] = 1;
        queue.push_back(s);
      }
    }
    while (!queue.empty()) {
      const uint32_t u = queue.front();
      queue.pop_front();
      for (uint32_t p : preds[u]) {
        if (!marked[p]) {
          marked[p] = 1;
          queue.push_back(p);
        }
      }
    }
    std::vector<base::BitSet> out(n, base::BitSet(1));
    for (uint32_t s = 0; s < n; ++s) {
      if (marked[s]) out[s].insert(0);
    }
    return out;
  }

  internal::Csr succ;
  succ.offsets.reserve(n + 1);
  succ.offsets.push_back(0);
  std::vector<uint32_t> row;
  for (const LexerNfaState& s : nfa.states) {
    row.assign(s.epsilons.begin(), s.epsilons.end());
    for (const LexerNfaTransition& tr : s.transitions) row.push_back(tr.target);
    for (uint32_t t : row) check(t);
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    succ.targets.insert(succ.targets.end(), row.begin(), row.end());
    succ.offsets.push_back(static_cast<uint32_t>(succ.targets.size()));
  }
  const internal::SccResult scc = internal::tarjan_scc(succ);
  const uint32_t k = scc.num_components;
  std::vector<base::BitSet> sets(k, base::BitSet(g));
  std::vector<std::vector<uint32_t>> comp_succ(k);
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t c = scc.component_of[s];
    for (uint32_t grp : nfa.states[s].groups) sets[c].insert(grp);
    for (uint32_t t : succ.row(s)) {
      if (scc.component_of[t] != c) comp_succ[c].push_back(scc.component_of[t]);
    }
  }
  internal::fold_into_predecessors(std::move(comp_succ),
                                   [&](uint32_t p, uint32_t c) { sets[p].union_with(sets[c]); });
  std::vector<base::BitSet> out;
  out.reserve(n);
  for (uint32_t s = 0; s < n; ++s) out.push_back(sets[scc.component_of[s]]);
  return out;
}

}  // namespace quorvel::lexer
