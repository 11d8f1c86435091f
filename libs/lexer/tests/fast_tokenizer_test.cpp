// The fast tokenizer layouts: exact header fields and sizes, round trips of
// seeded random tokenizers through TKF2 and TKF3 (owned and backed), the
// metadata row deduplication, the writer's length check and the TKF3 flag.
#include "quorvel/lexer/fast_tokenizer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/lexer/testing/tokenizer_wire_test_support.hpp"
#include "quorvel/lexer/tokenizer_decode.hpp"

namespace quorvel::lexer {
namespace {

using testing::Accept;
using testing::Bytes;
using testing::Edge;
using testing::get_u32_at;
using testing::make_dfa;
using testing::view_of_dfa;
using testing::view_of_tokenizer;

TEST(FastTokenizerLayoutTest, OneEmptyStateWritesSixtyFourBytes) {
  const Tokenizer tok = Tokenizer::from_dfa(LexerDfa(1), 0);
  const Bytes bytes = encode_fast_tokenizer(tok);
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), Bytes({'T', 'K', 'F', '2'}));
  // Four offsets arrays [0, 0] after the 32-byte header, nothing else.
  EXPECT_EQ(get_u32_at(bytes, 8), 1u);
  for (size_t pos = 32; pos < 64; pos += 4) EXPECT_EQ(get_u32_at(bytes, pos), 0u) << pos;
}

TEST(FastTokenizerLayoutTest, HeaderFieldsAndArrays) {
  // 3 states, 2 terminals; 0 -a-> 1, 0 -b-> 2, 1 -c-> 2; 0 eps 2; 2 accepts
  // 0 and 1; 1 has future {1}.
  LexerDfa dfa = make_dfa(3, 2, {{0, 'a', 1}, {0, 'b', 2}, {1, 'c', 2}},
                          {{2, 0}, {2, 1}}, {{0, 2}});
  dfa.set_future_groups(1, BitSet::from_indices(2, {1}));
  dfa.set_group_u8set(0, U8Set::from_bytes(std::string_view("ab")));
  dfa.set_group_u8set(1, U8Set::from_bytes(std::string_view("c")));
  const Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 2);
  const FastTokenizerLayout y = *fast_tokenizer_layout(tok);
  EXPECT_EQ(y.state_count, 3u);
  EXPECT_EQ(y.transition_count, 3u);
  EXPECT_EQ(y.epsilon_count, 1u);
  EXPECT_EQ(y.finalizer_count, 2u);
  EXPECT_EQ(y.future_count, 1u);
  EXPECT_EQ(y.state_id_width, 2u);
  EXPECT_EQ(y.terminal_id_width, 2u);
  EXPECT_EQ(y.total_len, 48 + 16 * 3 + 32 * 2 + 3 + (3 + 1) * 2 + (2 + 1) * 2);

  const Bytes b = encode_fast_tokenizer(tok);
  ASSERT_EQ(b.size(), y.total_len);
  EXPECT_EQ(get_u32_at(b, 4), 2u);
  EXPECT_EQ(get_u32_at(b, 8), 3u);
  EXPECT_EQ(get_u32_at(b, 12), 3u);
  EXPECT_EQ(get_u32_at(b, 16), 1u);
  EXPECT_EQ(get_u32_at(b, 20), 2u);
  EXPECT_EQ(get_u32_at(b, 24), 1u);
  EXPECT_EQ(b[28], 2);
  EXPECT_EQ(b[29], 2);
  EXPECT_EQ(b[30], 0);
  EXPECT_EQ(b[31], 0);
  // Group 0 = {a, b}: bits 97 and 98 of lo.
  EXPECT_EQ(b[32 + 12], 0x06);
  size_t p = 32 + 64;
  const std::vector<uint32_t> offsets = {get_u32_at(b, p), get_u32_at(b, p + 4),
                                         get_u32_at(b, p + 8), get_u32_at(b, p + 12)};
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 2, 3, 3}));
  p += 16;
  EXPECT_EQ(Bytes(b.begin() + p, b.begin() + p + 3), Bytes({'a', 'b', 'c'}));
  p += 3;
  EXPECT_EQ(Bytes(b.begin() + p, b.begin() + p + 6), Bytes({1, 0, 2, 0, 2, 0}));
  EXPECT_EQ(y.transition_prefix_len(), p + 6);
}

