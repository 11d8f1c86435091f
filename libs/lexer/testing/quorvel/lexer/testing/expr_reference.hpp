// Test support: a reference matcher over terminal expressions.
//
// The compiled automata of the lexer are checked against the plain meaning of
// an Expr: the set of end positions that matching it can reach from a set of
// start positions, computed directly over the tree. It is exponential-free
// but slow, which is fine for the short strings the tests enumerate. Group
// operations (Intersect, Exclude) are not modelled: meeting one fails the
// calling test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::test_support {

using lexer::Expr;
using lexer::ExprKind;
using lexer::LexerDfa;

using Positions = std::set<size_t>;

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
    default:
      ADD_FAILURE() << "reference matcher has no group operations";
      return out;
  }
}

inline bool ref_matches(const Expr& e, const std::vector<uint8_t>& in) {
  return ends(e, in, {0}).contains(in.size());
}

}  // namespace quorvel::test_support
