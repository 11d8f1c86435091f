// Restoring virtual runtimes onto a loaded tokenizer: a restored tokenizer
// answers like the one that was saved, and every corruption of the saved
// pieces (expressions, root records, static metadata) is refused with its
// exact message, never a crash.
#include "quorvel/lexer/virtual_runtime_restore.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/bounded_code_oracle_wire.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/virtual_runtime_test_support.hpp"
#include "quorvel/lexer/unit_repeat_runtime.hpp"
#include "quorvel/lexer/virtual_runtime_install.hpp"

namespace quorvel::lexer {
namespace {

using test_support::cls;
using test_support::lit;
using test_support::rep;
using test_support::seq;
using testing::accepted_after_prefixes;
using testing::expect_agrees;
using testing::if_tokenizer;
using testing::plan_of;
using testing::random_bytes;
using testing::set_of;
using testing::without_runtimes;

using Roots = std::vector<VirtualTerminalRoot>;
using Exprs = std::shared_ptr<const std::vector<Expr>>;

constexpr uint8_t kUnit = VirtualTerminalRoot::kUnitRepeat;
constexpr uint8_t kProduct = VirtualTerminalRoot::kRepeatIntersection;
constexpr uint8_t kResidual = VirtualTerminalRoot::kResidual;

Exprs share(std::vector<Expr> exprs) {
  return std::make_shared<const std::vector<Expr>>(std::move(exprs));
}

void expect_same_answers(const Tokenizer& restored, const Tokenizer& original,
                         std::string_view alphabet, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 150; ++i) {
    const auto in = random_bytes(rng, alphabet, 14);
    ASSERT_EQ(accepted_after_prefixes(restored, in), accepted_after_prefixes(original, in))
        << std::string(in.begin(), in.end());
  }
}

// ---- Repeat-intersection family ---------------------------------------------

// Terminal 0 "if"; 1 (a[bc]){0,5000}; 2 (ab){0,4100} & [ab]{0,9000}. Roots
// 4 and 5.
struct ProductFixture {
  std::vector<Expr> exprs{lit("if"), rep(seq({lit("a"), test_support::cls("bc")}), 0, 5000),
                          Expr::intersect(rep(lit("ab"), 0, 4100), rep(cls("ab"), 0, 9000))};
  Tokenizer original = if_tokenizer(3);
  Roots roots;

  ProductFixture() {
    const std::vector<std::pair<VirtualRepeatIntersectionPlan, uint32_t>> items{
        {plan_of(exprs[1]), 1}, {plan_of(exprs[2]), 2}};
    EXPECT_TRUE(install_virtual_repeat_intersections(original, items));
    roots = original.virtual_terminal_roots();
  }
  Tokenizer loaded() const { return without_runtimes(original); }
};

TEST(VirtualRuntimeRestoreTest, RepeatIntersectionsRestoreAndAnswerLikeTheOriginal) {
  const ProductFixture f;
  ASSERT_EQ(f.roots, (Roots{{1, 4, kProduct}, {2, 5, kProduct}}));
  Tokenizer tok = f.loaded();
  const MessageResult r = restore_virtual_runtimes_plain(tok, share(f.exprs), f.roots);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(tok.virtual_repeat_intersections.size(), 2u);
  EXPECT_EQ(tok.virtual_unit_repeat, nullptr);
  EXPECT_TRUE(tok.virtual_residuals.empty());
  EXPECT_FALSE(tok.testing_only_any_lazy_cell_filled());
  EXPECT_EQ(tok.virtual_terminal_roots(), f.roots);
  expect_same_answers(tok, f.original, "abcif", 21);
  std::mt19937_64 rng(22);
  for (int i = 0; i < 100; ++i) expect_agrees(tok, f.exprs, random_bytes(rng, "abc", 12));
}

struct Corruption {
  const char* name;
  std::function<void(Tokenizer&, Exprs&, Roots&)> apply;
  std::string message;  // empty: the restore succeeds
};

void run_corruptions(const std::function<Tokenizer()>& fresh, const std::vector<Expr>& exprs,
                     const Roots& roots, const std::vector<Corruption>& cases) {
  for (const Corruption& c : cases) {
    Tokenizer tok = fresh();
    Exprs e = share(exprs);
    Roots r = roots;
    c.apply(tok, e, r);
    const MessageResult got = restore_virtual_runtimes_plain(tok, e, r);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error());
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
    EXPECT_FALSE(tok.has_virtual_runtimes()) << c.name;
  }
}

