// A reference recognizer for GrammarDef, for tests only: decides whether a
// byte string belongs to the language of a grammar, by the most direct
// reading of the grammar model and nothing else. Tests compare the real
// pipeline (or another notation's reader) against it.
//
//   EarleyRecognizer r = *EarleyRecognizer::create(grammar_def);
//   EXPECT_TRUE(r.accepts("1 + 2"));
//
// The reading:
//   - Every terminal is compiled on its own into a lexer DFA (group 0):
//     Terminal::Literal its bytes, Terminal::Pattern through the lenient
//     pattern parse (parse_pattern_or_literal) with its utf8 flag,
//     Terminal::Expr its expression. Terminal::SpecialToken never matches
//     bytes, nor does a terminal id that has no definition.
//   - Lexing is dynamic (scannerless): when an Earley item expects a
//     terminal at a position, every end position of every match of that
//     terminal from there is taken, all lengths, the empty match included.
//   - The ignore terminal (GrammarDef::ignore_terminal) may occur any number
//     of times (non-empty matches) before every terminal and at the end of
//     the input, so also between terminals and at both ends.
//   - The rules are read as a context-free grammar from `start`; nullable
//     nonterminals are advanced over at prediction (Aycock-Horspool), which
//     makes the chart complete in the presence of empty derivations.
//   - When the grammar carries a direct regular automaton, that automaton,
//     read over the same terminals (epsilons followed, out-of-range state
//     ids ignored), also accepts: a string is in the language when the
//     automaton or the rules accept it. (The lowering stores an automaton
//     only for a start rule that then has no rules, so in practice exactly
//     one of the two speaks.)
//
// Cost: O(n^3) chart work and one DFA run per (terminal, position) pair,
// memoised per call. Meant for samples of at most a few hundred bytes.
// A recognizer is immutable after create(); accepts() may be called from
// several threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_regex.hpp"
#include "quorvel/lexer/terminal_compile.hpp"

namespace quorvel::grammar::testing {

class EarleyRecognizer {
 public:
  // Compiles every terminal. Errors: those of the pattern parse and of the
  // lexer compile (size budgets), passed on unchanged.
  static base::Result<EarleyRecognizer> create(const GrammarDef& grammar) {
    EarleyRecognizer r;
    r.rules_ = grammar.rules;
    r.start_ = grammar.start;
    r.ignore_ = grammar.ignore_terminal;
    r.automaton_ = grammar.direct_regular_automaton;
    for (const Terminal& t : grammar.terminals) {
      std::optional<lexer::Expr> expr;
      if (const auto* lit = t.as<Terminal::Literal>()) {
        expr = lexer::Expr::bytes(std::string_view(lit->bytes));
      } else if (const auto* pat = t.as<Terminal::Pattern>()) {
        expr = QUORVEL_TRY(lexer::parse_pattern_or_literal(pat->pattern, pat->utf8));
      } else if (const auto* ex = t.as<Terminal::Expr>()) {
        expr = ex->expr;
      }
      std::shared_ptr<const lexer::LexerDfa> dfa;
      if (expr) {
        lexer::LexerDfa compiled =
            QUORVEL_TRY(lexer::compile_terminal_dfa(std::span<const lexer::Expr>(&*expr, 1)));
        dfa = std::make_shared<const lexer::LexerDfa>(std::move(compiled));
      }
      // The first definition of an id wins (ids are unique in a well-formed
      // grammar).
      r.terminals_.emplace(t.id(), std::move(dfa));
    }
    for (uint32_t i = 0; i < r.rules_.size(); ++i) r.rules_by_lhs_[r.rules_[i].lhs].push_back(i);
    r.compute_nullable();
    return r;
  }

