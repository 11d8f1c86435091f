// Bounded-code recognition over hand-built expressions, and the DFA
// utilities checked against brute force on small random automata.
#include "quorvel/lexer/bounded_code_shape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using test_support::cls;
using test_support::lit;
using test_support::rep;
using test_support::seq;
using testing::Accept;
using testing::Edge;
using testing::make_dfa;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
Expr share(Expr e) { return Expr::share(std::move(e)); }

// ---- Shapes ----------------------------------------------------------------------------

TEST(BoundedCodeShapeTest, SequencePartsFlattenNestedSeqAndShared) {
  const Expr x = cls("xy");
  const Expr e = seq({lit("a"), share(seq({lit("b"), seq({}), share(x)})), seq({lit("c")})});
  const std::vector<const Expr*> parts = sequence_parts(e);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(*parts[0], lit("a"));
  EXPECT_EQ(*parts[1], lit("b"));
  EXPECT_EQ(*parts[2], x);  // the Shared wrapper is looked through
  EXPECT_EQ(*parts[3], lit("c"));

  ASSERT_EQ(sequence_parts(share(lit("q"))).size(), 1u);
  EXPECT_EQ(*sequence_parts(share(lit("q")))[0], lit("q"));
  EXPECT_TRUE(sequence_parts(seq({})).empty());
}

