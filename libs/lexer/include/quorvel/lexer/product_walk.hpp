// Product walks: the operations every product construction of the tokenizer
// compiler shares (intersection and exclusion products, adaptive products,
// lazy repeat products, structural pairs):
//
//   - future sets of a finished one-group product (compute_product_future_groups
//     over byte rows, direct_product_futures over class rows);
//   - joining compiled components behind a hub state 0 that enters each one
//     through an epsilon edge (join_components_with_hub, join_plain_components);
//   - the coarsest byte classes common to several DFAs (byte_classes_of_dfas,
//     dfa_byte_classes);
//   - one operand of a two-operand product (ProductOperand, lower_product_operand);
//   - the sub-DFA of a tokenizer over a subset of its states
//     (extract_base_state_subset_dfa).
//
// The expansion of class rows back to bytes lives in transition_rows.hpp
// (expand_class_row and friends).
//
//   LexerDfa product = ...;                  // states and class rows built
//   direct_product_futures(product, class_rows);
//   LexerDfa hub = join_components_with_hub(std::move(components), num_terminals);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/byte_classes.hpp"
#include "quorvel/lexer/compiled_component.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/transition_rows.hpp"

namespace quorvel::lexer {

class Tokenizer;
class SharedSubexprDfaCache;
struct ZeroMinRepeatTrace;

// ---- Future sets of a one-group product ------------------------------------

// Replaces every state's future set: {0} exactly when one of its move
// targets can reach a state accepting group 0 (an accepting state counts as
// reaching itself), else empty over domain 1. rows[k] lists state k's moves
// (byte rows here, class rows below; only the targets matter). Duplicate
// targets of a state are skipped with epoch stamps instead of a cleared mark
// array. Fatal "product state epoch overflow" when u32::MAX epochs would be
// needed; a target past the state count, or fewer rows than states, is fatal.
void compute_product_future_groups(LexerDfa& dfa, std::span<const ByteRow> rows);
void direct_product_futures(LexerDfa& dfa, std::span<const ClassRow> rows);

// ---- Hub join -------------------------------------------------------------------

// A DFA of n groups whose state 0 (the hub) has one epsilon edge to each
// appended component, in order, and whose future set is the union of the
// components' start futures mapped to their terminal ids (ids >= n left
// out). Joining no component gives one state with an empty future set. A
// component without states, or a start future group past its terminal
// list, is fatal; append_rebased checks the ids themselves.
LexerDfa join_components_with_hub(std::vector<CompiledComponent> components, uint32_t n);

// The same join over (group map, DFA) pairs with a u64 group count.
struct PlainComponent {
  std::vector<uint64_t> group_map;  // global group of each local group
  LexerDfa dfa;
};
LexerDfa join_plain_components(std::vector<PlainComponent> components, uint64_t num_groups);

// ---- Byte classes common to several DFAs --------------------------------------

// class_of_byte and class_bytes agree; class ids are dense from 0.
struct ByteClasses {
  std::array<uint8_t, 256> class_of_byte{};
  std::vector<std::vector<uint8_t>> class_bytes;  // per class, ascending
  uint32_t class_count = 0;

  friend bool operator==(const ByteClasses&, const ByteClasses&) = default;
};

// The classes whose class c holds the bytes of classes[c] (non-empty,
// disjoint sets holding every byte together).
ByteClasses byte_classes_of_sets(std::span<const U8Set> classes);

// The coarsest partition in which, for every state of every DFA, the bytes
// leading to one target form a union of classes. Refined from one class of
// all 256 bytes, DFA by DFA and state by state, each distinct byte set
// applied once (in place: inside part then outside part); classes numbered
// by final position.
ByteClasses byte_classes_of_dfas(std::span<const LexerDfa* const> dfas);
// The same partition for shared DFAs, in ByteClassPartition form.
ByteClassPartition dfa_byte_classes(std::span<const std::shared_ptr<const LexerDfa>> dfas);

// ---- Operands of a two-operand product ------------------------------------------

class ProductOperand {
 public:
  // A one-group DFA without epsilon edges.
  struct Dfa {
    std::shared_ptr<const LexerDfa> dfa;
  };
  // A zero-minimum repeat compiled with its trace: the DFA and, per state,
  // the repeat-side state that the trace recorded.
  struct RepeatTrace {
    std::shared_ptr<const LexerDfa> dfa;
    std::shared_ptr<const ZeroMinRepeatTrace> trace;
  };
  // A fixed sequence of byte sets; suffix_flags[i] (one longer than sets)
  // is 1 when every set from position i on is non-empty (last entry 1).
  struct ByteClassSequence {
    std::vector<base::U8Set> sets;
    std::vector<uint8_t> suffix_flags;
  };
  // body{min,max}: state k * body_states + r is body state r in iteration k.
  struct BoundedRepeat {
    std::shared_ptr<const LexerDfa> body;
    uint32_t min = 0;
    uint32_t max = 0;
  };
  using Value = std::variant<Dfa, RepeatTrace, ByteClassSequence, BoundedRepeat>;

