// Pointwise regions: a state described token by token on one TSID (or one
// run of TSIDs over which every weight involved is constant). The tokens of
// the state's domain are cut into ranges, each labelled with the behaviour of
// its tokens: whether the state accepts the token, and which transitions
// (label, target class) carry it. Two states may share an output state only
// where their regions agree on every token both define.
//
// This file holds the machinery the pointwise partitioning stages share:
//   - PointwiseBehavior and the BehaviorTable that numbers behaviours;
//   - build_pointwise_region, which cuts token sets into a region, memoised
//     in a RegionBuildCache;
//   - RegionInterner, which hash-conses regions (so regions compare by
//     identity) and overlays two regions, optionally through a direct-mapped
//     overlay cache keyed by compact region ids;
//   - overlay_region_ranges, push_coalesced_range and merge_region_spans,
//     the range- and span-list operations.
//
// Only breakpoints are visited, never individual tokens.
//
// Everything here lives for one call of a partitioning stage and is used by
// that call's thread only; behaviour ids, compact ids and region identities
// mean nothing outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/labels.hpp"

namespace quorvel::weighted_automata {

// What a state does with one token. The empty behaviour (not accepting, no
// targets) never gets an id: a domain token must do something.
struct PointwiseBehavior {
  bool accepting = false;
  // (label, target class) of every transition carrying the token, in the
  // order the caller lists its transitions.
  std::vector<std::pair<Label, std::uint32_t>> targets;

  bool is_empty() const { return !accepting && targets.empty(); }
  friend bool operator==(const PointwiseBehavior&, const PointwiseBehavior&) = default;
};

inline void fx_hash_append(base::FxHasher& h, const PointwiseBehavior& b) {
  h.add(b.accepting ? 1 : 0);
  base::fx_hash_append(h, b.targets);
}

// The behaviours of one stage call, numbered 0, 1, 2, ... in order of first
// sight. Only grows.
class BehaviorTable {
 public:
  // The id of `behavior`, adding it when new. REQUIRES: not empty.
  std::uint32_t id_of(const PointwiseBehavior& behavior);
  // Fatal ("pointwise behaviour id out of range") for an unknown id.
  const PointwiseBehavior& at(std::uint32_t id) const;
  std::size_t size() const { return behaviors_.size(); }

 private:
  std::vector<PointwiseBehavior> behaviors_;
  // Lookup only; ids come from behaviors_.size().
  base::FxHashMap<PointwiseBehavior, std::uint32_t> ids_;
};

// Tokens lo..hi (inclusive) all behave as `behavior`.
struct RegionRange {
  std::uint32_t lo;
  std::uint32_t hi;
  std::uint32_t behavior;
  friend bool operator==(const RegionRange&, const RegionRange&) = default;
};

inline constexpr std::uint32_t kNoCompactId = UINT32_MAX;

// A shared, immutable list of RegionRanges in ascending token order, without
// overlaps, where touching neighbours carry different behaviours. Made only
// by a RegionInterner, so within one interner equal lists are one object and
// equality is identity. Copying shares.
class PointwiseRegion {
 public:
  std::span<const RegionRange> ranges() const { return data_->ranges; }
  std::uintptr_t identity() const { return reinterpret_cast<std::uintptr_t>(data_.get()); }
  bool same(const PointwiseRegion& other) const { return data_ == other.data_; }
  // The id given by an interner with the direct overlay cache, else
  // kNoCompactId.
  std::uint32_t compact_id() const { return data_->compact_id; }
  // "[0-4:1, 7-9:0]".
  std::string debug_string() const;

