// Packed writer bounds and support encoders. The token-set chunk encoder
// walks each set once against the previous one; the sequence section builds
// its blocks independently so they can be built on several threads and then
// appended in order.
#include "quorvel/weighted_automata/packed_writer_support.hpp"

#include <algorithm>
#include <string>

#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/varint.hpp"
#include "quorvel/weighted_automata/dwa_records.hpp"

namespace quorvel::weighted_automata {
namespace {

bool list_fits_u16(const std::vector<weight::TokenRange>& list) {
  if (list.size() > kMaxU16Ranges) return false;
  return std::all_of(list.begin(), list.end(), [](const weight::TokenRange& r) {
    return r.first <= kMaxU16Bound && r.last <= kMaxU16Bound;
  });
}

// Below this many sequences the parallel build costs more than it saves.
constexpr std::size_t kParallelSequenceMin = 1024;

}  // namespace

bool range_lists_fit_u16(std::span<const std::vector<weight::TokenRange>> lists) {
  return std::all_of(lists.begin(), lists.end(), list_fits_u16);
}

bool range_list_exceeds_u16(std::span<const std::vector<weight::TokenRange>> lists) {
  return !range_lists_fit_u16(lists);
}

bool labels_not_strictly_increasing(std::span<const Label> labels) {
  for (std::size_t i = 1; i < labels.size(); ++i) {
    if (labels[i - 1] >= labels[i]) return true;
  }
  return false;
}

void encode_token_set_chunk(std::vector<std::uint8_t>& out,
                            std::span<const std::span<const weight::TokenRange>> sets) {
  base::append_varint(out, sets.size());
  std::span<const weight::TokenRange> prev;
  for (const std::span<const weight::TokenRange> set : sets) {
    std::size_t k = 0;
    while (k < set.size() && k < prev.size() && set[k] == prev[k]) ++k;
    base::append_varint(out, k);
    base::append_varint(out, set.size() - k);
    std::uint64_t base_id = k > 0 ? static_cast<std::uint64_t>(set[k - 1].last) + 1 : 0;
    for (std::size_t i = k; i < set.size(); ++i) {
      const weight::TokenRange r = set[i];
      if (r.first < base_id || r.last < r.first) [[unlikely]] {
        base::fatal("token-set ranges are sorted and disjoint");
      }
      base::append_varint(out, r.first - base_id);
      base::append_varint(out, r.last - r.first);
      base_id = static_cast<std::uint64_t>(r.last) + 1;
    }
    prev = set;
  }
}

void encode_token_set_chunk(std::vector<std::uint8_t>& out,
                            std::span<const std::vector<weight::TokenRange>> sets) {
  std::vector<std::span<const weight::TokenRange>> views(sets.begin(), sets.end());
  encode_token_set_chunk(out, std::span<const std::span<const weight::TokenRange>>(views));
}

void encode_token_set_chunk(std::vector<std::uint8_t>& out, std::span<const weight::TokenSet> sets) {
  std::vector<std::span<const weight::TokenRange>> views;
  views.reserve(sets.size());
  for (const weight::TokenSet& s : sets) views.push_back(s.ranges());
  encode_token_set_chunk(out, std::span<const std::span<const weight::TokenRange>>(views));
}

void encode_u32_sequences(std::vector<std::uint8_t>& out,
                          std::span<const std::span<const std::uint32_t>> sequences) {
  base::append_varint(out, sequences.size());
  const std::size_t n = sequences.size();
  if (n >= kParallelSequenceMin && tbb::this_task_arena::max_concurrency() >= 2) {
    std::vector<std::vector<std::uint8_t>> blocks(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i < r.end(); ++i) {
                          append_u32_sequence(blocks[i], sequences[i]);
                        }
                      });
    for (const std::vector<std::uint8_t>& block : blocks) {
      base::append_varint(out, block.size());
      out.insert(out.end(), block.begin(), block.end());
    }
    return;
  }
  std::vector<std::uint8_t> block;
  for (const std::span<const std::uint32_t> seq : sequences) {
    block.clear();
    append_u32_sequence(block, seq);
    base::append_varint(out, block.size());
    out.insert(out.end(), block.begin(), block.end());
  }
}

