// BitSet operations, a word at a time. Binary operations run over the word
// positions both operands hold; the only care beyond that is the tail of the
// receiver's last word, which must stay clear. Same-domain operands can never
// set it through union or intersection, so those loops are plain; bits that a
// wider operand would carry into the tail are cut with the last-word mask,
// one compare per word rather than a second pass.
#include "quorvel/base/bit_set.hpp"

#include <algorithm>
#include <ostream>
#include <string>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/record_encoding.hpp"

namespace quorvel::base {
namespace {

// ceil(len / 64) without the overflow of (len + 63) / 64 near 2^64.
size_t num_words_for(uint64_t len) {
  return static_cast<size_t>((len >> 6) + ((len & 63) != 0 ? 1 : 0));
}

}  // namespace

BitSet::BitSet(uint64_t len) : words_(num_words_for(len), 0), len_(len) {}

BitSet BitSet::new_full(uint64_t len) {
  BitSet set;
  set.words_.assign(num_words_for(len), ~uint64_t{0});
  set.len_ = len;
  set.clear_tail();
  return set;
}

BitSet BitSet::from_indices(uint64_t len, std::span<const uint32_t> indices) {
  if (len <= 64) {
    // The common small case (group sets): build the one word in a register.
    uint64_t word = 0;
    for (uint32_t i : indices) {
      if (i < len) word |= uint64_t{1} << i;
    }
    BitSet set(len);
    if (len != 0) set.words_[0] = word;
    return set;
  }
  BitSet set(len);
  for (uint32_t i : indices) set.insert(i);
  return set;
}

std::optional<BitSet> BitSet::from_words(uint64_t len,
                                         std::span<const uint64_t> words) {
  if (words.size() != num_words_for(len)) return std::nullopt;
  const uint64_t tail = len & 63;
  if (tail != 0 && (words.back() >> tail) != 0) return std::nullopt;
  BitSet set;
  set.words_.assign(words.begin(), words.end());
  set.len_ = len;
  return set;
}

BitSet BitSet::resized(uint64_t len) const {
  BitSet set(len);
  const size_t n = std::min(words_.size(), set.words_.size());
  std::copy_n(words_.begin(), n, set.words_.begin());
  // When shrinking, the last copied word may hold members at or past `len`.
  set.clear_tail();
  return set;
}

bool BitSet::is_empty() const {
  return std::ranges::all_of(words_, [](uint64_t w) { return w == 0; });
}

uint64_t BitSet::count_ones() const {
  uint64_t count = 0;
  for (uint64_t w : words_) count += static_cast<uint64_t>(std::popcount(w));
  return count;
}

bool BitSet::is_disjoint(const BitSet& other) const {
  const size_t n = std::min(words_.size(), other.words_.size());
  for (size_t k = 0; k < n; ++k) {
    if ((words_[k] & other.words_[k]) != 0) return false;
  }
  return true;
}

bool BitSet::is_subset(const BitSet& other) const {
  const size_t n = std::min(words_.size(), other.words_.size());
  for (size_t k = 0; k < n; ++k) {
    if ((words_[k] & ~other.words_[k]) != 0) return false;
  }
  return true;
}

void BitSet::clear() { std::fill(words_.begin(), words_.end(), uint64_t{0}); }

void BitSet::union_with(const BitSet& other) {
  const size_t n = std::min(words_.size(), other.words_.size());
  for (size_t k = 0; k < n; ++k) words_[k] |= other.words_[k];
  // A no-op for same-domain operands; drops what a wider one carried in.
  clear_tail();
}

void BitSet::intersect_with(const BitSet& other) {
  const size_t n = std::min(words_.size(), other.words_.size());
  for (size_t k = 0; k < n; ++k) words_[k] &= other.words_[k];
}

bool BitSet::union_with_changed(const BitSet& other) {
  const size_t n = std::min(words_.size(), other.words_.size());
  const size_t last = words_.size() - 1;  // only compared when n != 0
  const uint64_t mask = last_word_mask();
  uint64_t gained = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t incoming = k == last ? other.words_[k] & mask : other.words_[k];
    gained |= incoming & ~words_[k];
    words_[k] |= incoming;
  }
  return gained != 0;
}

BitSet BitSet::union_with_added(const BitSet& other) {
  BitSet added(len_);
  const size_t n = std::min(words_.size(), other.words_.size());
  const size_t last = words_.size() - 1;  // only compared when n != 0
  const uint64_t mask = last_word_mask();
  for (size_t k = 0; k < n; ++k) {
    const uint64_t incoming = k == last ? other.words_[k] & mask : other.words_[k];
    added.words_[k] = incoming & ~words_[k];
    words_[k] |= incoming;
  }
  return added;
}

bool BitSet::union_with_intersection(const BitSet& b, const BitSet& c) {
  const size_t n = std::min({words_.size(), b.words_.size(), c.words_.size()});
  const size_t last = words_.size() - 1;  // only compared when n != 0
  const uint64_t mask = last_word_mask();
  uint64_t shared = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t t = b.words_[k] & c.words_[k];
    // The answer is whether b and c meet, not whether this set grew.
    shared |= t;
    words_[k] |= k == last ? t & mask : t;
  }
  return shared != 0;
}

void BitSet::truncate(uint64_t n) {
  if (n > len_) fatal("BitSet::truncate cannot grow the domain");
  words_.resize(num_words_for(n));
  len_ = n;
  clear_tail();
}

BitSet BitSet::complement() const {
  BitSet set = *this;
  for (uint64_t& w : set.words_) w = ~w;
  set.clear_tail();
  return set;
}

BitSet BitSet::union_(const BitSet& other) const {
  BitSet set = *this;
  set.union_with(other);
  return set;
}

BitSet BitSet::intersection(const BitSet& other) const {
  BitSet set = *this;
  set.intersect_with(other);
  return set;
}

BitSet BitSet::difference(const BitSet& other) const {
  BitSet set = *this;
  const size_t n = std::min(set.words_.size(), other.words_.size());
  for (size_t k = 0; k < n; ++k) set.words_[k] &= ~other.words_[k];
  set.clear_tail();
  return set;
}

std::string BitSet::debug_string() const {
  std::string out = "BitSet { words: [";
  for (size_t k = 0; k < words_.size(); ++k) {
    if (k != 0) out += ", ";
    out += std::to_string(words_[k]);
  }
  out += "], len: ";
  out += std::to_string(len_);
  out += " }";
  return out;
}

void PrintTo(const BitSet& set, std::ostream* os) { *os << set.debug_string(); }

namespace {

template <typename Sink>
Result<void> write_bit_set(Sink& sink, const BitSet& set) {
  const auto words = set.words();
  sink.put_count(words.size());
  for (std::uint64_t w : words) sink.put_u64(w);
  sink.put_u64(set.len());
  return {};
}

}  // namespace

Result<void> write_record(RecordWriter& writer, const BitSet& set) {
  return write_bit_set(writer, set);
}

Result<void> write_record(RecordSizer& sizer, const BitSet& set) {
  return write_bit_set(sizer, set);
}

Result<BitSet> read_record(RecordReader& reader, RecordTag<BitSet>) {
  const auto words = QUORVEL_TRY(reader.read_bitset_words<BitSet::Words>());
  const std::uint64_t len = QUORVEL_TRY(reader.read_u64());
  std::optional<BitSet> set = BitSet::from_words(len, words);
  if (!set.has_value()) {
    return SerializationError("invalid BitSet: " + std::to_string(words.size()) +
                              " words do not fit a domain of " + std::to_string(len) +
                              " bits");
  }
  return std::move(*set);
}

}  // namespace quorvel::base
