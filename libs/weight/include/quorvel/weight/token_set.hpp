// Token sets: immutable, hash-consed sets of vocabulary token ids.
//
// A token set is a u64 count plus ascending, disjoint inclusive u32 ranges
// that never touch (a range starting right after another one's last id is
// merged into it). Every weight of the weighted automata holds one token set
// per TSID range, and the same few sets recur everywhere, so sets are shared:
//
//   RangeSet tokens;              // a plain, owned builder value
//   tokens.insert(5, 7);
//   tokens.insert(9, 9);
//   TokenSet s = TokenSet::intern(std::move(tokens));   // {5-7, 9}
//
// TokenSet::intern looks the content up in a process-wide interning table and
// returns the one live record with those ranges, creating it when there is
// none. While a set is alive, equal content therefore means the same record,
// and callers compare identity() before content. The table holds only weak
// references: a set whose last handle goes is freed at once, and a later
// intern of equal content makes a new record with a new identity.
//
// Records are immutable once published and may be read from any thread; the
// reference counts are atomic. A record is one allocation: a 24-byte header
// followed by its ranges as a flat array.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::weight {

// The id that no vocabulary token has. The token set {kSentinelToken} exists
// only inside the FULL weight (weight.hpp).
inline constexpr std::uint32_t kSentinelToken = std::numeric_limits<std::uint32_t>::max();

// An inclusive range [first, last] of u32 ids (token ids, or TSIDs where a
// range set holds TSIDs). REQUIRES: first <= last wherever a range is stored.
struct TokenRange {
  std::uint32_t first;
  std::uint32_t last;

  // Number of ids in the range; 64-bit because [0, u32::MAX] holds 2^32.
  constexpr std::uint64_t size() const {
    return static_cast<std::uint64_t>(last) - first + 1;
  }
  friend constexpr bool operator==(const TokenRange&, const TokenRange&) = default;
};
static_assert(sizeof(TokenRange) == 8 && std::is_trivially_copyable_v<TokenRange>);

// An owned, mutable set of u32 ids kept as a count and sorted ranges: the
// value from which token sets are interned, and the owned result of queries
// that hand ranges to the caller (Weight::token_ranges_for_tsid,
// Weight::tsid_set). Invariant after every public member: ranges ascending,
// disjoint and non-touching, and count() equal to the ids they cover.
// Not thread-safe; a plain value.
class RangeSet {
 public:
  RangeSet() = default;

  // The set [first, last]. REQUIRES: first <= last.
  static RangeSet single(std::uint32_t first, std::uint32_t last);
  // The set of the given ranges, in any order, overlapping or touching;
  // ranges with first > last are ignored.
  static RangeSet from_ranges(std::span<const TokenRange> ranges);
  // Takes ranges that already satisfy the invariant (ascending, disjoint,
  // non-touching) without re-sorting; only the count is computed.
  // REQUIRES: the invariant holds (checked in debug builds).
  static RangeSet from_normalized(std::vector<TokenRange> ranges);

  // Adds [first, last], merging it with every range it overlaps or touches.
  // REQUIRES: first <= last. Cost: O(log n) to find the place, plus the
  // vector shift.
  void insert(std::uint32_t first, std::uint32_t last);
  void insert_token(std::uint32_t token) { insert(token, token); }
  // Appends [first, last] above all ranges: the fast path for producers that
  // emit ranges in ascending order. Merges with the last range when it
  // overlaps or touches it. REQUIRES: first <= last and first >= the first
  // id of the last range.
  void push_back(std::uint32_t first, std::uint32_t last);
  // Adds every range of `other` (set union).
  void merge(const RangeSet& other) { merge(other.ranges()); }
  void merge(std::span<const TokenRange> ranges);

  void clear() {
    count_ = 0;
    ranges_.clear();
  }
  void reserve(std::size_t num_ranges) { ranges_.reserve(num_ranges); }

  std::uint64_t count() const { return count_; }
  bool is_empty() const { return ranges_.empty(); }
  std::size_t num_ranges() const { return ranges_.size(); }
  // Valid until the next mutation of this set.
  std::span<const TokenRange> ranges() const { return ranges_; }
  bool contains(std::uint32_t id) const;

  // Gives up the range storage (the set is left empty).
  std::vector<TokenRange> take_ranges() && {
    count_ = 0;
    return std::move(ranges_);
  }

  // "{}", "{5-7, 9}".
  std::string debug_string() const;

  friend bool operator==(const RangeSet& a, const RangeSet& b) {
    return a.count_ == b.count_ && a.ranges_ == b.ranges_;
  }

 private:
  std::uint64_t count_ = 0;
  std::vector<TokenRange> ranges_;
};

