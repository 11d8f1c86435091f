// The quor parser: one member function per production of the grammar in
// quor_parser.hpp, each consuming tokens from `position` and returning its
// piece of the syntax tree or the first error. Lookahead is peek(0..3);
// nothing backtracks.
//
// Recursion happens only through parse_quor_alternatives (every bracketed
// group, subtrahend group, separated-sequence group and FA edge expression
// goes through it) and parse_quor_block (nested subgrammars), so those two
// count the nesting depth: a source nested deeper than kMaxGrammarNesting
// fails cleanly instead of overflowing the stack. One level costs about
// 1.5 KB of stack in an optimised build (so about 1.5 MB at the limit), and
// under 6 KB with address sanitizing.
//
// FA bodies are built on an ExprNFA whose NFA starts with no states and no
// start states: states appear as they are first mentioned, and interning
// through the ExprNFA gives structurally equal edge expressions one symbol.
#include "quorvel/grammar/quor_parser.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "quorvel/grammar/grammar_def.hpp"  // utf8_lossy
#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/lexer/lexer_regex.hpp"

namespace quorvel::grammar {
namespace {

using K = QuorTokenKind;

const QuorToken& eof_token() {
  static const QuorToken kEof = QuorToken::punct(K::kEof);
  return kEof;
}

bool is_ident(const QuorToken& t, std::string_view text) {
  return t.kind == K::kIdent && t.text == text;
}

bool is_quantifier_start(const QuorToken& t) {
  return t.kind == K::kQuest || t.kind == K::kStar || t.kind == K::kPlus || t.kind == K::kLBrace;
}

// The error values of the recursive steps, built out of line so that their
// temporaries never enlarge a recursive frame.
[[gnu::noinline, gnu::cold]] std::unexpected<base::CoreError> message_error(const char* message) {
  return base::GrammarParseError(message);
}
[[gnu::noinline, gnu::cold]] std::unexpected<base::CoreError> scope_error(const char* before,
                                                                          const std::string& scope,
                                                                          const char* after) {
  return base::GrammarParseError(before + scope + after);
}
[[gnu::noinline, gnu::cold]] std::unexpected<base::CoreError> expect_error(K expected,
                                                                           const QuorToken& got) {
  return base::GrammarParseError("expected " + QuorToken::punct(expected).display() + ", got " +
                                 got.display());
}

}  // namespace

// One nesting level for the lifetime of the guard.
class QuorParser::DepthGuard {
 public:
  explicit DepthGuard(QuorParser& parser) : parser_(parser) { ++parser_.depth_; }
  ~DepthGuard() { --parser_.depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  QuorParser& parser_;
};

// The states of one FA body under construction.
struct QuorParser::FaStates {
  // (written as an integer, name) -> state id; integers and identifiers are
  // kept apart even though their texts could never collide.
  std::map<std::pair<bool, std::string>, std::uint32_t> ids;
  std::vector<std::string> names;  // per state, in state order
  ExprNFA automaton;
};

// ---------------------------------------------------------------------------
// Construction and token access.

base::Result<QuorParser> QuorParser::create(std::vector<QuorToken> tokens) {
  QuorParser parser;
  parser.tokens = std::move(tokens);
  const QuorToken& t0 = parser.peek(0);
  const QuorToken& t1 = parser.peek(1);
  const QuorToken& t2 = parser.peek(2);
  if (is_ident(t0, "quor") && t1.kind == K::kInt) {
    if (t1.value != 1 || t2.kind != K::kSemi) {
      return base::GrammarParseError("unsupported or malformed QUOR version header: quor " +
                                     std::to_string(t1.value) + "; only quor 1; is supported");
    }
    parser.versioned = true;
  }
  return parser;
}

const QuorToken& QuorParser::peek(std::size_t offset) const {
  const std::size_t at = position + offset;
  return at < tokens.size() ? tokens[at] : eof_token();
}

QuorToken QuorParser::advance() {
  if (position >= tokens.size()) return eof_token();
  return tokens[position++];
}

base::Result<void> QuorParser::expect(const QuorToken& token) {
  const QuorToken got = advance();
  if (got != token)
    return base::GrammarParseError("expected " + token.display() + ", got " + got.display());
  return {};
}

base::Result<std::string> QuorParser::expect_ident() {
  QuorToken got = advance();
  if (got.kind != K::kIdent)
    return base::GrammarParseError("expected identifier, got " + got.display());
  return std::move(got.text);
}

base::Result<std::uint64_t> QuorParser::expect_int() {
  const QuorToken got = advance();
  if (got.kind != K::kInt) return base::GrammarParseError("expected integer, got " + got.display());
  return got.value;
}

bool QuorParser::begins_item(const QuorToken& token) {
  switch (token.kind) {
    case K::kIdent:
    case K::kStringLit:
    case K::kRegexLit:
    case K::kCharClass:
    case K::kLParen:
    case K::kAt:
    case K::kDot:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Blocks and declarations.

base::Result<QuorBlock> parse_quor(QuorParser& parser) {
  if (parser.versioned) {
    parser.advance();  // quor
    parser.advance();  // 1
    QUORVEL_TRY_VOID(parser.expect(QuorToken::punct(K::kSemi)));
  }
  return parser.parse_quor_block(/*nested=*/false, "grammar");
}

// Each nesting level of a source runs parse_quor_block (subgrammars) or the
// five expression steps alternatives -> term -> sequence -> postfix ->
// primary. Those frames are kept small on purpose: declarations, atoms,
// subtractions, separated sequences and every error message are built in
// separate non-inlined functions that sit beside the recursion, not on it,
// so that the deepest accepted source stays far from the end of the stack
// (also under sanitizers, which enlarge every frame).

base::Result<QuorBlock> QuorParser::parse_quor_block(bool nested, std::string_view scope) {
  DepthGuard guard(*this);
  QUORVEL_TRY_VOID(check_nesting(depth_));
  const std::string scope_name(scope);
  QuorBlock block;
  bool has_start = false;
  for (;;) {
    const K kind = peek().kind;
    if (kind == K::kRBrace) {
      if (!nested) return message_error("unexpected '}' at top level");
      advance();
      break;
    }
    if (kind == K::kEof) {
      if (nested) return scope_error("unterminated ", scope_name, "");
      break;
    }
    if (is_ident(peek(), "g") || is_ident(peek(), "subgrammar")) {
      auto done = parse_subgrammar_declaration(block);
      if (!done) return std::unexpected(std::move(done).error());
      continue;
    }
    auto done = parse_block_declaration(block, has_start, scope_name);
    if (!done) return std::unexpected(std::move(done).error());
  }
  if (!has_start) return scope_error("", scope_name, " has no 'start' declaration");
  return block;
}

// `g NAME OP { ... };` or `subgrammar NAME OP { ... };`: the one declaration
// that nests a block.
[[gnu::noinline]] base::Result<void> QuorParser::parse_subgrammar_declaration(QuorBlock& block) {
  advance();
  std::string name = QUORVEL_TRY(expect_ident());
  QUORVEL_TRY_VOID(parse_quor_decl_operator());
  QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kLBrace)));
  QuorBlock body = QUORVEL_TRY(parse_quor_block(/*nested=*/true, "subgrammar '" + name + "'"));
  QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kSemi)));
  block.subgrammars.push_back(QuorSubgrammar{std::move(name), Box<QuorBlock>(std::move(body))});
  return {};
}

