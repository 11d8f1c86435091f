// DWF8 and DWF7 sections and the backed section loader.
#include "quorvel/weighted_automata/dwf7_dwf8_sections.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "quorvel/weighted_automata/fast_runtime_dwa.hpp"
#include "quorvel/weighted_automata/testing/runtime_section_test_support.hpp"

namespace quorvel::weighted_automata {
namespace {

using namespace testing_support;

std::vector<std::uint8_t> dwf8_bytes(const PackedRuntimeDwa& dwa) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(*dwa.narrow_section_len()));
  EXPECT_TRUE(write_dwf8_section(dwa, out));
  return out;
}

// A DWF7 section of any size, assembled from the layout: the wide tables
// are those that DWF2 ends with (a DWF2 without chunks is header + tables).
std::vector<std::uint8_t> small_dwf7(const ModelDwa& m) {
  PackedRuntimeDwaParts p = wide_parts(m, true);
  const std::vector<PackedRuntimeTokenSetSpan> spans = *p.flat_token_spans;
  const std::vector<PackedRange16> ranges = *p.flat_token_ranges_u16;
  p.fast_wire_token_chunks = std::vector<std::vector<std::uint8_t>>{};
  p.flat_token_ranges_u16.reset();
  std::vector<std::uint8_t> dwf2;
  packed_runtime_dwa_fast_wire_emit(PackedRuntimeDwa::from_parts(std::move(p)), dwf2);
  std::vector<std::uint8_t> out = {'D', 'W', 'F', '7', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put32_at(out, 4, m.start);
  put32_at(out, 8, static_cast<std::uint32_t>(spans.size()));
  put32_at(out, 12, static_cast<std::uint32_t>(ranges.size()));
  const auto* sp = reinterpret_cast<const std::uint8_t*>(spans.data());
  out.insert(out.end(), sp, sp + spans.size() * 12);
  const auto* rp = reinterpret_cast<const std::uint8_t*>(ranges.data());
  out.insert(out.end(), rp, rp + ranges.size() * 4);
  out.insert(out.end(), dwf2.begin() + 12, dwf2.end());
  return out;
}

std::string load_error(const std::vector<std::uint8_t>& bytes) {
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  auto r = load_backed_packed_runtime_dwa(buffer, 0, bytes.size());
  if (r.has_value()) return "loaded";
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kSerialization);
  EXPECT_EQ(buffer.use_count(), 1);  // a failed load keeps nothing
  return r.error().message();
}

TEST(Dwf7Dwf8Test, NarrowRandomAutomataRoundTripThroughDwf8) {
  for (std::uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE(seed);
    const ModelDwa m = random_model(seed, 1 + seed * 3, true);
    const PackedRuntimeDwa source = PackedRuntimeDwa::from_parts(narrow_parts(m));
    expect_matches_model(source, m);
    const std::vector<std::uint8_t> bytes = dwf8_bytes(source);
    ASSERT_EQ(std::memcmp(bytes.data(), "DWF8", 4), 0);
    auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes);
    auto loaded = load_backed_packed_runtime_dwa(buffer, 0, bytes.size());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->storage(), PackedRuntimeDwa::Storage::kBackedNarrow);
    expect_matches_model(*loaded, m);
    std::vector<std::uint8_t> slot(bytes.size());
    EXPECT_TRUE(emit_packed_runtime_dwa_section(source, slot));
    EXPECT_EQ(slot, bytes);
  }
}

TEST(Dwf7Dwf8Test, Dwf8WriterDeclines) {
  const ModelDwa m = random_model(5, 4, true);
  const PackedRuntimeDwa wide = PackedRuntimeDwa::from_parts(wide_parts(m, false));
  std::vector<std::uint8_t> buffer(64);
  EXPECT_FALSE(write_dwf8_section(wide, buffer));
  const PackedRuntimeDwa narrow = PackedRuntimeDwa::from_parts(narrow_parts(m));
  std::vector<std::uint8_t> short_buffer(static_cast<std::size_t>(*narrow.narrow_section_len()) - 1);
  EXPECT_FALSE(write_dwf8_section(narrow, short_buffer));
}

