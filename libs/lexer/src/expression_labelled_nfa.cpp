// Expression-labelled NFA compile; see expression_labelled_nfa.hpp.
#include "quorvel/lexer/expression_labelled_nfa.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/dfa_fragment.hpp"
#include "quorvel/lexer/expr_nfa.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/grouped_expression_graph.hpp"
#include "quorvel/lexer/lexer_nfa.hpp"
#include "quorvel/lexer/lexer_nfa_determinize.hpp"
#include "quorvel/lexer/terminal_compile.hpp"
#include "parallel_internal.hpp"

namespace quorvel::lexer {
namespace {

using finite_automata::NFA;
using finite_automata::NFAState;
using finite_automata::NFATransition;

// How one symbol is laid onto an edge. Symbols without group operations go
// through the NFA fragment builder as they are; a symbol holding an
// intersection or exclusion is compiled once, on first use, into a DFA of
// its own that every edge carrying it embeds.
struct SymbolPlan {
  bool prepared = false;
  std::shared_ptr<const LexerDfa> dfa;  // set for group-operation symbols
};

// Copies `dfa` between `entry` and `exit`, its epsilon edges included
// (product automata may carry some). A DFA without states is the empty
// language and adds nothing.
void embed_dfa(const LexerDfa& dfa, LexerNfa& nfa, uint32_t entry, uint32_t exit) {
  if (dfa.num_states() == 0) return;
  append_dfa_fragment(dfa, nfa.states, entry, exit);
}

// Ok when `state` is one of the `n` graph states; else the error that names
// it as `role` ("start state", "epsilon target", "target state").
base::Result<void> check_graph_state(std::string_view role, uint32_t state, uint64_t n) {
  if (state < n) return {};
  return base::GrammarParseError("NFA " + std::string(role) + " " + std::to_string(state) +
                                 " is out of range");
}

// The symbol index a transition label names, or the error for a negative or
// too large label.
base::Result<uint64_t> symbol_of_label(int32_t label, size_t symbol_count) {
  if (label < 0)
    return base::GrammarParseError("NFA has invalid negative symbol label " +
                                   std::to_string(label));
  const auto k = static_cast<uint64_t>(label);
  if (k >= symbol_count)
    return base::GrammarParseError("NFA symbol label " + std::to_string(label) +
                                   " is out of range for " + std::to_string(symbol_count) +
                                   " symbols");
  return k;
}

// Every labelled run of a state's sorted transition vector, in ascending
// unsigned label order: the non-negative labels first, then the negative
// ones (which would sort last as u32 values). Calls f(label, first, last).
template <typename F>
base::Result<void> for_each_label_run(const NFAState& st, F&& f) {
  const std::vector<NFATransition>& tr = st.transitions;
  const auto split = std::partition_point(tr.begin(), tr.end(),
                                          [](const NFATransition& t) { return t.label < 0; });
  auto walk = [&](auto first, auto last) -> base::Result<void> {
    while (first != last) {
      auto run_end = first;
      while (run_end != last && run_end->label == first->label) ++run_end;
      QUORVEL_TRY_VOID(f(first->label, first, run_end));
      first = run_end;
    }
    return {};
  };
  QUORVEL_TRY_VOID(walk(split, tr.end()));
  return walk(tr.begin(), split);
}

// The general strategy: every labelled edge replaced by its symbol's NFA
// fragment inside one lexer NFA, then condensed, determinized and minimized.
base::Result<LexerDfa> compile_general(const NFA& nfa, std::span<const Expr> symbols) {
  const uint64_t n = nfa.states.size();
  if (n + 1 > std::numeric_limits<uint32_t>::max())
    return base::CompilationError("lexer NFA state ID overflow");

  // Graph state i is lexer NFA state i + 1; state 0 is the start.
  LexerNfa lexer_nfa{LexerNfa::with_states(static_cast<uint32_t>(n + 1)), 0};
  for (uint32_t t : nfa.start_states) {
    QUORVEL_TRY_VOID(check_graph_state("start state", t, n));
    lexer_nfa.states[0].epsilons.push_back(t + 1);
  }

  ExprNfaBuilder builder(lexer_nfa, repeat_max_copies());
  std::vector<SymbolPlan> plans(symbols.size());
  for (uint32_t s = 0; s < n; ++s) {
    const NFAState& st = nfa.states[s];
    if (st.is_accepting) lexer_nfa.states[s + 1].add_group(0);
    for (uint32_t v : st.epsilons) {
      QUORVEL_TRY_VOID(check_graph_state("epsilon target", v, n));
      lexer_nfa.states[s + 1].epsilons.push_back(v + 1);
    }
    QUORVEL_TRY_VOID(for_each_label_run(
        st, [&](int32_t label, auto first, auto last) -> base::Result<void> {
          const uint64_t k = QUORVEL_TRY(symbol_of_label(label, symbols.size()));
          SymbolPlan& plan = plans[k];
          for (auto it = first; it != last; ++it) {
            const uint32_t t = it->target;
            QUORVEL_TRY_VOID(check_graph_state("target state", t, n));
            if (!plan.prepared) {
              plan.prepared = true;
              if (has_group_op(symbols[k])) {
                LexerDfa dfa = QUORVEL_TRY(compile_terminal_dfa(symbols.subspan(k, 1)));
                plan.dfa = std::make_shared<const LexerDfa>(std::move(dfa));
              }
            }
            if (plan.dfa) {
              embed_dfa(*plan.dfa, lexer_nfa, s + 1, t + 1);
            } else {
              QUORVEL_TRY_VOID(builder.compile(symbols[k], s + 1, t + 1));
            }
          }
          return {};
        }));
  }

  compute_epsilon_sccs(lexer_nfa);
  LexerDfa dfa = QUORVEL_TRY(class_alphabet_minimize(lexer_nfa));
  // A graph that accepts nothing still yields a one-group automaton.
  if (dfa.num_groups() == 0) dfa.set_num_groups(1);
  return dfa;
}

// Graphs at least this large take the grouped strategy.
constexpr uint64_t kGroupedMinStates = 128;
constexpr uint64_t kGroupedMinLabelledEdges = 64;

// Byte classes over every symbol DFA: bytes stay together while no state
// tells them apart; classes are numbered by their smallest byte.
struct ByteClasses {
  std::array<uint8_t, 256> of{};  // byte -> class
  std::vector<std::vector<uint8_t>> members;
};

ByteClasses refine_byte_classes(std::span<const LexerDfa> dfas) {
  ByteClasses bc;  // every byte in class 0
  uint32_t count = 1;
  std::array<uint32_t, 256> target{};
  std::array<uint8_t, 256> next{};
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, uint32_t> ids;
  for (const LexerDfa& dfa : dfas) {
    for (const LexerDfaState& st : dfa.states()) {
      if (count == 256) break;
      target.fill(std::numeric_limits<uint32_t>::max());
      for (const LexerTransition& t : st.transitions) target[t.byte] = t.target;
      ids.clear();
      for (uint32_t b = 0; b < 256; ++b) {
        const auto [it, fresh] =
            ids.try_emplace({bc.of[b], target[b]}, static_cast<uint32_t>(ids.size()));
        next[b] = static_cast<uint8_t>(it->second);
      }
      if (next != bc.of) {
        bc.of = next;
        count = static_cast<uint32_t>(ids.size());
      }
    }
    if (count == 256) break;
  }
  bc.members.resize(count);
  for (uint32_t b = 0; b < 256; ++b) bc.members[bc.of[b]].push_back(static_cast<uint8_t>(b));
  return bc;
}

// The grouped strategy, or none when it declines (a symbol that does not
// compile on its own, has no states or has epsilon edges); the general
// strategy then runs instead.
std::optional<base::Result<LexerDfa>> compile_grouped(const NFA& nfa,
                                                      std::span<const Expr> symbols,
                                                      uint64_t labelled_edges) {
  const bool timing = base::switches::read_now::profile_tokenizer_timing();
  auto clock = [&]() { return timing ? base::Instant::now() : base::Instant::from_parts(0, 0); };
  const base::Instant t_start = clock();
  const uint64_t n = nfa.states.size();

  // Every symbol compiled once, in parallel, kept in symbol order.
  std::vector<std::optional<LexerDfa>> compiled(symbols.size());
  for_each_index(symbols.size(), symbols.size() > 1, [&](size_t k) {
    base::Result<LexerDfa> r = compile_terminal_dfa(symbols.subspan(k, 1));
    if (r.has_value()) compiled[k] = std::move(*r);
  });
  const double local_ms = timing ? t_start.elapsed_ms() : 0.0;
  std::vector<LexerDfa> symbol_dfas;
  symbol_dfas.reserve(symbols.size());
  for (std::optional<LexerDfa>& d : compiled) {
    if (!d || d->num_states() == 0 || d->has_epsilons()) return std::nullopt;
    symbol_dfas.push_back(std::move(*d));
  }
  compiled.clear();

  const ByteClasses classes = refine_byte_classes(symbol_dfas);
  const auto class_count = static_cast<uint32_t>(classes.members.size());
  std::vector<SymbolClassRows> rows(symbol_dfas.size());
  uint64_t local_states = 0;
  for (size_t k = 0; k < symbol_dfas.size(); ++k) {
    const LexerDfa& d = symbol_dfas[k];
    local_states += d.num_states();
    rows[k].resize(d.num_states());
    for (uint32_t s = 0; s < d.num_states(); ++s)
      for (uint32_t c = 0; c < class_count; ++c)
        if (const auto t = d.state(s).transition(classes.members[c][0]))
          rows[k][s].emplace_back(static_cast<uint8_t>(c), *t);
  }
  const base::Instant t_setup = clock();

  // One group (edge) per (state, label); its entry starts it at local 0.
  std::vector<ExpressionGraphGroup> groups;
  std::vector<std::vector<uint32_t>> node_groups(n);
  uint64_t configs = 0;
  for (uint32_t s = 0; s < n; ++s) {
    base::Result<void> walked = for_each_label_run(
        nfa.states[s], [&](int32_t label, auto first, auto last) -> base::Result<void> {
          const uint64_t k = QUORVEL_TRY(symbol_of_label(label, symbols.size()));
          if (configs >= (uint64_t{1} << 32))
            return base::CompilationError("direct expression graph configuration overflow");
          if (groups.size() >= (uint64_t{1} << 32))
            return base::CompilationError("direct expression graph edge overflow");
          ExpressionGraphGroup g;
          g.symbol = static_cast<uint32_t>(k);
          for (auto it = first; it != last; ++it) {
            QUORVEL_TRY_VOID(check_graph_state("target state", it->target, n));
            g.targets.push_back(it->target);
          }
          std::sort(g.targets.begin(), g.targets.end());
          g.targets.erase(std::unique(g.targets.begin(), g.targets.end()), g.targets.end());
          configs += symbol_dfas[k].num_states();
          node_groups[s].push_back(static_cast<uint32_t>(groups.size()));
          groups.push_back(std::move(g));
          return {};
        });
    if (!walked) return std::unexpected(std::move(walked).error());
  }
  for (uint32_t t : nfa.start_states) QUORVEL_TRY_VOID(check_graph_state("start state", t, n));
  std::vector<ExpressionGraphNode> nodes(n);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t v : nfa.states[s].epsilons)
      QUORVEL_TRY_VOID(check_graph_state("epsilon target", v, n));
    nodes[s].epsilons = nfa.states[s].epsilons;
    nodes[s].accepting = nfa.states[s].is_accepting;
  }

