#include "quorvel/json_schema/anyof_object_body.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/object_member_paths.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::ExprNFA;
using grammar::GrammarExpr;
using StateId = ExprNFA::StateId;

struct Item {
  std::uint16_t variant = 0;
  std::uint16_t position = 0;
  friend auto operator<=>(const Item&, const Item&) = default;
};

struct ItemSet {
  std::vector<Item> items;
  bool after_first = false;
  friend auto operator<=>(const ItemSet&, const ItemSet&) = default;
};

// Position of `name` at or after `from` when no required property lies
// before it; nullopt otherwise.
std::optional<std::size_t> reachable(const AnyOfVariant& v, std::size_t from, const std::string& name) {
  for (std::size_t j = from; j < v.size(); ++j) {
    if (v[j].name == name) return j;
    if (v[j].required) return std::nullopt;
  }
  return std::nullopt;
}

bool rest_optional(const AnyOfVariant& v, std::size_t from) {
  for (std::size_t j = from; j < v.size(); ++j) {
    if (v[j].required) return false;
  }
  return true;
}

template <typename F>
void for_each_candidate(const AnyOfVariant& v, std::size_t from, F&& f) {
  for (std::size_t j = from; j < v.size(); ++j) {
    f(v[j].name);
    if (v[j].required) return;
  }
}

enum class Outcome { kDone, kTooLarge };

// State key of the per-variant construction.
struct Key {
  std::uint16_t variant = 0;
  std::uint16_t position = 0;
  bool after_first = false;
  friend auto operator<=>(const Key&, const Key&) = default;
};

// Shared by both constructions: the key label for the flag of the source.
class Labels {
 public:
  explicit Labels(JsonSchemaLowering& state) : state_(state) {}
  const GrammarExpr& key(const std::string& name, bool after_first) {
    auto& memo = after_first ? separated_ : first_;
    auto it = memo.find(name);
    if (it == memo.end()) {
      it = memo.emplace(name, property_key_colon_expr(state_, after_first ? ", " : "", name)).first;
    }
    return it->second;
  }

 private:
  JsonSchemaLowering& state_;
  std::map<std::string, GrammarExpr> first_;
  std::map<std::string, GrammarExpr> separated_;
};

void add_member(ExprNFA& nfa, StateId from, const GrammarExpr& key, const GrammarExpr& value, StateId to) {
  std::vector<GrammarExpr> labels;
  labels.reserve(2);
  labels.push_back(key);
  labels.push_back(value);
  add_sequence_path(nfa, from, std::move(labels), to);
}

Outcome merged_construction(const std::vector<AnyOfVariant>& variants, Labels& labels, ExprNFA& nfa,
                            StateId start, StateId final_state, std::size_t budget) {
  std::map<ItemSet, StateId> table;
  std::deque<ItemSet> queue;
  std::size_t transitions = 0;
  auto intern = [&](ItemSet key) {
    auto it = table.find(key);
    if (it != table.end()) return it->second;
    const StateId s = nfa.add_state();
    table.emplace(key, s);
    queue.push_back(std::move(key));
    return s;
  };
  ItemSet initial;
  for (std::size_t v = 0; v < variants.size(); ++v) {
    initial.items.push_back(Item{static_cast<std::uint16_t>(v), 0});
  }
  nfa.add_epsilon(start, intern(std::move(initial)));
  while (!queue.empty()) {
    if (table.size() > kMaxAnyOfBodyStates) return Outcome::kTooLarge;
    ItemSet current = std::move(queue.front());
    queue.pop_front();
    const StateId here = table.at(current);
    for (const Item& it : current.items) {
      if (rest_optional(variants[it.variant], it.position)) {
        nfa.add_epsilon(here, final_state);
        break;
      }
    }
    std::set<std::string> keys;
    for (const Item& it : current.items) {
      for_each_candidate(variants[it.variant], it.position, [&](const std::string& k) { keys.insert(k); });
    }
    for (const std::string& k : keys) {
      const GrammarExpr& key = labels.key(k, current.after_first);
      std::vector<std::pair<Item, std::size_t>> found;  // item, position of k
      bool all = true;
      for (const Item& it : current.items) {
        std::optional<std::size_t> j = reachable(variants[it.variant], it.position, k);
        if (j.has_value()) {
          found.emplace_back(it, *j);
        } else {
          all = false;
        }
      }
      bool merge = all && current.items.size() >= 2;
      if (merge) {
        const VariantProperty& first = variants[found[0].first.variant][found[0].second];
        for (std::size_t i = 1; i < found.size() && merge; ++i) {
          merge = variant_properties_equal(first, variants[found[i].first.variant][found[i].second]);
        }
      }
      if (merge) {
        ItemSet next;
        next.after_first = true;
        for (const auto& [it, j] : found) next.items.push_back(Item{it.variant, static_cast<std::uint16_t>(j + 1)});
        const StateId target = intern(std::move(next));
        add_member(nfa, here, key, variants[found[0].first.variant][found[0].second].value, target);
        ++transitions;
      } else {
        for (const auto& [it, j] : found) {
          ItemSet next;
          next.after_first = true;
          next.items.push_back(Item{it.variant, static_cast<std::uint16_t>(j + 1)});
          const StateId target = intern(std::move(next));
          add_member(nfa, here, key, variants[it.variant][j].value, target);
          ++transitions;
        }
      }
      if (transitions > budget) return Outcome::kTooLarge;
    }
  }
  return Outcome::kDone;
}

