// Virtual radius future tables: how far a family of tokens can run through
// a bounded-code residual terminal without killing it.
//
// The dynamic mask engine walks the vocabulary over a *class automaton*: a
// small DFA over byte classes describing a family of tokens, with a
// boundary flag per state (entering a boundary state costs 1) and an
// admitted flag (the automaton may continue there). For a tokenizer state
// owned by a residual runtime with a bounded-code oracle, the *virtual
// radius* is how many boundary states such tokens may pass while the
// residual terminal stays live, so the engine can admit them without
// stepping the residual byte by byte.
//
// The operations are members of VirtualResidualRuntime (declared in
// residual_runtime.hpp, defined in virtual_radius_future.cpp):
//
//   prepare_virtual_radius_future_table  builds the runtime's future table
//       (row k: the pattern states from which, at a body boundary after k
//       completed copies, the code can still be finished) once, and primes
//       the slice caches for one automaton state.
//   virtual_radius  tries four probes, cheapest first: the slice radius
//       probe, the fixed-point probe, the slice probe again with a freshly
//       built future table, and a 0-1 shortest-path exploration over
//       (automaton state, coordinate) pairs bounded by the caller's limit.
//   coordinate_slice_walk  proves (1), refutes (0) or cannot decide (2)
//       that every path of the admitted region keeps one coordinate live.
//
// Results that depend only on the class automaton are cached in the
// runtime's store under the query key below, so repeated queries for one
// automaton and state do no oracle work. With the switch
// QUORVEL_PROFILE_DYNAMIC_PROOF_PHASES present (any value, read on every
// call) the radius code writes
// "[quorvel/profile][virtual_radius_future_table_prep]",
// "[quorvel/profile][virtual_radius_future_table]" and
// "[quorvel/profile][virtual_radius_fast]" lines.
//
// Every operation runs wholly under the runtime's store lock. A poisoned
// lock is fatal in the two radius operations and answers 2 in the slice
// walk. Invalid views give the empty answer without taking the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quorvel/base/bit_set.hpp"

namespace quorvel::lexer {

// Size figures of a future table: its rows, their 64-bit words in total and
// the set bits in total; all 0 without a table.
struct FutureTableStats {
  uint64_t rows = 0;
  uint64_t words = 0;
  uint64_t set_bits = 0;

  friend bool operator==(const FutureTableStats&, const FutureTableStats&) = default;
};

// The figures of a future table (null: no table).
FutureTableStats future_table_stats(const std::shared_ptr<const std::vector<base::BitSet>>& table);

// The 64-bit FxHash that keys the slice caches for (class automaton, state):
// the state, the class count, then the class map (256 bytes), the
// transition list, the boundary flags and the admitted flags, each list as
// its length followed by its bytes in little-endian order. Stable across
// processes: master-slice artifacts save cache entries under it.
uint64_t virtual_radius_query_key(uint32_t automaton_state, uint64_t class_count,
                                  std::span<const uint8_t> byte_to_class,
                                  std::span<const uint32_t> transitions,
                                  std::span<const uint8_t> boundary,
                                  std::span<const uint8_t> admitted);

}  // namespace quorvel::lexer
