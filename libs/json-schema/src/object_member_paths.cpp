// Member paths. The key of a member is cut into labels so that the
// determinized body automaton can share key prefixes between members: a
// literal key "\"name\": " becomes the opening quote byte and the rest, so
// that the first transition of every key is the same label; a split-literal
// key (a sequence of quote, name and key suffix symbols) is read element by
// element. A choice that offers the shared additional key colon is spread
// into parallel transitions (up to 32) so that each fixed-name exclusion stays
// a separate label.
#include "quorvel/json_schema/object_member_paths.hpp"

#include <string>

#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

constexpr std::string_view kJsonQuote = "JSON_QUOTE";
constexpr std::string_view kJsonKeySuffix = "JSON_KEY_SUFFIX";
constexpr std::string_view kSharedKeyColon = kAdditionalKeyColonShared;
constexpr std::string_view kSharedExcludedKeyColon = kAdditionalExcludedKeyColonRule;
constexpr std::size_t kMaxSplitKeyAlternatives = 32;

bool is_ref_named(const GrammarExpr& e, std::string_view name) {
  const auto* r = e.as<GrammarExpr::Ref>();
  return r != nullptr && r->name == name;
}

bool mentions_quote_and_suffix(const GrammarExpr& e) {
  return expr_mentions_symbol(e, kJsonQuote) && expr_mentions_symbol(e, kJsonKeySuffix);
}

GrammarExpr sequence_of(std::vector<GrammarExpr> items) {
  if (items.empty()) return GrammarExpr::empty();
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::sequence(std::move(items));
}

// One expansion step of expand_key_alternatives, recursive in the sequence
// and choice structure of a key label (key labels are shallow: a few
// symbols and literals).
std::vector<std::vector<GrammarExpr>> expand_one(const GrammarExpr& e) {
  if (!mentions_quote_and_suffix(e)) return {{e}};
  if (const auto* seq = e.as<GrammarExpr::Sequence>()) {
    std::vector<std::vector<GrammarExpr>> acc{{}};
    for (const GrammarExpr& item : seq->items) {
      std::vector<std::vector<GrammarExpr>> parts = expand_one(item);
      std::vector<std::vector<GrammarExpr>> next;
      next.reserve(acc.size() * parts.size());
      for (const auto& prefix : acc) {
        for (const auto& part : parts) {
          std::vector<GrammarExpr> combined = prefix;
          combined.insert(combined.end(), part.begin(), part.end());
          next.push_back(std::move(combined));
        }
      }
      acc = std::move(next);
    }
    return acc;
  }
  if (const auto* choice = e.as<GrammarExpr::Choice>()) {
    std::vector<std::vector<GrammarExpr>> out;
    for (const GrammarExpr& alt : choice->alternatives) {
      std::vector<std::vector<GrammarExpr>> parts = expand_one(alt);
      for (auto& part : parts) out.push_back(std::move(part));
    }
    return out;
  }
  return {{e}};
}

void add_plain_path(grammar::ExprNFA& nfa, grammar::ExprNFA::StateId from,
                    std::vector<GrammarExpr> labels, grammar::ExprNFA::StateId to,
                    bool split_alternatives) {
  if (labels.empty()) {
    nfa.add_epsilon(from, to);
    return;
  }
  grammar::ExprNFA::StateId current = from;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const grammar::ExprNFA::StateId next = i + 1 == labels.size() ? to : nfa.add_state();
    if (split_alternatives) {
      for (GrammarExpr& step : split_key_alternatives(std::move(labels[i]))) {
        nfa.add_transition(current, std::move(step), next);
      }
    } else {
      nfa.add_transition(current, std::move(labels[i]), next);
    }
    current = next;
  }
}

}  // namespace

std::pair<GrammarExpr, GrammarExpr> split_first_expr(GrammarExpr expr) {
  if (auto* seq = expr.as<GrammarExpr::Sequence>(); seq != nullptr && seq->items.size() >= 2) {
    GrammarExpr first = std::move(seq->items.front());
    if (seq->items.size() == 2) return {std::move(first), std::move(seq->items[1])};
    std::vector<GrammarExpr> rest;
    rest.reserve(seq->items.size() - 1);
    for (std::size_t i = 1; i < seq->items.size(); ++i) rest.push_back(std::move(seq->items[i]));
    return {std::move(first), GrammarExpr::sequence(std::move(rest))};
  }
  return {std::move(expr), GrammarExpr::empty()};
}