// Every other declaration, starting at its first token.
[[gnu::noinline]] base::Result<void> QuorParser::parse_block_declaration(QuorBlock& block, bool& has_start,
                                                       const std::string& scope_name) {
  const QuorToken& t = peek();
  if (t.kind != K::kIdent) {
    return base::GrammarParseError("unexpected token " + t.display() + " in " + scope_name);
  }
  const std::string word = t.text;
  if (word == "t" || word == "nt") {
    advance();
    const bool terminal = word == "t";
    block.rules.push_back(QUORVEL_TRY(parse_quor_decl(terminal, /*internal=*/false)));
  } else if (word == "internal") {
    advance();
    const QuorToken next = advance();
    if (!is_ident(next, "t"))
      return base::GrammarParseError("expected 't' after 'internal', got " + next.display());
    block.rules.push_back(QUORVEL_TRY(parse_quor_decl(/*terminal=*/true, /*internal=*/true)));
  } else if (word == "fa" || word == "nfa") {
    if (versioned) {
      return base::GrammarParseError(
          "QUOR v1 FA syntax is a declaration body, for example 'nt name = fa { ... };'");
    }
    advance();
    std::string name = QUORVEL_TRY(expect_ident());
    QUORVEL_TRY_VOID(parse_quor_decl_operator());
    ExprNFA automaton = QUORVEL_TRY(parse_quor_legacy_fa_body(/*terminal=*/false));
    QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kSemi)));
    block.rules.push_back(NamedRule{std::move(name), GrammarExpr::expr_nfa(std::move(automaton)),
                                    /*terminal=*/false, /*internal=*/false});
  } else if (word == "start" || word == "ignore") {
    advance();
    std::string name = QUORVEL_TRY(expect_ident());
    QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kSemi)));
    if (word == "start") {
      if (has_start)
        return base::GrammarParseError(scope_name + " has more than one 'start' declaration");
      has_start = true;
      block.start = std::move(name);
    } else {
      if (block.ignore)
        return base::GrammarParseError(scope_name + " has more than one 'ignore' declaration");
      block.ignore = std::move(name);
    }
  } else if (word == "lexer") {
    if (versioned)
      return base::GrammarParseError("QUOR v1 lexer groups must be inside 'pragma quorvel { ... }'");
    advance();
    QUORVEL_TRY_VOID(parse_quor_lexer_group(block));
  } else if (word == "extern") {
    advance();
    const QuorToken next = advance();
    if (is_ident(next, "token")) {
      if (!versioned) {
        return base::GrammarParseError(
            "extern token declarations require a leading 'quor 1;' header");
      }
      std::string name = QUORVEL_TRY(expect_ident());
      QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kSemi)));
      block.extern_tokens.push_back(QuorExternToken{std::move(name), {}});
    } else if (is_ident(next, "grammar")) {
      std::string name = QUORVEL_TRY(expect_ident());
      QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kSemi)));
      block.subgrammars.push_back(QuorSubgrammar{std::move(name), std::nullopt});
    } else {
      return base::GrammarParseError("expected 'token' or 'grammar' after 'extern', got " +
                                     next.display());
    }
  } else if (word == "pragma" && versioned) {
    advance();
    const std::string space = QUORVEL_TRY(expect_ident());
    if (space != "quorvel")
      return base::GrammarParseError("unsupported QUOR v1 pragma namespace " + space);
    QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kLBrace)));
    while (peek().kind != K::kRBrace) {
      const QuorToken next = advance();
      if (!is_ident(next, "lexer"))
        return base::GrammarParseError("unexpected token " + next.display() + " in pragma quorvel");
      QUORVEL_TRY_VOID(parse_quor_lexer_group(block));
    }
    advance();  // }
  } else {
    return base::GrammarParseError("unexpected keyword '" + word + "' in " + scope_name);
  }
  return {};
}

