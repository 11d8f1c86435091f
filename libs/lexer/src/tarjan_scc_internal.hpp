// Iterative Tarjan strongly-connected-component search shared by the lexer's
// graph analyses. Explicit stacks, so long chains of states cannot exhaust
// the call stack. Roots are visited in ascending state order and successors
// in list order; components are numbered from 0 in order of completion, so
// a component's successors (outside it) always have smaller ids.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer::internal {

// Successor lists in compressed-row form: the successors of state s are
// targets[offsets[s] .. offsets[s + 1]).
struct Csr {
  std::vector<uint32_t> offsets;  // n + 1 entries
  std::vector<uint32_t> targets;

  uint32_t size() const { return static_cast<uint32_t>(offsets.size()) - 1; }
  std::span<const uint32_t> row(uint32_t s) const {
    return std::span<const uint32_t>(targets).subspan(offsets[s], offsets[s + 1] - offsets[s]);
  }
};

struct SccResult {
  std::vector<uint32_t> component_of;  // per state
  uint32_t num_components = 0;
};

inline SccResult tarjan_scc(const Csr& graph) {
  constexpr uint32_t kUnvisited = std::numeric_limits<uint32_t>::max();
  const uint32_t n = graph.size();
  std::vector<uint32_t> index(n, kUnvisited);
  std::vector<uint32_t> low(n, kUnvisited);
  std::vector<char> on_stack(n, 0);
  SccResult result;
  result.component_of.assign(n, kUnvisited);
  std::vector<uint32_t> component_stack;
  std::vector<std::pair<uint32_t, uint32_t>> frames;  // (state, next successor position)
  uint32_t next_index = 0;

  const auto visit = [&](uint32_t v) {
    index[v] = low[v] = next_index++;
    component_stack.push_back(v);
    on_stack[v] = 1;
    frames.emplace_back(v, 0);
  };

  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    visit(root);
    while (!frames.empty()) {
      auto& [v, pos] = frames.back();
      const std::span<const uint32_t> succ = graph.row(v);
      if (pos < succ.size()) {
        const uint32_t w = succ[pos++];
        if (w >= n) base::fatal("lexer automaton target out of range");
        if (index[w] == kUnvisited) {
          visit(w);
        } else if (on_stack[w] && index[w] < low[v]) {
          low[v] = index[w];
        }
        continue;
      }
      const uint32_t done = v;
      frames.pop_back();
      if (low[done] == index[done]) {
        const uint32_t id = result.num_components++;
        while (true) {
          if (component_stack.empty()) base::fatal("epsilon SCC stack underflow");
          const uint32_t x = component_stack.back();
          component_stack.pop_back();
          on_stack[x] = 0;
          result.component_of[x] = id;
          if (x == done) break;
        }
      }
      if (!frames.empty()) {
        const uint32_t parent = frames.back().first;
        if (low[done] < low[parent]) low[parent] = low[done];
      }
    }
  }
  return result;
}

// Walks the condensation backwards: for every edge from component p to a
// successor component c it calls on_edge(p, c), and it does so only after
// every successor of c has been handed to c the same way, so a value that
// on_edge folds from c into p is final when it is read. `successors` lists
// each component's successor components (duplicates allowed, no self-edges).
template <typename OnEdge>
void fold_into_predecessors(std::vector<std::vector<uint32_t>> successors, OnEdge&& on_edge) {
  const uint32_t k = static_cast<uint32_t>(successors.size());
  std::vector<std::vector<uint32_t>> predecessors(k);
  std::vector<uint32_t> pending(k, 0);
  for (uint32_t c = 0; c < k; ++c) {
    std::vector<uint32_t>& succ = successors[c];
    std::sort(succ.begin(), succ.end());
    succ.erase(std::unique(succ.begin(), succ.end()), succ.end());
    pending[c] = static_cast<uint32_t>(succ.size());
    for (uint32_t d : succ) predecessors[d].push_back(c);
  }
  std::deque<uint32_t> queue;
  for (uint32_t c = 0; c < k; ++c) {
    if (pending[c] == 0) queue.push_back(c);
  }
  while (!queue.empty()) {
    const uint32_t c = queue.front();
    queue.pop_front();
    for (uint32_t p : predecessors[c]) {
      on_edge(p, c);
      if (--pending[p] == 0) queue.push_back(p);
    }
  }
}

}  // namespace quorvel::lexer::internal
