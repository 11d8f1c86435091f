// Lexer atoms and ignored atoms of one quor scope. See quor_lexical_atoms.hpp.
#include "quorvel/grammar/quor_lexical_atoms.hpp"

#include <utility>

#include "quor_expr_rewrite.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/grammar_expr_walk.hpp"

namespace quorvel::grammar {
namespace {

using quor_detail::NfaFlags;
using quor_detail::rewrite_quor_expr;

bool is_lexical_leaf(GrammarExprKind kind) {
  switch (kind) {
    case GrammarExprKind::kLiteral:
    case GrammarExprKind::kCharClass:
    case GrammarExprKind::kRegex:
    case GrammarExprKind::kDfa:
    case GrammarExprKind::kAnyByte:
      return true;
    default:
      return false;
  }
}

bool is_byte_operator(GrammarExprKind kind) {
  return kind == GrammarExprKind::kSubtract || kind == GrammarExprKind::kIntersect;
}

// The atom rewrites have infallible replacements, so the walk cannot fail.
GrammarExpr infallible(base::Result<GrammarExpr> rewritten) {
  if (!rewritten.has_value()) base::fatal("quor atom rewrite cannot fail");
  return std::move(*rewritten);
}

}  // namespace

bool is_structural_expr(const GrammarExpr& expr, const std::set<std::string>& names) {
  const bool complete = walk_grammar_expr(expr, ChildOrder::kReversed, [&](const GrammarExpr& e) {
    const auto* ref = e.as<GrammarExpr::Ref>();
    return ref != nullptr && !names.contains(ref->name) ? WalkStep::kStop : WalkStep::kDescend;
  });
  return !complete;
}

GrammarExpr make_lexer_atom(LexerAtomContext& context, const GrammarExpr& expr) {
  if (auto it = context.atom_map.find(expr); it != context.atom_map.end()) {
    return GrammarExpr::ref(it->second);
  }
  if (context.used_names == nullptr) base::fatal("lexer atom context needs the scope's used names");
  std::string group = context.default_group;
  if (const auto* literal = expr.as<GrammarExpr::Literal>()) {
    if (auto g = context.literal_groups.find(literal->bytes); g != context.literal_groups.end()) {
      group = g->second;
    }
  }
  std::string name = fresh_quor_name(*context.used_names, "__quor_lexer_atom");
  context.new_rules.push_back(NamedRule{name, expr, true, false});
  context.atom_groups[name] = std::move(group);
  context.atom_map.emplace(expr, name);
  return GrammarExpr::ref(std::move(name));
}

GrammarExpr lower_lexer_atoms(LexerAtomContext& context, const GrammarExpr& expr) {
  auto replace = [&context](const GrammarExpr& e) -> base::Result<std::optional<GrammarExpr>> {
    const GrammarExprKind kind = e.kind();
    if (is_lexical_leaf(kind)) return make_lexer_atom(context, e);
    if (is_byte_operator(kind) && !is_structural_expr(e, context.terminal_set)) {
      return make_lexer_atom(context, e);
    }
    return std::optional<GrammarExpr>();
  };
  return infallible(rewrite_quor_expr(expr, replace, NfaFlags::kClear));
}

GrammarExpr make_ignored_atom(IgnoredAtomContext& context, const GrammarExpr& expr) {
  if (auto it = context.atom_map.find(expr); it != context.atom_map.end()) {
    return GrammarExpr::ref(it->second);
  }
  if (context.used_names == nullptr) {
    base::fatal("ignored atom context needs the scope's used names");
  }
  std::string name = fresh_quor_name(*context.used_names, "__quor_ignored_atom");
  std::vector<GrammarExpr> body;
  body.push_back(GrammarExpr::ref(context.skip_name));
  body.push_back(expr);
  context.new_rules.push_back(
      NamedRule{name, GrammarExpr::sequence(std::move(body)), false, false});
  context.atom_map.emplace(expr, name);
  return GrammarExpr::ref(std::move(name));
}

GrammarExpr lower_ignored_atoms(IgnoredAtomContext& context, const GrammarExpr& expr) {
  auto replace = [&context](const GrammarExpr& e) -> base::Result<std::optional<GrammarExpr>> {
    const GrammarExprKind kind = e.kind();
    if (const auto* r = e.as<GrammarExpr::Ref>()) {
      if (context.emitting_set.contains(r->name) || context.subgrammar_set.contains(r->name)) {
        return make_ignored_atom(context, e);
      }
      return std::optional<GrammarExpr>();
    }
    if (kind == GrammarExprKind::kToken || is_lexical_leaf(kind)) {
      return make_ignored_atom(context, e);
    }
    if (is_byte_operator(kind) && !is_structural_expr(e, context.emitting_set)) {
      return make_ignored_atom(context, e);
    }
    return std::optional<GrammarExpr>();
  };
  return infallible(rewrite_quor_expr(expr, replace, NfaFlags::kClear));
}

std::map<std::string, std::string> run_quor_lexer_atom_pass(
    std::vector<NamedRule>& working_rules, const std::string& default_group,
    const std::map<std::string, std::string>& literal_groups, const QuorKindMap& kinds,
    QuorNameSet& used_names) {
  LexerAtomContext context;
  context.default_group = default_group;
  context.literal_groups = literal_groups;
  for (const auto& [name, kind] : kinds) {
    if (kind == QuorDefinitionKind::Terminal) context.terminal_set.insert(name);
  }
  context.used_names = &used_names;
  for (NamedRule& rule : working_rules) {
    if (rule.terminal) continue;
    rule.expr = lower_lexer_atoms(context, rule.expr);
  }
  for (NamedRule& atom : context.new_rules) working_rules.push_back(std::move(atom));
  return std::move(context.atom_groups);
}

GrammarExpr run_quor_ignored_atom_pass(std::vector<NamedRule>& working_rules,
                                       const std::string& ignore_name, const std::string& start,
                                       const QuorKindMap& kinds, QuorNameSet& used_names) {
  IgnoredAtomContext context;
  context.skip_name = fresh_quor_name(used_names, "__quor_ignore_skip");
  // skip = eps | skip ignore: any number of ignore terminals, left-recursive.
  {
    std::vector<GrammarExpr> more;
    more.push_back(GrammarExpr::ref(context.skip_name));
    more.push_back(GrammarExpr::ref(ignore_name));
    std::vector<GrammarExpr> alternatives;
    alternatives.push_back(GrammarExpr::empty());
    alternatives.push_back(GrammarExpr::sequence(std::move(more)));
    working_rules.push_back(
        NamedRule{context.skip_name, GrammarExpr::choice(std::move(alternatives)), false, false});
  }
  for (const NamedRule& rule : working_rules) {
    if (rule.terminal && !rule.internal) context.emitting_set.insert(rule.name);
  }
  for (const auto& [name, kind] : kinds) {
    if (kind == QuorDefinitionKind::Subgrammar) context.subgrammar_set.insert(name);
  }
  context.used_names = &used_names;
  for (NamedRule& rule : working_rules) {
    if (rule.terminal || rule.name == context.skip_name) continue;
    rule.expr = lower_ignored_atoms(context, rule.expr);
  }
  GrammarExpr start_expr = lower_ignored_atoms(context, GrammarExpr::ref(start));
  for (NamedRule& atom : context.new_rules) working_rules.push_back(std::move(atom));

  GrammarExpr skip_ref = GrammarExpr::ref(context.skip_name);
  if (start_expr.is<GrammarExpr::Empty>()) return skip_ref;
  if (auto* seq = start_expr.as<GrammarExpr::Sequence>()) {
    seq->items.push_back(std::move(skip_ref));
    return start_expr;
  }
  std::vector<GrammarExpr> items;
  items.push_back(std::move(start_expr));
  items.push_back(std::move(skip_ref));
  return GrammarExpr::sequence(std::move(items));
}

}  // namespace quorvel::grammar
