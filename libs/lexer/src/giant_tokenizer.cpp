// Writer and reader of the giant tokenizer layout "TKS3".
//
// The reader copies the small parts (residual rows, metadata rows, epsilon
// lists, row offsets, overflow lists) and, inside an artifact backing,
// leaves the large per-entry arrays where they are. Targets are never stored
// per transition in a segment: each entry holds a delta from its source
// state, so the reader bounds every target by computing, per dictionary row,
// the smallest and largest delta, and then checks each state against its
// row's two extremes (two comparisons per state instead of one per
// transition).
//
// Deltas held in the backing are scanned row after row together with the
// overflow table, so an overflow record that no escape uses, or that names a
// non-escape entry, is caught; copied deltas are resolved one entry at a time
// through the segment's own lookup, which cannot see unused records.
#include "quorvel/lexer/giant_tokenizer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/tokenizer_wire_shared.hpp"
#include "tokenizer_wire_internal.hpp"

namespace quorvel::lexer {

namespace {

using wire_detail::append_u32;
using wire_detail::append_u64;
using wire_detail::load_u16;
using wire_detail::load_u32;
using wire_detail::load_u64;
using wire_detail::wire_error;

constexpr uint32_t kTagTks3 = wire_detail::tag_value("TKS3");
constexpr uint64_t kHeaderLen = 52;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int16_t kEscape = PackedCompressedTransitionSegment::kOverflowDelta;

uint32_t width_for_rows(uint64_t rows) { return rows <= 256 ? 1 : rows <= 65536 ? 2 : 4; }

base::Result<uint32_t> read_giant_u32(std::span<const uint8_t> payload, uint64_t& pos) {
  if (pos > kU64Max - 4) return wire_error("giant tokenizer offset overflow");
  if (pos + 4 > payload.size()) return wire_error("truncated giant tokenizer");
  const uint32_t v = load_u32(payload.data() + pos);
  pos += 4;
  return v;
}

// The next `len` bytes, or `truncated` (and the offset-overflow message when
// the end does not fit 64 bits).
base::Result<std::span<const uint8_t>> take(std::span<const uint8_t> payload, uint64_t& pos,
                                            uint64_t len, std::string_view truncated,
                                            std::string_view overflow =
                                                "giant tokenizer offset overflow") {
  if (len > kU64Max - pos) return wire_error(overflow);
  if (pos + len > payload.size()) return wire_error(truncated);
  const std::span<const uint8_t> out = payload.subspan(pos, len);
  pos += len;
  return out;
}

bool offsets_valid(std::span<const uint32_t> offsets, uint64_t last) {
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != last) return false;
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return false;
  }
  return true;
}

// Every id of the list is below `bound` (and readable).
bool row_ids_below(const PackedRowIds& ids, uint64_t bound) {
  for (uint64_t i = 0; i < ids.size(); ++i) {
    const std::optional<uint32_t> id = ids.get(i);
    if (!id || *id >= bound) return false;
  }
  return true;
}

// The rows of one metadata kind: `count` rows of `words` u64 each as BitSets
// over `g` bits.
base::Result<std::vector<std::shared_ptr<const BitSet>>> read_metadata_rows(
    std::span<const uint8_t> payload, uint64_t& pos, uint64_t count, uint64_t words, uint64_t g) {
  const std::span<const uint8_t> bytes =
      QUORVEL_TRY(take(payload, pos, count * words * 8, "truncated giant tokenizer metadata"));
  // Rows over zero groups take no bytes, so the byte check above cannot bound
  // their count. Every row a state can name is named by a row id, and the
  // row ids that follow take at least one byte each: a count above the rest
  // of the payload is a corrupt header, not a reason to allocate.
  if (words == 0 && count > payload.size() - pos) {
    return wire_error("truncated giant tokenizer metadata");
  }
  std::vector<std::shared_ptr<const BitSet>> rows;
  rows.reserve(count);
  std::vector<uint64_t> w(words);
  for (uint64_t r = 0; r < count; ++r) {
    if (words != 0) std::memcpy(w.data(), bytes.data() + r * words * 8, words * 8);
    std::optional<BitSet> set = BitSet::from_words(g, w);
    if (!set) return wire_error("invalid giant tokenizer metadata row");
    rows.push_back(std::make_shared<const BitSet>(std::move(*set)));
  }
  return rows;
}

struct Extrema {
  std::vector<int64_t> min;
  std::vector<int64_t> max;
};

