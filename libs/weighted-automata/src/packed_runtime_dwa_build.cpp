// The two build paths of the packed runtime DWA.
//
// Both number everything by first discovery on the calling thread; the
// shared path reads the DWA once, the pooled path reads DwaPooledParts. The
// only content-keyed table is the geometry table (weights and token sets are
// hash-consed, so their identity is their value); geometries hash with
// FxHash over the pair count as one 64-bit word, then each bound as one
// 32-bit word, and compare element-wise.
#include "quorvel/weighted_automata/packed_runtime_dwa_build.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/parallel_reduce.h"
#include "oneapi/tbb/task_arena.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"

namespace quorvel::weighted_automata {

using base::SerializationError;
using weight::TokenRange;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

// Capacity hints (the tables grow past them as needed).
constexpr std::size_t kRowClassReserve = 32768;
constexpr std::size_t kWeightReserve = 32768;
constexpr std::size_t kTokenSetReserveMin = 65536;

// Chunks are built in parallel from this many token sets (two chunks).
constexpr std::size_t kParallelChunkMinSets = 2048;

// Small automata: every target fits the 17 bits and every transition weight
// id the 15 bits of the packed target-weight word of the 4-byte narrow
// layout, which the section writer then prefers; the 7-byte narrow form is
// only worth building past that.
constexpr std::size_t kSmallMaxStates = 0x20000;
constexpr std::uint32_t kSmallMaxTarget = 0x1FFFF;
constexpr std::uint32_t kSmallMaxWeightId = 0x7FFF;

// Compact token codes: a set of more than this many ranges is stored as raw
// pairs (two u16 per range), where the per-code overflow lookups of a long
// set would cost more than the space they save.
constexpr std::size_t kCompactMaxRanges = 320;
// Compact tables must fit the narrow section's u24 offsets: byte offsets of
// u16 elements (2 * 0x7FFFFF < 2^24) and overflow indices.
constexpr std::size_t kCompactMaxElements = 0x7FFFFF;
constexpr std::size_t kCompactMaxOverflows = 0xFFFFFF;
constexpr std::uint64_t kCompactMaxOffset = 0x7FFFFFFF;
// Narrow field limits.
constexpr std::size_t kNarrowMaxTokenSets = 65536;
constexpr std::size_t kNarrowMaxWeights = 0xFFFE;  // final id + 1 must fit u16
constexpr std::size_t kNarrowMaxGeometries = 65536;
constexpr std::uint32_t kNarrowMaxU16 = 0xFFFF;
constexpr std::uint32_t kNarrowMaxU24 = 0xFFFFFF;
constexpr std::uint32_t kNarrowMaxSpanStart = 0x3FFFFF;

bool pool_is_parallel() { return tbb::this_task_arena::max_concurrency() >= 2; }

// Geometry interning by content; geometry 0 is the empty list.
class GeometryTable {
 public:
  GeometryTable() {
    geometries_.push_list({});
    by_hash_[hash({})].push_back(0);
  }

  // The id of `pairs`, adding it when new.
  base::Result<std::uint32_t> intern(std::span<const TokenRange> pairs) {
    std::vector<std::uint32_t>& candidates = by_hash_[hash(pairs)];
    for (const std::uint32_t id : candidates) {
      const std::span<const TokenRange> existing = geometries_.list(id);
      if (std::ranges::equal(existing, pairs)) return id;
    }
    if (geometries_.num_lists() > kU32Max) {
      return SerializationError("packed runtime DWA has too many weight geometries");
    }
    const std::uint32_t id = geometries_.push_list(pairs);
    candidates.push_back(id);
    return id;
  }

  std::size_t size() const { return geometries_.num_lists(); }
  FlatListTable<TokenRange> take() && { return std::move(geometries_); }

