// Tests of deferred dense products: the discovered product, materialized in
// every way (rows written during discovery or only counted, expanded or
// compressed, serial or parallel, any threshold), must accept exactly the
// strings both operand DFAs accept, checked by simulating the operands on
// sampled strings; future sets against a brute-force search; the switches'
// readings; declines and broken records.
#include "quorvel/lexer/deferred_dense.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/component_automaton.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using base::FatalError;
using test_support::ScopedEnv;
using testing::bytes_of;
using testing::dfa_accepts;

constexpr const char* kThreshold = "QUORVEL_DEFERRED_DENSE_BYTE_EXPANSION_THRESHOLD";
constexpr const char* kParallel = "QUORVEL_PARALLEL_DEFERRED_BYTE_EXPANSION";
constexpr const char* kYield = "QUORVEL_DEFERRED_DENSE_YIELD_INTERVAL";
constexpr const char* kDefer = "QUORVEL_DEFER_DENSE_RUNTIME_MATERIALIZATION";

// A one-group DFA over bytes 'a'.. with futures filled, often with a dead
// sink (rejecting, all 256 bytes to itself) that the product must skip.
LexerDfa random_operand(std::mt19937_64& rng, uint32_t n, uint32_t bytes) {
  LexerDfa dfa = testing::random_dfa(rng, {.num_states = n, .num_groups = 1, .num_bytes = bytes,
                                           .transition_density = 0.7, .accept_density = 0.25,
                                           .epsilon_density = 0.0, .acyclic = false});
  if (rng() % 2 == 0 && n > 1) {
    const uint32_t sink = n - 1;
    dfa.set_state_groups(sink, BitSet(1), BitSet(1));
    for (uint32_t b = 0; b < 256; ++b) dfa.set_transition(sink, static_cast<uint8_t>(b), sink);
  }
  dfa.recompute_future_groups();
  return dfa;
}

struct Fixture {
  std::shared_ptr<const LexerDfa> left;
  std::shared_ptr<const LexerDfa> right;
  std::vector<ProductOperand> operands;
  ByteClasses classes;
  std::vector<ClassRow> left_rows;
  std::vector<ClassRow> right_rows;

  std::vector<OperandClassRows> rows() const {
    return {{0, left_rows}, {0, right_rows}};
  }
};

Fixture make_fixture(LexerDfa a, LexerDfa b) {
  Fixture f;
  f.left = std::make_shared<const LexerDfa>(std::move(a));
  f.right = std::make_shared<const LexerDfa>(std::move(b));
  f.operands.emplace_back(ProductOperand::Dfa{f.left});
  f.operands.emplace_back(ProductOperand::Dfa{f.right});
  const LexerDfa* both[] = {f.left.get(), f.right.get()};
  f.classes = byte_classes_of_dfas(both);
  std::vector<const LexerDfa*> one{f.left.get()};
  f.left_rows = compress_component_rows(one, f.classes.class_of_byte)[0];
  one[0] = f.right.get();
  f.right_rows = compress_component_rows(one, f.classes.class_of_byte)[0];
  return f;
}

// Strings: random ones over the alphabet plus random walks in the left DFA
// (which reach its accepting states far more often).
std::vector<std::string> sample_strings(std::mt19937_64& rng, const LexerDfa& left,
                                        uint32_t bytes) {
  std::vector<std::string> out{""};
  for (int i = 0; i < 300; ++i) {
    std::string s;
    const size_t len = rng() % 9;
    for (size_t k = 0; k < len; ++k) s.push_back(static_cast<char>('a' + rng() % (bytes + 1)));
    out.push_back(s);
    std::string walk;
    uint32_t q = 0;
    for (size_t k = 0; k < len && !left.state(q).transitions.empty(); ++k) {
      const auto& row = left.state(q).transitions;
      const LexerTransition t = row[rng() % row.size()];
      walk.push_back(static_cast<char>(t.byte));
      q = t.target;
    }
    out.push_back(walk);
  }
  return out;
}

int accepted_samples = 0;  // guards against a test that only sees rejections

