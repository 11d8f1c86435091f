// Expression simplification: every rule body of a NamedGrammar rewritten
// into an equivalent, smaller GrammarExpr.
//
//   simplify_named_rules(grammar);                 // all rules, in rule order
//   GrammarExpr e = simplify_grammar_expr(std::move(body));
//
// Two expressions play a special role below: Empty (matches the empty
// string) and Void, a Choice without alternatives (matches nothing).
//
// simplify_grammar_expr works bottom-up, children first, then the node:
//   Sequence   nested Sequences spliced in, Empty items dropped, a Void item
//              makes the whole Sequence Void; no item gives Empty, one item
//              that item
//   Choice     nested Choices spliced in (a Void alternative contributes
//              nothing); Empty alternatives stay; none gives Void, one gives
//              that alternative; equal alternatives are NOT merged
//   Subtract, Intersect   both sides simplified
//   Repeat     with r the simplified child:
//                ?      simplify_optional(r)
//                *      r Void/Empty -> Empty; r = x?, x*, x+ -> x*; else r*
//                +      r Void -> Void; r Empty -> Empty; r = x+ -> x+;
//                       r = x? or x* -> x*; else r+
//                {m,n}  r Void -> Void when m >= 1, Empty when m = 0;
//                       {1,1} -> r; {0,1} -> simplify_optional(r);
//                       {0,0} -> Empty; any other range stays
//   SeparatedSequence     item expressions and separator simplified
//   ExprNFA    every symbol-table expression simplified in place
//   Ref, Group            unchanged: the inside of a Group is not touched
//   leaves     unchanged
//
// simplify_optional(x), r the simplified x: r Void/Empty -> Empty; x? stays
// x?; x* and x+ -> x*; anything else (a Range repeat included) -> r?.
//
// Nothing here fails. The walk is recursive; a part nested deeper than
// kMaxGrammarNesting levels (nesting_limit.hpp) is kept as it is, which is
// always equivalent, so arbitrarily deep input cannot exhaust the stack.
#pragma once

#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::grammar {

// Replaces the expression of every rule, terminal or not, in rule order, by
// its simplified form. Nothing else changes.
void simplify_named_rules(NamedGrammar& grammar);

// The simplified form of `expr` (see the table above).
GrammarExpr simplify_grammar_expr(GrammarExpr expr);

// The simplified form of `expr` made optional.
GrammarExpr simplify_optional(GrammarExpr expr);

}  // namespace quorvel::grammar
