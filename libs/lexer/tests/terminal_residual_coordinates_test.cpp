// Terminal residual coordinates: the record's assembly, the coordinate
// lookup and the queries that follow one terminal alone, checked on a small
// hand-built tokenizer and against a direct simulation; plus the shared
// construction helpers (terminal expressions, id bound checks, triples).
#include "quorvel/lexer/terminal_residual_coordinates.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::make_dfa;
using E = TerminalCoordinateEntry;

BitSet set_of(uint32_t len, std::initializer_list<uint32_t> members) {
  BitSet s(len);
  for (uint32_t m : members) s.insert(m);
  return s;
}

// Tokenizer for two terminals, "ab" (0) and "ac" (1):
//   s0 -a-> s1, s1 -b-> s2 (accepts 0), s1 -c-> s3 (accepts 1),
//   s4 has an epsilon edge to s0 and future {0}.
Tokenizer two_terminal_tokenizer() {
  LexerDfa dfa =
      make_dfa(5, 2, {{0, 'a', 1}, {1, 'b', 2}, {1, 'c', 3}}, {{2, 0}, {3, 1}}, {{4, 0}});
  dfa.set_future_groups(0, set_of(2, {0, 1}));
  dfa.set_future_groups(1, set_of(2, {0, 1}));
  dfa.set_future_groups(4, set_of(2, {0}));
  return Tokenizer::from_dfa(std::move(dfa), 2);
}

// One residual DFA shared by both terminals (group g = terminal):
//   d0 -a-> d1, d1 -b-> d2 (group 0), d1 -c-> d3 (group 1).
std::shared_ptr<const LexerDfa> shared_residual_dfa() {
  LexerDfa d = make_dfa(4, 2, {{0, 'a', 1}, {1, 'b', 2}, {1, 'c', 3}}, {{2, 0}, {3, 1}});
  d.set_future_groups(0, set_of(2, {0, 1}));
  d.set_future_groups(1, set_of(2, {0, 1}));
  return std::make_shared<const LexerDfa>(std::move(d));
}

// Coordinates agreeing with the tokenizer; s3 and s4 have no pair for 0.
std::vector<std::vector<E>> agreeing_lists() {
  return {{{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}, {{0, 2}}, {{1, 3}}};
}

Tokenizer with_coordinates(std::vector<std::vector<E>> lists,
                           std::vector<uint32_t> groups = {0, 1}) {
  Tokenizer tok = two_terminal_tokenizer();
  auto d = shared_residual_dfa();
  tok.terminal_residual_coordinates = std::make_shared<const TerminalResidualCoordinates>(
      TerminalResidualCoordinates::assemble(std::move(lists), {d, d}, std::move(groups)));
  return tok;
}

TEST(TerminalResidualCoordinatesTest, AssembleConcatenatesListsWithRunningOffsets) {
  auto d = shared_residual_dfa();
  const auto c =
      TerminalResidualCoordinates::assemble({{{0, 1}, {2, 3}}, {}, {{1, 0}}}, {d, d, d}, {0, 1, 0});
  EXPECT_EQ(*c.offsets, (std::vector<uint32_t>{0, 2, 2, 3}));
  EXPECT_EQ(*c.entries, (std::vector<E>{{0, 1}, {2, 3}, {1, 0}}));
  EXPECT_EQ(c.exclusion_certificates->size(), 3u);
  for (const auto& cert : *c.exclusion_certificates) EXPECT_EQ(cert, nullptr);
  EXPECT_EQ(c.covered_states(), 3u);
  EXPECT_EQ(c.local_state(0, 2), 3u);
  EXPECT_EQ(c.local_state(0, 1), std::nullopt);
  EXPECT_EQ(c.local_state(1, 0), std::nullopt);
  EXPECT_EQ(c.local_state(2, 1), 0u);
  EXPECT_EQ(c.local_state(3, 1), std::nullopt);  // not covered

  const auto empty = TerminalResidualCoordinates::assemble({}, {}, {});
  EXPECT_EQ(*empty.offsets, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(empty.entries->empty());

  const auto zero = TerminalResidualCoordinates::assemble_with_zero_groups({{}}, {d, d});
  EXPECT_EQ(*zero.terminal_groups, (std::vector<uint32_t>{0, 0}));
}

TEST(TerminalResidualCoordinatesTest, CertificatesNeedOneSlotPerTerminalDfa) {
  auto d = shared_residual_dfa();
  auto rec = TerminalResidualCoordinates::assemble({}, {d, d}, {0, 1});
  EXPECT_FALSE(TerminalResidualCoordinates::with_exclusion_certificates(rec, {nullptr}));
  auto cert = std::make_shared<const TerminalExclusionCertificate>();
  auto ok = TerminalResidualCoordinates::with_exclusion_certificates(rec, {nullptr, cert});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok->exclusion_certificates)[1], cert);
}

