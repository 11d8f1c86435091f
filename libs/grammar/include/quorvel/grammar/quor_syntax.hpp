// The quor syntax tree: what the quor parser (quor_parser.hpp) returns for a
// source. One QuorBlock holds the declarations of the whole source; each
// inline subgrammar (`g NAME = { ... };` or `subgrammar NAME = { ... };`)
// holds a nested QuorBlock of its own.
//
// The tree is plain syntax: it resolves no names, checks no duplicate rule
// names and compiles nothing. Rule bodies are already GrammarExpr trees and
// each rule is already a NamedRule (grammar_expr.hpp), so the quor lowering
// moves them over without conversion; an FA body is already an ExprNFA
// (expr_nfa.hpp), stored as GrammarExpr::ExprNFA.
//
//   QuorBlock block = QUORVEL_TRY(parse_quor(parser));
//   for (const NamedRule& rule : block.rules) ...
//   for (const QuorSubgrammar& g : block.subgrammars)
//     if (g.body) lower_scope(**g.body); else /* extern grammar */;
//
// How the parser fills the expressions (the concrete syntax is described in
// quor_parser.hpp):
//   identifier            GrammarExpr::Ref (the name `eps` gives Empty)
//   'x' / "x"             Literal with the decoded bytes
//   /re/                  Regex with the literal's text (terminal rules only)
//   [^a-z]/utf8           CharClass: text without the leading `^`, negated
//                         when it had one, utf8 from the suffix
//   .                     AnyByte
//   @token(N)             Token N (unversioned sources only)
//   ( alts )              the inner expression itself, except after `-` and
//                         as a separated-sequence item, where it is a Group
//   a b, a | b            Sequence / Choice, only with two or more children;
//                         an empty unversioned alternative is an empty
//                         Sequence
//   a & b                 Intersect (left-associative)
//   a - b, a - b - c      Subtract with right b, or Choice(b, c)
//   x? x* x+ x{n} x{n,} x{n,m}   Repeat with the matching Quantifier
//   s ~ ( i1 i2? ), s ~+ ( ... ) SeparatedSequence, allow_empty for `~`
//   fa { ... }            ExprNFA (see QuorBlock below)
//
// FA bodies become an ExprNFA with: one state per distinct state reference,
// numbered from 0 in order of first mention anywhere in the body; state
// names in state order (an identifier's text, or an integer's decimal value
// without leading zeros: `007` and `7` are one state, and never the same
// state as any identifier); start states in order of first listing, each
// once; accepting states as listed by `accept`; one move per edge in source
// order (epsilon for an `eps` edge, else labelled with the symbol id of the
// edge expression; equal expressions share one id); nothing determinized or
// cached, all flags false.
//
// Ownership: a block owns all its parts, nested blocks included; it is a
// plain value (copying copies deeply). Consumers take it over by value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::grammar {

struct QuorBlock;

// One `extern token NAME;` declaration. The parser always leaves token_ids
// empty; the ids are supplied later by bindings.
struct QuorExternToken {
  std::string name;
  std::vector<std::uint32_t> token_ids;

  friend bool operator==(const QuorExternToken&, const QuorExternToken&) = default;
};

// One subgrammar declaration: inline (`g`/`subgrammar`, body present) or
// external (`extern grammar NAME;`, body absent).
struct QuorSubgrammar {
  std::string name;
  std::optional<Box<QuorBlock>> body;

  // Equal names and equal bodies (both absent, or equal blocks).
  friend bool operator==(const QuorSubgrammar& a, const QuorSubgrammar& b);
};

// The declarations of one block (the whole source, or one inline
// subgrammar's body).
struct QuorBlock {
  // One rule per `nt`/`t`/`internal t` declaration (and per unversioned
  // `fa`/`nfa` declaration), in source order. `terminal` and `internal` come
  // from the keyword: nt -> false/false, t -> true/false, internal t ->
  // true/true, fa/nfa -> false/false.
  std::vector<NamedRule> rules;
  // One entry per `extern token NAME;`, in source order.
  std::vector<QuorExternToken> extern_tokens;
  // Inline and external subgrammars mixed, in source order.
  std::vector<QuorSubgrammar> subgrammars;
  // The name given by `start NAME;`; every block the parser returns has one.
  std::string start;
  // The name given by `ignore NAME;`.
  std::optional<std::string> ignore;
  // The lexer group whose member list contains `*`.
  std::optional<std::string> catch_all_group;
  // The lexer group whose member list contains `@literals`.
  std::optional<std::string> literals_group;
  // Terminal name -> the lexer group that lists it (a name is in at most one
  // group). Ordered byte-wise (std::string compares as unsigned bytes).
  std::map<std::string, std::string> terminal_groups;
  // Literal bytes (a StringLit payload) -> the lexer group that lists them.
  std::map<std::string, std::string> literal_groups;

  // A readable multi-line dump for test failure output; not a serialization.
  std::string debug_string() const;

  friend bool operator==(const QuorBlock&, const QuorBlock&) = default;
};

inline bool operator==(const QuorSubgrammar& a, const QuorSubgrammar& b) {
  if (a.name != b.name || a.body.has_value() != b.body.has_value()) return false;
  return !a.body.has_value() || **a.body == **b.body;
}

// GoogleTest prints blocks through debug_string().
void PrintTo(const QuorBlock& block, std::ostream* os);

}  // namespace quorvel::grammar
