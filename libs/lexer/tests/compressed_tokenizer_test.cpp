// The compressed layout TKS2: round trips of random tokenizers with a
// compressed segment, the header, offsets and segment checks through a case
// table, and the equality of packed and unpacked segment encodings.
#include "quorvel/lexer/compressed_tokenizer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/lexer/testing/tokenizer_wire_test_support.hpp"
#include "quorvel/lexer/fast_tokenizer.hpp"
#include "quorvel/lexer/giant_tokenizer.hpp"
#include "quorvel/lexer/tokenizer_decode.hpp"

namespace quorvel::lexer {
namespace {

using testing::Bytes;
using testing::decode_error;
using testing::prefix;
using testing::put_u32_at;
using testing::put_u64_at;
using testing::view_of_dfa;
using testing::view_of_tokenizer;

// Byte classes used by test segments: {a, b}, {c}, {x, y, z}, and class 3
// holding every other byte (no row uses it).
const std::vector<std::vector<uint8_t>> kClassMembers = [] {
  std::vector<std::vector<uint8_t>> classes = {{'a', 'b'}, {'c'}, {'x', 'y', 'z'}, {}};
  for (int b = 0; b < 256; ++b) {
    if (std::string_view("abcxyz").find(static_cast<char>(b)) == std::string_view::npos) {
      classes[3].push_back(static_cast<uint8_t>(b));
    }
  }
  return classes;
}();
constexpr uint8_t kUsedClasses = 3;

// A segment over states [offset, offset + rows.size()) whose row i is the
// list of (class, local target); the matching byte moves are added to
// `full` (the plain DFA the tokenizer must behave like).
CompressedTransitionSegment make_segment(uint32_t offset,
                                         const std::vector<std::vector<std::pair<uint8_t, uint32_t>>>& rows,
                                         LexerDfa& full) {
  std::vector<uint8_t> byte_to_class(256, 0);
  for (size_t c = 0; c < kClassMembers.size(); ++c) {
    for (uint8_t b : kClassMembers[c]) byte_to_class[b] = static_cast<uint8_t>(c);
  }
  std::vector<uint32_t> row_offsets = {0};
  std::vector<uint8_t> classes;
  std::vector<uint32_t> targets;
  uint64_t expanded = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (const auto& [c, t] : rows[i]) {
      classes.push_back(c);
      targets.push_back(t);
      expanded += kClassMembers[c].size();
      for (uint8_t b : kClassMembers[c]) {
        full.set_transition(offset + static_cast<uint32_t>(i), b, offset + t);
      }
    }
    row_offsets.push_back(static_cast<uint32_t>(classes.size()));
  }
  CompressedTransitionSegment seg;
  seg.state_offset = offset;
  seg.state_count = static_cast<uint32_t>(rows.size());
  seg.byte_to_class = std::make_shared<const std::vector<uint8_t>>(std::move(byte_to_class));
  seg.class_members = std::make_shared<const std::vector<std::vector<uint8_t>>>(kClassMembers);
  seg.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(row_offsets));
  seg.entry_classes = std::make_shared<const std::vector<uint8_t>>(std::move(classes));
  seg.entry_targets = std::make_shared<const std::vector<uint32_t>>(std::move(targets));
  seg.expanded_transition_count = expanded;
  return seg;
}

// A random tokenizer whose states [k, n) form one compressed segment, and
// the plain DFA with the same behaviour.
struct SegmentedSample {
  Tokenizer tokenizer;
  LexerDfa full;
};

SegmentedSample random_segmented(std::mt19937_64& rng, uint32_t n, uint32_t g, uint32_t k) {
  LexerDfa base = testing::random_tokenizer_dfa(rng, n, g);
  LexerDfa full = base.clone();
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> rows(n - k);
  for (uint32_t i = k; i < n; ++i) {
    base.set_transitions(i, {});
    full.set_transitions(i, {});
    for (uint8_t c = 0; c < kUsedClasses; ++c) {
      if (rng() % 2 == 0) rows[i - k].push_back({c, static_cast<uint32_t>(rng() % (n - k))});
    }
  }
  CompressedTransitionSegment seg = make_segment(k, rows, full);
  return {Tokenizer::from_dfa_with_segments(std::move(base), g, nullptr, {std::move(seg)}),
          std::move(full)};
}