  // Whether `input` is in the grammar's language.
  bool accepts(std::string_view input) const {
    Run run(*this, input);
    return run.rules_accept() || run.automaton_accepts();
  }
  bool accepts(std::span<const uint8_t> input) const {
    return accepts(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  }

  // Every end position of a match of terminal `id` that starts at `pos`
  // (ascending); empty for special tokens and unknown ids. Exposed for tests
  // of the recognizer itself.
  std::vector<size_t> match_ends(uint32_t id, std::string_view input, size_t pos) const {
    std::vector<size_t> ends;
    auto it = terminals_.find(id);
    if (it == terminals_.end() || !it->second) return ends;
    const lexer::LexerDfa& dfa = *it->second;
    if (dfa.num_states() == 0) return ends;
    const uint32_t start_state = 0;
    std::vector<uint32_t> current = dfa.epsilon_closure(std::span<const uint32_t>(&start_state, 1));
    for (size_t p = pos;; ++p) {
      const bool final_here = std::any_of(current.begin(), current.end(), [&](uint32_t s) {
        return dfa.state(s).finalizers.contains(0);
      });
      if (final_here) ends.push_back(p);
      if (p >= input.size()) break;
      current = dfa.step_set(current, static_cast<uint8_t>(input[p]));
      if (current.empty()) break;
    }
    return ends;
  }

 private:
  EarleyRecognizer() = default;

  // Nonterminals that derive the empty string, terminals that match it
  // counting as empty.
  void compute_nullable() {
    std::set<uint32_t> nullable_terminals;
    for (const auto& [id, dfa] : terminals_) {
      if (!match_ends(id, std::string_view(), 0).empty()) nullable_terminals.insert(id);
    }
    bool changed = true;
    while (changed) {
      changed = false;
      for (const Rule& rule : rules_) {
        if (nullable_.contains(rule.lhs)) continue;
        const bool all = std::all_of(rule.rhs.begin(), rule.rhs.end(), [&](const Symbol& s) {
          return s.is_terminal() ? nullable_terminals.contains(s.id) : nullable_.contains(s.id);
        });
        if (all) {
          nullable_.insert(rule.lhs);
          changed = true;
        }
      }
    }
  }

  struct Item {
    uint32_t rule;
    uint32_t dot;
    uint32_t origin;
    friend auto operator<=>(const Item&, const Item&) = default;
  };

  // The state of one accepts() call: the chart and the memoised matches.
  class Run {
   public:
    Run(const EarleyRecognizer& r, std::string_view input)
        : r_(r), input_(input), chart_(input.size() + 1), seen_(input.size() + 1) {}

    bool rules_accept() {
      const size_t n = input_.size();
      if (auto it = r_.rules_by_lhs_.find(r_.start_); it != r_.rules_by_lhs_.end()) {
        for (uint32_t rule : it->second) add(0, Item{rule, 0, 0});
      }
      for (size_t i = 0; i <= n; ++i) process(i);
      for (size_t p = 0; p <= n; ++p) {
        if (!reaches_end(p)) continue;
        for (const Item& item : chart_[p]) {
          const Rule& rule = r_.rules_[item.rule];
          if (item.origin == 0 && rule.lhs == r_.start_ && item.dot == rule.rhs.size()) {
            return true;
          }
        }
      }
      return false;
    }

    bool automaton_accepts() {
      if (!r_.automaton_) return false;
      const DirectRegularAutomaton& a = *r_.automaton_;
      std::set<std::pair<uint32_t, size_t>> seen;
      std::vector<std::pair<uint32_t, size_t>> work;
      auto push = [&](uint32_t state, size_t pos) {
        if (state < a.states.size() && seen.emplace(state, pos).second) work.emplace_back(state, pos);
      };
      for (uint32_t s : a.start_states) push(s, 0);
      while (!work.empty()) {
        const auto [state, pos] = work.back();
        work.pop_back();
        const DirectRegularState& st = a.states[state];
        if (st.is_accepting && reaches_end(pos)) return true;
        for (uint32_t t : st.epsilons) push(t, pos);
        for (const auto& [terminal, targets] : st.transitions) {
          for (size_t end : terminal_ends(terminal, pos)) {
            for (uint32_t t : targets) push(t, end);
          }
        }
      }
      return false;
    }

   private:
    void add(size_t pos, Item item) {
      if (seen_[pos].insert(item).second) chart_[pos].push_back(item);
    }

    void process(size_t i) {
      // chart_[i] grows while it is processed; index, do not iterate.
      for (size_t k = 0; k < chart_[i].size(); ++k) {
        const Item item = chart_[i][k];
        const Rule& rule = r_.rules_[item.rule];
        if (item.dot == rule.rhs.size()) {
          complete(i, item);
          continue;
        }
        const Symbol next = rule.rhs[item.dot];
        const Item advanced{item.rule, item.dot + 1, item.origin};
        if (next.is_nonterminal()) {
          if (auto it = r_.rules_by_lhs_.find(next.id); it != r_.rules_by_lhs_.end()) {
            for (uint32_t rr : it->second) add(i, Item{rr, 0, static_cast<uint32_t>(i)});
          }
          if (r_.nullable_.contains(next.id)) add(i, advanced);
        } else {
          for (size_t end : terminal_ends(next.id, i)) add(end, advanced);
        }
      }
    }

    void complete(size_t i, const Item& done) {
      const uint32_t lhs = r_.rules_[done.rule].lhs;
      // When origin == i this walks the set being processed; items that
      // arrive later and expect lhs are advanced by the nullable rule.
      const std::vector<Item>& origin_set = chart_[done.origin];
      for (size_t k = 0; k < origin_set.size(); ++k) {
        const Item waiting = origin_set[k];
        const Rule& rule = r_.rules_[waiting.rule];
        if (waiting.dot < rule.rhs.size() && rule.rhs[waiting.dot].is_nonterminal() &&
            rule.rhs[waiting.dot].id == lhs) {
          add(i, Item{waiting.rule, waiting.dot + 1, waiting.origin});
        }
      }
    }

    // Positions reachable from `pos` by zero or more non-empty ignore
    // matches (ascending, `pos` first).
    const std::vector<size_t>& ignore_reach(size_t pos) {
      auto it = reach_.find(pos);
      if (it != reach_.end()) return it->second;
      std::set<size_t> reached{pos};
      if (r_.ignore_) {
        std::vector<size_t> work{pos};
        while (!work.empty()) {
          const size_t p = work.back();
          work.pop_back();
          for (size_t end : ends(*r_.ignore_, p)) {
            if (end > p && reached.insert(end).second) work.push_back(end);
          }
        }
      }
      return reach_.emplace(pos, std::vector<size_t>(reached.begin(), reached.end()))
          .first->second;
    }

    bool reaches_end(size_t pos) {
      const std::vector<size_t>& reach = ignore_reach(pos);
      return std::binary_search(reach.begin(), reach.end(), input_.size());
    }

    const std::vector<size_t>& ends(uint32_t terminal, size_t pos) {
      auto key = std::make_pair(terminal, pos);
      auto it = ends_.find(key);
      if (it != ends_.end()) return it->second;
      return ends_.emplace(key, r_.match_ends(terminal, input_, pos)).first->second;
    }

    // Ends of `terminal` after optional ignored text from `pos`.
    std::vector<size_t> terminal_ends(uint32_t terminal, size_t pos) {
      std::set<size_t> out;
      const std::vector<size_t> starts = ignore_reach(pos);
      for (size_t start : starts) {
        const std::vector<size_t>& e = ends(terminal, start);
        out.insert(e.begin(), e.end());
      }
      return std::vector<size_t>(out.begin(), out.end());
    }

    const EarleyRecognizer& r_;
    std::string_view input_;
    std::vector<std::vector<Item>> chart_;
    std::vector<std::set<Item>> seen_;
    std::map<size_t, std::vector<size_t>> reach_;
    std::map<std::pair<uint32_t, size_t>, std::vector<size_t>> ends_;
  };

  std::vector<Rule> rules_;
  uint32_t start_ = 0;
  std::optional<uint32_t> ignore_;
  std::optional<DirectRegularAutomaton> automaton_;
  std::map<uint32_t, std::shared_ptr<const lexer::LexerDfa>> terminals_;  // null: never matches
  std::map<uint32_t, std::vector<uint32_t>> rules_by_lhs_;
  std::set<uint32_t> nullable_;
};

}  // namespace quorvel::grammar::testing
