// The nesting limit of grammar sources: how deep the parsers and the walks
// over grammar expressions may go.
//
// Grammar text is user input, and a recursive-descent parser or a recursive
// walk over a tree nested a hundred thousand levels deep runs out of stack
// long before it runs out of input. Every parser of the grammar front end
// therefore counts its nesting depth and stops with an error past
// kMaxGrammarNesting levels, and every recursive walk over a GrammarExpr or a
// syntax tree either counts the same way or is written with an explicit
// stack. One constant and one message for all of them:
//
//   Result<GrammarExpr> Parser::parse_group(uint32_t depth) {
//     QUORVEL_TRY_VOID(check_nesting(depth));
//     ... parse_expr(depth + 1) ...
//   }
#pragma once

#include <cstdint>

#include "quorvel/base/core_error.hpp"

namespace quorvel::grammar {

// The deepest nesting a grammar source may use. 1000 levels keep every
// recursive parser well inside the default thread stack (8 MiB main thread,
// and the smaller stacks of worker threads), with room for several frames of
// a few hundred bytes per level.
inline constexpr std::uint32_t kMaxGrammarNesting = 1000;

// The message of the error below.
inline constexpr const char* kGrammarNestingMessage = "grammar nesting exceeds 1000 levels";

// Ok while `depth` <= kMaxGrammarNesting; above that the GrammarParse error
// "grammar nesting exceeds 1000 levels". Depth counts from 0 or 1 as the
// caller likes; the limit only needs to be checked at every level.
[[nodiscard]] inline base::Result<void> check_nesting(std::uint32_t depth) {
  if (depth > kMaxGrammarNesting) return base::GrammarParseError(kGrammarNestingMessage);
  return {};
}

}  // namespace quorvel::grammar