TEST(CompressedTokenizerTest, RoundTripRandomSegmented) {
  std::mt19937_64 rng(0x7152);
  for (int round = 0; round < 40; ++round) {
    const uint32_t n = 2 + static_cast<uint32_t>(rng() % 30);
    const uint32_t g = static_cast<uint32_t>(rng() % 4);
    const uint32_t k = static_cast<uint32_t>(rng() % n);
    SegmentedSample s = random_segmented(rng, n, g, k);
    const auto expected = view_of_dfa(s.full);
    ASSERT_EQ(view_of_tokenizer(s.tokenizer), expected) << "test sample itself";
    const Bytes bytes = encode_compressed_tokenizer(s.tokenizer);
    const auto back = decode_tokenizer_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(view_of_tokenizer(*back), expected) << "round " << round;
    EXPECT_EQ(back->compressed_transition_segments->size(), 1u);
    EXPECT_EQ(encode_compressed_tokenizer(*back), bytes);
    // The fast writers refuse tokenizers with segments.
    EXPECT_FALSE(fast_tokenizer_layout(s.tokenizer).has_value());
  }
}

TEST(CompressedTokenizerTest, SegmentOverEveryStateWritesNoExplicitTransitions) {
  LexerDfa base(3);
  base.set_num_groups(1);
  LexerDfa full = base.clone();
  CompressedTransitionSegment seg = make_segment(0, {{{0, 1}}, {{2, 2}}, {}}, full);
  const Tokenizer tok = Tokenizer::from_dfa_with_segments(std::move(base), 1, nullptr, {seg});
  const Bytes b = encode_compressed_tokenizer(tok);
  EXPECT_EQ(testing::get_u32_at(b, 12), 0u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(testing::get_u32_at(b, 36 + 32 + 4 * i), 0u);
  const auto back = decode_tokenizer_bytes(b);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  for (const LexerDfaState& s : back->dfa.states()) EXPECT_TRUE(s.transitions.empty());
  EXPECT_EQ(view_of_tokenizer(*back), view_of_dfa(full));
}

TEST(CompressedTokenizerTest, TargetWidthFollowsStateCount) {
  for (const uint32_t n : {65536u, 65537u}) {
    LexerDfa dfa(n);
    dfa.set_transition(0, 'a', n - 1);
    const Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 0);
    const Bytes b = encode_compressed_tokenizer(tok);
    const uint64_t sw = n <= 65536 ? 2 : 4;
    EXPECT_EQ(b.size(), 52 + 16 * uint64_t{n} + 1 + sw * 1 + 8) << n;
    const auto back = decode_tokenizer_bytes(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->dfa.transition(0, 'a'), std::optional<uint32_t>(n - 1));
  }
}

// Two segments [0, 2) and [start, start + 2) over 4 states.
Bytes two_segments(uint32_t second_start, uint32_t second_count = 2) {
  LexerDfa base(4);
  base.set_num_groups(1);
  LexerDfa full = base.clone();
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> rows(second_count, {{0, 0}});
  CompressedTransitionSegment a = make_segment(0, {{{0, 1}}, {}}, full);
  CompressedTransitionSegment b = make_segment(second_start, rows, full);
  const Tokenizer tok = Tokenizer::from_dfa_with_segments(std::move(base), 1, nullptr, {a, b});
  return encode_compressed_tokenizer(tok);
}

// A 3-state, 2-terminal tokenizer without segments; offsets below.
Bytes sample() {
  LexerDfa dfa = testing::make_dfa(3, 2, {{0, 'a', 1}, {1, 'b', 2}}, {{2, 1}}, {{0, 2}});
  return encode_compressed_tokenizer(Tokenizer::from_dfa(std::move(dfa), 2));
}
constexpr size_t kTrOffsets = 36 + 64;
constexpr size_t kTrTargets = kTrOffsets + 16 + 2;
constexpr size_t kEpsTargets = kTrTargets + 4 + 16;
constexpr size_t kFinIds = kEpsTargets + 2 + 16;

Bytes with(Bytes b, size_t pos, uint32_t v) {
  put_u32_at(b, pos, v);
  return b;
}

