// Tests of the weight pool: the exact WPL3 bytes of small pools, the varint
// limits, loading of hand-built WPL2 and WPL1 pools, a table of corrupt
// inputs with their messages, truncation at every offset and single-byte
// mutations of a valid pool, random round trips, identity of loaded records,
// parallel against serial loading, and the profile line.
#include "quorvel/weight/weight_pool.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/varint.hpp"
#include "quorvel/weight/packed_weight_pool.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/weight/testing/weight_literals.hpp"

namespace quorvel::weight {
namespace {

using ::quorvel::test_support::pool_bytes;
using ::quorvel::test_support::ScopedEnv;
using ::quorvel::test_support::ts;
using ::quorvel::test_support::weight_of;

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::string load_error(const Bytes& bytes) {
  const base::Result<std::vector<Weight>> loaded = pooled_weight_load(bytes);
  if (loaded.has_value()) return "<loaded>";
  EXPECT_EQ(loaded.error().kind(), base::ErrorKind::kSerialization);
  return loaded.error().message();
}

std::vector<Weight> load_ok(const Bytes& bytes) {
  base::Result<std::vector<Weight>> loaded = pooled_weight_load(bytes);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
  return loaded.has_value() ? std::move(*loaded) : std::vector<Weight>{};
}

std::string debug_strings(std::span<const Weight> weights) {
  std::string out;
  for (const Weight& w : weights) out += w.debug_string() + "; ";
  return out;
}

// Random interned weights: FULL, EMPTY, and entry lists with touching and
// gapped TSID ranges, some near u32::MAX, drawing token sets from a palette
// so that sets recur across entries and weights.
class RandomWeights {
 public:
  explicit RandomWeights(std::uint32_t seed) : rng_(seed) {
    for (int i = 0; i < 6; ++i) palette_.push_back(random_set());
  }

  Weight next() {
    const std::uint32_t kind = rng_() % 10;
    if (kind == 0) return Weight::full();
    if (kind == 1) return Weight::empty();
    WeightMap map;
    std::uint64_t tsid = (kind == 2) ? kMax - 12 : rng_() % 5;
    const std::uint32_t num_entries = 1 + rng_() % 5;
    for (std::uint32_t i = 0; i < num_entries; ++i) {
      tsid += rng_() % 3;  // 0: touching the previous entry
      const std::uint64_t last = tsid + rng_() % 4;
      if (last > kMax - 1) break;  // keep clear of FULL's sentinel TSID
      const TokenSet tokens = (rng_() % 4 == 0) ? random_set() : palette_[rng_() % palette_.size()];
      map.push_back(static_cast<std::uint32_t>(tsid), static_cast<std::uint32_t>(last), tokens);
      tsid = last + 1;
    }
    return Weight::intern(std::move(map));
  }

  std::vector<Weight> list(std::size_t n) {
    std::vector<Weight> out;
    for (std::size_t i = 0; i < n; ++i) {
      // Repeats: the same record at two indexes.
      if (!out.empty() && rng_() % 8 == 0) {
        out.push_back(out[rng_() % out.size()]);
      } else {
        out.push_back(next());
      }
    }
    return out;
  }

 private:
  TokenSet random_set() {
    RangeSet set;
    std::uint64_t token = (rng_() % 5 == 0) ? kMax - 30 : rng_() % 50;
    const std::uint32_t num_ranges = 1 + rng_() % 4;
    for (std::uint32_t i = 0; i < num_ranges && token <= kMax; ++i) {
      const std::uint64_t last = std::min<std::uint64_t>(token + rng_() % 6, kMax);
      set.insert(static_cast<std::uint32_t>(token), static_cast<std::uint32_t>(last));
      token = last + 2 + rng_() % 7;
    }
    return TokenSet::intern(std::move(set));
  }

