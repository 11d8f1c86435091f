// Tests of WeightBuilder: merging of adjacent ranges with equal token sets,
// the u32::MAX boundary, flushing, and the empty build.
#include "quorvel/weight/weight_builder.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::weight {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

struct Push {
  std::uint32_t first;
  std::uint32_t last;
  int set;  // index into the case's set table
};

struct Case {
  const char* name;
  std::vector<Push> pushes;
  const char* expected;
};

TEST(WeightBuilder, MergesTouchingRangesWithEqualSets) {
  // Sets 0 and 1 are different records with the same tokens; 2 differs.
  const TokenSet sets[] = {
      TokenSet::intern(RangeSet::single(1, 2)),
      TokenSet::new_uninterned(RangeSet::single(1, 2)),
      TokenSet::intern(RangeSet::single(3, 3)),
  };
  const Case kCases[] = {
      {"three_points_one_set", {{5, 5, 0}, {6, 6, 0}, {7, 7, 0}}, "[5-7 -> {1-2}]"},
      {"gap_keeps_two_entries", {{5, 5, 0}, {7, 7, 0}}, "[5 -> {1-2}, 7 -> {1-2}]"},
      {"equal_content_other_record_merges", {{5, 5, 0}, {6, 6, 1}}, "[5-6 -> {1-2}]"},
      {"range_after_range", {{7, 9, 0}, {10, 12, 0}}, "[7-12 -> {1-2}]"},
      {"different_sets_stay_apart", {{5, 5, 0}, {6, 6, 2}, {7, 7, 0}}, "[5 -> {1-2}, 6 -> {3}, 7 -> {1-2}]"},
      {"nothing_pushed", {}, "EMPTY"},
      {"up_to_max", {{kMax - 2, kMax - 1, 0}, {kMax, kMax, 0}}, "[4294967293-4294967295 -> {1-2}]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WeightBuilder builder;
    for (const Push& p : c.pushes) builder.push_range(p.first, p.last, sets[p.set]);
    EXPECT_EQ(builder.is_empty(), c.pushes.empty());
    const Weight w = std::move(builder).finish();
    EXPECT_EQ(w.debug_string(), c.expected);
  }
}

TEST(WeightBuilder, MergedResultIsTheInternedRecord) {
  const TokenSet s = TokenSet::intern(RangeSet::single(1, 2));
  WeightBuilder builder;
  builder.push_range(5, 5, s);
  builder.push_range(6, 7, s);
  const Weight built = std::move(builder).finish();
  EXPECT_TRUE(built.same_record(Weight::from_range(5, 7, s)));
  EXPECT_EQ(built.len(), 3u);
}

TEST(WeightBuilder, PendingEntryEndingAtMaxIsNeverExtended) {
  // Nothing can follow u32::MAX; a push after it is out of order, which the
  // map's append check turns into a fatal error rather than a wrapped range.
  const TokenSet s = TokenSet::intern(RangeSet::single(1, 1));
  WeightBuilder builder;
  builder.push_range(kMax, kMax, s);
  builder.push_range(0, 0, s);  // 0 == kMax + 1 in wrapping arithmetic
  try {
    (void)std::move(builder).finish();
    ADD_FAILURE() << "a push after u32::MAX must not build";
  } catch (const base::FatalError& e) {
    // Extending [MAX, MAX] to "0" would have produced an inverted range; the
    // builder instead closed it, and the append order check fired.
    EXPECT_EQ(e.text(), "weight map entries must be appended in ascending TSID order");
  }
}

TEST(WeightBuilder, FlushStillKeepsTheMapCanonical) {
  const TokenSet s = TokenSet::intern(RangeSet::single(1, 1));
  WeightBuilder builder;
  builder.push_range(1, 2, s);
  builder.flush();
  builder.push_range(3, 4, s);
  // The map merges the touching equal entry on append, so equal weights
  // still share one record.
  EXPECT_TRUE(std::move(builder).finish().same_record(Weight::from_range(1, 4, s)));
}

}  // namespace
}  // namespace quorvel::weight
