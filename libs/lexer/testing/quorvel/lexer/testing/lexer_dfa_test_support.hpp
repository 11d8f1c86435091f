// Test support for lexer DFA tests: a compact builder for small DFAs, a
// seeded random DFA generator, every short string over an alphabet, and slow
// reference simulations that read the states directly (no caches, no closure
// fast paths).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer::testing {

struct Edge {
  uint32_t from;
  uint8_t byte;
  uint32_t to;
};

struct Eps {
  uint32_t from;
  uint32_t to;
};

struct Accept {
  uint32_t state;
  uint32_t group;
};

// A DFA of n states and g groups with the given moves and accepting pairs;
// future sets are left all-clear.
inline LexerDfa make_dfa(uint32_t n, uint32_t g, std::initializer_list<Edge> edges,
                         std::initializer_list<Accept> accepts = {},
                         std::initializer_list<Eps> eps = {}) {
  LexerDfa dfa(n);
  dfa.set_num_groups(g);
  for (const Edge& e : edges) dfa.set_transition(e.from, e.byte, e.to);
  for (const Eps& e : eps) dfa.add_epsilon(e.from, e.to);
  for (const Accept& a : accepts) {
    BitSet fin = dfa.state(a.state).finalizers;
    fin.insert(a.group);
    dfa.set_state_groups(a.state, fin, BitSet(g));
  }
  return dfa;
}

struct RandomDfaShape {
  uint32_t num_states;
  uint32_t num_groups;
  uint32_t num_bytes;         // alphabet 'a' .. 'a' + num_bytes - 1
  double transition_density;  // chance that a (state, byte) has a move
  double accept_density;      // chance that a (state, group) accepts
  double epsilon_density;     // chance per state of one epsilon edge
  bool acyclic;               // moves only go to higher state ids
};

inline LexerDfa random_dfa(std::mt19937_64& rng, const RandomDfaShape& shape) {
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  const uint32_t n = shape.num_states;
  LexerDfa dfa(n);
  dfa.set_num_groups(shape.num_groups);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t b = 0; b < shape.num_bytes; ++b) {
      if (coin(rng) >= shape.transition_density) continue;
      uint32_t t;
      if (shape.acyclic) {
        if (s + 1 >= n) continue;
        t = s + 1 + static_cast<uint32_t>(rng() % (n - s - 1));
      } else {
        t = static_cast<uint32_t>(rng() % n);
      }
      dfa.set_transition(s, static_cast<uint8_t>('a' + b), t);
    }
    if (coin(rng) < shape.epsilon_density) dfa.add_epsilon(s, static_cast<uint32_t>(rng() % n));
    BitSet fin(shape.num_groups);
    BitSet fut(shape.num_groups);
    for (uint32_t g = 0; g < shape.num_groups; ++g) {
      if (coin(rng) < shape.accept_density) fin.insert(g);
      if (coin(rng) < 0.5) fut.insert(g);  // junk: derived data gets recomputed
    }
    dfa.set_state_groups(s, fin, fut);
  }
  return dfa;
}

// The DFA the single-expression compiler builds for `e`, shared. A compile
// error throws, which fails the calling test with the error's text.
inline std::shared_ptr<const LexerDfa> compiled_dfa(const Expr& e) {
  auto c = single_expr_path(e);
  if (!c.has_value()) throw std::runtime_error(c.error().message());
  return std::make_shared<const LexerDfa>(std::move(c->dfa));
}

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A random string over `alphabet`: a uniform length 0..max_len, then each
// byte uniform over the alphabet's letters (repeat a letter to weight it).
inline std::vector<uint8_t> random_bytes(std::mt19937_64& rng, std::string_view alphabet,
                                          size_t max_len) {
  std::vector<uint8_t> s(rng() % (max_len + 1));
  for (uint8_t& b : s) b = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
  return s;
}

// Every string over `alphabet` of length 0..max_len, shortest first, each
// length in alphabet order.
inline std::vector<std::vector<uint8_t>> all_strings(std::string_view alphabet, size_t max_len) {
  std::vector<std::vector<uint8_t>> out{{}};
  size_t begin = 0;
  for (size_t len = 1; len <= max_len; ++len) {
    const size_t end = out.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) {
        std::vector<uint8_t> s = out[i];
        s.push_back(static_cast<uint8_t>(c));
        out.push_back(std::move(s));
      }
    }
    begin = end;
  }
  return out;
}

// The state reached from `from` over byte moves only, or none when a byte
// has no move (or the DFA has no states).
inline std::optional<uint32_t> dfa_run(const LexerDfa& dfa, const std::vector<uint8_t>& in,
                                       uint32_t from = 0) {
  if (dfa.num_states() == 0) return std::nullopt;
  uint32_t s = from;
  for (uint8_t b : in) {
    auto t = dfa.state(s).transition(b);
    if (!t) return std::nullopt;
    s = *t;
  }
  return s;
}

// Whether the DFA, run from state 0 over byte moves only, ends in a state
// whose finalizer set holds `group`.
inline bool dfa_accepts(const LexerDfa& dfa, const std::vector<uint8_t>& in, uint32_t group = 0) {
  const auto s = dfa_run(dfa, in);
  return s && dfa.state(*s).finalizers.contains(group);
}

// Epsilon closure by plain graph search over the raw states.
inline std::set<uint32_t> slow_closure(const LexerDfa& dfa, std::set<uint32_t> set) {
  std::vector<uint32_t> stack(set.begin(), set.end());
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    for (uint32_t t : dfa.state(s).epsilons) {
      if (set.insert(t).second) stack.push_back(t);
    }
  }
  return set;
}

