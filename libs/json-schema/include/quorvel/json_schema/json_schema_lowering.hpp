// JsonSchemaLowering: the state of one lowering run of a loaded JSON Schema
// document into a named grammar, and the operations that every part of that
// lowering shares (rule naming and emission, the dispatch from a schema node
// to its grammar expression, references, the structural memo, isolated child
// runs).
//
// One run:
//
//   JsonSchemaLowering state(document, options);   // driver fills the tables
//   state.define_json_terminals();                 // the fixed JSON vocabulary
//   std::string root = state.fresh_name("schema_root");   // "schema_root_0"
//   state.ref_rules.emplace("#", root);
//   GrammarExpr body = QUORVEL_TRY(state.lower_expr(document.root));
//   state.push_value_rule(root, std::move(body));
//
// Rules. Every emitted rule is appended to `rules` in emission order by one of
// four pushes: push_rule (a terminal; records provenance), push_value_rule (a
// parser rule), push_fragment_terminal (a terminal building block only other
// terminals refer to) and push_terminal_rule (a terminal without provenance).
// Generated names come from fresh_name: the prefix, "_" and one counter shared
// by all prefixes, skipping names already in use.
//
// Provenance. Each terminal name pushed with push_rule gets a class: 0 other,
// 1 literal (fixed JSON text: quotes, separators, true, false, null,
// enumerated strings), 2 pattern (text bounded by string, pattern or item
// constraints). The class is the state's `provenance` byte at the push; a name
// pushed again keeps the larger class. Lowerings set `provenance` around a
// region of pushes and restore it afterwards.
//
// Dispatch. lower_expr is the entry for any node: true -> the symbol
// "json_value", false -> an empty Choice (matches nothing), a reference ->
// schema_ref, an object node -> lower_memoized, which consults the structural
// memo, refuses a lowering that repeats an unfinished one of the same state,
// and calls lower_schema_object (combinators, not, const, enum, then the type
// dispatch lower_node).
//
// Errors. Every failure that schema input can cause comes back as a
// GrammarParse error whose message is the text the import reports unchanged;
// a message about one node is the node's location, ": " and the sentence.
// Broken invariants are fatal errors. Nothing is rolled back after a failure:
// names, counters and rules pushed before it stay.
//
// Nesting. lower_expr counts how deep it is nested in itself; beyond
// kMaxSchemaNesting levels it fails with "schema nesting exceeds 256 levels",
// so no schema can exhaust the call stack through the lowering.
//
// Threads. A state is used by one thread at a time. Only the two regex caches
// are shared (with the isolated child states of new_isolated), each behind
// its own mutex. Child states may be lowered on other threads; merging them
// back (merge_isolated) runs on the parent's thread, in a fixed order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/schema_nesting.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// ---------------------------------------------------------------------------
// Provenance classes of terminal names.

inline constexpr std::uint8_t kProvenanceOther = 0;
inline constexpr std::uint8_t kProvenanceLiteral = 1;
inline constexpr std::uint8_t kProvenancePattern = 2;

// The merge of two classes: 2 when either is 2, else 1 when either is 1,
// else 0 (any value above 2 counts as 2).
std::uint8_t merge_provenance(std::uint8_t a, std::uint8_t b);

// ---------------------------------------------------------------------------
// Records kept in the state.

// One integer range atom of the document: the integers from `lower` to
// `upper`, both inclusive; an absent bound is unbounded. Its terminal rule is
// named `name` ("JSON_INTEGER_ATOM_" and the atom's position).
struct IntegerRangeAtom {
  std::optional<std::int64_t> lower;
  std::optional<std::int64_t> upper;
  std::string name;

  friend bool operator==(const IntegerRangeAtom&, const IntegerRangeAtom&) = default;
};

// Counters of the fixed-object lowering for one shape (property count,
// required count).
struct FixedObjectShapeStats {
  std::uint64_t calls = 0;
  double symbols_ms = 0;
  double graph_ms = 0;
  double detmin_ms = 0;
  double total_ms = 0;
};

// Counters of the fixed-object lowering of one run, printed by the finish
// when profiling is on.
struct FixedObjectStats {
  std::uint64_t calls = 0;
  std::uint64_t total_items = 0;
  std::uint64_t template_hits = 0;
  std::uint64_t template_misses = 0;
  // (property count, required count) -> counters, ascending.
  std::map<std::pair<std::uint64_t, std::uint64_t>, FixedObjectShapeStats> shapes;
};

// One entry of the compiled-pattern cache; its contents (the compiled
// matcher or the compile error) belong to the pattern-name matching, which
// defines this type.
struct PatternRegexCacheEntry;