  explicit ProductOperand(Value value) : value_(std::move(value)) {}

  // A sequence operand with its suffix flags computed.
  static ProductOperand byte_class_sequence(std::vector<base::U8Set> sets);

  const Value& value() const { return value_; }

  // DFA and repeat-trace operands (their states are DFA states).
  bool is_dfa_backed() const;
  // The DFA of a DFA-backed operand, the body of a bounded repeat, null for
  // a sequence.
  const LexerDfa* backing_dfa() const;
  // DFA-backed: the DFA's state count; sequence: positions + 1; bounded
  // repeat: (max + 1) * body states.
  uint64_t state_count() const;

  // The first state of the backing DFA that accepts nothing and moves to
  // itself on all 256 bytes; none for a sequence.
  std::optional<uint32_t> dead_state() const;

  // (accepting, has future) of state s. DFA-backed: bits 0 of the state's
  // finalizer and future sets (s past the DFA is fatal). Sequence of n
  // positions: s < n gives (false, suffix_flags[s]), s = n gives (true,
  // false). Bounded repeat over b body states: (s / b >= min && s % b == 0,
  // s / b < max).
  std::pair<bool, bool> state_flags(uint32_t s) const;

 private:
  Value value_;
};

// One operand from an expression. try_trace: first try a zero-minimum
// repeat trace; else, with try_sequence, read the expression as a byte-class
// sequence. Otherwise: a Dfa node of one group without epsilons is used as
// it is; a Shared node restarts on its target; a Repeat with max >= 32 whose
// body SharedSubexprDfaCache::get gives an automaton for becomes a bounded
// repeat (min and max must fit u32); anything else is compiled by the
// product component path (compile_product_component) into a DFA operand.
// `cache` may be null. Errors: the compile errors (size budgets) of the
// trace, the body lookup or the component compile, unchanged.
base::Result<ProductOperand> lower_product_operand(const Expr& expr, bool try_trace,
                                                   bool try_sequence,
                                                   const SharedSubexprDfaCache* cache);

// lower_product_operand of exprs[index] with the list's flags and
// cache; the elapsed milliseconds too when `timed`.
struct LoweredOperand {
  ProductOperand operand;
  std::optional<double> elapsed_ms;
};
base::Result<LoweredOperand> lower_product_operand_job(std::span<const Expr> exprs, size_t index,
                                                       bool try_trace, bool try_sequence,
                                                       const SharedSubexprDfaCache* cache,
                                                       bool timed);

// ---- Sub-DFA over tokenizer states --------------------------------------------------

struct SubsetDfa {
  std::vector<uint32_t> local_groups;  // terminal id of each local group, ascending
  std::vector<uint32_t> states;        // tokenizer state of each new state
  LexerDfa dfa;
};

// The part of the tokenizer's base DFA over `states`: sorted, start swapped
// into position 0 (the state that stood first takes its place), new id =
// position; local groups = the start's future groups. None when the list is
// empty or lacks `start`, a local group is not below the terminal count, a
// move or epsilon target leaves the list, or a finalizer/future group is not
// a local group.
std::optional<SubsetDfa> extract_base_state_subset_dfa(const Tokenizer& tokenizer,
                                                       uint32_t start,
                                                       std::vector<uint32_t> states);

// extract_base_state_subset_dfa when the start's future set holds exactly one
// group (each none it gives adds one to `failures`); otherwise none.
std::optional<SubsetDfa> extract_single_group_subset_job(const Tokenizer& tokenizer,
                                                         uint32_t start,
                                                         std::span<const uint32_t> states,
                                                         uint64_t& failures);

}  // namespace quorvel::lexer
