// The lowering driver, the shared nullability test, and the two AstLowering
// members that turn a whole expression into rules (lower_fresh_nonterminal,
// emit_expr_rules).
//
// Order is output: nonterminal ids follow the first occurrence of each rule
// name, then the fresh nonterminals in the order the walk creates them;
// terminal ids follow interning order; rules follow emission order. Every
// table whose iteration could reach the result is either ordered (std::map)
// or only used for lookups.
//
// The one parallel step determinizes the expression NFAs of parser rules
// before the rule loop. Each candidate reads its own automaton and writes
// its own slot of a result vector, so the parallel map needs no locks and
// the map built from the vector afterwards is the serial one. Emission from
// the precomputed DFAs then happens in rule order on the calling thread.
//
// Literal choices: a choice of sixteen or more literals is the shape of
// enum-like JSON-Schema values and keyword lists; moving the literals to one
// nonterminal per distinct list keeps repeated enums from multiplying rules.
// The anonymous-expression memo is switched on only from 2048 expression
// nodes on: every compound sub-expression then pays a structural hash and
// an equality test, which small grammars, with few repeated
// sub-expressions, do not earn back.
//
// A choice's alternatives are emitted for the choice's own nonterminal,
// except the ones that would make it loop on itself (lhs → lhs c): those
// get a nonterminal of their own, since the loop would otherwise repeat c
// after every other alternative as well.
//
// Recursion: the walks here are recursive over the expression tree and
// bounded by the shared nesting limit (emit_expr_rules enters one level per
// call; the nullability test counts its own depth); the searches that only
// visit (placement check, reference collection) use explicit stacks.
#include "quorvel/grammar/grammar_ast_lower.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/grammar/grammar_expr_walk.hpp"
#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/lexer/lexer_regex.hpp"

namespace quorvel::grammar {
namespace {

using finite_automata::DFA;

// Expression nodes from which the anonymous-expression memo pays off.
constexpr std::uint64_t kMemoMinNodes = 2048;
// Literal alternatives from which a choice's literals move to a shared
// nonterminal.
constexpr std::size_t kLiteralChoiceMin = 16;
// The name prefix of the JSON-Schema lowering's complex string-pattern
// terminals, whose matches the later stages must observe globally.
constexpr std::string_view kComplexPatternPrefix = "json_string_complex_pattern_";


// Whether emitting `expr` for a nonterminal makes that nonterminal loop on
// itself (lhs → lhs c): an unbounded repeat, also when it sits under
// optional repeats, groups or choices that are emitted for the same
// nonterminal. Such an alternative must not share its nonterminal with the
// other alternatives of a choice: lhs → lhs c would let every other
// alternative be followed by copies of c (a* | b would derive "ba").
bool emits_self_loop(const GrammarExpr& root) {
  std::vector<const GrammarExpr*> stack{&root};
  while (!stack.empty()) {
    const GrammarExpr& e = stack.back()->without_groups();
    stack.pop_back();
    if (const auto* r = e.as<GrammarExpr::Repeat>()) {
      const QuantifierKind q = r->quantifier.kind();
      if (q == QuantifierKind::kZeroOrMore || q == QuantifierKind::kOneOrMore) return true;
      if (q == QuantifierKind::kOptional) stack.push_back(r->child.get());
    } else if (const auto* c = e.as<GrammarExpr::Choice>()) {
      for (const GrammarExpr& alt : c->alternatives) stack.push_back(&alt);
    }
  }
  return false;
}

bool is_required_item(const std::optional<Quantifier>& q) {
  return !q.has_value() || q->is_required();
}

// ---------------------------------------------------------------------------
// Nullability.

class NullableTest {
 public:
  explicit NullableTest(const AstLowering::FlagTable& table) : table_(table) {}

