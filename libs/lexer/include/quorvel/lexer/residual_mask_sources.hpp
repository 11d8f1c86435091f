// Residual mask symbolic sources: the finite mask component of a bounded-code
// terminal (prefix · body{min,max} · suffix intersected with a pattern; see
// bounded_code_oracle.hpp).
//
// Such a terminal is too large to expand into the static tokenizer when max
// is large. For mask computation it is compiled instead into a finite DFA
// that follows the terminal only as far as one token can reach, from every
// place where a token can begin inside it: the start of the terminal and
// every body boundary after any number of whole copies. One boundary state
// (the *source*) stands for all repetition counts that behave alike within
// the reach, which is what makes the DFA finite:
//   - counts below min keep their own slots (the suffix is not yet allowed);
//   - counts from which more than G further boundaries remain are folded
//     into the middle slot `min` (G = crossed boundaries of one token);
//   - the last G + 1 counts below max keep their own top slots.
// The pattern states of each source come from the oracle's power relations
// (R^k by binary decomposition, and reach_within for the folded band).
//
// residual_mask_symbolic_sources() numbers every coordinate by the dense
// layout of bounded_code_layout.hpp for a count bound `mask_max`, expands the
// reachable coordinates class by class (breadth-first by discovery), minimizes
// the result and packs it into compact per-class rows, together with the
// dense-to-state table that a mask projection uses as its local_to_mask_state.
// bounded_code_mask_component() turns that into a byte-level LexerDfa for a
// byte horizon (the tokenizer compiler's entry); bounded_code_mask_prepare()
// builds the canonical oracle for it and times that.
//
//   auto oracle = bounded_code_mask_prepare(terminal);
//   auto component = bounded_code_mask_component(*oracle, max_token_len);
//   // component->first: LexerDfa with one group, component->second: start
//
// Every call builds its result from scratch; the oracle is only read (its
// power lists already cover every count up to max). Nothing takes a lock:
// callers holding a runtime's oracle call under that runtime's store lock.
// Results do not depend on thread scheduling: the parallel expansion merges
// its per-coordinate results on the calling thread in a fixed order.
//
// Failures are none without a message (limits, a prefix the pattern
// rejects, ids past u32). Broken oracle invariants (a power index past
// exact_powers, a class without members, an empty suffix) stop the program.
//
// Profile lines (QUORVEL_PROFILE_TOKENIZER_TIMING present, any value, read on
// every call): "[quorvel/profile][residual_mask_symbolic_sources] …",
// "[quorvel/profile][bounded_code_mask_component] …",
// "[quorvel/profile][bounded_code_mask_prepare] …".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/bounded_code_shape.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// Largest dense table (and largest body class table) these computations
// allocate, in entries.
inline constexpr uint64_t kFiniteMaskDenseLimit = 8'388'608;

// Dense class-level transition tables of an oracle's pattern and body.
// Owns its tables; immutable once built; safe to share read-only.
struct FiniteMaskClassTransitions {
  uint64_t class_count = 0;  // C, 1..256
  // W × C entries: pattern[p × C + c] = target of pattern state p on class
  // c, u32::MAX when there is none.
  std::vector<uint32_t> pattern;
  // B × C entries for the body DFA, the same way; none when B × C exceeds
  // kFiniteMaskDenseLimit (steppers then search the body's rows by byte).
  std::optional<std::vector<uint32_t>> body;

  // None when `classes` is empty or has more than 256 classes, or C × W or
  // C × B overflows. `classes` must partition the bytes.
  static std::optional<FiniteMaskClassTransitions> build(const LexerDfa& pattern,
                                                         const LexerDfa& body,
                                                         const ByteClassList& classes);
};

// The byte-class table of the oracle: entry b = number of the class of b
// under bounded_code_byte_classes(pattern, body, prefix, suffix).
std::array<uint8_t, 256> bounded_code_byte_to_class(const BoundedCodeIntersectionOracle& oracle);

// One move of a (pattern state, body state) pair on a byte class.
struct BodyPairTransition {
  uint32_t next_pattern_state = 0;
  uint32_t next_body_state = 0;  // u32::MAX: none (the entry only exits)
  uint8_t byte_class = 0;
  bool completes = false;  // a body copy ends on this class; next body state is then 0
  bool exits = false;      // at a copy boundary, the class's representative is suffix[0]

  friend bool operator==(const BodyPairTransition&, const BodyPairTransition&) = default;
};

// The moves of pattern state p and body state s, class by class in order
// (a class's representative is its first member). A class without a pattern
// move is skipped; a body move into an accepting state completes a copy, one
// into an unproductive state is dropped; an entry is listed when it keeps a
// body state or exits. Fatal: a class without members, an empty suffix.
std::vector<BodyPairTransition> body_pair_transitions(const BoundedCodeIntersectionOracle& oracle,
                                                      uint32_t p, uint32_t s,
                                                      const ByteClassList& classes,
                                                      const FiniteMaskClassTransitions& tables);

// The finite mask component as compact class rows (see the file comment).
struct ResidualMaskSymbolicSources {
  // One state per minimized state, one group (all 256 bytes); finalizer set
  // {0} when accepting, else empty; future set {0} when an accepting state
  // is reachable after at least one more byte (as the minimizer leaves it);
  // no byte rows (the moves live in the rows below).
  LexerDfa dfa;
  uint32_t start_state = 0;  // the state of the start coordinate
  std::array<uint8_t, 256> byte_to_class{};
  ByteClassList class_members;
  // State s's moves are (entry_classes[k], entry_targets[k]) for k in
  // row_offsets[s] .. row_offsets[s + 1], ascending by class.
  std::vector<uint32_t> row_offsets;
  std::vector<uint8_t> entry_classes;
  std::vector<uint32_t> entry_targets;
  uint64_t expanded_transition_count = 0;  // byte transitions the rows stand for
  // Per dense index of the layout for (oracle, mask_max): the minimized state
  // of that coordinate, u32::MAX when it was never reached.
  std::vector<uint32_t> dense_to_state;
};

// The component for count bound `mask_max`. None when mask_max is outside
// [min, max]; the dense entry count is 0, above kFiniteMaskDenseLimit or
// overflows; the prefix dies in the pattern; a seed has no dense index; a
// sparse id or row offset would pass u32::MAX; the class tables cannot be
// built; the start cannot be mapped; or the transition count overflows.
std::optional<ResidualMaskSymbolicSources> residual_mask_symbolic_sources(
    const BoundedCodeIntersectionOracle& oracle, uint64_t mask_max);

// The byte-level component for a byte horizon: copies = ⌈h / w⌉ + 1 with w
// the body's shortest accepted length (1 when it has none or it is 0;
// saturating), crossed = copies + W + 1, mask_max = min(min + crossed + 1,
// max); none when a sum overflows or the sources give none. Returns the DFA
// (one group; byte rows expanded from the class rows) and its start state.
std::optional<std::pair<LexerDfa, uint32_t>> bounded_code_mask_component(
    const BoundedCodeIntersectionOracle& oracle, uint64_t byte_horizon);

// The same for a precomputed copy count; `horizon_ms` (printed as such) and
// `start` (the total clock) come from the caller.
std::optional<std::pair<LexerDfa, uint32_t>> bounded_code_mask_component_for_copies(
    const BoundedCodeIntersectionOracle& oracle, uint64_t copies, double horizon_ms,
    base::Instant start);

// bounded_code_oracle(terminal, canonical = true), timed.
std::optional<BoundedCodeIntersectionOracle> bounded_code_mask_prepare(const Expr& terminal);

}  // namespace quorvel::lexer
