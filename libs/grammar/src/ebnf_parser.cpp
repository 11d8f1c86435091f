// Parsing the EBNF dialect: a recursive descent over the token list of
// tokenize_ebnf. Rules are line-oriented: a rule is a name, a separator and
// the alternatives up to the first token that cannot continue them (normally
// the line feed). Parentheses recurse, so their depth is capped by
// check_nesting; nothing else recurses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/ebnf_importer.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/nesting_limit.hpp"

namespace quorvel::grammar {
namespace {

bool starts_atom(const EbnfToken* t) {
  if (t == nullptr) return false;
  switch (t->kind) {
    case EbnfTokenKind::kIdent:
    case EbnfTokenKind::kLiteral:
    case EbnfTokenKind::kSpecialToken:
    case EbnfTokenKind::kCharClass:
    case EbnfTokenKind::kLParen:
    case EbnfTokenKind::kDot:
      return true;
    default:
      return false;
  }
}

// Upper-case ASCII letters, digits and underscores only.
bool is_terminal_name(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One atom; `depth` is the number of parentheses around it.
base::Result<GrammarExpr> parse_atom(EbnfParser& parser, uint32_t depth) {
  // Only called when starts_atom holds, so a token is there.
  EbnfToken token = *parser.next_token();
  switch (token.kind) {
    case EbnfTokenKind::kIdent:
      return GrammarExpr::ref(std::move(token.text));
    case EbnfTokenKind::kLiteral:
      return GrammarExpr::literal(std::move(token.text));
    case EbnfTokenKind::kSpecialToken:
      return GrammarExpr::token(token.token_id);
    case EbnfTokenKind::kCharClass:
      return GrammarExpr::char_class(std::move(token.text), token.negate, /*utf8=*/true);
    case EbnfTokenKind::kDot:
      return GrammarExpr::any_byte();
    case EbnfTokenKind::kLParen: {
      QUORVEL_TRY_VOID(check_nesting(depth + 1));
      GrammarExpr inner = QUORVEL_TRY(parse_ebnf_alternatives(parser, depth + 1));
      QUORVEL_TRY_VOID(parser.expect(EbnfToken::simple(EbnfTokenKind::kRParen)));
      return inner;
    }
    default:
      break;
  }
  // starts_atom admitted a token that no atom begins with.
  base::fatal("EBNF atom started on a token that begins no atom");
}

}  // namespace

std::optional<EbnfToken> EbnfParser::next_token() {
  if (pos_ >= tokens_.size()) return std::nullopt;
  return tokens_[pos_++];
}

base::Result<void> EbnfParser::expect(const EbnfToken& expected) {
  std::optional<EbnfToken> found = next_token();
  if (!found) return base::GrammarParseError("unexpected end of input");
  if (*found != expected) {
    return base::GrammarParseError("expected " + expected.display() + ", found " +
                                   found->display());
  }
  return {};
}

base::Result<GrammarExpr> parse_ebnf_sequence(EbnfParser& parser, uint32_t depth) {
  std::vector<GrammarExpr> items;
  while (starts_atom(parser.peek())) {
    GrammarExpr atom = QUORVEL_TRY(parse_atom(parser, depth));
    if (const EbnfToken* t = parser.peek()) {
      std::optional<Quantifier> q;
      switch (t->kind) {
        case EbnfTokenKind::kQuestion: q = Quantifier::optional(); break;
        case EbnfTokenKind::kStar: q = Quantifier::zero_or_more(); break;
        case EbnfTokenKind::kPlus: q = Quantifier::one_or_more(); break;
        default: break;
      }
      if (q) {
        parser.next_token();
        atom = GrammarExpr::repeat(std::move(atom), *q);
      }
    }
    items.push_back(std::move(atom));
  }
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::sequence(std::move(items));
}

base::Result<GrammarExpr> parse_ebnf_alternatives(EbnfParser& parser, uint32_t depth) {
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(QUORVEL_TRY(parse_ebnf_sequence(parser, depth)));
  while (const EbnfToken* t = parser.peek()) {
    if (t->kind != EbnfTokenKind::kPipe) break;
    parser.next_token();
    alternatives.push_back(QUORVEL_TRY(parse_ebnf_sequence(parser, depth)));
  }
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return GrammarExpr::choice(std::move(alternatives));
}

base::Result<NamedGrammar> parse_ebnf(std::string_view source) {
  EbnfParser parser(QUORVEL_TRY(tokenize_ebnf(source)));
  auto skip_newlines = [&parser] {
    while (const EbnfToken* t = parser.peek()) {
      if (t->kind != EbnfTokenKind::kNewline) break;
      parser.next_token();
    }
  };

  NamedGrammar grammar;
  skip_newlines();
  while (parser.peek() != nullptr) {
    EbnfToken name = *parser.next_token();
    if (name.kind != EbnfTokenKind::kIdent) {
      return base::GrammarParseError("expected rule name, found " + name.display());
    }
    QUORVEL_TRY_VOID(parser.expect(EbnfToken::simple(EbnfTokenKind::kSeparator)));
    GrammarExpr body = QUORVEL_TRY(parse_ebnf_alternatives(parser, 0));
    NamedRule rule;
    rule.terminal = is_terminal_name(name.text);
    rule.name = std::move(name.text);
    rule.expr = std::move(body);
    grammar.rules.push_back(std::move(rule));
    skip_newlines();
  }
  if (grammar.rules.empty()) return base::GrammarParseError("empty grammar");
  grammar.start = grammar.rules.front().name;
  return grammar;
}

}  // namespace quorvel::grammar
