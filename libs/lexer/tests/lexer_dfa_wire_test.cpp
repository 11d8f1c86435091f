// The lexer DFA wire form: exact bytes of small DFAs (with and without
// epsilon metadata), round trips of seeded random DFAs, the chunking of long
// epsilon lists, truncation at every offset, and a table of corrupt fields
// with the reader's exact messages.
#include "quorvel/lexer/lexer_dfa_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {
namespace {

using base::decode_record;
using base::decode_record_exact;
using base::encode_record;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMax = 0xFFFFFFFFu;
constexpr uint32_t kEspe = 0x45505345u;
constexpr uint32_t kTspe = 0x45505354u;
const std::string kTruncated = "io error: unexpected end of file";

void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A hand-written wire state: entries in stored order, BitSets as raw words
// and domain, so that fields the model cannot hold can be written too.
struct RawBits {
  std::vector<uint64_t> words;
  uint64_t len = 0;
};
struct RawState {
  std::vector<std::pair<uint8_t, uint32_t>> entries;
  RawBits fin;
  RawBits fut;
};

void put_bits(Bytes& b, const RawBits& bits) {
  put_u64(b, bits.words.size());
  for (uint64_t w : bits.words) put_u64(b, w);
  put_u64(b, bits.len);
}

// DfaWire bytes; each group byte set is written as lo = group index, hi = 0.
Bytes wire(const std::vector<RawState>& states, uint64_t num_groups = 0) {
  Bytes b;
  put_u64(b, states.size());
  for (const RawState& s : states) {
    put_u64(b, s.entries.size());
    for (auto [byte, target] : s.entries) {
      b.push_back(byte);
      put_u32(b, target);
    }
    put_bits(b, s.fin);
    put_bits(b, s.fut);
  }
  put_u64(b, num_groups);
  for (uint64_t g = 0; g < num_groups; ++g) {
    put_u64(b, g);
    put_u64(b, 0);
    put_u64(b, 0);
    put_u64(b, 0);
  }
  return b;
}

RawState meta(uint32_t source, std::vector<uint32_t> targets) {
  RawState s{{{0, kMax}, {1, kEspe}, {2, source}}, {}, {}};
  for (std::size_t k = 0; k < targets.size(); ++k) {
    s.entries.push_back({static_cast<uint8_t>(3 + k), targets[k]});
  }
  return s;
}
RawState trailer(uint32_t r, uint32_t m) {
  return RawState{{{0, kMax}, {1, kTspe}, {2, r}, {3, m}}, {}, {}};
}

// The wire states of an encoding, read without folding the metadata.
std::vector<DfaStateWire> raw_states(const Bytes& bytes) {
  base::RecordReader in(bytes);
  const uint64_t n = *in.read_count();
  std::vector<DfaStateWire> out;
  for (uint64_t i = 0; i < n; ++i) {
    DfaStateWire s;
    const uint64_t t = *in.read_count();
    for (uint64_t k = 0; k < t; ++k) {
      const uint8_t byte = *in.read_u8();
      s.transitions.push_back({byte, *in.read_u32()});
    }
    s.finalizers = *in.read<BitSet>();
    s.possible_future_group_ids = *in.read<BitSet>();
    out.push_back(std::move(s));
  }
  return out;
}

TEST(LexerDfaWire, ExactBytesWithoutEpsilons) {
  LexerDfa dfa = testing::make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}});
  dfa.set_group_u8set(0, U8Set::from_range('a', 'a'));
  Bytes want;
  put_u64(want, 2);                           // states
  put_u64(want, 1);                           // state 0: one move
  want.push_back('a');
  put_u32(want, 1);
  put_bits(want, {{0}, 1});                   // finalizers
  put_bits(want, {{0}, 1});                   // futures
  put_u64(want, 0);                           // state 1: no move
  put_bits(want, {{1}, 1});
  put_bits(want, {{0}, 1});
  put_u64(want, 1);                           // one group byte set
  // 'a' = 97 is bit 33 of the high 64-bit word of lo; hi is empty.
  put_u64(want, 0);
  put_u64(want, uint64_t{1} << 33);
  put_u64(want, 0);
  put_u64(want, 0);
  EXPECT_EQ(*encode_record(dfa), want);
  LexerDfa back = *decode_record_exact<LexerDfa>(want);
  EXPECT_TRUE(back.eq(dfa));
}