base::Result<void> QuorParser::parse_quor_decl_operator() {
  const QuorToken op = advance();
  if (versioned) {
    if (op.kind != K::kEquals)
      return base::GrammarParseError("QUOR v1 declarations require '='; '::=' is legacy syntax");
  } else if (op.kind != K::kDeclEq) {
    return base::GrammarParseError("legacy unversioned QUOR declarations require '::='");
  }
  return {};
}

base::Result<NamedRule> QuorParser::parse_quor_decl(bool terminal, bool internal) {
  std::string name = QUORVEL_TRY(expect_ident());
  QUORVEL_TRY_VOID(parse_quor_decl_operator());
  GrammarExpr body;
  if (versioned) {
    if (is_ident(peek(), "fa")) {
      advance();
      body = GrammarExpr::expr_nfa(QUORVEL_TRY(parse_quor_fa_body(terminal)));
    } else if (!begins_item(peek())) {
      return base::GrammarParseError(
          "QUOR v1 declaration bodies cannot be empty; use 'eps' explicitly");
    } else {
      body = QUORVEL_TRY(parse_quor_alternatives(terminal));
    }
  } else {
    // An unversioned `fa` opens an FA body only when what follows looks like
    // one; otherwise it is a reference to a rule named fa.
    const QuorToken& t2 = peek(2);
    const K t3 = peek(3).kind;
    const bool fa_body =
        is_ident(peek(0), "fa") && peek(1).kind == K::kLBrace &&
        (t2.kind == K::kRBrace || is_ident(t2, "start") || is_ident(t2, "accept") ||
         ((t2.kind == K::kInt || t2.kind == K::kIdent) && (t3 == K::kDashes || t3 == K::kArrow)));
    if (fa_body) {
      advance();
      body = GrammarExpr::expr_nfa(QUORVEL_TRY(parse_quor_legacy_fa_body(terminal)));
    } else {
      body = QUORVEL_TRY(parse_quor_alternatives(terminal));
    }
  }
  QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kSemi)));
  return NamedRule{std::move(name), std::move(body), terminal, internal};
}

