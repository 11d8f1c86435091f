// Packed runtime forms: array readers, row lookups, segment packing and the
// two packing passes a compiled tokenizer goes through.
//
// Reads of backed arrays copy the element's bytes with memcpy (the window
// may start at any byte of the buffer) and check the element against both the
// declared length and the buffer end, so a saved artifact can never make a
// read leave its buffer. Lookups on packed forms answer none for anything
// malformed; the plain compressed segment, which is built in memory, treats
// malformed indexes as broken invariants.
#include "quorvel/lexer/packed_runtime.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/tokenizer.hpp"
#include "tokenizer_tables_internal.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Element i of a vector behind a shared pointer, none when absent.
template <typename T>
std::optional<T> shared_at(const std::shared_ptr<const std::vector<T>>& v, uint64_t i) {
  if (!v || i >= v->size()) return std::nullopt;
  return (*v)[i];
}

template <typename T>
uint64_t shared_size(const std::shared_ptr<const std::vector<T>>& v) {
  return v ? v->size() : 0;
}

}  // namespace

// ---- BackedWindow -----------------------------------------------------------

bool BackedWindow::fits(uint64_t width) const {
  if (!backing) return false;
  if (len > std::numeric_limits<uint64_t>::max() / width) return false;
  const uint64_t bytes = len * width;
  if (start > std::numeric_limits<uint64_t>::max() - bytes) return false;
  return start + bytes <= backing->size();
}

std::optional<uint32_t> BackedWindow::read(uint64_t i, uint64_t width) const {
  if (!backing || i >= len) return std::nullopt;
  // i < len, so i * width cannot overflow when len * width fits; check the
  // byte position against the buffer directly.
  if (i > (std::numeric_limits<uint64_t>::max() - start) / width) return std::nullopt;
  const uint64_t pos = start + i * width;
  if (pos > backing->size() || backing->size() - pos < width) return std::nullopt;
  uint32_t value = 0;
  std::memcpy(&value, backing->data() + pos, width);  // little-endian host
  return value;
}

template <typename T>
std::optional<std::vector<T>> PackedScalarArray<T>::to_vector() const {
  if (const Owned* o = owned_values()) {
    if (!*o) return std::vector<T>();
    return **o;
  }
  const BackedWindow& w = *window();
  if (!w.fits(sizeof(T))) return std::nullopt;
  std::vector<T> out(w.len);
  if (w.len != 0) std::memcpy(out.data(), w.backing->data() + w.start, w.len * sizeof(T));
  return out;
}
template class PackedScalarArray<uint8_t>;
template class PackedScalarArray<int16_t>;

// ---- PackedRowIds -----------------------------------------------------------

uint32_t PackedRowIds::width() const {
  static constexpr uint32_t kWidths[] = {1, 2, 4, 1, 2, 4};
  return kWidths[storage_.index()];
}

uint64_t PackedRowIds::size() const {
  return std::visit(
      [](const auto& v) -> uint64_t {
        if constexpr (requires { v.window; }) {
          return v.window.len;
        } else {
          return shared_size(v.values);
        }
      },
      storage_);
}

std::optional<uint32_t> PackedRowIds::get(uint64_t i) const {
  switch (storage_.index()) {
    case 0: return shared_at(std::get<U8>(storage_).values, i);
    case 1: return shared_at(std::get<U16>(storage_).values, i);
    case 2: return shared_at(std::get<U32>(storage_).values, i);
    case 3: return std::get<BackedU8>(storage_).window.read(i, 1);
    case 4: return std::get<BackedU16>(storage_).window.read(i, 2);
    default: return std::get<BackedU32>(storage_).window.read(i, 4);
  }
}

std::optional<std::vector<uint32_t>> PackedRowIds::to_vector() const {
  const uint64_t n = size();
  if (is_backed()) {
    const BackedWindow& w = std::visit(
        [](const auto& v) -> const BackedWindow& {
          if constexpr (requires { v.window; }) {
            return v.window;
          } else {
            index_fatal();
          }
        },
        storage_);
    if (!w.fits(width())) return std::nullopt;
  }
  std::vector<uint32_t> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(*get(i));
  return out;
}

// ---- PackedTargets ----------------------------------------------------------

uint32_t PackedTargets::width() const {
  return (storage_.index() == 0 || storage_.index() == 2) ? 2 : 4;
}

uint64_t PackedTargets::size() const {
  switch (storage_.index()) {
    case 0: return shared_size(std::get<U16>(storage_).values);
    case 1: return shared_size(std::get<U32>(storage_).values);
    case 2: return std::get<BackedU16>(storage_).window.len;
    default: return std::get<BackedU32>(storage_).window.len;
  }
}

