// Packed runtime weight pool: load-time validation and the lookups.
//
// Loading is two passes over the bytes. The framing pass records where each
// body lies and reads each weight body's tag and entry count; the content
// pass walks every token-set body and every weight body in full with the
// pool loader's body walkers, which check the varints, the gap/span
// arithmetic, the token-set indexes and the body ends. Validating the whole
// pool up front costs about what decoding it would, once per load, and buys
// lookups that can trust the bytes: a lookup that hit a malformed entry could
// only answer "no tokens", which for a corrupt saved constraint would be a
// silently wrong mask.
//
// The lookups still read through bounds-checked varint readers, so a broken
// validation would show as a fatal error, never as a read outside the pool.
#include "quorvel/weight/packed_weight_pool.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/weight_pool.hpp"

namespace quorvel::weight {
namespace {

constexpr std::string_view kRequiresWpl3 = "packed runtime Weight pool requires WPL3";
constexpr std::string_view kOffsetExceedsU32 = "packed Weight-pool offset exceeds u32";
constexpr std::uint64_t kU32Domain = std::uint64_t{1} << 32;

struct Framing {
  std::vector<PackedTokenSetSpan> token_spans;
  std::vector<PackedRuntimeWeightSpan> weight_spans;
};

std::size_t reserve_bound(std::uint64_t count, std::size_t remaining) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining));
}

// Both passes over a WPL3 pool; the spans of a pool that is valid
// throughout, or the first fault.
PoolResult<Framing> validate_wpl3(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < kWeightPoolTagSize || std::memcmp(bytes.data(), kWpl3Tag.data(), kWeightPoolTagSize) != 0) {
    return std::unexpected(kRequiresWpl3);
  }
  Framing framing;
  std::size_t cursor = kWeightPoolTagSize;

  // Framing pass: token-set bodies.
  const std::uint32_t num_token_sets = QUORVEL_TRY(read_weight_pool_varint_u32(bytes, cursor));
  framing.token_spans.reserve(reserve_bound(num_token_sets, n - cursor));
  for (std::uint32_t k = 0; k < num_token_sets; ++k) {
    const std::uint32_t length = QUORVEL_TRY(read_weight_pool_varint_u32(bytes, cursor));
    std::size_t end = 0;
    if (__builtin_add_overflow(cursor, std::size_t{length}, &end)) {
      return std::unexpected("overflowing packed Weight-pool token-set length");
    }
    if (end > n) return std::unexpected("truncated packed Weight-pool token set");
    if (cursor >= kU32Domain) return std::unexpected(kOffsetExceedsU32);
    framing.token_spans.push_back({static_cast<std::uint32_t>(cursor), length});
    cursor = end;
  }

  // Framing pass: weight bodies, with their tag and entry count.
  const std::uint32_t num_weights = QUORVEL_TRY(read_weight_pool_varint_u32(bytes, cursor));
  framing.weight_spans.reserve(reserve_bound(num_weights, n - cursor));
  for (std::uint32_t i = 0; i < num_weights; ++i) {
    const std::uint32_t length = QUORVEL_TRY(read_weight_pool_varint_u32(bytes, cursor));
    const std::size_t p = cursor;
    std::size_t end = 0;
    if (__builtin_add_overflow(p, std::size_t{length}, &end)) {
      return std::unexpected("overflowing packed Weight-pool weight length");
    }
    if (end > n) return std::unexpected("truncated packed Weight-pool weight");
    if (length == 0) return std::unexpected(pool_fault::kTruncatedTag);
    const std::uint8_t tag = bytes[p];
    std::uint32_t entry_count = 0;
    if (tag == kPoolWeightEntriesTag) {
      std::size_t body_cursor = 1;
      entry_count = QUORVEL_TRY(read_weight_pool_varint_u32(bytes.subspan(p, length), body_cursor));
    } else if (tag == kPoolWeightFullTag) {
      if (length != 1) return std::unexpected(pool_fault::kTrailingFull);
    } else {
      return std::unexpected(pool_fault::kInvalidTag);
    }
    if (p >= kU32Domain) return std::unexpected(kOffsetExceedsU32);
    framing.weight_spans.push_back(
        {static_cast<std::uint32_t>(p), length, entry_count, tag == kPoolWeightFullTag});
    cursor = end;
  }
  if (cursor != n) return std::unexpected(pool_fault::kTrailingPool);

  // Content pass: every body in full.
  for (const PackedTokenSetSpan& s : framing.token_spans) {
    QUORVEL_TRY_VOID(walk_pool_token_set(bytes.subspan(s.start, s.length), [](TokenRange) {}));
  }
  for (const PackedRuntimeWeightSpan& s : framing.weight_spans) {
    QUORVEL_TRY_VOID(walk_pool_weight(bytes.subspan(s.body_start, s.body_len), num_token_sets,
                                      [](TokenRange, std::uint32_t) {}));
  }
  return framing;
}

// Reads from a body that passed validation; a fault here means validation
// and lookup disagree about the format.
template <typename T>
T trusted(PoolResult<T> value) {
  if (!value.has_value()) [[unlikely]] {
    base::fatal("packed runtime Weight pool body failed after load-time validation");
  }
  return *value;
}

}  // namespace