  base::Result<bool> test(const GrammarExpr& expr, std::uint32_t depth) {
    QUORVEL_TRY_VOID(check_nesting(depth));
    using K = GrammarExprKind;
    switch (expr.kind()) {
      case K::kRef: {
        const auto it = table_.find(expr.as<GrammarExpr::Ref>()->name);
        return it != table_.end() && it->second;
      }
      case K::kGroup:
        return test(*expr.as<GrammarExpr::Group>()->child, depth + 1);
      case K::kSequence:
        for (const GrammarExpr& item : expr.as<GrammarExpr::Sequence>()->items) {
          if (!QUORVEL_TRY(test(item, depth + 1))) return false;
        }
        return true;
      case K::kChoice:
        for (const GrammarExpr& alt : expr.as<GrammarExpr::Choice>()->alternatives) {
          if (QUORVEL_TRY(test(alt, depth + 1))) return true;
        }
        return false;
      case K::kEmpty:
        return true;
      case K::kSubtract: {
        const auto* s = expr.as<GrammarExpr::Subtract>();
        if (!QUORVEL_TRY(test(*s->left, depth + 1))) return false;
        return !QUORVEL_TRY(test(*s->right, depth + 1));
      }
      case K::kIntersect: {
        const auto* s = expr.as<GrammarExpr::Intersect>();
        if (!QUORVEL_TRY(test(*s->left, depth + 1))) return false;
        return test(*s->right, depth + 1);
      }
      case K::kRepeat: {
        const auto* r = expr.as<GrammarExpr::Repeat>();
        if (r->quantifier.min_count() == 0) return true;
        return test(*r->child, depth + 1);
      }
      case K::kLiteral:
        return expr.as<GrammarExpr::Literal>()->bytes.empty();
      case K::kToken:
      case K::kAnyByte:
        return false;
      case K::kCharClass: {
        const auto* c = expr.as<GrammarExpr::CharClass>();
        const lexer::Expr parsed =
            QUORVEL_TRY(lexer::parse_pattern_or_literal(char_class_pattern(*c), c->utf8));
        return parsed.is_nullable();
      }
      case K::kRegex: {
        const lexer::Expr parsed =
            QUORVEL_TRY(lexer::parse_pattern_or_literal(expr.as<GrammarExpr::Regex>()->pattern, true));
        return parsed.is_nullable();
      }
      case K::kDfa:
        return lexer::Expr::dfa(expr.as<GrammarExpr::Dfa>()->dfa).is_nullable();
      case K::kSeparatedSequence: {
        const auto* s = expr.as<GrammarExpr::SeparatedSequence>();
        if (!s->allow_empty) return false;
        for (const auto& item : s->items) {
          if (!is_required_item(item.quantifier)) continue;
          if (!QUORVEL_TRY(test(*item.expr, depth + 1))) return false;
        }
        return true;
      }
      case K::kExprNFA:
        return test_expr_nfa(*expr.as<GrammarExpr::ExprNFA>()->automaton, depth);
    }
    return false;
  }

 private:
  // Breadth-first search over epsilons and nullable labels; true at the first
  // accepting state taken from the queue.
  base::Result<bool> test_expr_nfa(const ExprNFA& a, std::uint32_t depth) {
    const auto& states = a.nfa.states;
    std::vector<std::uint8_t> seen(states.size(), 0);
    // Per label: 0 unknown, 1 not nullable, 2 nullable.
    std::vector<std::uint8_t> label_nullable(a.symbols.size(), 0);
    std::deque<std::uint32_t> queue;
    for (const std::uint32_t s : a.nfa.start_states) {
      if (s >= states.size() || seen[s]) continue;
      seen[s] = 1;
      queue.push_back(s);
    }
    while (!queue.empty()) {
      const std::uint32_t q = queue.front();
      queue.pop_front();
      const auto& state = states[q];
      if (state.is_accepting) return true;
      for (const std::uint32_t t : state.epsilons) {
        if (t >= states.size() || seen[t]) continue;
        seen[t] = 1;
        queue.push_back(t);
      }
      for (const auto& tr : state.transitions) {
        if (tr.label < 0 || static_cast<std::size_t>(tr.label) >= a.symbols.size()) continue;
        std::uint8_t& known = label_nullable[static_cast<std::size_t>(tr.label)];
        if (known == 0) {
          known = QUORVEL_TRY(test(a.symbols[static_cast<std::size_t>(tr.label)], depth + 1)) ? 2 : 1;
        }
        if (known != 2) continue;
        if (tr.target >= states.size() || seen[tr.target]) continue;
        seen[tr.target] = 1;
        queue.push_back(tr.target);
      }
    }
    return false;
  }

