// Regular-expression syntax: the parser that turns pattern text into a
// syntax tree, and the tree itself.
//
// The syntax is the Perl/JavaScript family as JSON Schema patterns use it:
// literals and escapes (\n \t \xHH \x{H...} \uHHHH, with a \uHHHH surrogate
// pair read as one scalar), bracket classes with ranges, negation, nested
// classes and the set operations && -- ~~, POSIX classes [[:alpha:]], the
// Perl classes \d \w \s and their negations, Unicode properties \p{..} and
// \P{..} (general categories, scripts, binary properties such as
// Alphabetic), the dot, anchors ^ $ \A \z, word boundaries \b \B \< \>
// \b{start} \b{end} \b{start-half} \b{end-half}, groups (capturing, named
// (?P<n>..) and (?<n>..), non-capturing, inline flags i m s x U u R), and
// repetitions * + ? {n} {n,} {n,m} with lazy forms. Back-references and
// look-around are refused.
//
//   auto tree = parse_regex("^[a-z]+\\d?$");
//   if (!tree) return base::GrammarParseError(tree.error().message());
//
// Unicode semantics (the default): a literal is a scalar value, classes are
// sets of scalar values, \d \w \s are the Unicode Perl classes, and case
// insensitivity uses Unicode simple case folding; the Unicode tables come
// from ICU. With Unicode mode off, classes and escapes range over bytes and
// case folding is ASCII only. UTF-8 mode (on by default) refuses any
// pattern that could match a byte string that is not valid UTF-8.
//
// The tree is built by simplifying constructors (SyntaxTree::concat,
// ::alternation, ::repetition, ...), so equal languages often get equal
// shapes: an empty concatenation is Empty, adjacent literals merge, an
// alternation of single characters or classes is one class, a prefix shared
// by every alternative moves in front, x{1} is x and x{0} is Empty.
// Case-insensitive literals and classes become classes of all the scalars
// that fold together.
//
// Every function here is pure and thread-safe. Tree depth is bounded by the
// nesting limit (groups, classes and repetitions each add a level), so the
// recursive walks over trees that the parser produced stay shallow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/utf8.hpp"

namespace quorvel::regex {

// ---------------------------------------------------------------------------
// Classes

// An inclusive range of class members: Unicode scalar values in a Unicode
// class, byte values (at most 0xFF) in a byte class. In a Unicode class a
// range may span the surrogate block D800..DFFF, whose values are not scalar
// values and are never members (so "everything but \n" is the two ranges
// 0..9 and B..10FFFF).
struct ClassRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
  friend bool operator==(const ClassRange&, const ClassRange&) = default;
};

// A set of scalar values (unicode = true) or of bytes. Invariant: `ranges`
// are sorted, disjoint, non-adjacent (D7FF and E000 count as adjacent), and
// no range starts or ends inside the surrogate block.
struct CharClass {
  bool unicode = true;
  std::vector<ClassRange> ranges;

  bool contains(uint32_t value) const;
  bool empty() const { return ranges.empty(); }
  friend bool operator==(const CharClass&, const CharClass&) = default;
};

// Restores the CharClass invariant over arbitrary ranges (any order,
// overlapping, touching, surrogate ends); values above the domain maximum
// (10FFFF, or FF for bytes) are dropped.
CharClass make_class(bool unicode, std::vector<ClassRange> ranges);

// Set operations; both operands must have the same `unicode` (fatal
// otherwise). The complement is taken within the scalar values (or bytes).
CharClass class_union(const CharClass& a, const CharClass& b);
CharClass class_intersection(const CharClass& a, const CharClass& b);
CharClass class_difference(const CharClass& a, const CharClass& b);
CharClass class_complement(const CharClass& a);

// Unicode simple case folding closure: adds every scalar value that folds
// together with a member (k, K and U+212A KELVIN SIGN; s, S and U+017F).
// A byte class gets the ASCII letters' other case.
CharClass class_case_fold(const CharClass& a);

// Named Unicode classes, from ICU.
// `\d` (general category Nd), `\s` (White_Space), `\w` (Alphabetic, marks,
// Nd, Pc, Join_Control).
CharClass unicode_perl_digit();
CharClass unicode_perl_space();
CharClass unicode_perl_word();
// `\p{name}` / `\p{key=value}`: a general category (L, Lu, Letter, ...), a
// script (Greek, sc=Greek), a script extension (scx=Greek), a binary
// property (Alphabetic, White_Space, ...), or Any / ASCII / Assigned. Names
// match loosely (case, spaces, hyphens and underscores are ignored). Error
// text when ICU does not know the name.
base::Result<CharClass> unicode_property_class(std::string_view name);

// ---------------------------------------------------------------------------
// UTF-8 range decomposition

// One to four byte ranges; the UTF-8 encodings of a block of scalar values
// are exactly the byte strings b1..bn with each b_i in ranges[i].
struct Utf8Sequence {
  uint8_t length = 0;
  ClassRange ranges[4];  // lo/hi are bytes
};

// The standard decomposition of the scalar values lo..=hi (surrogates left
// out) into UTF-8 byte-range sequences: split at the encoded-length
// boundaries 7F, 7FF and FFFF, then until every piece is one byte range per
// encoded byte. Pieces come in increasing order. Requires lo <= hi <= 10FFFF.
std::vector<Utf8Sequence> utf8_sequences(uint32_t lo, uint32_t hi);

