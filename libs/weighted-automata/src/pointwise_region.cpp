// Pointwise regions; contracts in pointwise_region.hpp.
//
// The overlay cache is direct-mapped (one probe, no chains, a conflicting
// entry is overwritten): the stages overlay the same few region pairs over
// and over, and a miss only costs the overlay it would have saved.
#include "quorvel/weighted_automata/pointwise_region.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"

namespace quorvel::weighted_automata {

namespace {

using weight::TokenRange;
using weight::TokenSet;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Breakpoint lists shorter than this are insertion-sorted: a state's sets
// have a handful of ranges, where introsort's set-up dominates.
constexpr std::size_t kInsertionSortBelow = 21;

std::uint64_t content_hash(std::span<const RegionRange> ranges) {
  base::FxHasher h;
  h.add(ranges.size());
  for (const RegionRange& r : ranges) h.add(r.lo).add(r.hi).add(r.behavior);
  return h.finish();
}

// Appends [lo, hi] -> behavior, extending the last range when it touches.
void emit(std::vector<RegionRange>& out, std::uint32_t lo, std::uint32_t hi,
          std::uint32_t behavior) {
  if (!out.empty() && out.back().behavior == behavior && out.back().hi != kMaxU32 &&
      out.back().hi + 1 == lo) {
    out.back().hi = hi;
    return;
  }
  out.push_back(RegionRange{lo, hi, behavior});
}

std::uint64_t slot_hash(std::uint64_t key) {
  return std::rotl(key * 0x9e3779b97f4a7c15ULL, 23) ^ std::rotl(key, 47);
}

}  // namespace

// ---- Behaviours ---------------------------------------------------------------

std::uint32_t BehaviorTable::id_of(const PointwiseBehavior& behavior) {
  const auto [it, inserted] =
      ids_.try_emplace(behavior, static_cast<std::uint32_t>(behaviors_.size()));
  if (inserted) behaviors_.push_back(behavior);
  return it->second;
}

const PointwiseBehavior& BehaviorTable::at(std::uint32_t id) const {
  if (id >= behaviors_.size()) base::fatal("pointwise behaviour id out of range");
  return behaviors_[id];
}

std::string PointwiseRegion::debug_string() const {
  std::string out = "[";
  for (std::size_t i = 0; i < ranges().size(); ++i) {
    const RegionRange& r = ranges()[i];
    if (i > 0) out += ", ";
    out += std::to_string(r.lo) + "-" + std::to_string(r.hi) + ":" + std::to_string(r.behavior);
  }
  return out + "]";
}

// ---- Interner -------------------------------------------------------------------

std::uint64_t parse_direct_overlay_slots(std::optional<std::string_view> raw,
                                         std::uint64_t default_slots) {
  const std::optional<std::uint64_t> value = base::parse_u64_trimmed(raw);
  if (!value.has_value()) return default_slots;
  if (*value <= 1) return *value;
  if (*value > (std::uint64_t{1} << 63)) return 0;
  return std::bit_ceil(*value);
}

RegionInterner::RegionInterner(std::uint64_t direct_overlay_slots)
    : slots_(direct_overlay_slots) {}

RegionInterner RegionInterner::from_environment() {
  return RegionInterner(parse_direct_overlay_slots(
      base::env_lookup(base::switches::kWeightedMinimizeDirectOverlaySlots), 0));
}

PointwiseRegion RegionInterner::intern(std::vector<RegionRange> ranges) {
  const std::uint64_t hash = content_hash(ranges);
  auto& bucket = by_content_[hash];
  for (const PointwiseRegion& r : bucket) {
    if (std::ranges::equal(r.ranges(), ranges)) return r;
  }
  const std::uint32_t id =
      has_cache() ? static_cast<std::uint32_t>(regions_.size()) : kNoCompactId;
  PointwiseRegion region(std::make_shared<const PointwiseRegion::Data>(
      PointwiseRegion::Data{std::move(ranges), id}));
  bucket.push_back(region);
  ++num_regions_;
  if (has_cache()) regions_.push_back(region);
  return region;
}

PointwiseRegion RegionInterner::overlay(const PointwiseRegion& a, const PointwiseRegion& b) {
  if (a.same(b)) return a;
  const std::uint32_t ia = a.compact_id();
  const std::uint32_t ib = b.compact_id();
  if (!has_cache() || ia == kNoCompactId || ib == kNoCompactId) {
    return intern(overlay_region_ranges(a.ranges(), b.ranges()));
  }
  // Unordered key, larger id in the low half: overlay(a, b) and overlay(b, a)
  // are the same region under the agreement precondition.
  const std::uint64_t key =
      std::uint64_t{std::max(ia, ib)} + (std::uint64_t{std::min(ia, ib)} << 32);
  Slot& slot = slots_[slot_hash(key) & (slots_.size() - 1)];
  if (slot.occupied && slot.key == key) {
    ++hits_;
    if (slot.compact_id >= regions_.size()) base::fatal("pointwise region compact ID out of range");
    return regions_[slot.compact_id];
  }
  if (slot.occupied) ++replacements_;
  ++misses_;
  PointwiseRegion r = intern(overlay_region_ranges(a.ranges(), b.ranges()));
  if (!has_cache()) base::fatal("direct overlay cache must remain enabled");
  if (r.compact_id() == kNoCompactId) {
    base::fatal("newly interned pointwise region must have a compact ID");
  }
  slot = Slot{true, key, r.compact_id()};
  return r;
}

// ---- Building regions --------------------------------------------------------------

std::size_t RegionBuildCache::KeyHash::operator()(const Key& k) const {
  base::FxHasher h;
  h.add(k.domain).add(k.final_tokens).add(k.items.size());
  for (const ItemKey& i : k.items) {
    h.add(static_cast<std::uint32_t>(i.label)).add(i.cls).add(i.tokens);
  }
  return static_cast<std::size_t>(std::rotl(h.finish(), 26));
}

std::optional<PointwiseRegion> build_pointwise_region(
    const TokenSet& domain, const std::optional<TokenSet>& final_tokens,
    std::span<const RegionItem> items, BehaviorTable& behaviors, RegionInterner& interner,
    RegionBuildCache& cache) {
  RegionBuildCache::Key key{domain.identity(),
                            final_tokens.has_value() ? final_tokens->identity() : 0, {}};
  key.items.reserve(items.size());
  for (const RegionItem& i : items) key.items.push_back({i.label, i.cls, i.tokens.identity()});
  if (const auto it = cache.map_.find(key); it != cache.map_.end()) {
    ++cache.hits_;
    return it->second;
  }
  ++cache.misses_;

  absl::InlinedVector<std::uint64_t, 20> cuts;
  const auto add_cuts = [&cuts](std::span<const TokenRange> ranges) {
    for (const TokenRange& r : ranges) {
      cuts.push_back(r.first);
      cuts.push_back(std::uint64_t{r.last} + 1);
    }
  };
  add_cuts(domain.ranges());
  if (final_tokens.has_value()) add_cuts(final_tokens->ranges());
  for (const RegionItem& i : items) add_cuts(i.tokens.ranges());
  if (cuts.size() < kInsertionSortBelow) {
    for (std::size_t i = 1; i < cuts.size(); ++i) {
      for (std::size_t j = i; j > 0 && cuts[j] < cuts[j - 1]; --j) std::swap(cuts[j], cuts[j - 1]);
    }
  } else {
    std::sort(cuts.begin(), cuts.end());
  }
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  std::vector<RegionRange> ranges;
  PointwiseBehavior behavior;
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    const std::uint64_t b = cuts[k];
    if (b > kMaxU32) break;
    const std::uint32_t token = static_cast<std::uint32_t>(b);
    if (!domain.contains(token)) continue;
    behavior.accepting = final_tokens.has_value() && final_tokens->contains(token);
    behavior.targets.clear();
    for (const RegionItem& i : items) {
      if (i.tokens.contains(token)) behavior.targets.emplace_back(i.label, i.cls);
    }
    // A domain token that does nothing: the stage cannot describe this
    // state pointwise. Not cached, so a repeat misses again.
    if (behavior.is_empty()) return std::nullopt;
    emit(ranges, token, static_cast<std::uint32_t>(cuts[k + 1] - 1), behaviors.id_of(behavior));
  }
  std::optional<PointwiseRegion> result;
  if (!ranges.empty()) result = interner.intern(std::move(ranges));
  cache.map_.emplace(std::move(key), result);
  return result;
}

