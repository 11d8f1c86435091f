// Bulk construction of lexer DFAs from compact arrays, the precomputed
// epsilon closure of every state, and the group priority passes.
//
// Decoded tokenizers, materialised dense components and restored residual
// runtimes arrive as flat offset/value arrays; building their states one
// mutator call at a time would re-sort and re-invalidate for every entry,
// so these constructors fill the states directly (over the pool from 16,384
// states on, collected in index order, so the result equals the serial one):
//
//   LexerDfa::from_compact_state_lists  per-state finalizer, future and
//       epsilon lists, delimited by offsets; no byte moves
//   LexerDfa::from_group_flags          one group, one accept and one future
//       flag per state; no moves
//   LexerDfa::from_u16_rows             one group, u16-target rows checked
//       as untrusted input (none on any inconsistency)
//
// The tokenizer looks closures up per state, so epsilon_closure_table
// computes them all once, in reverse topological order of the epsilon
// graph, reusing each successor's closure. Most tokenizers have epsilon
// edges only from the hub state 0 into components, which gives a table
// with a single entry; states without epsilon edges share one identity
// array instead of owning a one-element list.
//
// After a multi-group compile, apply_group_exclusions drops groups that a
// higher-priority group shadows and apply_group_intersections drops groups
// whose required partners are not accepted at the same state. Both decide
// on each state's finalizer set as it was before the pass.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// The epsilon closure of every state: sorted, duplicate-free lists that
// contain the state itself.
struct EpsilonClosureTable {
  enum class Form : uint8_t {
    kSparse,  // `identity` plus an optional entry per state
    kFull,    // one list per state in `full` (the epsilon graph has a cycle)
  };
  Form form = Form::kSparse;
  std::vector<uint32_t> identity;                            // entry i holds i
  std::vector<std::optional<std::vector<uint32_t>>> sparse;  // Sparse entries
  std::vector<std::vector<uint32_t>> full;                   // Full lists

  // The closure of state s. REQUIRES: s below the state count.
  std::span<const uint32_t> closure(uint32_t s) const {
    if (form == Form::kFull) return full[s];
    if (sparse[s].has_value()) return *sparse[s];
    return std::span<const uint32_t>(identity).subspan(s, 1);
  }
};

}  // namespace quorvel::lexer