void set_futures(Tokenizer& tok, uint32_t state, BitSet futures) {
  tok.dfa.set_future_groups(state, std::move(futures));
  tok.clear_lazy_caches();
}

TEST(VirtualRuntimeRestoreTest, RepeatIntersectionCorruptionsAreRefused) {
  const ProductFixture f;
  const auto roots = [](std::initializer_list<VirtualTerminalRoot> list) {
    // Copied now: an initializer list's array ends with the full expression.
    return [saved = Roots(list)](Tokenizer&, Exprs&, Roots& r) { r = saved; };
  };
  const std::vector<Corruption> cases = {
      {"unchanged", [](Tokenizer&, Exprs&, Roots&) {}, ""},
      {"one expression short",
       [&](Tokenizer&, Exprs& e, Roots&) {
         e = share({f.exprs[0], f.exprs[1]});
       },
       "serialized tokenizer has 2 terminal expressions for 3 terminals"},
      {"no expressions", [](Tokenizer&, Exprs& e, Roots&) { e = nullptr; },
       "serialized virtual runtime metadata has no terminal expressions"},
      {"no expressions and no roots",
       [](Tokenizer&, Exprs& e, Roots& r) {
         e = nullptr;
         r.clear();
       },
       ""},
      {"terminal named twice", roots({{1, 4, kProduct}, {1, 5, kProduct}}),
       "serialized virtual runtime metadata contains duplicate terminal owners"},
      {"required terminal without root", roots({{1, 4, kProduct}}),
       "serialized virtual runtime terminal ownership mismatch: missing required {2}, found {1}"},
      {"no roots", roots({}),
       "serialized virtual runtime terminal ownership mismatch: missing required {1, 2}, found {}"},
      {"root for an ordinary terminal",
       roots({{0, 6, kProduct}, {1, 4, kProduct}, {2, 5, kProduct}}),
       "serialized virtual runtime terminal ownership mismatch: terminal 0 is not a required "
       "giant component or a certified bounded-code residual"},
      {"root state used twice", roots({{1, 4, kProduct}, {2, 4, kProduct}}),
       "serialized virtual runtime metadata has invalid terminal/root ownership"},
      {"root with a byte transition", roots({{1, 2, kProduct}, {2, 5, kProduct}}),
       "serialized virtual runtime has invalid physical proxy root 2"},
      {"root past the static states", roots({{1, 4, kProduct}, {2, 99, kProduct}}),
       "serialized virtual runtime has invalid physical proxy root 99"},
      {"root is the hub", roots({{1, 0, kProduct}, {2, 5, kProduct}}),
       "serialized virtual runtime has invalid physical proxy root 0"},
      {"root not reached from the hub",
       [](Tokenizer& tok, Exprs&, Roots&) {
         tok.dfa.set_epsilons(0, {1, 4});
         tok.clear_lazy_caches();
       },
       "serialized virtual runtime has invalid physical proxy root 5"},
      {"root that accepts",
       [](Tokenizer& tok, Exprs&, Roots&) {
         tok.dfa.set_state_groups(5, set_of(3, {2}), set_of(3, {2}));
         tok.clear_lazy_caches();
       },
       "serialized virtual runtime has invalid physical proxy root 5"},
      {"unit root among others", roots({{1, 4, kUnit}, {2, 5, kProduct}}),
       "serialized arithmetic unit runtime cannot coexist with other virtual runtimes"},
      {"residual root among products", roots({{1, 4, kProduct}, {2, 5, kResidual}}),
       "serialized residual runtime cannot coexist with another virtual runtime family"},
      {"unknown kind", roots({{1, 4, kProduct}, {2, 5, 3}}),
       "serialized virtual runtime has unknown mixed runtime kind"},
      {"expression no longer an intersection of repeats",
       [&](Tokenizer&, Exprs& e, Roots&) {
         e = share({f.exprs[0], f.exprs[1], seq({lit("q"), rep(cls("ab"), 0, 9000)})});
       },
       "serialized virtual product descriptor no longer matches terminal expression"},
      {"byte support changed",
       [](Tokenizer& tok, Exprs&, Roots&) { tok.dfa.set_group_u8set(2, U8Set::from_bytes("a")); },
       "serialized virtual product terminal 2 has inconsistent byte support"},
      {"root futures wrong", [](Tokenizer& tok, Exprs&, Roots&) { set_futures(tok, 5, BitSet(3)); },
       "serialized virtual product root 5 has inconsistent future metadata"},
      {"root futures name another terminal",
       [](Tokenizer& tok, Exprs&, Roots&) {
         set_futures(tok, 5, set_of(3, {1, 2}));
       },
       "serialized virtual product root 5 has inconsistent future metadata"},
      {"reset state lost the terminal",
       [](Tokenizer& tok, Exprs&, Roots&) {
         set_futures(tok, 0, set_of(3, {0, 1}));
       },
       "serialized virtual product terminal 2 is missing from reset-state futures"},
  };
  run_corruptions([&] { return f.loaded(); }, f.exprs, f.roots, cases);
}

