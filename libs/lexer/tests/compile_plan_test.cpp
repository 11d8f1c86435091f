// The compile plan and the terminal compile entry, checked against the plain
// set meaning of expressions on enumerated and random strings, plus the plan
// shapes, the nested group-operation caches and their fatal texts.
#include "quorvel/lexer/compile_plan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/nested_group_ops.hpp"
#include "quorvel/lexer/plan_rewrites.hpp"
#include "quorvel/lexer/terminal_compile.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using test_support::fatal_text;
using test_support::choice;
using test_support::cls;
using test_support::lit;
using test_support::ref_matches;
using test_support::rep;
using test_support::seq;
using testing::all_strings;
using testing::dfa_groups;

// ---- Expression helpers ------------------------------------------------------

Expr star(Expr e) { return Expr::repeat(std::move(e), 0, std::nullopt); }
Expr excl(Expr a, Expr b) { return Expr::exclude(std::move(a), std::move(b)); }
Expr inter(Expr a, Expr b) { return Expr::intersect(std::move(a), std::move(b)); }

// Checks group i of `dfa` against terminal i on every sample string.
void expect_terminal_languages(const LexerDfa& dfa, const std::vector<Expr>& terminals,
                               const std::vector<std::vector<uint8_t>>& samples) {
  ASSERT_EQ(dfa.num_groups(), terminals.size());
  for (const auto& s : samples) {
    const std::set<uint32_t> got = dfa_groups(dfa, s);
    for (uint32_t g = 0; g < terminals.size(); ++g) {
      ASSERT_EQ(got.contains(g), ref_matches(terminals[g], s))
          << "terminal " << g << " = " << terminals[g].debug_string() << " on \""
          << std::string(s.begin(), s.end()) << "\"";
    }
  }
}

using test_support::ScopedEnv;

// ---- compile_terminal_dfa against the set meaning -------------------------

struct LanguageCase {
  const char* name;
  std::vector<Expr> terminals;
};

std::vector<LanguageCase> language_cases() {
  std::vector<LanguageCase> cases;
  cases.push_back({"one plain terminal", {choice({lit("ab"), star(cls("c"))})}});
  cases.push_back({"several plain terminals", {lit("a"), star(cls("ab")), seq({lit("a"), lit("b")})}});
  cases.push_back({"top-level exclusion", {excl(star(cls("ab")), lit("ab"))}});
  cases.push_back({"top-level intersection",
                   {inter(star(cls("ab")), seq({star(cls("abc")), lit("b")}))}});
  cases.push_back({"exclusion chain", {excl(excl(star(cls("abc")), lit("a")), star(lit("b")))}});
  cases.push_back(
      {"exclusion under intersection",
       {inter(excl(star(cls("ab")), lit("aa")), rep(cls("abc"), 1, 3))}});
  cases.push_back({"nested exclusion in a sequence",
                   {seq({lit("a"), excl(star(cls("bc")), lit("bb")), lit("c")})}});
  cases.push_back({"nested intersection in a choice and a repeat",
                   {choice({lit("c"), rep(inter(star(cls("ab")), rep(cls("abc"), 1, 2)), 1, 3)})}});
  cases.push_back({"exclusion of a sequence (dense exclusion path)",
                   {seq({lit("c"), excl(star(cls("ab")), seq({lit("a"), star(cls("b"))}))})}});
  cases.push_back({"exclusion of an exclusion",
                   {seq({excl(star(cls("ab")), excl(star(lit("a")), lit("aa"))), lit("c")})}});
  cases.push_back({"shared nested operation",
                   {seq({Expr::share(excl(star(cls("ab")), lit("b"))), lit("c"),
                         Expr::share(excl(star(cls("ab")), lit("b")))})}});
  cases.push_back({"branch with a nested operation",
                   {excl(star(cls("abc")), seq({lit("a"), inter(star(cls("bc")), lit("bc"))}))}});
  cases.push_back({"mixed terminal list",
                   {excl(star(cls("ab")), lit("a")), lit("a"),
                    inter(star(cls("abc")), seq({star(cls("c")), lit("ab")})), star(lit("c"))}});
  cases.push_back({"equal terminals", {excl(star(cls("ab")), lit("b")), excl(star(cls("ab")), lit("b"))}});
  return cases;
}

