// Quoted text: decodes UTF-8 one character at a time so that multi-byte
// characters pass through whole and only control characters and malformed
// bytes are escaped.
#include "quorvel/json_schema/quoted_text.hpp"

#include <cstdint>

#include "quorvel/base/hex_digits.hpp"
#include "quorvel/base/utf8.hpp"

namespace quorvel::json_schema {

std::string quote_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = base::decode_utf8(text, i);
    if (!decoded.has_value()) {
      out += "\\x";
      base::append_hex_byte(out, static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    const std::uint32_t cp = decoded->scalar;
    const std::size_t len = decoded->length;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u{";
          base::append_hex(out, cp);
          out += '}';
        } else {
          out.append(text.substr(i, len));
        }
        break;
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace quorvel::json_schema
