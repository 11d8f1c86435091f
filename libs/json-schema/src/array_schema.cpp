// Array lowering. The order of the paths matters: scalar string items first
// (one rule for the whole array while it stays small), then the string-item
// shortcut, then the general separated sequence; prefixItems always take the
// general form with one alternative per admissible tuple length.
//
// Counted forms: a minimum of n items is written as n spelled-out copies
// only up to kMaxSpelledOutCopies; beyond that it is one counted repetition
// (Repeat {n, n} or an item quantifier {n, ..}). A schema text such as
// {"minItems": 4000000000} is short, so expanding it into one grammar item
// per element would exhaust memory; the counted repetition is lowered by the
// grammar lowering into rules logarithmic in the count.
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/array_schema.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/json_schema/object_bodies.hpp"
#include "quorvel/json_schema/property_member_terminals.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::Quantifier;

GrammarExpr empty_array_pair() {
  return sequence_pair(GrammarExpr::literal("["), GrammarExpr::literal("]"));
}

// `count` copies of `item`: spelled out for small counts, else one counted
// repetition. Empty for 0, the item itself for 1.
GrammarExpr repeated_copies(const GrammarExpr& item, std::uint64_t count) {
  if (count == 0) return GrammarExpr::empty();
  if (count == 1) return item;
  if (count > kMaxSpelledOutCopies) return GrammarExpr::repeat(item, Quantifier::range(count, count));
  std::vector<GrammarExpr> items;
  items.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) items.push_back(item);
  return GrammarExpr::sequence(std::move(items));
}


bool contextual_arrays_disabled() {
  return base::env_lookup(base::switches::kDisableContextualArrayTerminals).has_value();
}

// Step 2: the scalar item path. nullopt when it does not apply.
base::Result<std::optional<GrammarExpr>> scalar_item_array(JsonSchemaLowering& state,
                                                           const ArrayKeywords& a) {
  ProvenanceScope scope(state, kProvenancePattern);
  std::optional<StringItemParts> parts = QUORVEL_TRY(string_item_parts(state, *a.items));
  if (!parts.has_value() || parts->format_without_pattern_bounded) {
    return std::optional<GrammarExpr>();
  }
  const GrammarExpr& x = parts->expr;
  const std::optional<std::uint64_t> bound = parts->length_bound;
  const std::uint64_t limit = state.options.pattern_max_length_complexity_limit;
  const std::uint64_t small_max = std::max<std::uint64_t>(state.options.repeat_chunk, 2);
  const auto scalar_rule = [&]() -> GrammarExpr {
    if (a.max_items.has_value()) {
      if (*a.max_items == 0) return empty_array_pair();
      return bounded_scalar_array_rule(state, x, a.min_items, *a.max_items);
    }
    return unbounded_scalar_array_rule(state, x, a.min_items);
  };
  bool candidate = false;
  if (bound.has_value()) {
    const std::uint64_t factor = a.max_items.has_value() ? std::max<std::uint64_t>(*a.max_items, 1) : 1;
    const bool fits = *bound == 0 || factor <= std::numeric_limits<std::uint64_t>::max() / *bound;
    if (fits && *bound * factor <= limit) return std::optional<GrammarExpr>(scalar_rule());
    candidate = true;
  } else if (a.max_items.has_value() && *a.max_items > small_max) {
    candidate = true;
  } else {
    return std::optional<GrammarExpr>(scalar_rule());
  }
  if (candidate && !contextual_arrays_disabled() && !(bound.has_value() && *bound > limit)) {
    return std::optional<GrammarExpr>(contextual_array_expr(state, x, a.min_items, a.max_items));
  }
  return std::optional<GrammarExpr>();
}

// Step 3: the string-item shortcut. nullopt when it does not apply.
base::Result<std::optional<GrammarExpr>> string_item_array(JsonSchemaLowering& state,
                                                           const ArrayKeywords& a) {
  const std::uint64_t small_max = std::max<std::uint64_t>(state.options.repeat_chunk, 2);
  const bool bounded_case = a.max_items.has_value() && *a.max_items > 1 &&
                            !state.options.terminalize_bounded_strings &&
                            *a.max_items <= small_max;
  const bool unbounded_case = !a.max_items.has_value() && a.min_items == 0;
  if (!bounded_case && !unbounded_case) return std::optional<GrammarExpr>();
  std::optional<StringItemExpr> item = QUORVEL_TRY(string_item_expr(state, *a.items));
  if (!item.has_value()) return std::optional<GrammarExpr>();
  ProvenanceScope scope(state, item->provenance);
  if (bounded_case) {
    return std::optional<GrammarExpr>(
        bounded_scalar_array_rule(state, item->expr, a.min_items, *a.max_items));
  }
  return std::optional<GrammarExpr>(unbounded_scalar_array_rule(state, item->expr, 0));
}

