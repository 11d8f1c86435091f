// The varint packed DWA writer and reader.
//
// Writer: the automaton is pooled first (dwa_pooled_parts: row classes by
// first discovery, weights numbered by identity over the class rows then the
// final weights, token sets by identity over the weights), so equal pieces
// are written once and referred to by index; then the sections are written
// in layout order.
//
// Reader: every section is split into slices before its items are decoded,
// every item is decoded against the tables read before it, and every index
// is compared with its table's size before anything is built. Counts read
// from the input never size an allocation beyond what the remaining bytes
// could hold (each item costs at least one byte), so a corrupt count cannot
// make the reader allocate gigabytes before it fails.
#include "quorvel/weighted_automata/dwa_varint_format.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/base/varint.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa_pooled_parts.hpp"
#include "quorvel/weighted_automata/dwa_records.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"
#include "quorvel/weighted_automata/packed_dwa_row_pool.hpp"
#include "quorvel/weighted_automata/packed_writer_support.hpp"
#include "quorvel/weighted_automata/row_support.hpp"
#include "quorvel/weighted_automata/token_set_lists.hpp"
#include "quorvel/weighted_automata/weight_entries.hpp"

namespace quorvel::weighted_automata {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using weight::TokenRange;
using weight::TokenSet;
using weight::Weight;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// ---- Writer -------------------------------------------------------------------

// Laps of the monotonic clock for the profile lines: each lap is the time
// since the previous one (or since construction). Reading the clock costs
// tens of nanoseconds and happens a handful of times per call, so it is read
// whether or not the profile is printed.
class PhaseClock {
 public:
  double lap() {
    const base::Instant now = base::Instant::now();
    const double ms = base::elapsed_ms(last_, now);
    last_ = now;
    return ms;
  }
  double total_ms() const { return start_.elapsed_ms(); }

