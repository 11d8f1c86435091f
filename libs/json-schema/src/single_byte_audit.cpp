#include "quorvel/json_schema/single_byte_audit.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/terminal_compile.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::GrammarExprKind;
using grammar::Quantifier;
using grammar::QuantifierKind;
using lexer::Expr;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Deeper lexer expressions are answered conservatively (a zero lower bound,
// no upper bound, an undecided match) instead of recursing further.
constexpr std::uint32_t kMaxWalkDepth = grammar::kMaxGrammarNesting;

bool quantifier_qualifies(const Quantifier& q) {
  switch (q.kind()) {
    case QuantifierKind::kOptional:
      return false;
    case QuantifierKind::kZeroOrMore:
    case QuantifierKind::kOneOrMore:
      return true;
    case QuantifierKind::kRange: {
      const auto& r = *q.as<Quantifier::Range>();
      return !r.max.has_value() || *r.max >= 10;
    }
  }
  return false;
}

void find_repeats_at(const std::string& rule_name, const GrammarExpr& e,
                     const std::set<std::string>& emitting,
                     std::vector<TerminalRepeatFinding>& out, std::uint32_t depth) {
  if (depth > kMaxWalkDepth) return;
  switch (e.kind()) {
    case GrammarExprKind::kGroup:
      find_repeats_at(rule_name, *e.as<GrammarExpr::Group>()->child, emitting, out, depth + 1);
      return;
    case GrammarExprKind::kSequence:
      for (const auto& c : e.as<GrammarExpr::Sequence>()->items) {
        find_repeats_at(rule_name, c, emitting, out, depth + 1);
      }
      return;
    case GrammarExprKind::kChoice:
      for (const auto& c : e.as<GrammarExpr::Choice>()->alternatives) {
        find_repeats_at(rule_name, c, emitting, out, depth + 1);
      }
      return;
    case GrammarExprKind::kSubtract: {
      const auto* s = e.as<GrammarExpr::Subtract>();
      find_repeats_at(rule_name, *s->left, emitting, out, depth + 1);
      find_repeats_at(rule_name, *s->right, emitting, out, depth + 1);
      return;
    }
    case GrammarExprKind::kIntersect: {
      const auto* s = e.as<GrammarExpr::Intersect>();
      find_repeats_at(rule_name, *s->left, emitting, out, depth + 1);
      find_repeats_at(rule_name, *s->right, emitting, out, depth + 1);
      return;
    }
    case GrammarExprKind::kRepeat: {
      const auto* r = e.as<GrammarExpr::Repeat>();
      if (quantifier_qualifies(r->quantifier)) {
        if (auto name = repeated_terminal_symbol(*r->child, emitting)) {
          out.push_back(TerminalRepeatFinding{r->quantifier, rule_name, std::move(*name)});
        }
      }
      find_repeats_at(rule_name, *r->child, emitting, out, depth + 1);
      return;
    }
    case GrammarExprKind::kSeparatedSequence: {
      const auto* s = e.as<GrammarExpr::SeparatedSequence>();
      find_repeats_at(rule_name, *s->separator, emitting, out, depth + 1);
      for (const auto& item : s->items) {
        if (item.quantifier.has_value() && quantifier_qualifies(*item.quantifier)) {
          if (auto name = repeated_terminal_symbol(*item.expr, emitting)) {
            out.push_back(TerminalRepeatFinding{*item.quantifier, rule_name, std::move(*name)});
          }
        }
        find_repeats_at(rule_name, *item.expr, emitting, out, depth + 1);
      }
      return;
    }
    case GrammarExprKind::kExprNFA:
      for (const auto& sym : e.as<GrammarExpr::ExprNFA>()->automaton->symbols) {
        find_repeats_at(rule_name, sym, emitting, out, depth + 1);
      }
      return;
    default:
      return;
  }
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

std::uint64_t min_len_at(const Expr& e, std::uint32_t depth) {
  if (depth > kMaxWalkDepth) return 0;
  switch (e.kind()) {
    case lexer::ExprKind::kU8Seq:
      return e.as<Expr::U8Seq>()->bytes.size();
    case lexer::ExprKind::kU8Class:
      return 1;
    case lexer::ExprKind::kDfa:
      return e.as<Expr::Dfa>()->dfa->shortest_accept_len().value_or(0);
    case lexer::ExprKind::kIntersect: {
      const auto* i = e.as<Expr::Intersect>();
      return std::max(min_len_at(*i->expr, depth + 1), min_len_at(*i->intersect, depth + 1));
    }
    case lexer::ExprKind::kSeq: {
      std::uint64_t sum = 0;
      for (const Expr& c : e.as<Expr::Seq>()->items) sum = sat_add(sum, min_len_at(c, depth + 1));
      return sum;
    }
    case lexer::ExprKind::kChoice: {
      const auto& items = e.as<Expr::Choice>()->items;
      if (items.empty()) return 0;
      std::uint64_t best = kU64Max;
      for (const Expr& c : items) best = std::min(best, min_len_at(c, depth + 1));
      return best;
    }
    case lexer::ExprKind::kExclude:
      return min_len_at(*e.as<Expr::Exclude>()->expr, depth + 1);
    case lexer::ExprKind::kRepeat: {
      const auto* r = e.as<Expr::Repeat>();
      const std::uint64_t inner = min_len_at(*r->expr, depth + 1);
      if (inner != 0 && r->min > kU64Max / inner) return kU64Max;
      return inner * r->min;
    }
    case lexer::ExprKind::kShared:
      return min_len_at(*e.as<Expr::Shared>()->target, depth + 1);
    case lexer::ExprKind::kEpsilon:
      return 0;
  }
  return 0;
}

std::optional<std::uint64_t> max_len_at(const Expr& e, std::uint32_t depth) {
  if (depth > kMaxWalkDepth) return std::nullopt;
  switch (e.kind()) {
    case lexer::ExprKind::kU8Seq:
      return e.as<Expr::U8Seq>()->bytes.size();
    case lexer::ExprKind::kU8Class:
      return 1;
    case lexer::ExprKind::kDfa:
      return std::nullopt;
    case lexer::ExprKind::kIntersect: {
      const auto* i = e.as<Expr::Intersect>();
      std::optional<std::uint64_t> first = max_len_at(*i->expr, depth + 1);
      std::optional<std::uint64_t> second = max_len_at(*i->intersect, depth + 1);
      if (!first.has_value()) return second;
      if (second.has_value() && *second < *first) return second;
      return first;
    }
    case lexer::ExprKind::kSeq: {
      std::uint64_t sum = 0;
      for (const Expr& c : e.as<Expr::Seq>()->items) {
        std::optional<std::uint64_t> m = max_len_at(c, depth + 1);
        if (!m.has_value() || sum > kU64Max - *m) return std::nullopt;
        sum += *m;
      }
      return sum;
    }
    case lexer::ExprKind::kChoice: {
      std::uint64_t best = 0;
      for (const Expr& c : e.as<Expr::Choice>()->items) {
        std::optional<std::uint64_t> m = max_len_at(c, depth + 1);
        if (!m.has_value()) return std::nullopt;
        best = std::max(best, *m);
      }
      return best;
    }
    case lexer::ExprKind::kExclude:
      return max_len_at(*e.as<Expr::Exclude>()->expr, depth + 1);
    case lexer::ExprKind::kRepeat: {
      const auto* r = e.as<Expr::Repeat>();
      std::optional<std::uint64_t> inner = max_len_at(*r->expr, depth + 1);
      if (!inner.has_value()) return std::nullopt;
      if (!r->max.has_value()) {
        if (*inner == 0) return 0;
        return std::nullopt;
      }
      if (*inner != 0 && *r->max > kU64Max / *inner) return std::nullopt;
      return *inner * *r->max;
    }
    case lexer::ExprKind::kShared:
      return max_len_at(*e.as<Expr::Shared>()->target, depth + 1);
    case lexer::ExprKind::kEpsilon:
      return 0;
  }
  return std::nullopt;
}

using Ends = std::vector<std::uint64_t>;

void sort_unique(Ends& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::optional<Ends> match_ends_at(const Expr& e, std::string_view x, std::uint64_t p,
                                  std::uint32_t depth);

// The sorted distinct union of the ends of `e` from every offset of `from`.
std::optional<Ends> step_all(const Expr& e, std::string_view x, const Ends& from,
                             std::uint32_t depth) {
  Ends out;
  for (std::uint64_t q : from) {
    std::optional<Ends> ends = match_ends_at(e, x, q, depth);
    if (!ends.has_value()) return std::nullopt;
    out.insert(out.end(), ends->begin(), ends->end());
  }
  sort_unique(out);
  return out;
}

std::optional<Ends> match_ends_at(const Expr& e, std::string_view x, std::uint64_t p,
                                  std::uint32_t depth) {
  if (depth > kMaxWalkDepth) return std::nullopt;
  switch (e.kind()) {
    case lexer::ExprKind::kU8Seq: {
      const auto& bytes = e.as<Expr::U8Seq>()->bytes;
      if (p > x.size() || x.size() - p < bytes.size()) return Ends{};
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (static_cast<std::uint8_t>(x[p + i]) != bytes[i]) return Ends{};
      }
      return Ends{p + bytes.size()};
    }
    case lexer::ExprKind::kU8Class:
      if (p < x.size() && e.as<Expr::U8Class>()->set.contains(static_cast<std::uint8_t>(x[p]))) {
        return Ends{p + 1};
      }
      return Ends{};
    case lexer::ExprKind::kDfa:
      return std::nullopt;
    case lexer::ExprKind::kIntersect: {
      const auto* i = e.as<Expr::Intersect>();
      std::optional<Ends> a = match_ends_at(*i->expr, x, p, depth + 1);
      if (!a.has_value()) return std::nullopt;
      std::optional<Ends> b = match_ends_at(*i->intersect, x, p, depth + 1);
      if (!b.has_value()) return std::nullopt;
      Ends out;
      std::set_intersection(a->begin(), a->end(), b->begin(), b->end(), std::back_inserter(out));
      return out;
    }
    case lexer::ExprKind::kSeq: {
      Ends cur{p};
      for (const Expr& c : e.as<Expr::Seq>()->items) {
        std::optional<Ends> next = step_all(c, x, cur, depth + 1);
        if (!next.has_value()) return std::nullopt;
        cur = std::move(*next);
        if (cur.empty()) break;
      }
      return cur;
    }
    case lexer::ExprKind::kChoice: {
      Ends out;
      for (const Expr& c : e.as<Expr::Choice>()->items) {
        std::optional<Ends> ends = match_ends_at(c, x, p, depth + 1);
        if (!ends.has_value()) return std::nullopt;
        out.insert(out.end(), ends->begin(), ends->end());
      }
      sort_unique(out);
      return out;
    }
    case lexer::ExprKind::kExclude: {
      const auto* ex = e.as<Expr::Exclude>();
      std::optional<Ends> a = match_ends_at(*ex->expr, x, p, depth + 1);
      if (!a.has_value()) return std::nullopt;
      std::optional<Ends> b = match_ends_at(*ex->exclude, x, p, depth + 1);
      if (!b.has_value()) return std::nullopt;
      Ends out;
      std::set_difference(a->begin(), a->end(), b->begin(), b->end(), std::back_inserter(out));
      return out;
    }
    case lexer::ExprKind::kRepeat: {
      const auto* r = e.as<Expr::Repeat>();
      const std::uint64_t inner_min = min_len_at(*r->expr, depth + 1);
      if (inner_min == 0 && !r->max.has_value()) return std::nullopt;
      std::uint64_t limit;
      if (r->max.has_value()) {
        limit = *r->max;
      } else {
        const std::uint64_t remaining = p >= x.size() ? 0 : x.size() - p;
        limit = remaining / inner_min;
      }
      Ends out;
      Ends frontier{p};
      if (r->min == 0) out.push_back(p);
      for (std::uint64_t i = 1; i <= limit; ++i) {
        std::optional<Ends> next = step_all(*r->expr, x, frontier, depth + 1);
        if (!next.has_value()) return std::nullopt;
        if (next->empty()) break;
        // A frontier equal to the previous one repeats forever: every later
        // iteration count, the minimum included, ends at the same offsets.
        const bool repeats = *next == frontier;
        frontier = std::move(*next);
        if (i >= r->min || repeats) out.insert(out.end(), frontier.begin(), frontier.end());
        if (repeats) break;
        if (i == kU64Max) break;
      }
      sort_unique(out);
      return out;
    }
    case lexer::ExprKind::kShared:
      return match_ends_at(*e.as<Expr::Shared>()->target, x, p, depth + 1);
    case lexer::ExprKind::kEpsilon:
      return Ends{p};
  }
  return std::nullopt;
}

bool is_alphanumeric(std::uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

bool is_problematic(std::uint8_t b) {
  if (b == ' ' || b == '\t' || b == '\r' || b == '\n') return true;
  return (b >= '!' && b <= '/') || (b >= ':' && b <= '@') || (b >= '[' && b <= '`') ||
         (b >= '{' && b <= '~');
}

// The exact path; nothing when the matcher cannot decide some string.
std::optional<std::vector<std::uint8_t>> exact_single_byte_only(const Expr& t, std::uint64_t m) {
  std::vector<std::uint8_t> out;
  for (unsigned b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    std::optional<Ends> one = match_ends_at(t, std::string_view(&c, 1), 0, 0);
    if (!one.has_value()) return std::nullopt;
    if (!std::binary_search(one->begin(), one->end(), std::uint64_t{1})) continue;
    bool longer = false;
    for (std::uint64_t k = 2; k <= m; ++k) {
      const std::string s(static_cast<std::size_t>(k), c);
      std::optional<Ends> ends = match_ends_at(t, s, 0, 0);
      if (!ends.has_value()) return std::nullopt;
      if (std::binary_search(ends->begin(), ends->end(), k)) {
        longer = true;
        break;
      }
    }
    if (!longer) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

std::vector<std::uint8_t> tokenizer_single_byte_only(const Expr& t) {
  std::vector<std::uint8_t> out;
  auto compiled = lexer::compile_terminal_dfa(std::span<const Expr>(&t, 1));
  if (!compiled.has_value()) return out;  // a size budget: no verdict, no warning
  const lexer::Tokenizer tok = lexer::Tokenizer::from_dfa(std::move(*compiled), 1);
  const std::uint32_t n = tok.num_states();
  std::vector<std::uint32_t> marks(n, 0);
  std::uint32_t tag = 0;
  auto check = [&](std::uint32_t s) {
    if (s >= n) base::fatal("tokenizer state index out of range in single-byte audit");
  };
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    std::optional<std::uint32_t> s = tok.next_state(0, byte);
    if (!s.has_value()) continue;
    check(*s);
    if (!tok.finalizers(*s).contains(0)) continue;
    if (tag == std::numeric_limits<std::uint32_t>::max()) {
      std::fill(marks.begin(), marks.end(), 0);
      tag = 0;
    }
    ++tag;
    std::uint32_t cur = *s;
    bool only = false;
    for (;;) {
      marks[cur] = tag;
      std::optional<std::uint32_t> next = tok.next_state(cur, byte);
      if (!next.has_value()) {
        only = true;
        break;
      }
      check(*next);
      if (tok.finalizers(*next).contains(0)) break;
      if (marks[*next] == tag) {
        only = true;
        break;
      }
      cur = *next;
    }
    if (only) out.push_back(byte);
  }
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string render_bytes(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b > 0x7E) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

}  // namespace

void find_terminal_repeats(const std::string& rule_name, const GrammarExpr& expr,
                           const std::set<std::string>& emitting_terminals,
                           std::vector<TerminalRepeatFinding>& findings) {
  find_repeats_at(rule_name, expr, emitting_terminals, findings, 0);
}

std::optional<std::string> repeated_terminal_symbol(const GrammarExpr& expr,
                                                    const std::set<std::string>& emitting_terminals) {
  const auto* ref = expr.without_groups().as<GrammarExpr::Ref>();
  if (ref == nullptr || !emitting_terminals.contains(ref->name)) return std::nullopt;
  return ref->name;
}

std::uint64_t expr_min_len(const Expr& e) { return min_len_at(e, 0); }

std::optional<std::uint64_t> expr_max_len(const Expr& e) { return max_len_at(e, 0); }

std::optional<std::vector<std::uint64_t>> expr_match_ends(const Expr& e, std::string_view input,
                                                          std::uint64_t offset) {
  return match_ends_at(e, input, offset, 0);
}

std::vector<std::uint8_t> single_byte_only_bytes(const Expr& t) {
  if (expr_min_len(t) != 1) return {};
  std::optional<std::uint64_t> m = expr_max_len(t);
  if (m.has_value() && *m <= 16) {
    if (auto exact = exact_single_byte_only(t, *m)) return std::move(*exact);
  }
  return tokenizer_single_byte_only(t);
}

std::vector<SingleByteFinding> audit_repeated_single_byte_terminals(
    const grammar::NamedGrammar& grammar, const std::map<std::string, Expr>& resolved) {
  std::set<std::string> emitting;
  for (const auto& rule : grammar.rules) {
    if (rule.terminal && !rule.internal) emitting.insert(rule.name);
  }
  std::vector<TerminalRepeatFinding> findings;
  for (const auto& rule : grammar.rules) {
    if (!rule.terminal) find_terminal_repeats(rule.name, rule.expr, emitting, findings);
  }
  std::set<std::string> repeated;
  for (const auto& f : findings) repeated.insert(f.terminal_name);
  std::map<std::string, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> warnings;
  for (const std::string& name : repeated) {
    auto it = resolved.find(name);
    if (it == resolved.end()) continue;
    std::vector<std::uint8_t> alnum;
    std::vector<std::uint8_t> problematic;
    for (std::uint8_t b : single_byte_only_bytes(it->second)) {
      if (is_alphanumeric(b)) alnum.push_back(b);
      if (is_problematic(b)) problematic.push_back(b);
    }
    if (alnum.size() > 9 || !problematic.empty()) {
      warnings.emplace(name, std::make_pair(std::move(alnum), std::move(problematic)));
    }
  }
  std::vector<SingleByteFinding> out;
  for (auto& f : findings) {
    auto it = warnings.find(f.terminal_name);
    if (it == warnings.end()) continue;
    out.push_back(SingleByteFinding{std::move(f), it->second.first, it->second.second});
  }
  return out;
}

std::string quantifier_text(const Quantifier& q) {
  switch (q.kind()) {
    case QuantifierKind::kZeroOrMore:
      return "*";
    case QuantifierKind::kOneOrMore:
      return "+";
    case QuantifierKind::kOptional:
      return "?";
    case QuantifierKind::kRange: {
      const auto& r = *q.as<Quantifier::Range>();
      std::string out = "{" + std::to_string(r.min) + ",";
      if (r.max.has_value()) out += std::to_string(*r.max);
      out += "}";
      return out;
    }
  }
  return "?";
}

std::string format_single_byte_warning(const SingleByteFinding& f) {
  std::string out = "[quorvel/warn][json_schema_repeated_single_byte_terminal] nonterminal=";
  append_quoted(out, f.repeat.rule_name);
  out += " terminal=";
  append_quoted(out, f.repeat.terminal_name);
  out += " repeat=";
  out += quantifier_text(f.repeat.quantifier);
  out += " alphanumeric_single_byte_count=";
  out += std::to_string(f.alphanumeric_bytes.size());
  out += " alphanumeric_bytes=";
  append_quoted(out, render_bytes(f.alphanumeric_bytes));
  out += " problematic_bytes=";
  append_quoted(out, render_bytes(f.problematic_bytes));
  out +=
      " warning=\"repeating a single-byte-like terminal at grammar level can create pathological "
      "token-internal terminal paths; prefer a wider terminal or grammar-level chunking\"\n";
  return out;
}

}  // namespace quorvel::json_schema