Bytes two_row_bytes() {
  LexerDfa dfa = testing::make_dfa(2, 0, {{0, 'a', 1}, {0, 'b', 1}});
  Bytes b = encode_compressed_tokenizer(Tokenizer::from_dfa(std::move(dfa), 0));
  std::swap(b.at(48), b.at(49));  // 36-byte header, no groups, 3 offsets
  return b;
}

Bytes bad_segment_target() {
  LexerDfa base(2);
  LexerDfa full = base.clone();
  CompressedTransitionSegment seg = make_segment(0, {{{0, 5}}, {}}, full);
  return encode_compressed_tokenizer(
      Tokenizer::from_dfa_with_segments(std::move(base), 0, nullptr, {seg}));
}

TEST(CompressedTokenizerTest, FailureTable) {
  struct Case {
    const char* name;
    std::function<Bytes()> bytes;
    std::string message;
  };
  const auto header = [](uint32_t n, size_t len) {
    Bytes b(len, 0);
    std::memcpy(b.data(), "TKS2", 4);
    put_u32_at(b, 8, n);
    return b;
  };
  const std::vector<Case> cases = {
      {"35 bytes", [&] { return header(1, 35); }, "invalid compressed tokenizer header"},
      {"no states", [&] { return header(0, 36); }, "compressed tokenizer has no states"},
      {"36 bytes", [&] { return header(1, 36); }, "truncated compressed tokenizer vector"},
      {"groups", [&] { return with(header(1, 40), 4, 1); }, "truncated compressed tokenizer groups"},
      {"E_x differs", [] { return with(sample(), 12, 1); },
       "invalid compressed tokenizer transition offsets"},
      {"E_e differs", [] { return with(sample(), 16, 2); },
       "invalid compressed tokenizer epsilon offsets"},
      {"E_f differs", [] { return with(sample(), 20, 0); },
       "invalid compressed tokenizer finalizer offsets"},
      {"E_u differs", [] { return with(sample(), 24, 5); },
       "invalid compressed tokenizer future offsets"},
      {"transition bytes cut", [] { return prefix(sample(), kTrOffsets + 17); },
       "truncated compressed tokenizer transition bytes"},
      {"ids cut", [] { return prefix(sample(), kTrTargets + 3); },
       "truncated compressed tokenizer ids"},
      {"target n", [] { Bytes b = sample(); b[kTrTargets] = 3; return b; },
       "compressed tokenizer transition target is out of range"},
      {"bytes not ascending", [] { return two_row_bytes(); },
       "compressed tokenizer transition bytes are not ascending"},
      {"epsilon target n", [] { Bytes b = sample(); b[kEpsTargets] = 3; return b; },
       "compressed tokenizer epsilon target is out of range"},
      {"terminal T", [] { Bytes b = sample(); b[kFinIds] = 2; return b; },
       "compressed tokenizer terminal id is out of range"},
      {"trailing byte", [] { Bytes b = sample(); b.push_back(0); return b; },
       "trailing bytes in compressed tokenizer"},
      {"segments short", [] { Bytes b = sample(); put_u64_at(b, 28, 9); return b; },
       "truncated compressed tokenizer segments"},
      {"segment length overflow", [] { Bytes b = sample(); put_u64_at(b, 28, UINT64_MAX - 4); return b; },
       "compressed tokenizer segment length overflow"},
      {"segment record cut",
       [] {
         Bytes b = sample();
         b.back() = 1;  // one segment announced, none present
         return b;
       },
       "io error: unexpected end of file"},
      {"segment starts inside previous", [] { return two_segments(1); },
       "invalid compressed tokenizer segment state range"},
      {"segment past n", [] { return two_segments(3); },
       "invalid compressed tokenizer segment state range"},
      {"segment rows target outside", [] { return bad_segment_target(); },
       "invalid compressed tokenizer segment rows"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes()), c.message) << c.name;
  EXPECT_EQ(decode_error(two_segments(2)), "<decoded>");
}