// The compiled patternProperties regexes of a family of runs (a state and its
// isolated children): pattern text as written -> entry. Failures are cached
// like successes. Every lookup, compile and match holds `mutex` for its whole
// duration. Filled by pattern_properties_regex.
struct PatternRegexCache {
  std::mutex mutex;
  absl::flat_hash_map<std::string, std::shared_ptr<const PatternRegexCacheEntry>> entries;
};

// The key-colon regex texts of patterns of a family of runs: pattern text ->
// the regex text, or the error (failures cached like successes). Every
// lookup and build holds `mutex`. Filled by the pattern key-colon lowering.
struct StringPatternCache {
  std::mutex mutex;
  absl::flat_hash_map<std::string, base::Result<std::string>> entries;
};

// The key of a finished fixed-object automaton template: one byte per
// property in property order (1 required, 0 optional) and five symbol-table
// positions per property.
struct ClosedObjectTemplateKey {
  std::vector<std::uint8_t> required;
  std::vector<std::uint32_t> positions;

  friend bool operator==(const ClosedObjectTemplateKey&, const ClosedObjectTemplateKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ClosedObjectTemplateKey& k) {
    return H::combine(std::move(h), k.required, k.positions);
  }
};

// The lowering frames and memo entries of lower_memoized, defined in
// lowering_frames.hpp (they hold structural memo keys).
struct LoweringFrame;
struct StructuralMemoCandidate;

// ---------------------------------------------------------------------------
// The lowering state.

class JsonSchemaLowering {
 public:
  // A fresh state over `document` (borrowed for the whole run; it must
  // outlive the state) with a copy of `options`: every table empty, every
  // counter 0, the two regex caches new and empty, the structural memo on,
  // `fixed_object_stats` present exactly when QUORVEL_PROFILE_COMPILE or
  // QUORVEL_PROFILE_COMPILE_SUMMARY is set. The document tables
  // (open_object_property_names, pattern_property_patterns,
  // integer_range_atoms, ref_targets, shared_property_string_shapes,
  // structural_memo_enabled) are the driver's to fill. No rule exists yet:
  // call define_json_terminals before lowering anything.
  JsonSchemaLowering(const SchemaDocument& document, JsonSchemaLowerOptions options);

  JsonSchemaLowering(JsonSchemaLowering&&) noexcept;
  JsonSchemaLowering& operator=(JsonSchemaLowering&&) noexcept;
  JsonSchemaLowering(const JsonSchemaLowering&) = delete;
  JsonSchemaLowering& operator=(const JsonSchemaLowering&) = delete;
  ~JsonSchemaLowering();

  // ---- Fields (public: every lowering step reads and writes them) ---------