// ---------------------------------------------------------------------------
// Expressions.

base::Result<GrammarExpr> QuorParser::parse_quor_alternatives(bool terminal) {
  DepthGuard guard(*this);
  QUORVEL_TRY_VOID(check_nesting(depth_));
  if (versioned && !begins_item(peek())) {
    return message_error(
        "QUOR v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly");
  }
  std::vector<GrammarExpr> alternatives;
  for (;;) {
    if (!versioned && !begins_item(peek())) {
      alternatives.push_back(GrammarExpr::sequence({}));
    } else {
      auto term = parse_quor_term(terminal);
      if (!term) return term;
      alternatives.push_back(std::move(*term));
    }
    if (peek().kind != K::kPipe) break;
    advance();
    if (versioned && !begins_item(peek())) {
      return message_error(
          "QUOR v1 expressions cannot contain empty alternatives; use 'eps' explicitly");
    }
  }
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return GrammarExpr::choice(std::move(alternatives));
}

base::Result<GrammarExpr> QuorParser::parse_quor_term(bool terminal) {
  auto left = parse_quor_sequence(terminal);
  if (!left) return left;
  while (peek().kind == K::kAmp) {
    advance();
    auto right = parse_quor_sequence(terminal);
    if (!right) return right;
    *left = GrammarExpr::intersect(std::move(*left), std::move(*right));
  }
  if (peek().kind == K::kMinus) return parse_subtraction(std::move(*left), terminal);
  return left;
}