TEST(FastTokenizerLayoutTest, IdWidthBoundaries) {
  std::vector<LexerDfaState> states(65536);
  EXPECT_EQ(measure_fast_tokenizer(65536, states).state_id_width, 2u);
  EXPECT_EQ(measure_fast_tokenizer(65536, states).terminal_id_width, 2u);
  states.resize(65537);
  EXPECT_EQ(measure_fast_tokenizer(65537, states).state_id_width, 4u);
  EXPECT_EQ(measure_fast_tokenizer(65537, states).terminal_id_width, 4u);
}

TEST(FastTokenizerLayoutTest, WriterRejectsWrongLengthAndWritesNothing) {
  const Tokenizer tok = Tokenizer::from_dfa(make_dfa(2, 1, {{0, 'x', 1}}, {{1, 0}}), 1);
  const FastTokenizerLayout y = *fast_tokenizer_layout(tok);
  Bytes out(y.total_len + 1, 0xEE);
  const auto r = write_fast_tokenizer_layout(tok, tok.dfa, y, out, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "fast tokenizer output has length " +
                                     std::to_string(y.total_len + 1) + ", expected " +
                                     std::to_string(y.total_len));
  EXPECT_EQ(out, Bytes(y.total_len + 1, 0xEE));
  Bytes direct(y.total_len);
  ASSERT_TRUE(encode_fast_tokenizer_direct(tok, y, direct).has_value());
  EXPECT_EQ(direct, encode_fast_tokenizer(tok));
}

TEST(FastTokenizerLayoutTest, DedupSharesEqualRowsInFirstUseOrder) {
  LexerDfa dfa = make_dfa(4, 3, {}, {{0, 2}, {1, 0}, {1, 1}, {3, 2}});
  const MetadataRows rows = dedup_bitset_rows(dfa.states(), MetadataSet::kFinalizers);
  EXPECT_EQ(rows.rows, (std::vector<std::vector<uint32_t>>{{2}, {0, 1}, {}}));
  EXPECT_EQ(rows.row_ids, (std::vector<uint32_t>{0, 1, 2, 0}));
  const MetadataRows futures = dedup_bitset_rows(dfa.states(), MetadataSet::kFutures);
  EXPECT_EQ(futures.rows, (std::vector<std::vector<uint32_t>>{{}}));
  EXPECT_EQ(futures.row_ids, (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST(FastTokenizerLayoutTest, Tkf3MetadataRecordAndFlag) {
  LexerDfa dfa = make_dfa(3, 2, {{0, 'a', 1}}, {{1, 0}, {2, 0}}, {{0, 1}, {0, 2}});
  const Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 2);
  const Bytes b = encode_tkf3_tokenizer(tok);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), Bytes({'T', 'K', 'F', '3'}));
  EXPECT_EQ(b[30], 0) << "the dispatch cache was never computed";
  const FastTokenizerLayout y = *fast_tokenizer_layout(tok);
  const auto record = base::decode_record_exact<FastPackedMetadataArtifact>(
      std::span<const uint8_t>(b).subspan(y.transition_prefix_len()));
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->finalizer_rows, (std::vector<std::vector<uint32_t>>{{}, {0}}));
  EXPECT_EQ(record->finalizer_row_ids, (std::vector<uint32_t>{0, 1, 1}));
  EXPECT_EQ(record->epsilon_states, (std::vector<uint32_t>{0}));
  EXPECT_EQ(record->epsilon_offsets, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(record->epsilon_targets, (std::vector<uint32_t>{1, 2}));

  Bytes flagged = b;
  set_tkf3_scalar_dispatch_flag(flagged);
  EXPECT_EQ(flagged[30], 1);
  Bytes short_payload(b.begin(), b.begin() + 30);
  EXPECT_THROW(set_tkf3_scalar_dispatch_flag(short_payload), base::FatalError);
  Bytes ok31(b.begin(), b.begin() + 31);
  set_tkf3_scalar_dispatch_flag(ok31);
  EXPECT_EQ(ok31[30], 1);
  Bytes tkf2 = encode_fast_tokenizer(tok);
  EXPECT_THROW(set_tkf3_scalar_dispatch_flag(tkf2), base::FatalError);
}

TEST(FastTokenizerLayoutTest, Tkf3CarriesComputedDispatchProperty) {
  Tokenizer tok = Tokenizer::from_dfa(make_dfa(3, 1, {{1, 'a', 1}, {2, 'b', 2}}, {{1, 0}},
                                               {{0, 1}, {0, 2}}),
                                      1);
  tok.preset_epsilons_only_at_start(true);
  const Bytes b = encode_tkf3_tokenizer(tok);
  EXPECT_EQ(b[30], 1);
  const auto back = decode_tokenizer_bytes(b);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->epsilons_only_at_start_cached(), std::optional<bool>(true));
  Bytes cleared = b;
  cleared[30] = 0;
  const auto plain = decode_tokenizer_bytes(cleared);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->epsilons_only_at_start_cached(), std::nullopt);
}