bool PackedTargets::covers(uint64_t end) const {
  switch (storage_.index()) {
    case 0: return shared_size(std::get<U16>(storage_).values) >= end;
    case 1: return shared_size(std::get<U32>(storage_).values) >= end;
    case 2: {
      const BackedWindow& w = std::get<BackedU16>(storage_).window;
      return w.fits(2) && end <= w.len;
    }
    default: {
      const BackedWindow& w = std::get<BackedU32>(storage_).window;
      return w.fits(4) && end <= w.len;
    }
  }
}

std::optional<uint32_t> PackedTargets::get(uint64_t i) const {
  switch (storage_.index()) {
    case 0: return shared_at(std::get<U16>(storage_).values, i);
    case 1: return shared_at(std::get<U32>(storage_).values, i);
    case 2: return std::get<BackedU16>(storage_).window.read(i, 2);
    default: return std::get<BackedU32>(storage_).window.read(i, 4);
  }
}

bool operator==(const PackedTargets& a, const PackedTargets& b) {
  if (a.width() != b.width() || a.size() != b.size()) return false;
  for (uint64_t i = 0; i < a.size(); ++i) {
    if (a.get(i) != b.get(i)) return false;
  }
  return true;
}

// ---- PackedRuntimeTransitions -----------------------------------------------

uint64_t PackedRuntimeTransitions::row_count() const {
  const uint64_t n = shared_size(byte_offsets);
  return n == 0 ? 0 : n - 1;
}

std::optional<std::pair<uint32_t, uint32_t>> PackedRuntimeTransitions::row_range(
    uint32_t row) const {
  if (!byte_offsets || static_cast<uint64_t>(row) + 1 >= byte_offsets->size()) {
    return std::nullopt;
  }
  const uint32_t start = (*byte_offsets)[row];
  const uint32_t end = (*byte_offsets)[row + 1];
  if (start > end || end > bytes.size()) return std::nullopt;
  if (const BackedWindow* w = bytes.window(); w != nullptr && !w->fits(1)) return std::nullopt;
  if (!targets.covers(end)) return std::nullopt;
  return std::pair{start, end};
}

std::optional<uint32_t> PackedRuntimeTransitions::row_length(uint32_t row) const {
  const auto range = row_range(row);
  if (!range) return std::nullopt;
  return range->second - range->first;
}

