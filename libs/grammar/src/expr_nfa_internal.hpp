// Test hooks of the expression-automaton determinization: the general
// subset construction with a chosen label-gathering strategy, so tests can
// check that the fast path, the dense label table and the ordered label map
// all build the same DFA.
#pragma once

#include "quorvel/finite_automata/dfa.hpp"
#include "quorvel/grammar/expr_nfa.hpp"

namespace quorvel::grammar::internal {

// The general path with labels gathered in an ordered map.
finite_automata::DFA determinize_with_label_map(const ExprNFA& automaton);

// The general path (closures, set hashing) even for a deterministic automaton.
finite_automata::DFA determinize_general(const ExprNFA& automaton);

}  // namespace quorvel::grammar::internal
