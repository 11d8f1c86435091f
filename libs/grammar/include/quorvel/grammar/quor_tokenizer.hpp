// The quor tokenizer: the first of the two stages that read quor grammar
// source. tokenize_quor turns the text into a flat list of QuorToken values;
// the parser (quor_parser.hpp) turns that list into the syntax tree.
//
//   auto tokens = QUORVEL_TRY(tokenize_quor("start s; nt s = 'x';"));
//   // Ident("start") Ident("s") Semi Ident("nt") Ident("s") Equals
//   // StringLit([120]) Semi Eof
//
// The tokenizer knows no keywords: `nt`, `start`, `pragma` ... are ordinary
// identifiers that the parser compares by text. Tokens carry no source
// position, and no message names one: a message identifies the problem by
// its text (and, in the parser, by the offending token's display form).
//
// Layout is space, tab, line feed and carriage return, plus `// ...` line
// comments and `/* ... */` block comments (not nested; an unclosed block
// comment silently runs to the end). Every other byte must start a token.
//
// Everything here is a pure function of its arguments and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"

namespace quorvel::grammar {

// The 27 token kinds, in their fixed order. The comment shows how each is
// written in the source; quor_token_kind_name gives the name used in
// messages (the enumerator without its `k`).
enum class QuorTokenKind : uint8_t {
  kIdent,      // ASCII letter or `_`, then letters, digits, `_`
  kStringLit,  // '...' or "..." with escapes
  kRegexLit,   // /.../
  kCharClass,  // [...] with an optional `/utf8` suffix
  kInt,        // ASCII digits
  kDeclEq,     // ::=
  kEquals,     // =
  kColon,      // :
  kSemi,       // ;
  kLParen,     // (
  kRParen,     // )
  kLBrace,     // {
  kRBrace,     // }
  kPipe,       // |
  kAmp,        // &
  kMinus,      // -
  kDashes,     // --
  kArrow,      // -->
  kThinArrow,  // ->
  kTilde,      // ~
  kStar,       // *
  kAt,         // @
  kPlus,       // +
  kQuest,      // ?
  kComma,      // ,
  kDot,        // .
  kEof,        // the end of the input
};

// The kind's name as messages show it: "Ident", "StringLit", ..., "Eof".
std::string_view quor_token_kind_name(QuorTokenKind kind);

// One token: a kind and the payload that kind carries. Fields that the kind
// does not use keep their default values, so the defaulted equality is the
// token equality the parser relies on (same kind, equal payload).
struct QuorToken {
  QuorTokenKind kind = QuorTokenKind::kEof;
  // kIdent: the identifier. kRegexLit: the text between the slashes, each
  // backslash-slash pair reduced to a slash. kCharClass: the text between
  // the brackets. kStringLit: the decoded bytes (any bytes, not necessarily
  // UTF-8). Empty for the other kinds.
  std::string text;
  bool utf8 = false;    // kCharClass only: the `/utf8` suffix was present
  uint64_t value = 0;   // kInt only

  // Builders for each payload shape.
  static QuorToken punct(QuorTokenKind kind) { return QuorToken{kind, {}, false, 0}; }
  static QuorToken ident(std::string text) {
    return QuorToken{QuorTokenKind::kIdent, std::move(text), false, 0};
  }
  static QuorToken string_lit(std::string bytes) {
    return QuorToken{QuorTokenKind::kStringLit, std::move(bytes), false, 0};
  }
  static QuorToken regex_lit(std::string text) {
    return QuorToken{QuorTokenKind::kRegexLit, std::move(text), false, 0};
  }
  static QuorToken char_class(std::string text, bool utf8) {
    return QuorToken{QuorTokenKind::kCharClass, std::move(text), utf8, 0};
  }
  static QuorToken integer(uint64_t value) {
    return QuorToken{QuorTokenKind::kInt, {}, false, value};
  }

  // The display form that parser messages show, reproduced exactly:
  //   Semi                      kinds without payload
  //   Ident("expr")             Ident and RegexLit: the quoted text
  //   StringLit([97, 98])       the bytes in decimal; StringLit([]) if empty
  //   CharClass("a-z", false)   the quoted text and the utf8 flag
  //   Int(7)                    the decimal value
  std::string display() const;

  friend bool operator==(const QuorToken&, const QuorToken&) = default;
};

// `text` between double quotes, as token display forms show it: `"` and `\`
// get a backslash; line feed, carriage return, tab and NUL appear as \n, \r,
// \t and \0; other control and non-printable characters (C0/C1 controls,
// separators other than the space, format characters, private-use and
// non-characters) appear as \u{hex} with lower-case digits; everything else
// as it is. Token texts are valid UTF-8; should a caller pass other bytes,
// each byte that does not belong to a well-formed character is shown as
// U+FFFD (never a failure).
std::string quote_token_text(std::string_view text);

// Tokenizes a quor source. The list ends with exactly one kEof, which occurs
// nowhere else. `source` must be valid UTF-8 (text from Python always is):
// a non-ASCII character of a regex literal or character class is copied
// whole, and broken UTF-8 there is a fatal internal failure.
//
// Errors (GrammarParse; the first one ends tokenizing, no partial list):
//   "unterminated string literal", "unexpected EOF in string escape",
//   "incomplete hex escape in string", "invalid hex digit '{c}'",
//   "unterminated regex literal", "unexpected EOF in regex escape",
//   "unterminated char class", "unterminated char class escape",
//   "unexpected character '{c}' (0x{XX})" for a byte that starts no token
//     (reported by the character whose code point equals the byte value),
//   "integer literal {digits} does not fit in 64 bits" for an integer above
//     2^64 - 1 (refused rather than wrapped, so a huge bound or token id can
//     never silently become a small one).
[[nodiscard]] base::Result<std::vector<QuorToken>> tokenize_quor(std::string_view source);

}  // namespace quorvel::grammar