  std::mt19937 rng_;
  std::vector<TokenSet> palette_;
};

// ---------------------------------------------------------------------------
// Exact bytes of the writer, and their loads.

struct EncodeCase {
  const char* name;
  std::vector<Weight> weights;
  Bytes expected;
};

std::vector<EncodeCase> encode_cases() {
  const TokenSet s78 = ts({{7, 8}});
  const Weight w5 = weight_of({{5, 5, s78}});
  return {
      {"no_weights", {}, pool_bytes("WPL3", {0x00, 0x00})},
      {"full_and_empty", {Weight::full(), Weight::empty()},
       pool_bytes("WPL3", {0x00, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00})},
      {"one_point_weight", {w5},
       pool_bytes("WPL3", {0x01, 0x03, 0x01, 0x07, 0x01, 0x01, 0x05, 0x00, 0x01, 0x05, 0x00, 0x00})},
      // A repeated weight gets a body per position.
      {"repeated_weight_written_twice", {w5, w5},
       pool_bytes("WPL3", {0x01, 0x03, 0x01, 0x07, 0x01, 0x02, 0x05, 0x00, 0x01, 0x05, 0x00,
                           0x00, 0x05, 0x00, 0x01, 0x05, 0x00, 0x00})},
      // Two weights sharing an interned set name one token-set body.
      {"shared_token_set_stored_once", {w5, weight_of({{9, 10, s78}})},
       pool_bytes("WPL3", {0x01, 0x03, 0x01, 0x07, 0x01, 0x02, 0x05, 0x00, 0x01, 0x05, 0x00,
                           0x00, 0x05, 0x00, 0x01, 0x09, 0x01, 0x00})},
      // Sets are numbered in first-use order; gaps are measured from the
      // previous entry's last TSID + 1.
      {"first_use_numbering_and_gaps",
       {weight_of({{0, 2, ts({{1, 1}})}, {4, 4, ts({{3, 4}})}, {5, 5, ts({{1, 1}})}})},
       pool_bytes("WPL3", {0x02, 0x03, 0x01, 0x01, 0x00, 0x03, 0x01, 0x03, 0x01, 0x01, 0x0B,
                           0x00, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00})},
      // The gap of a token range at u32::MAX takes a five-byte varint.
      {"token_at_u32_max", {weight_of({{1, 1, ts({{kMax, kMax}})}})},
       pool_bytes("WPL3", {0x01, 0x07, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x01, 0x05,
                           0x00, 0x01, 0x01, 0x00, 0x00})},
  };
}

TEST(WeightPoolEncode, WritesExactBytesAndLoadsThemBack) {
  for (const EncodeCase& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = WeightPool::encode(c.weights);
    EXPECT_EQ(bytes, c.expected);
    const std::vector<Weight> back = load_ok(bytes);
    ASSERT_EQ(back.size(), c.weights.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
      EXPECT_TRUE(back[i].equals(c.weights[i]))
          << back[i].debug_string() << " vs " << c.weights[i].debug_string();
    }
  }
}

TEST(WeightPoolLoad, FullAndEmptyAreTheSingletonsAndOthersAreNewRecords) {
  const Weight w = weight_of({{5, 5, ts({{7, 8}})}});
  const std::vector<Weight> back = load_ok(WeightPool::encode(std::vector<Weight>{
      Weight::full(), Weight::empty(), w}));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_TRUE(back[0].same_record(Weight::full()));
  EXPECT_TRUE(back[1].same_record(Weight::empty()));
  // A loaded weight is not entered in the interning table: equal content,
  // another record, and later interning does not find it.
  EXPECT_FALSE(back[2].same_record(w));
  EXPECT_FALSE(back[2].is_interned());
  EXPECT_FALSE(back[2].entries()[0].tokens.is_interned());
  EXPECT_TRUE(back[2].equals(w));
}

TEST(WeightPoolLoad, LoadedIdentitiesMirrorTheWrittenSharing) {
  const TokenSet shared = ts({{1, 3}});
  const Weight a = weight_of({{0, 0, shared}, {4, 4, ts({{9, 9}})}});
  const Weight b = weight_of({{7, 9, shared}});
  const std::vector<Weight> back = load_ok(WeightPool::encode(std::vector<Weight>{a, b, a}));
  ASSERT_EQ(back.size(), 3u);
  // One token-set record per body, shared by every entry naming it.
  EXPECT_TRUE(back[0].entries()[0].tokens.same_record(back[1].entries()[0].tokens));
  EXPECT_FALSE(back[0].entries()[0].tokens.same_record(back[0].entries()[1].tokens));
  // A weight written twice is two bodies: two records.
  EXPECT_FALSE(back[0].same_record(back[2]));
  EXPECT_TRUE(back[0].equals(back[2]));
}

// ---------------------------------------------------------------------------
// Varints.

struct VarintCase {
  const char* name;
  Bytes bytes;
  bool is_u64;
  std::uint64_t value;         // when accepted
  std::string_view fault;      // empty when accepted
  std::size_t cursor_after;    // when accepted
};

TEST(WeightPoolVarint, LimitsAndFaults) {
  const VarintCase kCases[] = {
      {"one_byte", {0x05}, false, 5, "", 1},
      {"redundant_continuation_accepted", {0x80, 0x00}, false, 0, "", 2},
      {"fifth_byte_15", {0x80, 0x80, 0x80, 0x80, 0x0F}, false, 15ull << 28, "", 5},
      {"u32_max", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, kMax, "", 5},
      {"fifth_byte_16", {0x80, 0x80, 0x80, 0x80, 0x10}, false, 0, pool_fault::kOverflowingU32Varint, 0},
      {"u32_continuation_in_fifth_byte", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, 0,
       pool_fault::kOverflowingU32Varint, 0},
      {"u32_empty", {}, false, 0, pool_fault::kTruncatedVarint, 0},
      {"u32_ends_in_continuation", {0x80, 0x80}, false, 0, pool_fault::kTruncatedVarint, 0},
      {"u64_max", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true,
       std::numeric_limits<std::uint64_t>::max(), "", 10},
      {"u64_top_bit_only", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true,
       1ull << 63, "", 10},
      {"u64_tenth_byte_2", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, true, 0,
       pool_fault::kOverflowingU64Varint, 0},
      {"u64_truncated", {0xFF, 0xFF, 0xFF}, true, 0, pool_fault::kTruncatedVarint, 0},
  };
  for (const VarintCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t cursor = 0;
    PoolResult<std::uint64_t> got = std::unexpected(std::string_view("unset"));
    if (c.is_u64) {
      got = read_weight_pool_varint_u64(c.bytes, cursor);
    } else {
      const PoolResult<std::uint32_t> v = read_weight_pool_varint_u32(c.bytes, cursor);
      got = v.has_value() ? PoolResult<std::uint64_t>(*v) : std::unexpected(v.error());
    }
    if (c.fault.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.value);
      EXPECT_EQ(cursor, c.cursor_after);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.fault);
    }
  }
}

