// Right-linear compression and unreachable-rule pruning; see right_linear.hpp.
#include "quorvel/grammar/right_linear.hpp"

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/grammar/grammar_expr_walk.hpp"
#include "quorvel/grammar/nesting_limit.hpp"

namespace quorvel::grammar {
namespace {

using finite_automata::StateId;

bool profile_compile_requested() {
  return base::switches::read_now::profile_compile() ||
         base::switches::read_now::profile_compile_summary();
}

// A table-construction mode selected through QUORVEL_GLR_TABLE_CONSTRUCTION:
// the parser is then built by the chosen construction from plain rules, so
// no rules are folded into automata.
bool glr_table_construction_mode_selected() {
  const std::optional<std::string> raw = base::env_text(base::switches::kGlrTableConstruction);
  if (!raw) return false;
  const std::string_view v = base::trim_unicode_space(*raw);
  for (std::string_view mode : {"lalr", "legacy", "core-lac", "row-bisim", "legacy-row-bisim"})
    if (base::equals_ascii_nocase(v, mode)) return true;
  return false;
}

bool lexer_settings_absent(const NamedGrammar& g) {
  return !g.ignore && !g.default_lexer_group && g.terminal_lexer_groups.empty() &&
         g.literal_lexer_groups.empty();
}

// The analysis shared by both compressions.
struct GrammarIndex {
  RuleNameMap rules;
  RuleNameSet terminal_names;
  std::vector<std::string> parser_names;  // rule order, repeats kept
  MacroMap macros;
};

GrammarIndex index_grammar(const NamedGrammar& g) {
  GrammarIndex ix;
  ix.rules = rule_name_map(g);
  for (const NamedRule& r : g.rules) {
    if (r.terminal) {
      ix.terminal_names.insert(r.name);
    } else {
      ix.parser_names.push_back(r.name);
    }
  }
  ix.macros = find_right_linear_macros(ix.rules, ix.terminal_names, ix.parser_names, g.start);
  return ix;
}

// Builds the ExprNFA of a group of right-linear rules; see the header for
// the state numbering.
class RightLinearBuilder {
 public:
  static std::optional<RightLinearBuilder> create(RuleNameSet group, std::string_view start) {
    if (!group.contains(start)) return std::nullopt;
    RightLinearBuilder b;
    b.nfa_ = ExprNFA::create();
    b.states_.emplace(std::string(start), 0);
    for (const std::string& name : group)
      if (name != start) b.states_.emplace(name, b.nfa_.add_state());
    b.final_ = b.nfa_.add_state();
    b.nfa_.nfa.states[b.final_].is_accepting = true;
    b.group_ = std::move(group);
    return b;
  }

  StateId state_of(std::string_view name) const {
    const auto it = states_.find(name);
    if (it == states_.end()) base::fatal("no entry found for key");
    return it->second;
  }
  StateId final_state() const { return final_; }

  // Whether `e` can reach a group reference; separated sequences and
  // automata count as mentioning (they cannot be encoded either way).
  bool mentions_group(const GrammarExpr& e) const {
    switch (e.kind()) {
      case GrammarExprKind::kRef:
        return group_.contains(e.as<GrammarExpr::Ref>()->name);
      case GrammarExprKind::kGroup:
        return mentions_group(*e.as<GrammarExpr::Group>()->child);
      case GrammarExprKind::kRepeat:
        return mentions_group(*e.as<GrammarExpr::Repeat>()->child);
      case GrammarExprKind::kSequence:
        for (const GrammarExpr& item : e.as<GrammarExpr::Sequence>()->items)
          if (mentions_group(item)) return true;
        return false;
      case GrammarExprKind::kChoice:
        for (const GrammarExpr& item : e.as<GrammarExpr::Choice>()->alternatives)
          if (mentions_group(item)) return true;
        return false;
      case GrammarExprKind::kSubtract: {
        const auto* s = e.as<GrammarExpr::Subtract>();
        return mentions_group(*s->left) || mentions_group(*s->right);
      }
      case GrammarExprKind::kIntersect: {
        const auto* s = e.as<GrammarExpr::Intersect>();
        return mentions_group(*s->left) || mentions_group(*s->right);
      }
      case GrammarExprKind::kSeparatedSequence:
      case GrammarExprKind::kExprNFA:
        return true;
      default:
        return false;
    }
  }