// Random tokenizers through TKF2 and TKF3, without and with a backing; the
// decoded tokenizer must answer every state as the source DFA does, and
// writing it again must give the same bytes.
TEST(FastTokenizerRoundTripTest, RandomTokenizers) {
  std::mt19937_64 rng(0xfa57);
  for (int round = 0; round < 60; ++round) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 40);
    const uint32_t g = static_cast<uint32_t>(rng() % 5);
    LexerDfa dfa = testing::random_tokenizer_dfa(rng, n, g);
    const std::vector<testing::StateView> expected = view_of_dfa(dfa);
    const Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), g);
    for (const bool tkf3 : {false, true}) {
      const Bytes bytes = tkf3 ? encode_tkf3_tokenizer(tok) : encode_fast_tokenizer(tok);
      const auto owned = decode_tokenizer_bytes(bytes);
      ASSERT_TRUE(owned.has_value()) << owned.error().message();
      EXPECT_EQ(view_of_tokenizer(*owned), expected) << "round " << round << " tkf3 " << tkf3;
      EXPECT_EQ(owned->num_terminals, g);
      EXPECT_EQ(std::vector<U8Set>(owned->dfa.group_id_to_u8set().begin(),
                                   owned->dfa.group_id_to_u8set().end()),
                std::vector<U8Set>(tok.dfa.group_id_to_u8set().begin(),
                                   tok.dfa.group_id_to_u8set().end()));
      // Re-encoding the packed tokenizer reproduces the bytes.
      EXPECT_EQ(tkf3 ? encode_tkf3_tokenizer(*owned) : encode_fast_tokenizer(*owned), bytes);

      // Inside a backing with a prefix in front of the section.
      auto buffer = std::make_shared<std::vector<uint8_t>>(7, 0xAB);
      buffer->insert(buffer->end(), bytes.begin(), bytes.end());
      const SharedBytes backing = buffer;
      const auto backed = decode_tokenizer_section(
          std::span<const uint8_t>(backing->data() + 7, bytes.size()), backing, 7);
      ASSERT_TRUE(backed.has_value()) << backed.error().message();
      EXPECT_TRUE(backed->packed_runtime_transitions->bytes.is_backed());
      EXPECT_EQ(view_of_tokenizer(*backed), expected);
      EXPECT_EQ(tkf3 ? encode_tkf3_tokenizer(*backed) : encode_fast_tokenizer(*backed), bytes);
    }
  }
}

// A tokenizer whose packed rows hold u32 targets while its layout uses u16
// targets is written through the state-by-state conversion.
TEST(FastTokenizerRoundTripTest, TkF1WideTargetsRewriteNarrow) {
  std::mt19937_64 rng(11);
  LexerDfa dfa = testing::random_tokenizer_dfa(rng, 12, 2);
  const std::vector<testing::StateView> expected = view_of_dfa(dfa);
  const Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 2);
  const Bytes tkf2 = encode_fast_tokenizer(tok);
  // Build the TKF1 form: drop bytes 28-31 and widen every id to 4 bytes.
  const FastTokenizerLayout y = *fast_tokenizer_layout(tok);
  Bytes tkf1 = {'T', 'K', 'F', '1'};
  tkf1.insert(tkf1.end(), tkf2.begin() + 4, tkf2.begin() + 28);
  size_t p = 32;
  const auto copy = [&](size_t len) {
    tkf1.insert(tkf1.end(), tkf2.begin() + p, tkf2.begin() + p + len);
    p += len;
  };
  const auto widen = [&](uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      testing::append_u32(tkf1, tkf2[p] | (uint32_t{tkf2[p + 1]} << 8));
      p += 2;
    }
  };
  copy(32 * y.terminal_count + 4 * (y.state_count + 1) + y.transition_count);
  widen(y.transition_count);
  copy(4 * (y.state_count + 1));
  widen(y.epsilon_count);
  copy(4 * (y.state_count + 1));
  widen(y.finalizer_count);
  copy(4 * (y.state_count + 1));
  widen(y.future_count);
  ASSERT_EQ(p, tkf2.size());
  const auto back = decode_tokenizer_bytes(tkf1);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(view_of_tokenizer(*back), expected);
  EXPECT_EQ(back->packed_runtime_transitions->targets.width(), 4u);
  EXPECT_EQ(encode_fast_tokenizer(*back), tkf2);
}

}  // namespace
}  // namespace quorvel::lexer
