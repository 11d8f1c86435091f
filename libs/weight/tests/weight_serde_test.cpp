// Tests of weights in saved records: the exact self-contained bytes, the
// reading rules (FULL flag, empty and unordered token lists, overlapping
// entries, corrupt bytes), the pooled forms under each encode and decode
// mode, their errors and fatal misuse, per-thread isolation, and random
// round trips through records with and without a pool.
#include "quorvel/weight/weight_serde.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/weight/testing/weight_literals.hpp"
#include "quorvel/weight/weight_pool.hpp"

namespace quorvel::weight {
namespace {

using ::quorvel::test_support::ts;
using ::quorvel::test_support::weight_of;

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Little-endian byte builders for expected encodings.
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A saved record holding weights in three places.
struct Holder {
  std::uint32_t tag = 0;
  Weight weight;
  std::vector<Weight> more;

  static constexpr auto record_fields() {
    return std::tuple{&Holder::tag, &Holder::weight, &Holder::more};
  }
};

Bytes encode_ok(const auto& value) {
  base::Result<Bytes> bytes = base::encode_record(value);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes.has_value() ? std::move(*bytes) : Bytes{};
}

std::string decode_weight_error(const Bytes& bytes) {
  const base::Result<Weight> w = base::decode_record<Weight>(bytes);
  if (w.has_value()) return "<decoded " + w->debug_string() + ">";
  EXPECT_EQ(w.error().kind(), base::ErrorKind::kSerialization);
  return w.error().message();
}

// Leaves the thread without contexts whatever a test did.
class WeightSerdeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    try {
      PooledWeightContext::leave_encode();
    } catch (const base::FatalError&) {
    }
    PooledWeightContext::leave_decode();
    (void)PooledWeightContext::take_deferred_indexes();
  }
};

// ---------------------------------------------------------------------------
// Self-contained form.

TEST_F(WeightSerdeTest, SelfContainedBytes) {
  Bytes full = {0x01};
  put64(full, 0);
  Bytes empty = {0x00};
  put64(empty, 0);
  // TSIDs 3-5 -> tokens {10, 11, 12, 20}: 41 bytes.
  Bytes ranged = {0x00};
  put64(ranged, 1);
  put32(ranged, 3);
  put32(ranged, 5);
  put64(ranged, 2);
  put32(ranged, 10);
  put32(ranged, 12);
  put32(ranged, 20);
  put32(ranged, 20);
  ASSERT_EQ(ranged.size(), 41u);

  struct Case {
    const char* name;
    Weight weight;
    Bytes expected;
  };
  const Case kCases[] = {
      {"full", Weight::full(), full},
      {"empty", Weight::empty(), empty},
      {"ranged", weight_of({{3, 5, ts({{10, 12}, {20, 20}})}}), ranged},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_ok(c.weight), c.expected);
    EXPECT_EQ(base::record_size(c.weight).value(), c.expected.size());
    // The WeightSerde record has the same bytes as the weight it stands for.
    EXPECT_EQ(encode_ok(to_serde(c.weight)), c.expected);
    const base::Result<Weight> back = base::decode_record_exact<Weight>(c.expected);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Interned on reading: the very record written.
    EXPECT_TRUE(back->same_record(c.weight)) << back->debug_string();
  }
}

TEST_F(WeightSerdeTest, ToSerdeListsEntriesAndRanges) {
  const Weight w = weight_of({{1, 2, ts({{4, 4}, {8, 9}})}, {7, 7, ts({{0, 0}})}});
  const WeightSerde serde = to_serde(w);
  EXPECT_FALSE(serde.all);
  ASSERT_EQ(serde.entries.size(), 2u);
  EXPECT_EQ(serde.entries[0].tsid, std::make_pair(1u, 2u));
  EXPECT_EQ(serde.entries[0].tokens,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 4}, {8, 9}}));
  EXPECT_EQ(serde.entries[1].tsid, std::make_pair(7u, 7u));
  EXPECT_TRUE(to_serde(Weight::full()).all);
  EXPECT_TRUE(to_serde(Weight::full()).entries.empty());
  EXPECT_FALSE(to_serde(Weight::empty()).all);
}

