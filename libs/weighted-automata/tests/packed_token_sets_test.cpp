#include "quorvel/weighted_automata/packed_token_sets.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/varint.hpp"
#include "quorvel/weighted_automata/dwf7_dwf8_sections.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"
#include "quorvel/weighted_automata/runtime_section_emitter.hpp"
#include "quorvel/weighted_automata/testing/runtime_section_test_support.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::RangeSet;
using weight::TokenRange;
using weight::TokenSet;

TokenSet ts(std::vector<TokenRange> ranges) {
  return TokenSet::intern(RangeSet::from_ranges(ranges));
}

std::vector<TokenRange> ranges_of(const TokenSetView& v) {
  return v.to_ranges().value_or(std::vector<TokenRange>{{0xDEAD, 0xBEEF}});
}

TEST(PackedTokenSets, WordSpansCountTouchedMaskWords) {
  struct Case {
    const char* name;
    std::vector<TokenRange> ranges;
    std::uint32_t word_spans;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"one_word", {{3, 60}}, 1},
      {"word_boundary", {{63, 64}}, 2},
      {"two_ranges_one_word", {{1, 2}, {5, 9}}, 2},
      {"long", {{0, 639}}, 10},
      // Saturates instead of wrapping: 2^26 words per full range.
      {"saturates", {{0, 0xFFFFFFFFu}}, 1u << 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_set_word_spans(c.ranges), c.word_spans);
  }
  std::vector<TokenRange> many(70, TokenRange{0, 0xFFFFFFFFu});
  EXPECT_EQ(token_set_word_spans(many), 0xFFFFFFFFu);
}

TEST(PackedTokenSets, ViewsOfEveryKindDecodeTheSameRanges) {
  // {[0, 0], [2, 5], [100, 120]} in each stored form.
  const std::vector<TokenRange> want{{0, 0}, {2, 5}, {100, 120}};
  const std::vector<PackedRange16> pairs16{{0, 0}, {2, 5}, {100, 120}};
  const std::vector<std::uint8_t> pair_bytes{0, 0, 0, 0, 2, 0, 5, 0, 100, 0, 120, 0};
  const std::vector<std::uint16_t> codes{0, 2 | (3 << 13), 0xE000 | 100};
  const std::vector<std::uint16_t> overflows{20};
  const std::vector<std::uint8_t> code_bytes{0, 0, 2, 0x60, 100, 0xE0};
  const std::vector<std::uint8_t> overflow_bytes{20, 0};
  const std::vector<std::uint8_t> stream{0, 0, 1, 3, 94, 20, 0xFF};  // trailing byte: next set
  const TokenSet set = ts(want);
  const TokenSetView views[] = {
      TokenSetView::of_u32_pairs(7, 3, want),
      TokenSetView::of_u16_pairs(7, 3, pairs16),
      TokenSetView::of_u16_pair_bytes(7, 3, pair_bytes),
      TokenSetView::of_compact_codes(7, 3, codes, overflows),
      TokenSetView::of_compact_code_bytes(7, 3, code_bytes, overflow_bytes),
      TokenSetView::of_range_stream(7, 3, 3, stream),
      TokenSetView::of_token_set(7, 3, set),
  };
  for (const TokenSetView& v : views) {
    SCOPED_TRACE(static_cast<int>(v.kind()));
    EXPECT_EQ(ranges_of(v), want);
    EXPECT_EQ(v.range_count(), 3u);
    EXPECT_EQ(v.token_set_id(), 7u);
    EXPECT_EQ(v.word_spans(), 3u);
    for (const std::uint32_t t : {0u, 1u, 2u, 5u, 6u, 99u, 100u, 120u, 121u}) {
      EXPECT_EQ(v.contains(t), set.contains(t)) << t;
    }
    EXPECT_EQ(v.debug_string(), "ts7 ws3 [0-0 2-5 100-120]");
  }
}

TEST(PackedTokenSets, CompactCodesTakeWideWidthsFromTheOverflowList) {
  // 0xDFFF: lo 0x1FFF, width 6 (its own field); 0xE000 and above: lo from
  // the low 13 bits, width from the next overflow value.
  const std::vector<std::uint16_t> codes{0xDFFF, 0xFFFF, 0xE005};
  const std::vector<std::uint16_t> widths{7, 300};
  const TokenSetView v = TokenSetView::of_compact_codes(0, 0, codes, widths);
  EXPECT_EQ(ranges_of(v), (std::vector<TokenRange>{{0x1FFF, 0x1FFF + 6}, {0x1FFF, 0x1FFF + 7}, {5, 305}}));
  // A missing overflow value does not decode.
  const TokenSetView short_list = TokenSetView::of_compact_codes(0, 0, codes, std::span(widths).first(1));
  EXPECT_FALSE(short_list.to_ranges().has_value());
  EXPECT_EQ(short_list.debug_string(), "ts0 ws0 [8191-8197 8191-8198 ?]");
}

