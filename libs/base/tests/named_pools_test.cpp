// Sizing rules of the dedicated pools: a wrong rule either starves a stage
// of threads or silently oversubscribes the machine.
#include "quorvel/base/named_pools.hpp"

#include <optional>
#include <string_view>

#include "gtest/gtest.h"

namespace quorvel::base {
namespace {

using Opt = std::optional<std::string_view>;
constexpr std::optional<unsigned> kNone = std::nullopt;

TEST(NamedPools, CompilePoolThreads) {
  struct Case {
    const char* name;
    Opt compile;
    Opt global;
    unsigned processors;
    std::optional<unsigned> expected;
  };
  const Case cases[] = {
      {"trimmed_plus_four", " +4 ", std::nullopt, 8, 4u},
      {"no_cap", "64", std::nullopt, 8, 64u},
      {"zero_falls_through", "0", std::nullopt, 8, 6u},
      {"negative_falls_through", "-2", std::nullopt, 8, 6u},
      {"letters_fall_through", "4x", std::nullopt, 8, 6u},
      {"lone_plus_falls_through", "+", std::nullopt, 4, 4u},
      {"empty_falls_through", "", std::nullopt, 1, kNone},
      {"eight_processors", std::nullopt, std::nullopt, 8, 6u},
      {"four_processors", std::nullopt, std::nullopt, 4, 4u},
      {"one_processor", std::nullopt, std::nullopt, 1, kNone},
      {"unknown_processors", std::nullopt, std::nullopt, 0, kNone},
      {"global_count_disables", std::nullopt, "3", 8, kNone},
      {"global_zero_ignored", std::nullopt, "0", 8, 6u},
      {"compile_wins_over_global", "2", "3", 8, 2u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compile_pool_threads(c.compile, c.global, c.processors), c.expected);
  }
}

TEST(NamedPools, DedicatedPoolThresholds) {
  EXPECT_EQ(ti_pool_threads(std::nullopt), kNone);
  EXPECT_EQ(ti_pool_threads("1"), kNone);
  EXPECT_EQ(ti_pool_threads(" 2 "), 2u);
  EXPECT_EQ(ti_pool_threads("+8"), 8u);
  EXPECT_EQ(ti_pool_threads("two"), kNone);

  EXPECT_EQ(p0_pool_threads("0"), kNone);
  EXPECT_EQ(p0_pool_threads("1"), 1u);

  // The speculative partition-2 count is not trimmed.
  EXPECT_EQ(speculative_p2_pool_threads("+4"), 4u);
  EXPECT_EQ(speculative_p2_pool_threads(" 4"), kNone);
  EXPECT_EQ(speculative_p2_pool_threads("-4"), kNone);
  EXPECT_EQ(speculative_p2_pool_threads("0"), kNone);

  EXPECT_EQ(compaction_pool_threads("1", 8), kNone);
  EXPECT_EQ(compaction_pool_threads("+8", 4), 8u);
  EXPECT_EQ(compaction_pool_threads("-8", 32), 16u);
  EXPECT_EQ(compaction_pool_threads("", 12), 12u);
  EXPECT_EQ(compaction_pool_threads("0", 1), kNone);
}

TEST(NamedPools, KeepaliveNeedsANonZeroValue) {
  EXPECT_FALSE(ti_keepalive_requested(std::nullopt));
  EXPECT_FALSE(ti_keepalive_requested(" "));
  EXPECT_FALSE(ti_keepalive_requested(" 0 "));
  EXPECT_TRUE(ti_keepalive_requested("1"));
  EXPECT_TRUE(ti_keepalive_requested("yes"));
}

TEST(NamedPools, RunInCompilePoolReturnsTheResult) {
  // Whatever the machine gives the compile pool, the job's result and its
  // failures come back to the caller.
  EXPECT_EQ(run_in_compile_pool([] { return 41 + 1; }), 42);
  EXPECT_EQ(run_in_compile_pool([] { return run_in_compile_pool([] { return 5; }); }), 5);
}

}  // namespace
}  // namespace quorvel::base
