// Token sets: range sets, the shared record, interning and the set tests.
//
// A record is allocated once with its ranges right behind the header, so a
// set costs one allocation and a lookup walks one contiguous array. The
// content lives while strong > 0; the memory while weak > 0, where all strong
// handles together hold one weak reference (the scheme of Rust's Arc). That
// is what lets memo tables key entries by address: the weak reference in the
// entry keeps the address from being handed to another record.
#include "quorvel/weight/token_set.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "interning_internal.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"

namespace quorvel::weight {

// ---------------------------------------------------------------------------
// RangeSet

namespace {

// True when `ranges` are ascending, disjoint and non-touching.
bool is_normalized(std::span<const TokenRange> ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    if (i > 0 && static_cast<std::uint64_t>(ranges[i - 1].last) + 1 >= ranges[i].first) return false;
  }
  return true;
}

std::uint64_t count_of(std::span<const TokenRange> ranges) {
  std::uint64_t count = 0;
  for (const TokenRange& r : ranges) count += r.size();
  return count;
}

void append_range_text(std::string& out, const TokenRange& r) {
  out += std::to_string(r.first);
  if (r.last != r.first) {
    out += '-';
    out += std::to_string(r.last);
  }
}

std::string ranges_text(std::span<const TokenRange> ranges) {
  std::string out = "{";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += ", ";
    append_range_text(out, ranges[i]);
  }
  out += '}';
  return out;
}

}  // namespace

RangeSet RangeSet::single(std::uint32_t first, std::uint32_t last) {
  QUORVEL_CHECK(first <= last);
  RangeSet set;
  set.ranges_.push_back({first, last});
  set.count_ = set.ranges_.back().size();
  return set;
}

RangeSet RangeSet::from_ranges(std::span<const TokenRange> ranges) {
  std::vector<TokenRange> sorted;
  sorted.reserve(ranges.size());
  for (const TokenRange& r : ranges) {
    if (r.first <= r.last) sorted.push_back(r);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const TokenRange& a, const TokenRange& b) { return a.first < b.first; });
  RangeSet set;
  set.reserve(sorted.size());
  for (const TokenRange& r : sorted) set.push_back(r.first, r.last);
  return set;
}

RangeSet RangeSet::from_normalized(std::vector<TokenRange> ranges) {
#ifndef NDEBUG
  QUORVEL_CHECK(is_normalized(ranges));
#endif
  RangeSet set;
  set.count_ = count_of(ranges);
  set.ranges_ = std::move(ranges);
  return set;
}

void RangeSet::push_back(std::uint32_t first, std::uint32_t last) {
  QUORVEL_CHECK(first <= last);
  if (!ranges_.empty()) {
    TokenRange& back = ranges_.back();
    QUORVEL_CHECK(first >= back.first);
    // Overlapping or touching the last range: extend it.
    if (static_cast<std::uint64_t>(back.last) + 1 >= first) {
      if (last > back.last) {
        count_ += static_cast<std::uint64_t>(last) - back.last;
        back.last = last;
      }
      return;
    }
  }
  ranges_.push_back({first, last});
  count_ += ranges_.back().size();
}

void RangeSet::insert(std::uint32_t first, std::uint32_t last) {
  QUORVEL_CHECK(first <= last);
  // The first range that could absorb [first, last]: the first one whose
  // last id reaches first - 1 (touching counts).
  auto lo = std::lower_bound(ranges_.begin(), ranges_.end(), first,
                             [](const TokenRange& r, std::uint32_t f) {
                               return static_cast<std::uint64_t>(r.last) + 1 < f;
                             });
  // One past the last range that starts at or before last + 1.
  auto hi = lo;
  while (hi != ranges_.end() && static_cast<std::uint64_t>(hi->first) <= static_cast<std::uint64_t>(last) + 1) ++hi;
  if (lo == hi) {
    ranges_.insert(lo, TokenRange{first, last});
    count_ += static_cast<std::uint64_t>(last) - first + 1;
    return;
  }
  TokenRange merged{std::min(first, lo->first), std::max(last, (hi - 1)->last)};
  for (auto it = lo; it != hi; ++it) count_ -= it->size();
  count_ += merged.size();
  *lo = merged;
  ranges_.erase(lo + 1, hi);
}

void RangeSet::merge(std::span<const TokenRange> ranges) {
  if (ranges.empty()) return;
  if (ranges_.empty() && is_normalized(ranges)) {
    ranges_.assign(ranges.begin(), ranges.end());
    count_ = count_of(ranges_);
    return;
  }
  // One sorted merge of both lists, then a coalescing pass.
  std::vector<TokenRange> all;
  all.reserve(ranges_.size() + ranges.size());
  all.insert(all.end(), ranges_.begin(), ranges_.end());
  for (const TokenRange& r : ranges) {
    if (r.first <= r.last) all.push_back(r);
  }
  std::sort(all.begin(), all.end(),
            [](const TokenRange& a, const TokenRange& b) { return a.first < b.first; });
  clear();
  for (const TokenRange& r : all) push_back(r.first, r.last);
}

bool RangeSet::contains(std::uint32_t id) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), id,
                             [](std::uint32_t v, const TokenRange& r) { return v < r.first; });
  return it != ranges_.begin() && (it - 1)->last >= id;
}

std::string RangeSet::debug_string() const { return ranges_text(ranges_); }

// ---------------------------------------------------------------------------
// Records