base::Result<std::shared_ptr<const PackedRuntimeWeightPool>> PackedRuntimeWeightPool::from_wpl3(
    std::span<const std::uint8_t> bytes) {
  PoolResult<Framing> framing = validate_wpl3(bytes);
  if (!framing.has_value()) return base::SerializationError(std::string(framing.error()));
  std::shared_ptr<PackedRuntimeWeightPool> pool(new PackedRuntimeWeightPool());
  pool->wire_.assign(bytes.begin(), bytes.end());
  pool->token_spans_ = std::move(framing->token_spans);
  pool->weight_spans_ = std::move(framing->weight_spans);
  pool->token_spans_.shrink_to_fit();
  pool->weight_spans_.shrink_to_fit();
  return std::shared_ptr<const PackedRuntimeWeightPool>(std::move(pool));
}

base::Result<std::uint32_t> weight_pool_weight_count(std::span<const std::uint8_t> bytes) {
  PoolResult<Framing> framing = validate_wpl3(bytes);
  if (!framing.has_value()) return base::SerializationError(std::string(framing.error()));
  return static_cast<std::uint32_t>(framing->weight_spans.size());
}

const PackedRuntimeWeightSpan& PackedRuntimeWeightPool::weight_span(std::uint32_t i) const {
  if (i >= weight_spans_.size()) [[unlikely]] {
    base::fatal("packed runtime Weight pool index out of bounds");
  }
  return weight_spans_[i];
}

std::span<const std::uint8_t> PackedRuntimeWeightPool::token_set_body(std::uint32_t k) const {
  if (k >= token_spans_.size()) [[unlikely]] {
    base::fatal("packed runtime Weight pool token-set index out of bounds");
  }
  const PackedTokenSetSpan& s = token_spans_[k];
  return std::span<const std::uint8_t>(wire_).subspan(s.start, s.length);
}

std::optional<PackedTokenSetRef> PackedRuntimeWeightPool::token_ranges_for_tsid(
    std::uint32_t i, std::uint32_t tsid) const {
  const PackedRuntimeWeightSpan& s = weight_span(i);
  if (s.full || s.entry_count == 0) return std::nullopt;
  const std::span<const std::uint8_t> body =
      std::span<const std::uint8_t>(wire_).subspan(s.body_start, s.body_len);
  std::size_t cursor = 1;
  const std::uint32_t num_entries = trusted(read_weight_pool_varint_u32(body, cursor));
  std::uint64_t next = 0;
  for (std::uint32_t e = 0; e < num_entries; ++e) {
    const TokenRange tsids = trusted(read_weight_pool_range(body, cursor, next, kWeightRangeFaults));
    const std::uint32_t k = trusted(read_weight_pool_varint_u32(body, cursor));
    // Entries ascend: once one starts above t, none covers it.
    if (tsid < tsids.first) return std::nullopt;
    if (tsid <= tsids.last) return PackedTokenSetRef{token_set_body(k), k};
  }
  return std::nullopt;
}

std::vector<PackedWeightEntry> PackedRuntimeWeightPool::decode_entries(std::uint32_t i) const {
  const PackedRuntimeWeightSpan& s = weight_span(i);
  std::vector<PackedWeightEntry> entries;
  if (s.full || s.entry_count == 0) return entries;
  const std::span<const std::uint8_t> body =
      std::span<const std::uint8_t>(wire_).subspan(s.body_start, s.body_len);
  std::size_t cursor = 1;
  const std::uint32_t num_entries = trusted(read_weight_pool_varint_u32(body, cursor));
  entries.reserve(num_entries);
  std::uint64_t next = 0;
  for (std::uint32_t e = 0; e < num_entries; ++e) {
    const TokenRange tsids = trusted(read_weight_pool_range(body, cursor, next, kWeightRangeFaults));
    const std::uint32_t k = trusted(read_weight_pool_varint_u32(body, cursor));
    entries.push_back({tsids.first, tsids.last, token_set_body(k), k});
  }
  return entries;
}

RangeSet PackedRuntimeWeightPool::token_set_ranges(std::uint32_t k) const {
  RangeSet ranges;
  trusted(walk_pool_token_set(token_set_body(k),
                              [&](TokenRange r) { ranges.push_back(r.first, r.last); }));
  return ranges;
}

std::string PackedRuntimeWeightPool::debug_string() const {
  std::string out;
  for (std::uint32_t i = 0; i < weight_count(); ++i) {
    out += std::to_string(i) + ": ";
    const PackedRuntimeWeightSpan& s = weight_spans_[i];
    if (s.full) {
      out += "FULL";
    } else if (s.entry_count == 0) {
      out += "EMPTY";
    } else {
      out += '[';
      bool first = true;
      for (const PackedWeightEntry& e : decode_entries(i)) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(e.first_tsid);
        if (e.last_tsid != e.first_tsid) out += '-' + std::to_string(e.last_tsid);
        out += " -> #" + std::to_string(e.token_set_index);
      }
      out += ']';
    }
    out += '\n';
  }
  return out;
}

}  // namespace quorvel::weight
