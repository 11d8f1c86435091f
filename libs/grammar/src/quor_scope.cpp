// Scope checks and views of quor blocks. See quor_scope.hpp.
#include "quorvel/grammar/quor_scope.hpp"

#include <utility>

#include "quor_text.hpp"
#include "quorvel/grammar/grammar_expr_walk.hpp"
#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/grammar/terminal_rules.hpp"

namespace quorvel::grammar {
namespace {

// The parser rule that stands for an extern token: one Token, or a Choice of
// one Token per id (none or several).
NamedRule extern_token_rule(const QuorExternToken& token) {
  GrammarExpr body;
  if (token.token_ids.size() == 1) {
    body = GrammarExpr::token(token.token_ids.front());
  } else {
    std::vector<GrammarExpr> alternatives;
    alternatives.reserve(token.token_ids.size());
    for (std::uint32_t id : token.token_ids) alternatives.push_back(GrammarExpr::token(id));
    body = GrammarExpr::choice(std::move(alternatives));
  }
  return NamedRule{token.name, std::move(body), false, false};
}

base::Result<void> validate_tree_at(const QuorBlock& block, std::string_view label,
                                    std::uint32_t depth) {
  QUORVEL_TRY_VOID(check_nesting(depth));
  QUORVEL_TRY(check_quor_definition_kinds(block, label));
  for (const QuorSubgrammar& sub : block.subgrammars) {
    if (const QuorBlock* body = quor_subgrammar_body(sub)) {
      QUORVEL_TRY_VOID(validate_tree_at(*body, quor_child_label(label, sub.name), depth + 1));
    }
  }
  return {};
}

base::Result<bool> ignore_matches_at(const QuorBlock& block, const lexer::Expr& ignore_expr,
                                     std::string_view label, std::uint32_t depth) {
  QUORVEL_TRY_VOID(check_nesting(depth));
  NamedGrammar flat = quor_block_named_grammar(block);
  QUORVEL_TRY_VOID(check_quor_ignore(flat, label));
  if (!flat.ignore) return false;
  auto resolved = QUORVEL_TRY(resolve_terminal_rules(flat));
  auto it = resolved.find(*flat.ignore);
  if (it == resolved.end()) {
    return base::GrammarParseError(
        quor_detail::cat("ignore terminal '", *flat.ignore, "' could not be resolved in ", label));
  }
  if (!(it->second == ignore_expr)) return false;
  for (const QuorSubgrammar& sub : block.subgrammars) {
    const QuorBlock* body = quor_subgrammar_body(sub);
    if (body == nullptr) continue;
    const bool same = QUORVEL_TRY(
        ignore_matches_at(*body, ignore_expr, quor_child_label(label, sub.name), depth + 1));
    if (!same) return false;
  }
  return true;
}

}  // namespace

QuorDefinitionKind quor_rule_kind(const NamedRule& rule) {
  if (!rule.terminal) return QuorDefinitionKind::Nonterminal;
  return rule.internal ? QuorDefinitionKind::InternalTerminal : QuorDefinitionKind::Terminal;
}

std::string quor_child_label(std::string_view parent_label, std::string_view name) {
  return quor_detail::cat(parent_label, "::", name);
}

std::string quor_child_key(std::string_view parent_key, std::string_view name) {
  if (parent_key.empty()) return std::string(name);
  return quor_detail::cat(parent_key, "::", name);
}

base::Result<QuorKindMap> check_quor_definition_kinds(const QuorBlock& block,
                                                      std::string_view label) {
  QuorKindMap kinds;
  for (const NamedRule& rule : block.rules) {
    const QuorDefinitionKind kind = quor_rule_kind(rule);
    auto [it, inserted] = kinds.emplace(rule.name, kind);
    if (!inserted && it->second != kind) {
      return base::GrammarParseError(
          quor_detail::cat("definition '", rule.name, "' has conflicting kinds in ", label));
    }
  }
  for (const QuorExternToken& token : block.extern_tokens) {
    if (!kinds.emplace(token.name, QuorDefinitionKind::ExternToken).second) {
      return base::GrammarParseError(
          quor_detail::cat("duplicate definition '", token.name, "' in ", label));
    }
  }
  for (const QuorSubgrammar& sub : block.subgrammars) {
    if (!kinds.emplace(sub.name, QuorDefinitionKind::Subgrammar).second) {
      return base::GrammarParseError(quor_detail::cat(
          "subgrammar '", sub.name, "' conflicts with another definition in ", label));
    }
  }
  for (const NamedRule& rule : block.rules) {
    if (!rule.terminal) continue;
    for (const QuorExternToken& token : block.extern_tokens) {
      if (grammar_expr_mentions(rule.expr, token.name)) {
        return base::GrammarParseError(quor_detail::cat(
            "external terminal '", token.name, "' cannot be referenced from terminal body '",
            rule.name, "' in ", label));
      }
    }
  }
  auto start = kinds.find(block.start);
  if (start == kinds.end()) {
    return base::GrammarParseError(quor_detail::cat("start '", block.start, "' is not defined in ",
                                                    label, "; definitions are scope-local"));
  }
  if (start->second == QuorDefinitionKind::InternalTerminal) {
    return base::GrammarParseError(
        quor_detail::cat("start '", block.start, "' in ", label, " is an internal terminal"));
  }
  return kinds;
}

base::Result<void> validate_quor_block_tree(const QuorBlock& block, std::string_view label) {
  return validate_tree_at(block, label, 0);
}

NamedGrammar quor_block_named_grammar(const QuorBlock& block) {
  NamedGrammar g;
  g.rules.reserve(block.rules.size() + block.extern_tokens.size());
  g.rules = block.rules;
  for (const QuorExternToken& token : block.extern_tokens)
    g.rules.push_back(extern_token_rule(token));
  g.start = block.start;
  g.ignore = block.ignore;
  g.default_lexer_group = block.catch_all_group;
  g.terminal_lexer_groups = block.terminal_groups;
  g.literal_lexer_groups = block.literal_groups;
  if (block.literals_group) {
    std::set<std::string> literals;
    for (const NamedRule& rule : g.rules) {
      if (!rule.terminal) collect_parser_literals(rule.expr, literals);
    }
    // Explicit assignments win over "@literals": emplace keeps them.
    for (const std::string& literal : literals) {
      g.literal_lexer_groups.emplace(literal, *block.literals_group);
    }
  }
  return g;
}

base::Result<void> check_quor_ignore(const NamedGrammar& flat, std::string_view label) {
  if (!flat.ignore) return {};
  const std::string& ignore = *flat.ignore;
  const NamedRule* rule = flat.find_rule(ignore);
  if (rule == nullptr) {
    return base::GrammarParseError(quor_detail::cat("ignore terminal '", ignore,
                                                    "' is not defined in ", label,
                                                    "; definitions are scope-local"));
  }
  if (!rule->terminal || rule->internal) {
    return base::GrammarParseError(quor_detail::cat("ignore '", ignore, "' in ", label,
                                                    " must name a local emitting terminal"));
  }
  if (rule->expr.is<GrammarExpr::Token>()) {
    return base::GrammarParseError("a special LLM token terminal cannot be the ignore terminal");
  }
  auto resolved = QUORVEL_TRY(resolve_terminal_rules(flat));
  auto it = resolved.find(ignore);
  if (it == resolved.end()) {
    return base::GrammarParseError(
        quor_detail::cat("ignore terminal '", ignore, "' could not be resolved in ", label));
  }
  if (it->second.is_nullable()) {
    return base::GrammarParseError(quor_detail::cat("ignore terminal '", ignore, "' in ", label,
                                                    " must consume at least one byte"));
  }
  for (const NamedRule& r : flat.rules) {
    if (!r.terminal && grammar_expr_mentions(r.expr, ignore)) {
      return base::GrammarParseError(quor_detail::cat(
          "ignore terminal '", ignore, "' is referenced explicitly by parser rule '", r.name,
          "' in ", label,
          "; ignored terminals are implicit at grammar boundaries and between lexical atoms"));
    }
  }
  return {};
}

base::Result<bool> quor_scope_ignore_matches(const QuorBlock& block, const lexer::Expr& ignore_expr,
                                             std::string_view label) {
  return ignore_matches_at(block, ignore_expr, label, 0);
}

bool grammar_expr_mentions(const GrammarExpr& expr, std::string_view name) {
  return !walk_grammar_expr(expr, ChildOrder::kWritten, [&](const GrammarExpr& e) {
    const auto* r = e.as<GrammarExpr::Ref>();
    return r != nullptr && r->name == name ? WalkStep::kStop : WalkStep::kDescend;
  });
}

void collect_token_ids(const GrammarExpr& expr, std::set<std::uint32_t>& ids) {
  walk_grammar_expr(expr, ChildOrder::kWritten, [&](const GrammarExpr& e) {
    if (const auto* t = e.as<GrammarExpr::Token>()) ids.insert(t->token_id);
    return WalkStep::kDescend;
  });
}

bool has_extern_subgrammar(const QuorSubgrammar& subgrammar) {
  std::vector<const QuorSubgrammar*> stack{&subgrammar};
  while (!stack.empty()) {
    const QuorSubgrammar* sub = stack.back();
    stack.pop_back();
    const QuorBlock* body = quor_subgrammar_body(*sub);
    if (body == nullptr) return true;
    for (const QuorSubgrammar& child : body->subgrammars) stack.push_back(&child);
  }
  return false;
}

std::string fresh_quor_name(QuorNameSet& used, std::string_view base) {
  std::string name(base);
  for (std::uint64_t n = 1; used.contains(name); ++n) name = quor_detail::cat(base, "_", n);
  used.insert(name);
  return name;
}

}  // namespace quorvel::grammar
