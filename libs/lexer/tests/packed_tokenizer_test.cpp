// The "TKP1" packed tokenizer: the exact bytes of a small tokenizer, round
// trips of seeded random tokenizers (plain and with compressed segments),
// the target-row codec and offset checks by case tables, every reader
// message through corrupted artifacts, truncation at every length, and a
// seeded flip/truncate loop that must only ever return errors or valid
// tokenizers.
#include "quorvel/lexer/packed_tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quorvel/base/record_encoding.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/tokenizer_test_support.hpp"

namespace quorvel::lexer {
namespace {

using Bytes = std::vector<uint8_t>;

// Decodes the bytes after the tag.
base::Result<Tokenizer> decode_section(const Bytes& section) {
  EXPECT_GE(section.size(), 4u);
  EXPECT_EQ(std::string(section.begin(), section.begin() + 4), "TKP1");
  base::RecordReader reader(std::span<const uint8_t>(section).subspan(4));
  return decode_packed_tokenizer_payload(reader);
}

std::string error_of(const base::Result<Tokenizer>& r) {
  if (r.has_value()) return "<ok>";
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kSerialization);
  return r.error().message();
}

void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u32_list(Bytes& b, std::initializer_list<uint32_t> values) {
  put_u64(b, values.size());
  for (uint32_t v : values) put_u32(b, v);
}

TEST(PackedTokenizerTest, ExactBytesOfASmallTokenizer) {
  // One terminal over {'a'}; state 0 --a--> 1, state 1 accepts terminal 0.
  LexerDfa dfa = testing::make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}});
  dfa.set_group_u8set(0, U8Set::from_bytes(std::string_view("a")));
  const Bytes got = encode_packed_tokenizer(Tokenizer::from_dfa(std::move(dfa), 1));

  Bytes want{'T', 'K', 'P', '1'};
  put_u32(want, 1);  // num_terminals
  put_u32(want, 2);  // state_count
  put_u64(want, 1);  // one group byte set: 'a' = bit 97 of lo
  for (int i = 0; i < 32; ++i) want.push_back(i == 12 ? 0x02 : 0);
  put_u64(want, 2);  // byte rows: "a", ""
  put_u64(want, 1);
  want.push_back('a');
  put_u64(want, 0);
  put_u32_list(want, {0, 1});     // row ids
  put_u32_list(want, {0, 2, 3});  // target offsets
  put_u64(want, 3);               // target rows: plain [1], plain []
  want.insert(want.end(), {0, 1, 0});
  put_u32_list(want, {0, 0, 0});  // epsilon offsets
  put_u32_list(want, {});
  put_u32_list(want, {0, 0, 1});  // finalizers
  put_u32_list(want, {0});
  put_u32_list(want, {0, 0, 0});  // futures
  put_u32_list(want, {});
  put_u64(want, 0);  // compressed segments
  EXPECT_EQ(got, want);

  const Tokenizer back = decode_section(want).value();
  EXPECT_EQ(back.num_states(), 2u);
  EXPECT_EQ(back.dfa.state(0).transitions.size(), 0u);  // rows live in the packed form
  ASSERT_NE(back.packed_runtime_transitions, nullptr);
  EXPECT_EQ(back.next_state(0, 'a'), 1u);
  EXPECT_TRUE(back.finalizers(1).contains(0));
  EXPECT_EQ(back.dfa.group_id_to_u8set()[0], U8Set::from_bytes(std::string_view("a")));
}

TEST(PackedTokenizerTest, ZeroStatesAndTrailingBytes) {
  Bytes section = encode_packed_tokenizer(Tokenizer::from_dfa(LexerDfa(0), 0));
  const Tokenizer empty = decode_section(section).value();
  EXPECT_EQ(empty.num_states(), 0u);
  // Bytes after the artifact are left unread and do not matter.
  section.insert(section.end(), {1, 2, 3});
  base::RecordReader reader(std::span<const uint8_t>(section).subspan(4));
  ASSERT_TRUE(decode_packed_tokenizer_payload(reader).has_value());
  EXPECT_EQ(reader.remaining().size(), 3u);
}

