// Expression lowering to symbols: the per-expression half of AstLowering.
//
// lower_symbol is a dispatch on the variant; the interesting parts are the
// terminal tables. Literal and pattern terminals share one key space,
// "<pattern>:<utf8>", so that a literal and a one-byte class that spell the
// same pattern text in byte mode land on one terminal; a literal whose bytes
// escape back to its own display name stays a Literal terminal (the common
// case), anything else becomes a Pattern. Expression terminals are keyed by
// the structural hash of the lexer expression with an equality check on
// collision, so equal bodies of different terminal rules share one id.
//
// Exact alternative subtraction (A - B with A a parser rule) compares
// alternatives in a canonical form in which every parser-rule reference is
// expanded. Expansion can multiply sizes (A = B B, B = C C, ...), so it runs
// under a node budget and reports a Compilation error instead of exhausting
// memory.
#include "quorvel/grammar/ast_lowering.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/hex_digits.hpp"
#include "quorvel/grammar/grammar_expr_walk.hpp"
#include "quorvel/grammar/nesting_limit.hpp"

namespace quorvel::grammar {
namespace {

// The largest canonical form (in expression nodes) one subtraction may build
// while expanding references. Real grammars expand to a few thousand nodes;
// 4 Mi nodes is about 200 MB of expression tree, a size only a grammar built
// to double at every reference reaches.
constexpr std::uint64_t kMaxExpansionNodes = std::uint64_t{1} << 22;


// Copies of the alternatives of a rule body: Groups skipped, a Choice gives
// its alternatives (each without leading Groups), anything else itself.
std::vector<GrammarExpr> rule_alternatives(const GrammarExpr& expr) {
  const GrammarExpr& e = expr.without_groups();
  std::vector<GrammarExpr> out;
  if (const auto* choice = e.as<GrammarExpr::Choice>()) {
    out.reserve(choice->alternatives.size());
    for (const GrammarExpr& alt : choice->alternatives) out.push_back(alt.without_groups());
  } else {
    out.push_back(e);
  }
  return out;
}

class ReferenceExpander {
 public:
  ReferenceExpander(const AstLowering::RuleExprTable& rule_exprs,
                    const AstLowering::FlagTable& terminal_rule_flags)
      : rule_exprs_(rule_exprs), terminal_rule_flags_(terminal_rule_flags) {}

  base::Result<GrammarExpr> expand(const GrammarExpr& expr, std::uint32_t depth) {
    QUORVEL_TRY_VOID(check_nesting(depth));
    QUORVEL_TRY_VOID(charge(1));
    using K = GrammarExprKind;
    switch (expr.kind()) {
      case K::kGroup:
        return expand(*expr.as<GrammarExpr::Group>()->child, depth + 1);
      case K::kRef:
        return expand_ref(expr, depth);
      case K::kSequence:
      case K::kChoice:
      case K::kSubtract:
      case K::kIntersect:
      case K::kRepeat:
      case K::kSeparatedSequence: {
        const std::size_t n = expr_child_count(expr);
        std::vector<GrammarExpr> children;
        children.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          children.push_back(QUORVEL_TRY(expand(expr_child(expr, i), depth + 1)));
        }
        return rebuild_expr(expr, std::move(children));
      }
      case K::kExprNFA: {
        const ExprNFA& a = *expr.as<GrammarExpr::ExprNFA>()->automaton;
        ExprNFA rebuilt;
        rebuilt.nfa = a.nfa;
        rebuilt.state_names = a.state_names;
        rebuilt.symbols.reserve(a.symbols.size());
        for (const GrammarExpr& symbol : a.symbols) {
          rebuilt.symbols.push_back(QUORVEL_TRY(expand(symbol, depth + 1)));
        }
        return GrammarExpr::expr_nfa(std::move(rebuilt));
      }
      case K::kEmpty:
      case K::kLiteral:
      case K::kToken:
      case K::kCharClass:
      case K::kRegex:
      case K::kDfa:
      case K::kAnyByte:
        return expr;
    }
    return expr;
  }

