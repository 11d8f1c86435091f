// Audit of grammar-level repeats of single-byte terminals.
//
// A parser rule that repeats a terminal which only ever matches one byte
// (for example `"," *` or `[a-z0-9] +`) makes the tokenizer produce one token
// per byte, and with a large vocabulary the token-internal terminal paths can
// explode. After a JSON Schema grammar is lowered, every such repeat is
// reported with one warning line on standard error (format_single_byte_warning
// below), whatever the profile switches say.
//
//   std::vector<SingleByteFinding> found =
//       audit_repeated_single_byte_terminals(grammar, resolved);
//   for (const auto& f : found) std::cerr << format_single_byte_warning(f);
//
// Vocabulary:
//   emitting terminal   a rule with `terminal` set and `internal` clear;
//   qualifying repeat   a Repeat, or a SeparatedSequence item with a
//                       quantifier, whose quantifier is *, +, {m,} or {m,n}
//                       with n >= 10 (? never qualifies);
//   single-byte-only    a byte b that the terminal matches as the one-byte
//                       string b but not as any longer string of b's;
//   warning entry       the single-byte-only bytes split into alphanumeric
//                       ones (0-9, A-Z, a-z) and problematic ones (space, tab,
//                       CR, LF and the 32 ASCII punctuation characters); a
//                       terminal warns when it has more than 9 alphanumeric
//                       or at least one problematic byte.
//
// Single-byte-only bytes are found exactly by the bounded matcher below
// (expr_match_ends) when the terminal's maximum match length is at most 16
// and the matcher can decide; otherwise by compiling the terminal into a
// one-terminal tokenizer and following each byte from the start.
//
// Nothing here fails: a terminal missing from the resolved map is skipped,
// and one whose compile fails a size budget gets no warning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::json_schema {

// One qualifying repeat of an emitting terminal inside a parser rule.
struct TerminalRepeatFinding {
  grammar::Quantifier quantifier;
  std::string rule_name;      // the parser rule holding the repeat
  std::string terminal_name;  // the repeated terminal

  friend bool operator==(const TerminalRepeatFinding&, const TerminalRepeatFinding&) = default;
};

// A finding whose terminal warns, with its two byte lists (ascending).
struct SingleByteFinding {
  TerminalRepeatFinding repeat;
  std::vector<std::uint8_t> alphanumeric_bytes;
  std::vector<std::uint8_t> problematic_bytes;

  friend bool operator==(const SingleByteFinding&, const SingleByteFinding&) = default;
};

// The audit: findings of every parser rule in rule order (terminal rules are
// not walked), then for each distinct repeated terminal (byte order of the
// name) that `resolved` holds, its warning entry; returns, in finding order,
// the findings whose terminal warns.
std::vector<SingleByteFinding> audit_repeated_single_byte_terminals(
    const grammar::NamedGrammar& grammar, const std::map<std::string, lexer::Expr>& resolved);

// Appends the qualifying repeats of emitting terminals met in `expr`, depth
// first: into Group, Sequence and Choice children in order, both parts of
// Subtract and Intersect, the separator and then the items of a
// SeparatedSequence, every label of an ExprNFA; references are not followed.
// The walk continues into the repeated expression after a finding.
void find_terminal_repeats(const std::string& rule_name, const grammar::GrammarExpr& expr,
                           const std::set<std::string>& emitting_terminals,
                           std::vector<TerminalRepeatFinding>& findings);

// The terminal name when `expr`, with any Groups removed, is a Ref to a name
// of `emitting_terminals`.
std::optional<std::string> repeated_terminal_symbol(const grammar::GrammarExpr& expr,
                                                    const std::set<std::string>& emitting_terminals);

// The single-byte-only bytes of the terminal expression `t`, ascending.
std::vector<std::uint8_t> single_byte_only_bytes(const lexer::Expr& t);

// Lower bound of the length of any match of `e`: U8Seq its length, U8Class
// 1, Dfa its shortest accepted length (0 when it accepts nothing), Seq the
// saturating sum, Choice the minimum (0 when empty), Intersect the larger of
// both, Exclude its first part, Repeat inner * min (saturating), Shared its
// target, Epsilon 0.
std::uint64_t expr_min_len(const lexer::Expr& e);

// The longest match length of `e`, or nothing when it is unbounded or cannot
// be bounded (a Dfa, an unbounded Repeat of a non-empty body, an overflow).
std::optional<std::uint64_t> expr_max_len(const lexer::Expr& e);

// The ascending distinct offsets where a match of `e` starting at `offset`
// of `input` can end, or nothing when the matcher cannot decide (a Dfa leaf,
// or an unbounded Repeat whose body can match the empty string).
std::optional<std::vector<std::uint64_t>> expr_match_ends(const lexer::Expr& e,
                                                          std::string_view input,
                                                          std::uint64_t offset);

// The warning line of one finding, ending with a line feed:
//   [quorvel/warn][json_schema_repeated_single_byte_terminal] nonterminal="r"
//   terminal="T" repeat=+ alphanumeric_single_byte_count=62
//   alphanumeric_bytes="0123..." problematic_bytes="" warning="repeating ..."
// (one line). Names and byte lists are quoted with backslashes before
// backslashes and quotation marks; byte lists render tab, LF, CR as \t \n
// \r and other bytes outside 0x20..0x7E as \xhh.
std::string format_single_byte_warning(const SingleByteFinding& finding);

// The quantifier as text: "*", "+", "?", "{m,}" or "{m,n}".
std::string quantifier_text(const grammar::Quantifier& q);

}  // namespace quorvel::json_schema