// ---------------------------------------------------------------------------
// Older layouts, hand-built.

TEST(WeightPoolLoad, ReadsWpl2Geometries) {
  // Token sets: #0 {7-8}, #1 {1}. Geometries: #0 [5], [6-9]; #1 none.
  // Weights: FULL; g0 with sets (0, 1); g1 (EMPTY); g0 with sets (0, 0),
  // whose touching entries with one set merge.
  const Bytes bytes = pool_bytes(
      "WPL2", {0x02, 0x03, 0x01, 0x07, 0x01, 0x03, 0x01, 0x01, 0x00,  // token sets
               0x02, 0x05, 0x02, 0x05, 0x00, 0x00, 0x03, 0x01, 0x00,  // geometries
               0x04, 0x01, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01,
               0x04, 0x00, 0x00, 0x00, 0x00});
  const std::vector<Weight> back = load_ok(bytes);
  ASSERT_EQ(back.size(), 4u) << debug_strings(back);
  EXPECT_TRUE(back[0].same_record(Weight::full()));
  EXPECT_EQ(back[1].debug_string(), weight_of({{5, 5, ts({{7, 8}})}, {6, 9, ts({{1, 1}})}}).debug_string());
  EXPECT_TRUE(back[2].same_record(Weight::empty()));
  EXPECT_TRUE(back[3].equals(weight_of({{5, 9, ts({{7, 8}})}})));
  EXPECT_EQ(back[3].num_entries(), 1u);
}

TEST(WeightPoolLoad, ReadsWpl1Inline) {
  // T = 1: {7-8}. W = 3: FULL, EMPTY, [5 -> {7-8}].
  const Bytes bytes = pool_bytes(
      "WPL1", {0x01, 0x01, 0x07, 0x01, 0x03, 0x01, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00});
  const std::vector<Weight> back = load_ok(bytes);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_TRUE(back[0].same_record(Weight::full()));
  EXPECT_TRUE(back[1].same_record(Weight::empty()));
  EXPECT_TRUE(back[2].equals(weight_of({{5, 5, ts({{7, 8}})}})));
  EXPECT_FALSE(back[2].is_interned());
}

