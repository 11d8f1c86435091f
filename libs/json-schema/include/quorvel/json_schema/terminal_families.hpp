// JSON terminal families: the lexer groups of a grammar lowered from a JSON
// Schema.
//
// Every emitting terminal (a rule with `terminal` set and `internal` clear)
// of such a grammar belongs to one family, a lexer-group name of the
// NamedGrammar:
//
//   "json_literals"                 class 1: fixed JSON text (quotes,
//                                   separators, keywords, enumerated
//                                   strings) and, through
//                                   literal_lexer_groups, every literal of a
//                                   parser rule
//   "json_patterns"                 class 2, pattern singletons off
//   "json_pattern_<terminal name>"  class 2, singletons on: one family per
//                                   distinct pattern expression
//   "json_pattern_family_<k>"       class 2: families the root lowering gives
//                                   pattern terminals with equal string
//                                   keywords; kept with singletons on
//   "json_other"                    class 0: everything else
//
// The root lowering gives every terminal a first family; emit_json_terminal_
// families runs later, on the factored grammar, and regroups: it resolves each
// emitting terminal to its lexer expression (resolve_terminal_rules), merges
// the classes of all terminals whose expressions are structurally equal
// (0 < 1 < 2; a pattern mark wins), and writes one family per terminal
// again.
//
//   auto resolved = QUORVEL_TRY(emit_json_terminal_families(grammar, true));
//
// Reading a family name back: exactly "json_literals" is class 1; exactly
// "json_patterns", or any name of 13 bytes or more beginning "json_pattern_",
// is class 2 with the pattern mark; anything else (and no family) class 0.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::json_schema {

inline constexpr std::string_view kJsonLiteralsFamily = "json_literals";
inline constexpr std::string_view kJsonPatternsFamily = "json_patterns";
inline constexpr std::string_view kJsonOtherFamily = "json_other";
inline constexpr std::string_view kJsonPatternFamilyPrefix = "json_pattern_family_";
inline constexpr std::string_view kJsonPatternSingletonPrefix = "json_pattern_";

// Regroups the families as described above, in place:
//   1. terminal_lexer_groups is taken out (the old families);
//   2. resolve_terminal_rules: a failure is returned, and the grammar keeps an
//      empty terminal_lexer_groups;
//   3. every emitting terminal: its class merged into its expression's class;
//      an old family beginning "json_pattern_family_" is kept for the
//      expression when it is the byte-wise smallest such name seen for it;
//   4. default_lexer_group is reset;
//   5. every emitting terminal gets, by its expression's class: 0
//      "json_other", 1 "json_literals", 2 "json_patterns" (singletons off) or
//      the kept family, else "json_pattern_" + the name of the first terminal
//      in rule order with that expression (singletons on);
//   6. every literal of the parser rules (collect_rule_literals) is mapped to
//      "json_literals" in literal_lexer_groups.
// Returns the resolved map (terminal name -> lexer expression). Fatal
// "resolved emitting JSON terminal expression" when the resolver left out an
// emitting terminal (a broken invariant).
base::Result<std::map<std::string, lexer::Expr>> emit_json_terminal_families(
    grammar::NamedGrammar& grammar, bool singletons);

// Maps every byte string of `literals` to `family` in literal_lexer_groups,
// replacing an existing entry.
void assign_lexer_group(grammar::NamedGrammar& grammar, std::string_view family,
                        const std::set<std::string>& literals);

// The byte strings of the Literal leaves of the parser rules (terminal
// clear), in byte order: through Group, Sequence, Choice, Repeat, the
// separator and items of SeparatedSequence and the labels of ExprNFA, not
// inside Subtract or Intersect (NamedGrammar::anonymous_literals; the empty
// literal, which never becomes a token, is left out).
std::set<std::string> collect_rule_literals(const grammar::NamedGrammar& grammar);

// The class (0 other, 1 literal, 2 pattern) of a family name, and whether it
// carries the pattern mark.
struct FamilyClass {
  std::uint8_t value = 0;
  bool pattern_mark = false;
};
FamilyClass family_class(const std::string* family);

}  // namespace quorvel::json_schema
