// Test support: a reference matcher over terminal expressions.
//
// The compiled automata of the lexer are checked against the plain meaning of
// an Expr: the set of end positions that matching it can reach from a set of
// start positions, computed directly over the tree. It is exponential-free
// but slow, which is fine for the short strings the tests enumerate. Group
// operations are matched per start position: Intersect keeps the ends both
// operands reach, Exclude the ends the first reaches and the second does not.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::test_support {

using lexer::Expr;
using lexer::ExprKind;
using lexer::LexerDfa;
using lexer::U8Set;

using Positions = std::set<size_t>;

// Short constructors for the expressions tests spell out.
inline Expr lit(std::string_view s) { return Expr::bytes(s); }
inline Expr cls(std::string_view members) { return Expr::byte_class(U8Set::from_bytes(members)); }
inline Expr rep(Expr body, uint64_t min, std::optional<uint64_t> max) {
  return Expr::repeat(std::move(body), min, max);
}
inline Expr seq(std::vector<Expr> items) { return Expr::raw_seq(std::move(items)); }
inline Expr choice(std::vector<Expr> arms) { return Expr::raw_choice(std::move(arms)); }

// Reference semantics: the end positions reachable by matching `e` from any
// of `from` within `in`.
inline Positions ends(const Expr& e, const std::vector<uint8_t>& in, const Positions& from) {
  Positions out;
  switch (e.kind()) {
    case ExprKind::kU8Seq: {
      const auto& b = e.as<Expr::U8Seq>()->bytes;
      for (size_t p : from)
        if (p + b.size() <= in.size() && std::equal(b.begin(), b.end(), in.begin() + p))
          out.insert(p + b.size());
      return out;
    }
    case ExprKind::kU8Class:
      for (size_t p : from)
        if (p < in.size() && e.as<Expr::U8Class>()->set.contains(in[p])) out.insert(p + 1);
      return out;
    case ExprKind::kDfa: {
      const LexerDfa& dfa = *e.as<Expr::Dfa>()->dfa;
      for (size_t p : from) {
        uint32_t s = 0;
        for (size_t q = p;; ++q) {
          if (!dfa.states()[s].finalizers.is_empty()) out.insert(q);
          if (q == in.size()) break;
          auto t = dfa.states()[s].transition(in[q]);
          if (!t) break;
          s = *t;
        }
      }
      return out;
    }
    case ExprKind::kSeq: {
      Positions cur = from;
      for (const Expr& item : e.as<Expr::Seq>()->items) cur = ends(item, in, cur);
      return cur;
    }
    case ExprKind::kChoice:
      for (const Expr& arm : e.as<Expr::Choice>()->items) out.merge(ends(arm, in, from));
      return out;
    case ExprKind::kRepeat: {
      const auto* r = e.as<Expr::Repeat>();
      if (r->max && *r->max < r->min) return out;
      Positions cur = from;
      for (uint64_t i = 0; i < r->min && !cur.empty(); ++i) cur = ends(*r->expr, in, cur);
      out = cur;
      if (r->max) {  // cur: the ends after exactly i copies
        for (uint64_t i = r->min; i < *r->max && !cur.empty(); ++i) {
          cur = ends(*r->expr, in, cur);
          out.insert(cur.begin(), cur.end());
        }
      } else {  // only newly reached ends can lead further
        Positions frontier = cur;
        while (!frontier.empty()) {
          Positions next = ends(*r->expr, in, frontier);
          frontier.clear();
          for (size_t p : next)
            if (out.insert(p).second) frontier.insert(p);
        }
      }
      return out;
    }
    case ExprKind::kShared:
      return ends(*e.as<Expr::Shared>()->target, in, from);
    case ExprKind::kEpsilon:
      return from;
    case ExprKind::kIntersect:
    case ExprKind::kExclude: {
      // Per start position: the ends both operands reach (Intersect), or the
      // first reaches and the second does not (Exclude).
      const bool intersect = e.kind() == ExprKind::kIntersect;
      const Expr& left = intersect ? *e.as<Expr::Intersect>()->expr : *e.as<Expr::Exclude>()->expr;
      const Expr& right =
          intersect ? *e.as<Expr::Intersect>()->intersect : *e.as<Expr::Exclude>()->exclude;
      for (size_t p : from) {
        const Positions a = ends(left, in, {p});
        const Positions b = ends(right, in, {p});
        for (size_t q : a)
          if (b.contains(q) == intersect) out.insert(q);
      }
      return out;
    }
    default:
      ADD_FAILURE() << "unknown expression kind";
      return out;
  }
}

inline bool ref_matches(const Expr& e, const std::vector<uint8_t>& in) {
  return ends(e, in, {0}).contains(in.size());
}

// Random expressions over {a, b, c} with small repeat bounds (sometimes a
// max below the min) and DFA leaves, of nesting at most `depth`.
inline Expr random_expr(std::mt19937_64& rng, int depth) {
  const int pick = static_cast<int>(rng() % (depth <= 0 ? 4 : 9));
  switch (pick) {
    case 0: {
      std::string s;
      for (size_t n = rng() % 3; n > 0; --n) s.push_back(static_cast<char>('a' + rng() % 3));
      return Expr::bytes(s);
    }
    case 1: {
      U8Set set;
      for (char ch : {'a', 'b', 'c'})
        if (rng() % 2) set.insert(static_cast<uint8_t>(ch));
      return Expr::byte_class(set);
    }
    case 2:
      return Expr::epsilon();
    case 3: {
      lexer::testing::RandomDfaShape shape{static_cast<uint32_t>(1 + rng() % 4),
                                    static_cast<uint32_t>(1 + rng() % 2), 3, 0.6,
                                    0.4, 0.0, rng() % 2 == 0};
      return Expr::dfa(std::make_shared<const LexerDfa>(lexer::testing::random_dfa(rng, shape)));
    }
    case 4:
    case 5: {
      std::vector<Expr> items;
      for (size_t n = rng() % 4; n > 0; --n) items.push_back(random_expr(rng, depth - 1));
      return pick == 4 ? Expr::raw_seq(std::move(items)) : Expr::raw_choice(std::move(items));
    }
    case 6:
    case 7: {
      const uint64_t min = rng() % 4;
      std::optional<uint64_t> max;
      if (rng() % 3 != 0) max = rng() % 6;  // sometimes below min
      return Expr::repeat(random_expr(rng, depth - 1), min, max);
    }
    default:
      return Expr::share(random_expr(rng, depth - 1));
  }
}

}  // namespace quorvel::test_support
