// Unsigned LEB128 varints: a 64-bit value written seven bits at a time, least
// significant group first, each byte's high bit set when more bytes follow.
// Small values, which dominate the counts and ids inside saved sections, take
// one byte (below 128) or two (below 16,384); the largest u64 takes ten.
//
//   std::vector<std::uint8_t> out;
//   append_varint(out, 300);                     // AC 02
//   std::span<const std::uint8_t> rest = out;
//   std::uint64_t n = QUORVEL_TRY(read_varint(rest));   // 300, rest empty
//
// Decoding accepts every encoding whose value fits in 64 bits, including
// redundant forms that pad with zero groups (80 00 is 0), as long as they end
// within ten bytes; it never reads past the end of its input. All functions
// are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"

namespace quorvel::base {

// ceil(64 / 7): the tenth byte carries the single top bit of a u64.
inline constexpr std::size_t kMaxVarintBytes = 10;

// The number of bytes append_varint writes for `value`: 1 to kMaxVarintBytes.
constexpr std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Appends the shortest encoding of `value`.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
void append_varint(std::string& out, std::uint64_t value);

// A decoded value and the number of bytes its encoding took.
struct DecodedVarint {
  std::uint64_t value;
  std::size_t num_bytes;

  friend bool operator==(const DecodedVarint&, const DecodedVarint&) = default;
};

// Decodes the varint at the front of `bytes`; bytes after it are ignored.
// Errors (kind Serialization):
//   "truncated varint"          the input ends while a continuation bit is set
//                               (or is empty);
//   "varint overflows 64 bits"  the value needs more than 64 bits, i.e. the
//                               tenth byte is above 1 or asks for an eleventh.
[[nodiscard]] Result<DecodedVarint> decode_varint(
    std::span<const std::uint8_t> bytes);

// As decode_varint, and on success advances `bytes` past the varint; on
// failure `bytes` is left as it was.
[[nodiscard]] Result<std::uint64_t> read_varint(
    std::span<const std::uint8_t>& bytes);

}  // namespace quorvel::base
