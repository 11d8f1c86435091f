// BitSet: a set of indices over a fixed domain 0 .. len-1, one bit per index
// packed into 64-bit words. Member i is bit (i mod 64) of word i / 64, bit 0
// being the least significant bit. It is the one fixed-domain set of the
// whole system: lexer DFA states keep their accepted and still-reachable
// terminal groups in two of them, parse tables keep per-state terminal sets
// in them, and the compilers pass terminal, state and token subsets around in
// them.
//
//   BitSet groups(num_groups);                  // empty set over num_groups
//   groups.insert(3);
//   while (frontier.union_with_changed(step)) { ... }   // allocation-free loop
//   for (uint64_t g : groups) visit(g);         // ascending order
//
// The domain is fixed when the set is made and never grows by itself;
// indices at or past it are ignored rather than rejected (contains answers
// false, insert and remove do nothing). Sets of up to 64 bits keep their one
// word inside the object and never allocate; larger sets hold exactly
// ceil(len/64) words in one heap block. Every operation runs a word (64
// members) at a time, and the in-place forms allocate nothing, so fixed-point
// loops cost no allocation per step.
#pragma once

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <utility>

#include "quorvel/base/core_error.hpp"

namespace quorvel::base {

class BitSet;
class RecordWriter;
class RecordSizer;
class RecordReader;
template <typename T>
struct RecordTag;

// Walks the members of a BitSet in ascending order: words from first to last,
// within a word from the lowest set bit up (each step takes the lowest
// remaining bit with countr_zero and clears it), skipping zero words whole.
// Yields word number * 64 + bit position. Borrows the set's words: valid
// until the set is modified, moved or destroyed.
class BitSetIter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = uint64_t;
  using difference_type = std::ptrdiff_t;
  using reference = uint64_t;
  using pointer = void;

  // The end of an empty range.
  BitSetIter() = default;

  uint64_t operator*() const {
    return (word_index_ << 6) + static_cast<uint64_t>(std::countr_zero(current_));
  }

  BitSetIter& operator++() {
    current_ &= current_ - 1;
    if (current_ == 0) advance_to_nonzero_word();
    return *this;
  }
  BitSetIter operator++(int) {
    BitSetIter before = *this;
    ++*this;
    return before;
  }

  // Meaningful between iterators over the same set.
  friend bool operator==(const BitSetIter& a, const BitSetIter& b) {
    return a.word_index_ == b.word_index_ && a.current_ == b.current_;
  }

 private:
  friend class BitSet;

  // Starts at the first member of `words`, or at the end when there is none.
  explicit BitSetIter(std::span<const uint64_t> words)
      : words_(words.data()), num_words_(words.size()) {
    if (num_words_ != 0) {
      current_ = words_[0];
      if (current_ == 0) advance_to_nonzero_word();
    }
  }

  // The end position: past the last word, nothing left.
  static BitSetIter make_end(std::span<const uint64_t> words) {
    BitSetIter it;
    it.words_ = words.data();
    it.num_words_ = words.size();
    it.word_index_ = words.size();
    return it;
  }

  // Moves to the next word holding a member, or to the end.
  void advance_to_nonzero_word() {
    while (++word_index_ < num_words_) {
      current_ = words_[word_index_];
      if (current_ != 0) return;
    }
    word_index_ = num_words_;
    current_ = 0;
  }

  const uint64_t* words_ = nullptr;
  uint64_t num_words_ = 0;
  uint64_t word_index_ = 0;  // word being read; num_words_ at the end
  uint64_t current_ = 0;     // members of that word not yet yielded;
                             // non-zero except at the end
};

static_assert(std::forward_iterator<BitSetIter>);