void expect_is_product(const LexerDfa& product, const Fixture& f,
                       const std::vector<std::string>& samples) {
  ASSERT_EQ(product.num_groups(), 1u);
  for (const std::string& s : samples) {
    const std::vector<uint8_t> in = bytes_of(s);
    const bool expected = dfa_accepts(*f.left, in) && dfa_accepts(*f.right, in);
    accepted_samples += expected ? 1 : 0;
    ASSERT_EQ(dfa_accepts(product, in), expected) << "'" << s << "'";
  }
  // Future sets: group 0 exactly where acceptance is reachable in >= 1 move.
  const auto futures = testing::slow_strict_futures(product);
  for (uint32_t s = 0; s < product.num_states(); ++s) {
    EXPECT_EQ(product.state(s).possible_future_group_ids.contains(0), futures[s].count(0) == 1)
        << "state " << s;
  }
}

DeferredDenseIntersection intersection_of(const Fixture& f, const DeferredDenseProduct& built,
                                          bool timed) {
  const DenseProductComponent& c = built.component;
  DeferredDenseIntersection rec;
  rec.template_dfa = LexerDfa(1);
  rec.template_dfa.set_num_groups(1);
  rec.template_dfa.set_group_u8set(0, U8Set::from_bytes(std::string_view("abc")));
  rec.accepting = c.accepting;
  rec.row_offsets = c.row_offsets;
  rec.class_members = c.class_members;
  DeferredDensePendingRows pending;
  pending.pairs = built.runtime->pairs;
  pending.pair_table = built.runtime->pair_table;
  pending.left_rows = f.left_rows;
  pending.right_rows = f.right_rows;
  pending.left_sink = f.operands[0].dead_state();
  pending.right_sink = f.operands[1].dead_state();
  rec.pending_rows = std::move(pending);
  rec.left_states = c.left_states;
  rec.right_states = c.right_states;
  rec.pair_cells = c.pair_cells;
  rec.classes = c.classes;
  if (timed) rec.discovery_start = base::Instant::now();
  return rec;
}

TEST(DeferredDenseTest, MaterializedProductEqualsNaiveProduct) {
  accepted_samples = 0;
  std::mt19937_64 rng(37);
  for (int round = 0; round < 40; ++round) {
    const uint32_t bytes = 1 + static_cast<uint32_t>(round % 4);
    Fixture f = make_fixture(random_operand(rng, 1 + static_cast<uint32_t>(rng() % 12), bytes),
                             random_operand(rng, 1 + static_cast<uint32_t>(rng() % 12), bytes));
    const std::vector<std::string> samples = sample_strings(rng, *f.left, bytes);

    auto built = build_deferred_dense_product(f.operands, f.classes.class_bytes, f.rows(),
                                              {.materialize = true});
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(built->runtime.has_value());
    const size_t n = built->component.accepting.size();
    EXPECT_EQ(built->component.dfa.num_states(), n);
    EXPECT_EQ(built->component.row_offsets.size(), n + 1);
    EXPECT_EQ(built->runtime->pairs.size(), n);
    EXPECT_EQ(built->component.yield_interval, 0u);
    std::optional<LexerDfa> plain = materialize_deferred_dense_rows(built->component.clone());
    ASSERT_TRUE(plain.has_value());
    expect_is_product(*plain, f, samples);

    // Every other materialization gives the same automaton.
    for (const char* threshold : {"0", "100000"}) {
      for (const char* parallel : {"1", "false"}) {
        ScopedEnv t(kThreshold, threshold);
        ScopedEnv p(kParallel, parallel);
        EXPECT_EQ(*materialize_deferred_dense_rows(built->component.clone()), *plain);
        LexerDfa expanded = intersection_of(f, *built, false).materialize_expanded();
        EXPECT_EQ(expanded.num_states(), plain->num_states());
        for (uint32_t s = 0; s < expanded.num_states(); ++s) {
          EXPECT_EQ(expanded.state(s).transitions, plain->state(s).transitions);
          EXPECT_EQ(expanded.state(s).finalizers, plain->state(s).finalizers);
          EXPECT_EQ(expanded.state(s).possible_future_group_ids,
                    plain->state(s).possible_future_group_ids);
        }
      }
    }
    // Deferred and count-only discoveries record the same rows.
    auto deferred = build_deferred_dense_product(f.operands, f.classes.class_bytes, f.rows(),
                                                 {.count_only = true, .defer = true});
    ASSERT_TRUE(deferred.has_value());
    EXPECT_FALSE(deferred->runtime.has_value());
    EXPECT_EQ(deferred->component.dfa.num_states(), 1u);
    EXPECT_EQ(deferred->component.accepting, built->component.accepting);
    EXPECT_EQ(deferred->component.row_offsets, built->component.row_offsets);
    EXPECT_TRUE(deferred->component.labels.empty());
    EXPECT_TRUE(deferred->component.targets.empty());
    ASSERT_TRUE(deferred->component.count_only.has_value());
    EXPECT_EQ(*materialize_deferred_dense_rows(deferred->component.clone()), *plain);

    // Compressed form: the segment holds exactly the expanded moves.
    auto [meta, segment] = intersection_of(f, *built, false).materialize_compressed();
    EXPECT_EQ(segment.expanded_transition_count, plain->transition_count());
    EXPECT_EQ(segment.state_count, n);
    EXPECT_EQ(meta.transition_count(), 0u);
    ComponentAutomaton with_segment(ComponentAutomaton::DfaWithSegment{std::move(meta), segment});
    EXPECT_TRUE(with_segment.needs_segment_assembly());
    LexerDfa from_segment = std::move(with_segment).materialize_plain();
    for (uint32_t s = 0; s < n; ++s) {
      EXPECT_EQ(from_segment.state(s).transitions, plain->state(s).transitions);
      EXPECT_EQ(from_segment.state(s).possible_future_group_ids,
                plain->state(s).possible_future_group_ids);
    }
  }
  // The samples must also have hit acceptance, not only rejections.
  EXPECT_GT(accepted_samples, 5);
}

