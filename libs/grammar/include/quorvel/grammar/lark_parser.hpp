// The Lark importer: reads a grammar written in the Lark notation and returns
// the NamedGrammar that every notation produces.
//
//   NamedGrammar g = QUORVEL_TRY(parse_lark(R"(
//       start: expr
//       expr: NUMBER ("+" NUMBER)*
//       NUMBER: /[0-9]+/
//       %ignore " "
//   )"));
//
// The accepted notation is a defined subset of Lark:
//   - definitions `name: body`; a name made only of upper-case ASCII letters,
//     digits and underscores («NUMBER», «_NL», «_») defines a terminal rule,
//     any other name («expr», «_item», «Number») a parser rule; a name
//     defined twice gives two rules of that name;
//   - bodies: alternatives `a | b` (an alternative may begin a new line with
//     the bar), sequences, groups `( )`, optional brackets `[ ]`, the postfix
//     operators `?`, `*`, `+`, `~ n` and `~ n..m`, string literals in double
//     quotes or apostrophes, literal ranges `"a".."z"` of one-byte endpoints,
//     regular expressions `/.../` in the lexer's own dialect, `.` for any
//     byte, special LLM tokens `@token(N)`;
//   - `%ignore atom`, any number of times; the items become the terminal
//     rule "__IGNORE", which is the grammar's ignore terminal.
// Read and discarded: `?` and `!` before a definition's name, a priority
// `.N` after it, aliases `-> name`. Every other line beginning with `%`
// (%import, %declare, %override, ...) is skipped without effect: a reference
// to a name that only such a line would have provided fails later with the
// unknown-reference message naming it. Lark's string and regex flags, and
// templates, are not part of the subset: a letter right after a closing quote
// or slash starts a new name, and braces are unexpected characters.
//
// Stages: tokenize_lark turns the whole text into LarkTokens (so a lexical
// error anywhere wins over an earlier syntax error), a recursive-descent
// LarkParser builds one NamedRule per definition, the rules are assembled
// into a NamedGrammar and checked and reshaped by lark_terminal_graph
// (lark_terminal_graph.hpp), and finally right-linear partial compression
// runs on the result unless QUORVEL_ENABLE_RIGHT_LINEAR_COMPRESSION is false.
//
// Errors are GrammarParse CoreErrors whose messages are plain texts without a
// source position; the first error ends the import. Groups and brackets nest
// at most kMaxGrammarNesting levels deep (nesting_limit.hpp); deeper text
// fails with that limit's message instead of exhausting the stack.
//
// All functions are pure apart from reading the environment switch and the
// profile lines of the later stages; they keep no state between calls and
// are safe to call from several threads at once.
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

// ---------------------------------------------------------------------------
// Tokens.

// The 22 kinds of Lark tokens, in their fixed order.
enum class LarkTokenKind : std::uint8_t {
  kIdent,          // a name with at least one character outside A-Z, 0-9, _
  kTerminal,       // a name made only of A-Z, 0-9 and _
  kLiteral,        // "..." or '...'; payload: the decoded text (UTF-8)
  kSpecialToken,   // @token(N); payload: N (fits in u32)
  kRegex,          // /.../; payload: the text between the slashes, as written
  kLParen,         // (
  kRParen,         // )
  kLBracket,       // [
  kRBracket,       // ]
  kPipe,           // |
  kStar,           // *
  kPlus,           // +
  kQuestion,       // ?
  kColon,          // :
  kNewline,        // a line feed
  kDot,            // .
  kTilde,          // ~
  kNumber,         // a run of decimal digits; payload: its value
  kComma,          // ,  (produced, but no construct accepts it)
  kArrow,          // ->
  kBang,           // !
  kPercentIgnore,  // %ignore
};

// The kind's name as shown in messages ("Ident", "Colon", ...).
std::string_view lark_token_kind_name(LarkTokenKind kind);

// One token: a kind and, for the kinds that carry one, a payload. `text` is
// used by Ident, Terminal, Literal and Regex; `number` by SpecialToken and
// Number; the unused field stays empty / zero so that the defaulted equality
// compares kind and payload.
struct LarkToken {
  LarkTokenKind kind = LarkTokenKind::kNewline;
  std::string text;
  std::uint64_t number = 0;

  static LarkToken of(LarkTokenKind kind) { return LarkToken{kind, {}, 0}; }
  static LarkToken with_text(LarkTokenKind kind, std::string text) {
    return LarkToken{kind, std::move(text), 0};
  }
  static LarkToken with_number(LarkTokenKind kind, std::uint64_t number) {
    return LarkToken{kind, {}, number};
  }

  friend bool operator==(const LarkToken&, const LarkToken&) = default;
};

// The display form used in messages: the kind's name, and for a kind with a
// payload the payload in parentheses, text in the quoted form of
// lark_quoted_string and numbers in decimal: «Colon», «Ident("expr")»,
// «Literal("+")», «SpecialToken(7)», «Number(3)».
std::string lark_token_display(const LarkToken& token);

// The display form of an optional token: «None» for none, otherwise «Some»
// followed by the token's display form in parentheses («Some(Colon)»).
std::string lark_optional_token_display(const std::optional<LarkToken>& token);