TEST(CompilePlanTest, TerminalDfaMatchesSetMeaning) {
  const auto samples = all_strings("abc", 6);
  for (const LanguageCase& c : language_cases()) {
    SCOPED_TRACE(c.name);
    base::Result<LexerDfa> dfa = compile_terminal_dfa(c.terminals);
    ASSERT_TRUE(dfa.has_value()) << dfa.error().display();
    expect_terminal_languages(*dfa, c.terminals, samples);
  }
}

TEST(CompilePlanTest, SerialAndLabelledEntriesGiveTheSameAutomaton) {
  const std::vector<std::string> labels = {"t0", "t1", "t2", "t3"};
  for (const LanguageCase& c : language_cases()) {
    SCOPED_TRACE(c.name);
    LexerDfa plain = *compile_terminal_dfa(c.terminals);
    LexerDfa serial = *compile_terminal_dfa_serial(c.terminals);
    EXPECT_EQ(plain, serial);
    LexerDfa labelled = *compile_terminal_dfa_labelled(
        c.terminals, std::span<const std::string>(labels).first(c.terminals.size()));
    EXPECT_EQ(plain, labelled);
  }
}

// Random terminals with group operations nested anywhere.
Expr random_terminal(std::mt19937_64& rng, int depth) {
  if (depth <= 0) return test_support::random_expr(rng, 0);
  switch (rng() % 7) {
    case 0:
      return excl(random_terminal(rng, depth - 1), random_terminal(rng, depth - 1));
    case 1:
      return inter(random_terminal(rng, depth - 1), random_terminal(rng, depth - 1));
    case 2:
      return seq({random_terminal(rng, depth - 1), random_terminal(rng, depth - 1)});
    case 3:
      return choice({random_terminal(rng, depth - 1), random_terminal(rng, depth - 1)});
    case 4:
      return rep(random_terminal(rng, depth - 1), rng() % 2, 1 + rng() % 3);
    case 5:
      return Expr::share(random_terminal(rng, depth - 1));
    default:
      return test_support::random_expr(rng, 1);
  }
}

TEST(CompilePlanTest, RandomNestedGroupOperationsMatchSetMeaning) {
  std::mt19937_64 rng(20261217);
  const auto samples = all_strings("abc", 5);
  for (int round = 0; round < 60; ++round) {
    std::vector<Expr> terminals;
    for (size_t n = 1 + rng() % 3; n > 0; --n) terminals.push_back(random_terminal(rng, 3));
    base::Result<LexerDfa> dfa = compile_terminal_dfa(terminals);
    ASSERT_TRUE(dfa.has_value()) << dfa.error().display();
    expect_terminal_languages(*dfa, terminals, samples);
  }
}

// ---- Run rules -------------------------------------------------------------

TEST(CompilePlanTest, EmptyPlanGivesOneStateWithoutGroups) {
  base::Result<LexerDfa> dfa = compile_terminal_dfa({});
  ASSERT_TRUE(dfa.has_value());
  EXPECT_EQ(dfa->num_states(), 1u);
  EXPECT_EQ(dfa->num_groups(), 0u);
}

TEST(CompilePlanTest, GroupByteSetsAreTheTerminalAlphabets) {
  const std::vector<Expr> terminals = {excl(star(cls("ab")), lit("a")), lit("cc")};
  LexerDfa dfa = *compile_terminal_dfa(terminals);
  ASSERT_EQ(dfa.num_groups(), 2u);
  EXPECT_EQ(dfa.group_id_to_u8set()[0], U8Set::from_bytes("ab"));
  EXPECT_EQ(dfa.group_id_to_u8set()[1], U8Set::from_bytes("c"));
}

TEST(CompilePlanTest, CopyProjectionEqualsInPlaceProjection) {
  for (const LanguageCase& c : language_cases()) {
    SCOPED_TRACE(c.name);
    LexerDfa in_place = *compile_terminal_dfa(c.terminals);
    ScopedEnv env("QUORVEL_DISABLE_IN_PLACE_GROUP_PROJECTION", "");
    LexerDfa copied = *compile_terminal_dfa(c.terminals);
    EXPECT_EQ(in_place, copied);
  }
}

