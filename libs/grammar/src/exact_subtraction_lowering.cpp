#include "quorvel/grammar/exact_subtraction_lowering.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/ast_lowering.hpp"
#include "quorvel/grammar/nesting_limit.hpp"

namespace quorvel::grammar {
namespace {

const GrammarExpr& strip_groups(const GrammarExpr& e) { return e.without_groups(); }

base::Result<void> rhs_alternatives(const GrammarExpr& rhs,
                                    const NameMap<const GrammarExpr*>& rule_exprs,
                                    std::vector<GrammarExpr>& out, std::uint32_t depth) {
  QUORVEL_TRY_VOID(check_nesting(depth));
  if (const auto* ref = rhs.as<GrammarExpr::Ref>()) {
    auto it = rule_exprs.find(ref->name);
    if (it == rule_exprs.end()) {
      return base::GrammarParseError("unknown rule referenced in exact alternative subtraction: " +
                                     ref->name);
    }
    for (GrammarExpr& alt : rule_alternatives(*it->second)) out.push_back(std::move(alt));
    return {};
  }
  if (const auto* group = rhs.as<GrammarExpr::Group>()) {
    for (GrammarExpr& alt : rule_alternatives(*group->child)) out.push_back(std::move(alt));
    return {};
  }
  if (const auto* choice = rhs.as<GrammarExpr::Choice>()) {
    for (const GrammarExpr& child : choice->alternatives) {
      QUORVEL_TRY_VOID(rhs_alternatives(child, rule_exprs, out, depth + 1));
    }
    return {};
  }
  out.push_back(rhs);
  return {};
}

// Names in use and a running counter per base text.
class FreshRuleNames {
 public:
  explicit FreshRuleNames(const NamedGrammar& grammar) {
    for (const NamedRule& r : grammar.rules) used_.insert(r.name);
  }
  std::string next(const std::string& base) {
    std::uint64_t& c = counters_[base];
    for (;;) {
      std::string candidate = c == 0 ? base : base + "_" + std::to_string(c);
      ++c;
      if (used_.insert(candidate).second) return candidate;
    }
  }

