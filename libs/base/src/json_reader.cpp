// The reader is one explicit-stack loop over the bytes: arrays and objects
// under construction live in a vector of frames, so input nesting costs heap,
// never native stack. Values are built in place as their closing brackets
// arrive.
#include "quorvel/base/json_reader.hpp"

#include <absl/container/flat_hash_map.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "quorvel/base/hex_digits.hpp"
#include "quorvel/base/utf8.hpp"

namespace quorvel::base {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";

bool is_blank(unsigned char b) { return b == ' ' || b == '\n' || b == '\t' || b == '\r'; }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }

// Whether a float literal whose conversion left the double range lies above
// it (true) or below it (false): the decimal order of its first significant
// digit plus its exponent decides.
bool float_literal_overflows(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::int64_t order = 0;  // position of the first significant digit relative to the point
  bool seen_nonzero = false;
  bool in_fraction = false;
  std::int64_t int_digits_after_first = 0;
  std::int64_t leading_fraction_zeros = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (!in_fraction) {
      if (seen_nonzero || c != '0') {
        seen_nonzero = true;
        ++int_digits_after_first;
      }
    } else if (!seen_nonzero) {
      if (c == '0') {
        ++leading_fraction_zeros;
      } else {
        seen_nonzero = true;
      }
    }
  }
  if (!seen_nonzero) return false;
  order = int_digits_after_first > 0 ? int_digits_after_first : -leading_fraction_zeros;
  std::int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative = text[i] == '-';
      ++i;
    }
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return order + exponent > 0;
}

}  // namespace

std::string JsonError::message() const {
  if (line_ == 0) return description_;
  return description_ + " at line " + std::to_string(line_) + " column " +
         std::to_string(column_);
}

std::pair<std::uint64_t, std::uint64_t> JsonCursor::position_of(std::size_t i) const {
  if (i > text_.size()) i = text_.size();
  std::string_view before = text_.substr(0, i);
  std::size_t last_newline = before.rfind('\n');
  std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::uint64_t line = 1;
  for (std::size_t k = 0; k < start_of_line; ++k) {
    if (before[k] == '\n') ++line;
  }
  return {line, i - start_of_line};
}

JsonError JsonCursor::error(std::string description) const {
  auto [line, column] = position_of(index_);
  return JsonError(std::move(description), line, column);
}

JsonError JsonCursor::peek_error(std::string description) const {
  std::size_t i = index_ < text_.size() ? index_ + 1 : text_.size();
  auto [line, column] = position_of(i);
  return JsonError(std::move(description), line, column);
}

std::optional<unsigned char> JsonCursor::skip_blanks() {
  while (index_ < text_.size()) {
    unsigned char b = static_cast<unsigned char>(text_[index_]);
    if (!is_blank(b)) return b;
    ++index_;
  }
  return std::nullopt;
}

JsonResult<void> JsonCursor::enter_level() {
  if (remaining_depth_ <= 1) return std::unexpected(peek_error("recursion limit exceeded"));
  --remaining_depth_;
  return {};
}

JsonResult<void> JsonCursor::finish() {
  if (skip_blanks()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

JsonResult<void> JsonCursor::expect_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return std::unexpected(error(std::string(kEofValue)));
    char got = text_[index_++];
    if (got != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

JsonResult<void> JsonCursor::read_escape(std::string& out) {
  if (at_end()) return std::unexpected(error(std::string(kEofString)));
  char c = text_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error(std::string(kInvalidEscape)));
  }
  auto hex4 = [this]() -> JsonResult<std::uint32_t> {
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      return std::unexpected(error(std::string(kEofString)));
    }
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hex_digit_value(static_cast<unsigned char>(text_[index_ + k]));
      if (d < 0) {
        index_ += 4;
        return std::unexpected(error(std::string(kInvalidEscape)));
      }
      value = value * 16 + static_cast<std::uint32_t>(d);
    }
    index_ += 4;
    return value;
  };
  std::uint32_t n = QUORVEL_TRY(hex4());
  if (n >= 0xDC00 && n <= 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return {};
  }
  // A high surrogate: a low surrogate escape must follow at once.
  for (char want : {'\\', 'u'}) {
    if (at_end()) return std::unexpected(error(std::string(kEofString)));
    char got = text_[index_++];
    if (got != want) return std::unexpected(error("unexpected end of hex escape"));
  }
  std::uint32_t n2 = QUORVEL_TRY(hex4());
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

