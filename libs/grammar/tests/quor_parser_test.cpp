// Tests of the quor parser: a table of sources with the exact texts of their
// parse errors (every message the parser can give), tables of sources with
// hand-built expected syntax trees, FA bodies checked state by state, the
// token checks, and the nesting limit on very deep sources.
#include "quorvel/grammar/quor_parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/grammar/quor_syntax.hpp"
#include "quorvel/grammar/quor_tokenizer.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/lexer/lexer_regex.hpp"

namespace quorvel::grammar {
namespace {

using testing::alt;
using testing::lit;
using testing::parser;
using testing::ref;
using testing::repeat;
using testing::seq;
using testing::subtract;
using testing::terminal;

using K = QuorTokenKind;
using E = GrammarExpr;
using finite_automata::NFA;

base::Result<QuorBlock> parse_source(std::string_view source) {
  auto tokens = QUORVEL_TRY(tokenize_quor(source));
  QuorParser parser = QUORVEL_TRY(QuorParser::create(std::move(tokens)));
  return parse_quor(parser);
}

// ---- Expression and block builders ------------------------------------------

E Grp(E child) { return E::group(std::move(child)); }
E And(E left, E right) { return E::intersect(std::move(left), std::move(right)); }
E Cls(std::string text, bool negated, bool utf8) {
  return E::char_class(std::move(text), negated, utf8);
}
const Quantifier kOpt = Quantifier::optional();
const Quantifier kStar = Quantifier::zero_or_more();
const Quantifier kPlus = Quantifier::one_or_more();

QuorBlock Block(std::string start, std::vector<NamedRule> rules = {}) {
  QuorBlock b;
  b.start = std::move(start);
  b.rules = std::move(rules);
  return b;
}

// A block whose start is s and whose one rule a has the body `expr`.
QuorBlock A(E expr) { return Block("s", {parser("a", std::move(expr))}); }

// An FA automaton built the way the parser must build it: no initial
// state, states added in order, start states listed, accepting states set,
// then one call per edge, names attached.
struct Edge {
  uint32_t from;
  std::optional<E> label;  // none: epsilon
  uint32_t to;
};
E Fa(std::vector<std::string> names, std::vector<uint32_t> starts, std::vector<uint32_t> accepting,
     std::vector<Edge> edges) {
  ExprNFA a = ExprNFA::create();
  a.nfa = NFA{};
  for (size_t i = 0; i < names.size(); ++i) a.add_state();
  a.nfa.start_states = starts;
  for (uint32_t s : accepting) a.nfa.states[s].is_accepting = true;
  for (Edge& e : edges) {
    if (e.label) {
      a.add_transition(e.from, std::move(*e.label), e.to);
    } else {
      a.add_epsilon(e.from, e.to);
    }
  }
  return E::expr_nfa(std::move(a).finish().with_state_names(std::move(names)));
}

// ExprNFA equality ignores state names and flags: compare those separately.
void expect_fa_details_equal(const QuorBlock& got, const QuorBlock& want, const std::string& src) {
  ASSERT_EQ(got.rules.size(), want.rules.size()) << src;
  for (size_t i = 0; i < got.rules.size(); ++i) {
    const auto* g = got.rules[i].expr.as<E::ExprNFA>();
    const auto* w = want.rules[i].expr.as<E::ExprNFA>();
    ASSERT_EQ(g != nullptr, w != nullptr) << src;
    if (g == nullptr) continue;
    EXPECT_EQ(g->automaton->state_names, w->automaton->state_names) << src;
    EXPECT_FALSE(g->automaton->dfa.has_value()) << src;
    EXPECT_FALSE(g->automaton->minimized) << src;
    EXPECT_FALSE(g->automaton->right_linear) << src;
    EXPECT_FALSE(g->automaton->direct_regular_parser) << src;
    EXPECT_FALSE(g->automaton->symbol_index.has_value()) << src;
  }
  ASSERT_EQ(got.subgrammars.size(), want.subgrammars.size()) << src;
  for (size_t i = 0; i < got.subgrammars.size(); ++i) {
    if (got.subgrammars[i].body && want.subgrammars[i].body)
      expect_fa_details_equal(**got.subgrammars[i].body, **want.subgrammars[i].body, src);
  }
}

struct TreeCase {
  std::string source;
  QuorBlock want;
};

void run_tree_cases(const std::vector<TreeCase>& cases) {
  for (const TreeCase& c : cases) {
    auto got = parse_source(c.source);
    ASSERT_TRUE(got.has_value()) << "source: " << c.source << "\nerror: " << got.error().message();
    EXPECT_EQ(*got, c.want) << "source: " << c.source;
    expect_fa_details_equal(*got, c.want, c.source);
  }
}

constexpr const char* V = "quor 1; start s; ";  // versioned prefix
constexpr const char* U = "start s; ";          // unversioned prefix
std::string v(std::string rest) { return V + rest; }
std::string u(std::string rest) { return U + rest; }

// ---- Errors ------------------------------------------------------------------

TEST(QuorParserTest, ErrorsHaveExactMessages) {
  const std::string kV1Token =
      "QUOR v1 does not expose numeric @token(id) syntax; declare 'extern token NAME;' and bind "
      "it by name";
  ASSERT_EQ(kV1Token.size(), 99u);
  const auto regex_message = lexer::parse_lexer_regex("x(");
  ASSERT_TRUE(regex_message.has_value());

  const std::vector<std::pair<std::string, std::string>> cases = {
      // Version header.
      {"quor 2;", "unsupported or malformed QUOR version header: quor 2; only quor 1; is supported"},
      {"quor 1", "unsupported or malformed QUOR version header: quor 1; only quor 1; is supported"},
      {"quor 1 start s;",
       "unsupported or malformed QUOR version header: quor 1; only quor 1; is supported"},
      {"quor 007 ;", "unsupported or malformed QUOR version header: quor 7; only quor 1; is supported"},
      {"quor;", "unexpected keyword 'quor' in grammar"},
      {"quor x;", "unexpected keyword 'quor' in grammar"},
      {"Quor 1;", "unexpected keyword 'Quor' in grammar"},
      // Token checks.
      {"start s; nt a ::= b", "expected Semi, got Eof"},
      {"start s; nt a ::= 'x' 'y' }", "expected Semi, got RBrace"},
      {"start s", "expected Semi, got Eof"},
      {"start ;", "expected identifier, got Semi"},
      {"nt 'x' ::= a;", "expected identifier, got StringLit([120])"},
      {"nt 7 ::= a;", "expected identifier, got Int(7)"},
      {u("nt a ::= b{x};"), "expected integer, got Ident(\"x\")"},
      {u("nt a ::= b{};"), "expected integer, got RBrace"},
      {u("nt a ::= b{1,x};"), "expected integer, got Ident(\"x\")"},
      {u("nt a ::= b{1 2};"), "expected RBrace, got Int(2)"},
      {u("nt a ::= @token(x);"), "expected integer, got Ident(\"x\")"},
      {u("nt a ::= @token 5;"), "expected LParen, got Int(5)"},
      {u("nt a ::= @token(5;"), "expected RParen, got Semi"},
      {u("nt a ::= (b;"), "expected RParen, got Semi"},
      {u("nt a ::= b**;"), "expected Semi, got Star"},
      {u("nt a ::= b c - (d) & e;"), "expected Semi, got Amp"},
      {u("nt a ::= a* ~ (b);"), "expected Semi, got Tilde"},
      {u("nt a ::= ',' ~ x;"), "expected LParen, got Ident(\"x\")"},
      {u("nt a ::= ',' ~ (x;"), "expected RParen, got Semi"},
      {u("nt f ::= fa { x };"), "expected integer, got Ident(\"x\")"},
      {v("nt f = fa;"), "expected LBrace, got Semi"},
      {v("g inner = start s; };"), "expected LBrace, got Ident(\"start\")"},
      {v("g inner = { start s; }"), "expected Semi, got Eof"},
      {v("pragma quorvel lexer"), "expected LBrace, got Ident(\"lexer\")"},
      // Declaration level.
      {"rule x = y;", "unexpected keyword 'rule' in grammar"},
      {"quor 1; rule x = y;", "unexpected keyword 'rule' in grammar"},
      {"pragma quorvel { }", "unexpected keyword 'pragma' in grammar"},
      {";", "unexpected token Semi in grammar"},
      {"'x'", "unexpected token StringLit([120]) in grammar"},
      {v("g inner = { start s; ; };"), "unexpected token Semi in subgrammar 'inner'"},
      {v("g inner = { start s; bogus };"), "unexpected keyword 'bogus' in subgrammar 'inner'"},
      {"}", "unexpected '}' at top level"},
      {v("}"), "unexpected '}' at top level"},
      {v("g inner = { start s;"), "unterminated subgrammar 'inner'"},
      {v("g outer = { start s; g inner = { start s; };"), "unterminated subgrammar 'outer'"},
      {"", "grammar has no 'start' declaration"},
      {"nt a ::= b;", "grammar has no 'start' declaration"},
      {"quor 1;", "grammar has no 'start' declaration"},
      {v("g inner = { nt s = 'x'; };"), "subgrammar 'inner' has no 'start' declaration"},
      {v("g outer = { start s; g inner = { }; };"),
       "subgrammar 'inner' has no 'start' declaration"},
      {"start a; start b;", "grammar has more than one 'start' declaration"},
      {"start a; start a;", "grammar has more than one 'start' declaration"},
      {"start a; start b", "expected Semi, got Eof"},  // reported only after its ";"
      {v("g inner = { start a; start b; };"),
       "subgrammar 'inner' has more than one 'start' declaration"},
      {"start a; ignore b; ignore c;", "grammar has more than one 'ignore' declaration"},
      {u("internal nt a ::= b;"), "expected 't' after 'internal', got Ident(\"nt\")"},
      {u("internal;"), "expected 't' after 'internal', got Semi"},
      {v("fa f = { start 0; };"),
       "QUOR v1 FA syntax is a declaration body, for example 'nt name = fa { ... };'"},
      {v("nfa f = { start 0; };"),
       "QUOR v1 FA syntax is a declaration body, for example 'nt name = fa { ... };'"},
      {v("lexer group g = a;"), "QUOR v1 lexer groups must be inside 'pragma quorvel { ... }'"},
      {u("extern token X;"), "extern token declarations require a leading 'quor 1;' header"},
      {v("extern foo X;"), "expected 'token' or 'grammar' after 'extern', got Ident(\"foo\")"},
      {u("extern ;"), "expected 'token' or 'grammar' after 'extern', got Semi"},
      {v("pragma other { }"), "unsupported QUOR v1 pragma namespace other"},
      {v("pragma quorvel { group g = a; }"),
       "unexpected token Ident(\"group\") in pragma quorvel"},
      {v("pragma quorvel { ; }"), "unexpected token Semi in pragma quorvel"},
      {v("pragma quorvel {"), "unexpected token Eof in pragma quorvel"},
      {v("pragma quorvel { lexer group g = a;"), "unexpected token Eof in pragma quorvel"},
      {v("nt a ::= b;"), "QUOR v1 declarations require '='; '::=' is legacy syntax"},
      {v("g inner ::= { start s; };"), "QUOR v1 declarations require '='; '::=' is legacy syntax"},
      {v("pragma quorvel { lexer group g ::= a; }"),
       "QUOR v1 declarations require '='; '::=' is legacy syntax"},
      {u("nt a = b;"), "legacy unversioned QUOR declarations require '::='"},
      {u("fa f = { start s; };"), "legacy unversioned QUOR declarations require '::='"},
      {u("lexer group g = a;"), "legacy unversioned QUOR declarations require '::='"},
      // Expressions.
      {v("nt a = ;"), "QUOR v1 declaration bodies cannot be empty; use 'eps' explicitly"},
      {v("nt a = | b;"), "QUOR v1 declaration bodies cannot be empty; use 'eps' explicitly"},
      {v("nt a = ( );"),
       "QUOR v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly"},
      {v("nt a = b ( | c );"),
       "QUOR v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly"},
      {v("nt a = b - ();"),
       "QUOR v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly"},
      {v("nt a = b | ;"), "QUOR v1 expressions cannot contain empty alternatives; use 'eps' explicitly"},
      {v("nt a = b | | c;"),
       "QUOR v1 expressions cannot contain empty alternatives; use 'eps' explicitly"},
      {v("nt a = (b | );"),
       "QUOR v1 expressions cannot contain empty alternatives; use 'eps' explicitly"},
      {v("nt a = x - y z;"), "invalid syntax: RHS sequence subtraction must be parenthesized"},
      {v("nt a = x - y & z w;"), "invalid syntax: RHS sequence subtraction must be parenthesized"},
      {u("nt a ::= x - y 'z';"), "invalid syntax: RHS sequence subtraction must be parenthesized"},
      {v("nt a = b & ;"), "expected at least one expression item"},
      {u("nt a ::= b & | c;"), "expected at least one expression item"},
      {v("nt a = b{2,1};"), "repetition upper bound 1 is smaller than lower bound 2"},
      {v("nt a = ',' ~ ( b{5,3} );"), "repetition upper bound 3 is smaller than lower bound 5"},
      {v("nt a = ',' ~ ( x+? );"),
       "only one postfix quantifier may bind to a separated-sequence item; use extra parentheses, "
       "e.g. `sep ~ ( (expr+)? )`, when the outer quantifier should bind to the separator"},
      {v("nt a = ',' ~ ( x y{2}{3} );"),
       "only one postfix quantifier may bind to a separated-sequence item; use extra parentheses, "
       "e.g. `sep ~ ( (expr+)? )`, when the outer quantifier should bind to the separator"},
      {v("nt a = ',' ~ ( x )*;"),
       "quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule "
       "instead"},
      {v("nt a = ',' ~+ ( x ){2};"),
       "quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule "
       "instead"},
      {v("nt a = /x+/;"), "raw regex literals are only allowed in terminal (`t`) rules"},
      {u("nt a ::= /x+/;"), "raw regex literals are only allowed in terminal (`t`) rules"},
      {v("nt f = fa { start 0; accept 1; 0 -> 1 : /x/; };"),
       "raw regex literals are only allowed in terminal (`t`) rules"},
      {v("t a = /x(/;"), "invalid QUOR v1 regex: " + *regex_message},
      {v("nt a = @token(5);"), kV1Token},
      {v("nt a = b @;"), kV1Token},
      {u("nt a ::= @tok(5);"), "expected 'token' after '@' in expression, got Ident(\"tok\")"},
      {u("nt a ::= @(5);"), "expected 'token' after '@' in expression, got LParen"},
      {u("nt a ::= @token(4294967296);"), "special LLM token id does not fit in u32"},
      {u("nt a ::= @token(18446744073709551615);"), "special LLM token id does not fit in u32"},
      {v("nt a = x - ;"), "unexpected token Semi in NT expression"},
      {v("nt a = x - y & ;"), "unexpected token Semi in NT expression"},
      {v("nt a = x - | y;"), "unexpected token Pipe in NT expression"},
      {v("nt a = ',' ~ ( );"), "unexpected token RParen in NT expression"},
      {v("nt a = ',' ~ ( * );"), "unexpected token Star in NT expression"},
      // Lexer groups.
      {u("lexer grp g ::= a;"), "expected 'group' after 'lexer', got Ident(\"grp\")"},
      {v("pragma quorvel { lexer ; }"), "expected 'group' after 'lexer', got Semi"},
      {u("lexer group g ::= 3;"), "expected terminal name, literal, or '*', got Int(3)"},
      {u("lexer group g ::= a, ;"), "expected terminal name, literal, or '*', got Semi"},
      {u("lexer group g ::= ;"), "expected terminal name, literal, or '*', got Semi"},
      {u("lexer group g ::= a b;"), "expected Semi, got Ident(\"b\")"},
      {u("lexer group g ::= @lits;"), "expected 'literals' after '@', got Ident(\"lits\")"},
      {u("lexer group g ::= @;"), "expected 'literals' after '@', got Semi"},
      {u("lexer group g ::= a, a;"), "terminal 'a' is assigned to more than one lexer group"},
      {u("lexer group g ::= a; lexer group h ::= b, a;"),
       "terminal 'a' is assigned to more than one lexer group"},
      {v("pragma quorvel { lexer group g = a, 'lit', *, @literals; lexer group h = a; }"),
       "terminal 'a' is assigned to more than one lexer group"},
      {v("pragma quorvel { lexer group g = a; } pragma quorvel { lexer group h = a; }"),
       "terminal 'a' is assigned to more than one lexer group"},
      {u("lexer group g ::= 'lit'; lexer group h ::= \"lit\";"),
       "literal lit is assigned to more than one lexer group"},
      {u("lexer group g ::= '\\xff\\x41', '\\xff\\x41';"),
       "literal \xEF\xBF\xBD" "A is assigned to more than one lexer group"},
      {u("lexer group g ::= ''; lexer group h ::= '';"),
       "literal  is assigned to more than one lexer group"},
      {u("lexer group g ::= *; lexer group h ::= *;"),
       "the catch-all '*' is assigned to more than one lexer group"},
      {u("lexer group g ::= *, *;"), "the catch-all '*' is assigned to more than one lexer group"},
      {u("lexer group g ::= @literals; lexer group h ::= @literals;"),
       "'@literals' is assigned to more than one lexer group"},
      // Versioned FA bodies.
      {v("nt f = fa { accept 1; };"), "FA definition has no start state"},
      {v("nt f = fa { };"), "FA definition has no start state"},
      {v("nt f = fa { start 0; 0 -> 1 : 'a'; };"), "FA definition has no accept state"},
      {v("nt f = fa { start 0; accept ; };"), "QUOR v1 FA must declare at least one accept state"},
      {v("nt f = fa { start 0; accept 1; 0 -> 1 : ; };"),
       "QUOR v1 FA edge expression cannot be empty; use 'eps'"},
      {v("nt f = fa { start 0; accept 1; 0 -> 1 : | 'a'; };"),
       "QUOR v1 FA edge expression cannot be empty; use 'eps'"},
      {v("nt f = fa { start 0;"), "unterminated QUOR v1 FA body"},
      {v("nt f = fa { ; };"), "unexpected token Semi in QUOR v1 FA body"},
      {v("nt f = fa { start 0; accept 0; 'x' };"),
       "unexpected token StringLit([120]) in QUOR v1 FA body"},
      {v("nt f = fa { start ; };"), "expected FA state name or integer, got Semi"},
      {v("nt f = fa { start 0; accept 1; 0 -> 'x' : 'a'; };"),
       "expected FA state name or integer, got StringLit([120])"},
      {v("nt f = fa { start 0, ; };"), "expected FA state name or integer, got Semi"},
      {v("nt f = fa { start 0; accept 1; 0 --> 1 : 'a'; };"), "expected ThinArrow, got Arrow"},
      {v("nt f = fa { start 0; accept 1; 0 -> 1 'a'; };"), "expected Colon, got StringLit([97])"},
      {v("nt f = fa { start 0; accept 1; 0 -> 1 : 'a' };"), "expected Semi, got RBrace"},
      {v("nt f = fa { start 0 accept 1; };"), "expected Semi, got Ident(\"accept\")"},
      // Unversioned FA bodies.
      {u("fa f ::= { };"), "FA definition has no start state"},
      {u("fa f ::= { accept t; };"), "FA definition has no start state"},
      {u("fa f ::= { start s; s ; };"),
       "expected '--' or '-->' after FA transition source, got Semi"},
      {u("fa f ::= { start s; s -> t; };"),
       "expected '--' or '-->' after FA transition source, got ThinArrow"},
      {u("fa f ::= { start s; 'x' };"), "unexpected token StringLit([120]) in FA definition"},
      {u("fa f ::= { start s;"), "unexpected token Eof in FA definition"},
      {u("nt f ::= fa { start s; s -- 'a' --> t; "), "unexpected token Eof in FA definition"},
      {u("fa f ::= { start s; s -- --> t; };"),
       "FA transition expression cannot be empty; use epsilon transition syntax"},
      {u("fa f ::= { start s; s -- ; };"),
       "expected FA transition expression item before '-->', got Semi"},
      {u("fa f ::= { start s; s -- * --> t; };"),
       "expected FA transition expression item before '-->', got Star"},
      {u("fa f ::= { start s; s -- eps --> t; };"),
       "an epsilon FA transition is written `source --> target`, not `source -- eps --> target`"},
      {u("fa f ::= { start s; s -- (eps) --> t; };"),
       "an epsilon FA transition is written `source --> target`, not `source -- eps --> target`"},
      {u("fa f ::= { start s; s -- 'a' t; };"), "expected Arrow, got Semi"},  // 'a' t is the label
      {u("fa f ::= { start s; s -- 'a' -> t; };"), "expected Arrow, got ThinArrow"},
      {u("fa f ::= { start s; s --> ; };"), "expected FA state name or integer, got Semi"},
      {u("fa f ::= { start s; s --> t; }"), "expected Semi, got Eof"},
      {u("fa 'f' ::= { start s; };"), "expected identifier, got StringLit([102])"},
  };
  for (const auto& [source, message] : cases) {
    auto got = parse_source(source);
    ASSERT_FALSE(got.has_value()) << "source: " << source << "\nparsed: " << got->debug_string();
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kGrammarParse) << source;
    EXPECT_EQ(got.error().message(), message) << "source: " << source;
    EXPECT_EQ(got.error().display(), "Grammar parse error: " + message);
  }
}

// ---- Trees -------------------------------------------------------------------

TEST(QuorParserTest, DeclarationsGiveTheirBlocks) {
  QuorBlock with_extern = Block("s");
  with_extern.extern_tokens = {QuorExternToken{"X", {}}, QuorExternToken{"Y", {}}};
  with_extern.subgrammars.push_back(QuorSubgrammar{"G", std::nullopt});

  QuorBlock with_sub = Block("top", {parser("top", ref("inner"))});
  with_sub.subgrammars.push_back(
      QuorSubgrammar{"inner", Box<QuorBlock>(Block("s", {parser("s", lit("x"))}))});
  with_sub.subgrammars.push_back(QuorSubgrammar{"ext", std::nullopt});

  QuorBlock nested = Block("s");
  {
    QuorBlock inner = Block("t");
    inner.subgrammars.push_back(QuorSubgrammar{"deep", Box<QuorBlock>(Block("u"))});
    nested.subgrammars.push_back(QuorSubgrammar{"mid", Box<QuorBlock>(std::move(inner))});
  }

  QuorBlock groups = Block("s");
  groups.terminal_groups = {{"a", "g"}, {"b", "h"}};
  groups.literal_groups = {{"lit", "g"}};
  groups.catch_all_group = "g";
  groups.literals_group = "h";

  QuorBlock legacy_groups = Block("s");
  legacy_groups.terminal_groups = {{"x", "A"}, {"y", "A"}};
  legacy_groups.literal_groups = {{"lit", "A"}, {std::string("\xff", 1), "A"}};
  legacy_groups.catch_all_group = "A";

  QuorBlock ignored = Block("s");
  ignored.ignore = "WS";

  const std::vector<TreeCase> cases = {
      {"quor 1; start s;", Block("s")},
      {"start s;", Block("s")},
      {"start start;", Block("start")},
      {"quor 1; start expr; t NUM = /[0-9]+/; nt expr = NUM ( '+' NUM )*;",
       Block("expr",
             {terminal("NUM", E::regex("[0-9]+")),
              parser("expr", seq({ref("NUM"), repeat(seq({lit("+"), ref("NUM")}), kStar)}))})},
      {v("nt a = b; t B = 'b'; internal t C = 'c';"),
       Block("s", {parser("a", ref("b")), terminal("B", lit("b")), terminal("C", lit("c"), true)})},
      {u("nt a ::= b; t B ::= 'b'; internal t C ::= 'c';"),
       Block("s", {parser("a", ref("b")), terminal("B", lit("b")), terminal("C", lit("c"), true)})},
      // Keywords are ordinary names where a name is expected.
      {v("nt start = accept; nt nt = t;"),
       Block("s", {parser("start", ref("accept")), parser("nt", ref("t"))})},
      {v("nt eps = eps;"), Block("s", {parser("eps", E::empty())})},
      {"start s; ignore WS;", ignored},
      {"quor 1; extern token X; start s; extern grammar G; extern token Y;", with_extern},
      {"quor 1; start top; nt top = inner; g inner = { start s; nt s = 'x'; }; extern grammar ext;",
       with_sub},
      {"start top; nt top ::= inner; subgrammar inner ::= { start s; nt s ::= 'x'; }; "
       "extern grammar ext;",
       with_sub},
      {"quor 1; start s; g mid = { start t; g deep = { start u; }; };", nested},
      {v("pragma quorvel { lexer group g = a, 'lit', *; lexer group h = b, @literals; }"), groups},
      {v("pragma quorvel { lexer group g = a, 'lit'; } pragma quorvel { lexer group h = b, "
         "@literals; lexer group g = *; }"),
       groups},
      {v("pragma quorvel { }"), Block("s")},
      {u("lexer group A ::= x, 'lit', *; lexer group A ::= y, '\\xff';"), legacy_groups},
  };
  run_tree_cases(cases);
}

TEST(QuorParserTest, ExpressionsGiveTheirTrees) {
  const std::vector<TreeCase> cases = {
      // Primaries.
      {v("nt a = b;"), A(ref("b"))},
      {v("nt a = eps;"), A(E::empty())},
      {v("nt a = 'ab';"), A(lit("ab"))},
      {v("nt a = \"\";"), A(lit(""))},
      {v("nt a = .;"), A(E::any_byte())},
      {v("nt a = [^0-9];"), A(Cls("0-9", true, false))},
      {v("nt a = [^];"), A(Cls("", true, false))},
      {v("nt a = [];"), A(Cls("", false, false))},
      {v("nt a = [\\^a];"), A(Cls("\\^a", false, false))},
      {v("nt a = [a-z]/utf8;"), A(Cls("a-z", false, true))},
      {v("nt a = [^a-z] /utf8;"), A(Cls("a-z", true, true))},
      {v("t a = /x+/;"), Block("s", {terminal("a", E::regex("x+"))})},
      {v("t a = /a\\/b/;"), Block("s", {terminal("a", E::regex("a/b"))})},
      {v("internal t a = /x+/ | 'y';"),
       Block("s", {terminal("a", alt({E::regex("x+"), lit("y")}), true)})},
      {u("t a ::= /x(/;"), Block("s", {terminal("a", E::regex("x("))})},
      {u("nt a ::= @token(5);"), A(E::token(5))},
      {u("nt a ::= @token(4294967295);"), A(E::token(4294967295u))},
      {u("nt a ::= @token(0) b;"), A(seq({E::token(0), ref("b")}))},
      // Parentheses leave no wrapper as a primary.
      {v("nt a = (b);"), A(ref("b"))},
      {v("nt a = ((b c));"), A(seq({ref("b"), ref("c")}))},
      {v("nt a = (b | c) d;"), A(seq({alt({ref("b"), ref("c")}), ref("d")}))},
      // Sequences and choices.
      {v("nt a = b c d;"), A(seq({ref("b"), ref("c"), ref("d")}))},
      {v("nt a = b | c d | e;"), A(alt({ref("b"), seq({ref("c"), ref("d")}), ref("e")}))},
      {u("nt a ::= ;"), A(seq({}))},
      {u("nt a ::= b | ;"), A(alt({ref("b"), seq({})}))},
      {u("nt a ::= | b;"), A(alt({seq({}), ref("b")}))},
      {u("nt a ::= ();"), A(seq({}))},
      {u("nt a ::= b | | c;"), A(alt({ref("b"), seq({}), ref("c")}))},
      // Intersection and subtraction.
      {v("nt a = a & b & c;"), A(And(And(ref("a"), ref("b")), ref("c")))},
      {v("nt a = a b & c d;"), A(And(seq({ref("a"), ref("b")}), seq({ref("c"), ref("d")})))},
      {v("nt a = x - (y z);"), A(subtract(ref("x"), Grp(seq({ref("y"), ref("z")}))))},
      {v("nt a = x - (y);"), A(subtract(ref("x"), Grp(ref("y"))))},
      {v("nt a = x - y - z;"), A(subtract(ref("x"), alt({ref("y"), ref("z")})))},
      {v("nt a = x - y - (z | w) - v;"),
       A(subtract(ref("x"), alt({ref("y"), Grp(alt({ref("z"), ref("w")})), ref("v")})))},
      {v("nt a = x | y - z;"), A(alt({ref("x"), subtract(ref("y"), ref("z"))}))},
      {v("nt a = a & b - c;"), A(subtract(And(ref("a"), ref("b")), ref("c")))},
      {v("nt a = a - b & c;"), A(subtract(ref("a"), And(ref("b"), ref("c"))))},
      {v("nt a = a - b & c & d;"), A(subtract(ref("a"), And(And(ref("b"), ref("c")), ref("d"))))},
      {v("nt a = a b - c*;"), A(subtract(seq({ref("a"), ref("b")}), repeat(ref("c"), kStar)))},
      {v("nt a = a - b | c;"), A(alt({subtract(ref("a"), ref("b")), ref("c")}))},
      // Quantifiers.
      {v("nt a = b?;"), A(repeat(ref("b"), kOpt))},
      {v("nt a = b*;"), A(repeat(ref("b"), kStar))},
      {v("nt a = b+;"), A(repeat(ref("b"), kPlus))},
      {v("nt a = b{3};"), A(repeat(ref("b"), Quantifier::range(3, 3)))},
      {v("nt a = b{3,};"), A(repeat(ref("b"), Quantifier::range(3, std::nullopt)))},
      {v("nt a = b{2,5};"), A(repeat(ref("b"), Quantifier::range(2, 5)))},
      {v("nt a = b{0,0};"), A(repeat(ref("b"), Quantifier::range(0, 0)))},
      {v("nt a = b{18446744073709551615};"),
       A(repeat(ref("b"), Quantifier::range(UINT64_MAX, UINT64_MAX)))},
      {v("nt a = (b*)*;"), A(repeat(repeat(ref("b"), kStar), kStar))},
      {v("nt a = (b c)+ d?;"),
       A(seq({repeat(seq({ref("b"), ref("c")}), kPlus), repeat(ref("d"), kOpt)}))},
      // Separated sequences.
      {v("nt a = ',' ~ ( x y? (z w)+ );"),
       A(E::separated_sequence(
           {{ref("x"), std::nullopt}, {ref("y"), kOpt}, {Grp(seq({ref("z"), ref("w")})), kPlus}},
           lit(","), true))},
      {v("nt a = ',' ~+ ( x y? (z w)+ );"),
       A(E::separated_sequence(
           {{ref("x"), std::nullopt}, {ref("y"), kOpt}, {Grp(seq({ref("z"), ref("w")})), kPlus}},
           lit(","), false))},
      {v("nt a = sep ~ ( (x) y{2,} );"),
       A(E::separated_sequence(
           {{Grp(ref("x")), std::nullopt}, {ref("y"), Quantifier::range(2, std::nullopt)}},
           ref("sep"), true))},
      {v("nt a = ',' ~ ( (x+)? );"),
       A(E::separated_sequence({{Grp(repeat(ref("x"), kPlus)), kOpt}}, lit(","), true))},
      {v("nt a = b ',' ~ ( x ) c;"),
       A(seq({ref("b"), E::separated_sequence({{ref("x"), std::nullopt}}, lit(","), true),
              ref("c")}))},
  };
  run_tree_cases(cases);
}

TEST(QuorParserTest, FaBodiesGiveTheirAutomata) {
  auto fa_rule = [](E fa, bool terminal = false) {
    return Block("s", {NamedRule{"f", std::move(fa), terminal, false}});
  };
  const std::vector<TreeCase> cases = {
      {v("nt f = fa { start 0; accept 1; 0 -> 1 : 'a'; 1 -> 1 : eps; };"),
       fa_rule(Fa({"0", "1"}, {0}, {1}, {{0, lit("a"), 1}, {1, std::nullopt, 1}}))},
      // 007 and 7 are one state, both start and accepting.
      {v("nt f = fa { start 007; accept 7; };"), fa_rule(Fa({"7"}, {0}, {0}, {}))},
      // Identifiers and integers are kept apart; states number by first
      // mention anywhere; equal labels share a symbol.
      {v("nt f = fa { accept done; start a, 1, a; a -> 1 : 'x'; 1 -> done : 'x' | y; "
         "1 -> done : 'x'; };"),
       fa_rule(Fa({"done", "a", "1"}, {1, 2}, {0},
                  {{1, lit("x"), 2}, {2, alt({lit("x"), ref("y")}), 0}, {2, lit("x"), 0}}))},
      // A state named start (or accept) is an edge source when "->" follows.
      {v("nt f = fa { start s; accept x; start -> x : 'a'; accept -> x : (eps); };"),
       fa_rule(
           Fa({"s", "x", "start", "accept"}, {0}, {1}, {{2, lit("a"), 1}, {3, std::nullopt, 1}}))},
      // Regex edges inside a terminal rule.
      {v("t f = fa { start 0; accept 1; 0 -> 1 : /a+/; };"),
       fa_rule(Fa({"0", "1"}, {0}, {1}, {{0, E::regex("a+"), 1}}), true)},
      // Unversioned forms: no accepting state needed; `accept ;` is empty.
      {u("fa f ::= { start s; s -- 'a' --> t; t --> s; };"),
       fa_rule(Fa({"s", "t"}, {0}, {}, {{0, lit("a"), 1}, {1, std::nullopt, 0}}))},
      {u("nfa f ::= { start s; accept ; accept t; s -- 'a' 'b' --> t; };"),
       fa_rule(Fa({"s", "t"}, {0}, {1}, {{0, seq({lit("a"), lit("b")}), 1}}))},
      {u("nt f ::= fa { start s; s -- 'a' --> t; };"),
       fa_rule(Fa({"s", "t"}, {0}, {}, {{0, lit("a"), 1}}))},
      {u("nt f ::= fa { 3 --> 4; start 3; };"),
       fa_rule(Fa({"3", "4"}, {0}, {}, {{0, std::nullopt, 1}}))},
      {u("nt f ::= fa { start --> s; start s; };"),
       fa_rule(Fa({"start", "s"}, {1}, {}, {{0, std::nullopt, 1}}))},
      {u("t f ::= fa { start s; accept t; s -- /[ab]/ --> t; };"),
       fa_rule(Fa({"s", "t"}, {0}, {1}, {{0, E::regex("[ab]"), 1}}), true)},
  };
  run_tree_cases(cases);
  // `fa { }` is an FA body without a start state: an error, not a tree.
  auto empty_fa = parse_source(u("nt f ::= fa { };"));
  ASSERT_FALSE(empty_fa.has_value());
  EXPECT_EQ(empty_fa.error().message(), "FA definition has no start state");
}

// In unversioned sources `fa` opens an FA body only when the lookahead
// says so; otherwise it is a reference.
TEST(QuorParserTest, UnversionedFaLookahead) {
  const std::vector<TreeCase> cases = {
      {u("nt a ::= fa;"), A(ref("fa"))},
      {u("nt a ::= fa b;"), A(seq({ref("fa"), ref("b")}))},
      {u("nt a ::= fa{2};"), A(repeat(ref("fa"), Quantifier::range(2, 2)))},
      {u("nt a ::= fa { 2 };"), A(repeat(ref("fa"), Quantifier::range(2, 2)))},
  };
  run_tree_cases(cases);
}

TEST(QuorParserTest, VersionFlag) {
  for (const auto& [source, versioned] :
       std::vector<std::pair<std::string, bool>>{{"quor 1; start s;", true},
                                                  {"start s;", false},
                                                  {"quor", false},
                                                  {"", false},
                                                  {"quor x y", false}}) {
    auto tokens = tokenize_quor(source);
    ASSERT_TRUE(tokens.has_value());
    auto parser = QuorParser::create(std::move(*tokens));
    ASSERT_TRUE(parser.has_value()) << source;
    EXPECT_EQ(parser->versioned, versioned) << source;
    EXPECT_EQ(parser->position, 0u) << source;
  }
}

// ---- Token checks --------------------------------------------------------------

TEST(QuorParserTest, TokenChecksConsumeAlsoOnFailure) {
  auto parser = QuorParser::create({QuorToken::punct(K::kSemi), QuorToken::ident("a"),
                                    QuorToken::integer(4), QuorToken::punct(K::kEof)});
  ASSERT_TRUE(parser.has_value());
  auto r1 = parser->expect(QuorToken::punct(K::kComma));
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().message(), "expected Comma, got Semi");
  EXPECT_EQ(parser->position, 1u);
  auto r2 = parser->expect_int();
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "expected integer, got Ident(\"a\")");
  EXPECT_EQ(parser->position, 2u);
  auto r3 = parser->expect_ident();
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().message(), "expected identifier, got Int(4)");
  auto r4 = parser->expect(QuorToken::ident("b"));
  ASSERT_FALSE(r4.has_value());
  EXPECT_EQ(r4.error().message(), "expected Ident(\"b\"), got Eof");
  // Past the end every read is Eof.
  EXPECT_EQ(parser->peek(5).kind, K::kEof);
  EXPECT_EQ(parser->advance().kind, K::kEof);
  EXPECT_TRUE(parser->expect(QuorToken::punct(K::kEof)).has_value());
}