TEST(BoundedCodeShapeTest, IntersectionOperandsLeftBeforeRight) {
  const Expr e = Expr::intersect(share(Expr::intersect(lit("a"), lit("b"))),
                                 Expr::intersect(lit("c"), share(lit("d"))));
  const std::vector<const Expr*> ops = intersection_operands(e);
  ASSERT_EQ(ops.size(), 4u);
  const char* want[] = {"a", "b", "c", "d"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(*ops[i], lit(want[i])) << i;
  EXPECT_EQ(intersection_operands(seq({lit("a"), lit("b")})).size(), 1u);
}

struct ShapeCase {
  std::string name;
  Expr e;
  bool bounded;
  bool star;
  std::string prefix;
  std::string suffix;
  uint64_t min = 0;
  uint64_t max = 0;
};

TEST(BoundedCodeShapeTest, ShapeTable) {
  const Expr x = cls("xy");
  const ShapeCase cases[] = {
      {"plain", seq({lit("ab"), rep(x, 2, 5), lit("cd")}), true, false, "ab", "cd", 2, 5},
      {"literals concatenated", seq({lit("a"), lit("b"), rep(x, 0, 7), lit("c"), lit("de")}),
       true, false, "ab", "cde", 0, 7},
      {"nested and shared", seq({share(seq({lit("a"), share(rep(share(x), 1, 1))})), lit("z")}),
       true, false, "a", "z", 1, 1},
      {"empty literal part", seq({lit("a"), lit(""), rep(x, 1, 2), lit("c")}), false, false},
      {"no prefix", seq({rep(x, 1, 2), lit("c")}), false, false},
      {"no suffix", seq({lit("a"), rep(x, 1, 2)}), false, false},
      {"second bounded repeat", seq({lit("a"), rep(x, 1, 2), rep(x, 1, 2), lit("c")}), false,
       false},
      {"class part", seq({lit("a"), rep(x, 1, 2), cls("c")}), false, false},
      {"max below min", seq({lit("a"), rep(x, 5, 2), lit("c")}), false, false},
      {"star", seq({lit("a"), rep(x, 0, std::nullopt), lit("c")}), false, true, "a", "c"},
      {"unbounded min 1", seq({lit("a"), rep(x, 1, std::nullopt), lit("c")}), false, false},
      {"star and bounded", seq({lit("a"), rep(x, 0, std::nullopt), rep(x, 0, 3), lit("c")}),
       false, false},
      {"not a sequence", rep(x, 1, 3), false, false},
      {"empty seq", seq({}), false, false},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<BoundedCodeShape> b = bounded_code_shape(c.e);
    ASSERT_EQ(b.has_value(), c.bounded);
    if (b) {
      EXPECT_EQ(b->prefix, bytes(c.prefix));
      EXPECT_EQ(b->suffix, bytes(c.suffix));
      EXPECT_EQ(b->min, c.min);
      EXPECT_EQ(b->max, c.max);
      EXPECT_EQ(b->body, x);  // Shared wrappers removed
    }
    const std::optional<StarCodeShape> s = star_code_shape(c.e);
    ASSERT_EQ(s.has_value(), c.star);
    if (s) {
      EXPECT_EQ(s->prefix, bytes(c.prefix));
      EXPECT_EQ(s->suffix, bytes(c.suffix));
      EXPECT_EQ(s->body, x);
    }
  }
}

TEST(BoundedCodeShapeTest, BoundedCodeIntersectionTable) {
  const Expr x = cls("xy");
  auto code = [&](uint64_t min, uint64_t max) { return seq({lit("<"), rep(x, min, max), lit(">")}); };
  const Expr pattern = rep(cls("<>xy"), 0, std::nullopt);
  struct Case {
    std::string name;
    Expr e;
    bool want;
  } cases[] = {
      {"single code", code(1, 9), false},
      {"code with pattern", Expr::intersect(code(1, 9), pattern), true},
      {"pattern first", Expr::intersect(pattern, code(1, 9)), true},
      {"code twice, no pattern", Expr::intersect(code(1, 9), code(3, 12)), false},
      {"code twice plus pattern",
       Expr::intersect(Expr::intersect(code(1, 9), code(3, 12)), pattern), true},
      {"different codes count as pattern",
       Expr::intersect(code(1, 9), seq({lit("["), rep(x, 1, 9), lit(">")})), true},
      {"no code", Expr::intersect(pattern, lit("<x>")), false},
      {"max u64", Expr::intersect(code(0, kU64Max), pattern), false},
      {"max u64 folded down",
       Expr::intersect(Expr::intersect(code(0, kU64Max), code(0, 5)), pattern), true},
      {"pattern repeat 4096",
       Expr::intersect(code(1, 9), rep(cls("<>xy"), 0, 4096)), false},
      {"pattern repeat 4095",
       Expr::intersect(code(1, 9), rep(cls("<>xy"), 0, 4095)), true},
      {"large code bound is fine", Expr::intersect(code(1, 100000), pattern), true},
      {"body with large repeat",
       Expr::intersect(seq({lit("<"), rep(rep(x, 1, 5000), 1, 3), lit(">")}), pattern), false},
      {"shared operands",
       Expr::intersect(share(code(2, 4)), share(Expr::intersect(pattern, code(1, 3)))), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_bounded_code_intersection(c.e), c.want);
  }
}

// ---- canonical_minimized ---------------------------------------------------------------

TEST(BoundedCodeShapeTest, CanonicalNumberingIsBreadthFirstByByte) {
  // Already minimal: 0 -a-> 2, 0 -b-> 1, 1 and 2 accept on different groups.
  const LexerDfa dfa = make_dfa(3, 2, {{0, 'a', 2}, {0, 'b', 1}}, {{1, 0}, {2, 1}});
  const LexerDfa c = canonical_minimized(dfa);
  ASSERT_EQ(c.num_states(), 3u);
  EXPECT_EQ(c.transition(0, 'a'), 1u);
  EXPECT_EQ(c.transition(0, 'b'), 2u);
  EXPECT_TRUE(c.state(1).finalizers.contains(1));  // old state 2
  EXPECT_TRUE(c.state(2).finalizers.contains(0));  // old state 1
  EXPECT_EQ(c.num_groups(), 2u);
  // Future groups are recomputed: state 0 can still reach both groups.
  EXPECT_TRUE(c.state(0).possible_future_group_ids.contains(0));
  EXPECT_TRUE(c.state(0).possible_future_group_ids.contains(1));
}

// A copy of `dfa` with the non-start states permuted, one or two non-start
// states duplicated (some incoming edges redirected to the duplicate), plus
// one unreachable state: the same language and the same minimal automaton.
// REQUIRES: at least two states.
LexerDfa scramble(const LexerDfa& dfa, std::mt19937_64& rng) {
  const uint32_t n = dfa.num_states();
  std::vector<uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0u);
  std::shuffle(perm.begin() + 1, perm.end(), rng);
  const uint32_t extra = 1 + static_cast<uint32_t>(rng() % 2);
  LexerDfa out(n + extra + 1);
  out.set_num_groups(dfa.num_groups());
  // The duplicate of old state d is new state n + i.
  std::vector<uint32_t> dup_of;
  for (uint32_t i = 0; i < extra; ++i) dup_of.push_back(1 + static_cast<uint32_t>(rng() % (n - 1)));
  auto target_of = [&](uint32_t old) {
    for (uint32_t i = 0; i < extra; ++i) {
      if (dup_of[i] == old && rng() % 2 == 0) return n + i;
    }
    return perm[old];
  };
  auto copy_state = [&](uint32_t old, uint32_t to) {
    for (const LexerTransition& t : dfa.state(old).transitions) {
      out.set_transition(to, t.byte, target_of(t.target));
    }
    out.set_state_groups(to, dfa.state(old).finalizers, BitSet(dfa.num_groups()));
  };
  for (uint32_t s = 0; s < n; ++s) copy_state(s, perm[s]);
  for (uint32_t i = 0; i < extra; ++i) copy_state(dup_of[i], n + i);
  out.set_transition(n + extra, 'a', 0);  // unreachable
  out.set_state_groups(n + extra, BitSet::from_indices(dfa.num_groups(), {0}),
                       BitSet(dfa.num_groups()));
  return out;
}

