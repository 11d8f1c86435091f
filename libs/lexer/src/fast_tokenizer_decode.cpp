// Reader of the fast tokenizer layouts TKF1, TKF2 and TKF3.
//
// The reader walks one bounds-checked cursor through the bytes (see
// tokenizer_wire_internal.hpp), validates every count, offset and id, and
// only then assembles the tokenizer. It does not rebuild per-state lists:
// transitions become the tokenizer's PackedRuntimeTransitions and the
// per-state sets its PackedTokenizerMetadata (rows of distinct sets named by
// narrow row ids). Inside an artifact backing the transition bytes and
// targets stay where they are, as windows that hold the backing.
//
// Cost: one pass over the bytes plus one hash lookup per state and metadata
// kind for the row deduplication of TKF1/TKF2 (TKF3 stores rows already
// deduplicated). The u32 target range check runs on the pool in 1 MiB chunks
// from 100,000 targets on, since it is the one step proportional to the
// transition count that touches every target.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/lexer/fast_tokenizer.hpp"
#include "quorvel/lexer/tokenizer_wire_shared.hpp"
#include "tokenizer_decode_internal.hpp"
#include "tokenizer_wire_internal.hpp"

namespace quorvel::lexer::wire_detail {
namespace {

constexpr uint32_t kTagTkf1 = tag_value("TKF1");
constexpr uint32_t kTagTkf3 = tag_value("TKF3");

using wire_detail::load_u32;
using wire_detail::wire_error;
using wire_detail::WireCursor;

constexpr std::string_view kOffsetOverflow = "fast tokenizer offset overflow";
constexpr std::string_view kVectorOverflow = "fast tokenizer vector overflow";
constexpr std::string_view kTruncatedVector = "truncated fast tokenizer vector";

// Targets at or past this count are range-checked on the pool when it has
// at least two threads, in chunks of kTargetChunkBytes.
constexpr uint64_t kParallelTargetCheckMin = 100000;
constexpr uint64_t kTargetChunkBytes = uint64_t{1} << 20;

// Offsets of n + 1 entries that start at 0, end at `total` and never
// decrease.
bool offsets_valid(std::span<const uint32_t> offsets, uint64_t total) {
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != total) return false;
  uint32_t prev = 0;
  bool monotonic = true;
  for (uint32_t o : offsets) {
    monotonic &= o >= prev;
    prev = o;
  }
  return monotonic;
}

base::Result<std::vector<uint32_t>> read_u32_offsets(WireCursor& cur, uint64_t count) {
  const std::span<const uint8_t> b = QUORVEL_TRY(
      cur.take_elements(count, 4, kVectorOverflow, kOffsetOverflow, kTruncatedVector));
  return wire_detail::widen_ids(b, 4);
}

// Every u32 target below `bound`; sequential below the parallel threshold or
// without a pool of two threads, else chunked over the pool.
bool u32_values_below(std::span<const uint8_t> bytes, uint64_t bound) {
  const uint64_t count = bytes.size() / 4;
  auto scan = [bound](const uint8_t* p, uint64_t k) {
    bool ok = true;
    for (uint64_t i = 0; i < k; ++i) ok &= load_u32(p + 4 * i) < bound;
    return ok;
  };
  if (count < kParallelTargetCheckMin || tbb::this_task_arena::max_concurrency() < 2) {
    return scan(bytes.data(), count);
  }
  const uint64_t chunks = (bytes.size() + kTargetChunkBytes - 1) / kTargetChunkBytes;
  std::atomic<bool> ok{true};
  tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t c) {
    const uint64_t start = c * kTargetChunkBytes;
    const uint64_t len = std::min<uint64_t>(kTargetChunkBytes, bytes.size() - start);
    if (!scan(bytes.data() + start, len / 4)) ok.store(false, std::memory_order_relaxed);
  });
  return ok.load();
}

// One metadata list of TKF1/TKF2: n + 1 offsets ending at `total`, then
// `total` ids of `width` bytes widened to u32.
struct OffsetList {
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> ids;
};

