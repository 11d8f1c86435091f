// The lexer regex dialect: a recursive-descent reader over byte positions of
// the pattern text, the strict well-formedness check, and the UTF-8 range
// expressions behind code-point classes. See lexer_regex.hpp.
#include "quorvel/lexer/lexer_regex.hpp"

#include <limits>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/hex_digits.hpp"
#include "quorvel/base/utf8.hpp"

namespace quorvel::lexer {
namespace {

using base::Result;

constexpr U8Set kDigitSet = U8Set::from_range('0', '9');
constexpr U8Set kSpaceSet = [] {
  U8Set s = U8Set::from_range(0x09, 0x0D);
  s.insert(0x20);
  return s;
}();
constexpr U8Set kWordSet = [] {
  U8Set s = U8Set::from_range('0', '9');
  s.insert_range('A', 'Z');
  s.insert_range('a', 'z');
  s.insert('_');
  return s;
}();

uint8_t at(std::string_view t, size_t i) { return static_cast<uint8_t>(t[i]); }

bool is_hex(uint8_t c) { return base::hex_digit_value(c) >= 0; }
uint32_t hex_value(uint8_t c) {
  const int v = base::hex_digit_value(c);
  return v < 0 ? 0 : static_cast<uint32_t>(v);  // the lenient \x reading counts a non-digit as 0
}

// The shorthand set of \d, \s or \w, or none for another letter.
std::optional<U8Set> shorthand_set(uint8_t c) {
  switch (c) {
    case 'd': return kDigitSet;
    case 's': return kSpaceSet;
    case 'w': return kWordSet;
    default: return std::nullopt;
  }
}

// Byte length of the UTF-8 character starting at `pos`. Code-point mode
// only ever stands on character boundaries of a validated text.
size_t char_len(std::string_view t, size_t pos) {
  if (pos >= t.size()) base::fatal("position must contain a UTF-8 character");
  const uint8_t b = at(t, pos);
  size_t len = 0;
  if (b < 0x80) {
    len = 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
  } else {
    base::fatal("regex pattern originated from valid UTF-8");
  }
  if (pos + len > t.size()) base::fatal("regex pattern originated from valid UTF-8");
  return len;
}

uint32_t decode_char(std::string_view t, size_t pos, size_t len) {
  const uint8_t b = at(t, pos);
  if (len == 1) return b;
  uint32_t cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (at(t, pos + k) & 0x3F);
  return cp;
}

std::vector<uint8_t> encode_utf8(uint32_t cp) {
  std::string bytes;
  base::append_utf8(bytes, cp);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

Expr class_seq(std::initializer_list<std::pair<uint8_t, uint8_t>> ranges) {
  std::vector<Expr> items;
  for (auto [lo, hi] : ranges) items.push_back(Expr::byte_class(U8Set::from_range(lo, hi)));
  if (items.size() == 1) return std::move(items.front());
  return Expr::raw_seq(std::move(items));
}

// Reads decimal digits from `i`, saturating at u64::MAX (the strict check
// refuses such bounds; the lenient reading keeps the largest value).
uint64_t read_decimal(std::string_view t, size_t& i) {
  uint64_t value = 0;
  while (i < t.size() && at(t, i) >= '0' && at(t, i) <= '9') {
    const uint64_t digit = at(t, i) - '0';
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
    ++i;
  }
  return value;
}

class Parser {
 public:
  Parser(std::string_view text, bool utf8) : t_(text), utf8_(utf8) {}

  // `depth` is the number of groups enclosing `pos`.
  Result<RegexParse> alternation(size_t pos, uint32_t depth) {
    std::vector<Expr> branches;
    while (true) {
      std::vector<Expr> atoms;
      while (pos < t_.size() && at(t_, pos) != ')' && at(t_, pos) != '|') {
        RegexParse a = QUORVEL_TRY(atom(pos, depth));
        atoms.push_back(std::move(a.expr));
        pos = a.end;
      }
      if (atoms.empty()) {
        branches.push_back(Expr::epsilon());
      } else if (atoms.size() == 1) {
        branches.push_back(std::move(atoms.front()));
      } else {
        branches.push_back(Expr::raw_seq(std::move(atoms)));
      }
      if (pos < t_.size() && at(t_, pos) == '|') {
        ++pos;
        continue;
      }
      break;
    }
    if (branches.size() == 1) return RegexParse{std::move(branches.front()), pos};
    return RegexParse{Expr::raw_choice(std::move(branches)), pos};
  }

  Result<RegexParse> atom(size_t pos, uint32_t depth) {
    if (pos >= t_.size()) return RegexParse{Expr::epsilon(), pos};
    const uint8_t c = at(t_, pos);
    RegexParse base;
    switch (c) {
      case '(':
        base = QUORVEL_TRY(group(pos, depth));
        break;
      case '.':
        base = dot(pos);
        break;
      case '[':
        base = char_class(pos);
        break;
      case '\\':
        base = escape(pos);
        break;
      default:
        if (c < 0x80 || !utf8_) {
          base = RegexParse{Expr::byte(c), pos + 1};
        } else {
          const size_t len = char_len(t_, pos);
          base = RegexParse{Expr::bytes(t_.substr(pos, len)), pos + len};
        }
    }
    return suffix(std::move(base));
  }

 private:
  // The helpers below are kept out of line so that their locals do not
  // widen the frames of the recursive descent (alternation, atom, group),
  // which is what bounds the stack cost of kMaxRegexGroupNesting.
  [[gnu::noinline]] RegexParse dot(size_t pos) const {
    return RegexParse{utf8_ ? any_scalar_expr(0) : Expr::byte_class(U8Set::full()), pos + 1};
  }

  [[gnu::noinline]] size_t group_content_start(size_t pos) const {
    const std::string_view rest = t_.substr(pos);
    if (rest.starts_with("(?:")) return pos + 3;
    if (rest.starts_with("(?<") || rest.starts_with("(?P<")) {
      // The name is skipped up to the first '>'; a ')' or the end of the
      // text before any '>' leaves the content right after the '('.
      for (size_t j = pos + (rest[2] == 'P' ? 4 : 3); j < t_.size(); ++j) {
        if (at(t_, j) == '>') return j + 1;
        if (at(t_, j) == ')') break;
      }
    }
    return pos + 1;
  }

  Result<RegexParse> group(size_t pos, uint32_t depth) {
    if (depth >= kMaxRegexGroupNesting) {
      return base::GrammarParseError(std::string(kRegexNestingMessage));
    }
    const size_t content = group_content_start(pos);
    RegexParse inner = QUORVEL_TRY(alternation(content, depth + 1));
    if (inner.end < t_.size() && at(t_, inner.end) == ')') ++inner.end;
    return inner;
  }

  [[gnu::noinline]] RegexParse suffix(RegexParse a) {
    size_t pos = a.end;
    if (pos >= t_.size()) return a;
    uint64_t min = 0;
    std::optional<uint64_t> max;
    switch (at(t_, pos)) {
      case '*':
        ++pos;
        break;
      case '+':
        min = 1;
        ++pos;
        break;
      case '?':
        max = 1;
        ++pos;
        break;
      case '{': {
        size_t i = pos + 1;
        min = read_decimal(t_, i);
        if (i < t_.size() && at(t_, i) == '}') {
          max = min;
        } else if (i < t_.size() && at(t_, i) == ',') {
          ++i;
          if (i < t_.size() && at(t_, i) != '}') max = read_decimal(t_, i);
        }
        const size_t close = t_.find('}', i);
        // No '}': one past the end, which makes the whole pattern a literal.
        pos = close == std::string_view::npos ? t_.size() + 1 : close + 1;
        break;
      }
      default:
        return a;
    }
    if (pos < t_.size() && at(t_, pos) == '?') ++pos;  // lazy marker, ignored
    return RegexParse{Expr::repeat(std::move(a.expr), min, max), pos};
  }

  // Whether `\x` at `pos` has two characters to read as hex digits. In
  // code-point mode both must be ASCII, so the escape never splits a
  // character; otherwise the escape is the letter x.
  bool hex_escape_available(size_t pos) const {
    if (pos + 3 >= t_.size()) return false;
    return !utf8_ || (at(t_, pos + 2) < 0x80 && at(t_, pos + 3) < 0x80);
  }

  // The single byte of the escape at `pos` (a backslash): \n, \r, \t, \xHH,
  // else the escaped byte; a backslash at the very end is itself.
  std::pair<uint8_t, size_t> escape_byte(size_t pos) const {
    if (pos + 1 >= t_.size()) return {'\\', pos + 1};
    const uint8_t c = at(t_, pos + 1);
    switch (c) {
      case 'n': return {0x0A, pos + 2};
      case 'r': return {0x0D, pos + 2};
      case 't': return {0x09, pos + 2};
      case 'x':
        if (hex_escape_available(pos)) {
          return {static_cast<uint8_t>(hex_value(at(t_, pos + 2)) * 16 + hex_value(at(t_, pos + 3))),
                  pos + 4};
        }
        return {'x', pos + 2};
      default: return {c, pos + 2};
    }
  }

  [[gnu::noinline]] RegexParse escape(size_t pos) {
    if (pos + 1 >= t_.size()) return RegexParse{Expr::byte('\\'), pos + 1};
    const uint8_t c = at(t_, pos + 1);
    if (utf8_) {
      if (auto u = parse_unicode_escape(t_, pos)) {
        return RegexParse{Expr::bytes(encode_utf8(u->first)), u->second};
      }
      if (c >= 0x80) {
        const size_t len = char_len(t_, pos + 1);
        return RegexParse{Expr::bytes(t_.substr(pos + 1, len)), pos + 1 + len};
      }
    }
    if (auto set = shorthand_set(c)) return RegexParse{Expr::byte_class(*set), pos + 2};
    if (c == 'D' || c == 'S' || c == 'W') {
      const U8Set set = *shorthand_set(static_cast<uint8_t>(c - 'A' + 'a'));
      return RegexParse{utf8_ ? any_scalar_expr(set.lo) : Expr::byte_class(set.complement()),
                        pos + 2};
    }
    auto [b, next] = escape_byte(pos);
    return RegexParse{Expr::byte(b), next};
  }

  // ---- Character classes ----------------------------------------------------

  [[gnu::noinline]] RegexParse char_class(size_t pos) {
    size_t i = pos + 1;
    const bool negated = i < t_.size() && at(t_, i) == '^';
    if (negated) ++i;
    if (utf8_ && needs_code_point_reading(i)) return code_point_class(i, negated);
    return byte_class(i, negated);
  }

  // Scans the members of a code-point-mode class with the byte reading's own
  // tokenization, so both agree on where the class ends.
  bool needs_code_point_reading(size_t i) const {
    while (i < t_.size()) {
      const uint8_t c = at(t_, i);
      if (c == ']') return false;
      if (c >= 0x80) return true;
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= t_.size()) return false;
      if (parse_unicode_escape(t_, i) || at(t_, i + 1) >= 0x80) return true;
      i = shorthand_set(at(t_, i + 1)) ? i + 2 : escape_byte(i).second;
    }
    return false;
  }

  // One byte member: an escape's byte or the byte itself.
  std::pair<uint8_t, size_t> byte_member(size_t i) const {
    if (at(t_, i) == '\\') return escape_byte(i);
    return {at(t_, i), i + 1};
  }

  RegexParse byte_class(size_t i, bool negated) {
    U8Set set;
    while (i < t_.size()) {
      if (at(t_, i) == ']') {
        ++i;
        break;
      }
      if (at(t_, i) == '\\' && i + 1 < t_.size()) {
        if (auto sh = shorthand_set(at(t_, i + 1))) {
          set.union_with(*sh);
          i += 2;
          continue;
        }
      }
      auto [b, next] = byte_member(i);
      i = next;
      if (i + 1 < t_.size() && at(t_, i) == '-' && at(t_, i + 1) != ']') {
        auto [e, after] = byte_member(i + 1);
        set.insert_range(b, e);
        i = after;
      } else {
        set.insert(b);
      }
    }
    if (!negated) return RegexParse{Expr::byte_class(set), i};
    // Code-point mode: an ASCII-only negated class means every scalar value
    // but those bytes, not 255 raw bytes.
    if (utf8_ && set.hi == 0) return RegexParse{any_scalar_expr(set.lo), i};
    return RegexParse{Expr::byte_class(set.complement()), i};
  }

  struct ClassItem {
    enum Kind : uint8_t { kByte, kCodePoint, kEnd } kind;
    uint32_t value;
    size_t next;
  };

  ClassItem read_class_item(size_t i) const {
    if (i >= t_.size()) return {ClassItem::kEnd, 0, i};
    const uint8_t c = at(t_, i);
    if (c == ']') return {ClassItem::kEnd, 0, i + 1};
    if (c == '\\') {
      if (i + 1 >= t_.size()) return {ClassItem::kByte, '\\', i + 1};
      if (auto u = parse_unicode_escape(t_, i)) return {ClassItem::kCodePoint, u->first, u->second};
      if (at(t_, i + 1) >= 0x80) {
        const size_t len = char_len(t_, i + 1);
        return {ClassItem::kCodePoint, decode_char(t_, i + 1, len), i + 1 + len};
      }
      auto [b, next] = escape_byte(i);
      return {ClassItem::kByte, b, next};
    }
    if (c >= 0x80) {
      const size_t len = char_len(t_, i);
      return {ClassItem::kCodePoint, decode_char(t_, i, len), i + len};
    }
    return {ClassItem::kByte, c, i + 1};
  }

  RegexParse code_point_class(size_t i, bool negated) {
    U8Set bytes;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // in the order read
    auto add = [&](const ClassItem& m) {
      if (m.kind == ClassItem::kByte) {
        bytes.insert(static_cast<uint8_t>(m.value));
      } else {
        ranges.emplace_back(m.value, m.value);
      }
    };
    while (true) {
      if (i + 1 < t_.size() && at(t_, i) == '\\') {
        if (auto sh = shorthand_set(at(t_, i + 1))) {
          bytes.union_with(*sh);
          i += 2;
          continue;
        }
      }
      const ClassItem first = read_class_item(i);
      i = first.next;
      if (first.kind == ClassItem::kEnd) break;
      if (!(i + 1 < t_.size() && at(t_, i) == '-' && at(t_, i + 1) != ']')) {
        add(first);
        continue;
      }
      const ClassItem second = read_class_item(i + 1);
      i = second.next;
      const uint32_t a = first.value;
      const uint32_t b = second.value;
      if (first.kind == ClassItem::kByte && second.kind == ClassItem::kByte) {
        bytes.insert_range(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      } else if ((first.kind == ClassItem::kCodePoint && second.kind == ClassItem::kCodePoint &&
                  a <= b) ||
                 (first.kind == ClassItem::kCodePoint && b < 0x80 && a <= b) ||
                 (second.kind == ClassItem::kCodePoint && a < 0x80 && a <= b)) {
        ranges.emplace_back(a, b);
      } else {
        add(first);
        bytes.insert('-');
        add(second);
      }
    }
    std::vector<Expr> alternatives;
    if (!bytes.is_empty()) alternatives.push_back(Expr::byte_class(bytes));
    for (auto [lo, hi] : ranges) alternatives.push_back(utf8_range_expr(lo, hi));
    Expr result = alternatives.size() == 1 ? std::move(alternatives.front())
                                           : Expr::raw_choice(std::move(alternatives));
    if (negated) result = Expr::exclude(any_scalar_expr(0), std::move(result));
    return RegexParse{std::move(result), i};
  }

  std::string_view t_;
  bool utf8_;
};

// The literal reading of a text that does not parse: \t, \r, \n are control
// bytes, any other escaped byte stands for itself, a final backslash stays.
Expr literal_bytes(std::string_view t) {
  std::vector<uint8_t> out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    uint8_t c = at(t, i);
    if (c == '\\' && i + 1 < t.size()) {
      c = at(t, ++i);
      if (c == 't') c = 0x09;
      if (c == 'r') c = 0x0D;
      if (c == 'n') c = 0x0A;
    }
    out.push_back(c);
  }
  return Expr::bytes(std::move(out));
}

constexpr std::string_view kNotUtf8 = "regex pattern is not valid UTF-8";

}  // namespace

// ---- Public entry points -------------------------------------------------------

Result<RegexParse> parse_regex_alternation(std::string_view text, size_t pos, bool utf8) {
  return Parser(text, utf8).alternation(pos, 0);
}

Result<RegexParse> parse_regex_atom(std::string_view text, size_t pos, bool utf8) {
  return Parser(text, utf8).atom(pos, 0);
}

Result<Expr> parse_pattern_or_literal(std::string_view pattern, bool utf8) {
  if (utf8 && !base::is_valid_utf8(pattern)) return base::GrammarParseError(std::string(kNotUtf8));
  RegexParse parsed = QUORVEL_TRY(Parser(pattern, utf8).alternation(0, 0));
  if (parsed.end == pattern.size()) return std::move(parsed.expr);
  return literal_bytes(pattern);
}

std::optional<std::pair<uint32_t, size_t>> parse_unicode_escape(std::string_view t, size_t p) {
  if (p + 1 >= t.size() || at(t, p) != '\\') return std::nullopt;
  auto hex_run = [&](size_t from, size_t n) -> std::optional<uint32_t> {
    if (from + n > t.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!is_hex(at(t, from + k))) return std::nullopt;
      v = v * 16 + hex_value(at(t, from + k));
    }
    return v;
  };
  const auto is_scalar = [](uint32_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); };
  if (at(t, p + 1) == 'U') {
    const auto v = hex_run(p + 2, 8);
    if (!v || !is_scalar(*v)) return std::nullopt;
    return std::pair{*v, p + 10};
  }
  if (at(t, p + 1) != 'u') return std::nullopt;
  const auto v = hex_run(p + 2, 4);
  if (!v) return std::nullopt;
  if (*v >= 0xD800 && *v <= 0xDBFF) {
    if (p + 12 > t.size() || at(t, p + 6) != '\\' || at(t, p + 7) != 'u') return std::nullopt;
    const auto w = hex_run(p + 8, 4);
    if (!w || *w < 0xDC00 || *w > 0xDFFF) return std::nullopt;
    return std::pair{0x10000 + (*v - 0xD800) * 0x400 + (*w - 0xDC00), p + 12};
  }
  if (!is_scalar(*v)) return std::nullopt;
  return std::pair{*v, p + 6};
}

