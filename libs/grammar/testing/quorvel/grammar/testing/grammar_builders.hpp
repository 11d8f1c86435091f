// Test support: short builders for grammar expressions, named rules and
// named grammars, so that expected grammars in case tables read like the
// notation they come from.
//
//   grammar({parser("s", seq({ref("A"), opt(lit("b"))})),
//            terminal("A", lit("a")),
//            terminal("WS", lit(" "), /*internal=*/true)},
//           "s", /*ignore=*/"WS")
//
// Every builder is a thin wrapper over the GrammarExpr factories; none of
// them normalises or checks anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::grammar::testing {

inline GrammarExpr lit(std::string bytes) { return GrammarExpr::literal(std::move(bytes)); }
inline GrammarExpr ref(std::string name) { return GrammarExpr::ref(std::move(name)); }
inline GrammarExpr token(std::uint32_t id) { return GrammarExpr::token(id); }
inline GrammarExpr seq(std::vector<GrammarExpr> items) {
  return GrammarExpr::sequence(std::move(items));
}
inline GrammarExpr alt(std::vector<GrammarExpr> alternatives) {
  return GrammarExpr::choice(std::move(alternatives));
}
inline GrammarExpr subtract(GrammarExpr left, GrammarExpr right) {
  return GrammarExpr::subtract(std::move(left), std::move(right));
}
inline GrammarExpr repeat(GrammarExpr child, Quantifier q) {
  return GrammarExpr::repeat(std::move(child), q);
}
inline GrammarExpr opt(GrammarExpr e) { return repeat(std::move(e), Quantifier::optional()); }
inline GrammarExpr star(GrammarExpr e) { return repeat(std::move(e), Quantifier::zero_or_more()); }
inline GrammarExpr plus(GrammarExpr e) { return repeat(std::move(e), Quantifier::one_or_more()); }
// `min` to `max` copies; no `max` is unbounded.
inline GrammarExpr range(GrammarExpr e, std::uint64_t min, std::optional<std::uint64_t> max) {
  return repeat(std::move(e), Quantifier::range(min, max));
}

// A parser rule.
inline NamedRule parser(std::string name, GrammarExpr body) {
  return NamedRule{std::move(name), std::move(body), false, false};
}
// A terminal rule: a root terminal, or an internal one (only usable inside
// other terminals).
inline NamedRule terminal(std::string name, GrammarExpr body, bool internal = false) {
  return NamedRule{std::move(name), std::move(body), true, internal};
}

inline NamedGrammar grammar(std::vector<NamedRule> rules, std::string start,
                            std::optional<std::string> ignore = std::nullopt) {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = std::move(start);
  g.ignore = std::move(ignore);
  return g;
}

// The grammar whose start rule "start" is the parser rule `body`, followed
// by the rules `more`.
inline NamedGrammar grammar_of(GrammarExpr body, std::vector<NamedRule> more = {}) {
  std::vector<NamedRule> rules;
  rules.push_back(parser("start", std::move(body)));
  for (NamedRule& r : more) rules.push_back(std::move(r));
  return grammar(std::move(rules), "start");
}

}  // namespace quorvel::grammar::testing
