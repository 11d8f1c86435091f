// The lexer's regular-expression dialect: how pattern terminals become
// terminal expressions (Expr). A pattern always describes a whole terminal
// (full-match semantics), so the dialect has no anchors, captures,
// backreferences, lookaround or inline flags, and no lazy repetition.
//
//   Expr e = QUORVEL_TRY(parse_pattern_or_literal("[a-z]+", /*utf8=*/true));
//   if (auto why = parse_lexer_regex(user_text)) return GrammarParseError(*why);
//
// Two readings of one syntax: byte mode (`utf8` false) works on single bytes,
// a non-ASCII character being its UTF-8 bytes, one atom each; code-point mode
// (`utf8` true) reads a non-ASCII character as one atom, accepts \uXXXX and
// \UXXXXXXXX scalar escapes, and makes `.`, the negated shorthands and
// classes with non-ASCII members match UTF-8 encoded scalar values. `\xHH`
// is always the raw byte 0xHH.
//
// The lenient parse (parse_pattern_or_literal) takes a text that does not
// parse to its end as a literal byte string instead; the strict check
// (parse_lexer_regex) names the first violation. The parser builds Seq and
// Choice nodes exactly as read; simplification (Expr::normalize) is a later
// step.
//
// Groups are parsed recursively, so their nesting is bounded by
// kMaxRegexGroupNesting: deeper text is refused by both entry points (a
// GrammarParse error from the lenient parse) instead of exhausting the stack.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::lexer {

// The deepest group nesting either entry point accepts. Far beyond any
// hand-written pattern, and small enough that the recursive descent (under
// 1 KiB of stack per group level, so under 1 MiB at the limit) stays well
// inside the stack of the main thread or a pool worker.
inline constexpr uint32_t kMaxRegexGroupNesting = 1000;

// The message of a pattern whose groups nest deeper than the limit.
inline constexpr std::string_view kRegexNestingMessage =
    "regex groups are nested more than 1000 levels deep";

// An expression and the byte position where reading stopped.
struct RegexParse {
  Expr expr;
  size_t end = 0;
};

// The lenient parse: the pattern's expression when the whole text parses,
// else the whole text as one literal (only \t, \r, \n and backslash-dropping
// escapes are interpreted there). Fails only with a GrammarParse error when
// groups nest deeper than kMaxRegexGroupNesting or, in code-point mode, when
// the text is not valid UTF-8.
base::Result<Expr> parse_pattern_or_literal(std::string_view pattern, bool utf8);

// The strict check, always in code-point mode: none for a well-formed
// pattern, else the message of the first violation (fixed texts; the caller
// wraps it in its own error).
std::optional<std::string> parse_lexer_regex(std::string_view pattern);

// Reads a \uXXXX (with a \uXXXX low-surrogate partner after a high
// surrogate) or \UXXXXXXXX escape at `pos`, which must hold a backslash
// followed by a character: the Unicode scalar value and the position after
// the escape, or none (wrong form, non-hex digit, lone surrogate, value above
// U+10FFFF). Braced forms are not escapes of this kind.
std::optional<std::pair<uint32_t, size_t>> parse_unicode_escape(std::string_view text,
                                                                size_t pos);

// Alternation from `pos`: branches of atoms separated by `|`, stopping at an
// unconsumed `)` or at the end of the text; the stop position lies one past
// the end when a bounded repetition found no closing `}`.
// REQUIRES in code-point mode: `text` is valid UTF-8 and `pos` is at a
// character boundary (broken invariants are fatal).
base::Result<RegexParse> parse_regex_alternation(std::string_view text, size_t pos, bool utf8);

// One atom at `pos` with at most one repetition suffix (and its ignored lazy
// marker); Epsilon at the end of the text. Same requirements as above.
base::Result<RegexParse> parse_regex_atom(std::string_view text, size_t pos, bool utf8);

// The UTF-8 encodings of every Unicode scalar value except the ASCII bytes
// whose bits are set in `excluded_ascii` (bit b = byte b).
Expr any_scalar_expr(U8Set::Half excluded_ascii);

// The UTF-8 encodings of the scalar values lo..=hi (surrogates left out):
// one byte-class sequence per piece of the standard UTF-8 range split, in
// ascending order; a Choice when there are several.
Expr utf8_range_expr(uint32_t lo, uint32_t hi);

}  // namespace quorvel::lexer
