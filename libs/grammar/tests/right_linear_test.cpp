// Tests of right-linear compression and unreachable-rule pruning: the exact
// automata of small grammars, the conditions under which nothing changes,
// the switches, and language preservation checked by enumerating the token
// strings a grammar derives before and after compression.
#include "quorvel/grammar/right_linear.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/base/testing/stderr_capture.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"

namespace quorvel::grammar {
namespace {

using testing::alt;
using testing::grammar;
using testing::lit;
using testing::opt;
using testing::parser;
using testing::ref;
using testing::repeat;
using testing::seq;
using testing::star;
using testing::terminal;

using test_support::ScopedEnv;
using test_support::StderrCapture;

using finite_automata::NFATransition;

// ---- A bounded language model of named grammars ---------------------------------
//
// The language of a grammar as the set of its token strings of at most
// kMaxLen tokens. A token is a literal ("'x'") or a reference to a terminal
// rule (its name); other leaves are tokens named by their debug form. Rules
// and automata are solved together by iterating to a fixpoint, which
// terminates because every set is bounded.

using Word = std::vector<std::string>;
using Lang = std::set<Word>;

class LanguageModel {
 public:
  LanguageModel(const NamedGrammar& g, size_t max_len) : g_(g), max_len_(max_len) {
    for (const NamedRule& r : g.rules)
      if (r.terminal) terminals_.insert(r.name);
    for (const NamedRule& r : g.rules)
      if (!r.terminal) bodies_[r.name] = &r.expr;  // last rule of a name wins
  }

  Lang start_language() {
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& [name, body] : bodies_) {
        Lang next = eval(*body);
        if (next != rules_[name]) {
          rules_[name] = std::move(next);
          changed = true;
        }
      }
    }
    return rules_[g_.start];
  }

 private:
  Lang concat(const Lang& a, const Lang& b) const {
    Lang out;
    for (const Word& x : a)
      for (const Word& y : b)
        if (x.size() + y.size() <= max_len_) {
          Word w = x;
          w.insert(w.end(), y.begin(), y.end());
          out.insert(std::move(w));
        }
    return out;
  }

  Lang repeat(const Lang& body, uint64_t min, std::optional<uint64_t> max) const {
    Lang out;
    Lang cur{Word{}};
    const uint64_t limit = max.value_or(min + max_len_ + 1);
    for (uint64_t i = 0; i <= limit; ++i) {
      if (i >= min) out.insert(cur.begin(), cur.end());
      Lang next = concat(cur, body);
      if (next == cur && i >= min) break;
      cur = std::move(next);
    }
    return out;
  }

  Lang eval(const GrammarExpr& e) {
    switch (e.kind()) {
      case GrammarExprKind::kRef: {
        const std::string& n = e.as<GrammarExpr::Ref>()->name;
        if (terminals_.contains(n)) return {Word{n}};
        return rules_[n];
      }
      case GrammarExprKind::kGroup:
        return eval(*e.as<GrammarExpr::Group>()->child);
      case GrammarExprKind::kSequence: {
        Lang cur{Word{}};
        for (const GrammarExpr& item : e.as<GrammarExpr::Sequence>()->items)
          cur = concat(cur, eval(item));
        return cur;
      }
      case GrammarExprKind::kChoice: {
        Lang out;
        for (const GrammarExpr& item : e.as<GrammarExpr::Choice>()->alternatives) {
          Lang l = eval(item);
          out.insert(l.begin(), l.end());
        }
        return out;
      }
      case GrammarExprKind::kEmpty:
        return {Word{}};
      case GrammarExprKind::kRepeat: {
        const auto* r = e.as<GrammarExpr::Repeat>();
        return repeat(eval(*r->child), r->quantifier.min_count(), r->quantifier.max_count());
      }
      case GrammarExprKind::kLiteral:
        return {Word{"'" + e.as<GrammarExpr::Literal>()->bytes + "'"}};
      case GrammarExprKind::kExprNFA:
        return eval_nfa(*e.as<GrammarExpr::ExprNFA>()->automaton);
      default:
        return {Word{e.debug_string()}};
    }
  }

