// Shared routines of the tokenizer layouts: boundary cases of each.
#include "quorvel/lexer/tokenizer_wire_shared.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(TokenizerWireSharedTest, U16ValuesBelow) {
  EXPECT_TRUE(u16_values_below({}, 0));
  const Bytes v = {0x01, 0x00, 0xFF, 0x00, 0x07};  // 1, 255, odd byte ignored
  EXPECT_FALSE(u16_values_below(v, 0));
  EXPECT_FALSE(u16_values_below(v, 255));
  EXPECT_TRUE(u16_values_below(v, 256));
  const Bytes max = {0xFF, 0xFF};
  EXPECT_FALSE(u16_values_below(max, 65535));
  EXPECT_TRUE(u16_values_below(max, 65536));
}

TEST(TokenizerWireSharedTest, AppendWithWidth) {
  Bytes out;
  append_u32s_with_width(out, std::vector<uint32_t>{0x1234}, 1);
  EXPECT_EQ(out, Bytes({0x34}));
  append_u32s_with_width(out, std::vector<uint32_t>{0x12345678}, 2);
  EXPECT_EQ(out, Bytes({0x34, 0x78, 0x56}));
  append_u32s_with_width(out, std::vector<uint32_t>{0x01020304}, 4);
  EXPECT_EQ(out, Bytes({0x34, 0x78, 0x56, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_THROW(append_u32s_with_width(out, std::vector<uint32_t>{1}, 3), base::FatalError);
}

TEST(TokenizerWireSharedTest, WritePackedRowIds) {
  const std::vector<uint32_t> ids = {1, 300, 7};
  const PackedRowIds wide = narrow_row_ids(ids, 70000);  // owned u32
  Bytes same;
  write_packed_row_ids(same, wide, 4);
  EXPECT_EQ(same, Bytes({1, 0, 0, 0, 0x2C, 1, 0, 0, 7, 0, 0, 0}));
  Bytes narrowed;
  write_packed_row_ids(narrowed, wide, 1);
  EXPECT_EQ(narrowed, Bytes({1, 0x2C, 7}));
  auto buffer = std::make_shared<const std::vector<uint8_t>>(Bytes{9, 1, 0, 0x2C, 1, 7, 0});
  const PackedRowIds backed(PackedRowIds::BackedU16{BackedWindow{buffer, 1, 3}});
  Bytes from_backing;
  write_packed_row_ids(from_backing, backed, 4);
  EXPECT_EQ(from_backing, same);
  const PackedRowIds outside(PackedRowIds::BackedU16{BackedWindow{buffer, 3, 3}});
  EXPECT_THROW(write_packed_row_ids(from_backing, outside, 2), base::FatalError);
  EXPECT_THROW(write_packed_row_ids(from_backing, wide, 3), base::FatalError);
}

TEST(TokenizerWireSharedTest, ReadGiantU32Vector) {
  const Bytes b = {1, 0, 0, 0, 2, 0, 0, 0, 9};
  uint64_t pos = 1;
  auto empty = read_giant_u32_vector(b, pos, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(pos, 1u);
  pos = 0;
  auto two = read_giant_u32_vector(b, pos, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(pos, 8u);
  pos = 5;
  auto ends_exactly = read_giant_u32_vector(b, pos, 1);
  ASSERT_TRUE(ends_exactly.has_value());
  EXPECT_EQ(pos, 9u);
  pos = 6;
  EXPECT_EQ(read_giant_u32_vector(b, pos, 1).error().message(), "truncated giant tokenizer vector");
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(read_giant_u32_vector(b, pos, uint64_t{1} << 62).error().message(),
            "giant vector overflow");
  pos = UINT64_MAX - 2;
  EXPECT_EQ(read_giant_u32_vector(b, pos, 1).error().message(), "giant tokenizer offset overflow");
}

TEST(TokenizerWireSharedTest, CountValueChanges) {
  EXPECT_EQ(count_value_changes(std::vector<uint32_t>{7, 7, 8, 8, 9}, 2), 2u);
  EXPECT_EQ(count_value_changes(std::vector<uint32_t>{7, 8, 9}, 3), 1u);
  EXPECT_EQ(count_value_changes(std::vector<uint32_t>{7}, 2), 0u);
  EXPECT_THROW(count_value_changes(std::vector<uint32_t>{1, 2}, 1), base::FatalError);
}

}  // namespace
}  // namespace quorvel::lexer