TEST(CompilePlanTest, ProductPlansAreMinimizedOnlyWhenForced) {
  const std::vector<Expr> terminals = {lit("ab"), star(cls("ab"))};
  TokenizerCompilePlan plan = *build_tokenizer_compile_plan(terminals, std::nullopt);
  CompiledPlan plain = *run_tokenizer_compile_plan(std::move(plan));
  EXPECT_TRUE(plain.product_plan);
  EXPECT_FALSE(plain.minimized);

  ScopedEnv env("QUORVEL_FORCE_TOKENIZER_MINIMIZE", "0");  // presence counts
  TokenizerCompilePlan again = *build_tokenizer_compile_plan(terminals, std::nullopt);
  CompiledPlan forced = *run_tokenizer_compile_plan(std::move(again));
  EXPECT_TRUE(forced.minimized);
  EXPECT_LE(forced.dfa.num_states(), plain.dfa.num_states());
  expect_terminal_languages(forced.dfa, terminals, all_strings("abc", 5));

  TokenizerCompilePlan single = *build_tokenizer_compile_plan({&terminals[0], 1}, std::nullopt);
  EXPECT_TRUE(run_tokenizer_compile_plan(std::move(single))->minimized);
}

TEST(CompilePlanTest, ProfileLines) {
  const std::vector<Expr> terminals = {seq({lit("a"), excl(star(cls("ab")), lit("b"))}),
                                       star(cls("ab"))};
  {
    ScopedEnv env("QUORVEL_PROFILE_TOKENIZER_TIMING", "");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(compile_terminal_dfa(terminals).has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quorvel/profile][tokenizer] nested_group_ops cache_entries=1 "
                       "cache_hits=0 cache_misses=1 compiled_ms="),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[quorvel/profile][tokenizer] compile_plan groups=2 visible_groups=2 "
                       "product_dfa=true group_set_ms="),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("combined groups="), std::string::npos) << err;
  }
  {
    ScopedEnv env("QUORVEL_PROFILE_TOKENIZER_DETAIL", "");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(compile_terminal_dfa(terminals).has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quorvel/profile][tokenizer] combined groups=2 visible_groups=2 "
                       "product_dfa=true pre_minimize_states="),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("minimized_states=not_run"), std::string::npos) << err;
  }
  {
    // Nothing compiled while planning: no nested-group line.
    ScopedEnv env("QUORVEL_PROFILE_TOKENIZER_TIMING", "");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(compile_terminal_dfa({&terminals[1], 1}).has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("nested_group_ops"), std::string::npos) << err;
    EXPECT_EQ(err.find("compile_plan groups="), std::string::npos) << err;
  }
}

// ---- Plan shapes -------------------------------------------------------------

struct ShapeCase {
  const char* name;
  std::vector<Expr> terminals;
  std::vector<Expr> groups;  // expected group expressions (Dfa-free cases only)
  LexerDfa::GroupRelation exclusions;
  LexerDfa::GroupRelation intersections;
};

