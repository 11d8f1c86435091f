// Bounded repeats followed by a suffix, built directly.
//
// Patterns like "up to 64 lowercase letters, then a colon" or "up to 500
// copies of one byte, then another" explode when compiled as a general
// sequence, because the repeat is unrolled into max copies of its body before
// determinization. The builders here write the DFA of Seq[Repeat(body, min,
// max), suffix...] down directly and give up (none) whenever the direct form
// would be ambiguous or too large, so that the caller falls back to the
// general sequence build:
//
//   - bounded_repeat_literal_dfa: a literal suffix; max + 1 layered copies
//     of the (prefix-free) body followed by a chain of literal states;
//   - bounded_repeat_regex_suffix: any suffix; a product of the body DFA and
//     the suffix DFA with an iteration count, or, for a zero minimum and a
//     small body, the counter product of build_zero_min_repeat_suffix_product
//     whose size does not grow with max.
//
//   auto dfa = QUORVEL_TRY(bounded_repeat_regex_suffix(items, false, nullptr));
//
// Every DFA built here has one group, group 0, and state 0 as its start.
// Errors: only the Compilation errors (budgets) of compiling the body or the
// suffix, passed through. Re-entrant; the shared cache is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/direct_build.hpp"
#include "quorvel/lexer/dominance_state_map.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"

namespace quorvel::lexer {

// Seq[Repeat(body, min, max), literal bytes...]: layer k (k = 0..max) holds
// a copy of the body's automaton (from SharedSubexprDfaCache::get, so the
// body is prefix-free and not nullable) for "k iterations completed", then
// one chain state per literal byte. None unless there are at least two
// items, the first (Shared followed) is a Repeat with an upper bound, the
// rest are byte strings (literal_bytes: U8Seq items, one Shared level
// followed) and the body has a usable automaton; none as well when the state
// count reaches 2^32 or the body's start can read the literal's first byte
// into a state that can still accept (the literal would be ambiguous with a
// continuing iteration). `copied` is always false.
base::Result<std::optional<DirectDfa>> bounded_repeat_literal_dfa(
    std::span<const Expr> items, const SharedSubexprDfaCache* cache);

// Seq[Repeat(body, min, max >= 1), suffix items...] (one level of a leading
// nested Seq flattened, one Shared level followed) as one DFA: the
// zero-minimum counter product for min 0 and a body of at most 256 states,
// else the explicit (body state, suffix state, count) product, which is
// refused beyond (nb + 1)(ns + 1)(max + 1) > 500,000 key slots or when one
// byte could both continue the body and start the suffix or a new iteration.
// None also for a nullable body or suffix. The body comes from the cache when
// it holds it, else from the NFA path; the suffix always from the NFA path.
// With QUORVEL_PROFILE_TOKENIZER_TIMING present it writes one
// "bounded_repeat_regex_suffix" or "bounded_repeat_regex_suffix_dominance"
// line per built DFA.
base::Result<std::optional<LexerDfa>> bounded_repeat_regex_suffix(
    std::span<const Expr> items, bool trace_mode, const SharedSubexprDfaCache* cache);

// The zero-minimum counter product: a DFA state per reachable
// RepeatCounterState (per body state the least completed-iteration count of
// the runs standing there, plus the live suffix states).
struct RepeatSuffixProduct {
  LexerDfa dfa;  // one group
  // One key per DFA state, in state order; empty when the DFA was minimized.
  std::vector<RepeatCounterState> states;
  RepeatCounterStateIndex state_index;  // key -> state; empty when minimized
};

// Body DFA `body` repeated 0..max times, then suffix DFA `suffix`. None when
// max is 0, either DFA has no states, or either start state accepts. Works
// over the byte classes of both DFAs. Minimized (keys dropped) unless
// `trace_mode` is set or the product has more than 2048 states or 100,000
// transitions. REQUIRES: max below 2^32 (the counters are u32; larger
// maxima give none).
std::optional<RepeatSuffixProduct> build_zero_min_repeat_suffix_product(const LexerDfa& body,
                                                                        const LexerDfa& suffix,
                                                                        uint64_t max,
                                                                        bool trace_mode);

// Finalizers {0} when some suffix state of `key` accepts in `suffix`; futures
// {0} when some counter is active or some suffix state of `key` is live
// (finalizer or future bit 0). Both sets span one group. Out-of-range suffix
// states are fatal.
void set_repeat_suffix_state_groups(LexerDfa& dfa, uint32_t state, const RepeatCounterState& key,
                                    const LexerDfa& suffix);

// Every active body state (in list order) whose future set lacks group 0
// gets the counter u32::MAX and leaves `active`; the rest keep their order.
void prune_dead_repeat_counters(std::vector<uint32_t>& active, const LexerDfa& body,
                                std::vector<uint32_t>& counts);

// Removes the suffix states with group 0 in neither their finalizer nor their
// future set, keeping the order of the rest.
void prune_dead_suffix_states(std::vector<uint32_t>& states, const LexerDfa& suffix);

}  // namespace quorvel::lexer