  const AstLowering::FlagTable& table_;
};

// ---------------------------------------------------------------------------
// Placement of expression NFAs.

// An explicit stack: the search only needs to visit, not to combine, so it
// works at any depth.
base::Result<void> check_nested(const GrammarExpr& expr, std::string_view rule_name) {
  // The root itself may be an automaton; the walk does not enter its symbols.
  const bool clean = walk_grammar_expr(expr, ChildOrder::kWritten, [&](const GrammarExpr& e) {
    if (!e.is<GrammarExpr::ExprNFA>()) return WalkStep::kDescend;
    return &e == &expr ? WalkStep::kSkipChildren : WalkStep::kStop;
  });
  if (!clean) {
    return base::GrammarParseError(
        "GrammarExpr::ExprNFA must be the complete expression of a named rule; found nested in " +
        std::string(rule_name));
  }
  return {};
}

// The names referenced from a terminal body: every Ref, looking into groups,
// sequences, choices, both sides of Subtract and Intersect, repeats,
// separated sequences and the symbols of expression NFAs.
void collect_refs(const GrammarExpr& root, AstLowering::NameSet& out) {
  walk_grammar_expr(root, ChildOrder::kReversed, [&](const GrammarExpr& e) {
    if (const auto* r = e.as<GrammarExpr::Ref>()) out.insert(r->name);
    return WalkStep::kDescend;
  });
}

// Whether the emission would determinize this automaton (rather than emit it
// directly or reuse an acyclic cached DFA).
bool needs_determinization(const ExprNFA& a) {
  if (a.right_linear) return false;
  return !(a.minimized && a.dfa.has_value() && a.dfa->is_acyclic());
}

// The number of (state, label) keys of the automaton.
std::uint64_t state_label_keys(const ExprNFA& a) {
  std::uint64_t keys = 0;
  for (const auto& state : a.nfa.states) {
    for (std::size_t i = 0; i < state.transitions.size(); ++i) {
      if (i == 0 || state.transitions[i].label != state.transitions[i - 1].label) ++keys;
    }
  }
  return keys;
}

// Labelled transition targets of the automaton (one per (state, label,
// target) entry).
std::uint64_t labelled_targets(const ExprNFA& a) {
  std::uint64_t n = 0;
  for (const auto& state : a.nfa.states) n += state.transitions.size();
  return n;
}

bool profile_compile_requested() {
  return base::switches::read_now::profile_compile() ||
         base::switches::read_now::profile_compile_summary();
}

}  // namespace

// ---------------------------------------------------------------------------
// Public free functions.

base::Result<bool> is_nullable(const GrammarExpr& expr,
                               const AstLowering::FlagTable& nullable_rules) {
  return NullableTest(nullable_rules).test(expr, 0);
}

base::Result<void> check_expr_nfa_placement(const GrammarExpr& expr, std::string_view rule_name) {
  return check_nested(expr, rule_name);
}

// ---------------------------------------------------------------------------
// AstLowering: fresh nonterminals and rule emission.

base::Result<Symbol> AstLowering::lower_fresh_nonterminal(const GrammarExpr& expr) {
  using K = GrammarExprKind;
  const K kind = expr.kind();
  const bool memoised = memo_enabled &&
                        (kind == K::kGroup || kind == K::kSequence || kind == K::kChoice ||
                         kind == K::kSubtract || kind == K::kIntersect || kind == K::kRepeat ||
                         kind == K::kSeparatedSequence);
  std::uint64_t hash = 0;
  if (memoised) {
    hash = expr.fx_hash();
    if (const auto it = expr_memo.find(hash); it != expr_memo.end()) {
      for (const auto& [seen, symbol] : it->second) {
        if (seen == expr) return symbol;
      }
    }
  }
  const std::uint32_t n = fresh_nonterminal();
  QUORVEL_TRY_VOID(emit_expr_rules(n, expr));
  if (memoised) expr_memo[hash].emplace_back(expr, Symbol::nonterminal(n));
  return Symbol::nonterminal(n);
}

base::Result<void> AstLowering::emit_expr_rules(std::uint32_t lhs, const GrammarExpr& expr) {
  auto scope = QUORVEL_TRY(enter_nesting());
  using K = GrammarExprKind;
  switch (expr.kind()) {
    case K::kGroup:
      return emit_expr_rules(lhs, *expr.as<GrammarExpr::Group>()->child);
    case K::kSequence: {
      std::vector<Symbol> rhs;
      for (const GrammarExpr& item : expr.as<GrammarExpr::Sequence>()->items) {
        rhs.push_back(QUORVEL_TRY(lower_fresh_nonterminal(item)));
      }
      rules.push_back(Rule{lhs, std::move(rhs)});
      return {};
    }
    case K::kChoice: {
      const auto& alternatives = expr.as<GrammarExpr::Choice>()->alternatives;
      std::vector<std::string> literals;
      std::vector<bool> is_literal(alternatives.size(), false);
      for (std::size_t i = 0; i < alternatives.size(); ++i) {
        const auto* lit = alternatives[i].without_groups().as<GrammarExpr::Literal>();
        if (lit != nullptr && !lit->bytes.empty()) {
          literals.push_back(lit->bytes);
          is_literal[i] = true;
        }
      }
      // Each alternative is emitted for lhs itself, except the looping ones,
      // which get a nonterminal of their own (see emits_self_loop).
      auto emit_alternative = [&](const GrammarExpr& alt) -> base::Result<void> {
        if (!emits_self_loop(alt)) return emit_expr_rules(lhs, alt);
        const Symbol own = QUORVEL_TRY(lower_fresh_nonterminal(alt));
        rules.push_back(Rule{lhs, {own}});
        return {};
      };
      if (literals.size() < kLiteralChoiceMin) {
        for (const GrammarExpr& alt : alternatives) QUORVEL_TRY_VOID(emit_alternative(alt));
        return {};
      }
      std::uint32_t shared;
      if (const auto it = literal_choice_memo.find(literals); it != literal_choice_memo.end()) {
        shared = it->second;
      } else {
        shared = fresh_nonterminal();
        for (const std::string& bytes : literals) {
          rules.push_back(Rule{shared, {Symbol::terminal(intern_literal_terminal(bytes))}});
        }
        literal_choice_memo.emplace(std::move(literals), shared);
      }
      rules.push_back(Rule{lhs, {Symbol::nonterminal(shared)}});
      for (std::size_t i = 0; i < alternatives.size(); ++i) {
        if (!is_literal[i]) QUORVEL_TRY_VOID(emit_alternative(alternatives[i]));
      }
      return {};
    }
    case K::kEmpty:
      rules.push_back(Rule{lhs, {}});
      return {};
    case K::kRepeat: {
      const auto* r = expr.as<GrammarExpr::Repeat>();
      switch (r->quantifier.kind()) {
        case QuantifierKind::kOptional:
          rules.push_back(Rule{lhs, {}});
          return emit_expr_rules(lhs, *r->child);
        case QuantifierKind::kZeroOrMore: {
          const Symbol c = QUORVEL_TRY(lower_fresh_nonterminal(*r->child));
          rules.push_back(Rule{lhs, {}});
          rules.push_back(Rule{lhs, recursive_pair(lhs, c)});
          return {};
        }
        case QuantifierKind::kOneOrMore: {
          const Symbol c = QUORVEL_TRY(lower_fresh_nonterminal(*r->child));
          rules.push_back(Rule{lhs, {c}});
          rules.push_back(Rule{lhs, recursive_pair(lhs, c)});
          return {};
        }
        case QuantifierKind::kRange: {
          const auto* range = r->quantifier.as<Quantifier::Range>();
          return lower_range_repeat(lhs, *r->child, range->min, range->max);
        }
      }
      return {};
    }
    case K::kSeparatedSequence: {
      const auto* s = expr.as<GrammarExpr::SeparatedSequence>();
      const SeparatedLowering lowered = QUORVEL_TRY(lower_separated_sequence(
          std::span<const GrammarExpr::SeparatedItem>(s->items), *s->separator,
          ordered_object_shape()));
      rules.push_back(Rule{lhs, {lowered.symbol}});
      if (lowered.may_be_absent && s->allow_empty) rules.push_back(Rule{lhs, {}});
      return {};
    }
    case K::kExprNFA:
      return emit_expr_nfa(lhs, *expr.as<GrammarExpr::ExprNFA>()->automaton);
    case K::kRef:
    case K::kSubtract:
    case K::kIntersect:
    case K::kLiteral:
    case K::kToken:
    case K::kCharClass:
    case K::kRegex:
    case K::kDfa:
    case K::kAnyByte: {
      std::optional<GrammarExpr> rewritten = QUORVEL_TRY(exact_alternative_subtraction(expr));
      if (rewritten.has_value()) return emit_expr_rules(lhs, *rewritten);
      const Symbol symbol = QUORVEL_TRY(lower_symbol(expr));
      rules.push_back(Rule{lhs, {symbol}});
      return {};
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// The driver.

namespace {

struct Timings {
  double validate_ms = 0, setup_ms = 0, rule_lowering_ms = 0, finish_ms = 0;
  double named_exprs_ms = 0, named_terminal_ms = 0, nullable_ms = 0, internal_names_ms = 0;
  double named_ids_ms = 0, terminal_bodies_ms = 0;
  double terminal_rule_ms = 0, expr_nfa_rule_ms = 0, other_rule_ms = 0, dedup_ms = 0;
  std::uint64_t expr_nfa_rules = 0, expr_nfa_states = 0, expr_nfa_transitions = 0;
};

// Milliseconds since `start`, and `start` moved to now.
double lap(base::Instant& start) {
  const base::Instant now = base::Instant::now();
  const double ms = base::elapsed_ms(start, now);
  start = now;
  return ms;
}

// Lowers one parser rule body for nonterminal n.
base::Result<void> lower_parser_rule(AstLowering& lw, std::uint32_t n, const GrammarExpr& body,
                                     const DFA* precomputed) {
  using K = GrammarExprKind;
  switch (body.kind()) {
    case K::kSequence: {
      std::vector<Symbol> rhs;
      for (const GrammarExpr& item : body.as<GrammarExpr::Sequence>()->items) {
        rhs.push_back(QUORVEL_TRY(lw.lower_symbol(item)));
      }
      lw.rules.push_back(Rule{n, std::move(rhs)});
      return {};
    }
    case K::kChoice:
      for (const GrammarExpr& alt : body.as<GrammarExpr::Choice>()->alternatives) {
        std::vector<Symbol> rhs;
        if (const auto* seq = alt.as<GrammarExpr::Sequence>()) {
          for (const GrammarExpr& item : seq->items) rhs.push_back(QUORVEL_TRY(lw.lower_symbol(item)));
        } else {
          rhs.push_back(QUORVEL_TRY(lw.lower_symbol(alt)));
        }
        lw.rules.push_back(Rule{n, std::move(rhs)});
      }
      return {};
    case K::kRepeat: {
      const auto* r = body.as<GrammarExpr::Repeat>();
      switch (r->quantifier.kind()) {
        case QuantifierKind::kOptional: {
          lw.rules.push_back(Rule{n, {}});
          const Symbol c = QUORVEL_TRY(lw.lower_symbol(*r->child));
          lw.rules.push_back(Rule{n, {c}});
          return {};
        }
        case QuantifierKind::kZeroOrMore: {
          const Symbol c = QUORVEL_TRY(lw.lower_symbol(*r->child));
          lw.rules.push_back(Rule{n, {}});
          lw.rules.push_back(Rule{n, lw.recursive_pair(n, c)});
          return {};
        }
        case QuantifierKind::kOneOrMore: {
          const Symbol c = QUORVEL_TRY(lw.lower_symbol(*r->child));
          lw.rules.push_back(Rule{n, {c}});
          lw.rules.push_back(Rule{n, lw.recursive_pair(n, c)});
          return {};
        }
        case QuantifierKind::kRange: {
          const auto* range = r->quantifier.as<Quantifier::Range>();
          return lw.lower_range_repeat(n, *r->child, range->min, range->max);
        }
      }
      return {};
    }
    case K::kExprNFA: {
      const ExprNFA& a = *body.as<GrammarExpr::ExprNFA>()->automaton;
      if (precomputed != nullptr) return lw.emit_dfa_rules(n, a, *precomputed);
      return lw.emit_expr_nfa(n, a);
    }
    case K::kGroup: {
      const Symbol c = QUORVEL_TRY(lw.lower_symbol(*body.as<GrammarExpr::Group>()->child));
      lw.rules.push_back(Rule{n, {c}});
      return {};
    }
    default: {
      const Symbol c = QUORVEL_TRY(lw.lower_symbol(body));
      lw.rules.push_back(Rule{n, {c}});
      return {};
    }
  }
}

// Drops every rule equal to an earlier one; the others keep their order.
void remove_duplicate_rules(std::vector<Rule>& rules) {
  base::FxHashMap<std::uint64_t, std::vector<std::size_t>> seen;
  std::vector<Rule> kept;
  kept.reserve(rules.size());
  for (Rule& rule : rules) {
    std::vector<std::size_t>& bucket = seen[base::fx_hash(rule)];
    const bool duplicate = std::any_of(bucket.begin(), bucket.end(),
                                       [&](std::size_t i) { return kept[i] == rule; });
    if (duplicate) continue;
    bucket.push_back(kept.size());
    kept.push_back(std::move(rule));
  }
  rules = std::move(kept);
}

}  // namespace

base::Result<GrammarDef> grammar_ast_lower(const NamedGrammar& grammar,
                                           const PreResolvedTerminals* terminals,
                                           const std::optional<ShapeOptions>& shapes) {
  const bool profile = profile_compile_requested();
  Timings t;
  base::Instant clock = base::Instant::now();
  const auto& rules = grammar.rules;

  // 1. Validation.
  for (const NamedRule& rule : rules) {
    QUORVEL_TRY_VOID(check_expr_nfa_placement(rule.expr, rule.name));
  }
  t.validate_ms = lap(clock);

  // 2. Setup.
  const bool detail_setup = base::switches::read_now::profile_ast_lower_detail();
  AstLowering lw;
  lw.shape_options = shapes;
  base::Instant sub = base::Instant::now();
  auto sub_lap = [&](double& slot) {
    if (detail_setup) slot = lap(sub);
  };
  for (const NamedRule& rule : rules) lw.rule_exprs.insert_or_assign(rule.name, &rule.expr);
  sub_lap(t.named_exprs_ms);
  for (const NamedRule& rule : rules) lw.terminal_rule_flags.insert_or_assign(rule.name, rule.terminal);
  sub_lap(t.named_terminal_ms);
  for (const NamedRule& rule : rules) lw.rule_nullable.insert_or_assign(rule.name, false);
  for (bool changed = true; changed;) {
    changed = false;
    for (const NamedRule& rule : rules) {
      bool& flag = lw.rule_nullable[rule.name];
      if (flag) continue;
      if (QUORVEL_TRY(is_nullable(rule.expr, lw.rule_nullable))) {
        lw.rule_nullable[rule.name] = true;
        changed = true;
      }
    }
  }
  sub_lap(t.nullable_ms);
  for (const NamedRule& rule : rules) {
    if (rule.terminal && rule.internal) lw.internal_terminal_names.insert(rule.name);
  }
  sub_lap(t.internal_names_ms);
  for (const NamedRule& rule : rules) {
    if (!lw.internal_terminal_names.contains(rule.name)) lw.nonterminal_for_rule(rule.name);
  }
  sub_lap(t.named_ids_ms);
  lw.terminal_rule_bodies = terminal_rule_table(grammar);
  sub_lap(t.terminal_bodies_ms);
  AstLowering::NameSet referenced_from_terminals;
  for (const NamedRule& rule : rules) {
    if (rule.terminal) collect_refs(rule.expr, referenced_from_terminals);
  }
  if (terminals != nullptr) {
    for (const auto& [name, expr] : *terminals) lw.resolved_terminal_exprs.insert_or_assign(name, expr);
  }
  std::uint64_t total_nodes = 0;
  for (const NamedRule& rule : rules) total_nodes += rule.expr.node_count();
  lw.memo_enabled = total_nodes >= kMemoMinNodes;
  t.setup_ms = lap(clock);

  // 3. Candidates for precomputed DFAs.
  const bool detail = base::switches::read_now::profile_ast_lower_detail();
  std::vector<std::size_t> candidates;
  std::uint64_t work = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].terminal) continue;
    const auto* body = rules[i].expr.as<GrammarExpr::ExprNFA>();
    if (body == nullptr || !needs_determinization(*body->automaton)) continue;
    candidates.push_back(i);
    work += state_label_keys(*body->automaton);
  }

  // 4. Determinization, serial or as a parallel map in candidate order.
  std::vector<DFA> dfas(candidates.size());
  const std::uint64_t min_candidates =
      base::switches::read_now::ast_lower_expr_dfa_parallel_min_candidates();
  const std::uint64_t min_work = base::switches::read_now::ast_lower_expr_dfa_parallel_min_work();
  const bool parallel = tbb::this_task_arena::max_concurrency() >= 2 &&
                        !(candidates.size() < min_candidates && work < min_work);
  auto determinize_one = [&](std::size_t k) {
    dfas[k] = expr_nfa_detmin(*rules[candidates[k]].expr.as<GrammarExpr::ExprNFA>()->automaton);
  };
  if (parallel) {
    tbb::parallel_for(std::size_t{0}, candidates.size(), determinize_one);
  } else {
    for (std::size_t k = 0; k < candidates.size(); ++k) determinize_one(k);
  }
  // Rule index → slot in `dfas`.
  base::FxHashMap<std::size_t, std::size_t> precomputed;
  for (std::size_t k = 0; k < candidates.size(); ++k) precomputed.emplace(candidates[k], k);

  // 5. Rule lowering.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const NamedRule& rule = rules[i];
    const base::Instant rule_start = base::Instant::now();
    if (rule.terminal) {
      if (const auto* token = rule.expr.as<GrammarExpr::Token>()) {
        if (rule.internal) {
          return base::GrammarParseError("internal terminal " + rule.name +
                                         " cannot be a special LLM token");
        }
        const std::uint32_t n = lw.nonterminal_for_rule(rule.name);
        const std::uint32_t id = lw.intern_token_terminal(rule.name, token->token_id);
        lw.rules.push_back(Rule{n, {Symbol::terminal(id)}});
      } else {
        lexer::Expr expr;
        if (const auto hit = lw.resolved_terminal_exprs.find(rule.name);
            hit != lw.resolved_terminal_exprs.end()) {
          expr = *hit->second;
        } else {
          expr = QUORVEL_TRY(lw.terminal_expr_for(rule.expr, rule.name));
          if (referenced_from_terminals.contains(rule.name) &&
              !lw.resolved_terminal_exprs.contains(rule.name)) {
            lw.resolved_terminal_exprs.emplace(rule.name, std::make_shared<const lexer::Expr>(expr));
          }
        }
        if (!rule.internal) {
          const std::uint32_t n = lw.nonterminal_for_rule(rule.name);
          const std::uint32_t id = lw.intern_expr_terminal(rule.name, std::move(expr));
          lw.rules.push_back(Rule{n, {Symbol::terminal(id)}});
        }
      }
      if (detail) t.terminal_rule_ms += rule_start.elapsed_ms();
      continue;
    }
    const std::uint32_t n = lw.nonterminal_for_rule(rule.name);
    const DFA* dfa = nullptr;
    if (const auto* body = rule.expr.as<GrammarExpr::ExprNFA>()) {
      ++t.expr_nfa_rules;
      t.expr_nfa_states += body->automaton->nfa.states.size();
      t.expr_nfa_transitions += labelled_targets(*body->automaton);
      if (const auto it = precomputed.find(i); it != precomputed.end()) dfa = &dfas[it->second];
    }
    QUORVEL_TRY_VOID(lower_parser_rule(lw, n, rule.expr, dfa));
    if (detail) {
      (rule.expr.is<GrammarExpr::ExprNFA>() ? t.expr_nfa_rule_ms : t.other_rule_ms) +=
          rule_start.elapsed_ms();
    }
  }
  t.rule_lowering_ms = lap(clock);

