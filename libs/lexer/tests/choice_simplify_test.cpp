// Tests of choice simplification: the factoring rules as case tables, and a
// differential check that the result matches the same strings as the plain
// Choice of the arms, on random arm lists over a three-byte alphabet.
#include "quorvel/lexer/choice_simplify.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quorvel::lexer {
namespace {

using base::U8Set;
using Positions = std::set<size_t>;

// Reference matcher: the end positions reachable by matching `e` from any
// position of `from` within `in`. Covers the node kinds the tests build.
Positions ends(const Expr& e, const std::string& in, const Positions& from) {
  Positions out;
  switch (e.kind()) {
    case ExprKind::kU8Seq: {
      const auto& b = e.as<Expr::U8Seq>()->bytes;
      for (size_t p : from)
        if (p + b.size() <= in.size() && std::equal(b.begin(), b.end(), in.begin() + p,
                                                     [](uint8_t x, char y) { return x == static_cast<uint8_t>(y); }))
          out.insert(p + b.size());
      return out;
    }
    case ExprKind::kU8Class:
      for (size_t p : from)
        if (p < in.size() && e.as<Expr::U8Class>()->set.contains(static_cast<uint8_t>(in[p]))) out.insert(p + 1);
      return out;
    case ExprKind::kSeq: {
      Positions cur = from;
      for (const Expr& item : e.as<Expr::Seq>()->items) cur = ends(item, in, cur);
      return cur;
    }
    case ExprKind::kChoice:
      for (const Expr& arm : e.as<Expr::Choice>()->items) out.merge(ends(arm, in, from));
      return out;
    case ExprKind::kExclude: {
      const auto* ex = e.as<Expr::Exclude>();
      for (size_t p : from) {
        for (size_t q : ends(*ex->expr, in, {p})) {
          const std::string piece = in.substr(p, q - p);
          if (!ends(*ex->exclude, piece, {0}).contains(piece.size())) out.insert(q);
        }
      }
      return out;
    }
    case ExprKind::kShared:
      return ends(*e.as<Expr::Shared>()->target, in, from);
    case ExprKind::kEpsilon:
      return from;
    default:
      ADD_FAILURE() << "reference matcher does not cover " << e.debug_string();
      return out;
  }
}

bool matches(const Expr& e, const std::string& s) { return ends(e, s, {0}).contains(s.size()); }

// Every string over "abc" of length 0..5.
std::vector<std::string> all_strings() {
  std::vector<std::string> out{""};
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() == 5) continue;
    for (char c : std::string("abc")) out.push_back(out[i] + c);
  }
  return out;
}

Expr lit(std::string_view s) { return Expr::bytes(s); }
Expr seq2(Expr a, Expr b) { return Expr::raw_seq({std::move(a), std::move(b)}); }
Expr choice(std::vector<Expr> v) { return Expr::raw_choice(std::move(v)); }