TEST(CompilePlanTest, PlanShapes) {
  const Expr A = star(cls("ab"));
  const Expr B = lit("a");
  const Expr C = lit("b");
  const Expr D = rep(cls("abc"), 1, 2);
  const std::vector<ShapeCase> cases = {
      {"plain", {A}, {A}, {}, {}},
      {"exclusion chain", {excl(excl(A, B), C)}, {A, B, C}, {{0, {1, 2}}}, {}},
      {"intersection over exclusion", {inter(excl(A, B), C)}, {A, B, C}, {{0, {1}}}, {{0, {2}}}},
      {"exclusion over intersection", {excl(inter(A, B), C)}, {A, C, B}, {{0, {1}}}, {{0, {2}}}},
      {"shared chain is split", {Expr::share(excl(A, B))}, {A, B}, {{0, {1}}}, {}},
      {"shared plain stays whole", {Expr::share(A)}, {Expr::share(A)}, {}, {}},
      {"branches numbered terminal by terminal",
       {excl(A, B), inter(excl(D, C), A), D},
       {A, D, D, B, C, A},
       {{0, {3}}, {1, {4}}},
       {{1, {5}}}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TokenizerCompilePlan plan = *build_tokenizer_compile_plan(c.terminals, std::nullopt);
    EXPECT_EQ(plan.visible_groups, c.terminals.size());
    ASSERT_EQ(plan.groups.size(), c.groups.size());
    for (size_t i = 0; i < c.groups.size(); ++i) EXPECT_EQ(plan.groups[i], c.groups[i]) << i;
    EXPECT_EQ(plan.exclusions, c.exclusions);
    EXPECT_EQ(plan.intersections, c.intersections);
    EXPECT_FALSE(plan.product_flag);
    EXPECT_FALSE(plan.profile_labels.has_value());
  }
}

TEST(CompilePlanTest, PlanLabels) {
  const Expr A = star(cls("ab"));
  const std::vector<Expr> terminals = {excl(excl(A, lit("a")), Expr::share(lit("b"))),
                                       inter(Expr::share(A), lit("ab"))};
  const std::vector<std::string> labels = {"t", "u"};
  TokenizerCompilePlan plan = *build_tokenizer_compile_plan(terminals, labels);
  ASSERT_TRUE(plan.profile_labels.has_value());
  const std::vector<ComponentProfileLabel> want = {
      {"t", "visible", true},  // the input expression holds a Shared node
      {"u", "visible", true},
      {"t::exclude#0", "internal_exclusion", false},
      {"t::exclude#1", "internal_exclusion", true},
      {"u::intersect#0", "internal_intersection", false},
  };
  EXPECT_EQ(*plan.profile_labels, want);
}

TEST(CompilePlanTest, LabelCountMismatchIsFatal) {
  const std::vector<Expr> terminals = {lit("a"), lit("b")};
  const std::vector<std::string> labels = {"x", "y", "z"};
  const std::string text =
      fatal_text([&] { (void)build_tokenizer_compile_plan(terminals, labels); });
  EXPECT_NE(text.find("visible profile labels must match expression count"), std::string::npos)
      << text;
  EXPECT_NE(text.find("left: 3"), std::string::npos) << text;
  EXPECT_NE(text.find("right: 2"), std::string::npos) << text;
}

TEST(CompilePlanTest, NestedOperationsBecomeDfaNodes) {
  const Expr op = excl(star(cls("ab")), lit("b"));
  const std::vector<Expr> terminals = {seq({lit("c"), op, op}), choice({op, lit("c")})};
  NestedGroupOpContext ctx;
  TokenizerCompilePlan plan = *plan_nested_groups(terminals, std::nullopt, ctx);
  ASSERT_EQ(plan.groups.size(), 2u);
  for (const Expr& g : plan.groups) EXPECT_FALSE(has_group_op(g));
  EXPECT_EQ(ctx.misses, 1u);  // compiled once
  EXPECT_EQ(ctx.hits, 2u);    // then met twice more
  EXPECT_EQ(ctx.compiled.size(), 1u);
}

// ---- Nested lowering ---------------------------------------------------------

TEST(NestedGroupOpsTest, ExpressionWithoutGroupOperationsIsUnchanged) {
  const Expr shared = Expr::share(seq({lit("a"), star(cls("bc"))}));
  const Expr e = choice({seq({shared, lit("x")}), rep(shared, 1, 3), Expr::epsilon()});
  NestedGroupOpContext ctx;
  Expr lowered = *lower_nested_group_ops(e.clone(), ctx);
  EXPECT_EQ(lowered, e);  // Shared nodes compare by identity first: still shared
  EXPECT_EQ(ctx.hits + ctx.misses, 0u);
}

TEST(NestedGroupOpsTest, SharedNodeIsReplacedWhenItsTargetLowers) {
  const Expr e = seq({lit("a"), Expr::share(seq({lit("b"), excl(star(cls("bc")), lit("c"))}))});
  NestedGroupOpContext ctx;
  Expr lowered = *lower_nested_group_ops(e.clone(), ctx);
  EXPECT_FALSE(has_group_op(lowered));
  EXPECT_FALSE(expr_contains_shared(lowered));
  for (const auto& s : all_strings("abc", 5)) {
    EXPECT_EQ(test_support::ref_matches(lowered, s), ref_matches(e, s));
  }
}

TEST(NestedGroupOpsTest, StructuredExclusionTakesTheDenseExclusion) {
  ScopedEnv env("QUORVEL_PROFILE_TOKENIZER_TIMING", "");
  struct Case {
    const char* name;
    Expr op;
    bool dense;
  };
  const std::vector<Case> cases = {
      {"excluded sequence", excl(star(cls("ab")), seq({lit("a"), star(cls("b"))})), true},
      {"excluded repeat", excl(star(cls("ab")), star(lit("a"))), true},
      {"excluded class", excl(star(cls("ab")), cls("a")), false},
      {"excluded literal", excl(star(cls("ab")), lit("ab")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NestedGroupOpContext ctx;
    ::testing::internal::CaptureStderr();
    Expr lowered = *lower_nested_group_ops(seq({lit("c"), c.op}), ctx);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("dense_binary_exclusion") != std::string::npos, c.dense) << err;
    EXPECT_EQ(err.find("compile_plan groups=2 visible_groups=1") != std::string::npos, !c.dense)
        << err;
    EXPECT_EQ(ctx.misses, 1u);
    const Expr whole = seq({lit("c"), c.op});
    for (const auto& s : all_strings("abc", 6)) {
      ASSERT_EQ(test_support::ref_matches(lowered, s), ref_matches(whole, s))
          << std::string(s.begin(), s.end());
    }
  }
}

TEST(NestedGroupOpsTest, EmptySlotWithoutFillIsFatal) {
  const Expr op = excl(star(cls("ab")), lit("b"));
  base::FxHashSet<Expr> marked;
  marked.insert(op.clone());
  auto cache = std::make_shared<const NestedGroupOpCache>(std::move(marked));
  NestedGroupOpContext ctx = NestedGroupOpContext::bound_to(cache);
  EXPECT_EQ(fatal_text([&] { (void)lower_nested_group_ops(seq({lit("a"), op}), ctx); }),
            "shared nested group-op cache must be prewarmed before parallel compilation");

  ctx.allow_slot_fill = true;
  Expr lowered = *lower_nested_group_ops(seq({lit("a"), op}), ctx);
  EXPECT_EQ(ctx.misses, 1u);
  ASSERT_TRUE(cache->slot(op).has_value());
  EXPECT_TRUE((*cache->slot(op))->is_ready());
  // A second context finds the slot filled.
  NestedGroupOpContext other = NestedGroupOpContext::bound_to(cache);
  (void)*lower_nested_group_ops(op.clone(), other);
  EXPECT_EQ(other.hits, 1u);
  EXPECT_EQ(other.misses, 0u);
}

TEST(NestedGroupOpsTest, CollectKnownNestedOps) {
  const Expr inner = excl(star(cls("ab")), lit("a"));
  const Expr outer = inter(seq({inner, lit("b")}), star(cls("ab")));
  base::FxHashSet<Expr> known;
  known.insert(inner.clone());
  known.insert(outer.clone());
  base::FxIndexSet<Expr> found;
  collect_known_nested_ops(outer, known, /*skip_root=*/true, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(*found.begin(), inner);

  base::FxIndexSet<Expr> through_shared;
  collect_known_nested_ops(rep(Expr::share(outer), 0, 2), known, true, through_shared);
  EXPECT_EQ(through_shared.size(), 2u);  // the skipped root is the Repeat, not `outer`

  base::FxIndexSet<Expr> none;
  collect_known_nested_ops(outer, {}, false, none);
  EXPECT_TRUE(none.empty());
}

// ---- Shared nested cache across partitions -----------------------------------

// `count` terminals, each a sequence holding `ops_each` copies of `op`.
std::vector<Expr> terminals_with(const Expr& op, size_t count, size_t ops_each) {
  std::vector<Expr> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<Expr> items = {lit(std::string(1, static_cast<char>('a' + i % 3)))};
    for (size_t k = 0; k < ops_each; ++k) items.push_back(op.clone());
    out.push_back(seq(std::move(items)));
  }
  return out;
}

TEST(SharedNestedGroupOpsTest, ScanRunsOnlyForHeavyOrMostlySingletonCompiles) {
  const Expr op = excl(star(cls("ab")), lit("b"));
  // 16 terminals with 8 operations each (128 in all) in partition 0, one
  // more terminal in partition 1.
  std::vector<Expr> exprs = terminals_with(op, 17, 8);
  PartitionMap heavy;
  for (uint64_t t = 0; t < 16; ++t) heavy[0].push_back(t);
  heavy[1].push_back(16);
  auto cache = plan_shared_nested_group_ops(exprs, heavy);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->marked().size(), 1u);
  EXPECT_TRUE(cache->marked().contains(op));

  // 15 terminals in the larger partition: no scan.
  PartitionMap light;
  for (uint64_t t = 0; t < 15; ++t) light[0].push_back(t);
  light[1].push_back(16);
  {
    ScopedEnv env("QUORVEL_PROFILE_TOKENIZER_TIMING", "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(plan_shared_nested_group_ops(exprs, light), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    ScopedEnv env("QUORVEL_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS", "");
    EXPECT_NE(plan_shared_nested_group_ops(exprs, light), nullptr);
  }

  // 64 partitions: 48 singletons run the scan, 47 do not.
  std::vector<Expr> many = terminals_with(op, 81, 1);
  auto partitions_with_singletons = [](uint64_t singles) {
    PartitionMap map;
    uint64_t next = 0;
    for (uint32_t p = 0; p < 64; ++p) {
      const uint64_t size = p < singles ? 1 : 2;
      for (uint64_t k = 0; k < size; ++k) map[p].push_back(next++);
    }
    return map;
  };
  EXPECT_NE(plan_shared_nested_group_ops(many, partitions_with_singletons(48)), nullptr);
  EXPECT_EQ(plan_shared_nested_group_ops(many, partitions_with_singletons(47)), nullptr);
}

TEST(SharedNestedGroupOpsTest, NothingRegisteredStillPrintsTheScanLine) {
  std::vector<Expr> exprs = terminals_with(lit("x"), 3, 1);  // no group operation
  PartitionMap map = {{0, {0}}, {1, {1}}, {2, {2}}};
  ScopedEnv trace("QUORVEL_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS", "");
  ScopedEnv timing("QUORVEL_PROFILE_TOKENIZER_TIMING", "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(plan_shared_nested_group_ops(exprs, map), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[quorvel/profile][tokenizer] shared_duplicate_nested_ops partitions=3 "
                      "singleton_partitions=3 duplicated=0 scan_ms=",
                      0),
            0u)
      << err;
}

TEST(SharedNestedGroupOpsTest, PrewarmFillsEveryLayerOnce) {
  const Expr inner = excl(star(cls("ab")), lit("b"));
  const Expr outer = inter(seq({inner, star(cls("c"))}), rep(cls("abc"), 0, 4));
  // Both operations twice, `inner` also inside `outer`.
  std::vector<Expr> exprs = {seq({lit("a"), outer}), seq({lit("b"), outer}),
                             seq({lit("c"), inner}), choice({inner, lit("c")})};
  PartitionMap map = {{0, {0, 1}}, {1, {2, 3}}};
  ScopedEnv trace("QUORVEL_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS", "");
  auto cache = plan_shared_nested_group_ops(exprs, map);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->marked().size(), 2u);
  EXPECT_FALSE(nested_group_op_cache_is_prewarmed(*cache));
  {
    ScopedEnv timing("QUORVEL_PROFILE_TOKENIZER_TIMING", "");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(prewarm_nested_group_op_cache(cache).has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quorvel/profile][tokenizer] shared_nested_prewarm entries=2 layers=2 "
                       "elapsed_ms="),
              std::string::npos)
        << err;
  }
  EXPECT_TRUE(nested_group_op_cache_is_prewarmed(*cache));

  // Partition compiles bound to the cache only read slots; the result is
  // the plain compile's.
  NestedGroupOpContext ctx = NestedGroupOpContext::bound_to(cache);
  TokenizerCompilePlan plan = *plan_nested_groups(exprs, std::nullopt, ctx);
  EXPECT_EQ(ctx.misses, 0u);
  EXPECT_EQ(ctx.hits, 4u);
  CompiledPlan warm = *run_tokenizer_compile_plan(std::move(plan));
  expect_terminal_languages(warm.dfa, exprs, all_strings("abc", 5));
}

