// Simplification of terminal rule bodies before they are resolved into lexer
// expressions: nested Sequences flattened, adjacent Literals joined, empty
// parts dropped and one-character regexes turned into literals, so that
// structurally equal terminals resolve to equal lexer expressions.
//
//   rule.expr = simplify_terminal_expr(std::move(rule.expr));
//
// By variant:
//   Group        the child simplified, still a Group
//   Sequence     children simplified; Sequence children spliced (their
//                Literal items join the pending bytes); Empty dropped;
//                Literal bytes gathered into one pending buffer, flushed
//                before any other item and at the end (empty buffers vanish);
//                no item -> Empty, one item -> that item
//   Choice       alternatives simplified, then choice_expr
//   Subtract, Intersect, Repeat, SeparatedSequence   parts simplified
//   Regex        one printable ASCII character that is no metacharacter
//                (space ! " # % & ' , - / 0-9 : ; < = > @ A-Z _ ` a-z ~), or a
//                backslash followed by a printable ASCII character that is
//                neither a letter nor a digit -> Literal of that character
//   others       unchanged
// Never fails. Parts nested deeper than the grammar nesting limit are kept as
// they are.
#pragma once

#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::json_schema {

grammar::GrammarExpr simplify_terminal_expr(grammar::GrammarExpr expr);

}  // namespace quorvel::json_schema
