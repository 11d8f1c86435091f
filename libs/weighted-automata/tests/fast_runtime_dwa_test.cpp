// Fast runtime DWA sections DWF1 / DWF2: byte layout, round trips of random
// automata, the reader's edge cases and corrupt inputs, and the profile
// lines of the reader and the emitter.
#include "quorvel/weighted_automata/fast_runtime_dwa.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/weighted_automata/dwf7_dwf8_sections.hpp"
#include "quorvel/weighted_automata/testing/profile_lines.hpp"
#include "quorvel/weighted_automata/testing/runtime_section_test_support.hpp"

namespace quorvel::weighted_automata {
namespace {

using namespace testing_support;

void u32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One token set {[10,12]}, the FULL weight only, one final state, no
// transitions; geometry 0 empty.
PackedRuntimeDwa tiny_dwa() {
  ModelDwa m;
  m.token_sets = {{{10, 12}}};
  m.geometries = {{}};
  m.weights = {{true, 0, {}}};
  m.rows = {{}};
  m.finals = {0};
  return PackedRuntimeDwa::from_parts(wide_parts(m, false));
}

std::vector<std::uint8_t> tiny_body() {
  std::vector<std::uint8_t> b;
  u32le(b, 1); u32le(b, 0);                          // G = 1, geometry 0 has no ranges
  u32le(b, 1); u32le(b, 0); u32le(b, 0); u32le(b, 1);  // W = 1: FULL
  u32le(b, 0);                                       // weight token ids
  for (int pool = 0; pool < 3; ++pool) {
    u32le(b, 0);                                     // values
    u32le(b, 1); u32le(b, 0); u32le(b, 0);           // one empty span
  }
  u32le(b, 1); u32le(b, 0); u32le(b, 0); u32le(b, 0);  // rows
  u32le(b, 1); u32le(b, 0); u32le(b, 0);             // state: row 0, final 0
  return b;
}

TEST(FastRuntimeDwaTest, WritesDwf2BytesOfTheLayout) {
  std::vector<std::uint8_t> expected = {'D', 'W', 'F', '2'};
  u32le(expected, 0);  // start
  u32le(expected, 1);  // C
  u32le(expected, 4);  // L
  u32le(expected, 1);  // sets
  u32le(expected, 1);  // ranges
  for (std::uint8_t b : {1, 1, 10, 2}) expected.push_back(b);  // 1 set, 1 range, gap 10, width 2
  const auto body = tiny_body();
  expected.insert(expected.end(), body.begin(), body.end());
  std::vector<std::uint8_t> out;
  packed_runtime_dwa_fast_wire_emit(tiny_dwa(), out);
  EXPECT_EQ(out, expected);
}

// DWF1 from DWF2 bytes: drop the two declared counts of every chunk entry.
std::vector<std::uint8_t> to_dwf1(const std::vector<std::uint8_t>& dwf2) {
  std::vector<std::uint8_t> out(dwf2.begin(), dwf2.begin() + 12);
  out[3] = '1';
  std::size_t pos = 12;
  for (std::uint32_t c = 0, n = get32_at(dwf2, 8); c < n; ++c) {
    const std::uint32_t len = get32_at(dwf2, pos);
    u32le(out, len);
    out.insert(out.end(), dwf2.begin() + pos + 12, dwf2.begin() + pos + 12 + len);
    pos += 12 + len;
  }
  out.insert(out.end(), dwf2.begin() + pos, dwf2.end());
  return out;
}

TEST(FastRuntimeDwaTest, RandomAutomataRoundTripThroughDwf2AndDwf1) {
  for (std::uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE(seed);
    const ModelDwa m = random_model(seed, seed % 7 == 0 ? 0 : 1 + seed * 3, false);
    const PackedRuntimeDwa source = PackedRuntimeDwa::from_parts(wide_parts(m, false));
    std::vector<std::uint8_t> bytes;
    packed_runtime_dwa_fast_wire_emit(source, bytes);
    ASSERT_EQ(std::memcmp(bytes.data(), "DWF2", 4), 0);
    EXPECT_EQ(bytes.size(), source.fast_wire_len(encode_token_set_range_stream_blocks(source)));
    auto loaded = packed_runtime_dwa_fast_load(bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_FALSE(loaded->is_backed());
    expect_matches_model(*loaded, m);
    auto dwf1 = packed_runtime_dwa_fast_load(to_dwf1(bytes));
    ASSERT_TRUE(dwf1.has_value()) << dwf1.error().message();
    EXPECT_TRUE(dwf1->parts().flat_token_spans == std::nullopt);
    expect_matches_model(*dwf1, m);
    // Through the backed loader: a fast tag is decoded and keeps no buffer.
    auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes);
    auto via_loader = load_backed_packed_runtime_dwa(buffer, 0, bytes.size());
    ASSERT_TRUE(via_loader.has_value());
    EXPECT_FALSE(via_loader->is_backed());
    EXPECT_EQ(buffer.use_count(), 1);
  }
}

std::string load_error(const std::vector<std::uint8_t>& bytes) {
  auto r = packed_runtime_dwa_fast_load(bytes);
  if (r.has_value()) return "loaded";
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kSerialization);
  return r.error().message();
}

// A DWF2 section with the given chunks (declared sets, ranges, bytes) and
// the tiny body.
std::vector<std::uint8_t> dwf2_with(std::vector<std::tuple<std::uint32_t, std::uint32_t,
                                                           std::vector<std::uint8_t>>> chunks) {
  std::vector<std::uint8_t> out = {'D', 'W', 'F', '2'};
  u32le(out, 0);
  u32le(out, static_cast<std::uint32_t>(chunks.size()));
  for (auto& [sets, ranges, bytes] : chunks) {
    u32le(out, static_cast<std::uint32_t>(bytes.size()));
    u32le(out, sets);
    u32le(out, ranges);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  const auto body = tiny_body();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(FastRuntimeDwaTest, ReaderEdgeCases) {
  // C = 0: no token sets, the body decodes.
  auto empty = packed_runtime_dwa_fast_load(dwf2_with({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->token_set_count(), 0u);
  EXPECT_EQ(empty->final_weight(0), 0u);
  // Two sets of one chunk with equal ranges are both written from 0.
  auto twice = packed_runtime_dwa_fast_load(dwf2_with({{2, 2, {2, 1, 10, 2, 1, 10, 2}}}));
  ASSERT_TRUE(twice.has_value()) << twice.error().message();
  EXPECT_EQ(ranges_of(twice->token_set(1)), (std::vector<TokenRange>{{10, 12}}));
  EXPECT_EQ(twice->token_set(1)->word_spans(), 1u);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  std::vector<std::uint8_t> trailing = dwf2_with({});
  trailing.push_back(0);
  std::vector<std::uint8_t> bad_tag = dwf2_with({});
  bad_tag[3] = '9';
  std::vector<std::uint8_t> start_out = dwf2_with({});
  put32_at(start_out, 4, 1);
  std::vector<std::uint8_t> bad_final = dwf2_with({});
  put32_at(bad_final, bad_final.size() - 4, 1);
  std::vector<std::uint8_t> bad_row = dwf2_with({});
  put32_at(bad_row, bad_row.size() - 8, 1);
  std::vector<std::uint8_t> full_geometry = dwf2_with({});
  put32_at(full_geometry, 24, 99);  // FULL weight naming geometry 99: ignored
  std::vector<std::uint8_t> plain_geometry = full_geometry;
  put32_at(plain_geometry, 32, 0);  // flags 0: geometry 99 >= G
  const Case cases[] = {
      {"three sets declared, two held", dwf2_with({{3, 2, {2, 1, 10, 2, 1, 10, 2}}}),
       "fast DWA token chunk set-count mismatch"},
      {"five ranges declared, four used", dwf2_with({{1, 5, {1, 4, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0}}}),
       "fast DWA token chunk used fewer ranges than declared"},
      {"more ranges than declared", dwf2_with({{1, 1, {1, 2, 0, 0, 1, 0}}}),
       "fast DWA token chunk exceeds declared range count"},
      {"spare chunk byte", dwf2_with({{1, 1, {1, 1, 10, 2, 0}}}),
       "trailing bytes in fast DWA token chunk"},
      {"token end past u32", dwf2_with({{1, 1, {1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1}}}),
       "overflowing fast DWA token end"},
      {"trailing byte after the states", trailing, "trailing bytes in fast runtime DWA"},
      {"unknown tag", bad_tag, "invalid fast runtime DWA header"},
      {"three bytes", {'D', 'W', 'F'}, "invalid fast runtime DWA header"},
      {"start state past the states", start_out, "invalid fast DWA start state"},
      {"final weight past the weights", bad_final, "invalid fast DWA state row/final Weight"},
      {"row past the rows", bad_row, "invalid fast DWA state row/final Weight"},
      {"non-FULL weight past the geometries", plain_geometry, "invalid fast DWA Weight geometry"},
      {"declared counts beyond the chunk bytes", dwf2_with({{1000000, 0, {0}}}),
       "truncated fast DWA token chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_error(c.bytes), c.message);
  }
  EXPECT_EQ(load_error(full_geometry), "loaded");
}

TEST(FastRuntimeDwaTest, StateCountZeroAcceptsAnyStart) {
  ModelDwa m = random_model(3, 0, false);
  m.start = 77;
  std::vector<std::uint8_t> bytes;
  packed_runtime_dwa_fast_wire_emit(PackedRuntimeDwa::from_parts(wide_parts(m, false)), bytes);
  auto loaded = packed_runtime_dwa_fast_load(bytes);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->start_state(), 77u);
  EXPECT_FALSE(loaded->transition(0, 0).has_value());
}

TEST(FastRuntimeDwaTest, CorruptInputsFailWithSerializationErrors) {
  const ModelDwa m = random_model(11, 9, false);
  std::vector<std::uint8_t> bytes;
  packed_runtime_dwa_fast_wire_emit(PackedRuntimeDwa::from_parts(wide_parts(m, false)), bytes);
  for (const bool dwf1 : {false, true}) {
    const std::vector<std::uint8_t> valid = dwf1 ? to_dwf1(bytes) : bytes;
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
      const std::vector<std::uint8_t> truncated(valid.begin(), valid.begin() + cut);
      EXPECT_NE(load_error(truncated), "loaded") << "cut at " << cut;
    }
  }
  // References the reader itself leaves to the lookups are checked too.
  const PackedRuntimeDwaParts p = wide_parts(m, false);
  const std::size_t states_at = bytes.size() - 8 * p.states.size();
  const std::size_t rows_at = states_at - 4 - 12 * p.rows.size();
  std::vector<std::uint8_t> bad_span = bytes;
  put32_at(bad_span, rows_at, 1000);  // label span id past the spans
  EXPECT_NE(load_error(bad_span), "loaded");
}

TEST(FastRuntimeDwaTest, BackedTagsAreReadInPlaceFromAPrivateCopy) {
  std::vector<std::uint8_t> dwf3 = {'D', 'W', 'F', '3'};
  for (int i = 0; i < 14; ++i) u32le(dwf3, 0);  // 16-byte header + 11 zero counts = 60 bytes
  ASSERT_EQ(dwf3.size(), 60u);
  auto loaded = packed_runtime_dwa_fast_load(dwf3);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(loaded->is_backed());
  EXPECT_EQ(loaded->num_states(), 0u);
}

// ---- Profile lines -------------------------------------------------------------

TEST(FastRuntimeDwaTest, LoadProfileLines) {
  std::vector<std::uint8_t> dwf2;
  packed_runtime_dwa_fast_wire_emit(tiny_dwa(), dwf2);
  // 12 header bytes, one 16-byte chunk entry, the 104-byte body of tiny_body().
  ASSERT_EQ(dwf2.size(), 132u);
  std::vector<std::uint8_t> trailing = dwf2;
  trailing.push_back(0);
  std::vector<std::uint8_t> dwf3 = {'D', 'W', 'F', '3'};
  for (int i = 0; i < 14; ++i) u32le(dwf3, 0);
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(packed_runtime_dwa_fast_load(dwf2).has_value()); }), "");

  const test_support::ScopedEnv env("QUORVEL_PROFILE_DWA_RUNTIME", "0");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // DWF1 drops the two declared counts of the one chunk entry: 8 bytes.
  const Case cases[] = {{"dwf2", dwf2}, {"dwf1", to_dwf1(dwf2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines =
        stderr_lines([&] { ASSERT_TRUE(packed_runtime_dwa_fast_load(c.bytes).has_value()); });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(has_shape(lines[0],
                          "[quorvel/profile][packed_runtime_dwa_fast_load_other] geometry_ms=<ms> "
                          "weights_ms=<ms> pools_ms=<ms> rows_states_ms=<ms> geometries=1 "
                          "geometry_ranges=0 label_values=0 spans=1 weights=1 states=1"))
        << lines[0];
    EXPECT_TRUE(has_shape(lines[1], "[quorvel/profile][packed_runtime_dwa_fast_load] token_ms=<ms> "
                                    "other_ms=<ms> scan_inclusive_ms=<ms> total_ms=<ms> bytes=" +
                                        std::to_string(c.bytes.size()) +
                                        " states=1 token_sets=1 token_ranges=1 weights=1 rows=1"))
        << lines[1];
  }
  EXPECT_EQ(to_dwf1(dwf2).size(), 124u);
  // A failed load prints nothing; a section read in place is not profiled here.
  EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(packed_runtime_dwa_fast_load(trailing).has_value()); }), "");
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(packed_runtime_dwa_fast_load(dwf3).has_value()); }), "");
}