TEST(WeightPoolLoad, TouchingRangesAreMerged) {
  // A token-set body [3-4] then gap 0, [5-5]: one set {3-5}. The writer
  // never produces this; readers accept it.
  const Bytes bytes = pool_bytes("WPL3", {0x01, 0x05, 0x02, 0x03, 0x01, 0x00, 0x00,  //
                                          0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00});
  const std::vector<Weight> back = load_ok(bytes);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].debug_string(), weight_of({{0, 0, ts({{3, 5}})}}).debug_string());
}

// ---------------------------------------------------------------------------
// Corrupt inputs.

struct CorruptCase {
  const char* name;
  Bytes bytes;
  std::string_view message;
};

std::vector<CorruptCase> corrupt_cases() {
  return {
      // Header.
      {"empty_input", {}, "invalid packed Weight-pool header"},
      {"three_bytes", pool_bytes("WPL", {}), "invalid packed Weight-pool header"},
      {"unknown_tag", pool_bytes("WPL4", {0x00, 0x00}), "invalid packed Weight-pool header"},
      {"wrong_case_tag", pool_bytes("wpl3", {0x00, 0x00}), "invalid packed Weight-pool header"},
      // Framing.
      {"tag_only", pool_bytes("WPL3", {}), "truncated packed Weight-pool varint"},
      {"no_weight_count", pool_bytes("WPL3", {0x00}), "truncated packed Weight-pool varint"},
      {"overflowing_token_set_count", pool_bytes("WPL3", {0x80, 0x80, 0x80, 0x80, 0x10}),
       "overflowing packed Weight-pool u32 varint"},
      {"huge_token_set_count", pool_bytes("WPL3", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
       "truncated packed Weight-pool varint"},
      {"token_set_body_past_end", pool_bytes("WPL3", {0x01, 0x05, 0x01}),
       "truncated packed Weight-pool token set"},
      {"weight_body_past_end", pool_bytes("WPL3", {0x00, 0x01, 0x05, 0x00}),
       "truncated packed Weight-pool weight"},
      {"huge_weight_count", pool_bytes("WPL3", {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x01}),
       "truncated packed Weight-pool varint"},
      {"trailing_byte", pool_bytes("WPL3", {0x00, 0x00, 0x00}), "trailing bytes in packed Weight pool"},
      // Token-set bodies.
      {"token_set_trailing", pool_bytes("WPL3", {0x01, 0x04, 0x01, 0x07, 0x01, 0x00, 0x00}),
       "trailing bytes in packed token set"},
      {"token_set_range_count_past_body", pool_bytes("WPL3", {0x01, 0x03, 0x02, 0x07, 0x01, 0x00}),
       "truncated packed Weight-pool varint"},
      {"token_after_u32_max_with_gap_0",
       pool_bytes("WPL3", {0x01, 0x09, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00}),
       "overflowing packed token-set start"},
      {"token_gap_wraps_64_bits",
       pool_bytes("WPL3", {0x01, 0x0E, 0x02, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0x01, 0x00, 0x00}),
       "overflowing packed token-set range"},
      {"token_span_wraps_32_bits",
       pool_bytes("WPL3", {0x01, 0x07, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x00}),
       "overflowing packed token-set end"},
      {"token_gap_overflowing_u64_varint",
       pool_bytes("WPL3", {0x01, 0x0C, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                           0x02, 0x00, 0x00}),
       "overflowing packed Weight-pool u64 varint"},
      // Weight bodies.
      {"empty_weight_body", pool_bytes("WPL3", {0x00, 0x01, 0x00}), "truncated packed Weight-pool tag"},
      {"weight_tag_2", pool_bytes("WPL3", {0x00, 0x01, 0x01, 0x02}), "invalid packed Weight-pool tag"},
      {"full_with_trailing", pool_bytes("WPL3", {0x00, 0x01, 0x02, 0x01, 0x00}),
       "trailing bytes in packed full weight"},
      {"empty_with_trailing", pool_bytes("WPL3", {0x00, 0x01, 0x03, 0x00, 0x00, 0x00}),
       "trailing bytes in packed empty weight"},
      {"entry_count_past_body", pool_bytes("WPL3", {0x00, 0x01, 0x02, 0x00, 0x81}),
       "truncated packed Weight-pool varint"},
      {"entries_past_body", pool_bytes("WPL3", {0x01, 0x01, 0x00, 0x01, 0x04, 0x00, 0x02, 0x00, 0x00}),
       "truncated packed Weight-pool varint"},
      {"token_set_index_equal_to_count",
       pool_bytes("WPL3", {0x01, 0x03, 0x01, 0x07, 0x01, 0x01, 0x05, 0x00, 0x01, 0x05, 0x00, 0x01}),
       "invalid packed Weight-pool token-set index"},
      {"token_set_index_without_token_sets", pool_bytes("WPL3", {0x00, 0x01, 0x05, 0x00, 0x01, 0x05, 0x00, 0x00}),
       "invalid packed Weight-pool token-set index"},
      {"weight_trailing",
       pool_bytes("WPL3", {0x01, 0x03, 0x01, 0x07, 0x01, 0x01, 0x06, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00}),
       "trailing bytes in packed weight"},
      {"entry_after_u32_max",
       pool_bytes("WPL3", {0x01, 0x03, 0x01, 0x07, 0x01, 0x01, 0x0C, 0x00, 0x02, 0x00, 0xFF, 0xFF,
                           0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00}),
       "overflowing packed weight start"},
      {"entry_gap_wraps_64_bits",
       pool_bytes("WPL3", {0x01, 0x03, 0x01, 0x07, 0x01, 0x01, 0x11, 0x00, 0x02, 0x00, 0x00, 0x00,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}),
       "overflowing packed weight range"},
      {"entry_span_wraps_32_bits",
       pool_bytes("WPL3", {0x01, 0x03, 0x01, 0x07, 0x01, 0x01, 0x08, 0x00, 0x01, 0x05, 0xFF, 0xFF,
                           0xFF, 0xFF, 0x0F}),
       "overflowing packed weight end"},
      // WPL2.
      {"wpl2_geometry_index_out_of_range",
       pool_bytes("WPL2", {0x00, 0x01, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01}),
       "invalid packed Weight-pool geometry index"},
      {"wpl2_empty_geometry_with_trailing",
       pool_bytes("WPL2", {0x00, 0x01, 0x01, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00}),
       "trailing bytes in packed empty weight"},
      {"wpl2_geometry_trailing", pool_bytes("WPL2", {0x00, 0x01, 0x02, 0x00, 0x00, 0x00}),
       "trailing bytes in packed weight geometry"},
      {"wpl2_geometry_body_past_end", pool_bytes("WPL2", {0x00, 0x01, 0x04, 0x00}),
       "truncated packed Weight-pool geometry"},
      {"wpl2_geometry_after_u32_max",
       pool_bytes("WPL2", {0x00, 0x01, 0x09, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00}),
       "overflowing packed weight geometry start"},
      {"wpl2_geometry_span_wraps",
       pool_bytes("WPL2", {0x00, 0x01, 0x07, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x00}),
       "overflowing packed weight geometry end"},
      {"wpl2_geometry_gap_wraps",
       pool_bytes("WPL2", {0x00, 0x01, 0x0E, 0x02, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}),
       "overflowing packed weight geometry"},
      {"wpl2_token_set_index_out_of_range",
       pool_bytes("WPL2", {0x00, 0x01, 0x03, 0x01, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00}),
       "invalid packed Weight-pool token-set index"},
      {"wpl2_extra_index",
       pool_bytes("WPL2", {0x01, 0x01, 0x00, 0x01, 0x03, 0x01, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00,
                           0x00, 0x00}),
       "trailing bytes in packed weight"},
      {"wpl2_trailing_byte", pool_bytes("WPL2", {0x00, 0x00, 0x00, 0x00}),
       "trailing bytes in packed Weight pool"},
      // WPL1.
      {"wpl1_missing_tag", pool_bytes("WPL1", {0x00, 0x01}), "truncated packed Weight-pool tag"},
      {"wpl1_tag_2", pool_bytes("WPL1", {0x00, 0x01, 0x02}), "invalid packed Weight-pool tag"},
      {"wpl1_trailing_byte", pool_bytes("WPL1", {0x00, 0x01, 0x01, 0x00}),
       "trailing bytes in packed Weight pool"},
      {"wpl1_bad_index", pool_bytes("WPL1", {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}),
       "invalid packed Weight-pool token-set index"},
      {"wpl1_token_start_overflow",
       pool_bytes("WPL1", {0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00}),
       "overflowing packed token-set start"},
      {"wpl1_truncated_entries", pool_bytes("WPL1", {0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00}),
       "truncated packed Weight-pool varint"},
  };
}

TEST(WeightPoolLoad, CorruptInputsFailWithTheirMessage) {
  for (const CorruptCase& c : corrupt_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_error(c.bytes), c.message);
  }
}

