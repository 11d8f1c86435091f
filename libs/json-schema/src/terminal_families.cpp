#include "quorvel/json_schema/terminal_families.hpp"

#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/terminal_rules.hpp"

namespace quorvel::json_schema {
namespace {

template <typename V>
using ExprTable = absl::flat_hash_map<lexer::Expr, V, lexer::ExprFxHash>;

std::uint8_t merge_class(std::uint8_t stored, FamilyClass incoming) {
  if (incoming.pattern_mark || stored == 2) return 2;
  if (stored == 1 || incoming.value == 1) return 1;
  return 0;
}

}  // namespace

FamilyClass family_class(const std::string* family) {
  if (family == nullptr) return {};
  if (*family == kJsonLiteralsFamily) return {1, false};
  if (*family == kJsonPatternsFamily ||
      (family->size() >= 13 && family->starts_with(kJsonPatternSingletonPrefix))) {
    return {2, true};
  }
  return {};
}

void assign_lexer_group(grammar::NamedGrammar& grammar, std::string_view family,
                        const std::set<std::string>& literals) {
  for (const std::string& lit : literals) {
    grammar.literal_lexer_groups.insert_or_assign(lit, std::string(family));
  }
}

std::set<std::string> collect_rule_literals(const grammar::NamedGrammar& grammar) {
  return grammar.anonymous_literals();
}

base::Result<std::map<std::string, lexer::Expr>> emit_json_terminal_families(
    grammar::NamedGrammar& grammar, bool singletons) {
  std::map<std::string, std::string> old_families = std::move(grammar.terminal_lexer_groups);
  grammar.terminal_lexer_groups.clear();
  std::map<std::string, lexer::Expr> resolved =
      QUORVEL_TRY(grammar::resolve_terminal_rules(grammar));

  auto resolved_of = [&](const std::string& name) -> const lexer::Expr& {
    auto it = resolved.find(name);
    if (it == resolved.end()) base::fatal("resolved emitting JSON terminal expression");
    return it->second;
  };

  ExprTable<std::uint8_t> classes;
  ExprTable<std::string> kept;
  for (const grammar::NamedRule& rule : grammar.rules) {
    if (!rule.terminal || rule.internal) continue;
    const lexer::Expr& expr = resolved_of(rule.name);
    auto old = old_families.find(rule.name);
    const std::string* family = old == old_families.end() ? nullptr : &old->second;
    const FamilyClass fc = family_class(family);
    auto [it, fresh] = classes.try_emplace(expr, fc.value);
    if (!fresh) it->second = merge_class(it->second, fc);
    if (family != nullptr && family->size() >= 20 && family->starts_with(kJsonPatternFamilyPrefix)) {
      auto [kit, kfresh] = kept.try_emplace(expr, *family);
      if (!kfresh && *family < kit->second) kit->second = *family;
    }
  }

  grammar.default_lexer_group.reset();

  ExprTable<std::string> singleton_families;
  for (const grammar::NamedRule& rule : grammar.rules) {
    if (!rule.terminal || rule.internal) continue;
    const lexer::Expr& expr = resolved_of(rule.name);
    auto cls = classes.find(expr);
    if (cls == classes.end()) base::fatal("resolved JSON terminal has a partition class");
    std::string family;
    switch (cls->second) {
      case 0:
        family = kJsonOtherFamily;
        break;
      case 1:
        family = kJsonLiteralsFamily;
        break;
      default:
        if (!singletons) {
          family = kJsonPatternsFamily;
        } else if (auto k = kept.find(expr); k != kept.end()) {
          family = k->second;
        } else {
          auto [sit, sfresh] = singleton_families.try_emplace(
              expr, std::string(kJsonPatternSingletonPrefix) + rule.name);
          family = sit->second;
        }
        break;
    }
    grammar.terminal_lexer_groups.insert_or_assign(rule.name, std::move(family));
  }

  assign_lexer_group(grammar, kJsonLiteralsFamily, collect_rule_literals(grammar));
  return resolved;
}

}  // namespace quorvel::json_schema
