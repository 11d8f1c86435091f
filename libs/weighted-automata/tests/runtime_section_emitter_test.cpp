// The runtime section emitter's layout choice, that every layout it writes
// loads back to the same automaton, and its layout profile line.
#include "quorvel/weighted_automata/runtime_section_emitter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/weighted_automata/dwf7_dwf8_sections.hpp"
#include "quorvel/weighted_automata/fast_runtime_dwa.hpp"
#include "quorvel/weighted_automata/testing/profile_lines.hpp"
#include "quorvel/weighted_automata/testing/runtime_section_test_support.hpp"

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

// ---- Layout profile line -----------------------------------------------------

// Token sets {[3,4], [10,70]} and {[65536,65540]}; geometries [] and
// {[0,2], [5,9]}; weight 0 FULL, weight 1 on geometry 1 with sets (1, 0);
// state 0: -7 -> (1, weight 1), 12 -> (0, weight 0); state 1 empty and
// final with weight 1. Every value of the line below follows from this.
ModelDwa layout_model() {
  ModelDwa m;
  m.token_sets = {{{3, 4}, {10, 70}}, {{65536, 65540}}};
  m.geometries = {{}, {{0, 2}, {5, 9}}};
  m.weights = {{true, 0, {}}, {false, 1, {1, 0}}};
  m.rows = {{{-7, {1, 1}}, {12, {0, 0}}}, {}};
  m.finals = {kNoFinalWeight, 1};
  return m;
}

TEST(RuntimeSectionEmitterTest, LayoutProfileLine) {
  const PackedRuntimeDwa dwa = PackedRuntimeDwa::from_parts(wide_parts(layout_model(), false));
  const ModelDwa empty_model;
  const PackedRuntimeDwa empty = PackedRuntimeDwa::from_parts(wide_parts(empty_model, false));
  EXPECT_EQ(stderr_of([&] { (void)packed_runtime_dwa_layout(dwa); }), "");
  const test_support::ScopedEnv env("QUORVEL_PROFILE_DWA_LAYOUT", "");
  struct Case {
    const char* name;
    const PackedRuntimeDwa* dwa;
    const char* want;
  };
  const Case cases[] = {
      {"two_states", &dwa,
       "[quorvel/profile][packed_runtime_dwa_layout] token_sets=2 token_ranges=3 token_max=65540 "
       "geometries=2 geometry_ranges=2 geometry_max=9 weights=2 weight_token_ids=2 "
       "weight_token_id_max=1 label_values=2 label_min=-7 label_max=12 label_spans=2 "
       "label_span_start_max=2 label_span_len_max=2 target_values=2 target_max=1 target_spans=2 "
       "target_span_start_max=2 target_span_len_max=2 weight_values=2 weight_value_max=1 "
       "weight_spans=2 weight_span_start_max=2 weight_span_len_max=2 rows=2 row_field_max=1 "
       "states=2 state_row_max=1 state_final_max=1"},
      // Empty lists report 0 for every maximum and minimum.
      {"no_states", &empty,
       "[quorvel/profile][packed_runtime_dwa_layout] token_sets=0 token_ranges=0 token_max=0 "
       "geometries=0 geometry_ranges=0 geometry_max=0 weights=0 weight_token_ids=0 "
       "weight_token_id_max=0 label_values=0 label_min=0 label_max=0 label_spans=0 "
       "label_span_start_max=0 label_span_len_max=0 target_values=0 target_max=0 target_spans=0 "
       "target_span_start_max=0 target_span_len_max=0 weight_values=0 weight_value_max=0 "
       "weight_spans=0 weight_span_start_max=0 weight_span_len_max=0 rows=0 row_field_max=0 "
       "states=0 state_row_max=0 state_final_max=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes;
    const std::vector<std::string> lines = stderr_lines([&] { bytes = packed_runtime_dwa_layout(*c.dwa); });
    // Neither automaton qualifies for a direct or DWF3 layout, so the fast
    // wire is written and prints its own layout line after this one.
    ASSERT_EQ(runtime_section_layout_of(bytes), RuntimeSectionLayout::kDwf2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.want);
    EXPECT_EQ(lines[1].rfind("[quorvel/profile][packed_runtime_dwa_append_layout] ", 0), 0u) << lines[1];
  }
}

}  // namespace
}  // namespace quorvel::weighted_automata