struct ReadCase {
  const char* name;
  WeightSerde serde;
  Weight expected;
};

TEST_F(WeightSerdeTest, ReadingRules) {
  const ReadCase kCases[] = {
      {"all_with_entries_is_full", {true, {{{1, 2}, {{3, 4}}}, {{5, 5}, {{1, 1}}}}}, Weight::full()},
      {"no_entries_is_empty", {false, {}}, Weight::empty()},
      {"only_empty_token_lists_is_empty", {false, {{{1, 2}, {}}, {{4, 4}, {}}}}, Weight::empty()},
      {"empty_token_list_dropped", {false, {{{1, 2}, {}}, {{4, 4}, {{6, 6}}}}},
       weight_of({{4, 4, ts({{6, 6}})}})},
      // Token ranges in any order, overlapping and touching: their union.
      {"token_ranges_unioned", {false, {{{0, 0}, {{9, 9}, {1, 3}, {2, 5}, {6, 6}}}}},
       weight_of({{0, 0, ts({{1, 6}, {9, 9}})}})},
      // An inverted token range holds no token.
      {"inverted_token_range_ignored", {false, {{{0, 0}, {{5, 3}}}}}, Weight::empty()},
      // An inverted TSID range holds no TSID.
      {"inverted_tsid_range_dropped", {false, {{{4, 2}, {{1, 1}}}, {{7, 7}, {{1, 1}}}}},
       weight_of({{7, 7, ts({{1, 1}})}})},
      // Overlapping entries: the later one wins where they overlap.
      {"later_entry_wins_on_overlap", {false, {{{0, 9}, {{1, 1}}}, {{3, 4}, {{2, 2}}}}},
       weight_of({{0, 2, ts({{1, 1}})}, {3, 4, ts({{2, 2}})}, {5, 9, ts({{1, 1}})}})},
      // Entries out of TSID order are placed by TSID.
      {"descending_entries", {false, {{{8, 8}, {{1, 1}}}, {{2, 2}, {{3, 3}}}}},
       weight_of({{2, 2, ts({{3, 3}})}, {8, 8, ts({{1, 1}})}})},
      // Touching entries with equal sets merge, as in every weight.
      {"touching_equal_entries_merge", {false, {{{1, 2}, {{5, 5}}}, {{3, 3}, {{5, 5}}}}},
       weight_of({{1, 3, ts({{5, 5}})}})},
      // The FULL shape spelled out is FULL.
      {"full_shape_spelled_out", {false, {{{kMax, kMax}, {{kMax, kMax}}}}}, Weight::full()},
  };
  for (const ReadCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Result<Weight> read = base::decode_record_exact<Weight>(encode_ok(c.serde));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(read->same_record(c.expected))
        << read->debug_string() << " vs " << c.expected.debug_string();
    if (!c.serde.all) {
      EXPECT_TRUE(from_serde(c.serde.entries).same_record(c.expected));
    }
  }
}

