// Tests of BitSet: the domain limits (0, 64, 65, 70, 128 bits) as case
// tables, the fatal truncation, and a differential run of every operation
// against a std::vector<bool> model over random sets of the sizes where word
// boundaries bite.
#include "quorvel/base/bit_set.hpp"

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/record_encoding.hpp"

namespace quorvel::base {
namespace {

constexpr uint64_t kOnes = ~uint64_t{0};

// The two invariants every set must keep: ceil(len/64) words and clear tail
// bits. Checked after every operation, since a broken tail shows up only
// later, as a wrong count or a member past the domain.
void ExpectWellFormed(const BitSet& set) {
  const uint64_t len = set.len();
  ASSERT_EQ(set.words().size(), len / 64 + (len % 64 != 0 ? 1 : 0))
      << set.debug_string();
  if (len % 64 != 0) {
    EXPECT_EQ(set.words().back() >> (len % 64), 0u)
        << "tail bits set in " << set.debug_string();
  }
}

std::vector<uint64_t> Members(const BitSet& set) {
  std::vector<uint64_t> out;
  for (uint64_t i : set) out.push_back(i);
  return out;
}

std::vector<uint64_t> Words(const BitSet& set) {
  return {set.words().begin(), set.words().end()};
}

// ---- Construction ---------------------------------------------------------

TEST(BitSetTest, ZeroBitDomainHasNothing) {
  const BitSet empty(0);
  ExpectWellFormed(empty);
  EXPECT_TRUE(empty.words().empty());
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.count_ones(), 0u);
  EXPECT_TRUE(Members(empty).empty());
  EXPECT_FALSE(empty.contains(0));
  EXPECT_EQ(empty.complement(), empty);
  EXPECT_EQ(BitSet::new_full(0), empty);
  EXPECT_EQ(BitSet(), empty);
}

TEST(BitSetTest, FullSetsMaskOnlyAPartialLastWord) {
  struct Case {
    std::string_view name;
    uint64_t len;
    std::vector<uint64_t> words;
  };
  const Case cases[] = {
      {"zero_bits", 0, {}},
      {"one_bit", 1, {1}},
      {"one_short_of_a_word", 63, {kOnes >> 1}},
      {"exactly_one_word", 64, {kOnes}},
      {"one_bit_into_second_word", 65, {kOnes, 1}},
      {"seventy_bits", 70, {kOnes, 0x3F}},
      {"exactly_two_words", 128, {kOnes, kOnes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BitSet full = BitSet::new_full(c.len);
    ExpectWellFormed(full);
    EXPECT_EQ(Words(full), c.words);
    EXPECT_EQ(full.count_ones(), c.len);
    EXPECT_EQ(full.is_empty(), c.len == 0);
    EXPECT_FALSE(full.contains(c.len));
    if (c.len != 0) {
      EXPECT_TRUE(full.contains(c.len - 1));
    }
    // Inverting must clear the tail again or the empty set grows members.
    EXPECT_TRUE(full.complement().is_empty());
    ExpectWellFormed(full.complement());
    EXPECT_EQ(BitSet(c.len).complement(), full);
  }
}

TEST(BitSetTest, FullSetOverSeventyBitsHoldsZeroToSixtyNine) {
  std::vector<uint64_t> expected;
  for (uint64_t i = 0; i < 70; ++i) expected.push_back(i);
  EXPECT_EQ(Members(BitSet::new_full(70)), expected);
}

TEST(BitSetTest, FromIndicesSkipsOutOfDomainAndDuplicates) {
  struct Case {
    std::string_view name;
    uint64_t len;
    std::vector<uint32_t> indices;
    std::vector<uint64_t> members;
  };
  const Case cases[] = {
      {"duplicates_and_order", 10, {3, 3, 12, 9}, {3, 9}},
      {"zero_domain_skips_all", 0, {0, 1}, {}},
      {"last_bit_of_a_word", 64, {63, 64, 1000}, {63}},
      {"across_words", 200, {199, 200, 0, 64, 64, 128}, {0, 64, 128, 199}},
      {"no_indices", 130, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BitSet set = BitSet::from_indices(c.len, c.indices);
    ExpectWellFormed(set);
    EXPECT_EQ(set.len(), c.len);
    EXPECT_EQ(Members(set), c.members);
  }
  EXPECT_EQ(Words(BitSet::from_indices(10, {3, 3, 12, 9})),
            std::vector<uint64_t>{(1u << 3) | (1u << 9)});
}

TEST(BitSetTest, FromWordsChecksWordCountAndTail) {
  struct Case {
    std::string_view name;
    uint64_t len;
    std::vector<uint64_t> words;
    bool accepted;
  };
  const Case cases[] = {
      {"bit_64_inside_65_bits", 65, {kOnes, 1}, true},
      {"bit_65_past_65_bits", 65, {0, 2}, false},
      {"one_word_required_for_64_bits", 64, {}, false},
      {"no_word_for_zero_bits", 0, {}, true},
      {"extra_word_for_zero_bits", 0, {0}, false},
      {"full_word_needs_no_mask", 64, {kOnes}, true},
      {"tail_bit_of_ten_bits", 10, {1u << 10}, false},
      {"last_bit_of_ten_bits", 10, {1u << 9}, true},
      {"too_many_words", 128, {1, 2, 3}, false},
      {"too_few_words", 129, {1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<BitSet> set = BitSet::from_words(c.len, c.words);
    ASSERT_EQ(set.has_value(), c.accepted);
    if (!set) continue;
    ExpectWellFormed(*set);
    EXPECT_EQ(set->len(), c.len);
    EXPECT_EQ(Words(*set), c.words);
  }
}

TEST(BitSetTest, ResizedKeepsMembersBelowTheNewDomain) {
  struct Case {
    std::string_view name;
    uint64_t len;
    std::vector<uint32_t> indices;
    uint64_t new_len;
    std::vector<uint64_t> members;
  };
  const Case cases[] = {
      {"widen_into_heap", 10, {0, 9}, 200, {0, 9}},
      {"same_domain", 70, {1, 69}, 70, {1, 69}},
      // The last kept word still holds 66 and 69; they must be masked off.
      {"shrink_inside_a_word", 70, {1, 64, 66, 69}, 66, {1, 64}},
      {"shrink_drops_words", 200, {5, 100, 199}, 64, {5}},
      {"shrink_to_nothing", 70, {3}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BitSet set = BitSet::from_indices(c.len, c.indices);
    const BitSet resized = set.resized(c.new_len);
    ExpectWellFormed(resized);
    EXPECT_EQ(resized.len(), c.new_len);
    EXPECT_EQ(Members(resized), c.members);
    EXPECT_EQ(set.len(), c.len);  // the receiver is untouched
  }
}

TEST(BitSetTest, SmallDomainsKeepTheirWordInline) {
  struct Case {
    uint64_t len;
    bool inline_word;
  };
  const Case cases[] = {{1, true}, {64, true}, {65, false}, {200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const BitSet set = BitSet::new_full(c.len);
    const BitSet copy = set.clone();
    for (const BitSet* s : {&set, &copy}) {
      const auto* data = reinterpret_cast<const char*>(s->words().data());
      const auto* object = reinterpret_cast<const char*>(s);
      const bool inside = data >= object && data < object + sizeof(BitSet);
      EXPECT_EQ(inside, c.inline_word);
    }
  }
}

TEST(BitSetTest, CopiesAreIndependentAndMovesLeaveAnEmptySet) {
  BitSet set = BitSet::from_indices(130, {1, 129});
  BitSet copy = set;
  copy.insert(5);
  EXPECT_FALSE(set.contains(5));
  BitSet moved = std::move(set);
  EXPECT_EQ(Members(moved), (std::vector<uint64_t>{1, 129}));
  ExpectWellFormed(set);  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_EQ(set, BitSet(0));
}

// ---- Queries and single-bit changes ----------------------------------------

TEST(BitSetTest, IndexAtOrPastTheDomainIsIgnored) {
  const uint64_t lens[] = {0, 1, 63, 64, 65, 128};
  for (uint64_t len : lens) {
    SCOPED_TRACE(len);
    for (const BitSet& start : {BitSet(len), BitSet::new_full(len)}) {
      BitSet set = start;
      set.insert(len);
      EXPECT_EQ(set, start);
      EXPECT_FALSE(set.contains(len));
      set.remove(len);
      EXPECT_EQ(set, start);
      set.insert(len + 64);  // would land in the next word if not checked
      EXPECT_EQ(set, start);
      EXPECT_FALSE(set.contains(std::numeric_limits<uint64_t>::max()));
    }
  }
}

TEST(BitSetTest, IteratesInAscendingOrderAcrossWords) {
  const std::vector<uint64_t> members = {0, 1, 63, 64, 127, 128, 190, 199};
  std::vector<uint32_t> indices(members.rbegin(), members.rend());
  const BitSet set = BitSet::from_indices(200, indices);
  EXPECT_EQ(Members(set), members);
  // The iterator is a forward iterator: it works with the standard algorithms
  // and a copied iterator replays the same members.
  const std::vector<uint64_t> via_range(set.iter().begin(), set.iter().end());
  EXPECT_EQ(via_range, members);
  auto it = set.begin();
  ++it;
  auto again = it;
  EXPECT_EQ(*it++, 1u);
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(*it, 63u);
  // Zero words in the middle and at the end are skipped, not yielded.
  EXPECT_TRUE(Members(BitSet(200)).empty());
  EXPECT_EQ(Members(BitSet::from_indices(200, {130})), std::vector<uint64_t>{130});
}

TEST(BitSetTest, DisjointAndSubsetOverSharedWords) {
  struct Case {
    std::string_view name;
    uint64_t len_a;
    std::vector<uint32_t> a;
    uint64_t len_b;
    std::vector<uint32_t> b;
    bool disjoint;
    bool subset;
  };
  const Case cases[] = {
      {"equal", 70, {1, 65}, 70, {1, 65}, false, true},
      {"proper_subset", 70, {65}, 70, {1, 65}, false, true},
      {"superset", 70, {1, 65}, 70, {65}, false, false},
      {"disjoint_in_second_word", 70, {64}, 70, {65}, true, false},
      {"empty_receiver", 70, {}, 70, {3}, true, true},
      {"zero_bit_receiver", 0, {}, 70, {3}, true, true},
      {"zero_bit_other", 70, {3}, 0, {}, true, true},
      // Only the shared first word is looked at.
      {"wider_receiver", 130, {129}, 64, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BitSet a = BitSet::from_indices(c.len_a, c.a);
    const BitSet b = BitSet::from_indices(c.len_b, c.b);
    EXPECT_EQ(a.is_disjoint(b), c.disjoint);
    EXPECT_EQ(a.is_subset(b), c.subset);
  }
}

// ---- In-place unions --------------------------------------------------------

TEST(BitSetTest, UnionWithChangedReportsOnlyNewMembers) {
  struct Case {
    std::string_view name;
    std::vector<uint32_t> receiver, other;
    bool changed;
    std::vector<uint64_t> after;
  };
  const Case cases[] = {
      {"other_is_subset", {1, 70, 99}, {70, 99}, false, {1, 70, 99}},
      {"other_is_empty", {1}, {}, false, {1}},
      {"one_new_member", {1}, {1, 98}, true, {1, 98}},
      {"receiver_empty", {}, {64}, true, {64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitSet set = BitSet::from_indices(100, c.receiver);
    EXPECT_EQ(set.union_with_changed(BitSet::from_indices(100, c.other)), c.changed);
    EXPECT_EQ(Members(set), c.after);
  }
}

TEST(BitSetTest, UnionWithIntersectionAnswersWhetherTheArgumentsMeet) {
  struct Case {
    std::string_view name;
    std::vector<uint32_t> receiver, b, c;
    bool shared;
    std::vector<uint64_t> after;
  };
  const Case cases[] = {
      // Reporting "receiver grew" instead would answer false here.
      {"receiver_already_holds_it", {5, 80}, {5, 80, 6}, {80, 5}, true, {5, 80}},
      {"adds_the_meet", {1}, {2, 3, 90}, {3, 90, 91}, true, {1, 3, 90}},
      {"arguments_disjoint", {1}, {2}, {3}, false, {1}},
      {"one_argument_empty", {}, {}, {3}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitSet set = BitSet::from_indices(100, c.receiver);
    EXPECT_EQ(set.union_with_intersection(BitSet::from_indices(100, c.b),
                                          BitSet::from_indices(100, c.c)),
              c.shared);
    EXPECT_EQ(Members(set), c.after);
  }
}

TEST(BitSetTest, UnionWithAddedReturnsWhatWasMissing) {
  struct Case {
    std::string_view name;
    std::vector<uint32_t> receiver, other;
    std::vector<uint64_t> added, after;
  };
  const Case cases[] = {
      {"receiver_holds_everything", {1, 64, 99}, {64, 99}, {}, {1, 64, 99}},
      {"partly_new", {1, 64}, {64, 65, 2}, {2, 65}, {1, 2, 64, 65}},
      {"other_empty", {7}, {}, {}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitSet set = BitSet::from_indices(100, c.receiver);
    const BitSet added = set.union_with_added(BitSet::from_indices(100, c.other));
    ExpectWellFormed(added);
    EXPECT_EQ(added.len(), 100u);
    EXPECT_EQ(Members(added), c.added);
    EXPECT_EQ(Members(set), c.after);
  }
}

// Callers are meant to combine sets over one domain; when they do not, the
// receiver keeps its domain and never gains members past it.
TEST(BitSetTest, MixedDomainsNeverBreakTheReceiver) {
  const BitSet wide = BitSet::new_full(64);
  {
    BitSet narrow(10);
    EXPECT_TRUE(narrow.union_with_changed(wide));
    EXPECT_EQ(narrow, BitSet::new_full(10));
    EXPECT_FALSE(narrow.union_with_changed(wide));  // tail bits are not news
  }
  {
    BitSet narrow(10);
    narrow.union_with(wide);
    EXPECT_EQ(narrow, BitSet::new_full(10));
  }
  {
    BitSet narrow(10);
    const BitSet added = narrow.union_with_added(wide);
    EXPECT_EQ(added, BitSet::new_full(10));
    EXPECT_EQ(narrow, BitSet::new_full(10));
  }
  {
    BitSet narrow(10);
    EXPECT_TRUE(narrow.union_with_intersection(wide, wide));
    EXPECT_EQ(narrow, BitSet::new_full(10));
  }
  {
    // Words past the shared positions are left alone.
    BitSet big = BitSet::from_indices(200, {3, 150});
    big.intersect_with(BitSet(64));
    EXPECT_EQ(Members(big), std::vector<uint64_t>{150});
    EXPECT_EQ(Members(BitSet::from_indices(200, {150}).union_(wide)).size(), 65u);
  }
}

// ---- Truncation -------------------------------------------------------------

TEST(BitSetTest, TruncateDropsMembersAtOrPastTheNewDomain) {
  struct Case {
    std::string_view name;
    uint64_t len;
    std::vector<uint32_t> indices;
    uint64_t n;
    std::vector<uint64_t> members;
  };
  const Case cases[] = {
      {"to_current_len", 70, {0, 64, 69}, 70, {0, 64, 69}},
      {"inside_last_word", 70, {0, 64, 65, 69}, 65, {0, 64}},
      {"to_word_boundary", 130, {63, 64, 129}, 64, {63}},
      {"drops_two_words", 200, {1, 100, 199}, 65, {1}},
      {"to_zero", 70, {0}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitSet set = BitSet::from_indices(c.len, c.indices);
    set.truncate(c.n);
    ExpectWellFormed(set);
    EXPECT_EQ(set.len(), c.n);
    EXPECT_EQ(Members(set), c.members);
  }
}

TEST(BitSetTest, TruncateToALargerDomainIsFatal) {
  const uint64_t lens[] = {0, 64, 70};
  for (uint64_t len : lens) {
    SCOPED_TRACE(len);
    BitSet set = BitSet::new_full(len);
    try {
      set.truncate(len + 1);
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.text(), "BitSet::truncate cannot grow the domain");
    }
  }
}

// ---- New sets, printing, hashing -------------------------------------------

TEST(BitSetTest, DifferenceAndComplementLeaveNoTailBits) {
  const BitSet full = BitSet::new_full(70);
  const BitSet some = BitSet::from_indices(70, {0, 69});
  const BitSet diff = full.difference(some);
  ExpectWellFormed(diff);
  EXPECT_EQ(diff.count_ones(), 68u);
  EXPECT_FALSE(diff.contains(0));
  EXPECT_FALSE(diff.contains(69));
  EXPECT_EQ(diff, some.complement());
  EXPECT_EQ(full.difference(BitSet(70)), full);
  for (uint64_t i : some.complement()) EXPECT_LT(i, 70u);
}

TEST(BitSetTest, DebugStringShowsWordsAndDomain) {
  struct Case {
    BitSet set;
    std::string_view text;
  };
  const Case cases[] = {
      {BitSet(0), "BitSet { words: [], len: 0 }"},
      {BitSet::from_indices(10, {0, 3}), "BitSet { words: [9], len: 10 }"},
      // Bits 0 and 5 of the second word: 1 + 32.
      {BitSet::from_indices(70, {1, 64, 69}), "BitSet { words: [2, 33], len: 70 }"},
      {BitSet::new_full(64), "BitSet { words: [18446744073709551615], len: 64 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.set.debug_string(), c.text);
  }
}

TEST(BitSetTest, EqualityAndHashSeeTheDomain) {
  EXPECT_NE(BitSet(10), BitSet(11));
  EXPECT_NE(BitSet::new_full(10), BitSet(10));
  absl::flat_hash_set<BitSet> sets;
  sets.insert(BitSet::from_indices(70, {1, 65}));
  sets.insert(BitSet::from_indices(70, {65, 1, 1}));
  sets.insert(BitSet::from_indices(71, {1, 65}));
  EXPECT_EQ(sets.size(), 2u);
}

// ---- Differential test against a std::vector<bool> model -------------------

using Model = std::vector<bool>;

std::vector<uint64_t> ModelMembers(const Model& m) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < m.size(); ++i) {
    if (m[i]) out.push_back(i);
  }
  return out;
}

// The set must equal the model in every observable way.
void ExpectMatches(const BitSet& set, const Model& m) {
  ExpectWellFormed(set);
  ASSERT_EQ(set.len(), m.size());
  const std::vector<uint64_t> members = ModelMembers(m);
  EXPECT_EQ(Members(set), members) << set.debug_string();
  EXPECT_EQ(set.count_ones(), members.size());
  EXPECT_EQ(set.is_empty(), members.empty());
  for (uint64_t i = 0; i < m.size() + 70; ++i) {
    if (set.contains(i) != (i < m.size() && m[i])) {
      ADD_FAILURE() << "contains(" << i << ") wrong in " << set.debug_string();
      return;
    }
  }
}

class RandomSets {
 public:
  explicit RandomSets(uint64_t seed) : rng_(seed) {}

  // A random set whose density is itself random, so that empty, sparse,
  // dense and full words all occur.
  Model Make(uint64_t len) {
    const uint64_t density = rng_() % 5;  // 0/4 .. 4/4 of the members
    Model m(len);
    for (uint64_t i = 0; i < len; ++i) m[i] = rng_() % 4 < density;
    return m;
  }
  uint64_t Below(uint64_t bound) { return bound == 0 ? 0 : rng_() % bound; }

 private:
  std::mt19937_64 rng_;
};

BitSet FromModel(const Model& m) {
  std::vector<uint32_t> indices;
  for (uint64_t i : ModelMembers(m)) indices.push_back(static_cast<uint32_t>(i));
  return BitSet::from_indices(m.size(), indices);
}

Model Combine(const Model& a, const Model& b, bool (*op)(bool, bool)) {
  Model out(a.size());
  for (uint64_t i = 0; i < a.size(); ++i) out[i] = op(a[i], b[i]);
  return out;
}

TEST(BitSetDifferentialTest, EveryOperationMatchesTheModel) {
  const uint64_t sizes[] = {0, 1, 63, 64, 65, 127, 128, 129, 200};
  RandomSets random(0x5eed'b175);
  constexpr int kTrialsPerSize = 40;
  for (uint64_t len : sizes) {
    for (int trial = 0; trial < kTrialsPerSize; ++trial) {
      SCOPED_TRACE("len " + std::to_string(len) + " trial " + std::to_string(trial));
      const Model ma = random.Make(len), mb = random.Make(len), mc = random.Make(len);
      const BitSet a = FromModel(ma), b = FromModel(mb), c = FromModel(mc);
      ExpectMatches(a, ma);

      // Queries.
      const Model a_and_b = Combine(ma, mb, [](bool x, bool y) { return x && y; });
      const Model a_or_b = Combine(ma, mb, [](bool x, bool y) { return x || y; });
      const Model a_minus_b = Combine(ma, mb, [](bool x, bool y) { return x && !y; });
      const Model b_minus_a = Combine(mb, ma, [](bool x, bool y) { return x && !y; });
      const Model b_and_c = Combine(mb, mc, [](bool x, bool y) { return x && y; });
      EXPECT_EQ(a.is_disjoint(b), ModelMembers(a_and_b).empty());
      EXPECT_EQ(a.is_subset(b), ModelMembers(a_minus_b).empty());
      EXPECT_EQ(a == b, ma == mb);

      // New sets.
      ExpectMatches(a.union_(b), a_or_b);
      ExpectMatches(a.intersection(b), a_and_b);
      ExpectMatches(a.difference(b), a_minus_b);
      ExpectMatches(a.complement(), Combine(ma, ma, [](bool x, bool) { return !x; }));
      ExpectMatches(a.clone(), ma);

      // In-place forms.
      {
        BitSet s = a;
        s.union_with(b);
        ExpectMatches(s, a_or_b);
      }
      {
        BitSet s = a;
        s.intersect_with(b);
        ExpectMatches(s, a_and_b);
      }
      {
        BitSet s = a;
        EXPECT_EQ(s.union_with_changed(b), !ModelMembers(b_minus_a).empty());
        ExpectMatches(s, a_or_b);
      }
      {
        BitSet s = a;
        ExpectMatches(s.union_with_added(b), b_minus_a);
        ExpectMatches(s, a_or_b);
      }
      {
        BitSet s = a;
        EXPECT_EQ(s.union_with_intersection(b, c), !ModelMembers(b_and_c).empty());
        ExpectMatches(s, Combine(ma, b_and_c, [](bool x, bool y) { return x || y; }));
      }
      {
        BitSet s = a;
        Model m = ma;
        for (int step = 0; step < 20; ++step) {
          const uint64_t i = random.Below(len + 10);  // some past the domain
          if (step % 2 == 0) {
            s.insert(i);
            if (i < len) m[i] = true;
          } else {
            s.remove(i);
            if (i < len) m[i] = false;
          }
        }
        ExpectMatches(s, m);
        s.clear();
        ExpectMatches(s, Model(len));
      }
      {
        BitSet s = a;
        const uint64_t n = random.Below(len + 1);
        s.truncate(n);
        ExpectMatches(s, Model(ma.begin(), ma.begin() + static_cast<ptrdiff_t>(n)));
      }
      {
        const uint64_t n = random.Below(len + 70);
        Model m(n);
        for (uint64_t i = 0; i < std::min(n, len); ++i) m[i] = ma[i];
        ExpectMatches(a.resized(n), m);
      }

      // Stored words rebuild the same set.
      const std::optional<BitSet> rebuilt = BitSet::from_words(len, a.words());
      ASSERT_TRUE(rebuilt.has_value());
      EXPECT_EQ(*rebuilt, a);
    }
  }
}

}  // namespace
}  // namespace quorvel::base

namespace quorvel::base {
namespace {

// Saved sets: exact bytes, and bytes that would break the invariants are
// rejected instead of producing a set that reads outside its words.
TEST(BitSetRecord, RoundTripAndExactBytes) {
  const BitSet set = BitSet::from_indices(70, {0, 65});
  const std::vector<std::uint8_t> bytes = encode_record(set).value();
  const std::vector<std::uint8_t> expected = {
      2, 0, 0, 0, 0, 0, 0, 0,   // word count
      1, 0, 0, 0, 0, 0, 0, 0,   // word 0: member 0
      2, 0, 0, 0, 0, 0, 0, 0,   // word 1: member 65
      70, 0, 0, 0, 0, 0, 0, 0,  // len
  };
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(decode_record<BitSet>(bytes).value(), set);
  EXPECT_EQ(record_size(set), expected.size());
}

TEST(BitSetRecord, RejectsWordsThatDoNotFitTheDomain) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  const Case cases[] = {
      {"too_few_words",
       {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 70, 0, 0, 0, 0, 0, 0, 0},
       "invalid BitSet: 1 words do not fit a domain of 70 bits"},
      {"tail_bit_set",
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0},
       "invalid BitSet: 1 words do not fit a domain of 10 bits"},
      {"truncated_words", {3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, "io error: unexpected end of file"},
      {"missing_len", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<BitSet> r = decode_record<BitSet>(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::kSerialization);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace quorvel::base