base::Result<OffsetList> read_fast_metadata_lists(WireCursor& cur, uint64_t n, uint64_t total,
                                                  uint64_t width) {
  OffsetList out;
  out.offsets = QUORVEL_TRY(read_u32_offsets(cur, n + 1));
  if (!offsets_valid(out.offsets, total)) {
    return wire_error("invalid fast tokenizer metadata offsets");
  }
  const bool narrow = width == 2;
  const std::span<const uint8_t> b = QUORVEL_TRY(cur.take_elements(
      total, width, narrow ? "fast tokenizer u16 vector overflow" : kVectorOverflow,
      kOffsetOverflow,
      narrow ? "truncated fast tokenizer u16 vector" : kTruncatedVector));
  out.ids = wire_detail::widen_ids(b, width);
  return out;
}

// Rows of TKF1/TKF2: each state's id slice, equal slices (same ids in the
// same order) sharing one row, rows numbered by first use.
void build_metadata_row_sets(const OffsetList& list, uint64_t n,
                             std::vector<std::vector<uint32_t>>& rows,
                             std::vector<uint32_t>& row_ids, uint64_t& nonempty_states) {
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> seen;
  row_ids.reserve(n);
  std::vector<uint32_t> slice;
  for (uint64_t s = 0; s < n; ++s) {
    const uint32_t a = list.offsets[s];
    const uint32_t b = list.offsets[s + 1];
    if (b > a) ++nonempty_states;
    slice.assign(list.ids.begin() + a, list.ids.begin() + b);
    const auto [it, inserted] = seen.try_emplace(slice, static_cast<uint32_t>(rows.size()));
    if (inserted) rows.push_back(slice);
    row_ids.push_back(it->second);
  }
}

bool row_strictly_ascending_below(std::span<const uint32_t> row, uint64_t bound) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (row[i] >= bound) return false;
    if (i > 0 && row[i] <= row[i - 1]) return false;
  }
  return true;
}

bool all_below(std::span<const uint32_t> values, uint64_t bound) {
  bool ok = true;
  for (uint32_t v : values) ok &= v < bound;
  return ok;
}

// The TKF3 record's consistency checks, "invalid TKF3 packed metadata" on
// any failure.
bool tkf3_metadata_valid(const FastPackedMetadataArtifact& m, uint64_t n, uint64_t t) {
  if (m.finalizer_row_ids.size() != n || m.future_row_ids.size() != n) return false;
  if (m.epsilon_offsets.size() != m.epsilon_states.size() + 1) return false;
  if (!offsets_valid(m.epsilon_offsets, m.epsilon_targets.size())) return false;
  for (size_t i = 0; i < m.epsilon_states.size(); ++i) {
    if (m.epsilon_states[i] >= n) return false;
    if (i > 0 && m.epsilon_states[i] <= m.epsilon_states[i - 1]) return false;
  }
  if (!all_below(m.epsilon_targets, n)) return false;
  if (!all_below(m.finalizer_row_ids, m.finalizer_rows.size())) return false;
  if (!all_below(m.future_row_ids, m.future_rows.size())) return false;
  for (const auto& row : m.finalizer_rows) {
    if (!row_strictly_ascending_below(row, t)) return false;
  }
  for (const auto& row : m.future_rows) {
    if (!row_strictly_ascending_below(row, t)) return false;
  }
  return true;
}


double ms_since(const std::optional<base::Instant>& start, base::Instant& mark) {
  if (!start) return 0.0;
  const base::Instant now = base::Instant::now();
  const double ms = base::elapsed_ms(mark, now);
  mark = now;
  return ms;
}

// The per-state rows of one metadata kind as BitSets over `t` bits, with
// their ascending member lists.
struct RowSets {
  std::shared_ptr<const std::vector<std::shared_ptr<const BitSet>>> sets;
  std::shared_ptr<const std::vector<std::vector<uint32_t>>> lists;
};

RowSets row_sets(const std::vector<std::vector<uint32_t>>& rows, uint64_t t) {
  auto sets = std::make_shared<std::vector<std::shared_ptr<const BitSet>>>();
  auto lists = std::make_shared<std::vector<std::vector<uint32_t>>>();
  sets->reserve(rows.size());
  lists->reserve(rows.size());
  for (const std::vector<uint32_t>& row : rows) {
    auto set = std::make_shared<BitSet>(BitSet::from_indices(t, row));
    std::vector<uint32_t> members;
    members.reserve(row.size());
    for (uint64_t m : *set) members.push_back(static_cast<uint32_t>(m));
    lists->push_back(std::move(members));
    sets->push_back(std::move(set));
  }
  return {std::move(sets), std::move(lists)};
}

