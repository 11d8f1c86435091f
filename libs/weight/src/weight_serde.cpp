// Weight record hooks and the per-thread pooled context.
//
// The self-contained form is written straight from the weight's records:
// token ranges are stored as (u32 first, u32 last) pairs in memory, which is
// also their encoding on a little-endian host, so each entry's ranges go out
// as one block and no WeightSerde is built. Reading takes each entry's
// ranges as one block too; ranges that are already normalized (the writer's
// output) are interned without building a RangeSet, anything else is
// normalized first.
//
// The context is one thread_local record reached through a function-local
// static, so a thread that never saves or loads pays nothing and the record
// dies with its thread.
#include "quorvel/weight/weight_serde.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/token_set.hpp"

namespace quorvel::weight {
namespace {

// Token ranges are copied between memory and the saved (u32, u32) pairs as
// bytes.
static_assert(sizeof(TokenRange) == 8 && offsetof(TokenRange, first) == 0 &&
              offsetof(TokenRange, last) == 4);
static_assert(std::is_trivially_copyable_v<TokenRange>);

constexpr char kMissingWeight[] = "Weight missing from active pooled serialization context";
constexpr char kInvalidPooledIndex[] = "invalid pooled Weight index";
constexpr char kInvalidDeferredIndex[] = "invalid deferred pooled Weight index";

struct IndexMapEncode {
  // Weight identity -> pool index. Lookup only: its order never escapes.
  base::FxHashMap<std::uintptr_t, std::uint32_t> index_of;
};

struct VisitationEncode {
  std::vector<std::uint32_t> indexes;
  std::uint64_t cursor = 0;  // indexes handed out so far
};

struct ThreadContext {
  std::variant<std::monostate, IndexMapEncode, VisitationEncode> encode;
  std::optional<std::vector<Weight>> decode_pool;
  bool deferred = false;
  std::uint64_t deferred_pool_size = 0;
  std::vector<std::uint32_t> deferred_indexes;
};

ThreadContext& context() {
  thread_local ThreadContext ctx;
  return ctx;
}

// Ascending, disjoint, non-touching, each first <= last: the RangeSet
// invariant, which the writer's output always meets.
bool is_normalized(std::span<const TokenRange> ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    if (i > 0 && static_cast<std::uint64_t>(ranges[i - 1].last) + 1 >= ranges[i].first) {
      return false;
    }
  }
  return true;
}

TokenSet intern_tokens(std::span<const TokenRange> ranges) {
  if (is_normalized(ranges)) return TokenSet::intern_ranges(ranges);
  return TokenSet::intern(RangeSet::from_ranges(ranges));
}

// Adds one self-contained entry to `map`: empty token sets and inverted
// TSID ranges stand for no pair and are dropped; an entry that overlaps an
// earlier one replaces the overlapped part (the writer never produces
// overlaps, so the later entry winning is a choice, not a format rule).
void add_entry(WeightMap& map, std::uint32_t first, std::uint32_t last,
               std::span<const TokenRange> ranges) {
  if (first > last) return;
  TokenSet tokens = intern_tokens(ranges);
  if (tokens.is_empty()) return;
  if (map.is_empty() || first > map.entries().back().last_tsid) {
    map.push_back(first, last, std::move(tokens));
  } else {
    map.insert(first, last, std::move(tokens));
  }
}

template <typename Sink>
void write_self_contained(Sink& sink, const Weight& weight) {
  if (weight.is_full()) {
    sink.put_bool(true);
    sink.put_count(0);
    return;
  }
  sink.put_bool(false);
  sink.put_count(weight.num_entries());
  for (const WeightEntry& e : weight.entries()) {
    sink.put_u32(e.first_tsid);
    sink.put_u32(e.last_tsid);
    const std::span<const TokenRange> ranges = e.tokens.ranges();
    sink.put_count(ranges.size());
    sink.put_bytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(ranges.data()), ranges.size_bytes()));
  }
}