TEST(LexerDfaWire, ExactBytesOfOneEpsilonEdge) {
  LexerDfa dfa(2);
  dfa.add_epsilon(0, 1);
  const Bytes want = wire({RawState{}, RawState{}, meta(0, {1}), trailer(2, 1)});
  EXPECT_EQ(*encode_record(dfa), want);
  const std::vector<DfaStateWire> states = raw_states(want);
  ASSERT_EQ(states.size(), 4u);
  // The tags travel as the ASCII bytes "ESPE" and "TSPE".
  const Bytes espe(want.begin() + 8 + 2 * 40 + 8 + 5 + 1, want.begin() + 8 + 2 * 40 + 8 + 5 + 5);
  EXPECT_EQ(std::string(espe.begin(), espe.end()), "ESPE");
  LexerDfa back = *decode_record_exact<LexerDfa>(want);
  EXPECT_TRUE(back.eq(dfa));
  EXPECT_EQ(back.state(0).epsilons, std::vector<uint32_t>{1});
}

TEST(LexerDfaWire, EpsilonListsAreCutInto253TargetChunks) {
  struct Case {
    uint32_t num_targets;
    std::vector<std::size_t> chunk_sizes;
  };
  const std::vector<Case> cases = {{1, {1}}, {253, {253}}, {254, {253, 1}}, {507, {253, 253, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num_targets);
    const uint32_t n = c.num_targets + 1;
    LexerDfa dfa(n);
    // Descending order checks that the stored order is kept.
    for (uint32_t t = n - 1; t >= 1; --t) dfa.add_epsilon(0, t);
    const Bytes bytes = *encode_record(dfa);
    const std::vector<DfaStateWire> states = raw_states(bytes);
    ASSERT_EQ(states.size(), n + c.chunk_sizes.size() + 1);
    uint32_t next = n - 1;
    for (std::size_t i = 0; i < c.chunk_sizes.size(); ++i) {
      const DfaStateWire& m = states[n + i];
      ASSERT_EQ(m.transitions.size(), 3 + c.chunk_sizes[i]);
      EXPECT_EQ(m.transitions[2].target, 0u);
      EXPECT_EQ(m.transitions.back().byte, 2 + c.chunk_sizes[i]);
      for (std::size_t k = 3; k < m.transitions.size(); ++k) EXPECT_EQ(m.transitions[k].target, next--);
    }
    const DfaStateWire& tr = states.back();
    EXPECT_EQ(tr.transitions[2].target, n);
    EXPECT_EQ(tr.transitions[3].target, c.chunk_sizes.size());
    EXPECT_TRUE(decode_record_exact<LexerDfa>(bytes)->eq(dfa));
  }
}

// Random DFAs with groups, group byte sets and epsilon lists of mixed
// lengths round-trip to equal DFAs with empty caches; without epsilons the
// states count is exactly the state count.
TEST(LexerDfaWire, RandomRoundTrips) {
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const bool with_eps = seed % 3 != 0;
    testing::RandomDfaShape shape{static_cast<uint32_t>(1 + rng() % 40),
                                  static_cast<uint32_t>(rng() % 5),
                                  static_cast<uint32_t>(1 + rng() % 6),
                                  0.5,
                                  0.3,
                                  with_eps ? 0.4 : 0.0,
                                  seed % 2 == 0};
    LexerDfa dfa = testing::random_dfa(rng, shape);
    for (uint32_t g = 0; g < dfa.num_groups(); ++g) {
      U8Set set;
      set.lo = (base::UInt128{rng()} << 64) | rng();
      set.hi = (base::UInt128{rng()} << 64) | rng();
      dfa.set_group_u8set(g, set);
    }
    if (with_eps && seed % 4 == 1) {
      for (uint32_t t = 0; t < dfa.num_states(); ++t) dfa.add_epsilon(dfa.num_states() - 1, t);
    }
    (void)dfa.fingerprint();  // a filled cache must not travel
    const Bytes bytes = *encode_record(dfa);
    const uint64_t wire_states = raw_states(bytes).size();
    if (!dfa.has_epsilons()) {
      EXPECT_EQ(wire_states, dfa.num_states());
    } else {
      EXPECT_GT(wire_states, dfa.num_states() + 1);
    }
    LexerDfa back = *decode_record_exact<LexerDfa>(bytes);
    EXPECT_TRUE(back.eq(dfa));
    EXPECT_EQ(back.testing_only_filled_caches(), LexerDfa::FilledCaches{});
    EXPECT_EQ(*encode_record(back), bytes);
  }
}