  // 6. Start.
  GrammarDef def;
  if (const auto it = lw.nonterminal_ids.find(grammar.start); it != lw.nonterminal_ids.end()) {
    def.start = it->second;
  } else {
    return base::GrammarParseError("undefined start rule: " + grammar.start);
  }

  // 7. Ignore.
  if (grammar.ignore.has_value()) {
    if (const auto it = lw.terminal_ids_by_name.find(*grammar.ignore);
        it != lw.terminal_ids_by_name.end()) {
      const std::uint32_t id = it->second;
      for (const Terminal& terminal : lw.terminals) {
        if (terminal.id() == id && terminal.kind() == TerminalKind::kSpecialToken) {
          return base::GrammarParseError(
              "a special LLM token terminal cannot be the ignore terminal");
        }
      }
      def.ignore_terminal = id;
    }
  }

  // 8. Lexer partitions.
  for (const auto& [name, group] : grammar.terminal_lexer_groups) {
    const auto it = lw.terminal_ids_by_name.find(name);
    if (it == lw.terminal_ids_by_name.end()) {
      return base::GrammarParseError("lexer group references unknown or non-emitting terminal '" +
                                     name + "'");
    }
    const auto [slot, inserted] = def.lexer_partitions.emplace(it->second, group);
    if (!inserted && slot->second != group) {
      return base::GrammarParseError("terminal '" + name + "' is assigned to both lexer groups '" +
                                     slot->second + "' and '" + group + "'");
    }
  }
  for (const auto& [bytes, group] : grammar.literal_lexer_groups) {
    for (const Terminal& terminal : lw.terminals) {
      const auto* literal = terminal.as<Terminal::Literal>();
      if (literal == nullptr || literal->bytes != bytes) continue;
      const auto [slot, inserted] = def.lexer_partitions.emplace(literal->id, group);
      if (!inserted && slot->second != group) {
        return base::GrammarParseError("anonymous literal " + utf8_lossy(bytes) +
                                       " is assigned to both lexer groups '" + slot->second +
                                       "' and '" + group + "'");
      }
    }
  }
  if (grammar.default_lexer_group.has_value()) {
    for (std::uint32_t id = 0; id < lw.terminals.size(); ++id) {
      def.lexer_partitions.emplace(id, *grammar.default_lexer_group);
    }
  }