namespace {

// Reads one quantifier; the caller has checked that the next token starts
// one (is_quantifier_start).
[[gnu::noinline]] base::Result<Quantifier> read_quantifier(QuorParser& p) {
  const QuorToken t = p.advance();
  switch (t.kind) {
    case K::kQuest:
      return Quantifier::optional();
    case K::kStar:
      return Quantifier::zero_or_more();
    case K::kPlus:
      return Quantifier::one_or_more();
    default:
      break;  // LBrace
  }
  const std::uint64_t min = QUORVEL_TRY(p.expect_int());
  std::uint64_t max = min;
  if (p.peek().kind == K::kComma) {
    p.advance();
    if (p.peek().kind == K::kRBrace) {
      p.advance();
      return Quantifier::range(min, std::nullopt);
    }
    max = QUORVEL_TRY(p.expect_int());
  }
  QUORVEL_TRY_VOID(p.expect(QuorToken::punct(K::kRBrace)));
  if (max < min) {
    return base::GrammarParseError("repetition upper bound " + std::to_string(max) +
                                   " is smaller than lower bound " + std::to_string(min));
  }
  return Quantifier::range(min, max);
}

// The quantifier of a separated-sequence item, if any; a second one is an
// error.
[[gnu::noinline]] base::Result<std::optional<Quantifier>> read_item_quantifier(QuorParser& p) {
  if (!is_quantifier_start(p.peek())) return std::optional<Quantifier>();
  const Quantifier q = QUORVEL_TRY(read_quantifier(p));
  if (is_quantifier_start(p.peek())) {
    return base::GrammarParseError(
        "only one postfix quantifier may bind to a separated-sequence item; use extra "
        "parentheses, e.g. `sep ~ ( (expr+)? )`, when the outer quantifier should bind to the "
        "separator");
  }
  return std::optional<Quantifier>(q);
}

// `~` or `~+`, then `(`: whether the sequence may be empty.
[[gnu::noinline]] base::Result<bool> open_separated_sequence(QuorParser& p) {
  p.advance();  // ~
  bool allow_empty = true;
  if (p.peek().kind == K::kPlus) {
    p.advance();
    allow_empty = false;
  }
  QUORVEL_TRY_VOID(p.expect(QuorToken::punct(K::kLParen)));
  return allow_empty;
}

// The closing `)` (no quantifier may follow it) and the finished sequence.
[[gnu::noinline]] base::Result<GrammarExpr> close_separated_sequence(
    QuorParser& p, std::vector<std::pair<GrammarExpr, std::optional<Quantifier>>> items,
    GrammarExpr separator, bool allow_empty) {
  QUORVEL_TRY_VOID(p.expect(QuorToken::punct(K::kRParen)));
  if (is_quantifier_start(p.peek())) {
    return base::GrammarParseError(
        "quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule "
        "instead");
  }
  return GrammarExpr::separated_sequence(std::move(items), std::move(separator), allow_empty);
}

// One subtrahend is used directly; several become a Choice in order.
[[gnu::noinline]] GrammarExpr build_subtraction(GrammarExpr left,
                                                std::vector<GrammarExpr> subtrahends) {
  if (subtrahends.size() == 1)
    return GrammarExpr::subtract(std::move(left), std::move(subtrahends.front()));
  return GrammarExpr::subtract(std::move(left), GrammarExpr::choice(std::move(subtrahends)));
}

}  // namespace

// The subtrahends after the left side of a term, from the first `-`. Only
// the recursive calls and their results live in this frame.
[[gnu::noinline]] base::Result<GrammarExpr> QuorParser::parse_subtraction(GrammarExpr left,
                                                                        bool terminal) {
  std::vector<GrammarExpr> subtrahends;
  while (peek().kind == K::kMinus) {
    advance();
    base::Result<GrammarExpr> sub;
    if (peek().kind == K::kLParen) {
      advance();
      sub = parse_quor_alternatives(terminal);
      if (!sub) return sub;
      if (peek().kind != K::kRParen) return expect_error(K::kRParen, advance());
      advance();
      *sub = GrammarExpr::group(std::move(*sub));
    } else {
      sub = parse_quor_postfix(terminal);
      if (!sub) return sub;
      while (peek().kind == K::kAmp) {
        advance();
        auto right = parse_quor_postfix(terminal);
        if (!right) return right;
        *sub = GrammarExpr::intersect(std::move(*sub), std::move(*right));
      }
      if (begins_item(peek()))
        return message_error("invalid syntax: RHS sequence subtraction must be parenthesized");
    }
    subtrahends.push_back(std::move(*sub));
  }
  return build_subtraction(std::move(left), std::move(subtrahends));
}

base::Result<GrammarExpr> QuorParser::parse_quor_sequence(bool terminal) {
  std::vector<GrammarExpr> items;
  while (begins_item(peek())) {
    auto item = parse_quor_postfix(terminal);
    if (!item) return item;
    items.push_back(std::move(*item));
  }
  if (items.empty()) return message_error("expected at least one expression item");
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::sequence(std::move(items));
}


