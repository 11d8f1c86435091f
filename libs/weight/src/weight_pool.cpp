// Weight pool writer and loader.
//
// The writer makes one pass over the weights: it numbers token sets by
// identity as entries first use them and writes each weight body into one
// buffer, then writes the token-set bodies into a second buffer, then copies
// both behind their lengths into an output reserved once. A map lookup per
// entry is skipped for runs of entries that share the previous entry's set,
// which is the common shape of weights built by unions.
//
// The loader validates as it decodes: framing (tag, counts, body lengths
// against the input), then every body in full (ranges, indexes, trailing
// bytes). Nothing it builds escapes before the whole pool is known good.
// Sections of 256 bodies or more are decoded in parallel on the current
// arena into per-body slots; a failing body lowers an atomic "first failure"
// index, bodies above it are skipped, and that body is decoded again on the
// calling thread for its fault text, so the parallel and serial loads report
// the same fault.
#include "quorvel/weight/weight_pool.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/base/varint.hpp"

namespace quorvel::weight {
namespace {

// Body sections are addressed with u32 lengths: a body buffer that reaches
// 2^32 bytes cannot be framed.
constexpr std::uint64_t kU32Domain = std::uint64_t{1} << 32;

bool has_tag(std::span<const std::uint8_t> bytes,
             const std::array<std::uint8_t, kWeightPoolTagSize>& tag) {
  return bytes.size() >= kWeightPoolTagSize &&
         std::memcmp(bytes.data(), tag.data(), kWeightPoolTagSize) == 0;
}

// Items that a count read from `data` at `cursor` can stand for when each
// takes at least one byte: the bound for reservations ahead of the data.
std::size_t reserve_bound(std::uint64_t count, std::span<const std::uint8_t> data,
                          std::size_t cursor) {
  const std::size_t remaining = cursor < data.size() ? data.size() - cursor : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining));
}

// Runs decode_one(i) for i in [0, n); returns the fault of the lowest
// failing i, or nothing. decode_one must be a pure function of i apart from
// writing i's own slot, so that rerunning it reproduces the fault.
template <typename DecodeOne>
PoolResult<void> decode_each(std::size_t n, DecodeOne&& decode_one) {
  if (n >= kPooledWeightParallelMinBodies && tbb::this_task_arena::max_concurrency() >= 2) {
    std::atomic<std::size_t> first_failure{n};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const auto& block) {
      for (std::size_t i = block.begin(); i != block.end(); ++i) {
        // A lower body already failed: this block's result is discarded.
        if (i > first_failure.load(std::memory_order_relaxed)) return;
        if (!decode_one(i).has_value()) {
          std::size_t seen = first_failure.load(std::memory_order_relaxed);
          while (i < seen &&
                 !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
          }
          return;
        }
      }
    });
    const std::size_t failed = first_failure.load(std::memory_order_relaxed);
    if (failed == n) return {};
    return decode_one(failed);
  }
  for (std::size_t i = 0; i < n; ++i) QUORVEL_TRY_VOID(decode_one(i));
  return {};
}

// Counters of one load, for the profile line.
struct LoadStats {
  const char* format = nullptr;  // "WPL3", "WPL2", or none for WPL1
  std::uint64_t num_token_sets = 0;
  std::uint64_t num_token_ranges = 0;
  std::uint64_t num_geometries = 0;
  bool has_geometries = false;
  std::uint64_t num_weights = 0;
  std::uint64_t num_weight_entries = 0;
  base::Instant token_sets_done = base::Instant::now();
  base::Instant weights_start = base::Instant::now();
};

template <typename T>
std::uint64_t sum_of(const std::vector<T>& values) {
  std::uint64_t total = 0;
  for (const T v : values) total += v;
  return total;
}

// Decodes the token-set section whose bodies are given.
PoolResult<std::vector<TokenSet>> decode_token_sets(std::span<const std::uint8_t> bytes,
                                                    std::span<const PoolBody> bodies,
                                                    LoadStats& stats) {
  std::vector<std::optional<TokenSet>> slots(bodies.size());
  std::vector<std::uint32_t> num_ranges(bodies.size(), 0);
  QUORVEL_TRY_VOID(decode_each(bodies.size(), [&](std::size_t i) -> PoolResult<void> {
    DecodedPoolTokenSet decoded = QUORVEL_TRY(decode_pool_token_set(bodies[i].in(bytes)));
    slots[i] = std::move(decoded.tokens);
    num_ranges[i] = decoded.num_ranges;
    return {};
  }));
  std::vector<TokenSet> sets;
  sets.reserve(slots.size());
  for (std::optional<TokenSet>& slot : slots) sets.push_back(std::move(*slot));
  stats.num_token_sets = sets.size();
  stats.num_token_ranges = sum_of(num_ranges);
  return sets;
}