// Everything the fast readers take from the bytes, before assembly.
struct FastParts {
  uint32_t num_terminals = 0;
  uint32_t state_count = 0;
  uint64_t state_id_width = 4;
  std::vector<U8Set> groups;
  std::vector<uint32_t> byte_offsets;
  std::span<const uint8_t> transition_bytes;  // borrowed from the input
  uint64_t transition_bytes_pos = 0;          // its position in the input
  std::span<const uint8_t> targets;           // borrowed from the input
  uint64_t targets_pos = 0;
  std::vector<std::vector<uint32_t>> finalizer_rows;
  std::vector<uint32_t> finalizer_row_ids;
  std::vector<std::vector<uint32_t>> future_rows;
  std::vector<uint32_t> future_row_ids;
  std::vector<uint32_t> epsilon_states;
  std::vector<uint32_t> epsilon_offsets;
  std::vector<uint32_t> epsilon_targets;
  bool scalar_dispatch = false;
};

Tokenizer assemble(FastParts parts, BackingPlace place) {
  const uint64_t t = parts.num_terminals;
  const uint64_t n = parts.state_count;
  LexerDfaState hub;
  hub.finalizers = BitSet(t);
  hub.possible_future_group_ids = BitSet(t);
  std::vector<LexerDfaState> states;
  states.push_back(std::move(hub));
  Tokenizer tok = Tokenizer::from_dfa(LexerDfa::from_states(std::move(states), std::move(parts.groups)),
                                      parts.num_terminals);

  auto rows = std::make_shared<PackedRuntimeTransitions>();
  rows->byte_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(parts.byte_offsets));
  const uint64_t e_t = parts.transition_bytes.size();
  if (place.backing != nullptr) {
    rows->bytes = PackedByteArray(
        BackedWindow{*place.backing, place.offset + parts.transition_bytes_pos, e_t});
    const BackedWindow targets{*place.backing, place.offset + parts.targets_pos, e_t};
    if (parts.state_id_width == 2) {
      rows->targets = PackedTargets(PackedTargets::BackedU16{targets});
    } else {
      rows->targets = PackedTargets(PackedTargets::BackedU32{targets});
    }
  } else {
    rows->bytes = PackedByteArray::owned(
        std::vector<uint8_t>(parts.transition_bytes.begin(), parts.transition_bytes.end()));
    if (parts.state_id_width == 2) {
      std::vector<uint16_t> v(e_t);
      if (e_t != 0) std::memcpy(v.data(), parts.targets.data(), e_t * 2);
      rows->targets = PackedTargets(
          PackedTargets::U16{std::make_shared<const std::vector<uint16_t>>(std::move(v))});
    } else {
      std::vector<uint32_t> v(e_t);
      if (e_t != 0) std::memcpy(v.data(), parts.targets.data(), e_t * 4);
      rows->targets = PackedTargets(
          PackedTargets::U32{std::make_shared<const std::vector<uint32_t>>(std::move(v))});
    }
  }
  tok.packed_runtime_transitions = std::move(rows);

  auto meta = std::make_shared<PackedTokenizerMetadata>();
  meta->state_count = static_cast<uint32_t>(n);
  RowSets fin = row_sets(parts.finalizer_rows, t);
  RowSets fut = row_sets(parts.future_rows, t);
  meta->finalizer_row_ids = narrow_row_ids(std::move(parts.finalizer_row_ids), fin.sets->size());
  meta->finalizer_rows = std::move(fin.sets);
  meta->finalizer_lists = std::move(fin.lists);
  meta->future_row_ids = narrow_row_ids(std::move(parts.future_row_ids), fut.sets->size());
  meta->future_rows = std::move(fut.sets);
  meta->epsilon_states = std::make_shared<const std::vector<uint32_t>>(std::move(parts.epsilon_states));
  meta->epsilon_offsets =
      std::make_shared<const std::vector<uint32_t>>(std::move(parts.epsilon_offsets));
  meta->epsilon_targets =
      std::make_shared<const std::vector<uint32_t>>(std::move(parts.epsilon_targets));
  tok.packed_runtime_metadata = std::move(meta);
  if (parts.scalar_dispatch) tok.preset_epsilons_only_at_start(true);
  return tok;
}

}  // namespace

