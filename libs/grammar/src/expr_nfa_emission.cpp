// Expression-NFA emission: the AstLowering members that turn an ExprNFA (an
// automaton labelled with grammar expressions, always the whole body of a
// named rule) into grammar rules or into the grammar's direct regular
// automaton.
//
// Rules. One nonterminal N[q] per automaton state, left-linear:
//
//   N[start] → ε          N[t] → N[q] <symbols of label b>   for q -b-> t
//   lhs → N[k]            for every accepting k
//
// so N[t] derives the label strings of the paths from a start state to t and
// lhs the automaton's language. Automata from right-linear compression are
// emitted straight from the NFA (epsilon moves become unit rules N[t] → N[q]);
// all others go through their minimal DFA. A label is lowered once per
// emission and reused on every transition that carries it: as one symbol
// (a fresh nonterminal for a sequence) when the DFA has fewer than 512
// states, spliced in as its flat symbol string from 512 states on, where the
// extra nonterminals would cost more than the longer rules.
//
// Direct regular automaton. An automaton that is the parser of the whole
// grammar is not turned into rules at all: every label expression is
// expanded into a sub-automaton over terminal ids between the two states of
// its transition (build_direct_regular_edge), and the result is stored as
// the grammar's DirectRegularAutomaton. Bounded repeats in labels are copied
// out state by state there, so their size is estimated first and an
// expansion past kMaxDirectRegularStates states is a Compilation error.
//
// Non-empty form. emit_nonnullable_expr_nfa derives only the non-empty
// strings: two nonterminals per DFA state, E[q] for paths to q along labels
// that may match the empty string, F[q] for paths with at least one
// non-empty label.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "quorvel/base/core_error.hpp"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/finite_automata/dfa.hpp"
#include "quorvel/finite_automata/nfa.hpp"
#include "quorvel/grammar/ast_lowering.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/grammar/repeat_shapes.hpp"

