// The quor tokenizer: one cursor walks the source byte by byte, skipping
// layout and comments, then dispatching on the byte under the cursor. The
// literal readers (strings, regexes, character classes) are small loops of
// their own; everything else is one to three bytes of punctuation, an
// identifier or an integer. Linear in the source length.
#include "quorvel/grammar/quor_tokenizer.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "notation_text.hpp"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::grammar {
namespace {

using notation_text::byte_as_char;
using base::hex_digit_value;
using notation_text::try_decode_utf8;

constexpr std::array<std::string_view, 27> kKindNames = {
    "Ident",  "StringLit", "RegexLit", "CharClass", "Int",   "DeclEq",    "Equals",
    "Colon",  "Semi",      "LParen",   "RParen",    "LBrace", "RBrace",   "Pipe",
    "Amp",    "Minus",     "Dashes",   "Arrow",     "ThinArrow", "Tilde", "Star",
    "At",     "Plus",      "Quest",    "Comma",     "Dot",   "Eof",
};

bool is_ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The byte as two upper-case hexadecimal digits.
std::string upper_hex_byte(unsigned char b) {
  std::string out;
  base::append_hex_byte(out, b, base::HexCase::kUpper);
  return out;
}

// As try_decode_utf8 on source text, which the caller guarantees to be
// valid UTF-8; anything else is a broken invariant.
std::pair<uint32_t, size_t> decode_utf8(std::string_view s, size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead >= 0x80 && lead < 0xC0) base::fatal("non-ASCII byte must begin a UTF-8 character");
  auto decoded = try_decode_utf8(s, pos);
  if (!decoded) base::fatal("QUOR source originated from valid UTF-8");
  return *decoded;
}

// Characters that display forms escape besides the named ones: controls,
// separators other than the space, format characters, private-use
// characters and non-characters. Unassigned code points are shown as they
// are (telling them apart would need the full Unicode tables).
bool is_non_printable(uint32_t cp) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE and U+xxFFFF
  for (const Range& r : kRanges)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

