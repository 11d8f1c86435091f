// The Lark terminal graph: reference and cycle checks over the parsed rules,
// the terminal start wrapper, and the compile of large terminal graphs into
// shared lexer DFAs. See lark_terminal_graph.hpp.
//
// Names are kept in std::set / std::map (byte-wise order) wherever their
// order can reach the result or a message; hash sets serve lookups only.
#include "quorvel/grammar/lark_terminal_graph.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/grammar/grammar_expr_walk.hpp"
#include "quorvel/grammar/right_linear.hpp"
#include "quorvel/grammar/terminal_rules.hpp"
#include "quorvel/lexer/expression_labelled_nfa.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::grammar {
namespace {

using base::GrammarParseError;
using base::Result;

// A closure of this many names or fewer is left to the lowering.
constexpr std::size_t kMaxUncompiledClosure = 31;
// The parser-rule count right-linear compression needs in a sub-grammar.
constexpr std::uint32_t kMinCompressedRules = 32;

// The Ref names of `expr` in the order of a depth-first walk that takes the
// children of a node from last to first (children are pushed in order and
// popped from the top). Names may repeat. Iterative, so any depth is fine.
std::vector<std::string_view> references(const GrammarExpr& expr) {
  std::vector<std::string_view> names;
  walk_grammar_expr(expr, ChildOrder::kReversed, [&](const GrammarExpr& e) {
    if (const auto* r = e.as<GrammarExpr::Ref>()) names.push_back(r->name);
    return WalkStep::kDescend;
  });
  return names;
}

// The referenced names of `expr` that are terminal names, sorted by bytes,
// without repeats.
std::set<std::string> terminal_references(const GrammarExpr& expr,
                                          const std::set<std::string, std::less<>>& terminals) {
  std::set<std::string> out;
  for (std::string_view name : references(expr)) {
    if (terminals.contains(name)) out.emplace(name);
  }
  return out;
}

std::set<std::string, std::less<>> terminal_names_of(const NamedGrammar& grammar) {
  std::set<std::string, std::less<>> names;
  for (const NamedRule& rule : grammar.rules) {
    if (rule.terminal) names.insert(rule.name);
  }
  return names;
}

// Step 1: every reference of every rule, in rule order.
Result<void> check_references(const NamedGrammar& grammar,
                              const std::set<std::string, std::less<>>& terminals) {
  std::set<std::string_view, std::less<>> defined;
  for (const NamedRule& rule : grammar.rules) defined.insert(rule.name);
  for (const NamedRule& rule : grammar.rules) {
    const bool in_terminal = terminals.contains(rule.name);
    for (std::string_view ref : references(rule.expr)) {
      const bool is_defined = defined.contains(ref);
      if (in_terminal) {
        if (!is_defined) {
          return GrammarParseError("terminal rule " + rule.name + " references undefined rule " +
                                   std::string(ref));
        }
        if (!terminals.contains(ref)) {
          return GrammarParseError("terminal rule " + rule.name + " references nonterminal " +
                                   std::string(ref));
        }
      } else if (!is_defined) {
        return GrammarParseError("unknown Lark rule reference " + std::string(ref));
      }
    }
  }
  return {};
}

// Step 2: an explicit-stack depth-first walk over the terminal names in
// byte order; a reference back into the current path is a cycle.
Result<void> check_cycles(const NamedGrammar& grammar,
                          const std::set<std::string, std::less<>>& terminals) {
  std::map<std::string_view, const GrammarExpr*, std::less<>> definitions;
  for (const NamedRule& rule : grammar.rules) definitions[rule.name] = &rule.expr;

  enum class Visit : std::uint8_t { kVisiting, kDone };
  std::map<std::string, Visit, std::less<>> state;
  auto cyclic = [](std::string_view name) {
    return GrammarParseError("cyclic Lark terminal definition involving " + std::string(name));
  };
  struct Entry {
    std::string name;
    bool finished;
  };
  std::vector<Entry> stack;
  for (const std::string& root : terminals) {
    if (auto it = state.find(root); it != state.end() && it->second == Visit::kDone) continue;
    stack.push_back(Entry{root, false});
    while (!stack.empty()) {
      Entry entry = std::move(stack.back());
      stack.pop_back();
      if (entry.finished) {
        state[entry.name] = Visit::kDone;
        continue;
      }
      if (auto it = state.find(entry.name); it != state.end()) {
        if (it->second == Visit::kDone) continue;
        return cyclic(entry.name);
      }
      state[entry.name] = Visit::kVisiting;
      stack.push_back(Entry{entry.name, true});
      const auto def = definitions.find(entry.name);
      if (def == definitions.end()) continue;
      const std::set<std::string> refs = terminal_references(*def->second, terminals);
      for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
        const auto seen = state.find(*it);
        if (seen == state.end()) {
          stack.push_back(Entry{*it, false});
        } else if (seen->second == Visit::kVisiting) {
          return cyclic(*it);
        }
      }
    }
  }
  return {};
}

// The terminal names reachable from `root` in `graph`, the root included.
std::set<std::string> closure_of(const std::string& root,
                                 const std::map<std::string, std::set<std::string>>& graph) {
  std::set<std::string> closure{root};
  std::vector<const std::string*> stack{&root};
  while (!stack.empty()) {
    const std::string* name = stack.back();
    stack.pop_back();
    const auto it = graph.find(*name);
    if (it == graph.end()) continue;
    for (const std::string& next : it->second) {
      if (closure.insert(next).second) stack.push_back(&next);
    }
  }
  return closure;
}

