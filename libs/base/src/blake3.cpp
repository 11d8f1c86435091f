// Thin value wrapper over the official BLAKE3 C hasher.
#include "quorvel/base/blake3.hpp"

#include "quorvel/base/hex_digits.hpp"

namespace quorvel::base {

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

Blake3Hasher Blake3Hasher::keyed(const Blake3Digest& key) {
  Blake3Hasher h;
  blake3_hasher_init_keyed(&h.state_, key.data());
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher h;
  blake3_hasher_init_derive_key_raw(&h.state_, context.data(), context.size());
  return h;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

void Blake3Hasher::finalize_into(std::span<std::uint8_t> out) const {
  blake3_hasher_finalize(&state_, out.data(), out.size());
}

Blake3Digest blake3_hash(std::span<const std::uint8_t> bytes) {
  return Blake3Hasher().update(bytes).finalize();
}

Blake3Digest blake3_hash(std::string_view bytes) {
  return Blake3Hasher().update(bytes).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context,
                               std::span<const std::uint8_t> material) {
  return Blake3Hasher::derive_key(context).update(material).finalize();
}

std::string to_hex(const Blake3Digest& digest) {
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) append_hex_byte(out, b);
  return out;
}

}  // namespace quorvel::base