TEST(LexerDfaWire, TruncationAtEveryOffset) {
  LexerDfa dfa = testing::make_dfa(3, 2, {{0, 'a', 1}, {0, 'b', 2}, {1, 'c', 2}}, {{2, 1}},
                                   {{0, 1}, {0, 2}, {1, 2}});
  const Bytes bytes = *encode_record(dfa);
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    SCOPED_TRACE(len);
    base::Result<LexerDfa> got = decode_record<LexerDfa>(std::span(bytes.data(), len));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kSerialization);
    EXPECT_EQ(got.error().message(), kTruncated);
  }
}

TEST(LexerDfaWire, WriterRejectsReservedTargetAndWritesNothing) {
  LexerDfa dfa(2);
  dfa.set_transition(1, 'x', kMax);
  Bytes out;
  base::Result<void> r = base::append_record(out, dfa);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kSerialization);
  EXPECT_EQ(r.error().message(), "lexer DFA contains the reserved dead transition target");
  EXPECT_TRUE(out.empty());
}

TEST(LexerDfaWire, CorruptFields) {
  const RawBits b1{{0}, 1};  // empty set over one group
  const RawState plain{{}, {}, {}};
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"trailer with five entries",
       wire({plain, plain, meta(0, {1}),
             RawState{{{0, kMax}, {1, kTspe}, {2, 2}, {3, 1}, {4, 0}}, {}, {}}}),
       "malformed lexer epsilon metadata trailer"},
      {"trailer with a set bit", wire({plain, plain, meta(0, {1}), [] {
                                         RawState t = trailer(2, 1);
                                         t.fut = {{1}, 1};
                                         return t;
                                       }()}),
       "malformed lexer epsilon metadata trailer"},
      {"trailer without R", wire({plain, plain, meta(0, {1}),
                                  RawState{{{0, kMax}, {1, kTspe}, {3, 2}, {3, 1}}, {}, {}}}),
       "lexer epsilon metadata trailer omitted real-state count"},
      {"trailer without M", wire({plain, plain, meta(0, {1}),
                                  RawState{{{0, kMax}, {1, kTspe}, {2, 2}, {2, 1}}, {}, {}}}),
       "lexer epsilon metadata trailer omitted metadata-state count"},
      {"M is zero", wire({plain, plain, plain, trailer(3, 0)}),
       "lexer epsilon metadata counts do not match serialized state count"},
      {"R + M + 1 too small", wire({plain, plain, meta(0, {1}), trailer(1, 1)}),
       "lexer epsilon metadata counts do not match serialized state count"},
      {"R near u32::MAX", wire({plain, meta(0, {0}), trailer(kMax, kMax)}),
       "lexer epsilon metadata counts do not match serialized state count"},
      {"metadata with three entries",
       wire({plain, plain, RawState{{{0, kMax}, {1, kEspe}, {2, 0}}, {}, {}}, trailer(2, 1)}),
       "malformed lexer epsilon metadata state"},
      {"metadata with a wrong tag",
       wire({plain, plain, RawState{{{0, kMax}, {1, kTspe + 1}, {2, 0}, {3, 1}}, {}, {}},
             trailer(2, 1)}),
       "malformed lexer epsilon metadata state"},
      {"metadata with a set bit", wire({plain, plain, [] {
                                          RawState m = meta(0, {1});
                                          m.fin = {{1}, 64};
                                          return m;
                                        }(),
                                        trailer(2, 1)}),
       "malformed lexer epsilon metadata state"},
      {"metadata without source",
       wire({plain, plain, RawState{{{0, kMax}, {1, kEspe}, {3, 0}, {4, 1}}, {}, {}},
             trailer(2, 1)}),
       "lexer epsilon metadata omitted source state"},
      {"source out of range", wire({plain, plain, meta(2, {1}), trailer(2, 1)}),
       "lexer epsilon metadata source is out of range"},
      {"slots 3 and 5",
       wire({plain, plain, RawState{{{0, kMax}, {1, kEspe}, {2, 0}, {3, 1}, {5, 0}}, {}, {}},
             trailer(2, 1)}),
       "lexer epsilon metadata target slots are not contiguous"},
      {"target out of range", wire({plain, plain, meta(0, {2}), trailer(2, 1)}),
       "lexer epsilon metadata target is out of range"},
      {"target u32::MAX", wire({plain, plain, meta(0, {kMax}), trailer(2, 1)}),
       "lexer epsilon metadata target is out of range"},
      {"duplicate in one state", wire({plain, plain, meta(0, {1, 1}), trailer(2, 1)}),
       "lexer epsilon metadata contains a duplicate edge"},
      {"duplicate across states",
       wire({plain, plain, meta(0, {1}), meta(1, {0}), meta(0, {1}), trailer(2, 3)}),
       "lexer epsilon metadata contains a duplicate edge"},
      {"real state unsorted", wire({RawState{{{'b', 0}, {'a', 0}}, {}, {}}}),
       "lexer DFA transitions are not sorted by byte"},
      {"real state repeats a byte", wire({RawState{{{'a', 0}, {'a', 0}}, {}, {}}}),
       "lexer DFA transitions are not sorted by byte"},
      {"real target out of range", wire({RawState{{{'a', 1}}, {}, {}}}),
       "lexer DFA transition target is out of range"},
      {"not a trailer: byte 1 is no tag", wire({RawState{{{0, kMax}, {1, 7}}, {}, {}}}),
       "lexer DFA transition target is out of range"},
      {"finalizer domain short", wire({RawState{{}, {}, b1}}, 1),
       "lexer DFA group set does not span the group count"},
      {"future domain long", wire({RawState{{}, b1, {{0}, 2}}}, 1),
       "lexer DFA group set does not span the group count"},
      {"BitSet words past domain", wire({RawState{{}, {{0, 0}, 1}, b1}}, 1),
       "invalid BitSet: 2 words do not fit a domain of 1 bits"},
      {"huge state count", [] {
         Bytes b;
         put_u64(b, uint64_t{1} << 40);
         put_u64(b, 0);
         return b;
       }(),
       kTruncated},
      {"huge transition count", [] {
         Bytes b;
         put_u64(b, 1);
         put_u64(b, ~uint64_t{0});
         return b;
       }(),
       kTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<LexerDfa> got = decode_record_exact<LexerDfa>(c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kSerialization);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(LexerDfaWire, ParseLeavesListUnchangedOnErrorAndWithoutTrailer) {
  const RawState plain{{}, {}, {}};
  struct Case {
    std::string name;
    std::vector<RawState> states;
    bool error;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, false},
      {"no transitions", {plain}, false},
      {"byte 0 not dead", {RawState{{{0, 1}, {1, kTspe}}, {}, {}}}, false},
      {"byte 1 not TSPE", {RawState{{{0, kMax}, {1, kEspe}}, {}, {}}}, false},
      {"duplicate edge", {plain, plain, meta(0, {1}), meta(0, {1}), trailer(2, 2)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DfaStateWire> states = c.states.empty() ? std::vector<DfaStateWire>{}
                                                        : raw_states(wire(c.states));
    const std::vector<DfaStateWire> before = states;
    auto got = parse_lexer_epsilon_metadata(states);
    EXPECT_EQ(got.has_value(), !c.error);
    if (got.has_value()) {
      EXPECT_FALSE(got->has_value());
    }
    EXPECT_EQ(states, before);
  }
  // A good trailer: the list is cut to R and the lists come back in order.
  std::vector<DfaStateWire> states =
      raw_states(wire({plain, plain, plain, meta(2, {0, 1}), meta(0, {2}), trailer(3, 2)}));
  auto got = parse_lexer_epsilon_metadata(states);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(states.size(), 3u);
  const std::vector<std::vector<uint32_t>> want = {{2}, {}, {0, 1}};
  EXPECT_EQ(**got, want);
}

CompressedTransitionSegment small_segment() {
  // States 10 and 11; classes {'a','b'} and {'c'}; state 10 moves on class
  // 0 to 11 and on class 1 to 10, state 11 has an empty row.
  CompressedTransitionSegment seg;
  seg.state_offset = 10;
  seg.state_count = 2;
  seg.byte_to_class = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 1});
  seg.class_members = std::make_shared<const std::vector<std::vector<uint8_t>>>(
      std::vector<std::vector<uint8_t>>{{'a', 'b'}, {'c'}});
  seg.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0, 2, 2});
  seg.entry_classes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 1});
  seg.entry_targets = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{1, 0});
  seg.expanded_transition_count = 3;
  return seg;
}

