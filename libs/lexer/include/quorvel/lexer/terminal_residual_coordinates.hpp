// Terminal residual coordinates: following one terminal alone through a
// tokenizer whose states stand for several terminals at once.
//
// A static tokenizer state usually stands for several terminals. The dynamic
// mask walks often need to follow one of them alone: which bytes keep it
// possible from here, whether it is complete, where it goes next. For that a
// tokenizer may carry a TerminalResidualCoordinates record: for a static
// state s and a terminal t it gives a *local state* l of a small per-terminal
// automaton, the terminal's residual DFA, which recognises what is left of
// t's language from s. For a terminal defined by an exclusion it also carries
// a certificate that splits each local state into the states of the two
// sides.
//
//   auto coords = TerminalResidualCoordinates::assemble(per_state, dfas, groups);
//   tok.terminal_residual_coordinates =
//       std::make_shared<const TerminalResidualCoordinates>(std::move(coords));
//   if (auto v = projected_terminal_live(tok, s, t)) {
//     auto next = virtual_step(tok, *v, 'a');   // none where DFA and tokenizer differ
//     uint8_t done = virtual_terminal_final(tok, *next);  // 0 / 1 / 2
//   }
//
// The walk kernels call these queries at every step: they are plain lookups
// (two reads of `offsets`, a binary search over one state's few pairs, bit
// tests). Nothing allocates and nothing locks; the record is immutable and
// shared, so any number of threads may query it.
//
// Three-valued answers: 0 = no, 1 = yes, 2 = cannot be answered here (no
// coordinates, terminal not covered, or the state belongs to a virtual
// runtime); callers take their general path on 2.
//
// The construction helpers shared by loaders, installers and the compiler's
// lowering (assembling the record, attaching terminal expressions, checking a
// packed id list against a bound, pairing an owner with triples) live here
// too.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/packed_runtime.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

struct BoundedCodeOracleCoordinate;  // bounded_code_oracle.hpp

// Success, or an owned message (the loaders wrap it as a Serialization
// error).
using MessageResult = std::expected<void, std::string>;

// One local state of an exclusion terminal, split into its two sides.
struct TerminalExclusionResidualState {
  uint32_t left_state = 0;            // state of the certificate's left_dfa
  uint32_t right_state = UINT32_MAX;  // excluded side's state; u32::MAX: it can no longer match
  uint32_t right_max_remaining = 0;   // repetitions the excluded side may still take

  friend bool operator==(const TerminalExclusionResidualState&,
                         const TerminalExclusionResidualState&) = default;
};

// The split of every local state of an exclusion terminal's residual DFA.
struct TerminalExclusionCertificate {
  std::shared_ptr<const LexerDfa> left_dfa;  // the kept side of the exclusion
  // Indexed by the local state of the terminal's residual DFA.
  std::shared_ptr<const std::vector<TerminalExclusionResidualState>> states;
};

// (terminal, local state): from the static state whose slice holds the pair,
// the terminal continues as that local state of its residual DFA.
struct TerminalCoordinateEntry {
  uint32_t terminal = 0;
  uint32_t local_state = 0;

  friend bool operator==(const TerminalCoordinateEntry&, const TerminalCoordinateEntry&) = default;
};

// The coordinates of the static states. Every list is shared and immutable.
//
// Invariants (kept by assemble; the queries treat a broken offsets/entries
// pair as a fatal internal error):
//   - offsets[0] = 0, offsets non-decreasing, one more entry than the covered
//     static states; state s owns entries[offsets[s] .. offsets[s + 1]);
//   - within one state's slice the entries are sorted by terminal, at most
//     one per terminal;
//   - terminal_dfas, terminal_groups and exclusion_certificates are indexed
//     by terminal; several terminals may share one residual DFA, each with
//     its own group. A local state keeps terminal t live when
//     terminal_groups[t] is in its finalizer set or in its future set.
struct TerminalResidualCoordinates {
  std::shared_ptr<const std::vector<uint32_t>> offsets;
  std::shared_ptr<const std::vector<TerminalCoordinateEntry>> entries;
  std::shared_ptr<const std::vector<std::shared_ptr<const LexerDfa>>> terminal_dfas;
  std::shared_ptr<const std::vector<uint32_t>> terminal_groups;
  std::shared_ptr<const std::vector<std::shared_ptr<const TerminalExclusionCertificate>>>
      exclusion_certificates;

