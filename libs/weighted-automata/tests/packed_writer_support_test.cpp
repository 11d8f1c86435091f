// Tests of the packed writer limits and support encoders: the 16-bit fit
// predicates at their exact boundaries, the label-order test in signed
// order, chunk prefix sharing, the sequence section's mode choice, the
// narrow entry bytes and the fast-layout readers' three failure messages.
#include "quorvel/weighted_automata/packed_writer_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/varint.hpp"
#include "quorvel/weight/token_set.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::TokenRange;
using Bytes = std::vector<std::uint8_t>;

TEST(PackedWriterSupportTest, U16FitBoundaries) {
  using Lists = std::vector<std::vector<TokenRange>>;
  const Lists fits = {{{0, 65535}}};
  const Lists too_high = {{{0, 3}, {10, 65536}}};
  const Lists too_many = {std::vector<TokenRange>(65536, TokenRange{1, 1})};
  EXPECT_TRUE(range_lists_fit_u16(fits));
  EXPECT_FALSE(range_list_exceeds_u16(fits));
  EXPECT_FALSE(range_lists_fit_u16(too_high));
  EXPECT_TRUE(range_list_exceeds_u16(too_high));
  EXPECT_FALSE(range_lists_fit_u16(too_many));
  EXPECT_TRUE(range_lists_fit_u16(Lists{}));
}

TEST(PackedWriterSupportTest, LabelOrderRows) {
  struct Case {
    std::string name;
    std::vector<Label> labels;
    bool broken;
  };
  const Case cases[] = {
      {"repeat", {1, 1}, true},
      {"signed_descent", {5, -3}, true},
      {"signed_ascent", {-3, 5}, false},
      {"single", {7}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labels_not_strictly_increasing(c.labels), c.broken);
  }
}

