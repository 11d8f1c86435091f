// State selections and per-state summaries: small pure services that pick
// states by a property of their moves and group sets, summarize each state's
// successors, or build relation rows row by row. The lexer stages that
// build quotients, proxies and closures call them, often from inside
// parallel jobs: none keeps state or takes a lock of its own.
//
//   auto roots = bare_future_states(tok, closure, BitSet::from_indices(n, {t}));
//   auto succ = successor_lists(dfa.states());   // per state, ascending
//
// An index past its table is a fatal error; an empty selection is a normal
// answer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_nfa.hpp"
#include "quorvel/lexer/state_relation.hpp"

namespace quorvel::lexer {

class Tokenizer;

// ---- Over tokenizer states -------------------------------------------------

// The moves of one tokenizer state, in the order Tokenizer::transitions
// yields them, as (byte, state_map[target]). A target past the map is fatal.
std::vector<LexerTransition> translate_state_transitions(const Tokenizer& tokenizer,
                                                         uint32_t state,
                                                         std::span<const uint32_t> state_map);

// States of the list, in order, that are not 0 and have no epsilon targets,
// no moves, an all-zero finalizer set and a future set equal to `reference`
// (same domain, same words). Cheapest tests first.
std::vector<uint32_t> bare_future_states(const Tokenizer& tokenizer,
                                         std::span<const uint32_t> states,
                                         const base::BitSet& reference);

// States of the list, in order, where g is accepted or still reachable (g
// past a set's domain counts as absent).
std::vector<uint32_t> states_live_for_group(const Tokenizer& tokenizer,
                                            std::span<const uint32_t> states, uint32_t g);

// ---- Over lexer DFA / NFA states ---------------------------------------------

// Per state, 1 when one of its byte moves leads to a state whose mark is 1
// (epsilon targets are not followed). A target past the marks is fatal.
std::vector<uint8_t> states_with_marked_successor(std::span<const LexerDfaState> states,
                                                  std::span<const uint8_t> marks);

// Per state first .. end-1: 1 when its finalizer set holds group 0. A state
// past the DFA is fatal.
std::vector<uint8_t> group_zero_flags(const LexerDfa& dfa, uint32_t first, uint32_t end);

// Per state, its distinct move targets ascending.
std::vector<std::vector<uint64_t>> successor_lists(std::span<const LexerDfaState> states);

// Per NFA state, its distinct epsilon and move targets ascending.
std::vector<std::vector<uint64_t>> nfa_successor_lists(std::span<const LexerNfaState> states);

// ---- Relation rows -------------------------------------------------------------

// Rows first_row .. end_row-1 of first;second: second.image(first.row(i)).
// A missing row of `first` is the fatal error "valid relation row".
std::vector<base::BitSet> compose_relation_rows(const StateRelation& first,
                                                const StateRelation& second, uint64_t first_row,
                                                uint64_t end_row);

// Rows of a with b's row OR-ed in word by word over the shorter word list
// (a's domain kept). A missing row is the fatal error "valid relation row".
std::vector<base::BitSet> union_relation_rows(const StateRelation& a, const StateRelation& b,
                                              uint64_t first_row, uint64_t end_row);

}  // namespace quorvel::lexer
