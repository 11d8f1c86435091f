// Stored bounded-code oracles: round trips of both forms, the reader's
// checks, truncated and damaged bytes, the writer's fatal limits, and the two
// rebuild paths (a residual runtime from stored bytes, an oracle from a
// master-slice artifact).
#include "quorvel/lexer/bounded_code_oracle_wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/record_encoding.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/lexer/residual_master_slice.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/testing/bounded_code_runtime_fixture.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"

namespace quorvel::lexer {
namespace {

using test_support::cls;
using test_support::fatal_text;
using test_support::lit;
using test_support::rep;
using test_support::seq;

Expr code(std::string_view prefix, Expr body, uint64_t min, std::optional<uint64_t> max,
          std::string_view suffix) {
  return seq({lit(prefix), rep(std::move(body), min, max), lit(suffix)});
}

// A code of "ab"/"cd" copies intersected with a pattern that counts copies
// modulo 3: the relations are real (not the identity).
Expr counting_terminal(uint64_t max) {
  const Expr body = Expr::raw_choice({lit("ab"), lit("cd")});
  const Expr pattern =
      seq({lit("x"),
           rep(seq({cls("ac"), cls("bd"), cls("ac"), cls("bd"), cls("ac"), cls("bd")}), 0,
               std::nullopt),
           lit("y")});
  return Expr::intersect(code("x", body, 0, max, "y"), pattern);
}

BoundedCodeIntersectionOracle counting_oracle(uint64_t max = 7) {
  std::optional<BoundedCodeIntersectionOracle> o = bounded_code_oracle(counting_terminal(max), true);
  EXPECT_TRUE(o.has_value());
  (void)o->one_code_relation();  // fill slot 0
  return std::move(*o);
}

std::vector<std::vector<uint64_t>> rows_of(const BoolRelation& r) {
  std::vector<std::vector<uint64_t>> out;
  for (uint64_t p = 0; p < r.state_count(); ++p) {
    std::optional<BitSet> row = r.row(p);
    EXPECT_TRUE(row.has_value());
    out.emplace_back(row->begin(), row->end());
  }
  return out;
}

void expect_same_oracle(const BoundedCodeIntersectionOracle& a,
                        const BoundedCodeIntersectionOracle& b) {
  EXPECT_TRUE(*a.pattern == *b.pattern);
  EXPECT_TRUE(*a.body == *b.body);
  EXPECT_EQ(a.body_productive, b.body_productive);
  EXPECT_EQ(*a.prefix, *b.prefix);
  EXPECT_EQ(*a.suffix, *b.suffix);
  EXPECT_EQ(a.min, b.min);
  EXPECT_EQ(a.max, b.max);
  EXPECT_EQ(a.suffix_accepting, b.suffix_accepting);
  ASSERT_EQ(a.completion_relations.size(), b.completion_relations.size());
  for (size_t i = 0; i < a.completion_relations.size(); ++i) {
    ASSERT_EQ(a.completion_relations[i].has_value(), b.completion_relations[i].has_value());
    if (a.completion_relations[i]) {
      EXPECT_EQ(rows_of(*a.completion_relations[i]), rows_of(*b.completion_relations[i]));
    }
  }
  ASSERT_EQ(a.exact_powers.size(), b.exact_powers.size());
  for (size_t i = 0; i < a.exact_powers.size(); ++i) {
    EXPECT_EQ(rows_of(a.exact_powers[i]), rows_of(b.exact_powers[i]));
  }
  ASSERT_EQ(a.prefix_sums.size(), b.prefix_sums.size());
  for (size_t i = 0; i < a.prefix_sums.size(); ++i) {
    EXPECT_EQ(rows_of(a.prefix_sums[i]), rows_of(b.prefix_sums[i]));
  }
}

std::vector<uint8_t> encode_wire(const SparseBoundedCodeOracleWire& w) {
  auto bytes = encode_sparse_bounded_code_oracle_wire(w);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<uint8_t>{});
}

// Queries a decoded oracle a little, the way a runtime would, so damaged
// but accepted bytes show up as crashes here rather than later.
void exercise(BoundedCodeIntersectionOracle& o) {
  BoundedCodeOracleCoordinate c = BoundedCodeOracleCoordinate::start();
  for (uint8_t b : std::string_view("xabcdaby")) {
    (void)o.future_status(c, std::nullopt);
    std::optional<BoundedCodeOracleCoordinate> next = o.step(c, b);
    if (!next) break;
    c = *next;
  }
}

TEST(BoundedCodeOracleWireTest, TaggedRoundTripKeepsEveryFieldAndGoesSparse) {
  BoundedCodeIntersectionOracle o = counting_oracle();
  ASSERT_GT(o.completion_relations.size(), 1u);
  ASSERT_TRUE(o.completion_relations[0].has_value());
  ASSERT_FALSE(o.completion_relations[1].has_value());
  ASSERT_FALSE(o.exact_powers.empty());
  const std::vector<uint8_t> bytes = encode_bounded_code_oracle_sparse(o);
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "BCO2");
  std::optional<BoundedCodeIntersectionOracle> back = read_bounded_code_oracle(bytes);
  ASSERT_TRUE(back.has_value());
  expect_same_oracle(o, *back);
  // Every relation is sparse-backed now, and no cache came along.
  EXPECT_NE(back->completion_relations[0]->sparse, nullptr);
  EXPECT_TRUE(back->completion_relations[0]->rows.empty());
  for (const auto& r : back->exact_powers) EXPECT_NE(r.sparse, nullptr);
  for (const auto& r : back->prefix_sums) EXPECT_NE(r.sparse, nullptr);
  EXPECT_TRUE(back->completion_row_cache.empty());
  EXPECT_TRUE(back->mask_result_future_headroom.empty());
  EXPECT_FALSE(back->compact_finite_mask_future_headroom.has_value());
  // The empty slot is tag byte 0 and comes back empty; a second write of the
  // decoded oracle gives the same bytes.
  EXPECT_FALSE(back->completion_relations[1].has_value());
  EXPECT_EQ(encode_bounded_code_oracle_sparse(*back), bytes);
  // Extra bytes after the record are ignored.
  std::vector<uint8_t> longer = bytes;
  longer.insert(longer.end(), {1, 2, 3, 0xFF});
  ASSERT_TRUE(read_bounded_code_oracle(longer).has_value());
  // The decoded oracle answers like the built one.
  for (const char* word : {"xaby", "xabcdaby", "xabcdabcdaby", "xy"}) {
    BoundedCodeOracleCoordinate c1, c2;
    bool dead = false;
    for (char ch : std::string_view(word)) {
      auto n1 = o.step(c1, static_cast<uint8_t>(ch));
      auto n2 = back->step(c2, static_cast<uint8_t>(ch));
      ASSERT_EQ(n1.has_value(), n2.has_value());
      if (!n1) {
        dead = true;
        break;
      }
      c1 = *n1;
      c2 = *n2;
      EXPECT_EQ(o.has_future(c1), back->has_future(c2)) << word;
    }
    if (!dead) {
      EXPECT_EQ(bounded_code_coordinate_accepts(*o.pattern, c1.envelope.tag(), c1.pattern_state),
                bounded_code_coordinate_accepts(*back->pattern, c2.envelope.tag(),
                                                c2.pattern_state));
    }
  }
}

