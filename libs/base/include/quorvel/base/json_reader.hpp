// The strict JSON reader. One reader serves every JSON input of the system:
// schemas, grammar definitions, parser programs. Its messages are part of the
// observable behaviour (they reach Python as exception texts), so each error
// below is listed with its exact description.
//
//   JsonResult<JsonValue> doc = parse_json_value(text);
//   if (!doc) return GrammarParseError("invalid JSON: " + doc.error().message());
//
// What is accepted (RFC 8259, nothing more):
//   - exactly one value, with JSON blanks (space, tab, line feed, carriage
//     return) around it; anything else after it is "trailing characters";
//   - arrays and objects nested at most 127 levels deep: opening the 128th
//     level fails with "recursion limit exceeded" (the depth budget is 128 and
//     a level may only be opened while more than one unit remains);
//   - strings of valid UTF-8 without raw control characters (below U+0020),
//     with the escapes \" \\ \/ \b \f \n \r \t and \uXXXX, where a surrogate
//     escape must be a high surrogate followed at once by a low one;
//   - numbers in the JSON grammar: optional minus, no leading zeros, optional
//     fraction with at least one digit, optional exponent with at least one
//     digit; a float whose magnitude overflows the double range is refused,
//     one that underflows becomes zero.
//
// Error positions. A message is "<description> at line L column C". Lines
// count from 1. The column counts the bytes of the line up to and including
// the byte at which the reader stopped, so a column of 0 means the reader
// stopped right after a line feed (or on empty input). Errors found when
// looking at a byte (an unexpected character) report that byte; errors found
// after consuming a byte (a bad escape, a bad literal) report the last byte
// consumed.
//
// Descriptions of syntax errors:
//   "EOF while parsing a value"    input ends where a value must start or in
//                                  a literal or number
//   "EOF while parsing a list"     input ends inside an array
//   "EOF while parsing an object"  input ends inside an object
//   "EOF while parsing a string"   input ends inside a string or escape
//   "expected value"               a byte that starts no value
//   "expected ident"               a misspelled true, false or null
//   "expected `:`"                 after an object key
//   "expected `,` or `]`"          after an array element
//   "expected `,` or `}`"          after an object member
//   "key must be a string"
//   "trailing comma"               a comma before `]` or `}`
//   "trailing characters"          anything but blanks after the value
//   "invalid number"
//   "number out of range"          a float beyond the double range; a 128-bit
//                                  integer field too large or negative
//   "invalid escape"               an unknown escape or a bad hex digit
//   "control character (\u0000-\u001F) found while parsing a string"
//   "lone leading surrogate in hex escape"  a low surrogate escape on its
//                                  own, or a high one followed by an escape
//                                  that is not a low surrogate
//   "unexpected end of hex escape" a high surrogate escape not followed by \u
//   "invalid unicode code point"   a string whose bytes are not UTF-8
//   "recursion limit exceeded"
//
// Record readers (typed readers that build their records straight from the
// text) use JsonCursor and the description helpers at the end of this file,
// so that their errors read like the value reader's.
//
// Thread safety: all functions are reentrant; a JsonCursor is used by one
// thread at a time. Nothing here recurses: deep input never exhausts the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quorvel/base/core_error.hpp"  // QUORVEL_TRY works on JsonResult too
#include "quorvel/base/json_value.hpp"

namespace quorvel::base {

// A reader error: its description and the position where reading stopped.
class [[nodiscard]] JsonError {
 public:
  JsonError(std::string description, std::uint64_t line, std::uint64_t column)
      : description_(std::move(description)), line_(line), column_(column) {}

  const std::string& description() const { return description_; }
  // 1-based; 0 only for errors built without a position.
  std::uint64_t line() const { return line_; }
  std::uint64_t column() const { return column_; }