base::Result<GrammarExpr> QuorParser::parse_quor_postfix(bool terminal) {
  auto primary = parse_quor_primary(terminal);
  if (!primary) return primary;
  const K kind = peek().kind;
  if (kind == K::kTilde) return parse_separated_sequence(std::move(*primary), terminal);
  if (kind == K::kQuest || kind == K::kStar || kind == K::kPlus || kind == K::kLBrace) {
    auto quantifier = read_quantifier(*this);
    if (!quantifier) return std::unexpected(std::move(quantifier).error());
    *primary = GrammarExpr::repeat(std::move(*primary), *quantifier);
  }
  return primary;
}

// `~` or `~+` after the separator, then the parenthesised items. Only the
// recursive calls and their results live in this frame; the punctuation and
// quantifiers are read by the helpers above.
[[gnu::noinline]] base::Result<GrammarExpr> QuorParser::parse_separated_sequence(
    GrammarExpr separator, bool terminal) {
  const auto allow_empty = open_separated_sequence(*this);
  if (!allow_empty) return std::unexpected(allow_empty.error());
  std::vector<std::pair<GrammarExpr, std::optional<Quantifier>>> items;
  do {
    base::Result<GrammarExpr> item;
    if (peek().kind == K::kLParen) {
      advance();
      item = parse_quor_alternatives(terminal);
      if (!item) return item;
      if (peek().kind != K::kRParen) return expect_error(K::kRParen, advance());
      advance();
      *item = GrammarExpr::group(std::move(*item));
    } else {
      item = parse_quor_primary(terminal);
      if (!item) return item;
    }
    auto quantifier = read_item_quantifier(*this);
    if (!quantifier) return std::unexpected(std::move(quantifier).error());
    items.emplace_back(std::move(*item), *quantifier);
  } while (begins_item(peek()));
  return close_separated_sequence(*this, std::move(items), std::move(separator), *allow_empty);
}

base::Result<GrammarExpr> QuorParser::parse_quor_primary(bool terminal) {
  if (peek().kind != K::kLParen) return parse_atom(terminal);
  advance();
  auto inner = parse_quor_alternatives(terminal);
  if (!inner) return inner;
  if (peek().kind != K::kRParen) return expect_error(K::kRParen, advance());
  advance();
  return inner;
}

// A primary other than a parenthesised group.
[[gnu::noinline]] base::Result<GrammarExpr> QuorParser::parse_atom(bool terminal) {
  const QuorToken& t = peek();
  switch (t.kind) {
    case K::kIdent: {
      QuorToken name = advance();
      if (name.text == "eps") return GrammarExpr::empty();
      return GrammarExpr::ref(std::move(name.text));
    }
    case K::kStringLit:
      return GrammarExpr::literal(advance().text);
    case K::kRegexLit: {
      if (!terminal)
        return message_error("raw regex literals are only allowed in terminal (`t`) rules");
      if (versioned) {
        if (auto why = lexer::parse_lexer_regex(t.text))
          return base::GrammarParseError("invalid QUOR v1 regex: " + *why);
      }
      return GrammarExpr::regex(advance().text);
    }
    case K::kCharClass: {
      QuorToken cls = advance();
      const bool negated = !cls.text.empty() && cls.text.front() == '^';
      if (negated) cls.text.erase(0, 1);
      return GrammarExpr::char_class(std::move(cls.text), negated, cls.utf8);
    }
    case K::kAt: {
      if (versioned) {
        return message_error(
            "QUOR v1 does not expose numeric @token(id) syntax; declare 'extern token NAME;' and "
            "bind it by name");
      }
      advance();
      const QuorToken word = advance();
      if (!is_ident(word, "token"))
        return base::GrammarParseError("expected 'token' after '@' in expression, got " +
                                       word.display());
      QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kLParen)));
      const std::uint64_t id = QUORVEL_TRY(expect_int());
      if (id > UINT32_MAX) return message_error("special LLM token id does not fit in u32");
      QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kRParen)));
      return GrammarExpr::token(static_cast<std::uint32_t>(id));
    }
    case K::kDot:
      advance();
      return GrammarExpr::any_byte();
    default:
      return base::GrammarParseError("unexpected token " + t.display() + " in NT expression");
  }
}

