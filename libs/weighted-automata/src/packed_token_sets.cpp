// Token-set views, the chunk builder and the range-stream encoders of the
// packed runtime DWA.
#include "quorvel/weighted_automata/packed_token_sets.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/varint.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"

namespace quorvel::weighted_automata {

using weight::TokenRange;

namespace {
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
}  // namespace

std::uint32_t token_set_word_spans(std::span<const TokenRange> ranges) {
  std::uint64_t total = 0;
  for (const TokenRange& r : ranges) {
    total += range_word_spans(r.first, r.last);
    // Saturate early: u64 cannot overflow from u32 terms before this trips.
    if (total >= kU32Max) return static_cast<std::uint32_t>(kU32Max);
  }
  return static_cast<std::uint32_t>(total);
}

// Lives with the token-set tables rather than the lookups: it is a walk over
// token_set views for the section writers, not a hot-path lookup.
TokenSetWordSpans PackedRuntimeDwa::token_set_word_spans(std::uint32_t first,
                                                         std::uint32_t end) const {
  TokenSetWordSpans out;
  if (first >= end) return out;
  // Ids past the table have no view: never reserve for more than it holds.
  out.word_spans.reserve(std::min<std::size_t>(end - first, token_set_count()));
  for (std::uint32_t id = first; id < end; ++id) {
    const std::optional<TokenSetView> view = token_set(id);
    if (!view.has_value()) {
      out.failed = true;
      break;
    }
    out.word_spans.push_back(view->word_spans());
  }
  return out;
}

// ---- TokenSetView ---------------------------------------------------------------

TokenSetView TokenSetView::with_header(TokenSetViewKind kind, std::uint32_t id,
                                       std::uint32_t word_spans) {
  TokenSetView v;
  v.kind_ = kind;
  v.id_ = id;
  v.word_spans_ = word_spans;
  return v;
}

TokenSetView TokenSetView::of_u32_pairs(std::uint32_t id, std::uint32_t word_spans,
                                        std::span<const TokenRange> pairs) {
  TokenSetView v = with_header(TokenSetViewKind::kU32Pairs, id, word_spans);
  v.data_ = pairs.data();
  v.data_len_ = pairs.size();
  v.range_count_ = static_cast<std::uint32_t>(pairs.size());
  return v;
}

TokenSetView TokenSetView::of_u16_pairs(std::uint32_t id, std::uint32_t word_spans,
                                        std::span<const PackedRange16> pairs) {
  TokenSetView v = with_header(TokenSetViewKind::kU16Pairs, id, word_spans);
  v.data_ = pairs.data();
  v.data_len_ = pairs.size();
  v.range_count_ = static_cast<std::uint32_t>(pairs.size());
  return v;
}

TokenSetView TokenSetView::of_u16_pair_bytes(std::uint32_t id, std::uint32_t word_spans,
                                             std::span<const std::uint8_t> bytes) {
  TokenSetView v = with_header(TokenSetViewKind::kU16PairBytes, id, word_spans);
  v.data_ = bytes.data();
  v.data_len_ = bytes.size();
  v.range_count_ = static_cast<std::uint32_t>(bytes.size() / 4);
  return v;
}

TokenSetView TokenSetView::of_compact_codes(std::uint32_t id, std::uint32_t word_spans,
                                            std::span<const std::uint16_t> codes,
                                            std::span<const std::uint16_t> overflows) {
  TokenSetView v = with_header(TokenSetViewKind::kCompactCodes, id, word_spans);
  v.data_ = codes.data();
  v.data_len_ = codes.size();
  v.overflow_ = overflows.data();
  v.overflow_len_ = overflows.size();
  v.range_count_ = static_cast<std::uint32_t>(codes.size());
  return v;
}

TokenSetView TokenSetView::of_compact_code_bytes(std::uint32_t id, std::uint32_t word_spans,
                                                 std::span<const std::uint8_t> codes,
                                                 std::span<const std::uint8_t> overflows) {
  TokenSetView v = with_header(TokenSetViewKind::kCompactCodeBytes, id, word_spans);
  v.data_ = codes.data();
  v.data_len_ = codes.size();
  v.overflow_ = overflows.data();
  v.overflow_len_ = overflows.size();
  v.range_count_ = static_cast<std::uint32_t>(codes.size() / 2);
  return v;
}

TokenSetView TokenSetView::of_range_stream(std::uint32_t id, std::uint32_t word_spans,
                                           std::uint32_t range_count,
                                           std::span<const std::uint8_t> stream) {
  TokenSetView v = with_header(TokenSetViewKind::kRangeStream, id, word_spans);
  v.data_ = stream.data();
  v.data_len_ = stream.size();
  v.range_count_ = range_count;
  return v;
}

TokenSetView TokenSetView::of_token_set(std::uint32_t id, std::uint32_t word_spans,
                                        const weight::TokenSet& set) {
  TokenSetView v = with_header(TokenSetViewKind::kTokenSet, id, word_spans);
  v.data_ = &set;
  v.range_count_ = static_cast<std::uint32_t>(set.num_ranges());
  return v;
}

bool TokenSetView::contains(std::uint32_t token) const {
  switch (kind_) {
    case TokenSetViewKind::kU32Pairs: {
      const auto pairs = u32_pairs();
      const auto it = std::upper_bound(pairs.begin(), pairs.end(), token,
                                       [](std::uint32_t t, const TokenRange& r) { return t < r.first; });
      return it != pairs.begin() && std::prev(it)->last >= token;
    }
    case TokenSetViewKind::kU16Pairs: {
      const auto pairs = u16_pairs();
      const auto it = std::upper_bound(pairs.begin(), pairs.end(), token,
                                       [](std::uint32_t t, const PackedRange16& r) { return t < r.lo; });
      return it != pairs.begin() && std::prev(it)->hi >= token;
    }
    case TokenSetViewKind::kTokenSet:
      return token_set().contains(token);
    default: {
      bool found = false;
      for_each_range([&](std::uint32_t lo, std::uint32_t hi) {
        if (lo <= token && token <= hi) found = true;
      });
      return found;
    }
  }
}

std::optional<std::vector<TokenRange>> TokenSetView::to_ranges() const {
  std::vector<TokenRange> out;
  out.reserve(range_count_);
  if (!for_each_range([&](std::uint32_t lo, std::uint32_t hi) { out.push_back({lo, hi}); })) {
    return std::nullopt;
  }
  return out;
}

std::string TokenSetView::debug_string() const {
  std::ostringstream out;
  out << "ts" << id_ << " ws" << word_spans_ << " [";
  bool first = true;
  const bool ok = for_each_range([&](std::uint32_t lo, std::uint32_t hi) {
    out << (first ? "" : " ") << lo << "-" << hi;
    first = false;
  });
  if (!ok) out << (first ? "?" : " ?");
  out << "]";
  return out.str();
}

// ---- Chunks -------------------------------------------------------------------------

base::Result<PackedRuntimeTokenSetChunk> build_token_set_chunk(
    std::span<const weight::TokenSet> token_sets) {
  PackedRuntimeTokenSetChunk chunk;
  std::size_t total = 0;
  for (const weight::TokenSet& set : token_sets) total += set.num_ranges();
  chunk.ranges.reserve(total);
  chunk.spans.reserve(token_sets.size());
  for (const weight::TokenSet& set : token_sets) {
    if (chunk.ranges.size() > kU32Max) {
      return base::SerializationError("packed runtime token-set chunk exceeds u32 offsets");
    }
    const std::size_t start = chunk.ranges.size();
    const std::span<const TokenRange> ranges = set.ranges();
    if (ranges.size() > kU32Max) {
      return base::SerializationError("packed runtime token set exceeds u32 ranges");
    }
    chunk.ranges.insert(chunk.ranges.end(), ranges.begin(), ranges.end());
    chunk.spans.push_back(PackedRuntimeTokenSetSpan{static_cast<std::uint32_t>(start),
                                                    static_cast<std::uint32_t>(ranges.size()),
                                                    token_set_word_spans(ranges)});
  }
  chunk.ranges.shrink_to_fit();
  chunk.spans.shrink_to_fit();
  return chunk;
}

std::optional<base::Result<PackedRuntimeTokenSetChunk>> TokenSetChunkIter::next() {
  if (next_ >= token_sets_.size()) return std::nullopt;
  const std::size_t n = std::min<std::size_t>(kTokenSetsPerChunk, token_sets_.size() - next_);
  const auto slice = token_sets_.subspan(next_, n);
  next_ += n;
  return build_token_set_chunk(slice);
}

// ---- Range streams ---------------------------------------------------------------------

namespace {

// Appends the stream of one set from a view: count, then gap and width per
// range. Fatal when the view's stored form does not decode (stored streams
// are validated when their section is read).
void append_view_stream(std::vector<std::uint8_t>& out, const TokenSetView& view) {
  base::append_varint(out, view.range_count());
  std::uint64_t previous_end = 0;
  const bool ok = view.for_each_range([&](std::uint32_t lo, std::uint32_t hi) {
    base::append_varint(out, lo - previous_end);
    base::append_varint(out, hi - lo);
    previous_end = std::uint64_t{hi} + 1;
  });
  if (!ok) [[unlikely]] base::fatal("packed runtime token-set stream decodes");
}

}  // namespace

void append_token_set_range_stream(std::vector<std::uint8_t>& out,
                                   std::span<const TokenRange> ranges) {
  base::append_varint(out, ranges.size());
  std::uint64_t previous_end = 0;
  for (const TokenRange& r : ranges) {
    base::append_varint(out, r.first - previous_end);
    base::append_varint(out, r.last - r.first);
    previous_end = std::uint64_t{r.last} + 1;
  }
}

std::vector<std::uint8_t> encode_token_set_range_stream(const PackedRuntimeDwa& dwa,
                                                        std::uint32_t first, std::uint32_t end) {
  if (first > end) [[unlikely]] base::fatal("packed runtime token-set block is ordered");
  std::vector<std::uint8_t> out;
  base::append_varint(out, end - first);
  for (std::uint32_t id = first; id < end; ++id) {
    const std::optional<TokenSetView> view = dwa.token_set(id);
    if (!view.has_value()) [[unlikely]] base::fatal("packed runtime token-set id is valid");
    append_view_stream(out, *view);
  }
  out.shrink_to_fit();
  return out;
}

std::vector<std::vector<std::uint8_t>> encode_token_set_range_stream_blocks(
    const PackedRuntimeDwa& dwa) {
  const std::size_t count = dwa.token_set_count();
  std::vector<std::vector<std::uint8_t>> blocks;
  blocks.reserve((count + kTokenSetsPerChunk - 1) / kTokenSetsPerChunk);
  for (std::size_t first = 0; first < count; first += kTokenSetsPerChunk) {
    const std::size_t end = std::min<std::size_t>(count, first + kTokenSetsPerChunk);
    blocks.push_back(encode_token_set_range_stream(dwa, static_cast<std::uint32_t>(first),
                                                   static_cast<std::uint32_t>(end)));
  }
  return blocks;
}

std::vector<std::uint32_t> token_chunk_range_counts(const PackedRuntimeDwa& dwa,
                                                    std::uint32_t token_set_count,
                                                    std::uint32_t first_chunk,
                                                    std::uint32_t end_chunk) {
  std::vector<std::uint32_t> out;
  if (end_chunk > first_chunk) out.reserve(end_chunk - first_chunk);
  for (std::uint64_t c = first_chunk; c < end_chunk; ++c) {
    const std::uint64_t first = c * kTokenSetsPerChunk;
    const std::uint64_t end = std::min<std::uint64_t>((c + 1) * kTokenSetsPerChunk, token_set_count);
    std::uint64_t total = 0;
    for (std::uint64_t id = first; id < end; ++id) {
      const std::optional<TokenSetView> view = dwa.token_set(static_cast<std::uint32_t>(id));
      if (!view.has_value()) [[unlikely]] base::fatal("packed runtime token-set id is valid");
      total += view->range_count();
    }
    if (total > kU32Max) [[unlikely]] base::fatal("packed runtime token chunk range count fits u32");
    out.push_back(static_cast<std::uint32_t>(total));
  }
  return out;
}

void write_token_chunk_record(std::span<std::uint8_t> destination, std::uint32_t chunk_index,
                              std::span<const std::uint8_t> payload, std::uint32_t set_count,
                              std::span<const std::uint32_t> range_counts) {
  if (destination.size() != payload.size() + 12 || payload.size() > kU32Max) [[unlikely]] {
    base::fatal("token chunk record has the size of its payload");
  }
  if (chunk_index >= range_counts.size()) [[unlikely]] {
    base::fatal("token chunk record names a chunk without a range count");
  }
  const std::uint32_t header[3] = {static_cast<std::uint32_t>(payload.size()), set_count,
                                   range_counts[chunk_index]};
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t v = header[i];
    destination[4 * i + 0] = static_cast<std::uint8_t>(v);
    destination[4 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    destination[4 * i + 2] = static_cast<std::uint8_t>(v >> 16);
    destination[4 * i + 3] = static_cast<std::uint8_t>(v >> 24);
  }
  if (!payload.empty()) std::memcpy(destination.data() + 12, payload.data(), payload.size());
}

TokenSetRangeChecksum token_set_range_checksum(const weight::TokenSet& set) {
  TokenSetRangeChecksum out;
  for (const TokenRange& r : set.ranges()) {
    ++out.ranges;
    out.checksum += (std::uint64_t{r.last} << 17) + r.first;
  }
  return out;
}

}  // namespace quorvel::weighted_automata