base::Result<Tokenizer> decode_fast_tokenizer(std::span<const uint8_t> bytes, uint32_t tag,
                                              BackingPlace place,
                                              const std::optional<base::Instant>& profile_start) {
  const bool tkf1 = tag == kTagTkf1;
  const bool tkf3 = tag == kTagTkf3;
  WireCursor cur(bytes, 4);
  constexpr std::string_view kTruncated = "truncated fast tokenizer";
  FastParts parts;
  parts.num_terminals = QUORVEL_TRY(cur.u32(kOffsetOverflow, kTruncated));
  parts.state_count = QUORVEL_TRY(cur.u32(kOffsetOverflow, kTruncated));
  const uint64_t t = parts.num_terminals;
  const uint64_t n = parts.state_count;
  const uint64_t e_t = QUORVEL_TRY(cur.u32(kOffsetOverflow, kTruncated));
  const uint64_t e_e = QUORVEL_TRY(cur.u32(kOffsetOverflow, kTruncated));
  const uint64_t e_f = QUORVEL_TRY(cur.u32(kOffsetOverflow, kTruncated));
  const uint64_t e_u = QUORVEL_TRY(cur.u32(kOffsetOverflow, kTruncated));
  if (n == 0) return wire_error("fast tokenizer has no states");

  uint64_t sw = 4;
  uint64_t tw = 4;
  if (!tkf1) {
    sw = QUORVEL_TRY(cur.take(1, kOffsetOverflow, "truncated fast tokenizer state-id width"))[0];
    tw = QUORVEL_TRY(cur.take(1, kOffsetOverflow, "truncated fast tokenizer terminal-id width"))[0];
    const uint8_t flags = QUORVEL_TRY(cur.take(1, kOffsetOverflow, "truncated fast tokenizer flags"))[0];
    const uint8_t reserved =
        QUORVEL_TRY(cur.take(1, kOffsetOverflow, "truncated fast tokenizer reserved byte"))[0];
    const bool widths_ok = (sw == 2 || sw == 4) && (tw == 2 || tw == 4);
    const bool flags_ok = tkf3 ? flags <= 1 : flags == 0;
    if (!widths_ok || !flags_ok || reserved != 0) {
      return wire_error("invalid fast tokenizer id widths or flags");
    }
    parts.scalar_dispatch = tkf3 && flags == 1;
    if (sw == 2 && n > 65536) return wire_error("fast tokenizer u16 state ids cannot address all states");
    if (tw == 2 && t > 65536) {
      return wire_error("fast tokenizer u16 terminal ids cannot address all terminals");
    }
  }
  parts.state_id_width = sw;

  base::Instant mark = profile_start.value_or(base::Instant::now());
  // Group byte sets: the bytes are proven present before the list is sized.
  const std::span<const uint8_t> group_bytes = QUORVEL_TRY(cur.take_elements(
      t, 32, kVectorOverflow, kOffsetOverflow, "truncated fast tokenizer groups"));
  parts.groups.resize(t);
  for (uint64_t g = 0; g < t; ++g) {
    std::memcpy(&parts.groups[g].lo, group_bytes.data() + 32 * g, 16);
    std::memcpy(&parts.groups[g].hi, group_bytes.data() + 32 * g + 16, 16);
  }
  const double dfa_groups_ms = ms_since(profile_start, mark);

  parts.byte_offsets = QUORVEL_TRY(read_u32_offsets(cur, n + 1));
  if (!offsets_valid(parts.byte_offsets, e_t)) {
    return wire_error("invalid fast tokenizer transition offsets");
  }
  parts.transition_bytes_pos = cur.pos();
  parts.transition_bytes = QUORVEL_TRY(
      cur.take(e_t, kOffsetOverflow, "truncated fast tokenizer transition bytes"));
  parts.targets_pos = cur.pos();
  parts.targets = QUORVEL_TRY(cur.take_elements(e_t, sw, "fast tokenizer target vector overflow",
                                                "fast tokenizer target offset overflow",
                                                "truncated fast tokenizer targets"));
  const bool targets_ok =
      sw == 2 ? u16_values_below(parts.targets, n) : u32_values_below(parts.targets, n);
  if (!targets_ok) return wire_error("fast tokenizer transition target out of range");
  const double transitions_ms = ms_since(profile_start, mark);

  if (tkf3) {
    base::RecordReader reader(bytes.subspan(cur.pos()));
    base::Result<FastPackedMetadataArtifact> record = read_fast_packed_metadata(reader);
    if (!record.has_value()) {
      return wire_error("invalid TKF3 metadata: " + record.error().message());
    }
    FastPackedMetadataArtifact& m = *record;
    if (!tkf3_metadata_valid(m, n, t)) return wire_error("invalid TKF3 packed metadata");
    const uint64_t final_rows = m.finalizer_rows.size();
    const uint64_t future_rows = m.future_rows.size();
    parts.finalizer_rows = std::move(m.finalizer_rows);
    parts.finalizer_row_ids = std::move(m.finalizer_row_ids);
    parts.future_rows = std::move(m.future_rows);
    parts.future_row_ids = std::move(m.future_row_ids);
    parts.epsilon_states = std::move(m.epsilon_states);
    parts.epsilon_offsets = std::move(m.epsilon_offsets);
    parts.epsilon_targets = std::move(m.epsilon_targets);
    Tokenizer tok = assemble(std::move(parts), place);
    if (profile_start) {
      base::DiagLine(base::DiagTag::kProfile, "tokenizer_tkf3_decode")
          .kv("states", n)
          .kv("transitions", e_t)
          .kv("final_rows", final_rows)
          .kv("future_rows", future_rows)
          .kv_ms("metadata_ms", mark)
          .kv_ms("total_ms", *profile_start)
          .emit();
    }
    return tok;
  }

  const OffsetList eps = QUORVEL_TRY(read_fast_metadata_lists(cur, n, e_e, sw));
  const OffsetList fin = QUORVEL_TRY(read_fast_metadata_lists(cur, n, e_f, tw));
  const OffsetList fut = QUORVEL_TRY(read_fast_metadata_lists(cur, n, e_u, tw));
  if (!cur.at_end()) return wire_error("trailing bytes in fast tokenizer");
  if (!all_below(eps.ids, n)) return wire_error("fast tokenizer epsilon target out of range");
  if (!all_below(fin.ids, t) || !all_below(fut.ids, t)) {
    return wire_error("fast tokenizer terminal id out of range");
  }
  const double metadata_wire_ms = ms_since(profile_start, mark);

  uint64_t finalizer_states = 0;
  uint64_t future_states = 0;
  build_metadata_row_sets(fin, n, parts.finalizer_rows, parts.finalizer_row_ids, finalizer_states);
  build_metadata_row_sets(fut, n, parts.future_rows, parts.future_row_ids, future_states);
  parts.epsilon_offsets.push_back(0);
  for (uint64_t s = 0; s < n; ++s) {
    if (eps.offsets[s + 1] == eps.offsets[s]) continue;
    parts.epsilon_states.push_back(static_cast<uint32_t>(s));
    parts.epsilon_offsets.push_back(eps.offsets[s + 1]);
  }
  const uint64_t epsilon_states = parts.epsilon_states.size();
  parts.epsilon_targets = eps.ids;
  Tokenizer tok = assemble(std::move(parts), place);
  if (profile_start) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer_fast_decode")
        .kv("states", n)
        .kv("transitions", e_t)
        .kv("epsilon", e_e)
        .kv("epsilon_rows", epsilon_states)
        .kv("finalizers", e_f)
        .kv("finalizer_rows", finalizer_states)
        .kv("futures", e_u)
        .kv("future_rows", future_states)
        .kv_ms("dfa_groups_ms", dfa_groups_ms)
        .kv_ms("transitions_ms", transitions_ms)
        .kv_ms("metadata_wire_ms", metadata_wire_ms)
        .kv_ms("metadata_build_ms", mark)
        .kv_ms("total_ms", *profile_start)
        .emit();
  }
  return tok;
}

}  // namespace quorvel::lexer::wire_detail