  // Encodes `e` between `from` and `to`; false when a group reference is
  // not in tail position (or sits under a construct that cannot carry one).
  // A failure may leave states behind: the caller drops the builder.
  bool add_expr(const GrammarExpr& e, StateId from, StateId to) {
    if (!mentions_group(e)) {
      if (e.is<GrammarExpr::Empty>()) {
        nfa_.add_epsilon(from, to);
      } else {
        nfa_.add_transition(from, e, to);
      }
      return true;
    }
    switch (e.kind()) {
      case GrammarExprKind::kRef:
        if (to != final_) return false;
        nfa_.add_epsilon(from, state_of(e.as<GrammarExpr::Ref>()->name));
        return true;
      case GrammarExprKind::kGroup:
        return add_expr(*e.as<GrammarExpr::Group>()->child, from, to);
      case GrammarExprKind::kSequence: {
        const auto& items = e.as<GrammarExpr::Sequence>()->items;
        StateId cur = from;
        for (size_t i = 0; i + 1 < items.size(); ++i) {
          const StateId next = nfa_.add_state();
          if (!add_expr(items[i], cur, next)) return false;
          cur = next;
        }
        return add_expr(items.back(), cur, to);
      }
      case GrammarExprKind::kChoice:
        for (const GrammarExpr& item : e.as<GrammarExpr::Choice>()->alternatives)
          if (!add_expr(item, from, to)) return false;
        return true;
      case GrammarExprKind::kRepeat: {
        const auto* r = e.as<GrammarExpr::Repeat>();
        if (r->quantifier.kind() != QuantifierKind::kOptional) return false;
        nfa_.add_epsilon(from, to);
        return add_expr(*r->child, from, to);
      }
      default:
        return false;
    }
  }

  // Ends building: the stored automaton, marked right-linear.
  ExprNFA finish(bool direct_regular_parser) && {
    ExprNFA out = std::move(nfa_).finish();
    out.right_linear = true;
    out.direct_regular_parser = direct_regular_parser;
    return out;
  }

 private:
  RightLinearBuilder() = default;

  ExprNFA nfa_;
  std::map<std::string, StateId, std::less<>> states_;
  RuleNameSet group_;
  StateId final_ = 0;
};

uint64_t transition_count(const ExprNFA& a) {
  uint64_t n = 0;
  for (const auto& s : a.nfa.states) n += s.transitions.size() + s.epsilons.size();
  return n;
}

std::optional<InlinedMacro> inline_at(const GrammarExpr& e, const RuleNameSet& terminal_names,
                                      const MacroMap& macros, uint64_t depth) {
  // A node at depth d sits under d ancestors, so the whole is larger than
  // d: deeper than the limit can never fit (and keeps the recursion short).
  if (depth >= kMaxRightLinearMacroNodes) return std::nullopt;
  std::optional<InlinedMacro> out;
  switch (e.kind()) {
    case GrammarExprKind::kRef: {
      const std::string& name = e.as<GrammarExpr::Ref>()->name;
      if (terminal_names.contains(name)) {
        out = InlinedMacro{e, 1};
      } else if (const auto it = macros.find(name); it != macros.end()) {
        out = it->second;
      } else {
        return std::nullopt;
      }
      break;
    }
    case GrammarExprKind::kSeparatedSequence:
    case GrammarExprKind::kExprNFA:
      return std::nullopt;
    default: {  // the other nodes, leaves (copied, size 1) included
      const std::size_t n = expr_child_count(e);
      std::vector<GrammarExpr> copies;
      copies.reserve(n);
      uint64_t total = 1;
      for (std::size_t i = 0; i < n; ++i) {
        auto c = inline_at(expr_child(e, i), terminal_names, macros, depth + 1);
        if (!c) return std::nullopt;
        total += c->size;
        if (total > kMaxRightLinearMacroNodes) return std::nullopt;
        copies.push_back(std::move(c->expr));
      }
      out = InlinedMacro{rebuild_expr(e, std::move(copies)), total};
      break;
    }
  }
  if (out->size > kMaxRightLinearMacroNodes) return std::nullopt;
  return out;
}

std::optional<GrammarExpr> substitute_at(const GrammarExpr& e, const RuleNameSet& terminal_names,
                                         const MacroMap& macros, uint32_t depth) {
  if (!check_nesting(depth).has_value()) return std::nullopt;
  switch (e.kind()) {
    case GrammarExprKind::kRef: {
      const std::string& name = e.as<GrammarExpr::Ref>()->name;
      if (!terminal_names.contains(name))
        if (const auto it = macros.find(name); it != macros.end()) return it->second.expr;
      return e;
    }
    case GrammarExprKind::kSeparatedSequence:
    case GrammarExprKind::kExprNFA:
      return e;  // kept as they are
    default: {  // the other nodes, leaves (copied) included
      const std::size_t n = expr_child_count(e);
      std::vector<GrammarExpr> copies;
      copies.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto c = substitute_at(expr_child(e, i), terminal_names, macros, depth + 1);
        if (!c) return std::nullopt;
        copies.push_back(std::move(*c));
      }
      return rebuild_expr(e, std::move(copies));
    }
  }
}

// The referenced names of `e` that are not terminal rules, ascending.
RuleNameSet non_terminal_references(const GrammarExpr& e, const RuleNameSet& terminal_names) {
  return collect_rule_references_except(e, terminal_names);
}

}  // namespace

