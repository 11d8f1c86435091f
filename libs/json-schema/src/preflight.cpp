#include "quorvel/json_schema/preflight.hpp"

#include <string>
#include <vector>

#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/quoted_text.hpp"
#include "quorvel/json_schema/schema_statistics.hpp"
#include "quorvel/json_schema/string_formats.hpp"

namespace quorvel::json_schema {

namespace {

namespace sw = base::switches;

// The node limit, or the refusal of a bad setting.
base::Result<std::uint64_t> max_schema_nodes() {
  auto raw = base::env_lookup(sw::kJsonSchemaMaxNodes);
  if (!raw || !base::is_valid_utf8(*raw)) return kDefaultMaxSchemaNodes;
  if (base::trim_unicode_space(*raw).empty()) return kDefaultMaxSchemaNodes;
  auto limit = parse_json_schema_usize(*raw);
  if (!limit || *limit == 0) {
    return base::GrammarParseError(std::string(sw::kJsonSchemaMaxNodes) +
                                   " must be a positive integer node limit, got " +
                                   quote_escaped(*raw));
  }
  return *limit;
}

// Visits every value in pre-order (an object before its member values,
// members and elements in document order) until `visit` returns false.
template <typename Visit>
void walk_preorder(const base::JsonValue& root, Visit&& visit) {
  std::vector<const base::JsonValue*> pending{&root};
  while (!pending.empty()) {
    const base::JsonValue* v = pending.back();
    pending.pop_back();
    if (!visit(*v)) return;
    if (const base::JsonArray* items = v->as_array()) {
      for (auto it = items->rbegin(); it != items->rend(); ++it) pending.push_back(&*it);
    } else if (const base::JsonObject* object = v->as_object()) {
      for (std::size_t i = object->size(); i-- > 0;) pending.push_back(&object->member_at(i).value);
    }
  }
}

base::Result<void> check_one_pattern_map(const base::JsonObject& patterns) {
  if (patterns.size() < 2) return {};
  regex::ExprBuilder builder;
  std::vector<regex::ExprRef> exprs;
  exprs.reserve(patterns.size());
  for (const base::JsonMember& m : patterns) {
    exprs.push_back(QUORVEL_TRY(pattern_properties_derivative_regex(m.key, builder)));
  }
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    for (std::size_t j = i + 1; j < exprs.size(); ++j) {
      const std::string& a = patterns.member_at(i).key;
      const std::string& b = patterns.member_at(j).key;
      const std::string pair = "/" + a + "/ and /" + b + "/";
      auto both = builder.mk_and({exprs[i], exprs[j]});
      if (!both) {
        return base::GrammarParseError("can't determine if patternProperty regexes " + pair +
                                       " are disjoint: " + both.error().message());
      }
      switch (builder.check_nonempty(*both, kPatternDisjointFuel)) {
        case regex::OverlapOutcome::kNoOverlap:
          break;
        case regex::OverlapOutcome::kUndecided:
          return base::GrammarParseError("can't determine if patternProperty regexes " + pair +
                                         " are disjoint");
        case regex::OverlapOutcome::kOverlap:
          return base::GrammarParseError("patternProperty regexes " + pair + " are not disjoint");
      }
    }
  }
  return {};
}

}  // namespace

base::Result<void> preflight_json_schema(const base::JsonValue& schema) {
  if (base::parse_lenient_flag(base::env_lookup(sw::kJsonSchemaAllowLarge)).value_or(false)) {
    return {};
  }
  const std::uint64_t limit = QUORVEL_TRY(max_schema_nodes());
  SchemaStatistics stats;
  count_schema_statistics(schema, stats);
  if (stats.nodes <= limit) return {};
  return base::GrammarParseError(
      "schema too large: nodes=" + std::to_string(stats.nodes) + " limit=" + std::to_string(limit) +
      " objects=" + std::to_string(stats.objects) + " arrays=" + std::to_string(stats.arrays) +
      " refs=" + std::to_string(stats.refs) + " definitions=" + std::to_string(stats.definitions) +
      " anyOf_branches=" + std::to_string(stats.any_of_branches) +
      " oneOf_branches=" + std::to_string(stats.one_of_branches) +
      " allOf_branches=" + std::to_string(stats.all_of_branches) + ". Set " +
      std::string(sw::kJsonSchemaAllowLarge) + "=1 to bypass or raise " +
      std::string(sw::kJsonSchemaMaxNodes) + ".");
}

bool check_pattern_properties_with_additional(const base::JsonValue& schema) {
  bool found = false;
  walk_preorder(schema, [&](const base::JsonValue& v) {
    const base::JsonValue* map = v.get("patternProperties");
    if (map != nullptr && map->is_object() && map->get("additionalProperties") != nullptr &&
        map->get("type") != nullptr) {
      found = true;
    }
    return !found;
  });
  return found;
}

base::Result<void> check_pattern_properties_disjoint(const base::JsonValue& schema) {
  base::Result<void> result;
  walk_preorder(schema, [&](const base::JsonValue& v) {
    const base::JsonValue* map = v.get("patternProperties");
    if (map == nullptr || !map->is_object()) return true;
    result = check_one_pattern_map(*map->as_object());
    return result.has_value();
  });
  return result;
}

}  // namespace quorvel::json_schema