 private:
  base::Instant start_ = base::Instant::now();
  base::Instant last_ = start_;
};

void append_slice(Bytes& out, const Bytes& slice) {
  base::append_varint(out, slice.size());
  out.insert(out.end(), slice.begin(), slice.end());
}

void append_range_list(Bytes& out, std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges) {
  base::append_varint(out, ranges.size());
  std::uint64_t m = 0;
  for (const auto& [first, last] : ranges) {
    if (first < m || last < first) [[unlikely]] base::fatal("weight geometry is sorted and disjoint");
    base::append_varint(out, first - m);
    base::append_varint(out, last - first);
    m = static_cast<std::uint64_t>(last) + 1;
  }
}

void append_label_deltas(Bytes& out, std::span<const Label> labels) {
  std::int64_t prev = 0;
  for (const Label l : labels) {
    base::append_varint(out, zigzag_encode(static_cast<std::int64_t>(l) - prev));
    prev = l;
  }
}

// Content-keyed numbering of lists in order of first occurrence.
template <typename T>
struct ListNumbering {
  std::map<std::vector<T>, std::uint32_t> ids;
  std::vector<const std::vector<T>*> lists;
  std::uint32_t number(std::vector<T> list) {
    const auto [it, inserted] = ids.try_emplace(std::move(list), static_cast<std::uint32_t>(lists.size()));
    if (inserted) lists.push_back(&it->first);
    return it->second;
  }
};

// Times of the writer's phases, in the order of the profile line.
struct WriterPhases {
  double pooled_ms = 0;
  double token_set_materialize_ms = 0;
  double token_set_sort_remap_ms = 0;
  double geometry_ms = 0;
  double token_set_encode_ms = 0;
  double geometry_encode_ms = 0;
  double weight_encode_ms = 0;
  double row_encode_ms = 0;
  double state_encode_ms = 0;
};

Bytes write_packed(const DWA& dwa, std::optional<std::uint8_t> forced_mode) {
  const bool profile = base::switches::read_now::profile_dwa_serialization();
  PhaseClock clock;
  WriterPhases phases;

  // Pooled parts: row classes, weights and token sets by first discovery.
  DwaPooledParts parts = dwa_pooled_parts(dwa);
  phases.pooled_ms = clock.lap();

  // Token-set order. From kSortTokenSetsMin sets on, the sets are written
  // sorted by range list (similar sets then share longer prefixes inside a
  // chunk), and every weight entry is renumbered to the sorted position.
  const std::size_t num_sets = parts.token_sets.size();
  const bool sort_sets = num_sets >= kSortTokenSetsMin;
  std::vector<std::vector<TokenRange>> sorted_sets;
  if (sort_sets) {
    sorted_sets.reserve(num_sets);
    for (const TokenSet& s : parts.token_sets) sorted_sets.emplace_back(s.ranges().begin(), s.ranges().end());
  }
  phases.token_set_materialize_ms = clock.lap();
  if (sort_sets) {
    std::vector<std::uint32_t> order(num_sets);
    std::iota(order.begin(), order.end(), 0u);
    // Stable, so that equal lists keep their pooled order and the bytes do
    // not depend on the sort's implementation.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return token_set_range_order(sorted_sets[a], sorted_sets[b]) < 0;
    });
    std::vector<std::uint32_t> position(order.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) position[order[i]] = i;
    sorted_sets = apply_token_set_permutation(std::move(sorted_sets), order);
    for (PooledWeight& w : parts.weights) {
      for (PooledWeightEntry& e : w.entries) e.token_set = position[e.token_set];
    }
  }
  phases.token_set_sort_remap_ms = clock.lap();

  // Geometries, numbered by content in weight order; FULL has none.
  ListNumbering<std::pair<std::uint32_t, std::uint32_t>> geometries;
  std::vector<std::uint32_t> geometry_of(parts.weights.size(), 0);
  std::uint64_t weight_entries = 0;
  for (std::size_t w = 0; w < parts.weights.size(); ++w) {
    weight_entries += parts.weights[w].entries.size();
    if (parts.weights[w].full) continue;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> g;
    g.reserve(parts.weights[w].entries.size());
    for (const PooledWeightEntry& e : parts.weights[w].entries) g.emplace_back(e.tsid_start, e.tsid_end);
    geometry_of[w] = geometries.number(std::move(g));
  }
  phases.geometry_ms = clock.lap();

  // Token sets: the start state, T, C and the chunk slices.
  Bytes out(kDwp6Tag.begin(), kDwp6Tag.end());
  base::append_varint(out, dwa.start_state());
  base::append_varint(out, num_sets);
  const std::size_t num_chunks = (num_sets + kDwp6TokenSetsPerChunk - 1) / kDwp6TokenSetsPerChunk;
  base::append_varint(out, num_chunks);
  Bytes slice;
  std::uint64_t token_ranges = 0;
  for (const TokenSet& s : parts.token_sets) token_ranges += s.num_ranges();
  for (std::size_t c = 0; c < num_chunks; ++c) {
    const std::size_t begin = c * kDwp6TokenSetsPerChunk;
    const std::size_t count = std::min(num_sets, begin + kDwp6TokenSetsPerChunk) - begin;
    slice.clear();
    if (sort_sets) {
      encode_token_set_chunk(slice,
                             std::span<const std::vector<TokenRange>>(sorted_sets).subspan(begin, count));
    } else {
      encode_token_set_chunk(slice, std::span<const TokenSet>(parts.token_sets).subspan(begin, count));
    }
    append_slice(out, slice);
  }
  const std::size_t token_set_bytes = out.size() - kDwp6Tag.size();
  phases.token_set_encode_ms = clock.lap();

  base::append_varint(out, geometries.lists.size());
  for (const auto* g : geometries.lists) {
    slice.clear();
    append_range_list(slice, *g);
    append_slice(out, slice);
  }
  const std::size_t geometry_end = out.size();
  phases.geometry_encode_ms = clock.lap();

  base::append_varint(out, parts.weights.size());
  for (std::size_t w = 0; w < parts.weights.size(); ++w) {
    slice.clear();
    if (parts.weights[w].full) {
      slice.push_back(1);
    } else {
      slice.push_back(0);
      base::append_varint(slice, geometry_of[w]);
      for (const PooledWeightEntry& e : parts.weights[w].entries) base::append_varint(slice, e.token_set);
    }
    append_slice(out, slice);
  }
  const std::size_t weight_end = out.size();
  phases.weight_encode_ms = clock.lap();

  // Rows: pooled when the distinct rows are large, unless switched off.
  std::uint64_t row_transitions = 0;
  for (const auto& row : parts.rows) row_transitions += row.size();
  std::uint8_t mode = (row_transitions >= kPooledRowMinTransitions &&
                       !base::switches::read_now::dwa_direct_artifact_rows())
                          ? 1
                          : 0;
  if (forced_mode.has_value()) mode = *forced_mode;
  out.push_back(mode);
  if (mode == 0) {
    base::append_varint(out, parts.rows.size());
    for (const auto& row : parts.rows) {
      slice.clear();
      base::append_varint(slice, row.size());
      std::int64_t prev = 0;
      for (const PooledTransition& t : row) {
        base::append_varint(slice, zigzag_encode(static_cast<std::int64_t>(t.label) - prev));
        prev = t.label;
        base::append_varint(slice, t.target);
        base::append_varint(slice, t.weight_number);
      }
      append_slice(out, slice);
    }
  } else {
    ListNumbering<Label> labels;
    ListNumbering<std::uint32_t> targets;
    ListNumbering<std::uint32_t> weight_ids;
    std::vector<std::array<std::uint32_t, 3>> triples;
    triples.reserve(parts.rows.size());
    for (const auto& row : parts.rows) {
      std::vector<Label> l;
      std::vector<std::uint32_t> t;
      std::vector<std::uint32_t> w;
      for (const PooledTransition& tr : row) {
        l.push_back(tr.label);
        t.push_back(tr.target);
        w.push_back(tr.weight_number);
      }
      triples.push_back({labels.number(std::move(l)), targets.number(std::move(t)),
                         weight_ids.number(std::move(w))});
    }
    base::append_varint(out, labels.lists.size());
    for (const auto* l : labels.lists) {
      slice.clear();
      base::append_varint(slice, l->size());
      append_label_deltas(slice, *l);
      append_slice(out, slice);
    }
    for (const auto* table : {&targets, &weight_ids}) {
      std::vector<std::span<const std::uint32_t>> seqs;
      seqs.reserve(table->lists.size());
      for (const auto* s : table->lists) seqs.emplace_back(*s);
      encode_u32_sequences(out, seqs);
    }
    base::append_varint(out, triples.size());
    for (const auto& tr : triples) {
      for (const std::uint32_t v : tr) base::append_varint(out, v);
    }
  }
  const std::size_t row_end = out.size();
  phases.row_encode_ms = clock.lap();

  // States: row class, then final weight id + 1 (0 = not final).
  base::append_varint(out, parts.states.size());
  for (const PooledState& s : parts.states) {
    base::append_varint(out, s.row);
    base::append_varint(out, s.is_final ? std::uint64_t{s.final_weight} + 1 : 0);
  }
  phases.state_encode_ms = clock.lap();

  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "dwa_packed_phases")
        .kv_ms("pooled_ms", phases.pooled_ms)
        .kv_ms("token_set_materialize_ms", phases.token_set_materialize_ms)
        .kv_ms("token_set_sort_remap_ms", phases.token_set_sort_remap_ms)
        .kv_ms("geometry_ms", phases.geometry_ms)
        .kv_ms("token_set_encode_ms", phases.token_set_encode_ms)
        .kv_ms("geometry_encode_ms", phases.geometry_encode_ms)
        .kv_ms("weight_encode_ms", phases.weight_encode_ms)
        .kv_ms("row_encode_ms", phases.row_encode_ms)
        .kv_ms("state_encode_ms", phases.state_encode_ms)
        .kv_ms("total_ms", clock.total_ms())
        .emit();
    const std::size_t token_set_end = kDwp6Tag.size() + token_set_bytes;
    base::DiagLine(base::DiagTag::kProfile, "dwa_packed")
        .kv("bytes", out.size())
        .kv("token_set_bytes", token_set_bytes)
        .kv("weight_geometry_bytes", geometry_end - token_set_end)
        .kv("weight_bytes", weight_end - geometry_end)
        .kv("row_bytes", row_end - weight_end)
        .kv("state_ref_bytes", out.size() - row_end)
        .kv("states", parts.states.size())
        .kv("unique_rows", parts.rows.size())
        .kv("transitions", parts.transition_count)
        .kv("weights", parts.weights.size())
        .kv("weight_geometries", geometries.lists.size())
        .kv("weight_entries", weight_entries)
        .kv("token_sets", num_sets)
        .kv("token_ranges", token_ranges)
        .emit();
  }
  return out;
}

