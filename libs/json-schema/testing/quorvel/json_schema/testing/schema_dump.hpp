// A compact, hand-readable text form of loaded schema trees, for tests that
// state expected trees as literals.
//
//   True@#   False@#/not   Ref@#(#/$defs/a)
//   Object@#{type=[string] str{min=2}}
//
// Object fields are printed in declaration order and only when present:
//   type=[..]  const=<json>  enum=[<json>,..]
//   obj{props=[name:<node>,..] req=[a,b] order=[b,a] dep={a:[b,c]} minp=N
//       maxp=N pats=[pattern:<node>,..] names=<node> ap=forbidden|<node>}
//   arr{items=<node> prefix=[<node>,..] min=N max=N}   (items always printed)
//   str{min=N max=N pat=<text> fmt=<text>}
//   num{int min=X max=X exmin exmax mult=X fmt=<text>}
//   anyOf=[..] oneOf=[..] allOf=[..] not=<node>
// Record fields equal to their defaults are left out (an absent record is
// not printed at all, a default one prints as e.g. "str{}"). Floats print
// with std::to_chars shortest form; JSON values in the compact writer form.
#pragma once

#include <charconv>
#include <string>

#include "quorvel/base/json_writer.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema::testing {

inline std::string dump_double(double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

inline std::string dump_schema(const SchemaNode& node);

inline std::string dump_node_list(const std::vector<SchemaNode>& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ",";
    out += dump_schema(nodes[i]);
  }
  return out + "]";
}

inline std::string dump_property_list(const std::vector<SchemaProperty>& props) {
  std::string out = "[";
  for (std::size_t i = 0; i < props.size(); ++i) {
    if (i > 0) out += ",";
    out += props[i].name + ":" + dump_schema(props[i].schema);
  }
  return out + "]";
}

inline std::string dump_string_set(const std::set<std::string>& s) {
  std::string out = "[";
  bool first = true;
  for (const std::string& x : s) {
    if (!first) out += ",";
    first = false;
    out += x;
  }
  return out + "]";
}

inline std::string dump_schema(const SchemaNode& node) {
  if (node.is_true()) return "True@" + node.location;
  if (node.is_false()) return "False@" + node.location;
  if (node.is_ref()) return "Ref@" + node.location + "(" + node.ref_target() + ")";
  const SchemaObject& o = node.object();
  std::string out = "Object@" + node.location + "{";
  std::string sep;
  auto field = [&](const std::string& text) {
    out += sep + text;
    sep = " ";
  };
  if (o.type) {
    std::string t = "type=[";
    for (std::size_t i = 0; i < o.type->size(); ++i) {
      if (i > 0) t += ",";
      t += std::string(json_type_name((*o.type)[i]));
    }
    field(t + "]");
  }
  if (o.const_value) field("const=" + base::to_json_string(*o.const_value));
  if (o.enum_values) {
    std::string t = "enum=[";
    for (std::size_t i = 0; i < o.enum_values->size(); ++i) {
      if (i > 0) t += ",";
      t += base::to_json_string((*o.enum_values)[i]);
    }
    field(t + "]");
  }
  if (o.object) {
    const ObjectKeywords& k = *o.object;
    std::string t = "obj{";
    std::string s;
    auto sub = [&](const std::string& x) {
      t += s + x;
      s = " ";
    };
    if (!k.properties.empty()) sub("props=" + dump_property_list(k.properties));
    if (!k.required.empty()) sub("req=" + dump_string_set(k.required));
    if (!k.required_order.empty()) {
      std::string r = "order=[";
      for (std::size_t i = 0; i < k.required_order.size(); ++i) {
        if (i > 0) r += ",";
        r += k.required_order[i];
      }
      sub(r + "]");
    }
    if (!k.dependent_required.empty()) {
      std::string d = "dep={";
      bool first = true;
      for (const auto& [name, set] : k.dependent_required) {
        if (!first) d += ",";
        first = false;
        d += name + ":" + dump_string_set(set);
      }
      sub(d + "}");
    }
    if (k.min_properties != 0) sub("minp=" + std::to_string(k.min_properties));
    if (k.max_properties) sub("maxp=" + std::to_string(*k.max_properties));
    if (!k.pattern_properties.empty()) sub("pats=" + dump_property_list(k.pattern_properties));
    if (k.property_names) sub("names=" + dump_schema(*k.property_names));
    if (k.additional_properties.is_forbidden()) sub("ap=forbidden");
    if (const SchemaNode* ap = k.additional_properties.schema_if()) sub("ap=" + dump_schema(*ap));
    field(t + "}");
  }
  if (o.array) {
    const ArrayKeywords& a = *o.array;
    std::string t = "arr{items=" + dump_schema(*a.items);
    if (!a.prefix_items.empty()) t += " prefix=" + dump_node_list(a.prefix_items);
    if (a.min_items != 0) t += " min=" + std::to_string(a.min_items);
    if (a.max_items) t += " max=" + std::to_string(*a.max_items);
    field(t + "}");
  }
  if (o.string) {
    const StringKeywords& k = *o.string;
    std::string t = "str{";
    std::string s;
    auto sub = [&](const std::string& x) {
      t += s + x;
      s = " ";
    };
    if (k.min_length != 0) sub("min=" + std::to_string(k.min_length));
    if (k.max_length) sub("max=" + std::to_string(*k.max_length));
    if (k.pattern) sub("pat=" + *k.pattern);
    if (k.format) sub("fmt=" + *k.format);
    field(t + "}");
  }
  if (o.number) {
    const NumberKeywords& k = *o.number;
    std::string t = "num{";
    std::string s;
    auto sub = [&](const std::string& x) {
      t += s + x;
      s = " ";
    };
    if (k.integer) sub("int");
    if (k.minimum) sub("min=" + dump_double(*k.minimum));
    if (k.maximum) sub("max=" + dump_double(*k.maximum));
    if (k.exclusive_minimum) sub("exmin");
    if (k.exclusive_maximum) sub("exmax");
    if (k.multiple_of) sub("mult=" + dump_double(*k.multiple_of));
    if (k.format) sub("fmt=" + *k.format);
    field(t + "}");
  }
  if (!o.any_of.empty()) field("anyOf=" + dump_node_list(o.any_of));
  if (!o.one_of.empty()) field("oneOf=" + dump_node_list(o.one_of));
  if (!o.all_of.empty()) field("allOf=" + dump_node_list(o.all_of));
  if (o.not_schema) field("not=" + dump_schema(*o.not_schema));
  return out + "}";
}

}  // namespace quorvel::json_schema::testing