  // Counters of the fixed-object lowering; present only when profiling.
  std::optional<FixedObjectStats> fixed_object_stats;
  // Every emitted rule, in emission order.
  std::vector<grammar::NamedRule> rules;
  // The distinct patternProperties patterns of the document, ascending.
  std::vector<std::string> pattern_property_patterns;
  // The integer range atoms of the document, ascending and disjoint.
  std::vector<IntegerRangeAtom> integer_range_atoms;
  // The active lowering frames (lower_memoized), oldest first.
  std::vector<LoweringFrame> frames;
  // Name of the shared rule "additional key + key separator", once made.
  std::optional<std::string> additional_key_colon_rule;
  // Name of the shared rule "additional key excluding the declared names and
  // patterns + key separator", once made.
  std::optional<std::string> excluded_key_colon_rule;
  // The lowering options of the run.
  JsonSchemaLowerOptions options;
  // The loaded document (borrowed; never null).
  const SchemaDocument* document = nullptr;
  // Shared with isolated child states.
  std::shared_ptr<PatternRegexCache> pattern_regex_cache;
  std::shared_ptr<StringPatternCache> string_pattern_cache;
  // Finished automata of the fixed-object lowering, by template key.
  absl::flat_hash_map<ClosedObjectTemplateKey, grammar::ExprNFA> fixed_object_templates;
  // Structural memo: key hash -> candidates in insertion order.
  absl::flat_hash_map<std::uint64_t, std::vector<StructuralMemoCandidate>> structural_memo;
  // String-character rule names by length (subsystem of the string
  // lowering): "json_string_char_exact_<n>" and friends.
  std::map<std::uint64_t, std::string> string_char_exact_rules;
  std::map<std::uint64_t, std::string> string_char_upto_rules;
  std::map<std::uint64_t, std::string> string_char_upto_close_rules;
  // Key (n, open, close).
  std::map<std::tuple<std::uint64_t, bool, bool>, std::string> string_char_unbounded_rules;
  std::map<std::uint64_t, std::string> string_char_exact_open_rules;
  std::map<std::uint64_t, std::string> string_char_upto_wrapped_rules;
  // Key (min, max).
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> string_char_bounded_wrapped_rules;
  // Declared property names of objects that admit further keys (also called
  // the literal names of the document).
  std::set<std::string> open_object_property_names;
  // Key-colon rule memos of the property-key lowering (rule names).
  // Fixed names of an object (ascending) -> its local additional-key rule.
  std::map<std::vector<std::string>, std::string> additional_key_colon_local_rules;
  // Pattern text -> its key-colon rule.
  std::map<std::string, std::string> pattern_key_colon_rules;
  // Pattern text -> the literal names the pattern matches.
  std::map<std::string, std::vector<std::string>> pattern_key_string_lists;
  // Pattern text -> its overlap-literals rule.
  std::map<std::string, std::string> pattern_key_colon_overlap_rules;
  // (pattern text, matched fixed names ascending) -> its appearance rule.
  std::map<std::pair<std::string, std::vector<std::string>>, std::string>
      pattern_key_colon_appearance_rules;
  // Provenance class of each name pushed with push_rule.
  std::map<std::string, std::uint8_t> name_provenance;
  // For each pattern terminal rule, the string keywords that produced it
  // (push_string_rule).
  std::map<std::string, StringKeywords> pattern_terminal_keys;
  // String keywords with a pattern used by more than one property value.
  std::set<StringKeywords> shared_property_string_shapes;
  // Reference text -> the rule that lowers its target ("#" -> the root rule).
  std::map<std::string, std::string> ref_rules;
  // Reference text -> the node it designates (nodes of `document`).
  std::map<std::string, const SchemaNode*> ref_targets;
  // References being expanded inline right now; part of the memo key.
  std::set<std::string> active_refs;
  std::uint64_t memo_hits = 0;
  std::uint64_t memo_misses = 0;
  // Every rule name handed out or pushed.
  std::set<std::string> used_names;
  // Suffix of the next fresh name.
  std::uint64_t name_counter = 0;
  // Set once the integer atom terminals have been emitted.
  bool integer_atoms_emitted = false;
  // Switches the structural memo.
  bool structural_memo_enabled = true;
  // Provenance class recorded for names pushed now (0, 1 or 2).
  std::uint8_t provenance = kProvenanceOther;
  // How deep lower_expr is nested right now (the nesting limit).
  std::uint32_t lower_expr_depth = 0;

  // ---- Rule naming and emission -----------------------------------------------

  // The prefix, "_" and `name_counter` in decimal; the counter grows by one
  // per candidate, and a candidate already in `used_names` is skipped. The
  // returned name is entered in `used_names`. Never fails.
  std::string fresh_name(std::string_view prefix);

  // Appends a terminal rule (terminal, not internal); enters the name in
  // `used_names` and merges `provenance` into `name_provenance[name]`.
  void push_rule(std::string name, grammar::GrammarExpr expr);

  // Appends a parser rule (neither terminal nor internal); enters the name in
  // `used_names`; records no provenance. An ExprNFA body first has every
  // inline Regex inside its labels lifted into a terminal rule of its own
  // (json_fa_regex_symbol); when any label held one, the automaton's cached
  // minimal form is dropped.
  void push_value_rule(std::string name, grammar::GrammarExpr expr);

  // Appends a fragment terminal (terminal and internal: a building block that
  // only other terminal rules refer to); enters the name in `used_names`;
  // records no provenance.
  void push_fragment_terminal(std::string name, grammar::GrammarExpr expr);

  // Appends an emitting terminal (terminal, not internal) and enters the
  // name in `used_names`, without recording provenance.
  void push_terminal_rule(std::string name, grammar::GrammarExpr expr);

  // ---- The JSON terminal vocabulary -------------------------------------------

  // Appends the fixed vocabulary, in this order: JSON_STRING_CHAR (fragment),
  // [JSON_QUOTE], JSON_STRING, [JSON_KEY_STRING_CHAR, JSON_KEY_STRING,
  // JSON_ADDITIONAL_KEY_STRING_CHAR, JSON_ADDITIONAL_KEY_STRING],
  // JSON_ITEM_SEPARATOR, JSON_KEY_SEPARATOR, [JSON_KEY_SUFFIX], JSON_INTEGER,
  // JSON_NUMBER, JSON_BOOL, JSON_NULL, json_array, json_object, json_value.
  // The rules in brackets exist only in split-literal mode (JSON_QUOTE,
  // JSON_KEY_SUFFIX) or compatibility mode (the four key rules); both modes
  // are read from the calling thread / process (json_schema_compat_flag,
  // json_schema_split_literal_terminals), not from `options`. The texts
  // describe one layout: no whitespace, except one space after each comma
  // and each colon. Cannot fail.
  void define_json_terminals();