std::optional<uint32_t> PackedRuntimeTransitions::lookup(uint32_t row, uint8_t byte) const {
  const auto range = row_range(row);
  if (!range) return std::nullopt;
  const auto [lo, hi] = *range;
  if (lo == hi) return std::nullopt;
  const uint32_t n = hi - lo;
  // row_range checked that the bytes are readable.
  const uint8_t first = *bytes.get(lo);
  const uint8_t last = *bytes.get(hi - 1);
  if (n >= 32 && static_cast<uint32_t>(last - first) + 1 == n) {
    if (byte < first || byte > last) return std::nullopt;
    return targets.get(lo + (byte - first));
  }
  uint32_t a = lo;
  uint32_t b = hi;
  while (a < b) {
    const uint32_t mid = a + (b - a) / 2;
    const uint8_t v = *bytes.get(mid);
    if (v == byte) return targets.get(mid);
    if (v < byte) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return std::nullopt;
}

uint64_t PackedRuntimeTransitions::usable_transition_count() const {
  uint64_t total = 0;
  const uint64_t rows = row_count();
  for (uint64_t r = 0; r < rows && r <= kU32Max; ++r) {
    total += row_length(static_cast<uint32_t>(r)).value_or(0);
  }
  return total;
}

bool operator==(const PackedRuntimeTransitions& a, const PackedRuntimeTransitions& b) {
  const auto offsets = [](const PackedRuntimeTransitions& p) {
    return p.byte_offsets ? *p.byte_offsets : std::vector<uint32_t>{};
  };
  return offsets(a) == offsets(b) && a.bytes == b.bytes && a.targets == b.targets;
}

std::vector<LexerTransition> decode_packed_row(const PackedRuntimeTransitions& rows, uint32_t row) {
  if (!rows.byte_offsets || static_cast<uint64_t>(row) + 1 >= rows.byte_offsets->size()) {
    base::fatal("packed tokenizer row lengths were validated");
  }
  const uint32_t start = (*rows.byte_offsets)[row];
  const uint32_t end = (*rows.byte_offsets)[row + 1];
  std::vector<LexerTransition> out;
  if (end > start) out.reserve(end - start);
  for (uint32_t k = start; k < end; ++k) {
    const std::optional<uint8_t> b = rows.bytes.get(k);
    const std::optional<uint32_t> t = rows.targets.get(k);
    if (!b || !t) base::fatal("packed tokenizer row lengths were validated");
    out.push_back({*b, *t});
  }
  return out;
}

std::vector<LexerTransition> decode_packed_segment_row(const PackedRuntimeTransitionSegment& seg,
                                                       uint32_t row) {
  if (!seg.transitions) base::fatal("packed tokenizer row lengths were validated");
  std::vector<LexerTransition> out = decode_packed_row(*seg.transitions, row);
  for (LexerTransition& t : out) t.target += seg.state_offset;
  return out;
}

// ---- PackedCompressedTransitionSegment --------------------------------------

std::optional<std::pair<uint32_t, uint32_t>> PackedCompressedTransitionSegment::row_range(
    uint32_t state) const {
  if (state < state_offset) return std::nullopt;
  const std::optional<uint32_t> id = row_ids.get(state - state_offset);
  if (!id || !row_offsets || static_cast<uint64_t>(*id) + 1 >= row_offsets->size()) {
    return std::nullopt;
  }
  return std::pair{(*row_offsets)[*id], (*row_offsets)[*id + 1]};
}

std::optional<int64_t> PackedCompressedTransitionSegment::delta_of(uint32_t entry) const {
  const std::optional<int16_t> d = deltas.get(entry);
  if (!d) return std::nullopt;
  if (*d != kOverflowDelta) return *d;
  if (!overflow_indices) return std::nullopt;
  const auto it = std::lower_bound(overflow_indices->begin(), overflow_indices->end(), entry);
  if (it == overflow_indices->end() || *it != entry) return std::nullopt;
  const uint64_t pos = static_cast<uint64_t>(it - overflow_indices->begin());
  const std::optional<int32_t> wide = shared_at(overflow_deltas, pos);
  if (!wide) return std::nullopt;
  return *wide;
}

std::optional<uint32_t> PackedCompressedTransitionSegment::next_state(uint32_t state,
                                                                      uint8_t byte) const {
  const std::optional<uint8_t> cls = byte_to_class.get(byte);
  if (!cls) return std::nullopt;
  const auto range = row_range(state);
  if (!range) return std::nullopt;
  const auto [lo, hi] = *range;
  if (hi < lo || hi > classes.size() || lo == hi) return std::nullopt;
  uint32_t a = lo;
  uint32_t b = hi;
  while (a < b) {
    const uint32_t mid = a + (b - a) / 2;
    const std::optional<uint8_t> c = classes.get(mid);
    if (!c) return std::nullopt;
    if (*c == *cls) {
      const std::optional<int64_t> delta = delta_of(mid);
      if (!delta) return std::nullopt;
      const int64_t target = static_cast<int64_t>(state) + *delta;
      if (target < static_cast<int64_t>(state_offset) ||
          target >= static_cast<int64_t>(state_offset) + static_cast<int64_t>(state_count)) {
        return std::nullopt;
      }
      return static_cast<uint32_t>(target);
    }
    if (*c < *cls) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return std::nullopt;
}

uint64_t PackedCompressedTransitionSegment::expanded_transitions_of(uint32_t state) const {
  const auto range = row_range(state);
  if (!range) return 0;
  const auto [lo, hi] = *range;
  if (hi < lo || hi > classes.size()) index_fatal();
  uint64_t total = 0;
  for (uint32_t e = lo; e < hi; ++e) {
    const std::optional<uint8_t> c = classes.get(e);
    if (!c || !class_members || *c >= class_members->size()) index_fatal();
    total += (*class_members)[*c].size();
  }
  return total;
}

CompressedTransitionSegment PackedCompressedTransitionSegment::to_compressed() const {
  std::vector<uint32_t> offsets{0};
  offsets.reserve(static_cast<size_t>(state_count) + 1);
  std::vector<uint8_t> entry_classes;
  std::vector<uint32_t> entry_targets;
  for (uint32_t d = 0; d < state_count; ++d) {
    const uint32_t state = state_offset + d;
    const auto range = row_range(state);
    if (!range || range->second < range->first || range->second > classes.size()) {
      base::fatal("validated packed segment covers every state");
    }
    for (uint32_t e = range->first; e < range->second; ++e) {
      const std::optional<uint8_t> c = classes.get(e);
      if (!c) base::fatal("validated packed segment covers every state");
      const std::optional<int64_t> delta = delta_of(e);
      if (!delta) base::fatal("validated packed segment has every delta");
      const int64_t local = static_cast<int64_t>(d) + *delta;
      if (local < 0 || local >= static_cast<int64_t>(state_count)) {
        base::fatal("packed segment target must remain in its component");
      }
      entry_classes.push_back(*c);
      entry_targets.push_back(static_cast<uint32_t>(local));
    }
    if (entry_classes.size() > kU32Max) base::fatal("compressed segment entry count exceeds u32");
    offsets.push_back(static_cast<uint32_t>(entry_classes.size()));
  }
  CompressedTransitionSegment out;
  out.state_offset = state_offset;
  out.state_count = state_count;
  std::optional<std::vector<uint8_t>> btc = byte_to_class.to_vector();
  if (!btc) base::fatal("validated packed segment covers every state");
  out.byte_to_class = std::make_shared<const std::vector<uint8_t>>(std::move(*btc));
  out.class_members = class_members;
  out.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(offsets));
  auto [shared_classes, shared_targets] =
      into_shared_byte_target_rows(std::move(entry_classes), std::move(entry_targets));
  out.entry_classes = std::move(shared_classes);
  out.entry_targets = std::move(shared_targets);
  out.expanded_transition_count = expanded_transition_count;
  return out;
}

bool operator==(const PackedCompressedTransitionSegment& a,
                const PackedCompressedTransitionSegment& b) {
  const auto members = [](const PackedCompressedTransitionSegment& s) {
    return s.class_members ? *s.class_members : std::vector<std::vector<uint8_t>>{};
  };
  const auto u32s = [](const std::shared_ptr<const std::vector<uint32_t>>& v) {
    return v ? *v : std::vector<uint32_t>{};
  };
  const auto i32s = [](const std::shared_ptr<const std::vector<int32_t>>& v) {
    return v ? *v : std::vector<int32_t>{};
  };
  return a.state_offset == b.state_offset && a.state_count == b.state_count &&
         a.byte_to_class == b.byte_to_class && members(a) == members(b) &&
         a.row_ids == b.row_ids && u32s(a.row_offsets) == u32s(b.row_offsets) &&
         a.classes == b.classes && a.deltas == b.deltas &&
         u32s(a.overflow_indices) == u32s(b.overflow_indices) &&
         i32s(a.overflow_deltas) == i32s(b.overflow_deltas) &&
         a.expanded_transition_count == b.expanded_transition_count;
}

// ---- PackedTokenizerMetadata ------------------------------------------------

namespace {
const BitSet* row_of(const PackedRowIds& ids,
                     const std::shared_ptr<const std::vector<std::shared_ptr<const BitSet>>>& rows,
                     uint32_t local) {
  const std::optional<uint32_t> id = ids.get(local);
  if (!id || !rows || *id >= rows->size() || !(*rows)[*id]) return nullptr;
  return (*rows)[*id].get();
}
}  // namespace

const BitSet* PackedTokenizerMetadata::finalizer_row(uint32_t local) const {
  return row_of(finalizer_row_ids, finalizer_rows, local);
}

const BitSet* PackedTokenizerMetadata::future_row(uint32_t local) const {
  return row_of(future_row_ids, future_rows, local);
}

std::span<const uint32_t> PackedTokenizerMetadata::epsilon_targets_of(uint32_t local) const {
  if (!epsilon_states || !epsilon_offsets || !epsilon_targets) return {};
  const auto it = std::lower_bound(epsilon_states->begin(), epsilon_states->end(), local);
  if (it == epsilon_states->end() || *it != local) return {};
  const size_t k = static_cast<size_t>(it - epsilon_states->begin());
  if (k + 1 >= epsilon_offsets->size()) return {};
  const uint32_t lo = (*epsilon_offsets)[k];
  const uint32_t hi = (*epsilon_offsets)[k + 1];
  if (hi < lo || hi > epsilon_targets->size()) return {};
  return std::span<const uint32_t>(*epsilon_targets).subspan(lo, hi - lo);
}

bool operator==(const PackedTokenizerMetadata& a, const PackedTokenizerMetadata& b) {
  const auto sets = [](const std::shared_ptr<const std::vector<std::shared_ptr<const BitSet>>>& v) {
    std::vector<BitSet> out;
    if (v) {
      for (const auto& s : *v) out.push_back(s ? *s : BitSet());
    }
    return out;
  };
  const auto u32s = [](const std::shared_ptr<const std::vector<uint32_t>>& v) {
    return v ? *v : std::vector<uint32_t>{};
  };
  const auto lists = [](const std::shared_ptr<const std::vector<std::vector<uint32_t>>>& v) {
    return v ? *v : std::vector<std::vector<uint32_t>>{};
  };
  return a.state_count == b.state_count && a.finalizer_row_ids == b.finalizer_row_ids &&
         sets(a.finalizer_rows) == sets(b.finalizer_rows) &&
         lists(a.finalizer_lists) == lists(b.finalizer_lists) &&
         a.future_row_ids == b.future_row_ids && sets(a.future_rows) == sets(b.future_rows) &&
         u32s(a.epsilon_states) == u32s(b.epsilon_states) &&
         u32s(a.epsilon_offsets) == u32s(b.epsilon_offsets) &&
         u32s(a.epsilon_targets) == u32s(b.epsilon_targets);
}

// ---- Packing one compressed segment -----------------------------------------

std::optional<PackedSegmentRows> pack_compressed_segment(const CompressedTransitionSegment& seg) {
  const uint32_t c = seg.state_count;
  const uint64_t k = shared_size(seg.class_members);
  if (c > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) || k > 255) {
    return std::nullopt;
  }
  if (!seg.row_offsets || seg.row_offsets->size() < static_cast<size_t>(c) + 1) {
    index_fatal();
  }
  const std::vector<uint32_t>& src_offsets = *seg.row_offsets;
  const std::vector<uint8_t>& src_classes = *seg.entry_classes;
  const std::vector<uint32_t>& src_targets = *seg.entry_targets;

  PackedSegmentRows out;
  out.row_offsets.push_back(0);
  out.row_ids.reserve(c);
  // Rows seen so far, keyed by a hash of (entry count, classes, relative
  // targets); candidates are compared in full.
  absl::flat_hash_map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>> seen;
  const auto relative = [&](uint32_t state, uint32_t e) {
    return static_cast<int64_t>(src_targets[e]) - static_cast<int64_t>(state);
  };
  for (uint32_t i = 0; i < c; ++i) {
    const uint32_t lo = src_offsets[i];
    const uint32_t hi = src_offsets[i + 1];
    if (hi < lo || hi > src_classes.size() || hi > src_targets.size()) index_fatal();
    base::FxHasher hasher;
    hasher.add(hi - lo);
    for (uint32_t e = lo; e < hi; ++e) {
      hasher.add(src_classes[e]);
      hasher.add(static_cast<uint64_t>(relative(i, e)));
    }
    const uint64_t key = hasher.finish();
    std::vector<std::pair<uint32_t, uint32_t>>& bucket = seen[key];
    std::optional<uint32_t> found;
    for (const auto& [row_id, rep] : bucket) {
      const uint32_t rlo = src_offsets[rep];
      const uint32_t rhi = src_offsets[rep + 1];
      if (rhi - rlo != hi - lo) continue;
      bool equal = true;
      for (uint32_t j = 0; j < hi - lo && equal; ++j) {
        equal = src_classes[rlo + j] == src_classes[lo + j] &&
                relative(rep, rlo + j) == relative(i, lo + j);
      }
      if (equal) {
        found = row_id;
        break;
      }
    }
    if (!found) {
      const uint64_t new_id = out.row_offsets.size() - 1;
      if (new_id > kU32Max) return std::nullopt;
      for (uint32_t e = lo; e < hi; ++e) {
        if (out.classes.size() >= kU32Max) return std::nullopt;
        const int64_t rel = relative(i, e);
        if (rel < std::numeric_limits<int32_t>::min() || rel > std::numeric_limits<int32_t>::max()) {
          return std::nullopt;
        }
        const uint32_t position = static_cast<uint32_t>(out.classes.size());
        out.classes.push_back(src_classes[e]);
        if (rel >= std::numeric_limits<int16_t>::min() + 1 &&
            rel <= std::numeric_limits<int16_t>::max()) {
          out.deltas.push_back(static_cast<int16_t>(rel));
        } else {
          out.deltas.push_back(PackedCompressedTransitionSegment::kOverflowDelta);
          out.overflow_indices.push_back(position);
          out.overflow_deltas.push_back(static_cast<int32_t>(rel));
        }
      }
      out.row_offsets.push_back(static_cast<uint32_t>(out.classes.size()));
      found = static_cast<uint32_t>(new_id);
      bucket.emplace_back(*found, i);
    }
    out.row_ids.push_back(*found);
  }
  return out;
}

