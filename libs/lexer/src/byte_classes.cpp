// Byte classes of a lexer NFA, the class-labelled transition table and the
// expansion of class labels back to bytes.
#include "quorvel/lexer/byte_classes.hpp"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {

ByteClassPartition compute_byte_classes(const LexerNfa& nfa) {
  // Lookup-only sets: their iteration order never reaches the result.
  absl::flat_hash_set<U8Set> seen;
  std::vector<U8Set> blocks{U8Set::full()};
  std::vector<U8Set> next;
  for (const LexerNfaState& st : nfa.states) {
    for (const LexerNfaTransition& tr : st.transitions) {
      if (!seen.insert(tr.label).second) continue;
      next.clear();
      for (const U8Set& b : blocks) {
        const U8Set in = b.intersection(tr.label);
        const U8Set out = b.difference(tr.label);
        if (in != U8Set{}) next.push_back(in);
        if (out != U8Set{}) next.push_back(out);
      }
      blocks.swap(next);
    }
  }
  return byte_class_partition_of(blocks);
}

ByteClassPartition byte_class_partition_of(std::span<const U8Set> classes) {
  ByteClassPartition p;
  p.class_members.resize(classes.size());
  for (size_t c = 0; c < classes.size(); ++c) {
    for (uint8_t b : classes[c]) {
      p.byte_to_class[b] = static_cast<uint8_t>(c);
      p.class_members[c].push_back(b);
    }
  }
  return p;
}

ClassTransitionTable build_class_transition_table(const LexerNfa& nfa,
                                                  const ByteClassPartition& classes) {
  const auto n = static_cast<uint32_t>(nfa.states.size());
  ClassTransitionTable t;
  t.has_transitions.assign((uint64_t{n} + 63) / 64, 0);
  t.offsets.reserve(uint64_t{n} + 1);
  absl::flat_hash_map<U8Set, ClassSet> cache;
  for (uint32_t s = 0; s < n; ++s) {
    const LexerNfaState& st = nfa.states[s];
    if (!st.transitions.empty()) t.has_transitions[s >> 6] |= uint64_t{1} << (s & 63);
    t.offsets.push_back(static_cast<uint32_t>(t.labels.size()));
    for (const LexerNfaTransition& tr : st.transitions) {
      auto [it, fresh] = cache.try_emplace(tr.label);
      if (fresh) {
        for (uint8_t b : tr.label) it->second.insert(classes.byte_to_class[b]);
      }
      t.labels.push_back(it->second);
      t.targets.push_back(tr.target);
    }
  }
  t.offsets.push_back(static_cast<uint32_t>(t.labels.size()));
  return t;
}

void expand_class_transitions(LexerDfa& dfa,
                              std::span<const std::vector<uint8_t>> class_members) {
  std::vector<LexerTransition> row;
  for (uint32_t s = 0; s < dfa.num_states(); ++s) {
    row.clear();
    for (const LexerTransition& tr : dfa.state(s).transitions) {
      if (tr.byte >= class_members.size()) base::fatal("byte class id out of range");
      for (uint8_t b : class_members[tr.byte]) row.push_back({b, tr.target});
    }
    std::stable_sort(row.begin(), row.end(),
                     [](const LexerTransition& a, const LexerTransition& b) {
                       return a.byte < b.byte;
                     });
    // set_transitions resets the DFA's caches.
    dfa.set_transitions(s, row);
  }
}

}  // namespace quorvel::lexer
