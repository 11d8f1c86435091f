// Weights: the weight map, the shared record, interning, the singletons and
// the queries, hashing and equality.
//
// The record keeps its entries as a flat array right behind the header, so a
// weight is one allocation and the TSID lookups of the mask path are a binary
// search over contiguous 16-byte entries. Interning keys a map by its TSID
// ranges and token-set identities, not token ranges: token sets are interned
// first, so equal maps of live sets have equal keys at the cost of one word
// per entry.
#include "quorvel/weight/weight.hpp"

#include <algorithm>
#include <new>

#include "interning_internal.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/weight_caches.hpp"

namespace quorvel::weight {

namespace {

constexpr std::string_view kFullLostSentinel = "full weight must retain its sentinel token set";

std::uint64_t tsid_span(std::uint32_t first, std::uint32_t last) {
  return static_cast<std::uint64_t>(last) - first + 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// WeightMap

WeightMap WeightMap::single(std::uint32_t first, std::uint32_t last, TokenSet tokens) {
  WeightMap map;
  map.push_back(first, last, std::move(tokens));
  return map;
}

void WeightMap::push_back(std::uint32_t first, std::uint32_t last, TokenSet tokens) {
  if (first > last) base::fatal("weight map range has first TSID above last TSID");
  if (tokens.is_empty()) return;
  if (!entries_.empty()) {
    WeightEntry& back = entries_.back();
    if (first <= back.last_tsid) base::fatal("weight map entries must be appended in ascending TSID order");
    if (back.last_tsid + 1 == first && back.tokens.equals(tokens)) {
      len_ += tsid_span(first, last);
      back.last_tsid = last;
      return;
    }
  }
  len_ += tsid_span(first, last);
  entries_.push_back(WeightEntry{first, last, std::move(tokens)});
}

void WeightMap::insert(std::uint32_t first, std::uint32_t last, TokenSet tokens) {
  if (first > last) base::fatal("weight map range has first TSID above last TSID");
  // Rebuild in one ascending pass: entries before the range, the clipped
  // left part of an overlapping entry, the new entry, the clipped right
  // part, the entries after. push_back merges touching equal sets.
  WeightMap out;
  out.reserve(entries_.size() + 2);
  bool placed = false;
  auto place = [&] {
    if (!placed) {
      out.push_back(first, last, tokens);
      placed = true;
    }
  };
  for (WeightEntry& e : entries_) {
    if (e.last_tsid < first) {
      out.push_back(e.first_tsid, e.last_tsid, std::move(e.tokens));
      continue;
    }
    if (e.first_tsid > last) {
      place();
      out.push_back(e.first_tsid, e.last_tsid, std::move(e.tokens));
      continue;
    }
    if (e.first_tsid < first) out.push_back(e.first_tsid, first - 1, e.tokens);
    place();
    if (e.last_tsid > last) out.push_back(last + 1, e.last_tsid, std::move(e.tokens));
  }
  place();
  *this = std::move(out);
}

// ---------------------------------------------------------------------------
// Records

namespace detail {

void weight_last_strong_released(WeightRecord* record) noexcept {
  WeightEntry* entries = record->entries();
  for (std::uint32_t i = 0; i < record->num_entries; ++i) entries[i].~WeightEntry();
  weight_release_weak(record);
}

void weight_last_weak_released(WeightRecord* record) noexcept {
  record->~WeightRecord();
  ::operator delete(static_cast<void*>(record));
}

bool weight_try_upgrade(WeightRecord* record) noexcept {
  return try_add_strong(record->strong);
}

}  // namespace detail

namespace {

// A new record holding one strong reference, taking the entries over.
detail::WeightRecord* new_record(std::vector<WeightEntry>&& entries, std::uint64_t len,
                                 bool interned) {
  if (entries.size() > std::numeric_limits<std::uint32_t>::max()) {
    base::fatal("weight has more than 2^32 - 1 entries");
  }
  void* memory = ::operator new(sizeof(detail::WeightRecord) + entries.size() * sizeof(WeightEntry));
  auto* record = new (memory) detail::WeightRecord();
  record->strong.store(1, std::memory_order_relaxed);
  record->weak.store(1, std::memory_order_relaxed);
  record->num_entries = static_cast<std::uint32_t>(entries.size());
  record->is_interned = interned ? 1 : 0;
  record->len = len;
  WeightEntry* out = record->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) new (&out[i]) WeightEntry(std::move(entries[i]));
  return record;
}

bool is_full_shape(std::span<const WeightEntry> entries) {
  if (entries.size() != 1) return false;
  const WeightEntry& e = entries[0];
  if (e.first_tsid != kSentinelTsid || e.last_tsid != kSentinelTsid) return false;
  const std::span<const TokenRange> ranges = e.tokens.ranges();
  return ranges.size() == 1 && ranges[0].first == kSentinelToken && ranges[0].last == kSentinelToken;
}

bool same_entries(std::span<const WeightEntry> a, std::span<const WeightEntry> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first_tsid != b[i].first_tsid || a[i].last_tsid != b[i].last_tsid) return false;
    if (!a[i].tokens.equals(b[i].tokens)) return false;
  }
  return true;
}

// The sentinel set of a weight that is_full accepts.
const TokenSet& full_sentinel(const Weight& full) {
  if (full.num_entries() == 0) [[unlikely]] base::fatal(kFullLostSentinel);
  return full.entries()[0].tokens;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

std::uint64_t weight_interning_key(std::span<const WeightEntry> entries) {
  base::FxHasher h;
  for (const WeightEntry& e : entries) {
    h.add(e.first_tsid);
    h.add(e.last_tsid);
    h.add(e.tokens.identity());
  }
  return h.finish();
}

Weight Weight::full() {
  // Built through the tables, so interning the FULL shape finds this record;
  // the static keeps it (and with it the sentinel set) for the process.
  static const Weight* const full =
      new Weight(intern(WeightMap::single(kSentinelTsid, kSentinelTsid, TokenSet::sentinel())));
  return *full;
}

Weight Weight::empty() {
  static detail::WeightRecord* const record = new_record({}, 0, false);
  detail::weight_add_strong(record);
  return Weight(record);
}

Weight Weight::intern(WeightMap&& map) {
  WeightMap owned = std::move(map);
  if (owned.is_empty()) return empty();
  const std::uint64_t key = weight_interning_key(owned.entries());
  bool inserted = false;
  Weight result = internal::weight_table().find_or_insert(
      key, [&](const Weight& candidate) { return same_entries(candidate.entries(), owned.entries()); },
      [&] {
        const std::uint64_t len = owned.len();
        return Weight(new_record(std::move(owned).take_entries(), len, true));
      },
      &inserted);
  if (inserted) internal::after_weight_insertion();
  return result;
}

Weight Weight::from_range(std::uint32_t first, std::uint32_t last, RangeSet&& tokens) {
  RangeSet owned = std::move(tokens);
  if (owned.is_empty()) return empty();
  return from_range(first, last, TokenSet::intern(std::move(owned)));
}

Weight Weight::from_range(std::uint32_t first, std::uint32_t last, TokenSet tokens) {
  if (tokens.is_empty()) return empty();
  return intern(WeightMap::single(first, last, std::move(tokens)));
}

Weight Weight::point(std::uint32_t tsid, RangeSet&& tokens) {
  return from_range(tsid, tsid, std::move(tokens));
}

Weight Weight::point(std::uint32_t tsid, TokenSet tokens) {
  return from_range(tsid, tsid, std::move(tokens));
}

Weight Weight::new_uninterned(WeightMap&& map) {
  WeightMap owned = std::move(map);
  if (owned.is_empty()) return empty();
  if (is_full_shape(owned.entries())) return full();
  const std::uint64_t len = owned.len();
  return Weight(new_record(std::move(owned).take_entries(), len, false));
}

// ---------------------------------------------------------------------------
// Shape and lookups

bool Weight::is_full() const { return is_full_shape(entries()); }

const WeightEntry* Weight::entry_for_tsid(std::uint32_t tsid) const {
  const WeightEntry* begin = record_->entries();
  const WeightEntry* end = begin + record_->num_entries;
  // The first entry whose first TSID is above `tsid`; the one before it is
  // the only candidate.
  const WeightEntry* it = std::upper_bound(
      begin, end, tsid, [](std::uint32_t t, const WeightEntry& e) { return t < e.first_tsid; });
  if (it == begin) return nullptr;
  --it;
  return it->last_tsid >= tsid ? it : nullptr;
}

TokenSet Weight::token_set_for_tsid(std::uint32_t tsid) const {
  if (is_full()) return full_sentinel(*this);
  const WeightEntry* e = entry_for_tsid(tsid);
  return e != nullptr ? e->tokens : TokenSet::empty();
}

RangeSet Weight::token_ranges_for_tsid(std::uint32_t tsid) const {
  if (is_full()) return RangeSet::single(kSentinelToken, kSentinelToken);
  const WeightEntry* e = entry_for_tsid(tsid);
  return e != nullptr ? e->tokens.to_range_set() : RangeSet();
}

std::vector<TokenSet> Weight::token_sets_for_tsids(std::span<const std::uint32_t> tsids) const {
  std::vector<TokenSet> out;
  token_sets_for_tsids(tsids, out);
  return out;
}

void Weight::token_sets_for_tsids(std::span<const std::uint32_t> tsids,
                                  std::vector<TokenSet>& out) const {
  out.clear();
  out.reserve(tsids.size());
  if (is_full()) {
    const TokenSet& sentinel = full_sentinel(*this);
    for (std::size_t i = 0; i < tsids.size(); ++i) out.push_back(sentinel);
    return;
  }
  const std::span<const WeightEntry> es = entries();
  const TokenSet empty_set = TokenSet::empty();
  // A forward-only cursor: one merged pass for ascending TSIDs.
  std::size_t cursor = 0;
  for (std::uint32_t t : tsids) {
    if (t == kSentinelTsid) {
      out.push_back(empty_set);
      continue;
    }
    while (cursor < es.size() && es[cursor].last_tsid < t) ++cursor;
    if (cursor == es.size() || t < es[cursor].first_tsid) {
      out.push_back(empty_set);
    } else {
      out.push_back(es[cursor].tokens);
    }
  }
}

std::optional<WeightPoint> Weight::as_point() const {
  if (record_->num_entries != 1) return std::nullopt;
  const WeightEntry& e = record_->entries()[0];
  if (e.first_tsid != e.last_tsid || e.first_tsid == kSentinelTsid) return std::nullopt;
  return WeightPoint{e.first_tsid, e.tokens};
}

std::optional<WeightEntry> Weight::single_entry() const {
  if (record_->num_entries != 1) return std::nullopt;
  return record_->entries()[0];
}

TsidRanges Weight::tsid_ranges() const {
  TsidRanges out;
  if (is_full()) {
    out.all_tsids = true;
    return out;
  }
  const std::span<const WeightEntry> es = entries();
  out.entries.assign(es.begin(), es.end());
  return out;
}

std::optional<RangeSet> Weight::tsid_set() const {
  if (is_full()) return std::nullopt;
  RangeSet set;
  set.reserve(num_entries());
  for (const WeightEntry& e : entries()) set.push_back(e.first_tsid, e.last_tsid);
  return set;
}

std::optional<std::uint64_t> Weight::tsid_count() const {
  if (is_full()) return std::nullopt;
  std::uint64_t count = 0;
  for (const WeightEntry& e : entries()) count += e.tsid_count();
  return count;
}

PreparedWeight Weight::entry_snapshot() const {
  const std::span<const WeightEntry> es = entries();
  return PreparedWeight{*this, std::vector<WeightEntry>(es.begin(), es.end())};
}

// ---------------------------------------------------------------------------
// Hashing and comparison

std::uint64_t Weight::content_hash() const { return ThreadWeightCaches::content_hash(*this); }

std::uint64_t Weight::content_hash_uncached() const {
  if (is_full()) return base::kFxSeed;
  base::FxHasher h;
  for (const WeightEntry& e : entries()) {
    h.add(e.first_tsid);
    h.add(e.last_tsid);
    h.add(0);
    h.add(e.tokens.count());
    h.add(e.tokens.num_ranges());
    for (const TokenRange& r : e.tokens.ranges()) {
      h.add(r.first);
      h.add(r.last);
    }
  }
  return h.finish();
}

bool Weight::equals(const Weight& other) const {
  if (record_ == other.record_) return true;
  const bool a_full = is_full();
  const bool b_full = other.is_full();
  if (a_full || b_full) return a_full && b_full;
  return same_entries(entries(), other.entries());
}

bool Weight::is_subset(const Weight& other) const {
  if (is_empty()) return true;
  if (other.is_full()) return true;
  if (other.is_empty()) return false;
  if (is_full()) return false;
  if (record_ == other.record_) return true;
  const std::span<const WeightEntry> a = entries();
  const std::span<const WeightEntry> b = other.entries();
  std::size_t j = 0;
  for (const WeightEntry& ea : a) {
    std::uint32_t at = ea.first_tsid;  // the first TSID of ea not yet covered
    while (true) {
      while (j < b.size() && b[j].last_tsid < at) ++j;
      if (j == b.size() || b[j].first_tsid > at) return false;  // TSID `at` uncovered
      if (!ea.tokens.is_subset_of(b[j].tokens)) return false;
      if (b[j].last_tsid >= ea.last_tsid) break;
      at = b[j].last_tsid + 1;  // no overflow: b[j].last_tsid < ea.last_tsid
    }
  }
  return true;
}

bool Weight::is_disjoint(const Weight& other) const {
  if (is_empty() || other.is_empty()) return true;
  if (record_ == other.record_) return false;
  if (is_full() || other.is_full()) return false;
  const std::span<const WeightEntry> a = entries();
  const std::span<const WeightEntry> b = other.entries();
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].last_tsid < b[j].first_tsid) {
      ++i;
    } else if (b[j].last_tsid < a[i].first_tsid) {
      ++j;
    } else {
      if (a[i].tokens.intersects(b[j].tokens)) return false;
      // Step past whichever range ends first; the other may meet more.
      if (a[i].last_tsid < b[j].last_tsid) {
        ++i;
      } else {
        ++j;
      }
    }
  }
  return true;
}

WeakWeight Weight::downgrade() const {
  detail::weight_add_weak(record_);
  return WeakWeight(record_);
}

std::string Weight::debug_string() const {
  if (is_full()) return "FULL";
  if (is_empty()) return "EMPTY";
  std::string out = "[";
  bool first = true;
  for (const WeightEntry& e : entries()) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(e.first_tsid);
    if (e.last_tsid != e.first_tsid) {
      out += '-';
      out += std::to_string(e.last_tsid);
    }
    out += " -> ";
    out += e.tokens.debug_string();
  }
  out += ']';
  return out;
}

std::optional<Weight> WeakWeight::upgrade() const {
  if (record_ == nullptr || !detail::weight_try_upgrade(record_)) return std::nullopt;
  return Weight::adopt(record_);
}

}  // namespace quorvel::weight
