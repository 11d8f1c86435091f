// Test support: the languages of grammars, by brute force, up to a length.
//
// Two readings of one grammar are compared by the lowering tests:
//
//   - reference_language(named, alphabet, n): the plain meaning of a
//     NamedGrammar's expressions (sequences concatenate, choices unite,
//     repeats take powers, references are solved by a fixpoint, separated
//     sequences put one separator between consecutive present items, an
//     ExprNFA is the union of its label paths), computed directly on sets of
//     strings of at most n bytes;
//   - grammar_language(def, alphabet, n): the strings of at most n bytes that
//     the rules of a GrammarDef derive from `start` (a least fixpoint over
//     the rules, each nonterminal a set of strings), together with those of
//     its direct regular automaton.
//
// Terminals that are not literals (patterns, lexer expressions, the regexes
// and classes of the reference) are expanded by trying every string over
// `alphabet` of at most n bytes against the lexer's reference matcher, so
// alphabets stay small. grammar_lengths is the same fixpoint for unary
// grammars of long strings: each nonterminal is the set of lengths it
// derives, for grammars whose terminals are all literals.
#pragma once

#include <gtest/gtest.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_regex.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"

namespace quorvel::grammar::testing {

using Lang = std::set<std::string>;

inline Lang concat(const Lang& a, const Lang& b, std::size_t n) {
  Lang out;
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      if (x.size() + y.size() <= n) out.insert(x + y);
    }
  }
  return out;
}

inline void unite(Lang& into, const Lang& from) { into.insert(from.begin(), from.end()); }

// Every string over `alphabet` of at most n bytes.
inline std::vector<std::string> all_strings(std::string_view alphabet, std::size_t n) {
  std::vector<std::string> out{""};
  std::size_t begin = 0;
  for (std::size_t len = 1; len <= n; ++len) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char c : alphabet) out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

// The strings over `alphabet` of at most n bytes that `e` matches.
inline Lang expr_strings(const lexer::Expr& e, std::string_view alphabet, std::size_t n) {
  Lang out;
  for (const std::string& s : all_strings(alphabet, n)) {
    if (test_support::ref_matches(e, std::vector<std::uint8_t>(s.begin(), s.end()))) out.insert(s);
  }
  return out;
}

inline Lang pattern_strings(std::string_view pattern, bool utf8, std::string_view alphabet,
                            std::size_t n) {
  auto parsed = lexer::parse_pattern_or_literal(pattern, utf8);
  if (!parsed.has_value()) {
    ADD_FAILURE() << "pattern does not parse: " << pattern;
    return {};
  }
  return expr_strings(*parsed, alphabet, n);
}

inline Lang terminal_strings(const Terminal& t, std::string_view alphabet, std::size_t n) {
  if (const auto* lit = t.as<Terminal::Literal>()) {
    if (lit->bytes.size() <= n) return {lit->bytes};
    return {};
  }
  if (const auto* pat = t.as<Terminal::Pattern>()) {
    return pattern_strings(pat->pattern, pat->utf8, alphabet, n);
  }
  if (const auto* ex = t.as<Terminal::Expr>()) return expr_strings(ex->expr, alphabet, n);
  return {};  // special tokens match no bytes
}

// The language of a direct regular automaton over the given terminal
// languages.
inline Lang automaton_language(const DirectRegularAutomaton& a, const std::vector<Lang>& terminals,
                               std::size_t n) {
  std::vector<Lang> at(a.states.size());
  for (const std::uint32_t s : a.start_states) {
    if (s < at.size()) at[s].insert("");
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t q = 0; q < a.states.size(); ++q) {
      const Lang from = at[q];
      for (const std::uint32_t t : a.states[q].epsilons) {
        if (t >= at.size()) continue;
        const std::size_t before = at[t].size();
        unite(at[t], from);
        changed |= at[t].size() != before;
      }
      for (const auto& [terminal, targets] : a.states[q].transitions) {
        if (terminal >= terminals.size()) continue;
        const Lang step = concat(from, terminals[terminal], n);
        for (const std::uint32_t t : targets) {
          if (t >= at.size()) continue;
          const std::size_t before = at[t].size();
          unite(at[t], step);
          changed |= at[t].size() != before;
        }
      }
    }
  }
  Lang out;
  for (std::size_t q = 0; q < a.states.size(); ++q) {
    if (a.states[q].is_accepting) unite(out, at[q]);
  }
  return out;
}