 private:
  friend class RegionInterner;
  struct Data {
    std::vector<RegionRange> ranges;
    std::uint32_t compact_id;
  };
  explicit PointwiseRegion(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// The region that holds on TSIDs lo..hi (inclusive). A span list is in
// ascending TSID order without overlaps.
struct RegionSpan {
  PointwiseRegion region;
  std::uint32_t lo;
  std::uint32_t hi;
};

// One transition as build_pointwise_region sees it.
struct RegionItem {
  Label label;
  std::uint32_t cls;
  weight::TokenSet tokens;
};

// The value of QUORVEL_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS as a slot
// count: a trimmed unsigned decimal (optional leading "+") decides: 0 and 1
// as given, larger values rounded up to a power of two, values above 2^63
// give 0 (no cache). Missing, empty or unparsable text gives `default_slots`.
[[nodiscard]] std::uint64_t parse_direct_overlay_slots(std::optional<std::string_view> raw,
                                                       std::uint64_t default_slots);

// Hash-consing of regions and the region overlay.
class RegionInterner {
 public:
  // No overlay cache when `direct_overlay_slots` is 0; otherwise that many
  // slots (REQUIRES: a power of two), all allocated now.
  explicit RegionInterner(std::uint64_t direct_overlay_slots);
  // The slot count from QUORVEL_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS (no
  // cache when unset or unusable), read now.
  [[nodiscard]] static RegionInterner from_environment();

  // The region equal to `ranges` (REQUIRES: region form), new or existing.
  [[nodiscard]] PointwiseRegion intern(std::vector<RegionRange> ranges);
  // a painted over b. REQUIRES: a and b agree wherever both define a
  // behaviour, so the result is their union in either order (the overlay
  // cache shares one slot between (a, b) and (b, a)).
  [[nodiscard]] PointwiseRegion overlay(const PointwiseRegion& a, const PointwiseRegion& b);

  std::uint64_t interned_regions() const { return num_regions_; }
  std::uint64_t direct_overlay_slots() const { return slots_.size(); }
  std::uint64_t direct_overlay_hits() const { return hits_; }
  std::uint64_t direct_overlay_misses() const { return misses_; }
  std::uint64_t direct_overlay_replacements() const { return replacements_; }

 private:
  struct Slot {
    bool occupied = false;
    std::uint64_t key = 0;
    std::uint32_t compact_id = 0;
  };
  bool has_cache() const { return !slots_.empty(); }

  // Content hash -> regions with that hash (lookup only).
  base::FxHashMap<std::uint64_t, absl::InlinedVector<PointwiseRegion, 1>> by_content_;
  std::uint64_t num_regions_ = 0;
  // Present only with the overlay cache: regions by compact id.
  std::vector<PointwiseRegion> regions_;
  std::vector<Slot> slots_;
  std::uint64_t hits_ = 0, misses_ = 0, replacements_ = 0;
};

// Memo of build_pointwise_region by the identities of its token sets. The
// caller keeps those token sets alive while the cache lives (identities of
// released sets could be reused).
class RegionBuildCache {
 public:
  std::uint64_t hits() const { return hits_; }
  std::uint64_t misses() const { return misses_; }
  std::uint64_t entries() const { return map_.size(); }

 private:
  friend std::optional<PointwiseRegion> build_pointwise_region(
      const weight::TokenSet&, const std::optional<weight::TokenSet>&,
      std::span<const RegionItem>, BehaviorTable&, RegionInterner&, RegionBuildCache&);
  struct ItemKey {
    Label label;
    std::uint32_t cls;
    std::uintptr_t tokens;
    friend bool operator==(const ItemKey&, const ItemKey&) = default;
  };
  struct Key {
    std::uintptr_t domain;
    std::uintptr_t final_tokens;  // 0 when none
    absl::InlinedVector<ItemKey, 4> items;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  absl::flat_hash_map<Key, std::optional<PointwiseRegion>, KeyHash> map_;
  std::uint64_t hits_ = 0, misses_ = 0;
};

// The region of a state on one TSID interval: its domain tokens cut where
// any set changes, each piece labelled with its behaviour. None when the
// domain is empty (cached), or, without caching, when some domain token has
// the empty behaviour: the caller must then decline its token-wise path.
[[nodiscard]] std::optional<PointwiseRegion> build_pointwise_region(
    const weight::TokenSet& domain, const std::optional<weight::TokenSet>& final_tokens,
    std::span<const RegionItem> items, BehaviorTable& behaviors, RegionInterner& interner,
    RegionBuildCache& cache);

// A painted over B, in region form (not interned): on tokens both define,
// A's behaviour.
[[nodiscard]] std::vector<RegionRange> overlay_region_ranges(std::span<const RegionRange> a,
                                                             std::span<const RegionRange> b);

// Appends (region, lo, hi) to `spans`, extending the last span instead when
// it holds the same region and ends at lo - 1 (never past u32::MAX). An
// empty range (hi < lo) appends nothing.
void push_coalesced_range(std::vector<RegionSpan>& spans, std::uint32_t lo, std::uint32_t hi,
                          PointwiseRegion region);

// Replaces `a` by the span-wise overlay of a and b: runs covered by one list
// keep its region; runs covered by both get a's region when both hold the
// same one, else interner.overlay(a's, b's).
void merge_region_spans(std::vector<RegionSpan>& a, std::span<const RegionSpan> b,
                        RegionInterner& interner);

// Whether some token lies in both regions with different behaviours.
bool regions_conflict(const PointwiseRegion& x, const PointwiseRegion& y);

}  // namespace quorvel::weighted_automata
