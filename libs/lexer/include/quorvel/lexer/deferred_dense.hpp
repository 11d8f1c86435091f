// Deferred dense products: the intersection of two lexer automata explored
// over shared byte classes with a dense pair table, whose byte-level rows are
// written only when the tokenizer needs them.
//
// A product of two automata can have millions of pair states. Discovery
// finds the reachable pairs, numbers them and records, per pair state, its
// accepting flag and its class rows (or only their counts); turning the rows
// into byte transitions is left to the receiver, which may keep them as a
// compressed segment (the tokenizer reads class rows directly) or expand
// them into a plain LexerDfa. Two records carry such a product:
//
//   DenseProductComponent       built by build_deferred_dense_product from two
//                               ProductOperands; rows written during discovery
//                               (or only counted); materialized with
//                               materialize_deferred_dense_rows.
//   DeferredDenseIntersection   built by the product component builder; rows
//                               still pending (pair list, pair table and the
//                               two sides' class rows); materialized through
//                               ComponentAutomaton (component_automaton.hpp).
//
// Both products have one group, group 0. Materialization is deterministic:
// the parallel switches change only where the work runs.
//
//   auto built = build_deferred_dense_product(operands, classes.class_bytes,
//                                             rows, {.materialize = true});
//   if (!built) return fallback();
//   LexerDfa dfa = *materialize_deferred_dense_rows(std::move(built->component));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"
#include "quorvel/lexer/product_walk.hpp"
#include "quorvel/lexer/transition_rows.hpp"

namespace quorvel::lexer {

// ---- Switches (read on every call) ---------------------------------------------

// QUORVEL_DEFERRED_DENSE_BYTE_EXPANSION_THRESHOLD: unsigned decimal with an
// optional "+", untrimmed; unset or unusable gives 16. Rows whose classes
// hold at least this many bytes expand through a 256-byte scan.
uint64_t deferred_dense_byte_expansion_threshold();
// QUORVEL_PARALLEL_DEFERRED_BYTE_EXPANSION: trimmed; "", "0", "false" (any
// case) are false, anything else true; unset or not UTF-8 gives false.
bool parallel_deferred_byte_expansion();
// QUORVEL_DEFER_DENSE_RUNTIME_MATERIALIZATION: as the previous one when set
// (valid UTF-8); otherwise true exactly when the current work-stealing pool
// has more than one thread.
bool defer_dense_runtime_materialization();
// QUORVEL_DEFERRED_DENSE_YIELD_INTERVAL: unsigned decimal with an optional
// "+", untrimmed; unset or unusable gives 0 (never yield).
uint64_t deferred_dense_yield_interval();

// ---- Shared steps ------------------------------------------------------------------

// One flag per state: 1 when the state has a path of at least one move to
// an accepting state (backward search from the accepting states over the
// rows given by offsets/targets). An accepting state reached only by itself
// through no move stays 0. Offsets must have states + 1 entries and targets
// must be below the state count (fatal otherwise).
std::vector<uint8_t> dense_future_flags(std::span<const uint8_t> accepting,
                                        std::span<const uint32_t> row_offsets,
                                        std::span<const uint32_t> targets,
                                        uint64_t yield_interval);

// ---- Products built from two operands ------------------------------------------------

// One operand's moves over the shared classes, as handed in by the caller:
// representation 0 is one class row per operand state (sorted by class,
// target kNoState for no move); other representations make the build decline.
struct OperandClassRows {
  uint32_t representation = 0;
  std::span<const ClassRow> rows;
};

struct DenseProductFlags {
  bool materialize = false;  // build the runtime parts
  bool count_only = false;   // count row entries, store none
  bool defer = false;        // the DFA keeps only its start state
  bool profile = false;      // take times
};

// Copies of both operands' class rows and dead states, kept when the rows
// were only counted so that the receiver can write them later.
struct DenseCountOnlyRecord {
  std::vector<ClassRow> rows[2];
  std::optional<uint32_t> dead_states[2];
};

struct DenseProductComponent {
  LexerDfa dfa;                      // one group, no moves; every state unless deferred
  std::vector<uint8_t> accepting;    // per product state
  std::vector<uint32_t> row_offsets; // product states + 1, from 0
  std::vector<uint8_t> labels;       // class id per entry (empty when count_only)
  std::vector<uint32_t> targets;     // product state per entry (empty when count_only)
  ClassMembers class_members;
  std::optional<DenseCountOnlyRecord> count_only;
  std::optional<base::Instant> start;  // profile timer start
  uint64_t left_states = 0;            // c0
  uint64_t right_states = 0;           // c1
  uint64_t pair_cells = 0;             // c0 * c1
  uint64_t classes = 0;
  uint64_t yield_interval = 0;
  double construction_ms = 0.0;