TEST(DeferredDenseTest, ComponentAutomatonForms) {
  std::mt19937_64 rng(41);
  Fixture f = make_fixture(random_operand(rng, 6, 3), random_operand(rng, 5, 3));
  auto built = build_deferred_dense_product(f.operands, f.classes.class_bytes, f.rows(),
                                            {.materialize = true});
  ASSERT_TRUE(built.has_value());
  const LexerDfa plain = *materialize_deferred_dense_rows(built->component.clone());
  ComponentAutomaton deferred(ComponentAutomaton::DeferredDense{intersection_of(f, *built, false)});
  EXPECT_EQ(deferred.state_count(), plain.num_states());
  EXPECT_TRUE(deferred.needs_segment_assembly());
  LexerDfa expanded = std::move(deferred).materialize_plain();
  EXPECT_EQ(expanded.num_states(), plain.num_states());

  ComponentAutomaton compressed(ComponentAutomaton::DeferredDense{intersection_of(f, *built, false)});
  auto [dfa, segment] = std::move(compressed).materialize_compressed();
  ASSERT_TRUE(segment.has_value());
  EXPECT_EQ(segment->expanded_transition_count, expanded.transition_count());
  EXPECT_EQ(dfa.group_id_to_u8set()[0], U8Set::from_bytes(std::string_view("abc")));

  ComponentAutomaton simple(ComponentAutomaton::Dfa{plain.clone()});
  EXPECT_FALSE(simple.needs_segment_assembly());
  auto [same, none] = std::move(simple).materialize_compressed();
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(same, plain);
}