TEST(SharedNestedGroupOpsTest, PrewarmOfAnUnregisteredRootIsFatal) {
  const Expr op = excl(star(cls("ab")), lit("b"));
  base::FxHashSet<Expr> marked;
  marked.insert(op.clone());
  auto cache = std::make_shared<const NestedGroupOpCache>(std::move(marked));
  EXPECT_EQ(fatal_text([&] { (void)prewarm_shared_nested_root(cache, lit("b")); }),
            "prewarm root must be registered as duplicated");
  ASSERT_TRUE(prewarm_shared_nested_root(cache, op).has_value());
  EXPECT_TRUE(nested_group_op_cache_is_prewarmed(*cache));
}

// ---- Serial and parallel planning agree ---------------------------------------

std::vector<Expr> parallel_workload() {
  // 16 terminals, 8 distinct nested operations each: 128 operations.
  std::vector<Expr> exprs;
  for (int t = 0; t < 16; ++t) {
    std::vector<Expr> items;
    for (int k = 0; k < 8; ++k) {
      const std::string banned(1 + (t + k) % 3, static_cast<char>('a' + k % 2));
      items.push_back(excl(rep(cls("ab"), 0, 3), lit(banned)));
    }
    exprs.push_back(seq(std::move(items)));
  }
  return exprs;
}

