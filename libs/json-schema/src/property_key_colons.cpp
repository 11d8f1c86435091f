// Property key colons and the pattern services behind them.
//
// Additional keys are built from two document-wide rules: the keys no object
// treats specially (shared) and exactly those special keys (excluded). Each
// object then adds back the special keys that are ordinary for it: literal
// names it does not declare and foreign patterns' keys minus its own names
// and patterns.
#include "quorvel/json_schema/property_key_colons.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "quorvel/base/json_writer.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/named_preparation.hpp"
#include "quorvel/json_schema/pattern_translation.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

constexpr std::size_t kManyLiteralNames = 256;


bool is_size_limit_error(const base::CoreError& e) {
  return e.message().find(kRegexSizeLimitText) != std::string::npos;
}

bool has_rule(const JsonSchemaLowering& state, std::string_view name) {
  for (const grammar::NamedRule& r : state.rules) {
    if (r.name == name) return true;
  }
  return false;
}

// The any-key colon: any key string followed by ": ".
GrammarExpr any_key_colon() {
  std::vector<GrammarExpr> items;
  items.push_back(symbol_expr(json_schema_compat_flag() ? "JSON_ADDITIONAL_KEY_STRING" : "JSON_STRING"));
  items.push_back(symbol_expr("JSON_KEY_SEPARATOR"));
  return sequence_expr(std::move(items));
}

base::Result<GrammarExpr> pattern_key_colon_regex_expr(JsonSchemaLowering& state,
                                                       std::string_view pattern) {
  std::string text = QUORVEL_TRY(cached_pattern_key_colon_regex(state, pattern));
  return GrammarExpr::regex(std::move(text));
}

// The key colon regex of q, minus the key colons of the literal names O.
GrammarExpr minus_names(JsonSchemaLowering& state, GrammarExpr e,
                        const std::vector<std::string>& names) {
  if (names.empty()) return e;
  return GrammarExpr::subtract(std::move(e), key_colon_choice(state, names));
}

bool is_universal_pattern(std::string_view pattern, bool compat) {
  const std::string rewritten = rewrite_pattern_shorthands(pattern);
  return rewritten.empty() || (!compat && rewritten == ".*");
}

}  // namespace

// ---- Fixed names ----------------------------------------------------------------

GrammarExpr property_key_colon_expr(JsonSchemaLowering& state, std::string_view separator,
                                    std::string_view name) {
  const std::string key = base::json_string_literal(name);
  if (json_schema_split_literal_terminals()) {
    std::vector<GrammarExpr> items;
    if (separator == kMemberSeparator) items.push_back(symbol_expr("JSON_ITEM_SEPARATOR"));
    const bool merge_open = state.options.literal_key_merge_open;
    const bool merge_close = state.options.literal_key_merge_close;
    if (!merge_open) items.push_back(symbol_expr("JSON_QUOTE"));
    std::string_view rest = key;
    if (!merge_open) rest.remove_prefix(1);
    if (!merge_close) rest.remove_suffix(1);
    if (!rest.empty()) items.push_back(literal_expr(rest));
    items.push_back(symbol_expr(merge_close ? "JSON_KEY_SEPARATOR" : "JSON_KEY_SUFFIX"));
    return sequence_expr(std::move(items));
  }
  if (json_schema_compat_flag()) {
    std::string bytes(separator);
    bytes += key;
    bytes += ": ";
    return GrammarExpr::literal(std::move(bytes));
  }
  std::string text;
  if (!separator.empty()) text += ", ";
  append_regex_escaped(text, key);
  text += ": ";
  return GrammarExpr::regex(std::move(text));
}

GrammarExpr key_colon_choice(JsonSchemaLowering& state, const std::vector<std::string>& names) {
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(names.size());
  for (const std::string& n : names) alternatives.push_back(property_key_colon_expr(state, "", n));
  return choice_expr(std::move(alternatives));
}

// ---- Pattern services -----------------------------------------------------------

