// Bounded byte-repeat candidates: which terminals qualify for the virtual
// repeat proxy, at the limits of the bounds and through Shared links.
#include "quorvel/lexer/terminal_inspections.hpp"

#include <gtest/gtest.h>

namespace quorvel::lexer {
namespace {

Expr rep(Expr body, uint64_t min, std::optional<uint64_t> max) {
  return Expr::repeat(std::move(body), min, max);
}

TEST(TerminalInspectionsTest, BoundedByteRepeatCandidates) {
  const U8Set digits = U8Set::from_range('0', '9');
  const Expr d = Expr::byte_class(digits);
  const std::vector<Expr> terminals = {
      rep(d, 2, 5),                                    // 0: qualifies
      rep(d, 2, std::nullopt),                         // 1: no max
      rep(d, 0, 2147483647),                           // 2: largest signed 32-bit max
      rep(d, 0, 2147483648),                           // 3: too large
      rep(d, 0, 4294967295),                           // 4: too large
      rep(d, 0, 1),                                    // 5: qualifies
      rep(d, 3, 2),                                    // 6: min above max
      rep(d, 0, 0),                                    // 7: max 0
      rep(Expr::raw_choice({}), 0, 3),                 // 8: empty byte set
      Expr::share(Expr::share(rep(Expr::byte('x'), 1, 1))),  // 9: through Shared
      rep(Expr::bytes("xy"), 1, 3),                    // 10: two bytes per copy
      Expr::raw_seq({rep(d, 1, 2)}),                   // 11: not a Repeat itself
  };
  const std::vector<BoundedByteRepeatCandidate> want = {
      {digits, 2, 0, 5},
      {digits, 0, 2, 2147483647},
      {digits, 0, 5, 1},
      {U8Set::from_bytes("x"), 1, 9, 1},
  };
  EXPECT_EQ(bounded_byte_repeat_candidates(terminals), want);
  EXPECT_TRUE(bounded_byte_repeat_candidates({}).empty());
}

}  // namespace
}  // namespace quorvel::lexer
