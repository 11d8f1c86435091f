// BLAKE3 over the official C implementation: the content digests of
// vocabularies and saved constraints, and key derivation for digests that
// must not collide across purposes (a context string names the purpose).
//
//   Blake3Digest d = blake3_hash(bytes);
//   Blake3Hasher h = Blake3Hasher::derive_key("quorvel vocab digest v1");
//   h.update(a); h.update(b); Blake3Digest k = h.finalize();
//
// Blake3Hasher is a plain value (copying forks the hash state); one thread
// at a time per hasher.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "blake3.h"

namespace quorvel::base {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
 public:
  // The plain hash mode.
  Blake3Hasher();
  // The keyed hash mode with a 32-byte key.
  static Blake3Hasher keyed(const Blake3Digest& key);
  // The key derivation mode with a context string.
  static Blake3Hasher derive_key(std::string_view context);

  Blake3Hasher& update(std::span<const std::uint8_t> bytes);
  Blake3Hasher& update(std::string_view bytes);

  // The 32-byte digest; the hasher may go on absorbing afterwards.
  Blake3Digest finalize() const;
  // Extendable output: `out.size()` bytes of output.
  void finalize_into(std::span<std::uint8_t> out) const;

 private:
  blake3_hasher state_;
};

Blake3Digest blake3_hash(std::span<const std::uint8_t> bytes);
Blake3Digest blake3_hash(std::string_view bytes);

// Derives a 32-byte key from key material under a context string.
Blake3Digest blake3_derive_key(std::string_view context,
                               std::span<const std::uint8_t> material);

// Lower-case hexadecimal text of a digest (64 characters).
std::string to_hex(const Blake3Digest& digest);

}  // namespace quorvel::base