TEST(BoundedCodeOracleWireTest, PlainFormIsReadDense) {
  BoundedCodeIntersectionOracle o = counting_oracle();
  const std::vector<uint8_t> bytes = testing::encode_plain_oracle(o);
  std::optional<BoundedCodeIntersectionOracle> back = read_bounded_code_oracle(bytes);
  ASSERT_TRUE(back.has_value());
  expect_same_oracle(o, *back);
  EXPECT_EQ(back->completion_relations[0]->sparse, nullptr);
  for (const auto& r : back->exact_powers) EXPECT_EQ(r.sparse, nullptr);
  // Three bytes "BCO" are no tag: read as the plain form, and refused.
  const std::vector<uint8_t> bco = {'B', 'C', 'O'};
  EXPECT_FALSE(read_bounded_code_oracle(bco).has_value());
  EXPECT_FALSE(read_bounded_code_oracle({}).has_value());
  const std::vector<uint8_t> tag_only = {'B', 'C', 'O', '2'};
  EXPECT_FALSE(read_bounded_code_oracle(tag_only).has_value());
}

TEST(BoundedCodeOracleWireTest, ReaderRefusesInconsistentRecords) {
  const BoundedCodeIntersectionOracle o = counting_oracle();
  const uint64_t w = o.pattern->num_states();
  ASSERT_TRUE(read_bounded_code_oracle(encode_wire(sparse_oracle_wire_of(o))).has_value());
  struct Case {
    const char* name;
    std::function<void(SparseBoundedCodeOracleWire&)> edit;
  };
  const std::vector<Case> cases = {
      {"prefix_sums entry over another state count",
       [&](auto& x) { x.prefix_sums[0] = *BoolRelation::identity(w + 1).to_sparse_wire(); }},
      {"last offset differs from the target count",
       [](auto& x) { x.exact_powers[0].row_offsets.back() += 1; }},
      {"first offset not 0", [](auto& x) { x.exact_powers[0].row_offsets[0] = 1; }},
      {"decreasing offsets",
       [](auto& x) {
         auto& off = x.exact_powers[0].row_offsets;
         off[1] = off.back() + 1;
       }},
      {"target out of range", [&](auto& x) { x.exact_powers[0].targets[0] = uint16_t(w); }},
      {"one offset too few", [](auto& x) { x.exact_powers[0].row_offsets.pop_back(); }},
      {"completion slot over another state count",
       [&](auto& x) { x.completion_relations[0] = *BoolRelation::identity(w + 1).to_sparse_wire(); }},
      {"power lists of different lengths", [](auto& x) { x.prefix_sums.pop_back(); }},
      {"min above max", [](auto& x) { x.min = x.max + 1; }},
      {"max at u64::MAX", [](auto& x) { x.max = std::numeric_limits<uint64_t>::max(); }},
      {"empty prefix", [](auto& x) { x.prefix = std::make_shared<const std::vector<uint8_t>>(); }},
      {"empty suffix", [](auto& x) { x.suffix = std::make_shared<const std::vector<uint8_t>>(); }},
      {"body_productive too short", [](auto& x) { x.body_productive.pop_back(); }},
      {"one completion slot too many", [](auto& x) { x.completion_relations.emplace_back(); }},
      {"suffix_accepting over another domain",
       [&](auto& x) { x.suffix_accepting = BitSet(w + 1); }},
      {"pattern with an epsilon edge",
       [](auto& x) {
         LexerDfa p = x.pattern->clone();
         p.add_epsilon(0, 0 + (p.num_states() > 1 ? 1 : 0));
         x.pattern = std::make_shared<const LexerDfa>(std::move(p));
       }},
      {"pattern without states",
       [](auto& x) { x.pattern = std::make_shared<const LexerDfa>(LexerDfa(0)); }},
      {"pattern above 4096 states",
       [](auto& x) {
         LexerDfa p(4097);
         p.set_num_groups(1);
         x.pattern = std::make_shared<const LexerDfa>(std::move(p));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseBoundedCodeOracleWire x = sparse_oracle_wire_of(o);
    c.edit(x);
    EXPECT_FALSE(read_bounded_code_oracle(encode_wire(x)).has_value());
  }
  // A tag or bool byte other than 0 or 1. Locate the first completion slot
  // tag: it follows suffix_accepting, so write the record up to there.
  SparseBoundedCodeOracleWire x = sparse_oracle_wire_of(o);
  std::vector<uint8_t> bytes = encode_wire(x);
  x.completion_relations.clear();
  x.exact_powers.clear();
  x.prefix_sums.clear();
  const size_t slots_at = encode_wire(x).size() - 3 * 8;  // three empty lists
  ASSERT_EQ(bytes[slots_at + 8], 1);                      // slot 0 is filled
  bytes[slots_at + 8] = 2;
  EXPECT_FALSE(read_bounded_code_oracle(bytes).has_value());
  // A body_productive byte of 2: the first byte after its count, which
  // follows the two DFAs.
  x = sparse_oracle_wire_of(o);
  std::vector<uint8_t> flag_bytes = encode_wire(x);
  std::vector<uint8_t> dfas;
  base::RecordWriter dw(dfas);
  ASSERT_TRUE(write_lexer_dfa_wire(*o.pattern, dw).has_value());
  ASSERT_TRUE(write_lexer_dfa_wire(*o.body, dw).has_value());
  const size_t first_flag = 4 + dfas.size() + 8;
  ASSERT_LE(flag_bytes[first_flag], 1);
  flag_bytes[first_flag] = 2;
  EXPECT_FALSE(read_bounded_code_oracle(flag_bytes).has_value());
}

TEST(BoundedCodeOracleWireTest, EveryTruncationIsRefused) {
  const BoundedCodeIntersectionOracle o = counting_oracle();
  for (const std::vector<uint8_t>& full : {encode_bounded_code_oracle_sparse(o), testing::encode_plain_oracle(o)}) {
    ASSERT_TRUE(read_bounded_code_oracle(full).has_value());
    for (size_t n = 0; n < full.size(); ++n) {
      EXPECT_FALSE(read_bounded_code_oracle(std::span(full).first(n)).has_value()) << n;
    }
  }
}

TEST(BoundedCodeOracleWireTest, DamagedBytesNeverCrash) {
  BoundedCodeIntersectionOracle o = counting_oracle(3);
  const std::vector<std::vector<uint8_t>> seeds = {encode_bounded_code_oracle_sparse(o),
                                                   testing::encode_plain_oracle(o)};
  std::mt19937_64 rng(20261218);
  size_t accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> bytes = seeds[round % 2];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: bytes[at] = static_cast<uint8_t>(rng()); break;
        case 2: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: bytes[at] = 0xFF; break;
      }
      if (bytes.empty()) bytes.push_back(0);
    }
    std::optional<BoundedCodeIntersectionOracle> back;
    ASSERT_NO_THROW(back = read_bounded_code_oracle(bytes)) << "round " << round;
    if (back) {
      ++accepted;
      ASSERT_NO_THROW(exercise(*back)) << "round " << round;
    }
  }
  // Some damage (in the literal bytes or in unused bits) keeps the record
  // valid; the loop must also have exercised such oracles.
  EXPECT_GT(accepted, 0u);
}

