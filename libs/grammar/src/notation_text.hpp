// Byte and character helpers shared by the notation tokenizers (quor, Lark,
// EBNF): UTF-8 decoding in the tokenizers' shape and the display of single
// bytes and quoted text in messages (UTF-8 encoding and hexadecimal digit
// values are base/utf8.hpp's). Private to the grammar sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvel/base/hex_digits.hpp"
#include "quorvel/base/utf8.hpp"

namespace quorvel::grammar::notation_text {

// UTF-8 encoding (of a Unicode scalar value) is the base one.
using base::append_utf8;

// The byte shown as the character whose code point equals its value, as the
// messages that name an offending byte show it (the lead byte C3 of an é
// shows as Ã).
inline std::string byte_as_char(std::uint8_t b) {
  std::string out;
  append_utf8(out, b);
  return out;
}

// Decodes the character that starts at `pos` (< s.size()): (scalar value,
// length), or none when the bytes there are not well-formed UTF-8 (overlong
// forms, surrogates, values past U+10FFFF and cut sequences included).
inline std::optional<std::pair<std::uint32_t, std::size_t>> try_decode_utf8(std::string_view s,
                                                                            std::size_t pos) {
  const auto decoded = base::decode_utf8(s, pos);
  if (!decoded.has_value()) return std::nullopt;
  return std::pair<std::uint32_t, std::size_t>{decoded->scalar, decoded->length};
}

// Appends "\u{h...}": `value` in lower-case hexadecimal without leading
// zeros.
inline void append_unicode_escape(std::string& out, std::uint32_t value) {
  out += "\\u{";
  base::append_hex(out, value);
  out += '}';
}

// How a quoted display shows a byte that does not begin a well-formed UTF-8
// character.
enum class InvalidByteDisplay {
  kReplacement,  // U+FFFD
  kHexEscape,    // \u{..} of the byte value
};

// `text` between double quotes, as messages and token displays show it:
// \" \\ \n \r \t \0 for those characters, \u{..} for the characters that
// `escaped(code_point)` selects, every other character as it is. Bytes that
// are not well-formed UTF-8 are shown one at a time as `invalid` says.
template <typename Escaped>
std::string quoted_display(std::string_view text, InvalidByteDisplay invalid, Escaped&& escaped) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = try_decode_utf8(text, pos);
    if (!decoded) {
      if (invalid == InvalidByteDisplay::kReplacement) {
        out += "\xEF\xBF\xBD";
      } else {
        append_unicode_escape(out, static_cast<std::uint8_t>(text[pos]));
      }
      ++pos;
      continue;
    }
    const auto [cp, len] = *decoded;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (escaped(cp)) {
          append_unicode_escape(out, cp);
        } else {
          out.append(text.substr(pos, len));
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

}  // namespace quorvel::grammar::notation_text