TEST(FastRuntimeDwaTest, EmitProfileLines) {
  const PackedRuntimeDwa tiny = tiny_dwa();
  const ModelDwa large_model = random_model(40, 20000, false);
  const PackedRuntimeDwa large = PackedRuntimeDwa::from_parts(wide_parts(large_model, true));
  std::vector<std::uint8_t> out;
  EXPECT_EQ(stderr_of([&] { packed_runtime_dwa_fast_wire_emit(tiny, out); }), "");

  const test_support::ScopedEnv env("QUORVEL_PROFILE_DWA_FAST_WIRE", "");
  out.clear();
  std::vector<std::string> lines = stderr_lines([&] { packed_runtime_dwa_fast_wire_emit(tiny, out); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has_shape(lines[0], "[quorvel/profile][packed_runtime_dwa_fast_wire_emit] token_ms=<ms> "
                                  "geometry_weight_ms=<ms> pools_ms=<ms> rows_states_ms=<ms> "
                                  "total_ms=<ms> bytes=132"))
      << lines[0];
  // Appending after other bytes: `bytes` is the section's length alone.
  out.assign(5, 0);
  lines = stderr_lines([&] { packed_runtime_dwa_fast_wire_emit(large, out); });
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_GT(out.size(), 9u);
  EXPECT_EQ(out[8], '7');  // the tag DWF7 after the 5 bytes already there
  EXPECT_TRUE(has_shape(lines[0], "[quorvel/profile][packed_runtime_dwa_fast_wire_emit] format=DWF7 "
                                  "total_ms=<ms> bytes=" + std::to_string(out.size() - 5)))
      << lines[0];
}

TEST(FastRuntimeDwaTest, EmitLayoutProfileLine) {
  const ModelDwa small = random_model(3, 4, true);
  std::uint64_t small_ranges = 0;
  for (const auto& set : small.token_sets) small_ranges += set.size();
  const ModelDwa large_model = random_model(40, 20000, false);
  std::uint64_t large_ranges = 0;
  for (const auto& set : large_model.token_sets) large_ranges += set.size();
  const PackedRuntimeDwa large = PackedRuntimeDwa::from_parts(wide_parts(large_model, true));
  const PackedRuntimeDwa narrow = PackedRuntimeDwa::from_parts(narrow_parts(small));
  ASSERT_TRUE(large.dwf7_len().has_value());
  ASSERT_TRUE(narrow.dwf8_len().has_value());
  struct Case {
    const char* name;
    const PackedRuntimeDwa* dwa;
    std::string want;
  };
  const PackedRuntimeDwa tiny = tiny_dwa();
  const PackedRuntimeDwa small_u16 = PackedRuntimeDwa::from_parts(wide_parts(small, true));
  const std::string prefix = "[quorvel/profile][packed_runtime_dwa_append_layout] ";
  const Case cases[] = {
      {"no_16_bit_tables", &tiny,
       prefix + "states=1 token_sets=1 token_ranges_u16=none prefer_runtime_shaped=false direct_len=none"},
      {"small_with_16_bit_tables", &small_u16,
       prefix + "states=4 token_sets=" + std::to_string(small.token_sets.size()) +
           " token_ranges_u16=" + std::to_string(small_ranges) +
           " prefer_runtime_shaped=false direct_len=none"},
      // 20,000 states pass the 19,999-state threshold: DWF7 is preferred and
      // its length is the direct length.
      {"large_with_16_bit_tables", &large,
       prefix + "states=20000 token_sets=" + std::to_string(large_model.token_sets.size()) +
           " token_ranges_u16=" + std::to_string(large_ranges) +
           " prefer_runtime_shaped=true direct_len=" + std::to_string(*large.dwf7_len())},
      {"owned_narrow", &narrow,
       prefix + "states=4 token_sets=" + std::to_string(small.token_sets.size()) +
           " token_ranges_u16=none prefer_runtime_shaped=false direct_len=" +
           std::to_string(*narrow.dwf8_len())},
  };
  std::vector<std::uint8_t> out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stderr_of([&] { packed_runtime_dwa_fast_wire_emit(*c.dwa, out); }), "");
    const test_support::ScopedEnv env("QUORVEL_PROFILE_DWA_LAYOUT", "0");
    EXPECT_EQ(stderr_of([&] { packed_runtime_dwa_fast_wire_emit(*c.dwa, out); }), c.want + "\n");
  }
  // With both switches the layout line comes first.
  const test_support::ScopedEnv env(
      {{"QUORVEL_PROFILE_DWA_LAYOUT", "1"}, {"QUORVEL_PROFILE_DWA_FAST_WIRE", "1"}});
  const std::vector<std::string> lines = stderr_lines([&] { packed_runtime_dwa_fast_wire_emit(tiny, out); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], cases[0].want);
  EXPECT_EQ(lines[1].rfind("[quorvel/profile][packed_runtime_dwa_fast_wire_emit] token_ms=", 0), 0u);
}

}  // namespace
}  // namespace quorvel::weighted_automata