// Decodes a weight section with `decode_body` (the WPL3 or WPL2 body form).
template <typename DecodeBody>
PoolResult<std::vector<Weight>> decode_weights(std::span<const std::uint8_t> bytes,
                                               std::span<const PoolBody> bodies,
                                               LoadStats& stats, DecodeBody&& decode_body) {
  std::vector<std::optional<Weight>> slots(bodies.size());
  std::vector<std::uint32_t> num_entries(bodies.size(), 0);
  QUORVEL_TRY_VOID(decode_each(bodies.size(), [&](std::size_t i) -> PoolResult<void> {
    DecodedPoolWeight decoded = QUORVEL_TRY(decode_body(bodies[i].in(bytes)));
    slots[i] = std::move(decoded.weight);
    num_entries[i] = decoded.num_entries;
    return {};
  }));
  std::vector<Weight> weights;
  weights.reserve(slots.size());
  for (std::optional<Weight>& slot : slots) weights.push_back(std::move(*slot));
  stats.num_weights = weights.size();
  stats.num_weight_entries = sum_of(num_entries);
  return weights;
}

PoolResult<std::vector<Weight>> load_wpl3(std::span<const std::uint8_t> bytes, LoadStats& stats) {
  stats.format = "WPL3";
  std::size_t cursor = kWeightPoolTagSize;
  const std::uint32_t num_token_sets = QUORVEL_TRY(read_weight_pool_varint_u32(bytes, cursor));
  const std::vector<PoolBody> set_bodies = QUORVEL_TRY(
      read_weight_pool_bodies(bytes, cursor, num_token_sets, PoolBodyKind::kTokenSet));
  const std::vector<TokenSet> sets = QUORVEL_TRY(decode_token_sets(bytes, set_bodies, stats));
  stats.token_sets_done = stats.weights_start = base::Instant::now();

  const std::uint32_t num_weights = QUORVEL_TRY(read_weight_pool_varint_u32(bytes, cursor));
  const std::vector<PoolBody> weight_bodies = QUORVEL_TRY(
      read_weight_pool_bodies(bytes, cursor, num_weights, PoolBodyKind::kWeight));
  if (cursor != bytes.size()) return std::unexpected(pool_fault::kTrailingPool);
  return decode_weights(bytes, weight_bodies, stats, [&](std::span<const std::uint8_t> body) {
    return decode_pool_weight(body, sets);
  });
}

PoolResult<std::vector<Weight>> load_wpl2(std::span<const std::uint8_t> bytes, LoadStats& stats) {
  stats.format = "WPL2";
  std::size_t cursor = kWeightPoolTagSize;
  const std::uint32_t num_token_sets = QUORVEL_TRY(read_weight_pool_varint_u32(bytes, cursor));
  const std::vector<PoolBody> set_bodies = QUORVEL_TRY(
      read_weight_pool_bodies(bytes, cursor, num_token_sets, PoolBodyKind::kTokenSet));
  const std::vector<TokenSet> sets = QUORVEL_TRY(decode_token_sets(bytes, set_bodies, stats));
  stats.token_sets_done = base::Instant::now();

  const std::uint32_t num_geometries = QUORVEL_TRY(read_weight_pool_varint_u32(bytes, cursor));
  const std::vector<PoolBody> geometry_bodies = QUORVEL_TRY(
      read_weight_pool_bodies(bytes, cursor, num_geometries, PoolBodyKind::kGeometry));
  std::vector<std::vector<TokenRange>> geometries(geometry_bodies.size());
  QUORVEL_TRY_VOID(decode_each(geometry_bodies.size(), [&](std::size_t i) -> PoolResult<void> {
    geometries[i] = QUORVEL_TRY(decode_pool_geometry(geometry_bodies[i].in(bytes)));
    return {};
  }));
  stats.has_geometries = true;
  stats.num_geometries = geometries.size();
  stats.weights_start = base::Instant::now();

  const std::uint32_t num_weights = QUORVEL_TRY(read_weight_pool_varint_u32(bytes, cursor));
  const std::vector<PoolBody> weight_bodies = QUORVEL_TRY(
      read_weight_pool_bodies(bytes, cursor, num_weights, PoolBodyKind::kWeight));
  if (cursor != bytes.size()) return std::unexpected(pool_fault::kTrailingPool);
  return decode_weights(bytes, weight_bodies, stats, [&](std::span<const std::uint8_t> body) {
    return decode_pool_weight_v2(body, sets, geometries);
  });
}

