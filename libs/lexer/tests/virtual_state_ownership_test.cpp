#include "quorvel/lexer/virtual_state_ownership.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "quorvel/base/testing/fatal_text.hpp"

namespace quorvel::lexer {
namespace {

using test_support::fatal_text;

TEST(VirtualStateOwnersTest, CreateRejectsBadRootLists) {
  struct Case {
    uint32_t physical;
    std::vector<uint32_t> roots;
    bool ok;
  };
  const Case cases[] = {
      {10, {}, true},
      {10, {3, 5, 9}, true},
      {10, {10}, false},        // a root at physical_state_count
      {10, {4, 2, 4}, false},   // a repeated root
      {10, {0xFFFFFFFFu}, false},
      {0, {0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VirtualRuntimeStateOwners::create(c.physical, c.roots) != nullptr, c.ok)
        << "physical " << c.physical << " roots " << c.roots.size();
  }
}

TEST(VirtualStateOwnersTest, RootsAndPhysicalStates) {
  const std::vector<uint32_t> roots = {7, 2};
  auto owners = VirtualRuntimeStateOwners::create(10, roots);
  ASSERT_NE(owners, nullptr);
  EXPECT_EQ(owners->physical_state_count(), 10u);
  EXPECT_EQ(owners->owner_of(7), 0u);
  EXPECT_EQ(owners->owner_of(2), 1u);
  EXPECT_EQ(owners->owner_of(3), std::nullopt);  // nobody's root
  EXPECT_EQ(owners->owner_of(0), std::nullopt);
  // An empty root list owns no physical state.
  auto none = VirtualRuntimeStateOwners::create(10, {});
  for (uint32_t s = 0; s < 10; ++s) EXPECT_EQ(none->owner_of(s), std::nullopt);
}

TEST(VirtualStateOwnersTest, ClaimRules) {
  auto owners = VirtualRuntimeStateOwners::create(10, std::vector<uint32_t>{1});
  ASSERT_NE(owners, nullptr);
  // Below the physical range: refused, nothing changes.
  EXPECT_FALSE(owners->claim(5, 0));
  EXPECT_EQ(owners->owner_of(5), std::nullopt);
  EXPECT_FALSE(owners->claim(1, 3));
  EXPECT_EQ(owners->owner_of(1), 0u);
  // Unclaimed virtual ids are unowned, and asking does not claim them.
  EXPECT_EQ(owners->owner_of(10), std::nullopt);
  EXPECT_EQ(owners->owner_of(1'000'000), std::nullopt);
  // Same owner twice: true both times; another owner: false, first stays.
  EXPECT_TRUE(owners->claim(10, 2));
  EXPECT_TRUE(owners->claim(10, 2));
  EXPECT_FALSE(owners->claim(10, 3));
  EXPECT_EQ(owners->owner_of(10), 2u);
  // A claim far beyond leaves the gap unowned.
  EXPECT_TRUE(owners->claim(50'000, 4));
  EXPECT_EQ(owners->owner_of(50'000), 4u);
  for (uint32_t s : {11u, 4'105u, 4'106u, 49'999u}) EXPECT_EQ(owners->owner_of(s), std::nullopt);
  // The top of the id space costs one page, not two billion entries.
  EXPECT_TRUE(owners->claim(0x7FFFFFFFu, 1));
  EXPECT_EQ(owners->owner_of(0x7FFFFFFFu), 1u);
  EXPECT_EQ(owners->owner_of(0x7FFFFFFEu), std::nullopt);
}

TEST(VirtualStateAllocatorTest, HandsOutDenseIdsFromThePhysicalCount) {
  VirtualStateAllocator alloc(40);
  EXPECT_EQ(alloc.allocate(VirtualRuntimeKind::kResidual), 40u);
  EXPECT_EQ(alloc.allocate(VirtualRuntimeKind::kRepeatIntersection), 41u);
  EXPECT_EQ(alloc.try_allocate(), 42u);
  EXPECT_EQ(alloc.next.load(), 43u);
}

TEST(VirtualStateAllocatorTest, ExhaustionAtTheHighBitIsStickyForBothKinds) {
  const char* const residual_text =
      "exact residual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag";
  const char* const repeat_text =
      "exact virtual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag";
  VirtualStateAllocator alloc(0x7FFFFFFEu);
  EXPECT_EQ(alloc.allocate(VirtualRuntimeKind::kResidual), 0x7FFFFFFEu);
  EXPECT_EQ(alloc.allocate(VirtualRuntimeKind::kResidual), 0x7FFFFFFFu);
  EXPECT_EQ(alloc.next.load(), 0x80000000u);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(fatal_text([&] { (void)alloc.allocate(VirtualRuntimeKind::kResidual); }),
              residual_text);
    EXPECT_EQ(fatal_text([&] { (void)alloc.allocate(VirtualRuntimeKind::kRepeatIntersection); }),
              repeat_text);
    EXPECT_EQ(alloc.try_allocate(), std::nullopt);
    EXPECT_EQ(alloc.next.load(), 0x80000000u);  // never wraps
  }
}

TEST(VirtualStateAllocatorTest, OwnedAllocationClaimsAndReportsRefusedClaims) {
  auto owners = VirtualRuntimeStateOwners::create(0x7FFFFF00u, std::vector<uint32_t>{0, 1});
  ASSERT_NE(owners, nullptr);
  VirtualStateAllocator alloc(0x7FFFFFFFu);
  // Another runtime already holds the next id: the claim is refused.
  ASSERT_TRUE(owners->claim(0x7FFFFFFFu, 0));
  EXPECT_EQ(fatal_text([&] {
              (void)allocate_owned_virtual_state(alloc, *owners, 1, VirtualRuntimeKind::kResidual);
            }),
            "residual virtual state owner index must follow shared allocator");
  // The id was consumed; the space is now exhausted, reported as such.
  EXPECT_EQ(fatal_text([&] {
              (void)allocate_owned_virtual_state(alloc, *owners, 1,
                                                 VirtualRuntimeKind::kRepeatIntersection);
            }),
            "exact virtual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag");

  VirtualStateAllocator fresh(0x7FFFFF00u);
  EXPECT_EQ(allocate_owned_virtual_state(fresh, *owners, 1, VirtualRuntimeKind::kRepeatIntersection),
            0x7FFFFF00u);
  EXPECT_EQ(owners->owner_of(0x7FFFFF00u), 1u);
  ASSERT_TRUE(owners->claim(0x7FFFFF01u, 0));
  EXPECT_EQ(fatal_text([&] {
              (void)allocate_owned_virtual_state(fresh, *owners, 1,
                                                 VirtualRuntimeKind::kRepeatIntersection);
            }),
            "virtual repeat state owner index must follow shared allocator");
}

TEST(VirtualStateAllocatorTest, ConcurrentAllocationsAreUniqueAndStopAtTheLimit) {
  // 4 threads race for the last 1,000 ids below 2^31 and keep asking after.
  const uint32_t first = 0x80000000u - 1000;
  VirtualStateAllocator alloc(first);
  auto owners = VirtualRuntimeStateOwners::create(first, {});
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        if (const auto id = alloc.try_allocate()) {
          ASSERT_TRUE(owners->claim(*id, t));
          got[t].push_back(*id);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<uint32_t> all;
  for (uint32_t t = 0; t < 4; ++t) {
    for (uint32_t id : got[t]) {
      EXPECT_TRUE(all.insert(id).second) << id;
      EXPECT_EQ(owners->owner_of(id), t);
    }
  }
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(*all.begin(), first);
  EXPECT_EQ(*all.rbegin(), 0x7FFFFFFFu);
  EXPECT_EQ(alloc.next.load(), 0x80000000u);
}

}  // namespace
}  // namespace quorvel::lexer