  // Concatenates the per-state lists (state order) into `entries`; offsets
  // start at 0 and take the running count after each list. The per-terminal
  // lists are taken over; every certificate slot is empty (one per DFA).
  // REQUIRES: each list sorted by terminal without repeats (not checked).
  static TerminalResidualCoordinates assemble(
      std::vector<std::vector<TerminalCoordinateEntry>> per_state,
      std::vector<std::shared_ptr<const LexerDfa>> terminal_dfas,
      std::vector<uint32_t> terminal_groups);
  // assemble with every terminal in group 0 of its residual DFA.
  static TerminalResidualCoordinates assemble_with_zero_groups(
      std::vector<std::vector<TerminalCoordinateEntry>> per_state,
      std::vector<std::shared_ptr<const LexerDfa>> terminal_dfas);
  // The record with its certificates replaced; none (both released) unless
  // the list has one entry per terminal DFA.
  static std::optional<TerminalResidualCoordinates> with_exclusion_certificates(
      TerminalResidualCoordinates record,
      std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates);

  // Number of static states with a slice (offsets length − 1, 0 when empty).
  uint64_t covered_states() const;
  // Number of terminals both per-terminal lists cover.
  uint64_t terminal_count() const;
  // The coordinate lookup: the local state of terminal t at static state s;
  // none when s is not covered or its slice has no pair for t. Fatal
  // ("terminal residual coordinate offsets exceed their entries") when the
  // slice bounds break the invariant.
  std::optional<uint32_t> local_state(uint32_t state, uint32_t terminal) const;
};

// A terminal followed alone: (physical tokenizer state, terminal, local state
// of the terminal's residual DFA).
struct VirtualTerminalState {
  uint32_t state = 0;
  uint32_t terminal = 0;
  uint32_t local_state = 0;

  friend bool operator==(const VirtualTerminalState&, const VirtualTerminalState&) = default;
};

// The two sides of an exclusion terminal at one static state. right_state and
// right_max_remaining are present together, exactly when the excluded side
// can still match.
struct ProjectedState {
  std::optional<uint32_t> right_state;
  std::optional<uint32_t> right_max_remaining;
  uint32_t local_state = 0;
  uint32_t left_state = 0;

  friend bool operator==(const ProjectedState&, const ProjectedState&) = default;
};

// Per static state an id for terminal t: 0 where t is not live, otherwise a
// local state + 1, or, for live states the coordinates do not cover, a fresh
// value after the local states (L + 1, L + 2, ...).
struct TerminalCoordinateMap {
  std::vector<uint32_t> ids;  // num_states() entries
  uint64_t distinct = 0;      // number of ids handed out
  bool shared = false;        // two static states share one local state

  friend bool operator==(const TerminalCoordinateMap&, const TerminalCoordinateMap&) = default;
};

// ---- Queries over the static coordinates (no lock, no allocation except the
// coordinate map) -----------------------------------------------------------

// Coordinate lookup, then the exclusion certificate of the terminal: the
// certificate state of the local state. None when the coordinates, the pair,
// the certificate or its state are missing. Does not check the state range.
std::optional<ProjectedState> projected_state(const Tokenizer& tok, uint32_t state,
                                              uint32_t terminal);
// (state, terminal, local state) when the state is static, has no epsilon
// targets, has a pair for the terminal and the local state keeps the
// terminal live; none otherwise. Fatal ("terminal residual local state is
// outside its DFA") when the pair names a state its DFA lacks.
std::optional<VirtualTerminalState> projected_terminal_live(const Tokenizer& tok, uint32_t state,
                                                            uint32_t terminal);
// One byte on both the residual DFA and the tokenizer; succeeds only where
// they agree (the target's pair for the terminal is exactly the DFA's target
// and the terminal stays live there).
std::optional<VirtualTerminalState> virtual_step(const Tokenizer& tok, VirtualTerminalState at,
                                                 uint8_t byte);
