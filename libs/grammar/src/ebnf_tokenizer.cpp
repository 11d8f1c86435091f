// Tokenizing the EBNF dialect: one left-to-right pass over the bytes that
// decides on the current byte (see ebnf_importer.hpp for the token set).
// Literals are decoded here; character classes are copied uninterpreted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "notation_text.hpp"
#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/ebnf_importer.hpp"
#include "quorvel/grammar/quor_tokenizer.hpp"
#include "quorvel/lexer/lexer_regex.hpp"

namespace quorvel::grammar {
namespace {

using notation_text::append_utf8;
using notation_text::byte_as_char;
using base::hex_digit_value;

bool is_ascii_letter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool is_ascii_digit(uint8_t b) { return b >= '0' && b <= '9'; }
bool is_ident_byte(uint8_t b) { return is_ascii_letter(b) || is_ascii_digit(b) || b == '_'; }

// The string literal whose opening quote is at `pos`; leaves `pos` after the
// closing quote.
base::Result<std::string> scan_literal(std::string_view src, size_t& pos) {
  const char quote = src[pos];
  ++pos;
  std::string text;
  while (true) {
    if (pos >= src.size()) return base::GrammarParseError("unterminated string literal");
    const uint8_t b = static_cast<uint8_t>(src[pos]);
    if (b == static_cast<uint8_t>(quote)) {
      ++pos;
      return text;
    }
    if (b != '\\') {
      push_source_char(src, pos, text);
      continue;
    }
    if (auto esc = lexer::parse_unicode_escape(src, pos)) {
      append_utf8(text, esc->first);
      pos = esc->second;
      continue;
    }
    if (pos + 1 >= src.size()) {
      return base::GrammarParseError("unexpected end of input in string escape");
    }
    const uint8_t c = static_cast<uint8_t>(src[pos + 1]);
    switch (c) {
      case '"':
      case '\'':
      case '\\':
        text.push_back(static_cast<char>(c));
        pos += 2;
        break;
      case 'n':
        text.push_back('\n');
        pos += 2;
        break;
      case 'r':
        text.push_back('\r');
        pos += 2;
        break;
      case 't':
        text.push_back('\t');
        pos += 2;
        break;
      case 'x': {
        if (pos + 3 >= src.size()) return base::GrammarParseError("incomplete hex escape");
        const uint8_t h1 = static_cast<uint8_t>(src[pos + 2]);
        const uint8_t h2 = static_cast<uint8_t>(src[pos + 3]);
        if (hex_digit_value(h1) < 0) {
          return base::GrammarParseError("invalid hex digit '" + byte_as_char(h1) + "'");
        }
        if (hex_digit_value(h2) < 0) {
          return base::GrammarParseError("invalid hex digit '" + byte_as_char(h2) + "'");
        }
        append_utf8(text, static_cast<uint32_t>(hex_digit_value(h1) * 16 + hex_digit_value(h2)));
        pos += 4;
        break;
      }
      default:
        // Not an escape of the dialect: kept as written.
        text.push_back('\\');
        ++pos;
        push_source_char(src, pos, text);
        break;
    }
  }
}

// The character class whose opening bracket is at `pos`.
base::Result<EbnfToken> scan_char_class(std::string_view src, size_t& pos) {
  ++pos;
  bool negate = false;
  if (pos < src.size() && src[pos] == '^') {
    negate = true;
    ++pos;
  }
  std::string def;
  while (true) {
    if (pos >= src.size()) return base::GrammarParseError("unterminated char class");
    const char b = src[pos];
    if (b == ']') {
      ++pos;
      return EbnfToken::char_class(std::move(def), negate);
    }
    if (b == '\\') {
      if (pos + 1 >= src.size()) return base::GrammarParseError("unterminated char class escape");
      def.push_back('\\');
      ++pos;
      push_source_char(src, pos, def);
      continue;
    }
    push_source_char(src, pos, def);
  }
}

// The special token whose at sign is at `pos`: "@token(" digits ")".
base::Result<EbnfToken> scan_special_token(std::string_view src, size_t& pos) {
  static constexpr std::string_view kShapeMessage = "expected @token(<token-id>)";
  if (src.substr(pos + 1, 6) != "token(") return base::GrammarParseError(std::string(kShapeMessage));
  size_t p = pos + 7;
  uint64_t value = 0;
  size_t digits = 0;
  while (p < src.size() && is_ascii_digit(static_cast<uint8_t>(src[p]))) {
    value = value * 10 + static_cast<uint64_t>(src[p] - '0');
    if (value > UINT32_MAX) {
      return base::GrammarParseError("special LLM token id does not fit in u32");
    }
    ++digits;
    ++p;
  }
  if (digits == 0 || p >= src.size() || src[p] != ')') {
    return base::GrammarParseError(std::string(kShapeMessage));
  }
  pos = p + 1;
  return EbnfToken::special_token(static_cast<uint32_t>(value));
}

}  // namespace

std::string_view ebnf_token_kind_name(EbnfTokenKind kind) {
  switch (kind) {
    case EbnfTokenKind::kIdent: return "Ident";
    case EbnfTokenKind::kLiteral: return "Literal";
    case EbnfTokenKind::kSpecialToken: return "SpecialToken";
    case EbnfTokenKind::kCharClass: return "CharClass";
    case EbnfTokenKind::kLParen: return "LParen";
    case EbnfTokenKind::kRParen: return "RParen";
    case EbnfTokenKind::kPipe: return "Pipe";
    case EbnfTokenKind::kStar: return "Star";
    case EbnfTokenKind::kPlus: return "Plus";
    case EbnfTokenKind::kQuestion: return "Question";
    case EbnfTokenKind::kSeparator: return "Separator";
    case EbnfTokenKind::kNewline: return "Newline";
    case EbnfTokenKind::kDot: return "Dot";
  }
  return "Unknown";
}

std::string EbnfToken::display() const {
  const std::string_view name = ebnf_token_kind_name(kind);
  switch (kind) {
    case EbnfTokenKind::kIdent:
    case EbnfTokenKind::kLiteral:
      return std::string(name) + "(" + quote_token_text(text) + ")";
    case EbnfTokenKind::kSpecialToken:
      return std::string(name) + "(" + std::to_string(token_id) + ")";
    case EbnfTokenKind::kCharClass:
      return std::string(name) + " { def: " + quote_token_text(text) +
             ", negate: " + (negate ? "true" : "false") + " }";
    default:
      return std::string(name);
  }
}

void push_source_char(std::string_view source, size_t& pos, std::string& out) {
  const uint8_t lead = static_cast<uint8_t>(source[pos]);
  size_t len = 1;
  if (lead >= 0xF0 && lead < 0xF8) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = lead < 0xF0 ? 3 : 1;
  } else if (lead >= 0xC0) {
    len = 2;
  }
  // Copy only as many continuation bytes as are really there.
  size_t n = 1;
  while (n < len && pos + n < source.size() &&
         (static_cast<uint8_t>(source[pos + n]) & 0xC0) == 0x80) {
    ++n;
  }
  out.append(source.substr(pos, n));
  pos += n;
}