// Byte flips in segmented encodings: every survivor answers every state
// query without a fatal error (the segment checks guard the rows).
TEST(CompressedTokenizerTest, ByteFlipFuzzWithSegments) {
  std::mt19937_64 rng(0x5e9);
  std::vector<Bytes> seeds;
  for (int i = 0; i < 6; ++i) {
    const uint32_t n = 3 + static_cast<uint32_t>(rng() % 8);
    SegmentedSample s = random_segmented(rng, n, 1 + i % 3, static_cast<uint32_t>(rng() % n));
    seeds.push_back(encode_compressed_tokenizer(s.tokenizer));
  }
  int decoded = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes b = seeds[rng() % seeds.size()];
    const int flips = 1 + static_cast<int>(rng() % 2);
    for (int f = 0; f < flips; ++f) {
      const size_t pos = rng() % b.size();
      b[pos] = static_cast<uint8_t>(b[pos] ^ (1u << (rng() % 8)));
    }
    const auto r = decode_tokenizer_bytes(b);
    if (!r.has_value()) continue;
    ++decoded;
    EXPECT_NO_THROW(view_of_tokenizer(*r)) << "iteration " << iter;
    EXPECT_NO_THROW(r->materialize()) << "iteration " << iter;
  }
  EXPECT_GT(decoded, 0);
}

// The giant layout over the same segmented tokenizers: written from
// compressed segments, read back (owned and backed), written again from the
// packed form with identical bytes.
TEST(GiantTokenizerTest, RoundTripRandomSegmented) {
  std::mt19937_64 rng(0x6142);
  for (int round = 0; round < 40; ++round) {
    const uint32_t n = 2 + static_cast<uint32_t>(rng() % 30);
    const uint32_t g = static_cast<uint32_t>(rng() % 70);
    const uint32_t k = static_cast<uint32_t>(rng() % n);
    SegmentedSample s = random_segmented(rng, n, g, k);
    const auto expected = view_of_dfa(s.full);
    const std::optional<Bytes> bytes = encode_giant_tokenizer(s.tokenizer);
    ASSERT_TRUE(bytes.has_value()) << "round " << round;
    const auto back = decode_tokenizer_bytes(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(view_of_tokenizer(*back), expected) << "round " << round;
    EXPECT_EQ(back->transition_count(), s.full.transition_count());
    EXPECT_EQ(encode_giant_tokenizer(*back), bytes);
    EXPECT_EQ(encode_compressed_tokenizer(*back), encode_compressed_tokenizer(s.tokenizer));

    auto buffer = std::make_shared<std::vector<uint8_t>>(3, 0);
    buffer->insert(buffer->end(), bytes->begin(), bytes->end());
    const SharedBytes backing = buffer;
    const auto backed = decode_tokenizer_section(
        std::span<const uint8_t>(backing->data() + 3, bytes->size()), backing, 3);
    ASSERT_TRUE(backed.has_value()) << backed.error().message();
    EXPECT_EQ(view_of_tokenizer(*backed), expected);
    EXPECT_EQ(encode_giant_tokenizer(*backed), bytes);
  }
}

TEST(GiantTokenizerTest, DeclinesWithoutSegmentsAndChecksHeader) {
  const Tokenizer plain = Tokenizer::from_dfa(testing::make_dfa(2, 1, {{0, 'a', 1}}), 1);
  EXPECT_FALSE(encode_giant_tokenizer(plain).has_value());
  std::mt19937_64 rng(3);
  SegmentedSample s = random_segmented(rng, 6, 2, 2);
  const Bytes good = *encode_giant_tokenizer(s.tokenizer);
  const auto error_of = [](const Bytes& b) {
    const auto r = decode_tokenizer_bytes(b);
    return r.has_value() ? std::string("<decoded>") : r.error().message();
  };
  Bytes flag2 = good;
  flag2[50] = 2;
  EXPECT_EQ(error_of(flag2), "invalid giant tokenizer row-id widths");
  Bytes flag1 = good;
  flag1[50] = 1;
  const auto preset = decode_tokenizer_bytes(flag1);
  ASSERT_TRUE(preset.has_value());
  EXPECT_EQ(preset->epsilons_only_at_start_cached(), std::optional<bool>(true));
  Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(error_of(trailing), "invalid giant tokenizer coverage or trailing bytes");
  Bytes total = good;
  put_u64_at(total, 20, testing::get_u32_at(good, 20) + 1);
  EXPECT_EQ(error_of(total), "invalid giant tokenizer coverage or trailing bytes");
  Bytes dims = good;
  put_u32_at(dims, 12, 7);  // R above N
  EXPECT_EQ(error_of(dims), "invalid giant tokenizer dimensions");
  for (size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(decode_tokenizer_bytes(Bytes(good.begin(), good.begin() + len)).has_value())
        << len;
  }
}

// Metadata rows over zero groups take no bytes: a header claiming billions of
// them is refused before anything is allocated for them.
TEST(GiantTokenizerTest, RowCountsOverZeroGroupsAreBoundedByThePayload) {
  std::mt19937_64 rng(11);
  SegmentedSample s = random_segmented(rng, 6, /*groups=*/0, 2);
  const Bytes good = *encode_giant_tokenizer(s.tokenizer);
  ASSERT_TRUE(decode_tokenizer_bytes(good).has_value());
  for (size_t field : {32u, 36u}) {  // finalizer rows, future rows
    Bytes huge = good;
    put_u32_at(huge, field, 0xFFFFFFFFu);
    const auto r = decode_tokenizer_bytes(huge);
    ASSERT_FALSE(r.has_value()) << field;
    EXPECT_EQ(r.error().message(), "truncated giant tokenizer metadata") << field;
  }
}

TEST(GiantTokenizerTest, ByteFlipFuzz) {
  std::mt19937_64 rng(0x9147);
  std::vector<Bytes> seeds;
  for (int i = 0; i < 6; ++i) {
    const uint32_t n = 3 + static_cast<uint32_t>(rng() % 8);
    SegmentedSample s = random_segmented(rng, n, 1 + i % 3, static_cast<uint32_t>(rng() % n));
    seeds.push_back(*encode_giant_tokenizer(s.tokenizer));
  }
  int decoded = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes b = seeds[rng() % seeds.size()];
    const size_t pos = rng() % b.size();
    b[pos] = static_cast<uint8_t>(b[pos] ^ (1u << (rng() % 8)));
    auto buffer = std::make_shared<std::vector<uint8_t>>(b);
    const SharedBytes backing = buffer;
    for (const bool backed : {false, true}) {
      const auto r = backed ? decode_tokenizer_section(*backing, backing, 0)
                            : decode_tokenizer_bytes(b);
      if (!r.has_value()) continue;
      ++decoded;
      EXPECT_NO_THROW(view_of_tokenizer(*r)) << "iteration " << iter;
    }
  }
  EXPECT_GT(decoded, 0);
}

