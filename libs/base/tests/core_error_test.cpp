// CoreError display texts reach Python users verbatim; QUORVEL_TRY must
// propagate the first error and not evaluate anything after it.
#include "quorvel/base/core_error.hpp"

#include <string>

#include "gtest/gtest.h"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::base {
namespace {

TEST(CoreError, DisplayIsKindPrefixThenMessage) {
  struct Case {
    ErrorKind kind;
    const char* display;
  };
  const Case cases[] = {
      {ErrorKind::kGrammarParse, "Grammar parse error: boom"},
      {ErrorKind::kCompilation, "Compilation error: boom"},
      {ErrorKind::kInternalInvariant, "Internal compiler invariant violated: boom"},
      {ErrorKind::kSerialization, "Serialization error: boom"},
      {ErrorKind::kState, "Constraint state error: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    const CoreError e(c.kind, "boom");
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.message(), "boom");
  }
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return GrammarParseError(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_two(const char* s, int* evaluated) {
  const int a = QUORVEL_TRY(parse_digit(s[0]));
  ++*evaluated;
  const int b = QUORVEL_TRY(parse_digit(s[1]));
  ++*evaluated;
  return a + b;
}

TEST(CoreError, TryPropagatesTheFirstError) {
  int evaluated = 0;
  EXPECT_EQ(sum_two("34", &evaluated).value(), 7);
  EXPECT_EQ(evaluated, 2);

  evaluated = 0;
  const Result<int> r = sum_two("x4", &evaluated);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kGrammarParse);
  EXPECT_EQ(r.error().message(), "not a digit: x");
  EXPECT_EQ(evaluated, 0);

  evaluated = 0;
  EXPECT_EQ(sum_two("3y", &evaluated).error().message(), "not a digit: y");
  EXPECT_EQ(evaluated, 1);
}

TEST(FatalError, CarriesItsFixedText) {
  try {
    fatal("BitSet::truncate cannot grow the domain");
    FAIL() << "fatal returned";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.text(), "BitSet::truncate cannot grow the domain");
    EXPECT_STREQ(e.what(), "BitSet::truncate cannot grow the domain");
  }
  try {
    const int n = 3;
    QUORVEL_CHECK(n <= 2);
    FAIL() << "check passed";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.text(), "assertion failed: n <= 2");
  }
}

}  // namespace
}  // namespace quorvel::base