PackedRowIds narrow_row_ids(std::vector<uint32_t> ids, uint64_t bound) {
  if (bound <= 256) {
    std::vector<uint8_t> narrow(ids.size());  // each id keeps its low 8 bits
    for (size_t i = 0; i < ids.size(); ++i) narrow[i] = static_cast<uint8_t>(ids[i]);
    return PackedRowIds::U8{std::make_shared<const std::vector<uint8_t>>(std::move(narrow))};
  }
  if (bound > 65536) {
    ids.shrink_to_fit();
    return PackedRowIds::U32{std::make_shared<const std::vector<uint32_t>>(std::move(ids))};
  }
  std::vector<uint16_t> narrow(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) narrow[i] = static_cast<uint16_t>(ids[i]);
  return PackedRowIds::U16{std::make_shared<const std::vector<uint16_t>>(std::move(narrow))};
}

PackedCompressedTransitionSegment freeze_packed_compressed_segment(
    const CompressedTransitionSegment& seg, PackedSegmentRows rows) {
  PackedCompressedTransitionSegment out;
  out.state_offset = seg.state_offset;
  out.state_count = seg.state_count;
  out.byte_to_class = PackedByteArray(seg.byte_to_class);
  out.class_members = seg.class_members;
  out.expanded_transition_count = seg.expanded_transition_count;
  const uint64_t row_count = rows.row_offsets.empty() ? 0 : rows.row_offsets.size() - 1;
  out.row_ids = narrow_row_ids(std::move(rows.row_ids), row_count);
  rows.row_offsets.shrink_to_fit();
  out.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(rows.row_offsets));
  rows.classes.shrink_to_fit();
  out.classes = PackedByteArray::owned(std::move(rows.classes));
  rows.deltas.shrink_to_fit();
  out.deltas = PackedDeltaArray::owned(std::move(rows.deltas));
  rows.overflow_indices.shrink_to_fit();
  out.overflow_indices =
      std::make_shared<const std::vector<uint32_t>>(std::move(rows.overflow_indices));
  rows.overflow_deltas.shrink_to_fit();
  out.overflow_deltas =
      std::make_shared<const std::vector<int32_t>>(std::move(rows.overflow_deltas));
  return out;
}

