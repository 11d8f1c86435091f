// Tests of the packed runtime weight pool: its spans, the TSID lookup and
// entry decoding on small pools, load-time refusal of every corrupt body
// (including those a lazy check would only meet at lookup), and lookups
// against the weights decoded by pooled_weight_load on random pools.
#include "quorvel/weight/packed_weight_pool.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/testing/weight_literals.hpp"
#include "quorvel/weight/weight_pool.hpp"

namespace quorvel::weight {
namespace {

using ::quorvel::test_support::pool_bytes;
using ::quorvel::test_support::ts;
using ::quorvel::test_support::weight_of;

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::shared_ptr<const PackedRuntimeWeightPool> load(const Bytes& bytes) {
  auto pool = PackedRuntimeWeightPool::from_wpl3(bytes);
  EXPECT_TRUE(pool.has_value()) << pool.error().message();
  return pool.has_value() ? *pool : nullptr;
}

std::string load_error(const Bytes& bytes) {
  const auto pool = PackedRuntimeWeightPool::from_wpl3(bytes);
  if (pool.has_value()) return "<loaded>";
  EXPECT_EQ(pool.error().kind(), base::ErrorKind::kSerialization);
  return pool.error().message();
}

// The example pool: one weight [5 -> {7-8}].
const Bytes kPointPool =
    pool_bytes("WPL3", {0x01, 0x03, 0x01, 0x07, 0x01, 0x01, 0x05, 0x00, 0x01, 0x05, 0x00, 0x00});

// ---------------------------------------------------------------------------
// Spans and lookups on small pools.

TEST(PackedWeightPool, PointWeightLookup) {
  const auto pool = load(kPointPool);
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(pool->weight_count(), 1u);
  ASSERT_EQ(pool->token_set_count(), 1u);
  EXPECT_EQ(pool->token_spans()[0], (PackedTokenSetSpan{6, 3}));
  EXPECT_EQ(pool->weight_span(0), (PackedRuntimeWeightSpan{11, 5, 1, false}));

  const auto hit = pool->token_ranges_for_tsid(0, 5);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(Bytes(hit->body.begin(), hit->body.end()), (Bytes{0x01, 0x07, 0x01}));
  EXPECT_EQ(hit->index, 0u);
  EXPECT_EQ(pool->token_set_ranges(0).debug_string(), "{7-8}");
  EXPECT_FALSE(pool->token_ranges_for_tsid(0, 4).has_value());
  EXPECT_FALSE(pool->token_ranges_for_tsid(0, 6).has_value());

  const std::vector<PackedWeightEntry> entries = pool->decode_entries(0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first_tsid, 5u);
  EXPECT_EQ(entries[0].last_tsid, 5u);
  EXPECT_EQ(entries[0].token_set_index, 0u);
  EXPECT_EQ(entries[0].tokens.data(), hit->body.data());
  EXPECT_EQ(pool->debug_string(), "0: [5 -> #0]\n");
}

TEST(PackedWeightPool, FullAndEmptyHaveNoTokenSetBodies) {
  const auto pool = load(WeightPool::encode(std::vector<Weight>{Weight::full(), Weight::empty()}));
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->weight_span(0), (PackedRuntimeWeightSpan{7, 1, 0, true}));
  EXPECT_EQ(pool->weight_span(1), (PackedRuntimeWeightSpan{9, 2, 0, false}));
  for (const std::uint32_t t : {0u, 5u, kMax}) {
    EXPECT_FALSE(pool->token_ranges_for_tsid(0, t).has_value());
    EXPECT_FALSE(pool->token_ranges_for_tsid(1, t).has_value());
  }
  EXPECT_TRUE(pool->decode_entries(0).empty());
  EXPECT_TRUE(pool->decode_entries(1).empty());
  EXPECT_EQ(pool->debug_string(), "0: FULL\n1: EMPTY\n");
}

TEST(PackedWeightPool, LookupStopsAtTheFirstEntryAboveTheTsid) {
  const Weight w = weight_of({{2, 3, ts({{1, 1}})}, {7, 9, ts({{4, 6}})}, {10, 10, ts({{1, 1}})}});
  const auto pool = load(WeightPool::encode(std::vector<Weight>{w}));
  ASSERT_NE(pool, nullptr);
  struct Case {
    std::uint32_t tsid;
    std::optional<std::uint32_t> index;
  };
  const Case kCases[] = {{0, {}}, {2, 0}, {3, 0}, {4, {}}, {6, {}}, {7, 1},
                         {9, 1},  {10, 0}, {11, {}}, {kMax, {}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tsid);
    const auto hit = pool->token_ranges_for_tsid(0, c.tsid);
    ASSERT_EQ(hit.has_value(), c.index.has_value());
    if (hit.has_value()) {
      EXPECT_EQ(hit->index, *c.index);
    }
  }
}

TEST(PackedWeightPool, OutOfRangeIndexesAreCallerBugs) {
  const auto pool = load(kPointPool);
  ASSERT_NE(pool, nullptr);
  EXPECT_THROW((void)pool->weight_span(1), base::FatalError);
  EXPECT_THROW((void)pool->token_ranges_for_tsid(1, 5), base::FatalError);
  EXPECT_THROW((void)pool->decode_entries(1), base::FatalError);
  EXPECT_THROW((void)pool->token_set_body(1), base::FatalError);
}

// ---------------------------------------------------------------------------
// Load-time validation.

struct CorruptCase {
  const char* name;
  Bytes bytes;
  std::string_view message;
};

TEST(PackedWeightPool, RefusesCorruptPoolsAtLoad) {
  const CorruptCase kCases[] = {
      // Header: only WPL3 can be held packed.
      {"three_bytes", pool_bytes("WPL", {}), "packed runtime Weight pool requires WPL3"},
      {"wpl2", pool_bytes("WPL2", {0x00, 0x00, 0x00}), "packed runtime Weight pool requires WPL3"},
      {"wpl1", pool_bytes("WPL1", {0x00, 0x00}), "packed runtime Weight pool requires WPL3"},
      // Framing.
      {"tag_only", pool_bytes("WPL3", {}), "truncated packed Weight-pool varint"},
      {"token_set_body_past_end", pool_bytes("WPL3", {0x01, 0x05, 0x01}),
       "truncated packed Weight-pool token set"},
      {"weight_body_past_end", pool_bytes("WPL3", {0x00, 0x01, 0x05, 0x00}),
       "truncated packed Weight-pool weight"},
      {"empty_weight_body", pool_bytes("WPL3", {0x00, 0x01, 0x00}), "truncated packed Weight-pool tag"},
      {"full_body_of_two_bytes", pool_bytes("WPL3", {0x00, 0x01, 0x02, 0x01, 0x00}),
       "trailing bytes in packed full weight"},
      {"weight_tag_2", pool_bytes("WPL3", {0x00, 0x01, 0x01, 0x02}), "invalid packed Weight-pool tag"},
      {"entry_count_past_body", pool_bytes("WPL3", {0x00, 0x01, 0x02, 0x00, 0x81}),
       "truncated packed Weight-pool varint"},
      {"trailing_byte", pool_bytes("WPL3", {0x00, 0x00, 0x00}), "trailing bytes in packed Weight pool"},
      // Body content, which a lookup would otherwise meet only when asked:
      // a second entry naming a token set that does not exist.
      {"second_entry_bad_token_set_index",
       pool_bytes("WPL3", {0x01, 0x03, 0x01, 0x07, 0x01, 0x01, 0x08, 0x00, 0x02, 0x05, 0x00, 0x00,
                           0x00, 0x00, 0x01}),
       "invalid packed Weight-pool token-set index"},
      {"entry_after_u32_max",
       pool_bytes("WPL3", {0x01, 0x03, 0x01, 0x07, 0x01, 0x01, 0x0C, 0x00, 0x02, 0x00, 0xFF, 0xFF,
                           0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00}),
       "overflowing packed weight start"},
      {"entries_past_body", pool_bytes("WPL3", {0x01, 0x01, 0x00, 0x01, 0x04, 0x00, 0x02, 0x00, 0x00}),
       "truncated packed Weight-pool varint"},
      {"weight_trailing",
       pool_bytes("WPL3", {0x01, 0x03, 0x01, 0x07, 0x01, 0x01, 0x06, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00}),
       "trailing bytes in packed weight"},
      {"empty_with_trailing", pool_bytes("WPL3", {0x00, 0x01, 0x03, 0x00, 0x00, 0x00}),
       "trailing bytes in packed empty weight"},
      // An unused token-set body is checked too: the runtime hands these
      // slices to callers that decode them.
      {"token_set_trailing", pool_bytes("WPL3", {0x01, 0x04, 0x01, 0x07, 0x01, 0x00, 0x00}),
       "trailing bytes in packed token set"},
      {"token_after_u32_max_with_gap_0",
       pool_bytes("WPL3", {0x01, 0x09, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00}),
       "overflowing packed token-set start"},
      {"token_span_wraps_32_bits",
       pool_bytes("WPL3", {0x01, 0x07, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x00}),
       "overflowing packed token-set end"},
  };
  for (const CorruptCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_error(c.bytes), c.message);
    // The deferred reader's count check refuses the same bytes.
    const base::Result<std::uint32_t> count = weight_pool_weight_count(c.bytes);
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message(), c.message);
  }
}