// ---- Unit family --------------------------------------------------------------

struct UnitFixture {
  std::vector<Expr> exprs{lit("if"), rep(cls("fi"), 2, 5000)};
  Tokenizer original = if_tokenizer(2);
  Roots roots;

  UnitFixture() {
    EXPECT_TRUE(add_virtual_unit_repeat_terminal(original, U8Set::from_bytes("fi"), 2, 5000, 1));
    roots = original.virtual_terminal_roots();
  }
  Tokenizer loaded() const { return without_runtimes(original); }
};

TEST(VirtualRuntimeRestoreTest, UnitRepeatRestoresAndAnswersLikeTheOriginal) {
  const UnitFixture f;
  ASSERT_EQ(f.roots, (Roots{{1, 4, kUnit}}));
  Tokenizer tok = f.loaded();
  const MessageResult r = restore_virtual_runtimes_plain(tok, share(f.exprs), f.roots);
  ASSERT_TRUE(r) << r.error();
  ASSERT_NE(tok.virtual_unit_repeat, nullptr);
  EXPECT_EQ(tok.virtual_unit_repeat->physical_state_count, 5u);
  expect_same_answers(tok, f.original, "fix", 23);
}

TEST(VirtualRuntimeRestoreTest, UnitRepeatCorruptionsAreRefused) {
  const UnitFixture f;
  const auto with_expr = [&](Expr e) {
    return [&f, e](Tokenizer&, Exprs& exprs, Roots&) { exprs = share({f.exprs[0], e}); };
  };
  // N = 5 static states: N + max may reach 2^31 exactly.
  const uint64_t fits = (uint64_t{1} << 31) - 5;
  const std::vector<Corruption> cases = {
      {"unchanged", [](Tokenizer&, Exprs&, Roots&) {}, ""},
      {"not a unit repeat any more", with_expr(rep(lit("fi"), 0, 5000)),
       "serialized virtual unit runtime descriptor no longer matches terminal expression"},
      {"class changed", with_expr(rep(cls("f"), 2, 5000)),
       "serialized virtual unit runtime byte support does not match terminal metadata"},
      {"counter block ends at 2^31", with_expr(rep(cls("fi"), 0, fits)), ""},
      {"counter block passes 2^31", with_expr(rep(cls("fi"), 0, fits + 1)),
       "serialized virtual unit runtime exceeds tokenizer state-id space"},
      {"root futures wrong", [](Tokenizer& tok, Exprs&, Roots&) { set_futures(tok, 4, BitSet(2)); },
       "serialized virtual unit runtime has inconsistent future metadata"},
      {"reset state lost the terminal",
       [](Tokenizer& tok, Exprs&, Roots&) { set_futures(tok, 0, set_of(2, {0})); },
       "serialized virtual unit runtime has inconsistent future metadata"},
  };
  run_corruptions([&] { return f.loaded(); }, f.exprs, f.roots, cases);
}

