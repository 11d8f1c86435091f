// Choice simplification: turns the (already simplified) arms of an
// alternative into one expression for the same language, factored so that
// later NFA construction shares work. It pulls common leading bytes, common
// first items and common last items out of the arms, and merges arms that
// exclude the same operand into one Exclude.
//
//   Expr e = simplify_choice({Expr::bytes("ab"), Expr::bytes("ac"), Expr::bytes("a")});
//   // Seq [U8Seq [a], Choice [U8Seq [b], U8Seq [c], Epsilon]]
//
// Arms are never reordered; surviving arms keep their relative order. Shared
// arms are looked through, but heads and tails are compared as they are (a
// Shared head equals only another Shared head).
#pragma once

#include <vector>

#include "quorvel/lexer/expr.hpp"

namespace quorvel::lexer {

// One expression matching exactly the union of the arms' languages. An empty
// list gives an empty Choice; at least 64 literal arms are kept as one Choice
// unchanged (a literal trie handles them better downstream).
Expr simplify_choice(std::vector<Expr> arms);

}  // namespace quorvel::lexer
