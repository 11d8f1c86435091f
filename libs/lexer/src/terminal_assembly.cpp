// Tokenizer assembly behind a hub state and the small DFA operations around
// the compile entries. Kept apart from the entries so that assembling
// precompiled components does not pull in the compile plan.
#include "quorvel/lexer/terminal_compile.hpp"

#include <algorithm>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/product_walk.hpp"

namespace quorvel::lexer {

uint64_t ComponentSet::tokenizer_state_count() const {
  uint64_t total = 1;
  for (const TokenizerComponent& c : components) total += c.automaton.state_count();
  return total;
}

bool ComponentSet::needs_segment_assembly() const {
  return std::any_of(components.begin(), components.end(), [](const TokenizerComponent& c) {
    return c.automaton.needs_segment_assembly();
  });
}

Tokenizer assemble_tokenizer(ComponentSet set, uint32_t num_terminals,
                             std::shared_ptr<const std::vector<Expr>> exprs) {
  const uint64_t num_groups = set.num_groups;
  LexerDfa joined(1);
  joined.set_num_groups(static_cast<uint32_t>(num_groups));
  BitSet hub_future(static_cast<size_t>(num_groups));
  std::vector<CompressedTransitionSegment> segments;

  for (TokenizerComponent& component : set.components) {
    auto [dfa, segment] = std::move(component.automaton).materialize_compressed();
    if (dfa.num_states() == 0) base::fatal("tokenizer component has no start state");
    for (uint64_t g : dfa.state(0).possible_future_group_ids) {
      if (g >= component.group_map.size()) {
        base::fatal("tokenizer component start future group has no global group");
      }
      const uint64_t global = component.group_map[g];
      if (global < num_groups) hub_future.insert(static_cast<size_t>(global));
    }
    const uint32_t offset = joined.append_rebased(std::move(dfa), component.group_map);
    joined.add_epsilon(0, offset);
    if (segment) {
      segment->state_offset = offset;
      segments.push_back(*std::move(segment));
    }
    component.group_map = {};
    component.builder_dfa.reset();
    component.builder_states = {};
  }
  joined.set_future_groups(0, std::move(hub_future));
  return Tokenizer::from_dfa_with_segments(std::move(joined), num_terminals, std::move(exprs),
                                           std::move(segments));
}

JoinedPartitions join_partitioned_components(PartitionedComponents parts) {
  std::vector<PlainComponent> plain;
  plain.reserve(parts.components.components.size());
  for (TokenizerComponent& c : parts.components.components) {
    plain.push_back(PlainComponent{std::move(c.group_map), std::move(c.automaton).materialize_plain()});
  }
  LexerDfa joined = join_plain_components(std::move(plain), parts.components.num_groups);
  parts.expressions.clear();
  return JoinedPartitions{std::move(parts.base), std::move(joined)};
}

LexerDfa prepend_literal(std::span<const uint8_t> bytes, LexerDfa dfa) {
  if (bytes.empty()) return dfa;
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  const uint32_t groups = dfa.num_groups();
  std::vector<LexerDfaState> states;
  states.reserve(static_cast<size_t>(n) + dfa.num_states());
  for (uint32_t i = 0; i < n; ++i) {
    LexerDfaState s;
    s.finalizers = BitSet(groups);
    s.possible_future_group_ids = BitSet(groups);
    if (groups != 0) s.possible_future_group_ids.insert(0);
    s.transitions.push_back(LexerTransition{bytes[i], i + 1});
    states.push_back(std::move(s));
  }
  for (const LexerDfaState& src : dfa.states()) {
    LexerDfaState s;
    s.finalizers = src.finalizers;
    s.possible_future_group_ids = src.possible_future_group_ids;
    s.transitions.reserve(src.transitions.size());
    for (const LexerTransition& t : src.transitions) {
      s.transitions.push_back(LexerTransition{t.byte, t.target + n});
    }
    states.push_back(std::move(s));
  }
  return LexerDfa::from_states(std::move(states), std::vector<U8Set>(groups));
}

bool is_group0_live(const LexerDfa& dfa, uint32_t state) {
  if (state >= dfa.num_states()) base::fatal("lexer DFA state is out of range");
  const LexerDfaState& s = dfa.state(state);
  return s.finalizers.contains(0) || s.possible_future_group_ids.contains(0);
}

std::optional<std::vector<std::pair<bool, uint32_t>>> group0_longest_paths(const LexerDfa& dfa) {
  const uint32_t n = dfa.num_states();
  enum : uint8_t { kUnvisited, kOnPath, kDone };
  std::vector<uint8_t> mark(n, kUnvisited);
  std::vector<std::pair<bool, uint32_t>> value(n, {false, 0});
  // Iterative depth-first walk: (state, index of the next transition).
  std::vector<std::pair<uint32_t, size_t>> stack;
  for (uint32_t root = 0; root < n; ++root) {
    if (mark[root] != kUnvisited || !is_group0_live(dfa, root)) continue;
    stack.emplace_back(root, 0);
    mark[root] = kOnPath;
    while (!stack.empty()) {
      auto& [s, next] = stack.back();
      const LexerDfaState& st = dfa.state(s);
      bool descended = false;
      while (next < st.transitions.size()) {
        const uint32_t t = st.transitions[next].target;
        if (t >= n) base::fatal("lexer DFA transition target is out of range");
        if (!is_group0_live(dfa, t)) {
          ++next;
          continue;
        }
        if (mark[t] == kOnPath) return std::nullopt;  // a cycle through live states
        if (mark[t] == kUnvisited) {
          mark[t] = kOnPath;
          stack.emplace_back(t, 0);
          descended = true;
          break;
        }
        ++next;
      }
      if (descended) continue;
      // Every live successor is done: fold their values.
      bool found = st.finalizers.contains(0);
      uint32_t best = 0;
      for (const LexerTransition& tr : st.transitions) {
        if (!is_group0_live(dfa, tr.target)) continue;
        found = true;
        best = std::max(best, value[tr.target].second + 1);
      }
      if (!found) return std::nullopt;  // live, yet neither accepts nor continues
      value[s] = {true, best};
      mark[s] = kDone;
      stack.pop_back();
    }
  }
  return value;
}

}  // namespace quorvel::lexer