// WPL1 has no body lengths, so it is decoded in one pass on the calling
// thread, with the checks of the WPL3 bodies except their trailing checks
// (an inline body ends where its content does).
PoolResult<std::vector<Weight>> load_wpl1(std::span<const std::uint8_t> bytes, LoadStats& stats) {
  std::size_t cursor = kWeightPoolTagSize;
  const std::uint32_t num_token_sets = QUORVEL_TRY(read_weight_pool_varint_u32(bytes, cursor));
  std::vector<TokenSet> sets;
  sets.reserve(reserve_bound(num_token_sets, bytes, cursor));
  for (std::uint32_t i = 0; i < num_token_sets; ++i) {
    RangeSet ranges;
    const std::uint32_t num_ranges = QUORVEL_TRY(walk_weight_pool_range_list(
        bytes, cursor, kTokenSetRangeFaults,
        [&](TokenRange r) { ranges.push_back(r.first, r.last); }));
    stats.num_token_ranges += num_ranges;
    sets.push_back(TokenSet::new_uninterned(std::move(ranges)));
  }
  stats.num_token_sets = sets.size();
  stats.token_sets_done = stats.weights_start = base::Instant::now();

  const std::uint32_t num_weights = QUORVEL_TRY(read_weight_pool_varint_u32(bytes, cursor));
  std::vector<Weight> weights;
  weights.reserve(reserve_bound(num_weights, bytes, cursor));
  for (std::uint32_t i = 0; i < num_weights; ++i) {
    if (cursor >= bytes.size()) return std::unexpected(pool_fault::kTruncatedTag);
    const std::uint8_t tag = bytes[cursor++];
    if (tag == kPoolWeightFullTag) {
      weights.push_back(Weight::full());
      continue;
    }
    if (tag != kPoolWeightEntriesTag) return std::unexpected(pool_fault::kInvalidTag);
    const std::uint32_t num_entries = QUORVEL_TRY(read_weight_pool_varint_u32(bytes, cursor));
    WeightMap map;
    QUORVEL_TRY_VOID(walk_weight_pool_entries(
        bytes, cursor, num_entries, static_cast<std::uint32_t>(sets.size()),
        [&](TokenRange tsids, std::uint32_t index) {
          map.push_back(tsids.first, tsids.last, sets[index]);
        }));
    stats.num_weight_entries += num_entries;
    weights.push_back(Weight::new_uninterned(std::move(map)));
  }
  if (cursor != bytes.size()) return std::unexpected(pool_fault::kTrailingPool);
  stats.num_weights = weights.size();
  return weights;
}

void emit_load_profile(std::size_t num_bytes, const LoadStats& stats, base::Instant start,
                       base::Instant end) {
  base::DiagLine line(base::DiagTag::kProfile, "pooled_weight_load");
  if (stats.format != nullptr) line.kv("format", stats.format);
  line.kv("bytes", num_bytes)
      .kv("token_sets", stats.num_token_sets)
      .kv("token_ranges", stats.num_token_ranges);
  if (stats.has_geometries) line.kv("geometries", stats.num_geometries);
  line.kv("weights", stats.num_weights)
      .kv("weight_entries", stats.num_weight_entries)
      .kv_ms("token_sets_ms", base::elapsed_ms(start, stats.token_sets_done))
      .kv_ms("weights_ms", base::elapsed_ms(stats.weights_start, end))
      .emit();
}

}  // namespace

std::string_view pool_body_kind_name(PoolBodyKind kind) {
  switch (kind) {
    case PoolBodyKind::kTokenSet:
      return "Weight-pool token set";
    case PoolBodyKind::kGeometry:
      return "Weight-pool geometry";
    case PoolBodyKind::kWeight:
      return "Weight-pool weight";
  }
  return "Weight-pool body";
}

