// Lowering of a quor block tree to one NamedGrammar. See quor_lowering.hpp.
#include "quorvel/grammar/quor_lowering.hpp"

#include <memory>
#include <set>
#include <utility>

#include "quor_expr_rewrite.hpp"
#include "quor_text.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/grammar/quor_lexer_groups.hpp"
#include "quorvel/grammar/quor_lexical_atoms.hpp"
#include "quorvel/grammar/terminal_rules.hpp"

namespace quorvel::grammar {
namespace {

using RenameMap = base::FxHashMap<std::string, std::string>;

const std::string& renamed(const RenameMap& rename, const std::string& name, const char* what) {
  auto it = rename.find(name);
  if (it == rename.end()) base::fatal(what);
  return it->second;
}

}  // namespace

base::Result<GrammarExpr> rename_quor_references(const GrammarExpr& expr, const RenameMap& rename,
                                                 std::string_view label) {
  auto replace = [&](const GrammarExpr& e) -> base::Result<std::optional<GrammarExpr>> {
    const auto* r = e.as<GrammarExpr::Ref>();
    if (r == nullptr) return std::optional<GrammarExpr>();
    auto it = rename.find(r->name);
    if (it == rename.end()) {
      return base::GrammarParseError(quor_detail::cat(
          "definition '", r->name, "' is not visible in ", label, "; definitions are scope-local"));
    }
    return GrammarExpr::ref(it->second);
  };
  return quor_detail::rewrite_quor_expr(expr, replace,
                                        quor_detail::NfaFlags::kKeepMinimizedAndLinear);
}

namespace {

// A scope after its own rules are prepared, its names allocated and its
// lexer groups turned into partitions, waiting for its subgrammars. Kept on the heap so that
// the recursion over nested blocks keeps small stack frames.
struct PreparedScope {
  std::vector<NamedRule> working;  // block rules, extern tokens, atoms, skip, entry
  RenameMap rename;                // scope-local name -> final name
  std::string entry;               // scope-local entry name
};

[[gnu::noinline]] base::Result<std::unique_ptr<PreparedScope>> prepare_quor_scope(
    const QuorBlock& block, bool top_scope, std::string_view label, bool uniform_ignore,
    QuorLoweringContext& context) {
  auto scope = std::make_unique<PreparedScope>();

  // Kinds and ignore checks.
  const QuorKindMap kinds = QUORVEL_TRY(check_quor_definition_kinds(block, label));
  NamedGrammar flat = quor_block_named_grammar(block);
  QUORVEL_TRY_VOID(check_quor_ignore(flat, label));

  // The scope's used names and its pre-order number.
  QuorNameSet used_names;
  for (const auto& [name, kind] : kinds) used_names.insert(name);
  const std::uint64_t scope_number = context.scope_counter++;

  // Working rules: the block's rules, then the extern-token rules, exactly
  // as in the flat grammar.
  std::vector<NamedRule>& working = scope->working;
  working = std::move(flat.rules);
  flat.rules.clear();

  // The entry name, taken before any generated name.
  scope->entry = fresh_quor_name(used_names, "__quor_scope_entry");

  // Lexer atoms, when the block has a default group.
  std::map<std::string, std::string> atom_groups;
  if (block.catch_all_group) {
    atom_groups = run_quor_lexer_atom_pass(working, *block.catch_all_group,
                                           flat.literal_lexer_groups, kinds, used_names);
  }

  // Emitting terminals that can own a partition: special-token terminals
  // never do.
  std::vector<std::string> emitting_terminals;
  for (const NamedRule& rule : working) {
    if (rule.terminal && !rule.internal && !rule.expr.is<GrammarExpr::Token>()) {
      emitting_terminals.push_back(rule.name);
    }
  }

  // The entry rule, with explicit skipping when one global ignore
  // terminal cannot serve the tree.
  GrammarExpr entry_expr;
  if (!uniform_ignore && block.ignore) {
    entry_expr = run_quor_ignored_atom_pass(working, *block.ignore, block.start, kinds, used_names);
  } else {
    entry_expr = GrammarExpr::ref(block.start);
  }
  working.push_back(NamedRule{scope->entry, std::move(entry_expr), false, false});

  // Final names, allocated in byte order of the scope-local names.
  std::set<std::string> local_names;
  for (const NamedRule& rule : working) local_names.insert(rule.name);
  for (const QuorSubgrammar& sub : block.subgrammars) local_names.insert(sub.name);
  for (const std::string& name : local_names) {
    std::string final_name;
    if (top_scope && kinds.contains(name)) {
      final_name = name;
      context.used_names.insert(final_name);
    } else {
      const std::string candidate =
          top_scope ? name : quor_detail::cat("__quor_subgrammar_", scope_number, "_", name);
      final_name = fresh_quor_name(context.used_names, candidate);
    }
    scope->rename.emplace(name, std::move(final_name));
  }

  // Partitions of the scope's lexer groups.
  QUORVEL_TRY_VOID(lower_quor_lexer_groups(block, flat, kinds, emitting_terminals, atom_groups,
                                           scope->rename, top_scope, scope_number, label, context));
  return scope;
}

// The placeholder terminal of an external subgrammar.
[[gnu::noinline]] base::Result<void> emit_placeholder_rule(const std::string& key,
                                                           const std::string& final_name,
                                                           const QuorPlaceholderMap& placeholders,
                                                           QuorLoweringContext& context) {
  auto id = placeholders.find(key);
  if (id == placeholders.end()) {
    return base::GrammarParseError(
        quor_detail::cat("external subgrammar '", key, "' has no allocated placeholder token"));
  }
  context.rules.push_back(NamedRule{final_name, GrammarExpr::token(id->second), true, false});
  context.placeholders_used.emplace_back(key, id->second);
  return {};
}

// The scope's own rules under their final names.
[[gnu::noinline]] base::Result<void> emit_scope_rules(PreparedScope& scope, std::string_view label,
                                                      QuorLoweringContext& context) {
  for (NamedRule& rule : scope.working) {
    const std::string& final_name =
        renamed(scope.rename, rule.name, "working rule name must be allocated");
    GrammarExpr expr = QUORVEL_TRY(rename_quor_references(rule.expr, scope.rename, label));
    context.rules.push_back(NamedRule{final_name, std::move(expr), rule.terminal, rule.internal});
  }
  return {};
}

}  // namespace

base::Result<std::string> lower_quor_scope(const QuorBlock& block, bool top_scope,
                                           std::string_view label, std::string_view key_prefix,
                                           bool uniform_ignore,
                                           const QuorPlaceholderMap& placeholders,
                                           QuorLoweringContext& context, std::uint32_t depth) {
  QUORVEL_TRY_VOID(check_nesting(depth));
  std::unique_ptr<PreparedScope> scope =
      QUORVEL_TRY(prepare_quor_scope(block, top_scope, label, uniform_ignore, context));

  // Subgrammars, in declaration order, before the scope's own rules.
  for (const QuorSubgrammar& sub : block.subgrammars) {
    const std::string key = quor_child_key(key_prefix, sub.name);
    const std::string& final_name =
        renamed(scope->rename, sub.name, "subgrammar name must be allocated");
    const QuorBlock* body = quor_subgrammar_body(sub);
    if (body == nullptr) {
      QUORVEL_TRY_VOID(emit_placeholder_rule(key, final_name, placeholders, context));
      continue;
    }
    std::string sub_entry =
        QUORVEL_TRY(lower_quor_scope(*body, false, quor_child_label(label, sub.name), key,
                                     uniform_ignore, placeholders, context, depth + 1));
    context.rules.push_back(
        NamedRule{final_name, GrammarExpr::ref(std::move(sub_entry)), false, false});
  }

  // Then the scope's own rules; the result is the entry's final name.
  QUORVEL_TRY_VOID(emit_scope_rules(*scope, label, context));
  return renamed(scope->rename, scope->entry, "scope entry must be allocated");
}

base::Result<QuorLoweringResult> lower_quor_block(const QuorBlock& block,
                                                  const QuorPlaceholderMap& placeholders) {
  constexpr std::string_view kTopLabel = "grammar";
  QUORVEL_TRY(check_quor_definition_kinds(block, kTopLabel));

  // A block without subgrammars is its own flat grammar: nothing generated,
  // nothing renamed, the lexer groups stay groups.
  NamedGrammar flat = quor_block_named_grammar(block);
  QUORVEL_TRY_VOID(check_quor_ignore(flat, kTopLabel));
  if (block.subgrammars.empty()) return QuorLoweringResult{std::move(flat), {}};

  // One global ignore terminal serves the tree only when every scope ignores
  // a terminal with the same lexer expression.
  bool uniform_ignore = false;
  if (flat.ignore) {
    auto resolved = QUORVEL_TRY(resolve_terminal_rules(flat));
    auto it = resolved.find(*flat.ignore);
    if (it == resolved.end()) {
      return base::GrammarParseError(quor_detail::cat("ignore terminal '", *flat.ignore,
                                                      "' could not be resolved in ", kTopLabel));
    }
    uniform_ignore = QUORVEL_TRY(quor_scope_ignore_matches(block, it->second, kTopLabel));
  }

  QuorLoweringContext context;
  std::string start = QUORVEL_TRY(
      lower_quor_scope(block, true, kTopLabel, "", uniform_ignore, placeholders, context));

  NamedGrammar all_terminals;
  all_terminals.rules = context.rules;
  all_terminals.start = start;
  auto resolved = QUORVEL_TRY(resolve_terminal_rules(all_terminals));
  all_terminals.rules.clear();
  QuorPartitionMaps partitions = merge_quor_partitions(context, resolved);

  QuorLoweringResult result;
  result.grammar.rules = std::move(context.rules);
  result.grammar.start = std::move(start);
  if (uniform_ignore) result.grammar.ignore = block.ignore;
  result.grammar.terminal_lexer_groups = std::move(partitions.terminal_partitions);
  result.grammar.literal_lexer_groups = std::move(partitions.literal_partitions);
  result.placeholders_used = std::move(context.placeholders_used);
  return result;
}

}  // namespace quorvel::grammar