 private:
  NameSet used_;
  std::map<std::string, std::uint64_t> counters_;
};

struct SubtractionSegments {
  std::vector<std::string> group_rules;
  std::string sanitized;
  std::map<std::pair<std::size_t, std::size_t>, std::string> memo;
};

std::string segment_rule(SubtractionSegments& seg, std::size_t a, std::size_t b,
                         FreshRuleNames& names, std::vector<NamedRule>& queue) {
  if (b - a == 1) return seg.group_rules[a];
  auto it = seg.memo.find({a, b});
  if (it != seg.memo.end()) return it->second;
  const std::size_t mid = a + (b - a) / 2;
  std::string left = segment_rule(seg, a, mid, names, queue);
  std::string right = segment_rule(seg, mid, b, names, queue);
  std::string name = names.next("__exact_sub_" + seg.sanitized + "_tree");
  std::vector<GrammarExpr> alts;
  alts.push_back(GrammarExpr::ref(std::move(left)));
  alts.push_back(GrammarExpr::ref(std::move(right)));
  queue.push_back(NamedRule{name, GrammarExpr::choice(std::move(alts)), false, true});
  seg.memo.emplace(std::make_pair(a, b), name);
  return name;
}

// Appends the canonical segments of the tree over [lo, hi) covering [a, b).
void cover_segments(std::size_t a, std::size_t b, std::size_t lo, std::size_t hi,
                    SubtractionSegments& seg, FreshRuleNames& names,
                    std::vector<NamedRule>& queue, std::vector<std::string>& out) {
  if (hi <= a || b <= lo || lo >= hi) return;
  if (a <= lo && hi <= b) {
    out.push_back(segment_rule(seg, lo, hi, names, queue));
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  cover_segments(a, b, lo, mid, seg, names, queue, out);
  cover_segments(a, b, mid, hi, seg, names, queue, out);
}

struct Tables {
  NameMap<const GrammarExpr*> rule_exprs;
  NameMap<bool> terminal_flags;
};

// Collection: pre-order walk; a matched node is not entered.
base::Result<void> collect(const GrammarExpr& e, const Tables& t,
                           std::map<std::string, std::vector<std::vector<std::uint64_t>>>& out,
                           std::uint32_t depth) {
  QUORVEL_TRY_VOID(check_nesting(depth));
  auto key = QUORVEL_TRY(match_exact_subtraction(e, t.rule_exprs, t.terminal_flags));
  if (key.has_value()) {
    auto& lists = out[key->lhs];
    if (std::find(lists.begin(), lists.end(), key->removed) == lists.end()) {
      lists.push_back(std::move(key->removed));
    }
    return {};
  }
  switch (e.kind()) {
    case GrammarExprKind::kGroup:
      return collect(*e.as<GrammarExpr::Group>()->child, t, out, depth + 1);
    case GrammarExprKind::kSequence:
      for (const auto& c : e.as<GrammarExpr::Sequence>()->items) {
        QUORVEL_TRY_VOID(collect(c, t, out, depth + 1));
      }
      return {};
    case GrammarExprKind::kChoice:
      for (const auto& c : e.as<GrammarExpr::Choice>()->alternatives) {
        QUORVEL_TRY_VOID(collect(c, t, out, depth + 1));
      }
      return {};
    case GrammarExprKind::kSubtract: {
      const auto* s = e.as<GrammarExpr::Subtract>();
      QUORVEL_TRY_VOID(collect(*s->left, t, out, depth + 1));
      return collect(*s->right, t, out, depth + 1);
    }
    case GrammarExprKind::kIntersect: {
      const auto* s = e.as<GrammarExpr::Intersect>();
      QUORVEL_TRY_VOID(collect(*s->left, t, out, depth + 1));
      return collect(*s->right, t, out, depth + 1);
    }
    case GrammarExprKind::kRepeat:
      return collect(*e.as<GrammarExpr::Repeat>()->child, t, out, depth + 1);
    case GrammarExprKind::kSeparatedSequence: {
      const auto* s = e.as<GrammarExpr::SeparatedSequence>();
      for (const auto& item : s->items) QUORVEL_TRY_VOID(collect(*item.expr, t, out, depth + 1));
      return collect(*s->separator, t, out, depth + 1);
    }
    case GrammarExprKind::kExprNFA:
      for (const auto& sym : e.as<GrammarExpr::ExprNFA>()->automaton->symbols) {
        QUORVEL_TRY_VOID(collect(sym, t, out, depth + 1));
      }
      return {};
    default:
      return {};
  }
}

using ResultNames = std::map<std::pair<std::string, std::vector<std::uint64_t>>, std::string>;

base::Result<void> rewrite(GrammarExpr& e, const Tables& t, const ResultNames& results,
                           std::uint32_t depth) {
  QUORVEL_TRY_VOID(check_nesting(depth));
  auto key = QUORVEL_TRY(match_exact_subtraction(e, t.rule_exprs, t.terminal_flags));
  if (key.has_value()) {
    auto it = results.find({key->lhs, key->removed});
    if (it == results.end()) base::fatal("every collected exact subtraction has a result rule");
    e = GrammarExpr::ref(it->second);
    return {};
  }
  switch (e.kind()) {
    case GrammarExprKind::kGroup:
      return rewrite(*e.as<GrammarExpr::Group>()->child, t, results, depth + 1);
    case GrammarExprKind::kSequence:
      for (auto& c : e.as<GrammarExpr::Sequence>()->items) {
        QUORVEL_TRY_VOID(rewrite(c, t, results, depth + 1));
      }
      return {};
    case GrammarExprKind::kChoice:
      for (auto& c : e.as<GrammarExpr::Choice>()->alternatives) {
        QUORVEL_TRY_VOID(rewrite(c, t, results, depth + 1));
      }
      return {};
    case GrammarExprKind::kSubtract: {
      auto* s = e.as<GrammarExpr::Subtract>();
      QUORVEL_TRY_VOID(rewrite(*s->left, t, results, depth + 1));
      return rewrite(*s->right, t, results, depth + 1);
    }
    case GrammarExprKind::kIntersect: {
      auto* s = e.as<GrammarExpr::Intersect>();
      QUORVEL_TRY_VOID(rewrite(*s->left, t, results, depth + 1));
      return rewrite(*s->right, t, results, depth + 1);
    }
    case GrammarExprKind::kRepeat:
      return rewrite(*e.as<GrammarExpr::Repeat>()->child, t, results, depth + 1);
    case GrammarExprKind::kSeparatedSequence: {
      auto* s = e.as<GrammarExpr::SeparatedSequence>();
      for (auto& item : s->items) QUORVEL_TRY_VOID(rewrite(*item.expr, t, results, depth + 1));
      return rewrite(*s->separator, t, results, depth + 1);
    }
    case GrammarExprKind::kExprNFA:
      for (auto& sym : e.as<GrammarExpr::ExprNFA>()->automaton->symbols) {
        QUORVEL_TRY_VOID(rewrite(sym, t, results, depth + 1));
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

std::vector<GrammarExpr> rule_alternatives(const GrammarExpr& expr) {
  const GrammarExpr& top = strip_groups(expr);
  std::vector<GrammarExpr> out;
  if (const auto* choice = top.as<GrammarExpr::Choice>()) {
    out.reserve(choice->alternatives.size());
    for (const GrammarExpr& alt : choice->alternatives) out.push_back(strip_groups(alt));
  } else {
    out.push_back(top);
  }
  return out;
}

std::string sanitize_rule_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // One underscore per character: skip the continuation bytes.
    ++i;
    if (c >= 0xC0) {
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out.empty() ? std::string("rule") : out;
}

base::Result<std::optional<ExactSubtractionKey>> match_exact_subtraction(
    const GrammarExpr& expr, const NameMap<const GrammarExpr*>& rule_exprs,
    const NameMap<bool>& terminal_flags) {
  const auto* sub = expr.as<GrammarExpr::Subtract>();
  if (sub == nullptr) return std::optional<ExactSubtractionKey>();
  const auto* left = strip_groups(*sub->left).as<GrammarExpr::Ref>();
  if (left == nullptr) return std::optional<ExactSubtractionKey>();
  auto term = terminal_flags.find(left->name);
  if (term == terminal_flags.end() || term->second) return std::optional<ExactSubtractionKey>();
  auto rule = rule_exprs.find(left->name);
  if (rule == rule_exprs.end()) {
    return base::GrammarParseError(
        "unknown nonterminal referenced in exact alternative subtraction: " + left->name);
  }
  std::vector<GrammarExpr> lhs_alts = rule_alternatives(*rule->second);
  std::vector<GrammarExpr> expanded;
  expanded.reserve(lhs_alts.size());
  for (const GrammarExpr& alt : lhs_alts) {
    expanded.push_back(QUORVEL_TRY(expand_references(alt, rule_exprs, terminal_flags)));
  }
  std::vector<std::uint64_t> remaining;
  for (std::uint64_t p = 0; p < expanded.size(); ++p) remaining.push_back(p);
  std::vector<std::uint64_t> removed;
  std::vector<GrammarExpr> rhs;
  QUORVEL_TRY_VOID(rhs_alternatives(*sub->right, rule_exprs, rhs, 0));
  for (const GrammarExpr& r : rhs) {
    GrammarExpr er = QUORVEL_TRY(expand_references(r, rule_exprs, terminal_flags));
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      if (expanded[*it] == er) {
        removed.push_back(*it);
        remaining.erase(it);
        break;
      }
    }
  }
  std::sort(removed.begin(), removed.end());
  return std::optional<ExactSubtractionKey>(ExactSubtractionKey{left->name, std::move(removed)});
}

base::Result<void> lower_exact_subtractions(NamedGrammar& grammar) {
  // The tables point into a copy of the bodies, so that rewriting the
  // grammar's rules never invalidates them.
  std::vector<GrammarExpr> bodies;
  bodies.reserve(grammar.rules.size());
  for (const NamedRule& r : grammar.rules) bodies.push_back(r.expr);
  Tables t;
  for (std::size_t i = 0; i < grammar.rules.size(); ++i) {
    t.rule_exprs[grammar.rules[i].name] = &bodies[i];
    t.terminal_flags[grammar.rules[i].name] = grammar.rules[i].terminal;
  }

  std::map<std::string, std::vector<std::vector<std::uint64_t>>> collected;
  for (const NamedRule& r : grammar.rules) {
    if (r.terminal) continue;
    QUORVEL_TRY_VOID(collect(r.expr, t, collected, 0));
  }
  if (collected.empty()) return {};

  FreshRuleNames names(grammar);
  ResultNames results;
  std::vector<NamedRule> queued;
  for (auto& [lhs, lists] : collected) {
    auto rule = t.rule_exprs.find(lhs);
    if (rule == t.rule_exprs.end()) base::fatal("lhs rule must exist while lowering exact subtractions");
    std::vector<GrammarExpr> alts = rule_alternatives(*rule->second);
    const std::size_t n = alts.size();
    // Signature of each position: the numbers of the lists that remove it.
    std::vector<std::vector<std::size_t>> signature(n);
    for (std::size_t li = 0; li < lists.size(); ++li) {
      for (std::uint64_t p : lists[li]) {
        if (p < n) signature[p].push_back(li);
      }
    }
    // Groups in the order of their smallest position.
    std::vector<std::vector<std::size_t>> groups;
    std::map<std::vector<std::size_t>, std::size_t> group_of;
    for (std::size_t p = 0; p < n; ++p) {
      auto [it, fresh] = group_of.emplace(signature[p], groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(p);
    }
    SubtractionSegments seg;
    seg.sanitized = sanitize_rule_name(lhs);
    std::vector<NamedRule> emitted;
    for (const auto& group : groups) {
      std::string name = names.next("__exact_sub_" + seg.sanitized + "_part");
      GrammarExpr body;
      if (group.size() == 1) {
        body = alts[group.front()];
      } else {
        std::vector<GrammarExpr> items;
        for (std::size_t p : group) items.push_back(alts[p]);
        body = GrammarExpr::choice(std::move(items));
      }
      emitted.push_back(NamedRule{name, std::move(body), false, true});
      seg.group_rules.push_back(std::move(name));
    }
    const std::size_t g = groups.size();
    for (const auto& list : lists) {
      std::string result_name = names.next("__exact_sub_" + seg.sanitized + "_result");
      std::vector<std::string> covered;
      std::size_t a = 0;
      while (a < g) {
        auto removed = [&](std::size_t gi) {
          return std::binary_search(list.begin(), list.end(),
                                    static_cast<std::uint64_t>(groups[gi].front()));
        };
        if (removed(a)) {
          ++a;
          continue;
        }
        std::size_t b = a;
        while (b < g && !removed(b)) ++b;
        cover_segments(a, b, 0, g, seg, names, emitted, covered);
        a = b;
      }
      GrammarExpr body;
      if (covered.empty()) {
        body = GrammarExpr::choice({});
      } else if (covered.size() == 1) {
        body = GrammarExpr::ref(covered.front());
      } else {
        std::vector<GrammarExpr> refs;
        for (std::string& c : covered) refs.push_back(GrammarExpr::ref(std::move(c)));
        body = GrammarExpr::choice(std::move(refs));
      }
      emitted.push_back(NamedRule{result_name, std::move(body), false, true});
      results.emplace(std::make_pair(lhs, list), result_name);
    }
    for (NamedRule& r : emitted) queued.push_back(std::move(r));
  }

  for (NamedRule& r : grammar.rules) {
    if (r.terminal) continue;
    QUORVEL_TRY_VOID(rewrite(r.expr, t, results, 0));
  }
  for (NamedRule& r : queued) grammar.rules.push_back(std::move(r));
  return {};
}

}  // namespace quorvel::grammar