PoolResult<std::vector<PoolBody>> read_weight_pool_bodies(std::span<const std::uint8_t> data,
                                                          std::size_t& cursor,
                                                          std::uint32_t count,
                                                          PoolBodyKind kind) {
  // Literal texts per kind, so a fault costs no allocation.
  static constexpr std::string_view kOverflowing[] = {
      "overflowing packed Weight-pool token set length",
      "overflowing packed Weight-pool geometry length",
      "overflowing packed Weight-pool weight length"};
  static constexpr std::string_view kTruncated[] = {"truncated packed Weight-pool token set",
                                                    "truncated packed Weight-pool geometry",
                                                    "truncated packed Weight-pool weight"};
  const auto k = static_cast<std::size_t>(kind);
  std::vector<PoolBody> bodies;
  bodies.reserve(reserve_bound(count, data, cursor));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t length = QUORVEL_TRY(read_weight_pool_varint_u32(data, cursor));
    std::size_t end = 0;
    if (__builtin_add_overflow(cursor, std::size_t{length}, &end)) {
      return std::unexpected(kOverflowing[k]);
    }
    if (end > data.size()) return std::unexpected(kTruncated[k]);
    bodies.push_back(PoolBody{cursor, length});
    cursor = end;
  }
  return bodies;
}

PoolResult<DecodedPoolTokenSet> decode_pool_token_set(std::span<const std::uint8_t> body) {
  RangeSet ranges;
  const std::uint32_t num_ranges =
      QUORVEL_TRY(walk_pool_token_set(body, [&](TokenRange r) { ranges.push_back(r.first, r.last); }));
  return DecodedPoolTokenSet{TokenSet::new_uninterned(std::move(ranges)), num_ranges};
}

PoolResult<std::vector<TokenRange>> decode_pool_geometry(std::span<const std::uint8_t> body) {
  std::vector<TokenRange> ranges;
  std::size_t cursor = 0;
  QUORVEL_TRY_VOID(walk_weight_pool_range_list(body, cursor, kGeometryRangeFaults,
                                               [&](TokenRange r) { ranges.push_back(r); }));
  if (cursor != body.size()) return std::unexpected(pool_fault::kTrailingGeometry);
  return ranges;
}

PoolResult<DecodedPoolWeight> decode_pool_weight(std::span<const std::uint8_t> body,
                                                 std::span<const TokenSet> token_sets) {
  WeightMap map;
  const PoolWeightHeader header = QUORVEL_TRY(walk_pool_weight(
      body, static_cast<std::uint32_t>(token_sets.size()),
      [&](TokenRange tsids, std::uint32_t index) {
        map.push_back(tsids.first, tsids.last, token_sets[index]);
      }));
  if (header.full) return DecodedPoolWeight{Weight::full(), 0};
  return DecodedPoolWeight{Weight::new_uninterned(std::move(map)), header.num_entries};
}

PoolResult<DecodedPoolWeight> decode_pool_weight_v2(
    std::span<const std::uint8_t> body, std::span<const TokenSet> token_sets,
    std::span<const std::vector<TokenRange>> geometries) {
  if (body.empty()) return std::unexpected(pool_fault::kTruncatedTag);
  const std::uint8_t tag = body[0];
  if (tag == kPoolWeightFullTag) {
    if (body.size() != 1) return std::unexpected(pool_fault::kTrailingFull);
    return DecodedPoolWeight{Weight::full(), 0};
  }
  if (tag != kPoolWeightEntriesTag) return std::unexpected(pool_fault::kInvalidTag);
  std::size_t cursor = 1;
  const std::uint32_t g = QUORVEL_TRY(read_weight_pool_varint_u32(body, cursor));
  if (g >= geometries.size()) return std::unexpected(pool_fault::kInvalidGeometryIndex);
  const std::vector<TokenRange>& geometry = geometries[g];
  if (geometry.empty()) {
    if (cursor != body.size()) return std::unexpected(pool_fault::kTrailingEmpty);
    return DecodedPoolWeight{Weight::empty(), 0};
  }
  WeightMap map;
  for (const TokenRange& tsids : geometry) {
    const std::uint32_t index = QUORVEL_TRY(read_weight_pool_varint_u32(body, cursor));
    if (index >= token_sets.size()) return std::unexpected(pool_fault::kInvalidTokenSetIndex);
    map.push_back(tsids.first, tsids.last, token_sets[index]);
  }
  if (cursor != body.size()) return std::unexpected(pool_fault::kTrailingWeight);
  return DecodedPoolWeight{Weight::new_uninterned(std::move(map)),
                           static_cast<std::uint32_t>(geometry.size())};
}

