// Packed runtime forms: row bounds of packed rows (owned and backed), row
// decoding against plain DFA rows, packed compressed segments (row sharing,
// 16-bit deltas and the overflow table), the two packing passes of a
// compiled tokenizer with their thresholds, narrowing of row ids, and
// terminal rebasing.
#include "quorvel/lexer/packed_runtime.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/tokenizer_test_support.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {
namespace {

using test_support::fatal_text;

std::shared_ptr<const std::vector<uint32_t>> u32s(std::vector<uint32_t> v) {
  return std::make_shared<const std::vector<uint32_t>>(std::move(v));
}

PackedRuntimeTransitions owned_rows(std::vector<uint32_t> offsets, std::vector<uint8_t> bytes,
                                    std::vector<uint16_t> targets) {
  PackedRuntimeTransitions rows;
  rows.byte_offsets = u32s(std::move(offsets));
  rows.bytes = PackedByteArray::owned(std::move(bytes));
  rows.targets =
      PackedTargets::U16{std::make_shared<const std::vector<uint16_t>>(std::move(targets))};
  return rows;
}

TEST(PackedRuntimeTest, RowLengthTable) {
  // Offsets [0, 2, 5] over five bytes, four u16 targets.
  const PackedRuntimeTransitions rows = owned_rows({0, 2, 5}, {1, 2, 3, 4, 5}, {0, 1, 2, 3});
  EXPECT_EQ(rows.row_length(0), 2u);
  EXPECT_EQ(rows.row_length(1), std::nullopt);  // end 5 passes the four targets
  EXPECT_EQ(rows.row_length(2), std::nullopt);  // no row end
  // Equal offsets: an empty row.
  const PackedRuntimeTransitions empty = owned_rows({0, 0, 1, 1}, {7}, {3});
  EXPECT_EQ(empty.row_length(0), 0u);
  EXPECT_TRUE(decode_packed_row(empty, 0).empty());
  EXPECT_EQ(empty.row_length(2), 0u);
  EXPECT_EQ(empty.row_length(3), std::nullopt);
  // Decreasing offsets.
  const PackedRuntimeTransitions backwards = owned_rows({2, 1}, {1, 2}, {0, 0});
  EXPECT_EQ(backwards.row_length(0), std::nullopt);
  EXPECT_EQ(fatal_text([&] { (void)decode_packed_row(rows, 1); }),
            "packed tokenizer row lengths were validated");
}

TEST(PackedRuntimeTest, BackedTargetsReadInPlaceAndNeverLeaveTheBuffer) {
  // Two rows, targets 0x01020304 and 7 as little-endian u32 after 3 junk bytes.
  auto buffer = std::make_shared<const std::vector<uint8_t>>(
      std::vector<uint8_t>{9, 9, 9, 4, 3, 2, 1, 7, 0, 0, 0});
  PackedRuntimeTransitions rows;
  rows.byte_offsets = u32s({0, 1, 2});
  rows.bytes = PackedByteArray(BackedWindow{buffer, 0, 2});
  rows.targets = PackedTargets::BackedU32{BackedWindow{buffer, 3, 2}};
  EXPECT_EQ(rows.row_length(1), 1u);
  EXPECT_EQ(decode_packed_row(rows, 0), (std::vector<LexerTransition>{{9, 0x01020304u}}));
  EXPECT_EQ(rows.lookup(1, 9), 7u);
  // A window one element too long: every row is absent, even empty ones.
  PackedRuntimeTransitions past = rows;
  past.targets = PackedTargets::BackedU32{BackedWindow{buffer, 3, 3}};
  past.byte_offsets = u32s({0, 0, 1});
  EXPECT_EQ(past.row_length(0), std::nullopt);
  EXPECT_EQ(past.row_length(1), std::nullopt);
  // A start so large that start + 4 * len overflows.
  PackedRuntimeTransitions overflow = rows;
  overflow.targets = PackedTargets::BackedU32{BackedWindow{buffer, UINT64_MAX - 2, 2}};
  EXPECT_EQ(overflow.row_length(0), std::nullopt);
  EXPECT_EQ(overflow.targets.get(0), std::nullopt);
}

TEST(PackedRuntimeTest, ContiguousRowsAreIndexedAndOthersSearched) {
  // Row 0: bytes 10..41 (32 contiguous); row 1: 10..40 plus 42.
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> targets;
  for (int b = 10; b <= 41; ++b) {
    bytes.push_back(static_cast<uint8_t>(b));
    targets.push_back(static_cast<uint16_t>(b + 100));
  }
  for (int b = 10; b <= 40; ++b) {
    bytes.push_back(static_cast<uint8_t>(b));
    targets.push_back(static_cast<uint16_t>(b + 200));
  }
  bytes.push_back(42);
  targets.push_back(999);
  const PackedRuntimeTransitions rows = owned_rows({0, 32, 64}, bytes, targets);
  EXPECT_EQ(rows.lookup(0, 41), 141u);
  EXPECT_EQ(rows.lookup(0, 10), 110u);
  EXPECT_EQ(rows.lookup(0, 42), std::nullopt);
  EXPECT_EQ(rows.lookup(0, 9), std::nullopt);
  EXPECT_EQ(rows.lookup(1, 42), 999u);
  EXPECT_EQ(rows.lookup(1, 41), std::nullopt);
  EXPECT_EQ(rows.lookup(1, 40), 240u);
}

TEST(PackedRuntimeTest, SegmentRowsAddTheirOffset) {
  PackedRuntimeTransitionSegment seg{
      100, std::make_shared<const PackedRuntimeTransitions>(owned_rows({0, 1}, {'a'}, {3}))};
  EXPECT_EQ(decode_packed_segment_row(seg, 0), (std::vector<LexerTransition>{{'a', 103}}));
  // As a row block of a tokenizer.
  Tokenizer tok = Tokenizer::from_dfa(LexerDfa(105), 1);
  tok.packed_runtime_transition_segments =
      std::make_shared<const std::vector<PackedRuntimeTransitionSegment>>(
          std::vector<PackedRuntimeTransitionSegment>{seg});
  EXPECT_EQ(tok.next_state(100, 'a'), 103u);
  EXPECT_EQ(tok.transitions(100).collect(), (std::vector<LexerTransition>{{'a', 103}}));
  EXPECT_EQ(tok.materialize().state(100).transitions, (std::vector<LexerTransition>{{'a', 103}}));
  EXPECT_EQ(tok.transition_count(), 1u);
  // A block at the very top whose target would pass u32::MAX.
  Tokenizer top = Tokenizer::from_dfa(LexerDfa(1), 1);
  top.packed_runtime_transition_segments =
      std::make_shared<const std::vector<PackedRuntimeTransitionSegment>>(
          std::vector<PackedRuntimeTransitionSegment>{
              {UINT32_MAX,
               std::make_shared<const PackedRuntimeTransitions>(owned_rows({0, 1}, {'a'}, {1}))}});
  EXPECT_EQ(top.next_state(UINT32_MAX, 'a'), std::nullopt);
  EXPECT_TRUE(top.transitions(UINT32_MAX).collect().empty());
}

// Packed rows decode to the plain rows of random DFAs, and a tokenizer that
// holds its rows only there answers like the plain DFA.
TEST(PackedRuntimeTest, PackedRowsDecodeToPlainRowsOnRandomDfas) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 30; ++round) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 50);
    const LexerDfa dfa = testing::random_dfa(rng, {n, 2, 40, 0.3, 0.2, 0.1, false});
    std::vector<uint32_t> offsets{0};
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> targets;
    for (const LexerDfaState& st : dfa.states()) {
      for (const LexerTransition& t : st.transitions) {
        bytes.push_back(t.byte);
        targets.push_back(t.target);
      }
      offsets.push_back(static_cast<uint32_t>(bytes.size()));
    }
    auto rows = std::make_shared<PackedRuntimeTransitions>();
    rows->byte_offsets = u32s(offsets);
    rows->bytes = PackedByteArray::owned(bytes);
    if (round % 2 == 0) {
      rows->targets = PackedTargets::U32{u32s(targets)};
    } else {
      // Backed form at an odd start inside a larger buffer.
      std::vector<uint8_t> buf(3);
      for (uint32_t t : targets) {
        for (int i = 0; i < 4; ++i) buf.push_back(static_cast<uint8_t>(t >> (8 * i)));
      }
      buf.push_back(0xEE);
      rows->targets = PackedTargets::BackedU32{BackedWindow{
          std::make_shared<const std::vector<uint8_t>>(std::move(buf)), 3, targets.size()}};
    }
    for (uint32_t s = 0; s < n; ++s) {
      ASSERT_EQ(rows->row_length(s), dfa.state(s).transitions.size());
      ASSERT_EQ(decode_packed_row(*rows, s), dfa.state(s).transitions);
    }
    Tokenizer tok = Tokenizer::from_dfa(testing::without_rows(dfa, 0, n), 2);
    tok.packed_runtime_transitions = rows;
    testing::expect_same_answers(tok, dfa, "round " + std::to_string(round));
    EXPECT_EQ(tok.materialize(), dfa);
    EXPECT_EQ(tok.transition_count(), dfa.transition_count());
  }
}

