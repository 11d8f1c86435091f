// Per-terminal inspections of terminal expression lists.
//
// The tokenizer runtime serves a terminal that is a bounded repetition of
// one byte class through a virtual proxy instead of expanded states;
// bounded_byte_repeat_candidates lists the terminals that qualify.
//
//   auto candidates = bounded_byte_repeat_candidates(terminal_exprs);
//   // [0-9]{2,5} at position 3 gives {digits, 2, 3, 5}.
//
// (The literal tails and exclusion regrouping of choice arms live inside the
// choice simplification, choice_simplify.hpp.)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::lexer {

// One terminal that is byte_set{min,max}. Field order is the record order.
struct BoundedByteRepeatCandidate {
  U8Set byte_set;
  uint64_t min = 0;
  uint32_t terminal = 0;
  uint64_t max = 0;

  friend bool operator==(const BoundedByteRepeatCandidate&,
                         const BoundedByteRepeatCandidate&) = default;
};

// In terminal order: terminal t (its expression followed through Shared)
// qualifies when it is a Repeat with a present max of at most 2^31 - 1 (the
// proxy counts in signed 32 bits), its body always matches exactly one byte
// of a non-empty set (single_byte_set), max is not 0 and min <= max.
// REQUIRES: fewer than 2^32 terminals (fatal otherwise).
std::vector<BoundedByteRepeatCandidate> bounded_byte_repeat_candidates(
    std::span<const Expr> terminals);

}  // namespace quorvel::lexer