void pack_narrow_transition(std::span<std::uint8_t> dest, Label label, std::uint32_t target,
                            std::uint32_t weight_id) {
  const std::uint16_t l =
      label == kNarrowWideLabel ? 0xFFFF : static_cast<std::uint16_t>(static_cast<std::uint32_t>(label));
  dest[0] = static_cast<std::uint8_t>(l);
  dest[1] = static_cast<std::uint8_t>(l >> 8);
  dest[2] = static_cast<std::uint8_t>(target);
  dest[3] = static_cast<std::uint8_t>(target >> 8);
  dest[4] = static_cast<std::uint8_t>(target >> 16);
  dest[5] = static_cast<std::uint8_t>(weight_id);
  dest[6] = static_cast<std::uint8_t>(weight_id >> 8);
}

void pack_narrow_state(std::span<std::uint8_t> dest, std::uint32_t row, std::uint32_t final_weight) {
  const std::uint32_t stored = final_weight + 1;  // u32::MAX (not final) wraps to 0
  dest[0] = static_cast<std::uint8_t>(row);
  dest[1] = static_cast<std::uint8_t>(row >> 8);
  dest[2] = static_cast<std::uint8_t>(stored);
  dest[3] = static_cast<std::uint8_t>(stored >> 8);
}

namespace detail {

base::Result<std::span<const std::uint8_t>> take_fast_vector_bytes(
    std::span<const std::uint8_t> section, std::uint64_t& pos, std::uint64_t count,
    FastVectorKind kind) {
  struct Messages {
    const char* length;
    const char* offset;
    const char* truncated;
  };
  static constexpr Messages kMessages[] = {
      {"overflowing fast DWA state vector length", "overflowing fast DWA state vector offset",
       "truncated fast DWA state vector"},
      {"overflowing fast DWA i32 vector length", "overflowing fast DWA i32 vector offset",
       "truncated fast DWA i32 vector"},
      {"overflowing fast DWA vector length", "overflowing fast DWA vector offset",
       "truncated fast DWA u32 vector"},
      {"overflowing fast DWA Weight vector length", "overflowing fast DWA Weight vector offset",
       "truncated fast DWA Weight vector"},
      {"overflowing fast DWA pair vector length", "overflowing fast DWA pair vector offset",
       "truncated fast DWA pair vector"},
      {"overflowing fast DWA row vector length", "overflowing fast DWA row vector offset",
       "truncated fast DWA row vector"},
  };
  const Messages& m = kMessages[static_cast<std::size_t>(kind)];
  std::uint64_t len = 0;
  if (__builtin_mul_overflow(count, fast_vector_element_size(kind), &len)) {
    return base::SerializationError(m.length);
  }
  std::uint64_t end = 0;
  if (__builtin_add_overflow(pos, len, &end)) return base::SerializationError(m.offset);
  if (end > section.size()) return base::SerializationError(m.truncated);
  std::span<const std::uint8_t> out = section.subspan(static_cast<std::size_t>(pos),
                                                      static_cast<std::size_t>(len));
  pos = end;
  return out;
}

}  // namespace detail

base::Result<std::span<const std::uint8_t>> read_fast_fixed(std::span<const std::uint8_t> section,
                                                            std::uint64_t& pos, std::uint64_t len) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(pos, len, &end)) {
    return base::SerializationError("overflowing fast DWA fixed-section offset");
  }
  if (end > section.size()) return base::SerializationError("truncated fast DWA fixed section");
  std::span<const std::uint8_t> out =
      section.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(len));
  pos = end;
  return out;
}

base::Result<std::uint32_t> read_fast_u32(std::span<const std::uint8_t> section, std::uint64_t& pos) {
  if (pos >= std::numeric_limits<std::uint64_t>::max() - 3) {
    return base::SerializationError("overflowing fast DWA offset");
  }
  if (pos + 4 > section.size()) return base::SerializationError("truncated fast DWA u32");
  std::uint32_t v = 0;
  std::memcpy(&v, section.data() + pos, 4);
  pos += 4;
  return v;
}

}  // namespace quorvel::weighted_automata
