// TSID rewrites: replace, remap and overlay-then-intersect.
//
// Each fast path is one merged walk over the weight's entries and the
// caller's list, pushing ranges into a WeightBuilder in ascending TSID
// order; the builder merges touching ranges with equal sets, so a patch that
// changes nothing folds back into the original entry and interning returns
// the original record.
//
// The builder refuses ranges out of order (a fatal error), so each function
// first checks that its list allows the walk and otherwise applies the items
// one at a time to a WeightMap (WeightMap::insert replaces whatever the range
// covered). That path is O(items x entries), which is acceptable for what is
// a caller's mistake or an unusual order, and it keeps the documented
// meaning with later items winning where items overlap.
#include "quorvel/weight/tsid_rewrite.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "quorvel/weight/weight_builder.hpp"
#include "quorvel/weight/weight_intersection.hpp"

namespace quorvel::weight {

namespace {

// The first entry whose last TSID is not below `tsid`.
std::size_t first_ending_at_or_after(std::span<const WeightEntry> es, std::uint32_t tsid) {
  auto it = std::partition_point(es.begin(), es.end(),
                                 [tsid](const WeightEntry& e) { return e.last_tsid < tsid; });
  return static_cast<std::size_t>(it - es.begin());
}

WeightMap map_of(const Weight& w) {
  WeightMap map;
  map.reserve(w.num_entries());
  for (const WeightEntry& e : w.entries()) map.push_back(e.first_tsid, e.last_tsid, e.tokens);
  return map;
}

// ---------------------------------------------------------------------------
// replace_tsid_token_sets

bool strictly_ascending(std::span<const TsidTokenSet> edits) {
  for (std::size_t i = 1; i < edits.size(); ++i) {
    if (edits[i].tsid <= edits[i - 1].tsid) return false;
  }
  return true;
}

void push_point(WeightBuilder& builder, const TsidTokenSet& edit) {
  if (!edit.tokens.is_empty()) builder.push_range(edit.tsid, edit.tsid, edit.tokens);
}

// ---------------------------------------------------------------------------
// remap_tsid_ranges

// Whether the usable items' targets ascend without overlapping.
bool targets_ascending(std::span<const TsidRangeRemap> remaps) {
  std::uint64_t next_free = 0;
  for (const TsidRangeRemap& r : remaps) {
    if (r.first_tsid > r.last_tsid) continue;
    if (r.first_tsid < next_free) return false;
    next_free = std::uint64_t{r.last_tsid} + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------
// overlay_intersect

// The overlaid ranges: 16 in place cover the usual few patched ranges around
// a few entries of w without a heap allocation.
class OverlayRanges {
 public:
  // Appends [first, last] -> tokens above every range held; an empty set is
  // not added, and a range that continues the last one with an equal set
  // extends it. REQUIRES: first <= last, above the last range.
  void append(std::uint32_t first, std::uint32_t last, const TokenSet& tokens) {
    if (tokens.is_empty()) return;
    if (!ranges_.empty()) {
      WeightEntry& back = ranges_.back();
      if (std::uint64_t{back.last_tsid} + 1 == first &&
          (back.tokens.same_record(tokens) || back.tokens.equals(tokens))) {
        back.last_tsid = last;
        return;
      }
    }
    ranges_.push_back(WeightEntry{first, last, tokens});
  }
  std::span<const WeightEntry> ranges() const { return ranges_; }

 private:
  absl::InlinedVector<WeightEntry, 16> ranges_;
};

// Whether the usable items (first <= last) ascend without overlapping.
bool overlay_ascending(std::span<const WeightEntry> overlay) {
  std::uint64_t next_free = 0;
  for (const WeightEntry& r : overlay) {
    if (r.first_tsid > r.last_tsid) continue;
    if (r.first_tsid < next_free) return false;
    next_free = std::uint64_t{r.last_tsid} + 1;
  }
  return true;
}

// w's entries with the listed ranges written over them, by one merged walk.
// REQUIRES: overlay_ascending(overlay).
void build_overlay(const Weight& w, std::span<const WeightEntry> overlay, OverlayRanges& out) {
  const std::span<const WeightEntry> es = w.entries();
  std::size_t i = 0;
  // TSIDs below `cur` have been emitted or overwritten.
  std::uint64_t cur = 0;
  // Emits the parts of w's entries in [cur, limit).
  auto emit_w_below = [&](std::uint64_t limit) {
    while (i < es.size()) {
      const WeightEntry& e = es[i];
      const std::uint64_t lo = std::max<std::uint64_t>(cur, e.first_tsid);
      if (lo >= limit) return;
      const std::uint64_t hi = std::min<std::uint64_t>(e.last_tsid, limit - 1);
      out.append(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi), e.tokens);
      if (e.last_tsid >= limit) {
        cur = limit;
        return;
      }
      ++i;
    }
  };
  for (const WeightEntry& r : overlay) {
    if (r.first_tsid > r.last_tsid) continue;
    emit_w_below(r.first_tsid);
    out.append(r.first_tsid, r.last_tsid, r.tokens);
    cur = std::max<std::uint64_t>(cur, std::uint64_t{r.last_tsid} + 1);
    while (i < es.size() && es[i].last_tsid <= r.last_tsid) ++i;
  }
  emit_w_below(std::uint64_t{1} << 32);
}

// Per-call memo of token-set intersections: eight (A, B, result) triples,
// searched linearly by identity and replaced round-robin once full. An
// overlay mixes a few sets, so eight covers the repeats that matter.
class TripleMemo {
 public:
  const std::optional<TokenSet>& intersection(const TokenSet& a, const TokenSet& b) {
    for (std::size_t k = 0; k < size_; ++k) {
      if (slots_[k].a == a.identity() && slots_[k].b == b.identity()) return slots_[k].result;
    }
    Slot& slot = slots_[next_];
    slot = Slot{a.identity(), b.identity(), token_set_intersection(a, b)};
    next_ = (next_ + 1) % kSlots;
    size_ = std::min(size_ + 1, kSlots);
    return slot.result;
  }

 private:
  static constexpr std::size_t kSlots = 8;
  struct Slot {
    std::uintptr_t a = 0;
    std::uintptr_t b = 0;
    std::optional<TokenSet> result;
  };
  Slot slots_[kSlots];
  std::size_t size_ = 0;
  std::size_t next_ = 0;
};

Weight intersect_ranges_with(std::span<const WeightEntry> xs, const Weight& m) {
  const std::span<const WeightEntry> ys = m.entries();
  WeightBuilder builder;
  TripleMemo memo;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < xs.size() && j < ys.size()) {
    const WeightEntry& x = xs[i];
    const WeightEntry& y = ys[j];
    if (x.last_tsid >= y.first_tsid && y.last_tsid >= x.first_tsid) {
      const std::optional<TokenSet>& tokens = memo.intersection(x.tokens, y.tokens);
      if (tokens.has_value() && !tokens->is_empty()) {
        builder.push_range(std::max(x.first_tsid, y.first_tsid), std::min(x.last_tsid, y.last_tsid),
                           *tokens);
      }
    }
    if (x.last_tsid <= y.last_tsid) {
      ++i;
    } else {
      ++j;
    }
  }
  return std::move(builder).finish();
}

}  // namespace

Weight replace_tsid_token_sets(const Weight& w, std::span<const TsidTokenSet> edits) {
  if (edits.empty() || w.is_full()) return w;
  if (!strictly_ascending(edits)) {
    WeightMap map = map_of(w);
    for (const TsidTokenSet& edit : edits) map.insert(edit.tsid, edit.tsid, edit.tokens);
    return Weight::intern(std::move(map));
  }
  WeightBuilder builder;
  std::size_t k = 0;
  for (const WeightEntry& e : w.entries()) {
    while (k < edits.size() && edits[k].tsid < e.first_tsid) push_point(builder, edits[k++]);
    // The first TSID of e not yet emitted.
    std::uint64_t pos = e.first_tsid;
    for (; k < edits.size() && edits[k].tsid <= e.last_tsid; ++k) {
      const std::uint32_t t = edits[k].tsid;
      if (t > pos) builder.push_range(static_cast<std::uint32_t>(pos), t - 1, e.tokens);
      push_point(builder, edits[k]);
      pos = std::uint64_t{t} + 1;
    }
    if (pos <= e.last_tsid) {
      builder.push_range(static_cast<std::uint32_t>(pos), e.last_tsid, e.tokens);
    }
  }
  while (k < edits.size()) push_point(builder, edits[k++]);
  return std::move(builder).finish();
}

Weight remap_tsid_ranges(const Weight& w, std::span<const TsidRangeRemap> remaps) {
  const std::span<const WeightEntry> es = w.entries();
  if (!targets_ascending(remaps)) {
    WeightMap map;
    for (const TsidRangeRemap& r : remaps) {
      if (r.first_tsid > r.last_tsid) continue;
      if (const WeightEntry* e = w.entry_for_tsid(r.source_tsid)) {
        map.insert(r.first_tsid, r.last_tsid, e->tokens);
      }
    }
    return Weight::intern(std::move(map));
  }
  WeightBuilder builder;
  std::size_t cursor = 0;
  std::uint32_t previous_source = 0;
  for (const TsidRangeRemap& r : remaps) {
    if (r.first_tsid > r.last_tsid) continue;
    if (r.source_tsid < previous_source) {
      // Sources out of order: find the place again instead of missing it.
      cursor = first_ending_at_or_after(es, r.source_tsid);
    } else {
      while (cursor < es.size() && es[cursor].last_tsid < r.source_tsid) ++cursor;
    }
    previous_source = r.source_tsid;
    if (cursor < es.size() && es[cursor].first_tsid <= r.source_tsid) {
      builder.push_range(r.first_tsid, r.last_tsid, es[cursor].tokens);
    }
  }
  return std::move(builder).finish();
}

Weight overlay_intersect(const Weight& w, std::span<const WeightEntry> overlay, const Weight& m) {
  if (w.is_empty()) return Weight::empty();
  if (w.is_full() || overlay.empty()) return intersect(w, m);

  OverlayRanges fast;
  WeightMap slow;
  std::span<const WeightEntry> ranges;
  if (overlay_ascending(overlay)) {
    build_overlay(w, overlay, fast);
    ranges = fast.ranges();
  } else {
    slow = map_of(w);
    for (const WeightEntry& r : overlay) {
      if (r.first_tsid <= r.last_tsid) slow.insert(r.first_tsid, r.last_tsid, r.tokens);
    }
    ranges = slow.entries();
  }

  if (m.is_full()) {
    WeightBuilder builder;
    for (const WeightEntry& r : ranges) builder.push_range(r.first_tsid, r.last_tsid, r.tokens);
    return std::move(builder).finish();
  }
  return intersect_ranges_with(ranges, m);
}

}  // namespace quorvel::weight