TEST(BoundedCodeShapeTest, CanonicalFormOfEquivalentAutomataIsIdentical) {
  std::mt19937_64 rng(7);
  const auto strings = testing::all_strings("abc", 5);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    testing::RandomDfaShape shape{static_cast<uint32_t>(2 + rng() % 7),
                                  static_cast<uint32_t>(1 + round % 2), 3, 0.7,
                                  0.35, 0.0, round % 3 == 0};
    LexerDfa dfa = testing::random_dfa(rng, shape);
    // The minimizer trusts its signature test on cyclic automata without a
    // self loop and may then keep equivalent states apart; a self loop at the
    // start (never duplicated) makes it refine fully. Acyclic inputs are
    // exact either way.
    if (!shape.acyclic) dfa.set_transition(0, 'c', 0);
    const LexerDfa other = scramble(dfa, rng);
    const LexerDfa a = canonical_minimized(dfa);
    const LexerDfa b = canonical_minimized(other);
    EXPECT_EQ(a, b) << a.debug_string() << "\nvs\n" << b.debug_string();
    EXPECT_EQ(a, canonical_minimized(a));  // idempotent
    for (const auto& s : strings) {
      ASSERT_EQ(testing::dfa_groups(a, s), testing::dfa_groups(dfa, s));
    }
    EXPECT_EQ(a.num_states(), dfa.minimized().first.num_states());
  }
}

TEST(BoundedCodeShapeTest, CanonicalKeepsSingleState) {
  const LexerDfa one = make_dfa(1, 1, {{0, 'a', 0}}, {{0, 0}});
  const LexerDfa c = canonical_minimized(one);
  ASSERT_EQ(c.num_states(), 1u);
  EXPECT_EQ(c.transition(0, 'a'), 0u);
}

// ---- productive_states and is_prefix_code ---------------------------------------------

