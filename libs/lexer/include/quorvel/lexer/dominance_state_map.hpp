// Repeat counter states, traced zero-minimum repeat compiles and the
// dominance map between a full and a synthesized repeat.
//
// A terminal of the shape  prefix · body{0,N} · suffix  (literal prefix,
// body repeated zero to N times, then a suffix) is compiled without one
// copy of the body per iteration: every product state keeps, per body
// state, the smallest number of completed iterations among the runs
// standing there (RepeatCounterState::counts), plus the set of live suffix
// states. Two runs in one body state differ only in how many iterations
// they have left, and the one with fewer completed iterations can do
// everything the other can, so only the least counter is kept.
//
// trace_zero_min_repeat compiles such an expression and records that key
// for every state of the result (a ZeroMinRepeatTrace). Given a full trace
// and a synthesized one (the same shape with a smaller N),
// build_dominance_state_map maps every full state onto a synthesized state
// that behaves alike for every input of at most `horizon` bytes: states
// whose remaining iterations exceed what the horizon can use are mapped as
// if they were far from the bound.
//
//   auto trace = QUORVEL_TRY(trace_zero_min_repeat(expr));  // null: no shape
//   if (trace) { ... trace->states[k] is the key of dfa state prefix_len + k ...}
//
// Traces are immutable once built and shared by reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// The repeat side of one product state. A plain value; compared and hashed
// field by field.
//
// Invariant kept by its builders (normalization): `counts` has one entry
// per body state; u32::MAX marks a body state where no run stands;
// `suffix_states` is sorted and duplicate-free and holds only suffix states
// that can still accept.
struct RepeatCounterState {
  // Per body state: the least number of completed body iterations of the
  // runs standing in it, u32::MAX when none does.
  std::vector<uint32_t> counts;
  // Live suffix states, ascending.
  std::vector<uint32_t> suffix_states;

  static constexpr uint32_t kInactive = UINT32_MAX;

  // The least live count, none when every body state is inactive.
  std::optional<uint32_t> min_live_count() const;
  // Largest minus least live count, none when no count is live.
  std::optional<uint32_t> live_count_span() const;
  // "counts=[(0, 3), (4, 1)] suffix=[1, 2]" (only live counts listed).
  std::string debug_string() const;

  friend bool operator==(const RepeatCounterState&, const RepeatCounterState&) = default;
};

void fx_hash_append(base::FxHasher& h, const RepeatCounterState& s);

// The live counts as (body state, count) pairs: "[(0, 3), (4, 1)]".
std::string live_counts_text(const RepeatCounterState& s);

// Lookup only (its iteration order never reaches an output): key -> id.
using RepeatCounterStateIndex = base::FxHashMap<RepeatCounterState, uint32_t>;

// A zero-minimum repeat compiled with its per-state keys. Immutable, shared.
struct ZeroMinRepeatTrace {
  std::shared_ptr<const LexerDfa> body_dfa;    // the repeat body
  std::shared_ptr<const LexerDfa> suffix_dfa;  // everything after the repeat
  // One key per product state; product state k is state prefix_len + k of
  // `dfa`.
  std::vector<RepeatCounterState> states;
  // The whole expression: prefix_len prefix-chain states, then the product
  // states; one group whose byte set is the expression's alphabet.
  std::shared_ptr<const LexerDfa> dfa;
  RepeatCounterStateIndex state_index;  // key -> position in `states`
  uint64_t prefix_len = 0;              // bytes of the literal prefix
  uint64_t repeat_max = 0;              // the repeat's upper bound
};

// Compiles `e` with per-state repeat keys when it has the shape
// Seq(literal items..., Repeat(body, 0, max >= 1), items...): Shared nodes
// are followed and nested Seq items flattened one level; the first zero-min
// repeat with a present non-zero maximum that is not the last item is the
// candidate. Its body must compile to 1..256 states with a non-accepting
// start, and the rest (the suffix) to a DFA with a non-accepting start;
// otherwise the next candidate is tried (whose prefix then holds the
// rejected repeat, so the answer is none). Items before the candidate that
// are not all byte strings give none.
//
// Returns null for "not of this shape". Errors: the Compilation errors of
// compiling the body or the suffix (size budgets), propagated unchanged.
base::Result<std::shared_ptr<const ZeroMinRepeatTrace>> trace_zero_min_repeat(const Expr& e);

// The map from every state of a full repeat DFA onto the synthesized DFA's
// state that behaves like it within the horizon, with the data it was
// derived from. Holds both traces alive.
struct DominanceStateMap {
  std::vector<uint32_t> state_map;  // one synthesized id per full state
  std::shared_ptr<const ZeroMinRepeatTrace> full_trace;
  std::shared_ptr<const ZeroMinRepeatTrace> synthesized_trace;
  std::shared_ptr<const std::vector<uint32_t>> body_map;    // full body -> synthesized body
  std::shared_ptr<const std::vector<uint32_t>> suffix_map;  // full suffix -> synthesized suffix
  uint32_t crossed_boundaries = 0;  // body boundaries the horizon can cross
  uint32_t far_minimum = 0;         // the least count given to far-from-bound states
  uint32_t full_max = 0;
  uint32_t synthesized_max = 0;
};

// Builds the dominance map of `full_dfa` onto `synthesized_dfa`, the two
// compiled forms of `full` and `synthesized`. A missing trace is built from
// its expression. `horizon` is the longest input (bytes) the map must be
// exact for; `crossed_boundaries_override`, when present, replaces the
// number of body boundaries derived from the horizon (a vocabulary-derived
// bound computed by the caller).
//
// None when the shapes differ, the synthesized bound is too close to the
// horizon, a full state has no synthesized counterpart with equal
// finalizer and future sets, or a trace cannot be built. With
// QUORVEL_PROFILE_TOKENIZER_TIMING present (read on every call) writes the
// "dominance_state_map_rejected stage=..." / "dominance_state_map_accepted"
// profile lines. Errors: those of building a missing trace.
base::Result<std::optional<DominanceStateMap>> build_dominance_state_map(
    const Expr& full, const Expr& synthesized, const LexerDfa& full_dfa,
    const LexerDfa& synthesized_dfa, std::shared_ptr<const ZeroMinRepeatTrace> full_trace,
    std::shared_ptr<const ZeroMinRepeatTrace> synthesized_trace, uint64_t horizon,
    std::optional<uint64_t> crossed_boundaries_override = std::nullopt);

// The synthesized state (as an id of the synthesized trace's dfa) of one
// full key: live counts shifted from `min` to `mapped_minimum` and moved
// through `body_map`, suffix states through `suffix_map`, normalized and
// looked up. `min` and `mapped_minimum` are both present or both absent;
// absent requires every count of `s` to be inactive. None when a shifted
// count overflows or passes `synthesized_max`, or the key is unknown.
// Fatal: a body or suffix state beyond its map.
std::optional<uint32_t> translate_repeat_counter_state(
    const RepeatCounterState& s, std::optional<uint32_t> min,
    std::optional<uint32_t> mapped_minimum, std::span<const uint32_t> body_map,
    std::span<const uint32_t> suffix_map, const ZeroMinRepeatTrace& synthesized_trace,
    uint32_t synthesized_max);

// ceil(horizon / body_width) + 1 with body_width 0 counted as 1; saturates
// at u64::MAX.
uint64_t dominance_crossed_boundaries(uint64_t horizon, uint64_t body_width);

}  // namespace quorvel::lexer