  Lang eval_nfa(const ExprNFA& a) {
    std::vector<Lang> symbol_langs;
    for (const GrammarExpr& s : a.symbols) symbol_langs.push_back(eval(s));
    std::vector<Lang> reach(a.nfa.states.size());
    for (uint32_t s : a.nfa.start_states) reach[s].insert(Word{});
    for (bool changed = true; changed;) {
      changed = false;
      for (uint32_t s = 0; s < reach.size(); ++s) {
        const auto& st = a.nfa.states[s];
        auto grow = [&](uint32_t t, const Lang& add) {
          for (const Word& w : add) changed |= reach[t].insert(w).second;
        };
        const Lang from = reach[s];
        for (uint32_t v : st.epsilons) grow(v, from);
        for (const NFATransition& tr : st.transitions)
          grow(tr.target, concat(from, symbol_langs[tr.label]));
      }
    }
    Lang out;
    for (uint32_t s = 0; s < reach.size(); ++s)
      if (a.nfa.states[s].is_accepting) out.insert(reach[s].begin(), reach[s].end());
    return out;
  }

  const NamedGrammar& g_;
  size_t max_len_;
  std::set<std::string> terminals_;
  std::map<std::string, const GrammarExpr*> bodies_;
  std::map<std::string, Lang> rules_;
};

Lang language(const NamedGrammar& g, size_t max_len = 6) {
  return LanguageModel(g, max_len).start_language();
}

// ---- Grammar building shorthands ---------------------------------------------------

const ExprNFA& automaton_of(const NamedRule& r) {
  const auto* e = r.expr.as<GrammarExpr::ExprNFA>();
  if (e == nullptr) throw std::runtime_error("rule " + r.name + " holds no ExprNFA");
  return *e->automaton;
}

// A transition list as (label, target) pairs.
std::vector<std::pair<int32_t, uint32_t>> moves(const ExprNFA& a, uint32_t s) {
  std::vector<std::pair<int32_t, uint32_t>> out;
  for (const NFATransition& t : a.nfa.states[s].transitions) out.emplace_back(t.label, t.target);
  return out;
}

// ---- Full compression: exact automata ------------------------------------------

TEST(RightLinearCompression, TailRecursionBecomesALoop) {
  // S -> "a" S | "b"
  NamedGrammar g = grammar(
      {terminal("T", lit("t")), parser("S", alt({seq({lit("a"), ref("S")}), lit("b")}))}, "S");
  const Lang before = language(g);
  ASSERT_TRUE(right_linear_compression(g, 1, false));
  ASSERT_EQ(g.rules.size(), 2u);
  EXPECT_EQ(g.rules[0], terminal("T", lit("t")));
  EXPECT_EQ(g.rules[1].name, "S");
  EXPECT_FALSE(g.rules[1].terminal);
  EXPECT_FALSE(g.rules[1].internal);
  const ExprNFA& a = automaton_of(g.rules[1]);
  EXPECT_TRUE(a.right_linear);
  EXPECT_TRUE(a.direct_regular_parser);
  EXPECT_FALSE(a.minimized);
  EXPECT_FALSE(a.state_names.has_value());
  EXPECT_FALSE(a.symbol_index.has_value());
  ASSERT_EQ(a.symbols.size(), 2u);
  EXPECT_EQ(a.symbols[0], lit("a"));
  EXPECT_EQ(a.symbols[1], lit("b"));
  EXPECT_EQ(a.nfa.start_states, std::vector<uint32_t>{0});
  ASSERT_EQ(a.nfa.states.size(), 3u);
  using Moves = std::vector<std::pair<int32_t, uint32_t>>;
  EXPECT_EQ(moves(a, 0), (Moves{{0, 2}, {1, 1}}));
  EXPECT_TRUE(a.nfa.states[0].epsilons.empty());
  EXPECT_TRUE(a.nfa.states[1].is_accepting);
  EXPECT_FALSE(a.nfa.states[0].is_accepting);
  EXPECT_FALSE(a.nfa.states[2].is_accepting);
  EXPECT_EQ(a.nfa.states[2].epsilons, std::vector<uint32_t>{0});
  EXPECT_EQ(language(g), before);
}