// A plain value: copying copies the words and the domain; a moved-from set is
// the empty set over 0 bits.
//
// Invariants, kept by every operation (there is no way to build a set that
// breaks them; rebuilding from stored words goes through from_words, which
// checks them):
//   - words().size() == ceil(len() / 64): no word for a 0-bit domain, one up
//     to 64 bits, two from 65 to 128 bits;
//   - the tail bits, positions len() mod 64 and above of the last word, are
//     clear. Whole-word count, iteration and equality rely on this.
//
// Binary operations work over the word positions both operands hold (all
// three for union_with_intersection and union_with_added) and do not compare
// domains: callers combine sets over one domain, where that is exactly the
// set operation. With operands of different domains the receiver keeps its
// domain and its words beyond the shared positions, and no result ever gains
// a member at or past the receiver's len (bits that would land in its tail
// are dropped, so the invariants hold whatever is combined).
//
// No internal synchronization: sets inside immutable compiled data may be
// read from many threads at once; a set being modified belongs to one thread.
class BitSet {
 public:
  // The word storage: one word inline, beyond that one heap block of exactly
  // the words needed (an inline capacity of 1 is also what makes the heap
  // block exact; with 2 the container would round 3 words up to 4).
  using Words = absl::InlinedVector<uint64_t, 1>;

  using Iterator = BitSetIter;

  // ---- Construction -------------------------------------------------------

  // The empty set over 0 bits (no words); lets sets live in containers.
  BitSet() = default;

  // The empty set over `len` bits: ceil(len/64) zero words. `len` is a count
  // the caller already trusts (groups, states, tokens); sizes read from
  // stored bytes are checked against the bytes first, as from_words does.
  explicit BitSet(uint64_t len);

  // Every index below `len` is a member.
  static BitSet new_full(uint64_t len);

  // The set over `len` holding every listed index below `len`; indices at or
  // past `len` are skipped silently and duplicates are harmless.
  static BitSet from_indices(uint64_t len, std::span<const uint32_t> indices);
  static BitSet from_indices(uint64_t len,
                             std::initializer_list<uint32_t> indices) {
    return from_indices(len, std::span<const uint32_t>(indices.begin(),
                                                       indices.size()));
  }

  // The set with exactly these words over `len`, or none when the word count
  // is not ceil(len/64) or a tail bit is set. The validating way to rebuild a
  // set from stored words; callers turn none into their own error.
  static std::optional<BitSet> from_words(uint64_t len,
                                          std::span<const uint64_t> words);

  // A new set over `len` holding every member of this one below `len`
  // (members at or past it are dropped). Used to widen group sets when a
  // lexer DFA gains groups.
  BitSet resized(uint64_t len) const;

  // An independent copy, same words and domain (the same as copying; spelled
  // out where the copy is the point).
  BitSet clone() const { return *this; }

  BitSet(const BitSet&) = default;
  BitSet& operator=(const BitSet&) = default;
  BitSet(BitSet&& other) noexcept
      : words_(std::move(other.words_)), len_(std::exchange(other.len_, 0)) {
    other.words_.clear();
  }
  BitSet& operator=(BitSet&& other) noexcept {
    if (this != &other) {
      words_ = std::move(other.words_);
      len_ = std::exchange(other.len_, 0);
      other.words_.clear();
    }
    return *this;
  }

  // ---- Queries ------------------------------------------------------------

  // The domain: the set can hold 0 .. len-1.
  uint64_t len() const { return len_; }

  // False when i >= len(), otherwise bit i. A compare, a shift and a mask.
  bool contains(uint64_t i) const {
    return i < len_ && ((words_[i >> 6] >> (i & 63)) & 1) != 0;
  }

  // The words, read-only; valid until the set is next modified or destroyed.
  std::span<const uint64_t> words() const { return {words_.data(), words_.size()}; }

  // True when no index is a member (always true over 0 bits).
  bool is_empty() const;

  // Number of members (population count of every word).
  uint64_t count_ones() const;

  // True when no shared word position has a bit in both sets; true when
  // either set has no words.
  bool is_disjoint(const BitSet& other) const;

  // True when, at every shared word position, this set has no bit that
  // `other` lacks; true when either set has no words.
  bool is_subset(const BitSet& other) const;

  // The members in ascending order (see BitSetIter). The set itself is the
  // range; iter() names it where a call reads better.
  Iterator begin() const { return Iterator(words()); }
  Iterator end() const { return Iterator::make_end(words()); }
  std::ranges::subrange<Iterator> iter() const { return {begin(), end()}; }