// ---- Reader ---------------------------------------------------------------------

base::Result<std::uint64_t> read_varint_strict(ByteSpan bytes, std::size_t& cursor, std::size_t max_bytes,
                                               std::uint8_t last_max, const char* overflow) {
  std::uint64_t value = 0;
  std::size_t pos = cursor;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    if (pos >= bytes.size()) return base::SerializationError("truncated packed DWA varint");
    const std::uint8_t b = bytes[pos++];
    if (i + 1 == max_bytes) {
      if (b > last_max) return base::SerializationError(overflow);
      value |= static_cast<std::uint64_t>(b) << (7 * i);
      cursor = pos;
      return value;
    }
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      cursor = pos;
      return value;
    }
  }
  return base::SerializationError(overflow);  // unreachable: the last byte returns
}

// A cursor over one slice or the whole input.
struct Reader {
  ByteSpan bytes;
  std::size_t pos = 0;

  base::Result<std::uint32_t> u32() { return read_packed_dwa_varint_u32(bytes, pos); }
  base::Result<std::uint64_t> u64() { return read_packed_dwa_varint_u64(bytes, pos); }
  // A u32 count followed by that many length-prefixed slices.
  base::Result<std::vector<ByteSpan>> counted_slices(std::string_view name) {
    const std::uint32_t count = QUORVEL_TRY(u32());
    return read_packed_dwa_slices(bytes, pos, count, name);
  }
  bool at_end() const { return pos == bytes.size(); }
  std::size_t remaining() const { return bytes.size() - pos; }
};

struct RangeMessages {
  const char* range;
  const char* start;
  const char* end;
};
constexpr RangeMessages kTokenRangeMessages = {"overflowing packed token-set range",
                                               "overflowing packed token-set start",
                                               "overflowing packed token-set end"};
constexpr RangeMessages kGeometryMessages = {"overflowing packed weight geometry",
                                             "overflowing packed weight geometry start",
                                             "overflowing packed weight geometry end"};

// Appends `count` ranges (gap, extent) to `list`, starting from the end of
// its last range.
base::Result<void> read_ranges(Reader& r, std::uint32_t count, std::vector<TokenRange>& list,
                               const RangeMessages& msg) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t gap = QUORVEL_TRY(r.u64());
    const std::uint64_t m = list.empty() ? 0 : static_cast<std::uint64_t>(list.back().last) + 1;
    std::uint64_t start = 0;
    if (__builtin_add_overflow(m, gap, &start)) return base::SerializationError(msg.range);
    if (start > kU32Max) return base::SerializationError(msg.start);
    const std::uint32_t len = QUORVEL_TRY(r.u32());
    if (start + len > kU32Max) return base::SerializationError(msg.end);
    list.push_back(TokenRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(start + len)});
  }
  return {};
}

struct DecodedTokenSet {
  TokenSet set;
  std::uint32_t word_span;
};

base::Result<void> decode_token_set_chunk(ByteSpan slice, std::vector<DecodedTokenSet>& out) {
  Reader r{slice};
  const std::uint32_t n = QUORVEL_TRY(r.u32());
  std::vector<TokenRange> current;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t p = QUORVEL_TRY(r.u32());
    if (p > current.size()) return base::SerializationError("invalid packed DWA token-set prefix length");
    current.resize(p);
    const std::uint32_t k = QUORVEL_TRY(r.u32());
    QUORVEL_TRY_VOID(read_ranges(r, k, current, kTokenRangeMessages));
    weight::RangeSet rs;
    rs.reserve(current.size());
    for (const TokenRange& t : current) rs.push_back(t.first, t.last);
    out.push_back(DecodedTokenSet{TokenSet::new_uninterned(std::move(rs)), token_ranges_word_span(current)});
  }
  if (!r.at_end()) return base::SerializationError("invalid packed DWA token-set chunk length");
  return {};
}

base::Result<std::vector<TokenRange>> decode_geometry(ByteSpan slice) {
  Reader r{slice};
  const std::uint32_t n = QUORVEL_TRY(r.u32());
  std::vector<TokenRange> list;
  QUORVEL_TRY_VOID(read_ranges(r, n, list, kGeometryMessages));
  if (!r.at_end()) return base::SerializationError("trailing bytes in packed weight geometry");
  return list;
}

struct DecodedWeight {
  Weight weight;
  std::vector<std::uint32_t> token_set_ids;  // empty for FULL and EMPTY
};

base::Result<DecodedWeight> decode_weight(ByteSpan slice, std::span<const std::vector<TokenRange>> geometries,
                                          std::span<const DecodedTokenSet> sets) {
  if (slice.empty()) return base::SerializationError("truncated packed DWA weight tag");
  Reader r{slice, 1};
  if (slice[0] == 1) {
    if (slice.size() != 1) return base::SerializationError("trailing bytes in packed DWA full weight");
    return DecodedWeight{Weight::full(), {}};
  }
  if (slice[0] != 0) return base::SerializationError("invalid packed DWA weight tag");
  const std::uint32_t g = QUORVEL_TRY(r.u32());
  if (g >= geometries.size()) return base::SerializationError("invalid packed DWA weight-geometry index");
  const std::vector<TokenRange>& geometry = geometries[g];
  if (geometry.empty()) {
    if (!r.at_end()) return base::SerializationError("trailing bytes in packed DWA empty weight");
    return DecodedWeight{Weight::empty(), {}};
  }
  DecodedWeight out;
  out.token_set_ids.reserve(geometry.size());
  weight::WeightMap map;
  map.reserve(geometry.size());
  for (const TokenRange& range : geometry) {
    const std::uint32_t t = QUORVEL_TRY(r.u32());
    if (t >= sets.size()) return base::SerializationError("invalid packed DWA token-set index");
    out.token_set_ids.push_back(t);
    map.push_back(range.first, range.last, sets[t].set);
  }
  if (!r.at_end()) return base::SerializationError("trailing bytes in packed DWA weight body");
  out.weight = Weight::new_uninterned(std::move(map));
  return out;
}

// Accumulates one zigzag delta into a label; false when it leaves i32.
bool add_label_delta(std::int64_t& running, std::uint64_t code) {
  const std::int64_t d = zigzag_decode(code);
  std::int64_t next = 0;
  if (__builtin_add_overflow(running, d, &next)) return false;
  if (next < std::numeric_limits<Label>::min() || next > std::numeric_limits<Label>::max()) return false;
  running = next;
  return true;
}