TEST(VirtualRuntimeRestoreTest, SingleStateUnitRootIsStateZero) {
  const std::vector<Expr> exprs{rep(cls("ab"), 0, 5000)};
  Tokenizer original = Tokenizer::from_dfa(LexerDfa(1), 1);
  ASSERT_TRUE(install_single_state_unit_repeat(original, U8Set::from_bytes("ab"), 0, 5000));
  const Roots roots = original.virtual_terminal_roots();
  ASSERT_EQ(roots, (Roots{{0, 0, kUnit}}));
  Tokenizer tok = without_runtimes(original);
  const MessageResult r = restore_virtual_runtimes_plain(tok, share(exprs), roots);
  ASSERT_TRUE(r) << r.error();
  ASSERT_NE(tok.virtual_unit_repeat, nullptr);
  EXPECT_EQ(tok.virtual_unit_repeat->root_state, 0u);
  std::mt19937_64 rng(24);
  for (int i = 0; i < 100; ++i) expect_agrees(tok, exprs, random_bytes(rng, "abc", 10));
  // Any other root state is refused there.
  Tokenizer other = without_runtimes(original);
  const MessageResult bad =
      restore_virtual_runtimes_plain(other, share(exprs), Roots{{0, 1, kUnit}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "serialized virtual runtime has invalid physical proxy root 1");
}

TEST(VirtualRuntimeRestoreTest, NoRootsAndNothingRequiredKeepsTheStaticTokenizer) {
  Tokenizer tok = if_tokenizer(2);
  const MessageResult r =
      restore_virtual_runtimes_plain(tok, share({lit("if"), rep(cls("ab"), 1, 20)}), Roots{});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(tok.has_virtual_runtimes());
  ASSERT_NE(tok.exprs, nullptr);
  EXPECT_EQ(tok.exprs->size(), 2u);
}

TEST(VirtualRuntimeRestoreTest, MissingRequiredNamesTheGiantTerminal) {
  LexerDfa dfa(1);
  dfa.set_num_groups(5);
  Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 5);
  const MessageResult r = restore_virtual_runtimes_plain(
      tok, share({lit("a"), lit("b"), lit("c"), lit("d"), rep(lit("xy"), 0, 5000)}), Roots{});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "serialized virtual runtime terminal ownership mismatch: missing required {4}, found {}");
}

// What a plain restore of `exprs` into `tok` writes to stderr with the
// load-profile switch set to `value` (null: unset); the switch gets its old
// value back afterwards.
std::string restore_stderr(const char* value, Tokenizer& tok, const std::vector<Expr>& exprs,
                           const Roots& roots, MessageResult& result) {
  const test_support::ScopedEnv env("QUORVEL_PROFILE_DYNAMIC_LOAD", value);
  ::testing::internal::CaptureStderr();
  result = restore_virtual_runtimes_plain(tok, share(exprs), roots);
  return ::testing::internal::GetCapturedStderr();
}

TEST(VirtualRuntimeRestoreTest, ProfileLinesAreWrittenWhateverTheSwitchValue) {
  const ProductFixture f;
  Tokenizer tok = f.loaded();
  MessageResult r;
  const std::string err = restore_stderr("0", tok, f.exprs, f.roots, r);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(err.rfind("[quorvel/profile][virtual_runtime_restore_preamble] state_scan_ms=0.000 "
                      "expr_scan_ms=",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find(" root_validation_ms="), std::string::npos);
  EXPECT_NE(err.find(" elapsed_ms="), std::string::npos);
  // Without the switch nothing is written.
  Tokenizer quiet = f.loaded();
  MessageResult q;
  EXPECT_EQ(restore_stderr(nullptr, quiet, f.exprs, f.roots, q), "");
  ASSERT_TRUE(q) << q.error();
}

// ---- Residual family ------------------------------------------------------------

// The four terminals of residual_exprs(), terminals 1 to 3 run by residual
// runtimes in coordinate mode. Roots 4, 5 and 6.
struct ResidualFixture {
  std::vector<Expr> exprs = testing::residual_exprs();
  Tokenizer original = if_tokenizer(4);
  Roots roots;

  ResidualFixture() {
    const std::vector<std::pair<Expr, uint32_t>> items{{exprs[1], 1}, {exprs[2], 2}, {exprs[3], 3}};
    EXPECT_TRUE(install_virtual_residuals_from_exprs(original, items, false, false));
    roots = original.virtual_terminal_roots();
  }
  Tokenizer loaded() const { return without_runtimes(original); }
};

void expect_residual_answers(const Tokenizer& restored, const Tokenizer& original,
                             const std::vector<Expr>& exprs, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 300; ++i) {
    const auto in = testing::residual_string(rng);
    ASSERT_EQ(accepted_after_prefixes(restored, in), accepted_after_prefixes(original, in))
        << std::string(in.begin(), in.end());
    expect_agrees(restored, exprs, in);
  }
}

