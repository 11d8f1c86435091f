// The byte-class alphabet of a lexer NFA: the coarsest split of the 256
// bytes that every transition label respects (two bytes share a class when
// no label separates them). Determinization and minimization run over class
// ids, so a DFA state is expanded once per class instead of once per byte,
// and only the minimized DFA is expanded back to bytes.
//
//   ByteClassPartition p = compute_byte_classes(nfa);
//   ClassTransitionTable table = build_class_transition_table(nfa, p);
//   ... determinize and minimize over class ids ...
//   expand_class_transitions(dfa, p.class_members);
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_nfa.hpp"

namespace quorvel::lexer {

// At most 256 classes numbered from 0 without gaps; every byte in exactly
// one class; every NFA label a union of whole classes.
struct ByteClassPartition {
  std::array<uint8_t, 256> byte_to_class{};
  std::vector<std::vector<uint8_t>> class_members;  // members ascending

  uint32_t num_classes() const { return static_cast<uint32_t>(class_members.size()); }
};

// A set of class ids: word i holds classes 64i..64i+63.
struct ClassSet {
  std::array<uint64_t, 4> words{};

  void insert(uint8_t c) { words[c >> 6] |= uint64_t{1} << (c & 63); }
  bool contains(uint8_t c) const { return ((words[c >> 6] >> (c & 63)) & 1) != 0; }
  bool empty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }

  // Calls f(class id) in ascending order.
  template <typename F>
  void for_each(F&& f) const {
    for (uint32_t i = 0; i < 4; ++i) {
      for (uint64_t w = words[i]; w != 0; w &= w - 1) {
        f(static_cast<uint8_t>(i * 64 + static_cast<uint32_t>(std::countr_zero(w))));
      }
    }
  }

  friend bool operator==(const ClassSet&, const ClassSet&) = default;
};

// The NFA's transitions over classes, one row per state in state order:
// the transitions of s are [offsets[s], offsets[s+1]) of labels/targets.
struct ClassTransitionTable {
  std::vector<uint32_t> offsets;   // n + 1
  std::vector<ClassSet> labels;    // one per NFA transition
  std::vector<uint32_t> targets;   // one per NFA transition
  std::vector<uint64_t> has_transitions;  // dense bit array over n states

  bool state_has_transitions(uint32_t s) const {
    return ((has_transitions[s >> 6] >> (s & 63)) & 1) != 0;
  }
};

// Partition refinement over the distinct labels, in state then list order;
// classes are numbered by their position in the final block list.
ByteClassPartition compute_byte_classes(const LexerNfa& nfa);

// The partition whose class c holds the bytes of classes[c]; the sets must be
// non-empty, disjoint and together hold every byte.
ByteClassPartition byte_class_partition_of(std::span<const U8Set> classes);

// Every label rewritten as the set of classes its bytes fall in.
ClassTransitionTable build_class_transition_table(const LexerNfa& nfa,
                                                  const ByteClassPartition& classes);

// Rewrites every class-labelled row of `dfa` over bytes: one entry per
// member byte of each class, sorted by byte. A class id not below the number
// of classes is fatal.
void expand_class_transitions(LexerDfa& dfa,
                              std::span<const std::vector<uint8_t>> class_members);

}  // namespace quorvel::lexer