TEST(LexerDfaWire, CompressedSegmentBytesRoundTripAndTruncation) {
  const CompressedTransitionSegment seg = small_segment();
  Bytes want;
  put_u32(want, 10);
  put_u32(want, 2);
  put_u64(want, 3);
  want.insert(want.end(), {0, 0, 1});
  put_u64(want, 2);
  put_u64(want, 2);
  want.insert(want.end(), {'a', 'b'});
  put_u64(want, 1);
  want.push_back('c');
  put_u64(want, 3);
  put_u32(want, 0);
  put_u32(want, 2);
  put_u32(want, 2);
  put_u64(want, 2);
  want.push_back(0);
  put_u32(want, 1);
  want.push_back(1);
  put_u32(want, 0);
  put_u64(want, 3);
  EXPECT_EQ(*encode_record(seg), want);
  EXPECT_EQ(*decode_record_exact<CompressedTransitionSegment>(want), seg);
  for (std::size_t len = 0; len < want.size(); ++len) {
    SCOPED_TRACE(len);
    auto got = decode_record<CompressedTransitionSegment>(std::span(want.data(), len));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), kTruncated);
  }
}

TEST(LexerDfaWire, SparseBoolRelationBytes) {
  const SparseBoolRelationWire rel{2, {0, 1, 3}, {1, 0, 1}};
  Bytes want;
  put_u32(want, 2);
  put_u64(want, 3);
  for (uint32_t v : {0u, 1u, 3u}) put_u32(want, v);
  put_u64(want, 3);  // three u16 targets: 8 + 6 bytes
  want.insert(want.end(), {1, 0, 0, 0, 1, 0});
  EXPECT_EQ(*encode_record(rel), want);
  EXPECT_EQ(*decode_record_exact<SparseBoolRelationWire>(want), rel);
}

