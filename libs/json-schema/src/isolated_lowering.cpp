// Isolated lowering: child states derived from a running state, lowered on
// their own (possibly on other threads), whose rules are merged back into the
// parent one child after the other.

#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/lowering_frames.hpp"

namespace quorvel::json_schema {

JsonSchemaLowering JsonSchemaLowering::new_isolated(std::uint64_t first_name_number) const {
  JsonSchemaLowering child(*document, options);
  child.fixed_object_stats.reset();
  child.pattern_regex_cache = pattern_regex_cache;
  child.string_pattern_cache = string_pattern_cache;
  child.open_object_property_names = open_object_property_names;
  child.pattern_property_patterns = pattern_property_patterns;
  child.integer_range_atoms = integer_range_atoms;
  child.shared_property_string_shapes = shared_property_string_shapes;
  child.ref_targets = ref_targets;
  child.structural_memo_enabled = structural_memo_enabled;
  child.name_counter = first_name_number;
  child.define_json_terminals();
  return child;
}

base::Result<void> JsonSchemaLowering::merge_isolated(
    std::vector<grammar::NamedRule> child_rules, std::map<std::string, std::uint8_t> child_provenance,
    std::map<std::string, StringKeywords> child_pattern_keys) {
  // Name -> position of the first rule of that name.
  absl::flat_hash_map<std::string, std::size_t> index;
  index.reserve(rules.size() + child_rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) index.try_emplace(rules[i].name, i);

  for (grammar::NamedRule& rule : child_rules) {
    if (auto it = index.find(rule.name); it != index.end()) {
      const grammar::NamedRule& mine = rules[it->second];
      if (mine.terminal != rule.terminal || mine.internal != rule.internal ||
          !mine.expr.eq(rule.expr)) {
        return base::GrammarParseError(
            "isolated JSON Schema lowering produced conflicting rule " + rule.name);
      }
      continue;
    }
    used_names.insert(rule.name);
    index.emplace(rule.name, rules.size());
    rules.push_back(std::move(rule));
  }

  for (auto& [name, cls] : child_provenance) {
    auto [it, inserted] = name_provenance.try_emplace(name, cls);
    if (!inserted) it->second = merge_provenance(it->second, cls);
  }

  for (auto& [name, keys] : child_pattern_keys) {
    auto [it, inserted] = pattern_terminal_keys.try_emplace(name, keys);
    if (!inserted && !(it->second == keys)) {
      return base::GrammarParseError(
          "isolated JSON Schema lowering produced conflicting pattern partition key for terminal " +
          name);
    }
  }
  return {};
}

}  // namespace quorvel::json_schema