// Every strict prefix of a valid pool is missing at least its last weight
// body, so it must fail, and with a truncation fault (the counts and lengths
// read before the cut are all valid).
TEST(WeightPoolLoad, EveryTruncationFails) {
  RandomWeights gen(11);
  const Bytes full = WeightPool::encode(gen.list(12));
  const std::set<std::string> kTruncationFaults = {
      "invalid packed Weight-pool header", "truncated packed Weight-pool varint",
      "truncated packed Weight-pool token set", "truncated packed Weight-pool weight"};
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string message = load_error(prefix);
    EXPECT_TRUE(kTruncationFaults.contains(message)) << message;
  }
  Bytes longer = full;
  longer.push_back(0x00);
  EXPECT_EQ(load_error(longer), "trailing bytes in packed Weight pool");
}

// Single-byte mutations of a valid pool: a load either fails with a
// Serialization error or yields a pool that the packed runtime form accepts
// too and answers identically. Catches a check that one reader makes and the
// other forgets.
TEST(WeightPoolLoad, MutationsFailCleanlyOrAgreeWithThePackedPool) {
  RandomWeights gen(23);
  const Bytes valid = WeightPool::encode(gen.list(6));
  const std::uint8_t kValues[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF};
  int num_loaded = 0;
  int num_refused = 0;
  for (std::size_t at = 0; at < valid.size(); ++at) {
    for (const std::uint8_t value : kValues) {
      Bytes bytes = valid;
      bytes[at] = value;
      SCOPED_TRACE(::testing::Message() << "byte " << at << " = " << int(value));
      const base::Result<std::vector<Weight>> loaded = pooled_weight_load(bytes);
      const auto packed = PackedRuntimeWeightPool::from_wpl3(bytes);
      ASSERT_EQ(loaded.has_value(), packed.has_value())
          << (loaded.has_value() ? packed.error().message() : loaded.error().message());
      if (!loaded.has_value()) {
        EXPECT_EQ(loaded.error().kind(), base::ErrorKind::kSerialization);
        ++num_refused;
        continue;
      }
      ++num_loaded;
      const PackedRuntimeWeightPool& pool = **packed;
      ASSERT_EQ(pool.weight_count(), loaded->size());
      for (std::uint32_t i = 0; i < pool.weight_count(); ++i) {
        const Weight& w = (*loaded)[i];
        EXPECT_EQ(pool.weight_span(i).full, w.is_full());
        for (const WeightEntry& e : w.is_full() ? std::span<const WeightEntry>() : w.entries()) {
          for (const std::uint32_t t : {e.first_tsid, e.last_tsid}) {
            const auto hit = pool.token_ranges_for_tsid(i, t);
            ASSERT_TRUE(hit.has_value());
            EXPECT_EQ(pool.token_set_ranges(hit->index), e.tokens.to_range_set());
          }
        }
      }
    }
  }
  // Both outcomes occur, so the agreement above was put to the test.
  EXPECT_GT(num_loaded, 0);
  EXPECT_GT(num_refused, 0);
}