base::Result<DwaRowMap> decode_direct_row(ByteSpan slice, std::size_t num_weights, std::uint32_t num_states,
                                          std::span<const Weight> weights) {
  Reader r{slice};
  const std::uint32_t n = QUORVEL_TRY(r.u32());
  DwaRowMap map;
  map.reserve(std::min<std::size_t>(n, slice.size() / 3));
  std::int64_t label = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::int64_t prev = label;
    const std::uint64_t code = QUORVEL_TRY(r.u64());
    if (!add_label_delta(label, code)) return base::SerializationError("overflowing packed DWA label");
    if (i > 0 && label <= prev) {
      return base::SerializationError("packed DWA transition labels are not strictly increasing");
    }
    const std::uint32_t target = QUORVEL_TRY(r.u32());
    if (target >= num_states) return base::SerializationError("invalid packed DWA target state");
    const std::uint32_t w = QUORVEL_TRY(r.u32());
    if (w >= num_weights) return base::SerializationError("invalid packed DWA weight index");
    map.set(static_cast<Label>(label), target, weights[w]);
  }
  if (!r.at_end()) return base::SerializationError("trailing bytes in packed DWA transition-row body");
  return map;
}

base::Result<std::vector<Label>> decode_label_sequence(ByteSpan slice) {
  Reader r{slice};
  const std::uint32_t n = QUORVEL_TRY(r.u32());
  std::vector<Label> out;
  out.reserve(std::min<std::size_t>(n, r.remaining()));
  std::int64_t label = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t code = QUORVEL_TRY(r.u64());
    if (!add_label_delta(label, code)) return base::SerializationError("overflowing packed DWA label sequence");
    out.push_back(static_cast<Label>(label));
  }
  if (!r.at_end()) return base::SerializationError("trailing bytes in packed DWA label sequence");
  return out;
}

base::Result<std::vector<std::uint32_t>> decode_u32_sequence(ByteSpan slice, std::string_view name) {
  const std::string n_str(name);
  if (slice.empty()) return base::SerializationError("truncated packed DWA " + n_str + " sequence mode");
  const std::uint8_t mode = slice[0];
  if (mode > 1) return base::SerializationError("invalid packed DWA " + n_str + " sequence mode");
  Reader r{slice, 1};
  const std::uint32_t n = QUORVEL_TRY(r.u32());
  std::vector<std::uint32_t> out;
  out.reserve(std::min<std::size_t>(n, r.remaining()));
  std::int64_t running = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (mode == 0) {
      out.push_back(QUORVEL_TRY(r.u32()));
      continue;
    }
    const std::uint64_t code = QUORVEL_TRY(r.u64());
    std::int64_t next = 0;
    if (__builtin_add_overflow(running, zigzag_decode(code), &next) || next < 0 ||
        next > static_cast<std::int64_t>(kU32Max)) {
      return base::SerializationError("overflowing packed DWA " + n_str + " sequence");
    }
    running = next;
    out.push_back(static_cast<std::uint32_t>(next));
  }
  if (!r.at_end()) return base::SerializationError("trailing bytes in packed DWA " + n_str + " sequence");
  return out;
}

// Decodes a whole sequence section into one flat table, checking the pool
// stays addressable by u32.
template <typename T, typename Decode>
base::Result<FlatListTable<T>> decode_sequence_table(std::span<const ByteSpan> slices, std::string_view name,
                                                     Decode&& decode) {
  std::vector<T> values;
  std::vector<std::uint32_t> offsets{0};
  offsets.reserve(slices.size() + 1);
  for (const ByteSpan slice : slices) {
    if (values.size() > kU32Max) {
      return base::SerializationError("packed runtime " + std::string(name) + " pool exceeds u32");
    }
    std::vector<T> seq = QUORVEL_TRY(decode(slice));
    if (values.size() + seq.size() > kU32Max) {
      return base::SerializationError("packed runtime " + std::string(name) + " pool exceeds u32");
    }
    values.insert(values.end(), seq.begin(), seq.end());
    offsets.push_back(static_cast<std::uint32_t>(values.size()));
  }
  return FlatListTable<T>::from_parts(std::move(values), std::move(offsets));
}

// The decode-table slot. Its torn-down mark lives in a separate,
// trivially destructible thread_local: that storage stays readable while the
// thread's other thread-locals are destroyed, so a late caller learns that the
// slot is gone instead of touching a destroyed object.
thread_local bool tls_slot_torn_down = false;

struct DecodeTableSlot {
  std::optional<PackedDwaDecodeTables> tables;
  // Set while a slot operation runs: releasing replaced tables must not
  // reach back into the slot.
  bool busy = false;
  ~DecodeTableSlot() { tls_slot_torn_down = true; }
};
thread_local DecodeTableSlot tls_slot;

// Marks the slot busy for one operation.
class SlotUse {
 public:
  SlotUse() {
    if (tls_slot_torn_down) base::fatal("packed DWA decode-table slot used after thread teardown");
    if (tls_slot.busy) base::fatal("packed DWA decode-table slot is already in use");
    tls_slot.busy = true;
  }
  ~SlotUse() { tls_slot.busy = false; }
  SlotUse(const SlotUse&) = delete;
  SlotUse& operator=(const SlotUse&) = delete;

  std::optional<PackedDwaDecodeTables>& tables() { return tls_slot.tables; }
};

base::Result<std::uint32_t> peek_u32(ByteSpan bytes, std::size_t cursor) {
  return read_packed_dwa_varint_u32(bytes, cursor);
}

}  // namespace

// ---- Public -------------------------------------------------------------------------

std::uint32_t token_ranges_word_span(std::span<const TokenRange> ranges) {
  std::uint64_t total = 0;
  for (const TokenRange& r : ranges) {
    total += static_cast<std::uint64_t>(r.last >> 6) - (r.first >> 6) + 1;
    if (total >= kU32Max) return static_cast<std::uint32_t>(kU32Max);
  }
  return static_cast<std::uint32_t>(total);
}

std::vector<std::uint8_t> dwa_to_packed_bytes(const DWA& dwa) { return write_packed(dwa, std::nullopt); }