TEST(LexerDfaWire, RowMatches) {
  const CompressedTransitionSegment seg = small_segment();
  std::vector<uint32_t> per_state(12, 0);
  std::vector<uint32_t> per_byte(256, 0);
  struct Case {
    std::string name;
    uint32_t state;
    uint32_t s10, s11, a, b, c;
    bool want;
  };
  const std::vector<Case> cases = {
      {"all equal", 10, 5, 7, 7, 7, 5, true},
      {"byte b differs", 10, 5, 7, 7, 8, 5, false},
      {"class 1 differs", 10, 5, 7, 7, 7, 6, false},
      {"empty row", 11, 1, 2, 3, 4, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    per_state[10] = c.s10;
    per_state[11] = c.s11;
    per_byte['a'] = c.a;
    per_byte['b'] = c.b;
    per_byte['c'] = c.c;
    EXPECT_EQ(seg.row_matches(c.state, per_state, per_byte), c.want);
  }
  // Equal ids throughout, so the walk reaches every index it checks.
  std::fill(per_state.begin(), per_state.end(), 0);
  std::fill(per_byte.begin(), per_byte.end(), 0);
  EXPECT_THROW((void)seg.row_matches(9, per_state, per_byte), base::FatalError);
  EXPECT_THROW((void)seg.row_matches(12, per_state, per_byte), base::FatalError);
  EXPECT_THROW((void)seg.row_matches(10, std::span(per_state).first(11), per_byte),
               base::FatalError);
  EXPECT_THROW((void)seg.row_matches(10, per_state, std::span(per_byte).first('b')),
               base::FatalError);
}

}  // namespace
}  // namespace quorvel::lexer