// ---------------------------------------------------------------------------
// Round trips.

TEST(WeightPoolRoundTrip, RandomWeightsSurviveAndReencodeToTheSameBytes) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    RandomWeights gen(seed);
    const std::vector<Weight> weights = gen.list(40);
    const Bytes bytes = WeightPool::encode(weights);
    const std::vector<Weight> back = load_ok(bytes);
    ASSERT_EQ(back.size(), weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
      EXPECT_TRUE(back[i].equals(weights[i]))
          << i << ": " << back[i].debug_string() << " vs " << weights[i].debug_string();
      EXPECT_EQ(back[i].same_record(Weight::full()), weights[i].is_full());
      EXPECT_EQ(back[i].same_record(Weight::empty()), weights[i].is_empty());
    }
    // Loaded sets mirror the written sharing, so numbering them again by
    // identity gives the same token-set section, and the same bytes.
    EXPECT_EQ(WeightPool::encode(back), bytes);
  }
}

// ---------------------------------------------------------------------------
// Parallel decoding.

TEST(WeightPoolLoad, ParallelLoadEqualsSerialLoad) {
  RandomWeights gen(7);
  std::vector<Weight> weights = gen.list(600);
  // Enough distinct token sets for the token-set section to go parallel too.
  for (std::uint32_t i = 0; i < 300; ++i) {
    weights.push_back(weight_of({{i, i, ts({{i * 3, i * 3 + 1}})}}));
  }
  const Bytes bytes = WeightPool::encode(weights);

  const auto load_in = [&](int threads) {
    tbb::task_arena arena(threads);
    return arena.execute([&] { return pooled_weight_load(bytes); });
  };
  const base::Result<std::vector<Weight>> serial = load_in(1);
  const base::Result<std::vector<Weight>> parallel = load_in(4);
  ASSERT_TRUE(serial.has_value());
  ASSERT_TRUE(parallel.has_value());
  ASSERT_EQ(serial->size(), parallel->size());
  for (std::size_t i = 0; i < serial->size(); ++i) {
    EXPECT_TRUE((*serial)[i].equals((*parallel)[i])) << i;
    EXPECT_TRUE((*parallel)[i].equals(weights[i])) << i;
  }
}