// Step 4: the general array of one item schema.
base::Result<GrammarExpr> general_array(JsonSchemaLowering& state, const ArrayKeywords& a) {
  GrammarExpr x = QUORVEL_TRY(state.lower_value_expr(*a.items));
  SeparatedItems items;
  bool allow_empty = true;
  if (a.max_items.has_value()) {
    if (*a.max_items == 0) return bracketed_expr(GrammarExpr::empty());
    items.emplace_back(std::move(x), Quantifier::range(a.min_items, *a.max_items));
    allow_empty = a.min_items == 0;
  } else if (a.min_items == 0) {
    items.emplace_back(std::move(x), Quantifier::zero_or_more());
  } else if (a.min_items > kMaxSpelledOutCopies) {
    items.emplace_back(std::move(x), Quantifier::range(a.min_items, std::nullopt));
    allow_empty = false;
  } else {
    for (std::uint64_t i = 0; i < a.min_items; ++i) items.emplace_back(x, std::nullopt);
    items.emplace_back(std::move(x), Quantifier::zero_or_more());
    allow_empty = false;
  }
  return bracketed_expr(GrammarExpr::separated_sequence(std::move(items), item_separator_expr(), allow_empty));
}

// The number of item expressions of the tuple alternatives of lengths
// `shortest` to `longest` when each is spelled out: their sum.
std::uint64_t tuple_alternative_items(std::uint64_t shortest, std::uint64_t longest) {
  // Both are at most the prefixItems count, so the product cannot overflow.
  return (longest - shortest + 1) * (shortest + longest) / 2;
}

// The tuples of lengths `shortest` to `longest` over `values` without
// spelling out every length: the first `shortest` values, then a chain of
// rules json_tuple_prefix_<n>, each "empty, or one more value and the next
// rule". Linear in the number of values where the alternatives are
// quadratic; used above kMaxTupleAlternativeItems.
GrammarExpr tuple_prefix_chain(JsonSchemaLowering& state, const std::vector<GrammarExpr>& values,
                               std::uint64_t shortest, std::uint64_t longest) {
  std::string next;
  for (std::uint64_t k = longest; k > shortest; --k) {
    std::vector<GrammarExpr> more;
    more.reserve(3);
    more.push_back(item_separator_expr());
    more.push_back(values[k - 1]);
    if (!next.empty()) more.push_back(symbol_expr(next));
    std::vector<GrammarExpr> alts;
    alts.reserve(2);
    alts.push_back(GrammarExpr::empty());
    alts.push_back(GrammarExpr::sequence(std::move(more)));
    next = state.fresh_name("json_tuple_prefix");
    state.push_value_rule(next, GrammarExpr::choice(std::move(alts)));
  }
  std::vector<GrammarExpr> head;
  head.reserve(2 * shortest + 1);
  for (std::uint64_t i = 0; i < shortest; ++i) {
    if (i > 0) head.push_back(item_separator_expr());
    head.push_back(values[i]);
  }
  if (!next.empty()) head.push_back(symbol_expr(next));
  return sequence_expr(std::move(head));
}

// Step 5: prefixItems.
base::Result<GrammarExpr> tuple_array(JsonSchemaLowering& state, const ArrayKeywords& a) {
  const std::uint64_t p = a.prefix_items.size();
  const std::uint64_t w = a.max_items.has_value() ? std::min(p, *a.max_items) : p;
  const bool further = !a.items->is_false() && (!a.max_items.has_value() || *a.max_items > p);
  if (!further && w < a.min_items) return choice_expr({});
  // Each prefix item is lowered once and the alternatives share copies of
  // it. The order of the lowerings (and so which error comes first) is that
  // of the alternatives: the prefix items the counted alternatives use, then
  // the items schema, then the remaining prefix items of the tail.
  const std::uint64_t shortest = std::max<std::uint64_t>(a.min_items, 1);
  const std::uint64_t counted = a.min_items <= w ? w : 0;
  std::vector<GrammarExpr> values;
  values.reserve(further ? p : counted);
  for (std::uint64_t i = 0; i < counted; ++i) {
    values.push_back(QUORVEL_TRY(state.lower_value_expr(a.prefix_items[i])));
  }
  std::optional<GrammarExpr> x;
  if (further) {
    x = QUORVEL_TRY(state.lower_value_expr(*a.items));
    for (std::uint64_t i = counted; i < p; ++i) {
      values.push_back(QUORVEL_TRY(state.lower_value_expr(a.prefix_items[i])));
    }
  }
  std::vector<GrammarExpr> alternatives;
  if (a.min_items == 0) alternatives.push_back(GrammarExpr::empty());
  if (shortest <= w && tuple_alternative_items(shortest, w) <= kMaxTupleAlternativeItems) {
    for (std::uint64_t c = shortest; c <= w; ++c) {
      SeparatedItems items;
      items.reserve(c);
      for (std::uint64_t i = 0; i < c; ++i) items.emplace_back(values[i], std::nullopt);
      alternatives.push_back(
          GrammarExpr::separated_sequence(std::move(items), item_separator_expr(), false));
    }
  } else if (shortest <= w) {
    alternatives.push_back(tuple_prefix_chain(state, values, shortest, w));
  }
  if (further) {
    const std::uint64_t lower = a.min_items > p ? std::max<std::uint64_t>(a.min_items - p, 1) : 1;
    const std::optional<std::uint64_t> upper =
        a.max_items.has_value() ? std::optional<std::uint64_t>(*a.max_items - p) : std::nullopt;
    if (!upper.has_value() || *upper != 0) {
      SeparatedItems items;
      items.reserve(p + 1);
      for (std::uint64_t i = 0; i < p; ++i) items.emplace_back(values[i], std::nullopt);
      for (auto& tail : array_tail_item(*x, lower, upper)) items.push_back(std::move(tail));
      alternatives.push_back(
          GrammarExpr::separated_sequence(std::move(items), item_separator_expr(), false));
    }
  }
  GrammarExpr body = alternatives.empty() ? GrammarExpr::empty() : choice_expr(std::move(alternatives));
  return bracketed_expr(std::move(body));
}

}  // namespace