std::vector<std::uint8_t> testing_only_dwa_to_packed_bytes(const DWA& dwa, std::uint8_t row_mode) {
  return write_packed(dwa, row_mode);
}

base::Result<std::uint32_t> read_packed_dwa_varint_u32(std::span<const std::uint8_t> bytes, std::size_t& cursor) {
  const std::uint64_t v =
      QUORVEL_TRY(read_varint_strict(bytes, cursor, 5, 15, "overflowing packed DWA u32 varint"));
  return static_cast<std::uint32_t>(v);
}

base::Result<std::uint64_t> read_packed_dwa_varint_u64(std::span<const std::uint8_t> bytes, std::size_t& cursor) {
  return read_varint_strict(bytes, cursor, 10, 1, "overflowing packed DWA u64 varint");
}

base::Result<std::vector<std::span<const std::uint8_t>>> read_packed_dwa_slices(
    std::span<const std::uint8_t> bytes, std::size_t& cursor, std::uint32_t count, std::string_view name) {
  std::vector<ByteSpan> out;
  // Every slice takes at least its one-byte length.
  out.reserve(std::min<std::size_t>(count, bytes.size() - std::min(cursor, bytes.size())));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t len = QUORVEL_TRY(read_packed_dwa_varint_u32(bytes, cursor));
    std::size_t end = 0;
    if (__builtin_add_overflow(cursor, static_cast<std::size_t>(len), &end)) {
      return base::SerializationError("overflowing packed DWA " + std::string(name) + " length");
    }
    if (end > bytes.size()) return base::SerializationError("truncated packed DWA " + std::string(name));
    out.push_back(bytes.subspan(cursor, len));
    cursor = end;
  }
  return out;
}

void install_packed_dwa_decode_tables(PackedDwaDecodeTables tables) {
  SlotUse use;
  use.tables() = std::move(tables);
}

void clear_packed_dwa_decode_tables() {
  SlotUse use;
  use.tables().reset();
}

std::optional<PackedDwaLoadTables> take_packed_dwa_load_tables() {
  SlotUse use;
  std::optional<PackedDwaLoadTables> out = std::move(use.tables());
  use.tables().reset();
  return out;
}

void put_packed_dwa_load_tables(PackedDwaLoadTables tables) {
  install_packed_dwa_decode_tables(std::move(tables));
}