// The tokenizer's cursor and output; one per call.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view src) : src_(src) {}

  base::Result<std::vector<QuorToken>> run() {
    for (;;) {
      pos_ = skip_layout(pos_);
      if (pos_ >= src_.size()) {
        tokens_.push_back(QuorToken::punct(QuorTokenKind::kEof));
        return std::move(tokens_);
      }
      const auto c = static_cast<unsigned char>(src_[pos_]);
      switch (c) {
        case '\'':
        case '"':
          QUORVEL_TRY_VOID(read_string(c));
          break;
        case '/':
          QUORVEL_TRY_VOID(read_regex());
          break;
        case '[':
          QUORVEL_TRY_VOID(read_char_class());
          break;
        case '-':
          if (at(pos_ + 1) == '-' && at(pos_ + 2) == '>') {
            emit(QuorTokenKind::kArrow, 3);
          } else if (at(pos_ + 1) == '-') {
            emit(QuorTokenKind::kDashes, 2);
          } else if (at(pos_ + 1) == '>') {
            emit(QuorTokenKind::kThinArrow, 2);
          } else {
            emit(QuorTokenKind::kMinus, 1);
          }
          break;
        case ':':
          if (at(pos_ + 1) == ':' && at(pos_ + 2) == '=') {
            emit(QuorTokenKind::kDeclEq, 3);
          } else {
            emit(QuorTokenKind::kColon, 1);
          }
          break;
        case '=': emit(QuorTokenKind::kEquals, 1); break;
        case ';': emit(QuorTokenKind::kSemi, 1); break;
        case '(': emit(QuorTokenKind::kLParen, 1); break;
        case ')': emit(QuorTokenKind::kRParen, 1); break;
        case '{': emit(QuorTokenKind::kLBrace, 1); break;
        case '}': emit(QuorTokenKind::kRBrace, 1); break;
        case '|': emit(QuorTokenKind::kPipe, 1); break;
        case '&': emit(QuorTokenKind::kAmp, 1); break;
        case '~': emit(QuorTokenKind::kTilde, 1); break;
        case '*': emit(QuorTokenKind::kStar, 1); break;
        case '@': emit(QuorTokenKind::kAt, 1); break;
        case '+': emit(QuorTokenKind::kPlus, 1); break;
        case '?': emit(QuorTokenKind::kQuest, 1); break;
        case ',': emit(QuorTokenKind::kComma, 1); break;
        case '.': emit(QuorTokenKind::kDot, 1); break;
        default:
          if (is_ident_start(c)) {
            const size_t begin = pos_;
            while (pos_ < src_.size() && is_ident_char(static_cast<unsigned char>(src_[pos_]))) ++pos_;
            tokens_.push_back(QuorToken::ident(std::string(src_.substr(begin, pos_ - begin))));
          } else if (is_digit(c)) {
            QUORVEL_TRY_VOID(read_int());
          } else {
            return base::GrammarParseError("unexpected character '" + byte_as_char(c) + "' (0x" +
                                           upper_hex_byte(c) + ")");
          }
      }
    }
  }

 private:
  // The byte at `p`, or 0 past the end (0 never matches what callers test).
  unsigned char at(size_t p) const {
    return p < src_.size() ? static_cast<unsigned char>(src_[p]) : 0;
  }

  void emit(QuorTokenKind kind, size_t len) {
    tokens_.push_back(QuorToken::punct(kind));
    pos_ += len;
  }

  // The position of the first byte at or after `p` that is not layout.
  size_t skip_layout(size_t p) const {
    const size_t n = src_.size();
    for (;;) {
      if (p >= n) return n;
      const char c = src_[p];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++p;
      } else if (c == '/' && p + 1 < n && src_[p + 1] == '/') {
        const size_t nl = src_.find('\n', p + 2);
        if (nl == std::string_view::npos) return n;
        p = nl;  // skipped as layout next round
      } else if (c == '/' && p + 1 < n && src_[p + 1] == '*') {
        const size_t close = src_.find("*/", p + 2);
        if (close == std::string_view::npos) return n;
        p = close + 2;
      } else {
        return p;
      }
    }
  }

  // Copies the (possibly multi-byte) character at pos_ to `out`.
  void copy_char(std::string& out) {
    const auto [cp, len] = decode_utf8(src_, pos_);
    (void)cp;
    out.append(src_.substr(pos_, len));
    pos_ += len;
  }

  base::Result<void> read_string(unsigned char quote) {
    ++pos_;
    std::string bytes;
    const size_t n = src_.size();
    for (;;) {
      if (pos_ >= n) return base::GrammarParseError("unterminated string literal");
      const auto c = static_cast<unsigned char>(src_[pos_]);
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c != '\\') {
        bytes.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= n) return base::GrammarParseError("unexpected EOF in string escape");
      const auto e = static_cast<unsigned char>(src_[pos_ + 1]);
      if (e == quote || e == '\\') {
        bytes.push_back(static_cast<char>(e));
      } else if (e == 'n') {
        bytes.push_back('\n');
      } else if (e == 'r') {
        bytes.push_back('\r');
      } else if (e == 't') {
        bytes.push_back('\t');
      } else if (e == 'x') {
        if (pos_ + 3 >= n) return base::GrammarParseError("incomplete hex escape in string");
        const auto d1 = static_cast<unsigned char>(src_[pos_ + 2]);
        const auto d2 = static_cast<unsigned char>(src_[pos_ + 3]);
        if (hex_digit_value(d1) < 0)
          return base::GrammarParseError("invalid hex digit '" + byte_as_char(d1) + "'");
        if (hex_digit_value(d2) < 0)
          return base::GrammarParseError("invalid hex digit '" + byte_as_char(d2) + "'");
        bytes.push_back(static_cast<char>(hex_digit_value(d1) * 16 + hex_digit_value(d2)));
        pos_ += 4;
        continue;
      } else {
        bytes.push_back('\\');
        bytes.push_back(static_cast<char>(e));
      }
      pos_ += 2;
    }
    tokens_.push_back(QuorToken::string_lit(std::move(bytes)));
    return {};
  }

  base::Result<void> read_regex() {
    ++pos_;
    std::string text;
    const size_t n = src_.size();
    for (;;) {
      if (pos_ >= n) return base::GrammarParseError("unterminated regex literal");
      const char c = src_[pos_];
      if (c == '/') {
        ++pos_;
        break;
      }
      if (c == '\\') {
        if (pos_ + 1 >= n) return base::GrammarParseError("unexpected EOF in regex escape");
        if (src_[pos_ + 1] == '/') {
          text.push_back('/');
          pos_ += 2;
        } else {
          text.push_back('\\');
          ++pos_;
          copy_char(text);
        }
        continue;
      }
      copy_char(text);
    }
    tokens_.push_back(QuorToken::regex_lit(std::move(text)));
    return {};
  }

  base::Result<void> read_char_class() {
    ++pos_;
    std::string text;
    const size_t n = src_.size();
    if (pos_ < n && src_[pos_] == '^') {
      text.push_back('^');
      ++pos_;
    }
    for (;;) {
      if (pos_ >= n) return base::GrammarParseError("unterminated char class");
      const char c = src_[pos_];
      if (c == ']') {
        ++pos_;
        break;
      }
      if (c == '\\') {
        if (pos_ + 1 >= n) return base::GrammarParseError("unterminated char class escape");
        text.push_back('\\');
        ++pos_;
      }
      copy_char(text);
    }
    // The `/utf8` suffix may stand after layout and comments; anything else
    // is read again normally from just after the `]`.
    bool utf8 = false;
    const size_t slash = skip_layout(pos_);
    if (slash < n && src_[slash] == '/') {
      size_t end = slash + 1;
      while (end < n && is_ident_char(static_cast<unsigned char>(src_[end]))) ++end;
      if (src_.substr(slash + 1, end - slash - 1) == "utf8") {
        utf8 = true;
        pos_ = end;
      }
    }
    tokens_.push_back(QuorToken::char_class(std::move(text), utf8));
    return {};
  }

  base::Result<void> read_int() {
    const size_t begin = pos_;
    uint64_t value = 0;
    bool overflow = false;
    while (pos_ < src_.size() && is_digit(static_cast<unsigned char>(src_[pos_]))) {
      const uint64_t digit = static_cast<uint64_t>(src_[pos_] - '0');
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
    if (overflow)
      return base::GrammarParseError("integer literal " + std::string(src_.substr(begin, pos_ - begin)) +
                                     " does not fit in 64 bits");
    tokens_.push_back(QuorToken::integer(value));
    return {};
  }

  std::string_view src_;
  size_t pos_ = 0;
  std::vector<QuorToken> tokens_;
};

}  // namespace