 private:
  static std::uint64_t hash(std::span<const TokenRange> pairs) {
    base::FxHasher h;
    h.add(static_cast<std::uint64_t>(pairs.size()));
    for (const TokenRange& r : pairs) {
      h.add(r.first);
      h.add(r.last);
    }
    return h.finish();
  }

  FlatListTable<TokenRange> geometries_;
  // Lookup only; ids come from the order of intern calls.
  base::FxHashMap<std::uint64_t, std::vector<std::uint32_t>> by_hash_;
};

template <typename T>
void shrink(std::vector<T>& v) {
  v.shrink_to_fit();
}

inline void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put24(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v);
  out.push_back(static_cast<std::uint8_t>(v >> 16));
}

// ---- Shared-rows build --------------------------------------------------------------

// Compact token tables of the narrow form (step 7 of the shared build).
struct CompactTokenTables {
  std::vector<std::uint16_t> token_ranges;
  std::vector<PackedRuntimeTokenSetSpan> token_spans;
  std::vector<std::uint32_t> token_range_overflow_starts;
  std::vector<std::uint16_t> token_range_overflows;
};

base::Result<std::optional<CompactTokenTables>> build_compact_tables(
    std::span<const weight::TokenSet> token_sets, std::span<const std::uint32_t> word_spans) {
  CompactTokenTables t;
  t.token_spans.reserve(token_sets.size());
  t.token_range_overflow_starts.reserve(token_sets.size());
  for (std::size_t id = 0; id < token_sets.size(); ++id) {
    const std::span<const TokenRange> ranges = token_sets[id].ranges();
    if (t.token_range_overflows.size() >= kTwo32) {
      return SerializationError("compact runtime overflow stream exceeds u32");
    }
    t.token_range_overflow_starts.push_back(static_cast<std::uint32_t>(t.token_range_overflows.size()));
    const std::size_t offset = t.token_ranges.size();
    const bool raw = ranges.size() > kCompactMaxRanges;
    for (const TokenRange& r : ranges) {
      if (raw) {
        t.token_ranges.push_back(static_cast<std::uint16_t>(r.first));
        t.token_ranges.push_back(static_cast<std::uint16_t>(r.last));
        continue;
      }
      const std::uint32_t width = r.last - r.first;
      t.token_ranges.push_back(
          static_cast<std::uint16_t>(r.first | (std::min<std::uint32_t>(width, 7) << 13)));
      if (width >= 7) t.token_range_overflows.push_back(static_cast<std::uint16_t>(width));
    }
    if (offset > kCompactMaxOffset) {
      return SerializationError("compact runtime token stream exceeds u32");
    }
    t.token_spans.push_back(PackedRuntimeTokenSetSpan{
        static_cast<std::uint32_t>(offset * 2 + (raw ? 1 : 0)),
        static_cast<std::uint32_t>(ranges.size()), word_spans[id]});
  }
  if (t.token_ranges.size() > kCompactMaxElements ||
      t.token_range_overflows.size() > kCompactMaxOverflows) {
    return std::optional<CompactTokenTables>();
  }
  return std::optional<CompactTokenTables>(std::move(t));
}

