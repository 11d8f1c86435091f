// Pieces shared by the tokenizer layout readers and writers inside the lexer
// library: little-endian loads and stores, and the bounds-checked cursor that
// every layout reader walks its untrusted bytes with.
//
// The cursor never reads before it has proved the read fits: for each field
// it first forms cursor + length (an overflow is the layout's offset-overflow
// message), compares the end with the input size (past the end is the
// truncation message of the field being read), and only then hands out the
// bytes and advances. Element counts are multiplied by their width with an
// overflow check first, so a hostile count can neither wrap nor make a reader
// reserve memory the input does not back.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"

namespace quorvel::lexer::wire_detail {

inline uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  store_u32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void append_u64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  store_u64(b, v);
  out.insert(out.end(), b, b + 8);
}

// The failure value carrying one fixed decode message. Cold: reached only on
// malformed input.
[[gnu::cold]] inline std::unexpected<base::CoreError> wire_error(std::string_view message) {
  return base::SerializationError(std::string(message));
}

// Tag of a layout as its first four bytes read little-endian.
constexpr uint32_t tag_value(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24);
}

// A read position over borrowed bytes. Each take names the message for an
// overflowing end and for an end past the input; on failure the position is
// unchanged.
class WireCursor {
 public:
  WireCursor(std::span<const uint8_t> bytes, uint64_t pos) : bytes_(bytes), pos_(pos) {}

  uint64_t pos() const { return pos_; }
  uint64_t size() const { return bytes_.size(); }
  const uint8_t* data() const { return bytes_.data(); }
  bool at_end() const { return pos_ == bytes_.size(); }

  // The next `len` bytes.
  base::Result<std::span<const uint8_t>> take(uint64_t len, std::string_view overflow_message,
                                              std::string_view truncated_message) {
    if (len > std::numeric_limits<uint64_t>::max() - pos_) return wire_error(overflow_message);
    const uint64_t end = pos_ + len;
    if (end > bytes_.size()) return wire_error(truncated_message);
    std::span<const uint8_t> out = bytes_.subspan(pos_, len);
    pos_ = end;
    return out;
  }

  // The next `count` elements of `width` bytes: the product overflowing is
  // `vector_overflow_message`, then as take().
  base::Result<std::span<const uint8_t>> take_elements(uint64_t count, uint64_t width,
                                                       std::string_view vector_overflow_message,
                                                       std::string_view overflow_message,
                                                       std::string_view truncated_message) {
    if (width != 0 && count > std::numeric_limits<uint64_t>::max() / width) {
      return wire_error(vector_overflow_message);
    }
    return take(count * width, overflow_message, truncated_message);
  }

  base::Result<uint32_t> u32(std::string_view overflow_message,
                             std::string_view truncated_message) {
    const std::span<const uint8_t> b = QUORVEL_TRY(take(4, overflow_message, truncated_message));
    return load_u32(b.data());
  }

 private:
  std::span<const uint8_t> bytes_;  // borrowed
  uint64_t pos_;
};

// Copies `count` little-endian ids of `width` 2 or 4 out of `bytes`, widened
// to u32. REQUIRES: bytes.size() == count * width.
inline std::vector<uint32_t> widen_ids(std::span<const uint8_t> bytes, uint64_t width) {
  const size_t count = bytes.size() / width;
  std::vector<uint32_t> out(count);
  if (width == 4) {
    if (count != 0) std::memcpy(out.data(), bytes.data(), count * 4);
  } else {
    for (size_t i = 0; i < count; ++i) out[i] = load_u16(bytes.data() + 2 * i);
  }
  return out;
}

// Appends `id` in `width` 2 or 4 little-endian bytes at `p`; returns the
// position after it.
inline uint8_t* put_id(uint8_t* p, uint32_t id, uint64_t width) {
  if (width == 2) {
    store_u16(p, static_cast<uint16_t>(id));
    return p + 2;
  }
  store_u32(p, id);
  return p + 4;
}

// a + b saturating at u32::MAX (running offsets of the writers).
inline uint32_t saturating_add_u32(uint32_t a, uint64_t b) {
  const uint64_t s = uint64_t{a} + b;
  return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

}  // namespace quorvel::lexer::wire_detail