// ---------------------------------------------------------------------------
// Lexer groups.

base::Result<void> QuorParser::parse_quor_lexer_group(QuorBlock& block) {
  const QuorToken word = advance();
  if (!is_ident(word, "group"))
    return base::GrammarParseError("expected 'group' after 'lexer', got " + word.display());
  const std::string group = QUORVEL_TRY(expect_ident());
  QUORVEL_TRY_VOID(parse_quor_decl_operator());
  for (;;) {
    const QuorToken member = advance();
    switch (member.kind) {
      case K::kIdent:
        if (!block.terminal_groups.emplace(member.text, group).second) {
          return base::GrammarParseError("terminal '" + member.text +
                                         "' is assigned to more than one lexer group");
        }
        break;
      case K::kStringLit:
        if (!block.literal_groups.emplace(member.text, group).second) {
          return base::GrammarParseError("literal " + utf8_lossy(member.text) +
                                         " is assigned to more than one lexer group");
        }
        break;
      case K::kStar:
        if (block.catch_all_group) {
          return base::GrammarParseError(
              "the catch-all '*' is assigned to more than one lexer group");
        }
        block.catch_all_group = group;
        break;
      case K::kAt: {
        const QuorToken next = advance();
        if (!is_ident(next, "literals"))
          return base::GrammarParseError("expected 'literals' after '@', got " + next.display());
        if (block.literals_group)
          return base::GrammarParseError("'@literals' is assigned to more than one lexer group");
        block.literals_group = group;
        break;
      }
      default:
        return base::GrammarParseError("expected terminal name, literal, or '*', got " +
                                       member.display());
    }
    if (peek().kind != K::kComma) break;
    advance();
  }
  return expect(QuorToken::punct(K::kSemi));
}

// ---------------------------------------------------------------------------
// FA bodies.

base::Result<std::uint32_t> QuorParser::parse_quor_fa_state(FaStates& states) {
  const QuorToken t = advance();
  std::pair<bool, std::string> key;
  if (t.kind == K::kIdent) {
    key = {false, t.text};
  } else if (t.kind == K::kInt) {
    key = {true, std::to_string(t.value)};
  } else {
    return base::GrammarParseError("expected FA state name or integer, got " + t.display());
  }
  if (auto it = states.ids.find(key); it != states.ids.end()) return it->second;
  const std::uint32_t id = states.automaton.add_state();
  states.names.push_back(key.second);
  states.ids.emplace(std::move(key), id);
  return id;
}

base::Result<ExprNFA> QuorParser::parse_quor_fa_body(bool terminal) {
  return parse_fa_body(terminal, /*legacy=*/false);
}

base::Result<ExprNFA> QuorParser::parse_quor_legacy_fa_body(bool terminal) {
  return parse_fa_body(terminal, /*legacy=*/true);
}

