// Bounded codes: terminals of the form prefix · body{min,max} · suffix (two
// non-empty literals around one bounded repeat), usually intersected with
// further expressions. Such a terminal is too large to expand into a static
// tokenizer when max is large; the residual runtime steps it by coordinates
// (position in the code plus the state of the intersected pattern) instead.
//
// This file holds the two halves that recognition and the coordinate
// steppers need:
//   - reading the shape out of an Expr (bounded_code_shape, star_code_shape,
//     is_bounded_code_intersection, and the flatteners sequence_parts and
//     intersection_operands they build on);
//   - small DFA utilities: a canonical minimized form, productive states,
//     the prefix-code test, byte classes and dense class transition tables.
//
//   auto shape = bounded_code_shape(e);  // e = Seq["ab", x{2,5}, "cd"]
//   // shape->prefix == "ab", shape->suffix == "cd", min 2, max 5
//   ByteClassList classes = bounded_code_byte_classes(pattern, body, prefix, suffix);
//
// Everything here is a pure function of its arguments. Recognition reports
// failure as none / false; nothing here is a user-visible error. Broken
// internal invariants (a class number outside a table, a class count of 0)
// stop the program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// ---- Bounded-code shapes -------------------------------------------------------------

// prefix · body{min,max} · suffix read from an expression. `body` is a copy
// of the repeated expression with its Shared wrappers removed (Dfa and
// Shared leaves inside still share their targets). Both literals are
// non-empty and min <= max.
struct BoundedCodeShape {
  Expr body;
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> suffix;
  uint64_t min = 0;
  uint64_t max = 0;
};

// The unbounded form prefix · body* · suffix, fields as above.
struct StarCodeShape {
  Expr body;
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> suffix;
};

// The leaves of nested Seq nodes in order, Shared nodes looked through (both
// around Seq nodes and around leaves, so every pointer names a non-Shared
// node). A non-Seq expression is its own single part; an empty Seq
// contributes nothing. The pointers point into `e`, which must outlive them.
std::vector<const Expr*> sequence_parts(const Expr& e);

// The operands of nested Intersect nodes, left side before right side,
// Shared nodes looked through; anything else is one operand. Pointers into
// `e` as above.
std::vector<const Expr*> intersection_operands(const Expr& e);

// The parts (sequence_parts) must be non-empty literals around exactly one
// Repeat with an upper bound (the first such part is the repeat; any other
// non-literal part, a second bounded repeat included, gives none). None also
// when a literal side is empty or max < min.
std::optional<BoundedCodeShape> bounded_code_shape(const Expr& e);

// The same reading with the repeat being the first Repeat with min 0 and no
// upper bound.
std::optional<StarCodeShape> star_code_shape(const Expr& e);

// True when the expression is an intersection of a bounded code (operands
// with the same prefix, body and suffix folded into one code by intersecting
// their bounds) with at least one other operand, the code's max is below
// u64::MAX, and neither the other operands nor the body hold a repeat bounded
// at 4096 or more. The tokenizer compiler asks it to decide whether a
// terminal with large bounded repeats can be served by a residual runtime.
bool is_bounded_code_intersection(const Expr& e);

// ---- DFA utilities -------------------------------------------------------------------

// A list of byte groups that partitions the 256 bytes: each group lists its
// bytes ascending, groups ordered by their smallest byte. A group's index is
// its class number (at most 256 groups, so a u8 holds every class number).
using ByteClassList = std::vector<std::vector<uint8_t>>;

// LexerDfa::minimized(), then renumbered breadth-first from state 0 (bytes
// in increasing order; states the search does not meet follow in order of
// their old index). Epsilon targets are dropped and the future groups are
// recomputed. Equal languages with the same group structure, whatever their
// original numbering, give equal results. A minimized DFA of at most one
// state is returned as it is.
LexerDfa canonical_minimized(const LexerDfa& dfa);

// One flag per state: true when a state with a non-empty finalizer set is
// reachable over byte transitions (the state itself included). Epsilon
// targets are ignored. REQUIRES: every target is a state of the DFA.
std::vector<bool> productive_states(const LexerDfa& dfa);

// False when some accepting state has a transition into a productive state
// (`productive` as from productive_states), so that no accepted string is a
// proper prefix of another. State 0 accepting is not checked here.
bool is_prefix_code(const LexerDfa& dfa, const std::vector<bool>& productive);

// Bytes grouped by their column: the (state, target) pairs of every state
// with a transition on the byte. Bytes without any transition form one group.
ByteClassList byte_classes(const LexerDfa& dfa);

// The common refinement of the byte classes of the pattern and the body,
// with every byte of the prefix or the suffix split off as a class of its
// own.
ByteClassList bounded_code_byte_classes(const LexerDfa& pattern, const LexerDfa& body,
                                        std::span<const uint8_t> prefix,
                                        std::span<const uint8_t> suffix);

// Entry b = the class number of byte b; bytes listed in no class keep 0.
std::array<uint8_t, 256> byte_to_class_table(const ByteClassList& classes);

// The first byte of every distinct (first class, second class) pair of two
// byte-to-class tables, in increasing byte order: the bytes of one pair step
// both automata alike, so one of them stands for all.
std::vector<uint8_t> class_pair_representatives(std::span<const uint8_t, 256> first,
                                                std::span<const uint8_t, 256> second);

// Row-major table of states × class_count entries: entry s × class_count + c
// is the target of state s on any byte of class c, u32::MAX when there is
// none. None when states × class_count overflows. A class number at or above
// class_count is fatal ("byte class number outside the class table"), and so
// is class_count 0 ("chunk size must be non-zero").
std::optional<std::vector<uint32_t>> class_transition_table(
    uint64_t class_count, std::span<const uint8_t, 256> byte_to_class, const LexerDfa& dfa);

}  // namespace quorvel::lexer
