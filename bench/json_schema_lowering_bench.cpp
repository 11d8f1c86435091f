// Lowering time of realistic JSON Schemas: the import (references,
// preflight, loading, lowering to a named grammar), the preparation of the
// terminal families, and the grammar lowering to rules and terminals. Fifty
// schemas from ten families that servers meet (tool calls, records with
// nested objects and arrays of objects, enumerations, tagged unions of ten
// or more objects, recursive trees), each at five sizes. Every benchmark
// reports the size of what it produced: named rules, expression nodes,
// lowered rules and terminals.
//
//   build/bench/json_schema_lowering_bench --benchmark_filter=event_union
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "quorvel/base/json_reader.hpp"
#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/json_schema/named_preparation.hpp"
#include "quorvel/json_schema/schema_import.hpp"

namespace {

// A small "{}"-placeholder formatter ("{{" and "}}" are literal braces):
// the schema templates below read like the JSON they produce.
std::string arg_text(const std::string& v) { return v; }
std::string arg_text(const char* v) { return v; }
std::string arg_text(int v) { return std::to_string(v); }

std::string fill(std::string_view tmpl, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl.compare(i, 2, "{{") == 0 || tmpl.compare(i, 2, "}}") == 0) {
      out += tmpl[i++];
    } else if (tmpl.compare(i, 2, "{}") == 0) {
      out += *next++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

template <typename... Args>
std::string format(std::string_view tmpl, const Args&... args) {
  return fill(tmpl, {arg_text(args)...});
}

// Joins JSON fragments with commas.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// The value schema of the i-th generated field: a rotation over the scalar
// shapes that tool and record schemas use.
std::string field_schema(int i) {
  switch (i % 8) {
    case 0: return R"({"type": "string", "maxLength": 64})";
    case 1: return format(R"({{"type": "integer", "minimum": 0, "maximum": {}}})", 100 * (i + 1));
    case 2: return R"({"type": "boolean"})";
    case 3: return R"({"type": "string", "enum": ["low", "medium", "high", "critical"]})";
    case 4: return R"({"type": "number", "minimum": 0})";
    case 5: return R"({"type": "array", "items": {"type": "string"}, "maxItems": 8})";
    case 6: return R"({"type": "string", "format": "date"})";
    default: return R"({"type": "string", "pattern": "^[a-z][a-z0-9_]{2,15}$"})";
  }
}

// An object of n generated fields, the first `required` of them required.
std::string record(int n, int required, bool closed) {
  std::vector<std::string> props;
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    props.push_back(format(R"("field_{}": {})", i, field_schema(i)));
    if (i < required) names.push_back(format(R"("field_{}")", i));
  }
  return format(R"({{"type": "object", "properties": {{{}}}, "required": [{}]{}}})", join(props),
                     join(names), closed ? R"(, "additionalProperties": false)" : "");
}

// A function-calling schema: a tool name and its arguments.
std::string tool_call(int n) {
  return format(
      R"({{"type": "object", "properties": {{"name": {{"const": "search_{}"}}, "arguments": {}}},
          "required": ["name", "arguments"], "additionalProperties": false}})",
      n, record(n, n / 2, true));
}

// A user profile with a nested address, contact list and tags.
std::string user_profile(int n) {
  return format(
      R"({{"type": "object", "properties": {{
            "id": {{"type": "integer", "minimum": 1}},
            "email": {{"type": "string", "format": "email"}},
            "name": {{"type": "string", "minLength": 1, "maxLength": 80}},
            "address": {{"type": "object", "properties": {{
                "street": {{"type": "string"}}, "city": {{"type": "string"}},
                "zip": {{"type": "string", "pattern": "^[0-9]{{5}}$"}},
                "country": {{"enum": ["US", "DE", "FR", "JP", "BR", "IN"]}}}},
              "required": ["street", "city"], "additionalProperties": false}},
            "contacts": {{"type": "array", "items": {}, "maxItems": {}}},
            "tags": {{"type": "array", "items": {{"type": "string"}}, "uniqueItems": false}}}},
          "required": ["id", "email", "name"], "additionalProperties": false}})",
      record(n, 2, true), n);
}