base::Result<bool> pattern_properties_regex(JsonSchemaLowering& state, std::string_view pattern,
                                            std::string_view name) {
  PatternRegexCache& cache = *state.pattern_regex_cache;
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.entries.find(std::string(pattern));
  if (it == cache.entries.end()) {
    const std::string rewritten = rewrite_pattern_shorthands(pattern);
    regex::MatcherLimits limits;
    limits.size_limit = 10 * 1024 * 1024;
    limits.dfa_size_limit = 2 * 1024 * 1024;
    limits.nest_limit = 250;
    auto entry = std::make_shared<const PatternRegexCacheEntry>(
        PatternRegexCacheEntry{regex::RegexMatcher::compile(rewritten, limits)});
    it = cache.entries.emplace(std::string(pattern), std::move(entry)).first;
  }
  const base::Result<regex::RegexMatcher>& compiled = it->second->compiled;
  if (!compiled) {
    return base::GrammarParseError("invalid patternProperties regex " + std::string(pattern) +
                                   ": " + compiled.error().message());
  }
  return compiled->is_match(name);
}

base::Result<std::vector<std::string>> names_matched_by_pattern(JsonSchemaLowering& state,
                                                                std::string_view pattern) {
  const std::string key(pattern);
  if (auto it = state.pattern_key_string_lists.find(key); it != state.pattern_key_string_lists.end()) {
    return it->second;
  }
  std::vector<std::string> matched;
  for (const std::string& name : state.open_object_property_names) {
    base::Result<bool> m = pattern_properties_regex(state, pattern, name);
    if (!m) {
      if (is_size_limit_error(m.error())) {
        matched.clear();
        break;
      }
      return std::unexpected(std::move(m).error());
    }
    if (*m) matched.push_back(name);
  }
  state.pattern_key_string_lists.emplace(key, matched);
  return matched;
}

base::Result<std::string> cached_pattern_key_colon_regex(JsonSchemaLowering& state,
                                                         std::string_view pattern) {
  StringPatternCache& cache = *state.string_pattern_cache;
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.entries.find(std::string(pattern));
  if (it == cache.entries.end()) {
    base::Result<std::string> built;
    base::Result<KeyColonRegex> r = pattern_key_colon_regex(pattern, /*report_anchors=*/false);
    if (r) built = std::move(r->text);
    else built = std::unexpected(std::move(r).error());
    it = cache.entries.emplace(std::string(pattern), std::move(built)).first;
  }
  return it->second;
}

// ---- Pattern-property key colons ------------------------------------------------

base::Result<GrammarExpr> pattern_key_colon(JsonSchemaLowering& state, std::string_view pattern) {
  const std::string key(pattern);
  if (auto it = state.pattern_key_colon_rules.find(key); it != state.pattern_key_colon_rules.end()) {
    return symbol_expr(it->second);
  }
  std::string name;
  const std::string rewritten = rewrite_pattern_shorthands(pattern);
  if (json_schema_compat_flag() && (rewritten.empty() || rewritten == ".*")) {
    const char* key_terminal = rewritten.empty() ? "JSON_ADDITIONAL_KEY_STRING" : "JSON_KEY_STRING";
    const std::vector<std::string> matched = QUORVEL_TRY(names_matched_by_pattern(state, pattern));
    std::vector<GrammarExpr> items;
    items.push_back(symbol_expr(key_terminal));
    items.push_back(symbol_expr("JSON_KEY_SEPARATOR"));
    GrammarExpr body = minus_names(state, sequence_expr(std::move(items)), matched);
    name = state.fresh_name("json_pattern_key_colon");
    state.push_value_rule(name, std::move(body));
  } else {
    const std::vector<std::string> matched = QUORVEL_TRY(names_matched_by_pattern(state, pattern));
    GrammarExpr regex = QUORVEL_TRY(pattern_key_colon_regex_expr(state, pattern));
    GrammarExpr body = minus_names(state, std::move(regex), matched);
    name = state.fresh_name("json_pattern_key_colon");
    ProvenanceScope scope(state, kProvenancePattern);
    state.push_rule(name, std::move(body));
  }
  state.pattern_key_colon_rules.emplace(key, name);
  return symbol_expr(name);
}