base::Result<DWA> dwa_packed_load(std::span<const std::uint8_t> bytes) {
  clear_packed_dwa_decode_tables();
  if (bytes.size() < 4 || !std::equal(kDwp6Tag.begin(), kDwp6Tag.end(), bytes.begin())) {
    return base::SerializationError("invalid packed DWA header");
  }
  Reader in{bytes, 4};
  const std::uint32_t start_state = QUORVEL_TRY(in.u32());
  const bool profile = base::switches::read_now::profile_dwa_serialization();
  PhaseClock clock;
  // Token sets.
  const std::uint32_t num_sets = QUORVEL_TRY(in.u32());
  const std::uint32_t num_chunks = QUORVEL_TRY(in.u32());
  const std::vector<ByteSpan> chunk_slices =
      QUORVEL_TRY(read_packed_dwa_slices(bytes, in.pos, num_chunks, "token-set chunk"));
  std::vector<DecodedTokenSet> sets;
  for (const ByteSpan slice : chunk_slices) QUORVEL_TRY_VOID(decode_token_set_chunk(slice, sets));
  if (sets.size() != num_sets) return base::SerializationError("invalid packed DWA token-set count");
  const double token_sets_ms = clock.lap();
  // Geometries.
  const std::vector<ByteSpan> geometry_slices = QUORVEL_TRY(in.counted_slices("weight geometry"));
  std::vector<std::vector<TokenRange>> geometries;
  geometries.reserve(geometry_slices.size());
  for (const ByteSpan slice : geometry_slices) geometries.push_back(QUORVEL_TRY(decode_geometry(slice)));
  const double geometries_ms = clock.lap();
  // Weights.
  const std::uint32_t num_weights = QUORVEL_TRY(in.u32());
  const std::vector<ByteSpan> weight_slices =
      QUORVEL_TRY(read_packed_dwa_slices(bytes, in.pos, num_weights, "weight"));
  auto weights = std::make_shared<std::vector<Weight>>();
  std::vector<std::vector<std::uint32_t>> weight_sets;
  weights->reserve(weight_slices.size());
  weight_sets.reserve(weight_slices.size());
  for (const ByteSpan slice : weight_slices) {
    DecodedWeight w = QUORVEL_TRY(decode_weight(slice, geometries, sets));
    weights->push_back(std::move(w.weight));
    weight_sets.push_back(std::move(w.token_set_ids));
  }
  const double weights_ms = clock.lap();
  // Rows.
  if (in.at_end()) return base::SerializationError("truncated packed DWA row mode");
  const std::uint8_t mode = bytes[in.pos++];
  if (mode > 1) return base::SerializationError("invalid packed DWA row mode");
  std::vector<DwaRow> rows;
  std::vector<bool> used_by_transition;
  if (mode == 0) {
    const std::uint32_t num_rows = QUORVEL_TRY(in.u32());
    const std::vector<ByteSpan> row_slices =
        QUORVEL_TRY(read_packed_dwa_slices(bytes, in.pos, num_rows, "transition row"));
    const std::uint32_t num_states = QUORVEL_TRY(peek_u32(bytes, in.pos));
    rows.reserve(row_slices.size());
    for (const ByteSpan slice : row_slices) {
      DwaRowMap map = QUORVEL_TRY(decode_direct_row(slice, weights->size(), num_states, *weights));
      rows.push_back(DwaRow::shared(std::make_shared<DwaRowMap>(std::move(map))));
    }
  } else {
    const std::vector<ByteSpan> label_slices = QUORVEL_TRY(in.counted_slices("label sequence"));
    const std::vector<ByteSpan> target_slices = QUORVEL_TRY(in.counted_slices("target sequence"));
    const std::vector<ByteSpan> weight_id_slices = QUORVEL_TRY(in.counted_slices("weight-id sequence"));
    auto pool = std::make_shared<PackedDwaRowPool>();
    pool->labels = QUORVEL_TRY(decode_sequence_table<Label>(label_slices, "label", decode_label_sequence));
    pool->targets = QUORVEL_TRY(decode_sequence_table<std::uint32_t>(
        target_slices, "target", [](ByteSpan s) { return decode_u32_sequence(s, "target"); }));
    pool->weight_ids = QUORVEL_TRY(decode_sequence_table<std::uint32_t>(
        weight_id_slices, "weight-id", [](ByteSpan s) { return decode_u32_sequence(s, "weight-id"); }));
    used_by_transition.assign(weights->size(), false);
    for (const std::uint32_t w : pool->weight_ids.values()) {
      if (w >= weights->size()) return base::SerializationError("invalid packed DWA weight index");
      used_by_transition[w] = true;
    }
    const std::uint32_t num_rows = QUORVEL_TRY(in.u32());
    std::vector<std::array<std::uint32_t, 3>> triples;
    triples.reserve(std::min<std::size_t>(num_rows, in.remaining() / 3));
    for (std::uint32_t i = 0; i < num_rows; ++i) {
      std::array<std::uint32_t, 3> t{};
      t[0] = QUORVEL_TRY(in.u32());
      t[1] = QUORVEL_TRY(in.u32());
      t[2] = QUORVEL_TRY(in.u32());
      if (t[0] >= pool->labels.num_lists() || t[1] >= pool->targets.num_lists() ||
          t[2] >= pool->weight_ids.num_lists()) {
        return base::SerializationError("invalid packed DWA row-component index");
      }
      triples.push_back(t);
    }
    const std::uint32_t num_states = QUORVEL_TRY(peek_u32(bytes, in.pos));
    for (std::size_t i = 0; i < pool->labels.num_lists(); ++i) {
      if (labels_not_strictly_increasing(pool->labels.list(static_cast<std::uint32_t>(i)))) {
        return base::SerializationError("packed DWA transition labels are not strictly increasing");
      }
    }
    for (const std::uint32_t t : pool->targets.values()) {
      if (t >= num_states) return base::SerializationError("invalid packed DWA target state");
    }
    for (const auto& t : triples) {
      const std::size_t n = pool->labels.list(t[0]).size();
      if (pool->targets.list(t[1]).size() != n || pool->weight_ids.list(t[2]).size() != n) {
        return base::SerializationError("mismatched packed DWA row-component lengths");
      }
    }
    pool->weights = weights;
    const std::shared_ptr<const PackedDwaRowPool> shared_pool = std::move(pool);
    rows.reserve(triples.size());
    for (const auto& t : triples) {
      rows.push_back(DwaRow::packed(
          QUORVEL_TRY(PackedDwaTransitionRow::create_checked(shared_pool, t[0], t[1], t[2]))));
    }
  }
  const double rows_ms = clock.lap();
  // States.
  const std::uint32_t num_states = QUORVEL_TRY(in.u32());
  std::vector<PooledState> state_refs;
  state_refs.reserve(std::min<std::size_t>(num_states, in.remaining() / 2));
  std::vector<bool> used_by_final(weights->size(), false);
  for (std::uint32_t s = 0; s < num_states; ++s) {
    const std::uint32_t row = QUORVEL_TRY(in.u32());
    if (row >= rows.size()) return base::SerializationError("invalid packed DWA transition-row index");
    const std::uint32_t f = QUORVEL_TRY(in.u32());
    if (f > 0 && f - 1 >= weights->size()) {
      return base::SerializationError("invalid packed DWA final-weight index");
    }
    if (f > 0) used_by_final[f - 1] = true;
    state_refs.push_back(PooledState{row, f > 0, f > 0 ? f - 1 : 0});
  }
  if (!in.at_end()) return base::SerializationError("trailing bytes in packed DWA");
  if (num_states > 0 && start_state >= num_states) {
    return base::SerializationError("invalid packed DWA start state");
  }
  std::vector<DWAState> states = QUORVEL_TRY(materialize_dwa_states_checked(state_refs, rows, *weights));
  DWA dwa = QUORVEL_TRY(DWA::from_parts_checked(std::move(states), start_state, true));
  if (mode == 1) {
    PackedDwaLoadTables tables;
    for (std::size_t w = 0; w < weights->size(); ++w) {
      if (!used_by_transition[w] && !used_by_final[w]) continue;
      for (const std::uint32_t t : weight_sets[w]) {
        const TokenSet& set = sets[t].set;
        if (used_by_transition[w]) {
          tables.transition_token_sets.try_emplace(set.identity(), set);
          tables.transition_token_set_word_spans.try_emplace(set.identity(), sets[t].word_span);
        }
        if (used_by_final[w]) tables.final_token_sets.try_emplace(set.identity(), set);
      }
    }
    install_packed_dwa_decode_tables(std::move(tables));
  }
  const double state_refs_ms = clock.lap();
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "dwa_packed_load")
        .kv("bytes", bytes.size())
        .kv_ms("token_sets_ms", token_sets_ms)
        .kv_ms("geometries_ms", geometries_ms)
        .kv_ms("weights_ms", weights_ms)
        .kv_ms("rows_ms", rows_ms)
        .kv_ms("state_refs_ms", state_refs_ms)
        .emit();
  }
  return dwa;
}

namespace {

// One pool-form token-set chunk: every set's complete range list stored end
// to end, one span per set.
base::Result<PackedRuntimeTokenSetChunk> pool_token_set_chunk(ByteSpan slice) {
  Reader r{slice};
  const std::uint32_t n = QUORVEL_TRY(r.u32());
  PackedRuntimeTokenSetChunk chunk;
  std::vector<TokenRange> current;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t p = QUORVEL_TRY(r.u32());
    if (p > current.size()) return base::SerializationError("invalid packed DWA token-set prefix length");
    current.resize(p);
    const std::uint32_t k = QUORVEL_TRY(r.u32());
    QUORVEL_TRY_VOID(read_ranges(r, k, current, kTokenRangeMessages));
    if (chunk.ranges.size() > kU32Max) {
      return base::SerializationError("packed runtime token-set chunk exceeds u32 offsets");
    }
    if (current.size() > kU32Max) return base::SerializationError("packed runtime token set exceeds u32 ranges");
    chunk.spans.push_back(PackedRuntimeTokenSetSpan{static_cast<std::uint32_t>(chunk.ranges.size()),
                                                    static_cast<std::uint32_t>(current.size()),
                                                    token_ranges_word_span(current)});
    chunk.ranges.insert(chunk.ranges.end(), current.begin(), current.end());
  }
  if (!r.at_end()) return base::SerializationError("invalid packed DWA token-set chunk length");
  return chunk;
}

