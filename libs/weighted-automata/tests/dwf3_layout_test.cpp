// DWF3: writer, in-place parser, load-time content checks.
#include "quorvel/weighted_automata/dwf3_layout.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "quorvel/weighted_automata/dwf7_dwf8_sections.hpp"
#include "quorvel/weighted_automata/fast_runtime_dwa.hpp"
#include "quorvel/weighted_automata/testing/runtime_section_test_support.hpp"

namespace quorvel::weighted_automata {
namespace {

using namespace testing_support;

PackedRuntimeDwaParts dwf3_parts(const ModelDwa& m) {
  PackedRuntimeDwaParts p = wide_parts(m, false);
  const PackedRuntimeDwa plain = PackedRuntimeDwa::from_parts(wide_parts(m, false));
  p.fast_wire_token_chunks = encode_token_set_range_stream_blocks(plain);
  std::vector<std::uint32_t> spans;
  for (const auto& set : m.token_sets) spans.push_back(word_spans_of(set));
  p.materialized_token_word_spans = spans;
  return p;
}

std::string parse_error(const std::vector<std::uint8_t>& bytes) {
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  auto r = parse_dwf3_section(buffer, 0, bytes.size());
  if (r.has_value()) return "parsed";
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kSerialization);
  return r.error().message();
}

std::vector<std::uint8_t> empty_dwf3(std::uint32_t start) {
  std::vector<std::uint8_t> b = {'D', 'W', 'F', '3'};
  b.resize(60, 0);
  put32_at(b, 4, start);
  return b;
}

TEST(Dwf3LayoutTest, RandomAutomataRoundTripInPlace) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const ModelDwa m = random_model(seed, 1 + seed * 2, false);
    const PackedRuntimeDwa source = PackedRuntimeDwa::from_parts(dwf3_parts(m));
    const auto bytes = write_dwf3_section(source);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(std::memcmp(bytes->data(), "DWF3", 4), 0);
    // Inside a larger buffer, at an odd offset: reads are unaligned.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(5, 0xAA);
    buffer->insert(buffer->end(), bytes->begin(), bytes->end());
    buffer->insert(buffer->end(), 3, 0xBB);
    ArtifactBuffer shared = buffer;
    auto loaded = load_backed_packed_runtime_dwa(shared, 5, bytes->size());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->storage(), PackedRuntimeDwa::Storage::kBackedWide);
    expect_matches_model(*loaded, m);
    auto copied = packed_runtime_dwa_fast_load(*bytes);
    ASSERT_TRUE(copied.has_value());
    expect_matches_model(*copied, m);
  }
}

TEST(Dwf3LayoutTest, LayoutChecks) {
  std::vector<std::uint8_t> fifteen = empty_dwf3(0);
  fifteen.resize(15);
  std::vector<std::uint8_t> dwf4 = empty_dwf3(0);
  dwf4[3] = '4';
  std::vector<std::uint8_t> two_chunks = empty_dwf3(0);
  two_chunks.resize(16 + 15);
  put32_at(two_chunks, 8, 2);
  std::vector<std::uint8_t> trailing = empty_dwf3(0);
  trailing.push_back(0);
  std::vector<std::uint8_t> count_mismatch = empty_dwf3(0);
  put32_at(count_mismatch, 12, 1);  // T = 1, no chunk holds a set
  count_mismatch.resize(count_mismatch.size() + 8, 0);
  const ModelDwa two = random_model(4, 2, false);
  PackedRuntimeDwaParts p2 = dwf3_parts(two);
  p2.start_state = 0;
  auto two_states = *write_dwf3_section(PackedRuntimeDwa::from_parts(std::move(p2)));
  put32_at(two_states, 4, 2);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {"15 bytes", fifteen,
       "invalid backed runtime DWA header"},
      {"DWF4 tag", dwf4, "invalid backed runtime DWA header"},
      {"C = 2 in 31 bytes", two_chunks, "truncated DWF3 chunk descriptors"},
      {"one extra byte", trailing, "trailing bytes in DWF3 runtime DWA"},
      {"set counts sum to T - 1", count_mismatch, "DWF3 token-set count mismatch"},
      {"start state 2 of 2", two_states, "invalid DWF3 start state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.bytes), c.message);
  }
  EXPECT_EQ(parse_error(empty_dwf3(12345)), "parsed");
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(empty_dwf3(0));
  EXPECT_EQ(parse_dwf3_section(buffer, 1, 60).error().message(), "DWF3 section is outside artifact backing");
  EXPECT_EQ(parse_dwf3_section(buffer, SIZE_MAX, 2).error().message(), "overflowing DWF3 backing range");
}