TEST(PackedTokenSets, BadRangeStreamsDoNotDecode) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"truncated_pair", {0}, 1},
      {"truncated_varint", {0x80}, 1},
      {"hi_past_u32", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1}, 1},
      {"gap_past_u32", {0x80, 0x80, 0x80, 0x80, 0x10, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TokenSetView::of_range_stream(0, 0, c.count, c.bytes).to_ranges().has_value());
  }
}

TEST(PackedTokenSets, RangeStreamEncoding) {
  std::vector<std::uint8_t> out;
  append_token_set_range_stream(out, std::vector<TokenRange>{{0, 0}, {2, 5}});
  EXPECT_EQ(out, (std::vector<std::uint8_t>{2, 0, 0, 1, 3}));
  out.clear();
  append_token_set_range_stream(out, {});
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0}));
  out.clear();
  // Gaps and widths past one byte.
  append_token_set_range_stream(out, std::vector<TokenRange>{{200, 200}, {0xFFFFFFF0u, 0xFFFFFFFFu}});
  std::vector<std::uint8_t> want{2};
  base::append_varint(want, 200);
  base::append_varint(want, 0);
  base::append_varint(want, 0xFFFFFFF0u - 201);
  base::append_varint(want, 15);
  EXPECT_EQ(out, want);
}

TEST(PackedTokenSets, ChunkBuilderSpansAndWordSpans) {
  const std::vector<TokenSet> sets{ts({{1, 2}, {64, 64}}), TokenSet::empty(), ts({{5, 5}})};
  const auto chunk = build_token_set_chunk(sets);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->ranges, (std::vector<TokenRange>{{1, 2}, {64, 64}, {5, 5}}));
  EXPECT_EQ(chunk->spans, (std::vector<PackedRuntimeTokenSetSpan>{{0, 2, 2}, {2, 0, 0}, {2, 1, 1}}));
  // The sequential iterator cuts 1024 at a time with the same chunks.
  std::vector<TokenSet> many;
  for (std::uint32_t i = 0; i < 2500; ++i) many.push_back(ts({{i, i + 1}}));
  TokenSetChunkIter iter(many);
  std::size_t chunks = 0;
  std::size_t sets_seen = 0;
  while (auto c = iter.next()) {
    ASSERT_TRUE(c->has_value());
    const auto direct = build_token_set_chunk(
        std::span(many).subspan(chunks * 1024, std::min<std::size_t>(1024, many.size() - chunks * 1024)));
    EXPECT_EQ(**c, *direct);
    sets_seen += (*c)->spans.size();
    ++chunks;
  }
  EXPECT_EQ(chunks, 3u);
  EXPECT_EQ(sets_seen, 2500u);
}

// A DWA whose token sets live in the chunked tables: set i is {[2i, 2i + i % 2]}.
PackedRuntimeDwa chunked_dwa(std::uint32_t num_sets) {
  std::vector<TokenSet> sets;
  for (std::uint32_t i = 0; i < num_sets; ++i) sets.push_back(ts({{2 * i, 2 * i + i % 2}}));
  PackedRuntimeDwaParts p;
  p.geometries.push_list({});
  TokenSetChunkIter iter(sets);
  while (auto c = iter.next()) p.token_set_chunks.push_back(std::move(**c));
  for (std::uint32_t i = 0; i < num_sets; ++i) p.token_set_locations.push_back({i / 1024, i % 1024});
  return *PackedRuntimeDwa::from_parts_checked(std::move(p));
}

TEST(PackedTokenSets, ChunkedLookupAcrossChunkBoundaries) {
  const PackedRuntimeDwa dwa = chunked_dwa(1025);
  EXPECT_EQ(dwa.parts().token_set_locations[1023], (PackedRuntimeTokenSetLocation{0, 1023}));
  EXPECT_EQ(dwa.parts().token_set_locations[1024], (PackedRuntimeTokenSetLocation{1, 0}));
  EXPECT_EQ(ranges_of(*dwa.token_set(1023)), (std::vector<TokenRange>{{2046, 2047}}));
  EXPECT_EQ(ranges_of(*dwa.token_set(1024)), (std::vector<TokenRange>{{2048, 2048}}));
  EXPECT_FALSE(dwa.token_set(1025).has_value());
}