TEST(WeightPoolLoad, ParallelLoadReportsTheFirstFaultySerialBody) {
  // 400 FULL bodies (01 01 each); body 300 gets tag 2, body 350 a trailing
  // byte. Both loads must report body 300's fault.
  Bytes bytes = pool_bytes("WPL3", {0x00});
  base::append_varint(bytes, 400);
  for (int i = 0; i < 400; ++i) {
    if (i == 350) {
      bytes.insert(bytes.end(), {0x02, 0x01, 0x00});
      continue;
    }
    bytes.push_back(0x01);
    bytes.push_back(i == 300 ? 0x02 : 0x01);
  }
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    tbb::task_arena arena(threads);
    const std::string message = arena.execute([&] { return load_error(bytes); });
    EXPECT_EQ(message, "invalid packed Weight-pool tag");
  }
}

// ---------------------------------------------------------------------------
// Profile line.

std::string load_and_capture(const Bytes& bytes) {
  ::testing::internal::CaptureStderr();
  (void)pooled_weight_load(bytes);
  return ::testing::internal::GetCapturedStderr();
}

TEST(WeightPoolProfile, PrintsOneLineAfterASuccessfulLoad) {
  const Bytes wpl3 = WeightPool::encode(
      std::vector<Weight>{weight_of({{5, 5, ts({{7, 8}})}}), Weight::full()});
  const Bytes wpl2 = pool_bytes("WPL2", {0x01, 0x03, 0x01, 0x07, 0x01, 0x01, 0x03, 0x01, 0x05,
                                         0x00, 0x01, 0x03, 0x00, 0x00, 0x00});
  const Bytes wpl1 = pool_bytes("WPL1", {0x00, 0x01, 0x01});
  {
    // Unset: nothing is printed.
    EXPECT_EQ(load_and_capture(wpl3), "");
  }
  ScopedEnv env("QUORVEL_PROFILE_SERIALIZATION", "0");  // presence is enough
  struct Case {
    const char* name;
    const Bytes* bytes;
    std::string prefix;
  };
  const Case kCases[] = {
      {"wpl3", &wpl3,
       "[quorvel/profile][pooled_weight_load] format=WPL3 bytes=" + std::to_string(wpl3.size()) +
           " token_sets=1 token_ranges=1 weights=2 weight_entries=1 token_sets_ms="},
      {"wpl2", &wpl2,
       "[quorvel/profile][pooled_weight_load] format=WPL2 bytes=19 token_sets=1 token_ranges=1 "
       "geometries=1 weights=1 weight_entries=1 token_sets_ms="},
      {"wpl1", &wpl1,
       "[quorvel/profile][pooled_weight_load] bytes=7 token_sets=0 token_ranges=0 weights=1 "
       "weight_entries=0 token_sets_ms="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string line = load_and_capture(*c.bytes);
    EXPECT_EQ(line.rfind(c.prefix, 0), 0u) << line;
    EXPECT_NE(line.find(" weights_ms="), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
  // A failed load prints nothing.
  EXPECT_EQ(load_and_capture(pool_bytes("WPL3", {0x00})), "");
}

}  // namespace
}  // namespace quorvel::weight