// Extrema of backed deltas, scanned with the overflow table.
base::Result<Extrema> scan_backed_deltas(std::span<const uint8_t> delta_bytes,
                                         const std::vector<uint32_t>& row_offsets,
                                         const std::vector<uint32_t>& overflow_indices,
                                         const std::vector<uint32_t>& overflow_deltas) {
  const uint64_t d = row_offsets.size() - 1;
  const uint64_t o = overflow_indices.size();
  Extrema x{std::vector<int64_t>(d, 0), std::vector<int64_t>(d, 0)};
  uint64_t c = 0;
  for (uint64_t r = 0; r < d; ++r) {
    bool first = true;
    for (uint32_t e = row_offsets[r]; e < row_offsets[r + 1]; ++e) {
      const int16_t raw = static_cast<int16_t>(load_u16(delta_bytes.data() + 2 * uint64_t{e}));
      int64_t v = raw;
      if (raw == kEscape) {
        if (c >= o) return wire_error("missing giant tokenizer overflow record");
        if (overflow_indices[c] != e) return wire_error("invalid giant tokenizer overflow table");
        if (c >= overflow_deltas.size()) return wire_error("missing giant tokenizer overflow delta");
        v = static_cast<int32_t>(overflow_deltas[c]);
        ++c;
      } else if (c < o && overflow_indices[c] == e) {
        return wire_error("invalid giant tokenizer overflow table");
      }
      x.min[r] = first ? v : std::min(x.min[r], v);
      x.max[r] = first ? v : std::max(x.max[r], v);
      first = false;
    }
  }
  if (c != o) return wire_error("unused giant tokenizer overflow record");
  return x;
}

// Extrema of copied deltas, one entry at a time through the segment.
base::Result<Extrema> resolve_copied_deltas(const PackedCompressedTransitionSegment& seg) {
  const std::vector<uint32_t>& row_offsets = *seg.row_offsets;
  const uint64_t d = row_offsets.size() - 1;
  Extrema x{std::vector<int64_t>(d, 0), std::vector<int64_t>(d, 0)};
  for (uint64_t r = 0; r < d; ++r) {
    bool first = true;
    for (uint32_t e = row_offsets[r]; e < row_offsets[r + 1]; ++e) {
      const std::optional<int64_t> v = seg.delta_of(e);
      if (!v) return wire_error("invalid giant tokenizer row delta");
      x.min[r] = first ? *v : std::min(x.min[r], *v);
      x.max[r] = first ? *v : std::max(x.max[r], *v);
      first = false;
    }
  }
  return x;
}

double ms_since(base::Instant start) { return start.elapsed_ms(); }