TEST(BoundedCodeOracleWireTest, SparseConversions) {
  // Dense rows to wire: ascending targets per row.
  BoolRelation dense;
  dense.rows = {BitSet::from_indices(3, {2, 0}), BitSet(3), BitSet::from_indices(3, {1})};
  std::optional<SparseBoolRelationWire> wire = dense.to_sparse_wire();
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(wire->state_count, 3u);
  EXPECT_EQ(wire->row_offsets, (std::vector<uint32_t>{0, 2, 2, 3}));
  EXPECT_EQ(wire->targets, (std::vector<uint16_t>{0, 2, 1}));
  std::optional<BoolRelation> back = BoolRelation::from_sparse_wire(*wire, 3);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->rows.empty());
  EXPECT_EQ(rows_of(*back), rows_of(dense));
  // Sparse back to wire: the same record.
  EXPECT_EQ(back->to_sparse_wire(), wire);
  // from_sparse_wire refusals.
  struct Case {
    const char* name;
    SparseBoolRelationWire w;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"other expected count", *wire, 4},
      {"too few offsets", {3, {0, 2, 3}, {0, 2, 1}}, 3},
      {"first offset not 0", {3, {1, 2, 2, 3}, {0, 2, 1}}, 3},
      {"last offset short", {3, {0, 2, 2, 2}, {0, 2, 1}}, 3},
      {"decreasing", {3, {0, 3, 2, 3}, {0, 2, 1}}, 3},
      {"target out of range", {3, {0, 2, 2, 3}, {0, 3, 1}}, 3},
      {"no offsets at all", {0, {}, {}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(BoolRelation::from_sparse_wire(c.w, c.expected).has_value());
  }
  EXPECT_TRUE(BoolRelation::from_sparse_wire({0, {0}, {}}, 0).has_value());
  // A malformed sparse relation has no stored form.
  BoolRelation bad;
  auto sparse = std::make_shared<SparseBoolRelation>();
  sparse->state_count = 2;
  sparse->row_offsets = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0, 5});
  sparse->targets = std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{1});
  bad.sparse = sparse;
  EXPECT_FALSE(bad.to_sparse_wire().has_value());
}