  // ---- Dispatch -----------------------------------------------------------------

  // The expression of the JSON texts `node` accepts. true -> Symbol
  // json_value; false -> empty Choice; Ref -> schema_ref; an object node
  // whose record holds only a non-empty allOf is first offered to the
  // literal/pattern pair merge; any other object node -> lower_memoized.
  // Errors: those of the lowerings reached; "schema nesting exceeds 256
  // levels" when nested more than kMaxSchemaNesting calls deep.
  base::Result<grammar::GrammarExpr> lower_expr(const SchemaNode& node);

  // The node lowering behind the structural memo and the recursion guard
  // (see the file comment). Error for a lowering that repeats an unfinished
  // one with an equal key and no new $ref rule in between:
  //   <location>: recursive schema constraint revisits an unresolved lowering
  //   state; this recursive constraint specialization is not supported
  base::Result<grammar::GrammarExpr> lower_memoized(const SchemaNode& node);

  // The object schema's expression, by the first case that applies: allOf,
  // anyOf, oneOf (the combinator lowerings); not ("<location>: not is only
  // supported for mutually exclusive object-property anyOf branches"); const;
  // enum; a single family implied by keyword groups without `type`; the
  // type list (untyped_type_list -> lower_node per entry).
  base::Result<grammar::GrammarExpr> lower_schema_object(const SchemaNode& node,
                                                         const SchemaObject& record);

  // The type codes to lower an object record as: a copy of `type` when
  // present; otherwise the single family its keyword groups imply, none for
  // no group, or the error "<location>: untyped schemas with constraints for
  // multiple primitive families are unsupported".
  base::Result<std::vector<JsonType>> untyped_type_list(std::string_view location,
                                                        const SchemaObject& record) const;

  // The expression for values of one JSON type under `record`: null ->
  // JSON_NULL, boolean -> JSON_BOOL, object/array/string -> the container and
  // string lowerings of the record's groups (or default groups), number ->
  // the number lowering, integer -> the number lowering of a copy of the
  // number keywords with the integer flag set.
  base::Result<grammar::GrammarExpr> lower_node(JsonType type, const SchemaObject& record);

  // choice_expr of lower_node(family) followed by the symbols of the other
  // families, in the order json_object, json_array, JSON_STRING, JSON_NUMBER,
  // JSON_BOOL, JSON_NULL, the lowered one skipped.
  base::Result<grammar::GrammarExpr> lower_single_family_untyped(JsonType family,
                                                                 const SchemaObject& record);

  // ---- Literals and values ------------------------------------------------------

  // The expression that reads exactly the JSON text of `value` in the
  // grammar's layout: null/true/false literals, numbers as the compact JSON
  // writer prints them (integers in decimal; floats as the shortest digits
  // that read back, an integral float below 1e16 with ".0", very large or
  // small ones in exponent form), strings as the exact JSON string literal
  // (string_literal_value_expr), arrays "[" items joined by
  // JSON_ITEM_SEPARATOR "]", objects "{" members (key label, value) joined by
  // JSON_ITEM_SEPARATOR "}" in document order. Never fails. Recursion over
  // `value` is bounded by the JSON reader's own nesting limit.
  grammar::GrammarExpr json_literal_expr(const base::JsonValue& value);

  // lower_expr of `node`, then lower_value_choice of the result.
  base::Result<grammar::GrammarExpr> lower_value_expr(const SchemaNode& node);

  // The expression used for a property, item or member value lowered as
  // `value`: a symbol reference stays as it is; anything else is pushed as a
  // parser rule under a fresh "programmatic_schema_value" name and that
  // rule's symbol returned.
  base::Result<grammar::GrammarExpr> lower_value_choice(grammar::GrammarExpr value);

  // ---- References ------------------------------------------------------------------

  // The node a local reference designates: validate_local_ref, then
  // `ref_targets`. Errors: validate_local_ref's, or "unsupported or
  // unresolved local $ref " followed by the reference as written.
  base::Result<const SchemaNode*> resolve_local_ref(std::string_view reference) const;
  // The same operation under the name other lowerings use.
  base::Result<const SchemaNode*> resolve_ref(std::string_view reference) const {
    return resolve_local_ref(reference);
  }

