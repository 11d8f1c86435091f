// Two structural edits the compiler applies to a tokenizer it still owns,
// before the tokenizer is shared.
//
// split_empty_start_matches takes every match of the empty string away from
// the start: the states of the start closure stop accepting, while a path
// that has read at least one byte and lands in one of them still accepts,
// because each such state gets a copy that keeps its acceptance and every
// byte edge into the closure is moved onto the copy.
//
//   std::vector<uint32_t> empty = split_empty_start_matches(tokenizer);
//   // `empty` lists the terminals that matched "" (sorted); the tokenizer no
//   // longer accepts "" but accepts every non-empty string it accepted.
//
// append_tokenizer_dfa moves a second tokenizer's automaton and compressed
// segments behind the states of a first one.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

// Returns the sorted group ids found in the finalizer sets of the epsilon
// closure C of state 0; when there are none, nothing changes. Otherwise each
// state of C (ascending) gets a copy appended (|C| new states, holding the
// original's moves, epsilons, finalizers and futures); byte targets of every
// state and of every copy that point into C are redirected to the copies,
// epsilon targets too except those of the states of C themselves (the start
// closure keeps its shape); finally the states of C lose their finalizers.
// Lazy tables of the tokenizer are dropped. REQUIRES: exclusive ownership.
std::vector<uint32_t> split_empty_start_matches(Tokenizer& tokenizer);

// The same edit on a bare automaton: the compiler's name for it when the
// automaton is the base of a throw-away tokenizer.
std::vector<uint32_t> determinize_from_start(LexerDfa& dfa);

// Moves `source`'s base automaton (its group count set to the source's
// terminal count) behind `destination`'s states with the identity group map
// and appends the source's compressed segments with their state_offset
// shifted by the first appended state id, which is returned. The source is
// left without states and without segments; both tokenizers drop their lazy
// tables. A shifted offset past u32 is the fatal error "runtime tokenizer
// compressed state offset overflow".
uint32_t append_tokenizer_dfa(Tokenizer& source, Tokenizer& destination);

}  // namespace quorvel::lexer