TEST(CompilePlanTest, ParallelPlanEqualsSerialPlan) {
  const std::vector<Expr> exprs = parallel_workload();
  uint64_t ops = 0;
  for (const Expr& e : exprs) ops += group_op_count(e);
  ASSERT_EQ(ops, 128u);

  NestedGroupOpContext parallel_ctx;
  TokenizerCompilePlan parallel = *plan_nested_groups(exprs, std::nullopt, parallel_ctx);
  EXPECT_TRUE(parallel_ctx.compiled.empty());  // only counters come back
  EXPECT_EQ(parallel_ctx.hits + parallel_ctx.misses, 128u);

  ScopedEnv env("QUORVEL_DISABLE_PARALLEL_NESTED_GROUP_PLAN", "");
  NestedGroupOpContext serial_ctx;
  TokenizerCompilePlan serial = *plan_nested_groups(exprs, std::nullopt, serial_ctx);
  EXPECT_FALSE(serial_ctx.compiled.empty());
  EXPECT_EQ(serial_ctx.hits + serial_ctx.misses, 128u);

  ASSERT_EQ(parallel.groups.size(), serial.groups.size());
  for (size_t i = 0; i < serial.groups.size(); ++i) EXPECT_EQ(parallel.groups[i], serial.groups[i]);
  CompiledPlan a = *run_tokenizer_compile_plan(std::move(parallel));
  CompiledPlan b = *run_tokenizer_compile_plan(std::move(serial));
  EXPECT_EQ(a.dfa, b.dfa);
}