  // ---- Changes in place (nothing allocates except union_with_added) -------

  // Sets bit i; does nothing when i >= len().
  void insert(uint64_t i) {
    if (i < len_) words_[i >> 6] |= uint64_t{1} << (i & 63);
  }

  // Clears bit i; does nothing when i >= len().
  void remove(uint64_t i) {
    if (i < len_) words_[i >> 6] &= ~(uint64_t{1} << (i & 63));
  }

  // Removes every member; the domain and word count stay.
  void clear();

  // this |= other over the shared word positions.
  void union_with(const BitSet& other);

  // this &= other over the shared word positions.
  void intersect_with(const BitSet& other);

  // As union_with; true when any word of this set changed, false when
  // `other` added nothing new. The step test of fixed-point loops.
  bool union_with_changed(const BitSet& other);

  // Returns the members of `other` this set lacked (a new set over this
  // set's domain), then adds them, as union_with. The one in-place change
  // that allocates (the result, when len() > 64).
  BitSet union_with_added(const BitSet& other);

  // this |= (b & c) over the positions all three hold. True when b and c
  // share a member there, even when this set already held all of it.
  bool union_with_intersection(const BitSet& b, const BitSet& c);

  // Shrinks the domain to n, dropping members at or past n and the words
  // beyond ceil(n/64).
  // REQUIRES: n <= len(); otherwise a fatal error
  // "BitSet::truncate cannot grow the domain".
  void truncate(uint64_t n);

  // ---- New sets from old ones (this set is unchanged; the result has its
  // domain) -----------------------------------------------------------------

  // Every index below len() that is not a member.
  BitSet complement() const;

  // Copy of this set with `other`'s members added over the shared words.
  // Named with a trailing underscore because `union` is a C++ keyword.
  BitSet union_(const BitSet& other) const;

  // Copy of this set keeping only members also in `other` (shared words).
  BitSet intersection(const BitSet& other) const;

  // Copy of this set without `other`'s members (shared words).
  BitSet difference(const BitSet& other) const;

  // ---- Printing, equality, hashing ---------------------------------------

  // The record name with both fields, words in decimal, e.g.
  // "BitSet { words: [18446744073709551615, 63], len: 70 }". Stable: tests
  // compare against it.
  std::string debug_string() const;

  // Same domain and same members (the invariants make word equality set
  // equality).
  friend bool operator==(const BitSet& a, const BitSet& b) {
    return a.len_ == b.len_ && std::ranges::equal(a.words(), b.words());
  }

  // Hashes exactly what operator== compares. For hashes whose values must be
  // the same in every process, fold words() and len() into the project's
  // fixed-seed hasher instead.
  template <typename H>
  friend H AbslHashValue(H h, const BitSet& set) {
    return H::combine(H::combine_contiguous(std::move(h), set.words_.data(),
                                            set.words_.size()),
                      set.len_);
  }

 private:
  // Mask of the bits of the last word that lie inside the domain; all ones
  // when len() is a multiple of 64.
  uint64_t last_word_mask() const {
    const unsigned tail = static_cast<unsigned>(len_ & 63);
    return tail == 0 ? ~uint64_t{0} : (uint64_t{1} << tail) - 1;
  }

  // Clears the tail bits, for operations that could create them.
  void clear_tail() {
    if (!words_.empty()) words_.back() &= last_word_mask();
  }

  Words words_;       // ceil(len_ / 64) words, tail bits clear
  uint64_t len_ = 0;  // the domain
};

// The saved record BitSet: `words` as a u64 count and the words, then `len`.
// Reading rebuilds the set with from_words, so a saved set whose word count
// does not fit its domain, or that has bits past it, is a Serialization
// error rather than a set that breaks the invariants every operation relies
// on.
Result<void> write_record(RecordWriter& writer, const BitSet& set);
Result<void> write_record(RecordSizer& sizer, const BitSet& set);
Result<BitSet> read_record(RecordReader& reader, RecordTag<BitSet>);


// GoogleTest prints sets through their debug string.
void PrintTo(const BitSet& set, std::ostream* os);

}  // namespace quorvel::base