// Packing the segments changes the representation, not the saved bytes.
TEST(CompressedTokenizerTest, PackedSegmentsEncodeLikeUnpacked) {
  constexpr uint32_t kStates = 100001;
  LexerDfa base(kStates);
  base.set_num_groups(1);
  base.set_state_groups(kStates - 1, BitSet::from_indices(1, {0}), BitSet(1));
  base.add_epsilon(0, 1);
  LexerDfa full = base.clone();
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> rows(kStates - 1);
  for (uint32_t i = 0; i + 1 < rows.size(); ++i) rows[i] = {{0, i + 1}, {2, 0}};
  CompressedTransitionSegment seg = make_segment(1, rows, full);
  const Tokenizer plain = Tokenizer::from_dfa_with_segments(base.clone(), 1, nullptr, {seg});
  Tokenizer packed = Tokenizer::from_dfa_with_segments(std::move(base), 1, nullptr, {seg});
  ASSERT_TRUE(packed.pack_compressed_segments());
  ASSERT_FALSE(packed.packed_compressed_transition_segments->empty());
  const Bytes bytes = encode_compressed_tokenizer(plain);
  EXPECT_EQ(encode_compressed_tokenizer(packed), bytes);
  const auto back = decode_tokenizer_bytes(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  for (const uint32_t s : {0u, 1u, 2u, 5000u, kStates - 2, kStates - 1}) {
    EXPECT_EQ(back->transitions(s).collect(), full.state(s).transitions) << s;
    EXPECT_EQ(back->epsilon_targets(s), full.state(s).epsilons) << s;
  }
}

}  // namespace
}  // namespace quorvel::lexer
