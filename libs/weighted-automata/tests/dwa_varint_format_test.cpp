// Tests of the varint packed DWA: the exact bytes of a small automaton,
// round trips of random automata through both row modes, the load tables of
// a pooled load and the per-thread slot that hands them over, the profile
// lines of the writer and both readers, and a corrupt-input table in which
// every mutation (each truncation, bad tag, bad index, unsorted labels,
// trailing bytes) must be a Serialization error rather than a wrong
// automaton or a crash.
#include "quorvel/weighted_automata/dwa_varint_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"
#include "quorvel/weighted_automata/testing/profile_lines.hpp"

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

namespace quorvel::weighted_automata {
namespace {

using test_support::ScopedEnv;

using testing_support::has_shape;
using testing_support::lines_of;
using testing_support::stderr_of;

// The small automaton's byte counts follow from kSmallBytes: after the tag,
// 9 bytes of token sets (start, T, C, one 6-byte chunk slice), 5 of
// geometries, 7 of weights, 9 of rows (the mode byte and two row slices)
// and 5 of state references.
constexpr const char* kSmallWriterSizes =
    "[quorvel/profile][dwa_packed] bytes=39 token_set_bytes=9 weight_geometry_bytes=5 "
    "weight_bytes=7 row_bytes=9 state_ref_bytes=5 states=2 unique_rows=2 transitions=1 "
    "weights=2 weight_geometries=1 weight_entries=1 token_sets=1 token_ranges=1";
constexpr const char* kSmallWriterPhases =
    "[quorvel/profile][dwa_packed_phases] pooled_ms=<ms> token_set_materialize_ms=<ms> "
    "token_set_sort_remap_ms=<ms> geometry_ms=<ms> token_set_encode_ms=<ms> "
    "geometry_encode_ms=<ms> weight_encode_ms=<ms> row_encode_ms=<ms> state_encode_ms=<ms> "
    "total_ms=<ms>";

TEST(DwaVarintFormatTest, WriterProfileLines) {
  ASSERT_EQ(kSmallBytes.size(), 39u);
  EXPECT_EQ(stderr_of([] { (void)dwa_to_packed_bytes(small_dwa()); }), "");
  // A presence switch: the empty value turns it on.
  const ScopedEnv env("QUORVEL_PROFILE_DWA_SERIALIZATION", "");
  Bytes bytes;
  const std::vector<std::string> lines =
      lines_of(stderr_of([&] { bytes = dwa_to_packed_bytes(small_dwa()); }));
  EXPECT_EQ(bytes, kSmallBytes);  // profiling changes nothing written
  ASSERT_EQ(lines.size(), 4u);
  // The writer starts from the pooled parts, whose two lines come first: one
  // transition in the pooled rows, one final weight; two row classes, the
  // point weight and FULL, one token set.
  EXPECT_TRUE(has_shape(lines[0],
                        "[quorvel/profile][dwa_weight_discovery_split] transition_rows_ms=<ms> "
                        "state_rows_ms=<ms> transition_entries=1 final_weights=1"))
      << lines[0];
  EXPECT_TRUE(has_shape(lines[1],
                        "[quorvel/profile][dwa_pooled_parts] row_classes_ms=<ms> weight_discovery_ms=<ms> "
                        "weight_materialize_ms=<ms> token_set_intern_ms=<ms> total_ms=<ms> "
                        "unique_rows=2 weights=2 token_sets=1"))
      << lines[1];
  EXPECT_TRUE(has_shape(lines[2], kSmallWriterPhases)) << lines[2];
  EXPECT_EQ(lines[3], kSmallWriterSizes);
}

TEST(DwaVarintFormatTest, ReaderProfileLineOnlyForASuccessfulLoad) {
  Bytes trailing = kSmallBytes;
  trailing.push_back(0);
  EXPECT_EQ(stderr_of([] { (void)dwa_packed_load(kSmallBytes); }), "");
  const ScopedEnv env("QUORVEL_PROFILE_DWA_SERIALIZATION", "0");
  const std::vector<std::string> lines = lines_of(stderr_of([] { (void)dwa_packed_load(kSmallBytes); }));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has_shape(lines[0],
                        "[quorvel/profile][dwa_packed_load] bytes=39 token_sets_ms=<ms> geometries_ms=<ms> "
                        "weights_ms=<ms> rows_ms=<ms> state_refs_ms=<ms>"))
      << lines[0];
  EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(dwa_packed_load(trailing).has_value()); }), "");
}