TEST(PackedWeightPool, EveryTruncationIsRefused) {
  const Weight a = weight_of({{0, 4, ts({{3, 9}, {20, 20}})}, {9, 9, ts({{kMax, kMax}})}});
  const Bytes full = WeightPool::encode(std::vector<Weight>{a, Weight::full(), Weight::empty(), a});
  ASSERT_NE(load(full), nullptr);
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(load_error(prefix), "<loaded>");
  }
}

TEST(PackedWeightPool, WeightCountOfAValidPool) {
  const base::Result<std::uint32_t> count = weight_pool_weight_count(
      WeightPool::encode(std::vector<Weight>{Weight::full(), Weight::empty(), Weight::full()}));
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(*count, 3u);
}

// ---------------------------------------------------------------------------
// Differential: lookups against the decoded weights.

// Random interned weights with shared token sets and touching entries.
std::vector<Weight> random_weights(std::uint32_t seed, std::size_t n) {
  std::mt19937 rng(seed);
  std::vector<TokenSet> palette;
  for (int i = 0; i < 5; ++i) {
    const auto lo = static_cast<std::uint32_t>(rng() % 40);
    const auto hi = static_cast<std::uint32_t>(lo + rng() % 5);
    palette.push_back(ts({{lo, hi}, {lo + 10, lo + 12}}));
  }
  std::vector<Weight> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t kind = rng() % 8;
    if (kind == 0) {
      out.push_back(Weight::full());
      continue;
    }
    if (kind == 1) {
      out.push_back(Weight::empty());
      continue;
    }
    WeightMap map;
    std::uint64_t tsid = (kind == 2) ? kMax - 10 : rng() % 4;
    const std::uint32_t num_entries = 1 + rng() % 6;
    for (std::uint32_t e = 0; e < num_entries; ++e) {
      tsid += rng() % 3;
      const std::uint64_t last = tsid + rng() % 3;
      if (last >= kMax) break;
      map.push_back(static_cast<std::uint32_t>(tsid), static_cast<std::uint32_t>(last),
                    palette[rng() % palette.size()]);
      tsid = last + 1;
    }
    out.push_back(Weight::intern(std::move(map)));
  }
  return out;
}