// ---- Building blocks ---------------------------------------------------------------

RuleNameMap rule_name_map(const NamedGrammar& grammar) {
  RuleNameMap map;
  for (const NamedRule& r : grammar.rules) map.insert_or_assign(r.name, &r);
  return map;
}

void collect_rule_references(const GrammarExpr& e, RuleNameSet& out) {
  walk_grammar_expr(e, ChildOrder::kWritten, [&](const GrammarExpr& cur) {
    if (const auto* r = cur.as<GrammarExpr::Ref>()) out.insert(r->name);
    return WalkStep::kDescend;
  });
}

RuleNameSet collect_rule_references_except(const GrammarExpr& e, const RuleNameSet& excluded) {
  RuleNameSet all;
  collect_rule_references(e, all);
  RuleNameSet out;
  for (const std::string& name : all)
    if (!excluded.contains(name)) out.insert(name);
  return out;
}

std::optional<InlinedMacro> inline_macro_expression(const GrammarExpr& e,
                                                    const RuleNameSet& terminal_names,
                                                    const MacroMap& macros) {
  return inline_at(e, terminal_names, macros, 0);
}

std::optional<GrammarExpr> substitute_macros(const GrammarExpr& e,
                                             const RuleNameSet& terminal_names,
                                             const MacroMap& macros) {
  return substitute_at(e, terminal_names, macros, 0);
}

MacroMap find_right_linear_macros(const RuleNameMap& rules, const RuleNameSet& terminal_names,
                                  std::span<const std::string> parser_names,
                                  std::string_view start) {
  RuleNameSet candidates;
  for (const std::string& name : parser_names)
    if (name != start) candidates.insert(name);

  std::map<std::string, size_t, std::less<>> pending;
  std::map<std::string, std::vector<std::string>, std::less<>> dependents;
  for (const std::string& c : candidates) {
    RuleNameSet deps;
    if (const auto it = rules.find(c); it != rules.end())
      deps = collect_rule_references_except(it->second->expr, terminal_names);
    pending[c] = deps.size();
    for (const std::string& d : deps) dependents[d].push_back(c);
  }
  // Candidates are visited in name order, so every list is already ascending
  // and free of repeats.

  std::deque<std::string> work;
  for (const std::string& c : candidates)
    if (pending[c] == 0) work.push_back(c);

  MacroMap macros;
  while (!work.empty()) {
    const std::string name = std::move(work.front());
    work.pop_front();
    const auto rule = rules.find(name);
    if (rule == rules.end()) continue;
    std::optional<InlinedMacro> inlined =
        inline_macro_expression(rule->second->expr, terminal_names, macros);
    if (!inlined) continue;
    macros.insert_or_assign(name, std::move(*inlined));
    if (const auto it = dependents.find(name); it != dependents.end()) {
      for (const std::string& d : it->second)
        if (--pending[d] == 0) work.push_back(d);
    }
  }
  return macros;
}