// ---- Terminal rebasing ------------------------------------------------------

std::vector<uint32_t> rebase_terminal_list(std::span<const uint32_t> ids, uint32_t offset) {
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  for (uint32_t x : ids) {
    if (x > kU32Max - offset) base::fatal("packed tokenizer terminal offset overflow");
    out.push_back(x + offset);
  }
  return out;
}

std::vector<std::vector<uint32_t>> rebase_terminal_lists(
    std::span<const std::vector<uint32_t>> lists, uint32_t offset) {
  std::vector<std::vector<uint32_t>> out;
  out.reserve(lists.size());
  for (const std::vector<uint32_t>& list : lists) {
    std::vector<uint32_t> rebased = rebase_terminal_list(list, offset);
    rebased.shrink_to_fit();
    out.push_back(std::move(rebased));
  }
  return out;
}

std::vector<BitSet> rebase_terminal_sets(std::span<const std::shared_ptr<const BitSet>> sets,
                                         uint32_t offset, uint64_t merged_domain) {
  std::vector<BitSet> out;
  out.reserve(sets.size());
  for (const std::shared_ptr<const BitSet>& set : sets) {
    BitSet rebased(merged_domain);
    if (set) {
      for (uint64_t m : *set) {
        if (m > static_cast<uint64_t>(kU32Max - offset)) {
          base::fatal("packed tokenizer terminal offset overflow");
        }
        const uint64_t sum = m + offset;
        if (sum >= merged_domain) {
          base::fatal("rebased packed tokenizer terminal exceeds merged domain");
        }
        rebased.insert(sum);
      }
    }
    out.push_back(std::move(rebased));
  }
  return out;
}

