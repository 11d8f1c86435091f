// Byte and character helpers shared by the notation tokenizers (quor, Lark,
// EBNF): UTF-8 encoding and decoding, hexadecimal digits, and the display of
// single bytes and quoted text in messages. Private to the grammar sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::grammar::notation_text {

// Appends the UTF-8 encoding of `cp` (a Unicode scalar value).
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The value of a hexadecimal digit (either case), or -1 for any other byte.
inline int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  const auto lead = static_cast<std::uint8_t>(s[pos]);
  if (lead < 0x80) return std::pair<std::uint32_t, std::size_t>{lead, 1};
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<std::uint8_t>(s[pos + i]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<std::uint32_t, std::size_t>{cp, len};
}

// Appends "\u{h...}": `value` in lower-case hexadecimal without leading
// zeros.
inline void append_unicode_escape(std::string& out, std::uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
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
