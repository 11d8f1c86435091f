// Property key colons: the key of an object member followed by the key
// separator (": "), for fixed property names, for the keys a
// patternProperties pattern matches, and for additional properties; and the
// pattern services behind them (does a pattern match a name, which of the
// document's literal names does it match, the key-colon regex of a pattern).
//
//   GrammarExpr k = property_key_colon_expr(state, ", ", "a.b");
//   // Regex ", \"a\.b\": " (outside split-literal and compatibility mode)
//   bool m = QUORVEL_TRY(pattern_properties_regex(state, "^x-", "x-id"));   // true
//   GrammarExpr p = QUORVEL_TRY(pattern_member_key_colon(state, "^x-", {"x-id"}));
//   GrammarExpr a = QUORVEL_TRY(additional_key_colon_expr(state, {"a", "b"}, {}));
//
// Layout: the grammar accepts one JSON layout, so a key colon is the key as
// a canonical JSON string literal (json_string_literal: \" \\ \b \t \n \f \r,
// \u00xx for other controls, everything else raw) followed by ": "; a member
// after the first carries the separator ", " in front.
//
// Document tables read from the state: `open_object_property_names` (the
// literal names: every property and required name of the objects that admit
// further keys or have patternProperties) and `pattern_property_patterns`
// (every patternProperties pattern, sorted, unique).
//
// Pattern matching. A pattern is rewritten (rewrite_pattern_shorthands) and
// compiled by regex::RegexMatcher (program 10 MiB, lazy DFA 2 MiB, nesting
// 250) once per family of states that share `pattern_regex_cache`; a name
// matches when the pattern matches somewhere in it (JSON Schema's unanchored
// search). Compile failures are cached like successes. A pattern whose
// program is over the size limit (message containing "Compiled regex exceeds
// size limit") matches no literal name; the callers below treat it that way.
// Every lookup, compile and match holds the cache's mutex.
//
// Rules pushed (names from fresh_name unless fixed):
//   json_pattern_key_colon_<n>                      pattern's keys minus literal names
//   json_pattern_key_colon_overlap_literals_<n>     literal names a pattern matches
//   json_pattern_key_colon_appearance_<n>           a pattern member's keys in one object
//   json_pattern_key_colon_full_<n>                 (add-back switch off)
//   JSON_ADDITIONAL_KEY_COLON_SHARED                any key except the document's special keys
//   JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED       those special keys (terminal form)
//   json_additional_excluded_key_colon_shared       the same language (rule form)
//   json_additional_key_colon_local_<n>             per list of fixed names
// Each is memoised in the state and built at most once per run (the memo
// maps of JsonSchemaLowering). Nothing is memoised for a failed request.
//
// Errors (GrammarParse): "invalid patternProperties regex " + pattern + ": "
// + the engine's text; the key-colon regex errors of pattern_key_colon_regex
// ("invalid string pattern ..."). They pass through every operation
// unchanged. property_key_colon_expr never fails.
//
// Modes: split-literal mode (json_schema_split_literal_terminals) writes keys
// as sequences of shared terminals; the compatibility flag of the calling
// thread (json_schema_compat_flag) selects literal key colons and the key
// string terminals JSON_KEY_STRING / JSON_ADDITIONAL_KEY_STRING.
//
// Threads: a state is used by one thread at a time; only the two caches are
// shared and locked.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/regex/regex_matcher.hpp"