  // "<description> at line L column C"; the description alone when line is 0.
  std::string message() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string description_;
  std::uint64_t line_;
  std::uint64_t column_;
};

template <typename T>
using JsonResult = std::expected<T, JsonError>;

// The depth budget the readers start with: 127 levels fit.
inline constexpr std::uint32_t kJsonDepthBudget = 128;

// Reads `text` as exactly one JSON value followed only by blanks.
JsonResult<JsonValue> parse_json_value(std::string_view text);

// A position-tracking cursor over JSON text, for readers that build records
// straight from the text. It owns nothing: `text` must outlive it.
//
//   JsonCursor cur(text);
//   auto b = cur.skip_blanks();            // next non-blank byte, not consumed
//   if (!b) return std::unexpected(cur.peek_error("EOF while parsing a value"));
//   if (*b == '"') { cur.advance(); auto s = cur.read_string_body(); ... }
//   ...
//   QUORVEL_TRY_VOID(cur.finish());        // trailing characters
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text, std::uint32_t depth_budget = kJsonDepthBudget)
      : text_(text), remaining_depth_(depth_budget) {}

  // Skips blanks; returns the next byte without consuming it, none at the end.
  std::optional<unsigned char> skip_blanks();
  // The next byte without consuming it; none at the end.
  std::optional<unsigned char> peek() const {
    if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
    return std::nullopt;
  }
  // Consumes one byte (REQUIRES: not at the end).
  void advance() { ++index_; }
  std::size_t offset() const { return index_; }
  bool at_end() const { return index_ >= text_.size(); }
  std::string_view text() const { return text_; }

  // An error positioned at the last consumed byte.
  JsonError error(std::string description) const;
  // An error positioned at the next byte (at the last byte at the end).
  JsonError peek_error(std::string description) const;
  // The line and column of byte offset `i` as the messages count them.
  std::pair<std::uint64_t, std::uint64_t> position_of(std::size_t i) const;

  // Takes one depth unit before opening an array or object whose bracket is
  // the next byte; fails with "recursion limit exceeded" when the unit taken
  // would be the last. `leave_level` gives it back after the closing bracket.
  JsonResult<void> enter_level();
  void leave_level() { ++remaining_depth_; }

  // Reads the rest of a string whose opening quote was consumed, up to and
  // including the closing quote; returns the decoded UTF-8 text.
  JsonResult<std::string> read_string_body();

  // Reads a number whose first byte ('-' or a digit) is next.
  JsonResult<JsonNumber> read_number();

  // Reads a 128-bit integer field after optional blanks: digits without sign
  // (and, for the signed reader, an optional minus), no leading zero before
  // another digit. A minus for the unsigned reader, or a value outside the
  // range, is "number out of range"; a leading zero before a digit or a
  // non-digit start is "invalid number". The number ends at the first
  // non-digit, which is left unconsumed.
  JsonResult<JsonU128> read_u128();
  JsonResult<JsonI128> read_i128();

  // Reads one whole value (after optional blanks) into a JsonValue.
  JsonResult<JsonValue> read_value();

  // Reads one whole value (after optional blanks) and discards it. Skipped
  // values take no depth units, however deeply they nest.
  JsonResult<void> skip_value();

  // After the top-level value: only blanks may remain ("trailing characters").
  JsonResult<void> finish();

 private:
  template <bool kBuild>
  JsonResult<JsonValue> read_or_skip(bool use_depth);
  JsonResult<void> expect_ident(std::string_view rest);
  JsonResult<void> read_escape(std::string& out);

  std::string_view text_;
  std::size_t index_ = 0;
  std::uint32_t remaining_depth_;
};

// The standard descriptions of record readers, so that all readers speak
// alike. `expected` texts name what was wanted ("struct StackDfa", "u32",
// "a boolean", "a sequence", "variant identifier"); `found` texts name what
// was there ("integer `5`", "string \"x\"", "null", "sequence", "map",
// "unit variant").
std::string json_missing_field(std::string_view field);           // missing field `f`
std::string json_duplicate_field(std::string_view field);         // duplicate field `f`
std::string json_invalid_length(std::size_t length, std::string_view expected);
std::string json_invalid_type(std::string_view found, std::string_view expected);
std::string json_invalid_value(std::string_view found, std::string_view expected);
// "unknown variant `x`, expected `A`" / "... expected `A` or `B`" /
// "... expected one of `A`, `B`, `C`" / "unknown variant `x`, there are no variants".
std::string json_unknown_variant(std::string_view name, std::span<const std::string_view> expected);

}  // namespace quorvel::base