TEST(TerminalResidualCoordinatesTest, BrokenOffsetsAreFatal) {
  TerminalResidualCoordinates c = TerminalResidualCoordinates::assemble({{{0, 0}}}, {}, {});
  c.offsets = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0, 5});
  EXPECT_THROW(c.local_state(0, 0), base::FatalError);
}

TEST(TerminalResidualCoordinatesTest, WithoutCoordinatesEveryQueryDeclines) {
  const Tokenizer tok = two_terminal_tokenizer();
  EXPECT_EQ(projected_state(tok, 0, 0), std::nullopt);
  EXPECT_EQ(projected_terminal_live(tok, 0, 0), std::nullopt);
  EXPECT_EQ(virtual_step(tok, {0, 0, 0}, 'a'), std::nullopt);
  EXPECT_EQ(virtual_terminal_final(tok, {0, 0, 0}), 2);
  EXPECT_EQ(virtual_terminal_future(tok, {0, 0, 0}), 2);
  EXPECT_EQ(terminal_coordinate_map(tok, 0), std::nullopt);
}

TEST(TerminalResidualCoordinatesTest, StepsFollowOneTerminalWhereDfaAndTokenizerAgree) {
  const Tokenizer tok = with_coordinates(agreeing_lists());
  auto v = projected_terminal_live(tok, 0, 0);
  ASSERT_EQ(v, (VirtualTerminalState{0, 0, 0}));
  EXPECT_EQ(virtual_terminal_final(tok, *v), 0);
  EXPECT_EQ(virtual_terminal_future(tok, *v), 1);
  v = virtual_step(tok, *v, 'a');
  ASSERT_EQ(v, (VirtualTerminalState{1, 0, 1}));
  // 'c' continues terminal 1 only: the residual target does not keep group 0.
  EXPECT_EQ(virtual_step(tok, *v, 'c'), std::nullopt);
  EXPECT_EQ(virtual_step(tok, {1, 1, 1}, 'c'), (VirtualTerminalState{3, 1, 3}));
  v = virtual_step(tok, *v, 'b');
  ASSERT_EQ(v, (VirtualTerminalState{2, 0, 2}));
  EXPECT_EQ(virtual_terminal_final(tok, *v), 1);
  EXPECT_EQ(virtual_terminal_future(tok, *v), 0);
  EXPECT_EQ(virtual_step(tok, *v, 'b'), std::nullopt);  // no residual move
  // Out-of-range terminal: none / 2.
  EXPECT_EQ(virtual_step(tok, {0, 5, 0}, 'a'), std::nullopt);
  EXPECT_EQ(virtual_terminal_final(tok, {0, 5, 0}), 2);
}

