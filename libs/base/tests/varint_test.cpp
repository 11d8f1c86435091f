// Unsigned LEB128 varints: exact bytes at every group boundary, both buffer
// kinds, decoding of redundant forms, and the truncation and overflow errors.
#include "quorvel/base/varint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct EncodeCase {
  std::string_view name;
  std::uint64_t value;
  Bytes bytes;
};

const EncodeCase kEncodeCases[] = {
    // Basics.
    {"zero", 0, {0x00}},
    {"one", 1, {0x01}},
    {"largest_one_byte", 127, {0x7F}},
    {"smallest_two_bytes", 128, {0x80, 0x01}},
    {"three_hundred", 300, {0xAC, 0x02}},
    // Group boundaries: a wrong shift or mask shows at the first value that
    // needs one more group.
    {"largest_two_bytes", 16383, {0xFF, 0x7F}},
    {"smallest_three_bytes", 16384, {0x80, 0x80, 0x01}},
    {"u32_max", 0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    {"bit_62", 1ull << 62,
     {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}},
    // Limits: only the top bit spills into the tenth byte.
    {"bit_63", 1ull << 63,
     {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    {"u64_max", std::numeric_limits<std::uint64_t>::max(),
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
};

TEST(VarintTest, EncodesExactBytesAndDecodesThemBack) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.name);
    Bytes out = {0xEE};  // appending must keep what is already there
    append_varint(out, c.value);
    Bytes expected = {0xEE};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(varint_size(c.value), c.bytes.size());

    std::string text = "x";
    append_varint(text, c.value);
    ASSERT_EQ(text.size(), c.bytes.size() + 1);
    EXPECT_EQ(Bytes(text.begin() + 1, text.end()), c.bytes);

    const Result<DecodedVarint> decoded = decode_varint(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, (DecodedVarint{c.value, c.bytes.size()}));
  }
}

struct DecodeCase {
  std::string_view name;
  Bytes bytes;
  std::uint64_t value;
  std::size_t num_bytes;
};

const DecodeCase kDecodeCases[] = {
    // Redundant zero groups are still the same value.
    {"padded_zero", {0x80, 0x00}, 0, 2},
    {"padded_one", {0x81, 0x80, 0x80, 0x00}, 1, 4},
    {"ten_byte_zero",
     {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, 10},
    // Bytes after the varint belong to the caller.
    {"stops_at_first_final_byte", {0x05, 0xFF, 0xFF}, 5, 1},
};

TEST(VarintTest, DecodesRedundantFormsAndStopsAtTheEnd) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    const Result<DecodedVarint> decoded = decode_varint(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, (DecodedVarint{c.value, c.num_bytes}));
  }
}

struct ErrorCase {
  std::string_view name;
  Bytes bytes;
  std::string_view message;
};

const ErrorCase kErrorCases[] = {
    {"empty", {}, "truncated varint"},
    {"continuation_then_end", {0x80}, "truncated varint"},
    {"nine_continuations", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF},
     "truncated varint"},
    // The tenth byte may only hold bit 63.
    {"tenth_byte_two",
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
     "varint overflows 64 bits"},
    {"eleven_bytes",
     {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
     "varint overflows 64 bits"},
    // A naive loop would shift by 70 and wrap: must be overflow, not a value.
    {"endless_continuations",
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     "varint overflows 64 bits"},
};

TEST(VarintTest, ReportsTruncationAndOverflow) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    const Result<DecodedVarint> decoded = decode_varint(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kSerialization);
    EXPECT_EQ(decoded.error().message(), c.message);

    // A failed read leaves the cursor where it was.
    std::span<const std::uint8_t> rest = c.bytes;
    EXPECT_FALSE(read_varint(rest).has_value());
    EXPECT_EQ(rest.size(), c.bytes.size());
  }
}

TEST(VarintTest, ReadAdvancesPastEachValueInTurn) {
  const std::uint64_t values[] = {0, 127, 128, 1ull << 40,
                                  std::numeric_limits<std::uint64_t>::max()};
  Bytes bytes;
  for (std::uint64_t v : values) append_varint(bytes, v);
  std::span<const std::uint8_t> rest = bytes;
  for (std::uint64_t v : values) {
    const Result<std::uint64_t> got = read_varint(rest);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, v);
  }
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace quorvel::base