base::Result<PackedCompressedTransitionSegment> read_segment(std::span<const uint8_t> payload,
                                                             uint64_t& pos, uint32_t running,
                                                             const SharedBytes* backing,
                                                             uint64_t start, bool profile) {
  const base::Instant seg_start = base::Instant::now();
  PackedCompressedTransitionSegment seg;
  seg.state_offset = QUORVEL_TRY(read_giant_u32(payload, pos));
  seg.state_count = QUORVEL_TRY(read_giant_u32(payload, pos));
  seg.expanded_transition_count = QUORVEL_TRY(read_giant_u32(payload, pos));
  const uint64_t d = QUORVEL_TRY(read_giant_u32(payload, pos));
  const uint64_t k = QUORVEL_TRY(read_giant_u32(payload, pos));
  const uint64_t o = QUORVEL_TRY(read_giant_u32(payload, pos));
  const uint64_t c =
      load_u16(QUORVEL_TRY(take(payload, pos, 2, "truncated giant segment class count")).data());
  const std::span<const uint8_t> wr =
      QUORVEL_TRY(take(payload, pos, 2, "truncated giant segment row width"));
  const uint32_t width = wr[0];
  if (seg.state_offset != running || seg.state_count == 0 || c == 0 || c > 255 || wr[1] != 0 ||
      (width != 1 && width != 2 && width != 4)) {
    return wire_error("invalid giant tokenizer segment header");
  }
  if (uint64_t{seg.state_offset} + seg.state_count > 0xFFFFFFFFull) {
    return wire_error("giant tokenizer state range overflow");
  }
  const uint64_t classes_pos = pos;
  const std::span<const uint8_t> btc =
      QUORVEL_TRY(take(payload, pos, 256, "truncated giant tokenizer byte classes"));
  for (uint8_t b : btc) {
    if (b != 0xFF && b >= c) return wire_error("giant tokenizer byte class out of range");
  }
  if (backing != nullptr) {
    seg.byte_to_class = PackedByteArray(BackedWindow{*backing, start + classes_pos, 256});
  } else {
    seg.byte_to_class = PackedByteArray::owned(std::vector<uint8_t>(btc.begin(), btc.end()));
  }
  seg.row_ids = QUORVEL_TRY(
      read_packed_row_ids(payload, pos, seg.state_count, width, backing, start));
  std::vector<uint32_t> row_offsets = QUORVEL_TRY(read_giant_u32_vector(payload, pos, d + 1));
  if (!offsets_valid(row_offsets, k)) {
    return wire_error("invalid giant tokenizer transition dictionary offsets");
  }
  const uint64_t entry_classes_pos = pos;
  const std::span<const uint8_t> classes = QUORVEL_TRY(
      take(payload, pos, k, "truncated giant tokenizer transition classes",
           "truncated giant tokenizer transition classes"));
  for (uint8_t cl : classes) {
    if (cl >= c) return wire_error("giant tokenizer transition class out of range");
  }
  const uint64_t deltas_pos = pos;
  const std::span<const uint8_t> deltas = QUORVEL_TRY(
      take(payload, pos, 2 * k, "truncated giant tokenizer deltas",
           "truncated giant tokenizer deltas"));
  std::vector<uint32_t> overflow_indices = QUORVEL_TRY(read_giant_u32_vector(payload, pos, o));
  std::vector<uint32_t> overflow_deltas = QUORVEL_TRY(read_giant_u32_vector(payload, pos, o));
  if (backing != nullptr) {
    seg.classes = PackedByteArray(BackedWindow{*backing, start + entry_classes_pos, k});
    seg.deltas = PackedDeltaArray(BackedWindow{*backing, start + deltas_pos, k});
  } else {
    seg.classes = PackedByteArray::owned(std::vector<uint8_t>(classes.begin(), classes.end()));
    std::vector<int16_t> dv(k);
    if (k != 0) std::memcpy(dv.data(), deltas.data(), 2 * k);
    seg.deltas = PackedDeltaArray::owned(std::move(dv));
  }
  auto members = std::make_shared<std::vector<std::vector<uint8_t>>>(c);
  for (uint32_t b = 0; b < 256; ++b) {
    if (btc[b] != 0xFF) (*members)[btc[b]].push_back(static_cast<uint8_t>(b));
  }
  seg.class_members = std::move(members);
  seg.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(row_offsets));
  std::vector<int32_t> od(overflow_deltas.size());
  for (size_t i = 0; i < od.size(); ++i) od[i] = static_cast<int32_t>(overflow_deltas[i]);
  seg.overflow_indices = std::make_shared<const std::vector<uint32_t>>(overflow_indices);
  seg.overflow_deltas = std::make_shared<const std::vector<int32_t>>(std::move(od));

  const base::Instant extrema_start = base::Instant::now();
  const Extrema x = backing != nullptr
                        ? QUORVEL_TRY(scan_backed_deltas(deltas, *seg.row_offsets,
                                                         overflow_indices, overflow_deltas))
                        : QUORVEL_TRY(resolve_copied_deltas(seg));
  const double extrema_ms = ms_since(extrema_start);
  const base::Instant rows_start = base::Instant::now();
  const int64_t count = seg.state_count;
  for (int64_t p = 0; p < count; ++p) {
    const std::optional<uint32_t> r = seg.row_ids.get(static_cast<uint64_t>(p));
    if (!r || *r >= d || p + x.min[*r] < 0 || p + x.max[*r] >= count) {
      return wire_error("giant tokenizer transition row or target out of range");
    }
  }
  if (profile) {
    const std::string name = std::to_string(seg.state_offset);
    base::DiagLine(base::DiagTag::kProfile, "tks3").kv("segment", name).kv_ms("delta_extrema_ms", extrema_ms).emit();
    base::DiagLine(base::DiagTag::kProfile, "tks3")
        .kv("segment", name)
        .kv_ms("row_ids_validate_ms", ms_since(rows_start))
        .emit();
    base::DiagLine(base::DiagTag::kProfile, "tks3")
        .kv("segment", name)
        .kv_ms("total_segment_ms", ms_since(seg_start))
        .emit();
  }
  return seg;
}


// ---- Writer ----------------------------------------------------------------

// One segment record in the packed form, ready to append.
struct SegmentOut {
  uint32_t state_offset = 0;
  uint32_t state_count = 0;
  uint64_t expanded = 0;
  uint64_t class_count = 0;
  std::vector<uint8_t> byte_to_class;
  std::vector<uint32_t> row_ids;
  std::vector<uint32_t> row_offsets;
  std::vector<uint8_t> classes;
  std::vector<int16_t> deltas;
  std::vector<uint32_t> overflow_indices;
  std::vector<int32_t> overflow_deltas;
};

