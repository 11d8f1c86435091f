// The EBNF importer: reads a grammar written in the small line-oriented EBNF
// dialect and returns the NamedGrammar that every notation produces.
//
//   NamedGrammar g = QUORVEL_TRY(parse_ebnf("expr ::= term ('+' term)*\n"
//                                           "term ::= NUMBER\n"
//                                           "NUMBER ::= [0-9]+\n"));
//
// The dialect: one rule per line, a rule name, a separator (`:`, `:=` or
// `::=`) and the alternatives. Names made only of upper-case ASCII letters,
// digits and underscores are terminal rules, all others parser rules; the
// first rule is the start rule. A rule ends at the first line feed, so
// alternatives and parentheses cannot continue on the next line. `#` starts a
// comment that runs to the end of the line.
//
// Expressions: `a b` sequence, `a | b` choice, `( ... )` grouping (no Group
// node is kept), postfix `?`, `*`, `+` (at most one per atom; `b?*` is an
// error, `(b?)*` is not), `'text'` or `"text"` literals, `[a-z]` / `[^a-z]`
// UTF-8 character classes (the class text is kept uninterpreted), `.` any
// byte, and `@token(N)` special LLM tokens.
//
// Literal escapes: \" \' \\ \n \r \t, \xHH (the code point HH, so \xE9 is the
// two bytes of é), \uXXXX (with a surrogate pair) and \UXXXXXXXX; any other
// backslash pair is kept as written, backslash included.
//
// Errors: every failure is a GrammarParse error whose message is one of the
// fixed texts below (no position). The whole text is tokenized before parsing
// starts, so a lexical error anywhere wins over a syntax error earlier on.
//   "unexpected character '{c}'"   a byte that starts no token, shown as the
//                                  character whose code point is the byte
//   "unterminated string literal", "unexpected end of input in string escape",
//   "incomplete hex escape", "invalid hex digit '{c}'",
//   "unterminated char class", "unterminated char class escape",
//   "expected @token(<token-id>)", "special LLM token id does not fit in u32",
//   "expected rule name, found {token}", "expected {token}, found {token}",
//   "unexpected end of input", "empty grammar",
//   "grammar nesting exceeds 1000 levels" (parentheses nested too deeply; the
//                                  parser refuses instead of exhausting the
//                                  stack).
// Tokens in messages appear in their display form (EbnfToken::display).
//
// All functions are pure and thread-safe. Duplicate rule names are kept as
// they are; the lowering decides what they mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::grammar {

// The token kinds, in their fixed order.
enum class EbnfTokenKind : uint8_t {
  kIdent,         // [A-Za-z_][A-Za-z0-9_]*; payload: the text
  kLiteral,       // '...' or "..."; payload: the decoded text (UTF-8)
  kSpecialToken,  // @token(N); payload: N
  kCharClass,     // [...]; payload: def (without a leading ^) and negate
  kLParen,
  kRParen,
  kPipe,
  kStar,
  kPlus,
  kQuestion,
  kSeparator,  // ":", ":=" or "::="
  kNewline,    // a line feed
  kDot,
};

// One token. Only the fields of its kind are meaningful; the others keep
// their defaults, so the defaulted equality compares kind and payload.
struct EbnfToken {
  EbnfTokenKind kind = EbnfTokenKind::kNewline;
  std::string text;       // kIdent, kLiteral; the class def for kCharClass
  bool negate = false;    // kCharClass
  uint32_t token_id = 0;  // kSpecialToken

  static EbnfToken simple(EbnfTokenKind kind) { return EbnfToken{kind, {}, false, 0}; }
  static EbnfToken ident(std::string name) {
    return EbnfToken{EbnfTokenKind::kIdent, std::move(name), false, 0};
  }
  static EbnfToken literal(std::string text) {
    return EbnfToken{EbnfTokenKind::kLiteral, std::move(text), false, 0};
  }
  static EbnfToken special_token(uint32_t id) {
    return EbnfToken{EbnfTokenKind::kSpecialToken, {}, false, id};
  }
  static EbnfToken char_class(std::string def, bool negate) {
    return EbnfToken{EbnfTokenKind::kCharClass, std::move(def), negate, 0};
  }

  // The form messages show, exactly:
  //   Separator                                   kinds without payload
  //   Ident("expr"), Literal("+")                 the text as a quoted string
  //   SpecialToken(7)                             the decimal id
  //   CharClass { def: "a-z", negate: false }     both fields
  // Quoted strings are written by quote_token_text (quor_tokenizer.hpp).
  std::string display() const;

  friend bool operator==(const EbnfToken&, const EbnfToken&) = default;
};

// The name of a kind as the display form writes it ("Ident", "RParen", ...).
std::string_view ebnf_token_kind_name(EbnfTokenKind kind);

// Appends to `out` the whole UTF-8 character that begins at `pos` in
// `source` and moves `pos` past it. A byte that does not begin a well-formed
// character (impossible in valid UTF-8 at a character boundary) is copied
// alone. REQUIRES: pos < source.size().
void push_source_char(std::string_view source, size_t& pos, std::string& out);

// Tokenizes the whole text; no end token is appended. Errors as listed in
// the file comment (the lexical ones).
base::Result<std::vector<EbnfToken>> tokenize_ebnf(std::string_view source);

// The recursive-descent parser over a token list. It has no end marker: the
// position running past the last token is the end of input. Nesting depth of
// parentheses is counted and capped (nesting_limit.hpp).
class EbnfParser {
 public:
  explicit EbnfParser(std::vector<EbnfToken> tokens) : tokens_(std::move(tokens)) {}

  // A copy of the token at the position, advancing; none at the end.
  std::optional<EbnfToken> next_token();
  // The token at the position without consuming it; null at the end.
  const EbnfToken* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  // Consumes the next token, which must equal `expected`: "unexpected end of
  // input" at the end, else "expected {expected}, found {found}" (display
  // forms; the differing token is consumed too).
  base::Result<void> expect(const EbnfToken& expected);

  size_t position() const { return pos_; }

 private:
  std::vector<EbnfToken> tokens_;
  size_t pos_ = 0;
};

// One or more sequences separated by `|`: one sequence is returned as it is,
// several become a Choice in order. `depth` counts the enclosing parentheses
// (0 for a rule body).
base::Result<GrammarExpr> parse_ebnf_alternatives(EbnfParser& parser, uint32_t depth);

// Atoms, each with at most one postfix operator, up to the first token that
// cannot start an atom (not consumed): no items give an empty Sequence, one
// item is returned as it is, several become a Sequence.
base::Result<GrammarExpr> parse_ebnf_sequence(EbnfParser& parser, uint32_t depth);

// Tokenizes and parses a whole source (always valid UTF-8). The result's
// rules are in source order, `start` is the first rule's name, `ignore` and
// `default_lexer_group` are absent and both lexer-group maps are empty. A
// rule is a terminal rule exactly when its name consists of upper-case
// ASCII letters, digits and underscores only; no rule is internal.
base::Result<NamedGrammar> parse_ebnf(std::string_view source);

}  // namespace quorvel::grammar
