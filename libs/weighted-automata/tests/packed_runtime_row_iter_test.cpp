// Tests of PackedRuntimeRowIter: in every storage a state's walk yields the
// model row in ascending signed label order with its targets and weight ids,
// counts down exactly, and a state past the automaton walks nothing. The
// storages are built from one logical model, so a storage whose position
// reads drift (a narrow label not widened back, a backed span read from the
// wrong table) shows up as a row that differs from the model.
#include "quorvel/weighted_automata/packed_runtime_row_iter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quorvel/weighted_automata/dwf7_dwf8_sections.hpp"
#include "quorvel/weighted_automata/fast_runtime_dwa.hpp"
#include "quorvel/weighted_automata/runtime_section_emitter.hpp"
#include "quorvel/weighted_automata/testing/runtime_section_test_support.hpp"

namespace quorvel::weighted_automata {
namespace {

using namespace testing_support;

// The walk of `state`, checking on the way that remaining() counts down by
// one per step and ends at 0.
std::vector<PackedRuntimeRowStep> walk(const PackedRuntimeDwa& dwa, StateId state) {
  std::vector<PackedRuntimeRowStep> out;
  PackedRuntimeRowIter iter(dwa, state);
  std::size_t remaining = iter.remaining();
  while (const auto step = iter.next()) {
    out.push_back(*step);
    EXPECT_EQ(iter.remaining(), --remaining);
  }
  EXPECT_EQ(iter.remaining(), 0u);
  EXPECT_FALSE(iter.next().has_value());
  return out;
}

// The model's row: std::map orders labels as signed values, as the walk must.
std::vector<PackedRuntimeRowStep> model_row(const ModelDwa& m, StateId state) {
  std::vector<PackedRuntimeRowStep> out;
  for (const auto& [label, tw] : m.rows[state]) out.push_back({label, tw.first, tw.second});
  return out;
}

// The section `bytes`, read in place from a buffer of its own.
PackedRuntimeDwa load_in_place(const std::vector<std::uint8_t>& bytes) {
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  auto loaded = load_backed_packed_runtime_dwa(buffer, 0, bytes.size());
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
  return std::move(*loaded);
}

// Wide parts that also carry the fast-wire chunks and word spans the DWF3
// writer needs.
PackedRuntimeDwaParts wide_parts_for_dwf3(const ModelDwa& m) {
  PackedRuntimeDwaParts p = wide_parts(m, false);
  p.fast_wire_token_chunks =
      encode_token_set_range_stream_blocks(PackedRuntimeDwa::from_parts(wide_parts(m, false)));
  std::vector<std::uint32_t> spans;
  for (const auto& set : m.token_sets) spans.push_back(word_spans_of(set));
  p.materialized_token_word_spans = spans;
  return p;
}

TEST(PackedRuntimeRowIter, EveryStorageWalksTheModelRows) {
  const ModelDwa wide = random_model(7, 60, false);
  const ModelDwa narrow = random_model(8, 60, true);
  const ModelDwa large = random_model(9, 20000, false);
  std::vector<std::uint8_t> dwf2;
  packed_runtime_dwa_fast_wire_emit(PackedRuntimeDwa::from_parts(wide_parts(wide, false)), dwf2);
  const std::vector<std::uint8_t> dwf8 =
      packed_runtime_dwa_layout(PackedRuntimeDwa::from_parts(narrow_parts(narrow)));
  const std::vector<std::uint8_t> dwf3 =
      packed_runtime_dwa_layout(PackedRuntimeDwa::from_parts(wide_parts_for_dwf3(wide)));
  const std::vector<std::uint8_t> dwf7 =
      packed_runtime_dwa_layout(PackedRuntimeDwa::from_parts(wide_parts(large, true)));
  ASSERT_EQ(runtime_section_layout_of(dwf8), RuntimeSectionLayout::kDwf8);
  ASSERT_EQ(runtime_section_layout_of(dwf3), RuntimeSectionLayout::kDwf3);
  ASSERT_EQ(runtime_section_layout_of(dwf7), RuntimeSectionLayout::kDwf7);
  auto from_dwf2 = packed_runtime_dwa_fast_load(dwf2);
  ASSERT_TRUE(from_dwf2.has_value()) << from_dwf2.error().message();

  struct Case {
    const char* name;
    PackedRuntimeDwa dwa;
    const ModelDwa* model;
    PackedRuntimeDwa::Storage storage;
  };
  Case cases[] = {
      {"owned_wide", PackedRuntimeDwa::from_parts(wide_parts(wide, false)), &wide,
       PackedRuntimeDwa::Storage::kOwnedWide},
      {"owned_wide_from_dwf2", std::move(*from_dwf2), &wide, PackedRuntimeDwa::Storage::kOwnedWide},
      {"owned_narrow", PackedRuntimeDwa::from_parts(narrow_parts(narrow)), &narrow,
       PackedRuntimeDwa::Storage::kOwnedNarrow},
      {"backed_dwf8", load_in_place(dwf8), &narrow, PackedRuntimeDwa::Storage::kBackedNarrow},
      {"backed_dwf3", load_in_place(dwf3), &wide, PackedRuntimeDwa::Storage::kBackedWide},
      {"backed_dwf7", load_in_place(dwf7), &large, PackedRuntimeDwa::Storage::kBackedWide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.dwa.storage(), c.storage);
    ASSERT_EQ(c.dwa.num_states(), c.model->rows.size());
    for (StateId s = 0; s < c.model->rows.size(); ++s) {
      ASSERT_EQ(walk(c.dwa, s), model_row(*c.model, s)) << "state " << s;
    }
    // A state past the automaton has no row.
    EXPECT_TRUE(walk(c.dwa, static_cast<StateId>(c.model->rows.size())).empty());
    EXPECT_TRUE(walk(c.dwa, 0xFFFFFFFFu).empty());
  }
}

// The narrow storages hold the catch-all label as 0xFFFF; the walk must give
// it back as the 32-bit label, in last place.
TEST(PackedRuntimeRowIter, NarrowCatchAllLabelIsWidened) {
  ModelDwa m;
  m.token_sets = {{{1, 2}}};
  m.geometries = {{}};
  m.weights = {{true, 0, {}}};
  m.rows = {{{kCatchAllLabel, {0, 0}}, {5, {0, 0}}, {0xFFFE, {0, 0}}}};
  m.finals = {kNoFinalWeight};
  const PackedRuntimeDwa dwa = PackedRuntimeDwa::from_parts(narrow_parts(m));
  const std::vector<PackedRuntimeRowStep> want = {{5, 0, 0}, {0xFFFE, 0, 0}, {kCatchAllLabel, 0, 0}};
  EXPECT_EQ(walk(dwa, 0), want);
}

}  // namespace
}  // namespace quorvel::weighted_automata
