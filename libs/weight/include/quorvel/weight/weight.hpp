// Weights: the label of every transition and final state of the weighted
// automata. For each tokenizer-state class (TSID) a weight gives the set of
// vocabulary token ids that the path allows while the tokenizer is in a state
// of that class.
//
// A weight is a sorted list of entries [first TSID, last TSID] -> TokenSet,
// disjoint and ascending; no entry carries an empty token set, and two
// entries that touch (last + 1 == next first) never carry equal token sets,
// so equal weights have equal entry lists. Two weights are process-wide
// singletons:
//   FULL   one entry [u32::MAX, u32::MAX] -> {u32::MAX}: every token for
//          every TSID. TSID u32::MAX is never a real TSID, so no ordinary
//          weight has this shape.
//   EMPTY  no entries: no token for any TSID.
//
// Weights are hash-consed like token sets (token_set.hpp): Weight::intern
// returns the one live record with the given entries, so identity() equality
// implies content equality and callers compare identities first. The weight
// key absorbs token-set identities, not token ranges, so entries must hold
// interned token sets for equal content to meet in the table.
//
//   WeightMap map;
//   map.push_back(3, 4, TokenSet::intern(RangeSet::single(5, 7)));
//   Weight w = Weight::intern(std::move(map));     // [3-4 -> {5-7}]
//   TokenSet s = w.token_set_for_tsid(4);          // {5-7}
//
// Operations never change their inputs; weights that other files combine
// (union, intersection, difference) are built with WeightBuilder
// (weight_builder.hpp) and returned as new interned records, or as one of
// their inputs when the result equals it.
//
// Thread-safety: records are immutable and may be shared by any number of
// threads; reference counts are atomic. content_hash() uses a per-thread
// cache (weight_caches.hpp).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/weight/token_set.hpp"

namespace quorvel::weight {

// The TSID that no tokenizer-state class has; FULL's one entry sits on it.
inline constexpr std::uint32_t kSentinelTsid = std::numeric_limits<std::uint32_t>::max();

// One entry of a weight: TSIDs [first_tsid, last_tsid] (inclusive) all map to
// `tokens`. 16 bytes: entries are stored as a flat array after the record
// header and binary-searched on the mask path.
struct WeightEntry {
  std::uint32_t first_tsid;
  std::uint32_t last_tsid;
  TokenSet tokens;

  // Number of TSIDs covered, in 64-bit arithmetic.
  std::uint64_t tsid_count() const {
    return static_cast<std::uint64_t>(last_tsid) - first_tsid + 1;
  }
};
static_assert(sizeof(WeightEntry) == 16);

// An owned, mutable weight map: the value from which weights are interned.
// Invariant after every public member: entries ascending and disjoint, none
// with an empty token set, touching entries with equal token sets merged,
// and len() the number of TSIDs covered. Not thread-safe; a plain value.
class WeightMap {
 public:
  WeightMap() = default;

  // The map with the single entry [first, last] -> tokens (no entry when
  // `tokens` is empty). REQUIRES: first <= last.
  static WeightMap single(std::uint32_t first, std::uint32_t last, TokenSet tokens);

  // Gives TSIDs [first, last] the set `tokens`: the parts of existing
  // entries inside the range are replaced (an empty `tokens` just removes
  // them), and the new entry merges with neighbours that touch or overlap it
  // and carry an equal token set. REQUIRES: first <= last. Cost: O(n).
  void insert(std::uint32_t first, std::uint32_t last, TokenSet tokens);
  // Appends [first, last] -> tokens above every entry: the fast path for
  // producers that emit entries in ascending TSID order. Merges with the last
  // entry when it touches it with an equal token set; an empty `tokens` is
  // dropped. REQUIRES: first <= last, and first above the last entry's last
  // TSID (checked: a violation is fatal, it would break the invariant).
  void push_back(std::uint32_t first, std::uint32_t last, TokenSet tokens);

  void clear() {
    len_ = 0;
    entries_.clear();
  }
  void reserve(std::size_t num_entries) { entries_.reserve(num_entries); }

  // TSIDs covered: the sum of (last - first + 1) over the entries.
  std::uint64_t len() const { return len_; }
  bool is_empty() const { return entries_.empty(); }
  std::size_t num_entries() const { return entries_.size(); }
  // Valid until the next mutation of this map.
  std::span<const WeightEntry> entries() const { return entries_; }