TEST(RightLinearCompression, OptionalTailReference) {
  // S -> "a" S?
  NamedGrammar g = grammar({parser("S", seq({lit("a"), opt(ref("S"))}))}, "S");
  const Lang before = language(g);
  ASSERT_TRUE(right_linear_compression(g, 1, false));
  const ExprNFA& a = automaton_of(g.rules.at(0));
  ASSERT_EQ(a.nfa.states.size(), 3u);
  using Moves = std::vector<std::pair<int32_t, uint32_t>>;
  EXPECT_EQ(moves(a, 0), (Moves{{0, 2}}));
  // The optional: first an epsilon to the final state, then one to S.
  EXPECT_EQ(a.nfa.states[2].epsilons, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(language(g), before);
}

TEST(RightLinearCompression, GroupStatesInNameOrder) {
  // Start "m" gets state 0; "b" (1), "z" (2) in byte order; final 3.
  NamedGrammar g =
      grammar({parser("z", alt({seq({lit("z"), ref("m")}), lit("end")})),
               parser("m", alt({seq({lit("x"), ref("z")}), seq({lit("y"), ref("b")})})),
               parser("b", seq({lit("b"), ref("z")}))},
              "m");
  const Lang before = language(g);
  ASSERT_TRUE(right_linear_compression(g, 3, false));
  ASSERT_EQ(g.rules.size(), 1u);
  const ExprNFA& a = automaton_of(g.rules[0]);
  EXPECT_TRUE(a.nfa.states[3].is_accepting);
  for (uint32_t s = 0; s < a.nfa.states.size(); ++s)
    EXPECT_EQ(a.nfa.states[s].is_accepting, s == 3) << s;
  // Bodies are encoded in name order b, m, z; symbols in order of first use.
  std::vector<GrammarExpr> expected{lit("b"), lit("x"), lit("y"), lit("z"), lit("end")};
  EXPECT_EQ(a.symbols, expected);
  // z -end-> final
  using Moves = std::vector<std::pair<int32_t, uint32_t>>;
  const Moves z_moves = moves(a, 2);
  EXPECT_NE(std::find(z_moves.begin(), z_moves.end(), std::pair<int32_t, uint32_t>{4, 3}),
            z_moves.end());
  EXPECT_EQ(language(g), before);
}

struct RefusedCase {
  const char* name;
  NamedGrammar grammar;
};

TEST(RightLinearCompression, RefusalsLeaveTheGrammarUnchanged) {
  std::vector<RefusedCase> cases;
  cases.push_back(
      {"left recursion", grammar({parser("S", alt({seq({ref("S"), lit("a")}), lit("b")}))}, "S")});
  cases.push_back({"star around a group reference",
                   grammar({parser("S", alt({star(seq({lit("a"), ref("S")})), lit("b")}))}, "S")});
  cases.push_back(
      {"start is a terminal rule",
       grammar({terminal("S", lit("s")), parser("P", seq({lit("a"), ref("P")}))}, "S")});
  cases.push_back({"start without rule", grammar({parser("P", seq({lit("a"), ref("P")}))}, "Q")});
  cases.push_back({"unreachable non-right-linear rule",
                   grammar({parser("S", alt({seq({lit("a"), ref("S")}), lit("b")})),
                            parser("U", seq({ref("U"), lit("u")}))},
                           "S")});
  cases.push_back(
      {"group reference inside a subtraction",
       grammar({parser("S", alt({GrammarExpr::subtract(ref("S"), lit("a")), lit("b")}))}, "S")});
  cases.push_back({"group reference under a separated sequence",
                   grammar({parser("S", alt({GrammarExpr::separated_sequence(
                                                 {{ref("S"), std::nullopt}}, lit(","), false),
                                             lit("b")}))},
                           "S")});
  {
    NamedGrammar g = grammar(
        {terminal("WS", lit(" ")), parser("S", alt({seq({lit("a"), ref("S")}), lit("b")}))}, "S");
    g.ignore = "WS";
    cases.push_back({"ignore terminal", g});
  }
  {
    NamedGrammar g = grammar({parser("S", alt({seq({lit("a"), ref("S")}), lit("b")}))}, "S");
    g.default_lexer_group = "x";
    cases.push_back({"default lexer group", g});
  }
  {
    NamedGrammar g = grammar(
        {terminal("T", lit("t")), parser("S", alt({seq({ref("T"), ref("S")}), lit("b")}))}, "S");
    g.terminal_lexer_groups["T"] = "x";
    cases.push_back({"terminal lexer groups", g});
  }
  {
    NamedGrammar g = grammar({parser("S", alt({seq({lit("a"), ref("S")}), lit("b")}))}, "S");
    g.literal_lexer_groups["a"] = "x";
    cases.push_back({"literal lexer groups", g});
  }
  for (RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const NamedGrammar before = c.grammar;
    EXPECT_FALSE(right_linear_compression(c.grammar, 1, false));
    EXPECT_EQ(c.grammar, before);
  }
}

TEST(RightLinearCompression, TooFewParserRules) {
  NamedGrammar g =
      grammar({terminal("T", lit("t")), parser("S", alt({seq({ref("T"), ref("R")}), lit("b")})),
               parser("R", seq({lit("r"), ref("S")}))},
              "S");
  const NamedGrammar before = g;
  EXPECT_FALSE(right_linear_compression(g, 3, false));  // two parser rules only
  EXPECT_EQ(g, before);
  EXPECT_TRUE(right_linear_compression(g, 2, false));
}

TEST(RightLinearCompression, MacrosAreInlinedAsOneLabel) {
  // M -> x y uses terminal rules only: it becomes a macro, and the sequence
  // x y one label.
  NamedGrammar g = grammar({terminal("x", lit("X")), terminal("y", lit("Y")),
                            parser("S", alt({seq({ref("M"), ref("S")}), lit("b")})),
                            parser("M", seq({ref("x"), ref("y")}))},
                           "S");
  const Lang before = language(g);
  ASSERT_TRUE(right_linear_compression(g, 2, false));
  ASSERT_EQ(g.rules.size(), 3u);  // x, y, S
  EXPECT_EQ(g.rules[0].name, "x");
  EXPECT_EQ(g.rules[1].name, "y");
  const ExprNFA& a = automaton_of(g.rules[2]);
  ASSERT_FALSE(a.symbols.empty());
  EXPECT_EQ(a.symbols[0], seq({ref("x"), ref("y")}));
  EXPECT_EQ(language(g), before);
}

TEST(RightLinearCompression, ProfileLine) {
  NamedGrammar g = grammar({parser("S", alt({seq({lit("a"), ref("S")}), lit("b")}))}, "S");
  {
    ScopedEnv env("QUORVEL_PROFILE_COMPILE_SUMMARY", "");
    ScopedEnv env2("QUORVEL_PROFILE_COMPILE", nullptr);
    NamedGrammar quiet = g;
    StderrCapture quiet_err;
    ASSERT_TRUE(right_linear_compression(quiet, 1, false));  // profile off
    EXPECT_EQ(quiet_err.take(), "");
    StderrCapture err;
    ASSERT_TRUE(right_linear_compression(g, 1, true));
    EXPECT_EQ(err.take(),
              "[quorvel/profile][right_linear_compression] selected=true input_rules=1 "
              "parser_rules=1 macros=0 nfa_states=3 nfa_transitions=3\n");
  }
}

// ---- Macros --------------------------------------------------------------------

TEST(RightLinearMacros, ChainSizes) {
  // M1 -> M2 M2, M2 -> a b: M2 has 3 nodes, M1 7.
  NamedGrammar g =
      grammar({terminal("a", lit("A")), terminal("b", lit("B")), parser("S", ref("M1")),
               parser("M1", seq({ref("M2"), ref("M2")})), parser("M2", seq({ref("a"), ref("b")}))},
              "S");
  const RuleNameMap rules = rule_name_map(g);
  const RuleNameSet terminals{"a", "b"};
  const std::vector<std::string> parsers{"S", "M1", "M2"};
  const MacroMap m = find_right_linear_macros(rules, terminals, parsers, "S");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("M2").size, 3u);
  EXPECT_EQ(m.at("M2").expr, seq({ref("a"), ref("b")}));
  EXPECT_EQ(m.at("M1").size, 7u);
  EXPECT_EQ(m.at("M1").expr, seq({seq({ref("a"), ref("b")}), seq({ref("a"), ref("b")})}));
}

