// Direct build of a choice of literals and precompiled DFAs.
//
// The structural lowering often meets a Choice whose arms are plain literals
// next to arms that are already compiled automata (`Dfa` arms). Such a
// choice compiles straight into one minimized one-group LexerDfa: the
// literal arms go into a trie, the trie becomes a small DFA, and that DFA
// runs side by side with the DFA arms over their common byte classes (a
// subset-free product: every member is deterministic, so a product state is
// just the list of member states still alive).
//
//   std::optional<LexerDfa> dfa = compile_dfa_literal_choice(choice);
//
// None (and the caller compiles the choice the ordinary way) when the switch
// QUORVEL_DISABLE_DFA_LITERAL_CHOICE_DIRECT is present (any value; read on
// every call), when the expression is not such a choice (at least one
// literal arm and one DFA arm, nothing else; DFA arms with exactly one group
// and no epsilon edges), or when the product passes 2,000,000 byte
// transitions or 32,768 states. With QUORVEL_PROFILE_TOKENIZER_TIMING
// present, choices whose arms are all byte strings, Epsilons or DFAs write
// one "dfa_literal_choice_direct" line.
#pragma once

#include <optional>

#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// Literal arm: (Shared followed) a U8Seq, an Epsilon, or an expression that
// reads as a fixed sequence of single-byte sets. DFA arm: a Dfa node. The
// result accepts their union in group 0, whose byte set is the alphabet of
// the whole choice; state 0 is the start; no epsilon edges.
std::optional<LexerDfa> compile_dfa_literal_choice(const Expr& e);

}  // namespace quorvel::lexer