  // Deep copy (the DFA is move-only).
  DenseProductComponent clone() const;
};

// What the runtime record of the product needs (the deferred exact runtime
// builds itself from these): product state -> (s0, s1), the dense pair table
// (index s0 * right_states + s1), shared copies of the operands.
struct DenseProductRuntimeParts {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::vector<uint32_t> pair_table;
  std::vector<ProductOperand> operands;
  uint64_t right_states = 0;
};

struct DeferredDenseProduct {
  DenseProductComponent component;
  std::optional<DenseProductRuntimeParts> runtime;  // present when materialize
};

// The intersection of exactly two DFA-backed operands, explored from (0, 0)
// in id order, rows merged by class id; moves into kNoState or into either
// operand's dead state are skipped. None (decline, nothing partial) when
// the operand or row-table counts are not 2, an operand is not DFA-backed,
// c0 * c1 overflows or lies outside 1 .. 40,000,000, a row table has
// another representation or fewer rows than states, or the product passes
// u32::MAX states or entries. Reads deferred_dense_yield_interval() only
// when defer or count_only is set.
std::optional<DeferredDenseProduct> build_deferred_dense_product(
    std::span<const ProductOperand> operands, std::span<const std::vector<uint8_t>> class_members,
    std::span<const OperandClassRows> rows, DenseProductFlags flags);

// A plain one-group LexerDfa of every product state with byte moves:
// finalizer {0} where accepting, future {0} where dense_future_flags is set,
// group 0's byte set copied from the component's DFA when it has a group
// (caller sets it otherwise). Count-only components get their rows written
// from the count-only record first. Expands with the threshold switch,
// per state on the pool when the parallel switch is on. None when the
// recorded rows are inconsistent (entry counts, targets past the states).
std::optional<LexerDfa> materialize_deferred_dense_rows(DenseProductComponent component);

// ---- Products handed over by the product component builder ---------------------------

// The rows still to be written.
struct DeferredDensePendingRows {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (left, right) per pair state
  std::vector<uint32_t> pair_table;                  // left * right_states + right
  std::vector<ClassRow> left_rows;                   // per left state, by class
  std::vector<ClassRow> right_rows;
  std::optional<uint32_t> left_sink;   // trap states: their pairs are never created
  std::optional<uint32_t> right_sink;
};

struct DeferredDenseIntersection {
  LexerDfa template_dfa;              // group layout (group 0 and its byte set)
  std::vector<uint8_t> accepting;     // per pair state
  std::vector<uint32_t> row_offsets;  // pair states + 1
  std::vector<uint8_t> labels;        // written by materialize_rows
  std::vector<uint32_t> targets;
  ClassMembers class_members;         // partition of the 256 bytes
  std::optional<DeferredDensePendingRows> pending_rows;
  std::optional<base::Instant> discovery_start;
  uint64_t left_states = 0;
  uint64_t right_states = 0;  // also the pair table's row width
  uint64_t pair_cells = 0;
  uint64_t classes = 0;
  uint64_t yield_interval = 0;
  double discovery_ms = 0.0;

  uint64_t state_count() const { return accepting.size(); }

  // Writes labels/targets from the pending rows (taken out and released on
  // every path). True when complete or already written; false when the
  // offsets, the table length or a pair lookup disagree.
  bool materialize_rows();

  // The template itself when it has one state per flag; otherwise a fresh
  // DFA with one state per flag, the template's groups, finalizer {0} and
  // empty future where the flag is set.
  static LexerDfa build_metadata_dfa(LexerDfa template_dfa, std::vector<uint8_t> accepting,
                                     uint64_t yield_interval);

  // A plain LexerDfa with sorted byte moves (rows job and metadata job on
  // the pool side by side). Fatal "deferred dense transition rows must
  // materialize" when the rows cannot be written.
  LexerDfa materialize_expanded() &&;

  // Metadata DFA (group sets only) plus a segment holding every move as a
  // class row (state_offset 0, local targets). Same fatal error.
  std::pair<LexerDfa, CompressedTransitionSegment> materialize_compressed() &&;
};

}  // namespace quorvel::lexer
