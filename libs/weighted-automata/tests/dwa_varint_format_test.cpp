// Tests of the varint packed DWA: the exact bytes of a small automaton,
// round trips of random automata through both row modes, the load tables of
// a pooled load, and a corrupt-input table in which every mutation (each
// truncation, bad tag, bad index, unsorted labels, trailing bytes) must be
// a Serialization error rather than a wrong automaton or a crash.
#include "quorvel/weighted_automata/dwa_varint_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::RangeSet;
using weight::Weight;
using Bytes = std::vector<std::uint8_t>;

// Two states: 0 -7-> 1 under [3 -> {5-6}], state 1 final FULL.
DWA small_dwa() {
  DWA dwa;
  dwa.add_state();
  dwa.set_transition(0, 7, 1, Weight::point(3, RangeSet::single(5, 6)));
  dwa.set_final_weight(1, Weight::full());
  return dwa;
}

const Bytes kSmallBytes = {
    0x44, 0x57, 0x50, 0x36,              // "DWP6"
    0x00,                                // start state
    0x01, 0x01,                          // T = 1, C = 1
    0x05, 0x01, 0x00, 0x01, 0x05, 0x01,  // chunk: 1 set, p 0, k 1, gap 5, len 1
    0x01, 0x03, 0x01, 0x03, 0x00,        // G = 1: one range, gap 3, len 0
    0x02, 0x03, 0x00, 0x00, 0x00,        // W = 2: tag 0, geometry 0, set 0
    0x01, 0x01,                          //        FULL
    0x00,                                // direct rows
    0x02, 0x04, 0x01, 0x0E, 0x01, 0x00,  // R = 2: row 0 = {7 -> 1, weight 0}
    0x01, 0x00,                          //        row 1 empty
    0x02, 0x00, 0x00, 0x01, 0x02,        // S = 2: (row 0, -), (row 1, weight 1)
};

// Same states, same start, and row by row the same labels, targets and
// equal weights; equal final weights.
void expect_same_dwa(const DWA& a, const DWA& b) {
  ASSERT_EQ(a.num_states(), b.num_states());
  EXPECT_EQ(a.start_state(), b.start_state());
  for (StateId s = 0; s < a.num_states(); ++s) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(a.state(s).transitions.map().equals(b.state(s).transitions.map()))
        << a.state(s).transitions.debug_string() << " vs " << b.state(s).transitions.debug_string();
    ASSERT_EQ(a.state(s).final_weight.has_value(), b.state(s).final_weight.has_value());
    if (a.state(s).final_weight.has_value()) {
      EXPECT_TRUE(a.state(s).final_weight->equals(*b.state(s).final_weight));
    }
  }
}

DWA random_dwa(std::uint32_t seed, std::size_t num_states) {
  std::mt19937 rng(seed);
  std::vector<Weight> weights = {Weight::full(), Weight::empty()};
  for (int i = 0; i < 6; ++i) {
    weight::WeightMap map;
    std::uint32_t tsid = rng() % 4;
    for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
      RangeSet tokens;
      std::uint32_t tok = rng() % 50;
      for (int r = 0; r < 1 + static_cast<int>(rng() % 3); ++r) {
        const std::uint32_t hi = tok + rng() % 70;
        tokens.push_back(tok, hi);
        tok = hi + 2 + rng() % 100;
      }
      const std::uint32_t last = tsid + rng() % 3;
      map.push_back(tsid, last, weight::TokenSet::intern(std::move(tokens)));
      tsid = last + 1 + rng() % 2;
    }
    weights.push_back(Weight::intern(std::move(map)));
  }
  DWA dwa;
  while (dwa.num_states() < num_states) dwa.add_state();
  for (StateId s = 0; s < num_states; ++s) {
    const int n = static_cast<int>(rng() % 4);
    for (int t = 0; t < n; ++t) {
      const Label label = static_cast<Label>(rng() % 7) - 3 + (rng() % 5 == 0 ? 0x7FFFFFF0 : 0);
      dwa.set_transition(s, label, rng() % num_states, weights[rng() % weights.size()]);
    }
    if (rng() % 3 == 0) dwa.set_final_weight(s, weights[rng() % weights.size()]);
  }
  dwa.set_start_state(rng() % num_states);
  return dwa;
}

