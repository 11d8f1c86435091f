// Same-shape object unions merged into one object with an enumerated tag.

#include "quorvel/json_schema/discriminated_objects.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/combinator_merges.hpp"
#include "quorvel/json_schema/schema_equality.hpp"
#include "quorvel/json_schema/schema_nesting.hpp"

namespace quorvel::json_schema {
namespace {

bool declares(const ObjectKeywords& g, const std::string& name) {
  for (const SchemaProperty& p : g.properties) {
    if (p.name == name) return true;
  }
  return false;
}

bool same_additional(const AdditionalProperties& a, const AdditionalProperties& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_schema()) return schema_nodes_equivalent(*a.schema_if(), *b.schema_if());
  return true;
}

SchemaNode enumeration_node(const std::string& location, const std::vector<std::string>& values) {
  SchemaObject o;
  o.type = std::vector<JsonType>{JsonType::kString};
  std::vector<base::JsonValue> e;
  e.reserve(values.size());
  for (const std::string& v : values) e.push_back(base::JsonValue::string(v));
  o.enum_values = std::move(e);
  return SchemaNode::new_object(location, std::move(o));
}

std::optional<std::pair<ObjectKeywords, std::size_t>> merge_same_shape_at(
    const std::vector<ObjectKeywords>& groups, bool by_constant, std::uint32_t depth) {
  if (groups.empty() || depth >= kMaxSchemaNesting) return std::nullopt;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!is_simple_object_keywords(groups[i])) return std::nullopt;
    if (i > 0 && !same_object_shape(groups[0], groups[i])) return std::nullopt;
  }
  ObjectKeywords r = groups[0];
  r.properties.clear();
  std::size_t differing = 0;
  for (std::size_t u = 0; u < groups[0].properties.size(); ++u) {
    const std::string& name = groups[0].properties[u].name;
    const SchemaNode& first = groups[0].properties[u].schema;
    bool all_equal = true;
    for (std::size_t i = 1; i < groups.size() && all_equal; ++i) {
      all_equal = schema_nodes_equivalent(groups[i].properties[u].schema, first);
    }
    std::optional<SchemaNode> merged;
    std::size_t e = 0;
    const bool required_tag = by_constant && groups[0].required.contains(name);
    if (all_equal) {
      merged = first;
    } else {
      std::vector<std::string> constants;
      if (required_tag) {
        for (const ObjectKeywords& g : groups) {
          std::optional<std::string> c = pinned_string_constant(g.properties[u].schema);
          if (!c) break;
          constants.push_back(std::move(*c));
        }
      }
      if (required_tag && constants.size() == groups.size() && all_distinct(constants)) {
        merged = enumeration_node(first.location, constants);
        e = 1;
      } else {
        std::vector<ObjectKeywords> nested;
        for (const ObjectKeywords& g : groups) {
          std::optional<ObjectKeywords> k = fixed_object_keywords(g.properties[u].schema);
          if (!k) return std::nullopt;
          nested.push_back(std::move(*k));
        }
        auto m = merge_same_shape_at(nested, required_tag, depth + 1);
        if (!m) return std::nullopt;
        SchemaObject o;
        o.type = std::vector<JsonType>{JsonType::kObject};
        o.object = std::move(m->first);
        merged = SchemaNode::new_object(first.location, std::move(o));
        e = m->second;
      }
    }
    differing += e;
    if (differing > 1) return std::nullopt;
    r.properties.push_back(SchemaProperty{name, std::move(*merged)});
  }
  return std::pair(std::move(r), differing);
}

// The object group of a node for the discriminator test: its own, or that
// of merge_all_of of an allOf-only node.
std::optional<ObjectKeywords> discriminator_group(const SchemaNode& node) {
  if (const ObjectKeywords* g = object_like_keywords(node)) return *g;
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !o->combinator_siblings().is_empty() || o->all_of.empty()) {
    return std::nullopt;
  }
  std::optional<SchemaNode> merged = merge_all_of(o->all_of);
  if (!merged) return std::nullopt;
  if (const ObjectKeywords* g = object_like_keywords(*merged)) return *g;
  return std::nullopt;
}

}  // namespace

bool is_simple_object_keywords(const ObjectKeywords& g) {
  if (!g.dependent_required.empty() || !g.pattern_properties.empty() || g.property_names ||
      g.min_properties != 0 || g.max_properties) {
    return false;
  }
  for (const std::string& n : g.required) {
    if (!declares(g, n)) return false;
  }
  return true;
}

