// U8Set: a set of bytes, the lexer's label type. It labels a byte class in a
// terminal expression, a transition of the lexer NFA, and the bytes each
// group of a lexer DFA can start with. Two 128-bit halves hold it: byte b is
// bit b of `lo` for b < 128, bit b - 128 of `hi` otherwise, so membership,
// union, intersection and complement are a couple of word operations and the
// whole set is a 32-byte value copied freely.
//
//   U8Set digits = U8Set::from_range('0', '9');
//   digits.insert('_');
//   for (uint8_t b : digits) ...              // ascending byte order
//
// Seen as four 64-bit words w0..w3 (low then high half of `lo`, then of
// `hi`), byte b is bit (b mod 64) of word b / 64; hashing and the saved forms
// use this word order (words(), from_words()).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quorvel::base {

class U8SetIter;

// A plain value with no invariant beyond its bits: every pair of halves is a
// valid set. No synchronization; share read-only or copy.
struct U8Set {
  // The 128-bit half type. __extension__ keeps -Wpedantic quiet about the
  // GCC builtin; the halves match the 128-bit fields of the saved forms.
  __extension__ using Half = unsigned __int128;

  class Iterator;

  Half lo = 0;  // bytes 0..127: byte b is bit b
  Half hi = 0;  // bytes 128..255: byte b is bit b - 128

  // The saved record U8Set: `lo` then `hi`, each 16 bytes little-endian.
  static constexpr auto record_fields() { return std::tuple{&U8Set::lo, &U8Set::hi}; }

  // ---- Construction -------------------------------------------------------

  // All 256 bytes.
  static constexpr U8Set full() { return U8Set{~Half{0}, ~Half{0}}; }

  // The bytes that occur in `bytes`.
  static constexpr U8Set from_bytes(std::span<const uint8_t> bytes) {
    U8Set set;
    for (uint8_t b : bytes) set.insert(b);
    return set;
  }
  static constexpr U8Set from_bytes(std::string_view bytes) {
    U8Set set;
    for (char c : bytes) set.insert(static_cast<uint8_t>(c));
    return set;
  }

  // The bytes lo..=hi, both ends included; empty when lo > hi.
  static constexpr U8Set from_range(uint8_t lo, uint8_t hi) {
    U8Set set;
    if (lo > hi) return set;
    if (lo < 128) set.lo = half_range(lo, hi < 128 ? hi : 127);
    if (hi >= 128) set.hi = half_range(lo < 128 ? 0 : lo - 128, hi - 128);
    return set;
  }

  // The set with words w0..w3 (see words()). Every word array is a valid set.
  static constexpr U8Set from_words(const std::array<uint64_t, 4>& w) {
    return U8Set{(Half{w[1]} << 64) | w[0], (Half{w[3]} << 64) | w[2]};
  }

  // ---- Queries ------------------------------------------------------------

  constexpr bool contains(uint8_t b) const {
    return b < 128 ? ((lo >> b) & 1) != 0 : ((hi >> (b - 128)) & 1) != 0;
  }

  constexpr bool is_empty() const { return (lo | hi) == 0; }

  // Number of members, 0..256.
  constexpr uint32_t count() const {
    uint32_t n = 0;
    for (uint64_t w : words()) n += static_cast<uint32_t>(std::popcount(w));
    return n;
  }

  // True when every member of this set is in `other`.
  constexpr bool is_subset(const U8Set& other) const {
    return (lo & ~other.lo) == 0 && (hi & ~other.hi) == 0;
  }

  // True when no byte is in both sets.
  constexpr bool is_disjoint(const U8Set& other) const {
    return (lo & other.lo) == 0 && (hi & other.hi) == 0;
  }

  // The four 64-bit words w0..w3: byte b is bit (b mod 64) of word b / 64.
  constexpr std::array<uint64_t, 4> words() const {
    return {static_cast<uint64_t>(lo), static_cast<uint64_t>(lo >> 64),
            static_cast<uint64_t>(hi), static_cast<uint64_t>(hi >> 64)};
  }

  // Members in ascending byte order: iter() as an explicit cursor with
  // next(), begin()/end() for range-for and the standard algorithms.
  constexpr U8SetIter iter() const;
  constexpr Iterator begin() const;
  constexpr std::default_sentinel_t end() const { return {}; }

  // ---- Changes in place ---------------------------------------------------

  constexpr void insert(uint8_t b) {
    if (b < 128) {
      lo |= Half{1} << b;
    } else {
      hi |= Half{1} << (b - 128);
    }
  }

  // Adds lo..=hi; nothing when lo > hi.
  constexpr void insert_range(uint8_t lo_byte, uint8_t hi_byte) {
    union_with(from_range(lo_byte, hi_byte));
  }