 private:
  base::Result<GrammarExpr> expand_ref(const GrammarExpr& expr, std::uint32_t depth) {
    const std::string& name = expr.as<GrammarExpr::Ref>()->name;
    const auto flag = terminal_rule_flags_.find(name);
    if (flag != terminal_rule_flags_.end() && flag->second) return expr;
    const auto rule = rule_exprs_.find(name);
    if (rule == rule_exprs_.end()) return expr;
    if (expanding_.contains(name)) return expr;
    if (const auto hit = memo_.find(name); hit != memo_.end()) {
      QUORVEL_TRY_VOID(charge(hit->second.node_count()));
      return hit->second;
    }
    expanding_.insert(name);
    GrammarExpr expanded = QUORVEL_TRY(expand(*rule->second, depth + 1));
    expanding_.erase(name);
    memo_.insert_or_assign(name, expanded);
    return expanded;
  }

  base::Result<void> charge(std::uint64_t nodes) {
    nodes_ += nodes;
    if (nodes_ > kMaxExpansionNodes) {
      return base::CompilationError(
          "exact alternative subtraction expands to more than 4194304 expression nodes");
    }
    return {};
  }

  const AstLowering::RuleExprTable& rule_exprs_;
  const AstLowering::FlagTable& terminal_rule_flags_;
  AstLowering::NameSet expanding_;
  NameMap<GrammarExpr> memo_;
  std::uint64_t nodes_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Free helpers.

std::string escape_literal_byte(std::uint8_t b) {
  switch (b) {
    case '$': case '(': case ')': case '*': case '+': case '.': case '?':
    case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
      return std::string{'\\', static_cast<char>(b)};
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '"':
      return "\\\"";
    default:
      break;
  }
  if (b < 32 || b > 126) {
    std::string out = "\\x";
    base::append_hex_byte(out, b);
    return out;
  }
  return std::string(1, static_cast<char>(b));
}

std::string escape_literal(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) out += escape_literal_byte(static_cast<std::uint8_t>(c));
  return out;
}

base::Result<GrammarExpr> expand_references(const GrammarExpr& expr,
                                            const AstLowering::RuleExprTable& rule_exprs,
                                            const AstLowering::FlagTable& terminal_rule_flags) {
  return ReferenceExpander(rule_exprs, terminal_rule_flags).expand(expr, 0);
}

// ---------------------------------------------------------------------------
// AstLowering: ids and interning.

base::Result<AstLowering::NestingScope> AstLowering::enter_nesting() {
  NestingScope scope(nesting_depth);
  QUORVEL_TRY_VOID(check_nesting(nesting_depth));
  return base::Result<NestingScope>(std::move(scope));
}

std::uint32_t AstLowering::nonterminal_for_rule(std::string_view name) {
  if (const auto it = nonterminal_ids.find(name); it != nonterminal_ids.end()) return it->second;
  const std::uint32_t id = next_nonterminal++;
  nonterminal_ids.emplace(std::string(name), id);
  return id;
}

std::uint32_t AstLowering::fresh_nonterminal() {
  ++generated_count;
  return next_nonterminal++;
}

std::uint32_t AstLowering::intern_pattern_terminal(std::string_view name, std::string_view pattern,
                                                   bool utf8) {
  std::string key(pattern);
  key += utf8 ? ":true" : ":false";
  if (const auto it = pattern_terminals.find(key); it != pattern_terminals.end()) {
    terminal_ids_by_name.insert_or_assign(std::string(name), it->second);
    return it->second;
  }
  const auto id = static_cast<std::uint32_t>(terminals.size());
  pattern_terminals.emplace(std::move(key), id);
  terminal_names.emplace(id, std::string(name));
  terminal_ids_by_name.insert_or_assign(std::string(name), id);
  if (!utf8 && escape_literal(name) == pattern) {
    terminals.push_back(Terminal::literal(id, std::string(name)));
  } else {
    terminals.push_back(Terminal::pattern(id, std::string(pattern), utf8));
  }
  return id;
}

std::uint32_t AstLowering::intern_literal_terminal(std::string_view bytes) {
  if (const auto it = literal_terminals.find(bytes); it != literal_terminals.end()) {
    const auto& [id, name] = it->second;
    terminal_ids_by_name.insert_or_assign(name, id);
    return id;
  }
  std::string name = utf8_lossy(bytes);
  const std::uint32_t id = intern_pattern_terminal(name, escape_literal(bytes), false);
  literal_terminals.emplace(std::string(bytes), std::make_pair(id, std::move(name)));
  return id;
}

std::uint32_t AstLowering::intern_token_terminal(std::string_view name, std::uint32_t token_id) {
  if (const auto it = token_terminals.find(token_id); it != token_terminals.end()) {
    terminal_ids_by_name.insert_or_assign(std::string(name), it->second);
    return it->second;
  }
  const auto id = static_cast<std::uint32_t>(terminals.size());
  token_terminals.emplace(token_id, id);
  terminal_names.emplace(id, std::string(name));
  terminal_ids_by_name.insert_or_assign(std::string(name), id);
  terminals.push_back(Terminal::special_token(id, token_id));
  return id;
}

std::uint32_t AstLowering::intern_expr_terminal(std::string_view name, lexer::Expr expr) {
  const std::uint64_t hash = expr.hash(std::uint64_t{0});
  std::vector<std::uint32_t>& bucket = expr_terminals[hash];
  for (const std::uint32_t id : bucket) {
    if (id >= terminals.size()) continue;
    const auto* existing = terminals[id].as<Terminal::Expr>();
    if (existing == nullptr || !(existing->expr == expr)) continue;
    terminal_ids_by_name.insert_or_assign(std::string(name), id);
    return id;
  }
  const auto id = static_cast<std::uint32_t>(terminals.size());
  terminal_names.emplace(id, std::string(name));
  terminal_ids_by_name.insert_or_assign(std::string(name), id);
  terminals.push_back(Terminal::expr(id, std::move(expr)));
  bucket.push_back(id);
  return id;
}

base::Result<lexer::Expr> AstLowering::terminal_expr_for(
    const GrammarExpr& expr, std::optional<std::string_view> rule_name) {
  NamesUnderConversion path;
  if (rule_name.has_value()) path.insert(std::string(*rule_name));
  return convert_terminal_expr(expr, terminal_rule_bodies, resolved_terminal_exprs, path);
}

// ---------------------------------------------------------------------------
// AstLowering: symbols.

base::Result<Symbol> AstLowering::lower_symbol(const GrammarExpr& expr) {
  const GrammarExpr& e = expr.without_groups();
  using K = GrammarExprKind;
  switch (e.kind()) {
    case K::kRef: {
      const std::string& name = e.as<GrammarExpr::Ref>()->name;
      if (!rule_exprs.contains(name)) {
        return base::GrammarParseError("unknown rule referenced from nonterminal context: " +
                                       name);
      }
      if (internal_terminal_names.contains(name)) {
        return base::GrammarParseError("internal-only terminal " + name +
                                       " referenced from nonterminal context");
      }
      return Symbol::nonterminal(nonterminal_for_rule(name));
    }
    case K::kEmpty: {
      const std::uint32_t n = fresh_nonterminal();
      rules.push_back(Rule{n, {}});
      return Symbol::nonterminal(n);
    }
    case K::kSubtract: {
      std::optional<GrammarExpr> rewritten = QUORVEL_TRY(exact_alternative_subtraction(e));
      if (rewritten.has_value()) return lower_fresh_nonterminal(*rewritten);
      [[fallthrough]];
    }
    case K::kIntersect:
    case K::kDfa: {
      lexer::Expr converted = QUORVEL_TRY(terminal_expr_for(e, std::nullopt));
      const std::string name = "__terminal_expr_" + std::to_string(generated_count);
      return Symbol::terminal(intern_expr_terminal(name, std::move(converted)));
    }
    case K::kLiteral:
      return Symbol::terminal(intern_literal_terminal(e.as<GrammarExpr::Literal>()->bytes));
    case K::kToken: {
      const std::uint32_t token_id = e.as<GrammarExpr::Token>()->token_id;
      return Symbol::terminal(
          intern_token_terminal("@token(" + std::to_string(token_id) + ")", token_id));
    }
    case K::kCharClass: {
      const auto* c = e.as<GrammarExpr::CharClass>();
      const std::string text = char_class_pattern(*c);
      return Symbol::terminal(intern_pattern_terminal(text, text, c->utf8));
    }
    case K::kRegex: {
      const std::string& text = e.as<GrammarExpr::Regex>()->pattern;
      return Symbol::terminal(intern_pattern_terminal(text, text, true));
    }
    case K::kAnyByte:
      return Symbol::terminal(intern_pattern_terminal(".", ".", false));
    case K::kExprNFA:
      return base::GrammarParseError(
          "GrammarExpr::ExprNFA must be the complete expression of a named rule");
    case K::kGroup:  // unreachable: without_groups() removed every Group
    case K::kSequence:
    case K::kChoice:
    case K::kRepeat:
    case K::kSeparatedSequence:
      return lower_fresh_nonterminal(e);
  }
  return lower_fresh_nonterminal(e);
}

base::Result<std::vector<Symbol>> AstLowering::lower_symbol_string(const GrammarExpr& expr) {
  std::vector<Symbol> out;
  // An explicit stack of sequence items still to visit, so nested sequences
  // of any depth flatten without recursion.
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr& e = stack.back()->without_groups();
    stack.pop_back();
    if (const auto* seq = e.as<GrammarExpr::Sequence>()) {
      for (auto it = seq->items.rbegin(); it != seq->items.rend(); ++it) stack.push_back(&*it);
      continue;
    }
    out.push_back(QUORVEL_TRY(lower_symbol(e)));
  }
  return out;
}

