#include "quorvel/json_schema/terminal_simplify.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/json_schema/expr_builders.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::GrammarExprKind;

bool is_plain_literal_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) return true;
  switch (c) {
    case ' ': case '!': case '"': case '#': case '%': case '&': case '\'': case ',': case '-':
    case '/': case ':': case ';': case '<': case '=': case '>': case '@': case '_': case '`':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_escapable_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u > 0x7E) return false;
  return !((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'));
}

GrammarExpr simplify_at(GrammarExpr expr, std::uint32_t depth) {
  if (depth > grammar::kMaxGrammarNesting) return expr;
  switch (expr.kind()) {
    case GrammarExprKind::kGroup: {
      auto* g = expr.as<GrammarExpr::Group>();
      return GrammarExpr::group(simplify_at(std::move(*g->child), depth + 1));
    }
    case GrammarExprKind::kSequence: {
      std::vector<GrammarExpr> out;
      std::string pending;
      auto flush = [&] {
        if (!pending.empty()) out.push_back(GrammarExpr::literal(std::exchange(pending, {})));
      };
      for (GrammarExpr& child : expr.as<GrammarExpr::Sequence>()->items) {
        GrammarExpr s = simplify_at(std::move(child), depth + 1);
        if (auto* seq = s.as<GrammarExpr::Sequence>()) {
          for (GrammarExpr& item : seq->items) {
            if (auto* lit = item.as<GrammarExpr::Literal>()) {
              pending += lit->bytes;
            } else {
              flush();
              out.push_back(std::move(item));
            }
          }
        } else if (s.is<GrammarExpr::Empty>()) {
          // dropped
        } else if (auto* lit = s.as<GrammarExpr::Literal>()) {
          pending += lit->bytes;
        } else {
          flush();
          out.push_back(std::move(s));
        }
      }
      flush();
      if (out.empty()) return GrammarExpr::empty();
      if (out.size() == 1) return std::move(out.front());
      return GrammarExpr::sequence(std::move(out));
    }
    case GrammarExprKind::kChoice: {
      auto& alts = expr.as<GrammarExpr::Choice>()->alternatives;
      for (GrammarExpr& alt : alts) alt = simplify_at(std::move(alt), depth + 1);
      return choice_expr(std::move(alts));
    }
    case GrammarExprKind::kSubtract: {
      auto* s = expr.as<GrammarExpr::Subtract>();
      return GrammarExpr::subtract(simplify_at(std::move(*s->left), depth + 1),
                                   simplify_at(std::move(*s->right), depth + 1));
    }
    case GrammarExprKind::kIntersect: {
      auto* s = expr.as<GrammarExpr::Intersect>();
      return GrammarExpr::intersect(simplify_at(std::move(*s->left), depth + 1),
                                    simplify_at(std::move(*s->right), depth + 1));
    }
    case GrammarExprKind::kRepeat: {
      auto* r = expr.as<GrammarExpr::Repeat>();
      return GrammarExpr::repeat(simplify_at(std::move(*r->child), depth + 1), r->quantifier);
    }
    case GrammarExprKind::kRegex: {
      const std::string& p = expr.as<GrammarExpr::Regex>()->pattern;
      if (p.size() == 1 && is_plain_literal_char(p[0])) return GrammarExpr::literal(p);
      if (p.size() == 2 && p[0] == '\\' && is_escapable_char(p[1])) {
        return GrammarExpr::literal(std::string(1, p[1]));
      }
      return expr;
    }
    case GrammarExprKind::kSeparatedSequence: {
      auto* s = expr.as<GrammarExpr::SeparatedSequence>();
      for (auto& item : s->items) *item.expr = simplify_at(std::move(*item.expr), depth + 1);
      *s->separator = simplify_at(std::move(*s->separator), depth + 1);
      return expr;
    }
    default:
      return expr;
  }
}

}  // namespace

GrammarExpr simplify_terminal_expr(GrammarExpr expr) { return simplify_at(std::move(expr), 0); }

}  // namespace quorvel::json_schema