  constexpr void remove(uint8_t b) {
    if (b < 128) {
      lo &= ~(Half{1} << b);
    } else {
      hi &= ~(Half{1} << (b - 128));
    }
  }

  constexpr void union_with(const U8Set& other) {
    lo |= other.lo;
    hi |= other.hi;
  }

  constexpr void intersect_with(const U8Set& other) {
    lo &= other.lo;
    hi &= other.hi;
  }

  // ---- New sets (named with a trailing underscore where the word is a C++
  // keyword) ----------------------------------------------------------------

  constexpr U8Set union_(const U8Set& other) const {
    return U8Set{lo | other.lo, hi | other.hi};
  }
  constexpr U8Set intersection(const U8Set& other) const {
    return U8Set{lo & other.lo, hi & other.hi};
  }
  constexpr U8Set difference(const U8Set& other) const {
    return U8Set{lo & ~other.lo, hi & ~other.hi};
  }
  constexpr U8Set complement() const { return U8Set{~lo, ~hi}; }

  // ---- Printing, equality, hashing ---------------------------------------

  // With at most 16 members the ascending decimal list, "U8Set([97, 98])";
  // with more the count, "U8Set(17 bytes)". Stable: tests compare against it.
  std::string debug_string() const;

  friend constexpr bool operator==(const U8Set&, const U8Set&) = default;

  // Hashes the four words, the fields operator== compares.
  template <typename H>
  friend H AbslHashValue(H h, const U8Set& set) {
    const std::array<uint64_t, 4> w = set.words();
    return H::combine_contiguous(std::move(h), w.data(), w.size());
  }

 private:
  // The bits a..=b of one half. REQUIRES: a <= b <= 127.
  static constexpr Half half_range(unsigned a, unsigned b) {
    return (~Half{0} >> (127 - b)) & (~Half{0} << a);
  }
};

static_assert(sizeof(U8Set) == 32);
static_assert(std::is_trivially_copyable_v<U8Set>);

// A cursor over the members of a set, holding its own copy of the four
// words; each next() takes the lowest remaining member and removes it.
// Empty words are skipped whole through trailing-zero counts.
class U8SetIter {
 public:
  // The end of an empty set.
  constexpr U8SetIter() = default;
  constexpr explicit U8SetIter(const U8Set& set) : words_(set.words()) {}

  // The lowest remaining member, removed; none once all were taken. Members
  // therefore come in ascending byte order.
  constexpr std::optional<uint8_t> next() {
    while (word_index_ < 4) {
      uint64_t& w = words_[word_index_];
      if (w != 0) {
        const unsigned bit = static_cast<unsigned>(std::countr_zero(w));
        w &= w - 1;
        return static_cast<uint8_t>(word_index_ * 64 + bit);
      }
      ++word_index_;
    }
    return std::nullopt;
  }

  friend constexpr bool operator==(const U8SetIter&, const U8SetIter&) = default;

 private:
  std::array<uint64_t, 4> words_{};  // members not yet taken
  unsigned word_index_ = 0;          // words before it are empty
};

// The range-for adaptor over a U8SetIter: holds the member just taken and the
// cursor past it; compares equal to std::default_sentinel at the end.
class U8Set::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = uint8_t;
  using difference_type = std::ptrdiff_t;
  using reference = uint8_t;
  using pointer = void;

  constexpr Iterator() = default;
  constexpr explicit Iterator(const U8Set& set) : rest_(set) { ++*this; }

  constexpr uint8_t operator*() const { return static_cast<uint8_t>(current_); }

  constexpr Iterator& operator++() {
    const std::optional<uint8_t> b = rest_.next();
    current_ = b ? *b : kEnd;
    return *this;
  }
  constexpr Iterator operator++(int) {
    Iterator before = *this;
    ++*this;
    return before;
  }

  friend constexpr bool operator==(const Iterator&, const Iterator&) = default;
  friend constexpr bool operator==(const Iterator& it, std::default_sentinel_t) {
    return it.current_ == kEnd;
  }

 private:
  static constexpr uint16_t kEnd = 256;  // past every byte value

  U8SetIter rest_;
  uint16_t current_ = kEnd;  // the member under the iterator, or kEnd
};

constexpr U8SetIter U8Set::iter() const { return U8SetIter(*this); }
constexpr U8Set::Iterator U8Set::begin() const { return Iterator(*this); }

static_assert(std::forward_iterator<U8Set::Iterator>);
static_assert(std::sentinel_for<std::default_sentinel_t, U8Set::Iterator>);

// GoogleTest prints sets through their debug string.
void PrintTo(const U8Set& set, std::ostream* os);

}  // namespace quorvel::base