// A segment of `count` states where state i moves on 'a' to i + step (when
// inside), so all states share one row up to the segment end.
CompressedTransitionSegment stride_segment(uint32_t offset, uint32_t count, int64_t step) {
  LexerDfa dfa(offset + count);
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t t = static_cast<int64_t>(i) + step;
    if (t >= 0 && t < count) dfa.set_transition(offset + i, 'a', offset + static_cast<uint32_t>(t));
  }
  return testing::segment_from_rows(dfa, offset, count);
}

TEST(PackedRuntimeTest, DeltaWidthsAndOverflowTable) {
  struct Case {
    int64_t step;
    bool overflow;
  };
  const Case cases[] = {{1, false}, {-32767, false}, {32767, false}, {-32768, true},
                        {40000, true}, {-40000, true}};
  for (const Case& c : cases) {
    const uint32_t count = 80001;
    const CompressedTransitionSegment seg = stride_segment(7, count, c.step);
    const std::optional<PackedSegmentRows> rows = pack_compressed_segment(seg);
    ASSERT_TRUE(rows.has_value()) << c.step;
    EXPECT_EQ(rows->overflow_indices.empty(), !c.overflow) << c.step;
    const PackedCompressedTransitionSegment packed = freeze_packed_compressed_segment(seg, *rows);
    EXPECT_EQ(packed.byte_to_class.owned_values()->get(), seg.byte_to_class.get());
    EXPECT_EQ(packed.class_members, seg.class_members);
    for (uint32_t i : {0u, 1u, 40000u, 40001u, count - 1}) {
      const int64_t t = static_cast<int64_t>(i) + c.step;
      const std::optional<uint32_t> want =
          t >= 0 && t < count ? std::optional<uint32_t>(7 + static_cast<uint32_t>(t))
                              : std::nullopt;
      EXPECT_EQ(packed.next_state(7 + i, 'a'), want) << c.step << " at " << i;
      EXPECT_EQ(packed.next_state(7 + i, 'b'), std::nullopt);
    }
    EXPECT_EQ(packed.to_compressed(), seg) << c.step;
  }
}