base::Result<Weight> read_self_contained(base::RecordReader& reader) {
  const bool all = QUORVEL_TRY(reader.read_bool());
  const std::uint64_t num_entries = QUORVEL_TRY(reader.read_count());
  WeightMap map;
  std::vector<TokenRange> scratch;
  // Every entry is read and checked, even under `all`, so a corrupt entry
  // list fails the same way whatever the flag says.
  for (std::uint64_t i = 0; i < num_entries; ++i) {
    const std::uint32_t first = QUORVEL_TRY(reader.read_u32());
    const std::uint32_t last = QUORVEL_TRY(reader.read_u32());
    const std::uint64_t num_ranges = QUORVEL_TRY(reader.read_count());
    const std::span<const std::uint8_t> bytes =
        QUORVEL_TRY(reader.take_elements(num_ranges, sizeof(TokenRange)));
    if (all) continue;
    scratch.resize(static_cast<std::size_t>(num_ranges));
    if (!bytes.empty()) std::memcpy(scratch.data(), bytes.data(), bytes.size());
    add_entry(map, first, last, scratch);
  }
  if (all) return Weight::full();
  return Weight::intern(std::move(map));
}

template <typename Sink>
base::Result<void> write_weight(Sink& sink, const Weight& weight, bool advance_visitation) {
  ThreadContext& ctx = context();
  if (std::holds_alternative<std::monostate>(ctx.encode)) {
    write_self_contained(sink, weight);
    return {};
  }
  std::optional<std::uint32_t> index;
  if (const auto* map = std::get_if<IndexMapEncode>(&ctx.encode)) {
    const auto it = map->index_of.find(weight.identity());
    if (it != map->index_of.end()) index = it->second;
  } else if (advance_visitation) {
    index = PooledWeightContext::encode_index(weight);
  } else {
    // Sizing: every pooled weight is 4 bytes; only the write consumes the
    // sequence.
    index = 0;
  }
  if (!index.has_value()) return base::SerializationError(kMissingWeight);
  sink.put_u32(*index);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Conversions.

WeightSerde to_serde(const Weight& weight) {
  WeightSerde serde;
  if (weight.is_full()) {
    serde.all = true;
    return serde;
  }
  serde.entries.reserve(weight.num_entries());
  for (const WeightEntry& e : weight.entries()) {
    WeightSerdeEntry& out = serde.entries.emplace_back();
    out.tsid = {e.first_tsid, e.last_tsid};
    out.tokens.reserve(e.tokens.num_ranges());
    for (const TokenRange& r : e.tokens.ranges()) out.tokens.emplace_back(r.first, r.last);
  }
  return serde;
}

Weight from_serde(std::span<const WeightSerdeEntry> entries) {
  WeightMap map;
  std::vector<TokenRange> scratch;
  for (const WeightSerdeEntry& e : entries) {
    scratch.clear();
    for (const auto& [first, last] : e.tokens) scratch.push_back(TokenRange{first, last});
    add_entry(map, e.tsid.first, e.tsid.second, scratch);
  }
  return Weight::intern(std::move(map));
}

// ---------------------------------------------------------------------------
// Context.

void PooledWeightContext::enter_encode(std::span<const Weight> weights) {
  ThreadContext& ctx = context();
  if (!std::holds_alternative<std::monostate>(ctx.encode)) {
    base::fatal("pooled Weight encode context must not nest");
  }
  IndexMapEncode encode;
  encode.index_of.reserve(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // A weight listed twice ends with its last position.
    encode.index_of.insert_or_assign(weights[i].identity(), static_cast<std::uint32_t>(i));
  }
  ctx.encode = std::move(encode);
}

void PooledWeightContext::enter_encode_visitation(std::vector<std::uint32_t> indexes) {
  ThreadContext& ctx = context();
  if (!std::holds_alternative<std::monostate>(ctx.encode)) {
    base::fatal("pooled Weight encode context must not nest");
  }
  ctx.encode = VisitationEncode{std::move(indexes), 0};
}

void PooledWeightContext::leave_encode() {
  ThreadContext& ctx = context();
  if (const auto* visitation = std::get_if<VisitationEncode>(&ctx.encode)) {
    const std::uint64_t handed_out = visitation->cursor;
    const std::uint64_t expected = visitation->indexes.size();
    // The context ends either way, so a caught failure leaves the thread
    // writing self-contained weights again.
    ctx.encode = std::monostate{};
    if (handed_out != expected) {
      base::fatal("packed Weight encode visitation count mismatch: handed out " +
                  std::to_string(handed_out) + ", sequence length " + std::to_string(expected));
    }
    return;
  }
  ctx.encode = std::monostate{};
}

void PooledWeightContext::enter_decode(std::vector<Weight> weights) {
  ThreadContext& ctx = context();
  if (ctx.decode_pool.has_value()) base::fatal("pooled Weight decode context must not nest");
  ctx.decode_pool = std::move(weights);
}

void PooledWeightContext::enter_deferred_decode(std::uint64_t pool_size) {
  ThreadContext& ctx = context();
  if (ctx.deferred) base::fatal("deferred pooled Weight decode context must not nest");
  ctx.deferred = true;
  ctx.deferred_pool_size = pool_size;
  ctx.deferred_indexes.clear();
}

std::vector<std::uint32_t> PooledWeightContext::take_deferred_indexes() {
  return std::exchange(context().deferred_indexes, {});
}

void PooledWeightContext::leave_decode() {
  ThreadContext& ctx = context();
  ctx.decode_pool.reset();
  ctx.deferred = false;
}

bool PooledWeightContext::is_encoding() {
  return !std::holds_alternative<std::monostate>(context().encode);
}

bool PooledWeightContext::is_decoding() {
  const ThreadContext& ctx = context();
  return ctx.decode_pool.has_value() || ctx.deferred;
}

bool PooledWeightContext::is_deferred() { return context().deferred; }

std::optional<std::uint32_t> PooledWeightContext::encode_index(const Weight& weight) {
  ThreadContext& ctx = context();
  if (const auto* map = std::get_if<IndexMapEncode>(&ctx.encode)) {
    const auto it = map->index_of.find(weight.identity());
    if (it == map->index_of.end()) return std::nullopt;
    return it->second;
  }
  if (auto* visitation = std::get_if<VisitationEncode>(&ctx.encode)) {
    if (visitation->cursor >= visitation->indexes.size()) return std::nullopt;
    return visitation->indexes[static_cast<std::size_t>(visitation->cursor++)];
  }
  return std::nullopt;
}

std::optional<Weight> PooledWeightContext::decode_index(std::uint32_t index) {
  const ThreadContext& ctx = context();
  if (!ctx.decode_pool.has_value() || index >= ctx.decode_pool->size()) return std::nullopt;
  return (*ctx.decode_pool)[index];
}

std::optional<Weight> PooledWeightContext::decode_deferred_index(std::uint32_t index) {
  ThreadContext& ctx = context();
  if (!ctx.deferred || index >= ctx.deferred_pool_size) return std::nullopt;
  ctx.deferred_indexes.push_back(index);
  return Weight::empty();
}

// ---------------------------------------------------------------------------
// Record hooks.

base::Result<void> write_record(base::RecordWriter& writer, const Weight& weight) {
  return write_weight(writer, weight, /*advance_visitation=*/true);
}

base::Result<void> write_record(base::RecordSizer& sizer, const Weight& weight) {
  return write_weight(sizer, weight, /*advance_visitation=*/false);
}

base::Result<Weight> read_record(base::RecordReader& reader, base::RecordTag<Weight>) {
  if (!PooledWeightContext::is_decoding()) return read_self_contained(reader);
  const std::uint32_t index = QUORVEL_TRY(reader.read_u32());
  if (PooledWeightContext::is_deferred()) {
    std::optional<Weight> placeholder = PooledWeightContext::decode_deferred_index(index);
    if (!placeholder.has_value()) return base::SerializationError(kInvalidDeferredIndex);
    return std::move(*placeholder);
  }
  std::optional<Weight> weight = PooledWeightContext::decode_index(index);
  if (!weight.has_value()) return base::SerializationError(kInvalidPooledIndex);
  return std::move(*weight);
}

}  // namespace quorvel::weight
