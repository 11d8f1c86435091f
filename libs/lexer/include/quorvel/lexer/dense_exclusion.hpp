// Dense binary exclusion: the language of one lexer DFA minus the language
// of another, built directly as a product of the two automata.
//
// An Exclude whose two sides are already compiled is first tried here. The
// product walks pairs (left state, right coordinate) over the byte classes
// common to both DFAs, with a dense pair table indexed by left state and
// right coordinate, where the extra right coordinate R (the right state
// count) stands for "the right side can no longer accept" (it had no move,
// or entered its dead sink). A pair accepts when the left state accepts and
// the right coordinate does not. Only reachable pairs become states, in
// breadth-first discovery order; the result is not minimized.
//
//   std::optional<LexerDfa> d = dense_binary_exclusion(left, right, alphabet);
//   if (!d) { ...compile the exclusion the general way... }
//
// It declines (none, no message) unless both DFAs have states, one group
// each and no epsilon edges, and the table L * (R + 1) holds 1 to 40,000,000
// cells; also when the pairs or edges outgrow 32 bits. With
// QUORVEL_PROFILE_TOKENIZER_TIMING present (read on every call) it prints
// one "[quorvel/profile][tokenizer] dense_binary_exclusion" line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/transition_rows.hpp"

namespace quorvel::lexer {

// Largest pair table the exclusion allocates (160 MB of u32 cells).
inline constexpr uint64_t kDenseExclusionMaxCells = 40'000'000;

// left minus right; the result's one group takes `alphabet` as its byte set.
std::optional<LexerDfa> dense_binary_exclusion(const LexerDfa& left, const LexerDfa& right,
                                               const U8Set& alphabet);

// Class rows of every state of `dfa` over a byte-to-class map (256 entries);
// the class count is the largest class id in the map plus one.
std::vector<ClassRow> class_transition_rows(const LexerDfa& dfa,
                                            std::span<const uint8_t> byte_to_class);

}  // namespace quorvel::lexer