TEST(PackedRuntimeTest, OverflowEntryWithoutIndexIsNoTransition) {
  const CompressedTransitionSegment seg = stride_segment(0, 50000, 40000);
  PackedCompressedTransitionSegment packed =
      freeze_packed_compressed_segment(seg, *pack_compressed_segment(seg));
  EXPECT_EQ(packed.next_state(0, 'a'), 40000u);
  packed.overflow_indices = u32s({});
  packed.overflow_deltas = std::make_shared<const std::vector<int32_t>>();
  EXPECT_EQ(packed.next_state(0, 'a'), std::nullopt);
  EXPECT_EQ(fatal_text([&] { (void)packed.to_compressed(); }),
            "validated packed segment has every delta");
  // A state outside the segment has no row.
  EXPECT_EQ(packed.expanded_transitions_of(50000), 0u);
}

TEST(PackedRuntimeTest, PackingDeclinesTooManyClasses) {
  LexerDfa dfa(256);
  for (uint32_t b = 0; b < 256; ++b) dfa.set_transition(0, static_cast<uint8_t>(b), b);
  const CompressedTransitionSegment seg = testing::segment_from_rows(dfa, 0, 256);
  ASSERT_EQ(seg.class_members->size(), 256u);
  EXPECT_FALSE(pack_compressed_segment(seg).has_value());
}