TEST(RightLinearMacros, DoublingChainStopsAtTheSizeLimit) {
  // D0 -> a; Dk -> D(k-1) D(k-1): sizes 1, 3, 7, 15, 31, 63, 127, ...
  std::vector<NamedRule> rules{terminal("a", lit("A")), parser("S", ref("D7"))};
  for (int k = 0; k <= 7; ++k) {
    const std::string name = "D" + std::to_string(k);
    if (k == 0) {
      rules.push_back(parser(name, ref("a")));
    } else {
      const std::string prev = "D" + std::to_string(k - 1);
      rules.push_back(parser(name, seq({ref(prev), ref(prev)})));
    }
  }
  NamedGrammar g = grammar(std::move(rules), "S");
  std::vector<std::string> parsers;
  for (const NamedRule& r : g.rules)
    if (!r.terminal) parsers.push_back(r.name);
  const MacroMap m = find_right_linear_macros(rule_name_map(g), {"a"}, parsers, "S");
  for (int k = 0; k <= 5; ++k) {
    const std::string name = "D" + std::to_string(k);
    ASSERT_TRUE(m.contains(name)) << name;
    EXPECT_EQ(m.at(name).size, (uint64_t{2} << k) - 1) << name;
  }
  EXPECT_FALSE(m.contains("D6"));  // 127 nodes
  EXPECT_FALSE(m.contains("D7"));  // blocked behind D6
  EXPECT_FALSE(m.contains("S"));   // the start rule never is one
}

