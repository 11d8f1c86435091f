#include "quorvel/json_schema/string_char_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/json_schema/lower_options.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;
using grammar::Quantifier;

namespace {

std::uint64_t chunk_size(const JsonSchemaLowering& state) {
  return std::max<std::uint64_t>(state.options.string_repeat_chunk, 1);
}

// The memoized rule of one family: the name already pushed for `key`, or a
// fresh name for `prefix` pushed with the body `make()`.
template <typename Map, typename Key, typename Make>
GrammarExpr memo_rule(JsonSchemaLowering& state, Map& memo, const Key& key, std::string prefix,
                      Make make) {
  if (const auto it = memo.find(key); it != memo.end()) return symbol_expr(it->second);
  GrammarExpr body = make();
  std::string name = state.fresh_name(prefix);
  memo.emplace(key, name);
  state.push_rule(name, std::move(body));
  return symbol_expr(name);
}

}  // namespace

GrammarExpr string_char_symbol() { return symbol_expr(kJsonStringCharName); }

GrammarExpr quote_literal() { return GrammarExpr::literal("\""); }

GrammarExpr repeat_range(GrammarExpr child, std::uint64_t min, std::optional<std::uint64_t> max) {
  if (!max.has_value() && min == 0) return GrammarExpr::repeat(std::move(child), Quantifier::zero_or_more());
  if (!max.has_value() && min == 1) return GrammarExpr::repeat(std::move(child), Quantifier::one_or_more());
  return GrammarExpr::repeat(std::move(child), Quantifier::range(min, max));
}

GrammarExpr string_char_exact(JsonSchemaLowering& state, std::uint64_t n) {
  if (n == 0) return GrammarExpr::empty();
  return memo_rule(state, state.string_char_exact_rules, n,
                   "json_string_char_exact_" + std::to_string(n),
                   [&] { return repeat_range(string_char_symbol(), n, n); });
}

GrammarExpr string_char_upto(JsonSchemaLowering& state, std::uint64_t n) {
  if (n == 0) return GrammarExpr::empty();
  return memo_rule(state, state.string_char_upto_rules, n,
                   "json_string_char_upto_" + std::to_string(n),
                   [&] { return repeat_range(string_char_symbol(), 0, n); });
}

GrammarExpr string_char_upto_close(JsonSchemaLowering& state, std::uint64_t n) {
  if (n == 0) return quote_literal();
  if (const auto it = state.string_char_upto_close_rules.find(n);
      it != state.string_char_upto_close_rules.end()) {
    return symbol_expr(it->second);
  }
  GrammarExpr upto = string_char_upto(state, n);
  return memo_rule(state, state.string_char_upto_close_rules, n,
                   "json_string_char_upto_close_" + std::to_string(n),
                   [&] { return sequence_pair(std::move(upto), quote_literal()); });
}

GrammarExpr string_char_exact_open(JsonSchemaLowering& state, std::uint64_t n) {
  if (n == 0) base::fatal("string_char_exact_open needs at least one character");
  if (const auto it = state.string_char_exact_open_rules.find(n);
      it != state.string_char_exact_open_rules.end()) {
    return symbol_expr(it->second);
  }
  GrammarExpr exact = string_char_exact(state, n);
  return memo_rule(state, state.string_char_exact_open_rules, n,
                   "json_string_char_exact_open_" + std::to_string(n),
                   [&] { return sequence_pair(quote_literal(), std::move(exact)); });
}

GrammarExpr string_char_upto_wrapped(JsonSchemaLowering& state, std::uint64_t n) {
  if (n == 0) base::fatal("string_char_upto_wrapped needs at least one character");
  if (const auto it = state.string_char_upto_wrapped_rules.find(n);
      it != state.string_char_upto_wrapped_rules.end()) {
    return symbol_expr(it->second);
  }
  GrammarExpr upto = string_char_upto(state, n);
  return memo_rule(state, state.string_char_upto_wrapped_rules, n,
                   "json_string_char_upto_wrapped_" + std::to_string(n), [&] {
                     std::vector<GrammarExpr> items;
                     items.reserve(3);
                     items.push_back(quote_literal());
                     items.push_back(std::move(upto));
                     items.push_back(quote_literal());
                     return GrammarExpr::sequence(std::move(items));
                   });
}