  // The symbol of the rule that stands for `reference`: the memoised rule
  // from `ref_rules`, or a new "schema_ref_<n>" rule entered in `ref_rules`
  // BEFORE its target is lowered (so recursion closes into a recursive
  // grammar rule) and pushed with push_value_rule after it. Errors:
  // validate_local_ref's; "unsupported or unresolved local $ref " +
  // reference; the target's own lowering error (the ref_rules entry stays,
  // no rule is pushed).
  base::Result<grammar::GrammarExpr> schema_ref(std::string_view reference);

  // ---- Isolated lowering -----------------------------------------------------------

  // A child state for lowering independently (on any thread): shares the
  // two regex caches and the document; copies options,
  // open_object_property_names, pattern_property_patterns,
  // integer_range_atoms, shared_property_string_shapes, ref_targets and
  // structural_memo_enabled; starts `name_counter` at `first_name_number`;
  // everything else fresh; then defines the JSON terminal vocabulary (on the
  // calling thread's compatibility flag). Cannot fail.
  JsonSchemaLowering new_isolated(std::uint64_t first_name_number) const;

  // Merges a child's results into this state: its rules in order (a rule
  // whose name is already a rule here must be equal in both flags and
  // expression and is dropped; otherwise appended and its name entered in
  // `used_names`), then its provenance entries (larger class wins), then its
  // pattern terminal keys, in ascending name order. Errors, ending the merge
  // at once with what was merged before kept:
  //   "isolated JSON Schema lowering produced conflicting rule " + name
  //   "isolated JSON Schema lowering produced conflicting pattern partition
  //    key for terminal " + name
  base::Result<void> merge_isolated(std::vector<grammar::NamedRule> child_rules,
                                    std::map<std::string, std::uint8_t> child_provenance,
                                    std::map<std::string, StringKeywords> child_pattern_keys);

 private:
  base::Result<grammar::GrammarExpr> lower_memoized_kind(const SchemaNode& node);
};

// ---------------------------------------------------------------------------
// Free operations on the state.

// lower_node of `type` under the node's record (an empty record for a node
// that is not an object), then a choice with the generic rules of every
// other type in the order json_object, json_array, JSON_STRING, JSON_NUMBER,
// JSON_BOOL, JSON_NULL (integer skips nothing). The lowering's error passes
// through.
base::Result<grammar::GrammarExpr> type_guarded_value_choice(JsonSchemaLowering& state,
                                                            JsonType type,
                                                            const SchemaNode& node);

// A copy of `reference` when it begins with "#", or when it contains "://"
// and ends with "#"; otherwise the error "only local JSON pointer $ref values
// are supported, got " followed by the reference (the empty text included).
// No decoding: escapes stay as written.
base::Result<std::string> validate_local_ref(std::string_view reference);

// Lifts every Regex leaf of `expr` into a terminal rule of its own, named
// fresh_name("json_fa_regex_symbol") and pushed with push_rule (the state's
// current provenance), and puts its symbol in its place; depth first, left to
// right; equal patterns give separate rules. CharClass leaves stay. In an
// ExprNFA the labels are rewritten in order, and when any label held a Regex
// the cached minimal form is dropped (`minimized` cleared, `dfa` absent).
grammar::GrammarExpr json_fa_regex_symbol(JsonSchemaLowering& state, grammar::GrammarExpr expr);

// True when `expr` holds a Regex leaf at any depth (through every child and
// the labels of nested automata). Iterative.
bool contains_regex_leaf(const grammar::GrammarExpr& expr);

// Registers a pattern terminal: pushes (name, expr) with push_rule under
// provenance 2 (the state's provenance restored afterwards), then records
// `keys` under the name in `pattern_terminal_keys` (replacing an earlier
// record of that name).
void push_string_rule(JsonSchemaLowering& state, std::string name, grammar::GrammarExpr expr,
                      StringKeywords keys);

// Sets the state's provenance class for the rules pushed while the guard
// lives, and restores the previous class when it ends.
class ProvenanceScope {
 public:
  ProvenanceScope(JsonSchemaLowering& state, std::uint8_t value)
      : state_(state), saved_(state.provenance) {
    state_.provenance = value;
  }
  ~ProvenanceScope() { state_.provenance = saved_; }
  ProvenanceScope(const ProvenanceScope&) = delete;
  ProvenanceScope& operator=(const ProvenanceScope&) = delete;

 private:
  JsonSchemaLowering& state_;
  std::uint8_t saved_;
};

}  // namespace quorvel::json_schema