// ---- Plain compressed segments ----------------------------------------------

namespace {
uint32_t local_of(const CompressedTransitionSegment& seg, uint32_t state) {
  if (state < seg.state_offset || state - seg.state_offset >= seg.state_count) index_fatal();
  return state - seg.state_offset;
}
}  // namespace

std::optional<uint32_t> compressed_segment_next_local(const CompressedTransitionSegment& seg,
                                                      uint32_t local, uint8_t byte) {
  if (!seg.byte_to_class || byte >= seg.byte_to_class->size()) index_fatal();
  const uint8_t cls = (*seg.byte_to_class)[byte];
  const auto [lo, hi] = compressed_row(seg, local);
  if (lo == hi) return std::nullopt;
  const std::vector<uint8_t>& classes = *seg.entry_classes;
  if (hi - lo == 1) {
    if (classes[lo] == cls) return (*seg.entry_targets)[lo];
    return std::nullopt;
  }
  const auto first = classes.begin() + lo;
  const auto last = classes.begin() + hi;
  const auto it = std::lower_bound(first, last, cls);
  if (it == last || *it != cls) return std::nullopt;
  return (*seg.entry_targets)[static_cast<size_t>(it - classes.begin())];
}

uint64_t expanded_transitions_of(const CompressedTransitionSegment& seg, uint32_t state) {
  const auto [lo, hi] = compressed_row(seg, local_of(seg, state));
  uint64_t total = 0;
  for (uint32_t e = lo; e < hi; ++e) {
    const uint8_t c = (*seg.entry_classes)[e];
    if (!seg.class_members || c >= seg.class_members->size()) index_fatal();
    total += (*seg.class_members)[c].size();
  }
  return total;
}

std::vector<LexerTransition> compressed_segment_state_transitions(
    const CompressedTransitionSegment& seg, uint32_t state) {
  const uint32_t local = local_of(seg, state);
  const auto [lo, hi] = compressed_row(seg, local);
  const size_t num_classes = shared_size(seg.class_members);
  std::vector<uint32_t> slot(num_classes, kU32Max);
  for (uint32_t e = lo; e < hi; ++e) {
    const uint8_t c = (*seg.entry_classes)[e];
    if (c >= num_classes) index_fatal();
    slot[c] = (*seg.entry_targets)[e];
  }
  if (!seg.byte_to_class || seg.byte_to_class->size() < 256) index_fatal();
  std::vector<LexerTransition> out;
  for (uint32_t b = 0; b < 256; ++b) {
    const uint8_t c = (*seg.byte_to_class)[b];
    if (c >= num_classes) index_fatal();
    if (slot[c] != kU32Max) {
      out.push_back({static_cast<uint8_t>(b), seg.state_offset + slot[c]});
    }
  }
  return out;
}