// The narrow form when every field fits (step 8), else none.
std::optional<OwnedNarrowPackedRuntimeDwa> build_narrow_form(
    const PackedRuntimeDwaParts& p, std::size_t num_token_sets,
    std::span<const std::uint32_t> word_spans, CompactTokenTables&& compact) {
  if (num_token_sets > kNarrowMaxTokenSets) return std::nullopt;
  for (const std::uint32_t ws : word_spans) {
    if (ws > kNarrowMaxU16) return std::nullopt;
  }
  if (p.weights.size() > kNarrowMaxWeights || p.geometries.num_lists() > kNarrowMaxGeometries) {
    return std::nullopt;
  }
  for (std::size_t g = 0; g < p.geometries.num_lists(); ++g) {
    const auto list = p.geometries.list(static_cast<std::uint32_t>(g));
    if (list.size() > kNarrowMaxU16) return std::nullopt;
    for (const TokenRange& r : list) {
      if (r.first > kNarrowMaxU16 || r.last > kNarrowMaxU16) return std::nullopt;
    }
  }
  for (const std::uint32_t id : p.weight_token_ids) {
    if (id > kNarrowMaxU16) return std::nullopt;
  }
  for (const PackedRuntimeWeight& w : p.weights) {
    if (w.geometry > kNarrowMaxU16 || w.token_ids_start > kNarrowMaxU24) return std::nullopt;
  }
  const std::size_t n = p.label_pool.values.size();
  if (p.target_pool.values.size() != n || p.weight_id_pool.values.size() != n) return std::nullopt;
  for (const Label label : p.label_pool.values) {
    if (label != kCatchAllLabel && label_bits(label) > 0xFFFEu) return std::nullopt;
  }
  for (const std::uint32_t t : p.target_pool.values) {
    if (t > kNarrowMaxU24) return std::nullopt;
  }
  for (const std::uint32_t w : p.weight_id_pool.values) {
    if (w > kNarrowMaxU16) return std::nullopt;
  }
  for (const PackedRuntimeSpan& s : p.label_pool.spans) {
    if (s.start > kNarrowMaxSpanStart || s.len > OwnedNarrowPackedRuntimeDwa::kMaxSpanLen) {
      return std::nullopt;
    }
  }
  for (const PackedRuntimeState& s : p.states) {
    // u32::MAX (not final) + 1 wraps to 0, the narrow "not final".
    if (s.row > kNarrowMaxU16 || static_cast<std::uint32_t>(s.final_weight + 1) > kNarrowMaxU16) {
      return std::nullopt;
    }
  }
  OwnedNarrowPackedRuntimeDwa out;
  out.token_ranges = std::move(compact.token_ranges);
  out.token_spans = std::move(compact.token_spans);
  out.token_range_overflow_starts = std::move(compact.token_range_overflow_starts);
  out.token_range_overflows = std::move(compact.token_range_overflows);
  out.transitions.reserve(n * OwnedNarrowPackedRuntimeDwa::kTransitionBytes);
  for (std::size_t i = 0; i < n; ++i) {
    const Label label = p.label_pool.values[i];
    put16(out.transitions, label == kCatchAllLabel ? kNarrowCatchAllLabel : label_bits(label));
    put24(out.transitions, p.target_pool.values[i]);
    put16(out.transitions, p.weight_id_pool.values[i]);
  }
  out.spans.reserve(p.label_pool.spans.size());
  for (const PackedRuntimeSpan& s : p.label_pool.spans) {
    out.spans.push_back((s.start << OwnedNarrowPackedRuntimeDwa::kSpanLenBits) | s.len);
  }
  out.states.reserve(p.states.size() * OwnedNarrowPackedRuntimeDwa::kStateBytes);
  for (const PackedRuntimeState& s : p.states) {
    put16(out.states, s.row);
    put16(out.states, s.final_weight + 1);
  }
  out.weights.reserve(p.weights.size() * OwnedNarrowPackedRuntimeDwa::kWeightBytes);
  for (const PackedRuntimeWeight& w : p.weights) {
    put16(out.weights, w.geometry);
    put24(out.weights, w.token_ids_start);
    out.weights.push_back(static_cast<std::uint8_t>(w.full));
  }
  out.weight_token_ids.reserve(p.weight_token_ids.size());
  for (const std::uint32_t id : p.weight_token_ids) {
    out.weight_token_ids.push_back(static_cast<std::uint16_t>(id));
  }
  return out;
}

}  // namespace