base::Result<std::optional<GrammarExpr>> pattern_overlap_literals(JsonSchemaLowering& state,
                                                                  std::string_view pattern) {
  const std::vector<std::string> matched = QUORVEL_TRY(names_matched_by_pattern(state, pattern));
  if (matched.empty()) return std::optional<GrammarExpr>();
  const std::string key(pattern);
  if (auto it = state.pattern_key_colon_overlap_rules.find(key);
      it != state.pattern_key_colon_overlap_rules.end()) {
    return std::optional<GrammarExpr>(symbol_expr(it->second));
  }
  const std::string name = state.fresh_name("json_pattern_key_colon_overlap_literals");
  {
    ProvenanceScope scope(state, kProvenanceLiteral);
    state.push_rule(name, key_colon_choice(state, matched));
  }
  state.pattern_key_colon_overlap_rules.emplace(key, name);
  return std::optional<GrammarExpr>(symbol_expr(name));
}

base::Result<GrammarExpr> pattern_member_key_colon(JsonSchemaLowering& state,
                                                   std::string_view pattern,
                                                   const std::set<std::string>& fixed_names) {
  const std::vector<std::string> matched = QUORVEL_TRY(names_matched_by_pattern(state, pattern));
  std::vector<std::string> own;  // fixed names of this object the pattern matches
  for (const std::string& n : fixed_names) {
    base::Result<bool> m = pattern_properties_regex(state, pattern, n);
    if (!m) {
      if (is_size_limit_error(m.error())) {
        own.clear();
        break;
      }
      return std::unexpected(std::move(m).error());
    }
    if (*m) own.push_back(n);
  }
  auto memo_key = std::make_pair(std::string(pattern), own);
  if (auto it = state.pattern_key_colon_appearance_rules.find(memo_key);
      it != state.pattern_key_colon_appearance_rules.end()) {
    return symbol_expr(it->second);
  }
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(QUORVEL_TRY(pattern_key_colon(state, pattern)));
  std::optional<GrammarExpr> overlap = QUORVEL_TRY(pattern_overlap_literals(state, pattern));
  if (overlap) {
    if (own.empty()) {
      alternatives.push_back(std::move(*overlap));
    } else {
      std::vector<std::string> others;
      for (const std::string& n : matched) {
        if (!std::binary_search(own.begin(), own.end(), n)) others.push_back(n);
      }
      if (!others.empty()) alternatives.push_back(key_colon_choice(state, others));
    }
  }
  const std::string name = state.fresh_name("json_pattern_key_colon_appearance");
  state.push_value_rule(name, choice_expr(std::move(alternatives)));
  state.pattern_key_colon_appearance_rules.emplace(std::move(memo_key), name);
  return symbol_expr(name);
}

// ---- Additional-property key colons ---------------------------------------------

base::Result<GrammarExpr> excluded_key_colons(JsonSchemaLowering& state) {
  if (state.excluded_key_colon_rule) return symbol_expr(*state.excluded_key_colon_rule);
  const std::vector<std::string> literal_names(state.open_object_property_names.begin(),
                                               state.open_object_property_names.end());
  std::vector<GrammarExpr> rule_list;      // A
  std::vector<GrammarExpr> terminal_list;  // B
  for (const std::string& n : literal_names) {
    rule_list.push_back(property_key_colon_expr(state, "", n));
    terminal_list.push_back(property_key_colon_expr(state, "", n));
  }
  const bool share = share_ap_addback_enabled();
  for (const std::string& q : state.pattern_property_patterns) {
    if (share) {
      const std::vector<std::string> matched = QUORVEL_TRY(names_matched_by_pattern(state, q));
      GrammarExpr regex = QUORVEL_TRY(pattern_key_colon_regex_expr(state, q));
      rule_list.push_back(minus_names(state, std::move(regex), matched));
    } else {
      std::vector<GrammarExpr> full;
      full.push_back(QUORVEL_TRY(pattern_key_colon(state, q)));
      std::optional<GrammarExpr> overlap = QUORVEL_TRY(pattern_overlap_literals(state, q));
      if (overlap) full.push_back(std::move(*overlap));
      const std::string name = state.fresh_name("json_pattern_key_colon_full");
      state.push_value_rule(name, choice_expr(std::move(full)));
      rule_list.push_back(symbol_expr(name));
    }
    terminal_list.push_back(QUORVEL_TRY(pattern_key_colon_regex_expr(state, q)));
  }
  state.push_value_rule(std::string(kAdditionalExcludedKeyColonRule), choice_expr(std::move(rule_list)));
  if (!has_rule(state, kAdditionalExcludedKeyColonTerminal)) {
    state.push_terminal_rule(std::string(kAdditionalExcludedKeyColonTerminal),
                             choice_expr(std::move(terminal_list)));
  }
  state.excluded_key_colon_rule = std::string(kAdditionalExcludedKeyColonRule);
  return symbol_expr(kAdditionalExcludedKeyColonRule);
}

