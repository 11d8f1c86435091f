// The runtime section emitter's layout choice, and that every layout it
// writes loads back to the same automaton.
#include "quorvel/weighted_automata/runtime_section_emitter.hpp"

#include <gtest/gtest.h>

#include "quorvel/weighted_automata/dwf7_dwf8_sections.hpp"
#include "quorvel/weighted_automata/fast_runtime_dwa.hpp"
#include "runtime_section_test_support.hpp"

namespace quorvel::weighted_automata {
namespace {

using namespace testing_support;

PackedRuntimeDwaParts with_chunks(const ModelDwa& m) {
  PackedRuntimeDwaParts p = wide_parts(m, false);
  p.fast_wire_token_chunks =
      encode_token_set_range_stream_blocks(PackedRuntimeDwa::from_parts(wide_parts(m, false)));
  std::vector<std::uint32_t> spans;
  for (const auto& set : m.token_sets) spans.push_back(word_spans_of(set));
  p.materialized_token_word_spans = spans;
  return p;
}

TEST(RuntimeSectionEmitterTest, ChoosesTheFirstLayoutThatQualifies) {
  const ModelDwa narrow = random_model(31, 40, true);
  const ModelDwa wide = random_model(32, 40, false);
  const ModelDwa large = random_model(33, 20000, false);
  PackedRuntimeDwaParts narrow_with_flat = narrow_parts(narrow);
  {
    PackedRuntimeDwaParts flat = wide_parts(narrow, true);
    narrow_with_flat.flat_token_ranges_u16 = flat.flat_token_ranges_u16;
    narrow_with_flat.flat_token_spans = flat.flat_token_spans;
  }
  PackedRuntimeDwaParts too_many_chunks = with_chunks(wide);
  too_many_chunks.fast_wire_token_chunks->resize(256, too_many_chunks.fast_wire_token_chunks->front());
  struct Case {
    const char* name;
    PackedRuntimeDwaParts parts;
    const ModelDwa* model;
    RuntimeSectionLayout layout;
    bool loads;
  };
  Case cases[] = {
      {"owned narrow", narrow_parts(narrow), &narrow, RuntimeSectionLayout::kDwf8, true},
      {"owned narrow with flat tables", std::move(narrow_with_flat), &narrow, RuntimeSectionLayout::kDwf8, true},
      {"large with 16-bit tables", wide_parts(large, true), &large, RuntimeSectionLayout::kDwf7, true},
      {"fast-wire chunks and word spans", with_chunks(wide), &wide, RuntimeSectionLayout::kDwf3, true},
      {"plain wide", wide_parts(wide, false), &wide, RuntimeSectionLayout::kDwf2, true},
      {"small with 16-bit tables", wide_parts(wide, true), &wide, RuntimeSectionLayout::kDwf2, true},
      {"256 chunks", std::move(too_many_chunks), &wide, RuntimeSectionLayout::kDwf2, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackedRuntimeDwa dwa = PackedRuntimeDwa::from_parts(std::move(c.parts));
    const std::vector<std::uint8_t> bytes = packed_runtime_dwa_layout(dwa);
    EXPECT_EQ(runtime_section_layout_of(bytes), c.layout);
    if (!c.loads) continue;
    auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes);
    auto loaded = load_backed_packed_runtime_dwa(buffer, 0, bytes.size());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    expect_matches_model(*loaded, *c.model);
    // A loaded automaton is emitted again as the same section.
    EXPECT_EQ(packed_runtime_dwa_layout(*loaded), bytes);
  }
}

TEST(RuntimeSectionEmitterTest, FastWireEmitPrefersDwf7ThenDwf2) {
  std::vector<std::uint8_t> out;
  packed_runtime_dwa_fast_wire_emit(
      PackedRuntimeDwa::from_parts(wide_parts(random_model(40, 20000, false), true)), out);
  EXPECT_EQ(runtime_section_layout_of(out), RuntimeSectionLayout::kDwf7);
  out.clear();
  packed_runtime_dwa_fast_wire_emit(
      PackedRuntimeDwa::from_parts(wide_parts(random_model(41, 19999, false), true)), out);
  EXPECT_EQ(runtime_section_layout_of(out), RuntimeSectionLayout::kDwf2);
}

}  // namespace
}  // namespace quorvel::weighted_automata