std::vector<std::pair<GrammarExpr, GrammarExpr>> split_first_alternatives(GrammarExpr expr) {
  std::vector<std::pair<GrammarExpr, GrammarExpr>> out;
  if (auto* choice = expr.as<GrammarExpr::Choice>()) {
    out.reserve(choice->alternatives.size());
    for (GrammarExpr& alt : choice->alternatives) out.push_back(split_first_expr(std::move(alt)));
    return out;
  }
  out.push_back(split_first_expr(std::move(expr)));
  return out;
}

std::optional<GrammarExpr> strip_leading_byte(GrammarExpr expr, std::uint8_t byte) {
  const auto strip_literal = [byte](GrammarExpr::Literal& lit) {
    return !lit.bytes.empty() && static_cast<std::uint8_t>(lit.bytes.front()) == byte;
  };
  if (auto* lit = expr.as<GrammarExpr::Literal>()) {
    if (!strip_literal(*lit)) return std::nullopt;
    if (lit->bytes.size() == 1) return GrammarExpr::empty();
    return GrammarExpr::literal(lit->bytes.substr(1));
  }
  if (auto* seq = expr.as<GrammarExpr::Sequence>()) {
    if (seq->items.empty()) return std::nullopt;
    auto* first = seq->items.front().as<GrammarExpr::Literal>();
    if (first == nullptr || !strip_literal(*first)) return std::nullopt;
    std::vector<GrammarExpr> items;
    items.reserve(seq->items.size());
    if (first->bytes.size() > 1) items.push_back(GrammarExpr::literal(first->bytes.substr(1)));
    for (std::size_t i = 1; i < seq->items.size(); ++i) items.push_back(std::move(seq->items[i]));
    return sequence_of(std::move(items));
  }
  return std::nullopt;
}

void flatten_sequence(GrammarExpr expr, std::vector<GrammarExpr>& out) {
  // Explicit stack of pending expressions, last element on top, so that
  // nesting depth does not reach the call stack.
  std::vector<GrammarExpr> stack;
  stack.push_back(std::move(expr));
  while (!stack.empty()) {
    GrammarExpr e = std::move(stack.back());
    stack.pop_back();
    if (auto* seq = e.as<GrammarExpr::Sequence>()) {
      for (auto it = seq->items.rbegin(); it != seq->items.rend(); ++it) {
        stack.push_back(std::move(*it));
      }
      continue;
    }
    out.push_back(std::move(e));
  }
}

bool expr_mentions_symbol(const GrammarExpr& expr, std::string_view name) {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case grammar::GrammarExprKind::kRef:
        if (e->as<GrammarExpr::Ref>()->name == name) return true;
        break;
      case grammar::GrammarExprKind::kGroup:
        stack.push_back(e->as<GrammarExpr::Group>()->child.get());
        break;
      case grammar::GrammarExprKind::kSequence:
        for (const GrammarExpr& item : e->as<GrammarExpr::Sequence>()->items) stack.push_back(&item);
        break;
      case grammar::GrammarExprKind::kChoice:
        for (const GrammarExpr& alt : e->as<GrammarExpr::Choice>()->alternatives) {
          stack.push_back(&alt);
        }
        break;
      case grammar::GrammarExprKind::kRepeat:
        stack.push_back(e->as<GrammarExpr::Repeat>()->child.get());
        break;
      default:
        break;
    }
  }
  return false;
}

std::vector<GrammarExpr> split_key_alternatives(GrammarExpr expr) {
  std::vector<GrammarExpr> out;
  if (auto* choice = expr.as<GrammarExpr::Choice>()) {
    if (choice->alternatives.empty()) return out;
    bool shared = false;
    for (const GrammarExpr& alt : choice->alternatives) {
      if (is_ref_named(alt, kSharedKeyColon) || is_ref_named(alt, kSharedExcludedKeyColon)) {
        shared = true;
      } else if (const auto* sub = alt.as<GrammarExpr::Subtract>();
                 sub != nullptr && is_ref_named(*sub->left, kSharedExcludedKeyColon)) {
        shared = true;
      }
      if (shared) break;
    }
    if (shared && choice->alternatives.size() <= kMaxSplitKeyAlternatives) {
      out.reserve(choice->alternatives.size());
      for (GrammarExpr& alt : choice->alternatives) out.push_back(std::move(alt));
      return out;
    }
  }
  out.push_back(std::move(expr));
  return out;
}