TEST(RightLinearMacros, WhatIsNoMacro) {
  NamedGrammar g = grammar(
      {terminal("a", lit("A")), parser("S", ref("Self")),
       parser("Self", seq({ref("a"), ref("Self")})),      // self reference
       parser("C1", ref("C2")), parser("C2", ref("C1")),  // cycle
       parser("UsesStart", seq({ref("a"), ref("S")})), parser("Undef", ref("nowhere")),
       parser("Sep", GrammarExpr::separated_sequence({{ref("a"), std::nullopt}}, lit(","), true)),
       parser("Ok", alt({ref("a"), GrammarExpr::empty()}))},
      "S");
  std::vector<std::string> parsers;
  for (const NamedRule& r : g.rules)
    if (!r.terminal) parsers.push_back(r.name);
  const MacroMap m = find_right_linear_macros(rule_name_map(g), {"a"}, parsers, "S");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("Ok").size, 3u);
}

TEST(RightLinearMacros, InlineSizesPerVariant) {
  MacroMap macros;
  macros.emplace("M", InlinedMacro{seq({ref("t"), ref("t")}), 3});
  const RuleNameSet terminals{"t"};
  struct Case {
    const char* name;
    GrammarExpr e;
    std::optional<uint64_t> size;
  };
  std::vector<Case> cases;
  cases.push_back({"terminal ref", ref("t"), 1});
  cases.push_back({"macro ref", ref("M"), 3});
  cases.push_back({"other ref", ref("P"), std::nullopt});
  cases.push_back({"group", GrammarExpr::group(ref("M")), 4});
  cases.push_back({"repeat", star(ref("t")), 2});
  cases.push_back({"empty sequence", seq({}), 1});
  cases.push_back({"choice", alt({ref("t"), lit("x"), GrammarExpr::any_byte()}), 4});
  cases.push_back({"subtract", GrammarExpr::subtract(ref("M"), GrammarExpr::regex("a+")), 5});
  cases.push_back({"intersect", GrammarExpr::intersect(lit("a"), GrammarExpr::token(3)), 3});
  cases.push_back({"separated sequence",
                   GrammarExpr::separated_sequence({{ref("t"), std::nullopt}}, lit(","), false),
                   std::nullopt});
  {
    std::vector<GrammarExpr> items(63, ref("t"));
    cases.push_back({"64 nodes", seq(items), 64});
    items.push_back(ref("t"));
    cases.push_back({"65 nodes", seq(std::move(items)), std::nullopt});
  }
  {
    GrammarExpr deep = ref("t");
    for (int i = 0; i < 63; ++i) deep = GrammarExpr::group(std::move(deep));
    cases.push_back({"63 groups", deep, 64});
    cases.push_back({"64 groups", GrammarExpr::group(deep), std::nullopt});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = inline_macro_expression(c.e, terminals, macros);
    ASSERT_EQ(r.has_value(), c.size.has_value());
    if (r) {
      EXPECT_EQ(r->size, *c.size);
    }
  }
  // Inlining replaces the macro reference by its body.
  EXPECT_EQ(inline_macro_expression(GrammarExpr::group(ref("M")), terminals, macros)->expr,
            GrammarExpr::group(seq({ref("t"), ref("t")})));
}

TEST(RightLinearMacros, SubstitutionLeavesOpaqueVariantsAlone) {
  MacroMap macros;
  macros.emplace("M", InlinedMacro{lit("m"), 1});
  macros.emplace("T", InlinedMacro{lit("never"), 1});  // also a terminal name: kept
  const RuleNameSet terminals{"T"};
  const GrammarExpr sep =
      GrammarExpr::separated_sequence({{ref("M"), std::nullopt}}, ref("M"), false);
  const GrammarExpr e = alt(
      {seq({ref("M"), ref("T")}), star(ref("M")), GrammarExpr::subtract(ref("M"), ref("X")), sep});
  const GrammarExpr expected = alt(
      {seq({lit("m"), ref("T")}), star(lit("m")), GrammarExpr::subtract(lit("m"), ref("X")), sep});
  EXPECT_EQ(substitute_macros(e, terminals, macros), expected);
}

TEST(RightLinearReferences, CollectThroughEveryComposite) {
  ExprNFA b = ExprNFA::create();
  b.add_transition(0, ref("in_nfa"), 0);
  const GrammarExpr e = alt({
      seq({ref("a"), GrammarExpr::group(ref("b"))}),
      GrammarExpr::subtract(ref("c"), ref("d")),
      GrammarExpr::intersect(ref("e"), star(ref("f"))),
      GrammarExpr::separated_sequence({{ref("g"), Quantifier::optional()}}, ref("h"), true),
      GrammarExpr::expr_nfa(std::move(b).finish()),
      lit("not a name"),
  });
  RuleNameSet out{"pre"};
  collect_rule_references(e, out);
  EXPECT_EQ(out, (RuleNameSet{"a", "b", "c", "d", "e", "f", "g", "h", "in_nfa", "pre"}));
  EXPECT_EQ(collect_rule_references_except(e, {"a", "c", "zzz"}),
            (RuleNameSet{"b", "d", "e", "f", "g", "h", "in_nfa"}));
}