TEST(PackedWriterSupportTest, TokenSetChunkRows) {
  struct Case {
    std::string name;
    std::vector<std::vector<TokenRange>> sets;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty_chunk", {}, {0x00}},
      // Second set keeps [1,3] (k = 1), adds [8,8]: gap 8 - 4 = 4, extent 0.
      {"shared_prefix",
       {{{1, 3}, {7, 9}}, {{1, 3}, {8, 8}}},
       {0x02, 0x00, 0x02, 0x01, 0x02, 0x03, 0x02, 0x01, 0x01, 0x04, 0x00}},
      // A repeat is all prefix, no new ranges.
      {"exact_repeat", {{{1, 3}, {7, 9}}, {{1, 3}, {7, 9}}},
       {0x02, 0x00, 0x02, 0x01, 0x02, 0x03, 0x02, 0x02, 0x00}},
      // Touching ranges: gap 0 after [0,5].
      {"touching", {{{0, 5}, {6, 6}}}, {0x01, 0x00, 0x02, 0x00, 0x05, 0x00, 0x00}},
      {"empty_set", {{}}, {0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    encode_token_set_chunk(out, c.sets);
    EXPECT_EQ(out, c.bytes);
    // The TokenSet form writes the same bytes.
    std::vector<weight::TokenSet> shared;
    for (const auto& s : c.sets) shared.push_back(weight::TokenSet::intern_ranges(s));
    Bytes out2;
    encode_token_set_chunk(out2, std::span<const weight::TokenSet>(shared));
    EXPECT_EQ(out2, c.bytes);
  }
}

TEST(PackedWriterSupportTest, UnsortedChunkIsFatal) {
  const std::vector<std::vector<TokenRange>> sets = {{{5, 9}, {3, 4}}};
  Bytes out;
  EXPECT_THROW(encode_token_set_chunk(out, sets), base::FatalError);
}

TEST(PackedWriterSupportTest, SequenceSectionModes) {
  const std::vector<std::uint32_t> plain = {5, 6, 7, 8};
  const std::vector<std::uint32_t> delta = {1000, 1001, 1002};
  const std::vector<std::span<const std::uint32_t>> seqs = {plain, delta, {}};
  Bytes out;
  encode_u32_sequences(out, seqs);
  const Bytes expected = {0x03,                                      // count
                          0x06, 0x00, 0x04, 0x05, 0x06, 0x07, 0x08,  // plain
                          0x06, 0x01, 0x03, 0xD0, 0x0F, 0x02, 0x02,  // delta
                          0x02, 0x00, 0x00};                         // empty
  EXPECT_EQ(out, expected);
}

TEST(PackedWriterSupportTest, ParallelSequencesMatchSerial) {
  std::vector<std::vector<std::uint32_t>> data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) {
    for (std::size_t j = 0; j < i % 7; ++j) data[i].push_back(static_cast<std::uint32_t>(i * 131 + j * (i % 3)));
  }
  std::vector<std::span<const std::uint32_t>> all(data.begin(), data.end());
  Bytes big;
  encode_u32_sequences(big, all);
  // Serial reference: the same blocks one at a time below the threshold.
  Bytes ref;
  base::append_varint(ref, data.size());
  for (const auto& seq : all) {
    Bytes one;
    encode_u32_sequences(one, std::span<const std::span<const std::uint32_t>>(&seq, 1));
    ref.insert(ref.end(), one.begin() + 1, one.end());
  }
  EXPECT_EQ(big, ref);
}

TEST(PackedWriterSupportTest, NarrowEntries) {
  Bytes t(7);
  pack_narrow_transition(t, 0x7FFFFFFE, 0x102, 7);
  EXPECT_EQ(t, (Bytes{0xFF, 0xFF, 0x02, 0x01, 0x00, 0x07, 0x00}));
  Bytes s(4);
  pack_narrow_state(s, 3, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(s, (Bytes{0x03, 0x00, 0x00, 0x00}));
  pack_narrow_state(s, 3, 4);
  EXPECT_EQ(s, (Bytes{0x03, 0x00, 0x05, 0x00}));
}

TEST(PackedWriterSupportTest, FastReaders) {
  const Bytes section = {1, 0, 0, 0, 2, 0, 0, 0, 9};
  std::uint64_t pos = 0;
  auto v = read_fast_vector<std::uint32_t>(section, pos, 2, FastVectorKind::kU32);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(pos, 8u);
  struct Case {
    std::string name;
    std::uint64_t pos;
    std::uint64_t count;
    FastVectorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"u32_truncated", 4, 2, FastVectorKind::kU32, "truncated fast DWA u32 vector"},
      {"u32_length", 0, std::uint64_t{1} << 62, FastVectorKind::kU32, "overflowing fast DWA vector length"},
      {"u32_offset", ~std::uint64_t{0} - 2, 1, FastVectorKind::kU32, "overflowing fast DWA vector offset"},
      {"i32_truncated", 8, 1, FastVectorKind::kI32, "truncated fast DWA i32 vector"},
      {"pair_truncated", 4, 1, FastVectorKind::kPair, "truncated fast DWA pair vector"},
      {"state_length", 0, std::uint64_t{1} << 62, FastVectorKind::kState,
       "overflowing fast DWA state vector length"},
      {"weight_truncated", 0, 1, FastVectorKind::kWeight, "truncated fast DWA Weight vector"},
      {"row_offset", ~std::uint64_t{0} - 5, 1, FastVectorKind::kRow, "overflowing fast DWA row vector offset"},
  };
  struct Twelve {
    std::uint32_t a, b, c;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t p = c.pos;
    base::Result<std::span<const std::uint8_t>> r =
        detail::take_fast_vector_bytes(section, p, c.count, c.kind);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kSerialization);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(p, c.pos);
  }
  std::uint64_t p = 0;
  EXPECT_FALSE(read_fast_vector<Twelve>(section, p, 1, FastVectorKind::kRow).has_value());
  p = ~std::uint64_t{0} - 3;  // 2^64 - 4
  auto u = read_fast_u32(section, p);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "overflowing fast DWA offset");
  p = 6;
  EXPECT_EQ(read_fast_u32(section, p).error().message(), "truncated fast DWA u32");
  p = 4;
  EXPECT_EQ(*read_fast_u32(section, p), 2u);
  p = 8;
  EXPECT_EQ(read_fast_fixed(section, p, 2).error().message(), "truncated fast DWA fixed section");
  p = 1;
  EXPECT_EQ(read_fast_fixed(section, p, ~std::uint64_t{0}).error().message(),
            "overflowing fast DWA fixed-section offset");
  p = 8;
  EXPECT_EQ(read_fast_fixed(section, p, 1)->size(), 1u);
}

}  // namespace
}  // namespace quorvel::weighted_automata