base::Result<PackedRuntimeDwa> packed_runtime_dwa_from_shared_dwa(const DWA& dwa) {
  const bool profile = base::switches::read_now::profile_dwa_runtime_build();
  const base::Instant call_start = base::Instant::now();
  const std::span<const DWAState> states = dwa.states();
  PackedRuntimeDwaParts p;
  p.start_state = dwa.start_state();

  // 1. Row classes by identity: the shared payload, or an Owned row's own
  // address (so each Owned row is a class of its own).
  std::vector<std::uint32_t> class_of_state(states.size());
  std::vector<std::uint32_t> representatives;
  {
    base::FxHashMap<std::uintptr_t, std::uint32_t> classes;
    classes.reserve(std::min(states.size(), kRowClassReserve));
    for (std::size_t s = 0; s < states.size(); ++s) {
      const DwaRow& row = states[s].transitions;
      std::uintptr_t key = row.storage_identity();
      if (key == 0) key = reinterpret_cast<std::uintptr_t>(&row);
      const auto [it, inserted] =
          classes.try_emplace(key, static_cast<std::uint32_t>(representatives.size()));
      if (inserted) representatives.push_back(static_cast<std::uint32_t>(s));
      class_of_state[s] = it->second;
    }
  }
  const double row_classes_ms = call_start.elapsed_ms();

  // 2. Rows; weights numbered by identity as they are met.
  base::Instant step_start = base::Instant::now();
  std::vector<weight::Weight> weights;
  base::FxHashMap<std::uintptr_t, std::uint32_t> weight_ids;
  weight_ids.reserve(kWeightReserve);
  const auto weight_id_of = [&](const weight::Weight& w) {
    const auto [it, inserted] =
        weight_ids.try_emplace(w.identity(), static_cast<std::uint32_t>(weights.size()));
    if (inserted) weights.push_back(w);
    return it->second;
  };
  std::size_t row_entries = 0;
  for (const std::uint32_t r : representatives) row_entries += states[r].transitions.size();
  p.label_pool.values.reserve(row_entries);
  p.target_pool.values.reserve(row_entries);
  p.weight_id_pool.values.reserve(row_entries);
  p.label_pool.spans.reserve(representatives.size());
  p.target_pool.spans.reserve(representatives.size());
  p.weight_id_pool.spans.reserve(representatives.size());
  p.rows.reserve(representatives.size());
  for (std::size_t c = 0; c < representatives.size(); ++c) {
    const std::size_t start = p.label_pool.values.size();
    if (start > kU32Max) return SerializationError("packed runtime DWA row pool exceeds u32 offsets");
    DwaRowIter iter(states[representatives[c]].transitions);
    const std::size_t len = iter.remaining();
    if (len >= kTwo32) return SerializationError("packed runtime DWA row exceeds u32 entries");
    for (const DwaRowStep step : iter) {
      p.label_pool.values.push_back(step.label);
      p.target_pool.values.push_back(step.target);
      p.weight_id_pool.values.push_back(weight_id_of(*step.weight));
    }
    const PackedRuntimeSpan span{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(len)};
    p.label_pool.spans.push_back(span);
    p.target_pool.spans.push_back(span);
    p.weight_id_pool.spans.push_back(span);
    if (c >= kTwo32) return SerializationError("packed runtime DWA has too many rows");
    const auto id = static_cast<std::uint32_t>(c);
    p.rows.push_back(PackedRuntimeRow{id, id, id});
  }
  const double rows_ms = step_start.elapsed_ms();

  // 3. States; final-only weights get ids after every transition weight.
  step_start = base::Instant::now();
  p.states.reserve(states.size());
  for (std::size_t s = 0; s < states.size(); ++s) {
    const std::optional<weight::Weight>& fw = states[s].final_weight;
    p.states.push_back(PackedRuntimeState{class_of_state[s],
                                          fw.has_value() ? weight_id_of(*fw) : kNoFinalWeight});
  }
  const double states_ms = step_start.elapsed_ms();

  // 4. Weight pool: token sets by identity, geometries by content.
  step_start = base::Instant::now();
  std::vector<weight::TokenSet> token_sets;
  base::FxHashMap<std::uintptr_t, std::uint32_t> token_set_ids;
  token_set_ids.reserve(std::max(4 * weights.size(), kTokenSetReserveMin));
  GeometryTable geometries;
  std::vector<TokenRange> geometry;
  p.weights.reserve(weights.size());
  for (const weight::Weight& w : weights) {
    if (w.is_full()) {
      p.weights.push_back(
          PackedRuntimeWeight{0, static_cast<std::uint32_t>(p.weight_token_ids.size()), 1});
      continue;
    }
    const std::size_t start = p.weight_token_ids.size();
    if (start > kU32Max) {
      return SerializationError("packed runtime DWA weight token ids exceed u32 offsets");
    }
    geometry.clear();
    for (const weight::WeightEntry& entry : w.entries()) {
      geometry.push_back(TokenRange{entry.first_tsid, entry.last_tsid});
      const auto found = token_set_ids.find(entry.tokens.identity());
      std::uint32_t id;
      if (found != token_set_ids.end()) {
        id = found->second;
      } else {
        if (token_sets.size() > kU32Max) {
          return SerializationError("packed runtime DWA has too many token sets");
        }
        id = static_cast<std::uint32_t>(token_sets.size());
        token_set_ids.emplace(entry.tokens.identity(), id);
        token_sets.push_back(entry.tokens);
      }
      p.weight_token_ids.push_back(id);
    }
    auto geometry_id = geometries.intern(geometry);
    if (!geometry_id.has_value()) return std::unexpected(std::move(geometry_id.error()));
    p.weights.push_back(PackedRuntimeWeight{*geometry_id, static_cast<std::uint32_t>(start), 0});
  }
  const double weight_pool_ms = step_start.elapsed_ms();

  // 5. Token statistics: word spans of every set, and the 16-bit range slab
  // while every token fits 16 bits.
  std::uint64_t token_ranges = 0;
  for (const weight::TokenSet& set : token_sets) token_ranges += set.num_ranges();
  step_start = base::Instant::now();
  std::vector<std::uint32_t> word_spans;
  word_spans.reserve(token_sets.size());
  std::vector<PackedRange16> flat16;
  std::vector<PackedRuntimeTokenSetSpan> flat_spans;
  bool fits16 = true;
  bool lo_fits_compact = true;
  for (const weight::TokenSet& set : token_sets) {
    const std::span<const TokenRange> ranges = set.ranges();
    const std::uint32_t ws = token_set_word_spans(ranges);
    word_spans.push_back(ws);
    if (!fits16) continue;
    const std::size_t start = flat16.size();
    for (const TokenRange& r : ranges) {
      if (r.last > 0xFFFF) {
        fits16 = false;
        break;
      }
      if (r.first >= kCompactLoLimit) lo_fits_compact = false;
      flat16.push_back(PackedRange16{static_cast<std::uint16_t>(r.first),
                                     static_cast<std::uint16_t>(r.last)});
    }
    if (!fits16) continue;
    if (start >= kTwo32) return SerializationError("packed runtime token range slab exceeds u32");
    if (ranges.size() >= kTwo32) return SerializationError("packed runtime token set exceeds u32 ranges");
    flat_spans.push_back(PackedRuntimeTokenSetSpan{static_cast<std::uint32_t>(start),
                                                   static_cast<std::uint32_t>(ranges.size()), ws});
  }
  if (!fits16) {
    flat16.clear();
    flat_spans.clear();
  }
  const double token_stats_ms = step_start.elapsed_ms();

  // 6. Small-automaton test (final weight ids are not tested).
  bool small = states.size() <= kSmallMaxStates;
  for (std::size_t i = 0; small && i < p.target_pool.values.size(); ++i) {
    small = p.target_pool.values[i] <= kSmallMaxTarget;
  }
  for (std::size_t i = 0; small && i < p.weight_id_pool.values.size(); ++i) {
    small = p.weight_id_pool.values[i] <= kSmallMaxWeightId;
  }

  // 7 and 8. Compact token tables, then the narrow form.
  std::optional<CompactTokenTables> compact;
  if (fits16 && lo_fits_compact) {
    auto built = build_compact_tables(token_sets, word_spans);
    if (!built.has_value()) return std::unexpected(std::move(built.error()));
    compact = std::move(*built);
  }
  if (compact.has_value() && !small) {
    p.geometries = std::move(geometries).take();
    p.owned_narrow = build_narrow_form(p, token_sets.size(), word_spans, std::move(*compact));
  } else {
    p.geometries = std::move(geometries).take();
  }

  // 9. Profile line.
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "packed_runtime_dwa_from_shared_dwa")
        .kv_ms("row_classes_ms", row_classes_ms)
        .kv_ms("rows_ms", rows_ms)
        .kv_ms("states_ms", states_ms)
        .kv_ms("weight_pool_ms", weight_pool_ms)
        .kv_ms("token_stats_ms", token_stats_ms)
        .kv_ms("total_ms", call_start.elapsed_ms())
        .kv("token_sets", token_sets.size())
        .kv("token_ranges", token_ranges)
        .kv("weight_entries", p.weight_token_ids.size())
        .kv("weights", p.weights.size())
        .kv("geometries", p.geometries.num_lists())
        .kv("rows", p.rows.size())
        .kv("row_entries", p.label_pool.values.size())
        .kv("states", p.states.size())
        .emit();
  }

  // 10. Assembly.
  if (!p.owned_narrow.has_value()) {
    if (fits16) {
      shrink(flat16);
      shrink(flat_spans);
      p.flat_token_ranges_u16 = std::move(flat16);
      p.flat_token_spans = std::move(flat_spans);
    } else {
      p.materialized_token_sets = std::move(token_sets);
      p.materialized_token_word_spans = std::move(word_spans);
    }
  }
  shrink(p.label_pool.values);
  shrink(p.target_pool.values);
  shrink(p.weight_id_pool.values);
  shrink(p.weight_token_ids);
  return PackedRuntimeDwa::from_parts(std::move(p));
}