std::optional<std::string> parse_lexer_regex(std::string_view t) {
  if (!base::is_valid_utf8(t)) return std::string(kNotUtf8);
  const auto is_digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  const auto is_letter = [](uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Reads a bound; none when it does not fit in 64 bits.
  const auto read_bound = [&](size_t& i) -> std::optional<uint64_t> {
    uint64_t v = 0;
    bool overflow = false;
    while (i < t.size() && is_digit(at(t, i))) {
      const uint64_t d = at(t, i) - '0';
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      v = v * 10 + d;
      ++i;
    }
    if (overflow) return std::nullopt;
    return v;
  };
  const std::string lookaround =
      "lookaround, conditionals, inline flags, and other special regex groups are not supported";

  uint32_t depth = 0;
  bool atom = false;
  size_t i = 0;
  while (i < t.size()) {
    const uint8_t c = at(t, i);
    switch (c) {
      case '$':
      case '^':
        return "regex anchors are not supported; QUOR regexes already use full-match semantics";
      case '(': {
        if (++depth > kMaxRegexGroupNesting) return std::string(kRegexNestingMessage);
        atom = false;
        if (i + 1 >= t.size() || at(t, i + 1) != '?') {
          ++i;
          break;
        }
        if (i + 2 >= t.size()) return lookaround;
        const uint8_t n = at(t, i + 2);
        size_t name_start = 0;
        if (n == ':') {
          i += 3;
          break;
        } else if (n == '<') {
          if (i + 3 < t.size() && (at(t, i + 3) == '!' || at(t, i + 3) == '=')) return lookaround;
          name_start = i + 3;
        } else if (n == 'P' && i + 3 < t.size() && at(t, i + 3) == '<') {
          name_start = i + 4;
        } else {
          return lookaround;
        }
        const size_t gt = t.find('>', name_start);
        if (gt == std::string_view::npos) return "unterminated named regex group";
        if (gt == name_start) return "empty named regex group";
        i = gt + 1;
        break;
      }
      case ')':
        if (depth == 0) return "unmatched ')' in regex";
        --depth;
        atom = true;
        ++i;
        break;
      case '|':
        atom = false;
        ++i;
        break;
      case '*':
      case '+':
      case '?':
        if (!atom) return "postfix regex quantifier has no preceding atom";
        ++i;
        if (i < t.size() && at(t, i) == '?') ++i;
        atom = false;
        break;
      case '[': {
        size_t j = i + 1;
        while (true) {
          if (j >= t.size()) return "unterminated character class";
          if (at(t, j) == '\\') {
            if (j + 1 >= t.size()) return "trailing backslash in character class";
            j += 2;
            continue;
          }
          if (at(t, j) == ']') break;
          ++j;
        }
        i = j + 1;
        atom = true;
        break;
      }
      case '\\': {
        if (i + 1 >= t.size()) return "trailing backslash in regex";
        const uint8_t n = at(t, i + 1);
        if (is_digit(n)) return "regex backreferences are not supported";
        if (!is_letter(n)) {
          i += 1 + char_len(t, i + 1);
        } else if (std::string_view("dDsSwWnrt").find(static_cast<char>(n)) !=
                   std::string_view::npos) {
          i += 2;
        } else if (n == 'x' || n == 'u' || n == 'U') {
          const size_t want = n == 'x' ? 2 : n == 'u' ? 4 : 8;
          // Count characters, not bytes: a non-ASCII character is one.
          size_t j = i + 2;
          size_t got = 0;
          bool all_hex = true;
          while (got < want && j < t.size()) {
            all_hex = all_hex && is_hex(at(t, j));
            j += char_len(t, j);
            ++got;
          }
          const std::string letter(1, static_cast<char>(n));
          if (got < want) return "incomplete \\" + letter + " escape";
          if (!all_hex) return "invalid \\" + letter + " escape";
          i = j;
        } else {
          return "unsupported regex escape \\" + std::string(1, static_cast<char>(n));
        }
        atom = true;
        break;
      }
      case '{': {
        if (!atom) return "bounded regex repetition has no preceding atom";
        size_t j = i + 1;
        if (j >= t.size() || !is_digit(at(t, j))) {
          return "bounded regex repetition requires a lower bound";
        }
        const auto lo = read_bound(j);
        if (!lo) return "regex repetition bound is too large";
        std::optional<uint64_t> hi;
        if (j < t.size() && at(t, j) == ',') {
          ++j;
          if (j < t.size() && is_digit(at(t, j))) {
            hi = read_bound(j);
            if (!hi) return "regex repetition bound is too large";
          }
        }
        if (j >= t.size() || at(t, j) != '}') {
          return "unterminated or malformed bounded regex repetition";
        }
        if (hi && *hi < *lo) {
          return "regex repetition upper bound " + std::to_string(*hi) +
                 " is smaller than lower bound " + std::to_string(*lo);
        }
        i = j + 1;
        if (i < t.size() && at(t, i) == '?') ++i;
        atom = false;
        break;
      }
      case '}':
        return "unmatched '}' in regex";
      default:
        atom = true;
        i += c < 0x80 ? 1 : char_len(t, i);
    }
  }
  if (depth != 0) return "unterminated '(' group in regex";
  auto parsed = Parser(t, /*utf8=*/true).alternation(0, 0);
  if (!parsed) return parsed.error().message();
  if (parsed->end != t.size()) return "regex contains unsupported or malformed syntax";
  return std::nullopt;
}

// ---- UTF-8 expressions ----------------------------------------------------------

Expr any_scalar_expr(U8Set::Half excluded_ascii) {
  std::vector<Expr> alts;
  const U8Set ascii = U8Set::from_range(0x00, 0x7F).difference(U8Set{excluded_ascii, 0});
  if (!ascii.is_empty()) alts.push_back(Expr::byte_class(ascii));
  alts.push_back(class_seq({{0xC2, 0xDF}, {0x80, 0xBF}}));
  alts.push_back(class_seq({{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}));
  alts.push_back(class_seq({{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}));
  alts.push_back(class_seq({{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}));
  alts.push_back(class_seq({{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}));
  alts.push_back(class_seq({{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}));
  alts.push_back(class_seq({{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}));
  alts.push_back(class_seq({{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}));
  return Expr::raw_choice(std::move(alts));
}

Expr utf8_range_expr(uint32_t lo, uint32_t hi) {
  // The classic split: drop surrogates, cut where the encoded length
  // changes, then at 6-, 12- and 18-bit block edges until every piece's
  // encodings form a product of byte ranges. A stack keeps pieces ascending.
  std::vector<Expr> sequences;
  std::vector<std::pair<uint32_t, uint32_t>> stack{{lo, hi}};
  while (!stack.empty()) {
    auto [s, e] = stack.back();
    stack.pop_back();
    bool split = true;
    while (split) {
      split = false;
      if (s < 0xE000 && e > 0xD7FF) {
        stack.emplace_back(0xE000, e);
        e = 0xD7FF;
      }
      if (s > e) break;
      for (uint32_t max : {0x7Fu, 0x7FFu, 0xFFFFu}) {
        if (s <= max && max < e) {
          stack.emplace_back(max + 1, e);
          e = max;
          split = true;
          break;
        }
      }
      if (split || e <= 0x7F) continue;
      for (uint32_t bits : {6u, 12u, 18u}) {
        const uint32_t m = (1u << bits) - 1;
        if ((s & ~m) == (e & ~m)) continue;
        if ((s & m) != 0) {
          stack.emplace_back((s | m) + 1, e);
          e = s | m;
          split = true;
          break;
        }
        if ((e & m) != m) {
          stack.emplace_back(e & ~m, e);
          e = (e & ~m) - 1;
          split = true;
          break;
        }
      }
    }
    if (s > e) continue;
    const std::vector<uint8_t> a = encode_utf8(s);
    const std::vector<uint8_t> b = encode_utf8(e);
    std::vector<Expr> positions;
    for (size_t k = 0; k < a.size(); ++k) {
      positions.push_back(Expr::byte_class(U8Set::from_range(a[k], b[k])));
    }
    sequences.push_back(positions.size() == 1 ? std::move(positions.front())
                                              : Expr::raw_seq(std::move(positions)));
  }
  if (sequences.size() == 1) return std::move(sequences.front());
  return Expr::raw_choice(std::move(sequences));
}

}  // namespace quorvel::lexer
