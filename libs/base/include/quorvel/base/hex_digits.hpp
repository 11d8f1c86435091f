// Hexadecimal digits: reading one digit, writing a byte as two digits and a
// number without leading zeros. Shared by every writer of escapes (\xhh,
// \u00hh, \u{h..}, \x{h..}) and every reader of them.
//
//   base::hex_digit_value('b');                      // 11
//   base::append_hex_byte(out, 0x1F);                // "1f"
//   base::append_hex(out, 0x2A, HexCase::kUpper);    // "2A"
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::base {

enum class HexCase { kLower, kUpper };

// The value of a hexadecimal digit (either case), or -1 for any other byte.
inline int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digit of `nibble` (0..15).
inline char hex_digit(unsigned nibble, HexCase letters = HexCase::kLower) {
  constexpr char kLower[] = "0123456789abcdef";
  constexpr char kUpper[] = "0123456789ABCDEF";
  return (letters == HexCase::kLower ? kLower : kUpper)[nibble & 0xF];
}

// Appends the two digits of `byte`.
inline void append_hex_byte(std::string& out, std::uint8_t byte,
                            HexCase letters = HexCase::kLower) {
  out.push_back(hex_digit(byte >> 4, letters));
  out.push_back(hex_digit(byte & 0xF, letters));
}

// Appends `value` without leading zeros ("0" for zero).
inline void append_hex(std::string& out, std::uint32_t value, HexCase letters = HexCase::kLower) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = hex_digit(value & 0xF, letters);
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace quorvel::base
