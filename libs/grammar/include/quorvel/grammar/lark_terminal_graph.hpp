// The Lark terminal graph: the last step of the Lark importer
// (lark_parser.hpp), which checks the references of the parsed grammar and
// reshapes its terminal rules for the lowering.
//
// In Lark, terminals are built from other terminals («NUMBER: INT ("." INT)?»).
// The terminal graph has an edge from each terminal rule to every terminal
// it references. The step
//   1. checks every reference: parser rules may refer to any defined rule,
//      terminal rules only to defined terminal rules;
//   2. rejects terminals that refer to themselves through other terminals;
//   3. when the start rule is a terminal, puts a terminal rule "start"
//      referring to it in front and makes it the start;
//   4. takes as roots the terminals that the parser, the start or the ignore
//      directive use directly, and compiles each root whose graph is large
//      (a closure of 32 or more terminals that right-linear compression
//      accepts) into one shared lexer DFA (the root's body becomes
//      GrammarExpr::Dfa);
//   5. marks every non-root terminal internal and drops terminal rules that
//      nothing needs any more (those only compiled roots used, and unused
//      ones).
// With QUORVEL_PROFILE_COMPILE or QUORVEL_PROFILE_COMPILE_SUMMARY present and
// at least one root compiled, one line goes to standard error:
//   [quorvel/profile][lark_terminal_graph] roots=R compiled=C dfa_states=S
//
// Messages (GrammarParse, names as written, first failure wins):
//   "terminal rule {} references undefined rule {}"
//   "terminal rule {} references nonterminal {}"
//   "unknown Lark rule reference {}"
//   "cyclic Lark terminal definition involving {}"
//   "internal error resolving Lark terminal graph rule {}"
//   "internal error compressing Lark terminal graph rooted at {}"
// and those of the terminal-expression conversion (terminal_rules.hpp) and
// of the expression-labelled NFA compile, unchanged.
//
// Every order that shapes the result is fixed (rules in order, references
// in walk order, names sorted by bytes), so the result does not depend on
// hash iteration. Runs on the caller's thread; keeps no state. Reference
// walks are iterative, so deep expressions cannot exhaust the stack.
#pragma once

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::grammar {

// The grammar checked and reshaped as described above; rules not removed
// keep their order, and `ignore` and the lexer-group fields pass through.
base::Result<NamedGrammar> lark_terminal_graph(NamedGrammar grammar);

}  // namespace quorvel::grammar