TEST(BoundedCodeShapeTest, ProductiveStatesAndPrefixCodeMatchBruteForce) {
  std::mt19937_64 rng(11);
  int prefix_codes = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    testing::RandomDfaShape shape{static_cast<uint32_t>(1 + rng() % 6), 1, 3,
                                  0.2 + 0.1 * (round % 5), 0.25, 0.3, round % 2 == 0};
    const LexerDfa dfa = testing::random_dfa(rng, shape);
    const uint32_t n = dfa.num_states();
    const std::vector<bool> productive = productive_states(dfa);
    ASSERT_EQ(productive.size(), n);
    for (uint32_t s = 0; s < n; ++s) {
      EXPECT_EQ(productive[s], testing::slow_reaches_accept(dfa, s)) << s;
    }
    // Brute force: some accepting state followed by a non-empty string of at
    // most n bytes reaches an accepting state again.
    bool extends = false;
    const auto strings = testing::all_strings("abc", n);
    for (uint32_t s = 0; s < n && !extends; ++s) {
      if (dfa.state(s).finalizers.is_empty()) continue;
      for (const auto& w : strings) {
        if (w.empty()) continue;
        const auto end = testing::dfa_run(dfa, w, s);
        if (end && !dfa.state(*end).finalizers.is_empty()) {
          extends = true;
          break;
        }
      }
    }
    EXPECT_EQ(is_prefix_code(dfa, productive), !extends);
    prefix_codes += extends ? 0 : 1;
  }
  EXPECT_GT(prefix_codes, 20);
  EXPECT_LT(prefix_codes, 280);
}

TEST(BoundedCodeShapeTest, PrefixCodeAllowsMovesIntoDeadStates) {
  // 0 -a-> 1 (accepting) -b-> 2 (dead end): still a prefix code.
  const LexerDfa dead = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{1, 0}});
  EXPECT_TRUE(is_prefix_code(dead, productive_states(dead)));
  // 0 -a-> 1 (accepting) -b-> 2 (accepting): "a" is a prefix of "ab".
  const LexerDfa ext = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{1, 0}, {2, 0}});
  EXPECT_FALSE(is_prefix_code(ext, productive_states(ext)));
}

// ---- Byte classes -----------------------------------------------------------------------

// Checks that `classes` partitions the bytes, orders groups by their
// smallest byte, and puts two bytes together exactly when key(b) agrees.
template <typename Key>
void expect_partition_by(const ByteClassList& classes, Key key) {
  std::vector<int> class_of(256, -1);
  for (size_t c = 0; c < classes.size(); ++c) {
    ASSERT_FALSE(classes[c].empty());
    EXPECT_TRUE(std::is_sorted(classes[c].begin(), classes[c].end()));
    if (c > 0) {
      EXPECT_LT(classes[c - 1].front(), classes[c].front());
    }
    for (uint8_t b : classes[c]) {
      ASSERT_EQ(class_of[b], -1) << int(b);
      class_of[b] = static_cast<int>(c);
    }
  }
  for (int b = 0; b < 256; ++b) ASSERT_NE(class_of[b], -1) << b;
  std::vector<decltype(key(0))> keys;
  for (int b = 0; b < 256; ++b) keys.push_back(key(b));
  for (int a = 0; a < 256; ++a) {
    for (int b = a + 1; b < 256; ++b) {
      ASSERT_EQ(class_of[a] == class_of[b], keys[a] == keys[b]) << a << " " << b;
    }
  }
}

std::vector<int64_t> column(const LexerDfa& dfa, int byte) {
  std::vector<int64_t> col;
  for (uint32_t s = 0; s < dfa.num_states(); ++s) {
    const auto t = dfa.transition(s, static_cast<uint8_t>(byte));
    col.push_back(t ? static_cast<int64_t>(*t) : -1);
  }
  return col;
}

LexerDfa random_byte_dfa(std::mt19937_64& rng) {
  // Moves on a handful of scattered bytes so that classes are non-trivial.
  const uint32_t n = 1 + static_cast<uint32_t>(rng() % 4);
  LexerDfa dfa(n);
  dfa.set_num_groups(1);
  const uint8_t alphabet[] = {0, 'a', 'b', 'c', 200, 255, 17};
  for (uint32_t s = 0; s < n; ++s) {
    for (uint8_t b : alphabet) {
      if (rng() % 2) dfa.set_transition(s, b, static_cast<uint32_t>(rng() % n));
    }
    if (rng() % 3 == 0) {  // a range move
      const uint8_t lo = static_cast<uint8_t>(rng() % 256);
      const uint32_t t = static_cast<uint32_t>(rng() % n);
      for (uint32_t b = lo; b < std::min(256u, lo + 20u); ++b) {
        dfa.set_transition(s, static_cast<uint8_t>(b), t);
      }
    }
  }
  return dfa;
}

