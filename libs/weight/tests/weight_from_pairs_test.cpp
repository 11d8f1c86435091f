// Tests of weights built from (TSID, token set) pairs: the empty results, the
// merging of runs, each input form's conversion of ranges and ids, and a
// differential check of the plain and merging forms against a TSID -> tokens
// model over random pair lists.
#include "quorvel/weight/weight_from_pairs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/testing/weight_literals.hpp"
#include "quorvel/weight/testing/weight_model.hpp"
#include "quorvel/weight/weight_union.hpp"

namespace quorvel::weight {
namespace {

using ::quorvel::test_support::set_of;
using ::quorvel::test_support::ts;
using ::quorvel::test_support::weight_of;
using ::quorvel::test_support::weight_of_model;
using ::quorvel::test_support::WeightModel;

TEST(WeightFromPairs, NoTokensGiveEmpty) {
  const Weight empty = Weight::empty();
  EXPECT_TRUE(weight_from_tsid_token_sets(std::vector<TsidTokenSet>{}).same_record(empty));
  EXPECT_TRUE(weight_from_tsid_token_sets(
                  std::vector<TsidTokenSet>{{1, TokenSet::empty()}, {2, TokenSet::empty()}})
                  .same_record(empty));
  EXPECT_TRUE(weight_from_tsid_token_sets(std::vector<TsidTokenRanges>{{1, {}}, {4, {{9, 3}}}})
                  .same_record(empty));
  EXPECT_TRUE(weight_from_tsid_token_sets(std::optional<TsidTokenRanges>()).same_record(empty));
  EXPECT_TRUE(weight_from_tsid_token_sets(std::map<std::uint32_t, std::vector<std::uint32_t>>{
                                              {3, {}}, {5, {}}})
                  .same_record(empty));
  EXPECT_TRUE(weight_from_tsid_token_sets_merging(
                  std::vector<TsidTokenSet>{{1, TokenSet::empty()}, {1, TokenSet::empty()}})
                  .same_record(empty));
}

TEST(WeightFromPairs, MergingFormUnitesRunsOfOneTsid) {
  const TokenSet a = ts({{1, 1}});
  const TokenSet b = ts({{2, 2}});
  const TokenSet ab = ts({{1, 2}});
  const Weight want = weight_of({{3, 4, ab}});
  EXPECT_TRUE(weight_from_tsid_token_sets_merging(std::vector<TsidTokenSet>{{3, a}, {3, b}, {4, ab}})
                  .same_record(want));

  // Borrowed records: the sets are shared, the records left alone.
  struct Contribution {
    std::uint32_t target;
    std::uint32_t tsid;
    TokenSet tokens;
  };
  const std::vector<Contribution> records = {
      {0, 3, a}, {1, 3, TokenSet::empty()}, {2, 3, b}, {3, 4, ab}};
  const Weight got = weight_from_tsid_token_sets_merging(
      records, [](const Contribution& c) { return c.tsid; },
      [](const Contribution& c) -> const TokenSet& { return c.tokens; });
  EXPECT_TRUE(got.same_record(want)) << got.debug_string();
  EXPECT_TRUE(records[0].tokens.same_record(a));
}

TEST(WeightFromPairs, InputForms) {
  const TokenSet s = ts({{5, 7}, {9, 9}});
  struct Case {
    std::string name;
    Weight got;
    Weight want;
  };
  const Case cases[] = {
      // Adjacent TSIDs with equal sets become one entry.
      {"token_sets_adjacent_equal", weight_from_tsid_token_sets(std::vector<TsidTokenSet>{
                                        {3, s}, {4, ts({{5, 7}, {9, 9}})}, {6, s}}),
       weight_of({{3, 4, s}, {6, 6, s}})},
      // Ranges in any order, overlapping, touching or inverted.
      {"ranges_normalized", weight_from_tsid_token_sets(std::vector<TsidTokenRanges>{
                                {2, {{9, 9}, {6, 7}, {5, 5}, {4, 1}}}, {3, {{5, 9}}}}),
       weight_of({{2, 2, s}, {3, 3, ts({{5, 9}})}})},
      {"optional_single_record",
       weight_from_tsid_token_sets(std::optional<TsidTokenRanges>(TsidTokenRanges{8, {{5, 7}, {9, 9}}})),
       weight_of({{8, 8, s}})},
      // Ids unsorted and repeated; empty lists dropped.
      {"ids_by_tsid", weight_from_tsid_token_sets(std::map<std::uint32_t, std::vector<std::uint32_t>>{
                          {1, {9, 5, 7, 6, 5}}, {2, {}}, {3, {4294967295u, 4294967294u}}}),
       weight_of({{1, 1, s}, {3, 3, ts({{4294967294u, 4294967295u}})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.got.same_record(c.want)) << c.got.debug_string();
  }
}

// TSIDs out of order break the builder's ascending order: a caller bug.
TEST(WeightFromPairs, DescendingTsidsAreFatal) {
  const TokenSet s = ts({{1, 1}});
  EXPECT_THROW((void)weight_from_tsid_token_sets(std::vector<TsidTokenSet>{{5, s}, {3, s}}),
               base::FatalError);
}

// ---------------------------------------------------------------------------
// Differential.

TEST(WeightFromPairs, FormsMatchTheModel) {
  for (const std::uint64_t seed : {21u, 22u, 23u, 24u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int iter = 0; iter < 200; ++iter) {
      std::vector<TsidTokenSet> plain;
      std::vector<TsidTokenSet> merging;
      std::map<std::uint32_t, std::vector<std::uint32_t>> ids;
      WeightModel plain_model;
      WeightModel merging_model;
      std::uint32_t tsid = static_cast<std::uint32_t>(rng() % 3);
      const int n = static_cast<int>(rng() % 10);
      for (int k = 0; k < n; ++k) {
        std::set<std::uint32_t> tokens;
        const int count = static_cast<int>(rng() % 4);  // 0: an empty set
        for (int j = 0; j < count; ++j) tokens.insert(static_cast<std::uint32_t>(rng() % 12));
        const TokenSet set = set_of(tokens);
        plain.emplace_back(tsid, set);
        if (!tokens.empty()) plain_model[tsid] = tokens;
        ids[tsid].assign(tokens.rbegin(), tokens.rend());
        // The merging list repeats some pairs' TSID in a run.
        const int copies = 1 + static_cast<int>(rng() % 3);
        for (int j = 0; j < copies; ++j) {
          std::set<std::uint32_t> extra;
          if (j > 0 && rng() % 2 == 0) extra.insert(static_cast<std::uint32_t>(rng() % 12));
          const std::set<std::uint32_t>& part = j == 0 ? tokens : extra;
          merging.emplace_back(tsid, set_of(part));
          if (!part.empty()) merging_model[tsid].insert(part.begin(), part.end());
        }
        tsid += 1 + static_cast<std::uint32_t>(rng() % 2);  // some adjacent, some not
      }
      ASSERT_TRUE(weight_from_tsid_token_sets(std::move(plain))
                      .same_record(weight_of_model(plain_model)));
      ASSERT_TRUE(weight_from_tsid_token_sets(std::move(ids))
                      .same_record(weight_of_model(plain_model)));
      ASSERT_TRUE(weight_from_tsid_token_sets_merging(std::move(merging))
                      .same_record(weight_of_model(merging_model)));
    }
  }
}

}  // namespace
}  // namespace quorvel::weight