base::Result<ExprNFA> QuorParser::parse_fa_body(bool terminal, bool legacy) {
  QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kLBrace)));
  FaStates states{{}, {}, ExprNFA::create()};
  // States appear on first mention: start from an automaton without any.
  states.automaton.nfa = finite_automata::NFA{};
  const auto keyword_follower = [&](const QuorToken& next) {
    return legacy ? (next.kind == K::kDashes || next.kind == K::kArrow)
                  : next.kind == K::kThinArrow;
  };
  const QuorToken semi = QuorToken::punct(K::kSemi);

  for (;;) {
    const QuorToken& t = peek();
    if (t.kind == K::kRBrace) {
      advance();
      const finite_automata::NFA& nfa = states.automaton.nfa;
      if (nfa.start_states.empty())
        return base::GrammarParseError("FA definition has no start state");
      if (!legacy) {
        bool any_accepting = false;
        for (const auto& state : nfa.states) any_accepting = any_accepting || state.is_accepting;
        if (!any_accepting) return base::GrammarParseError("FA definition has no accept state");
      }
      return std::move(states.automaton).finish().with_state_names(std::move(states.names));
    }
    if (is_ident(t, "start") && !keyword_follower(peek(1))) {
      advance();
      for (;;) {
        const std::uint32_t s = QUORVEL_TRY(parse_quor_fa_state(states));
        auto& starts = states.automaton.nfa.start_states;
        if (std::find(starts.begin(), starts.end(), s) == starts.end()) starts.push_back(s);
        if (peek().kind != K::kComma) break;
        advance();
      }
      QUORVEL_TRY_VOID(expect(semi));
      continue;
    }
    if (is_ident(t, "accept") && !keyword_follower(peek(1))) {
      advance();
      if (peek().kind == K::kSemi) {
        if (!legacy)
          return base::GrammarParseError("QUOR v1 FA must declare at least one accept state");
      } else {
        for (;;) {
          const std::uint32_t s = QUORVEL_TRY(parse_quor_fa_state(states));
          states.automaton.nfa.states[s].is_accepting = true;
          if (peek().kind != K::kComma) break;
          advance();
        }
      }
      QUORVEL_TRY_VOID(expect(semi));
      continue;
    }
    if (t.kind == K::kIdent || t.kind == K::kInt) {
      const std::uint32_t from = QUORVEL_TRY(parse_quor_fa_state(states));
      if (!legacy) {
        QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kThinArrow)));
        const std::uint32_t to = QUORVEL_TRY(parse_quor_fa_state(states));
        QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kColon)));
        if (!begins_item(peek()))
          return base::GrammarParseError("QUOR v1 FA edge expression cannot be empty; use 'eps'");
        GrammarExpr label = QUORVEL_TRY(parse_quor_alternatives(terminal));
        if (label.kind() == GrammarExprKind::kEmpty) {
          states.automaton.add_epsilon(from, to);
        } else {
          states.automaton.add_transition(from, std::move(label), to);
        }
        QUORVEL_TRY_VOID(expect(semi));
        continue;
      }
      if (peek().kind == K::kArrow) {
        advance();
        const std::uint32_t to = QUORVEL_TRY(parse_quor_fa_state(states));
        states.automaton.add_epsilon(from, to);
        QUORVEL_TRY_VOID(expect(semi));
        continue;
      }
      if (peek().kind != K::kDashes) {
        return base::GrammarParseError("expected '--' or '-->' after FA transition source, got " +
                                       peek().display());
      }
      advance();
      if (peek().kind == K::kArrow) {
        return base::GrammarParseError(
            "FA transition expression cannot be empty; use epsilon transition syntax");
      }
      if (!begins_item(peek())) {
        return base::GrammarParseError("expected FA transition expression item before '-->', got " +
                                       peek().display());
      }
      GrammarExpr label = QUORVEL_TRY(parse_quor_alternatives(terminal));
      if (label.kind() == GrammarExprKind::kEmpty) {
        return base::GrammarParseError(
            "an epsilon FA transition is written `source --> target`, not `source -- eps --> "
            "target`");
      }
      QUORVEL_TRY_VOID(expect(QuorToken::punct(K::kArrow)));
      const std::uint32_t to = QUORVEL_TRY(parse_quor_fa_state(states));
      states.automaton.add_transition(from, std::move(label), to);
      QUORVEL_TRY_VOID(expect(semi));
      continue;
    }
    if (!legacy && t.kind == K::kEof) return base::GrammarParseError("unterminated QUOR v1 FA body");
    return base::GrammarParseError("unexpected token " + t.display() +
                                   (legacy ? " in FA definition" : " in QUOR v1 FA body"));
  }
}

}  // namespace quorvel::grammar