base::Result<std::optional<GrammarExpr>> AstLowering::exact_alternative_subtraction(
    const GrammarExpr& expr) {
  const auto* subtract = expr.as<GrammarExpr::Subtract>();
  if (subtract == nullptr) return std::nullopt;
  const auto* left_ref = subtract->left->without_groups().as<GrammarExpr::Ref>();
  if (left_ref == nullptr) return std::nullopt;
  const std::string& a = left_ref->name;
  const auto a_flag = terminal_rule_flags.find(a);
  if (a_flag == terminal_rule_flags.end() || a_flag->second) return std::nullopt;
  const auto a_rule = rule_exprs.find(a);
  if (a_rule == rule_exprs.end()) {
    return base::GrammarParseError(
        "unknown nonterminal referenced in exact alternative subtraction: " + a);
  }

  std::vector<GrammarExpr> minuend = rule_alternatives(*a_rule->second);
  std::vector<GrammarExpr> minuend_canonical;
  minuend_canonical.reserve(minuend.size());
  for (const GrammarExpr& alt : minuend) {
    minuend_canonical.push_back(QUORVEL_TRY(expand_references(alt, rule_exprs, terminal_rule_flags)));
  }

  // The subtrahend's alternatives: a reference names a parser rule whose
  // alternatives are taken; a Choice contributes each alternative's own list.
  std::vector<GrammarExpr> subtrahend;
  std::vector<const GrammarExpr*> stack{subtract->right.get()};
  while (!stack.empty()) {
    const GrammarExpr& r = *stack.back();
    stack.pop_back();
    if (const auto* ref = r.as<GrammarExpr::Ref>()) {
      const std::string& b = ref->name;
      const auto b_flag = terminal_rule_flags.find(b);
      if (b_flag == terminal_rule_flags.end() || b_flag->second) {
        return base::GrammarParseError(a + " - " + b + " requires " + b +
                                       " to name a nonterminal rule");
      }
      const auto b_rule = rule_exprs.find(b);
      if (b_rule == rule_exprs.end()) {
        return base::GrammarParseError(
            "unknown rule referenced in exact alternative subtraction: " + b);
      }
      for (GrammarExpr& alt : rule_alternatives(*b_rule->second)) subtrahend.push_back(std::move(alt));
    } else if (const auto* group = r.as<GrammarExpr::Group>()) {
      for (GrammarExpr& alt : rule_alternatives(*group->child)) subtrahend.push_back(std::move(alt));
    } else if (const auto* choice = r.as<GrammarExpr::Choice>()) {
      for (auto it = choice->alternatives.rbegin(); it != choice->alternatives.rend(); ++it) {
        stack.push_back(&*it);
      }
    } else {
      for (GrammarExpr& alt : rule_alternatives(r)) subtrahend.push_back(std::move(alt));
    }
  }

  for (const GrammarExpr& alt : subtrahend) {
    const GrammarExpr canonical =
        QUORVEL_TRY(expand_references(alt, rule_exprs, terminal_rule_flags));
    for (std::size_t i = 0; i < minuend_canonical.size(); ++i) {
      if (minuend_canonical[i] == canonical) {
        minuend.erase(minuend.begin() + static_cast<std::ptrdiff_t>(i));
        minuend_canonical.erase(minuend_canonical.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }

  if (minuend.size() == 1) return std::optional<GrammarExpr>(std::move(minuend.front()));
  return std::optional<GrammarExpr>(GrammarExpr::choice(std::move(minuend)));
}

}  // namespace quorvel::grammar