  // 9. Duplicate rules.
  base::Instant dedup_start = base::Instant::now();
  remove_duplicate_rules(lw.rules);
  if (detail) t.dedup_ms = dedup_start.elapsed_ms();

  // 10. Assembly.
  def.rules = std::move(lw.rules);
  def.terminals = std::move(lw.terminals);
  for (const auto& [name, id] : lw.nonterminal_ids) def.nonterminal_names.emplace(id, name);
  def.terminal_names = std::move(lw.terminal_names);
  def.requires_global_terminal_observation =
      std::any_of(rules.begin(), rules.end(), [](const NamedRule& rule) {
        return rule.terminal && rule.name.starts_with(kComplexPatternPrefix);
      });
  def.direct_regular_automaton = std::move(lw.direct_regular_automaton);
  t.finish_ms = lap(clock);

  if (profile) {
    const auto terminal_rules = static_cast<std::uint64_t>(
        std::count_if(rules.begin(), rules.end(), [](const NamedRule& r) { return r.terminal; }));
    base::DiagLine(base::DiagTag::kProfile, "grammar_ast_lower")
        .kv("named_rules", static_cast<std::uint64_t>(rules.size()))
        .kv("terminals", terminal_rules)
        .kv("generated_rules", static_cast<std::uint64_t>(def.rules.size()))
        .kv_ms("validate_ms", t.validate_ms)
        .kv_ms("setup_ms", t.setup_ms)
        .kv_ms("rule_lowering_ms", t.rule_lowering_ms)
        .kv_ms("finish_ms", t.finish_ms)
        .emit();
  }
  if (detail) {
    base::DiagLine(base::DiagTag::kProfile, "grammar_ast_lower_detail")
        .kv_ms("named_exprs_ms", t.named_exprs_ms)
        .kv_ms("named_terminal_ms", t.named_terminal_ms)
        .kv_ms("nullable_ms", t.nullable_ms)
        .kv_ms("internal_names_ms", t.internal_names_ms)
        .kv_ms("named_ids_ms", t.named_ids_ms)
        .kv_ms("terminal_bodies_ms", t.terminal_bodies_ms)
        .kv_ms("terminal_rule_ms", t.terminal_rule_ms)
        .kv_ms("expr_nfa_rule_ms", t.expr_nfa_rule_ms)
        .kv_ms("other_rule_ms", t.other_rule_ms)
        .kv_ms("dedup_ms", t.dedup_ms)
        .kv("expr_nfa_rules", t.expr_nfa_rules)
        .kv("expr_nfa_states", t.expr_nfa_states)
        .kv("expr_nfa_transitions", t.expr_nfa_transitions)
        .emit();
  }
  return def;
}

base::Result<GrammarDef> lower_named_grammar_ast(const NamedGrammar& grammar) {
  return grammar_ast_lower(grammar, nullptr, std::nullopt);
}

base::Result<GrammarDef> lower_named_grammar_ast_with_terminals(
    const NamedGrammar& grammar, const PreResolvedTerminals& terminals) {
  return grammar_ast_lower(grammar, &terminals, std::nullopt);
}

}  // namespace quorvel::grammar