namespace detail {

// The shared record behind a TokenSet. Layout:
//   strong      handles that keep the content alive
//   weak        weak handles, plus one held by all strong handles together;
//               the memory goes when it reaches 0, so a weak handle pins the
//               address and no other record can take it over
//   num_ranges  length of the trailing range array
//   is_interned whether the record came through the interning table
//   count       ids in the set
//   ranges      TokenRange[num_ranges], right after the header
// u32 counts keep the header at 24 bytes; an increment past 2^31 is fatal.
struct TokenSetRecord {
  std::atomic<std::uint32_t> strong;
  std::atomic<std::uint32_t> weak;
  std::uint32_t num_ranges;
  std::uint8_t is_interned;
  std::uint8_t padding[3];
  std::uint64_t count;

  const TokenRange* ranges() const { return reinterpret_cast<const TokenRange*>(this + 1); }
  TokenRange* ranges() { return reinterpret_cast<TokenRange*>(this + 1); }
};
static_assert(sizeof(TokenSetRecord) == 24);
static_assert(alignof(TokenSetRecord) >= alignof(TokenRange));

// Counts above this are treated as a leak or corruption: incrementing past
// it is fatal ("reference count overflow"). 2^31 leaves the top bit of the
// u32 as headroom for increments racing with the check.
inline constexpr std::uint32_t kMaxReferenceCount = std::uint32_t{1} << 31;
[[noreturn]] void reference_count_overflow();

// Takes a strong reference from a weak one: succeeds only while the record is
// alive (strong count above 0), so a record being freed is never revived.
inline bool try_add_strong(std::atomic<std::uint32_t>& strong) noexcept {
  std::uint32_t count = strong.load(std::memory_order_relaxed);
  while (count != 0) {
    if (strong.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// Out-of-line ends of the counts: strong reaching 0 drops the content (and
// the strong handles' shared weak reference), weak reaching 0 frees memory.
void token_set_last_strong_released(TokenSetRecord* record) noexcept;
void token_set_last_weak_released(TokenSetRecord* record) noexcept;

// Reference counting. Increments are relaxed (a handle can only be copied
// from a live handle). Decrements are acquire-release, so the thread that
// takes a count to zero sees every other holder's accesses before it tears
// down; on x86 this is the same locked instruction as a release decrement
// plus fence, and unlike a standalone fence ThreadSanitizer understands it.
inline void token_set_add_strong(TokenSetRecord* record) {
  if (record->strong.fetch_add(1, std::memory_order_relaxed) >= kMaxReferenceCount) [[unlikely]] {
    reference_count_overflow();
  }
}
inline void token_set_release_strong(TokenSetRecord* record) noexcept {
  if (record->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) [[unlikely]] {
    token_set_last_strong_released(record);
  }
}
inline void token_set_add_weak(TokenSetRecord* record) {
  if (record->weak.fetch_add(1, std::memory_order_relaxed) >= kMaxReferenceCount) [[unlikely]] {
    reference_count_overflow();
  }
}
inline void token_set_release_weak(TokenSetRecord* record) noexcept {
  if (record->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) [[unlikely]] {
    token_set_last_weak_released(record);
  }
}
// CAS loop: a new strong reference, or false once strong has reached 0.
bool token_set_try_upgrade(TokenSetRecord* record) noexcept;

}  // namespace detail

class WeakTokenSet;

// A handle on one shared, immutable token set record. Copying adds a
// reference, destruction releases it; sizeof is one pointer.
//
// A default-constructed handle is the shared empty token set. A moved-from
// handle is null and may only be assigned to or destroyed.
//
// Thread-safety: a handle is not synchronised (like std::shared_ptr, one
// handle per thread), but any number of handles on any threads may share a
// record.
class TokenSet {
 public:
  // The shared empty token set (count 0, no ranges).
  TokenSet() : TokenSet(empty()) {}
  TokenSet(const TokenSet& other) : record_(other.record_) {
    if (record_ != nullptr) detail::token_set_add_strong(record_);
  }
  TokenSet(TokenSet&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  TokenSet& operator=(const TokenSet& other) {
    TokenSet copy(other);
    swap(copy);
    return *this;
  }
  TokenSet& operator=(TokenSet&& other) noexcept {
    TokenSet moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~TokenSet() {
    if (record_ != nullptr) detail::token_set_release_strong(record_);
  }
  void swap(TokenSet& other) noexcept { std::swap(record_, other.record_); }

  // ---- Construction -------------------------------------------------------

  // The interned token set with the ranges of `set` (consumed). An empty
  // `set` gives the shared empty token set, which is never in the table.
  // Cost: one FxHash pass over the ranges, one locked lookup of one shard,
  // and on a hit one range comparison.
  static TokenSet intern(RangeSet&& set);
  // As intern, from ranges that already satisfy the RangeSet invariant.
  // Allocates only when the content is new. REQUIRES: normalized ranges.
  static TokenSet intern_ranges(std::span<const TokenRange> normalized);
  // The shared empty token set: created once, kept for the process.
  static TokenSet empty();
  // The sentinel set {u32::MAX} that FULL carries: interned, kept for the
  // process by FULL.
  static TokenSet sentinel();
  // A new record that is not entered in the interning table: for sets loaded
  // from saved weight pools, which keep their own identity. An empty `set`
  // gives the shared empty token set.
  static TokenSet new_uninterned(RangeSet&& set);

  // ---- Content ------------------------------------------------------------

  std::uint64_t count() const { return record_->count; }
  bool is_empty() const { return record_->num_ranges == 0; }
  std::size_t num_ranges() const { return record_->num_ranges; }
  // Ascending, disjoint, non-touching. Valid while this record lives (while
  // any strong handle on it exists).
  std::span<const TokenRange> ranges() const {
    return {record_->ranges(), record_->num_ranges};
  }
  // Binary search over the ranges.
  bool contains(std::uint32_t token) const;
  // A copy of the content as an owned, mutable range set.
  RangeSet to_range_set() const;

  // The address of the shared record: equal for two handles exactly when
  // they share the record. Stable while any strong or weak handle lives.
  std::uintptr_t identity() const { return reinterpret_cast<std::uintptr_t>(record_); }
  bool is_interned() const { return record_->is_interned != 0; }
  bool same_record(const TokenSet& other) const { return record_ == other.record_; }

  // Token-set equality: the same record, or the same count and the same
  // ranges (the count is compared first, so unequal sets usually differ
  // without reading the ranges).
  bool equals(const TokenSet& other) const;
  friend bool operator==(const TokenSet& a, const TokenSet& b) { return a.equals(b); }
  // Every token of this set is in `other` (the same record counts).
  bool is_subset_of(const TokenSet& other) const;
  // Some token is in both sets.
  bool intersects(const TokenSet& other) const;

  WeakTokenSet downgrade() const;

  // "{}", "{5-7, 9}".
  std::string debug_string() const;

  // ---- Raw access, for code that keeps records in its own tables ----------

  // Adopts one strong reference that the caller already owns.
  static TokenSet adopt(detail::TokenSetRecord* record) { return TokenSet(record); }
  const detail::TokenSetRecord* record() const { return record_; }

 private:
  explicit TokenSet(detail::TokenSetRecord* record) : record_(record) {}
  friend class WeakTokenSet;

  detail::TokenSetRecord* record_;
};
static_assert(sizeof(TokenSet) == sizeof(void*));

// A weak reference to a token set record: does not keep the content alive,
// but keeps the record's memory (and so its address) from being reused, so
// an entry keyed by identity() can never be answered for a different set.
// A default-constructed WeakTokenSet refers to nothing and never upgrades.
class WeakTokenSet {
 public:
  WeakTokenSet() = default;
  WeakTokenSet(const WeakTokenSet& other) : record_(other.record_) {
    if (record_ != nullptr) detail::token_set_add_weak(record_);
  }
  WeakTokenSet(WeakTokenSet&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  WeakTokenSet& operator=(const WeakTokenSet& other) {
    WeakTokenSet copy(other);
    std::swap(record_, copy.record_);
    return *this;
  }
  WeakTokenSet& operator=(WeakTokenSet&& other) noexcept {
    WeakTokenSet moved(std::move(other));
    std::swap(record_, moved.record_);
    return *this;
  }
  ~WeakTokenSet() {
    if (record_ != nullptr) detail::token_set_release_weak(record_);
  }

  // A new strong handle while the record is alive; none once its last strong
  // handle has gone (compare-and-swap loop on the strong count).
  std::optional<TokenSet> upgrade() const;
  // Whether the record was alive at the time of the call (racy unless the
  // caller holds a strong handle on it).
  bool is_alive() const {
    return record_ != nullptr && record_->strong.load(std::memory_order_acquire) != 0;
  }
  // Identity of the referenced record (0 for a default-constructed handle).
  std::uintptr_t identity() const { return reinterpret_cast<std::uintptr_t>(record_); }

 private:
  friend class TokenSet;
  explicit WeakTokenSet(detail::TokenSetRecord* record) : record_(record) {}

  detail::TokenSetRecord* record_ = nullptr;
};

// The interning key of a token set: FxHash from state 0 absorbing, for each
// range in ascending order, its first id and then its last id. The count is
// not absorbed. {5, 6, 7} keys to 0x07391fe7f84791d9.
std::uint64_t token_set_interning_key(std::span<const TokenRange> ranges);

}  // namespace quorvel::weight