  // Entry i starts group i at local state 0.
  std::vector<uint32_t> entry_group(groups.size());
  for (uint32_t i = 0; i < entry_group.size(); ++i) entry_group[i] = i;
  const std::vector<uint32_t> entry_local_start(groups.size(), 0);
  std::vector<std::vector<ExpressionGraphNodeEdge>> node_edges(n);
  for (uint32_t s = 0; s < n; ++s)
    for (uint32_t g : node_groups[s])
      node_edges[s].push_back({groups[g].targets, groups[g].symbol, g});
  const std::vector<NodeClosure> closures =
      compute_node_closures(nodes, node_edges, symbol_dfas, rows);

  // The start set: the union of the start states' closures.
  std::vector<uint8_t> stamp(groups.size(), 0);
  std::vector<uint32_t> start_entries;
  bool start_accepting = false;
  for (uint32_t t : nfa.start_states) {
    start_accepting |= closures[t].accepting;
    for (uint32_t e : closures[t].entries)
      if (!stamp[e]) {
        stamp[e] = 1;
        start_entries.push_back(e);
      }
  }
  std::sort(start_entries.begin(), start_entries.end());
  const double outer_setup_ms = timing ? t_setup.elapsed_ms() : 0.0;

  LexerDfa dfa = determinize_grouped_expression_graph(
      groups, entry_group, entry_local_start, closures, start_accepting, start_entries,
      symbol_dfas, rows, classes.members, class_count, timing);