std::optional<std::vector<std::vector<GrammarExpr>>> expand_key_alternatives(
    const GrammarExpr& expr) {
  if (!mentions_quote_and_suffix(expr)) return std::nullopt;
  return expand_one(expr);
}

std::vector<GrammarExpr> key_path_segments(GrammarExpr key) {
  std::vector<GrammarExpr> out;
  if (mentions_quote_and_suffix(key)) {
    flatten_sequence(std::move(key), out);
    return out;
  }
  if (const auto* lit = key.as<GrammarExpr::Literal>(); lit != nullptr && lit->bytes.size() >= 2) {
    out.push_back(GrammarExpr::literal(lit->bytes.substr(0, 1)));
    out.push_back(GrammarExpr::literal(lit->bytes.substr(1)));
    return out;
  }
  return split_key_alternatives(std::move(key));
}

void add_member_path(grammar::ExprNFA& nfa, grammar::ExprNFA::StateId from,
                     std::vector<GrammarExpr> labels, grammar::ExprNFA::StateId to) {
  add_member_path(nfa, from, std::move(labels), to, json_schema_split_literal_terminals());
}

void add_member_path(grammar::ExprNFA& nfa, grammar::ExprNFA::StateId from,
                     std::vector<GrammarExpr> labels, grammar::ExprNFA::StateId to,
                     bool split_literal) {
  if (labels.empty()) {
    nfa.add_epsilon(from, to);
    return;
  }
  if (!split_literal) {
    add_plain_path(nfa, from, std::move(labels), to, /*split_alternatives=*/true);
    return;
  }
  std::vector<std::vector<GrammarExpr>> paths{{}};
  for (const GrammarExpr& label : labels) {
    std::vector<std::vector<GrammarExpr>> alternatives =
        expand_key_alternatives(label).value_or(std::vector<std::vector<GrammarExpr>>{{label}});
    std::vector<std::vector<GrammarExpr>> next;
    next.reserve(paths.size() * alternatives.size());
    for (const auto& path : paths) {
      for (const auto& alt : alternatives) {
        std::vector<GrammarExpr> extended = path;
        extended.insert(extended.end(), alt.begin(), alt.end());
        next.push_back(std::move(extended));
      }
    }
    paths = std::move(next);
  }
  for (auto& path : paths) {
    add_plain_path(nfa, from, std::move(path), to, /*split_alternatives=*/true);
  }
}

void add_sequence_path(grammar::ExprNFA& nfa, grammar::ExprNFA::StateId from,
                       std::vector<GrammarExpr> labels, grammar::ExprNFA::StateId to) {
  add_plain_path(nfa, from, std::move(labels), to, /*split_alternatives=*/false);
}

GrammarExpr json_non_string_value() {
  std::vector<GrammarExpr> alts;
  alts.reserve(5);
  alts.push_back(GrammarExpr::ref("JSON_NULL"));
  alts.push_back(GrammarExpr::ref("JSON_BOOL"));
  alts.push_back(GrammarExpr::ref("JSON_NUMBER"));
  alts.push_back(GrammarExpr::ref("json_object"));
  alts.push_back(GrammarExpr::ref("json_array"));
  return GrammarExpr::choice(std::move(alts));
}

std::optional<GrammarExpr> json_value_outside_string(const GrammarExpr& expr) {
  const auto* r = expr.as<GrammarExpr::Ref>();
  if (r == nullptr) return std::nullopt;
  if (r->name == "JSON_STRING") return json_non_string_value();
  if (r->name.starts_with("json_string_constrained")) {
    std::vector<GrammarExpr> alts;
    alts.reserve(2);
    alts.push_back(json_non_string_value());
    alts.push_back(GrammarExpr::subtract(GrammarExpr::ref("JSON_STRING"), expr));
    return GrammarExpr::choice(std::move(alts));
  }
  return std::nullopt;
}

}  // namespace quorvel::json_schema