bool segment_fits(const SegmentOut& s) {
  return s.class_count >= 1 && s.class_count <= 65535 && !s.row_offsets.empty() &&
         s.byte_to_class.size() == 256 && s.expanded <= 0xFFFFFFFFull &&
         s.row_offsets.size() - 1 <= 0xFFFFFFFFull && s.classes.size() <= 0xFFFFFFFFull &&
         s.deltas.size() == s.classes.size() && s.overflow_indices.size() <= 0xFFFFFFFFull &&
         s.overflow_indices.size() == s.overflow_deltas.size();
}

void append_segment(std::vector<uint8_t>& out, const SegmentOut& s) {
  const uint64_t d = s.row_offsets.size() - 1;
  const uint32_t width = width_for_rows(d);
  append_u32(out, s.state_offset);
  append_u32(out, s.state_count);
  append_u32(out, static_cast<uint32_t>(s.expanded));
  append_u32(out, static_cast<uint32_t>(d));
  append_u32(out, static_cast<uint32_t>(s.classes.size()));
  append_u32(out, static_cast<uint32_t>(s.overflow_indices.size()));
  out.push_back(static_cast<uint8_t>(s.class_count));
  out.push_back(static_cast<uint8_t>(s.class_count >> 8));
  out.push_back(static_cast<uint8_t>(width));
  out.push_back(0);
  out.insert(out.end(), s.byte_to_class.begin(), s.byte_to_class.end());
  append_u32s_with_width(out, s.row_ids, width);
  append_u32s_with_width(out, s.row_offsets, 4);
  out.insert(out.end(), s.classes.begin(), s.classes.end());
  for (int16_t v : s.deltas) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  }
  append_u32s_with_width(out, s.overflow_indices, 4);
  for (int32_t v : s.overflow_deltas) append_u32(out, static_cast<uint32_t>(v));
}

// Everything but the segments, gathered by either source.
struct GiantParts {
  uint64_t g = 0;
  uint64_t n = 0;
  uint64_t r = 0;
  std::vector<uint32_t> res_offsets = {0};
  std::vector<uint8_t> res_bytes;
  std::vector<uint32_t> res_targets;
  std::vector<std::vector<uint64_t>> fin_rows;
  std::vector<std::vector<uint64_t>> fut_rows;
  std::vector<uint32_t> fin_ids;  // owned ids (source 2)
  std::vector<uint32_t> fut_ids;
  const PackedRowIds* fin_packed = nullptr;  // stored ids (source 1)
  const PackedRowIds* fut_packed = nullptr;
  std::vector<uint32_t> eps_states;
  std::vector<uint32_t> eps_offsets = {0};
  std::vector<uint32_t> eps_targets;
  std::vector<SegmentOut> segments;
};

std::optional<std::vector<uint8_t>> write_giant(const Tokenizer& tok, const GiantParts& p) {
  const uint64_t words = (p.g + 63) / 64;
  const std::span<const U8Set> groups = tok.dfa.group_id_to_u8set();
  if (groups.size() < p.g || p.n > 0xFFFFFFFFull || p.fin_rows.size() > 0xFFFFFFFFull ||
      p.fut_rows.size() > 0xFFFFFFFFull || p.eps_targets.size() > 0xFFFFFFFFull ||
      p.res_targets.size() > 0xFFFFFFFFull || p.eps_offsets.size() != p.eps_states.size() + 1) {
    return std::nullopt;
  }
  for (const auto& row : p.fin_rows) {
    if (row.size() != words) return std::nullopt;
  }
  for (const auto& row : p.fut_rows) {
    if (row.size() != words) return std::nullopt;
  }
  uint64_t total = p.res_targets.size();
  for (const SegmentOut& s : p.segments) {
    if (!segment_fits(s)) return std::nullopt;
    total += s.expanded;
  }
  std::vector<uint8_t> out = {'T', 'K', 'S', '3'};
  append_u32(out, static_cast<uint32_t>(p.g));
  append_u32(out, static_cast<uint32_t>(p.n));
  append_u32(out, static_cast<uint32_t>(p.r));
  append_u32(out, static_cast<uint32_t>(p.res_targets.size()));
  append_u64(out, total);
  append_u32(out, static_cast<uint32_t>(p.segments.size()));
  append_u32(out, static_cast<uint32_t>(p.fin_rows.size()));
  append_u32(out, static_cast<uint32_t>(p.fut_rows.size()));
  append_u32(out, static_cast<uint32_t>(p.eps_states.size()));
  append_u32(out, static_cast<uint32_t>(p.eps_targets.size()));
  const uint32_t fw = width_for_rows(p.fin_rows.size());
  const uint32_t uw = width_for_rows(p.fut_rows.size());
  out.push_back(static_cast<uint8_t>(fw));
  out.push_back(static_cast<uint8_t>(uw));
  out.push_back(tok.epsilons_only_at_start_cached() == std::optional<bool>(true) ? 1 : 0);
  out.push_back(0);
  for (uint64_t i = 0; i < p.g; ++i) {
    const uint8_t* lo = reinterpret_cast<const uint8_t*>(&groups[i].lo);
    const uint8_t* hi = reinterpret_cast<const uint8_t*>(&groups[i].hi);
    out.insert(out.end(), lo, lo + 16);
    out.insert(out.end(), hi, hi + 16);
  }
  append_u32s_with_width(out, p.res_offsets, 4);
  out.insert(out.end(), p.res_bytes.begin(), p.res_bytes.end());
  append_u32s_with_width(out, p.res_targets, 4);
  for (const auto& rows : {&p.fin_rows, &p.fut_rows}) {
    for (const auto& row : *rows) {
      for (uint64_t w : row) append_u64(out, w);
    }
  }
  if (p.fin_packed != nullptr) {
    write_packed_row_ids(out, *p.fin_packed, fw);
    write_packed_row_ids(out, *p.fut_packed, uw);
  } else {
    append_u32s_with_width(out, p.fin_ids, fw);
    append_u32s_with_width(out, p.fut_ids, uw);
  }
  append_u32s_with_width(out, p.eps_states, 4);
  append_u32s_with_width(out, p.eps_offsets, 4);
  append_u32s_with_width(out, p.eps_targets, 4);
  for (const SegmentOut& s : p.segments) append_segment(out, s);
  return out;
}