TEST_F(WeightSerdeTest, CorruptSelfContainedBytes) {
  Bytes bad_all = {0x02};
  put64(bad_all, 0);
  // `all` = 1 with a truncated entry: entries are checked even under FULL.
  Bytes full_with_truncated_entry = {0x01};
  put64(full_with_truncated_entry, 1);
  put32(full_with_truncated_entry, 0);
  put32(full_with_truncated_entry, 0);
  put64(full_with_truncated_entry, 2);
  put32(full_with_truncated_entry, 1);
  // A huge entry count in a short input fails without reserving for it.
  Bytes huge_count = {0x00};
  put64(huge_count, std::numeric_limits<std::uint64_t>::max());
  Bytes huge_range_count = {0x00};
  put64(huge_range_count, 1);
  put32(huge_range_count, 0);
  put32(huge_range_count, 0);
  put64(huge_range_count, std::uint64_t{1} << 61);

  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  const Case kCases[] = {
      {"empty_input", {}, "io error: unexpected end of file"},
      {"all_byte_2", bad_all, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"truncated_count", {0x00, 0x00, 0x00}, "io error: unexpected end of file"},
      {"full_with_truncated_entry", full_with_truncated_entry, "io error: unexpected end of file"},
      {"huge_entry_count", huge_count, "io error: unexpected end of file"},
      {"huge_range_count", huge_range_count, "io error: unexpected end of file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_weight_error(c.bytes), c.message);
  }
}

// ---------------------------------------------------------------------------
// Pooled form: index map.

TEST_F(WeightSerdeTest, IndexMapWritesPoolPositions) {
  const Weight a = weight_of({{1, 1, ts({{2, 2}})}});
  const Weight b = weight_of({{3, 3, ts({{4, 4}})}});
  const std::vector<Weight> pool = {a, b, Weight::full()};
  const Holder holder{7, b, {Weight::full(), a}};

  PooledWeightContext::enter_encode(pool);
  EXPECT_TRUE(PooledWeightContext::is_encoding());
  const Bytes bytes = encode_ok(holder);
  PooledWeightContext::leave_encode();
  EXPECT_FALSE(PooledWeightContext::is_encoding());

  Bytes expected;
  put32(expected, 7);
  put32(expected, 1);  // b
  put64(expected, 2);
  put32(expected, 2);  // FULL
  put32(expected, 0);  // a
  EXPECT_EQ(bytes, expected);

  // Back through the pool bytes: the pool's own (uninterned) records.
  base::Result<std::vector<Weight>> loaded = pooled_weight_load(WeightPool::encode(pool));
  ASSERT_TRUE(loaded.has_value());
  const std::vector<Weight> loaded_copy = *loaded;
  PooledWeightContext::enter_decode(std::move(*loaded));
  EXPECT_TRUE(PooledWeightContext::is_decoding());
  EXPECT_FALSE(PooledWeightContext::is_deferred());
  const base::Result<Holder> back = base::decode_record_exact<Holder>(bytes);
  PooledWeightContext::leave_decode();
  EXPECT_FALSE(PooledWeightContext::is_decoding());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->tag, 7u);
  EXPECT_TRUE(back->weight.same_record(loaded_copy[1]));
  ASSERT_EQ(back->more.size(), 2u);
  EXPECT_TRUE(back->more[0].same_record(Weight::full()));
  EXPECT_TRUE(back->more[1].same_record(loaded_copy[0]));
  EXPECT_TRUE(back->more[1].equals(a));

  // After leaving, weights are self-contained again.
  EXPECT_EQ(encode_ok(Weight::full()).size(), 9u);
}

TEST_F(WeightSerdeTest, IndexMapMissingWeightAndRepeats) {
  const Weight a = weight_of({{1, 1, ts({{2, 2}})}});
  const Weight b = weight_of({{3, 3, ts({{4, 4}})}});
  PooledWeightContext::enter_encode(std::vector<Weight>{a, b, a});
  // A weight listed twice takes its last position.
  EXPECT_EQ(PooledWeightContext::encode_index(a), 2u);
  Bytes two;
  put32(two, 2);
  EXPECT_EQ(encode_ok(a), two);
  // Identity, not content: an equal weight of another record is missing.
  const Weight c = weight_of({{9, 9, ts({{9, 9}})}});
  for (const bool sizing : {false, true}) {
    SCOPED_TRACE(sizing);
    const base::Result<std::uint64_t> size = base::record_size(c);
    const base::Result<Bytes> bytes = base::encode_record(c);
    ASSERT_FALSE(sizing ? size.has_value() : bytes.has_value());
    const base::CoreError& error = sizing ? size.error() : bytes.error();
    EXPECT_EQ(error.kind(), base::ErrorKind::kSerialization);
    EXPECT_EQ(error.message(), "Weight missing from active pooled serialization context");
  }
  PooledWeightContext::leave_encode();
}