base::Result<std::vector<EbnfToken>> tokenize_ebnf(std::string_view src) {
  std::vector<EbnfToken> tokens;
  size_t pos = 0;
  while (pos < src.size()) {
    const uint8_t b = static_cast<uint8_t>(src[pos]);
    switch (b) {
      case ' ':
      case '\t':
      case '\r':
        ++pos;
        continue;
      case '\n':
        tokens.push_back(EbnfToken::simple(EbnfTokenKind::kNewline));
        ++pos;
        continue;
      case '#':
        while (pos < src.size() && src[pos] != '\n') ++pos;
        continue;
      case '(':
        tokens.push_back(EbnfToken::simple(EbnfTokenKind::kLParen));
        ++pos;
        continue;
      case ')':
        tokens.push_back(EbnfToken::simple(EbnfTokenKind::kRParen));
        ++pos;
        continue;
      case '|':
        tokens.push_back(EbnfToken::simple(EbnfTokenKind::kPipe));
        ++pos;
        continue;
      case '*':
        tokens.push_back(EbnfToken::simple(EbnfTokenKind::kStar));
        ++pos;
        continue;
      case '+':
        tokens.push_back(EbnfToken::simple(EbnfTokenKind::kPlus));
        ++pos;
        continue;
      case '?':
        tokens.push_back(EbnfToken::simple(EbnfTokenKind::kQuestion));
        ++pos;
        continue;
      case '.':
        tokens.push_back(EbnfToken::simple(EbnfTokenKind::kDot));
        ++pos;
        continue;
      case ':':
        ++pos;
        if (pos < src.size() && src[pos] == '=') {
          ++pos;
        } else if (src.substr(pos, 2) == ":=") {
          pos += 2;
        }
        tokens.push_back(EbnfToken::simple(EbnfTokenKind::kSeparator));
        continue;
      case '\'':
      case '"': {
        std::string text = QUORVEL_TRY(scan_literal(src, pos));
        tokens.push_back(EbnfToken::literal(std::move(text)));
        continue;
      }
      case '[':
        tokens.push_back(QUORVEL_TRY(scan_char_class(src, pos)));
        continue;
      case '@':
        tokens.push_back(QUORVEL_TRY(scan_special_token(src, pos)));
        continue;
      default:
        break;
    }
    if (is_ascii_letter(b) || b == '_') {
      const size_t begin = pos;
      while (pos < src.size() && is_ident_byte(static_cast<uint8_t>(src[pos]))) ++pos;
      tokens.push_back(EbnfToken::ident(std::string(src.substr(begin, pos - begin))));
      continue;
    }
    return base::GrammarParseError("unexpected character '" + byte_as_char(b) + "'");
  }
  return tokens;
}

}  // namespace quorvel::grammar