// ---- Range and span lists -----------------------------------------------------------

std::vector<RegionRange> overlay_region_ranges(std::span<const RegionRange> a,
                                               std::span<const RegionRange> b) {
  std::vector<RegionRange> out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  std::optional<RegionRange> x, y;  // current, possibly cut, ranges of a and b
  if (i < a.size()) x = a[i++];
  if (j < b.size()) y = b[j++];
  const auto next_a = [&] { x = i < a.size() ? std::optional(a[i++]) : std::nullopt; };
  const auto next_b = [&] { y = j < b.size() ? std::optional(b[j++]) : std::nullopt; };
  while (x.has_value() || y.has_value()) {
    if (!y.has_value()) {
      emit(out, x->lo, x->hi, x->behavior);
      next_a();
    } else if (!x.has_value()) {
      emit(out, y->lo, y->hi, y->behavior);
      next_b();
    } else if (x->hi < y->lo) {
      emit(out, x->lo, x->hi, x->behavior);
      next_a();
    } else if (y->hi < x->lo) {
      emit(out, y->lo, y->hi, y->behavior);
      next_b();
    } else {
      if (x->lo < y->lo) {
        emit(out, x->lo, y->lo - 1, x->behavior);
        x->lo = y->lo;
      } else if (y->lo < x->lo) {
        emit(out, y->lo, x->lo - 1, y->behavior);
        y->lo = x->lo;
      }
      const std::uint32_t end = std::min(x->hi, y->hi);
      emit(out, x->lo, end, x->behavior);
      const bool x_done = x->hi == end;
      const bool y_done = y->hi == end;
      if (x_done) {
        next_a();
      } else {
        x->lo = end + 1;
      }
      if (y_done) {
        next_b();
      } else {
        y->lo = end + 1;
      }
    }
  }
  return out;
}