TEST(BoundedCodeOracleWireTest, WriterLimitsAreFatal) {
  BoundedCodeIntersectionOracle o = counting_oracle();
  // 65,537 states: beyond the u16 targets.
  BoolRelation wide;
  auto sparse = std::make_shared<SparseBoolRelation>();
  sparse->state_count = 65537;
  sparse->row_offsets = std::make_shared<const std::vector<uint32_t>>(65538, 0u);
  sparse->targets = std::make_shared<const std::vector<uint16_t>>();
  wide.sparse = sparse;
  BoundedCodeIntersectionOracle too_wide = counting_oracle();
  too_wide.exact_powers[0] = wide;
  EXPECT_EQ(fatal_text([&] { (void)encode_bounded_code_oracle_sparse(too_wide); }),
            "bounded-code oracle is within sparse wire limits");
  // 65,536 states still fit.
  auto fits = std::make_shared<SparseBoolRelation>(*sparse);
  fits->state_count = 65536;
  fits->row_offsets = std::make_shared<const std::vector<uint32_t>>(65537, 0u);
  wide.sparse = fits;
  EXPECT_TRUE(wide.to_sparse_wire().has_value());
  // A DFA that the DFA record cannot hold.
  LexerDfa p = o.pattern->clone();
  p.set_transition(0, 'q', 0xFFFFFFFFu);
  o.pattern = std::make_shared<const LexerDfa>(std::move(p));
  EXPECT_EQ(fatal_text([&] { (void)encode_bounded_code_oracle_sparse(o); }),
            "bounded-code sparse oracle serialization should succeed");
}