GrammarExpr string_char_unbounded(JsonSchemaLowering& state, std::uint64_t n, bool open,
                                  bool close) {
  const char* form = open ? (close ? "wrapped" : "open") : (close ? "close" : "body");
  return memo_rule(state, state.string_char_unbounded_rules, std::tuple(n, open, close),
                   "json_string_char_unbounded_" + std::to_string(n) + "_" + form, [&] {
                     std::vector<GrammarExpr> items;
                     items.reserve(3);
                     if (open) items.push_back(quote_literal());
                     items.push_back(repeat_range(string_char_symbol(), n, std::nullopt));
                     if (close) items.push_back(quote_literal());
                     if (items.size() == 1) return std::move(items[0]);
                     return GrammarExpr::sequence(std::move(items));
                   });
}

GrammarExpr string_char_bounded_wrapped(JsonSchemaLowering& state, std::uint64_t min,
                                        std::uint64_t max) {
  return memo_rule(state, state.string_char_bounded_wrapped_rules, std::pair(min, max),
                   "json_string_char_bounded_wrapped_" + std::to_string(min) + "_" +
                       std::to_string(max),
                   [&] {
                     std::vector<GrammarExpr> items;
                     items.reserve(3);
                     items.push_back(quote_literal());
                     items.push_back(repeat_range(string_char_symbol(), min, max));
                     items.push_back(quote_literal());
                     return GrammarExpr::sequence(std::move(items));
                   });
}

GrammarExpr string_char_exact_chunked(JsonSchemaLowering& state, std::uint64_t n) {
  const std::uint64_t c = chunk_size(state);
  if (n <= c) return string_char_exact(state, n);
  const std::uint64_t q = n / c;
  const std::uint64_t r = n % c;
  GrammarExpr chunks = GrammarExpr::repeat(string_char_exact(state, c), Quantifier::range(q, q));
  if (r == 0) return chunks;
  return sequence_pair(std::move(chunks), string_char_exact(state, r));
}

GrammarExpr string_char_exact_open_chunked(JsonSchemaLowering& state, std::uint64_t n) {
  const std::uint64_t c = chunk_size(state);
  if (n <= c) return string_char_exact_open(state, n);
  const std::uint64_t q = n / c;
  const std::uint64_t r = n % c;
  std::vector<GrammarExpr> items;
  items.reserve(3);
  items.push_back(string_char_exact_open(state, c));
  if (q >= 2) {
    items.push_back(GrammarExpr::repeat(string_char_exact(state, c), Quantifier::range(q - 1, q - 1)));
  }
  if (r > 0) items.push_back(string_char_exact(state, r));
  if (items.size() == 1) return std::move(items[0]);
  return GrammarExpr::sequence(std::move(items));
}

GrammarExpr string_char_upto_close_chunked(JsonSchemaLowering& state, std::uint64_t n) {
  const std::uint64_t c = chunk_size(state);
  if (n <= c) return string_char_upto_close(state, n);
  const std::uint64_t q = n / c;
  const std::uint64_t r = n % c;
  GrammarExpr exact = string_char_exact(state, c);
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(2);
  alternatives.push_back(sequence_pair(GrammarExpr::repeat(exact.clone(), Quantifier::range(0, q - 1)),
                              string_char_upto_close(state, c - 1)));
  alternatives.push_back(sequence_pair(GrammarExpr::repeat(std::move(exact), Quantifier::range(q, q)),
                              string_char_upto_close(state, r)));
  return choice_expr(std::move(alternatives));
}

GrammarExpr json_quote_expr() {
  if (json_schema_split_literal_terminals()) return symbol_expr("JSON_QUOTE");
  return quote_literal();
}

GrammarExpr string_literal_value_expr(JsonSchemaLowering& state, std::string_view text) {
  const std::string encoded =
      base::is_valid_utf8(text) ? base::json_string_literal(text) : std::string("\"\"");
  const bool merge_open = state.options.literal_value_merge_open;
  const bool merge_close = state.options.literal_value_merge_close;
  const std::size_t begin = merge_open ? 0 : 1;
  const std::size_t end = merge_close ? encoded.size() : encoded.size() - 1;
  std::vector<GrammarExpr> items;
  items.reserve(3);
  if (!merge_open) items.push_back(json_quote_expr());
  if (begin < end) items.push_back(GrammarExpr::literal(encoded.substr(begin, end - begin)));
  if (!merge_close) items.push_back(json_quote_expr());
  if (items.empty()) return GrammarExpr::empty();
  if (items.size() == 1) return std::move(items[0]);
  return GrammarExpr::sequence(std::move(items));
}

}  // namespace quorvel::json_schema