std::vector<std::uint8_t> WeightPool::encode(std::span<const Weight> weights) {
  // Token-set numbering by identity. The sets are borrowed from the weights'
  // entries, which the caller keeps alive for the call.
  base::FxHashMap<std::uintptr_t, std::uint32_t> set_index;
  std::vector<const TokenSet*> sets;
  std::uintptr_t previous_identity = 0;  // no record lives at address 0
  std::uint32_t previous_index = 0;

  std::vector<std::uint8_t> weight_bodies;
  std::vector<std::size_t> weight_ends;
  weight_ends.reserve(weights.size());
  for (const Weight& w : weights) {
    if (w.is_full()) {
      weight_bodies.push_back(kPoolWeightFullTag);
    } else {
      weight_bodies.push_back(kPoolWeightEntriesTag);
      base::append_varint(weight_bodies, w.num_entries());
      std::uint64_t next = 0;
      for (const WeightEntry& e : w.entries()) {
        if (e.first_tsid < next || e.last_tsid < e.first_tsid) {
          base::fatal("pooled weight ranges are sorted and disjoint");
        }
        const std::uintptr_t identity = e.tokens.identity();
        if (identity != previous_identity) {
          const auto [it, inserted] =
              set_index.try_emplace(identity, static_cast<std::uint32_t>(sets.size()));
          if (inserted) sets.push_back(&e.tokens);
          previous_identity = identity;
          previous_index = it->second;
        }
        base::append_varint(weight_bodies, e.first_tsid - next);
        base::append_varint(weight_bodies, e.last_tsid - e.first_tsid);
        base::append_varint(weight_bodies, previous_index);
        next = static_cast<std::uint64_t>(e.last_tsid) + 1;
      }
    }
    if (weight_bodies.size() >= kU32Domain) {
      base::fatal("packed Weight-pool bodies must fit the WPL3 u32 length domain");
    }
    weight_ends.push_back(weight_bodies.size());
  }

  std::vector<std::uint8_t> set_bodies;
  std::vector<std::size_t> set_ends;
  set_ends.reserve(sets.size());
  for (const TokenSet* set : sets) {
    base::append_varint(set_bodies, set->num_ranges());
    std::uint64_t next = 0;
    for (const TokenRange& r : set->ranges()) {
      if (r.first < next || r.last < r.first) {
        base::fatal("pooled token-set ranges are sorted and disjoint");
      }
      base::append_varint(set_bodies, r.first - next);
      base::append_varint(set_bodies, r.last - r.first);
      next = static_cast<std::uint64_t>(r.last) + 1;
    }
    if (set_bodies.size() >= kU32Domain) {
      base::fatal("packed Weight-pool token-set bodies must fit u32");
    }
    set_ends.push_back(set_bodies.size());
  }

  // Room for the tag, both counts and one maximal length varint per body.
  constexpr std::size_t kMaxU32Varint = 5;
  std::vector<std::uint8_t> out;
  out.reserve(kWeightPoolTagSize + 2 * kMaxU32Varint +
              kMaxU32Varint * (sets.size() + weights.size()) + set_bodies.size() +
              weight_bodies.size());
  for (const std::uint8_t byte : kWpl3Tag) out.push_back(byte);
  const auto append_section = [&](const std::vector<std::uint8_t>& buffer,
                                  const std::vector<std::size_t>& ends) {
    base::append_varint(out, ends.size());
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
      base::append_varint(out, end - begin);
      out.insert(out.end(), buffer.begin() + static_cast<std::ptrdiff_t>(begin),
                 buffer.begin() + static_cast<std::ptrdiff_t>(end));
      begin = end;
    }
  };
  append_section(set_bodies, set_ends);
  append_section(weight_bodies, weight_ends);
  return out;
}

base::Result<std::vector<Weight>> pooled_weight_load(std::span<const std::uint8_t> bytes) {
  const bool profile = base::switches::read_now::profile_serialization();
  const base::Instant start = base::Instant::now();
  LoadStats stats;
  PoolResult<std::vector<Weight>> loaded = std::unexpected(pool_fault::kInvalidHeader);
  if (has_tag(bytes, kWpl3Tag)) {
    loaded = load_wpl3(bytes, stats);
  } else if (has_tag(bytes, kWpl2Tag)) {
    loaded = load_wpl2(bytes, stats);
  } else if (has_tag(bytes, kWpl1Tag)) {
    loaded = load_wpl1(bytes, stats);
  }
  if (!loaded.has_value()) return base::SerializationError(std::string(loaded.error()));
  if (profile) emit_load_profile(bytes.size(), stats, start, base::Instant::now());
  return std::move(*loaded);
}

}  // namespace quorvel::weight