// The strings of at most n bytes that `def` derives from its start symbol,
// plus those of its direct regular automaton.
inline Lang grammar_language(const GrammarDef& def, std::string_view alphabet, std::size_t n) {
  std::vector<Lang> terminals;
  terminals.reserve(def.terminals.size());
  for (const Terminal& t : def.terminals) terminals.push_back(terminal_strings(t, alphabet, n));
  std::uint32_t count = def.start + 1;
  for (const Rule& r : def.rules) {
    count = std::max(count, r.lhs + 1);
    for (const Symbol& s : r.rhs) {
      if (s.is_nonterminal()) count = std::max(count, s.id + 1);
    }
  }
  std::vector<Lang> of(count);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : def.rules) {
      Lang cur{""};
      for (const Symbol& s : r.rhs) {
        if (s.is_terminal()) {
          cur = s.id < terminals.size() ? concat(cur, terminals[s.id], n) : Lang{};
        } else {
          cur = concat(cur, of[s.id], n);
        }
        if (cur.empty()) break;
      }
      const std::size_t before = of[r.lhs].size();
      unite(of[r.lhs], cur);
      changed |= of[r.lhs].size() != before;
    }
  }
  Lang out = of[def.start];
  if (def.direct_regular_automaton.has_value()) {
    unite(out, automaton_language(*def.direct_regular_automaton, terminals, n));
  }
  return out;
}

// For unary grammars of long strings: the set of lengths (up to kMaxLength)
// that the rules derive from `start`. Every terminal must be a literal.
inline constexpr std::size_t kMaxLength = 511;
using Lengths = std::bitset<kMaxLength + 1>;

inline Lengths concat_lengths(const Lengths& a, const Lengths& b) {
  Lengths out;
  for (std::size_t i = 0; i <= kMaxLength; ++i) {
    if (a[i]) out |= b << i;
  }
  return out;
}

inline Lengths grammar_lengths(const GrammarDef& def) {
  std::vector<Lengths> terminals;
  for (const Terminal& t : def.terminals) {
    Lengths l;
    const auto* lit = t.as<Terminal::Literal>();
    EXPECT_NE(lit, nullptr) << "grammar_lengths needs literal terminals";
    if (lit != nullptr && lit->bytes.size() <= kMaxLength) l.set(lit->bytes.size());
    terminals.push_back(l);
  }
  std::uint32_t count = def.start + 1;
  for (const Rule& r : def.rules) {
    count = std::max(count, r.lhs + 1);
    for (const Symbol& s : r.rhs) {
      if (s.is_nonterminal()) count = std::max(count, s.id + 1);
    }
  }
  std::vector<Lengths> of(count);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : def.rules) {
      Lengths cur;
      cur.set(0);
      for (const Symbol& s : r.rhs) {
        cur = concat_lengths(cur, s.is_terminal() ? terminals.at(s.id) : of[s.id]);
        if (cur.none()) break;
      }
      const Lengths merged = of[r.lhs] | cur;
      if (merged != of[r.lhs]) {
        of[r.lhs] = merged;
        changed = true;
      }
    }
  }
  return of[def.start];
}

// The plain meaning of a NamedGrammar, up to n bytes.
class ReferenceLanguage {
 public:
  ReferenceLanguage(const NamedGrammar& g, std::string alphabet, std::size_t n)
      : g_(g), alphabet_(std::move(alphabet)), n_(n) {}

  Lang of_start() {
    for (bool changed = true; changed;) {
      changed = false;
      for (const NamedRule& r : g_.rules) {
        Lang l = eval(r.expr);
        Lang& cur = rules_[r.name];
        const std::size_t before = cur.size();
        unite(cur, l);
        changed |= cur.size() != before;
      }
    }
    return rules_[g_.start];
  }

  Lang eval(const GrammarExpr& e) {
    switch (e.kind()) {
      case GrammarExprKind::kRef:
        return rules_[e.as<GrammarExpr::Ref>()->name];
      case GrammarExprKind::kGroup:
        return eval(*e.as<GrammarExpr::Group>()->child);
      case GrammarExprKind::kSequence: {
        Lang cur{""};
        for (const GrammarExpr& item : e.as<GrammarExpr::Sequence>()->items) {
          cur = concat(cur, eval(item), n_);
        }
        return cur;
      }
      case GrammarExprKind::kChoice: {
        Lang out;
        for (const GrammarExpr& alt : e.as<GrammarExpr::Choice>()->alternatives) unite(out, eval(alt));
        return out;
      }
      case GrammarExprKind::kEmpty:
        return {""};
      case GrammarExprKind::kLiteral: {
        const std::string& b = e.as<GrammarExpr::Literal>()->bytes;
        if (b.size() <= n_) return {b};
        return {};
      }
      case GrammarExprKind::kRegex:
        return pattern_strings(e.as<GrammarExpr::Regex>()->pattern, true, alphabet_, n_);
      case GrammarExprKind::kCharClass: {
        const auto& c = *e.as<GrammarExpr::CharClass>();
        const std::string text = (c.negated ? "[^" : "[") + c.class_text + "]";
        return pattern_strings(text, c.utf8, alphabet_, n_);
      }
      case GrammarExprKind::kDfa:
        return expr_strings(lexer::Expr::dfa(e.as<GrammarExpr::Dfa>()->dfa), alphabet_, n_);
      case GrammarExprKind::kRepeat: {
        const auto& rep = *e.as<GrammarExpr::Repeat>();
        return powers(eval(*rep.child), rep.quantifier.min_count(), rep.quantifier.max_count());
      }
      case GrammarExprKind::kSeparatedSequence:
        return separated(*e.as<GrammarExpr::SeparatedSequence>());
      case GrammarExprKind::kExprNFA:
        return automaton(*e.as<GrammarExpr::ExprNFA>()->automaton);
      default:
        ADD_FAILURE() << "reference language: unsupported expression " << e.debug_string();
        return {};
    }
  }