// ---- Partial compression ----------------------------------------------------------

// start -> P0 | Q0 | "s": the P rules (p_count of them) nest ("p" P "q"),
// the Q rules (q_count) are right-linear and cyclic (so none is a macro).
NamedGrammar two_regions(int p_count, int q_count) {
  std::vector<NamedRule> rules{terminal("Z", lit("zz")), terminal("Unused", lit("u"))};
  rules.push_back(parser("start", alt({ref("P0"), ref("Q0"), lit("s")})));
  for (int i = 0; i < p_count; ++i) {
    const std::string next = "P" + std::to_string((i + 1) % p_count);
    rules.push_back(
        parser("P" + std::to_string(i), alt({seq({lit("p"), ref(next), lit("q")}), lit("e")})));
  }
  for (int i = 0; i < q_count; ++i) {
    const std::string next = "Q" + std::to_string((i + 1) % q_count);
    rules.push_back(parser("Q" + std::to_string(i), alt({seq({lit("q"), ref(next)}),
                                                         seq({ref("Z"), ref("Q0")}), lit("r")})));
  }
  return grammar(std::move(rules), "start");
}

TEST(RightLinearPartialCompression, CompressesTheFirstLargeEnoughRegion) {
  ScopedEnv e1("QUORVEL_GLR_TABLE_CONSTRUCTION", nullptr);
  ScopedEnv e2("QUORVEL_DISABLE_RIGHT_LINEAR_COMPRESSION", nullptr);
  NamedGrammar g = two_regions(31, 40);
  const Lang before = language(g, 5);
  ASSERT_TRUE(right_linear_partial_compression(g));
  // start's second alternative now names the region rule.
  const NamedRule* start = g.find_rule("start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->expr, alt({ref("P0"), ref("__quorvel_regular_region_0"), lit("s")}));
  const NamedRule* region = g.find_rule("__quorvel_regular_region_0");
  ASSERT_NE(region, nullptr);
  EXPECT_FALSE(region->terminal);
  EXPECT_TRUE(region->internal);
  EXPECT_EQ(&g.rules.back(), region);
  const ExprNFA& a = automaton_of(*region);
  EXPECT_TRUE(a.right_linear);
  EXPECT_FALSE(a.direct_regular_parser);
  // fresh name (0), Q0..Q39 (1..40), final (41), then the sequence states.
  EXPECT_TRUE(a.nfa.states.at(41).is_accepting);
  EXPECT_EQ(a.nfa.states[0].epsilons, std::vector<uint32_t>{1});  // the alternative Q0
  // The Q rules are reachable only through the region now: pruned; Z stays
  // (a label of the automaton), Unused goes.
  for (const NamedRule& r : g.rules) EXPECT_NE(r.name[0], 'Q') << r.name;
  EXPECT_NE(g.find_rule("Z"), nullptr);
  EXPECT_EQ(g.find_rule("Unused"), nullptr);
  EXPECT_NE(g.find_rule("P30"), nullptr);
  EXPECT_EQ(language(g, 5), before);
}

TEST(RightLinearPartialCompression, FreshNameSkipsTakenNumbers) {
  NamedGrammar g = two_regions(31, 40);
  g.rules.push_back(parser("__quorvel_regular_region_0", lit("taken")));
  ASSERT_TRUE(right_linear_partial_compression(g));
  const NamedRule* start = g.find_rule("start");
  EXPECT_EQ(start->expr, alt({ref("P0"), ref("__quorvel_regular_region_1"), lit("s")}));
  EXPECT_EQ(g.find_rule("__quorvel_regular_region_0"), nullptr);  // unreachable: pruned
}

TEST(RightLinearPartialCompression, RegionsThatDoNotQualify) {
  std::vector<RefusedCase> cases;
  cases.push_back({"regions of 31 rules", two_regions(31, 31)});
  {
    NamedGrammar g = two_regions(31, 40);
    g.rules[2].expr = alt({ref("P0"), seq({ref("Q0"), lit("tail")})});  // Q0 not in tail
    cases.push_back({"alternative not right-linear", g});
  }
  {
    NamedGrammar g = two_regions(31, 40);
    for (NamedRule& r : g.rules)
      if (r.name == "Q7") r.expr = alt({seq({lit("q"), ref("Q8")}), ref("missing")});
    cases.push_back({"undefined name in the region", g});
  }
  {
    NamedGrammar g = two_regions(31, 40);
    g.rules[2].expr = ref("Q0");
    cases.push_back({"start is no choice", g});
  }
  {
    NamedGrammar g = two_regions(31, 40);
    g.ignore = "Z";
    cases.push_back({"ignore terminal", g});
  }
  for (RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const NamedGrammar before = c.grammar;
    EXPECT_FALSE(right_linear_partial_compression(c.grammar));
    EXPECT_EQ(c.grammar, before);
  }
}

TEST(RightLinearPartialCompression, FullCompressionFirst) {
  // Only right-linear rules: the whole grammar becomes one automaton.
  NamedGrammar g = two_regions(0, 40);
  g.rules[2].expr = alt({ref("Q0"), lit("s")});
  const Lang before = language(g, 5);
  ASSERT_TRUE(right_linear_partial_compression(g));
  ASSERT_EQ(g.rules.back().name, "start");
  EXPECT_TRUE(automaton_of(g.rules.back()).direct_regular_parser);
  EXPECT_EQ(g.find_rule("Unused") != nullptr, true);  // full compression prunes nothing
  EXPECT_EQ(language(g, 5), before);
}

TEST(RightLinearPartialCompression, ProfileLine) {
  ScopedEnv env("QUORVEL_PROFILE_COMPILE", "1");
  NamedGrammar g = two_regions(31, 40);
  StderrCapture captured;
  ASSERT_TRUE(right_linear_partial_compression(g));
  // start, P0..P30 and the region rule remain.
  EXPECT_EQ(captured.take(),
            "[quorvel/profile][right_linear_partial_compression] selected=true "
            "compressed_rules=40 remaining_parser_rules=33\n");
}

TEST(RightLinearPartialCompression, Switches) {
  struct Case {
    const char* name;
    const char* glr;
    const char* disable;
    bool runs;
  };
  const Case cases[] = {
      {"unset", nullptr, nullptr, true},
      {"mode lalr", "lalr", nullptr, false},
      {"mode legacy", "legacy", nullptr, false},
      {"mode core-lac", "core-lac", nullptr, false},
      {"mode row-bisim", "row-bisim", nullptr, false},
      {"mode upper case with spaces", "  LEGACY-ROW-BISIM \t", nullptr, false},
      {"mode prefix only", "lalrx", nullptr, true},
      {"mode other", "slr", nullptr, true},
      {"mode not unicode", "\xff\xfe", nullptr, true},
      {"disable y", nullptr, "y", true},
      {"disable TRUE", nullptr, "TRUE", false},
      {"disable on", nullptr, " on ", false},
      {"disable 1", nullptr, "1", false},
      {"disable yes", nullptr, "Yes", false},
      {"disable 0", nullptr, "0", true},
      {"disable empty", nullptr, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv e1("QUORVEL_GLR_TABLE_CONSTRUCTION", c.glr);
    ScopedEnv e2("QUORVEL_DISABLE_RIGHT_LINEAR_COMPRESSION", c.disable);
    NamedGrammar g = two_regions(31, 40);
    const NamedGrammar before = g;
    EXPECT_EQ(right_linear_partial_compression(g), c.runs);
    if (!c.runs) {
      EXPECT_EQ(g, before);
    }
    // The full compression itself ignores both switches.
    NamedGrammar small = grammar({parser("S", alt({seq({lit("a"), ref("S")}), lit("b")}))}, "S");
    EXPECT_TRUE(right_linear_compression(small, 1, false));
  }
}

// ---- Pruning ------------------------------------------------------------------------

TEST(PruneUnreachableRules, KeepsWhatTheStartReaches) {
  NamedGrammar g =
      grammar({terminal("WS", lit(" ")), terminal("T", lit("t")),
               parser("S", seq({ref("A"), ref("T")})), parser("A", ref("B")), parser("B", lit("b")),
               parser("Dead", ref("S")), parser("A", lit("dup")),  // same name: kept as well
               terminal("Nfa", lit("n"))},
              "S");
  g.ignore = "WS";
  prune_unreachable_rules(g);
  std::vector<std::string> names;
  for (const NamedRule& r : g.rules) names.push_back(r.name);
  // The last rule "A" (lit "dup") wins the name map, so B is no longer
  // reached; both rules named A stay.
  EXPECT_EQ(names, (std::vector<std::string>{"T", "S", "A", "A"}));
}

TEST(PruneUnreachableRules, FollowsAutomatonSymbolsAndSeparatedSequences) {
  ExprNFA b = ExprNFA::create();
  b.add_transition(0, ref("X"), 0);
  NamedGrammar g = grammar(
      {parser("S",
              alt({GrammarExpr::expr_nfa(std::move(b).finish()),
                   GrammarExpr::separated_sequence({{ref("Y"), std::nullopt}}, ref("Sep"), true)})),
       parser("X", lit("x")), parser("Y", lit("y")), terminal("Sep", lit(",")),
       parser("Z", lit("z"))},
      "S");
  prune_unreachable_rules(g);
  std::vector<std::string> names;
  for (const NamedRule& r : g.rules) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"S", "X", "Y", "Sep"}));
}

