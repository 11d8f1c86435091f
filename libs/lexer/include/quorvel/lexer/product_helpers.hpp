// Small operations shared by the product builders of the tokenizer compiler
// (the product component builder, the adaptive product, the lazy zero-min
// repeat product, the traced repeat product and the structural pairs):
//
//   prepare_product_operands      one operand per distinct expression
//   byte_classes_of_operands      byte classes common to the operands
//   operand_state_group_sets,     group sets of a product state over
//   product_state_groups          operands / compiled components
//   operand_live_part_is_acyclic  cycle test on an operand's live part
//   expand_bounded_repeat         body{min,max} unrolled into layers
//   normalize_repeat_counter_state  canonical form of a repeat counter state
//   expr_byte_class_sequence      an expression read as fixed byte sets
//   max_token_crossing_weight     heaviest run of a token through weighted rows
//
//   base::Result<PreparedOperands> prep = prepare_product_operands(exprs, false, false, true);
//   ByteClasses classes = byte_classes_of_operands(operands_of(*prep));
//
// Everything but prepare_product_operands is a pure function on the
// caller's thread; prepare_product_operands uses the work-stealing pool for
// 33 or more distinct expressions (or always, without inline_small) and
// gives the serial result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/core_error.hpp"
#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/compiled_component.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/product_tuple.hpp"
#include "quorvel/lexer/product_walk.hpp"

namespace quorvel::lexer {

// The sorted (operand or component index, local state) pairs of one product
// state of the operand products; the same shape as a ProductTuple.
using ComponentTuple = ProductTuple;

// ---- Operand preparation -------------------------------------------------------

struct OperandProfile {
  uint64_t occurrences = 0;               // positions using the operand
  uint64_t first_position = 0;
  std::optional<double> prepare_ms;       // when the preparation was timed
  uint64_t states = 0;                    // DFA states, or positions + 1
  uint64_t transitions = 0;               // DFA transitions, or bytes in the sets
};

struct PreparedOperands {
  std::vector<std::shared_ptr<const ProductOperand>> operands;  // one per input position
  std::optional<std::vector<OperandProfile>> profile;  // per distinct expression, first-seen order
  uint64_t reused = 0;                      // positions equal to an earlier one
  std::vector<uint64_t> distinct_index;     // per position
};

// Lowers every distinct expression once (Shared nodes followed; equality
// by Expr::hash then Expr::eq). Bodies of bounded repeats are compiled
// first into a private cache (kept only when they have states and are
// prefix-free: state 0 does not accept and no accepting state moves into a
// live state) that lower_product_operand may use for large repeats.
// try_trace tries a zero-min repeat trace first; sequences are always tried.
// Errors: the compile errors of the repeat bodies and of the lowerings
// (size budgets), the first in distinct order.
base::Result<PreparedOperands> prepare_product_operands(std::span<const Expr> exprs, bool profile,
                                                        bool try_trace, bool inline_small);

// ---- Byte classes and group sets ---------------------------------------------------

// The coarsest classes in which, for every state of every DFA-backed operand
// (a bounded repeat: its body), the bytes leading to one target, and every
// position's set of a sequence operand, are unions of classes. Refined from
// one class of all 256 bytes in operand order, each distinct splitter once;
// classes numbered by final position.
ByteClasses byte_classes_of_operands(std::span<const ProductOperand> operands);

// Finalizer and future sets (n bits) of a product state over operands: for
// each pair (k, s) of the tuple, the flags of ProductOperand::state_flags
// set every global group of operand_groups[k] below n. An operand index past
// either list is the fatal error "product operand out of range".
std::pair<BitSet, BitSet> operand_state_group_sets(
    std::span<const ProductOperand> operands, std::span<const std::vector<uint64_t>> operand_groups,
    uint64_t num_groups, const ComponentTuple& tuple);

// Finalizer and future sets (n bits) of a product state over compiled
// components: the component's own sets at the member state, local group g
// of component k becoming g + group_offsets[k]; groups at or past n are
// dropped (product_member_group_sets over the components' DFAs).
std::pair<BitSet, BitSet> product_state_groups(std::span<const CompiledComponent> components,
                                               std::span<const uint64_t> group_offsets,
                                               const ComponentTuple& tuple, uint64_t num_groups);

// ---- Operand shapes ---------------------------------------------------------------------

// Sequences: true. Bounded repeats: false. DFA and repeat-trace operands:
// dfa_live_part_is_acyclic of their DFA.
bool operand_live_part_is_acyclic(const ProductOperand& operand);

// body{min,max} as one one-group DFA of (max + 1) * n states: state e * n + p
// is body state p in layer e. Accepts at e >= min, p = 0; future at e < max
// where p can reach acceptance. Layers below max copy the body's moves of
// non-accepting states; a move into an accepting body state goes to the
// start of the next layer. Exact for non-nullable prefix-free bodies.
// None when max < min, max is u64::MAX, or (max + 1) * n reaches 2^32.
std::optional<LexerDfa> expand_bounded_repeat(const LexerDfa& body, uint64_t min, uint64_t max);

// Canonical form of a repeat counter state, in place: when an active
// counter stands in an accepting body state, suffix state 0 joins the
// suffix list and, when k = 1 + the least such counter is below repeat_max,
// counts[0] = min(counts[0], k) (a new iteration starts); then counters of
// body states that cannot accept later become inactive (u32::MAX), and the
// suffix list keeps only states that accept or have a future, sorted and
// without duplicates. counts must have one entry per body state and suffix
// states must be suffix states (fatal "repeat counter state out of range").
void normalize_repeat_counter_state(std::vector<uint32_t>& counts,
                                    std::vector<uint32_t>& suffix_states, const LexerDfa& body,
                                    const LexerDfa& suffix, uint64_t repeat_max);

// Appends the expression's byte sets when it is a fixed sequence of them:
// Shared followed; U8Seq one single-byte set per byte; U8Class its set;
// Epsilon nothing; Seq its items in order, stopping at the first that fails.
// Any other node gives false (the list may then hold a partial prefix).
bool expr_byte_class_sequence(const Expr& expr, std::vector<U8Set>& out);

// ---- Token walks --------------------------------------------------------------------------

// One move of a weighted translation row: target state (u32::MAX: none) and
// the weight gained by taking it.
struct WeightedTransition {
  uint32_t target = UINT32_MAX;
  uint16_t weight = 0;
};
using WeightedRow = std::array<WeightedTransition, 256>;

// The greatest sum of weights along any run of the token's bytes through
// the rows, starting in any state at any position (a run restarts whenever
// its score is below 1); saturates at i32::MAX; 0 for an empty token. cur and
// next are scratch lists of one i32 per state, reused between tokens.
// Fatal "token walk state out of range" when a target is past the scratch.
uint32_t max_token_crossing_weight(std::span<const WeightedRow> rows,
                                   std::span<const uint8_t> token, std::vector<int32_t>& cur,
                                   std::vector<int32_t>& next);

}  // namespace quorvel::lexer
