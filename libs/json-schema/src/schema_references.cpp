// The reference scan, the definitions and alias collectors and the
// resolution of "#/..." reference texts.
#include "quorvel/json_schema/schema_references.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/json_schema/schema_loader.hpp"
#include "quorvel/json_schema/schema_nesting.hpp"

namespace quorvel::json_schema {

namespace {

using base::JsonObject;
using base::JsonValue;
using base::Result;

// Definition objects with at least this many members may be loaded on the
// work pool.
constexpr std::size_t kParallelDefinitionsThreshold = 16;

std::unexpected<base::CoreError> nesting_error(std::string_view location) {
  return location_error(location, kSchemaNestingMessage);
}

// The "$id" member, or "id" when there is no "$id" (a non-string "$id" does
// not fall back).
const std::string* id_text(const JsonObject& object) {
  const JsonValue* id = object.find("$id");
  if (id == nullptr) id = object.find("id");
  return id == nullptr ? nullptr : id->as_string();
}

bool is_alias_text(const std::string& s, bool at_root) {
  return !s.empty() && (s.front() == '#' || (at_root && s.back() == '#'));
}

Result<void> collect_definitions(const JsonValue& value, std::string_view location,
                                 std::vector<KeyedSchema>& out, std::uint32_t depth);

// One member of a "$defs"/"definitions" object: its node, then the
// definitions nested inside it.
Result<void> collect_definition_member(const base::JsonMember& member, std::string_view location,
                                       std::string_view keyword, std::vector<KeyedSchema>& out,
                                       std::uint32_t depth) {
  std::string key = named_member_location(location, keyword, member.key);
  SchemaNode node = QUORVEL_TRY(load_schema_node(member.value, key));
  out.push_back({key, std::move(node)});
  return collect_definitions(member.value, key, out, depth + 1);
}

Result<void> collect_definitions(const JsonValue& value, std::string_view location,
                                 std::vector<KeyedSchema>& out, std::uint32_t depth) {
  const JsonObject* object = value.as_object();
  if (object == nullptr) return {};
  if (!check_schema_nesting(depth)) return nesting_error(location);

  for (const std::string_view keyword : {"$defs", "definitions"}) {
    const JsonValue* defs = object->find(keyword);
    if (defs == nullptr || !defs->is_object()) continue;
    const JsonObject& members = *defs->as_object();
    if (members.size() >= kParallelDefinitionsThreshold &&
        base::switches::read_now::json_schema_parallel_definitions()) {
      // Each member into a list of its own; the lists are appended in
      // member order, and the first failure in member order is reported, so
      // the outcome is the serial one.
      std::vector<std::vector<KeyedSchema>> lists(members.size());
      std::vector<std::optional<base::CoreError>> errors(members.size());
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, members.size()),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                            Result<void> r = collect_definition_member(
                                members.member_at(i), location, keyword, lists[i], depth);
                            if (!r) errors[i].emplace(std::move(r).error());
                          }
                        });
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (errors[i]) return std::unexpected(std::move(*errors[i]));
        for (KeyedSchema& entry : lists[i]) out.push_back(std::move(entry));
      }
    } else {
      for (const base::JsonMember& member : members) {
        QUORVEL_TRY_VOID(collect_definition_member(member, location, keyword, out, depth));
      }
    }
  }

  for (const base::JsonMember& member : *object) {
    if (member.key == "$defs" || member.key == "definitions") continue;
    if ((member.key == "properties" || member.key == "patternProperties") &&
        member.value.is_object()) {
      for (const base::JsonMember& prop : *member.value.as_object()) {
        QUORVEL_TRY_VOID(collect_definitions(
            prop.value, named_member_location(location, member.key, prop.key), out, depth + 1));
      }
    } else {
      QUORVEL_TRY_VOID(collect_definitions(
          member.value, keyword_location(location, escape_json_pointer_token(member.key)), out,
          depth + 1));
    }
  }
  return {};
}

Result<void> collect_aliases(const JsonValue& value, std::string_view location,
                             std::vector<KeyedSchema>& out, std::uint32_t depth) {
  const JsonObject* object = value.as_object();
  if (object == nullptr) return {};
  if (!check_schema_nesting(depth)) return nesting_error(location);

  if (const std::string* id = id_text(*object); id != nullptr && is_alias_text(*id, location == "#")) {
    SchemaNode node = QUORVEL_TRY(load_schema_node(value, location));
    out.push_back({*id, std::move(node)});
  }
  for (const std::string_view keyword : {"properties", "patternProperties", "$defs", "definitions"}) {
    const JsonValue* v = object->find(keyword);
    if (v == nullptr || !v->is_object()) continue;
    for (const base::JsonMember& m : *v->as_object()) {
      QUORVEL_TRY_VOID(collect_aliases(m.value, named_member_location(location, keyword, m.key),
                                       out, depth + 1));
    }
  }
  for (const std::string_view keyword : {"additionalProperties", "not", "if", "then", "else",
                                         "contains", "propertyNames"}) {
    if (const JsonValue* v = object->find(keyword)) {
      QUORVEL_TRY_VOID(collect_aliases(*v, keyword_location(location, keyword), out, depth + 1));
    }
  }
  if (const JsonValue* items = object->find("items")) {
    if (const base::JsonArray* tuple = items->as_array()) {
      for (std::size_t i = 0; i < tuple->size(); ++i) {
        QUORVEL_TRY_VOID(collect_aliases((*tuple)[i], list_member_location(location, "items", i),
                                         out, depth + 1));
      }
    } else {
      QUORVEL_TRY_VOID(
          collect_aliases(*items, keyword_location(location, "items"), out, depth + 1));
    }
  }
  for (const std::string_view keyword : {"prefixItems", "anyOf", "oneOf", "allOf"}) {
    const JsonValue* v = object->find(keyword);
    if (v == nullptr || !v->is_array()) continue;
    const base::JsonArray& elements = *v->as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      QUORVEL_TRY_VOID(
          collect_aliases(elements[i], list_member_location(location, keyword, i), out, depth + 1));
    }
  }
  return {};
}

