// Small operations on expressions and one-group DFAs used by the structural
// lowering: splitting off an expression's leading literal positions,
// concatenating literal expressions, and the longest match length of a
// one-group DFA. (Structural equality of expressions is Expr::eq, expr.hpp.)
//
//   std::vector<PrefixItem> prefix;
//   std::optional<Expr> rest = split_literal_prefix(e, prefix);
//   // e = Seq["ab", [cd], x*, "z"]: prefix = a, b, [cd]; rest = Seq[x*, "z"]
//
// Shared wrappers are looked through everywhere. Nothing here fails with an
// error; absence is none. Pure functions of their inputs except for the
// caller-owned memo of longest_match_length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// One position of a literal prefix: a single byte or a byte set.
using PrefixItem = std::variant<uint8_t, U8Set>;

// Appends the expression's leading literal positions to `prefix` and returns
// what remains: none when the whole expression was consumed. U8Seq appends
// one byte item per byte (nothing remains, also for an empty string);
// U8Class one set item. A Seq takes its children in order while each is
// consumed entirely; at the first child that leaves a remainder the result
// is that remainder followed by copies of the later children (the single
// expression, or a Seq of them). Any other node appends nothing and its copy
// is the remainder.
std::optional<Expr> split_literal_prefix(const Expr& e, std::vector<PrefixItem>& prefix);

// The concatenated bytes when every expression is a U8Seq or an Epsilon
// (Shared followed); none otherwise. An empty list gives the empty string.
std::optional<std::vector<uint8_t>> concat_literal_exprs(std::span<const Expr> exprs);

// Per-state memo of longest_match_length, sized to the DFA.
struct LongestMatchMemo {
  enum class Status : uint8_t { kNotVisited, kInProgress, kDone };
  std::vector<Status> status;
  std::vector<std::pair<bool, uint32_t>> result;  // (ok, length) of kDone states

  explicit LongestMatchMemo(uint32_t num_states)
      : status(num_states, Status::kNotVisited), result(num_states, {false, 0}) {}
};

// (ok, length): the length of the longest byte string leading from `state`
// to a group-0 accepting state through live states (group 0 in the
// finalizer or future set). Not ok when a cycle through live states is
// reachable, when `state` is neither accepting nor has a live successor, or
// when a length would reach u32::MAX. Memoised in `memo` (states stay marked
// in progress along a failed walk, so a memo that saw a failure is only good
// for further failures). Recursion depth is the longest path; callers use it
// on acyclic automata of modest depth. A state or target out of range is
// fatal.
std::pair<bool, uint32_t> longest_match_length(const LexerDfa& dfa, uint32_t state,
                                               LongestMatchMemo& memo);

}  // namespace quorvel::lexer