// An order with an array of line items.
std::string order(int n) {
  return format(
      R"({{"type": "object", "properties": {{
            "order_id": {{"type": "string", "pattern": "^ORD-[0-9]{{6,10}}$"}},
            "status": {{"enum": ["pending", "paid", "shipped", "delivered", "cancelled", "refunded"]}},
            "items": {{"type": "array", "minItems": 1, "items": {{"type": "object", "properties": {{
                "sku": {{"type": "string", "pattern": "^[A-Z]{{3}}-[0-9]{{4}}$"}},
                "quantity": {{"type": "integer", "minimum": 1, "maximum": 999}},
                "price": {{"type": "number", "minimum": 0}},
                "options": {}}},
              "required": ["sku", "quantity", "price"], "additionalProperties": false}}}},
            "total": {{"type": "number", "exclusiveMinimum": 0}}}},
          "required": ["order_id", "status", "items"], "additionalProperties": false}})",
      record(n, 0, true));
}

// A tagged union of k event objects, discriminated by "type".
std::string event_union(int k) {
  std::vector<std::string> branches;
  for (int i = 0; i < k; ++i) {
    branches.push_back(format(
        R"({{"type": "object", "properties": {{"type": {{"const": "event_{}"}}, "at": {{"type": "integer"}},
              "payload": {}}}, "required": ["type", "at", "payload"], "additionalProperties": false}})",
        i, record(2 + i % 4, 1, true)));
  }
  return format(R"({{"anyOf": [{}]}})", join(branches));
}

// Nested configuration sections, `depth` levels deep.
std::string config(int depth) {
  std::string inner = R"({"type": "object", "properties": {"enabled": {"type": "boolean"},
      "level": {"enum": ["debug", "info", "warn", "error"]}}, "required": ["enabled"],
      "additionalProperties": false})";
  for (int d = 0; d < depth; ++d) {
    inner = format(
        R"({{"type": "object", "properties": {{"name_{}": {{"type": "string"}}, "retries": {{"type": "integer",
              "minimum": 0, "maximum": 10}}, "section_{}": {}}}, "required": ["section_{}"],
              "additionalProperties": false}})",
        d, d, inner, d);
  }
  return inner;
}

// A recursive tree through $defs, with n extra fields per node.
std::string tree(int n) {
  return format(
      R"({{"$defs": {{"node": {{"type": "object", "properties": {{"label": {{"type": "string"}},
            "meta": {}, "children": {{"type": "array", "items": {{"$ref": "#/$defs/node"}}}}}},
            "required": ["label"], "additionalProperties": false}}}},
          "$ref": "#/$defs/node"}})",
      record(n, 0, true));
}

// Geometries: a union of shapes with coordinate arrays of fixed length.
std::string geometry(int k) {
  std::vector<std::string> branches;
  const char* const kinds[] = {"Point", "LineString", "Polygon", "MultiPoint", "MultiLineString"};
  for (int i = 0; i < k; ++i) {
    std::string coords = R"({"type": "array", "items": {"type": "number"}, "minItems": 2, "maxItems": 3})";
    for (int d = 0; d < i % 3; ++d) coords = format(R"({{"type": "array", "items": {}}})", coords);
    branches.push_back(format(
        R"({{"type": "object", "properties": {{"type": {{"const": "{}_{}"}}, "coordinates": {}}},
              "required": ["type", "coordinates"], "additionalProperties": false}})",
        kinds[i % 5], i, coords));
  }
  return format(R"({{"anyOf": [{}]}})", join(branches));
}

// A table: rows of n typed columns, nullable through type lists.
std::string table(int n) {
  std::vector<std::string> columns;
  for (int i = 0; i < n; ++i) {
    const char* type = (i % 3 == 0) ? R"(["string", "null"])" : (i % 3 == 1) ? R"(["number", "null"])"
                                                                               : R"("boolean")";
    columns.push_back(format(R"("col_{}": {{"type": {}}})", i, type));
  }
  return format(
      R"({{"type": "object", "properties": {{"rows": {{"type": "array", "items": {{"type": "object",
            "properties": {{{}}}, "additionalProperties": false}}}}, "count": {{"type": "integer", "minimum": 0}}}},
          "required": ["rows"]}})",
      join(columns));
}