TEST(QuorParserTest, TokenListWithoutEofReadsEofPastItsEnd) {
  auto parser = QuorParser::create({QuorToken::ident("start"), QuorToken::ident("s"),
                                    QuorToken::punct(K::kSemi)});
  ASSERT_TRUE(parser.has_value());
  auto block = parse_quor(*parser);
  ASSERT_TRUE(block.has_value()) << block.error().message();
  EXPECT_EQ(*block, Block("s"));
}

TEST(QuorParserTest, BeginsItem) {
  const std::vector<QuorToken> yes = {QuorToken::ident("a"), QuorToken::string_lit("x"),
                                      QuorToken::regex_lit("x"), QuorToken::char_class("a", false),
                                      QuorToken::punct(K::kLParen), QuorToken::punct(K::kAt),
                                      QuorToken::punct(K::kDot)};
  for (const QuorToken& t : yes) EXPECT_TRUE(QuorParser::begins_item(t)) << t.display();
  for (int k = 0; k <= static_cast<int>(K::kEof); ++k) {
    const QuorToken t = QuorToken::punct(static_cast<K>(k));
    bool listed = false;
    for (const QuorToken& y : yes) listed = listed || y.kind == t.kind;
    if (!listed) {
      EXPECT_FALSE(QuorParser::begins_item(t)) << t.display();
    }
  }
  EXPECT_FALSE(QuorParser::begins_item(QuorToken::integer(1)));
}

