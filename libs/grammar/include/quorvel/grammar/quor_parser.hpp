// The quor parser: turns the token list of tokenize_quor (quor_tokenizer.hpp)
// into the syntax tree of quor_syntax.hpp. Recursive descent with at most
// four tokens of lookahead and no backtracking; it resolves no names
// (unknown references, duplicate rules and extern slots are the lowering's
// business).
//
//   auto tokens = QUORVEL_TRY(tokenize_quor(source));
//   QuorParser parser = QUORVEL_TRY(QuorParser::create(std::move(tokens)));
//   QuorBlock block = QUORVEL_TRY(parse_quor(parser));
//
// Two dialects. A source whose first three tokens are `quor 1;` is versioned
// (messages say "QUOR v1"); any other source is unversioned ("legacy"). The
// versioned declaration operator is `=`, the unversioned one `::=`.
//
//   document     := [ "quor" 1 ";" ] { declaration }
//   declaration  := ("nt" | "t" | "internal" "t") NAME OP body ";"
//                 | "start" NAME ";" | "ignore" NAME ";"
//                 | ("g" | "subgrammar") NAME OP "{" { declaration } "}" ";"
//                 | "extern" "token" NAME ";"            (versioned)
//                 | "extern" "grammar" NAME ";"
//                 | "pragma" "quorvel" "{" { "lexer" group } "}"   (versioned)
//                 | "lexer" group                        (unversioned)
//                 | ("fa" | "nfa") NAME "::=" legacy-fa ";"  (unversioned)
//   group        := "group" NAME OP member { "," member } ";"
//   member       := NAME | STRING | "*" | "@" "literals"
//   body         := "fa" fa-body | alternatives
//   alternatives := term { "|" term }
//   term         := intersection [ "-" subtrahend { "-" subtrahend } ]
//   intersection := sequence { "&" sequence }
//   sequence     := postfix { postfix }
//   subtrahend   := "(" alternatives ")" | postfix { "&" postfix }
//   postfix      := primary [ quantifier ]
//                 | primary "~" [ "+" ] "(" sep-item { sep-item } ")"
//   sep-item     := ( "(" alternatives ")" | primary ) [ quantifier ]
//   quantifier   := "?" | "*" | "+" | "{" INT [ "," [ INT ] ] "}"
//   primary      := NAME | STRING | REGEX | CLASS | "(" alternatives ")" | "."
//                 | "@" "token" "(" INT ")"              (unversioned)
//   fa-body      := "{" { "start" states ";" | "accept" states ";"
//                       | state "->" state ":" alternatives ";" } "}"
//   legacy-fa    := "{" { "start" states ";" | "accept" [ states ] ";"
//                       | state "-->" state ";"
//                       | state "--" alternatives "-->" state ";" } "}"
//   state        := NAME | INT
//
// Keywords are identifiers compared by text and none is reserved, except
// that a versioned rule body cannot begin with a reference named `fa`.
// Regex literals are allowed only in terminal (`t`) rule bodies; in
// versioned sources their text must pass the lexer's regex dialect
// (lexer::parse_lexer_regex).
//
// Errors: every step returns a GrammarParse error with one exact message on
// the first problem (no source positions; tokens in messages appear in their
// display form, QuorToken::display). Nothing partial is returned. Nesting of
// parenthesised groups, FA edge expressions and subgrammar blocks is bounded
// by kMaxGrammarNesting (nesting_limit.hpp): deeper sources fail with
// "grammar nesting exceeds 1000 levels" instead of exhausting the stack.
//
// A parser is used by one thread at a time; parse_quor consumes its tokens
// (a second call parses what is left).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/quor_syntax.hpp"
#include "quorvel/grammar/quor_tokenizer.hpp"

namespace quorvel::grammar {

class QuorParser {
 public:
  // Checks the version header and returns a parser at the first token:
  //   `quor 1 ;`                      versioned
  //   `quor N ...` with N != 1, or `quor 1` not followed by `;`:
  //     "unsupported or malformed QUOR version header: quor {N}; only quor 1; is supported"
  //   anything else (also fewer than three tokens, or `quor` without an
  //   integer): unversioned, parsed from the first token.
  // `tokens` should end with Eof (tokenize_quor's lists do); positions past
  // the end read as Eof anyway.
  [[nodiscard]] static base::Result<QuorParser> create(std::vector<QuorToken> tokens);

  // ---- State ------------------------------------------------------------------

