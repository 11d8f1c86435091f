// Tests of product acceptance (case table of the group decision, the
// component form) and of the backward future search (case table, and a
// forward-search oracle on random graphs, including repeated targets).
#include "quorvel/lexer/product_acceptance.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/product_walk.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/product_test_support.hpp"

namespace quorvel::lexer {
namespace {

using base::U8Set;
using testing::make_dfa;
using testing::share;

TEST(ProductAcceptance, GroupDecisionCaseTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> accepts;
    LexerDfa::GroupRelation excl, inter;
    bool want;
  };
  const Case cases[] = {
      {"no groups never accept", {}, {}, {}, false},
      {"group 0 alone", {1}, {}, {}, true},
      {"group 0 rejects", {0, 1}, {}, {}, false},
      {"excluded group accepts", {1, 1}, {{0, {1}}}, {}, false},
      {"excluded group rejects", {1, 0}, {{0, {1}}}, {}, true},
      {"excluded wins over intersected", {1, 1, 1}, {{0, {1}}}, {{0, {2}}}, false},
      {"intersected group rejects", {1, 0}, {}, {{0, {1}}}, false},
      {"all intersected accept", {1, 1, 1}, {}, {{0, {1, 2}}}, true},
      {"intersection past the groups cannot hold", {1}, {}, {{0, {5}}}, false},
      {"exclusion past the groups does not hit", {1}, {{0, {5}}}, {}, true},
      {"only key 0 is read", {1, 1}, {{1, {0}}}, {{1, {3}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(product_groups_accept(c.accepts, c.excl, c.inter), c.want);
  }
}

TEST(ProductAcceptance, DirectAcceptanceOverComponents) {
  LexerDfa word = make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}});
  const std::vector<ProductComponent> coords = {
      ProductComponent::from_dfa(share(std::move(word))),
      ProductComponent::byte_set_sequence({U8Set::from_bytes("a")})};
  const std::vector<std::vector<uint32_t>> groups = {{0}, {1}};
  const LexerDfa::GroupRelation excl = {{0, {1}}}, none;
  // Both accept "a": excluded.
  EXPECT_TRUE(direct_product_acceptance(coords, groups, 2, ProductTuple{{0, 1}, {1, 1}}, excl, none).is_empty());
  // Coordinate 1 absent (dead): its group does not accept.
  EXPECT_EQ(direct_product_acceptance(coords, groups, 2, ProductTuple{{0, 1}}, excl, none),
            BitSet::from_indices(1, {0}));
  // Intersection with an absent coordinate fails.
  EXPECT_TRUE(direct_product_acceptance(coords, groups, 2, ProductTuple{{0, 1}}, none, excl).is_empty());
  EXPECT_THROW((void)direct_product_acceptance(coords, groups, 2, ProductTuple{{2, 0}}, none, none),
               base::FatalError);
}

TEST(ProductAcceptance, OperandFinalizers) {
  LexerDfa word = make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}});
  std::vector<ProductOperand> ops;
  ops.emplace_back(ProductOperand::Dfa{share(std::move(word))});
  ops.push_back(ProductOperand::byte_class_sequence({U8Set::from_bytes("a")}));
  const std::vector<std::vector<uint64_t>> groups = {{0}, {1}};
  const LexerDfa::GroupRelation excl = {{0, {1}}}, none;
  const CoordinateState both[] = {{0, 1}, {1, 1}};
  const CoordinateState left_only[] = {{0, 1}, {1, 0}};
  EXPECT_TRUE(product_state_finalizers(ops, groups, both, 2, excl, none).is_empty());
  EXPECT_EQ(product_state_finalizers(ops, groups, left_only, 2, excl, none), BitSet::from_indices(1, {0}));
  EXPECT_TRUE(product_state_finalizers(ops, groups, left_only, 0, none, none).is_empty());
}

// Rows from adjacency lists.
struct Rows {
  std::vector<uint32_t> offsets{0};
  std::vector<uint32_t> targets;
  explicit Rows(const std::vector<std::vector<uint32_t>>& adj) {
    for (const auto& row : adj) {
      targets.insert(targets.end(), row.begin(), row.end());
      offsets.push_back(static_cast<uint32_t>(targets.size()));
    }
  }
};

TEST(FutureFlagsFromRows, CaseTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> adj;
    std::vector<uint8_t> accepting;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"no accepting state", {{1}, {0}}, {0, 0}, {0, 0}},
      {"self-loop on accepting state", {{0}}, {1}, {1}},
      {"accepting state without moves", {{1}, {}}, {0, 1}, {1, 0}},
      {"repeated target", {{1, 1, 1}, {}}, {0, 1}, {1, 0}},
      {"chain", {{1}, {2}, {}, {3}}, {0, 0, 1, 0}, {1, 1, 0, 0}},
      {"no states", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows r(c.adj);
    EXPECT_EQ(future_flags_from_rows(c.accepting, r.offsets, r.targets, 0), c.want);
    EXPECT_EQ(future_flags_from_rows(c.accepting, r.offsets, r.targets, 1), c.want);
  }
}

TEST(FutureFlagsFromRows, MatchesForwardSearch) {
  std::mt19937_64 rng(0xF17);
  for (int round = 0; round < 200; ++round) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 20);
    std::vector<std::vector<uint32_t>> adj(n);
    std::vector<uint8_t> acc(n);
    for (uint32_t s = 0; s < n; ++s) {
      acc[s] = rng() % 6 == 0;
      for (uint32_t k = 0, m = rng() % 4; k < m; ++k) adj[s].push_back(static_cast<uint32_t>(rng() % n));
    }
    Rows r(adj);
    const std::vector<uint8_t> got = future_flags_from_rows(acc, r.offsets, r.targets, round % 3);
    for (uint32_t s = 0; s < n; ++s) {
      std::set<uint32_t> seen(adj[s].begin(), adj[s].end());
      std::vector<uint32_t> todo(seen.begin(), seen.end());
      bool reach = false;
      while (!todo.empty()) {
        const uint32_t x = todo.back();
        todo.pop_back();
        reach = reach || acc[x];
        for (uint32_t t : adj[x]) {
          if (seen.insert(t).second) todo.push_back(t);
        }
      }
      ASSERT_EQ(got[s], reach ? 1 : 0) << "round " << round << " state " << s;
    }
  }
}

TEST(FutureFlagsFromRows, BrokenRowsAreFatal) {
  const std::vector<uint8_t> acc = {0, 1};
  const std::vector<uint32_t> targets = {1, 5};
  EXPECT_THROW((void)future_flags_from_rows(acc, std::vector<uint32_t>{0, 1}, targets, 0), base::FatalError);
  EXPECT_THROW((void)future_flags_from_rows(acc, std::vector<uint32_t>{0, 2, 1}, targets, 0), base::FatalError);
  EXPECT_THROW((void)future_flags_from_rows(acc, std::vector<uint32_t>{0, 1, 3}, targets, 0), base::FatalError);
  EXPECT_THROW((void)future_flags_from_rows(acc, std::vector<uint32_t>{0, 1, 2}, targets, 0), base::FatalError);
}

}  // namespace
}  // namespace quorvel::lexer