base::Result<Outcome> per_variant_construction(const std::vector<AnyOfVariant>& variants, Labels& labels,
                                               ExprNFA& nfa, StateId start, StateId final_state,
                                               std::size_t budget) {
  std::map<Key, StateId> table;
  std::deque<Key> queue;
  std::size_t transitions = 0;
  auto intern = [&](Key key) {
    auto it = table.find(key);
    if (it != table.end()) return it->second;
    const StateId s = nfa.add_state();
    table.emplace(key, s);
    queue.push_back(key);
    return s;
  };
  for (std::size_t v = 0; v < variants.size(); ++v) {
    nfa.add_epsilon(start, intern(Key{static_cast<std::uint16_t>(v), 0, false}));
  }
  while (!queue.empty()) {
    if (table.size() > kMaxAnyOfBodyStates) return Outcome::kTooLarge;
    const Key current = queue.front();
    queue.pop_front();
    const StateId here = table.at(current);
    const AnyOfVariant& v = variants[current.variant];
    if (rest_optional(v, current.position)) nfa.add_epsilon(here, final_state);
    for (std::size_t j = current.position; j < v.size(); ++j) {
      const StateId target = intern(Key{current.variant, static_cast<std::uint16_t>(j + 1), true});
      add_member(nfa, here, labels.key(v[j].name, current.after_first), v[j].value, target);
      if (++transitions > budget) {
        return base::CompilationError(anyof_body_budget_message(budget));
      }
      if (v[j].required) break;
    }
  }
  return Outcome::kDone;
}

}  // namespace

std::string anyof_body_budget_message(std::size_t budget) {
  return "anyOf object body needs more than " + std::to_string(budget) + " member transitions";
}

bool variant_properties_equal(const VariantProperty& a, const VariantProperty& b) {
  if (a.literal.has_value() && b.literal.has_value()) return *a.literal == *b.literal;
  return a.pair == b.pair;
}

bool variants_share_property(const std::vector<AnyOfVariant>& variants) {
  if (variants.empty()) return false;
  for (const VariantProperty& p : variants[0]) {
    bool everywhere = true;
    for (std::size_t v = 1; v < variants.size() && everywhere; ++v) {
      bool found = false;
      for (const VariantProperty& q : variants[v]) {
        if (q.name == p.name) {
          found = variant_properties_equal(p, q);
          break;
        }
      }
      everywhere = found;
    }
    if (everywhere) return true;
  }
  return false;
}

base::Result<std::optional<GrammarExpr>> anyof_object_body(JsonSchemaLowering& state,
                                                            const std::vector<AnyOfVariant>& variants,
                                                            bool other_types, std::size_t budget) {
  if (variants.empty()) return std::optional<GrammarExpr>();
  // Variant numbers and positions are 16-bit in the state keys.
  if (variants.size() > 0xFFFF) return std::optional<GrammarExpr>();
  for (const AnyOfVariant& v : variants) {
    if (v.size() >= 0xFFFF) return std::optional<GrammarExpr>();
  }
  Labels labels(state);
  std::optional<ExprNFA> built;
  if (variants.size() >= 2 && variants_share_property(variants)) {
    ExprNFA nfa = ExprNFA::create();
    const StateId final_state = nfa.add_state();
    nfa.nfa.states[final_state].is_accepting = true;
    const StateId start = nfa.nfa.start_states.empty() ? 0 : nfa.nfa.start_states[0];
    if (merged_construction(variants, labels, nfa, start, final_state, budget) == Outcome::kDone) built = std::move(nfa);
  }
  if (!built.has_value()) {
    ExprNFA nfa = ExprNFA::create();
    const StateId final_state = nfa.add_state();
    nfa.nfa.states[final_state].is_accepting = true;
    const StateId start = nfa.nfa.start_states.empty() ? 0 : nfa.nfa.start_states[0];
    if (QUORVEL_TRY(per_variant_construction(variants, labels, nfa, start, final_state, budget)) != Outcome::kDone) {
      return std::optional<GrammarExpr>();
    }
    built = std::move(nfa);
  }
  std::string name = state.fresh_name("json_anyof_object_body");
  ExprNFA finished = std::move(*built).finish();
  finished = std::move(finished).determinize_minimize();
  state.push_value_rule(name, GrammarExpr::expr_nfa(std::move(finished)));
  std::vector<GrammarExpr> seq;
  seq.reserve(3);
  seq.push_back(GrammarExpr::literal("{"));
  seq.push_back(symbol_expr(name));
  seq.push_back(GrammarExpr::literal("}"));
  GrammarExpr object = GrammarExpr::sequence(std::move(seq));
  if (!other_types) return std::optional<GrammarExpr>(std::move(object));
  std::vector<GrammarExpr> alts;
  alts.reserve(6);
  alts.push_back(std::move(object));
  for (const char* s : {"json_array", "JSON_STRING", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL"}) {
    alts.push_back(symbol_expr(s));
  }
  return std::optional<GrammarExpr>(choice_expr(std::move(alts)));
}

}  // namespace quorvel::json_schema