// ---- Entry points ------------------------------------------------------------

bool right_linear_compression(NamedGrammar& grammar, std::uint32_t min_parser_rules,
                              bool profile) {
  if (!lexer_settings_absent(grammar)) return false;
  uint64_t parser_rules = 0;
  for (const NamedRule& r : grammar.rules) parser_rules += r.terminal ? 0 : 1;
  if (parser_rules < min_parser_rules) return false;

  const GrammarIndex ix = index_grammar(grammar);
  RuleNameSet group;
  for (const std::string& name : ix.parser_names)
    if (!ix.macros.contains(name)) group.insert(name);
  std::optional<RightLinearBuilder> builder = RightLinearBuilder::create(group, grammar.start);
  if (!builder) return false;

  for (const std::string& name : group) {
    const auto rule = ix.rules.find(name);
    if (rule == ix.rules.end()) base::fatal("no entry found for key");
    std::optional<GrammarExpr> body =
        substitute_macros(rule->second->expr, ix.terminal_names, ix.macros);
    if (!body) return false;  // nested past the limit: leave the grammar alone
    if (!builder->add_expr(*body, builder->state_of(name), builder->final_state())) return false;
  }

  ExprNFA automaton = std::move(*builder).finish(/*direct_regular_parser=*/true);
  const uint64_t input_rules = grammar.rules.size();
  const uint64_t nfa_states = automaton.nfa.states.size();
  const uint64_t nfa_transitions = transition_count(automaton);

  std::vector<NamedRule> kept;
  kept.reserve(grammar.rules.size() + 1 - parser_rules);
  for (NamedRule& r : grammar.rules)
    if (r.terminal) kept.push_back(std::move(r));
  kept.push_back(NamedRule{grammar.start, GrammarExpr::expr_nfa(std::move(automaton)),
                           /*terminal=*/false, /*internal=*/false});
  grammar.rules = std::move(kept);

  if (profile && profile_compile_requested()) {
    base::DiagLine(base::DiagTag::kProfile, "right_linear_compression")
        .kv("selected", true)
        .kv("input_rules", input_rules)
        .kv("parser_rules", parser_rules)
        .kv("macros", static_cast<uint64_t>(ix.macros.size()))
        .kv("nfa_states", nfa_states)
        .kv("nfa_transitions", nfa_transitions)
        .emit();
  }
  return true;
}