// ---- Nesting limit ---------------------------------------------------------------

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(QuorParserTest, DeepSourcesFailWithTheNestingError) {
  const size_t kDeep = 100000;
  const std::vector<std::string> sources = {
      v("nt a = " + repeat("(", kDeep) + "b" + repeat(")", kDeep) + ";"),
      u("nt a ::= " + repeat("(", kDeep) + "b" + repeat(")", kDeep) + ";"),
      v("nt a = " + repeat("(", kDeep)),  // unterminated: the limit comes first
      v("nt a = " + repeat("x - (", kDeep) + "b" + repeat(")", kDeep) + ";"),
      v("nt a = " + repeat("',' ~ ((", kDeep) + "b" + repeat("))", kDeep) + ";"),
      v("nt f = fa { start 0; accept 1; 0 -> 1 : " + repeat("(", kDeep) + "'a'" +
        repeat(")", kDeep) + "; };"),
      u("fa f ::= { start 0; 0 -- " + repeat("(", kDeep) + "'a'" + repeat(")", kDeep) +
        " --> 1; };"),
      "quor 1; start s; " + repeat("g x = { start s; ", kDeep) + repeat("};", kDeep),
  };
  for (const std::string& source : sources) {
    auto got = parse_source(source);
    ASSERT_FALSE(got.has_value()) << source.substr(0, 60);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(got.error().message(), "grammar nesting exceeds 1000 levels") << source.substr(0, 60);
  }
}

