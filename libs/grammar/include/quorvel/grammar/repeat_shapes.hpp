// Repeat shapes: the environment switches that choose how bounded repeats and
// separated sequences are shaped into rules, and the checks that keep a
// repeat count from a user grammar within what the lowering can build.
//
// A bounded repeat x{min,max} is lowered to a tree of shared nonterminals
// (AstLowering::exact_repeat / at_most_repeat / range_repeat). Its shape is a
// trade-off for the parser tables that follow, so it is a switch:
//
//   QUORVEL_REPEAT_TREE_SHAPE        compared byte for byte (untrimmed,
//                                    case-sensitive): "balanced", "left",
//                                    "countdown" or "deterministic",
//                                    "leftbalanced" or "left_balanced"; any
//                                    other value, the empty one included, is
//                                    Right; unset or not UTF-8 is Balanced.
//   QUORVEL_ORDERED_OBJECT_SHAPE     trimmed and ASCII-lower-cased, then
//                                    "balanced", "left", "right" or
//                                    "factored", "leftbalanced",
//                                    "left-balanced" or "left_balanced";
//                                    anything else, empty, unset or not UTF-8
//                                    is Left.
//   QUORVEL_LEFT_REPEAT_RANGE_BACK_BUCKET / QUORVEL_RIGHT_REPEAT_RANGE_FRONT_BUCKET
//                                    untrimmed unsigned decimal with an
//                                    optional "+", default 128 (the bucket
//                                    counts of the Left and Right range
//                                    shapes; see AstLowering::range_repeat).
//
// All four are read on every use, never cached: a lowering may run with a
// different environment than the last one.
//
//   const RepeatTreeShape shape = repeat_tree_shape_from_env();
//   QUORVEL_TRY_VOID(check_repeat_range(min, max));
//   QUORVEL_TRY_VOID(check_range_repeat_budget(min, max, shape));
//
// Counts in a grammar are user input: x{0,1000000000} is a short text. The
// Balanced shapes build such a range in a number of nonterminals logarithmic
// in the count, but the Left, Right and Countdown shapes build one
// nonterminal per count. Before a repeat tree is built its size is estimated
// (an upper bound on the grammar symbols it appends: one per rule head and
// one per right-hand side symbol), and a tree that would exceed
// kMaxRepeatLoweringSymbols is a Compilation error instead of an exhausted
// memory. A range whose minimum exceeds its maximum is malformed and a
// GrammarParse error wherever the lowering meets it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/ast_lowering.hpp"

namespace quorvel::grammar {

// ---------------------------------------------------------------------------
// Shape switches.

// The parse rule of QUORVEL_REPEAT_TREE_SHAPE over the raw value
// (std::nullopt when the variable is missing; bytes that are not valid UTF-8
// count as missing).
RepeatTreeShape parse_repeat_tree_shape(std::optional<std::string_view> raw);

// The parse rule of QUORVEL_ORDERED_OBJECT_SHAPE over the raw value.
OrderedObjectShape parse_ordered_object_shape(std::optional<std::string_view> raw);

// The switches as the environment holds them now.
RepeatTreeShape repeat_tree_shape_from_env();
OrderedObjectShape ordered_object_shape_from_env();

// "balanced", "left", "right", "countdown", "leftbalanced" (the words of the
// switch; used in messages).
std::string_view repeat_tree_shape_name(RepeatTreeShape shape);

// ---------------------------------------------------------------------------
// Range and size checks.

// The most grammar symbols (rule heads plus right-hand side symbols) one
// repeat tree may append to the lowering. Four million symbols are a few
// hundred megabytes of rules at most, far beyond any grammar that a parser
// table could be built for, yet small enough to fail fast.
inline constexpr std::uint64_t kMaxRepeatLoweringSymbols = 4'000'000;

// The most states a direct regular automaton may reach while the bounded
// repeats of its labels are copied out state by state (an expansion that
// would pass it is the Compilation error "direct regular automaton needs
// more than 4000000 states").
inline constexpr std::uint64_t kMaxDirectRegularStates = 4'000'000;

// Ok when min <= max; else the GrammarParse error
// "repeat range minimum <min> exceeds maximum <max>".
[[nodiscard]] base::Result<void> check_repeat_range(std::uint64_t min, std::uint64_t max);

// Upper bounds on the symbols that exact_repeat(x, n, shape) and
// range_repeat(x, min, max, shape) append when nothing is memoised yet
// (saturating; REQUIRES min <= max for the range).
std::uint64_t estimate_exact_repeat_symbols(std::uint64_t n, RepeatTreeShape shape);
std::uint64_t estimate_range_repeat_symbols(std::uint64_t min, std::uint64_t max,
                                            RepeatTreeShape shape);

// Ok when the estimate is within kMaxRepeatLoweringSymbols; else the
// Compilation error "repeat count <n> needs about <estimate> grammar symbols
// with the <shape> repeat tree shape, more than the limit of 4000000"
// (<n> is the count for an exact repeat, the maximum for a range).
[[nodiscard]] base::Result<void> check_exact_repeat_budget(std::uint64_t n,
                                                           RepeatTreeShape shape);
[[nodiscard]] base::Result<void> check_range_repeat_budget(std::uint64_t min, std::uint64_t max,
                                                           RepeatTreeShape shape);

}  // namespace quorvel::grammar
