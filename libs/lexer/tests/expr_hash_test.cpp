// Expression hashing: the word sequence folded per variant, DFAs through
// their fingerprint, Shared nodes through their target, and the cases that
// must and must not collide.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {
namespace {

using base::FxHasher;

std::shared_ptr<const LexerDfa> dfa_accepting(uint8_t byte) {
  auto dfa = std::make_shared<LexerDfa>(2);
  dfa->set_num_groups(1);
  dfa->set_transition(0, byte, 1);
  dfa->set_state_groups(1, BitSet::from_indices(1, {0}), BitSet::from_indices(1, {0}));
  return dfa;
}

uint64_t h(const Expr& e) { return e.hash(uint64_t{0}); }

TEST(ExprHash, FoldsTheDocumentedWords) {
  struct Case {
    std::string name;
    Expr e;
    uint64_t expected;
  };
  auto fold = [](std::initializer_list<uint64_t> words) {
    FxHasher f(0);
    for (uint64_t w : words) f.add(w);
    return f.finish();
  };
  const U8Set ab = U8Set::from_bytes("ab");
  const auto w = ab.words();
  std::vector<Case> cases;
  // Length 2, then "ab" as a little-endian 2-byte piece.
  cases.push_back({"literal", Expr::bytes("ab"), fold({0, 2, 0x6261})});
  cases.push_back({"class", Expr::byte_class(ab), fold({1, w[0], w[1], w[2], w[3]})});
  cases.push_back({"epsilon", Expr::epsilon(), fold({9})});
  cases.push_back({"repeat without max", Expr::repeat(Expr::epsilon(), 2, std::nullopt),
                   fold({7, 9, 2, 0})});
  cases.push_back({"repeat with max", Expr::repeat(Expr::epsilon(), 2, 5), fold({7, 9, 2, 1, 5})});
  cases.push_back({"seq", Expr::raw_seq({Expr::epsilon(), Expr::epsilon()}), fold({4, 2, 9, 9})});
  cases.push_back({"choice", Expr::raw_choice({}), fold({5, 0})});
  cases.push_back({"intersect", Expr::intersect(Expr::epsilon(), Expr::raw_choice({})),
                   fold({3, 9, 5, 0})});
  cases.push_back({"exclude", Expr::exclude(Expr::raw_choice({}), Expr::epsilon()),
                   fold({6, 5, 0, 9})});
  cases.push_back({"shared", Expr::share(Expr::epsilon()), fold({8, 9})});
  auto dfa = dfa_accepting('a');
  cases.push_back({"dfa", Expr::dfa(dfa), fold({2, dfa->fingerprint()})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h(c.e), c.expected);
  }
}

TEST(ExprHash, StartsFromTheGivenState) {
  FxHasher f(12345);
  f.add(9);
  EXPECT_EQ(Expr::epsilon().hash(uint64_t{12345}), f.finish());
  EXPECT_EQ(base::fx_hash(Expr::epsilon()), h(Expr::epsilon()));
}

TEST(ExprHash, EqualExpressionsHashAlike) {
  struct Case {
    std::string name;
    Expr a;
    Expr b;
  };
  std::vector<Case> cases;
  cases.push_back({"equal dfas in distinct objects", Expr::dfa(dfa_accepting('a')),
                   Expr::dfa(dfa_accepting('a'))});
  cases.push_back({"shared over equal copies", Expr::share(Expr::bytes("xy")),
                   Expr::share(Expr::bytes("xy"))});
  cases.push_back({"clone", Expr::raw_seq({Expr::bytes("a"), Expr::share(Expr::epsilon())}),
                   Expr::raw_seq({Expr::bytes("a"), Expr::share(Expr::epsilon())}).clone()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.a.eq(c.b));
    EXPECT_EQ(h(c.a), h(c.b));
  }
}

TEST(ExprHash, DistinguishesWhatEqualityDistinguishes) {
  struct Case {
    std::string name;
    Expr a;
    Expr b;
  };
  std::vector<Case> cases;
  cases.push_back({"max absent vs 0", Expr::repeat(Expr::bytes("a"), 0, std::nullopt),
                   Expr::repeat(Expr::bytes("a"), 0, 0)});
  cases.push_back({"shared vs its target", Expr::share(Expr::bytes("a")), Expr::bytes("a")});
  cases.push_back({"different dfas", Expr::dfa(dfa_accepting('a')), Expr::dfa(dfa_accepting('b'))});
  cases.push_back({"seq vs choice", Expr::raw_seq({Expr::bytes("a")}),
                   Expr::raw_choice({Expr::bytes("a")})});
  cases.push_back({"literal vs one-member class", Expr::bytes("a"),
                   Expr::byte_class(U8Set::from_bytes("a"))});
  cases.push_back({"operand order", Expr::exclude(Expr::bytes("a"), Expr::bytes("b")),
                   Expr::exclude(Expr::bytes("b"), Expr::bytes("a"))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.a.eq(c.b));
    EXPECT_NE(h(c.a), h(c.b));
  }
}

}  // namespace
}  // namespace quorvel::lexer
