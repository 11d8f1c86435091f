// Unsigned LEB128 encoding and decoding. Encoding fills a ten-byte stack
// buffer and appends it in one insert, so a buffer grows at most once per
// value. Decoding is a bounded loop over at most kMaxVarintBytes bytes; the
// overflow test sits on the tenth byte, the only one whose payload can reach
// past bit 63.
#include "quorvel/base/varint.hpp"

#include <array>

namespace quorvel::base {
namespace {

// Writes the shortest encoding of `value` into `buf`; returns its length.
std::size_t encode_varint(std::uint64_t value,
                          std::array<std::uint8_t, kMaxVarintBytes>& buf) {
  std::size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(value);
  return n;
}

}  // namespace

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::array<std::uint8_t, kMaxVarintBytes> buf;
  const std::size_t n = encode_varint(value, buf);
  out.insert(out.end(), buf.begin(), buf.begin() + n);
}

void append_varint(std::string& out, std::uint64_t value) {
  std::array<std::uint8_t, kMaxVarintBytes> buf;
  const std::size_t n = encode_varint(value, buf);
  out.append(reinterpret_cast<const char*>(buf.data()), n);
}

Result<DecodedVarint> decode_varint(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (i == bytes.size()) return SerializationError("truncated varint");
    const std::uint8_t byte = bytes[i];
    // The tenth byte lands at bit 63: only its lowest payload bit fits, and
    // a continuation bit would ask for an eleventh byte beyond 64 bits.
    if (i == kMaxVarintBytes - 1 && byte > 1) {
      return SerializationError("varint overflows 64 bits");
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return DecodedVarint{value, i + 1};
  }
  // Unreachable: the tenth byte either ends the varint or overflows above.
  return SerializationError("varint overflows 64 bits");
}

Result<std::uint64_t> read_varint(std::span<const std::uint8_t>& bytes) {
  const DecodedVarint decoded = QUORVEL_TRY(decode_varint(bytes));
  bytes = bytes.subspan(decoded.num_bytes);
  return decoded.value;
}

}  // namespace quorvel::base