TEST(DeferredDenseTest, ProfileLines) {
  std::mt19937_64 rng(43);
  Fixture f = make_fixture(random_operand(rng, 4, 2), random_operand(rng, 4, 2));
  auto built = build_deferred_dense_product(f.operands, f.classes.class_bytes, f.rows(),
                                            {.materialize = true});
  ASSERT_TRUE(built.has_value());
  ::testing::internal::CaptureStderr();
  LexerDfa expanded = intersection_of(f, *built, true).materialize_expanded();
  auto compressed = intersection_of(f, *built, true).materialize_compressed();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string prefix = "[quorvel/profile][tokenizer] dense_binary_intersection left_states=";
  const size_t first = err.find(prefix);
  ASSERT_NE(first, std::string::npos) << err;
  const size_t second = err.find(prefix, first + 1);
  ASSERT_NE(second, std::string::npos) << err;
  const std::string line1 = err.substr(first, second - first);
  const std::string line2 = err.substr(second);
  const char* keys[] = {"left_states=", " right_states=", " pair_cells=", " reachable_states=",
                        " class_entries=", " classes=", " discovery_ms=", " transition_rows_ms=",
                        " metadata_ms=", " future_ms=", " expansion_ms="};
  size_t at1 = 0;
  size_t at2 = 0;
  for (const char* k : keys) {
    at1 = line1.find(k, at1);
    at2 = line2.find(k, at2);
    ASSERT_NE(at1, std::string::npos) << k;
    ASSERT_NE(at2, std::string::npos) << k;
  }
  EXPECT_NE(line1.find(" total_ms=", at1), std::string::npos);
  EXPECT_EQ(line1.find("compressed"), std::string::npos);
  EXPECT_NE(line2.find(" expansion_ms=0.000 compressed=true total_ms=", at2), std::string::npos);
  EXPECT_NE(line1.find(" reachable_states=" + std::to_string(expanded.num_states()) + " "),
            std::string::npos);
  // Untimed records print nothing.
  ::testing::internal::CaptureStderr();
  (void)intersection_of(f, *built, false).materialize_expanded();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(DeferredDenseTest, RowsRecordCases) {
  std::mt19937_64 rng(47);
  Fixture f = make_fixture(random_operand(rng, 5, 2), random_operand(rng, 5, 2));
  auto built = build_deferred_dense_product(f.operands, f.classes.class_bytes, f.rows(),
                                            {.materialize = true});
  ASSERT_TRUE(built.has_value());
  // Already written: accepted unchanged.
  DeferredDenseIntersection rec = intersection_of(f, *built, false);
  ASSERT_TRUE(rec.materialize_rows());
  const std::vector<uint32_t> targets = rec.targets;
  EXPECT_EQ(targets, built->component.targets);
  EXPECT_EQ(rec.labels, built->component.labels);
  EXPECT_TRUE(rec.materialize_rows());
  EXPECT_EQ(rec.targets, targets);
  // A count that disagrees with the offsets: false, and the pending part is
  // gone, so a second call answers true without writing.
  DeferredDenseIntersection broken = intersection_of(f, *built, false);
  broken.row_offsets.back() += 1;
  EXPECT_FALSE(broken.materialize_rows());
  EXPECT_FALSE(broken.pending_rows.has_value());
  EXPECT_TRUE(broken.materialize_rows());
  // A pair missing from the table.
  DeferredDenseIntersection missing = intersection_of(f, *built, false);
  if (missing.accepting.size() > 1) {
    std::fill(missing.pending_rows->pair_table.begin(), missing.pending_rows->pair_table.end(),
              kNoState);
    EXPECT_FALSE(missing.materialize_rows());
    DeferredDenseIntersection fatal_rec = intersection_of(f, *built, false);
    std::fill(fatal_rec.pending_rows->pair_table.begin(), fatal_rec.pending_rows->pair_table.end(),
              kNoState);
    try {
      (void)std::move(fatal_rec).materialize_expanded();
      FAIL() << "expected a fatal error";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "deferred dense transition rows must materialize");
    }
  }
  // The metadata DFA: template reused when it already has every state.
  LexerDfa tmpl(2);
  tmpl.set_num_groups(1);
  tmpl.set_transition(0, 'q', 1);
  LexerDfa same = DeferredDenseIntersection::build_metadata_dfa(tmpl.clone(), {1, 0}, 0);
  EXPECT_EQ(same, tmpl);
  LexerDfa fresh = DeferredDenseIntersection::build_metadata_dfa(tmpl.clone(), {0, 1, 1}, 0);
  EXPECT_EQ(fresh.num_states(), 3u);
  EXPECT_TRUE(fresh.state(2).finalizers.contains(0));
  EXPECT_FALSE(fresh.state(0).finalizers.contains(0));
  EXPECT_TRUE(fresh.state(1).possible_future_group_ids.is_empty());
}

TEST(DeferredDenseTest, FutureFlagsCases) {
  // 0 -> 1 (accepting, dead end); 2 accepting with a self-loop; 3 -> 0.
  const std::vector<uint8_t> accepting{0, 1, 1, 0};
  const std::vector<uint32_t> offsets{0, 1, 1, 2, 3};
  const std::vector<uint32_t> targets{1, 2, 0};
  EXPECT_EQ(dense_future_flags(accepting, offsets, targets, 0),
            (std::vector<uint8_t>{1, 0, 1, 1}));
  EXPECT_THROW(dense_future_flags(accepting, std::vector<uint32_t>{0, 1}, targets, 0), FatalError);
  EXPECT_THROW(dense_future_flags(accepting, offsets, std::vector<uint32_t>{1, 2, 9}, 0),
               FatalError);
}

