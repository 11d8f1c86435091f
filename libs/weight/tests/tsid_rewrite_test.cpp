// Tests of the TSID rewrites: the quoted shapes of each rewrite, the cases
// that must hand back an input or a singleton, lists in an unexpected order,
// and each rewrite against a brute-force (TSID -> token set) model over
// random weights and lists.
#include "quorvel/weight/tsid_rewrite.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/weight/testing/weight_literals.hpp"
#include "quorvel/weight/testing/weight_model.hpp"
#include "quorvel/weight/weight_intersection.hpp"

namespace quorvel::weight {
namespace {

using ::quorvel::test_support::model_of;
using ::quorvel::test_support::SetModel;
using ::quorvel::test_support::ts;
using ::quorvel::test_support::uninterned_weight_of;
using ::quorvel::test_support::weight_of;
using ::quorvel::test_support::WeightModel;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

void expect_well_formed(const Weight& w) {
  const std::span<const WeightEntry> es = w.entries();
  for (std::size_t i = 1; i < es.size(); ++i) {
    EXPECT_LT(es[i - 1].last_tsid, es[i].first_tsid);
    if (es[i - 1].last_tsid + 1 == es[i].first_tsid) {
      EXPECT_FALSE(es[i - 1].tokens.equals(es[i].tokens)) << w.debug_string();
    }
  }
}

// ---------------------------------------------------------------------------
// replace_tsid_token_sets

TEST(TsidRewrite, ReplaceTsidTokenSets) {
  const TokenSet s = ts({{1, 2}});
  const TokenSet t = ts({{5, 5}});
  const Weight w = weight_of({{0, 9, s}});
  struct Case {
    std::string name;
    Weight w;
    std::vector<TsidTokenSet> edits;
    Weight expected;  // compared by content
  };
  const std::vector<Case> cases = {
      {"set_one_drop_one",
       w,
       {{3, t}, {4, TokenSet::empty()}},
       weight_of({{0, 2, s}, {3, 3, t}, {5, 9, s}})},
      {"edges_of_the_entry", w, {{0, t}, {9, t}}, weight_of({{0, 0, t}, {1, 8, s}, {9, 9, t}})},
      {"before_between_and_beyond_entries",
       weight_of({{5, 6, s}, {9, 9, s}}),
       {{1, t}, {7, t}, {8, TokenSet::empty()}, {10, s}, {12, t}},
       weight_of({{1, 1, t}, {5, 6, s}, {7, 7, t}, {9, 10, s}, {12, 12, t}})},
      {"drop_everything",
       weight_of({{2, 3, s}}),
       {{2, TokenSet::empty()}, {3, TokenSet::empty()}},
       Weight::empty()},
      {"into_empty_weight", Weight::empty(), {{4, t}}, weight_of({{4, 4, t}})},
      {"top_real_tsid",
       weight_of({{kMax - 2, kMax - 1, s}}),
       {{kMax - 1, t}},
       weight_of({{kMax - 2, kMax - 2, s}, {kMax - 1, kMax - 1, t}})},
      // Not ascending: applied one by one, the later edit of a TSID wins.
      {"unsorted_list",
       w,
       {{6, t}, {3, t}, {6, TokenSet::empty()}},
       weight_of({{0, 2, s}, {3, 3, t}, {4, 5, s}, {7, 9, s}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Weight r = replace_tsid_token_sets(c.w, c.edits);
    EXPECT_TRUE(r.equals(c.expected)) << r.debug_string();
    expect_well_formed(r);
  }
}

TEST(TsidRewrite, ReplaceReturnsTheInputWhenNothingChanges) {
  const TokenSet s = ts({{1, 2}});
  const Weight w = weight_of({{0, 9, s}});
  const Weight v = uninterned_weight_of({{0, 9, s}});
  const std::vector<TsidTokenSet> same = {{3, s}};
  // The builder folds [3, 3] -> S back into its neighbours, and interning
  // finds the input.
  EXPECT_TRUE(replace_tsid_token_sets(w, same).same_record(w));
  // Not interned: an equal, interned record.
  const Weight rv = replace_tsid_token_sets(v, same);
  EXPECT_TRUE(rv.equals(v));
  EXPECT_TRUE(rv.is_interned());
  // An empty list, or FULL, gives the input itself.
  EXPECT_TRUE(replace_tsid_token_sets(v, {}).same_record(v));
  EXPECT_TRUE(replace_tsid_token_sets(Weight::full(), same).same_record(Weight::full()));
}

// ---------------------------------------------------------------------------
// remap_tsid_ranges

TEST(TsidRewrite, RemapTsidRanges) {
  const TokenSet a = ts({{1, 2}});
  const TokenSet b = ts({{5, 5}});
  const Weight w = weight_of({{0, 0, a}, {1, 1, b}});
  struct Case {
    std::string name;
    Weight w;
    std::vector<TsidRangeRemap> remaps;
    Weight expected;  // compared by content
  };
  const std::vector<Case> cases = {
      {"copy_two_sources_missing_third",
       w,
       {{10, 19, 0}, {20, 29, 1}, {30, 39, 2}},
       weight_of({{10, 19, a}, {20, 29, b}})},
      {"touching_targets_same_source_merge",
       w,
       {{10, 19, 0}, {20, 29, 0}},
       weight_of({{10, 29, a}})},
      {"one_source_many_targets",
       weight_of({{0, 9, a}}),
       {{3, 3, 5}, {7, 8, 5}, {20, 20, 9}},
       weight_of({{3, 3, a}, {7, 8, a}, {20, 20, a}})},
      {"nothing_found", w, {{10, 19, 5}}, Weight::empty()},
      {"empty_list", w, {}, Weight::empty()},
      // FULL is its sentinel entry: only source u32::MAX finds a set.
      {"full_sentinel_source",
       Weight::full(),
       {{0, 3, 0}, {5, 6, kMax}},
       weight_of({{5, 6, TokenSet::sentinel()}})},
      // Targets against the source order: handled, not fatal.
      {"targets_descending", w, {{20, 29, 0}, {10, 19, 1}}, weight_of({{10, 19, b}, {20, 29, a}})},
      // Sources out of order with ascending targets.
      {"sources_descending", w, {{10, 19, 1}, {20, 29, 0}}, weight_of({{10, 19, b}, {20, 29, a}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Weight r = remap_tsid_ranges(c.w, c.remaps);
    EXPECT_TRUE(r.equals(c.expected)) << r.debug_string();
    expect_well_formed(r);
  }
}

// ---------------------------------------------------------------------------
// overlay_intersect

TEST(TsidRewrite, OverlayIntersectShortcuts) {
  const TokenSet s = ts({{1, 4}});
  const TokenSet t = ts({{3, 9}});
  const Weight w = weight_of({{0, 9, s}});
  const Weight m = weight_of({{2, 12, t}});
  const std::vector<WeightEntry> overlay = {{3, 4, t}};
  // An empty list is the plain intersection, memo and all.
  EXPECT_TRUE(overlay_intersect(w, {}, m).same_record(intersect(w, m)));
  // w without entries: EMPTY, whatever the list says.
  EXPECT_TRUE(overlay_intersect(Weight::empty(), overlay, m).same_record(Weight::empty()));
  EXPECT_TRUE(overlay_intersect(Weight::empty(), overlay, Weight::full()).is_empty());
  // w FULL ignores the list: FULL ∩ m is m.
  EXPECT_TRUE(overlay_intersect(Weight::full(), overlay, m).same_record(m));
  // An overlay that rewrites nothing, against FULL, interns back to w.
  const std::vector<WeightEntry> same = {{3, 4, s}};
  EXPECT_TRUE(overlay_intersect(w, same, Weight::full()).same_record(w));
}

TEST(TsidRewrite, OverlayIntersect) {
  const TokenSet s = ts({{1, 4}});
  const TokenSet t = ts({{3, 9}});
  const TokenSet u = ts({{0, 0}});
  const Weight w = weight_of({{0, 9, s}, {20, 25, t}});
  struct Case {
    std::string name;
    std::vector<WeightEntry> overlay;
    Weight m;
    Weight expected;  // compared by content
  };
  const std::vector<Case> cases = {
      {"overwrite_inside_against_full",
       {{3, 4, t}},
       Weight::full(),
       weight_of({{0, 2, s}, {3, 4, t}, {5, 9, s}, {20, 25, t}})},
      {"empty_set_removes",
       {{3, 4, TokenSet::empty()}},
       Weight::full(),
       weight_of({{0, 2, s}, {5, 9, s}, {20, 25, t}})},
      {"inverted_range_ignored", {{4, 3, u}}, Weight::full(), w},
      {"across_gap_and_beyond",
       {{8, 21, u}, {30, 31, s}},
       Weight::full(),
       weight_of({{0, 7, s}, {8, 21, u}, {22, 25, t}, {30, 31, s}})},
      {"before_everything",
       {{0, 0, t}},
       Weight::full(),
       weight_of({{0, 0, t}, {1, 9, s}, {20, 25, t}})},
      {"then_intersected",
       {{3, 4, t}},
       weight_of({{0, 3, ts({{2, 5}})}, {4, 22, ts({{4, 9}})}}),
       weight_of({{0, 2, ts({{2, 4}})},
                  {3, 3, ts({{3, 5}})},
                  {4, 4, ts({{4, 9}})},
                  {5, 9, ts({{4, 4}})},
                  {20, 22, ts({{4, 9}})}})},
      {"intersected_with_empty", {{3, 4, t}}, Weight::empty(), Weight::empty()},
      // Overlapping items: applied in order, the later one wins.
      {"unsorted_overlay",
       {{5, 8, u}, {2, 6, t}},
       Weight::full(),
       weight_of({{0, 1, s}, {2, 6, t}, {7, 8, u}, {9, 9, s}, {20, 25, t}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Weight r = overlay_intersect(w, c.overlay, c.m);
    EXPECT_TRUE(r.equals(c.expected)) << r.debug_string();
    expect_well_formed(r);
  }
}

// ---------------------------------------------------------------------------
// Differential.

TokenSet random_set(std::mt19937& rng) {
  // One set in eight is empty, for the edits that drop TSIDs.
  if (rng() % 8 == 0) return TokenSet::empty();
  RangeSet s;
  const std::uint32_t first = rng() % 12;
  s.insert(first, first + rng() % 4);
  if (rng() % 2 == 0) s.insert_token(first + 6);
  return TokenSet::intern(std::move(s));
}

Weight random_weight(std::mt19937& rng, const std::vector<TokenSet>& pool) {
  WeightMap map;
  std::uint32_t tsid = rng() % 4;
  const int n = static_cast<int>(rng() % 5);
  for (int k = 0; k < n && tsid < 30; ++k) {
    const std::uint32_t last = tsid + rng() % 6;
    map.push_back(tsid, last, pool[1 + rng() % (pool.size() - 1)]);
    tsid = last + 1 + rng() % 3;
  }
  if (rng() % 4 == 0) return Weight::new_uninterned(std::move(map));
  return Weight::intern(std::move(map));
}

TEST(TsidRewrite, RandomRewritesMatchBruteForce) {
  for (std::uint32_t seed : {31u, 32u, 33u, 34u, 35u, 36u, 37u, 38u, 39u, 40u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<TokenSet> pool = {TokenSet::empty()};
    for (int k = 0; k < 5; ++k) {
      TokenSet s = random_set(rng);
      if (!s.is_empty()) pool.push_back(std::move(s));
    }
    if (pool.size() == 1) pool.push_back(ts({{0, 3}}));
    for (int round = 0; round < 150; ++round) {
      const Weight w = random_weight(rng, pool);
      const WeightModel mw = model_of(w);
      SCOPED_TRACE(w.debug_string());

      // replace: ascending TSIDs in [0, 36).
      std::vector<TsidTokenSet> edits;
      for (std::uint32_t tsid = rng() % 3; tsid < 36; tsid += 1 + rng() % 6) {
        edits.push_back({tsid, pool[rng() % pool.size()]});
      }
      WeightModel expected = mw;
      for (const TsidTokenSet& e : edits) {
        if (e.tokens.is_empty()) {
          expected.erase(e.tsid);
        } else {
          expected[e.tsid] = model_of(e.tokens);
        }
      }
      const Weight replaced = replace_tsid_token_sets(w, edits);
      EXPECT_EQ(model_of(replaced), expected) << replaced.debug_string();
      expect_well_formed(replaced);

      // remap: ascending, disjoint targets in [40, 100), sources ascending.
      std::vector<TsidRangeRemap> remaps;
      std::uint32_t source = rng() % 3;
      for (std::uint32_t target = 40; target < 100 && source < 36;) {
        const std::uint32_t last = target + rng() % 4;
        remaps.push_back({target, last, source});
        target = last + 1 + rng() % 2;
        source += rng() % 4;
      }
      expected.clear();
      for (const TsidRangeRemap& r : remaps) {
        auto it = mw.find(r.source_tsid);
        if (it == mw.end()) continue;
        for (std::uint32_t t = r.first_tsid; t <= r.last_tsid; ++t) expected[t] = it->second;
      }
      const Weight remapped = remap_tsid_ranges(w, remaps);
      EXPECT_EQ(model_of(remapped), expected) << remapped.debug_string();
      expect_well_formed(remapped);

      // overlay: ascending, disjoint ranges in [0, 40), then ∩ m.
      std::vector<WeightEntry> overlay;
      for (std::uint32_t first = rng() % 5; first < 40;) {
        const std::uint32_t last = first + rng() % 5;
        overlay.push_back({first, last, pool[rng() % pool.size()]});
        first = last + 1 + rng() % 6;
      }
      const Weight m = rng() % 5 == 0 ? Weight::full() : random_weight(rng, pool);
      WeightModel overlaid = mw;
      for (const WeightEntry& o : overlay) {
        for (std::uint32_t t = o.first_tsid; t <= o.last_tsid; ++t) {
          if (o.tokens.is_empty()) {
            overlaid.erase(t);
          } else {
            overlaid[t] = model_of(o.tokens);
          }
        }
      }
      expected.clear();
      if (w.is_empty()) {
        // A weight without entries ignores the overlay.
      } else if (m.is_full()) {
        expected = overlaid;
      } else {
        const WeightModel mm = model_of(m);
        for (const auto& [tsid, tokens] : overlaid) {
          auto it = mm.find(tsid);
          if (it == mm.end()) continue;
          SetModel both;
          for (std::uint32_t t : tokens) {
            if (it->second.count(t) != 0) both.insert(t);
          }
          if (!both.empty()) expected[tsid] = both;
        }
      }
      const Weight result = overlay_intersect(w, overlay, m);
      EXPECT_EQ(model_of(result), expected) << result.debug_string();
      expect_well_formed(result);
    }
  }
}

}  // namespace
}  // namespace quorvel::weight