  if (timing) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("grouped_expression_graph_total")
        .kv("graph_states", n)
        .kv("graph_edges", labelled_edges)
        .kv("symbols", static_cast<uint64_t>(symbols.size()))
        .kv("classes", class_count)
        .kv("local_states", local_states)
        .kv("configs", configs)
        .kv_ms("local_ms", local_ms)
        .kv_ms("outer_setup_ms", outer_setup_ms)
        .kv_ms("total_ms", t_start.elapsed_ms())
        .emit();
  }
  return base::Result<LexerDfa>(std::move(dfa));
}

}  // namespace

base::Result<ExpressionLabelledNfaCompiled> compile_expression_labelled_nfa_using(
    const NFA& nfa, std::span<const Expr> symbols, ExpressionGraphStrategy strategy) {
  if (nfa.start_states.empty())
    return base::GrammarParseError("expression-labelled NFA has no start state");
  uint64_t labelled_edges = 0;
  for (const NFAState& st : nfa.states) {
    for (size_t i = 0; i < st.transitions.size(); ++i)
      if (i == 0 || st.transitions[i].label != st.transitions[i - 1].label) ++labelled_edges;
  }
  const bool large =
      nfa.states.size() >= kGroupedMinStates && labelled_edges >= kGroupedMinLabelledEdges;
  const bool try_grouped = strategy == ExpressionGraphStrategy::kGrouped ||
                           (strategy == ExpressionGraphStrategy::kAuto && large);
  if (try_grouped) {
    if (auto grouped = compile_grouped(nfa, symbols, labelled_edges)) {
      LexerDfa dfa = QUORVEL_TRY(std::move(*grouped));
      return ExpressionLabelledNfaCompiled{std::move(dfa), true};
    }
  }
  LexerDfa dfa = QUORVEL_TRY(compile_general(nfa, symbols));
  return ExpressionLabelledNfaCompiled{std::move(dfa), false};
}

base::Result<LexerDfa> compile_expression_labelled_nfa(const NFA& nfa,
                                                      std::span<const Expr> symbols) {
  auto r = QUORVEL_TRY(
      compile_expression_labelled_nfa_using(nfa, symbols, ExpressionGraphStrategy::kAuto));
  return std::move(r.dfa);
}

}  // namespace quorvel::lexer