TEST(CompilePlanTest, FifteenTerminalsPlanSerially) {
  std::vector<Expr> exprs = parallel_workload();
  exprs.pop_back();
  NestedGroupOpContext ctx;
  (void)*plan_nested_groups(exprs, std::nullopt, ctx);
  EXPECT_FALSE(ctx.compiled.empty());  // the serial path records its compiles
}

// ---- Plan rewrites -----------------------------------------------------------

TEST(PlanRewritesTest, ExprsPlanShapeEqual) {
  const Expr A = star(cls("ab"));
  struct Case {
    const char* name;
    Expr a, b;
    PlanShape want;
  };
  const std::vector<Case> cases = {
      {"plain expressions", lit("a"), star(cls("c")), {true, 1}},
      {"same exclusion shape", excl(A, lit("a")), excl(lit("c"), star(lit("b"))), {true, 2}},
      {"exclusion vs intersection", excl(A, lit("a")), inter(A, lit("a")), {false, 2}},
      {"different branch count", excl(excl(A, lit("a")), lit("b")), excl(A, lit("a")), {false, 3}},
      {"hoisted intersection", seq({lit("x"), inter(A, lit("ab")), lit("y")}), inter(A, A),
       {true, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<PlanShape> got = exprs_plan_shape_equal(c.a, c.b);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->equal, c.want.equal);
    if (c.want.equal) {
      EXPECT_EQ(got->group_count, c.want.group_count);
    }
  }
}

TEST(PlanRewritesTest, HoistIntersectFromSeq) {
  const Expr L = star(cls("ab"));
  const Expr R = lit("ab");
  const Expr e = seq({lit("x"), inter(L, R), lit("y")});
  std::optional<Expr> h = hoist_intersect_from_seq(e);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, inter(Expr::seq({lit("x"), L, lit("y")}), Expr::seq({lit("x"), R, lit("y")})));
  for (const auto& s : all_strings("abxy", 5)) EXPECT_EQ(ref_matches(*h, s), ref_matches(e, s));

  EXPECT_FALSE(hoist_intersect_from_seq(seq({inter(L, R), inter(L, R)})).has_value());
  EXPECT_FALSE(hoist_intersect_from_seq(seq({})).has_value());
  EXPECT_FALSE(hoist_intersect_from_seq(inter(L, R)).has_value());
  EXPECT_TRUE(hoist_intersect_from_seq(seq({lit("x"), Expr::share(inter(L, R))})).has_value());
}