TEST(PruneUnreachableRules, MissingStartLeavesNothing) {
  NamedGrammar g = grammar({parser("A", lit("a"))}, "S");
  prune_unreachable_rules(g);
  EXPECT_TRUE(g.rules.empty());
}

// ---- Depth and randomized language checks ----------------------------------------

TEST(RightLinearCompression, DeepNestingDeclinesWithoutCrashing) {
  GrammarExpr deep = lit("x");
  for (int i = 0; i < 100000; ++i) deep = GrammarExpr::group(std::move(deep));
  NamedGrammar g = grammar({parser("S", alt({seq({lit("a"), ref("S")}), ref("D")})),
                            parser("D", seq({deep, ref("S")})), parser("E", deep)},
                           "S");
  const NamedGrammar before = g;
  EXPECT_FALSE(right_linear_compression(g, 1, false));
  EXPECT_EQ(g, before);
  // A deep body is simply no macro.
  const MacroMap m =
      find_right_linear_macros(rule_name_map(g), {}, std::vector<std::string>{"D", "E"}, "S");
  EXPECT_TRUE(m.empty());
  prune_unreachable_rules(g);
  EXPECT_EQ(g.rules.size(), 2u);  // E is unreachable
  EXPECT_FALSE(substitute_macros(deep, {}, {}).has_value());
}

