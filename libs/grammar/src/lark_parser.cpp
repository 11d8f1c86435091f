// The Lark parser: recursive descent over the token list, assembly of the
// NamedGrammar, and the two closing steps (terminal graph, right-linear
// partial compression). See lark_parser.hpp.
#include "quorvel/grammar/lark_parser.hpp"

#include "quorvel/base/switch_table.hpp"
#include "quorvel/grammar/lark_terminal_graph.hpp"
#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/grammar/right_linear.hpp"

namespace quorvel::grammar {
namespace {

using base::GrammarParseError;
using base::Result;
using K = LarkTokenKind;

constexpr std::string_view kIgnoreRuleName = "__IGNORE";

// The same test as the token kind: non-empty, only A-Z, 0-9 and _.
bool is_terminal_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool begins_atom(const LarkToken* t) {
  if (t == nullptr) return false;
  switch (t->kind) {
    case K::kIdent:
    case K::kTerminal:
    case K::kLiteral:
    case K::kSpecialToken:
    case K::kRegex:
    case K::kLParen:
    case K::kLBracket:
    case K::kDot:
      return true;
    default:
      return false;
  }
}

// Stack budget. The recursion runs alternatives -> sequence -> atom ->
// enclosed -> alternatives once per open group or bracket, so those four
// frames bound how deep the nesting limit lets the stack grow. Everything
// that is not on that cycle (leaf atoms, postfix operators, aliases, error
// texts) lives in noinline helpers, whose locals are gone again before the
// next level starts; the four frames keep only a vector, one expression
// result and the parser reference. A level then takes under a kilobyte of
// stack in optimized builds and a few kilobytes in sanitizer builds (which
// pad every local), so the full 1000 levels stay well inside a default
// 8 MiB thread stack.

// The literal range `first..` whose two dots have been consumed.
[[gnu::noinline]] Result<GrammarExpr> parse_literal_range(LarkParser& parser,
                                                          const std::string& first) {
  const std::optional<LarkToken> second = parser.next_token();
  if (!second) {
    return GrammarParseError(
        "expected literal after .. in Lark literal range, got end of input");
  }
  if (second->kind != K::kLiteral) {
    return GrammarParseError("expected literal after .. in Lark literal range, got " +
                             lark_token_display(*second));
  }
  if (first.size() != 1 || second->text.size() != 1) {
    return GrammarParseError("Lark literal ranges currently require single-byte endpoints");
  }
  const std::uint8_t lo = static_cast<std::uint8_t>(first[0]);
  const std::uint8_t hi = static_cast<std::uint8_t>(second->text[0]);
  if (hi < lo) {
    return GrammarParseError("invalid Lark literal range " + lark_quoted_string(first) + ".." +
                             lark_quoted_string(second->text));
  }
  return GrammarExpr::char_class(escape_class_byte(lo) + "-" + escape_class_byte(hi),
                                 /*negated=*/false, /*utf8=*/true);
}

// An atom that opens no group: the next token begins it (begins_atom holds
// and it is neither `(` nor `[`).
[[gnu::noinline]] Result<GrammarExpr> parse_leaf_atom(LarkParser& parser) {
  LarkToken token = std::move(*parser.next_token());
  switch (token.kind) {
    case K::kIdent:
    case K::kTerminal:
      return GrammarExpr::ref(std::move(token.text));
    case K::kLiteral:
      if (parser.peek_is(K::kDot) && parser.peek_is(K::kDot, 1)) {
        parser.set_index(parser.index() + 2);
        return parse_literal_range(parser, token.text);
      }
      if (token.text.empty()) return GrammarExpr::sequence({});
      return GrammarExpr::literal(std::move(token.text));
    case K::kSpecialToken:
      return GrammarExpr::token(static_cast<std::uint32_t>(token.number));
    case K::kRegex:
      return GrammarExpr::regex(std::move(token.text));
    default:  // K::kDot
      return GrammarExpr::any_byte();
  }
}

// "expected atom, got ..." for the next token (consumed) or the end.
[[gnu::noinline]] base::CoreError missing_atom(LarkParser& parser) {
  return GrammarParseError("expected atom, got " +
                           lark_optional_token_display(parser.next_token()))
      .error();
}

// `~ n` or `~ n..m`, the tilde consumed.
Result<Quantifier> parse_tilde(LarkParser& parser) {
  const std::optional<LarkToken> min = parser.next_token();
  if (!min || min->kind != K::kNumber) return GrammarParseError("expected number after ~");
  if (!(parser.peek_is(K::kDot) && parser.peek_is(K::kDot, 1))) {
    return Quantifier::range(min->number, min->number);
  }
  parser.set_index(parser.index() + 2);
  const std::optional<LarkToken> max = parser.next_token();
  if (!max || max->kind != K::kNumber) return GrammarParseError("expected number after ..");
  if (max->number < min->number) return GrammarParseError("tilde max must be >= min");
  return Quantifier::range(min->number, max->number);
}

// Wraps `item` in the postfix operator that follows it, if any (at most
// one).
[[gnu::noinline]] Result<void> apply_postfix(LarkParser& parser, GrammarExpr& item) {
  const LarkToken* t = parser.peek();
  if (t == nullptr) return {};
  Quantifier quantifier;
  switch (t->kind) {
    case K::kQuestion:
      quantifier = Quantifier::optional();
      break;
    case K::kStar:
      quantifier = Quantifier::zero_or_more();
      break;
    case K::kPlus:
      quantifier = Quantifier::one_or_more();
      break;
    case K::kTilde:
      parser.set_index(parser.index() + 1);
      quantifier = QUORVEL_TRY(parse_tilde(parser));
      item = GrammarExpr::repeat(std::move(item), std::move(quantifier));
      return {};
    default:
      return {};
  }
  parser.set_index(parser.index() + 1);
  item = GrammarExpr::repeat(std::move(item), std::move(quantifier));
  return {};
}

// Reads an alias (`-> name`, discarded) if one comes next.
[[gnu::noinline]] Result<void> skip_alias(LarkParser& parser) {
  if (!parser.peek_is(K::kArrow)) return {};
  parser.set_index(parser.index() + 1);
  const std::optional<LarkToken> alias = parser.next_token();
  if (!alias) return GrammarParseError("expected alias name after ->, got end of input");
  if (alias->kind != K::kIdent && alias->kind != K::kTerminal) {
    return GrammarParseError("expected alias name after ->, got " + lark_token_display(*alias));
  }
  return {};
}

// True, with the separator consumed, when another alternative follows: a
// `|`, or line feeds and then a `|`. Otherwise nothing is consumed.
bool another_alternative(LarkParser& parser) {
  std::size_t ahead = 0;
  while (parser.peek_is(K::kNewline, ahead)) ++ahead;
  if (!parser.peek_is(K::kPipe, ahead)) return false;
  parser.set_index(parser.index() + ahead + 1);
  return true;
}

[[gnu::noinline]] Result<void> expect_kind(LarkParser& parser, LarkTokenKind kind) {
  return parser.expect(LarkToken::of(kind));
}

// The inner alternatives of a group or bracket, one nesting level deeper,
// and the closing token; a bracket makes the inner expression optional.
Result<GrammarExpr> parse_enclosed(LarkParser& parser, bool bracket) {
  ++parser.depth;
  QUORVEL_TRY_VOID(check_nesting(parser.depth));
  Result<GrammarExpr> inner = parse_lark_alternatives(parser);
  if (!inner) return inner;
  QUORVEL_TRY_VOID(expect_kind(parser, bracket ? K::kRBracket : K::kRParen));
  --parser.depth;
  if (bracket) *inner = GrammarExpr::repeat(std::move(*inner), Quantifier::optional());
  return inner;
}

}  // namespace

std::optional<LarkToken> LarkParser::next_token() {
  if (index_ >= tokens_.size()) return std::nullopt;
  return tokens_[index_++];
}

base::Result<void> LarkParser::expect(const LarkToken& expected) {
  const std::optional<LarkToken> found = next_token();
  if (!found) {
    return GrammarParseError("expected " + lark_token_display(expected) + ", got end of input");
  }
  if (*found != expected) {
    return GrammarParseError("expected " + lark_token_display(expected) + ", got " +
                             lark_token_display(*found));
  }
  return {};
}

void LarkParser::skip_newlines() {
  while (peek_is(K::kNewline)) ++index_;
}

Result<GrammarExpr> parse_lark_atom(LarkParser& parser) {
  const LarkToken* t = parser.peek();
  if (!begins_atom(t)) return std::unexpected(missing_atom(parser));
  if (t->kind != K::kLParen && t->kind != K::kLBracket) return parse_leaf_atom(parser);
  const bool bracket = t->kind == K::kLBracket;
  parser.set_index(parser.index() + 1);
  return parse_enclosed(parser, bracket);
}

Result<GrammarExpr> parse_lark_sequence(LarkParser& parser) {
  std::vector<GrammarExpr> items;
  while (begins_atom(parser.peek())) {
    Result<GrammarExpr> atom = parse_lark_atom(parser);
    if (!atom) return atom;
    items.push_back(std::move(*atom));
    QUORVEL_TRY_VOID(apply_postfix(parser, items.back()));
  }
  if (items.size() == 1) return std::move(items[0]);
  return GrammarExpr::sequence(std::move(items));
}

Result<GrammarExpr> parse_lark_alternatives(LarkParser& parser) {
  std::vector<GrammarExpr> alternatives;
  do {
    Result<GrammarExpr> sequence = parse_lark_sequence(parser);
    if (!sequence) return sequence;
    alternatives.push_back(std::move(*sequence));
    QUORVEL_TRY_VOID(skip_alias(parser));
  } while (another_alternative(parser));
  if (alternatives.size() == 1) return std::move(alternatives[0]);
  return GrammarExpr::choice(std::move(alternatives));
}

Result<NamedGrammar> parse_lark(std::string_view source) {
  LarkParser parser(QUORVEL_TRY(tokenize_lark(source)));
  std::vector<NamedRule> rules;
  std::vector<GrammarExpr> ignore_items;

  parser.skip_newlines();
  while (!parser.at_end()) {
    if (parser.peek_is(K::kPercentIgnore)) {
      parser.set_index(parser.index() + 1);
      ignore_items.push_back(QUORVEL_TRY(parse_lark_atom(parser)));
      parser.skip_newlines();
      continue;
    }
    while (parser.peek_is(K::kQuestion) || parser.peek_is(K::kBang)) {
      parser.set_index(parser.index() + 1);
    }
    std::optional<LarkToken> name = parser.next_token();
    if (!name) return GrammarParseError("expected rule name, got end of input");
    if (name->kind != K::kIdent && name->kind != K::kTerminal) {
      return GrammarParseError("expected rule name, got " + lark_token_display(*name));
    }
    if (parser.peek_is(K::kDot) && parser.peek_is(K::kNumber, 1)) {
      parser.set_index(parser.index() + 2);  // a priority: read and discarded
    }
    QUORVEL_TRY_VOID(parser.expect(LarkToken::of(K::kColon)));
    GrammarExpr body = QUORVEL_TRY(parse_lark_alternatives(parser));
    const bool terminal = is_terminal_name(name->text);
    rules.push_back(NamedRule{std::move(name->text), std::move(body), terminal, false});
    parser.skip_newlines();
  }

  if (rules.empty()) return GrammarParseError("empty grammar");

  NamedGrammar grammar;
  grammar.start = rules.front().name;
  for (const NamedRule& rule : rules) {
    if (rule.name == "start") {
      grammar.start = "start";
      break;
    }
  }
  grammar.rules = std::move(rules);
  if (!ignore_items.empty()) {
    GrammarExpr body = ignore_items.size() == 1 ? std::move(ignore_items[0])
                                                : GrammarExpr::choice(std::move(ignore_items));
    grammar.rules.push_back(
        NamedRule{std::string(kIgnoreRuleName), std::move(body), true, false});
    grammar.ignore = std::string(kIgnoreRuleName);
  }

  grammar = QUORVEL_TRY(lark_terminal_graph(std::move(grammar)));

  if (base::switches::read_now::enable_right_linear_compression()) {
    (void)right_linear_partial_compression(grammar);
  }
  return grammar;
}

}  // namespace quorvel::grammar