// ---------------------------------------------------------------------------
// Pooled form: visitation sequence.

TEST_F(WeightSerdeTest, VisitationWritesTheNextIndexWhateverTheWeight) {
  const Holder holder{1, Weight::full(), {Weight::empty(), Weight::full()}};
  PooledWeightContext::enter_encode_visitation({7, 3, 7});
  // encode_record sizes first: sizing must not use the sequence up.
  const Bytes bytes = encode_ok(holder);
  PooledWeightContext::leave_encode();  // three handed out: no mismatch
  Bytes expected;
  put32(expected, 1);
  put32(expected, 7);
  put64(expected, 2);
  put32(expected, 3);
  put32(expected, 7);
  EXPECT_EQ(bytes, expected);
}

TEST_F(WeightSerdeTest, VisitationUsedUpFailsWithoutMovingTheCursor) {
  PooledWeightContext::enter_encode_visitation({5});
  Bytes out;
  ASSERT_TRUE(base::append_record(out, Weight::empty()).has_value());
  const base::Result<void> second = base::append_record(out, Weight::empty());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Weight missing from active pooled serialization context");
  EXPECT_EQ(out.size(), 4u);  // nothing appended for the failed weight
  PooledWeightContext::leave_encode();  // cursor 1 == length 1
}

TEST_F(WeightSerdeTest, VisitationCountMismatchIsFatalAndEndsTheContext) {
  PooledWeightContext::enter_encode_visitation({5, 6, 7});
  Bytes out;
  ASSERT_TRUE(base::append_record(out, Weight::empty()).has_value());
  try {
    PooledWeightContext::leave_encode();
    FAIL() << "no fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.text(),
              "packed Weight encode visitation count mismatch: handed out 1, sequence length 3");
  }
  EXPECT_FALSE(PooledWeightContext::is_encoding());
}

// ---------------------------------------------------------------------------
// Pooled form: decoding errors and deferred decode.

TEST_F(WeightSerdeTest, DecodeIndexErrors) {
  const Weight a = weight_of({{1, 1, ts({{2, 2}})}});
  PooledWeightContext::enter_decode({a, Weight::full()});
  Bytes index1;
  put32(index1, 1);
  Bytes index2;
  put32(index2, 2);
  EXPECT_TRUE(base::decode_record<Weight>(index1)->same_record(Weight::full()));
  // An index equal to the pool's length names nothing.
  EXPECT_EQ(decode_weight_error(index2), "invalid pooled Weight index");
  EXPECT_EQ(decode_weight_error({0x01, 0x00, 0x00}), "io error: unexpected end of file");
  PooledWeightContext::leave_decode();
}

TEST_F(WeightSerdeTest, DeferredDecodeRecordsIndexesAndReadsEmpty) {
  PooledWeightContext::enter_deferred_decode(4);
  EXPECT_TRUE(PooledWeightContext::is_decoding());
  EXPECT_TRUE(PooledWeightContext::is_deferred());
  Bytes bytes;
  put32(bytes, 9);
  put32(bytes, 3);
  put64(bytes, 3);
  put32(bytes, 0);
  put32(bytes, 3);
  put32(bytes, 3);
  const base::Result<Holder> back = base::decode_record_exact<Holder>(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->weight.same_record(Weight::empty()));
  for (const Weight& w : back->more) EXPECT_TRUE(w.same_record(Weight::empty()));

  // An index equal to the pool size is refused and not recorded.
  Bytes four;
  put32(four, 4);
  EXPECT_EQ(decode_weight_error(four), "invalid deferred pooled Weight index");

  EXPECT_EQ(PooledWeightContext::take_deferred_indexes(), (std::vector<std::uint32_t>{3, 0, 3, 3}));
  EXPECT_TRUE(PooledWeightContext::is_deferred());  // taking does not end it
  EXPECT_TRUE(PooledWeightContext::take_deferred_indexes().empty());

  // Indexes read after the take stay past leave_decode.
  Bytes two;
  put32(two, 2);
  ASSERT_TRUE(base::decode_record<Weight>(two).has_value());
  PooledWeightContext::leave_decode();
  EXPECT_FALSE(PooledWeightContext::is_decoding());
  EXPECT_EQ(PooledWeightContext::take_deferred_indexes(), (std::vector<std::uint32_t>{2}));
}