struct Installation {
  std::shared_ptr<VirtualStateAllocator> allocator;
  std::shared_ptr<VirtualRuntimeStateOwners> owners;
};
Installation install(uint32_t physical, std::vector<uint32_t> roots) {
  return {std::make_shared<VirtualStateAllocator>(physical),
          VirtualRuntimeStateOwners::create(physical, roots)};
}

std::shared_ptr<VirtualResidualRuntime> preserve_runtime(const Expr& e, const Installation& in) {
  return VirtualResidualRuntime::create(e, 0, /*terminal=*/1, /*terminal_count=*/2, 4, 0,
                                        in.allocator, in.owners,
                                        /*preserve_oracle_coordinate=*/true,
                                        /*without_liveness_oracle=*/false,
                                        /*coordinate_runtime=*/false, std::nullopt);
}

TEST(BoundedCodeOracleWireTest, RuntimeWriterAndStoredRebuild) {
  const Expr e = counting_terminal(40);
  Installation in = install(4, {0});
  auto rt = preserve_runtime(e, in);
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(rt->has_liveness_oracle());
  const std::vector<uint8_t> bytes = write_bounded_code_oracle_sparse(*rt);
  {
    ResidualStoreGuard store = rt->lock_store();
    EXPECT_EQ(bytes, encode_bounded_code_oracle_sparse(*store->liveness_oracle));
  }

  Installation in2 = install(4, {0});
  auto rebuilt = VirtualResidualRuntime::from_stored_oracle(e, bytes, 0, 1, 2, 4, 0, in2.allocator,
                                                            in2.owners);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_TRUE(rebuilt->has_liveness_oracle());
  EXPECT_TRUE(rebuilt->preserve_oracle_coordinate);
  EXPECT_FALSE(rebuilt->coordinate_runtime);
  EXPECT_EQ(rebuilt->root_has_future, rt->root_has_future);
  // Both runtimes step alike over a few words (the terminal's own language
  // decides acceptance).
  for (std::string_view word : {"xabcdaby", "xaby", "xabcdabcdabcdabcdabcdaby", "xy", "xq"}) {
    std::optional<uint32_t> a = rt->root_state;
    std::optional<uint32_t> b = rebuilt->root_state;
    for (char c : word) {
      a = rt->next_state(*a, static_cast<uint8_t>(c));
      b = rebuilt->next_state(*b, static_cast<uint8_t>(c));
      ASSERT_EQ(a.has_value(), b.has_value()) << word;
      if (!a) break;
      EXPECT_EQ(rt->accept_state(*a), rebuilt->accept_state(*b)) << word;
      EXPECT_EQ(rt->future_groups(*a) == &rt->live, rebuilt->future_groups(*b) == &rebuilt->live);
    }
    if (a) {
      EXPECT_EQ(rebuilt->accept_state(*b) == 1,
                test_support::ref_matches(e, {word.begin(), word.end()}))
          << word;
    }
  }

  // Refusals: bad bytes, terminal or root out of range, root not owned.
  std::vector<uint8_t> broken = bytes;
  broken.resize(broken.size() / 2);
  struct Case {
    const char* name;
    std::span<const uint8_t> bytes;
    uint32_t terminal, count, root;
  };
  const std::vector<Case> cases = {
      {"truncated bytes", broken, 1, 2, 0},
      {"terminal at the count", bytes, 2, 2, 0},
      {"root at the physical count", bytes, 1, 2, 4},
      {"root owned by nobody", bytes, 1, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation fresh = install(4, {0});
    EXPECT_EQ(VirtualResidualRuntime::from_stored_oracle(e, c.bytes, 0, c.terminal, c.count, 4,
                                                         c.root, fresh.allocator, fresh.owners),
              nullptr);
  }
}

TEST(BoundedCodeOracleWireTest, RuntimeWriterFailures) {
  // Without an oracle.
  Installation in = install(4, {0});
  auto plain = VirtualResidualRuntime::create(lit("abc"), 0, 1, 2, 4, 0, in.allocator, in.owners,
                                              false, /*without_liveness_oracle=*/true, false,
                                              std::nullopt);
  ASSERT_NE(plain, nullptr);
  ASSERT_FALSE(plain->has_liveness_oracle());
  EXPECT_EQ(fatal_text([&] { (void)write_bounded_code_oracle_sparse(*plain); }),
            "Static residual projection requires bounded-code oracle");
  // A poisoned lock.
  Installation in2 = install(4, {0});
  auto rt = preserve_runtime(counting_terminal(5), in2);
  ASSERT_NE(rt, nullptr);
  try {
    ResidualStoreGuard store = rt->lock_store();
    throw std::runtime_error("failure inside the store");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(fatal_text([&] { (void)write_bounded_code_oracle_sparse(*rt); }),
            "called `Result::unwrap()` on an `Err` value");
}

using testing::artifact_of;

TEST(BoundedCodeOracleWireTest, OracleFromMasterSlice) {
  const BoundedCodeIntersectionOracle o = counting_oracle(6);
  std::optional<BoundedCodeIntersectionOracle> got = oracle_from_master_slice(artifact_of(o));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->pattern->num_states(), o.pattern->num_states());
  EXPECT_EQ(got->body->num_states(), o.body->num_states());
  EXPECT_EQ(got->body_productive, o.body_productive);
  EXPECT_EQ(*got->prefix, *o.prefix);
  EXPECT_EQ(*got->suffix, *o.suffix);
  EXPECT_EQ(got->min, o.min);
  EXPECT_EQ(got->max, o.max);
  EXPECT_EQ(got->suffix_accepting, o.suffix_accepting);
  EXPECT_EQ(got->completion_relations.size(), o.body->num_states());
  for (const auto& slot : got->completion_relations) EXPECT_FALSE(slot.has_value());
  EXPECT_TRUE(got->exact_powers.empty());
  EXPECT_TRUE(got->prefix_sums.empty());
  // Steps agree with the built oracle (the rows keep the transitions).
  BoundedCodeOracleCoordinate c1, c2;
  for (char ch : std::string_view("xabcdaby")) {
    auto n1 = o.step(c1, static_cast<uint8_t>(ch));
    auto n2 = got->step(c2, static_cast<uint8_t>(ch));
    ASSERT_TRUE(n1.has_value());
    ASSERT_TRUE(n2.has_value());
    c1 = *n1;
    c2 = *n2;
    EXPECT_EQ(c1, c2);
  }
  // Without powers the power-based answer is unknown.
  EXPECT_EQ(got->future_status(BoundedCodeOracleCoordinate::start(), std::nullopt),
            kOracleFutureUnknown);

  struct Case {
    const char* name;
    std::function<void(VirtualResidualMasterSliceArtifact&)> edit;
  };
  const std::vector<Case> cases = {
      {"rows zero", [](auto& a) { a.rows = 0; }},
      {"max is not rows - 1", [](auto& a) { a.rows += 1; }},
      {"min above max", [](auto& a) { a.min = a.max + 1; }},
      {"empty prefix", [](auto& a) { a.prefix.clear(); }},
      {"empty suffix", [](auto& a) { a.suffix.clear(); }},
      {"body_productive too long", [](auto& a) { a.body_productive.push_back(true); }},
      {"pattern_states differs", [](auto& a) { a.pattern_states += 1; }},
      {"suffix words do not fit", [](auto& a) { a.suffix_accepting.push_back(0); }},
      {"suffix bit past the pattern states",
       [](auto& a) { a.suffix_accepting[0] |= uint64_t{1} << a.pattern_states; }},
      {"pattern rows malformed", [](auto& a) { a.pattern.row_offsets.back() += 1; }},
      {"body without states",
       [](auto& a) {
         a.body = CompactDfaRows{};
         a.body_productive.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualResidualMasterSliceArtifact a = artifact_of(o);
    c.edit(a);
    EXPECT_FALSE(oracle_from_master_slice(a).has_value());
  }
}

}  // namespace
}  // namespace quorvel::lexer