TEST(PackedWeightPool, LookupsAgreeWithDecodedWeights) {
  for (const std::uint32_t seed : {3u, 17u, 99u}) {
    SCOPED_TRACE(seed);
    const std::vector<Weight> weights = random_weights(seed, 60);
    const Bytes bytes = WeightPool::encode(weights);
    const auto pool = load(bytes);
    ASSERT_NE(pool, nullptr);
    base::Result<std::vector<Weight>> decoded = pooled_weight_load(bytes);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(pool->weight_count(), decoded->size());

    for (std::uint32_t i = 0; i < pool->weight_count(); ++i) {
      const Weight& w = (*decoded)[i];
      SCOPED_TRACE(w.debug_string());
      const PackedRuntimeWeightSpan& span = pool->weight_span(i);
      EXPECT_EQ(span.full, w.is_full());
      if (w.is_full()) {
        EXPECT_TRUE(pool->decode_entries(i).empty());
        continue;
      }
      // Entries one to one (the writer's weights are already merged).
      const std::vector<PackedWeightEntry> entries = pool->decode_entries(i);
      ASSERT_EQ(entries.size(), w.num_entries());
      EXPECT_EQ(span.entry_count, w.num_entries());
      for (std::size_t k = 0; k < entries.size(); ++k) {
        EXPECT_EQ(entries[k].first_tsid, w.entries()[k].first_tsid);
        EXPECT_EQ(entries[k].last_tsid, w.entries()[k].last_tsid);
        EXPECT_EQ(pool->token_set_ranges(entries[k].token_set_index),
                  w.entries()[k].tokens.to_range_set());
      }
      // Every TSID around every entry boundary, and the extremes.
      std::vector<std::uint32_t> probes = {0, kMax};
      for (const WeightEntry& e : w.entries()) {
        for (const std::uint64_t t : {std::uint64_t{e.first_tsid} - 1, std::uint64_t{e.first_tsid},
                                      std::uint64_t{e.last_tsid}, std::uint64_t{e.last_tsid} + 1}) {
          if (t <= kMax) probes.push_back(static_cast<std::uint32_t>(t));
        }
      }
      for (const std::uint32_t t : probes) {
        const auto hit = pool->token_ranges_for_tsid(i, t);
        const WeightEntry* expected = w.entry_for_tsid(t);
        ASSERT_EQ(hit.has_value(), expected != nullptr) << "tsid " << t;
        if (hit.has_value()) {
          EXPECT_EQ(pool->token_set_ranges(hit->index), expected->tokens.to_range_set()) << t;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::weight