// A search request whose filter is one of several filter shapes.
std::string search_query(int k) {
  std::vector<std::string> filters;
  for (int i = 0; i < k; ++i) {
    filters.push_back(format(
        R"({{"type": "object", "properties": {{"field": {{"const": "attr_{}"}}, "op": {{"enum": ["eq", "ne", "lt", "gt"]}},
              "value": {}}}, "required": ["field", "op", "value"], "additionalProperties": false}})",
        i, field_schema(i)));
  }
  return format(
      R"({{"type": "object", "properties": {{"query": {{"type": "string", "maxLength": 200}},
            "filters": {{"type": "array", "items": {{"oneOf": [{}]}}}},
            "limit": {{"type": "integer", "minimum": 1, "maximum": 100}},
            "sort": {{"enum": ["relevance", "date", "price"]}}}},
          "required": ["query"], "additionalProperties": false}})",
      join(filters));
}

// A chat transcript: messages that are one of k role-tagged shapes.
std::string chat(int k) {
  std::vector<std::string> roles;
  for (int i = 0; i < k; ++i) {
    roles.push_back(format(
        R"({{"type": "object", "properties": {{"role": {{"const": "role_{}"}}, "content": {{"type": "string"}},
              "tool_call_id": {{"type": "string"}}, "turn": {{"type": "integer", "minimum": 0}}}},
              "required": ["role", "content"], "additionalProperties": false}})",
        i));
  }
  return format(
      R"({{"type": "object", "properties": {{"messages": {{"type": "array", "items": {{"anyOf": [{}]}}}}}},
          "required": ["messages"], "additionalProperties": false}})",
      join(roles));
}

struct Family {
  const char* name;
  std::string (*make)(int);
  int sizes[5];
};

const Family kFamilies[] = {
    {"tool_call", tool_call, {4, 8, 16, 24, 32}},
    {"user_profile", user_profile, {2, 4, 8, 12, 16}},
    {"order", order, {2, 4, 8, 12, 16}},
    {"event_union", event_union, {10, 12, 16, 24, 32}},
    {"config", config, {2, 4, 6, 8, 10}},
    {"tree", tree, {1, 2, 4, 8, 12}},
    {"geometry", geometry, {10, 12, 15, 20, 25}},
    {"table", table, {4, 8, 16, 24, 32}},
    {"search_query", search_query, {10, 12, 16, 20, 24}},
    {"chat", chat, {10, 12, 16, 20, 30}},
};

// Import, preparation and grammar lowering of one schema text.
void BM_LowerSchema(benchmark::State& state, const std::string& text) {
  auto parsed = quorvel::base::parse_json_value(text);
  if (!parsed.has_value()) {
    state.SkipWithError(parsed.error().message().c_str());
    return;
  }
  std::uint64_t named_rules = 0, expr_nodes = 0, rules = 0, terminals = 0;
  for (auto _ : state) {
    auto named = quorvel::json_schema::lower_schema_to_named_grammar_for_compile(
        *parsed, /*no_fixed_object_large_path=*/false);
    if (!named.has_value()) {
      state.SkipWithError(named.error().display().c_str());
      return;
    }
    if (auto prepared = quorvel::json_schema::reuse_imported_partitions(*named); !prepared.has_value()) {
      state.SkipWithError(prepared.error().display().c_str());
      return;
    }
    auto def = quorvel::grammar::lower_named_grammar_ast(*named);
    if (!def.has_value()) {
      state.SkipWithError(def.error().display().c_str());
      return;
    }
    named_rules = named->rules.size();
    expr_nodes = 0;
    for (const auto& rule : named->rules) expr_nodes += rule.expr.node_count();
    rules = def->rules.size();
    terminals = def->terminals.size();
    benchmark::DoNotOptimize(def);
  }
  state.counters["named_rules"] = static_cast<double>(named_rules);
  state.counters["expr_nodes"] = static_cast<double>(expr_nodes);
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["terminals"] = static_cast<double>(terminals);
  state.counters["schema_bytes"] = static_cast<double>(text.size());
}

// Registers the fifty benchmarks, one per family and size.
[[maybe_unused]] const bool kRegistered = [] {
  for (const Family& family : kFamilies) {
    for (int size : family.sizes) {
      benchmark::RegisterBenchmark(format("BM_LowerSchema/{}/{}", family.name, size).c_str(),
                                   BM_LowerSchema, family.make(size))
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
