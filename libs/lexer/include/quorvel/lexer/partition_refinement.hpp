// Partition refinement: the coarsest partition of a partial lexer DFA's
// states in which two states share a block exactly when they accept the same
// groups now and, byte for byte, move to states of the same block.
//
// Inputs are built by LexerDfa::finalizer_partition (one block per distinct
// finalizer set, numbered by first appearance) and LexerDfa::predecessor_index
// (incoming byte moves in compressed-row form). refine_partition is
// Hopcroft's algorithm with a FIFO worklist and the smaller-half rule,
// O(t log n) for t transitions. The DFAs are partial with no implicit dead
// state: a missing move differs from every present one.
//
// Block numbering is deterministic and part of the contract: initial blocks
// first, then blocks created by splits in creation order, because
// minimization numbers its result states from it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// Every state lies in exactly one block; block_of[s] == b exactly when s is
// listed in blocks[b]. Block ids are positions in `blocks`.
struct StatePartition {
  std::vector<uint32_t> block_of;
  std::vector<std::vector<uint32_t>> blocks;
};

// Incoming byte moves per target state. Below 2^24 states an entry packs the
// source in bits 0-23 and the byte in bits 24-31 (4 bytes per transition);
// from 2^24 states on (`wide`) entries are (byte, source) records, 8 bytes.
// Within one target, entries are ordered by source, then by the source's
// transition order.
struct PredecessorIndex {
  // States below this count fit the 24 source bits of a packed entry.
  static constexpr uint32_t kWideThreshold = uint32_t{1} << 24;

  struct WideEntry {
    uint8_t byte;
    uint32_t source;
  };

  bool wide = false;
  std::vector<uint32_t> packed_entries;  // used when !wide
  std::vector<WideEntry> wide_entries;   // used when wide
  std::vector<uint32_t> offsets;         // n + 1 entries

  // Builds the index from per-state rows (sorted by byte, targets below n).
  static PredecessorIndex build(uint32_t num_states,
                                std::span<const std::span<const LexerTransition>> rows);
  // As build, with the packed/wide choice forced (tests compare both forms).
  static PredecessorIndex testing_only_build(
      uint32_t num_states, std::span<const std::span<const LexerTransition>> rows, bool wide);

  uint32_t num_states() const { return static_cast<uint32_t>(offsets.size()) - 1; }
  // Visits (byte, source) of every entry of target t, in order.
  template <typename F>
  void for_each_predecessor(uint32_t t, F&& visit) const {
    const uint32_t lo = offsets[t];
    const uint32_t hi = offsets[t + 1];
    if (!wide) {
      for (uint32_t i = lo; i < hi; ++i) {
        const uint32_t e = packed_entries[i];
        visit(static_cast<uint8_t>(e >> 24), e & 0xFFFFFFu);
      }
    } else {
      for (uint32_t i = lo; i < hi; ++i) visit(wide_entries[i].byte, wide_entries[i].source);
    }
  }
};

// Hopcroft refinement of `partition` over `index` (both over n states).
// Returns the final blocks; block ids are positions in the list.
std::vector<std::vector<uint32_t>> refine_partition(uint32_t num_states,
                                                    StatePartition partition,
                                                    const PredecessorIndex& index);

// The same refinement for a labelled transition table: the initial blocks
// are the distinct label bytes in order of first appearance. Returns the
// class of every state, counting from 1.
std::vector<uint32_t> state_equivalence_classes(
    std::span<const std::span<const LexerTransition>> rows, std::span<const uint8_t> labels);

}  // namespace quorvel::lexer