bool same_object_shape(const ObjectKeywords& a, const ObjectKeywords& b) {
  if (!same_additional(a.additional_properties, b.additional_properties)) return false;
  if (a.required != b.required || a.dependent_required != b.dependent_required ||
      a.min_properties != b.min_properties || a.max_properties != b.max_properties) {
    return false;
  }
  if (!a.pattern_properties.empty() || !b.pattern_properties.empty()) return false;
  if (a.property_names || b.property_names) return false;
  if (a.properties.size() != b.properties.size()) return false;
  for (std::size_t i = 0; i < a.properties.size(); ++i) {
    if (a.properties[i].name != b.properties[i].name) return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> discriminator_property(const ObjectKeywords& g) {
  if (!is_simple_object_keywords(g)) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> found;
  for (const SchemaProperty& p : g.properties) {
    if (!g.required.contains(p.name)) continue;
    std::optional<std::string> c = string_constant(p.schema);
    if (!c) continue;
    if (found) return std::nullopt;
    found = std::pair(p.name, std::move(*c));
  }
  return found;
}

bool branches_share_discriminator(const std::vector<SchemaNode>& nodes) {
  std::optional<std::string> name;
  std::vector<std::string> constants;
  for (const SchemaNode& n : nodes) {
    std::optional<ObjectKeywords> g = discriminator_group(n);
    if (!g) return false;
    auto d = discriminator_property(*g);
    if (!d) return false;
    if (name && *name != d->first) return false;
    name = d->first;
    constants.push_back(std::move(d->second));
  }
  return !constants.empty() && all_distinct(constants);
}

std::optional<ObjectKeywords> merge_discriminated_objects(const std::vector<SchemaNode>& nodes) {
  std::vector<const ObjectKeywords*> groups;
  for (const SchemaNode& n : nodes) {
    const ObjectKeywords* g = object_like_keywords(n);
    if (g == nullptr) return std::nullopt;
    groups.push_back(g);
  }
  if (groups.empty()) return std::nullopt;
  const ObjectKeywords& g0 = *groups[0];
  for (const ObjectKeywords* g : groups) {
    if (!is_simple_object_keywords(*g) || !same_object_shape(g0, *g)) return std::nullopt;
  }
  ObjectKeywords r = g0;
  std::optional<std::pair<std::size_t, std::vector<std::string>>> tag;
  for (std::size_t u = 0; u < g0.properties.size(); ++u) {
    if (g0.required.contains(g0.properties[u].name)) {
      std::vector<std::string> constants;
      for (const ObjectKeywords* g : groups) {
        std::optional<std::string> c = string_constant(g->properties[u].schema);
        if (!c) break;
        constants.push_back(std::move(*c));
      }
      if (constants.size() == groups.size() && all_distinct(constants)) {
        if (tag) return std::nullopt;
        tag = std::pair(u, std::move(constants));
        continue;
      }
    }
    for (const ObjectKeywords* g : groups) {
      if (!schema_nodes_equivalent(g->properties[u].schema, g0.properties[u].schema)) {
        return std::nullopt;
      }
    }
  }
  if (!tag) return std::nullopt;
  r.properties[tag->first].schema =
      enumeration_node(g0.properties[tag->first].schema.location, tag->second);
  return r;
}

std::optional<std::pair<ObjectKeywords, std::size_t>> merge_same_shape_objects(
    const std::vector<ObjectKeywords>& groups, bool by_constant) {
  return merge_same_shape_at(groups, by_constant, 0);
}

bool object_branches_compatible(const std::vector<SchemaNode>& nodes) {
  std::optional<AdditionalProperties> additional;
  std::vector<SchemaProperty> seen;
  for (const SchemaNode& node : nodes) {
    std::optional<SchemaNode> n = normalize_all_of_object_branch(node);
    if (!n || !n->is_object()) return false;
    if (!n->object().object) continue;
    const ObjectKeywords& g = *n->object().object;
    if (!g.pattern_properties.empty() || !g.dependent_required.empty() || g.property_names) {
      return false;
    }
    if (!additional) {
      additional = g.additional_properties;
    } else if (!same_additional(*additional, g.additional_properties)) {
      return false;
    }
    for (const SchemaProperty& p : g.properties) {
      bool known = false;
      for (const SchemaProperty& q : seen) {
        if (q.name != p.name) continue;
        known = true;
        if (!schema_nodes_equivalent(q.schema, p.schema)) return false;
        break;
      }
      if (!known) seen.push_back(p);
    }
  }
  return true;
}

}  // namespace quorvel::json_schema