TEST(Dwf7Dwf8Test, Dwf8CorruptInputs) {
  const ModelDwa m = random_model(9, 10, true);
  const std::vector<std::uint8_t> bytes = dwf8_bytes(PackedRuntimeDwa::from_parts(narrow_parts(m)));
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_NE(load_error(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut)), "loaded")
        << "cut at " << cut;
  }
  const std::uint32_t n = get32_at(bytes, 8);
  std::vector<std::uint8_t> trailing = bytes;
  trailing.push_back(0);
  std::vector<std::uint8_t> odd = bytes;
  put32_at(odd, 12, get32_at(bytes, 12) + 1);
  std::vector<std::uint8_t> decreasing = bytes;  // second location above the body
  ASSERT_GE(n, 2u);
  decreasing[16 + 3] = 0xFE;
  decreasing[16 + 4] = 0xFF;
  decreasing[16 + 5] = 0x7F;
  std::vector<std::uint8_t> word_spans = bytes;
  word_spans[16 + 6 * n] ^= 0x55;
  std::vector<std::uint8_t> bad_state = bytes;  // last state's row
  bad_state[bytes.size() - 4] = 0xFF;
  bad_state[bytes.size() - 3] = 0xFF;
  std::vector<std::uint8_t> wrong_tag = bytes;
  wrong_tag[3] = '6';
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {"trailing byte", trailing, "trailing bytes in DWF4 runtime DWA"},
      {"odd body length", odd, "DWF8 compact token body is not u16-aligned"},
      {"location past the body", decreasing, "invalid DWF8 compact token offsets"},
      {"word spans", word_spans, "DWF8 token set word spans do not match its ranges"},
      {"state names no row", bad_state, "DWF4 state names a row outside the row table"},
      {"DWF6 layout", wrong_tag, "backed runtime DWA layout DWF6 is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_error(c.bytes), c.message);
  }
}

TEST(Dwf7Dwf8Test, LargeAutomatonRoundTripsThroughDwf7) {
  const ModelDwa m = random_model(21, 20000, false);
  const PackedRuntimeDwa source = PackedRuntimeDwa::from_parts(wide_parts(m, true));
  std::vector<std::uint8_t> out = {1, 2, 3};
  const auto [written, len] = append_dwf7_section(source, out);
  ASSERT_TRUE(written);
  ASSERT_EQ(out.size(), 3 + len);
  ArtifactBuffer buffer = std::make_shared<const std::vector<std::uint8_t>>(out);
  auto loaded = load_backed_packed_runtime_dwa(buffer, 3, static_cast<std::size_t>(len));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(loaded->parts().backed->direct_token_spans);
  expect_matches_model(*loaded, m);
  // The same bytes as the layout assembled by hand.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 3, out.end()), small_dwf7(m));
}

TEST(Dwf7Dwf8Test, Dwf7NeedsALargeAutomaton) {
  const PackedRuntimeDwa small = PackedRuntimeDwa::from_parts(wide_parts(random_model(3, 19999, false), true));
  EXPECT_FALSE(small.dwf7_len().has_value());
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(append_dwf7_section(small, out).first);
  EXPECT_TRUE(out.empty());
}

TEST(Dwf7Dwf8Test, Dwf7SmallSectionsParseAndCorruptOnesFail) {
  const ModelDwa m = random_model(14, 8, false);
  const std::vector<std::uint8_t> bytes = small_dwf7(m);
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  auto loaded = load_backed_packed_runtime_dwa(buffer, 0, bytes.size());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  expect_matches_model(*loaded, m);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_NE(load_error(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut)), "loaded")
        << "cut at " << cut;
  }
  const std::uint32_t n = get32_at(bytes, 8);
  const std::uint32_t r = get32_at(bytes, 12);
  std::vector<std::uint8_t> span_past = bytes;  // set 0: start + count = R + 1
  put32_at(span_past, 16, r + 1 - get32_at(bytes, 20));
  std::vector<std::uint8_t> trailing = bytes;
  trailing.push_back(0);
  std::vector<std::uint8_t> start_out = bytes;
  put32_at(start_out, 4, 8);
  std::vector<std::uint8_t> unsorted = bytes;  // a range with lo > hi
  ASSERT_GT(r, 0u);
  unsorted[16 + 12 * n] = 0xFF;
  unsorted[16 + 12 * n + 1] = 0xFF;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {"span past the slab", span_past, "DWF7 token span is outside range slab"},
      {"trailing byte", trailing, "trailing bytes in DWF7 runtime DWA"},
      {"start 8 of 8 states", start_out, "invalid DWF7 start state"},
      {"range lo above hi", unsorted, "DWF7 token set ranges are not sorted and disjoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_error(c.bytes), c.message);
  }
}

TEST(BackedPackedRuntimeDwaTest, SectionRangeChecks) {
  const std::vector<std::uint8_t> bytes = small_dwf7(random_model(2, 3, false));
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  EXPECT_EQ(load_backed_packed_runtime_dwa(buffer, 0, bytes.size() + 1).error().message(),
            "backed DWA section is outside artifact");
  EXPECT_EQ(load_backed_packed_runtime_dwa(buffer, SIZE_MAX, 2).error().message(),
            "overflowing backed DWA section range");
  auto loaded = load_backed_packed_runtime_dwa(buffer, 0, bytes.size());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(buffer.use_count(), 2);  // the automaton keeps the buffer alive
}

}  // namespace
}  // namespace quorvel::weighted_automata