// Appends the UTF-8 encoding of a scalar value (fatal on a surrogate or a
// value above 10FFFF).
void append_utf8(std::string& out, uint32_t scalar);

// Decodes one UTF-8 character at `pos`: the scalar and its length, or none
// for an invalid or truncated sequence (the base decoder, named here for the
// regex code and its callers).
using DecodedChar = base::Utf8Char;
using base::decode_utf8;

// ---------------------------------------------------------------------------
// Tree

enum class SyntaxKind : uint8_t {
  kEmpty,        // matches the empty string
  kLiteral,      // `literal`: a non-empty byte string
  kClass,        // `char_class`: one member (an empty class never matches)
  kLook,         // `look`: a zero-width assertion
  kRepetition,   // `min`, `max`, `greedy`, children[0]
  kCapture,      // `capture_index`, `capture_name`, children[0]
  kConcat,       // two or more children, in order
  kAlternation,  // two or more children, in order of preference
};

// Zero-width assertions. Start/End are the text boundaries; ..LF are the
// line boundaries of multi-line mode (line terminator \n), ..CRLF those of
// CRLF mode. Word..: \b / \B (Ascii with Unicode mode off), WordStart.. /
// WordEnd.. the \< \> forms, ..Half.. the \b{start-half} \b{end-half} forms.
enum class LookKind : uint8_t {
  kStart,
  kEnd,
  kStartLF,
  kEndLF,
  kStartCRLF,
  kEndCRLF,
  kWordAscii,
  kWordAsciiNegate,
  kWordUnicode,
  kWordUnicodeNegate,
  kWordStartAscii,
  kWordEndAscii,
  kWordStartUnicode,
  kWordEndUnicode,
  kWordStartHalfAscii,
  kWordEndHalfAscii,
  kWordStartHalfUnicode,
  kWordEndHalfUnicode,
};

// "Start", "End", "StartLF", ..., "WordEndHalfUnicode".
std::string_view look_kind_name(LookKind kind);

// A node of the syntax tree. A plain value (copy, compare, move); it owns
// its children. Build trees with the static constructors below, which keep
// the simplified shapes described at the top of the file; the fields are
// public so that walkers can read them and move children out.
class SyntaxTree {
 public:
  SyntaxKind kind = SyntaxKind::kEmpty;
  std::string literal;                      // kLiteral
  CharClass char_class;                     // kClass
  LookKind look = LookKind::kStart;         // kLook
  uint32_t min = 0;                         // kRepetition
  std::optional<uint32_t> max;              // kRepetition; none = unbounded
  bool greedy = true;                       // kRepetition
  uint32_t capture_index = 0;               // kCapture (1-based)
  std::optional<std::string> capture_name;  // kCapture
  std::vector<SyntaxTree> children;

  static SyntaxTree empty();
  // An empty byte string gives Empty.
  static SyntaxTree literal_bytes(std::string bytes);
  // A class of exactly one character becomes that character's literal
  // (its UTF-8 bytes in a Unicode class, the byte in a byte class).
  static SyntaxTree char_class_node(CharClass cls);
  static SyntaxTree look_node(LookKind kind);
  // x{1,1} is x, x{0,0} is Empty; a child that can only match the empty
  // string gets its bounds capped at 1. Requires min <= max.
  static SyntaxTree repetition(uint32_t min, std::optional<uint32_t> max, bool greedy,
                               SyntaxTree child);
  static SyntaxTree capture(uint32_t index, std::optional<std::string> name, SyntaxTree child);
  // Flattens nested concatenations, drops Empty children, merges adjacent
  // literals; no child is Empty, one child is that child.
  static SyntaxTree concat(std::vector<SyntaxTree> children);
  // Flattens nested alternations; when every child is a single character
  // or a class of one kind, the union class; when every child is a
  // concatenation and they share leading children, concat(prefix,
  // alternation(rests)); one child is that child; no child is the empty
  // Unicode class (never matches).
  static SyntaxTree alternation(std::vector<SyntaxTree> children);

  // The longest string the node can match, in bytes; none when unbounded.
  std::optional<uint64_t> max_length() const;
  // Whether the node can match the empty string (assertions count as
  // matching it).
  bool can_be_empty() const;

  friend bool operator==(const SyntaxTree&, const SyntaxTree&) = default;
};

// A readable dump of the tree, for tests and diagnostics, e.g.
// "cat(lit(ab), rep{0,}(cls[0-9]))".
std::string debug_string(const SyntaxTree& tree);

// ---------------------------------------------------------------------------
// Parser

struct ParserOptions {
  bool unicode = true;            // scalar semantics; off: byte semantics
  bool utf8 = true;               // refuse patterns that can match invalid UTF-8
  uint32_t nest_limit = 250;      // groups, classes and repetitions; at most 1000 is used
  bool octal = false;             // \0 .. \777 octal escapes (off: \0-\9 are refused)
  bool case_insensitive = false;  // initial flags, as (?i) (?m) (?s) (?x) (?U) (?R)
  bool multi_line = false;
  bool dot_matches_new_line = false;
  bool ignore_whitespace = false;
  bool swap_greed = false;
  bool crlf = false;
};

// Parses `pattern` (which must be valid UTF-8). Errors are GrammarParse
// CoreErrors whose message is the parser's text, e.g.
// "regex parse error at offset 3: unclosed group".
[[nodiscard]] base::Result<SyntaxTree> parse_regex(std::string_view pattern,
                                                   const ParserOptions& options = {});

}  // namespace quorvel::regex