TEST(DwaVarintFormatTest, SmallAutomatonBytes) {
  EXPECT_EQ(dwa_to_packed_bytes(small_dwa()), kSmallBytes);
  auto load = dwa_from_packed_bytes(kSmallBytes);
  ASSERT_TRUE(load.has_value()) << load.error().message();
  expect_same_dwa(load->dwa, small_dwa());
  EXPECT_TRUE(load->dwa.shared_transition_rows());
  EXPECT_EQ(load->dwa.state(0).transitions.form(), DwaRow::Form::kShared);
  EXPECT_FALSE(load->tables.has_value());
}

TEST(DwaVarintFormatTest, RandomRoundTripsBothModes) {
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    const DWA dwa = random_dwa(seed, 1 + seed % 17);
    for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
      const Bytes bytes = testing_only_dwa_to_packed_bytes(dwa, mode);
      auto load = dwa_from_packed_bytes(bytes);
      ASSERT_TRUE(load.has_value()) << load.error().message();
      expect_same_dwa(load->dwa, dwa);
      EXPECT_EQ(load->tables.has_value(), mode == 1);
      // Writing the loaded automaton again gives the same bytes.
      EXPECT_EQ(testing_only_dwa_to_packed_bytes(load->dwa, mode), bytes);
    }
  }
}

TEST(DwaVarintFormatTest, ManyTokenSetsAreSortedAndRoundTrip) {
  DWA dwa;
  for (std::uint32_t i = 0; i < 1500; ++i) {
    const StateId s = dwa.add_state();
    // Descending token ids so the sort must reorder.
    dwa.set_transition(0, static_cast<Label>(i), s,
                       Weight::point(i % 5, RangeSet::single(100000 - i * 7, 100000 - i * 7 + i % 3)));
  }
  const Bytes bytes = dwa_to_packed_bytes(dwa);
  auto load = dwa_from_packed_bytes(bytes);
  ASSERT_TRUE(load.has_value()) << load.error().message();
  expect_same_dwa(load->dwa, dwa);
}

TEST(DwaVarintFormatTest, PooledLoadTables) {
  const Bytes bytes = testing_only_dwa_to_packed_bytes(small_dwa(), 1);
  auto load = dwa_from_packed_bytes(bytes);
  ASSERT_TRUE(load.has_value()) << load.error().message();
  ASSERT_TRUE(load->tables.has_value());
  EXPECT_EQ(load->tables->transition_token_sets.size(), 1u);
  // FULL contributes no token set.
  EXPECT_TRUE(load->tables->final_token_sets.empty());
  ASSERT_EQ(load->tables->transition_token_set_word_spans.size(), 1u);
  EXPECT_EQ(load->tables->transition_token_set_word_spans.begin()->second, 1u);
  EXPECT_EQ(load->dwa.state(0).transitions.form(), DwaRow::Form::kPacked);
  EXPECT_FALSE(take_packed_dwa_load_tables().has_value());
}

TEST(DwaVarintFormatTest, TruncationAtEveryOffsetFails) {
  for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
    const Bytes bytes = testing_only_dwa_to_packed_bytes(random_dwa(7, 9), mode);
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      SCOPED_TRACE(len);
      auto r = dwa_packed_load(std::span<const std::uint8_t>(bytes.data(), len));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kSerialization);
    }
  }
}

struct CorruptCase {
  std::string name;
  Bytes bytes;
  std::string message;
};

Bytes with(std::size_t pos, std::uint8_t value, Bytes b = kSmallBytes) {
  b[pos] = value;
  return b;
}