TEST(TerminalResidualCoordinatesTest, ProjectedLiveNeedsRangeNoEpsilonsAndALivePair) {
  const Tokenizer tok = with_coordinates({{{0, 0}}, {}, {{0, 3}}, {}, {{0, 0}}});
  EXPECT_TRUE(projected_terminal_live(tok, 0, 0));
  EXPECT_EQ(projected_terminal_live(tok, 1, 0), std::nullopt);  // no pair
  EXPECT_EQ(projected_terminal_live(tok, 2, 0), std::nullopt);  // d3 is dead for group 0
  EXPECT_EQ(projected_terminal_live(tok, 4, 0), std::nullopt);  // epsilon targets
  EXPECT_EQ(projected_terminal_live(tok, 9, 0), std::nullopt);  // not a static state
}

TEST(TerminalResidualCoordinatesTest, LocalStateOutsideItsDfaIsFatal) {
  const Tokenizer tok = with_coordinates({{{0, 17}}});
  EXPECT_THROW(projected_terminal_live(tok, 0, 0), base::FatalError);
  EXPECT_THROW(virtual_terminal_final(tok, {0, 0, 17}), base::FatalError);
}

TEST(TerminalResidualCoordinatesTest, StepFailsWhenTokenizerMapsTerminalElsewhere) {
  // s2 claims terminal 0 continues as d1, but the residual DFA reaches d2.
  const Tokenizer tok = with_coordinates({{{0, 0}}, {{0, 1}}, {{0, 1}}});
  EXPECT_EQ(virtual_step(tok, {1, 0, 1}, 'b'), std::nullopt);
}

TEST(TerminalResidualCoordinatesTest, LastStateIsCoveredOnlyWithItsClosingOffset) {
  // Five static states; the record covers 0..3 (offsets has 5 entries).
  const Tokenizer four = with_coordinates({{}, {}, {}, {{0, 0}}});
  EXPECT_TRUE(four.terminal_residual_coordinates->local_state(3, 0));
  EXPECT_EQ(four.terminal_residual_coordinates->local_state(4, 0), std::nullopt);
  // Covering state 4 needs six offsets.
  const Tokenizer five = with_coordinates({{}, {}, {}, {}, {{0, 2}}});
  EXPECT_EQ(five.terminal_residual_coordinates->local_state(4, 0), 2u);
}

TEST(TerminalResidualCoordinatesTest, GroupBeyondTheFinalizerDomainIsNotFinal) {
  const Tokenizer tok = with_coordinates(agreeing_lists(), {0, 7});
  EXPECT_EQ(virtual_terminal_final(tok, {3, 1, 3}), 0);
  EXPECT_EQ(virtual_terminal_future(tok, {3, 1, 3}), 0);
}

TEST(TerminalResidualCoordinatesTest, ProjectedStateReadsTheExclusionCertificate) {
  Tokenizer tok = with_coordinates(agreeing_lists());
  EXPECT_EQ(projected_state(tok, 1, 0), std::nullopt);  // no certificate
  auto cert = std::make_shared<TerminalExclusionCertificate>();
  cert->left_dfa = shared_residual_dfa();
  cert->states = std::make_shared<const std::vector<TerminalExclusionResidualState>>(
      std::vector<TerminalExclusionResidualState>{{5, UINT32_MAX, 9}, {6, 2, 4}});
  auto rec = TerminalResidualCoordinates::with_exclusion_certificates(
      *tok.terminal_residual_coordinates, {cert, nullptr});
  tok.terminal_residual_coordinates =
      std::make_shared<const TerminalResidualCoordinates>(std::move(*rec));
  EXPECT_EQ(projected_state(tok, 0, 0), (ProjectedState{std::nullopt, std::nullopt, 0, 5}));
  EXPECT_EQ(projected_state(tok, 1, 0), (ProjectedState{2u, 4u, 1, 6}));
  EXPECT_EQ(projected_state(tok, 2, 0), std::nullopt);  // local 2 has no certificate state
  EXPECT_EQ(projected_state(tok, 1, 1), std::nullopt);  // terminal 1 has none
}