// Residual rows from the DFA's first r states.
void residual_rows_from_dfa(const LexerDfa& dfa, uint64_t r, GiantParts& p) {
  uint64_t running = 0;
  for (uint64_t s = 0; s < r; ++s) {
    for (const LexerTransition& tr : dfa.state(static_cast<uint32_t>(s)).transitions) {
      p.res_bytes.push_back(tr.byte);
      p.res_targets.push_back(tr.target);
    }
    running += dfa.state(static_cast<uint32_t>(s)).transitions.size();
    p.res_offsets.push_back(static_cast<uint32_t>(std::min<uint64_t>(running, 0xFFFFFFFFull)));
  }
}

std::optional<std::vector<uint8_t>> encode_from_compressed(const Tokenizer& tok) {
  const std::vector<CompressedTransitionSegment>& segs = *tok.compressed_transition_segments;
  GiantParts p;
  p.g = tok.num_terminals;
  p.n = tok.dfa.num_states();
  p.r = segs.front().state_offset;
  uint64_t next = p.r;
  for (const CompressedTransitionSegment& seg : segs) {
    if (seg.state_offset != next) return std::nullopt;
    next += seg.state_count;
    std::optional<PackedSegmentRows> rows = pack_compressed_segment(seg);
    if (!rows || !seg.byte_to_class || !seg.class_members) return std::nullopt;
    SegmentOut out;
    out.state_offset = seg.state_offset;
    out.state_count = seg.state_count;
    out.expanded = seg.expanded_transition_count;
    out.class_count = seg.class_members->size();
    out.byte_to_class = *seg.byte_to_class;
    out.row_ids = std::move(rows->row_ids);
    out.row_offsets = std::move(rows->row_offsets);
    out.classes = std::move(rows->classes);
    out.deltas = std::move(rows->deltas);
    out.overflow_indices = std::move(rows->overflow_indices);
    out.overflow_deltas = std::move(rows->overflow_deltas);
    p.segments.push_back(std::move(out));
  }
  if (next != p.n) return std::nullopt;
  // Metadata: distinct sets by their words, in order of first use.
  absl::flat_hash_map<std::vector<uint64_t>, uint32_t> fin_seen, fut_seen;
  const auto row_of = [](const BitSet& set, auto& seen, auto& rows) {
    std::vector<uint64_t> key(set.words().begin(), set.words().end());
    const auto [it, inserted] = seen.try_emplace(key, static_cast<uint32_t>(rows.size()));
    if (inserted) rows.push_back(std::move(key));
    return it->second;
  };
  uint64_t eps_running = 0;
  for (uint32_t s = 0; s < p.n; ++s) {
    const LexerDfaState& st = tok.dfa.state(s);
    p.fin_ids.push_back(row_of(st.finalizers, fin_seen, p.fin_rows));
    p.fut_ids.push_back(row_of(st.possible_future_group_ids, fut_seen, p.fut_rows));
    if (st.epsilons.empty()) continue;
    eps_running += st.epsilons.size();
    if (eps_running > 0xFFFFFFFFull) return std::nullopt;
    p.eps_states.push_back(s);
    p.eps_targets.insert(p.eps_targets.end(), st.epsilons.begin(), st.epsilons.end());
    p.eps_offsets.push_back(static_cast<uint32_t>(eps_running));
  }
  residual_rows_from_dfa(tok.dfa, p.r, p);
  return write_giant(tok, p);
}