TEST(VirtualRuntimeRestoreTest, ResidualsRestoreAndAnswerLikeTheOriginal) {
  const ResidualFixture f;
  ASSERT_EQ(f.roots, (Roots{{1, 4, kResidual}, {2, 5, kResidual}, {3, 6, kResidual}}));
  const auto oracle = bounded_code_oracle(f.exprs[2], false);
  ASSERT_TRUE(oracle);
  const std::vector<ResidualOracleSidecarEntry> no_entries;
  const std::vector<ResidualOracleSidecarEntry> code_entry{
      {2, encode_bounded_code_oracle_sparse(*oracle)}};
  struct Form {
    const char* name;
    std::function<MessageResult(Tokenizer&)> restore;
  };
  const std::vector<Form> forms = {
      {"plain",
       [&](Tokenizer& t) { return restore_virtual_runtimes_plain(t, share(f.exprs), f.roots); }},
      {"transfer without entries",
       [&](Tokenizer& t) {
         return restore_virtual_runtimes_transfer(t, share(f.exprs), f.roots, no_entries);
       }},
      {"transfer with a stored oracle for terminal 2",
       [&](Tokenizer& t) {
         return restore_virtual_runtimes_transfer(t, share(f.exprs), f.roots, code_entry);
       }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    Tokenizer tok = f.loaded();
    const MessageResult r = form.restore(tok);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(tok.virtual_residuals.size(), 3u);
    EXPECT_EQ(tok.virtual_terminal_roots(), f.roots);
    EXPECT_EQ(tok.virtual_residuals[2]->runtime_index, 2u);
    EXPECT_FALSE(tok.testing_only_any_lazy_cell_filled());
    expect_residual_answers(tok, f.original, f.exprs, 25);
  }
  // Preserve mode without stored oracles needs an oracle for every terminal.
  Tokenizer tok = f.loaded();
  const MessageResult r = restore_virtual_runtimes_rebuilt(tok, share(f.exprs), f.roots);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "serialized residual runtime metadata is invalid");
}

TEST(VirtualRuntimeRestoreTest, PreservedBoundedCodeRestoresFromExpressionsOrStoredOracles) {
  const std::vector<Expr> exprs{lit("if"), testing::bounded_code_terminal()};
  Tokenizer original = if_tokenizer(2);
  ASSERT_TRUE(install_virtual_residuals_from_exprs(original, {{{exprs[1], 1}}}, true, false));
  const Roots roots = original.virtual_terminal_roots();
  ASSERT_EQ(roots, (Roots{{1, 4, kResidual}}));
  const auto oracle = bounded_code_oracle(exprs[1], true);
  ASSERT_TRUE(oracle);
  std::vector<VirtualResidualMaskProjectionArtifact> artifacts(1);
  artifacts[0].terminal = 1;
  artifacts[0].oracle_bytes = encode_bounded_code_oracle_sparse(*oracle);
  {
    Tokenizer tok = without_runtimes(original);
    const MessageResult r = restore_virtual_runtimes_rebuilt(tok, share(exprs), roots);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(tok.virtual_residuals[0]->preserve_oracle_coordinate);
    expect_residual_answers(tok, original, exprs, 27);
  }
  {
    Tokenizer tok = without_runtimes(original);
    const MessageResult r =
        restore_virtual_runtimes_precompiled(tok, share(exprs), roots, artifacts);
    ASSERT_TRUE(r) << r.error();
    expect_residual_answers(tok, original, exprs, 28);
  }
}

TEST(VirtualRuntimeRestoreTest, ResidualCorruptionsAreRefused) {
  const ResidualFixture f;
  const std::vector<Corruption> cases = {
      {"unchanged", [](Tokenizer&, Exprs&, Roots&) {}, ""},
      {"residual beside an unknown kind", [](Tokenizer&, Exprs&, Roots& r) { r[2].kind = 3; },
       "serialized residual runtime cannot coexist with another virtual runtime family"},
      {"byte support changed",
       [](Tokenizer& tok, Exprs&, Roots&) { tok.dfa.set_group_u8set(1, U8Set::from_bytes("ab")); },
       "serialized residual terminal 1 has inconsistent byte support"},
      {"root futures wrong", [](Tokenizer& tok, Exprs&, Roots&) { set_futures(tok, 4, BitSet(4)); },
       "serialized residual root 4 has inconsistent future metadata"},
      {"bounded-code root without its root",
       [](Tokenizer&, Exprs&, Roots& r) { r.erase(r.begin() + 1); },
       "serialized virtual runtime terminal ownership mismatch: missing required {2}, found {1, "
       "3}"},
      {"reset state lost the terminal",
       [](Tokenizer& tok, Exprs&, Roots&) {
         set_futures(tok, 0, set_of(4, {0, 2, 3}));
       },
       "serialized residual terminal 1 is missing from reset-state futures"},
      {"residual root for an ordinary terminal",
       [](Tokenizer&, Exprs&, Roots& r) {
         r.push_back({0, 3, kResidual});
       },
       "serialized virtual runtime terminal ownership mismatch: terminal 0 is not a required "
       "giant component or a certified bounded-code residual"},
  };
  run_corruptions([&] { return f.loaded(); }, f.exprs, f.roots, cases);
}

