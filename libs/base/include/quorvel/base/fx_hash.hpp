// FxHash: the small multiplicative hash that keys every hash table of the
// compiler and every fingerprint that must be identical from run to run.
//
// The state h is a 64-bit word; absorbing a word w sets
//   h = (rotate_left(h, 5) XOR w) * 0x517cc1b727220a95   (wrapping).
// Narrower integers are zero-extended to 64 bits. A byte string is absorbed as
// its bytes in little-endian 8-byte words, then one 4-byte, 2-byte and 1-byte
// piece for what is left (FxHasher::write_bytes); callers that hash a string
// as a value absorb its length first (FxHasher::write_length_prefixed).
//
// The hash has no seed, so equal inputs hash equally in every process. That
// is what saved bytes, state numbering and fingerprints need; it also means
// adversarial keys can collide, which is acceptable for compiler tables.
//
// Containers:
//   FxHashMap / FxHashSet    absl::flat_hash_map/set keyed with FxHash. Fast
//                            lookups, but abseil salts its probe sequence with
//                            the table's address, so ITERATION ORDER VARIES
//                            FROM RUN TO RUN. Use them only where the order
//                            never reaches an output.
//   FxIndexMap / FxIndexSet  tsl::ordered_map/set keyed with FxHash: iteration
//                            in insertion order, identical in every run. Use
//                            them wherever iteration order can reach states,
//                            saved bytes or messages.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "tsl/ordered_map.h"
#include "tsl/ordered_set.h"

namespace quorvel::base {

// The FxHash multiplier.
inline constexpr std::uint64_t kFxSeed = 0x517cc1b727220a95ULL;

// Streaming FxHash state. A plain value: copy it to fork a hash.
class FxHasher {
 public:
  constexpr FxHasher() = default;
  // Starts from a given state (some fingerprints start from count * kFxSeed).
  constexpr explicit FxHasher(std::uint64_t state) : state_(state) {}

  // Absorbs one word (narrower values are zero-extended by the caller's
  // conversion to uint64_t).
  constexpr FxHasher& add(std::uint64_t word) {
    state_ = (std::rotl(state_, 5) ^ word) * kFxSeed;
    return *this;
  }

  // Absorbs raw bytes: 8-byte little-endian words, then a 4-, 2- and 1-byte
  // tail. No length is absorbed.
  FxHasher& write_bytes(std::span<const std::uint8_t> bytes);
  FxHasher& write_bytes(std::string_view bytes) {
    return write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                 bytes.size()));
  }

  // Absorbs the length as a word, then the bytes: the form in which a byte
  // string or a list of bytes is hashed as a value.
  template <typename Bytes>
  FxHasher& write_length_prefixed(const Bytes& bytes) {
    add(static_cast<std::uint64_t>(std::size(bytes)));
    return write_bytes(bytes);
  }

  constexpr std::uint64_t finish() const { return state_; }

 private:
  std::uint64_t state_ = 0;
};

// FxHash of a sequence of words, starting from state 0.
constexpr std::uint64_t fx_hash_words(std::initializer_list<std::uint64_t> words) {
  FxHasher h;
  for (std::uint64_t w : words) h.add(w);
  return h.finish();
}

// Absorbs a value into a hasher. Overloads cover integers, enums, pointers
// (by address: identity hashing of hash-consed values), pairs, strings and
// contiguous ranges (length first, then elements). Project types opt in with
// a free function `void fx_hash_append(FxHasher&, const T&)` found by ADL.
template <typename T>
  requires std::integral<T> || std::is_enum_v<T>
constexpr void fx_hash_append(FxHasher& h, T value) {
  if constexpr (std::is_enum_v<T>) {
    h.add(static_cast<std::uint64_t>(std::to_underlying(value)));
  } else if constexpr (std::is_signed_v<T>) {
    // Sign-extend like a cast to a 64-bit word of the same value.
    h.add(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
  } else {
    h.add(static_cast<std::uint64_t>(value));
  }
}

template <typename T>
void fx_hash_append(FxHasher& h, T* pointer) {
  h.add(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer)));
}

inline void fx_hash_append(FxHasher& h, std::string_view s) { h.write_length_prefixed(s); }
inline void fx_hash_append(FxHasher& h, const std::string& s) { h.write_length_prefixed(std::string_view(s)); }

template <typename A, typename B>
void fx_hash_append(FxHasher& h, const std::pair<A, B>& p) {
  fx_hash_append(h, p.first);
  fx_hash_append(h, p.second);
}

template <typename T>
void fx_hash_append(FxHasher& h, std::span<const T> items) {
  h.add(static_cast<std::uint64_t>(items.size()));
  for (const T& item : items) fx_hash_append(h, item);
}

template <typename T, typename A>
void fx_hash_append(FxHasher& h, const std::vector<T, A>& items) {
  fx_hash_append(h, std::span<const T>(items));
}

// The FxHash of one value: the bit-exact hash that fingerprints use.
template <typename T>
std::uint64_t fx_hash(const T& value) {
  FxHasher h;
  fx_hash_append(h, value);
  return h.finish();
}

// True for the key types whose tables look up by text: std::string and
// std::string_view keys hash and compare by their characters whatever string
// form (std::string, std::string_view, const char*, string literal) a lookup
// passes.
template <typename K>
inline constexpr bool kFxStringKey =
    std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view>;

// Hash functor for tables. The product's low bits depend only on the key's
// low bits (aligned pointers would land in a fraction of the buckets), so the
// table hash rotates the well-mixed high bits down into the bucket index.
//
// The functor is transparent (abseil hashes the argument of an insert or a
// lookup as passed), so an argument of another type must hash exactly as the
// key it stands for:
//   - string keys hash any argument convertible to std::string_view by its
//     characters, the same value as fx_hash of the equal std::string (a
//     `const char*` must not hash its address); other arguments are rejected
//     at compile time;
//   - integer keys hash an integer argument converted to the key type first
//     (an unsigned argument for a signed key would otherwise be zero-extended
//     where the key is sign-extended).
template <typename T>
struct FxTableHash {
  using is_transparent = void;
  template <typename U>
    requires(!kFxStringKey<T> || std::is_convertible_v<const U&, std::string_view>)
  std::size_t operator()(const U& value) const {
    std::uint64_t h;
    if constexpr (kFxStringKey<T>) {
      h = fx_hash(std::string_view(value));
    } else if constexpr (std::is_integral_v<T> && std::is_integral_v<U> &&
                         !std::is_same_v<T, U>) {
      h = fx_hash(static_cast<T>(value));
    } else {
      h = fx_hash(value);
    }
    return static_cast<std::size_t>(std::rotl(h, 26));
  }
};

// Default key equality of the Fx tables: transparent for string keys (so a
// lookup by std::string_view or a literal neither allocates nor converts),
// std::equal_to<K> otherwise.
template <typename K>
using FxKeyEq = std::conditional_t<kFxStringKey<K>, std::equal_to<>, std::equal_to<K>>;

template <typename K, typename V, typename Eq = FxKeyEq<K>>
using FxHashMap = absl::flat_hash_map<K, V, FxTableHash<K>, Eq>;
template <typename K, typename Eq = FxKeyEq<K>>
using FxHashSet = absl::flat_hash_set<K, FxTableHash<K>, Eq>;

template <typename K, typename V, typename Eq = FxKeyEq<K>>
using FxIndexMap = tsl::ordered_map<K, V, FxTableHash<K>, Eq>;
template <typename K, typename Eq = FxKeyEq<K>>
using FxIndexSet = tsl::ordered_set<K, FxTableHash<K>, Eq>;

}  // namespace quorvel::base