std::optional<std::vector<uint8_t>> encode_from_packed(const Tokenizer& tok) {
  const PackedTokenizerMetadata* meta = tok.packed_runtime_metadata.get();
  const std::vector<PackedCompressedTransitionSegment>& segs =
      *tok.packed_compressed_transition_segments;
  if (meta == nullptr || segs.empty() || !tok.packed_runtime_transition_segments->empty() ||
      !tok.packed_runtime_metadata_segments->empty()) {
    return std::nullopt;
  }
  GiantParts p;
  p.g = tok.num_terminals;
  p.n = meta->state_count;
  if (p.n < tok.dfa.num_states() || meta->finalizer_row_ids.size() != p.n ||
      meta->future_row_ids.size() != p.n || !meta->finalizer_rows || !meta->future_rows ||
      !meta->epsilon_states || !meta->epsilon_offsets || !meta->epsilon_targets) {
    return std::nullopt;
  }
  p.r = segs.front().state_offset;
  uint64_t next = p.r;
  for (const PackedCompressedTransitionSegment& seg : segs) {
    if (seg.state_offset != next || !seg.row_offsets || !seg.class_members ||
        !seg.overflow_indices || !seg.overflow_deltas) {
      return std::nullopt;
    }
    next += seg.state_count;
    SegmentOut out;
    out.state_offset = seg.state_offset;
    out.state_count = seg.state_count;
    out.expanded = seg.expanded_transition_count;
    out.class_count = seg.class_members->size();
    std::optional<std::vector<uint8_t>> btc = seg.byte_to_class.to_vector();
    std::optional<std::vector<uint32_t>> ids = seg.row_ids.to_vector();
    std::optional<std::vector<uint8_t>> classes = seg.classes.to_vector();
    std::optional<std::vector<int16_t>> deltas = seg.deltas.to_vector();
    if (!btc || !ids || !classes) return std::nullopt;
    if (!deltas) base::fatal("packed delta row must cover every entry");
    out.byte_to_class = std::move(*btc);
    out.row_ids = std::move(*ids);
    out.row_offsets = *seg.row_offsets;
    out.classes = std::move(*classes);
    out.deltas = std::move(*deltas);
    out.overflow_indices = *seg.overflow_indices;
    out.overflow_deltas = *seg.overflow_deltas;
    p.segments.push_back(std::move(out));
  }
  if (next != p.n) return std::nullopt;
  if (const PackedRuntimeTransitions* rows = tok.packed_runtime_transitions.get()) {
    if (rows->row_count() != p.r) return std::nullopt;
    uint64_t running = 0;
    for (uint32_t s = 0; s < p.r; ++s) {
      const std::optional<std::pair<uint32_t, uint32_t>> range = rows->row_range(s);
      if (!range) return std::nullopt;
      for (uint32_t i = range->first; i < range->second; ++i) {
        p.res_bytes.push_back(*rows->bytes.get(i));
        p.res_targets.push_back(*rows->targets.get(i));
      }
      running += range->second - range->first;
      if (running > 0xFFFFFFFFull) return std::nullopt;
      p.res_offsets.push_back(static_cast<uint32_t>(running));
    }
  } else {
    if (tok.dfa.num_states() < p.r) return std::nullopt;
    residual_rows_from_dfa(tok.dfa, p.r, p);
  }
  for (const auto& row : *meta->finalizer_rows) {
    p.fin_rows.emplace_back(row->words().begin(), row->words().end());
  }
  for (const auto& row : *meta->future_rows) {
    p.fut_rows.emplace_back(row->words().begin(), row->words().end());
  }
  p.fin_packed = &meta->finalizer_row_ids;
  p.fut_packed = &meta->future_row_ids;
  p.eps_states = *meta->epsilon_states;
  p.eps_offsets = *meta->epsilon_offsets;
  p.eps_targets = *meta->epsilon_targets;
  return write_giant(tok, p);
}

}  // namespace

std::optional<std::vector<uint8_t>> encode_giant_tokenizer(const Tokenizer& tokenizer) {
  if (!tokenizer.compressed_transition_segments->empty()) {
    return encode_from_compressed(tokenizer);
  }
  return encode_from_packed(tokenizer);
}