TEST(PlanRewritesTest, ByteClassRepeat) {
  struct Case {
    const char* name;
    Expr e;
    std::optional<ByteClassRepeat> want;
  };
  const U8Set digits = U8Set::from_bytes("0123456789");
  const Expr d = Expr::byte_class(digits);
  const std::vector<Case> cases = {
      {"bounded", rep(d, 2, 5), ByteClassRepeat{digits, 2, 5}},
      {"through shared", Expr::share(rep(d, 0, 1)), ByteClassRepeat{digits, 0, 1}},
      {"max past i32", rep(d, 0, 2147483648ull), std::nullopt},
      {"max i32", rep(d, 0, 2147483647ull), ByteClassRepeat{digits, 0, 2147483647ull}},
      {"max below min", rep(d, 3, 2), std::nullopt},
      {"max zero", rep(d, 0, 0), std::nullopt},
      {"unbounded", star(d), std::nullopt},
      {"empty class", rep(cls(""), 0, 3), std::nullopt},
      {"two-byte body", rep(lit("ab"), 0, 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(byte_class_repeat(c.e), c.want);
  }
}

TEST(PlanRewritesTest, CountBoundedRepeatBodies) {
  const Expr x = lit("x");
  RepeatBodyCounts counts;
  count_bounded_repeat_bodies(seq({rep(x, 1, 3), rep(x, 2, 5), star(x), rep(Expr::share(lit("y")), 0, 1)}),
                              counts);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts.at(x), 2u);
  EXPECT_EQ(counts.at(lit("y")), 1u);
}

TEST(PlanRewritesTest, ReplaceCachedSubexprs) {
  const Expr op = excl(star(cls("ab")), lit("b"));
  NestedGroupOpContext ctx;
  (void)*lower_nested_group_ops(op.clone(), ctx);  // records op's automaton
  ASSERT_EQ(ctx.compiled.size(), 1u);
  const Expr e = seq({lit("a"), rep(op, 0, 2)});
  Expr replaced = replace_cached_subexprs(e.clone(), ctx, true);
  EXPECT_FALSE(has_group_op(replaced));
  for (const auto& s : all_strings("ab", 6)) {
    EXPECT_EQ(test_support::ref_matches(replaced, s), ref_matches(e, s));
  }
  // Without the flag the root itself is kept.
  EXPECT_EQ(replace_cached_subexprs(op.clone(), ctx, false).kind(), ExprKind::kExclude);
  const Expr shared = Expr::share(lit("q"));
  EXPECT_EQ(replace_cached_subexprs(shared.clone(), ctx, true), shared);
}

}  // namespace
}  // namespace quorvel::lexer
