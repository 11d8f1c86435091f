// Compressed state sets, their dense accumulator and the NFA closure table.
#include "quorvel/lexer/nfa_state_sets.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {

uint64_t CompressedStateSet::member_count() const {
  uint64_t n = 0;
  for (const StateSetEntry& e : entries) n += static_cast<uint64_t>(std::popcount(e.bits));
  return n;
}

StateSetAccumulator::StateSetAccumulator(uint32_t num_states)
    : words_((uint64_t{num_states} + 63) / 64, 0), num_states_(num_states) {}

void StateSetAccumulator::or_word(uint64_t w, uint64_t bits) {
  if (w >= words_.size()) base::fatal("state set word index out of range");
  uint64_t& slot = words_[w];
  if (slot == 0 && bits != 0) touched_.push_back(w);
  slot |= bits;
}

void StateSetAccumulator::insert(uint32_t s) {
  if (s >= num_states_) base::fatal("state set member out of range");
  or_word(s >> 6, uint64_t{1} << (s & 63));
}

bool StateSetAccumulator::contains(uint32_t s) const {
  if (s >= num_states_) base::fatal("state set member out of range");
  return ((words_[s >> 6] >> (s & 63)) & 1) != 0;
}

void StateSetAccumulator::add_set(std::span<const StateSetEntry> entries) {
  for (const StateSetEntry& e : entries) or_word(e.word, e.bits);
}

void StateSetAccumulator::add_words(std::span<const uint32_t> words,
                                    std::span<const uint64_t> bits) {
  for (size_t i = 0; i < words.size(); ++i) or_word(words[i], bits[i]);
}

CompressedStateSet StateSetAccumulator::freeze(std::span<const uint64_t> mask) const {
  CompressedStateSet set;
  set.entries.reserve(touched_.size());
  bool ascending = true;
  for (uint64_t w : touched_) {
    uint64_t bits = words_[w];
    if (!mask.empty()) {
      if (w >= mask.size()) base::fatal("state set word index out of range");
      bits &= mask[w];
    }
    if (bits == 0) continue;
    const auto word = static_cast<uint32_t>(w);
    if (!set.entries.empty() && set.entries.back().word > word) ascending = false;
    set.entries.push_back({word, bits});
    set.hash ^= state_set_entry_hash(word, bits);
  }
  if (!ascending) {
    std::sort(set.entries.begin(), set.entries.end(),
              [](const StateSetEntry& a, const StateSetEntry& b) { return a.word < b.word; });
  }
  return set;
}

void StateSetAccumulator::reset() {
  for (uint64_t w : touched_) words_[w] = 0;
  touched_.clear();
}

void epsilon_post_order(uint32_t s, std::span<const uint32_t> epsilon_offsets,
                        std::span<const uint32_t> epsilon_targets,
                        std::span<const uint32_t> epsilon_degree,
                        std::vector<bool>& visited, std::vector<uint32_t>& out) {
  if (visited[s]) return;
  // Frame: state and the position of its next epsilon target; equals the
  // recursive visit (mark, recurse on targets in list order, then emit).
  std::vector<std::pair<uint32_t, uint32_t>> stack;
  visited[s] = true;
  stack.emplace_back(s, epsilon_offsets[s]);
  while (!stack.empty()) {
    auto& [u, next] = stack.back();
    if (next < epsilon_offsets[u + 1]) {
      const uint32_t t = epsilon_targets[next++];
      if (!visited[t]) {
        visited[t] = true;
        stack.emplace_back(t, epsilon_offsets[t]);
      }
      continue;
    }
    if (epsilon_degree[u] > 0) out.push_back(u);
    stack.pop_back();
  }
}

NfaClosureTable build_nfa_closure_table(const LexerNfa& nfa) {
  const auto n = static_cast<uint32_t>(nfa.states.size());
  NfaClosureTable t;
  t.important_mask.assign((uint64_t{n} + 63) / 64, 0);
  t.epsilon_offsets.reserve(uint64_t{n} + 1);
  t.epsilon_degree.reserve(n);
  for (uint32_t s = 0; s < n; ++s) {
    const LexerNfaState& st = nfa.states[s];
    if (!st.transitions.empty() || !st.groups.empty()) {
      t.important_mask[s >> 6] |= uint64_t{1} << (s & 63);
    }
    t.epsilon_offsets.push_back(static_cast<uint32_t>(t.epsilon_targets.size()));
    for (uint32_t e : st.epsilons) {
      if (e >= n) base::fatal("lexer NFA epsilon target out of range");
      t.epsilon_targets.push_back(e);
    }
    t.epsilon_degree.push_back(static_cast<uint32_t>(st.epsilons.size()));
  }
  t.epsilon_offsets.push_back(static_cast<uint32_t>(t.epsilon_targets.size()));

  std::vector<bool> visited(n, false);
  std::vector<uint32_t> order;
  for (uint32_t s = 0; s < n; ++s) {
    if (t.epsilon_degree[s] > 0) {
      epsilon_post_order(s, t.epsilon_offsets, t.epsilon_targets, t.epsilon_degree,
                         visited, order);
    }
  }

  // Closures bottom-up: a successor's finished closure is added whole.
  std::vector<CompressedStateSet> closures(n);
  std::vector<bool> has_closure(n, false);
  StateSetAccumulator acc(n);
  std::vector<uint32_t> stack;
  for (uint32_t s : order) {
    acc.reset();
    acc.insert(s);
    stack.assign(1, s);
    while (!stack.empty()) {
      const uint32_t u = stack.back();
      stack.pop_back();
      for (uint32_t i = t.epsilon_offsets[u]; i < t.epsilon_offsets[u + 1]; ++i) {
        const uint32_t target = t.epsilon_targets[i];
        if (acc.contains(target)) continue;
        acc.insert(target);
        if (has_closure[target]) {
          acc.add_set(closures[target].entries);
        } else if (t.epsilon_degree[target] > 0) {
          stack.push_back(target);
        }
      }
    }
    closures[s] = acc.freeze(t.important_mask);
    has_closure[s] = true;
  }
  acc.reset();

  t.closure_offsets.reserve(uint64_t{n} + 1);
  t.closure_offsets.push_back(0);
  for (uint32_t s = 0; s < n; ++s) {
    if (has_closure[s]) {
      for (const StateSetEntry& e : closures[s].entries) {
        t.closure_words.push_back(e.word);
        t.closure_bits.push_back(e.bits);
      }
    } else if (t.is_important(s)) {
      t.closure_words.push_back(s >> 6);
      t.closure_bits.push_back(uint64_t{1} << (s & 63));
    }
    t.closure_offsets.push_back(static_cast<uint32_t>(t.closure_words.size()));
  }
  return t;
}

}  // namespace quorvel::lexer