TEST_F(WeightSerdeTest, DeferredDecodeTakesPrecedenceOverAnActivePool) {
  PooledWeightContext::enter_decode({Weight::full()});
  PooledWeightContext::enter_deferred_decode(1);
  Bytes zero;
  put32(zero, 0);
  EXPECT_TRUE(base::decode_record<Weight>(zero)->same_record(Weight::empty()));
  PooledWeightContext::leave_decode();  // ends both
  EXPECT_FALSE(PooledWeightContext::is_decoding());
}

// ---------------------------------------------------------------------------
// Misuse and isolation.

TEST_F(WeightSerdeTest, NestingIsFatal) {
  struct Case {
    const char* name;
    void (*enter)();
    const char* text;
  };
  const Case kCases[] = {
      {"encode_in_encode",
       [] { PooledWeightContext::enter_encode(std::vector<Weight>{}); },
       "pooled Weight encode context must not nest"},
      {"visitation_in_encode",
       [] { PooledWeightContext::enter_encode_visitation({}); },
       "pooled Weight encode context must not nest"},
      {"decode_in_decode",
       [] { PooledWeightContext::enter_decode({}); },
       "pooled Weight decode context must not nest"},
      {"deferred_in_deferred",
       [] { PooledWeightContext::enter_deferred_decode(0); },
       "deferred pooled Weight decode context must not nest"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.enter();
    try {
      c.enter();
      ADD_FAILURE() << "no fatal error";
    } catch (const base::FatalError& e) {
      EXPECT_EQ(e.text(), c.text);
    }
    PooledWeightContext::leave_encode();
    PooledWeightContext::leave_decode();
  }
}

TEST_F(WeightSerdeTest, LeavingWithNothingActiveDoesNothing) {
  PooledWeightContext::leave_encode();
  PooledWeightContext::leave_decode();
  EXPECT_FALSE(PooledWeightContext::is_encoding());
  EXPECT_FALSE(PooledWeightContext::is_decoding());
  EXPECT_EQ(PooledWeightContext::encode_index(Weight::full()), std::nullopt);
  EXPECT_EQ(PooledWeightContext::decode_index(0), std::nullopt);
  EXPECT_EQ(PooledWeightContext::decode_deferred_index(0), std::nullopt);
}

TEST_F(WeightSerdeTest, ContextsArePerThread) {
  PooledWeightContext::enter_encode(std::vector<Weight>{Weight::full()});
  PooledWeightContext::enter_decode({Weight::full()});
  Bytes other_encoding;
  base::Result<Weight> other_decoding = Weight::full();
  Bytes self_contained_full = {0x01};
  put64(self_contained_full, 0);
  std::thread([&] {
    other_encoding = encode_ok(Weight::full());
    Bytes empty = {0x00};
    put64(empty, 0);
    other_decoding = base::decode_record_exact<Weight>(empty);
  }).join();
  EXPECT_EQ(other_encoding, self_contained_full);
  ASSERT_TRUE(other_decoding.has_value());
  EXPECT_TRUE(other_decoding->same_record(Weight::empty()));
  EXPECT_EQ(encode_ok(Weight::full()).size(), 4u);
  PooledWeightContext::leave_encode();
  PooledWeightContext::leave_decode();
}

// ---------------------------------------------------------------------------
// Random round trips.

std::vector<Weight> random_weights(std::uint32_t seed, std::size_t n) {
  std::mt19937 rng(seed);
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
    std::uint64_t tsid = (kind == 2) ? kMax - 9 : rng() % 6;
    const std::uint32_t num_entries = 1 + rng() % 5;
    for (std::uint32_t e = 0; e < num_entries; ++e) {
      tsid += rng() % 3;
      const std::uint64_t last = tsid + rng() % 4;
      if (last >= kMax) break;
      RangeSet tokens;
      std::uint64_t token = (rng() % 4 == 0) ? kMax - 8 : rng() % 30;
      for (std::uint32_t r = 0; r < 1 + rng() % 3 && token <= kMax; ++r) {
        const std::uint64_t token_last = std::min<std::uint64_t>(token + rng() % 3, kMax);
        tokens.insert(static_cast<std::uint32_t>(token), static_cast<std::uint32_t>(token_last));
        token = token_last + 2 + rng() % 4;
      }
      map.push_back(static_cast<std::uint32_t>(tsid), static_cast<std::uint32_t>(last),
                    TokenSet::intern(std::move(tokens)));
      tsid = last + 1;
    }
    out.push_back(Weight::intern(std::move(map)));
  }
  return out;
}