TEST(PackedTokenSets, EncodedBlocksAndRangeCounts) {
  const PackedRuntimeDwa dwa = chunked_dwa(2560);
  // The block of ids 2048..2559: LEB128 512, then 512 set streams.
  const std::vector<std::uint8_t> block = encode_token_set_range_stream(dwa, 2048, 2560);
  std::vector<std::uint8_t> want;
  base::append_varint(want, 512);
  for (std::uint32_t id = 2048; id < 2560; ++id) {
    append_token_set_range_stream(want, *dwa.token_set(id)->to_ranges());
  }
  EXPECT_EQ(block, want);
  const auto blocks = encode_token_set_range_stream_blocks(dwa);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[2], block);
  EXPECT_EQ(encode_token_set_range_stream(dwa, 5, 5), (std::vector<std::uint8_t>{0}));
  // One range per set: 1024, 1024 and 512 ranges.
  EXPECT_EQ(token_chunk_range_counts(dwa, 2560, 0, 3), (std::vector<std::uint32_t>{1024, 1024, 512}));
  EXPECT_EQ(token_chunk_range_counts(dwa, 2560, 1, 2), (std::vector<std::uint32_t>{1024}));
  // An id past the table is a broken invariant of the writer.
  EXPECT_THROW(encode_token_set_range_stream(dwa, 2559, 2561), base::FatalError);
  EXPECT_THROW(token_chunk_range_counts(dwa, 2561, 2, 3), base::FatalError);
}

TEST(PackedTokenSets, ChunkRecordsCarryTheirCounts) {
  const std::vector<std::uint8_t> payload{9, 8, 7};
  const std::vector<std::uint32_t> counts{5, 0x01020304};
  std::vector<std::uint8_t> record(15);
  write_token_chunk_record(record, 1, payload, 2, counts);
  EXPECT_EQ(record, (std::vector<std::uint8_t>{3, 0, 0, 0, 2, 0, 0, 0, 4, 3, 2, 1, 9, 8, 7}));
  std::vector<std::uint8_t> wrong(14);
  EXPECT_THROW(write_token_chunk_record(wrong, 1, payload, 2, counts), base::FatalError);
  EXPECT_THROW(write_token_chunk_record(record, 2, payload, 2, counts), base::FatalError);
}

TEST(PackedTokenSets, RangeChecksum) {
  const TokenSetRangeChecksum c = token_set_range_checksum(ts({{1, 2}, {10, 10}}));
  EXPECT_EQ(c.ranges, 2u);
  EXPECT_EQ(c.checksum, (2ull << 17) + 1 + (10ull << 17) + 10);
}

// The word-span walk of the narrow section writers: one value per set in id
// order, the same in every storage, stopping at the first id without a set.
TEST(PackedTokenSets, WordSpansOfARunOfTokenSets) {
  testing_support::ModelDwa m;
  // Word spans 1, 2, 0 and 1 + ((300 >> 6) - (200 >> 6) + 1) = 3.
  m.token_sets = {{{0, 63}}, {{0, 64}}, {}, {{10, 12}, {200, 300}}};
  m.geometries = {{}};
  m.weights = {{true, 0, {}}};
  m.rows = {{}};
  m.finals = {kNoFinalWeight};
  const std::vector<std::uint8_t> dwf8 =
      packed_runtime_dwa_layout(PackedRuntimeDwa::from_parts(testing_support::narrow_parts(m)));
  ASSERT_EQ(runtime_section_layout_of(dwf8), RuntimeSectionLayout::kDwf8);
  auto backed = load_backed_packed_runtime_dwa(std::make_shared<const std::vector<std::uint8_t>>(dwf8), 0,
                                               dwf8.size());
  ASSERT_TRUE(backed.has_value()) << backed.error().message();
  const PackedRuntimeDwa owned_wide = PackedRuntimeDwa::from_parts(testing_support::wide_parts(m, false));
  const PackedRuntimeDwa owned_narrow = PackedRuntimeDwa::from_parts(testing_support::narrow_parts(m));
  const PackedRuntimeDwa* storages[] = {&owned_wide, &owned_narrow, &*backed};

  struct Case {
    const char* name;
    std::uint32_t first;
    std::uint32_t end;
    TokenSetWordSpans want;
  };
  const Case cases[] = {
      {"all", 0, 4, {{1, 2, 0, 3}, false}},
      {"inner", 1, 3, {{2, 0}, false}},
      {"runs_past_the_table", 2, 6, {{0, 3}, true}},
      {"first_absent", 4, 5, {{}, true}},
      {"empty_run", 3, 3, {{}, false}},
      {"first_after_end", 3, 1, {{}, false}},
  };
  for (const PackedRuntimeDwa* dwa : storages) {
    SCOPED_TRACE(static_cast<int>(dwa->storage()));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(dwa->token_set_word_spans(c.first, c.end), c.want);
    }
  }
}

}  // namespace
}  // namespace quorvel::weighted_automata