TEST(BoundedCodeShapeTest, ByteClassesGroupEqualColumns) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const LexerDfa dfa = random_byte_dfa(rng);
    expect_partition_by(byte_classes(dfa), [&](int b) { return column(dfa, b); });
  }
  const ByteClassList empty = byte_classes(LexerDfa(2));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].size(), 256u);
}

TEST(BoundedCodeShapeTest, BoundedCodeByteClassesSplitLiteralBytes) {
  // No transitions, no literals: one class of every byte.
  const LexerDfa none(1);
  ASSERT_EQ(bounded_code_byte_classes(none, none, {}, {}).size(), 1u);
  const std::vector<uint8_t> a = bytes("a");
  const ByteClassList split = bounded_code_byte_classes(none, none, a, {});
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1], std::vector<uint8_t>{'a'});
  EXPECT_EQ(split[0].size(), 255u);

  std::mt19937_64 rng(5);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const LexerDfa pattern = random_byte_dfa(rng);
    const LexerDfa body = random_byte_dfa(rng);
    const std::vector<uint8_t> prefix = {static_cast<uint8_t>(rng() % 256), 'a'};
    const std::vector<uint8_t> suffix = {static_cast<uint8_t>(rng() % 256)};
    auto literal = [&](int b) {
      return std::find(prefix.begin(), prefix.end(), b) != prefix.end() ||
             std::find(suffix.begin(), suffix.end(), b) != suffix.end();
    };
    expect_partition_by(bounded_code_byte_classes(pattern, body, prefix, suffix), [&](int b) {
      return std::make_tuple(column(pattern, b), column(body, b), literal(b) ? b + 1 : 0);
    });
  }
}

// ---- Class transition tables -------------------------------------------------------------

TEST(BoundedCodeShapeTest, ClassTransitionTableAgreesWithByteSteps) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const LexerDfa pattern = random_byte_dfa(rng);
    const LexerDfa body = random_byte_dfa(rng);
    const std::vector<uint8_t> lits = {'b'};
    const ByteClassList classes = bounded_code_byte_classes(pattern, body, lits, lits);
    const std::array<uint8_t, 256> b2c = byte_to_class_table(classes);
    for (size_t c = 0; c < classes.size(); ++c) {
      for (uint8_t b : classes[c]) ASSERT_EQ(b2c[b], c);
    }
    for (const LexerDfa* dfa : {&pattern, &body}) {
      const auto table = class_transition_table(classes.size(), b2c, *dfa);
      ASSERT_TRUE(table.has_value());
      ASSERT_EQ(table->size(), dfa->num_states() * classes.size());
      for (uint32_t s = 0; s < dfa->num_states(); ++s) {
        for (int b = 0; b < 256; ++b) {
          const auto t = dfa->transition(s, static_cast<uint8_t>(b));
          EXPECT_EQ((*table)[s * classes.size() + b2c[b]], t ? *t : kU32Max) << s << " " << b;
        }
      }
    }
  }
}

TEST(BoundedCodeShapeTest, ClassTransitionTableEdges) {
  // 3 states, 2 classes: {'a'} is class 1, everything else class 0.
  const LexerDfa dfa = make_dfa(3, 1, {{0, 'a', 1}, {1, 'z', 2}}, {{2, 0}});
  std::array<uint8_t, 256> b2c{};
  b2c['a'] = 1;
  const auto table = class_transition_table(2, b2c, dfa);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table, (std::vector<uint32_t>{kU32Max, 1, 2, kU32Max, kU32Max, kU32Max}));

  EXPECT_THROW((void)class_transition_table(0, b2c, dfa), base::FatalError);
  std::array<uint8_t, 256> bad{};
  bad['z'] = 5;  // class outside a 2-class table
  EXPECT_THROW((void)class_transition_table(2, bad, dfa), base::FatalError);
  // An overflowing state × class product is refused, not allocated.
  EXPECT_FALSE(class_transition_table(kU64Max / 2, b2c, dfa).has_value());
}

}  // namespace
}  // namespace quorvel::lexer