namespace quorvel::json_schema {

// The cached compile of one patternProperties pattern: the matcher, or the
// engine's error (kept to be reported on every use).
struct PatternRegexCacheEntry {
  base::Result<regex::RegexMatcher> compiled;
};

// The substring by which a size-limit failure of the matching engine is
// recognised.
inline constexpr std::string_view kRegexSizeLimitText = "Compiled regex exceeds size limit";

// Fixed names of the shared additional-key rules.
inline constexpr std::string_view kAdditionalKeyColonShared = "JSON_ADDITIONAL_KEY_COLON_SHARED";
inline constexpr std::string_view kAdditionalExcludedKeyColonTerminal =
    "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED";
inline constexpr std::string_view kAdditionalExcludedKeyColonRule =
    "json_additional_excluded_key_colon_shared";

// ---- Fixed names ----------------------------------------------------------------

// The member separator of a member after the first.
inline constexpr std::string_view kMemberSeparator = ", ";

// The key colon of the fixed property `name` with `separator` ("" or ", ")
// in front. Split-literal mode: the sequence of [JSON_ITEM_SEPARATOR],
// [JSON_QUOTE unless literal_key_merge_open], the rest of the key text as a
// literal (when not empty), and JSON_KEY_SEPARATOR (literal_key_merge_close)
// or JSON_KEY_SUFFIX; a single element alone. Compatibility mode: one
// Literal of separator, key text and ": ". Otherwise one Regex of the same
// bytes, regex-escaped. Never fails.
grammar::GrammarExpr property_key_colon_expr(JsonSchemaLowering& state, std::string_view separator,
                                             std::string_view name);

// The same operation under its other name.
inline grammar::GrammarExpr property_key_expr(JsonSchemaLowering& state, std::string_view separator,
                                              std::string_view name) {
  return property_key_colon_expr(state, separator, name);
}

// The choice (choice_expr) of the key colons, without separator, of `names`
// in the given order.
grammar::GrammarExpr key_colon_choice(JsonSchemaLowering& state,
                                      const std::vector<std::string>& names);

// ---- Pattern services -----------------------------------------------------------

// Whether `pattern` matches somewhere in `name` (see the file comment).
base::Result<bool> pattern_properties_regex(JsonSchemaLowering& state, std::string_view pattern,
                                            std::string_view name);

// The literal names the pattern matches, ascending; memoised per run. The
// empty list for a pattern over the size limit; other errors returned (and
// not memoised). No compile at all when there are no literal names.
base::Result<std::vector<std::string>> names_matched_by_pattern(JsonSchemaLowering& state,
                                                                std::string_view pattern);

// The key-colon regex text of the pattern (pattern_key_colon_regex, plain
// form), cached in the shared `string_pattern_cache` with its failures.
base::Result<std::string> cached_pattern_key_colon_regex(JsonSchemaLowering& state,
                                                         std::string_view pattern);

// ---- Pattern-property key colons ------------------------------------------------

// A reference to the pattern's key-colon rule: the pattern's keys minus the
// document's literal names, each followed by ": ".
base::Result<grammar::GrammarExpr> pattern_key_colon(JsonSchemaLowering& state,
                                                     std::string_view pattern);

// None when the pattern matches no literal name; otherwise a reference to
// the rule of the key colons of the literal names it matches.
base::Result<std::optional<grammar::GrammarExpr>> pattern_overlap_literals(
    JsonSchemaLowering& state, std::string_view pattern);

// A reference to the rule of the keys a pattern member of an object with the
// fixed names `fixed_names` accepts: every key the pattern matches except
// those fixed names, each followed by ": ".
base::Result<grammar::GrammarExpr> pattern_member_key_colon(JsonSchemaLowering& state,
                                                            std::string_view pattern,
                                                            const std::set<std::string>& fixed_names);

// ---- Additional-property key colons ---------------------------------------------

// The key colon of an additional member of an object with fixed names
// `fixed_names` and own patterns `patterns` (schema order): any key that is
// not a fixed name and that no own pattern matches, followed by ": ". The
// empty choice when an own pattern is universal ("" always, ".*" outside
// compatibility mode).
base::Result<grammar::GrammarExpr> additional_key_colon_expr(
    JsonSchemaLowering& state, const std::set<std::string>& fixed_names,
    const std::vector<std::string>& patterns);

// A reference to JSON_ADDITIONAL_KEY_COLON_SHARED: any key except the
// document's literal names and the keys of its patterns.
base::Result<grammar::GrammarExpr> shared_additional_key_colon(JsonSchemaLowering& state);

// A reference to json_additional_excluded_key_colon_shared: exactly the
// document's literal names and the keys of its patterns.
base::Result<grammar::GrammarExpr> excluded_key_colons(JsonSchemaLowering& state);

// The shared rule plus the excluded keys that are ordinary in this object,
// as a per-object local rule (memoised by fixed names when `patterns` is
// empty).
base::Result<grammar::GrammarExpr> local_additional_key_colon(
    JsonSchemaLowering& state, const std::set<std::string>& fixed_names,
    const std::vector<std::string>& patterns);

// The choice of the shared rule, the key colons of the literal names that
// are ordinary here, and the foreign patterns' ordinary keys.
base::Result<grammar::GrammarExpr> additional_key_colon_with_addbacks(
    JsonSchemaLowering& state, const std::set<std::string>& fixed_names,
    const std::vector<std::string>& patterns);

// The keys of the foreign pattern q that are additional in this object.
base::Result<grammar::GrammarExpr> foreign_pattern_addback(
    JsonSchemaLowering& state, std::string_view q, const std::set<std::string>& fixed_names,
    const std::vector<std::string>& patterns);

// `e` minus the key-colon regex of each own pattern, in order (".*" skipped
// in compatibility mode).
base::Result<grammar::GrammarExpr> exclude_own_patterns(JsonSchemaLowering& state,
                                                        grammar::GrammarExpr e,
                                                        const std::vector<std::string>& patterns);

}  // namespace quorvel::json_schema