std::string_view quor_token_kind_name(QuorTokenKind kind) {
  const auto i = static_cast<size_t>(kind);
  if (i >= kKindNames.size()) base::fatal("quor token kind out of range");
  return kKindNames[i];
}

std::string quote_token_text(std::string_view text) {
  return notation_text::quoted_display(text, notation_text::InvalidByteDisplay::kReplacement,
                                       is_non_printable);
}

std::string QuorToken::display() const {
  const std::string_view name = quor_token_kind_name(kind);
  switch (kind) {
    case QuorTokenKind::kIdent:
    case QuorTokenKind::kRegexLit:
      return std::string(name) + "(" + quote_token_text(text) + ")";
    case QuorTokenKind::kStringLit: {
      std::string out = "StringLit([";
      for (size_t i = 0; i < text.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(static_cast<unsigned char>(text[i]));
      }
      out += "])";
      return out;
    }
    case QuorTokenKind::kCharClass:
      return "CharClass(" + quote_token_text(text) + ", " + (utf8 ? "true" : "false") + ")";
    case QuorTokenKind::kInt:
      return "Int(" + std::to_string(value) + ")";
    default:
      return std::string(name);
  }
}

base::Result<std::vector<QuorToken>> tokenize_quor(std::string_view source) {
  return Tokenizer(source).run();
}

}  // namespace quorvel::grammar
