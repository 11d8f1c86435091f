// Byte-string absorption of FxHash. Words are read with memcpy so that any
// alignment is fine; the compiler turns each into one load.
#include "quorvel/base/fx_hash.hpp"

namespace quorvel::base {
namespace {

template <typename T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace

FxHasher& FxHasher::write_bytes(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    add(load_le<std::uint64_t>(p));
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    add(load_le<std::uint32_t>(p));
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    add(load_le<std::uint16_t>(p));
    p += 2;
    n -= 2;
  }
  if (n >= 1) add(*p);
  return *this;
}

}  // namespace quorvel::base