TEST(Dwf3LayoutTest, CorruptContentsFailAtLoad) {
  const ModelDwa m = random_model(8, 12, false);
  const PackedRuntimeDwaParts p = dwf3_parts(m);
  const auto bytes = *write_dwf3_section(PackedRuntimeDwa::from_parts(dwf3_parts(m)));
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_NE(parse_error(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut)), "parsed")
        << "cut at " << cut;
  }
  const std::size_t chunks = p.fast_wire_token_chunks->size();
  const std::size_t locations_at = 16 + 8 * chunks;
  const std::size_t states_at = bytes.size() - 8 * p.states.size();
  const std::size_t rows_at = states_at - 4 - 12 * p.rows.size();
  const std::size_t weight_spans_at = rows_at - 4 - 8 * p.weight_id_pool.spans.size();
  const std::size_t weight_values_at = weight_spans_at - 4 - 4 * p.weight_id_pool.values.size();
  const std::size_t target_spans_at = weight_values_at - 4 - 8 * p.target_pool.spans.size();
  const std::size_t target_values_at = target_spans_at - 4 - 4 * p.target_pool.values.size();
  const std::size_t label_spans_at = target_values_at - 4 - 8 * p.label_pool.spans.size();
  const std::size_t label_values_at = label_spans_at - 4 - 4 * p.label_pool.values.size();
  ASSERT_GE(p.label_pool.values.size(), 2u);
  auto patched = [&](std::size_t at, std::uint32_t v) {
    std::vector<std::uint8_t> b = bytes;
    put32_at(b, at, v);
    return b;
  };
  // A row with two labels, for the order check.
  std::size_t two_label_row = 0;
  while (m.rows[two_label_row].size() < 2) ++two_label_row;
  const std::size_t first_label = p.label_pool.spans[two_label_row].start;
  const Label l0 = p.label_pool.values[first_label];
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {"location off its set", patched(locations_at, 1u << 24), "DWF3 token location does not match its chunk"},
      {"word spans", patched(locations_at + 4 * m.token_sets.size(), 999999),
       "DWF3 token set word spans do not match its ranges"},
      {"target past the states", patched(target_values_at + 4, 1000), "DWF3 transition target outside the automaton"},
      {"weight id past the weights", patched(weight_values_at + 4, 1000),
       "DWF3 transition names a weight outside the weight table"},
      {"label span past its pool", patched(label_spans_at + 4, 1u << 30), "DWF3 span lies outside its pool"},
      {"row names no span", patched(rows_at + 4, 1000), "DWF3 row names a span outside its pool"},
      {"state names no row", patched(states_at, 1000), "DWF3 state names a row outside the row table"},
      {"unsorted labels", patched(label_values_at + 4 * (first_label + 1), static_cast<std::uint32_t>(l0)),
       "DWF3 transition labels are not strictly increasing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.bytes), c.message);
  }
}

TEST(Dwf3LayoutTest, WriterDeclines) {
  const ModelDwa m = random_model(2, 5, false);
  EXPECT_FALSE(write_dwf3_section(PackedRuntimeDwa::from_parts(wide_parts(m, false))).has_value());
  PackedRuntimeDwaParts many = dwf3_parts(m);
  many.fast_wire_token_chunks->resize(256, std::vector<std::uint8_t>{0});
  EXPECT_FALSE(write_dwf3_section(PackedRuntimeDwa::from_parts(std::move(many))).has_value());
  PackedRuntimeDwaParts broken = dwf3_parts(m);
  broken.fast_wire_token_chunks->front().push_back(0);  // chunk not used up
  EXPECT_FALSE(write_dwf3_section(PackedRuntimeDwa::from_parts(std::move(broken))).has_value());
}

}  // namespace
}  // namespace quorvel::weighted_automata
