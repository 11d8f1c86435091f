#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "packed_runtime_test_fixtures.hpp"
#include "quorvel/base/varint.hpp"
#include "quorvel/weighted_automata/dwa_pooled_parts.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa_build.hpp"
#include "quorvel/weighted_automata/packed_runtime_row_iter.hpp"

namespace quorvel::weighted_automata {
namespace {

using namespace testing_fixtures;

PackedRuntimeDwa unwrap(base::Result<PackedRuntimeDwa> r) {
  if (!r.has_value()) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(*r);
}

// ---- Hand-built owned tables ---------------------------------------------------------

// Two states: state 0's row holds labels -1 and 5, state 1 is final with
// the FULL weight. Weight 1 has TSID ranges [2, 4] and [9, 9]; token set 0 is
// {1-3}, token set 1 is {7}.
PackedRuntimeDwaParts small_parts() {
  PackedRuntimeDwaParts p;
  p.start_state = 0;
  p.geometries.push_list({});
  p.geometries.push_list(std::vector<TokenRange>{{2, 4}, {9, 9}});
  p.weights = {{0, 0, 1}, {1, 0, 0}};
  p.weight_token_ids = {0, 1};
  p.flat_token_ranges = std::vector<TokenRange>{{1, 3}, {7, 7}};
  p.flat_token_spans = std::vector<PackedRuntimeTokenSetSpan>{{0, 1, 1}, {1, 1, 1}};
  p.label_pool.values = {-1, 5};
  p.label_pool.spans = {{0, 2}, {2, 0}};
  p.target_pool.values = {1, 0};
  p.target_pool.spans = {{0, 2}, {2, 0}};
  p.weight_id_pool.values = {1, 0};
  p.weight_id_pool.spans = {{0, 2}, {2, 0}};
  p.rows = {{0, 0, 0}, {1, 1, 1}};
  p.states = {{0, kNoFinalWeight}, {1, 0}};
  return p;
}

TEST(PackedRuntimeDwa, LabelsCompareAsSignedValues) {
  const PackedRuntimeDwa p = unwrap(PackedRuntimeDwa::from_parts_checked(small_parts()));
  EXPECT_EQ(p.transition(0, 5), (PackedRuntimeTransition{0, 0}));
  EXPECT_EQ(p.transition(0, -1), (PackedRuntimeTransition{1, 1}));
  // -1 as an unsigned value would be above 5; neither it nor its neighbours
  // are found elsewhere.
  EXPECT_FALSE(p.transition(0, 0).has_value());
  EXPECT_FALSE(p.transition(0, label_from_u32(0xFFFFFFFEu)).has_value());
  EXPECT_FALSE(p.transition(1, 5).has_value());  // empty span
  EXPECT_FALSE(p.transition(2, 5).has_value());  // no such state
}

TEST(PackedRuntimeDwa, FinalWeightsAndFullWeight) {
  const PackedRuntimeDwa p = unwrap(PackedRuntimeDwa::from_parts_checked(small_parts()));
  EXPECT_FALSE(p.final_weight(0).has_value());
  EXPECT_EQ(p.final_weight(1), 0u);
  EXPECT_EQ(p.state_entry(0), (PackedRuntimeState{0, kNoFinalWeight}));
  // FULL: no token set at any TSID, an empty walk that keeps the flag.
  EXPECT_FALSE(p.weight_token_set(0, 0).has_value());
  PackedWeightEntries full = p.weight_entries(0);
  EXPECT_FALSE(full.next().has_value());
  EXPECT_EQ(full.flags(), 1u);
  // An unknown weight id: nothing, flags 1.
  PackedWeightEntries unknown = p.weight_entries(7);
  EXPECT_FALSE(unknown.next().has_value());
  EXPECT_EQ(unknown.flags(), 1u);
  EXPECT_EQ(unknown.geometry(), 0u);
}

TEST(PackedRuntimeDwa, WeightTokenSetAtRangeBounds) {
  const PackedRuntimeDwa p = unwrap(PackedRuntimeDwa::from_parts_checked(small_parts()));
  struct Case {
    std::uint32_t tsid;
    std::vector<TokenRange> tokens;  // empty: none
  };
  const Case cases[] = {
      {1, {}}, {2, {{1, 3}}}, {3, {{1, 3}}}, {4, {{1, 3}}},
      {5, {}},  // between two ranges
      {8, {}}, {9, {{7, 7}}}, {10, {}}, {0xFFFFFFFFu, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tsid);
    const auto view = p.weight_token_set(1, c.tsid);
    ASSERT_EQ(view.has_value(), !c.tokens.empty());
    if (view) {
      EXPECT_EQ(view_ranges(*view), c.tokens);
    }
  }
  PackedWeightEntries entries = p.weight_entries(1);
  EXPECT_EQ(entries.range_count(), 2u);
  const auto first = entries.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->tsids, (TokenRange{2, 4}));
  EXPECT_EQ(first->tokens.token_set_id(), 0u);
  EXPECT_EQ(entries.next()->tsids, (TokenRange{9, 9}));
  EXPECT_FALSE(entries.next().has_value());
}

TEST(PackedRuntimeDwa, TargetAndWeightSpansMayStartApart) {
  // Row 0's target span starts at 1 and its weight span at 0: position m
  // reads target_values[1 + m] and weight_values[0 + m].
  PackedRuntimeDwaParts p = small_parts();
  p.target_pool.values = {0, 1, 0};
  p.target_pool.spans = {{1, 2}, {3, 0}};
  const PackedRuntimeDwa d = unwrap(PackedRuntimeDwa::from_parts_checked(std::move(p)));
  EXPECT_EQ(d.transition(0, -1), (PackedRuntimeTransition{1, 1}));
  EXPECT_EQ(d.transition(0, 5), (PackedRuntimeTransition{0, 0}));
  PackedRuntimeRowIter iter(d, 0);
  EXPECT_EQ(iter.next(), (PackedRuntimeRowStep{-1, 1, 1}));
  EXPECT_EQ(iter.next(), (PackedRuntimeRowStep{5, 0, 0}));
  EXPECT_FALSE(iter.next().has_value());
}

TEST(PackedRuntimeDwa, RawValuesStopAtTheirCounts) {
  const PackedRuntimeDwa p = unwrap(PackedRuntimeDwa::from_parts_checked(small_parts()));
  EXPECT_EQ(p.target_value(1), 0u);
  EXPECT_FALSE(p.target_value(2).has_value());
  EXPECT_EQ(p.weight_id_value(0), 1u);
  EXPECT_FALSE(p.weight_id_value(2).has_value());
  EXPECT_EQ(p.weight_token_id(1), 1u);
  EXPECT_FALSE(p.weight_token_id(2).has_value());
  EXPECT_EQ(p.label_value(0), -1);
  EXPECT_FALSE(p.label_value(2).has_value());
  EXPECT_FALSE(p.token_set(2).has_value());
}

struct CheckCase {
  const char* name;
  void (*mutate)(PackedRuntimeDwaParts&);
  const char* message;
};

TEST(PackedRuntimeDwa, CheckedConstructorRejectsInconsistentTables) {
  const CheckCase cases[] = {
      {"span_past_pool", [](PackedRuntimeDwaParts& p) { p.label_pool.spans[0].len = 3; },
       "packed runtime DWA span lies outside its pool"},
      {"labels_not_increasing", [](PackedRuntimeDwaParts& p) { p.label_pool.values = {5, -1}; },
       "packed runtime DWA transition labels are not strictly increasing"},
      {"repeated_label", [](PackedRuntimeDwaParts& p) { p.label_pool.values = {5, 5}; },
       "packed runtime DWA transition labels are not strictly increasing"},
      {"row_span_id", [](PackedRuntimeDwaParts& p) { p.rows[0].targets = 2; },
       "packed runtime DWA row names a span outside its pool"},
      {"state_row", [](PackedRuntimeDwaParts& p) { p.states[0].row = 2; },
       "packed runtime DWA state names a row outside the row table"},
      {"final_weight", [](PackedRuntimeDwaParts& p) { p.states[1].final_weight = 2; },
       "packed runtime DWA state names a final weight outside the weight table"},
      {"target", [](PackedRuntimeDwaParts& p) { p.target_pool.values[0] = 2; },
       "packed runtime DWA transition target outside the automaton"},
      {"transition_weight", [](PackedRuntimeDwaParts& p) { p.weight_id_pool.values[0] = 2; },
       "packed runtime DWA transition names a weight outside the weight table"},
      {"weight_flag", [](PackedRuntimeDwaParts& p) { p.weights[0].full = 2; },
       "packed runtime DWA weight flag is neither 0 nor 1"},
      {"weight_geometry", [](PackedRuntimeDwaParts& p) { p.weights[1].geometry = 2; },
       "packed runtime DWA weight names a geometry outside the geometry table"},
      {"weight_token_ids", [](PackedRuntimeDwaParts& p) { p.weights[1].token_ids_start = 1; },
       "packed runtime DWA weight token ids lie outside their table"},
      {"token_set_id", [](PackedRuntimeDwaParts& p) { p.weight_token_ids[1] = 2; },
       "packed runtime DWA weight token id names no token set"},
      {"geometry_order",
       [](PackedRuntimeDwaParts& p) {
         FlatListTable<TokenRange> g;
         g.push_list({});
         g.push_list(std::vector<TokenRange>{{2, 4}, {4, 9}});
         p.geometries = std::move(g);
       },
       "packed runtime DWA weight geometry is not sorted and disjoint"},
      {"token_span", [](PackedRuntimeDwaParts& p) { (*p.flat_token_spans)[1].len = 2; },
       "packed runtime DWA token-set span lies outside its range table"},
      {"token_order",
       [](PackedRuntimeDwaParts& p) {
         *p.flat_token_ranges = {{1, 3}, {3, 7}};
         (*p.flat_token_spans)[0].len = 2;
       },
       "packed runtime DWA token-set ranges are not sorted and disjoint"},
      {"spans_without_ranges", [](PackedRuntimeDwaParts& p) { p.flat_token_ranges.reset(); },
       "packed runtime DWA token-set spans have no range table"},
      {"start_state", [](PackedRuntimeDwaParts& p) { p.start_state = 2; },
       "packed runtime DWA start state outside the automaton"},
      {"chunk_location",
       [](PackedRuntimeDwaParts& p) { p.token_set_locations.push_back({0, 0}); },
       "packed runtime DWA token-set location names no chunk span"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    PackedRuntimeDwaParts p = small_parts();
    c.mutate(p);
    const auto r = PackedRuntimeDwa::from_parts_checked(std::move(p));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kSerialization);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PackedRuntimeDwa, TransitionTokenSetIds) {
  // Weight 1 (token sets 0, 1) on a transition; weight 2 (token set 2) only
  // as a final weight; FULL (0) on a transition contributes nothing; weight
  // 3 reuses token set 1.
  PackedRuntimeDwaParts p = small_parts();
  p.geometries.push_list(std::vector<TokenRange>{{0, 0}});
  p.weights = {{0, 0, 1}, {1, 0, 0}, {2, 2, 0}, {2, 3, 0}};
  p.weight_token_ids = {0, 1, 2, 1};
  p.flat_token_ranges = std::vector<TokenRange>{{1, 3}, {7, 7}, {9, 9}};
  p.flat_token_spans = std::vector<PackedRuntimeTokenSetSpan>{{0, 1, 1}, {1, 1, 1}, {2, 1, 1}};
  p.weight_id_pool.values = {3, 0};
  p.states[1].final_weight = 2;
  const PackedRuntimeDwa d = unwrap(PackedRuntimeDwa::from_parts_checked(p));
  EXPECT_EQ(d.transition_token_set_ids(), (std::vector<std::uint32_t>{1}));
  p.weight_id_pool.values = {1, 3};
  const PackedRuntimeDwa e = unwrap(PackedRuntimeDwa::from_parts_checked(p));
  EXPECT_EQ(e.transition_token_set_ids(), (std::vector<std::uint32_t>{0, 1}));
  // No transitions at all.
  p.label_pool = {};
  p.target_pool = {};
  p.weight_id_pool = {};
  p.label_pool.spans = p.target_pool.spans = p.weight_id_pool.spans = {{0, 0}};
  p.rows = {{0, 0, 0}};
  p.states = {{0, 2}};
  const PackedRuntimeDwa f = unwrap(PackedRuntimeDwa::from_parts_checked(p));
  EXPECT_TRUE(f.transition_token_set_ids().empty());
}

// ---- Section sizes -----------------------------------------------------------------------

TEST(PackedRuntimeDwa, WideBodyLengthOfEmptyTables) {
  PackedRuntimeDwaParts p;
  const PackedRuntimeDwa d = PackedRuntimeDwa::from_parts(std::move(p));
  // Tag, start, chunk count; then eleven counts (geometries, weights, token
  // ids, three pools of values and spans, rows, states).
  EXPECT_EQ(d.wide_body_len({}), 12u + 11 * 4);
  const std::vector<std::vector<std::uint8_t>> chunks{{1, 2, 3}, {}};
  EXPECT_EQ(d.wide_body_len(chunks), 12u + 2 * 12 + 3 + 11 * 4);
  EXPECT_FALSE(d.narrow_section_len().has_value());
  EXPECT_FALSE(d.wire_len().has_value());
  EXPECT_FALSE(d.exact_wire_len().has_value());
}

TEST(PackedRuntimeDwa, NarrowLengthNeedsMatchingOverflowStarts) {
  PackedRuntimeDwaParts p;
  p.geometries.push_list({});
  OwnedNarrowPackedRuntimeDwa n;
  n.token_ranges = {1, 2};
  n.token_spans = {{1, 1, 1}};  // one raw set: (1, 2)
  n.states = {0, 0, 0, 0};
  n.spans = {0};
  p.owned_narrow = n;
  const PackedRuntimeDwa without_start = PackedRuntimeDwa::from_parts(p);
  EXPECT_FALSE(without_start.narrow_section_len().has_value());
  p.owned_narrow->token_range_overflow_starts = {0};
  const PackedRuntimeDwa with_start = unwrap(PackedRuntimeDwa::from_parts_checked(p));
  // 16 + 8 + 2 * 2 + 4 + (4 + 2) + 0 + 4 + 4 + 4 + (4 + 4) + (4 + 4).
  EXPECT_EQ(with_start.narrow_section_len(), 66u);
  EXPECT_EQ(with_start.wire_len(), 66u);
  EXPECT_EQ(view_ranges(*with_start.token_set(0)), (std::vector<TokenRange>{{1, 2}}));
}

// The direct section needs more than 19,999 states (or more than 262,143
// ranges); a DWA with the flat 16-bit tables below that has no exact length.
// (The pair-section rule for more than 131,072 states is never reached: the
// direct section's conditions hold whenever its conditions do.)
TEST(PackedRuntimeDwa, DirectSectionLengthNeeds20000States) {
  for (const std::size_t n : {std::size_t{19999}, std::size_t{20000}, std::size_t{131073}}) {
    SCOPED_TRACE(n);
    PackedRuntimeDwaParts p;
    p.geometries.push_list({});
    p.flat_token_ranges_u16 = std::vector<PackedRange16>{};
    p.flat_token_spans = std::vector<PackedRuntimeTokenSetSpan>{};
    p.label_pool.spans = p.target_pool.spans = p.weight_id_pool.spans = {{0, 0}};
    p.rows = {{0, 0, 0}};
    p.states.assign(n, PackedRuntimeState{0, kNoFinalWeight});
    const PackedRuntimeDwa d = unwrap(PackedRuntimeDwa::from_parts_checked(p));
    if (n < 20000) {
      EXPECT_FALSE(d.dwf7_len().has_value());
      EXPECT_FALSE(d.wire_len().has_value());
    } else {
      // 16 + (4 + 4) + 4 + 4 + (4 + 4 + 8) * 3 + (4 + 12) + (4 + 8n).
      EXPECT_EQ(d.dwf7_len(), 16u + 8 + 4 + 4 + 16 * 3 + 16 + 4 + 8 * n);
      EXPECT_EQ(d.wire_len(), d.dwf7_len());
      EXPECT_EQ(d.exact_wire_len(), d.dwf7_len());
    }
    // Flat spans that disagree with the materialized sets: no direct length.
    p.materialized_token_sets = std::vector<weight::TokenSet>{weight::TokenSet()};
    p.materialized_token_word_spans = std::vector<std::uint32_t>{0};
    const PackedRuntimeDwa e = PackedRuntimeDwa::from_parts(std::move(p));
    EXPECT_FALSE(e.dwf7_len().has_value());
    EXPECT_FALSE(e.wire_len().has_value());
  }
}

// ---- Backed storage: section images written here from the owned tables --------------------

class Writer {
 public:
  std::size_t size() const { return bytes.size(); }
  void u8(std::uint32_t v) { bytes.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u24(std::uint32_t v) {
    u16(v);
    u8(v >> 16);
  }
  void u32(std::uint32_t v) {
    u16(v);
    u16(v >> 16);
  }
  void tag(const char* t) { bytes.insert(bytes.end(), t, t + 4); }
  void put(std::span<const std::uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  std::vector<std::uint8_t> bytes;
};

// The wide tables after the token sets, in the direct and fast layouts'
// order, filling the backed offsets.
void write_wide_tables(Writer& w, const PackedRuntimeDwaParts& p, BackedPackedRuntimeDwa& b) {
  w.u32(static_cast<std::uint32_t>(p.geometries.num_lists()));
  for (std::size_t g = 0; g < p.geometries.num_lists(); ++g) {
    b.geometry_offsets.push_back(static_cast<std::uint32_t>(w.size()));
    const auto list = p.geometries.list(static_cast<std::uint32_t>(g));
    w.u32(static_cast<std::uint32_t>(list.size()));
    for (const TokenRange& r : list) {
      w.u32(r.first);
      w.u32(r.last);
    }
  }
  w.u32(static_cast<std::uint32_t>(p.weights.size()));
  b.weights_start = w.size();
  b.weight_count = p.weights.size();
  for (const PackedRuntimeWeight& x : p.weights) {
    w.u32(x.geometry);
    w.u32(x.token_ids_start);
    w.u32(x.full);
  }
  w.u32(static_cast<std::uint32_t>(p.weight_token_ids.size()));
  b.weight_token_ids_start = w.size();
  b.weight_token_id_count = p.weight_token_ids.size();
  for (const std::uint32_t x : p.weight_token_ids) w.u32(x);
  const auto pool = [&](const auto& values, const auto& spans, std::size_t& vs, std::size_t& vc,
                        std::size_t& ss, std::size_t& sc) {
    w.u32(static_cast<std::uint32_t>(values.size()));
    vs = w.size();
    vc = values.size();
    for (const auto v : values) w.u32(static_cast<std::uint32_t>(v));
    w.u32(static_cast<std::uint32_t>(spans.size()));
    ss = w.size();
    sc = spans.size();
    for (const PackedRuntimeSpan& s : spans) {
      w.u32(s.start);
      w.u32(s.len);
    }
  };
  pool(p.label_pool.values, p.label_pool.spans, b.label_values_start, b.label_value_count,
       b.label_spans_start, b.label_span_count);
  pool(p.target_pool.values, p.target_pool.spans, b.target_values_start, b.target_value_count,
       b.target_spans_start, b.target_span_count);
  pool(p.weight_id_pool.values, p.weight_id_pool.spans, b.weight_values_start,
       b.weight_value_count, b.weight_spans_start, b.weight_span_count);
  w.u32(static_cast<std::uint32_t>(p.rows.size()));
  b.rows_start = w.size();
  b.row_count = p.rows.size();
  for (const PackedRuntimeRow& r : p.rows) {
    w.u32(r.labels);
    w.u32(r.targets);
    w.u32(r.weights);
  }
  w.u32(static_cast<std::uint32_t>(p.states.size()));
  b.states_start = w.size();
  b.state_count = p.states.size();
  for (const PackedRuntimeState& s : p.states) {
    w.u32(s.row);
    w.u32(s.final_weight);
  }
}

// Puts `w`'s bytes into a buffer behind a few bytes of padding (so offsets
// from the section start differ from buffer offsets) and wraps them.
PackedRuntimeDwa backed(Writer& w, BackedPackedRuntimeDwa b, StateId start) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(5, 0xAA);
  buffer->insert(buffer->end(), w.bytes.begin(), w.bytes.end());
  b.backing = buffer;
  b.section_start = 5;
  b.section_len = w.size();
  PackedRuntimeDwaParts parts;
  parts.start_state = start;
  parts.backed = std::move(b);
  return unwrap(PackedRuntimeDwa::from_parts_checked(std::move(parts)));
}

// The direct layout (DWF7): flat 16-bit token tables and the wide tables.
PackedRuntimeDwa direct_image(const PackedRuntimeDwa& owned, std::size_t* image_len = nullptr) {
  const PackedRuntimeDwaParts& p = owned.parts();
  Writer w;
  BackedPackedRuntimeDwa b;
  b.direct_token_spans = true;
  w.tag("DWF7");
  w.u32(p.start_state);
  w.u32(static_cast<std::uint32_t>(p.flat_token_spans->size()));
  w.u32(static_cast<std::uint32_t>(p.flat_token_ranges_u16->size()));
  b.token_set_count = p.flat_token_spans->size();
  b.token_locations_start = w.size();
  for (const PackedRuntimeTokenSetSpan& s : *p.flat_token_spans) {
    w.u32(s.start);
    w.u32(s.len);
    w.u32(s.word_spans);
  }
  b.token_body_start = w.size();
  for (const PackedRange16& r : *p.flat_token_ranges_u16) {
    w.u16(r.lo);
    w.u16(r.hi);
  }
  b.token_body_end = w.size();
  write_wide_tables(w, p, b);
  if (image_len != nullptr) *image_len = w.size();
  return backed(w, std::move(b), p.start_state);
}

// The chunked wide layout (DWF3 reading): token sets as range streams in
// blocks of 1024, located by chunk << 24 | offset.
PackedRuntimeDwa chunked_image(const PackedRuntimeDwa& owned) {
  const PackedRuntimeDwaParts& p = owned.parts();
  Writer w;
  BackedPackedRuntimeDwa b;
  w.tag("DWF3");
  w.u32(p.start_state);
  const std::size_t n = owned.token_set_count();
  std::vector<std::uint32_t> locations;
  std::vector<std::uint32_t> word_spans;
  for (std::size_t first = 0; first < n; first += 1024) {
    const std::size_t chunk = first / 1024;
    b.chunk_starts.push_back(static_cast<std::uint32_t>(w.size()));
    const std::size_t chunk_start = w.size();
    std::vector<std::uint8_t> count;
    base::append_varint(count, std::min<std::size_t>(1024, n - first));
    w.put(count);
    for (std::size_t id = first; id < std::min(n, first + 1024); ++id) {
      locations.push_back(static_cast<std::uint32_t>(chunk << 24 | (w.size() - chunk_start)));
      const TokenSetView view = *owned.token_set(static_cast<std::uint32_t>(id));
      word_spans.push_back(view.word_spans());
      std::vector<std::uint8_t> stream;
      append_token_set_range_stream(stream, *view.to_ranges());
      w.put(stream);
    }
    b.chunk_lens.push_back(static_cast<std::uint32_t>(w.size() - chunk_start));
  }
  b.token_set_count = n;
  b.token_locations_start = w.size();
  for (const std::uint32_t l : locations) w.u32(l);
  b.token_word_spans_start = w.size();
  for (const std::uint32_t ws : word_spans) w.u32(ws);
  write_wide_tables(w, p, b);
  return backed(w, std::move(b), p.start_state);
}

std::uint32_t narrow_label_bits(Label l) { return l == kCatchAllLabel ? 0xFFFFu : label_bits(l); }

// The narrow section layout (DWF8 reading) of an owned narrow form.
PackedRuntimeDwa narrow_compact_image(const PackedRuntimeDwa& owned, std::size_t* image_len) {
  const PackedRuntimeDwaParts& p = owned.parts();
  const OwnedNarrowPackedRuntimeDwa& n = *p.owned_narrow;
  Writer w;
  BackedPackedRuntimeDwa b;
  b.narrow = b.split_target_weight = b.compact_token_ranges = true;
  const std::size_t count = n.token_spans.size();
  w.tag("DWF8");
  w.u32(p.start_state);
  w.u32(static_cast<std::uint32_t>(count));
  w.u32(static_cast<std::uint32_t>(2 * n.token_ranges.size()));
  b.token_set_count = count;
  b.token_locations_start = w.size();
  for (const PackedRuntimeTokenSetSpan& s : n.token_spans) w.u24(s.start);
  b.compact_overflow_locations_start = w.size();
  for (const std::uint32_t o : n.token_range_overflow_starts) w.u24(o);
  b.token_word_spans_start = w.size();
  for (const PackedRuntimeTokenSetSpan& s : n.token_spans) w.u16(s.word_spans);
  b.token_body_start = w.size();
  for (const std::uint16_t v : n.token_ranges) w.u16(v);
  b.token_body_end = w.size();
  w.u32(static_cast<std::uint32_t>(n.token_range_overflows.size()));
  b.compact_overflow_values_start = w.size();
  b.compact_overflow_count = n.token_range_overflows.size();
  for (const std::uint16_t v : n.token_range_overflows) w.u16(v);
  w.u32(static_cast<std::uint32_t>(p.geometries.num_lists()));
  for (std::size_t g = 0; g < p.geometries.num_lists(); ++g) {
    const auto list = p.geometries.list(static_cast<std::uint32_t>(g));
    b.narrow_geometry_spans.push_back({static_cast<std::uint32_t>(b.narrow_geometry_pairs.size()),
                                       static_cast<std::uint32_t>(list.size())});
    w.u16(static_cast<std::uint32_t>(list.size()));
    for (const TokenRange& r : list) {
      w.u16(r.first);
      w.u16(r.last);
      b.narrow_geometry_pairs.push_back({static_cast<std::uint16_t>(r.first),
                                         static_cast<std::uint16_t>(r.last)});
    }
  }
  w.u32(static_cast<std::uint32_t>(n.num_weights()));
  b.weights_start = w.size();
  b.weight_count = n.num_weights();
  w.put(n.weights);
  w.u32(static_cast<std::uint32_t>(n.weight_token_ids.size()));
  b.weight_token_ids_start = w.size();
  b.weight_token_id_count = n.weight_token_ids.size();
  for (const std::uint16_t id : n.weight_token_ids) w.u16(id);
  w.u32(static_cast<std::uint32_t>(n.num_transitions()));
  b.label_values_start = b.target_values_start = b.weight_values_start = w.size();
  b.label_value_count = b.target_value_count = b.weight_value_count = n.num_transitions();
  w.put(n.transitions);
  w.u32(static_cast<std::uint32_t>(n.spans.size()));
  b.label_spans_start = b.target_spans_start = b.weight_spans_start = b.rows_start = w.size();
  b.label_span_count = b.target_span_count = b.weight_span_count = b.row_count = n.spans.size();
  for (const std::uint32_t s : n.spans) w.u32(s);
  w.u32(static_cast<std::uint32_t>(n.num_states()));
  b.states_start = w.size();
  b.state_count = n.num_states();
  w.put(n.states);
  *image_len = w.size();
  return backed(w, std::move(b), p.start_state);
}

// The label-deduplicated narrow layout (DWF5 reading) of wide tables:
// labels apart (equal label lists stored once), entries as target | weight
// << 17, token sets as range streams. REQUIRES targets < 2^17, transition
// weight ids < 2^15, narrow labels.
PackedRuntimeDwa narrow_dedup_image(const PackedRuntimeDwa& owned) {
  const PackedRuntimeDwaParts& p = owned.parts();
  Writer w;
  BackedPackedRuntimeDwa b;
  b.narrow = b.label_dedup = true;
  w.tag("DWF5");
  w.u32(p.start_state);
  // Token body: one range stream per set.
  const std::size_t n = owned.token_set_count();
  std::vector<std::uint8_t> body;
  std::vector<std::uint32_t> locations;
  std::vector<std::uint32_t> word_spans;
  for (std::size_t id = 0; id < n; ++id) {
    const TokenSetView view = *owned.token_set(static_cast<std::uint32_t>(id));
    locations.push_back(static_cast<std::uint32_t>(body.size()));
    word_spans.push_back(view.word_spans());
    append_token_set_range_stream(body, *view.to_ranges());
  }
  b.token_set_count = n;
  b.token_locations_start = w.size();
  for (const std::uint32_t l : locations) w.u24(l);
  b.token_word_spans_start = w.size();
  for (const std::uint32_t ws : word_spans) w.u16(ws);
  b.token_body_start = w.size();
  w.put(body);
  b.token_body_end = w.size();
  for (std::size_t g = 0; g < p.geometries.num_lists(); ++g) {
    const auto list = p.geometries.list(static_cast<std::uint32_t>(g));
    b.narrow_geometry_spans.push_back({static_cast<std::uint32_t>(b.narrow_geometry_pairs.size()),
                                       static_cast<std::uint32_t>(list.size())});
    for (const TokenRange& r : list) {
      b.narrow_geometry_pairs.push_back({static_cast<std::uint16_t>(r.first),
                                         static_cast<std::uint16_t>(r.last)});
    }
  }
  b.weights_start = w.size();
  b.weight_count = p.weights.size();
  for (const PackedRuntimeWeight& x : p.weights) {
    w.u16(x.geometry);
    w.u24(x.token_ids_start);
    w.u8(x.full);
  }
  b.weight_token_ids_start = w.size();
  b.weight_token_id_count = p.weight_token_ids.size();
  for (const std::uint32_t id : p.weight_token_ids) w.u16(id);
  // Labels: one stored list per distinct label list.
  std::map<std::vector<Label>, std::uint32_t> label_lists;
  std::vector<std::uint32_t> label_span_words;
  std::vector<std::uint32_t> row_label_span;
  std::vector<std::uint16_t> labels;
  for (const PackedRuntimeRow& r : p.rows) {
    const PackedRuntimeSpan s = p.label_pool.spans[r.labels];
    std::vector<Label> list(p.label_pool.values.begin() + s.start,
                            p.label_pool.values.begin() + s.start + s.len);
    auto [it, inserted] = label_lists.try_emplace(list, static_cast<std::uint32_t>(label_span_words.size()));
    if (inserted) {
      label_span_words.push_back(static_cast<std::uint32_t>(labels.size()) << 10 | s.len);
      for (const Label l : list) labels.push_back(static_cast<std::uint16_t>(narrow_label_bits(l)));
    }
    row_label_span.push_back(it->second);
  }
  b.label_values_start = w.size();
  b.label_value_count = labels.size();
  for (const std::uint16_t l : labels) w.u16(l);
  b.label_spans_start = w.size();
  b.label_span_count = label_span_words.size();
  for (const std::uint32_t s : label_span_words) w.u32(s);
  b.rows_start = w.size();
  b.row_count = p.rows.size();
  for (const std::uint32_t g : row_label_span) w.u16(g);
  b.target_values_start = b.weight_values_start = w.size();
  b.target_value_count = b.weight_value_count = p.target_pool.values.size();
  for (std::size_t i = 0; i < p.target_pool.values.size(); ++i) {
    w.u32(p.target_pool.values[i] | (p.weight_id_pool.values[i] << 17));
  }
  b.target_spans_start = b.weight_spans_start = w.size();
  b.target_span_count = b.weight_span_count = p.rows.size();
  for (const PackedRuntimeRow& r : p.rows) {
    const PackedRuntimeSpan s = p.target_pool.spans[r.targets];
    w.u32(s.start << 10 | s.len);
  }
  b.states_start = w.size();
  b.state_count = p.states.size();
  for (const PackedRuntimeState& s : p.states) {
    w.u16(s.row);
    w.u16(s.final_weight + 1);
  }
  return backed(w, std::move(b), p.start_state);
}

TEST(PackedRuntimeDwa, BackedLayoutsAnswerLikeTheDwa) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    RandomDwaOptions o;
    o.seed = seed;
    o.num_states = 40;
    o.narrow_labels = true;
    o.share_rows = true;
    const DWA dwa = random_dwa(o);
    const PackedRuntimeDwa flat = unwrap(packed_runtime_dwa_from_dwa(dwa));
    ASSERT_TRUE(flat.parts().flat_token_ranges_u16.has_value());
    {
      SCOPED_TRACE("direct");
      const PackedRuntimeDwa d = direct_image(flat);
      EXPECT_EQ(d.storage(), PackedRuntimeDwa::Storage::kBackedWide);
      expect_matches_dwa(d, dwa);
      EXPECT_EQ(d.transition_token_set_ids(), flat.transition_token_set_ids());
      EXPECT_EQ(d.wire_len(), d.parts().backed->section_len);
    }
    {
      SCOPED_TRACE("dedup");
      const PackedRuntimeDwa d = narrow_dedup_image(flat);
      EXPECT_EQ(d.storage(), PackedRuntimeDwa::Storage::kBackedNarrow);
      expect_matches_dwa(d, dwa);
      EXPECT_EQ(d.transition_token_set_ids(), flat.transition_token_set_ids());
    }
    {
      SCOPED_TRACE("chunked");
      RandomDwaOptions wide = o;
      wide.narrow_labels = false;
      wide.share_rows = false;
      wide.universe = TokenUniverse::kLarge;
      const DWA wide_dwa = random_dwa(wide);
      const PackedRuntimeDwa pooled = unwrap(packed_runtime_dwa_from_dwa(wide_dwa));
      const PackedRuntimeDwa d = chunked_image(pooled);
      expect_matches_dwa(d, wide_dwa);
      EXPECT_EQ(d.transition_token_set_ids(), pooled.transition_token_set_ids());
    }
  }
}

TEST(PackedRuntimeDwa, NarrowSectionImageAnswersLikeTheDwaAndHasTheComputedLength) {
  RandomDwaOptions o;
  o.seed = 3;
  o.num_states = 140000;
  o.distinct_rows = 1500;
  o.narrow_labels = true;
  o.share_rows = true;
  const DWA dwa = random_dwa(o);
  const PackedRuntimeDwa owned = unwrap(packed_runtime_dwa_from_dwa(dwa));
  ASSERT_TRUE(owned.has_owned_narrow());
  std::size_t image_len = 0;
  const PackedRuntimeDwa d = narrow_compact_image(owned, &image_len);
  EXPECT_EQ(owned.narrow_section_len(), image_len);
  EXPECT_EQ(owned.wire_len(), image_len);
  EXPECT_EQ(owned.exact_wire_len(), image_len);
  expect_matches_dwa(d, dwa, 131);
  EXPECT_EQ(d.transition_token_set_ids(), owned.transition_token_set_ids());
}

TEST(PackedRuntimeDwa, DirectSectionLengthMatchesItsImage) {
  RandomDwaOptions o;
  o.seed = 9;
  o.num_states = 20000;
  o.narrow_labels = true;
  o.share_rows = true;
  const DWA dwa = random_dwa(o);
  const PackedRuntimeDwa owned = unwrap(packed_runtime_dwa_from_dwa(dwa));
  ASSERT_FALSE(owned.has_owned_narrow());  // small automaton
  std::size_t image_len = 0;
  const PackedRuntimeDwa d = direct_image(owned, &image_len);
  EXPECT_EQ(owned.dwf7_len(), image_len);
  EXPECT_EQ(owned.wire_len(), image_len);
  expect_matches_dwa(d, dwa, 13);
  // The fast-wire body: 12 + per chunk (12 + bytes), then the same wide
  // tables as the direct section after its token tables.
  const auto blocks = encode_token_set_range_stream_blocks(owned);
  std::uint64_t chunk_bytes = 0;
  for (const auto& block : blocks) chunk_bytes += 12 + block.size();
  const std::uint64_t tables = image_len - (16 + 12 * owned.parts().flat_token_spans->size() +
                                            4 * owned.parts().flat_token_ranges_u16->size());
  EXPECT_EQ(owned.wide_body_len(blocks), 12 + chunk_bytes + tables);
}

// Packed target-weight words: 17 bits of target, 15 of weight id; bit 17 of
// the word belongs to the weight id.
TEST(PackedRuntimeDwa, PackedTargetWeightWordsSplitAtBit17) {
  Writer w;
  BackedPackedRuntimeDwa b;
  b.narrow = b.label_dedup = true;
  w.tag("DWF5");
  b.label_values_start = w.size();
  b.label_value_count = 2;
  w.u16(3);
  w.u16(0xFFFF);  // the catch-all label
  b.label_spans_start = w.size();
  b.label_span_count = 1;
  w.u32(0 << 10 | 2);
  b.rows_start = w.size();
  b.row_count = 1;
  w.u16(0);
  b.target_values_start = b.weight_values_start = w.size();
  b.target_value_count = b.weight_value_count = 2;
  w.u32(0x1FFFFu | (0x7FFFu << 17));
  w.u32(0u | (1u << 17));
  b.target_spans_start = b.weight_spans_start = w.size();
  b.target_span_count = b.weight_span_count = 1;
  w.u32(0 << 10 | 2);
  b.states_start = w.size();
  b.state_count = 1;
  w.u16(0);
  w.u16(0);
  b.weights_start = w.size();
  b.weight_count = 0x8000;
  for (int i = 0; i < 0x8000; ++i) {
    w.u16(0);
    w.u24(0);
    w.u8(1);
  }
  const PackedRuntimeDwa d = backed(w, std::move(b), 0);
  EXPECT_EQ(d.transition(0, 3), (PackedRuntimeTransition{0x1FFFF, 0x7FFF}));
  EXPECT_EQ(d.transition(0, kCatchAllLabel), (PackedRuntimeTransition{0, 1}));
  EXPECT_FALSE(d.transition(0, 0xFFFF).has_value());
  EXPECT_EQ(d.target_value(0), 0x1FFFFu);
  EXPECT_EQ(d.weight_id_value(1), 1u);
  EXPECT_EQ(d.label_value(1), kCatchAllLabel);
}

// A backed DWA reports its own section length whatever a layout of its
// tables would take.
TEST(PackedRuntimeDwa, BackedWireLengthIsTheSectionLength) {
  Writer w;
  w.bytes.assign(100, 0);  // a section with room to spare and empty tables
  const PackedRuntimeDwa d = backed(w, BackedPackedRuntimeDwa{}, 0);
  EXPECT_EQ(d.wire_len(), 100u);
  EXPECT_FALSE(d.exact_wire_len().has_value());
  EXPECT_FALSE(d.state_entry(0).has_value());
}

TEST(PackedRuntimeDwa, BackedRegionsMustLieInsideTheSection) {
  Writer w;
  w.bytes.assign(64, 0);
  struct Case {
    const char* name;
    void (*mutate)(BackedPackedRuntimeDwa&);
    const char* message;
  };
  const Case cases[] = {
      {"states", [](BackedPackedRuntimeDwa& b) { b.state_count = 9; },
       "packed runtime DWA table lies outside its section"},
      {"overflowing_count",
       [](BackedPackedRuntimeDwa& b) { b.weight_count = std::numeric_limits<std::size_t>::max() / 2; },
       "packed runtime DWA table lies outside its section"},
      {"body", [](BackedPackedRuntimeDwa& b) { b.token_body_end = 65; },
       "packed runtime DWA table lies outside its section"},
      {"chunk", [](BackedPackedRuntimeDwa& b) { b.chunk_starts = {60}; b.chunk_lens = {5}; },
       "packed runtime DWA table lies outside its section"},
      {"geometry", [](BackedPackedRuntimeDwa& b) { b.geometry_offsets = {62}; },
       "packed runtime DWA table lies outside its section"},
      {"section", [](BackedPackedRuntimeDwa& b) { b.section_len = 70; },
       "packed runtime DWA section lies outside its buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackedPackedRuntimeDwa b;
    b.backing = std::make_shared<std::vector<std::uint8_t>>(w.bytes);
    b.section_len = 64;
    c.mutate(b);
    PackedRuntimeDwaParts parts;
    parts.backed = std::move(b);
    const auto r = PackedRuntimeDwa::from_parts_checked(std::move(parts));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quorvel::weighted_automata