TEST(VirtualRuntimeRestoreTest, StoredOraclesThatCannotBeReadAreRefused) {
  const ResidualFixture f;
  // Precompiled form: artifacts name only terminal 2.
  std::vector<VirtualResidualMaskProjectionArtifact> artifacts(1);
  artifacts[0].terminal = 2;
  artifacts[0].oracle_bytes = {'B', 'C', 'O', '2', 1, 2, 3};
  {
    Tokenizer tok = f.loaded();
    const MessageResult r =
        restore_virtual_runtimes_precompiled(tok, share(f.exprs), f.roots, artifacts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing precompiled residual oracle for terminal 1");
    EXPECT_FALSE(tok.has_virtual_runtimes());
  }
  artifacts.insert(artifacts.begin(), artifacts[0]);
  artifacts[0].terminal = 1;
  for (std::vector<uint8_t> bytes :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{'B', 'C', 'O', '2'},
        std::vector<uint8_t>{'X', 'Y', 'Z', 'W', 0, 0, 0, 0}}) {
    artifacts[0].oracle_bytes = bytes;
    Tokenizer tok = f.loaded();
    const MessageResult r =
        restore_virtual_runtimes_precompiled(tok, share(f.exprs), f.roots, artifacts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "serialized residual runtime metadata is invalid");
    // Transfer form with the same bytes in the sidecar.
    const std::vector<ResidualOracleSidecarEntry> sidecar{{1, bytes}};
    Tokenizer transfer = f.loaded();
    const MessageResult t =
        restore_virtual_runtimes_transfer(transfer, share(f.exprs), f.roots, sidecar);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "serialized residual runtime metadata is invalid");
  }
}

TEST(VirtualRuntimeRestoreTest, ResidualProfileLinePerRuntime) {
  const ResidualFixture f;
  Tokenizer tok = f.loaded();
  MessageResult r;
  const std::string err = restore_stderr("", tok, f.exprs, f.roots, r);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(err.find("[quorvel/profile][virtual_residual_restore] terminal=1 support_ms="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[quorvel/profile][virtual_residual_restore] terminal=3 support_ms="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" construct_ms="), std::string::npos);
  EXPECT_NE(err.find(" total_ms="), std::string::npos);
}

TEST(VirtualRuntimeRestoreTest, RandomRootListsGiveAnAnswerNeverACrash) {
  const ProductFixture product;
  const UnitFixture unit;
  const ResidualFixture residual;
  struct Source {
    const Tokenizer* original;
    const std::vector<Expr>* exprs;
  };
  const Source sources[] = {{&product.original, &product.exprs},
                            {&unit.original, &unit.exprs},
                            {&residual.original, &residual.exprs}};
  std::mt19937_64 rng(29);
  size_t accepted = 0;
  for (int round = 0; round < 600; ++round) {
    const Source& src = sources[round % 3];
    Tokenizer tok = without_runtimes(*src.original);
    Roots roots(rng() % 4);
    for (VirtualTerminalRoot& r : roots) {
      r.terminal = static_cast<uint32_t>(rng() % 5);
      r.root_state = static_cast<uint32_t>(rng() % 9);
      r.kind = static_cast<uint8_t>(rng() % 4);
    }
    if (rng() % 3 == 0) roots = src.original->virtual_terminal_roots();
    if (rng() % 4 == 0 && !roots.empty()) roots[rng() % roots.size()].kind = rng() % 3;
    MessageResult r;
    ASSERT_NO_THROW(r = restore_virtual_runtimes_plain(tok, share(*src.exprs), roots));
    if (r) {
      ++accepted;
      // Whatever was restored can be stepped.
      std::mt19937_64 steps(round);
      for (int i = 0; i < 5; ++i) {
        ASSERT_NO_THROW(accepted_after_prefixes(tok, testing::residual_string(steps)));
      }
    } else {
      EXPECT_FALSE(tok.has_virtual_runtimes());
      EXPECT_EQ(r.error().rfind("serialized ", 0), 0u) << r.error();
    }
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace quorvel::lexer