base::Result<GrammarExpr> shared_additional_key_colon(JsonSchemaLowering& state) {
  if (state.additional_key_colon_rule) return symbol_expr(*state.additional_key_colon_rule);
  if (!state.pattern_property_patterns.empty()) {
    if (!has_rule(state, kAdditionalExcludedKeyColonTerminal)) {
      std::vector<GrammarExpr> terminal_list;
      for (const std::string& n : state.open_object_property_names) {
        terminal_list.push_back(property_key_colon_expr(state, "", n));
      }
      for (const std::string& q : state.pattern_property_patterns) {
        terminal_list.push_back(QUORVEL_TRY(pattern_key_colon_regex_expr(state, q)));
      }
      state.push_terminal_rule(std::string(kAdditionalExcludedKeyColonTerminal),
                               choice_expr(std::move(terminal_list)));
    }
  } else {
    QUORVEL_TRY(excluded_key_colons(state));
  }
  GrammarExpr body =
      GrammarExpr::subtract(any_key_colon(), symbol_expr(kAdditionalExcludedKeyColonTerminal));
  {
    ProvenanceScope scope(state, kProvenancePattern);
    state.push_rule(std::string(kAdditionalKeyColonShared), std::move(body));
  }
  state.additional_key_colon_rule = std::string(kAdditionalKeyColonShared);
  return symbol_expr(kAdditionalKeyColonShared);
}

base::Result<GrammarExpr> foreign_pattern_addback(JsonSchemaLowering& state, std::string_view q,
                                                  const std::set<std::string>& fixed_names,
                                                  const std::vector<std::string>& patterns) {
  GrammarExpr e = QUORVEL_TRY(pattern_key_colon_regex_expr(state, q));
  for (const std::string& n : fixed_names) {
    if (QUORVEL_TRY(pattern_properties_regex(state, q, n))) {
      e = GrammarExpr::subtract(std::move(e), property_key_colon_expr(state, "", n));
    }
  }
  for (const std::string& p : patterns) {
    GrammarExpr own = QUORVEL_TRY(pattern_key_colon_regex_expr(state, p));
    e = GrammarExpr::subtract(std::move(e), std::move(own));
  }
  return e;
}

base::Result<GrammarExpr> additional_key_colon_with_addbacks(
    JsonSchemaLowering& state, const std::set<std::string>& fixed_names,
    const std::vector<std::string>& patterns) {
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(QUORVEL_TRY(shared_additional_key_colon(state)));
  for (const std::string& n : state.open_object_property_names) {
    if (fixed_names.count(n)) continue;
    bool claimed = false;
    for (const std::string& p : patterns) {
      if (QUORVEL_TRY(pattern_properties_regex(state, p, n))) {
        claimed = true;
        break;
      }
    }
    if (!claimed) alternatives.push_back(property_key_colon_expr(state, "", n));
  }
  for (const std::string& q : state.pattern_property_patterns) {
    if (std::find(patterns.begin(), patterns.end(), q) != patterns.end()) continue;
    alternatives.push_back(QUORVEL_TRY(foreign_pattern_addback(state, q, fixed_names, patterns)));
  }
  return choice_expr(std::move(alternatives));
}