void push_coalesced_range(std::vector<RegionSpan>& spans, std::uint32_t lo, std::uint32_t hi,
                          PointwiseRegion region) {
  if (hi < lo) return;
  if (!spans.empty()) {
    RegionSpan& last = spans.back();
    if (last.region.same(region) && last.hi != kMaxU32 && last.hi + 1 == lo) {
      last.hi = hi;
      return;
    }
  }
  spans.push_back(RegionSpan{std::move(region), lo, hi});
}

void merge_region_spans(std::vector<RegionSpan>& a, std::span<const RegionSpan> b,
                        RegionInterner& interner) {
  std::vector<RegionSpan> out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  // Current spans, with their lower ends moved up as they are consumed.
  std::uint32_t xlo = i < a.size() ? a[0].lo : 0;
  std::uint32_t ylo = j < b.size() ? b[0].lo : 0;
  const auto advance_a = [&] {
    if (++i < a.size()) xlo = a[i].lo;
  };
  const auto advance_b = [&] {
    if (++j < b.size()) ylo = b[j].lo;
  };
  while (i < a.size() || j < b.size()) {
    if (j >= b.size()) {
      push_coalesced_range(out, xlo, a[i].hi, a[i].region);
      advance_a();
    } else if (i >= a.size()) {
      push_coalesced_range(out, ylo, b[j].hi, b[j].region);
      advance_b();
    } else if (a[i].hi < ylo) {
      push_coalesced_range(out, xlo, a[i].hi, a[i].region);
      advance_a();
    } else if (b[j].hi < xlo) {
      push_coalesced_range(out, ylo, b[j].hi, b[j].region);
      advance_b();
    } else {
      if (xlo < ylo) {
        push_coalesced_range(out, xlo, ylo - 1, a[i].region);
        xlo = ylo;
      } else if (ylo < xlo) {
        push_coalesced_range(out, ylo, xlo - 1, b[j].region);
        ylo = xlo;
      }
      const std::uint32_t end = std::min(a[i].hi, b[j].hi);
      push_coalesced_range(out, xlo, end,
                           a[i].region.same(b[j].region) ? a[i].region
                                                         : interner.overlay(a[i].region, b[j].region));
      const bool a_done = a[i].hi == end;
      const bool b_done = b[j].hi == end;
      if (a_done) {
        advance_a();
      } else {
        xlo = end + 1;
      }
      if (b_done) {
        advance_b();
      } else {
        ylo = end + 1;
      }
    }
  }
  a = std::move(out);
}

bool regions_conflict(const PointwiseRegion& x, const PointwiseRegion& y) {
  if (x.same(y) || x.ranges().empty() || y.ranges().empty()) return false;
  const std::span<const RegionRange> a = x.ranges();
  const std::span<const RegionRange> b = y.ranges();
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].hi < b[j].lo) {
      ++i;
    } else if (b[j].hi < a[i].lo) {
      ++j;
    } else {
      if (a[i].behavior != b[j].behavior) return true;
      const std::uint32_t ai = a[i].hi, bj = b[j].hi;
      if (ai <= bj) ++i;
      if (bj <= ai) ++j;
    }
  }
  return false;
}

}  // namespace quorvel::weighted_automata
