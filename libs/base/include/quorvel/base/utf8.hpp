// UTF-8 encoding, decoding and validation: the byte-level helpers every
// reader and writer of text shares (the JSON reader and writer, the regex
// parser, the notation tokenizers, the environment switches).
//
//   std::string out;
//   base::append_utf8(out, 0xE9);                 // "\xC3\xA9"
//   auto c = base::decode_utf8("\xC3\xA9", 0);    // {0xE9, 2}
//   base::is_valid_utf8("\xED\xA0\x80");          // false (a surrogate)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::base {

// True for a continuation byte (10xxxxxx).
inline bool is_utf8_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Appends the 1 to 4 byte encoding of `cp`. REQUIRES: cp <= 0x10FFFF. The
// value is not checked further: a surrogate code point gets its three-byte
// form (callers that must never write one check first).
void append_utf8(std::string& out, std::uint32_t cp);

// One decoded character: its scalar value and its length in bytes.
struct Utf8Char {
  std::uint32_t scalar = 0;
  std::uint32_t length = 0;
};

// Decodes the character that starts at `pos`, or none when `pos` is at or past
// the end or the bytes there are not well-formed UTF-8 (overlong forms,
// surrogates, values above U+10FFFF and cut sequences included).
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace quorvel::base
