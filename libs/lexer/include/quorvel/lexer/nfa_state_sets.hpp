// Sets of NFA states as the subset construction keys them, and the table of
// epsilon closures it reads once per NFA transition it follows.
//
// A subset over possibly hundreds of thousands of NFA states usually has a
// handful of members, so CompressedStateSet keeps only its non-zero 64-bit
// words. Only "important" NFA states (a byte transition or an accepted group)
// ever enter a set: any other state contributes neither moves nor groups to a
// DFA state, so keeping it would only split equal DFA states apart.
//
// StateSetAccumulator is the dense scratch form a subset is built in; its
// reset costs the words it touched, not the NFA size. NfaClosureTable holds
// every state's closure flattened into three lists, computed bottom-up over
// the (acyclic, after compute_epsilon_sccs) epsilon graph.
//
// All of it is scratch data of one determinization and is never stored.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/lexer/lexer_nfa.hpp"

namespace quorvel::lexer {

// One non-zero 64-state word of a set: state s is a member when the entry
// with word == s / 64 has bit s % 64 set.
struct StateSetEntry {
  uint32_t word = 0;
  uint64_t bits = 0;

  friend bool operator==(const StateSetEntry&, const StateSetEntry&) = default;
};

// The contribution of one entry to a set's content hash. XOR-combined, so
// the hash can be folded while entries arrive in any order.
constexpr uint64_t state_set_entry_hash(uint32_t word, uint64_t bits) {
  return (uint64_t{word} * 0x517cc1b727220a95ULL) ^ (bits * 0x9e3779b97f4a7c15ULL);
}

// An immutable set of NFA states. Invariants: every entry's bits are
// non-zero and entries ascend strictly by word, so each set has exactly one
// representation; `hash` is the XOR of state_set_entry_hash over entries
// (0 for the empty set).
struct CompressedStateSet {
  std::vector<StateSetEntry> entries;
  uint64_t hash = 0;

  uint64_t member_count() const;
  bool empty() const { return entries.empty(); }

  // Hash first (cheap reject), then length, then entries in order.
  friend bool operator==(const CompressedStateSet& a, const CompressedStateSet& b) {
    return a.hash == b.hash && a.entries.size() == b.entries.size() &&
           a.entries == b.entries;
  }
};

// Dense scratch set over the n states of one NFA. All words are zero between
// uses; `touched` lists the words that became non-zero since the last reset,
// in first-change order. Indices at or past n are fatal.
class StateSetAccumulator {
 public:
  explicit StateSetAccumulator(uint32_t num_states);

  void insert(uint32_t s);
  bool contains(uint32_t s) const;
  // ORs every entry into the dense words.
  void add_set(std::span<const StateSetEntry> entries);
  // The same over the flattened closure lists (parallel words and bits).
  void add_words(std::span<const uint32_t> words, std::span<const uint64_t> bits);

  // The set (optionally ANDed word-wise with a dense mask over the same n
  // states), zero words dropped, entries ascending. Leaves the accumulator
  // as it is.
  CompressedStateSet freeze(std::span<const uint64_t> mask = {}) const;

  // Zeroes the touched words only.
  void reset();

  std::span<const uint64_t> touched() const { return touched_; }
  bool is_clear() const { return touched_.empty(); }

 private:
  void or_word(uint64_t w, uint64_t bits);

  std::vector<uint64_t> words_;
  std::vector<uint64_t> touched_;
  uint32_t num_states_;
};

// Every state's epsilon closure restricted to important states, flattened.
// The closure of s is words/bits [closure_offsets[s], closure_offsets[s+1]):
// its stored closure when it has epsilon edges, else itself when important,
// else nothing.
struct NfaClosureTable {
  std::vector<uint64_t> important_mask;    // dense bit array over n states
  std::vector<uint32_t> epsilon_offsets;   // n + 1
  std::vector<uint32_t> epsilon_targets;   // all epsilon lists, state order
  std::vector<uint32_t> epsilon_degree;    // n
  std::vector<uint32_t> closure_offsets;   // n + 1
  std::vector<uint32_t> closure_words;
  std::vector<uint64_t> closure_bits;

  bool is_important(uint32_t s) const {
    return ((important_mask[s >> 6] >> (s & 63)) & 1) != 0;
  }
  std::span<const uint32_t> closure_word_span(uint32_t s) const {
    return std::span(closure_words).subspan(closure_offsets[s],
                                            closure_offsets[s + 1] - closure_offsets[s]);
  }
  std::span<const uint64_t> closure_bit_span(uint32_t s) const {
    return std::span(closure_bits).subspan(closure_offsets[s],
                                           closure_offsets[s + 1] - closure_offsets[s]);
  }
};

// Appends, below `s`, every not yet visited state with epsilon edges in
// post-order (a state after everything its epsilon edges reach). Iterative,
// so a deep epsilon chain cannot exhaust the call stack.
void epsilon_post_order(uint32_t s, std::span<const uint32_t> epsilon_offsets,
                        std::span<const uint32_t> epsilon_targets,
                        std::span<const uint32_t> epsilon_degree,
                        std::vector<bool>& visited, std::vector<uint32_t>& out);

// Builds the closure table of `nfa`. A target not below the state count is
// a fatal bounds failure.
NfaClosureTable build_nfa_closure_table(const LexerNfa& nfa);

}  // namespace quorvel::lexer