// Random grammars over rules R0..R{n-1} and literals a, b, c: bodies are
// choices of sequences that reference rules anywhere (so some grammars are
// right-linear and others not). Compression must either refuse and change
// nothing, or keep the language.
GrammarExpr random_body(std::mt19937_64& rng, int n, int depth) {
  const int pick = static_cast<int>(rng() % (depth <= 0 ? 3 : 7));
  switch (pick) {
    case 0:
      return lit(std::string(1, static_cast<char>('a' + rng() % 3)));
    case 1:
      return ref("R" + std::to_string(rng() % n));
    case 2:
      return rng() % 2 ? GrammarExpr::empty() : ref("T");
    case 3:
    case 4: {
      std::vector<GrammarExpr> items;
      for (size_t k = 1 + rng() % 3; k > 0; --k) items.push_back(random_body(rng, n, depth - 1));
      return pick == 3 ? seq(std::move(items)) : alt(std::move(items));
    }
    case 5:
      return opt(random_body(rng, n, depth - 1));
    default:
      return rng() % 2 ? star(random_body(rng, n, depth - 1))
                       : GrammarExpr::group(random_body(rng, n, depth - 1));
  }
}

TEST(RightLinearCompression, RandomGrammarsKeepTheirLanguage) {
  std::mt19937_64 rng(0x11121);
  int compressed = 0;
  for (int round = 0; round < 300; ++round) {
    const int n = 1 + static_cast<int>(rng() % 5);
    std::vector<NamedRule> rules{terminal("T", lit("t"))};
    for (int i = 0; i < n; ++i) {
      // Mostly right-linear shapes: a tail reference after a few leaves.
      GrammarExpr body = random_body(rng, n, 2);
      if (rng() % 3 != 0) {
        body = alt({seq({random_body(rng, n, 0), ref("R" + std::to_string(rng() % n))}), lit("c")});
      }
      rules.push_back(parser("R" + std::to_string(i), std::move(body)));
    }
    NamedGrammar g = grammar(std::move(rules), "R0");
    const NamedGrammar before = g;
    const Lang lang_before = language(g, 5);
    SCOPED_TRACE(round);
    if (right_linear_compression(g, 1, false)) {
      ++compressed;
      EXPECT_EQ(language(g, 5), lang_before);
      EXPECT_EQ(g.rules.back().name, "R0");
    } else {
      EXPECT_EQ(g, before);
    }
  }
  EXPECT_GT(compressed, 50);
}

}  // namespace
}  // namespace quorvel::grammar