SeparatedItems array_tail_item(const GrammarExpr& item, std::uint64_t lower,
                               std::optional<std::uint64_t> upper) {
  SeparatedItems out;
  if (upper.has_value() && *upper == 0) return out;
  out.emplace_back(item, Quantifier::range(lower, upper));
  return out;
}

GrammarExpr bounded_scalar_array_rule(JsonSchemaLowering& state, const GrammarExpr& item,
                                      std::uint64_t min, std::uint64_t max) {
  const GrammarExpr separated = sequence_pair(item_separator_expr(), item);
  GrammarExpr body;
  if (min >= 1) {
    body = sequence_pair(item, GrammarExpr::repeat(separated, Quantifier::range(min - 1, max - 1)));
  } else {
    body = GrammarExpr::repeat(
        sequence_pair(item, GrammarExpr::repeat(separated, Quantifier::range(0, max - 1))),
        Quantifier::optional());
  }
  std::string name = state.fresh_name("bounded_scalar_array");
  state.push_rule(name, bracketed_expr(std::move(body)));
  return symbol_expr(name);
}

GrammarExpr unbounded_scalar_array_rule(JsonSchemaLowering& state, const GrammarExpr& item,
                                        std::uint64_t min) {
  const GrammarExpr separated = sequence_pair(item_separator_expr(), item);
  std::vector<GrammarExpr> items;
  items.reserve(3);
  items.push_back(item);
  if (min > 1) items.push_back(repeated_copies(separated, min - 1));
  items.push_back(GrammarExpr::repeat(GrammarExpr::repeat(separated, Quantifier::one_or_more()),
                                      Quantifier::optional()));
  GrammarExpr body = GrammarExpr::sequence(std::move(items));
  if (min == 0) body = GrammarExpr::repeat(std::move(body), Quantifier::optional());
  std::string name = state.fresh_name("unbounded_scalar_array");
  state.push_rule(name, bracketed_expr(std::move(body)));
  return symbol_expr(name);
}

GrammarExpr contextual_array_expr(JsonSchemaLowering& state, const GrammarExpr& item,
                                  std::uint64_t min, std::optional<std::uint64_t> max) {
  if (max.has_value() && *max == 0) return GrammarExpr::literal("[]");
  std::string first = state.fresh_name("contextual_array_first_item");
  state.push_rule(first, sequence_pair(GrammarExpr::literal("["), item));
  std::string next = state.fresh_name("contextual_array_next_item");
  state.push_rule(next, sequence_pair(GrammarExpr::regex(", "), item));
  std::vector<GrammarExpr> items;
  items.push_back(symbol_expr(first));
  const std::uint64_t lower = min == 0 ? 0 : min - 1;
  if (max.has_value()) {
    items.push_back(GrammarExpr::repeat(symbol_expr(next), Quantifier::range(lower, *max - 1)));
  } else {
    if (min > 1) items.push_back(GrammarExpr::repeat(symbol_expr(next), Quantifier::range(lower, lower)));
    items.push_back(GrammarExpr::repeat(symbol_expr(next), Quantifier::zero_or_more()));
  }
  items.push_back(GrammarExpr::literal("]"));
  GrammarExpr body = GrammarExpr::sequence(std::move(items));
  if (min != 0) return body;
  std::vector<GrammarExpr> alts;
  alts.reserve(2);
  alts.push_back(GrammarExpr::literal("[]"));
  alts.push_back(std::move(body));
  return GrammarExpr::choice(std::move(alts));
}

base::Result<GrammarExpr> lower_array_schema(JsonSchemaLowering& state, const ArrayKeywords& a) {
  if (a.max_items.has_value() && *a.max_items < a.min_items) return choice_expr({});
  if (!a.prefix_items.empty()) return tuple_array(state, a);
  std::optional<GrammarExpr> scalar = QUORVEL_TRY(scalar_item_array(state, a));
  if (scalar.has_value()) return std::move(*scalar);
  std::optional<GrammarExpr> strings = QUORVEL_TRY(string_item_array(state, a));
  if (strings.has_value()) return std::move(*strings);
  return general_array(state, a);
}

}  // namespace quorvel::json_schema
