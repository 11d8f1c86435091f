// Object lowering entry. The steps run in a fixed order and the first one
// that gives a result or an error ends the lowering; see the header for the
// shapes. The counting conditions below let three common count constraints
// be expressed by the body automaton's groups instead of by counting:
//   only_required         maxProperties == |required|: only the required
//                         members, no additional ones;
//   at_most_one_optional  closed, maxProperties == |required| + 1: the
//                         optional members form an at-most-one group;
//   one_optional_required closed, minProperties == |required| + 1: the
//                         optional members form an at-least-one group.
#include "quorvel/json_schema/object_schema.hpp"

#include <utility>
#include <vector>

#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/lowering_predicates.hpp"
#include "quorvel/json_schema/object_bodies.hpp"
#include "quorvel/json_schema/object_prefix_bodies.hpp"
#include "quorvel/json_schema/open_object_bodies.hpp"
#include "quorvel/json_schema/property_dependencies.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"
#include "quorvel/json_schema/property_member.hpp"
#include "quorvel/json_schema/quoted_text.hpp"
#include "quorvel/json_schema/schema_rewrites.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

// The accepted propertyNames node: an inline string schema whose only
// constraint is a pattern (minLength 0, no maxLength, no format).
const std::string* property_names_pattern(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr) return nullptr;
  if (o->const_value || o->enum_values || o->object || o->array || o->number) return nullptr;
  if (!o->any_of.empty() || !o->one_of.empty() || !o->all_of.empty() || o->not_schema) {
    return nullptr;
  }
  if (o->type.has_value()) {
    for (const JsonType t : *o->type) {
      if (t != JsonType::kString) return nullptr;
    }
  }
  if (!o->string.has_value()) return nullptr;
  const StringKeywords& s = *o->string;
  if (s.max_length.has_value() || s.min_length != 0 || s.format.has_value() ||
      !s.pattern.has_value()) {
    return nullptr;
  }
  return &*s.pattern;
}

// The ordered body: members in order (required ones exactly once, others
// optional), then the extra member any number of times.
GrammarExpr ordered_body(const std::vector<PropertyMember>& members,
                         std::optional<GrammarExpr> extra) {
  SeparatedItems items;
  items.reserve(members.size() + 1);
  for (const PropertyMember& m : members) {
    items.emplace_back(m.first, m.required ? std::nullopt
                                           : std::optional<grammar::Quantifier>(
                                                 grammar::Quantifier::optional()));
  }
  if (extra.has_value()) {
    items.emplace_back(std::move(*extra), grammar::Quantifier::zero_or_more());
  }
  if (items.empty()) return braced_expr(GrammarExpr::empty());
  return braced_expr(GrammarExpr::separated_sequence(std::move(items), item_separator_expr(),
                                                /*allow_empty=*/true));
}

}  // namespace

base::Result<GrammarExpr> object_additional_key_colon(
    JsonSchemaLowering& state, const std::set<std::string>& fixed_names,
    const std::vector<std::string>& pattern_texts, const std::optional<std::string>& name_pattern) {
  if (!name_pattern.has_value()) return additional_key_colon_expr(state, fixed_names, pattern_texts);
  GrammarExpr key = QUORVEL_TRY(pattern_key_colon(state, *name_pattern));
  if (fixed_names.empty()) return key;
  std::vector<GrammarExpr> excluded;
  excluded.reserve(fixed_names.size());
  for (const std::string& name : fixed_names) {
    excluded.push_back(property_key_colon_expr(state, "", name));
  }
  return GrammarExpr::subtract(std::move(key), choice_expr(std::move(excluded)));
}

base::Result<ObjectKeywords> materialize_required_properties(JsonSchemaLowering& state,
                                                             const ObjectKeywords& keywords) {
  std::vector<std::string> names;
  std::set<std::string> listed;
  for (const std::string& name : keywords.required_order) {
    if (listed.insert(name).second) names.push_back(name);
  }
  for (const std::string& name : keywords.required) {
    if (listed.insert(name).second) names.push_back(name);
  }
  std::set<std::string> declared;
  for (const SchemaProperty& p : keywords.properties) declared.insert(p.name);
  bool missing = false;
  for (const std::string& name : names) {
    if (!declared.contains(name)) missing = true;
  }
  if (!missing) return keywords;
  ObjectKeywords copy = keywords;
  for (const std::string& name : names) {
    if (declared.contains(name)) continue;
    std::optional<SchemaNode> node;
    for (const SchemaProperty& entry : copy.pattern_properties) {
      const bool matches = QUORVEL_TRY(pattern_properties_regex(state, entry.name, name));
      if (!matches) continue;
      node = node.has_value() ? all_of_pair_node(*node, entry.schema) : entry.schema;
    }
    if (!node.has_value()) {
      const AdditionalProperties& ap = copy.additional_properties;
      if (const SchemaNode* schema = ap.schema_if()) {
        node = *schema;
      } else if (ap.is_forbidden()) {
        node = SchemaNode::new_false("<required:" + name + ":unsatisfiable>");
      } else {
        node = SchemaNode::new_true("<required:" + name + ">");
      }
    }
    copy.properties.push_back(SchemaProperty{name, std::move(*node)});
    declared.insert(name);
  }
  return copy;
}