// Step 5 for one root whose closure is large: the shared DFA of its whole
// terminal graph, or none when right-linear compression declines it.
Result<std::shared_ptr<const lexer::LexerDfa>> compile_root(
    const NamedGrammar& grammar, const std::string& root, const std::set<std::string>& closure,
    const std::map<std::string, const NamedRule*>& definitions,
    const std::map<std::string, std::set<std::string>>& graph) {
  NamedGrammar sub;
  sub.start = root;
  for (const std::string& name : closure) {
    const auto def = definitions.find(name);
    if (def == definitions.end()) {
      return GrammarParseError("internal error resolving Lark terminal graph rule " + name);
    }
    const auto edges = graph.find(name);
    const bool leaf = edges == graph.end() || edges->second.empty();
    sub.rules.push_back(NamedRule{name, def->second->expr, leaf, false});
  }
  if (!right_linear_compression(sub, kMinCompressedRules, /*profile=*/false)) {
    return std::shared_ptr<const lexer::LexerDfa>();
  }
  const ExprNFA* automaton = nullptr;
  for (const NamedRule& rule : sub.rules) {
    if (rule.name == root && !rule.terminal) {
      if (const auto* nfa = rule.expr.as<GrammarExpr::ExprNFA>()) automaton = nfa->automaton.get();
      break;
    }
  }
  if (automaton == nullptr) {
    return GrammarParseError("internal error compressing Lark terminal graph rooted at " + root);
  }
  const std::vector<lexer::Expr> symbols =
      QUORVEL_TRY(convert_terminal_exprs(grammar, automaton->symbols));
  lexer::LexerDfa dfa = QUORVEL_TRY(lexer::compile_expression_labelled_nfa(automaton->nfa, symbols));
  return std::make_shared<const lexer::LexerDfa>(std::move(dfa));
}

}  // namespace

Result<NamedGrammar> lark_terminal_graph(NamedGrammar grammar) {
  {
    const std::set<std::string, std::less<>> terminals = terminal_names_of(grammar);
    QUORVEL_TRY_VOID(check_references(grammar, terminals));
    QUORVEL_TRY_VOID(check_cycles(grammar, terminals));
    if (terminals.contains(grammar.start)) {
      grammar.rules.insert(grammar.rules.begin(),
                           NamedRule{"start", GrammarExpr::ref(grammar.start), true, false});
      grammar.start = "start";
    }
  }

  // Step 4: the graph as the grammar now stands, and the roots.
  const std::set<std::string, std::less<>> terminals = terminal_names_of(grammar);
  std::map<std::string, const NamedRule*> definitions;
  for (const NamedRule& rule : grammar.rules) {
    if (rule.terminal) definitions[rule.name] = &rule;
  }
  std::map<std::string, std::set<std::string>> graph;
  for (const auto& [name, rule] : definitions) {
    graph[name] = terminal_references(rule->expr, terminals);
  }
  std::set<std::string> roots;
  if (terminals.contains(grammar.start)) roots.insert(grammar.start);
  if (grammar.ignore) roots.insert(*grammar.ignore);
  for (const NamedRule& rule : grammar.rules) {
    if (rule.terminal) continue;
    for (std::string_view ref : references(rule.expr)) {
      if (terminals.contains(ref)) roots.emplace(ref);
    }
  }

  // Step 5: compile the roots with large graphs; the others keep their
  // closures alive.
  std::map<std::string, std::shared_ptr<const lexer::LexerDfa>> compiled;
  std::set<std::string> needed;
  for (const std::string& root : roots) {
    std::set<std::string> closure = closure_of(root, graph);
    if (closure.size() > kMaxUncompiledClosure) {
      std::shared_ptr<const lexer::LexerDfa> dfa =
          QUORVEL_TRY(compile_root(grammar, root, closure, definitions, graph));
      if (dfa) {
        compiled.emplace(root, std::move(dfa));
        continue;
      }
    }
    needed.merge(closure);
  }

  // Steps 6 and 7: flags, compiled bodies, pruning; the rules keep their
  // order. (The definitions map points into the rules: it is not used past
  // this point.)
  std::vector<NamedRule> kept;
  kept.reserve(grammar.rules.size());
  for (NamedRule& rule : grammar.rules) {
    if (!rule.terminal) {
      kept.push_back(std::move(rule));
      continue;
    }
    const bool is_root = roots.contains(rule.name);
    rule.internal = !is_root;
    if (const auto it = compiled.find(rule.name); it != compiled.end()) {
      rule.expr = GrammarExpr::dfa(it->second);
    }
    if (is_root || needed.contains(rule.name)) kept.push_back(std::move(rule));
  }
  grammar.rules = std::move(kept);

  // Step 8: profile.
  if (!compiled.empty() && (base::switches::read_now::profile_compile() ||
                            base::switches::read_now::profile_compile_summary())) {
    std::uint64_t dfa_states = 0;
    for (const auto& [name, dfa] : compiled) dfa_states += dfa->num_states();
    base::DiagLine(base::DiagTag::kProfile, "lark_terminal_graph")
        .kv("roots", roots.size())
        .kv("compiled", compiled.size())
        .kv("dfa_states", dfa_states)
        .emit();
  }
  return grammar;
}

}  // namespace quorvel::grammar