TEST(DwaVarintFormatTest, CorruptInputRows) {
  Bytes trailing = kSmallBytes;
  trailing.push_back(0);
  Bytes dup_label = kSmallBytes;  // row 0 with two transitions, labels 7, 7
  dup_label.erase(dup_label.begin() + 27, dup_label.begin() + 32);
  dup_label.insert(dup_label.begin() + 27, {0x07, 0x02, 0x0E, 0x01, 0x00, 0x00, 0x01, 0x00});
  Bytes bad_u32 = kSmallBytes;  // start state as a 5-byte varint with 5th byte 16
  bad_u32.erase(bad_u32.begin() + 4);
  bad_u32.insert(bad_u32.begin() + 4, {0x80, 0x80, 0x80, 0x80, 0x10});
  const CorruptCase cases[] = {
      {"empty", {}, "invalid packed DWA header"},
      {"bad_tag", with(3, '5'), "invalid packed DWA header"},
      {"u32_fifth_byte", bad_u32, "overflowing packed DWA u32 varint"},
      {"start_state", with(4, 2), "invalid packed DWA start state"},
      {"token_set_count", with(5, 2), "invalid packed DWA token-set count"},
      {"chunk_past_end", with(7, 0x7F), "truncated packed DWA token-set chunk"},
      {"first_set_prefix", with(9, 1), "invalid packed DWA token-set prefix length"},
      {"geometry_index", with(21, 1), "invalid packed DWA weight-geometry index"},
      {"token_set_index", with(22, 1), "invalid packed DWA token-set index"},
      {"weight_tag", with(20, 2), "invalid packed DWA weight tag"},
      {"row_mode", with(25, 2), "invalid packed DWA row mode"},
      {"target_state", with(30, 2), "invalid packed DWA target state"},
      {"row_weight_index", with(31, 2), "invalid packed DWA weight index"},
      {"labels_not_increasing", dup_label, "packed DWA transition labels are not strictly increasing"},
      {"state_row_index", with(35, 2), "invalid packed DWA transition-row index"},
      {"final_weight_index", with(38, 3), "invalid packed DWA final-weight index"},
      {"trailing", trailing, "trailing bytes in packed DWA"},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dwa_packed_load(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kSerialization);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(DwaVarintFormatTest, StrictVarints) {
  struct Case {
    std::string name;
    Bytes bytes;
    bool is_u64;
    std::string message;
  };
  const Case cases[] = {
      {"u32_truncated", {0x80}, false, "truncated packed DWA varint"},
      {"u32_fifth_above_15", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, false, "overflowing packed DWA u32 varint"},
      {"u64_tenth_above_1", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, true,
       "overflowing packed DWA u64 varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t cursor = 0;
    const std::string msg = c.is_u64 ? read_packed_dwa_varint_u64(c.bytes, cursor).error().message()
                                     : read_packed_dwa_varint_u32(c.bytes, cursor).error().message();
    EXPECT_EQ(msg, c.message);
    EXPECT_EQ(cursor, 0u);
  }
  std::size_t cursor = 0;
  const Bytes max_u32 = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(*read_packed_dwa_varint_u32(max_u32, cursor), 0xFFFFFFFFu);
  EXPECT_EQ(cursor, 5u);
}

}  // namespace
}  // namespace quorvel::weighted_automata

namespace quorvel::weighted_automata {
namespace {

// The runtime decode of the same bytes answers the automaton's lookups:
// every transition and final weight id of the source DWA is found.
TEST(DwaVarintFormatTest, RuntimeDecodeAnswersLookups) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    const DWA dwa = random_dwa(seed, 1 + seed % 9);
    for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
      auto runtime = decode_packed_runtime_dwa(testing_only_dwa_to_packed_bytes(dwa, mode));
      ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
      ASSERT_EQ(runtime->num_states(), dwa.num_states());
      EXPECT_EQ(runtime->start_state(), dwa.start_state());
      for (StateId s = 0; s < dwa.num_states(); ++s) {
        for (const DwaTransition& t : dwa.state(s).transitions.map().entries()) {
          const auto found = runtime->transition(s, t.label);
          ASSERT_TRUE(found.has_value());
          EXPECT_EQ(found->target, t.target);
        }
        EXPECT_EQ(runtime->final_weight(s).has_value(), dwa.state(s).final_weight.has_value());
      }
    }
  }
}

TEST(DwaVarintFormatTest, RuntimeDecodeCorruptRows) {
  Bytes trailing = kSmallBytes;
  trailing.push_back(0);
  const CorruptCase cases[] = {
      {"bad_tag", with(0, 'X'), "invalid packed runtime DWA header"},
      {"trailing", trailing, "trailing bytes in packed runtime DWA"},
      {"start_state", with(4, 2), "invalid packed DWA start state"},
      {"target_state", with(30, 2), "invalid packed DWA target state"},
      {"token_set_count", with(5, 2), "invalid packed DWA token-set count"},
      // A FULL slice stretched over the mode byte: the scan fails first.
      {"scan_error_precedes_weight_error", with(23, 2), "invalid packed DWA row mode"},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_packed_runtime_dwa(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kSerialization);
    EXPECT_EQ(r.error().message(), c.message);
  }
  const Bytes bytes = testing_only_dwa_to_packed_bytes(random_dwa(3, 6), 1);
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(decode_packed_runtime_dwa(std::span<const std::uint8_t>(bytes.data(), len)).has_value());
  }
}

}  // namespace
}  // namespace quorvel::weighted_automata
