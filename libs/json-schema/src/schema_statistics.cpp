#include "quorvel/json_schema/schema_statistics.hpp"

#include <limits>
#include <vector>

namespace quorvel::json_schema {

namespace {

void add(std::uint64_t& counter, std::uint64_t amount) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  counter = amount > kMax - counter ? kMax : counter + amount;
}

}  // namespace

void count_schema_statistics(const base::JsonValue& value, SchemaStatistics& stats) {
  std::vector<const base::JsonValue*> pending{&value};
  while (!pending.empty()) {
    const base::JsonValue* v = pending.back();
    pending.pop_back();
    add(stats.nodes, 1);
    if (const base::JsonArray* items = v->as_array()) {
      add(stats.arrays, 1);
      for (const base::JsonValue& item : *items) pending.push_back(&item);
      continue;
    }
    const base::JsonObject* object = v->as_object();
    if (object == nullptr) continue;
    add(stats.objects, 1);
    for (const base::JsonMember& m : *object) {
      if (m.key == "$ref") {
        add(stats.refs, 1);
      } else if (m.key == "$defs" || m.key == "definitions") {
        if (const base::JsonObject* defs = m.value.as_object()) add(stats.definitions, defs->size());
      } else if (m.key == "anyOf" || m.key == "oneOf" || m.key == "allOf") {
        if (const base::JsonArray* branches = m.value.as_array()) {
          std::uint64_t& counter = m.key == "anyOf"   ? stats.any_of_branches
                                   : m.key == "oneOf" ? stats.one_of_branches
                                                      : stats.all_of_branches;
          add(counter, branches->size());
        }
      }
      pending.push_back(&m.value);
    }
  }
}

}  // namespace quorvel::json_schema
