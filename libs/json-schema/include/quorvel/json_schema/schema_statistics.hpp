// Schema size statistics: eight counters over a raw schema value, which the
// preflight compares with its node limit and prints when it refuses.
//
//   SchemaStatistics stats;
//   count_schema_statistics(schema, stats);
//   if (stats.nodes > limit) ...
//
// The walk does not interpret the schema: every value at every depth counts,
// also inside "enum", "const", "default" and property-name maps.
//   nodes           every value visited (scalars, arrays, objects, the root;
//                   member names are not values)
//   objects/arrays  every object / array
//   refs            every member named "$ref", whatever its value
//   definitions     for every member "$defs" or "definitions" whose value is
//                   an object, that object's member count
//   anyOf_branches, oneOf_branches, allOf_branches
//                   for every member "anyOf" / "oneOf" / "allOf" whose value
//                   is an array, its length
// Every addition saturates at the largest u64 instead of wrapping. The walk
// keeps its own work list, so any nesting depth is fine; it cannot fail.
#pragma once

#include <cstdint>

#include "quorvel/base/json_value.hpp"

namespace quorvel::json_schema {

struct SchemaStatistics {
  std::uint64_t nodes = 0;
  std::uint64_t objects = 0;
  std::uint64_t arrays = 0;
  std::uint64_t refs = 0;
  std::uint64_t definitions = 0;
  std::uint64_t any_of_branches = 0;
  std::uint64_t one_of_branches = 0;
  std::uint64_t all_of_branches = 0;

  friend bool operator==(const SchemaStatistics&, const SchemaStatistics&) = default;
};

// Adds the counts of `value` to `stats`.
void count_schema_statistics(const base::JsonValue& value, SchemaStatistics& stats);

// The same walk under the name the preflight knows it by.
inline void count_schema_size(const base::JsonValue& value, SchemaStatistics& stats) {
  count_schema_statistics(value, stats);
}

}  // namespace quorvel::json_schema