  std::vector<QuorToken> tokens;  // the token list
  std::size_t position = 0;       // index of the next token
  bool versioned = false;         // true after a valid `quor 1;` header

  // ---- Token access -------------------------------------------------------------

  // The token `offset` places ahead of the next one; Eof past the end.
  const QuorToken& peek(std::size_t offset = 0) const;
  // Consumes and returns the next token (Eof past the end, without moving).
  QuorToken advance();

  // Consume the next token (also when they fail):
  //   expect: fails with "expected {token}, got {found}" unless equal;
  //   expect_ident: its text, else "expected identifier, got {found}";
  //   expect_int: its value, else "expected integer, got {found}".
  [[nodiscard]] base::Result<void> expect(const QuorToken& token);
  [[nodiscard]] base::Result<std::string> expect_ident();
  [[nodiscard]] base::Result<std::uint64_t> expect_int();

  // ---- Parse steps ----------------------------------------------------------------
  // The steps of the grammar above; `terminal` is the terminal context (true
  // inside a `t` / `internal t` body, including its FA edge expressions).

  // The declarations up to Eof (top, nested false) or `}` (nested true),
  // under `scope` ("grammar", or "subgrammar 'NAME'") for messages. The
  // block must declare `start`.
  [[nodiscard]] base::Result<QuorBlock> parse_quor_block(bool nested, std::string_view scope);
  // A rule declaration after its keyword: NAME, operator, body, `;`.
  [[nodiscard]] base::Result<NamedRule> parse_quor_decl(bool terminal, bool internal);
  // Consumes the declaration operator (`=` versioned, `::=` unversioned).
  [[nodiscard]] base::Result<void> parse_quor_decl_operator();

  [[nodiscard]] base::Result<GrammarExpr> parse_quor_alternatives(bool terminal);
  [[nodiscard]] base::Result<GrammarExpr> parse_quor_term(bool terminal);
  [[nodiscard]] base::Result<GrammarExpr> parse_quor_sequence(bool terminal);
  [[nodiscard]] base::Result<GrammarExpr> parse_quor_postfix(bool terminal);
  [[nodiscard]] base::Result<GrammarExpr> parse_quor_primary(bool terminal);

  // One lexer group after the word `lexer`: its members go into the block's
  // group fields; a second assignment of a terminal, literal, `*` or
  // `@literals` fails.
  [[nodiscard]] base::Result<void> parse_quor_lexer_group(QuorBlock& block);

  // FA bodies from `{` to `}`: versioned (parse_quor_fa_body) and unversioned
  // (parse_quor_legacy_fa_body) syntax.
  [[nodiscard]] base::Result<ExprNFA> parse_quor_fa_body(bool terminal);
  [[nodiscard]] base::Result<ExprNFA> parse_quor_legacy_fa_body(bool terminal);

  // True when `token` can begin an expression item: Ident, StringLit,
  // RegexLit, CharClass, LParen, At, Dot.
  static bool begins_item(const QuorToken& token);

 private:
  QuorParser() = default;

  // The state references of one FA body: (is integer, name) -> state id.
  struct FaStates;
  [[nodiscard]] base::Result<std::uint32_t> parse_quor_fa_state(FaStates& states);
  [[nodiscard]] base::Result<ExprNFA> parse_fa_body(bool terminal, bool legacy);

  // Pieces split off the recursive steps so that each level of nesting
  // costs only small stack frames (see the .cpp).
  [[nodiscard]] base::Result<void> parse_block_declaration(QuorBlock& block, bool& has_start,
                                                           const std::string& scope);
  [[nodiscard]] base::Result<void> parse_subgrammar_declaration(QuorBlock& block);
  [[nodiscard]] base::Result<GrammarExpr> parse_subtraction(GrammarExpr left, bool terminal);
  [[nodiscard]] base::Result<GrammarExpr> parse_separated_sequence(GrammarExpr separator,
                                                                   bool terminal);
  [[nodiscard]] base::Result<GrammarExpr> parse_atom(bool terminal);

  // Raises depth_ by one nesting level for its lifetime.
  class DepthGuard;

  // Current nesting depth of groups, edge expressions and blocks.
  std::uint32_t depth_ = 0;
};

// Parses a whole source: skips the `quor 1;` header when versioned, then
// parses the top block under the scope name "grammar".
[[nodiscard]] base::Result<QuorBlock> parse_quor(QuorParser& parser);

}  // namespace quorvel::grammar