TEST(DwaVarintFormatTest, RuntimeDecodeProfileLines) {
  EXPECT_EQ(stderr_of([] { (void)decode_packed_runtime_dwa(kSmallBytes); }), "");
  {
    // The serialization switch is not the runtime reader's.
    const ScopedEnv env("QUORVEL_PROFILE_DWA_SERIALIZATION", "1");
    EXPECT_EQ(stderr_of([] { (void)decode_packed_runtime_dwa(kSmallBytes); }), "");
  }
  const ScopedEnv env("QUORVEL_PROFILE_DWA_RUNTIME", "");
  const std::vector<std::string> lines =
      lines_of(stderr_of([] { ASSERT_TRUE(decode_packed_runtime_dwa(kSmallBytes).has_value()); }));
  const char* const shapes[] = {
      "[quorvel/profile][packed_runtime_dwa] token_sets_ms=<ms>",
      "[quorvel/profile][packed_runtime_dwa] geometry_weights_ms=<ms>",
      "[quorvel/profile][packed_runtime_dwa] rows_ms=<ms>",
      "[quorvel/profile][packed_runtime_dwa] scan_ms=<ms> total_ms=<ms>",
  };
  ASSERT_EQ(lines.size(), std::size(shapes));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(has_shape(lines[i], shapes[i])) << lines[i];
}

// Tables that tell themselves apart by their number of transition sets.
PackedDwaDecodeTables tables_with(std::uint32_t num_sets) {
  PackedDwaDecodeTables t;
  for (std::uint32_t i = 0; i < num_sets; ++i) {
    const weight::TokenSet set = weight::TokenSet::intern(RangeSet::single(i, i));
    t.transition_token_sets.try_emplace(set.identity(), set);
  }
  return t;
}

std::optional<std::size_t> taken_size() {
  const std::optional<PackedDwaLoadTables> t = take_packed_dwa_load_tables();
  if (!t.has_value()) return std::nullopt;
  return t->transition_token_sets.size();
}

TEST(DwaVarintFormatTest, DecodeTableSlot) {
  // Faults caught: install not replacing, clear leaving content, take not
  // emptying, and the four names not sharing one slot.
  clear_packed_dwa_decode_tables();
  EXPECT_EQ(taken_size(), std::nullopt);
  install_packed_dwa_decode_tables(tables_with(1));
  install_packed_dwa_decode_tables(tables_with(2));
  EXPECT_EQ(taken_size(), 2u);
  EXPECT_EQ(taken_size(), std::nullopt);
  put_packed_dwa_load_tables(tables_with(3));
  EXPECT_EQ(taken_size(), 3u);
  install_packed_dwa_decode_tables(tables_with(1));
  clear_packed_dwa_decode_tables();
  EXPECT_EQ(taken_size(), std::nullopt);

  // The reader empties the slot before anything else, even when it fails.
  install_packed_dwa_decode_tables(tables_with(1));
  EXPECT_FALSE(dwa_packed_load(Bytes{'X'}).has_value());
  EXPECT_EQ(taken_size(), std::nullopt);
  // A pooled-row load installs its tables; a direct-row load leaves none.
  ASSERT_TRUE(dwa_packed_load(testing_only_dwa_to_packed_bytes(small_dwa(), 1)).has_value());
  EXPECT_EQ(taken_size(), 1u);
  install_packed_dwa_decode_tables(tables_with(2));
  ASSERT_TRUE(dwa_packed_load(kSmallBytes).has_value());
  EXPECT_EQ(taken_size(), std::nullopt);
}

TEST(DwaVarintFormatTest, DecodeTableSlotIsPerThread) {
  install_packed_dwa_decode_tables(tables_with(2));
  std::optional<std::size_t> seen_elsewhere = 7;
  std::thread([&] { seen_elsewhere = taken_size(); }).join();
  EXPECT_EQ(seen_elsewhere, std::nullopt);
  EXPECT_EQ(taken_size(), 2u);
}

// Calls the slot from its destructor, which runs during thread exit.
struct SlotUserAtThreadExit {
  std::string* fatal = nullptr;
  ~SlotUserAtThreadExit() {
    if (fatal != nullptr) *fatal = test_support::fatal_text([] { clear_packed_dwa_decode_tables(); });
  }
};

TEST(DwaVarintFormatTest, DecodeTableSlotAfterThreadTeardownIsFatal) {
  std::string fatal;
  std::thread([&] {
    // Constructed before the slot, so destroyed after it.
    thread_local SlotUserAtThreadExit user;
    user.fatal = &fatal;
    install_packed_dwa_decode_tables(tables_with(1));
  }).join();
  EXPECT_EQ(fatal, "packed DWA decode-table slot used after thread teardown");
}

}  // namespace
}  // namespace quorvel::weighted_automata
