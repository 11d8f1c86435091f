// The Lark tokenizer: one pass over the bytes of the source, deciding on the
// current byte, plus the token display forms that messages use. See
// lark_parser.hpp.
#include <array>
#include <limits>

#include "notation_text.hpp"
#include "quorvel/grammar/lark_parser.hpp"
#include "quorvel/lexer/lexer_regex.hpp"

namespace quorvel::grammar {
namespace {

using base::GrammarParseError;
using base::Result;
using notation_text::append_utf8;
using base::hex_digit_value;

constexpr std::array<std::string_view, 22> kKindNames = {
    "Ident",  "Terminal", "Literal",  "SpecialToken", "Regex",  "LParen",
    "RParen", "LBracket", "RBracket", "Pipe",         "Star",   "Plus",
    "Question", "Colon",  "Newline",  "Dot",          "Tilde",  "Number",
    "Comma",  "Arrow",    "Bang",     "PercentIgnore"};

bool is_name_byte(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}
bool is_name_start(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// The end of the UTF-8 character that begins at `pos` (one byte for a byte
// that does not begin a well-formed character), so that non-ASCII text is
// copied whole and never cut inside a character.
std::size_t char_end(std::string_view s, std::size_t pos) {
  std::size_t end = pos + 1;
  while (end < s.size() &&
         (static_cast<std::uint8_t>(s[end]) & 0xC0) == 0x80 &&
         end - pos < 4) {
    ++end;
  }
  return end;
}

// Code points that the quoted form writes as \u{...}: controls, separators
// other than the space, format characters, private use, noncharacters,
// unassigned planes, and the common combining and variation marks (which
// would otherwise attach to the quote or the previous character).
bool is_unprintable(std::uint32_t cp) {
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},
      {0x0300, 0x036F},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},
      {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0x40000, 0xDFFFF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE, U+xxFFFF
  for (const Range& r : kRanges) {
    if (cp < r.lo) return false;
    if (cp <= r.hi) return true;
  }
  return false;
}

// Reads `@token(N)`; `pos` is at the at sign.
Result<LarkToken> scan_special_token(std::string_view s, std::size_t& pos) {
  constexpr std::string_view kHead = "token(";
  std::size_t p = pos + 1;
  if (s.substr(p, kHead.size()) != kHead) {
    return GrammarParseError("expected @token(<token-id>)");
  }
  p += kHead.size();
  const std::size_t digits_start = p;
  std::uint64_t value = 0;
  while (p < s.size() && is_digit(static_cast<std::uint8_t>(s[p]))) {
    value = value * 10 + static_cast<std::uint64_t>(s[p] - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return GrammarParseError("special LLM token id does not fit in u32");
    }
    ++p;
  }
  if (p == digits_start || p >= s.size() || s[p] != ')') {
    return GrammarParseError("expected @token(<token-id>)");
  }
  pos = p + 1;
  return LarkToken::with_number(LarkTokenKind::kSpecialToken, value);
}

// Reads `/.../`; `pos` is at the opening slash (not followed by another).
Result<LarkToken> scan_regex(std::string_view s, std::size_t& pos) {
  std::size_t p = pos + 1;
  std::string text;
  while (true) {
    if (p >= s.size()) return GrammarParseError("unterminated regex");
    const char c = s[p];
    if (c == '/') break;
    if (c == '\\') {
      if (p + 1 >= s.size()) return GrammarParseError("unterminated regex");
      const std::size_t end = char_end(s, p + 1);
      text.append(s.substr(p, end - p));
      p = end;
      continue;
    }
    text += c;
    ++p;
  }
  pos = p + 1;
  return LarkToken::with_text(LarkTokenKind::kRegex, std::move(text));
}

LarkTokenKind punctuation_kind(char c) {
  switch (c) {
    case '(': return LarkTokenKind::kLParen;
    case ')': return LarkTokenKind::kRParen;
    case '[': return LarkTokenKind::kLBracket;
    case ']': return LarkTokenKind::kRBracket;
    case '|': return LarkTokenKind::kPipe;
    case '*': return LarkTokenKind::kStar;
    case '+': return LarkTokenKind::kPlus;
    case '?': return LarkTokenKind::kQuestion;
    case ':': return LarkTokenKind::kColon;
    case '.': return LarkTokenKind::kDot;
    case '~': return LarkTokenKind::kTilde;
    case ',': return LarkTokenKind::kComma;
    default: return LarkTokenKind::kBang;  // '!'
  }
}

}  // namespace

std::string_view lark_token_kind_name(LarkTokenKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string lark_quoted_string(std::string_view text) {
  return notation_text::quoted_display(text, notation_text::InvalidByteDisplay::kHexEscape,
                                       is_unprintable);
}

std::string lark_token_display(const LarkToken& token) {
  std::string out(lark_token_kind_name(token.kind));
  switch (token.kind) {
    case LarkTokenKind::kIdent:
    case LarkTokenKind::kTerminal:
    case LarkTokenKind::kLiteral:
    case LarkTokenKind::kRegex:
      out += '(';
      out += lark_quoted_string(token.text);
      out += ')';
      break;
    case LarkTokenKind::kSpecialToken:
    case LarkTokenKind::kNumber:
      out += '(';
      out += std::to_string(token.number);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

std::string lark_optional_token_display(const std::optional<LarkToken>& token) {
  if (!token) return "None";
  return "Some(" + lark_token_display(*token) + ")";
}

std::string escape_class_byte(std::uint8_t byte) {
  switch (byte) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '-': return "\\-";
    case '\\': return "\\\\";
    case ']': return "\\]";
    case '^': return "\\^";
    default: break;
  }
  if (byte < 32 || byte > 126) {
    std::string out = "\\x";
    base::append_hex_byte(out, byte);
    return out;
  }
  return std::string(1, static_cast<char>(byte));
}

Result<LarkStringScan> scan_lark_string(std::string_view source, std::size_t pos,
                                        char quote) {
  std::string text;
  std::size_t p = pos;
  while (true) {
    if (p >= source.size()) return GrammarParseError("unterminated string");
    const char c = source[p];
    if (c == quote) return LarkStringScan{std::move(text), p + 1};
    if (c != '\\') {
      const std::size_t end = char_end(source, p);
      text.append(source.substr(p, end - p));
      p = end;
      continue;
    }
    if (p + 1 >= source.size()) return GrammarParseError("unterminated escape");
    if (const auto esc = lexer::parse_unicode_escape(source, p)) {
      append_utf8(text, esc->first);
      p = esc->second;
      continue;
    }
    const char next = source[p + 1];
    switch (next) {
      case '\\': text += '\\'; p += 2; continue;
      case 'n': text += '\n'; p += 2; continue;
      case 'r': text += '\r'; p += 2; continue;
      case 't': text += '\t'; p += 2; continue;
      case '"': text += '"'; p += 2; continue;
      case '\'': text += '\''; p += 2; continue;
      default: break;
    }
    if (next == quote) {  // a caller's own quote character
      text += quote;
      p += 2;
      continue;
    }
    if (next == 'x') {
      const std::size_t digits = p + 2;
      if (digits + 2 > source.size()) {
        return GrammarParseError("unterminated \\x escape");
      }
      const std::uint8_t d0 = static_cast<std::uint8_t>(source[digits]);
      const std::uint8_t d1 = static_cast<std::uint8_t>(source[digits + 1]);
      const int h1 = hex_digit_value(d1);
      int value = -1;
      if (h1 >= 0) {
        if (d0 == '+') {
          value = h1;
        } else if (const int h0 = hex_digit_value(d0); h0 >= 0) {
          value = h0 * 16 + h1;
        }
      }
      if (value < 0) {
        // Show the two characters as written, whole even when the second
        // byte begins or continues a multi-byte character.
        std::size_t end = digits + 2;
        while (end < source.size() &&
               (static_cast<std::uint8_t>(source[end]) & 0xC0) == 0x80) {
          ++end;
        }
        return GrammarParseError("invalid \\x escape: \\x" +
                                 std::string(source.substr(digits, end - digits)));
      }
      append_utf8(text, static_cast<std::uint32_t>(value));
      p = digits + 2;
      continue;
    }
    // Any other escape is kept as written: the backslash and the whole
    // character after it.
    const std::size_t end = char_end(source, p + 1);
    text.append(source.substr(p, end - p));
    p = end;
  }
}

Result<std::vector<LarkToken>> tokenize_lark(std::string_view source) {
  std::vector<LarkToken> tokens;
  const std::size_t n = source.size();
  std::size_t pos = 0;
  auto skip_line = [&](std::size_t from) {
    std::size_t p = from;
    while (p < n && source[p] != '\n') ++p;
    return p;
  };
  while (pos < n) {
    const std::uint8_t c = static_cast<std::uint8_t>(source[pos]);
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        ++pos;
        continue;
      case '\n':
        tokens.push_back(LarkToken::of(LarkTokenKind::kNewline));
        ++pos;
        continue;
      case '#':
        pos = skip_line(pos);
        continue;
      case '/':
        if (pos + 1 < n && source[pos + 1] == '/') {
          pos = skip_line(pos);
        } else {
          tokens.push_back(QUORVEL_TRY(scan_regex(source, pos)));
        }
        continue;
      case '%': {
        constexpr std::string_view kIgnore = "ignore";
        const std::size_t after = pos + 1 + kIgnore.size();
        if (source.substr(pos + 1, kIgnore.size()) == kIgnore &&
            (after >= n || !is_name_byte(static_cast<std::uint8_t>(source[after])))) {
          tokens.push_back(LarkToken::of(LarkTokenKind::kPercentIgnore));
          pos = after;
        } else {
          pos = skip_line(pos);
        }
        continue;
      }
      case '(': case ')': case '[': case ']': case '|': case '*': case '+':
      case '?': case ':': case '.': case '~': case ',': case '!':
        tokens.push_back(LarkToken::of(punctuation_kind(static_cast<char>(c))));
        ++pos;
        continue;
      case '-':
        if (pos + 1 < n && source[pos + 1] == '>') {
          tokens.push_back(LarkToken::of(LarkTokenKind::kArrow));
          pos += 2;
          continue;
        }
        return GrammarParseError("unexpected '-'");
      case '"':
      case '\'': {
        LarkStringScan scan =
            QUORVEL_TRY(scan_lark_string(source, pos + 1, static_cast<char>(c)));
        tokens.push_back(
            LarkToken::with_text(LarkTokenKind::kLiteral, std::move(scan.text)));
        pos = scan.end;
        continue;
      }
      case '@':
        tokens.push_back(QUORVEL_TRY(scan_special_token(source, pos)));
        continue;
      default:
        break;
    }
    if (is_name_start(c)) {
      const std::size_t start = pos;
      bool all_upper = true;
      while (pos < n && is_name_byte(static_cast<std::uint8_t>(source[pos]))) {
        if (source[pos] >= 'a' && source[pos] <= 'z') all_upper = false;
        ++pos;
      }
      tokens.push_back(LarkToken::with_text(
          all_upper ? LarkTokenKind::kTerminal : LarkTokenKind::kIdent,
          std::string(source.substr(start, pos - start))));
      continue;
    }
    if (is_digit(c)) {
      std::uint64_t value = 0;
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      while (pos < n && is_digit(static_cast<std::uint8_t>(source[pos]))) {
        const std::uint64_t d = static_cast<std::uint64_t>(source[pos] - '0');
        value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
        ++pos;
      }
      tokens.push_back(LarkToken::with_number(LarkTokenKind::kNumber, value));
      continue;
    }
    std::string shown;
    append_utf8(shown, c);
    return GrammarParseError("unexpected character '" + shown + "' at position " +
                             std::to_string(pos));
  }
  return tokens;
}

}  // namespace quorvel::grammar