// The groups accepted after reading `in` from state 0, stepping the automaton
// as an NFA with epsilon edges followed (hub-shaped automata work too).
inline std::set<uint32_t> dfa_groups(const LexerDfa& dfa, const std::vector<uint8_t>& in) {
  if (dfa.num_states() == 0) return {};
  std::set<uint32_t> current = slow_closure(dfa, {0});
  for (uint8_t b : in) {
    std::set<uint32_t> next;
    for (uint32_t s : current) {
      if (auto t = dfa.state(s).transition(b)) next.insert(*t);
    }
    if (next.empty()) return {};
    current = slow_closure(dfa, next);
  }
  std::set<uint32_t> groups;
  for (uint32_t s : current) {
    for (uint64_t g : dfa.state(s).finalizers) groups.insert(static_cast<uint32_t>(g));
  }
  return groups;
}

// Forward search from `s` over byte moves only: does it meet a state that
// accepts `group` (any group when none is given)?
inline bool slow_reaches_accept(const LexerDfa& dfa, uint32_t s,
                                std::optional<uint32_t> group = std::nullopt) {
  std::vector<bool> seen(dfa.num_states(), false);
  std::vector<uint32_t> todo{s};
  seen[s] = true;
  while (!todo.empty()) {
    const uint32_t x = todo.back();
    todo.pop_back();
    const BitSet& fin = dfa.state(x).finalizers;
    if (group ? fin.contains(*group) : !fin.is_empty()) return true;
    for (const LexerTransition& t : dfa.state(x).transitions) {
      if (!seen[t.target]) {
        seen[t.target] = true;
        todo.push_back(t.target);
      }
    }
  }
  return false;
}

// Strict futures by definition: groups accepted by some state reachable
// through a path with at least one byte move, epsilon edges anywhere.
inline std::vector<std::set<uint32_t>> slow_strict_futures(const LexerDfa& dfa) {
  const uint32_t n = dfa.num_states();
  std::vector<std::set<uint32_t>> out(n);
  for (uint32_t s = 0; s < n; ++s) {
    // States reachable after at least one byte: start from byte successors
    // of the closure of s, then close under bytes and epsilons.
    std::set<uint32_t> seen;
    std::vector<uint32_t> stack;
    for (uint32_t m : slow_closure(dfa, {s})) {
      for (const LexerTransition& tr : dfa.state(m).transitions) {
        if (seen.insert(tr.target).second) stack.push_back(tr.target);
      }
    }
    while (!stack.empty()) {
      const uint32_t x = stack.back();
      stack.pop_back();
      for (uint64_t g : dfa.state(x).finalizers) out[s].insert(static_cast<uint32_t>(g));
      for (const LexerTransition& tr : dfa.state(x).transitions) {
        if (seen.insert(tr.target).second) stack.push_back(tr.target);
      }
      for (uint32_t t : dfa.state(x).epsilons) {
        if (seen.insert(t).second) stack.push_back(t);
      }
    }
  }
  return out;
}

inline std::set<uint32_t> members(const BitSet& set) {
  std::set<uint32_t> out;
  for (uint64_t g : set) out.insert(static_cast<uint32_t>(g));
  return out;
}

// What an epsilon-free DFA reports along an input: per prefix length, the
// accepted groups and future groups of the state reached, or a dead marker.
struct Observation {
  bool dead = false;
  std::set<uint32_t> accepted;
  std::set<uint32_t> future;
  friend bool operator==(const Observation&, const Observation&) = default;
};

inline std::vector<Observation> observe(const LexerDfa& dfa, const std::vector<uint8_t>& input) {
  std::vector<Observation> out;
  if (dfa.num_states() == 0) return out;
  uint32_t s = 0;
  bool dead = false;
  for (size_t i = 0; i <= input.size(); ++i) {
    Observation o;
    o.dead = dead;
    if (!dead) {
      o.accepted = members(dfa.state(s).finalizers);
      o.future = members(dfa.state(s).possible_future_group_ids);
    }
    out.push_back(o);
    if (i == input.size() || dead) continue;
    std::optional<uint32_t> next;
    for (const LexerTransition& tr : dfa.state(s).transitions) {
      if (tr.byte == input[i]) next = tr.target;
    }
    if (next) {
      s = *next;
    } else {
      dead = true;
    }
  }
  return out;
}

// Moore's fixed point: states are equivalent when their finalizers match
// and, for every byte, both lack a move or both move to equivalent states.
inline std::vector<uint32_t> slow_classes(const LexerDfa& dfa) {
  const uint32_t n = dfa.num_states();
  std::vector<uint32_t> cls(n);
  {
    std::map<std::vector<uint64_t>, uint32_t> ids;
    for (uint32_t s = 0; s < n; ++s) {
      const auto w = dfa.state(s).finalizers.words();
      cls[s] = ids.try_emplace({w.begin(), w.end()}, static_cast<uint32_t>(ids.size())).first->second;
    }
  }
  while (true) {
    std::map<std::vector<int64_t>, uint32_t> ids;
    std::vector<uint32_t> next(n);
    for (uint32_t s = 0; s < n; ++s) {
      std::vector<int64_t> key{cls[s]};
      for (int b = 0; b < 256; ++b) {
        const auto t = dfa.transition(s, static_cast<uint8_t>(b));
        key.push_back(t ? static_cast<int64_t>(cls[*t]) : -1);
      }
      next[s] = ids.try_emplace(key, static_cast<uint32_t>(ids.size())).first->second;
    }
    if (next == cls) return cls;
    cls = next;
  }
}

}  // namespace quorvel::lexer::testing