TEST(PackedTokenizerTest, EqualByteRowsShareOneId) {
  const LexerDfa dfa = testing::make_dfa(3, 1, {{0, 'a', 1}, {1, 'a', 2}, {2, 'a', 0}});
  const Bytes section = encode_packed_tokenizer(Tokenizer::from_dfa(dfa.clone(), 1));
  base::RecordReader reader(std::span<const uint8_t>(section).subspan(4));
  const PackedTokenizerArtifact art = reader.read<PackedTokenizerArtifact>().value();
  EXPECT_EQ(art.transition_byte_rows.size(), 1u);
  EXPECT_EQ(art.transition_byte_row_ids, (std::vector<uint32_t>{0, 0, 0}));
}

TEST(PackedTokenizerTest, RoundTripsOfRandomTokenizers) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 40; ++round) {
    const uint32_t n = static_cast<uint32_t>(rng() % 60);
    const uint32_t groups = 1 + static_cast<uint32_t>(rng() % 70);
    LexerDfa dfa = testing::random_dfa(
        rng, {n, groups, 1 + static_cast<uint32_t>(rng() % 200), 0.3, 0.1, 0.3, false});
    for (uint32_t g = 0; g < groups; ++g) {
      dfa.set_group_u8set(g, U8Set::from_range(static_cast<uint8_t>(g), 200));
    }
    const Tokenizer tok = Tokenizer::from_dfa(dfa.clone(), groups);
    const Tokenizer back = decode_section(encode_packed_tokenizer(tok)).value();
    EXPECT_EQ(back.num_terminals, groups);
    EXPECT_EQ(back.materialize(), dfa) << "round " << round;
    testing::expect_same_answers(back, dfa, "round " + std::to_string(round));
    EXPECT_EQ(back.transition_count(), dfa.transition_count());
  }
}

TEST(PackedTokenizerTest, SegmentTokenizersAreWrittenMaterialized) {
  std::mt19937_64 rng(9);
  const uint32_t count = 25;
  LexerDfa comp = testing::random_dfa(rng, {count, 2, 8, 0.5, 0.2, 0.0, false});
  LexerDfa full(1);
  full.set_num_groups(2);
  const std::vector<uint64_t> groups{0, 1};
  const uint32_t offset = full.append_rebased(std::move(comp), groups);
  full.add_epsilon(0, offset);
  std::vector<CompressedTransitionSegment> segs{
      testing::segment_from_rows(full, offset, count)};
  const Tokenizer tok = Tokenizer::from_dfa_with_segments(
      testing::without_rows(full, offset, count), 2, nullptr, segs);
  const Tokenizer back = decode_section(encode_packed_tokenizer(tok)).value();
  EXPECT_TRUE(back.compressed_transition_segments->empty());
  EXPECT_EQ(back.materialize(), full);
}