template <typename T>
void push_span(PackedRuntimeSeqPool<T>& pool, std::span<const T> values) {
  pool.spans.push_back(PackedRuntimeSpan{static_cast<std::uint32_t>(pool.values.size()),
                                         static_cast<std::uint32_t>(values.size())});
  pool.values.insert(pool.values.end(), values.begin(), values.end());
}

template <typename T, typename Decode>
base::Result<PackedRuntimeSeqPool<T>> pool_sequences(std::span<const ByteSpan> slices, std::string_view name,
                                                     Decode&& decode) {
  PackedRuntimeSeqPool<T> pool;
  pool.spans.reserve(slices.size());
  for (const ByteSpan slice : slices) {
    if (pool.values.size() > kU32Max) {
      return base::SerializationError("packed runtime " + std::string(name) + " pool exceeds u32");
    }
    const std::vector<T> seq = QUORVEL_TRY(decode(slice));
    if (pool.values.size() + seq.size() > kU32Max) {
      return base::SerializationError("packed runtime " + std::string(name) + " pool exceeds u32");
    }
    push_span<T>(pool, seq);
  }
  return pool;
}

}  // namespace

base::Result<PackedRuntimeDwa> decode_packed_runtime_dwa(std::span<const std::uint8_t> bytes) {
  const bool profile = base::switches::read_now::profile_dwa_runtime();
  PhaseClock clock;
  if (bytes.size() < 4 || !std::equal(kDwp6Tag.begin(), kDwp6Tag.end(), bytes.begin())) {
    return base::SerializationError("invalid packed runtime DWA header");
  }
  // Scan: only slices are recorded.
  Reader in{bytes, 4};
  const std::uint32_t start_state = QUORVEL_TRY(in.u32());
  const std::uint32_t num_sets = QUORVEL_TRY(in.u32());
  const std::uint32_t num_chunks = QUORVEL_TRY(in.u32());
  const std::vector<ByteSpan> chunk_slices =
      QUORVEL_TRY(read_packed_dwa_slices(bytes, in.pos, num_chunks, "token-set chunk"));
  const std::vector<ByteSpan> geometry_slices = QUORVEL_TRY(in.counted_slices("weight geometry"));
  const std::uint32_t num_weights = QUORVEL_TRY(in.u32());
  const std::vector<ByteSpan> weight_slices =
      QUORVEL_TRY(read_packed_dwa_slices(bytes, in.pos, num_weights, "weight"));
  if (in.at_end()) return base::SerializationError("truncated packed DWA row mode");
  const std::uint8_t mode = bytes[in.pos++];
  if (mode > 1) return base::SerializationError("invalid packed DWA row mode");
  std::vector<ByteSpan> row_slices, label_slices, target_slices, weight_id_slices;
  std::vector<std::array<std::uint32_t, 3>> triples;
  if (mode == 0) {
    const std::uint32_t num_rows = QUORVEL_TRY(in.u32());
    row_slices = QUORVEL_TRY(read_packed_dwa_slices(bytes, in.pos, num_rows, "transition row"));
  } else {
    const std::uint32_t nl = QUORVEL_TRY(in.u32());
    label_slices = QUORVEL_TRY(read_packed_dwa_slices(bytes, in.pos, nl, "label sequence"));
    const std::uint32_t nt = QUORVEL_TRY(in.u32());
    target_slices = QUORVEL_TRY(read_packed_dwa_slices(bytes, in.pos, nt, "target sequence"));
    const std::uint32_t nw = QUORVEL_TRY(in.u32());
    weight_id_slices = QUORVEL_TRY(read_packed_dwa_slices(bytes, in.pos, nw, "weight-id sequence"));
    const std::uint32_t num_rows = QUORVEL_TRY(in.u32());
    triples.reserve(std::min<std::size_t>(num_rows, in.remaining() / 3));
    for (std::uint32_t i = 0; i < num_rows; ++i) {
      std::array<std::uint32_t, 3> t{};
      for (std::uint32_t& v : t) v = QUORVEL_TRY(in.u32());
      triples.push_back(t);
    }
  }
  const std::size_t num_rows = mode == 0 ? row_slices.size() : triples.size();
  const std::uint32_t num_states = QUORVEL_TRY(in.u32());
  if (num_states - 1 < start_state) return base::SerializationError("invalid packed DWA start state");
  PackedRuntimeDwaParts parts;
  parts.start_state = start_state;
  parts.states.reserve(std::min<std::size_t>(num_states, in.remaining() / 2));
  for (std::uint32_t s = 0; s < num_states; ++s) {
    const std::uint32_t row = QUORVEL_TRY(in.u32());
    if (row >= num_rows) return base::SerializationError("invalid packed DWA transition-row index");
    const std::uint32_t f = QUORVEL_TRY(in.u32());
    if (f > 0 && f - 1 >= num_weights) return base::SerializationError("invalid packed DWA final-weight index");
    parts.states.push_back(PackedRuntimeState{row, f == 0 ? kNoFinalWeight : f - 1});
  }
  if (!in.at_end()) return base::SerializationError("trailing bytes in packed runtime DWA");
  const double scan_ms = clock.lap();
  // Decode: token sets.
  parts.token_set_chunks.reserve(chunk_slices.size());
  for (const ByteSpan slice : chunk_slices) parts.token_set_chunks.push_back(QUORVEL_TRY(pool_token_set_chunk(slice)));
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "packed_runtime_dwa").kv_ms("token_sets_ms", clock.lap()).emit();
  }
  // Geometries.
  std::vector<TokenRange> geometry_values;
  std::vector<std::uint32_t> geometry_offsets{0};
  for (const ByteSpan slice : geometry_slices) {
    const std::vector<TokenRange> g = QUORVEL_TRY(decode_geometry(slice));
    if (geometry_values.size() + g.size() > kU32Max) return base::SerializationError(std::string(kTooManyWeightGeometries));
    geometry_values.insert(geometry_values.end(), g.begin(), g.end());
    geometry_offsets.push_back(static_cast<std::uint32_t>(geometry_values.size()));
  }
  parts.geometries = QUORVEL_TRY(FlatListTable<TokenRange>::from_parts(std::move(geometry_values),
                                                                       std::move(geometry_offsets)));
  // Weights.
  parts.weights.reserve(weight_slices.size());
  for (const ByteSpan slice : weight_slices) {
    if (slice.empty()) return base::SerializationError("truncated packed DWA weight tag");
    if (slice[0] == 1) {
      if (slice.size() != 1) return base::SerializationError("trailing bytes in packed DWA full weight");
      parts.weights.push_back(PackedRuntimeWeight{0, static_cast<std::uint32_t>(parts.weight_token_ids.size()), 1});
      continue;
    }
    if (slice[0] != 0) return base::SerializationError("invalid packed DWA weight tag");
    Reader r{slice, 1};
    const std::uint32_t g = QUORVEL_TRY(r.u32());
    if (g >= parts.geometries.num_lists()) return base::SerializationError("invalid packed DWA weight-geometry index");
    if (parts.weight_token_ids.size() > kU32Max) {
      return base::SerializationError("packed runtime Weight token ids exceed u32");
    }
    parts.weights.push_back(PackedRuntimeWeight{g, static_cast<std::uint32_t>(parts.weight_token_ids.size()), 0});
    for (std::size_t k = 0; k < parts.geometries.list(g).size(); ++k) {
      const std::uint32_t t = QUORVEL_TRY(r.u32());
      if (t >= num_sets) return base::SerializationError("invalid packed DWA token-set index");
      parts.weight_token_ids.push_back(t);
    }
    if (!r.at_end()) return base::SerializationError("trailing bytes in packed DWA weight body");
  }
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "packed_runtime_dwa")
        .kv_ms("geometry_weights_ms", clock.lap())
        .emit();
  }
  // Rows.
  if (mode == 0) {
    for (std::uint32_t i = 0; i < row_slices.size(); ++i) {
      Reader r{row_slices[i]};
      const std::uint32_t n = QUORVEL_TRY(r.u32());
      std::vector<Label> labels;
      std::vector<std::uint32_t> targets, weight_ids;
      std::int64_t label = 0;
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::int64_t prev = label;
        if (!add_label_delta(label, QUORVEL_TRY(r.u64()))) return base::SerializationError("overflowing packed DWA label");
        if (k > 0 && label <= prev) {
          return base::SerializationError("packed DWA transition labels are not strictly increasing");
        }
        labels.push_back(static_cast<Label>(label));
        targets.push_back(QUORVEL_TRY(r.u32()));
        const std::uint32_t w = QUORVEL_TRY(r.u32());
        if (w >= num_weights) return base::SerializationError("invalid packed DWA weight index");
        weight_ids.push_back(w);
      }
      if (!r.at_end()) return base::SerializationError("trailing bytes in packed DWA transition-row body");
      if (parts.label_pool.values.size() + labels.size() > kU32Max) {
        return base::SerializationError("packed runtime label pool exceeds u32");
      }
      push_span<Label>(parts.label_pool, labels);
      push_span<std::uint32_t>(parts.target_pool, targets);
      push_span<std::uint32_t>(parts.weight_id_pool, weight_ids);
      parts.rows.push_back(PackedRuntimeRow{i, i, i});
    }
  } else {
    parts.label_pool = QUORVEL_TRY(pool_sequences<Label>(label_slices, "label", decode_label_sequence));
    parts.target_pool = QUORVEL_TRY(pool_sequences<std::uint32_t>(
        target_slices, "target", [](ByteSpan s) { return decode_u32_sequence(s, "target"); }));
    parts.weight_id_pool = QUORVEL_TRY(pool_sequences<std::uint32_t>(
        weight_id_slices, "weight-id", [](ByteSpan s) { return decode_u32_sequence(s, "weight-id"); }));
    parts.rows.reserve(triples.size());
    for (const auto& t : triples) {
      if (t[0] >= parts.label_pool.spans.size() || t[1] >= parts.target_pool.spans.size() ||
          t[2] >= parts.weight_id_pool.spans.size()) {
        return base::SerializationError("invalid packed DWA row-component index");
      }
      const PackedRuntimeSpan ws = parts.weight_id_pool.spans[t[2]];
      if (parts.label_pool.spans[t[0]].len != parts.target_pool.spans[t[1]].len || ws.len != parts.target_pool.spans[t[1]].len) {
        return base::SerializationError("mismatched packed DWA row-component lengths");
      }
      for (std::uint32_t k = 0; k < ws.len; ++k) {
        if (parts.weight_id_pool.values[ws.start + k] >= num_weights) {
          return base::SerializationError("invalid packed DWA weight index");
        }
      }
      // Lookups find labels by bisection, so a referenced label run must
      // ascend strictly, as in the direct-row form.
      const PackedRuntimeSpan ls = parts.label_pool.spans[t[0]];
      if (labels_not_strictly_increasing(std::span<const Label>(parts.label_pool.values).subspan(ls.start, ls.len))) {
        return base::SerializationError("packed DWA transition labels are not strictly increasing");
      }
      parts.rows.push_back(PackedRuntimeRow{t[0], t[1], t[2]});
    }
  }
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "packed_runtime_dwa").kv_ms("rows_ms", clock.lap()).emit();
  }
  // Token-set locations.
  parts.token_set_locations.reserve(std::min<std::size_t>(num_sets, bytes.size()));
  for (std::uint32_t c = 0; c < parts.token_set_chunks.size(); ++c) {
    for (std::uint32_t k = 0; k < parts.token_set_chunks[c].spans.size(); ++k) {
      parts.token_set_locations.push_back(PackedRuntimeTokenSetLocation{c, k});
    }
  }
  if (parts.token_set_locations.size() != num_sets) return base::SerializationError("invalid packed DWA token-set count");
  for (const std::uint32_t t : parts.target_pool.values) {
    if (t >= num_states) return base::SerializationError("invalid packed DWA target state");
  }
  PackedRuntimeDwa dwa = QUORVEL_TRY(PackedRuntimeDwa::from_parts_checked(std::move(parts)));
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "packed_runtime_dwa")
        .kv_ms("scan_ms", scan_ms)
        .kv_ms("total_ms", clock.total_ms())
        .emit();
  }
  return dwa;
}

base::Result<PackedDwaLoad> dwa_from_packed_bytes(std::span<const std::uint8_t> bytes) {
  DWA dwa = QUORVEL_TRY(dwa_packed_load(bytes));
  return PackedDwaLoad{std::move(dwa), take_packed_dwa_load_tables()};
}

}  // namespace quorvel::weighted_automata