JsonResult<std::string> JsonCursor::read_string_body() {
  std::string out;
  std::size_t start = index_;
  const std::size_t n = text_.size();
  while (true) {
    while (index_ < n) {
      unsigned char b = static_cast<unsigned char>(text_[index_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++index_;
    }
    if (index_ >= n) {
      index_ = n;
      return std::unexpected(error(std::string(kEofString)));
    }
    unsigned char b = static_cast<unsigned char>(text_[index_]);
    if (b == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (!is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
      return out;
    }
    if (b == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      QUORVEL_TRY_VOID(read_escape(out));
      start = index_;
      continue;
    }
    ++index_;
    return std::unexpected(
        error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

JsonResult<JsonNumber> JsonCursor::read_number() {
  const std::size_t start = index_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++index_;
  }
  if (at_end()) return std::unexpected(error(std::string(kEofValue)));
  unsigned char first = static_cast<unsigned char>(text_[index_++]);
  if (first == '0') {
    if (auto b = peek(); b && is_digit(*b)) {
      return std::unexpected(peek_error(std::string(kInvalidNumber)));
    }
  } else if (first >= '1' && first <= '9') {
    while (auto b = peek()) {
      if (!is_digit(*b)) break;
      ++index_;
    }
  } else {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  const std::size_t integer_end = index_;
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++index_;
    std::size_t digits_start = index_;
    while (auto b = peek()) {
      if (!is_digit(*b)) break;
      ++index_;
    }
    if (index_ == digits_start) {
      if (at_end()) return std::unexpected(peek_error(std::string(kEofValue)));
      return std::unexpected(peek_error(std::string(kInvalidNumber)));
    }
  }
  if (auto b = peek(); b && (*b == 'e' || *b == 'E')) {
    is_float = true;
    ++index_;
    if (auto s = peek(); s && (*s == '+' || *s == '-')) ++index_;
    if (at_end()) return std::unexpected(error(std::string(kEofValue)));
    unsigned char d = static_cast<unsigned char>(text_[index_++]);
    if (!is_digit(d)) return std::unexpected(error(std::string(kInvalidNumber)));
    while (auto e = peek()) {
      if (!is_digit(*e)) break;
      ++index_;
    }
  }
  std::string text(text_.substr(start, index_ - start));
  JsonNumber::Bits bits;
  if (!is_float) {
    // Integer literal: 64-bit forms when it fits, else the nearest double.
    std::string_view digits = text_.substr(start + (negative ? 1 : 0),
                                           integer_end - start - (negative ? 1 : 0));
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc()) {
      if (!negative) {
        bits.u = magnitude;
        return JsonNumber(JsonNumber::Form::kUnsigned, bits, std::move(text));
      }
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        bits.i = static_cast<std::int64_t>(0 - magnitude);
        return JsonNumber(JsonNumber::Form::kSigned, bits, std::move(text));
      }
    }
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range || !std::isfinite(value)) {
    if (float_literal_overflows(text)) return std::unexpected(error(std::string(kOutOfRange)));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  bits.f = value;
  return JsonNumber(JsonNumber::Form::kFloat, bits, std::move(text));
}

JsonResult<JsonU128> JsonCursor::read_u128() {
  auto b = skip_blanks();
  if (!b) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*b == '-') return std::unexpected(peek_error(std::string(kOutOfRange)));
  unsigned char first = static_cast<unsigned char>(text_[index_++]);
  JsonU128 value = 0;
  constexpr JsonU128 kMax = ~static_cast<JsonU128>(0);
  if (first == '0') {
    if (auto next = peek(); next && is_digit(*next)) {
      return std::unexpected(peek_error(std::string(kInvalidNumber)));
    }
    return value;
  }
  if (!(first >= '1' && first <= '9')) return std::unexpected(error(std::string(kInvalidNumber)));
  value = first - '0';
  bool overflow = false;
  while (auto next = peek()) {
    if (!is_digit(*next)) break;
    ++index_;
    unsigned d = *next - '0';
    if (value > (kMax - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return std::unexpected(error(std::string(kOutOfRange)));
  return value;
}

JsonResult<JsonI128> JsonCursor::read_i128() {
  auto b = skip_blanks();
  if (!b) return std::unexpected(peek_error(std::string(kEofValue)));
  bool negative = false;
  if (*b == '-') {
    negative = true;
    ++index_;
  }
  unsigned char first = at_end() ? 0 : static_cast<unsigned char>(text_[index_++]);
  constexpr JsonU128 kTop = static_cast<JsonU128>(1) << 127;
  const JsonU128 limit = negative ? kTop : kTop - 1;
  JsonU128 magnitude = 0;
  if (first == '0') {
    if (auto next = peek(); next && is_digit(*next)) {
      return std::unexpected(peek_error(std::string(kInvalidNumber)));
    }
    return static_cast<JsonI128>(0);
  }
  if (!(first >= '1' && first <= '9')) return std::unexpected(error(std::string(kInvalidNumber)));
  magnitude = first - '0';
  bool overflow = false;
  while (auto next = peek()) {
    if (!is_digit(*next)) break;
    ++index_;
    unsigned d = *next - '0';
    if (magnitude > (limit - d) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + d;
  }
  if (overflow) return std::unexpected(error(std::string(kOutOfRange)));
  if (!negative) return static_cast<JsonI128>(magnitude);
  if (magnitude == kTop) return static_cast<JsonI128>(-static_cast<JsonI128>(kTop - 1) - 1);
  return -static_cast<JsonI128>(magnitude);
}

namespace {

// An array or object whose closing bracket has not arrived yet.
struct Frame {
  explicit Frame(bool object) : is_object(object) {}
  bool is_object;
  bool first = true;
  JsonArray array;
  JsonObject object;
  std::string key;  // the key whose value is being read
  // Key positions, built once an object outgrows a linear scan.
  absl::flat_hash_map<std::string, std::size_t> key_index;
};

constexpr std::size_t kLinearKeyScan = 8;

void add_member(Frame& frame, JsonValue value) {
  JsonObject& object = frame.object;
  if (object.size() < kLinearKeyScan) {
    object.insert_or_assign(std::move(frame.key), std::move(value));
    return;
  }
  if (frame.key_index.empty()) {
    for (std::size_t i = 0; i < object.size(); ++i) {
      frame.key_index.emplace(object.member_at(i).key, i);
    }
  }
  auto [it, inserted] = frame.key_index.emplace(frame.key, object.size());
  if (inserted) {
    object.push_back_unique(std::move(frame.key), std::move(value));
  } else {
    object.member_at(it->second).value = std::move(value);
  }
}

// Hands a finished value to the frame that encloses it.
void attach(Frame& frame, JsonValue value) {
  if (frame.is_object) {
    add_member(frame, std::move(value));
  } else {
    frame.array.push_back(std::move(value));
  }
}

}  // namespace

template <bool kBuild>
JsonResult<JsonValue> JsonCursor::read_or_skip(bool use_depth) {
  std::vector<Frame> stack;
  JsonValue current;
  while (true) {
    // A value starts here.
    auto b = skip_blanks();
    if (!b) return std::unexpected(peek_error(std::string(kEofValue)));
    bool opened = false;
    switch (*b) {
      case 'n':
        ++index_;
        QUORVEL_TRY_VOID(expect_ident("ull"));
        current = JsonValue();
        break;
      case 't':
        ++index_;
        QUORVEL_TRY_VOID(expect_ident("rue"));
        current = JsonValue(true);
        break;
      case 'f':
        ++index_;
        QUORVEL_TRY_VOID(expect_ident("alse"));
        current = JsonValue(false);
        break;
      case '"': {
        ++index_;
        std::string s = QUORVEL_TRY(read_string_body());
        if constexpr (kBuild) current = JsonValue(std::move(s));
        break;
      }
      case '[':
      case '{':
        if (use_depth) QUORVEL_TRY_VOID(enter_level());
        ++index_;
        stack.emplace_back(*b == '{');
        opened = true;
        break;
      default:
        if (*b == '-' || is_digit(*b)) {
          JsonNumber number = QUORVEL_TRY(read_number());
          if constexpr (kBuild) current = JsonValue(std::move(number));
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }
    if (!opened) {
      // A scalar is complete: hand it to the enclosing frame.
      if (stack.empty()) return current;
      Frame& top = stack.back();
      if constexpr (kBuild) attach(top, std::move(current));
    }
    // Consumes the closing bracket of the top frame, pops it and hands its
    // container to the enclosing frame; true when it was the outermost value.
    const auto close_top = [&]() {
      ++index_;
      if (use_depth) leave_level();
      Frame& top = stack.back();
      if constexpr (kBuild) {
        current = top.is_object ? JsonValue(std::move(top.object)) : JsonValue(std::move(top.array));
      }
      stack.pop_back();
      if (stack.empty()) return true;
      if constexpr (kBuild) attach(stack.back(), std::move(current));
      return false;
    };
    // Close frames until one wants another value.
    while (true) {
      Frame& top = stack.back();
      auto next = skip_blanks();
      if (!top.is_object) {
        if (!next) return std::unexpected(peek_error(std::string(kEofList)));
        if (*next == ']') {
          if (close_top()) return current;
          continue;
        }
        if (*next == ',' && !top.first) {
          ++index_;
          auto after = skip_blanks();
          if (!after) return std::unexpected(peek_error(std::string(kEofValue)));
          if (*after == ']') return std::unexpected(peek_error("trailing comma"));
        } else if (top.first) {
          top.first = false;
        } else {
          return std::unexpected(peek_error("expected `,` or `]`"));
        }
        break;  // read the element
      }
      if (!next) return std::unexpected(peek_error(std::string(kEofObject)));
      if (*next == '}') {
        if (close_top()) return current;
        continue;
      }
      if (*next == ',' && !top.first) {
        ++index_;
        next = skip_blanks();
        if (!next) return std::unexpected(peek_error(std::string(kEofValue)));
      } else if (top.first) {
        top.first = false;
      } else {
        return std::unexpected(peek_error("expected `,` or `}`"));
      }
      if (*next == '}') return std::unexpected(peek_error("trailing comma"));
      if (*next != '"') return std::unexpected(peek_error("key must be a string"));
      ++index_;
      std::string key = QUORVEL_TRY(read_string_body());
      if constexpr (kBuild) top.key = std::move(key);
      auto colon = skip_blanks();
      if (!colon) return std::unexpected(peek_error(std::string(kEofObject)));
      if (*colon != ':') return std::unexpected(peek_error("expected `:`"));
      ++index_;
      break;  // read the member's value
    }
  }
}

JsonResult<JsonValue> JsonCursor::read_value() { return read_or_skip<true>(true); }

JsonResult<void> JsonCursor::skip_value() {
  QUORVEL_TRY_VOID(read_or_skip<false>(false));
  return {};
}

JsonResult<JsonValue> parse_json_value(std::string_view text) {
  JsonCursor cursor(text);
  JsonValue value = QUORVEL_TRY(cursor.read_value());
  QUORVEL_TRY_VOID(cursor.finish());
  return value;
}

// ---------------------------------------------------------------------------

std::string json_missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string json_duplicate_field(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}

std::string json_invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string json_invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string json_invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string json_unknown_variant(std::string_view name,
                                 std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  out += "expected ";
  if (expected.size() == 1) return out + "`" + std::string(expected[0]) + "`";
  if (expected.size() == 2) {
    return out + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  }
  out += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(expected[i]) + "`";
  }
  return out;
}

}  // namespace quorvel::base