// `text` between double quotes, with `"` and `\` preceded by a backslash,
// line feed, carriage return, tab and NUL written as \n, \r, \t, \0, other
// control and non-printable characters as \u{hex} (lower-case hex of the
// code point), and every other character unchanged. Non-printable means a
// fixed list: C0 and C1 controls, separators other than the space, format
// characters, surrogates, private use, noncharacters, the unassigned planes
// 4 to 13 and the common combining and variation marks; other unassigned
// code points are written unchanged. A byte that does not belong to a
// well-formed UTF-8 character is written as \u{hex} of the byte (the
// importer never produces one from valid source text).
std::string lark_quoted_string(std::string_view text);

// ---------------------------------------------------------------------------
// Tokenizer.

// The whole text as tokens, or the first lexical error. Blanks (space, tab,
// carriage return) are skipped, `#` and `//` start comments up to the line
// feed, a `%` line other than `%ignore` is skipped whole. Messages:
//   "unexpected character '{}' at position {}"  (the byte shown as the
//       character whose code point is the byte; its byte offset from 0)
//   "unexpected '-'"  "unterminated regex"
//   "expected @token(<token-id>)"  "special LLM token id does not fit in u32"
//   and those of scan_lark_string.
// A run of digits too long for 64 bits saturates at the largest u64 (a count
// that large is refused later by the size budgets of the lowering).
base::Result<std::vector<LarkToken>> tokenize_lark(std::string_view source);

// The decoded text of a string literal and the position just after its
// closing quote.
struct LarkStringScan {
  std::string text;
  std::size_t end = 0;

  friend bool operator==(const LarkStringScan&, const LarkStringScan&) = default;
};

// Reads a string literal whose opening `quote` (`"` or `'`) ends just before
// `pos`: the text up to the same quote character, with escapes decoded:
// \uXXXX (and surrogate pairs) and \UXXXXXXXX; \\, \n, \r, \t; \", \' and
// the literal's own quote; \xHH (two hex digits, or + and one digit) as the
// character of that code point (two UTF-8 bytes from 0x80 up); any other
// backslash pair kept as written. Messages: "unterminated string",
// "unterminated escape", "unterminated \x escape", "invalid \x escape: \x{}".
base::Result<LarkStringScan> scan_lark_string(std::string_view source,
                                              std::size_t pos, char quote);

// The text that stands for `byte` inside a character class: \t, \n, \r for
// those; \-, \\, \], \^ for the minus sign, backslash, closing bracket and
// caret; \xhh (lower-case) for other bytes below 32 or above 126; the byte
// itself otherwise.
std::string escape_class_byte(std::uint8_t byte);

// ---------------------------------------------------------------------------
// Parser.

// The parser state: the token list and the index of the next token. There
// is no end token; the index reaching the end of the list is the end of
// input. `depth` counts the groups and brackets being read, for the nesting
// limit.
class LarkParser {
 public:
  explicit LarkParser(std::vector<LarkToken> tokens)
      : tokens_(std::move(tokens)) {}

  // The token at the index, or none at the end; does not advance.
  const LarkToken* peek(std::size_t ahead = 0) const {
    return index_ + ahead < tokens_.size() ? &tokens_[index_ + ahead] : nullptr;
  }
  // True when the token at index + ahead exists and has `kind`.
  bool peek_is(LarkTokenKind kind, std::size_t ahead = 0) const {
    const LarkToken* t = peek(ahead);
    return t != nullptr && t->kind == kind;
  }
  // A copy of the token at the index, advancing past it; none at the end.
  std::optional<LarkToken> next_token();
  // Consumes the next token and checks it equals `expected`:
  // "expected {}, got end of input" at the end, "expected {}, got {}" for a
  // different token (which is consumed all the same).
  base::Result<void> expect(const LarkToken& expected);
  // Consumes Newline tokens.
  void skip_newlines();

  std::size_t index() const { return index_; }
  void set_index(std::size_t index) { index_ = index; }
  bool at_end() const { return index_ >= tokens_.size(); }

  std::uint32_t depth = 0;  // groups and brackets currently open

 private:
  std::vector<LarkToken> tokens_;
  std::size_t index_ = 0;
};

// One or more alternatives, each a sequence with an optional alias
// (`-> name`, discarded), separated by `|` (also at the start of a following
// line). One alternative is returned as it is, several as a Choice.
base::Result<GrammarExpr> parse_lark_alternatives(LarkParser& parser);

// Atoms, each with at most one postfix operator, while the next token can
// begin an atom. None give an empty Sequence, one is returned as it is,
// several give a Sequence.
base::Result<GrammarExpr> parse_lark_sequence(LarkParser& parser);

// One atom: a name reference, a literal or literal range, a special token, a
// regex, a group (its inner expression, without a Group node), an optional
// bracket (Repeat Optional), or `.` (AnyByte). Anything else fails with
// "expected atom, got {}" naming the optional token.
base::Result<GrammarExpr> parse_lark_atom(LarkParser& parser);

// ---------------------------------------------------------------------------
// Entry.

// The named grammar of a Lark source (valid UTF-8), or the first error.
// `rules` holds one rule per definition in source order, then "__IGNORE"
// (a terminal rule) when the text has %ignore items; `start` is "start"
// when a rule has that name, else the first rule's name; `ignore` is
// "__IGNORE" or absent. A rule's `terminal` flag follows its name. The
// result has then been through lark_terminal_graph and, unless switched
// off, right-linear partial compression. "empty grammar" when the text
// defines nothing.
base::Result<NamedGrammar> parse_lark(std::string_view source);

}  // namespace quorvel::grammar