// Whether the terminal's group is in the local state's finalizer (future)
// set: 2 without coordinates or for an uncovered terminal; 0 when the group
// lies beyond the set's domain.
uint8_t virtual_terminal_final(const Tokenizer& tok, VirtualTerminalState at);
uint8_t virtual_terminal_future(const Tokenizer& tok, VirtualTerminalState at);
// 1 when every byte of `bytes` leads from `state` to a state where the
// terminal is final or future (an empty set gives 1), 0 when one does not, 2
// when the state is out of range, owned by a virtual runtime, has epsilon
// targets, the terminal is out of range or dead at the state.
uint8_t bytes_keep_terminal_live(const Tokenizer& tok, uint32_t state, uint32_t terminal,
                                 const U8Set& bytes);
// See TerminalCoordinateMap; none without coordinates, for an uncovered
// terminal, a local state outside its DFA, or when the ids run out of u32.
std::optional<TerminalCoordinateMap> terminal_coordinate_map(const Tokenizer& tok,
                                                             uint32_t terminal);

// ---- Queries forwarded to the residual runtimes -----------------------------
// A coordinate record is a bounded-code coordinate with the index of the
// residual runtime it belongs to; the index selects the runtime of
// `virtual_residuals`. The runtimes take their own store locks.

// The runtime's coordinate_future of the record; 2 for an index past the
// list (or when the runtime cannot decide).
uint8_t residual_state_kind(const Tokenizer& tok, const BoundedCodeOracleCoordinate& coordinate,
                            uint32_t runtime_index);
// The runtime's state_for_coordinate of the record; none for an index past
// the list.
std::optional<uint32_t> residual_state_for_coordinate(const Tokenizer& tok,
                                                      const BoundedCodeOracleCoordinate& coordinate,
                                                      uint32_t runtime_index);
// The slice checks of the residual runtime owning `state`, arguments passed
// on unchanged (see VirtualResidualRuntime::slice_walk_live and
// slice_atom_body_exact); 2, respectively (false, 0), when no residual
// runtime owns the state.
uint8_t residual_slice_walk_live(const Tokenizer& tok, uint32_t state, uint32_t row,
                                 uint64_t class_count, std::span<const uint8_t> byte_to_class,
                                 std::span<const uint32_t> class_transitions,
                                 std::span<const uint8_t> admitted, uint64_t row_count, bool force,
                                 uint64_t step_budget);
std::pair<bool, uint32_t> residual_slice_atom_body_exact(
    const Tokenizer& tok, uint32_t state, uint32_t row, uint64_t class_count,
    std::span<const uint8_t> byte_to_class, std::span<const uint32_t> class_transitions,
    std::span<const uint8_t> boundary, std::span<const uint8_t> admitted);

// ---- Construction helpers --------------------------------------------------

// Sets the tokenizer's terminal expressions. A list must hold exactly
// num_terminals expressions, else the tokenizer keeps its previous list and
// the message is "serialized tokenizer has {n} terminal expressions for {m}
// terminals". None clears the expressions.
// REQUIRES: exclusive ownership of the tokenizer.
MessageResult set_terminal_exprs(Tokenizer& tok, std::shared_ptr<const std::vector<Expr>> exprs);
// The same for an owned list.
MessageResult set_terminal_exprs(Tokenizer& tok, std::optional<std::vector<Expr>> exprs);

// True when every element is below `bound`. A backed window that does not
// lie inside its buffer (or whose end overflows) gives false whatever the
// bound.
bool all_below(const PackedIdArray& ids, uint64_t bound);

// The owner with the triples as one shared slice; none (owner released) when
// the list is empty.
template <typename Owner>
std::optional<
    std::pair<std::shared_ptr<Owner>,
              std::shared_ptr<const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>>>>
pair_owner_with_triples(std::shared_ptr<Owner> owner,
                        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> triples) {
  if (triples.empty()) return std::nullopt;
  triples.shrink_to_fit();
  return std::pair{std::move(owner),
                   std::make_shared<const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>>(
                       std::move(triples))};
}

}  // namespace quorvel::lexer