base::Result<PackedRowIds> read_packed_row_ids(std::span<const uint8_t> payload, uint64_t& pos,
                                               uint64_t count, uint32_t width,
                                               const SharedBytes* backing, uint64_t start) {
  if (width != 1 && width != 2 && width != 4) {
    return wire_error("invalid packed tokenizer row-id width");
  }
  if (count > kU64Max / width || count * width > kU64Max - pos) {
    return wire_error("packed tokenizer row-id offset overflow");
  }
  const uint64_t len = count * width;
  if (pos + len > payload.size()) return wire_error("truncated packed tokenizer row ids");
  const uint8_t* p = payload.data() + pos;
  PackedRowIds out;
  if (backing != nullptr) {
    if (pos > kU64Max - start) return wire_error("packed tokenizer backing offset overflow");
    const BackedWindow w{*backing, start + pos, count};
    if (width == 1) out = PackedRowIds(PackedRowIds::BackedU8{w});
    if (width == 2) out = PackedRowIds(PackedRowIds::BackedU16{w});
    if (width == 4) out = PackedRowIds(PackedRowIds::BackedU32{w});
  } else if (width == 1) {
    out = PackedRowIds(PackedRowIds::U8{std::make_shared<const std::vector<uint8_t>>(p, p + len)});
  } else if (width == 2) {
    std::vector<uint16_t> v(count);
    if (count != 0) std::memcpy(v.data(), p, len);
    out = PackedRowIds(PackedRowIds::U16{std::make_shared<const std::vector<uint16_t>>(std::move(v))});
  } else {
    std::vector<uint32_t> v(count);
    if (count != 0) std::memcpy(v.data(), p, len);
    out = PackedRowIds(PackedRowIds::U32{std::make_shared<const std::vector<uint32_t>>(std::move(v))});
  }
  pos += len;
  return out;
}