TEST(PackedRuntimeTest, NarrowRowIdsAndFreezeWidths) {
  struct Case {
    uint64_t bound;
    uint32_t width;
  };
  for (const Case& c : {Case{0, 1}, Case{256, 1}, Case{257, 2}, Case{65536, 2}, Case{65537, 4}}) {
    const PackedRowIds ids = narrow_row_ids({0, 3, 0x12345}, c.bound);
    EXPECT_EQ(ids.width(), c.width) << c.bound;
    EXPECT_EQ(ids.get(1), 3u);
    const uint32_t mask = c.width == 4 ? 0xFFFFFFFFu : (1u << (8 * c.width)) - 1;
    EXPECT_EQ(ids.get(2), 0x12345u & mask) << c.bound;
    EXPECT_EQ(ids.get(3), std::nullopt);
  }
  LexerDfa dfa(1);
  const CompressedTransitionSegment seg = testing::segment_from_rows(dfa, 0, 1);
  const auto rows_with = [](uint32_t row_offsets) {
    PackedSegmentRows rows;
    rows.row_offsets.assign(row_offsets, 0);
    return rows;
  };
  EXPECT_EQ(freeze_packed_compressed_segment(seg, rows_with(257)).row_ids.width(), 1u);
  EXPECT_EQ(freeze_packed_compressed_segment(seg, rows_with(258)).row_ids.width(), 2u);
  EXPECT_EQ(freeze_packed_compressed_segment(seg, rows_with(0)).row_ids.width(), 1u);
}

TEST(PackedRuntimeTest, TerminalRebasing) {
  const std::vector<uint32_t> list{0, 5};
  EXPECT_EQ(rebase_terminal_list(list, 10), (std::vector<uint32_t>{10, 15}));
  const std::vector<uint32_t> top{UINT32_MAX};
  EXPECT_EQ(fatal_text([&] { (void)rebase_terminal_list(top, 1); }),
            "packed tokenizer terminal offset overflow");
  const std::vector<std::vector<uint32_t>> lists{{1}, {}, {2, 3}};
  EXPECT_EQ(rebase_terminal_lists(lists, 1),
            (std::vector<std::vector<uint32_t>>{{2}, {}, {3, 4}}));
  const std::vector<std::shared_ptr<const BitSet>> sets{
      std::make_shared<const BitSet>(BitSet::from_indices(5, {0, 4})),
      std::make_shared<const BitSet>(2)};
  const std::vector<BitSet> rebased = rebase_terminal_sets(sets, 3, 8);
  EXPECT_EQ(rebased[0], BitSet::from_indices(8, {3, 7}));
  EXPECT_EQ(rebased[1], BitSet(8));
  const std::vector<std::shared_ptr<const BitSet>> five{
      std::make_shared<const BitSet>(BitSet::from_indices(6, {5}))};
  EXPECT_EQ(fatal_text([&] { (void)rebase_terminal_sets(five, 3, 8); }),
            "rebased packed tokenizer terminal exceeds merged domain");
}

// A hub plus one component whose rows are in a compressed segment.
Tokenizer segment_tokenizer(const LexerDfa& reference, uint32_t offset, uint32_t count,
                            uint32_t terminals) {
  std::vector<CompressedTransitionSegment> segs{
      testing::segment_from_rows(reference, offset, count)};
  return Tokenizer::from_dfa_with_segments(testing::without_rows(reference, offset, count),
                                           terminals, nullptr, segs);
}

// A chain component of `count` states (state i: 'a' -> i+1, 'b' and digits
// -> i), accepting group i % groups at every seventh state.
LexerDfa chain_tokenizer_dfa(uint32_t count, uint32_t groups) {
  LexerDfa dfa(1 + count);
  dfa.set_num_groups(groups);
  dfa.add_epsilon(0, 1);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t s = 1 + i;
    if (i + 1 < count) dfa.set_transition(s, 'a', s + 1);
    dfa.set_transition(s, 'b', s);
    for (uint8_t d = '0'; d <= '9'; ++d) dfa.set_transition(s, d, s);
    BitSet fin(groups);
    if (i % 7 == 0) fin.insert(i % groups);
    dfa.set_state_groups(s, fin, BitSet::from_indices(groups, {i % groups}));
    if (i % 1000 == 5) dfa.add_epsilon(s, 1);
  }
  return dfa;
}

