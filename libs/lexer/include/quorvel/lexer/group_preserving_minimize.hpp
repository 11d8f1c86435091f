// Group-preserving minimization with canonical numbering.
//
// Merges the states of an epsilon-free lexer DFA that accept the same groups
// and move alike on every byte (a missing move counts as a move of its own,
// so a state with a move into a dead state stays apart from one without),
// and numbers the result canonically: the merged classes are ordered by
// their lowest old state id and each new state is built from that lowest
// member. New state 0 therefore always holds old state 0, and the numbering
// never depends on the order in which a refinement happened to split blocks;
// the residual lexer runtime relies on that to keep its tables stable.
//
// Two paths give the same classes, numbering and future groups:
//   - single group, no cycle: bottom-up hash-consing in post-order, one hash
//     lookup per state and no predecessor index or refinement;
//   - otherwise: finalizer partition, partition refinement, canonical sort
//     of the blocks, rebuild by LexerDfa::quotient_by_partition.
// With a single group the future set of every new state (domain 1) is set
// from one liveness pass over the input: bit 0 when one of its moves leads
// to a state from which an accepting state is reachable. With several
// groups the rebuild recomputes the future groups (strict form).
//
//   auto [min, map] = minimize_preserving_groups(std::move(dfa));
//   // map[old] is the new id of old state `old`; map[0] == 0.
//
// DFAs with epsilon edges are returned unchanged with the identity map.
// With QUORVEL_PROFILE_TOKENIZER_TIMING present, every call that gets past
// the trivial cases prints one profile line on standard error;
// QUORVEL_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE present skips the fast path.
// Both are read on every call.
#pragma once

#include <utility>

#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// Takes `dfa` over and returns the minimized DFA with the map from old to
// new state ids (one entry per input state; nothing is dropped, unreachable
// states are minimized along with the rest). No error result: broken
// targets and a missing class representative are fatal errors.
std::pair<LexerDfa, LexerDfa::StateMap> minimize_preserving_groups(LexerDfa dfa);

}  // namespace quorvel::lexer