bool right_linear_partial_compression(NamedGrammar& grammar) {
  if (glr_table_construction_mode_selected()) return false;
  if (base::switches::read_now::disable_right_linear_compression()) return false;
  if (right_linear_compression(grammar, kRightLinearMinParserRules, /*profile=*/true)) return true;
  if (!lexer_settings_absent(grammar)) return false;

  const GrammarIndex ix = index_grammar(grammar);
  // The start rule is looked up as everywhere else (the last rule of the
  // name) and must be a parser rule: the alternative is replaced in that
  // very rule.
  const auto start_it = ix.rules.find(grammar.start);
  if (start_it == ix.rules.end() || start_it->second->terminal) return false;
  const NamedRule* start_rule = start_it->second;
  const auto* start_choice = start_rule->expr.as<GrammarExpr::Choice>();
  if (start_choice == nullptr) return false;

  for (size_t alt = 0; alt < start_choice->alternatives.size(); ++alt) {
    std::optional<GrammarExpr> alternative =
        substitute_macros(start_choice->alternatives[alt], ix.terminal_names, ix.macros);
    if (!alternative) continue;

    // The region: the non-macro parser rules the alternative reaches.
    RuleNameSet region;
    std::vector<GrammarExpr> bodies;  // substituted, in the order names joined
    std::vector<std::string> order;
    std::deque<std::string> work;
    for (const std::string& n : non_terminal_references(*alternative, ix.terminal_names))
      work.push_back(n);
    bool usable = true;
    while (usable && !work.empty()) {
      std::string name = std::move(work.front());
      work.pop_front();
      if (ix.macros.contains(name) || region.contains(name)) continue;
      region.insert(name);
      const auto rule = ix.rules.find(name);
      if (rule == ix.rules.end()) {
        usable = false;
        break;
      }
      std::optional<GrammarExpr> body =
          substitute_macros(rule->second->expr, ix.terminal_names, ix.macros);
      if (!body) {
        usable = false;
        break;
      }
      for (const std::string& n : non_terminal_references(*body, ix.terminal_names))
        work.push_back(n);
      order.push_back(name);
      bodies.push_back(std::move(*body));
    }
    if (!usable || region.size() < kRightLinearMinParserRules) continue;

    std::string fresh;
    for (uint64_t n = 0;; ++n) {
      fresh = "__quorvel_regular_region_" + std::to_string(n);
      bool taken = false;
      for (const NamedRule& r : grammar.rules)
        if (r.name == fresh) {
          taken = true;
          break;
        }
      if (!taken) break;
    }

    RuleNameSet group = region;
    group.insert(fresh);
    std::optional<RightLinearBuilder> builder = RightLinearBuilder::create(group, fresh);
    if (!builder) base::fatal("no entry found for key");
    if (!builder->add_expr(*alternative, builder->state_of(fresh), builder->final_state()))
      continue;
    // Region rules in ascending name order.
    std::map<std::string_view, const GrammarExpr*> by_name;
    for (size_t i = 0; i < order.size(); ++i) by_name.emplace(order[i], &bodies[i]);
    bool encoded = true;
    for (const auto& [name, body] : by_name) {
      if (!builder->add_expr(*body, builder->state_of(name), builder->final_state())) {
        encoded = false;
        break;
      }
    }
    if (!encoded) continue;

    // Apply.
    ExprNFA automaton = std::move(*builder).finish(/*direct_regular_parser=*/false);
    NamedRule* target = nullptr;
    for (NamedRule& r : grammar.rules)
      if (&r == start_rule) target = &r;
    if (target == nullptr || target->terminal || target->name != grammar.start)
      base::fatal("start rule existed during partial right-linear discovery");
    auto* choice = target->expr.as<GrammarExpr::Choice>();
    if (choice == nullptr || alt >= choice->alternatives.size())
      base::fatal(
          "internal error: entered unreachable code: start rule shape changed during partial "
          "compression");
    choice->alternatives[alt] = GrammarExpr::ref(fresh);
    grammar.rules.push_back(NamedRule{fresh, GrammarExpr::expr_nfa(std::move(automaton)),
                                      /*terminal=*/false, /*internal=*/true});
    prune_unreachable_rules(grammar);

    if (profile_compile_requested()) {
      uint64_t remaining = 0;
      for (const NamedRule& r : grammar.rules) remaining += r.terminal ? 0 : 1;
      base::DiagLine(base::DiagTag::kProfile, "right_linear_partial_compression")
          .kv("selected", true)
          .kv("compressed_rules", static_cast<uint64_t>(region.size()))
          .kv("remaining_parser_rules", remaining)
          .emit();
    }
    return true;
  }
  return false;
}

void prune_unreachable_rules(NamedGrammar& grammar) {
  std::map<std::string_view, const GrammarExpr*> exprs;
  for (const NamedRule& r : grammar.rules) exprs.insert_or_assign(r.name, &r.expr);

  RuleNameSet seen;
  std::deque<std::string> queue{grammar.start};
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    if (!seen.insert(name).second) continue;
    const auto it = exprs.find(name);
    if (it == exprs.end()) continue;
    RuleNameSet refs;
    collect_rule_references(*it->second, refs);
    for (const std::string& r : refs) queue.push_back(r);
  }

  std::vector<NamedRule> kept;
  kept.reserve(grammar.rules.size());
  for (NamedRule& r : grammar.rules)
    if (seen.contains(r.name)) kept.push_back(std::move(r));
  grammar.rules = std::move(kept);
}

}  // namespace quorvel::grammar