TEST(TerminalResidualCoordinatesTest, BytesKeepTerminalLiveCases) {
  const Tokenizer tok = two_terminal_tokenizer();
  struct Case {
    uint32_t state, terminal;
    std::string bytes;
    uint8_t want;
  };
  const Case cases[] = {
      {1, 0, "", 1},                                     // empty set
      {1, 0, "b", 1},  {1, 1, "c", 1},  {1, 0, "c", 0},  // c leads to a state dead for 0
      {1, 0, "bc", 0}, {1, 0, "bx", 0}, {0, 1, "a", 1}, {2, 1, "a", 2},  // terminal 1 dead at s2
      {4, 0, "a", 2},                                                    // epsilon targets
      {5, 0, "a", 2},                                                    // not a static state
      {1, 2, "b", 2},                                                    // terminal out of range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_keep_terminal_live(tok, c.state, c.terminal, U8Set::from_bytes(c.bytes)),
              c.want)
        << "state " << c.state << " terminal " << c.terminal << " bytes '" << c.bytes << "'";
  }
}

TEST(TerminalResidualCoordinatesTest, BytesKeepTerminalLiveAgreesWithDirectCheck) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 30; ++round) {
    LexerDfa dfa(12);
    dfa.set_num_groups(3);
    for (uint32_t s = 0; s < 12; ++s) {
      for (uint8_t b : {'a', 'b', 'c', 'd'}) {
        if (rng() % 3 == 0) dfa.set_transition(s, b, static_cast<uint32_t>(rng() % 12));
      }
      BitSet fin(3), fut(3);
      for (uint32_t g = 0; g < 3; ++g) {
        if (rng() % 4 == 0) fin.insert(g);
        if (rng() % 2 == 0) fut.insert(g);
      }
      dfa.set_state_groups(s, fin, fut);
    }
    const Tokenizer tok = Tokenizer::from_dfa(dfa.clone(), 3);
    for (uint32_t s = 0; s < 12; ++s) {
      for (uint32_t t = 0; t < 3; ++t) {
        U8Set bytes;
        for (uint8_t b : {'a', 'b', 'c', 'd', 'e'}) {
          if (rng() % 2 == 0) bytes.insert(b);
        }
        const auto& st = dfa.state(s);
        uint8_t want;
        if (!st.finalizers.contains(t) && !st.possible_future_group_ids.contains(t)) {
          want = 2;
        } else {
          want = 1;
          for (uint8_t b : bytes) {
            const auto to = dfa.transition(s, b);
            if (!to || (!dfa.state(*to).finalizers.contains(t) &&
                        !dfa.state(*to).possible_future_group_ids.contains(t))) {
              want = 0;
            }
          }
        }
        EXPECT_EQ(bytes_keep_terminal_live(tok, s, t, bytes), want);
      }
    }
  }
}

TEST(TerminalResidualCoordinatesTest, CoordinateMapNumbersLiveStates) {
  // Terminal 0: s0 -> d0, s1 -> d1, s2 -> d2 (live); s3 not live for 0;
  // s4 (future {0}, uncovered) gets the fresh id L + 1 = 5.
  const Tokenizer tok = with_coordinates(agreeing_lists());
  const auto map = terminal_coordinate_map(tok, 0);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->ids, (std::vector<uint32_t>{1, 2, 3, 0, 5}));
  EXPECT_EQ(map->distinct, 4u);
  EXPECT_FALSE(map->shared);
  // Terminal 1: s3 -> d3 (final for group 1); s2 pairs nothing and is dead.
  const auto map1 = terminal_coordinate_map(tok, 1);
  ASSERT_TRUE(map1);
  EXPECT_EQ(map1->ids, (std::vector<uint32_t>{1, 2, 0, 4, 0}));
  EXPECT_EQ(map1->distinct, 3u);
  // Two states on one local state.
  const Tokenizer sharing = with_coordinates({{{0, 1}}, {{0, 1}}});
  const auto map2 = terminal_coordinate_map(sharing, 0);
  ASSERT_TRUE(map2);
  EXPECT_EQ(map2->ids, (std::vector<uint32_t>{2, 2, 5, 0, 6}));
  EXPECT_TRUE(map2->shared);
  EXPECT_EQ(map2->distinct, 3u);
  // A pair outside its DFA, or an uncovered terminal: none.
  EXPECT_EQ(terminal_coordinate_map(with_coordinates({{{0, 4}}}), 0), std::nullopt);
  EXPECT_EQ(terminal_coordinate_map(tok, 2), std::nullopt);
}