base::Result<GrammarExpr> local_additional_key_colon(JsonSchemaLowering& state,
                                                     const std::set<std::string>& fixed_names,
                                                     const std::vector<std::string>& patterns) {
  if (!patterns.empty()) return additional_key_colon_with_addbacks(state, fixed_names, patterns);
  const std::set<std::string>& literal_names = state.open_object_property_names;
  for (const std::string& n : fixed_names) {
    if (literal_names.count(n)) continue;
    for (const std::string& q : state.pattern_property_patterns) {
      base::Result<bool> m = pattern_properties_regex(state, q, n);
      if (!m && !is_size_limit_error(m.error())) return std::unexpected(std::move(m).error());
      if (!m || *m) return additional_key_colon_with_addbacks(state, fixed_names, {});
    }
  }
  std::vector<std::string> key(fixed_names.begin(), fixed_names.end());
  if (auto it = state.additional_key_colon_local_rules.find(key);
      it != state.additional_key_colon_local_rules.end()) {
    return symbol_expr(it->second);
  }
  GrammarExpr shared = QUORVEL_TRY(shared_additional_key_colon(state));
  GrammarExpr excluded = QUORVEL_TRY(excluded_key_colons(state));
  std::vector<std::string> declared;  // ascending, unique (a set's order)
  for (const std::string& n : fixed_names) {
    if (literal_names.count(n)) declared.push_back(n);
  }
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(std::move(shared));
  alternatives.push_back(minus_names(state, std::move(excluded), declared));
  const std::string name = state.fresh_name("json_additional_key_colon_local");
  state.push_value_rule(name, choice_expr(std::move(alternatives)));
  state.additional_key_colon_local_rules.emplace(std::move(key), name);
  return symbol_expr(name);
}

base::Result<GrammarExpr> exclude_own_patterns(JsonSchemaLowering& state, GrammarExpr e,
                                               const std::vector<std::string>& patterns) {
  const bool compat = json_schema_compat_flag();
  for (const std::string& p : patterns) {
    if (compat && rewrite_pattern_shorthands(p) == ".*") continue;
    GrammarExpr own = QUORVEL_TRY(pattern_key_colon_regex_expr(state, p));
    e = GrammarExpr::subtract(std::move(e), std::move(own));
  }
  return e;
}

base::Result<GrammarExpr> additional_key_colon_expr(JsonSchemaLowering& state,
                                                    const std::set<std::string>& fixed_names,
                                                    const std::vector<std::string>& patterns) {
  const bool compat = json_schema_compat_flag();
  for (const std::string& p : patterns) {
    if (is_universal_pattern(p, compat)) return choice_expr({});
  }
  const std::size_t literal_count = state.open_object_property_names.size();
  if (fixed_names.empty() && patterns.empty() && literal_count == 0 &&
      state.pattern_property_patterns.empty()) {
    return any_key_colon();
  }
  const bool share = share_ap_addback_enabled();
  GrammarExpr e;
  if (!fixed_names.empty()) {
    if (!patterns.empty()) {
      e = QUORVEL_TRY(additional_key_colon_with_addbacks(state, fixed_names, patterns));
    } else if (compat) {
      const std::vector<std::string> names(fixed_names.begin(), fixed_names.end());
      return GrammarExpr::subtract(any_key_colon(), key_colon_choice(state, names));
    } else if (share && literal_count > kManyLiteralNames) {
      e = QUORVEL_TRY(local_additional_key_colon(state, fixed_names, {}));
    } else {
      e = QUORVEL_TRY(additional_key_colon_with_addbacks(state, fixed_names, {}));
    }
  } else if (share && !compat) {
    e = QUORVEL_TRY(local_additional_key_colon(state, fixed_names, patterns));
  } else if (literal_count > kManyLiteralNames) {
    e = QUORVEL_TRY(additional_key_colon_with_addbacks(state, fixed_names, patterns));
  } else if (patterns.empty() && state.pattern_property_patterns.empty()) {
    std::vector<GrammarExpr> alternatives;
    alternatives.push_back(QUORVEL_TRY(shared_additional_key_colon(state)));
    alternatives.push_back(QUORVEL_TRY(excluded_key_colons(state)));
    e = choice_expr(std::move(alternatives));
  } else {
    e = QUORVEL_TRY(additional_key_colon_with_addbacks(state, fixed_names, patterns));
  }
  return exclude_own_patterns(state, std::move(e), patterns);
}

}  // namespace quorvel::json_schema
