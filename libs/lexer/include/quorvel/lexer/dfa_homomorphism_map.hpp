// A homomorphism between two lexer DFAs: a map from every state of one DFA
// (the full one) onto a state of the other (the synthesized one) that
// accepts the same groups, has the same future groups and moves on exactly
// the same bytes to states that map alike. When such a map exists, the
// synthesized DFA can stand in for the full one: every input drives both
// to states with equal group sets.
//
//   std::optional<std::vector<uint32_t>> m = dfa_homomorphism_map(full, synth);
//
// Pure function of its inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// Breadth-first walk over state pairs from (0, 0), bytes 0..255 ascending.
// None when the group counts differ, a reached pair differs in finalizer
// or future sets, one side moves on a byte where the other does not, a full
// state would map to two synthesized states, or a full state is unreachable
// from state 0. Epsilon edges are not looked at; several full states may
// map onto one synthesized state. Either DFA without states gives none.
std::optional<std::vector<uint32_t>> dfa_homomorphism_map(const LexerDfa& full,
                                                          const LexerDfa& synthesized);

}  // namespace quorvel::lexer