base::Result<Tokenizer> decode_giant_tokenizer(std::span<const uint8_t> payload,
                                               const SharedBytes* backing, uint64_t start) {
  const bool profile = base::switches::read_now::profile_serialization();
  const base::Instant t0 = base::Instant::now();
  if (payload.size() < kHeaderLen || load_u32(payload.data()) != kTagTks3) {
    return wire_error("invalid giant tokenizer header");
  }
  const uint8_t* h = payload.data();
  const uint64_t g = load_u32(h + 4);
  const uint64_t n = load_u32(h + 8);
  const uint64_t r = load_u32(h + 12);
  const uint64_t m = load_u32(h + 16);
  const uint64_t total = load_u64(h + 20);
  const uint64_t s = load_u32(h + 28);
  const uint64_t f = load_u32(h + 32);
  const uint64_t u = load_u32(h + 36);
  const uint64_t e = load_u32(h + 40);
  const uint64_t t = load_u32(h + 44);
  const uint32_t fw = h[48];
  const uint32_t uw = h[49];
  auto width_ok = [](uint32_t w) { return w == 1 || w == 2 || w == 4; };
  if (!width_ok(fw) || !width_ok(uw) || h[50] > 1 || h[51] != 0) {
    return wire_error("invalid giant tokenizer row-id widths");
  }
  if (n == 0 || n < r) return wire_error("invalid giant tokenizer dimensions");
  uint64_t pos = kHeaderLen;

  const std::span<const uint8_t> group_bytes =
      QUORVEL_TRY(take(payload, pos, 32 * g, "truncated giant tokenizer groups"));
  std::vector<U8Set> groups(g);
  for (uint64_t i = 0; i < g; ++i) {
    std::memcpy(&groups[i].lo, group_bytes.data() + 32 * i, 16);
    std::memcpy(&groups[i].hi, group_bytes.data() + 32 * i + 16, 16);
  }
  std::vector<uint32_t> res_offsets = QUORVEL_TRY(read_giant_u32_vector(payload, pos, r + 1));
  if (!offsets_valid(res_offsets, m)) return wire_error("invalid giant tokenizer residual offsets");
  const std::span<const uint8_t> res_bytes =
      QUORVEL_TRY(take(payload, pos, m, "truncated giant tokenizer residual bytes"));
  std::vector<uint32_t> res_targets = QUORVEL_TRY(read_giant_u32_vector(payload, pos, m));
  for (uint32_t x : res_targets) {
    if (x >= n) return wire_error("giant tokenizer residual target out of range");
  }
  const uint64_t words = (g + 63) / 64;
  auto fin_rows = QUORVEL_TRY(read_metadata_rows(payload, pos, f, words, g));
  auto fut_rows = QUORVEL_TRY(read_metadata_rows(payload, pos, u, words, g));
  PackedRowIds fin_ids = QUORVEL_TRY(read_packed_row_ids(payload, pos, n, fw, backing, start));
  PackedRowIds fut_ids = QUORVEL_TRY(read_packed_row_ids(payload, pos, n, uw, backing, start));
  const base::Instant ids_start = base::Instant::now();
  if (!row_ids_below(fin_ids, f) || !row_ids_below(fut_ids, u)) {
    return wire_error("giant tokenizer metadata row id out of range");
  }
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "tks3")
        .kv_ms("meta_ids_validate_ms", ms_since(ids_start))
        .emit();
  }
  std::vector<uint32_t> eps_states = QUORVEL_TRY(read_giant_u32_vector(payload, pos, e));
  std::vector<uint32_t> eps_offsets = QUORVEL_TRY(read_giant_u32_vector(payload, pos, e + 1));
  std::vector<uint32_t> eps_targets = QUORVEL_TRY(read_giant_u32_vector(payload, pos, t));
  bool eps_ok = offsets_valid(eps_offsets, t);
  for (size_t i = 0; i < eps_states.size(); ++i) {
    eps_ok &= eps_states[i] < n && (i == 0 || eps_states[i] > eps_states[i - 1]);
  }
  for (uint32_t x : eps_targets) eps_ok &= x < n;
  if (!eps_ok) return wire_error("invalid giant tokenizer epsilon metadata");

  auto meta = std::make_shared<PackedTokenizerMetadata>();
  meta->state_count = static_cast<uint32_t>(n);
  auto lists = std::make_shared<std::vector<std::vector<uint32_t>>>();
  lists->reserve(fin_rows.size());
  for (const auto& row : fin_rows) {
    std::vector<uint32_t> l;
    for (uint64_t b : *row) l.push_back(static_cast<uint32_t>(b));
    lists->push_back(std::move(l));
  }
  meta->finalizer_row_ids = std::move(fin_ids);
  meta->finalizer_rows =
      std::make_shared<const std::vector<std::shared_ptr<const BitSet>>>(std::move(fin_rows));
  meta->finalizer_lists = std::move(lists);
  meta->future_row_ids = std::move(fut_ids);
  meta->future_rows =
      std::make_shared<const std::vector<std::shared_ptr<const BitSet>>>(std::move(fut_rows));
  meta->epsilon_states = std::make_shared<const std::vector<uint32_t>>(std::move(eps_states));
  meta->epsilon_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(eps_offsets));
  meta->epsilon_targets = std::make_shared<const std::vector<uint32_t>>(std::move(eps_targets));

  std::vector<PackedCompressedTransitionSegment> segments;
  uint64_t running = r;
  uint64_t expanded = 0;
  for (uint64_t i = 0; i < s; ++i) {
    if (running > 0xFFFFFFFFull) return wire_error("invalid giant tokenizer segment header");
    PackedCompressedTransitionSegment seg = QUORVEL_TRY(
        read_segment(payload, pos, static_cast<uint32_t>(running), backing, start, profile));
    running = uint64_t{seg.state_offset} + seg.state_count;
    expanded += seg.expanded_transition_count;
    segments.push_back(std::move(seg));
  }
  if (running != n || expanded + m != total || pos != payload.size()) {
    return wire_error("invalid giant tokenizer coverage or trailing bytes");
  }

  std::vector<LexerDfaState> states(r);
  for (uint64_t st = 0; st < r; ++st) {
    const BitSet* fin = meta->finalizer_row(static_cast<uint32_t>(st));
    const BitSet* fut = meta->future_row(static_cast<uint32_t>(st));
    if (fin == nullptr || fut == nullptr) base::fatal("giant tokenizer metadata was validated");
    states[st].finalizers = *fin;
    states[st].possible_future_group_ids = *fut;
    for (uint32_t x : meta->epsilon_targets_of(static_cast<uint32_t>(st))) {
      std::vector<uint32_t>& eps = states[st].epsilons;
      if (std::find(eps.begin(), eps.end(), x) == eps.end()) eps.push_back(x);
    }
  }
  Tokenizer tok = Tokenizer::from_dfa(LexerDfa::from_states(std::move(states), std::move(groups)),
                                      static_cast<uint32_t>(g));
  auto rows = std::make_shared<PackedRuntimeTransitions>();
  rows->byte_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(res_offsets));
  rows->bytes = PackedByteArray::owned(std::vector<uint8_t>(res_bytes.begin(), res_bytes.end()));
  rows->targets = PackedTargets(
      PackedTargets::U32{std::make_shared<const std::vector<uint32_t>>(std::move(res_targets))});
  tok.packed_runtime_transitions = std::move(rows);
  tok.packed_runtime_metadata = std::move(meta);
  tok.packed_compressed_transition_segments =
      std::make_shared<const std::vector<PackedCompressedTransitionSegment>>(std::move(segments));
  tok.preset_transition_count(total);
  if (h[50] == 1) tok.preset_epsilons_only_at_start(true);
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "tks3").kv_ms("total_ms", ms_since(t0)).emit();
  }
  return tok;
}

}  // namespace quorvel::lexer
