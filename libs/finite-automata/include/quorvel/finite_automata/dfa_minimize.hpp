// DFA minimization, in two forms for the two shapes of DFA the compiler
// meets. Both read their input only and return a new DFA of the states
// reachable from the start state, with equivalent states merged.
//
// minimize_cyclic_u32_dfa: any DFA. Moore-style partition refinement over
// the reachable states plus one virtual sink that stands for every missing
// transition: states start split by acceptance, and each pass splits blocks
// by (own block, (label, target block) pairs) until nothing changes. Because
// the sink never shares a block with a real state, a missing transition is
// never merged with a transition into a state that cannot accept: such dead
// states stay in the result (equivalent dead states merge with each other).
// Output state 0 is the start state's block; the others follow in the order
// of the smallest state id of their block. Cost: at most reachable + 1
// passes, each one hash lookup per state over its transitions.
//
// minimize_acyclic_u32_dfa: acyclic DFAs only (the routine does not check;
// test DFA::is_acyclic or know it from construction, e.g. the output of
// determinize_u32_nfa). One bottom-up pass in depth-first post-order, so a
// state's successors are classified before it: a state's class is found by
// hashing (is_accepting, (label, target class) pairs), transitions into the
// dead class left out. Non-accepting states that accept nothing form the
// dead class and disappear with every transition into them. Output state ids
// follow the post-order of the classes (successors have smaller ids) and the
// start state has the highest id. Cost: one hash lookup per reachable state.
//
// On the same acyclic input the two results agree except that the acyclic
// form drops dead states and the cyclic form keeps them.
#pragma once

#include "quorvel/finite_automata/dfa.hpp"

namespace quorvel::finite_automata {

// The minimal DFA of the states reachable from `dfa.start_state`, dead
// states kept (see above). A DFA without states comes back unchanged; a
// start state at or past the state count gives one non-accepting state
// without transitions. Transitions to targets at or past the state count
// count as missing and do not appear in the result.
[[nodiscard]] DFA minimize_cyclic_u32_dfa(const DFA& dfa);

// The minimal DFA of an acyclic `dfa`, dead states removed (see above). A
// DFA without states comes back unchanged; a DFA whose start state accepts
// nothing gives one non-accepting state without transitions. Fatal when the
// start state of a non-empty DFA is at or past the state count. On a cyclic
// input the pass still ends, but a transition into a state not yet
// classified counts as dead, so the result is not equivalent.
//
// Profiling: when the DFA has at least 1024 states and QUORVEL_PROFILE_COMPILE
// exists in the environment (any value; looked up on every call), one
// "[quorvel/profile][minimize_acyclic]" line with the state, transition and
// class counts and the phase times goes to standard error.
[[nodiscard]] DFA minimize_acyclic_u32_dfa(const DFA& dfa);

}  // namespace quorvel::finite_automata