TEST(TerminalResidualCoordinatesTest, SetTerminalExprsChecksTheCount) {
  LexerDfa dfa(1);
  dfa.set_num_groups(3);
  Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 3);
  auto three = std::make_shared<const std::vector<Expr>>(
      std::vector<Expr>{Expr::bytes("a"), Expr::bytes("b"), Expr::bytes("c")});
  ASSERT_TRUE(set_terminal_exprs(tok, three));
  EXPECT_EQ(tok.exprs, three);
  const MessageResult short_list =
      set_terminal_exprs(tok, std::vector<Expr>{Expr::bytes("x"), Expr::bytes("y")});
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error(), "serialized tokenizer has 2 terminal expressions for 3 terminals");
  EXPECT_EQ(tok.exprs, three);  // kept
  ASSERT_TRUE(set_terminal_exprs(tok, std::optional<std::vector<Expr>>()));
  EXPECT_EQ(tok.exprs, nullptr);
}

TEST(TerminalResidualCoordinatesTest, AllBelowChecksEveryFormAndRejectsOutOfBufferWindows) {
  auto bytes =
      std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 0, 2, 0, 9, 0, 0, 0});
  EXPECT_TRUE(all_below(PackedIdArray::U8{std::make_shared<const std::vector<uint8_t>>(
                            std::vector<uint8_t>{1, 2, 3})},
                        4));
  EXPECT_FALSE(all_below(PackedIdArray::U16{std::make_shared<const std::vector<uint16_t>>(
                             std::vector<uint16_t>{1, 700})},
                         700));
  EXPECT_TRUE(all_below(PackedIdArray::U32{std::make_shared<const std::vector<uint32_t>>()}, 0));
  EXPECT_TRUE(all_below(PackedIdArray::BackedU16{BackedWindow{bytes, 0, 3}}, 10));
  EXPECT_FALSE(all_below(PackedIdArray::BackedU16{BackedWindow{bytes, 0, 3}}, 9));
  EXPECT_TRUE(all_below(PackedIdArray::BackedU32{BackedWindow{bytes, 4, 1}}, 10));
  // Windows past the end of the buffer, or overflowing: never accepted.
  EXPECT_FALSE(all_below(PackedIdArray::BackedU16{BackedWindow{bytes, 0, 5}}, UINT64_MAX));
  EXPECT_FALSE(all_below(PackedIdArray::BackedU32{BackedWindow{bytes, 6, 1}}, UINT64_MAX));
  EXPECT_FALSE(all_below(PackedIdArray::BackedU8{BackedWindow{bytes, UINT64_MAX, 2}}, UINT64_MAX));
  EXPECT_FALSE(all_below(PackedIdArray::BackedU8{BackedWindow{nullptr, 0, 0}}, UINT64_MAX));
}

TEST(TerminalResidualCoordinatesTest, PairOwnerWithTriples) {
  auto owner = std::make_shared<int>(3);
  EXPECT_FALSE(pair_owner_with_triples(owner, {}));
  auto pair = pair_owner_with_triples(owner, {{1, 2, 3}, {4, 5, 6}});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, owner);
  EXPECT_EQ(pair->second->size(), 2u);
  EXPECT_EQ(std::get<2>((*pair->second)[1]), 6u);
}

}  // namespace
}  // namespace quorvel::lexer