TEST(DeferredDenseTest, Declines) {
  std::mt19937_64 rng(53);
  Fixture f = make_fixture(random_operand(rng, 4, 2), random_operand(rng, 4, 2));
  const auto rows = f.rows();
  std::vector<ProductOperand> three = f.operands;
  three.push_back(f.operands[0]);
  EXPECT_FALSE(build_deferred_dense_product(three, f.classes.class_bytes, rows, {}).has_value());
  std::vector<ProductOperand> seq{f.operands[0], ProductOperand::byte_class_sequence({U8Set::full()})};
  EXPECT_FALSE(build_deferred_dense_product(seq, f.classes.class_bytes, rows, {}).has_value());
  std::vector<OperandClassRows> other{{0, f.left_rows}, {1, f.right_rows}};
  EXPECT_FALSE(build_deferred_dense_product(f.operands, f.classes.class_bytes, other, {}).has_value());
  std::vector<OperandClassRows> one_row{{0, f.left_rows}};
  EXPECT_FALSE(build_deferred_dense_product(f.operands, f.classes.class_bytes, one_row, {}).has_value());
  // A class present in one row only gives no entry: an operand whose rows
  // are emptied leaves the product with its start state alone.
  std::vector<ClassRow> empty_rows(f.right_rows.size());
  std::vector<OperandClassRows> no_moves{{0, f.left_rows}, {0, empty_rows}};
  auto lone = build_deferred_dense_product(f.operands, f.classes.class_bytes, no_moves, {});
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ(lone->component.accepting.size(), 1u);
  EXPECT_EQ(lone->component.row_offsets, (std::vector<uint32_t>{0, 0}));
}

TEST(DeferredDenseTest, SwitchReadings) {
  std::mt19937_64 rng(59);
  Fixture f = make_fixture(random_operand(rng, 3, 2), random_operand(rng, 3, 2));
  const auto rows = f.rows();
  auto interval = [&](const char* value, bool defer) {
    ScopedEnv e(kYield, value);
    return build_deferred_dense_product(f.operands, f.classes.class_bytes, rows, {.defer = defer})
        ->component.yield_interval;
  };
  EXPECT_EQ(interval("+8", true), 8u);
  EXPECT_EQ(interval("8", true), 8u);
  EXPECT_EQ(interval(" 8", true), 0u);
  EXPECT_EQ(interval("+", true), 0u);
  EXPECT_EQ(interval("-8", true), 0u);
  EXPECT_EQ(interval("", true), 0u);
  EXPECT_EQ(interval(nullptr, true), 0u);
  EXPECT_EQ(interval("+8", false), 0u);  // not read at all

  {
    ScopedEnv e(kThreshold, nullptr);
    EXPECT_EQ(deferred_dense_byte_expansion_threshold(), 16u);
  }
  for (auto [value, expected] : std::vector<std::pair<const char*, uint64_t>>{
           {"+0", 0}, {"40", 40}, {" 4", 16}, {"4x", 16}, {"", 16}, {"99999999999999999999", 16}}) {
    ScopedEnv e(kThreshold, value);
    EXPECT_EQ(deferred_dense_byte_expansion_threshold(), expected) << value;
  }
  for (auto [value, expected] : std::vector<std::pair<const char*, bool>>{
           {"", false}, {" 0 ", false}, {"FaLsE", false}, {"1", true}, {"no", true}, {"off", true}}) {
    ScopedEnv e(kParallel, value);
    EXPECT_EQ(parallel_deferred_byte_expansion(), expected) << value;
    ScopedEnv d(kDefer, value);
    EXPECT_EQ(defer_dense_runtime_materialization(), expected) << value;
  }
  {
    ScopedEnv e(kParallel, nullptr);
    EXPECT_FALSE(parallel_deferred_byte_expansion());
  }
}

}  // namespace
}  // namespace quorvel::lexer
