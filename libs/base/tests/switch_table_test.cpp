// Tests of the switch table: the catalogue, the uncached readers of every
// kind of row, the group cells, the build trace, and the once-per-process
// caching. Caching is tested in fresh child processes (gtest's threadsafe
// death-test style re-executes the binary), so that the result does not
// depend on which test touched a cell first.
#include "quorvel/base/switch_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include "quorvel/base/testing/scoped_env.hpp"

namespace quorvel::base {
namespace {

using ::quorvel::test_support::ScopedEnv;

using std::nullopt;
namespace sw = switches;

// In a child process: records a failed check on stderr and in the exit code.
struct ChildChecks {
  int failures = 0;
  template <typename T>
  void expect_eq(const char* what, const T& actual, const T& expected) {
    if (actual == expected) return;
    ++failures;
    std::fprintf(stderr, "check failed: %s\n", what);
  }
  [[noreturn]] void exit() { std::_Exit(failures == 0 ? 0 : 1); }
};

// ---------------------------------------------------------------------------
// Catalogue.

TEST(SwitchTableTest, NamesArePrefixedUniqueAndDescribed) {
  std::set<std::string_view> seen;
  for (const sw::SwitchInfo& info : sw::switch_table()) {
    SCOPED_TRACE(std::string(info.name));
    EXPECT_TRUE(info.name.starts_with("QUORVEL_"));
    EXPECT_TRUE(seen.insert(info.name).second) << "listed twice";
    EXPECT_FALSE(info.default_text.empty());
    EXPECT_FALSE(info.description.empty());
    EXPECT_EQ(sw::find_switch(info.name), &info);
  }
  EXPECT_EQ(sw::find_switch("QUORVEL_NO_SUCH_SWITCH"), nullptr);
}

TEST(SwitchTableTest, RowsCarryKindDefaultAndForcing) {
  struct Case {
    std::string_view name;
    sw::SwitchKind kind;
    std::string_view default_text;
    bool is_forced;
  };
  using K = sw::SwitchKind;
  const Case cases[] = {
      {"QUORVEL_CLOSED_ADMISSION_SUPPORT", K::kLenientFlag, "true", false},
      {"QUORVEL_DISABLE_ROW_LIVENESS", K::kLenientFlag, "false", false},
      {"QUORVEL_PREPARED_VOCAB_DEAD_HEAD_PREFLIGHT", K::kLenientFlag, "true", false},
      {"QUORVEL_PREPARED_VOCAB_DEFER_ONLY", K::kLenientFlag, "false", false},
      {"QUORVEL_ENABLE_LANGUAGE_SMALL_QUEUE", K::kTriStateFlag, "none", false},
      {"QUORVEL_TRACE_BUILD_REMAINDER", K::kStrictFlag, "false", false},
      {"QUORVEL_ENABLE_INDEXED_DAG_MASK", K::kStrictFlag, "false", true},
      {"QUORVEL_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE", K::kStrictFlag, "false", true},
      {"QUORVEL_DISABLE_FULL_WALK_ACCELERATION", K::kStrictFlag, "false", false},
      {"QUORVEL_PROVIDER_REDUCTION_PREFIX", K::kStrictFlag, "true", false},
      {"QUORVEL_LAZY_MASK_COMMIT_SCRATCH", K::kExactFlag, "true", false},
      {"QUORVEL_DYNAMIC_USE_CACHED_TOPOLOGY", K::kExactFlag, "false", false},
      {"QUORVEL_PM_ORDERED_VOCAB_CACHE", K::kFalseOrZeroFlag, "true", false},
      {"QUORVEL_PROFILE_DYNAMIC_MASK", K::kPresence, "false", false},
      {"QUORVEL_VALIDATE_TEMPLATE_DFA_ADVANCE", K::kPresence, "false", true},
      {"QUORVEL_DISABLE_ROOT_ADMISSION_MEMO", K::kPresence, "false", false},
      {"QUORVEL_PROFILE_PARSER_INTERN_THRESHOLD", K::kCount, "32", false},
      {"QUORVEL_PREPARED_VOCAB_VIEW_CAPACITY", K::kCount, "64", false},
      {"QUORVEL_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS", K::kCount, "4096", false},
      {"QUORVEL_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE", K::kCount, "500", false},
      {"QUORVEL_PROFILE_DYNAMIC_MASK_GENERATION", K::kOptionalCount, "none", false},
      {"QUORVEL_PROFILE_CLOSED_SUPPORT", K::kCountList, "empty", false},
      {"QUORVEL_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET", K::kScalarBudget, "(on, 4)", false},
      {"QUORVEL_MASK_QUEUE_MODE", K::kMaskQueueMode, "depth-merge", true},
      {"QUORVEL_DYNAMIC_TEMPLATE_DFA", K::kTemplateDfa, "off", false},
      {"QUORVEL_DEBUG_MASK_QUEUE_FILE", K::kText, "none", false},
      {"QUORVEL_PROFILE_MASK_FAST_CONVERSION_FILE", K::kText, "none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const sw::SwitchInfo* info = sw::find_switch(c.name);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->kind, c.kind);
    EXPECT_EQ(info->default_text, c.default_text);
    EXPECT_EQ(info->is_forced, c.is_forced);
  }
}

TEST(SwitchTableTest, ForcedRowsAreTheRuntimeSettings) {
  // The runtime settings that the mask and commit paths must see settled.
  const std::set<std::string_view> expected = {
      "QUORVEL_MASK_QUEUE_MODE",
      "QUORVEL_ENABLE_INDEXED_DAG_MASK",
      "QUORVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE",
      "QUORVEL_VALIDATE_TEMPLATE_DFA_ADVANCE",
      "QUORVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE",
      "QUORVEL_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE",
      "QUORVEL_DEBUG_MASK_QUEUE",
      "QUORVEL_PROFILE_MASK_DELTA",
      "QUORVEL_PROFILE_MASK_INNER",
      "QUORVEL_PROFILE_MASK_QUEUE_MERGE",
      "QUORVEL_PROFILE_MASK_FAST_CONVERSION",
      "QUORVEL_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK",
  };
  std::set<std::string_view> forced;
  for (const sw::SwitchInfo& info : sw::switch_table()) {
    if (info.is_forced) forced.insert(info.name);
  }
  EXPECT_EQ(forced, expected);
}

TEST(SwitchTableTest, KindNamesAreDistinct) {
  std::set<std::string_view> names;
  for (int k = 0; k <= static_cast<int>(sw::SwitchKind::kOwnRule); ++k) {
    const std::string_view name =
        sw::switch_kind_name(static_cast<sw::SwitchKind>(k));
    EXPECT_NE(name, "unknown");
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

// ---------------------------------------------------------------------------
// Count rules.

TEST(SwitchTableTest, CountRules) {
  struct Case {
    std::string_view name;
    sw::CountRule rule;
    std::optional<std::uint64_t> parsed;
    std::uint64_t default_value;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"missing_gives_default", sw::count_any(), nullopt, 32, 32},
      {"any_keeps_zero", sw::count_any(), 0, 4, 0},
      {"clamp_zero_up", sw::count_clamped(1, 256), 0, 64, 1},
      {"clamp_large_down", sw::count_clamped(1, 256), 1000, 64, 256},
      {"clamp_inside", sw::count_clamped(1, 256), 17, 64, 17},
      {"range_upper_bound_kept", sw::count_in_range_or_default(1, 64), 64, 32, 64},
      {"range_above_gives_default", sw::count_in_range_or_default(1, 64), 65, 32, 32},
      {"range_zero_gives_default", sw::count_in_range_or_default(1, 64), 0, 32, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule.apply(c.parsed, c.default_value), c.expected);
  }
}

TEST(SwitchTableTest, EveryCountDefaultPassesItsOwnRule) {
  // A default outside its own range would make an unset switch behave unlike
  // any value that can be set.
#define QUORVEL_CHECK_COUNT_DEFAULT(accessor, constant, name, default_value, \
                                    rule, ...)                               \
  EXPECT_EQ(sw::rule.apply(default_value, default_value), default_value)      \
      << name;
  QUORVEL_COUNT_SWITCHES(QUORVEL_CHECK_COUNT_DEFAULT)
#undef QUORVEL_CHECK_COUNT_DEFAULT
}

// ---------------------------------------------------------------------------
// Uncached readers of the rows.

TEST(SwitchTableTest, BooleanRowsReadNow) {
  struct Case {
    std::string_view name;
    const char* variable;
    std::optional<std::string> value;
    bool (*read)();
    bool expected;
  };
  namespace rn = sw::read_now;
  const Case cases[] = {
      // Presence against lenient: "0" is in effect only for presence.
      {"presence_zero_disables", "QUORVEL_DISABLE_DENSE_HOT_LANE", "0",
       rn::disable_dense_hot_lane, true},
      {"presence_unset", "QUORVEL_DISABLE_DENSE_HOT_LANE", nullopt,
       rn::disable_dense_hot_lane, false},
      {"lenient_zero_keeps_feature", "QUORVEL_DISABLE_LIVE_BRANCH_WITNESS", "0",
       rn::disable_live_branch_witness, false},
      {"lenient_one_disables", "QUORVEL_DISABLE_LIVE_BRANCH_WITNESS", "1",
       rn::disable_live_branch_witness, true},
      {"lenient_default_on", "QUORVEL_CLOSED_ADMISSION_SUPPORT", nullopt,
       rn::closed_admission_support, true},
      {"lenient_off_word", "QUORVEL_CLOSED_ADMISSION_SUPPORT", " Off ",
       rn::closed_admission_support, false},
      // Exact, default on.
      {"exact_yes_turns_off", "QUORVEL_LAZY_MASK_COMMIT_SCRATCH", "yes",
       rn::lazy_mask_commit_scratch, false},
      {"exact_one_stays_on", "QUORVEL_LAZY_MASK_COMMIT_SCRATCH", "1",
       rn::lazy_mask_commit_scratch, true},
      {"exact_unset_stays_on", "QUORVEL_LAZY_MASK_COMMIT_SCRATCH", nullopt,
       rn::lazy_mask_commit_scratch, true},
      {"exact_upper_true_is_off", "QUORVEL_DYNAMIC_USE_CACHED_TOPOLOGY", "TRUE",
       rn::dynamic_use_cached_topology, false},
      {"exact_true", "QUORVEL_DYNAMIC_USE_CACHED_TOPOLOGY", "true",
       rn::dynamic_use_cached_topology, true},
      // Strict, default on.
      {"strict_zero_turns_off", "QUORVEL_PROVIDER_REDUCTION_PREFIX", "0",
       rn::provider_reduction_prefix, false},
      {"strict_enabled_turns_off", "QUORVEL_PROVIDER_REDUCTION_PREFIX",
       "enabled", rn::provider_reduction_prefix, false},
      {"strict_on_upper_stays_on", "QUORVEL_PROVIDER_REDUCTION_PREFIX", "ON",
       rn::provider_reduction_prefix, true},
      {"strict_unset_stays_on", "QUORVEL_PROVIDER_REDUCTION_PREFIX", nullopt,
       rn::provider_reduction_prefix, true},
      // Strict, default off.
      {"strict_yes", "QUORVEL_ENABLE_INDEXED_DAG_MASK", "yes",
       rn::enable_indexed_dag_mask, true},
      {"strict_unset", "QUORVEL_ENABLE_INDEXED_DAG_MASK", nullopt,
       rn::enable_indexed_dag_mask, false},
      // Zero-or-false: the empty value differs between the two rows.
      {"zof_empty_is_false", "QUORVEL_DIRECT_SPARSE_WEIGHT_BUF_CACHE", "",
       rn::direct_sparse_weight_buf_cache, false},
      {"zof_empty_stays_on", "QUORVEL_PM_ORDERED_VOCAB_CACHE", "",
       rn::pm_ordered_vocab_cache, true},
      {"zof_zero", "QUORVEL_PM_ORDERED_VOCAB_CACHE", "0",
       rn::pm_ordered_vocab_cache, false},
      {"zof_false_upper", "QUORVEL_DIRECT_SPARSE_WEIGHT_BUF_CACHE", "FALSE",
       rn::direct_sparse_weight_buf_cache, false},
      {"zof_false_spaced", "QUORVEL_PM_ORDERED_VOCAB_CACHE", " false ",
       rn::pm_ordered_vocab_cache, false},
      {"zof_no_stays_on", "QUORVEL_DIRECT_SPARSE_WEIGHT_BUF_CACHE", "no",
       rn::direct_sparse_weight_buf_cache, true},
      // Presence.
      {"presence_zero_disables_cache", "QUORVEL_DISABLE_DYNAMIC_MASK_CACHE", "0",
       rn::disable_dynamic_mask_cache, true},
      {"presence_empty", "QUORVEL_VALIDATE_TEMPLATE_DFA_ADVANCE", "",
       rn::validate_template_dfa_advance, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.variable, c.value);
    EXPECT_EQ(c.read(), c.expected);
  }
}

TEST(SwitchTableTest, CountRowsReadNow) {
  struct Case {
    std::string_view name;
    const char* variable;
    std::optional<std::string> value;
    std::uint64_t (*read)();
    std::uint64_t expected;
  };
  namespace rn = sw::read_now;
  const Case cases[] = {
      {"budget_upper_bound", "QUORVEL_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB",
       "64", rn::experiment_dynamic_mask_cache_budget_mib, 64},
      {"budget_above_range", "QUORVEL_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB",
       "65", rn::experiment_dynamic_mask_cache_budget_mib, 32},
      {"budget_zero", "QUORVEL_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB", "0",
       rn::experiment_dynamic_mask_cache_budget_mib, 32},
      {"budget_unset", "QUORVEL_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB",
       nullopt, rn::experiment_dynamic_mask_cache_budget_mib, 32},
      {"view_capacity_clamped", "QUORVEL_PREPARED_VOCAB_VIEW_CAPACITY", "1000",
       rn::prepared_vocab_view_capacity, 256},
      {"view_capacity_zero", "QUORVEL_PREPARED_VOCAB_VIEW_CAPACITY", "0",
       rn::prepared_vocab_view_capacity, 1},
      {"view_capacity_plus", "QUORVEL_PREPARED_VOCAB_VIEW_CAPACITY", "+17",
       rn::prepared_vocab_view_capacity, 17},
      {"view_capacity_spaced_is_default", "QUORVEL_PREPARED_VOCAB_VIEW_CAPACITY",
       " 17", rn::prepared_vocab_view_capacity, 64},
      {"prefix_bytes_zero", "QUORVEL_PREPARED_VOCAB_PREFLIGHT_PREFIX_BYTES", "0",
       rn::prepared_vocab_preflight_prefix_bytes, 1},
      {"prefix_bytes_large", "QUORVEL_PREPARED_VOCAB_PREFLIGHT_PREFIX_BYTES",
       "5", rn::prepared_vocab_preflight_prefix_bytes, 2},
      {"permille_trimmed",
       "QUORVEL_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE", " 700 ",
       rn::experiment_direct_residual_word_route_permille, 700},
      {"permille_word",
       "QUORVEL_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE", "x",
       rn::experiment_direct_residual_word_route_permille, 500},
      {"capacity_zero_kept", "QUORVEL_PM_ORDERED_VOCAB_CACHE_CAPACITY", "0",
       rn::pm_ordered_vocab_cache_capacity, 0},
      {"threshold_overflow", "QUORVEL_PROFILE_PARSER_INTERN_THRESHOLD",
       "18446744073709551616", rn::profile_parser_intern_threshold, 32},
      {"threshold_largest", "QUORVEL_PROFILE_PARSER_INTERN_THRESHOLD",
       "18446744073709551615", rn::profile_parser_intern_threshold,
       18446744073709551615ull},
      {"min_root_ops_unset", "QUORVEL_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS",
       nullopt, rn::experiment_dense_hot_min_root_ops, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.variable, c.value);
    EXPECT_EQ(c.read(), c.expected);
  }
}

TEST(SwitchTableTest, OtherRowsReadNow) {
  namespace rn = sw::read_now;
  {
    ScopedEnv env("QUORVEL_ASSERT_DENSE_HOT_ROOT_RANGE_GENERATION", "+5");
    EXPECT_EQ(rn::assert_dense_hot_root_range_generation(), 5u);
  }
  {
    ScopedEnv env("QUORVEL_PROFILE_DENSE_HOT_SELECTION_GENERATION", "-1");
    EXPECT_EQ(rn::profile_dense_hot_selection_generation(), nullopt);
  }
  {
    ScopedEnv env("QUORVEL_PROFILE_CLOSED_SUPPORT", "3, 4");
    EXPECT_EQ(rn::profile_closed_support(), std::vector<std::uint64_t>{3});
  }
  {
    ScopedEnv env("QUORVEL_DEBUG_MASK_QUEUE_FILE", " /tmp/trace.log");
    EXPECT_EQ(rn::debug_mask_queue_file(), " /tmp/trace.log");
  }
  {
    ScopedEnv env("QUORVEL_PROFILE_MASK_INNER_FILE", nullopt);
    EXPECT_EQ(rn::profile_mask_inner_file(), nullopt);
  }
  {
    ScopedEnv env("QUORVEL_MASK_QUEUE_MODE", " Depth-Batch4 ");
    EXPECT_EQ(rn::mask_queue_mode(), MaskQueueMode::kDepthBatch4);
  }
  {
    ScopedEnv first("QUORVEL_PREPARED_VOCAB_DEAD_HEAD_PREFLIGHT", "0");
    ScopedEnv second("QUORVEL_PREPARED_VOCAB_DEFER_ONLY", "1");
    EXPECT_EQ(rn::prepared_vocab_policy(),
              PreparedMaskVocabularyPolicy::kLazyOnly);
  }
  {
    ScopedEnv disable("QUORVEL_DISABLE_LANGUAGE_SMALL_QUEUE", nullopt);
    ScopedEnv enable("QUORVEL_ENABLE_LANGUAGE_SMALL_QUEUE", "0");
    EXPECT_FALSE(rn::language_small_queue_enabled());
  }
  {
    ScopedEnv env("QUORVEL_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET",
                  "4294967296");
    EXPECT_EQ(rn::scalar_conditioned_budget(),
              (ScalarConditionedBudget{true, 32}));
  }
}

TEST(SwitchTableTest, DynamicMaskProfileConfigReadsBothIndependently) {
  struct Case {
    std::string_view name;
    std::optional<std::string> enabled;
    std::optional<std::string> generation;
    sw::DynamicMaskProfileConfig expected;
  };
  const Case cases[] = {
      {"both_unset", nullopt, nullopt, {nullopt, false}},
      {"generation_without_profiling", nullopt, "12", {12, false}},
      {"empty_value_enables", "", nullopt, {nullopt, true}},
      {"zero_enables_bad_generation_dropped", "0", "x", {nullopt, true}},
      {"both", "1", "+3", {3, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv enabled("QUORVEL_PROFILE_DYNAMIC_MASK", c.enabled);
    ScopedEnv generation("QUORVEL_PROFILE_DYNAMIC_MASK_GENERATION",
                         c.generation);
    EXPECT_EQ(sw::read_now::dynamic_mask_profile_config(), c.expected);
  }
}

TEST(SwitchTableTest, CommitEquivalenceAssertBits) {
  struct Case {
    std::string_view name;
    std::optional<std::string> token_mask;
    std::optional<std::string> fast_path;
    std::uint8_t bits;
  };
  const Case cases[] = {
      {"both_unset", nullopt, nullopt, 0},
      {"token_mask_only", " ON ", nullopt, 1},
      {"fast_path_only", nullopt, "true", 2},
      {"both", "1", "yes", 3},
      {"lenient_words_are_not_strict", "enabled", "2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv token("QUORVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE", c.token_mask);
    ScopedEnv fast("QUORVEL_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE", c.fast_path);
    EXPECT_EQ(sw::read_now::commit_equivalence_asserts(), c.bits);
  }
}

TEST(SwitchTableTest, BuildTraceStartFollowsStrictSwitch) {
  {
    ScopedEnv env("QUORVEL_TRACE_BUILD_REMAINDER", "Yes");
    const Instant before = Instant::now();
    const std::optional<Instant> start = sw::read_now::build_trace_start();
    ASSERT_TRUE(start.has_value());
    EXPECT_GE(*start, before);
  }
  for (const char* value : {"nope", "", "0"}) {
    SCOPED_TRACE(value);
    ScopedEnv env("QUORVEL_TRACE_BUILD_REMAINDER", std::string(value));
    EXPECT_EQ(sw::read_now::build_trace_start(), nullopt);
  }
  ScopedEnv env("QUORVEL_TRACE_BUILD_REMAINDER", nullopt);
  EXPECT_EQ(sw::read_now::build_trace_start(), nullopt);
}

// ---------------------------------------------------------------------------
// Build trace.

TEST(SwitchTableTest, BuildTraceOffRecordsNothing) {
  sw::BuildTrace trace(nullopt);
  EXPECT_FALSE(trace.is_enabled());
  trace.record("parse");
  trace.record_at("link", Instant::from_parts(5, 0));
  EXPECT_TRUE(trace.entries().empty());
}

TEST(SwitchTableTest, BuildTraceRecordsMillisecondsSinceStart) {
  sw::BuildTrace trace(Instant::from_parts(10, 900'000'000));
  ASSERT_TRUE(trace.is_enabled());
  trace.record_at("parse", Instant::from_parts(11, 150'000'000));
  trace.record_at("link", Instant::from_parts(13, 900'000'000));
  const std::vector<sw::BuildTrace::Entry> expected = {{"parse", 250.0},
                                                       {"link", 3000.0}};
  EXPECT_EQ(trace.entries(), expected);
}

TEST(SwitchTableTest, BuildTraceKeepsEveryConcurrentRecord) {
  sw::BuildTrace trace(Instant::now());
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&trace, t] {
      for (int i = 0; i < kRecords; ++i) trace.record("t" + std::to_string(t));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto entries = trace.entries();
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const auto& entry : entries) EXPECT_GE(entry.elapsed_ms, 0.0);
}

// ---------------------------------------------------------------------------
// Caching.

TEST(SwitchTableTest, CachedAccessorIgnoresLaterChanges) {
  // Whatever value the cell already holds, a change of the variable after
  // the first read must not show through the accessor.
  const std::uint64_t first = sw::profile_parser_intern_threshold();
  ScopedEnv env("QUORVEL_PROFILE_PARSER_INTERN_THRESHOLD",
                std::to_string(first + 1));
  EXPECT_EQ(sw::read_now::profile_parser_intern_threshold(), first + 1);
  EXPECT_EQ(sw::profile_parser_intern_threshold(), first);
}

TEST(SwitchTableTest, FreshProcessKeepsFirstValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
    ChildChecks checks;
    ::setenv("QUORVEL_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS", "77", 1);
    ::setenv("QUORVEL_DEBUG_MASK_QUEUE_FILE", "/tmp/first.log", 1);
    ::setenv("QUORVEL_PROFILE_DYNAMIC_MASK_GENERATION", "12", 1);
    ::unsetenv("QUORVEL_PROFILE_DYNAMIC_MASK");
    checks.expect_eq("count first", sw::experiment_dense_hot_min_root_ops(),
                     std::uint64_t{77});
    checks.expect_eq("text first", sw::debug_mask_queue_file(),
                     std::optional<std::string>("/tmp/first.log"));
    checks.expect_eq("group first", sw::dynamic_mask_profile_config(),
                     sw::DynamicMaskProfileConfig{12, false});
    ::setenv("QUORVEL_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS", "78", 1);
    ::unsetenv("QUORVEL_DEBUG_MASK_QUEUE_FILE");
    ::setenv("QUORVEL_PROFILE_DYNAMIC_MASK", "1", 1);
    checks.expect_eq("count kept", sw::experiment_dense_hot_min_root_ops(),
                     std::uint64_t{77});
    checks.expect_eq("text kept", sw::debug_mask_queue_file(),
                     std::optional<std::string>("/tmp/first.log"));
    checks.expect_eq("group kept", sw::dynamic_mask_profile_config(),
                     sw::DynamicMaskProfileConfig{12, false});
    // The uncached switch does follow the environment.
    ::setenv("QUORVEL_DYNAMIC_TEMPLATE_DFA", "1", 1);
    checks.expect_eq("template dfa on", sw::dynamic_template_dfa_off(), false);
    ::setenv("QUORVEL_DYNAMIC_TEMPLATE_DFA", "0", 1);
    checks.expect_eq("template dfa off", sw::dynamic_template_dfa_off(), true);
    checks.exit();
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(SwitchTableTest, FreshProcessConcurrentFirstUseSeesOneValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
    ChildChecks checks;
    ::setenv("QUORVEL_PREPARED_VOCAB_VIEW_CAPACITY", "100", 1);
    std::atomic<bool> go{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        if (sw::prepared_vocab_view_capacity() != 100) ++mismatches;
      });
    }
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    checks.expect_eq("all threads saw the value", mismatches.load(), 0);
    checks.exit();
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(SwitchTableTest, FreshProcessForceSettlesForcedSwitchesOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
    ChildChecks checks;
    // Every forced switch away from its default, and one that is not
    // forced.
    const char* strict_forced[] = {
        "QUORVEL_ENABLE_INDEXED_DAG_MASK",
        "QUORVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE",
        "QUORVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE",
        "QUORVEL_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE",
        "QUORVEL_DEBUG_MASK_QUEUE",
        "QUORVEL_PROFILE_MASK_DELTA",
        "QUORVEL_PROFILE_MASK_INNER",
        "QUORVEL_PROFILE_MASK_QUEUE_MERGE",
        "QUORVEL_PROFILE_MASK_FAST_CONVERSION",
        "QUORVEL_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK",
    };
    for (const char* name : strict_forced) ::setenv(name, "1", 1);
    ::setenv("QUORVEL_VALIDATE_TEMPLATE_DFA_ADVANCE", "", 1);
    ::setenv("QUORVEL_MASK_QUEUE_MODE", "target", 1);
    ::setenv("QUORVEL_DISABLE_ROW_LIVENESS", "1", 1);

    sw::force_runtime_switches();

    for (const char* name : strict_forced) ::unsetenv(name);
    ::unsetenv("QUORVEL_VALIDATE_TEMPLATE_DFA_ADVANCE");
    ::unsetenv("QUORVEL_MASK_QUEUE_MODE");
    ::unsetenv("QUORVEL_DISABLE_ROW_LIVENESS");

    checks.expect_eq("indexed dag", sw::enable_indexed_dag_mask(), true);
    checks.expect_eq("dynamic mask assert",
                     sw::assert_dynamic_mask_equivalence(), true);
    checks.expect_eq("commit bits", sw::commit_equivalence_asserts(),
                     std::uint8_t{3});
    checks.expect_eq("debug queue", sw::debug_mask_queue(), true);
    checks.expect_eq("delta", sw::profile_mask_delta(), true);
    checks.expect_eq("inner", sw::profile_mask_inner(), true);
    checks.expect_eq("merge", sw::profile_mask_queue_merge(), true);
    checks.expect_eq("conversion", sw::profile_mask_fast_conversion(), true);
    checks.expect_eq("fallback",
                     sw::disable_mask_single_path_to_stacks_fallback(), true);
    checks.expect_eq("template dfa advance",
                     sw::validate_template_dfa_advance(), true);
    checks.expect_eq("mode", sw::mask_queue_mode(), MaskQueueMode::kTarget);
    checks.expect_eq("not forced", sw::disable_row_liveness(), false);
    checks.exit();
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::base