TEST(PackedRuntimeTest, PackCompressedSegmentsThresholdAndAnswers) {
  {  // 99,999 segment states: declined.
    const LexerDfa dfa = chain_tokenizer_dfa(99999, 3);
    Tokenizer tok = segment_tokenizer(dfa, 1, 99999, 3);
    EXPECT_FALSE(tok.pack_compressed_segments());
    EXPECT_EQ(tok.compressed_transition_segments->size(), 1u);
  }
  {  // 129 terminals: declined.
    const LexerDfa dfa = chain_tokenizer_dfa(100000, 129);
    Tokenizer tok = segment_tokenizer(dfa, 1, 100000, 129);
    EXPECT_FALSE(tok.pack_compressed_segments());
  }
  const LexerDfa dfa = chain_tokenizer_dfa(100000, 3);
  Tokenizer tok = segment_tokenizer(dfa, 1, 100000, 3);
  (void)tok.transition_count();
  ASSERT_TRUE(tok.pack_compressed_segments());
  EXPECT_FALSE(tok.testing_only_any_lazy_cell_filled());
  EXPECT_TRUE(tok.compressed_transition_segments->empty());
  ASSERT_EQ(tok.packed_compressed_transition_segments->size(), 1u);
  ASSERT_NE(tok.packed_runtime_metadata, nullptr);
  // Rows are shared: the chain's interior states all use one row.
  const auto& packed = (*tok.packed_compressed_transition_segments)[0];
  EXPECT_LE(packed.row_offsets->size(), 6u);
  EXPECT_EQ(packed.row_ids.width(), 1u);
  EXPECT_EQ(tok.packed_runtime_metadata->finalizer_row_ids.width(), 1u);
  testing::expect_same_answers(tok, dfa, "packed");
  EXPECT_EQ(tok.materialize(), dfa);
  EXPECT_EQ(tok.transition_count(), dfa.transition_count());
  EXPECT_FALSE(tok.pack_compressed_segments());  // already packed
  EXPECT_TRUE(tok.is_segment_state(1));
  EXPECT_EQ(tok.find_compressed_segment(1), nullptr);
}

TEST(PackedRuntimeTest, PackTransitionRowsThresholds) {
  {  // Declined below 3,907 states whatever the transition count.
    Tokenizer tok = Tokenizer::from_dfa(LexerDfa(3906), 1);
    EXPECT_FALSE(tok.pack_transition_rows());
  }
  const auto dense = [](uint32_t n, uint64_t transitions) {
    LexerDfa dfa(n);
    uint64_t left = transitions;
    for (uint32_t s = 0; s < n && left > 0; ++s) {
      std::vector<LexerTransition> row;
      for (uint32_t b = 0; b < 256 && left > 0; ++b, --left) {
        row.push_back({static_cast<uint8_t>(b), (s + b) % n});
      }
      dfa.set_transitions(s, std::move(row));
    }
    return dfa;
  };
  {
    Tokenizer tok = Tokenizer::from_dfa(dense(3907, 999999), 1);
    EXPECT_FALSE(tok.pack_transition_rows());
    EXPECT_EQ(tok.packed_runtime_transitions, nullptr);
  }
  const LexerDfa dfa = dense(3907, 1000000);
  Tokenizer tok = Tokenizer::from_dfa(dfa.clone(), 1);
  ASSERT_TRUE(tok.pack_transition_rows());
  EXPECT_EQ(tok.packed_runtime_transitions->targets.width(), 2u);
  EXPECT_FALSE(tok.pack_transition_rows());
  for (uint32_t s : {0u, 1u, 2000u, 3906u}) {
    EXPECT_EQ(tok.transitions(s).collect(), dfa.state(s).transitions);
  }
  EXPECT_EQ(tok.transition_count(), 1000000u);
}

}  // namespace
}  // namespace quorvel::lexer
