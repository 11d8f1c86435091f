// Terminal-rule conversion: a recursive walk over the body, one level of the
// shared nesting limit per expression level. References are resolved through
// the cache first, so a rule used from many bodies is converted once and
// every use shares its tree (Expr::Shared); the name set on the current path
// detects cycles before they recurse.
#include "quorvel/grammar/terminal_rules.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/u8_set.hpp"
#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/lexer/expression_labelled_nfa.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_regex.hpp"

namespace quorvel::grammar {
namespace {

using lexer::Expr;

class Converter {
 public:
  Converter(const TerminalRuleTable& table, TerminalExprCache& cache, NamesUnderConversion& path)
      : table_(table), cache_(cache), path_(path) {}

  base::Result<Expr> convert(const GrammarExpr& expr, std::uint32_t depth) {
    QUORVEL_TRY_VOID(check_nesting(depth));
    switch (expr.kind()) {
      case GrammarExprKind::kRef:
        return convert_ref(expr.as<GrammarExpr::Ref>()->name, depth);
      case GrammarExprKind::kGroup:
        return convert(*expr.as<GrammarExpr::Group>()->child, depth + 1);
      case GrammarExprKind::kSequence: {
        auto items = QUORVEL_TRY(convert_list(expr.as<GrammarExpr::Sequence>()->items, depth));
        if (items.size() == 1) return std::move(items.front());
        return Expr::raw_seq(std::move(items));
      }
      case GrammarExprKind::kChoice: {
        auto items =
            QUORVEL_TRY(convert_list(expr.as<GrammarExpr::Choice>()->alternatives, depth));
        if (items.size() == 1) return std::move(items.front());
        return Expr::raw_choice(std::move(items));
      }
      case GrammarExprKind::kEmpty:
        return Expr::epsilon();
      case GrammarExprKind::kSubtract: {
        const auto* s = expr.as<GrammarExpr::Subtract>();
        Expr left = QUORVEL_TRY(convert(*s->left, depth + 1));
        Expr right = QUORVEL_TRY(convert(*s->right, depth + 1));
        return Expr::exclude(std::move(left), std::move(right));
      }
      case GrammarExprKind::kIntersect: {
        const auto* s = expr.as<GrammarExpr::Intersect>();
        Expr left = QUORVEL_TRY(convert(*s->left, depth + 1));
        Expr right = QUORVEL_TRY(convert(*s->right, depth + 1));
        return Expr::intersect(std::move(left), std::move(right));
      }
      case GrammarExprKind::kRepeat: {
        const auto* r = expr.as<GrammarExpr::Repeat>();
        Expr body = QUORVEL_TRY(convert(*r->child, depth + 1));
        return Expr::repeat(std::move(body), r->quantifier.min_count(),
                            r->quantifier.max_count());
      }
      case GrammarExprKind::kLiteral:
        return Expr::bytes(std::string_view(expr.as<GrammarExpr::Literal>()->bytes));
      case GrammarExprKind::kToken:
        return base::GrammarParseError(
            "@token(" + std::to_string(expr.as<GrammarExpr::Token>()->token_id) +
            ") cannot be composed inside a byte terminal expression");
      case GrammarExprKind::kCharClass: {
        const auto* c = expr.as<GrammarExpr::CharClass>();
        return lexer::parse_pattern_or_literal(char_class_pattern(*c), c->utf8);
      }
      case GrammarExprKind::kRegex:
        return lexer::parse_pattern_or_literal(expr.as<GrammarExpr::Regex>()->pattern, true);
      case GrammarExprKind::kDfa:
        return Expr::dfa(expr.as<GrammarExpr::Dfa>()->dfa);
      case GrammarExprKind::kAnyByte:
        return Expr::byte_class(base::U8Set::from_range(0, 255));
      case GrammarExprKind::kSeparatedSequence:
        return base::GrammarParseError(
            "GrammarExpr::SeparatedSequence cannot appear inside a terminal rule");
      case GrammarExprKind::kExprNFA:
        return convert_expr_nfa(*expr.as<GrammarExpr::ExprNFA>()->automaton, depth);
    }
    return base::GrammarParseError("unknown grammar expression variant");
  }