 private:
  // The union of l^k for min <= k <= max (max absent: unbounded).
  Lang powers(const Lang& l, std::uint64_t min, std::optional<std::uint64_t> max) {
    Lang power{""};
    Lang out;
    for (std::uint64_t k = 0;; ++k) {
      if (k >= min) unite(out, power);
      if (max.has_value() && k == *max) break;
      Lang next = concat(power, l, n_);
      if (next.empty()) break;  // every later power is empty too
      if (next == power) {
        // Every later power is the same set, and one of them counts.
        unite(out, power);
        break;
      }
      power = std::move(next);
    }
    return out;
  }

  Lang separated(const GrammarExpr::SeparatedSequence& seq) {
    const Lang sep = eval(*seq.separator);
    // Partial results: (some item present, string).
    std::set<std::pair<bool, std::string>> state{{false, ""}};
    for (const GrammarExpr::SeparatedItem& item : seq.items) {
      Lang full = eval(*item.expr);
      const bool nullable = full.contains("");
      Lang nonempty = full;
      nonempty.erase("");
      std::uint64_t lo = 1;
      std::optional<std::uint64_t> hi = 1;
      bool absent = nullable;
      if (item.quantifier.has_value()) {
        const Quantifier& q = *item.quantifier;
        lo = q.min_count() > 0 ? q.min_count() : 1;
        hi = q.max_count();
        absent = q.min_count() == 0 || nullable;
      }
      // k copies of non-empty strings joined by separators, lo <= k <= hi.
      Lang present;
      Lang copies = nonempty;
      for (std::uint64_t k = 1;; ++k) {
        if (hi.has_value() && k > *hi) break;
        if (k >= lo) unite(present, copies);
        if (hi.has_value() && k >= *hi) break;
        Lang next = concat(concat(copies, sep, n_), nonempty, n_);
        if (next.empty()) break;
        copies = std::move(next);
      }
      std::set<std::pair<bool, std::string>> next_state;
      for (const auto& [p, s] : state) {
        if (absent) next_state.insert({p, s});
        for (const std::string& t : present) {
          if (!p) {
            if (t.size() <= n_) next_state.insert({true, t});
          } else {
            for (const std::string& m : sep) {
              if (s.size() + m.size() + t.size() <= n_) next_state.insert({true, s + m + t});
            }
          }
        }
      }
      state = std::move(next_state);
    }
    Lang out;
    for (const auto& [p, s] : state) {
      if (p || seq.allow_empty) out.insert(s);
    }
    return out;
  }

  Lang automaton(const ExprNFA& e) {
    const auto& nfa = e.nfa;
    std::vector<Lang> labels;
    for (const GrammarExpr& s : e.symbols) labels.push_back(eval(s));
    std::vector<Lang> at(nfa.states.size());
    for (const std::uint32_t s : nfa.start_states) {
      if (s < at.size()) at[s].insert("");
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t q = 0; q < at.size(); ++q) {
        const Lang from = at[q];
        for (const std::uint32_t t : nfa.states[q].epsilons) {
          const std::size_t before = at[t].size();
          unite(at[t], from);
          changed |= at[t].size() != before;
        }
        for (const auto& tr : nfa.states[q].transitions) {
          const Lang step = concat(from, labels.at(static_cast<std::size_t>(tr.label)), n_);
          const std::size_t before = at[tr.target].size();
          unite(at[tr.target], step);
          changed |= at[tr.target].size() != before;
        }
      }
    }
    Lang out;
    for (std::size_t q = 0; q < at.size(); ++q) {
      if (nfa.states[q].is_accepting) unite(out, at[q]);
    }
    return out;
  }

  const NamedGrammar& g_;
  std::string alphabet_;
  std::size_t n_;
  std::map<std::string, Lang> rules_;
};

inline Lang reference_language(const NamedGrammar& g, std::string alphabet, std::size_t n) {
  return ReferenceLanguage(g, std::move(alphabet), n).of_start();
}

// "{a, ab, ...}" for failure messages.
inline std::string show(const Lang& l) {
  std::string out = "{";
  bool first = true;
  for (const std::string& s : l) {
    if (!first) out += ", ";
    first = false;
    out += '"' + s + '"';
  }
  return out + "}";
}

}  // namespace quorvel::grammar::testing