namespace quorvel::grammar {
namespace {

using finite_automata::DFA;
using finite_automata::Label;
using finite_automata::NFA;
using finite_automata::StateId;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Automata of 512 states or more splice sequence labels into their rules.
constexpr std::uint32_t kFlatLabelMinStates = 512;
// The DFA path writes its profile line only from this many transitions on.
constexpr std::uint64_t kProfileMinTransitions = 64;

Symbol nt(std::uint32_t id) { return Symbol::nonterminal(id); }

void add_rule(AstLowering& l, std::uint32_t lhs, std::vector<Symbol> rhs) {
  l.rules.push_back(Rule{lhs, std::move(rhs)});
}

bool profile_requested() {
  return base::switches::read_now::profile_compile() ||
         base::switches::read_now::profile_compile_summary();
}

base::Result<void> target_out_of_range(std::uint64_t from, std::uint64_t to) {
  return base::GrammarParseError(absl::StrCat("ExprNFA transition from state ", from,
                                              " targets out-of-range state ", to));
}

base::Result<void> label_not_a_symbol(std::int64_t label) {
  return base::GrammarParseError(
      absl::StrCat("ExprNFA transition label ", label, " is not a valid symbol index"));
}

base::Result<void> label_negative(std::int64_t label) {
  return base::GrammarParseError(absl::StrCat("ExprNFA transition label ", label, " is negative"));
}

base::Result<void> start_out_of_range(std::uint64_t start, std::uint64_t count) {
  return base::GrammarParseError(absl::StrCat("ExprNFA start state ", start,
                                              " is out of range for ", count, " states"));
}

// Calls f(label, first, last) for each run of transitions with one label in
// an NFA state's sorted transition list ([first, last) indexes the run).
template <typename F>
base::Result<void> for_label_runs(const finite_automata::NFAState& state, F&& f) {
  const auto& ts = state.transitions;
  std::size_t i = 0;
  while (i < ts.size()) {
    std::size_t j = i + 1;
    while (j < ts.size() && ts[j].label == ts[i].label) ++j;
    QUORVEL_TRY_VOID(f(ts[i].label, i, j));
    i = j;
  }
  return {};
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kU64Max / b ? kU64Max : a * b;
}

// An upper bound on the states build_direct_regular_edge adds for `x`
// (saturating). Recursive, bounded by the nesting limit.
base::Result<std::uint64_t> direct_edge_states(const GrammarExpr& x_in, std::uint32_t depth) {
  QUORVEL_TRY_VOID(check_nesting(depth));
  const GrammarExpr& x = x_in.without_groups();
  switch (x.kind()) {
    case GrammarExprKind::kSequence: {
      const auto& items = x.as<GrammarExpr::Sequence>()->items;
      std::uint64_t total = items.size();
      for (const GrammarExpr& item : items) {
        total = sat_add(total, QUORVEL_TRY(direct_edge_states(item, depth + 1)));
      }
      return total;
    }
    case GrammarExprKind::kChoice: {
      std::uint64_t total = 0;
      for (const GrammarExpr& alt : x.as<GrammarExpr::Choice>()->alternatives) {
        total = sat_add(total, QUORVEL_TRY(direct_edge_states(alt, depth + 1)));
      }
      return total;
    }
    case GrammarExprKind::kRepeat: {
      const auto& rep = *x.as<GrammarExpr::Repeat>();
      const std::uint64_t child = QUORVEL_TRY(direct_edge_states(*rep.child, depth + 1));
      const std::uint64_t copies =
          rep.quantifier.max_count().has_value()
              ? *rep.quantifier.max_count()
              : sat_add(rep.quantifier.min_count(), 1);
      return sat_add(sat_mul(std::max<std::uint64_t>(copies, 1), sat_add(child, 1)), 1);
    }
    default:
      return 0;
  }
}

// build_direct_regular_edge without the size check.
base::Result<void> build_edge(AstLowering& l, DirectRegularAutomaton& a, const GrammarExpr& x_in,
                              std::uint32_t from, std::uint32_t to) {
  const AstLowering::NestingScope scope = QUORVEL_TRY(l.enter_nesting());
  const auto add_state = [&a]() -> std::uint32_t {
    a.states.emplace_back();
    return static_cast<std::uint32_t>(a.states.size() - 1);
  };
  const auto epsilon = [&a](std::uint32_t s, std::uint32_t t) { a.states[s].epsilons.push_back(t); };
  const GrammarExpr& x = x_in.without_groups();
  switch (x.kind()) {
    case GrammarExprKind::kGroup:  // looked through above
    case GrammarExprKind::kEmpty:
      epsilon(from, to);
      return {};
    case GrammarExprKind::kSequence: {
      const auto& items = x.as<GrammarExpr::Sequence>()->items;
      if (items.empty()) {
        epsilon(from, to);
        return {};
      }
      std::uint32_t current = from;
      for (std::size_t i = 0; i < items.size(); ++i) {
        const std::uint32_t next = i + 1 == items.size() ? to : add_state();
        QUORVEL_TRY_VOID(build_edge(l, a, items[i], current, next));
        current = next;
      }
      return {};
    }
    case GrammarExprKind::kChoice:
      for (const GrammarExpr& alt : x.as<GrammarExpr::Choice>()->alternatives) {
        QUORVEL_TRY_VOID(build_edge(l, a, alt, from, to));
      }
      return {};
    case GrammarExprKind::kRepeat: {
      const auto& rep = *x.as<GrammarExpr::Repeat>();
      const GrammarExpr& child = *rep.child;
      switch (rep.quantifier.kind()) {
        case QuantifierKind::kOptional:
          epsilon(from, to);
          return build_edge(l, a, child, from, to);
        case QuantifierKind::kZeroOrMore: {
          epsilon(from, to);
          const std::uint32_t m = add_state();
          QUORVEL_TRY_VOID(build_edge(l, a, child, from, m));
          epsilon(m, from);
          return {};
        }
        case QuantifierKind::kOneOrMore: {
          const std::uint32_t m = add_state();
          QUORVEL_TRY_VOID(build_edge(l, a, child, from, m));
          epsilon(m, from);
          epsilon(m, to);
          return {};
        }
        case QuantifierKind::kRange: {
          const auto& range = *rep.quantifier.as<Quantifier::Range>();
          if (range.max.has_value()) QUORVEL_TRY_VOID(check_repeat_range(range.min, *range.max));
          if (range.max.has_value() && *range.max == 0) {
            epsilon(from, to);
            return {};
          }
          // The mandatory copies, chained from `from`.
          std::uint32_t current = from;
          for (std::uint64_t i = 0; i < range.min; ++i) {
            const bool last = i + 1 == range.min && range.max == range.min;
            const std::uint32_t next = last ? to : add_state();
            QUORVEL_TRY_VOID(build_edge(l, a, child, current, next));
            current = next;
          }
          if (!range.max.has_value()) {
            epsilon(current, to);
            const std::uint32_t m = add_state();
            QUORVEL_TRY_VOID(build_edge(l, a, child, current, m));
            epsilon(m, current);
            return {};
          }
          // The optional copies, each of which may be skipped to `to`.
          const std::uint64_t optional_copies = *range.max - range.min;
          for (std::uint64_t j = 0; j < optional_copies; ++j) {
            epsilon(current, to);
            const std::uint32_t next = j + 1 == optional_copies ? to : add_state();
            QUORVEL_TRY_VOID(build_edge(l, a, child, current, next));
            current = next;
          }
          return {};
        }
      }
      return {};
    }
    case GrammarExprKind::kRef: {
      const std::string& name = x.as<GrammarExpr::Ref>()->name;
      const auto flag = l.terminal_rule_flags.find(name);
      if (flag == l.terminal_rule_flags.end() || !flag->second) {
        return base::GrammarParseError(
            absl::StrCat("direct regular edge references nonterminal rule ", name));
      }
      std::uint32_t terminal = 0;
      if (const auto it = l.terminal_ids_by_name.find(name); it != l.terminal_ids_by_name.end()) {
        terminal = it->second;
      } else {
        const auto body = l.rule_exprs.find(name);
        if (body == l.rule_exprs.end()) {
          return base::GrammarParseError(
              absl::StrCat("direct regular edge references unknown terminal rule ", name));
        }
        lexer::Expr converted = QUORVEL_TRY(l.terminal_expr_for(*body->second, name));
        terminal = l.intern_expr_terminal(name, std::move(converted));
      }
      a.states[from].transitions[terminal].push_back(to);
      return {};
    }
    case GrammarExprKind::kSeparatedSequence:
    case GrammarExprKind::kExprNFA:
      return base::GrammarParseError("unsupported nested expression in direct regular edge");
    case GrammarExprKind::kSubtract:
    case GrammarExprKind::kIntersect:
    case GrammarExprKind::kLiteral:
    case GrammarExprKind::kToken:
    case GrammarExprKind::kCharClass:
    case GrammarExprKind::kRegex:
    case GrammarExprKind::kDfa:
    case GrammarExprKind::kAnyByte: {
      const Symbol s = QUORVEL_TRY(l.lower_symbol(x));
      if (s.is_nonterminal()) {
        return base::GrammarParseError(
            absl::StrCat("direct regular edge unexpectedly lowered to nonterminal ", s.id));
      }
      a.states[from].transitions[s.id].push_back(to);
      return {};
    }
  }
  return {};
}

void sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

base::Result<std::uint32_t> AstLowering::state_nonterminals(std::uint32_t count,
                                                            std::uint32_t start) {
  if (start >= count) {
    return base::GrammarParseError(
        absl::StrCat("ExprNFA start state ", start, " is out of range for ", count, " states"));
  }
  if (count > std::numeric_limits<std::uint32_t>::max() - next_nonterminal) {
    return base::CompilationError(
        absl::StrCat("ExprNFA with ", count, " states exceeds the nonterminal id space"));
  }
  const std::uint32_t first = next_nonterminal;
  next_nonterminal += count;
  return first;
}

base::Result<void> AstLowering::emit_expr_nfa(std::uint32_t lhs, const ExprNFA& e) {
  if (e.right_linear && e.direct_regular_parser) {
    // The automaton is the whole grammar's parser: store it, emit no rules.
    const NFA& nfa = e.nfa;
    const std::uint32_t n = nfa.num_states();
    DirectRegularAutomaton a;
    a.states.resize(n);
    for (std::uint32_t q = 0; q < n; ++q) {
      a.states[q].is_accepting = nfa.states[q].is_accepting;
      for (const StateId t : nfa.states[q].epsilons) {
        if (t >= n) {
          return base::GrammarParseError(absl::StrCat(
              "ExprNFA epsilon transition from state ", q, " targets out-of-range state ", t));
        }
      }
      a.states[q].epsilons = nfa.states[q].epsilons;
    }
    for (const StateId s : nfa.start_states) {
      if (s >= n) return start_out_of_range(s, n);
    }
    a.start_states = nfa.start_states;
    std::vector<std::optional<std::uint64_t>> label_states(e.symbols.size());
    for (std::uint32_t q = 0; q < n; ++q) {
      QUORVEL_TRY_VOID(for_label_runs(
          nfa.states[q], [&](Label b, std::size_t first, std::size_t last) -> base::Result<void> {
            if (b < 0) return label_negative(b);
            if (static_cast<std::uint64_t>(b) >= e.symbols.size()) return label_not_a_symbol(b);
            const GrammarExpr& x = e.symbols[static_cast<std::size_t>(b)];
            auto& estimate = label_states[static_cast<std::size_t>(b)];
            if (!estimate.has_value()) estimate = QUORVEL_TRY(direct_edge_states(x, 0));
            for (std::size_t i = first; i < last; ++i) {
              const StateId t = nfa.states[q].transitions[i].target;
              if (t >= n) return target_out_of_range(q, t);
              if (sat_add(a.states.size(), *estimate) > kMaxDirectRegularStates) {
                return base::CompilationError(absl::StrCat(
                    "direct regular automaton needs more than ", kMaxDirectRegularStates,
                    " states"));
              }
              QUORVEL_TRY_VOID(build_edge(*this, a, x, q, t));
            }
            return {};
          }));
    }
    for (DirectRegularState& state : a.states) {
      sort_unique(state.epsilons);
      for (auto& [terminal, targets] : state.transitions) sort_unique(targets);
    }
    const bool had_one = direct_regular_automaton.has_value();
    direct_regular_automaton = std::move(a);
    if (had_one) {
      return base::GrammarParseError("multiple direct regular parser automata in one grammar");
    }
    return {};
  }

  if (e.right_linear) {
    // Straight from the NFA: each state a nonterminal, each epsilon move a
    // unit rule.
    const NFA& nfa = e.nfa;
    const std::uint32_t n = nfa.num_states();
    if (n == 0 || nfa.start_states.empty()) {
      return base::GrammarParseError("ExprNFA direct emission requires at least one start state");
    }
    const std::uint32_t base_id = QUORVEL_TRY(state_nonterminals(n, nfa.start_states.front()));
    const std::size_t rules_before = rules.size();
    for (const StateId s : nfa.start_states) {
      if (s >= n) return start_out_of_range(s, n);
      add_rule(*this, base_id + s, {});
    }
    std::vector<std::optional<std::vector<Symbol>>> label_symbols(e.symbols.size());
    std::uint64_t labeled_edges = 0;
    std::uint64_t epsilon_edges = 0;
    for (std::uint32_t q = 0; q < n; ++q) {
      for (const StateId t : nfa.states[q].epsilons) {
        if (t >= n) {
          return base::GrammarParseError(absl::StrCat(
              "ExprNFA epsilon transition from state ", q, " targets out-of-range state ", t));
        }
        ++epsilon_edges;
        add_rule(*this, base_id + t, {nt(base_id + q)});
      }
      QUORVEL_TRY_VOID(for_label_runs(
          nfa.states[q], [&](Label b, std::size_t first, std::size_t last) -> base::Result<void> {
            if (b < 0) return label_negative(b);
            if (static_cast<std::uint64_t>(b) >= e.symbols.size()) return label_not_a_symbol(b);
            auto& syms = label_symbols[static_cast<std::size_t>(b)];
            if (!syms.has_value()) {
              syms = QUORVEL_TRY(lower_symbol_string(e.symbols[static_cast<std::size_t>(b)]));
            }
            for (std::size_t i = first; i < last; ++i) {
              const StateId t = nfa.states[q].transitions[i].target;
              if (t >= n) return target_out_of_range(q, t);
              ++labeled_edges;
              std::vector<Symbol> rhs;
              rhs.reserve(syms->size() + 1);
              rhs.push_back(nt(base_id + q));
              rhs.insert(rhs.end(), syms->begin(), syms->end());
              add_rule(*this, base_id + t, std::move(rhs));
            }
            return {};
          }));
    }
    for (std::uint32_t k = 0; k < n; ++k) {
      if (nfa.states[k].is_accepting) add_rule(*this, lhs, {nt(base_id + k)});
    }
    if (profile_requested()) {
      base::DiagLine(base::DiagTag::kProfile, "expr_nfa_direct_emit")
          .kv("states", n)
          .kv("labeled_edges", labeled_edges)
          .kv("epsilon_edges", epsilon_edges)
          .kv("symbols", static_cast<std::uint64_t>(e.symbols.size()))
          .kv("emitted_rules", static_cast<std::uint64_t>(rules.size() - rules_before))
          .emit();
    }
    return {};
  }

  if (e.minimized && e.dfa.has_value() && e.dfa->is_acyclic()) {
    return emit_dfa_rules(lhs, e, e.dfa->trim_in_post_order());
  }
  return emit_dfa_rules(lhs, e, expr_nfa_detmin(e));
}

base::Result<void> AstLowering::emit_dfa_rules(std::uint32_t lhs, const ExprNFA& e,
                                               const DFA& dfa) {
  const bool profile = profile_requested();
  const std::size_t rules_before = rules.size();
  const std::uint32_t k_states = dfa.num_states();
  const std::uint32_t base_id = QUORVEL_TRY(state_nonterminals(k_states, dfa.start_state));
  add_rule(*this, base_id + dfa.start_state, {});
  std::vector<std::optional<std::vector<Symbol>>> label_symbols(e.symbols.size());
  std::uint64_t transitions = 0;
  std::uint64_t cache_hits = 0;
  for (std::uint32_t q = 0; q < k_states; ++q) {
    for (const finite_automata::DFATransition& tr : dfa.states[q].transitions) {
      ++transitions;
      if (tr.target >= k_states) return target_out_of_range(q, tr.target);
      if (tr.label < 0 || static_cast<std::uint64_t>(tr.label) >= e.symbols.size()) {
        return label_not_a_symbol(tr.label);
      }
      auto& syms = label_symbols[static_cast<std::size_t>(tr.label)];
      if (syms.has_value()) {
        ++cache_hits;
      } else {
        const GrammarExpr& w = e.symbols[static_cast<std::size_t>(tr.label)];
        if (k_states < kFlatLabelMinStates) {
          syms = std::vector<Symbol>{QUORVEL_TRY(lower_symbol(w))};
        } else {
          syms = QUORVEL_TRY(lower_symbol_string(w));
        }
      }
      std::vector<Symbol> rhs;
      rhs.reserve(syms->size() + 1);
      rhs.push_back(nt(base_id + q));
      rhs.insert(rhs.end(), syms->begin(), syms->end());
      add_rule(*this, base_id + tr.target, std::move(rhs));
    }
  }
  for (std::uint32_t k = 0; k < k_states; ++k) {
    if (dfa.states[k].is_accepting) add_rule(*this, lhs, {nt(base_id + k)});
  }
  if (profile && transitions >= kProfileMinTransitions) {
    base::DiagLine(base::DiagTag::kProfile, "expr_nfa_emit")
        .kv("dfa_states", k_states)
        .kv("transitions", transitions)
        .kv("symbols", static_cast<std::uint64_t>(e.symbols.size()))
        .kv("reusable_cache_hits", cache_hits)
        .kv("emitted_rules", static_cast<std::uint64_t>(rules.size() - rules_before))
        .emit();
  }
  return {};
}

base::Result<void> AstLowering::build_direct_regular_edge(DirectRegularAutomaton& a,
                                                          const GrammarExpr& x,
                                                          std::uint32_t from, std::uint32_t to) {
  if (from >= a.states.size() || to >= a.states.size()) {
    return base::GrammarParseError(absl::StrCat("ExprNFA transition from state ", from,
                                                " targets out-of-range state ", to));
  }
  const std::uint64_t estimate = QUORVEL_TRY(direct_edge_states(x, 0));
  if (sat_add(a.states.size(), estimate) > kMaxDirectRegularStates) {
    return base::CompilationError(absl::StrCat("direct regular automaton needs more than ",
                                               kMaxDirectRegularStates, " states"));
  }
  return build_edge(*this, a, x, from, to);
}

base::Result<void> AstLowering::emit_nonnullable_expr_nfa(std::uint32_t lhs, const ExprNFA& e) {
  const DFA dfa = expr_nfa_detmin(e);
  const std::uint32_t k_states = dfa.num_states();
  // E[q]: paths to q that may still be empty; F[q]: paths with at least one
  // non-empty label.
  const std::uint32_t e_base = QUORVEL_TRY(state_nonterminals(k_states, dfa.start_state));
  const std::uint32_t f_base = QUORVEL_TRY(state_nonterminals(k_states, dfa.start_state));
  add_rule(*this, e_base + dfa.start_state, {});
  for (std::uint32_t q = 0; q < k_states; ++q) {
    for (const finite_automata::DFATransition& tr : dfa.states[q].transitions) {
      if (tr.target >= k_states) return target_out_of_range(q, tr.target);
      if (tr.label < 0 || static_cast<std::uint64_t>(tr.label) >= e.symbols.size()) {
        return label_not_a_symbol(tr.label);
      }
      const GrammarExpr& w = e.symbols[static_cast<std::size_t>(tr.label)];
      const std::uint32_t t = tr.target;
      if (QUORVEL_TRY(is_nullable(w, rule_nullable))) {
        add_rule(*this, e_base + t, {nt(e_base + q), QUORVEL_TRY(lower_symbol(w))});
      }
      const std::optional<Symbol> y = QUORVEL_TRY(nonnullable_member(w));
      if (y.has_value()) add_rule(*this, f_base + t, {nt(e_base + q), *y});
      add_rule(*this, f_base + t, {nt(f_base + q), QUORVEL_TRY(lower_symbol(w))});
    }
  }
  for (std::uint32_t k = 0; k < k_states; ++k) {
    if (dfa.states[k].is_accepting) add_rule(*this, lhs, {nt(f_base + k)});
  }
  return {};
}

}  // namespace quorvel::grammar