TEST_F(WeightSerdeTest, RandomRoundTripsWithoutAPool) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const std::vector<Weight> weights = random_weights(seed, 50);
    const Holder holder{seed, weights.front(), weights};
    const base::Result<Holder> back = base::decode_record_exact<Holder>(encode_ok(holder));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(back->more.size(), weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
      // Interned on both sides: the same record comes back.
      EXPECT_TRUE(back->more[i].same_record(weights[i])) << weights[i].debug_string();
    }
  }
}

TEST_F(WeightSerdeTest, RandomRoundTripsThroughAPool) {
  for (const std::uint32_t seed : {4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    const std::vector<Weight> weights = random_weights(seed, 50);
    // The record names pool weights in another order, some twice.
    std::vector<Weight> named;
    for (std::size_t i = 0; i < weights.size(); ++i) named.push_back(weights[(i * 7) % weights.size()]);
    const Holder holder{seed, weights.back(), named};

    const Bytes pool = WeightPool::encode(weights);
    PooledWeightContext::enter_encode(weights);
    const Bytes index_map_bytes = encode_ok(holder);
    PooledWeightContext::leave_encode();
    EXPECT_EQ(index_map_bytes.size(), 4 + 4 + 8 + 4 * named.size());

    // The visitation sequence of the same record gives the same bytes when
    // it lists the index map's answers in writing order.
    std::vector<std::uint32_t> visitation;
    PooledWeightContext::enter_encode(weights);
    visitation.push_back(*PooledWeightContext::encode_index(holder.weight));
    for (const Weight& w : named) visitation.push_back(*PooledWeightContext::encode_index(w));
    PooledWeightContext::leave_encode();
    PooledWeightContext::enter_encode_visitation(visitation);
    EXPECT_EQ(encode_ok(holder), index_map_bytes);
    PooledWeightContext::leave_encode();

    base::Result<std::vector<Weight>> loaded = pooled_weight_load(pool);
    ASSERT_TRUE(loaded.has_value());
    PooledWeightContext::enter_decode(std::move(*loaded));
    const base::Result<Holder> back = base::decode_record_exact<Holder>(index_map_bytes);
    PooledWeightContext::leave_decode();
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(back->weight.equals(holder.weight));
    ASSERT_EQ(back->more.size(), named.size());
    for (std::size_t i = 0; i < named.size(); ++i) {
      EXPECT_TRUE(back->more[i].equals(named[i])) << named[i].debug_string();
    }
  }
}

}  // namespace
}  // namespace quorvel::weight