base::Result<GrammarExpr> lower_object_schema(JsonSchemaLowering& state,
                                              const ObjectKeywords& input,
                                              const std::optional<std::set<std::string>>& at_least_one_of,
                                              const AtMostOneOf& at_most_one_of) {
  // 1. Required names become properties.
  const ObjectKeywords keywords = QUORVEL_TRY(materialize_required_properties(state, input));
  const bool at_most_flagged = at_most_one_of.exactly_one.has_value();
  const bool grouped = at_least_one_of.has_value() || at_most_flagged;
  const std::size_t required_count = keywords.required.size();
  const AdditionalProperties& ap = keywords.additional_properties;

  // 2. propertyNames, only without patternProperties.
  std::optional<std::string> name_pattern;
  if (keywords.pattern_properties.empty() && keywords.property_names.has_value()) {
    const SchemaNode* node = &*keywords.property_names;
    if (const std::string* target = node->ref_target_if()) {
      node = QUORVEL_TRY(state.resolve_ref(*target));
    }
    const std::string* pattern = property_names_pattern(*node);
    if (pattern == nullptr) {
      return base::GrammarParseError(
          node->location +
          ": propertyNames is only supported for inline/local-ref string pattern schemas");
    }
    name_pattern = *pattern;
  }

  // 3. Plain object.
  if (!grouped && keywords.properties.empty() && required_count == 0 &&
      keywords.min_properties == 0 && !keywords.max_properties.has_value() &&
      keywords.pattern_properties.empty() && ap.is_allowed()) {
    return symbol_expr("json_object");
  }

  // 4. Counts no object can meet.
  if (keywords.max_properties.has_value() &&
      (*keywords.max_properties < keywords.min_properties ||
       *keywords.max_properties < required_count)) {
    return choice_expr({});
  }

  // 5. Counting conditions and the fixed names.
  const std::size_t property_count = keywords.properties.size();
  const bool only_required = keywords.max_properties.has_value() &&
                             *keywords.max_properties == required_count && !grouped;
  const bool at_most_one_optional =
      keywords.max_properties.has_value() && *keywords.max_properties == required_count + 1 &&
      ap.is_forbidden() && keywords.pattern_properties.empty() && !grouped &&
      *keywords.max_properties < property_count;
  const bool one_optional_required =
      keywords.min_properties == required_count + 1 && ap.is_forbidden() &&
      keywords.pattern_properties.empty() && !grouped && property_count > required_count;
  const bool open_as_closed = only_required;
  std::set<std::string> fixed_names;
  for (const SchemaProperty& p : keywords.properties) fixed_names.insert(p.name);

  // 6. The name pattern must admit every fixed name.
  if (name_pattern.has_value()) {
    for (const std::string& name : fixed_names) {
      const bool matches = QUORVEL_TRY(pattern_properties_regex(state, *name_pattern, name));
      if (!matches) {
        return base::GrammarParseError("propertyNames pattern " + quote_escaped(*name_pattern) +
                                       " does not allow fixed property " + quote_escaped(name));
      }
    }
  }

  // 7. Property members.
  std::vector<PropertyMember> members;
  members.reserve(property_count);
  for (const SchemaProperty& p : keywords.properties) {
    const bool required = keywords.required.contains(p.name);
    if (only_required && !required) continue;
    const bool in_at_least = at_least_one_of.has_value() ? at_least_one_of->contains(p.name)
                                                         : (!required && one_optional_required);
    const bool in_at_most = at_most_flagged ? at_most_one_of.names.contains(p.name)
                                            : (!required && at_most_one_optional);
    members.push_back(QUORVEL_TRY(lower_property_member(state, p.name, p.schema,
                                                        keywords.pattern_properties, required,
                                                        in_at_least, in_at_most)));
  }

  // 8. Grouped constraints need fixed properties.
  if ((!keywords.pattern_properties.empty() || keywords.properties.empty()) && grouped) {
    return base::GrammarParseError(
        "grouped anyOf object factoring requires fixed object properties without "
        "patternProperties");
  }

  // 9. Fixed-property objects.
  if (keywords.pattern_properties.empty() && !keywords.properties.empty()) {
    const bool small = required_count != 0 || grouped || !ap.is_schema() ||
                       property_count < kLargeOpenObjectProperties;
    bool long_strings = false;
    if (ap.is_forbidden() && !grouped) {
      for (const SchemaProperty& p : keywords.properties) {
        if (schema_has_long_string_max_length(p.schema)) {
          long_strings = true;
          break;
        }
      }
    }
    std::optional<GrammarExpr> additional;
    if (const SchemaNode* schema = ap.schema_if()) {
      GrammarExpr key =
          QUORVEL_TRY(object_additional_key_colon(state, fixed_names, {}, name_pattern));
      GrammarExpr value = QUORVEL_TRY(state.lower_value_expr(*schema));
      additional = sequence_pair(std::move(key), std::move(value));
    } else if (ap.is_allowed() && !open_as_closed) {
      GrammarExpr key =
          QUORVEL_TRY(object_additional_key_colon(state, fixed_names, {}, name_pattern));
      additional = sequence_pair(std::move(key), symbol_expr("json_value"));
    }
    if (!keywords.dependent_required.empty()) {
      if (grouped || one_optional_required || at_most_one_optional || only_required) {
        return base::GrammarParseError(
            "property dependencies are not supported with grouped object constraints");
      }
      if (!ap.is_forbidden()) {
        return base::GrammarParseError(
            "property dependencies are only supported for fixed-property objects");
      }
      return lower_property_dependencies(state, members, keywords.dependent_required);
    }
    if (!small && additional.has_value()) {
      return open_object_body(state, members, std::move(*additional));
    }
    // The prefix rules hold O(n^2) alternatives; a very long member list
    // takes the body automaton instead (the same language).
    if (long_strings && members.size() <= kMaxPrefixRuleMembers) {
      return closed_object_prefix_body(state, members);
    }
    const bool at_least_one = at_least_one_of.has_value() || one_optional_required;
    const bool exactly_one = at_most_flagged && *at_most_one_of.exactly_one;
    return closed_object_body(state, members, std::move(additional), at_least_one, exactly_one);
  }

  // 10. Pattern and open objects.
  if (keywords.properties.empty() && required_count == 0 && !keywords.pattern_properties.empty() &&
      ap.is_forbidden()) {
    std::optional<GrammarExpr> map = QUORVEL_TRY(pattern_map_body(state, keywords));
    if (map.has_value()) return std::move(*map);
  }
  std::vector<std::string> pattern_texts;
  pattern_texts.reserve(keywords.pattern_properties.size());
  for (const SchemaProperty& entry : keywords.pattern_properties) {
    pattern_texts.push_back(entry.name);
  }
  std::vector<GrammarExpr> extra_members;
  for (const SchemaProperty& entry : keywords.pattern_properties) {
    GrammarExpr key = QUORVEL_TRY(pattern_member_key_colon(state, entry.name, fixed_names));
    GrammarExpr value = QUORVEL_TRY(state.lower_expr(entry.schema));
    value = QUORVEL_TRY(state.lower_value_choice(std::move(value)));
    extra_members.push_back(sequence_pair(std::move(key), std::move(value)));
  }
  const bool additional_wanted =
      (ap.is_allowed() && !open_as_closed) || (ap.is_schema() && !only_required);
  if (additional_wanted) {
    GrammarExpr key;
    if (fixed_names.empty() && pattern_texts.empty() && !name_pattern.has_value() &&
        json_schema_compat_flag()) {
      key = sequence_pair(symbol_expr("JSON_KEY_STRING"), symbol_expr("JSON_KEY_SEPARATOR"));
    } else {
      key = QUORVEL_TRY(object_additional_key_colon(state, fixed_names, pattern_texts, name_pattern));
    }
    GrammarExpr value;
    if (const SchemaNode* schema = ap.schema_if()) {
      value = QUORVEL_TRY(state.lower_value_expr(*schema));
    } else {
      value = symbol_expr("json_value");
    }
    extra_members.push_back(sequence_pair(std::move(key), std::move(value)));
  }
  if (extra_members.empty()) return ordered_body(members, std::nullopt);
  if (members.empty()) {
    return braced_expr(counted_member_list(choice_expr(std::move(extra_members)),
                                      keywords.min_properties, keywords.max_properties));
  }
  if (required_count == 0 && !ap.is_forbidden() && property_count >= kLargeOpenObjectProperties) {
    return open_object_body(state, members, choice_expr(std::move(extra_members)));
  }
  std::size_t leading_required = 0;
  while (leading_required < members.size() && members[leading_required].required) {
    ++leading_required;
  }
  std::size_t member_required = 0;
  for (const PropertyMember& m : members) member_required += m.required ? 1 : 0;
  if (leading_required > 0 && leading_required == member_required && !ap.is_forbidden() &&
      (members.size() - leading_required) + extra_members.size() >= kLargeOpenObjectProperties) {
    return open_object_body_with_required_prefix(state, members, leading_required,
                                                 choice_expr(std::move(extra_members)));
  }
  if (required_count == 0 && property_count >= kLargeClosedPatternObjectProperties &&
      ap.is_forbidden()) {
    return closed_pattern_object_body(state, members, std::move(extra_members));
  }
  return ordered_body(members, choice_expr(std::move(extra_members)));
}

}  // namespace quorvel::json_schema