  // Gives up the entry storage (the map is left empty).
  std::vector<WeightEntry> take_entries() && {
    len_ = 0;
    return std::move(entries_);
  }

 private:
  std::uint64_t len_ = 0;
  std::vector<WeightEntry> entries_;
};

namespace detail {

// The shared record behind a Weight; reference counting as for
// TokenSetRecord (token_set.hpp). Layout:
//   strong, weak   as TokenSetRecord
//   num_entries    length of the trailing entry array
//   is_interned    whether the record came through the interning table
//   len            TSIDs covered
//   entries        WeightEntry[num_entries], right after the header; they
//                  are destroyed (their token sets released) when strong
//                  reaches 0, the memory when weak does
struct WeightRecord {
  std::atomic<std::uint32_t> strong;
  std::atomic<std::uint32_t> weak;
  std::uint32_t num_entries;
  std::uint8_t is_interned;
  std::uint8_t padding[3];
  std::uint64_t len;

  const WeightEntry* entries() const { return reinterpret_cast<const WeightEntry*>(this + 1); }
  WeightEntry* entries() { return reinterpret_cast<WeightEntry*>(this + 1); }
};
static_assert(sizeof(WeightRecord) == 24);
static_assert(alignof(WeightRecord) >= alignof(WeightEntry));

void weight_last_strong_released(WeightRecord* record) noexcept;
void weight_last_weak_released(WeightRecord* record) noexcept;

inline void weight_add_strong(WeightRecord* record) {
  if (record->strong.fetch_add(1, std::memory_order_relaxed) >= kMaxReferenceCount) [[unlikely]] {
    reference_count_overflow();
  }
}
inline void weight_release_strong(WeightRecord* record) noexcept {
  if (record->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) [[unlikely]] {
    weight_last_strong_released(record);
  }
}
inline void weight_add_weak(WeightRecord* record) {
  if (record->weak.fetch_add(1, std::memory_order_relaxed) >= kMaxReferenceCount) [[unlikely]] {
    reference_count_overflow();
  }
}
inline void weight_release_weak(WeightRecord* record) noexcept {
  if (record->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) [[unlikely]] {
    weight_last_weak_released(record);
  }
}
bool weight_try_upgrade(WeightRecord* record) noexcept;

}  // namespace detail

class WeakWeight;
struct PreparedWeight;

// (TSID, token set) of a weight that is a single point (Weight::as_point).
struct WeightPoint {
  std::uint32_t tsid;
  TokenSet tokens;
};

// The TSID ranges of a weight (Weight::tsid_ranges): FULL is the marker
// `all_tsids` with no entries; any other weight lists its entries.
struct TsidRanges {
  bool all_tsids = false;
  std::vector<WeightEntry> entries;
};

// A handle on one shared, immutable weight record. Copying adds a reference,
// destruction releases it; sizeof is one pointer.
//
// A default-constructed handle is EMPTY. A moved-from handle is null and may
// only be assigned to or destroyed.
class Weight {
 public:
  // EMPTY.
  Weight() : Weight(empty()) {}
  Weight(const Weight& other) : record_(other.record_) {
    if (record_ != nullptr) detail::weight_add_strong(record_);
  }
  Weight(Weight&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  Weight& operator=(const Weight& other) {
    Weight copy(other);
    swap(copy);
    return *this;
  }
  Weight& operator=(Weight&& other) noexcept {
    Weight moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Weight() {
    if (record_ != nullptr) detail::weight_release_strong(record_);
  }
  void swap(Weight& other) noexcept { std::swap(record_, other.record_); }

  // ---- Construction -------------------------------------------------------

  // A new reference to FULL (built on first use through TokenSet::intern and
  // Weight::intern, so it is also in the table; kept for the process).
  static Weight full();
  // A new reference to EMPTY (never in the table; kept for the process).
  static Weight empty();
  // The interned weight with the entries of `map` (consumed). An empty map
  // gives EMPTY. The entries' token sets should be interned: the key uses
  // their identities, so an uninterned set equal to an interned one gives a
  // different record. `len` takes no part in matching. Cost: one FxHash pass
  // over the entries (no token ranges read), one locked lookup of one shard,
  // and on a hit one entry comparison that usually succeeds on identity.
  static Weight intern(WeightMap&& map);
  // The interned weight [first, last] -> the interned `tokens`; EMPTY when
  // `tokens` is empty. REQUIRES: first <= last.
  static Weight from_range(std::uint32_t first, std::uint32_t last, RangeSet&& tokens);
  // As above with a token set already in hand (interned or not).
  static Weight from_range(std::uint32_t first, std::uint32_t last, TokenSet tokens);
  // from_range(tsid, tsid, tokens).
  static Weight point(std::uint32_t tsid, RangeSet&& tokens);
  static Weight point(std::uint32_t tsid, TokenSet tokens);
  // A new record that is not entered in the interning table: for weights
  // loaded from saved weight pools. The FULL shape gives FULL and an empty
  // map gives EMPTY, so the singletons stay unique.
  static Weight new_uninterned(WeightMap&& map);

  // ---- Shape --------------------------------------------------------------

  // The FULL shape: one entry [u32::MAX, u32::MAX] whose token set is the
  // single range [u32::MAX, u32::MAX].
  bool is_full() const;
  // No entries.
  bool is_empty() const { return record_->num_entries == 0; }
  // TSIDs covered (1 for FULL).
  std::uint64_t len() const { return record_->len; }
  std::size_t num_entries() const { return record_->num_entries; }
  // Ascending, disjoint. Valid while this record lives.
  std::span<const WeightEntry> entries() const {
    return {record_->entries(), record_->num_entries};
  }
  // The address of the shared record; stable while any strong or weak handle
  // lives.
  std::uintptr_t identity() const { return reinterpret_cast<std::uintptr_t>(record_); }
  bool is_interned() const { return record_->is_interned != 0; }
  bool same_record(const Weight& other) const { return record_ == other.record_; }

  // ---- TSID lookups (mask hot path: no allocation) -------------------------

  // The token set for `tsid`: FULL gives {u32::MAX} for every TSID;
  // otherwise the covering entry's set, or the shared empty token set. Fatal
  // "full weight must retain its sentinel token set" for a FULL record
  // without entries (a broken invariant). Cost: binary search plus one
  // reference-count increment; hot loops over many TSIDs that only read the
  // set should use entry_for_tsid, which touches no count (the shared empty
  // set's count is one cache line that every thread would otherwise bump).
  TokenSet token_set_for_tsid(std::uint32_t tsid) const;
  // The covering entry (borrowed: valid while this record lives), or nullptr.
  // The entry with the greatest first TSID not above `tsid`, when its last
  // TSID is not below it. FULL is searched like any weight: only TSID
  // u32::MAX finds its entry.
  const WeightEntry* entry_for_tsid(std::uint32_t tsid) const;
  // An owned copy of the ranges for `tsid`: {u32::MAX} for FULL, the covering
  // entry's ranges, or an empty set.
  RangeSet token_ranges_for_tsid(std::uint32_t tsid) const;
  // One token set per input TSID, in input order, by one merged pass: FULL
  // gives {u32::MAX} everywhere; otherwise TSID u32::MAX gives the empty set
  // without moving the cursor, and the other TSIDs must come in ascending
  // order (a TSID below an earlier one can only receive the current entry's
  // set or the empty set).
  std::vector<TokenSet> token_sets_for_tsids(std::span<const std::uint32_t> tsids) const;
  // As above into `out` (cleared first), reusing its storage.
  void token_sets_for_tsids(std::span<const std::uint32_t> tsids,
                            std::vector<TokenSet>& out) const;

  // ---- Whole-weight views ---------------------------------------------------

  // (TSID, set) when the weight is one entry with first == last and that
  // TSID is not u32::MAX (so never for FULL); otherwise none.
  std::optional<WeightPoint> as_point() const;
  // The one entry when there is exactly one (FULL gives its sentinel entry).
  std::optional<WeightEntry> single_entry() const;
  // FULL: the all-TSIDs marker; otherwise a copy of the entries.
  TsidRanges tsid_ranges() const;
  // None for FULL; otherwise the TSIDs covered, touching ranges merged.
  std::optional<RangeSet> tsid_set() const;
  // None for FULL; otherwise the number of TSIDs covered (64-bit).
  std::optional<std::uint64_t> tsid_count() const;
  // This weight with a flat copy of its entries (FULL: its sentinel entry),
  // for callers that intersect against it many times.
  PreparedWeight entry_snapshot() const;

  // ---- Hashing and comparison ---------------------------------------------

  // Content hash, bit-exact across processes: FxHash from 0 absorbing, per
  // entry in order, first TSID, last TSID, 0, token count, number of ranges,
  // then each range's first and last id. FULL hashes to 0x517cc1b727220a95,
  // EMPTY to 0; `len` is not absorbed. Cached per thread by identity (the
  // `weight_hashes` part of ThreadWeightCaches).
  std::uint64_t content_hash() const;
  // The same value, computed without touching any cache.
  std::uint64_t content_hash_uncached() const;
  // Content equality: the same record; FULL only equals FULL; otherwise the
  // entry lists agree pairwise in last TSID, first TSID and token set
  // (TokenSet::equals). `len` is not compared.
  bool equals(const Weight& other) const;
  friend bool operator==(const Weight& a, const Weight& b) { return a.equals(b); }
  // Every (TSID, token) pair of this weight is a pair of `other`.
  // EMPTY is a subset of everything; everything is a subset of FULL; FULL is
  // a subset of nothing else.
  bool is_subset(const Weight& other) const;
  // No (TSID, token) pair is in both. An EMPTY operand gives true; the same
  // non-EMPTY record, or a FULL operand against a non-EMPTY one, false.
  bool is_disjoint(const Weight& other) const;

  WeakWeight downgrade() const;

  // "FULL", "EMPTY", or "[3-4 -> {5-7}, 9 -> {1}]".
  std::string debug_string() const;

  // ---- Raw access, for code that keeps records in its own tables ----------

  // Adopts one strong reference that the caller already owns.
  static Weight adopt(detail::WeightRecord* record) { return Weight(record); }
  const detail::WeightRecord* record() const { return record_; }

 private:
  explicit Weight(detail::WeightRecord* record) : record_(record) {}
  friend class WeakWeight;

  detail::WeightRecord* record_;
};
static_assert(sizeof(Weight) == sizeof(void*));

// A weak reference to a weight record; see WeakTokenSet for the contract:
// keeps the address from reuse, not the content alive.
class WeakWeight {
 public:
  WeakWeight() = default;
  WeakWeight(const WeakWeight& other) : record_(other.record_) {
    if (record_ != nullptr) detail::weight_add_weak(record_);
  }
  WeakWeight(WeakWeight&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  WeakWeight& operator=(const WeakWeight& other) {
    WeakWeight copy(other);
    std::swap(record_, copy.record_);
    return *this;
  }
  WeakWeight& operator=(WeakWeight&& other) noexcept {
    WeakWeight moved(std::move(other));
    std::swap(record_, moved.record_);
    return *this;
  }
  ~WeakWeight() {
    if (record_ != nullptr) detail::weight_release_weak(record_);
  }

  // A new strong handle while the record is alive, otherwise none.
  std::optional<Weight> upgrade() const;
  bool is_alive() const {
    return record_ != nullptr && record_->strong.load(std::memory_order_acquire) != 0;
  }
  std::uintptr_t identity() const { return reinterpret_cast<std::uintptr_t>(record_); }

 private:
  friend class Weight;
  explicit WeakWeight(detail::WeightRecord* record) : record_(record) {}

  detail::WeightRecord* record_ = nullptr;
};

// A weight with its entries laid out as a flat list, built once by
// Weight::entry_snapshot for a weight that is intersected many times. The
// entries hold their own token-set references.
struct PreparedWeight {
  Weight weight;
  std::vector<WeightEntry> entries;
};

// The interning key of a weight map: FxHash from state 0 absorbing, per
// entry in ascending order, the first TSID, the last TSID and the identity
// (address) of the token set.
std::uint64_t weight_interning_key(std::span<const WeightEntry> entries);

// Hash-table adapters that key by content (content_hash / equals), for
// tables whose keys are weights compared by value.
struct WeightContentHash {
  // The product's low bits depend only on the input's low bits, so the
  // well-mixed high bits are rotated down into the bucket index.
  std::size_t operator()(const Weight& w) const {
    return static_cast<std::size_t>(std::rotl(w.content_hash(), 26));
  }
};
struct WeightContentEq {
  bool operator()(const Weight& a, const Weight& b) const { return a.equals(b); }
};

}  // namespace quorvel::weight