void expand_segment_rows(const CompressedTransitionSegment& seg, LexerDfa& dfa) {
  for (uint32_t i = 0; i < seg.state_count; ++i) {
    const uint32_t state = seg.state_offset + i;
    if (state < seg.state_offset || state >= dfa.num_states()) break;
    dfa.set_transitions(state, compressed_segment_state_transitions(seg, state));
  }
}

bool compressed_segment_is_well_formed(const CompressedTransitionSegment& seg,
                                       uint64_t total_states) {
  if (static_cast<uint64_t>(seg.state_offset) + seg.state_count > total_states) return false;
  if (!seg.byte_to_class || seg.byte_to_class->size() != 256 || !seg.class_members ||
      seg.class_members->size() > 256 || !seg.row_offsets || !seg.entry_classes ||
      !seg.entry_targets || seg.entry_classes->size() != seg.entry_targets->size()) {
    return false;
  }
  const std::vector<uint8_t>& btc = *seg.byte_to_class;
  const std::vector<std::vector<uint8_t>>& members = *seg.class_members;
  for (uint8_t c : btc) {
    if (c >= members.size()) return false;
  }
  for (size_t c = 0; c < members.size(); ++c) {
    for (uint8_t b : members[c]) {
      if (btc[b] != c) return false;
    }
  }
  const std::vector<uint32_t>& offsets = *seg.row_offsets;
  if (offsets.size() != static_cast<size_t>(seg.state_count) + 1 || offsets.front() != 0 ||
      offsets.back() != seg.entry_classes->size()) {
    return false;
  }
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    if (offsets[i + 1] < offsets[i]) return false;
    for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
      const uint8_t c = (*seg.entry_classes)[e];
      if (c >= members.size() || (*seg.entry_targets)[e] >= seg.state_count) return false;
      if (e > offsets[i] && (*seg.entry_classes)[e - 1] >= c) return false;
    }
  }
  return true;
}

std::pair<std::shared_ptr<const std::vector<uint8_t>>, std::shared_ptr<const std::vector<uint32_t>>>
into_shared_byte_target_rows(std::vector<uint8_t> classes, std::vector<uint32_t> targets) {
  QUORVEL_CHECK(classes.size() == targets.size());
  return {std::make_shared<const std::vector<uint8_t>>(std::move(classes)),
          std::make_shared<const std::vector<uint32_t>>(std::move(targets))};
}

// ---- Packing passes of a compiled tokenizer ---------------------------------

bool Tokenizer::pack_transition_rows() {
  if (packed_runtime_transitions || !packed_runtime_transition_segments->empty() ||
      !compressed_transition_segments->empty() ||
      !packed_compressed_transition_segments->empty() || dfa.num_states() < 3907) {
    return false;
  }
  const uint64_t total = dfa.transition_count();
  if (total < 1000000) return false;
  const uint32_t n = dfa.num_states();
  const bool wide = n >= 65537;
  std::vector<uint32_t> offsets;
  offsets.reserve(static_cast<size_t>(n) + 1);
  offsets.push_back(0);
  std::vector<uint8_t> bytes;
  bytes.reserve(total);
  std::vector<uint32_t> targets32;
  std::vector<uint16_t> targets16;
  if (wide) {
    targets32.reserve(total);
  } else {
    targets16.reserve(total);
  }
  uint64_t running = 0;
  for (const LexerDfaState& st : dfa.states()) {
    for (const LexerTransition& t : st.transitions) {
      bytes.push_back(t.byte);
      if (wide) {
        targets32.push_back(t.target);
      } else {
        if (t.target >= 65536) base::fatal("u16-sized DFA must have u16 transition targets");
        targets16.push_back(static_cast<uint16_t>(t.target));
      }
    }
    running += st.transitions.size();
    if (running >= kU32Max) base::fatal("runtime tokenizer transition count must fit u32");
    offsets.push_back(static_cast<uint32_t>(running));
  }
  offsets.shrink_to_fit();
  bytes.shrink_to_fit();
  auto rows = std::make_shared<PackedRuntimeTransitions>();
  rows->byte_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(offsets));
  rows->bytes = PackedByteArray::owned(std::move(bytes));
  if (wide) {
    targets32.shrink_to_fit();
    rows->targets = PackedTargets::U32{
        std::make_shared<const std::vector<uint32_t>>(std::move(targets32))};
  } else {
    targets16.shrink_to_fit();
    rows->targets = PackedTargets::U16{
        std::make_shared<const std::vector<uint16_t>>(std::move(targets16))};
  }
  packed_runtime_transitions = std::move(rows);
  clear_lazy_caches();
  return true;
}

namespace {
// Deduplicates sets of at most 128 members as word pairs, numbering rows in
// order of first use.
struct WordPairRows {
  absl::flat_hash_map<std::pair<uint64_t, uint64_t>, uint32_t> index;
  std::vector<std::pair<uint64_t, uint64_t>> rows;
  std::vector<uint32_t> ids;