 private:
  base::Result<std::vector<Expr>> convert_list(const std::vector<GrammarExpr>& items,
                                               std::uint32_t depth) {
    std::vector<Expr> out;
    out.reserve(items.size());
    for (const GrammarExpr& item : items) out.push_back(QUORVEL_TRY(convert(item, depth + 1)));
    return out;
  }

  base::Result<Expr> convert_ref(const std::string& name, std::uint32_t depth) {
    if (auto hit = cache_.find(name); hit != cache_.end()) return Expr::shared(hit->second);
    const auto rule = table_.find(name);
    if (rule == table_.end()) {
      return base::GrammarParseError("unresolved Ref(" + name +
                                     ") in terminal body \u2014 not found in terminal rules");
    }
    if (!path_.insert(name).second) {
      return base::GrammarParseError("cycle detected in terminal rule references: " + name);
    }
    auto converted = convert(*rule->second, depth + 1);
    if (!converted.has_value()) return std::unexpected(std::move(converted).error());
    auto shared = std::make_shared<const Expr>(std::move(converted).value());
    cache_.insert_or_assign(name, shared);
    path_.erase(name);
    return Expr::shared(std::move(shared));
  }

  base::Result<Expr> convert_expr_nfa(const ExprNFA& automaton, std::uint32_t depth) {
    std::vector<Expr> symbols = QUORVEL_TRY(convert_list(automaton.symbols, depth));
    lexer::LexerDfa dfa = QUORVEL_TRY(lexer::compile_expression_labelled_nfa(
        automaton.nfa, std::span<const Expr>(symbols)));
    return Expr::dfa(std::make_shared<const lexer::LexerDfa>(std::move(dfa)));
  }

  const TerminalRuleTable& table_;
  TerminalExprCache& cache_;
  NamesUnderConversion& path_;
};

}  // namespace

std::string char_class_pattern(const GrammarExpr::CharClass& c) {
  std::string text = c.negated ? "[^" : "[";
  text += c.class_text;
  text += ']';
  return text;
}

TerminalRuleTable terminal_rule_table(const NamedGrammar& grammar) {
  TerminalRuleTable table;
  for (const NamedRule& rule : grammar.rules) {
    if (rule.terminal) table.insert_or_assign(rule.name, &rule.expr);
  }
  return table;
}

base::Result<lexer::Expr> convert_terminal_expr(const GrammarExpr& expr,
                                                const TerminalRuleTable& table,
                                                TerminalExprCache& cache,
                                                NamesUnderConversion& path) {
  return Converter(table, cache, path).convert(expr, 0);
}

base::Result<std::map<std::string, lexer::Expr>> resolve_terminal_rules(
    const NamedGrammar& grammar) {
  const TerminalRuleTable table = terminal_rule_table(grammar);
  TerminalExprCache cache;
  std::map<std::string, lexer::Expr> out;
  for (const NamedRule& rule : grammar.rules) {
    if (!rule.terminal || rule.internal || rule.expr.is<GrammarExpr::Token>()) continue;
    lexer::Expr expr;
    if (auto hit = cache.find(rule.name); hit != cache.end()) {
      expr = *hit->second;
    } else {
      NamesUnderConversion path;
      path.insert(rule.name);
      expr = QUORVEL_TRY(convert_terminal_expr(rule.expr, table, cache, path));
      cache.insert_or_assign(rule.name, std::make_shared<const lexer::Expr>(expr));
    }
    out.insert_or_assign(rule.name, std::move(expr));
  }
  return out;
}

base::Result<std::vector<lexer::Expr>> convert_terminal_exprs(
    const NamedGrammar& grammar, const std::vector<GrammarExpr>& exprs) {
  const TerminalRuleTable table = terminal_rule_table(grammar);
  TerminalExprCache cache;
  std::vector<lexer::Expr> out;
  out.reserve(exprs.size());
  for (const GrammarExpr& expr : exprs) {
    NamesUnderConversion path;
    out.push_back(QUORVEL_TRY(convert_terminal_expr(expr, table, cache, path)));
  }
  return out;
}

}  // namespace quorvel::grammar