// ---- Pooled build ------------------------------------------------------------------------

namespace {

base::Result<PackedRuntimeDwa> build_from_pooled(StateId start_state, DwaPooledParts parts,
                                                 bool profile, base::Instant call_start,
                                                 double pooled_ms) {
  PackedRuntimeDwaParts p;
  p.start_state = start_state;
  const std::size_t num_sets = parts.token_sets.size();

  // 2. Token-set chunks, 1024 sets each, in chunk order.
  base::Instant step_start = base::Instant::now();
  const std::size_t num_chunks = (num_sets + kTokenSetsPerChunk - 1) / kTokenSetsPerChunk;
  const std::span<const weight::TokenSet> sets = parts.token_sets;
  if (num_sets >= kParallelChunkMinSets && pool_is_parallel()) {
    std::vector<std::optional<base::Result<PackedRuntimeTokenSetChunk>>> built(num_chunks);
    tbb::parallel_for(std::size_t{0}, num_chunks, [&](std::size_t c) {
      const std::size_t first = c * kTokenSetsPerChunk;
      built[c] = build_token_set_chunk(
          sets.subspan(first, std::min<std::size_t>(kTokenSetsPerChunk, num_sets - first)));
    });
    p.token_set_chunks.reserve(num_chunks);
    for (auto& chunk : built) {
      if (!chunk->has_value()) return std::unexpected(std::move(chunk->error()));
      p.token_set_chunks.push_back(std::move(**chunk));
    }
  } else {
    TokenSetChunkIter iter(sets);
    p.token_set_chunks.reserve(num_chunks);
    while (auto chunk = iter.next()) {
      if (!chunk->has_value()) return std::unexpected(std::move(chunk->error()));
      p.token_set_chunks.push_back(std::move(**chunk));
    }
  }
  p.token_set_locations.reserve(num_sets);
  for (std::size_t c = 0; c < p.token_set_chunks.size(); ++c) {
    for (std::size_t k = 0; k < p.token_set_chunks[c].spans.size(); ++k) {
      p.token_set_locations.push_back(
          PackedRuntimeTokenSetLocation{static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(k)});
    }
  }
  const double token_ms = step_start.elapsed_ms();

  // Profile only: a visit of every token range, outside both timings.
  TokenSetRangeChecksum visit;
  double visit_ms = 0;
  if (profile && num_sets > 0) {
    const base::Instant visit_start = base::Instant::now();
    const auto add = [](TokenSetRangeChecksum a, const TokenSetRangeChecksum& b) {
      a.ranges += b.ranges;
      a.checksum += b.checksum;
      return a;
    };
    if (num_sets >= kParallelChunkMinSets && pool_is_parallel()) {
      visit = tbb::parallel_reduce(
          tbb::blocked_range<std::size_t>(0, num_sets), TokenSetRangeChecksum{},
          [&](const tbb::blocked_range<std::size_t>& r, TokenSetRangeChecksum acc) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
              acc = add(acc, token_set_range_checksum(sets[i]));
            }
            return acc;
          },
          add);
    } else {
      for (const weight::TokenSet& set : sets) visit = add(visit, token_set_range_checksum(set));
    }
    visit_ms = visit_start.elapsed_ms();
  }

  // 3. Weights and geometries.
  step_start = base::Instant::now();
  GeometryTable geometries;
  std::vector<TokenRange> geometry;
  std::size_t total_entries = 0;
  for (const PooledWeight& w : parts.weights) total_entries += w.entries.size();
  p.weights.reserve(parts.weights.size());
  p.weight_token_ids.reserve(total_entries);
  for (const PooledWeight& w : parts.weights) {
    if (w.full) {
      p.weights.push_back(
          PackedRuntimeWeight{0, static_cast<std::uint32_t>(p.weight_token_ids.size()), 1});
      continue;
    }
    geometry.clear();
    for (const PooledWeightEntry& e : w.entries) geometry.push_back({e.tsid_start, e.tsid_end});
    auto geometry_id = geometries.intern(geometry);
    if (!geometry_id.has_value()) return std::unexpected(std::move(geometry_id.error()));
    const std::size_t start = p.weight_token_ids.size();
    if (start > kU32Max) {
      return SerializationError("packed runtime DWA weight token ids exceed u32 offsets");
    }
    for (const PooledWeightEntry& e : w.entries) {
      if (e.token_set >= num_sets) {
        return SerializationError("invalid direct packed-runtime token-set id");
      }
      p.weight_token_ids.push_back(e.token_set);
    }
    p.weights.push_back(PackedRuntimeWeight{*geometry_id, static_cast<std::uint32_t>(start), 0});
  }
  const double weights_ms = step_start.elapsed_ms();

  // 4. Rows.
  step_start = base::Instant::now();
  std::size_t row_entries = 0;
  for (const auto& row : parts.rows) row_entries += row.size();
  p.label_pool.values.reserve(row_entries);
  p.target_pool.values.reserve(row_entries);
  p.weight_id_pool.values.reserve(row_entries);
  p.label_pool.spans.reserve(parts.rows.size());
  p.target_pool.spans.reserve(parts.rows.size());
  p.weight_id_pool.spans.reserve(parts.rows.size());
  p.rows.reserve(parts.rows.size());
  for (std::size_t r = 0; r < parts.rows.size(); ++r) {
    const std::size_t start = p.label_pool.values.size();
    if (start > kU32Max) return SerializationError("packed runtime DWA row pool exceeds u32 offsets");
    const std::vector<PooledTransition>& row = parts.rows[r];
    if (row.size() > kU32Max) return SerializationError("packed runtime DWA row exceeds u32 entries");
    for (const PooledTransition& t : row) {
      if (t.weight_number >= p.weights.size()) {
        return SerializationError("invalid direct packed-runtime Weight id");
      }
      p.label_pool.values.push_back(t.label);
      p.target_pool.values.push_back(t.target);
      p.weight_id_pool.values.push_back(t.weight_number);
    }
    const PackedRuntimeSpan span{static_cast<std::uint32_t>(start),
                                 static_cast<std::uint32_t>(row.size())};
    p.label_pool.spans.push_back(span);
    p.target_pool.spans.push_back(span);
    p.weight_id_pool.spans.push_back(span);
    if (r > kU32Max) return SerializationError("packed runtime DWA has too many rows");
    const auto id = static_cast<std::uint32_t>(r);
    p.rows.push_back(PackedRuntimeRow{id, id, id});
  }
  const double rows_ms = step_start.elapsed_ms();

  // 5. States.
  step_start = base::Instant::now();
  p.states.reserve(parts.states.size());
  for (const PooledState& s : parts.states) {
    if (s.row >= p.rows.size()) return SerializationError("invalid direct packed-runtime row id");
    if (s.is_final && s.final_weight >= p.weights.size()) {
      return SerializationError("invalid direct packed-runtime final Weight id");
    }
    p.states.push_back(PackedRuntimeState{s.row, s.is_final ? s.final_weight : kNoFinalWeight});
  }
  const double states_ms = step_start.elapsed_ms();
  p.geometries = std::move(geometries).take();

  if (profile) {
    std::uint64_t token_ranges = 0;
    for (const PackedRuntimeTokenSetChunk& chunk : p.token_set_chunks) token_ranges += chunk.ranges.size();
    base::DiagLine(base::DiagTag::kProfile, "packed_runtime_dwa_from_dwa")
        .kv_ms("pooled_ms", pooled_ms)
        .kv_ms("token_ms", token_ms)
        .kv_ms("weights_ms", weights_ms)
        .kv_ms("rows_ms", rows_ms)
        .kv_ms("states_ms", states_ms)
        .kv_ms("total_ms", call_start.elapsed_ms())
        .kv("token_sets", num_sets)
        .kv("token_ranges", token_ranges)
        .kv("weights", p.weights.size())
        .kv("geometries", p.geometries.num_lists())
        .kv("rows", p.rows.size())
        .kv("row_entries", p.label_pool.values.size())
        .kv("states", p.states.size())
        .emit();
    base::DiagLine(base::DiagTag::kProfile, "packed_runtime_dwa_range_iter")
        .kv_ms("ms", visit_ms)
        .kv("ranges", visit.ranges)
        .kv("checksum", visit.checksum)
        .emit();
  }

  // 6. Assembly: the pooled parts go with `parts`.
  return PackedRuntimeDwa::from_parts(std::move(p));
}

}  // namespace

base::Result<PackedRuntimeDwa> packed_runtime_dwa_from_pooled_parts(StateId start_state,
                                                                    DwaPooledParts parts) {
  const bool profile = base::switches::read_now::profile_dwa_runtime_build();
  return build_from_pooled(start_state, std::move(parts), profile, base::Instant::now(), 0.0);
}

base::Result<PackedRuntimeDwa> packed_runtime_dwa_from_dwa(const DWA& dwa) {
  if (dwa.shared_transition_rows()) return packed_runtime_dwa_from_shared_dwa(dwa);
  const bool profile = base::switches::read_now::profile_dwa_runtime_build();
  const base::Instant call_start = base::Instant::now();
  DwaPooledParts parts = dwa_pooled_parts(dwa);
  const double pooled_ms = call_start.elapsed_ms();
  return build_from_pooled(dwa.start_state(), std::move(parts), profile, call_start, pooled_ms);
}

}  // namespace quorvel::weighted_automata