// A decimal array index without sign or leading zeros ("0" alone allowed).
std::optional<std::size_t> parse_index(std::string_view token) {
  if (token.empty() || token.size() > 19) return std::nullopt;
  if (token.size() > 1 && token[0] == '0') return std::nullopt;
  std::size_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// "~1" -> "/", then "~0" -> "~".
std::string unescape_token(std::string_view token) {
  std::string step;
  step.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      step.push_back('/');
      ++i;
    } else {
      step.push_back(token[i]);
    }
  }
  std::string out;
  out.reserve(step.size());
  for (std::size_t i = 0; i < step.size(); ++i) {
    if (step[i] == '~' && i + 1 < step.size() && step[i + 1] == '0') {
      out.push_back('~');
      ++i;
    } else {
      out.push_back(step[i]);
    }
  }
  return out;
}

}  // namespace

void collect_schema_ref_targets(const JsonValue& value, bool at_root, RefScan& scan) {
  // Explicit work list: the walk visits every value, also inside "const",
  // "enum" and "default", so it must not recurse on the call stack.
  std::vector<std::pair<const JsonValue*, bool>> work;
  work.emplace_back(&value, at_root);
  while (!work.empty()) {
    const auto [v, root] = work.back();
    work.pop_back();
    if (const base::JsonArray* items = v->as_array()) {
      for (auto it = items->rbegin(); it != items->rend(); ++it) work.emplace_back(&*it, false);
      continue;
    }
    const JsonObject* object = v->as_object();
    if (object == nullptr) continue;
    if (object->contains("oneOf")) scan.has_one_of = true;
    if (object->contains("$defs") || object->contains("definitions")) scan.has_definitions = true;
    if (const JsonValue* ref = object->find("$ref")) {
      if (const std::string* s = ref->as_string()) scan.ref_targets.insert(*s);
    }
    if (const std::string* id = id_text(*object); id != nullptr && is_alias_text(*id, root)) {
      scan.has_id_alias = true;
    }
    for (std::size_t i = object->size(); i-- > 0;) {
      work.emplace_back(&object->member_at(i).value, false);
    }
  }
}

Result<void> collect_schema_definitions(const JsonValue& value, std::string_view location,
                                        std::vector<KeyedSchema>& out) {
  return collect_definitions(value, location, out, 1);
}

Result<void> collect_schema_id_aliases(const JsonValue& value, std::string_view location,
                                       std::vector<KeyedSchema>& out) {
  return collect_aliases(value, location, out, 1);
}

const JsonValue* evaluate_json_pointer(const JsonValue& document, std::string_view pointer) {
  const JsonValue* current = &document;
  if (pointer.empty()) return current;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  while (true) {
    const std::size_t slash = pointer.find('/', pos);
    const std::string_view raw =
        pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    const std::string token = unescape_token(raw);
    if (const JsonObject* object = current->as_object()) {
      current = object->find(token);
      if (current == nullptr) return nullptr;
    } else if (const base::JsonArray* items = current->as_array()) {
      const std::optional<std::size_t> index = parse_index(token);
      if (!index || *index >= items->size()) return nullptr;
      current = &(*items)[*index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return current;
    pos = slash + 1;
  }
}

Result<void> resolve_ref_targets(const JsonValue& document,
                                 const std::set<std::string>& ref_targets,
                                 const std::vector<KeyedSchema>& definitions,
                                 std::vector<KeyedSchema>& aliases) {
  absl::flat_hash_set<std::string> keys;  // lookups only
  for (const KeyedSchema& d : definitions) keys.insert(d.key);
  for (const KeyedSchema& a : aliases) keys.insert(a.key);
  for (const std::string& target : ref_targets) {
    if (target.size() < 2 || target[0] != '#' || target[1] != '/') continue;
    if (keys.contains(target)) continue;
    const JsonValue* value = evaluate_json_pointer(document, std::string_view(target).substr(1));
    if (value == nullptr) continue;
    SchemaNode node = QUORVEL_TRY(load_schema_node(*value, target));
    aliases.push_back({target, std::move(node)});
    keys.insert(target);
  }
  return {};
}

}  // namespace quorvel::json_schema