TEST(PackedTokenizerTest, TargetRowModes) {
  struct Case {
    std::vector<uint32_t> targets;
    Bytes want;
  };
  const Case cases[] = {
      {{}, {0}},
      {{5, 6, 7}, {0, 5, 6, 7}},                    // tie: plain
      {{1000, 1001, 1002}, {1, 0xD0, 0x0F, 2, 2}},  // 6 bytes plain, 4 as deltas
      {{300, 2}, {0, 0xAC, 0x02, 2}},               // deltas no shorter
      {{0xFFFFFFFFu}, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const Case& c : cases) {
    Bytes out;
    encode_target_row(c.targets, out);
    EXPECT_EQ(out, c.want);
  }
  std::vector<uint32_t> back;
  ASSERT_TRUE(decode_target_row(cases[2].want, 3, 1003, back).has_value());
  EXPECT_EQ(back, (std::vector<uint32_t>{1000, 1001, 1002}));
  back.clear();
  ASSERT_TRUE(decode_target_row(cases[3].want, 2, 301, back).has_value());
  EXPECT_EQ(back, (std::vector<uint32_t>{300, 2}));
}

TEST(PackedTokenizerTest, TargetRowErrors) {
  struct Case {
    Bytes row;
    uint64_t k;
    uint32_t n;
    const char* want;  // nullptr: success
  };
  Bytes overflow_add{1, 2, 0xFE};
  overflow_add.insert(overflow_add.end(), 8, 0xFF);
  overflow_add.push_back(0x01);
  Bytes long_delta{1};
  long_delta.insert(long_delta.end(), 9, 0xFF);
  long_delta.push_back(0x02);
  const Case cases[] = {
      {{}, 0, 10, "missing packed tokenizer target mode"},
      {{0}, 0, 10, nullptr},
      {{0, 0}, 0, 10, "trailing bytes in packed tokenizer target row"},
      {{0, 5, 6}, 1, 10, "trailing bytes in packed tokenizer target row"},
      {{0, 0x80}, 1, 10, "truncated packed tokenizer target"},
      {{0, 0x80, 0x80, 0x80, 0x80, 0x10}, 1, 10, "overflowing packed tokenizer target"},
      {{0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 1, UINT32_MAX,
       "packed tokenizer transition target is out of range"},
      {{0, 5}, 1, 5, "packed tokenizer transition target is out of range"},
      {{0, 4}, 1, 5, nullptr},
      {{1, 0x80}, 1, 10, "truncated packed tokenizer target delta"},
      {long_delta, 1, 10, "overflowing packed tokenizer target delta"},
      {{1, 1}, 1, 10, "invalid packed tokenizer target"},  // delta -1 from 0
      {{1, 0x80, 0x80, 0x80, 0x80, 0x20}, 1, 10, "invalid packed tokenizer target"},  // 2^32
      {overflow_add, 2, 10, "overflowing packed tokenizer target"},
      {{1, 4, 3}, 2, 10, nullptr},  // 2, then 2 - 2 = 0
      {{2}, 0, 10, "invalid packed tokenizer target mode"},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> out;
    const base::Result<void> r = decode_target_row(c.row, c.k, c.n, out);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(out.size(), c.k);
    } else {
      ASSERT_FALSE(r.has_value()) << c.want;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(PackedTokenizerTest, OffsetChecksAndCounts) {
  struct Case {
    std::vector<uint32_t> offsets;
    uint64_t n;
    uint64_t total;
    const char* want;
  };
  const Case cases[] = {
      {{0, 1, 3}, 2, 3, nullptr},
      {{0}, 0, 0, nullptr},
      {{0, 1}, 2, 1, "future offsets have length 2, expected 3"},
      {{1, 1, 3}, 2, 3, "future offsets do not start at zero"},
      {{0, 2, 1}, 2, 1, "future offsets are not monotonic"},
      {{0, 1, 3}, 2, 4, "future offsets end at 3, expected 4"},
  };
  for (const Case& c : cases) {
    const base::Result<void> r = validate_offsets(c.offsets, c.n, c.total, "future");
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.want;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  EXPECT_EQ(count_to_u32(4294967295u, "x").value(), 4294967295u);
  EXPECT_EQ(count_to_u32(4294967296u, "tokenizer future").error().message(),
            "tokenizer future count exceeds u32");
}

// A valid artifact of three states and two terminals to corrupt.
PackedTokenizerArtifact sample_artifact() {
  LexerDfa dfa = testing::make_dfa(3, 2, {{0, 'a', 1}, {0, 'b', 2}, {1, 'c', 2}},
                                   {{1, 0}, {2, 1}}, {{0, 2}});
  dfa.set_future_groups(0, BitSet::from_indices(2, {0, 1}));
  const Bytes section = encode_packed_tokenizer(Tokenizer::from_dfa(std::move(dfa), 2));
  base::RecordReader reader(std::span<const uint8_t>(section).subspan(4));
  return reader.read<PackedTokenizerArtifact>().value();
}

std::string decode_artifact(const PackedTokenizerArtifact& art) {
  Bytes payload;
  base::RecordWriter writer(payload);
  EXPECT_TRUE(writer.write(art).has_value());
  base::RecordReader reader(payload);
  return error_of(decode_packed_tokenizer_payload(reader));
}

TEST(PackedTokenizerTest, EveryReaderMessage) {
  using A = PackedTokenizerArtifact;
  struct Case {
    const char* name;
    std::function<void(A&)> corrupt;
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](A&) {}, "<ok>"},
      {"group sets", [](A& a) { a.group_id_to_u8set.pop_back(); },
       "packed tokenizer has 1 group byte sets for 2 terminals"},
      {"row ids", [](A& a) { a.transition_byte_row_ids.pop_back(); },
       "packed tokenizer byte-row id count differs from state count"},
      {"target offsets length", [](A& a) { a.transition_target_offsets.pop_back(); },
       "transition target offsets have length 3, expected 4"},
      {"epsilon offsets start",
       [](A& a) {
         a.epsilon_offsets = {1, 1, 1, 1};
         a.epsilon_targets = {2};
       },
       "epsilon offsets do not start at zero"},
      {"finalizer offsets order", [](A& a) { a.finalizer_offsets = {0, 2, 1, 2}; },
       "finalizer offsets are not monotonic"},
      {"future offsets end", [](A& a) { a.futures.push_back(0); },
       "future offsets end at 2, expected 3"},
      {"epsilon target", [](A& a) { a.epsilon_targets[0] = 3; },
       "packed tokenizer epsilon target is out of range"},
      {"finalizer terminal", [](A& a) { a.finalizers[0] = 2; },
       "packed tokenizer terminal is out of range"},
      {"finalizer terminal below", [](A& a) { a.finalizers[0] = 1; }, "<ok>"},
      {"future terminal", [](A& a) { a.futures[0] = 7; },
       "packed tokenizer terminal is out of range"},
      {"byte row order", [](A& a) { a.transition_byte_rows[0] = {'b', 'a'}; },
       "packed tokenizer byte row is not sorted unique"},
      {"byte row repeat", [](A& a) { a.transition_byte_rows[0] = {'a', 'a'}; },
       "packed tokenizer byte row is not sorted unique"},
      {"row id", [](A& a) { a.transition_byte_row_ids[1] = 9; },
       "packed tokenizer byte-row id is out of range"},
      {"target mode", [](A& a) { a.transition_targets[0] = 7; },
       "invalid packed tokenizer target mode"},
      {"target range", [](A& a) { a.transition_targets[1] = 3; },
       "packed tokenizer transition target is out of range"},
      {"segment past the states",
       [](A& a) {
         LexerDfa d(4);
         a.compressed_transition_segments.push_back(testing::segment_from_rows(d, 1, 3));
       },
       "packed tokenizer compressed segment is malformed"},
      {"segment inside",
       [](A& a) {
         LexerDfa d(3);
         d.set_transition(1, 'x', 2);
         a.compressed_transition_segments.push_back(testing::segment_from_rows(d, 1, 2));
       },
       "<ok>"},
  };
  for (const Case& c : cases) {
    A art = sample_artifact();
    c.corrupt(art);
    EXPECT_EQ(decode_artifact(art), c.want) << c.name;
  }
}

TEST(PackedTokenizerTest, EveryTruncationFails) {
  std::mt19937_64 rng(2);
  const LexerDfa dfa = testing::random_dfa(rng, {12, 3, 5, 0.4, 0.2, 0.3, false});
  const Bytes section = encode_packed_tokenizer(Tokenizer::from_dfa(dfa.clone(), 3));
  for (size_t len = 4; len < section.size(); ++len) {
    const Bytes cut(section.begin(), section.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_FALSE(decode_section(cut).has_value()) << len;
  }
  EXPECT_TRUE(decode_section(section).has_value());
}

// Whatever the bytes, the reader returns an error or a tokenizer whose every
// state can be queried and materialized.
TEST(PackedTokenizerTest, FlippedAndTruncatedBytesNeverBreakTheReader) {
  std::mt19937_64 rng(13);
  std::vector<Bytes> seeds;
  for (int i = 0; i < 4; ++i) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 20);
    const LexerDfa dfa = testing::random_dfa(rng, {n, 2, 6, 0.4, 0.2, 0.3, false});
    seeds.push_back(encode_packed_tokenizer(Tokenizer::from_dfa(dfa.clone(), 2)));
  }
  int decoded = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes bytes = seeds[rng() % seeds.size()];
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      const size_t pos = 4 + rng() % (bytes.size() - 4);
      if (rng() % 3 == 0) {
        bytes[pos] = static_cast<uint8_t>(rng());
      } else {
        bytes[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
    }
    if (rng() % 4 == 0) bytes.resize(4 + rng() % (bytes.size() - 3));
    const base::Result<Tokenizer> r = decode_section(bytes);
    if (!r.has_value()) continue;
    ++decoded;
    const Tokenizer& tok = *r;
    const LexerDfa plain = tok.materialize();
    for (uint32_t s = 0; s < tok.num_states(); ++s) {
      TokenizerTransitions it = tok.transitions(s);
      ASSERT_EQ(it.collect(), plain.state(s).transitions);
      for (uint32_t b = 0; b < 256; b += 17) {
        const auto t = tok.next_state(s, static_cast<uint8_t>(b));
        ASSERT_TRUE(!t || *t < tok.num_states());
      }
      (void)tok.finalizers(s);
      (void)tok.future_groups(s);
      for (uint32_t t : tok.epsilon_closure_of(s)) ASSERT_LT(t, tok.num_states());
    }
  }
  EXPECT_GT(decoded, 0);  // some flips land in values that stay valid
}

}  // namespace
}  // namespace quorvel::lexer