namespace detail {

void reference_count_overflow() { base::fatal("reference count overflow"); }

void token_set_last_strong_released(TokenSetRecord* record) noexcept {
  // The ranges are trivially destructible: nothing to tear down but the
  // strong handles' shared weak reference.
  token_set_release_weak(record);
}

void token_set_last_weak_released(TokenSetRecord* record) noexcept {
  record->~TokenSetRecord();
  ::operator delete(static_cast<void*>(record));
}

bool token_set_try_upgrade(TokenSetRecord* record) noexcept {
  return try_add_strong(record->strong);
}

}  // namespace detail

namespace {

// A new record holding one strong reference (and the shared weak one).
detail::TokenSetRecord* new_record(std::span<const TokenRange> ranges, std::uint64_t count,
                                   bool interned) {
  if (ranges.size() > std::numeric_limits<std::uint32_t>::max()) {
    base::fatal("token set has more than 2^32 - 1 ranges");
  }
  void* memory = ::operator new(sizeof(detail::TokenSetRecord) + ranges.size() * sizeof(TokenRange));
  auto* record = new (memory) detail::TokenSetRecord();
  record->strong.store(1, std::memory_order_relaxed);
  record->weak.store(1, std::memory_order_relaxed);
  record->num_ranges = static_cast<std::uint32_t>(ranges.size());
  record->is_interned = interned ? 1 : 0;
  record->count = count;
  if (!ranges.empty()) std::memcpy(record->ranges(), ranges.data(), ranges.size_bytes());
  return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// TokenSet

std::uint64_t token_set_interning_key(std::span<const TokenRange> ranges) {
  base::FxHasher h;
  for (const TokenRange& r : ranges) {
    h.add(r.first);
    h.add(r.last);
  }
  return h.finish();
}

TokenSet TokenSet::empty() {
  // Never in the table and never freed: the static holds its reference.
  static detail::TokenSetRecord* const record = new_record({}, 0, false);
  detail::token_set_add_strong(record);
  return TokenSet(record);
}

TokenSet TokenSet::sentinel() {
  static constexpr TokenRange kSentinelRange[] = {{kSentinelToken, kSentinelToken}};
  // Kept for the process, so FULL's entry can never lose its set.
  static const TokenSet* const sentinel = new TokenSet(intern_ranges(kSentinelRange));
  return *sentinel;
}

TokenSet TokenSet::intern(RangeSet&& set) {
  RangeSet owned = std::move(set);
  return intern_ranges(owned.ranges());
}

TokenSet TokenSet::intern_ranges(std::span<const TokenRange> normalized) {
  if (normalized.empty()) return empty();
#ifndef NDEBUG
  QUORVEL_CHECK(is_normalized(normalized));
#endif
  const std::uint64_t key = token_set_interning_key(normalized);
  const std::uint64_t count = count_of(normalized);
  bool inserted = false;
  TokenSet result = internal::token_set_table().find_or_insert(
      key,
      [&](const TokenSet& candidate) {
        if (candidate.count() != count || candidate.num_ranges() != normalized.size()) return false;
        return std::memcmp(candidate.ranges().data(), normalized.data(), normalized.size_bytes()) == 0;
      },
      [&] { return TokenSet(new_record(normalized, count, true)); }, &inserted);
  if (inserted) internal::after_token_set_insertion();
  return result;
}

TokenSet TokenSet::new_uninterned(RangeSet&& set) {
  RangeSet owned = std::move(set);
  if (owned.is_empty()) return empty();
  return TokenSet(new_record(owned.ranges(), owned.count(), false));
}

bool TokenSet::contains(std::uint32_t token) const {
  const std::span<const TokenRange> rs = ranges();
  auto it = std::upper_bound(rs.begin(), rs.end(), token,
                             [](std::uint32_t v, const TokenRange& r) { return v < r.first; });
  return it != rs.begin() && (it - 1)->last >= token;
}

RangeSet TokenSet::to_range_set() const {
  const std::span<const TokenRange> rs = ranges();
  return RangeSet::from_normalized(std::vector<TokenRange>(rs.begin(), rs.end()));
}

bool TokenSet::equals(const TokenSet& other) const {
  if (record_ == other.record_) return true;
  if (record_->count != other.record_->count) return false;
  if (record_->num_ranges != other.record_->num_ranges) return false;
  return std::memcmp(record_->ranges(), other.record_->ranges(),
                     record_->num_ranges * sizeof(TokenRange)) == 0;
}

bool TokenSet::is_subset_of(const TokenSet& other) const {
  if (record_ == other.record_) return true;
  if (record_->count > other.record_->count) return false;
  const std::span<const TokenRange> a = ranges();
  const std::span<const TokenRange> b = other.ranges();
  // Ranges of a set never touch, so each range of `a` must lie inside one
  // range of `b`.
  std::size_t j = 0;
  for (const TokenRange& r : a) {
    while (j < b.size() && b[j].last < r.first) ++j;
    if (j == b.size() || b[j].first > r.first || b[j].last < r.last) return false;
  }
  return true;
}

bool TokenSet::intersects(const TokenSet& other) const {
  const std::span<const TokenRange> a = ranges();
  const std::span<const TokenRange> b = other.ranges();
  if (a.empty() || b.empty()) return false;
  if (record_ == other.record_) return true;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].last < b[j].first) {
      ++i;
    } else if (b[j].last < a[i].first) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}

WeakTokenSet TokenSet::downgrade() const {
  detail::token_set_add_weak(record_);
  return WeakTokenSet(record_);
}

std::string TokenSet::debug_string() const { return ranges_text(ranges()); }

std::optional<TokenSet> WeakTokenSet::upgrade() const {
  if (record_ == nullptr || !detail::token_set_try_upgrade(record_)) return std::nullopt;
  return TokenSet::adopt(record_);
}

}  // namespace quorvel::weight
