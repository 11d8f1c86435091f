// DFA fragment embedding: copies an already compiled lexer DFA into a lexer
// NFA under construction, between an entry and an exit state, so that the
// rest of an expression can be wrapped around a precompiled `Dfa` leaf.
//
// DFA state i becomes NFA state base + i (base = the NFA's state count before
// the call); the entry gets an epsilon to the copy of DFA state 0, the DFA's
// own epsilon edges are copied between the copies of their states, and every
// accepting state of any group gets an epsilon to the exit. Group identities
// are dropped on purpose: inside an expression the DFA is one sub-language.
//
//   std::vector<LexerNfaState> states = LexerNfa::with_states(2);
//   append_dfa_fragment(dfa, states, /*entry=*/0, /*exit=*/1);
#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_nfa.hpp"

namespace quorvel::lexer {

// Appends one NFA state per DFA state with one single-byte transition per
// DFA byte transition (not merged) and one epsilon per DFA epsilon edge (in
// the DFA's order, before the exit epsilon), plus the entry and exit
// epsilons. An entry id past the NFA's states adds no entry epsilon. The exit
// id is taken as given (it may be a state the caller appends later).
// Fatal: a DFA without states, a transition or epsilon target past the DFA's
// states, or an NFA that would outgrow u32 state ids.
void append_dfa_fragment(const LexerDfa& dfa, std::vector<LexerNfaState>& states, uint32_t entry,
                         uint32_t exit);

}  // namespace quorvel::lexer
