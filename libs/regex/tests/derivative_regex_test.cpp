// Derivative engine: the lazily built DFA against the exact tree matcher on
// random patterns (whole-string and search semantics), Boolean operations,
// overlap verdicts, byte classes, and the work and fuel budgets.
#include "quorvel/regex/derivative_regex.hpp"

#include <gtest/gtest.h>

#include <random>

#include "random_patterns.hpp"
#include "tree_matcher_internal.hpp"

namespace quorvel::regex {
namespace {

// Runs the DFA over `text`; the regex must not run out of work.
bool dfa_accepts(LazyRegex& re, std::string_view text) {
  LazyRegex::StateId s = re.initial_state();
  for (unsigned char c : text) {
    auto next = re.transition(s, c);
    EXPECT_TRUE(next.has_value());
    if (!next) return false;
    s = *next;
  }
  return re.is_accepting(s);
}

TEST(DerivativeRegex, FullMatchAgreesWithTreeMatcher) {
  testing::RandomPatterns gen(777, /*unicode_words=*/false);
  for (int i = 0; i < 400; ++i) {
    std::string p = gen.pattern();
    auto tree = parse_regex(p);
    ASSERT_TRUE(tree.has_value()) << p;
    ExprBuilder builder;
    auto e = builder.from_tree(*tree);
    ASSERT_TRUE(e.has_value()) << p << ": " << e.error().message();
    auto re = LazyRegex::from_expr(std::move(builder), *e, LazyRegex::kNoWorkLimit);
    ASSERT_TRUE(re.has_value());
    for (int k = 0; k < 30; ++k) {
      std::string t = gen.text();
      ASSERT_EQ(dfa_accepts(*re, t), internal::tree_full_match(*tree, t))
          << "pattern " << p << " text [" << t << "]";
    }
  }
}

TEST(DerivativeRegex, SearchAgreesWithTreeSearch) {
  testing::RandomPatterns gen(4242, /*unicode_words=*/false);
  for (int i = 0; i < 300; ++i) {
    std::string p = gen.pattern();
    auto tree = parse_regex(p);
    ASSERT_TRUE(tree.has_value()) << p;
    ExprBuilder builder;
    auto e = builder.parse_search(p);
    ASSERT_TRUE(e.has_value()) << p << ": " << e.error().message();
    auto re = LazyRegex::from_expr(std::move(builder), *e, LazyRegex::kNoWorkLimit);
    ASSERT_TRUE(re.has_value());
    for (int k = 0; k < 30; ++k) {
      std::string t = gen.text();
      ASSERT_EQ(dfa_accepts(*re, t), internal::tree_search(*tree, t))
          << "pattern " << p << " text [" << t << "]";
    }
  }
}

TEST(DerivativeRegex, BooleanOperationsAgreeWithOperands) {
  testing::RandomPatterns gen(99, /*unicode_words=*/false);
  for (int i = 0; i < 150; ++i) {
    std::string p = gen.pattern(2);
    std::string q = gen.pattern(2);
    auto tp = parse_regex(p);
    auto tq = parse_regex(q);
    ASSERT_TRUE(tp && tq);
    // Each combination gets its own builder and regex.
    auto check = [&](int which) {
      ExprBuilder bb;
      ExprRef x = *bb.from_tree(*tp);
      ExprRef y = *bb.from_tree(*tq);
      ExprRef e = which == 0   ? *bb.mk_and({x, y})
                  : which == 1 ? *bb.mk_or({x, y})
                               : *bb.mk_and({x, *bb.mk_not(y)});
      auto re = LazyRegex::from_expr(std::move(bb), e, LazyRegex::kNoWorkLimit);
      ASSERT_TRUE(re.has_value());
      for (int k = 0; k < 20; ++k) {
        std::string t = gen.text(4);
        bool in_p = internal::tree_full_match(*tp, t);
        bool in_q = internal::tree_full_match(*tq, t);
        bool want = which == 0 ? (in_p && in_q) : which == 1 ? (in_p || in_q) : (in_p && !in_q);
        ASSERT_EQ(dfa_accepts(*re, t), want) << which << " " << p << " / " << q << " [" << t << "]";
      }
    };
    check(0);
    check(1);
    check(2);
  }
}

struct OverlapCase {
  const char* a;
  const char* b;
  OverlapOutcome expected;
};

TEST(DerivativeRegex, OverlapVerdictsOfSearchPatterns) {
  const OverlapCase cases[] = {
      {"^a$", "^b$", OverlapOutcome::kNoOverlap},
      {"^a", "^a+", OverlapOutcome::kOverlap},
      {"a", "b", OverlapOutcome::kOverlap},  // "ab" contains both
      {"^a", "^b", OverlapOutcome::kNoOverlap},
      {"^[0-9]+$", "^[a-z]+$", OverlapOutcome::kNoOverlap},
      {"^\\d+$", "^[0-9]+$", OverlapOutcome::kOverlap},
      {"^x-", "^y-", OverlapOutcome::kNoOverlap},
      {"^(?:ab)*$", "^a(?:ba)*b$", OverlapOutcome::kOverlap},
      {"^(?:aa)*$", "^a(?:aa)*$", OverlapOutcome::kNoOverlap},
      {"^.{3}$", "^.{4}$", OverlapOutcome::kNoOverlap},
      {"^\xC3\xA9$", "^.$", OverlapOutcome::kOverlap},
      {"(?i)^k$", "^\xE2\x84\xAA$", OverlapOutcome::kOverlap},
      // Shapes seen in patternProperties maps, decided well within the fuel.
      {"^S_", "^I_", OverlapOutcome::kNoOverlap},
      {"^\\p{L}+$", "^[a-z]+$", OverlapOutcome::kOverlap},
      {"^[a-z]{1,100}$", "^[0-9]{1,100}$", OverlapOutcome::kNoOverlap},
      {"foo", "bar", OverlapOutcome::kOverlap},
      {"^x-(?:[a-z]+-)*[a-z]+$", "^y-", OverlapOutcome::kNoOverlap},
      {"\\.json$", "\\.yaml$", OverlapOutcome::kNoOverlap},
      {"^[^\\s]+$", "\\s", OverlapOutcome::kNoOverlap},
      {"(?m)^a$", "^a\nb$", OverlapOutcome::kOverlap},
      {"^a$", "^a\nb$", OverlapOutcome::kNoOverlap},
  };
  for (const OverlapCase& c : cases) {
    ExprBuilder builder;
    ExprRef a = *builder.parse_search(c.a);
    ExprRef b = *builder.parse_search(c.b);
    ExprRef both = *builder.mk_and({a, b});
    EXPECT_EQ(builder.check_nonempty(both, 10000), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(DerivativeRegex, FuelRunsOutOnHardQuestions) {
  ExprBuilder builder;
  // Strings of a's with length a multiple of 997 and of 991: the shortest
  // witness has 988027 bytes, far beyond the fuel.
  ExprRef a = *builder.parse("(?:a{997})+");
  ExprRef b = *builder.parse("(?:a{991})+");
  ExprRef both = *builder.mk_and({a, b});
  EXPECT_EQ(builder.check_nonempty(both, 10000), OverlapOutcome::kUndecided);
  // The same builder still answers easy questions afterwards.
  ExprRef c = *builder.parse("a");
  EXPECT_EQ(builder.check_nonempty(*builder.mk_and({a, c}), 10000), OverlapOutcome::kNoOverlap);
}

TEST(DerivativeRegex, WorkLimit) {
  ExprBuilder builder;
  ExprRef e = *builder.parse("[a-z]{0,200}x");
  auto re = LazyRegex::from_expr(std::move(builder), e, 300);
  ASSERT_TRUE(re.has_value());
  LazyRegex::StateId s = re->initial_state();
  bool failed = false;
  for (int i = 0; i < 400 && !failed; ++i) {
    auto next = re->transition(s, 'a');
    if (!next) {
      failed = true;
      EXPECT_EQ(next.error().message(), "derivative regex work limit exceeded");
    } else {
      s = *next;
    }
  }
  EXPECT_TRUE(failed);
  // An expression larger than the limit fails at once.
  ExprBuilder big;
  ExprRef w = *big.parse("\\w\\w\\w");
  EXPECT_FALSE(LazyRegex::from_expr(std::move(big), w, 10).has_value());
}

TEST(DerivativeRegex, ByteModeAndByteClasses) {
  DerivativeSyntax bytes;
  bytes.unicode = false;
  bytes.utf8 = false;
  ExprBuilder builder;
  ExprRef e = *builder.parse(" ?[0-9]+", bytes);
  auto re = LazyRegex::from_expr(std::move(builder), e, 1'000'000);
  ASSERT_TRUE(re.has_value());
  EXPECT_FALSE(dfa_accepts(*re, ""));
  EXPECT_TRUE(dfa_accepts(*re, " 12"));
  EXPECT_FALSE(dfa_accepts(*re, " "));
  // Three behaviours: space, digits, everything else.
  EXPECT_EQ(re->class_count(), 3u);
  const auto& cls = re->byte_classes();
  EXPECT_EQ(cls['0'], cls['9']);
  EXPECT_NE(cls['0'], cls[' ']);
  EXPECT_EQ(cls['a'], cls[0xFF]);

  ExprBuilder b2;
  ExprRef x80 = *b2.parse("\\x80", bytes);
  auto r2 = LazyRegex::from_expr(std::move(b2), x80, 1'000'000);
  EXPECT_TRUE(dfa_accepts(*r2, "\x80"));
  auto r3 = LazyRegex::from_pattern("\\x80");  // a character: two UTF-8 bytes
  ASSERT_TRUE(r3.has_value());
  EXPECT_TRUE(dfa_accepts(*r3, "\xC2\x80"));
  EXPECT_FALSE(dfa_accepts(*r3, "\x80"));
}

TEST(DerivativeRegex, DotStarIsOneState) {
  auto re = LazyRegex::from_pattern("(?s:.)*");
  ASSERT_TRUE(re.has_value());
  EXPECT_TRUE(re->is_accepting(re->initial_state()));
  EXPECT_EQ(*re->transition(re->initial_state(), 'a'), re->initial_state());
}

TEST(DerivativeRegex, UnsupportedAssertionsAreErrors) {
  ExprBuilder builder;
  auto e = builder.parse("\\bfoo");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "unsupported assertion in derivative regex: WordUnicode");
  EXPECT_TRUE(builder.parse("(?-u:\\b)foo").has_value());
  EXPECT_FALSE(builder.parse("(").has_value());
}

TEST(DerivativeRegex, LongNullableChainsDoNotExhaustTheStack) {
  std::string p;
  for (int i = 0; i < 20000; ++i) p += "a?";
  ExprBuilder builder;
  auto e = builder.parse(p);
  ASSERT_TRUE(e.has_value());
  // Either decided or out of fuel, never a crash.
  OverlapOutcome o = builder.check_nonempty(*e, 10000);
  EXPECT_NE(o, OverlapOutcome::kNoOverlap);
  auto re = LazyRegex::from_expr(std::move(builder), *e, LazyRegex::kNoWorkLimit);
  ASSERT_TRUE(re.has_value());
  auto next = re->transition(re->initial_state(), 'a');
  if (next) {
    EXPECT_TRUE(re->is_accepting(*next));
  } else {
    EXPECT_EQ(next.error().message(), "derivative regex work limit exceeded");
  }
}

}  // namespace
}  // namespace quorvel::regex

namespace quorvel::regex {
namespace {

TEST(DerivativeRegexRobustness, RandomPatternTextNeverCrashes) {
  std::mt19937 rng(4711);
  const std::string alphabet = "ab()[]{}|*+?.^$\\-,:dwsDWSxb0129 \xC3\xA9";
  for (int i = 0; i < 3000; ++i) {
    std::string p, q;
    for (size_t k = rng() % 12; k > 0; --k) p += alphabet[rng() % alphabet.size()];
    for (size_t k = rng() % 12; k > 0; --k) q += alphabet[rng() % alphabet.size()];
    ExprBuilder builder;
    auto a = builder.parse_search(p);
    auto b = builder.parse_search(q);
    if (!a || !b) continue;
    auto both = builder.mk_and({*a, *b});
    ASSERT_TRUE(both.has_value());
    (void)builder.check_nonempty(*both, 2000);
    auto re = LazyRegex::from_expr(std::move(builder), *a, 5000);
    if (!re) continue;
    LazyRegex::StateId s = re->initial_state();
    for (unsigned char c : std::string("ab\xC3\xA9 1\n")) {
      auto n = re->transition(s, c);
      if (!n) break;
      s = *n;
    }
  }
}

}  // namespace
}  // namespace quorvel::regex