TEST(ChoiceSimplifyRules, Cases) {
  const Expr x = Expr::byte_class(U8Set::from_bytes("ab"));
  const Expr y = lit("cc");
  const Expr z = Expr::repeat(lit("a"), 0, 2);
  const Expr p = Expr::byte_class(U8Set::from_bytes("bc"));
  const Expr A = lit("aa"), B = lit("b"), C = Expr::byte_class(U8Set::from_bytes("ac"));
  const Expr X = lit("a");
  struct Case {
    std::string name;
    std::vector<Expr> arms;
    Expr want;
  };
  std::vector<Case> cases = {
      {"common first byte", {lit("ab"), lit("ac"), lit("a")},
       seq2(lit("a"), choice({lit("b"), lit("c"), Expr::epsilon()}))},
      {"common head", {seq2(x, y), seq2(x, z)}, seq2(x, choice({y, z}))},
      {"common head with bare arm", {seq2(x, y), x}, seq2(x, choice({y, Expr::epsilon()}))},
      {"common tail", {seq2(y, x), seq2(z, x)}, seq2(choice({y, z}), x)},
      // The Epsilon arm has no head: step 4 is blocked for the list and the
      // partial head group leaves the Epsilon arm out.
      {"epsilon arm blocks common head", {seq2(x, y), Expr::epsilon(), x},
       choice({seq2(x, choice({y, Expr::epsilon()})), Expr::epsilon()})},
      {"epsilon arm alone blocks everything", {seq2(x, y), Expr::epsilon()}, choice({seq2(x, y), Expr::epsilon()})},
      {"exclusion group with other arm", {Expr::exclude(A, X), B, Expr::exclude(C, X)},
       choice({Expr::exclude(choice({A, C}), X), B})},
      {"exclusion group alone", {Expr::exclude(A, X), Expr::exclude(C, X)}, Expr::exclude(choice({A, C}), X)},
      {"exclusion operand followed through shared", {Expr::exclude(A, X), Expr::exclude(C, Expr::share(X))},
       Expr::exclude(choice({A, C}), X)},
      {"partial head group", {seq2(p, A), seq2(p, B), C}, choice({seq2(p, choice({A, B})), C})},
      {"partial tail group", {C, seq2(A, p), seq2(B, p)}, choice({C, seq2(choice({A, B}), p)})},
      {"one arm", {y}, y},
      {"no arms", {}, choice({})},
      {"nothing applies", {A, B, C}, choice({A, B, C})},
      {"shared head equals only shared head", {seq2(Expr::share(x), y), seq2(x, z)},
       choice({seq2(Expr::share(x), y), seq2(x, z)})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(simplify_choice(c.arms), c.want);
  }
}

TEST(ChoiceSimplifyRules, LiteralShortcutAtSixtyFourArms) {
  auto literals = [](int n) {
    std::vector<Expr> arms;
    for (int i = 0; i < n; ++i) arms.push_back(lit("q" + std::to_string(i)));
    return arms;
  };
  {
    SCOPED_TRACE("64 arms stay one choice");
    const std::vector<Expr> arms = literals(64);
    EXPECT_EQ(simplify_choice(arms), choice(arms));
  }
  {
    SCOPED_TRACE("63 arms factor the first byte");
    const Expr got = simplify_choice(literals(63));
    const auto* s = got.as<Expr::Seq>();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->items.size(), 2u);
    EXPECT_EQ(s->items[0], lit("q"));
  }
}

// Random arms over "abc": literals, classes, short sequences, exclusions
// and shared wrappers, with heads, tails and exclusion operands drawn from
// small pools so the factoring rules fire often.
Expr random_expr(std::mt19937_64& rng, int depth) {
  static const std::vector<std::string> kLits = {"a", "ab", "b", "ba", "abc", "c", "ca"};
  const int pick = static_cast<int>(rng() % (depth > 0 ? 7 : 3));
  switch (pick) {
    case 0: return lit(kLits[rng() % kLits.size()]);
    case 1: return Expr::byte_class(U8Set::from_bytes(rng() % 2 ? "ab" : "bc"));
    case 2: return rng() % 4 == 0 ? Expr::epsilon() : lit(kLits[rng() % 3]);
    case 3: return seq2(random_expr(rng, depth - 1), random_expr(rng, depth - 1));
    case 4: {
      std::vector<Expr> items;
      const int n = static_cast<int>(rng() % 3);
      for (int i = 0; i < n + 1; ++i) items.push_back(random_expr(rng, depth - 1));
      return Expr::raw_seq(std::move(items));
    }
    case 5: return Expr::exclude(random_expr(rng, depth - 1), lit(rng() % 2 ? "a" : "ab"));
    default: return Expr::share(random_expr(rng, depth - 1));
  }
}

TEST(ChoiceSimplifyLanguage, MatchesPlainChoiceOnRandomArms) {
  const std::vector<std::string> strings = all_strings();
  std::mt19937_64 rng(20261217);
  int rewritten = 0;  // rounds where some rule changed the tree
  for (int round = 0; round < 600; ++round) {
    std::vector<Expr> arms;
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) arms.push_back(random_expr(rng, 2));
    const Expr plain = choice(arms);
    const Expr got = simplify_choice(arms);
    if (n > 1 && got != plain) ++rewritten;
    for (const std::string& s : strings) {
      ASSERT_EQ(matches(got, s), matches(plain, s))
          << "round " << round << " on \"" << s << "\"\narms " << plain.debug_string() << "\ngot "
          << got.debug_string();
    }
  }
  // The pools are small enough that the rules fire in many rounds; this
  // guards against a generator that never exercises them.
  EXPECT_GT(rewritten, 60);
}

}  // namespace
}  // namespace quorvel::lexer