TEST(QuorParserTest, NestingBelowTheLimitParses) {
  // 900 groups and 900 nested subgrammars stay below the limit.
  const size_t kDepth = 900;
  auto groups = parse_source(v("nt a = " + repeat("(", kDepth) + "b" + repeat(")", kDepth) + ";"));
  ASSERT_TRUE(groups.has_value()) << groups.error().message();
  EXPECT_EQ(*groups, A(ref("b")));

  auto blocks = parse_source("quor 1; start s; " + repeat("g x = { start s; ", kDepth) +
                             repeat("};", kDepth));
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message();
  size_t depth = 0;
  const QuorBlock* b = &*blocks;
  while (!b->subgrammars.empty()) {
    ASSERT_TRUE(b->subgrammars.front().body.has_value());
    b = b->subgrammars.front().body->get();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
}

// Random soups of quor fragments: every source either parses or fails with a
// GrammarParse error; nothing throws or crashes, and parsing is a pure
// function of the source.
TEST(QuorParserTest, RandomSourcesParseOrFailCleanly) {
  const std::vector<std::string> pieces = {
      "quor 1;", "quor 2;", "start", "ignore", "nt", "t", "internal", "fa", "nfa", "g",
      "subgrammar", "extern", "token", "grammar", "pragma", "quorvel", "lexer", "group",
      "accept", "eps", "a", "b", "7", "007", "4294967296", "'x'", "\"\"", "/r+/", "/(/",
      "[^a]", "[b]/utf8", "=", "::=", ":", ";", "(", ")", "{", "}", "|", "&", "-", "--", "-->",
      "->", "~", "~+", "*", "@", "@token(3)", "@literals", "+", "?", ",", ".", "{2,}", "{1,0}"};
  // Expression-level pieces, used inside a rule body so that many rounds parse.
  const std::vector<std::string> expr_pieces = {
      "a", "b", "eps", "'x'", "[^a]", ".", "(", "(", ")", ")", "|", "&", "-", "',' ~ (",
      "',' ~+ (", "*", "+", "?", "{2,}", "{1,3}", "@token(3)", "fa"};
  std::mt19937 rng(20261218);
  size_t parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    const bool versioned = round % 2 == 0;
    std::string source = versioned ? "quor 1; start s; " : "start s; ";
    if (round % 4 < 2) {
      const size_t n = 1 + rng() % 14;
      for (size_t i = 0; i < n; ++i) source += pieces[rng() % pieces.size()] + " ";
    } else {
      source += versioned ? "t a = " : "t a ::= ";
      const size_t n = 1 + rng() % 8;
      for (size_t i = 0; i < n; ++i) source += expr_pieces[rng() % expr_pieces.size()] + " ";
      source += ";";
    }
    base::Result<QuorBlock> first = base::GrammarParseError("unset");
    ASSERT_NO_THROW(first = parse_source(source)) << source;
    if (first.has_value()) {
      ++parsed;
    } else {
      EXPECT_EQ(first.error().kind(), base::ErrorKind::kGrammarParse) << source;
      EXPECT_FALSE(first.error().message().empty()) << source;
    }
    auto second = parse_source(source);
    EXPECT_EQ(first, second) << source;
  }
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace quorvel::grammar