  bool add(const BitSet& set) {
    const std::span<const uint64_t> w = set.words();
    const std::pair<uint64_t, uint64_t> key{w.size() > 0 ? w[0] : 0, w.size() > 1 ? w[1] : 0};
    const auto [it, inserted] = index.try_emplace(key, static_cast<uint32_t>(rows.size()));
    if (inserted) {
      if (rows.size() > kU32Max) return false;
      rows.push_back(key);
    }
    ids.push_back(it->second);
    return true;
  }
};

std::shared_ptr<const BitSet> pair_to_set(std::pair<uint64_t, uint64_t> words, uint32_t domain) {
  BitSet set(domain);
  for (uint32_t i = 0; i < domain && i < 128; ++i) {
    const uint64_t word = i < 64 ? words.first : words.second;
    if ((word >> (i % 64)) & 1) set.insert(i);
  }
  return std::make_shared<const BitSet>(std::move(set));
}
}  // namespace

bool Tokenizer::pack_compressed_segments() {
  if (compressed_transition_segments->empty() || packed_runtime_metadata ||
      !packed_compressed_transition_segments->empty() || num_terminals > 128) {
    return false;
  }
  uint64_t covered = 0;
  for (const CompressedTransitionSegment& seg : *compressed_transition_segments) {
    covered += seg.state_count;
  }
  if (covered < 100000) return false;

  std::vector<PackedSegmentRows> packed;
  packed.reserve(compressed_transition_segments->size());
  for (const CompressedTransitionSegment& seg : *compressed_transition_segments) {
    std::optional<PackedSegmentRows> rows = pack_compressed_segment(seg);
    if (!rows) return false;
    packed.push_back(std::move(*rows));
  }

  WordPairRows finals;
  WordPairRows futures;
  std::vector<uint32_t> eps_states;
  std::vector<uint32_t> eps_offsets{0};
  std::vector<uint32_t> eps_targets;
  for (uint32_t s = 0; s < dfa.num_states(); ++s) {
    const LexerDfaState& st = dfa.state(s);
    if (!finals.add(st.finalizers) || !futures.add(st.possible_future_group_ids)) return false;
    if (!st.epsilons.empty()) {
      eps_states.push_back(s);
      eps_targets.insert(eps_targets.end(), st.epsilons.begin(), st.epsilons.end());
      if (eps_targets.size() > kU32Max) return false;
      eps_offsets.push_back(static_cast<uint32_t>(eps_targets.size()));
    }
  }
  auto meta = std::make_shared<PackedTokenizerMetadata>();
  meta->state_count = dfa.num_states();
  std::vector<std::shared_ptr<const BitSet>> final_rows;
  std::vector<std::vector<uint32_t>> final_lists;
  for (const auto& words : finals.rows) {
    std::shared_ptr<const BitSet> set = pair_to_set(words, num_terminals);
    std::vector<uint32_t> members;
    for (uint64_t m : *set) members.push_back(static_cast<uint32_t>(m));
    final_lists.push_back(std::move(members));
    final_rows.push_back(std::move(set));
  }
  std::vector<std::shared_ptr<const BitSet>> future_rows;
  for (const auto& words : futures.rows) future_rows.push_back(pair_to_set(words, num_terminals));
  const uint64_t final_count = final_rows.size();
  const uint64_t future_count = future_rows.size();
  meta->finalizer_row_ids = narrow_row_ids(std::move(finals.ids), final_count);
  meta->finalizer_rows =
      std::make_shared<const std::vector<std::shared_ptr<const BitSet>>>(std::move(final_rows));
  meta->finalizer_lists =
      std::make_shared<const std::vector<std::vector<uint32_t>>>(std::move(final_lists));
  meta->future_row_ids = narrow_row_ids(std::move(futures.ids), future_count);
  meta->future_rows =
      std::make_shared<const std::vector<std::shared_ptr<const BitSet>>>(std::move(future_rows));
  meta->epsilon_states = std::make_shared<const std::vector<uint32_t>>(std::move(eps_states));
  meta->epsilon_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(eps_offsets));
  meta->epsilon_targets = std::make_shared<const std::vector<uint32_t>>(std::move(eps_targets));
  packed_runtime_metadata = std::move(meta);

  std::vector<PackedCompressedTransitionSegment> segments;
  segments.reserve(packed.size());
  for (size_t i = 0; i < packed.size(); ++i) {
    segments.push_back(
        freeze_packed_compressed_segment((*compressed_transition_segments)[i], std::move(packed[i])));
  }
  packed_compressed_transition_segments =
      std::make_shared<const std::vector<PackedCompressedTransitionSegment>>(std::move(segments));
  compressed_transition_segments = std::make_shared<const std::vector<CompressedTransitionSegment>>();
  clear_lazy_caches();
  return true;
}

}  // namespace quorvel::lexer
