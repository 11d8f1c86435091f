#include "quorvel/json_schema/lowering_predicates.hpp"

#include <cmath>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"

namespace quorvel::json_schema {

bool schema_has_long_string_max_length(const SchemaNode& node) {
  const SchemaObject* obj = node.object_if();
  if (obj == nullptr) return false;
  if (obj->string.has_value() && obj->string->max_length.has_value() &&
      *obj->string->max_length > 9999) {
    return true;
  }
  return branches_have_long_string_max_length(obj->any_of, obj->one_of, obj->all_of);
}

bool branches_have_long_string_max_length(const std::vector<SchemaNode>& any_of,
                                          const std::vector<SchemaNode>& one_of,
                                          const std::vector<SchemaNode>& all_of) {
  for (const auto* list : {&any_of, &one_of, &all_of}) {
    for (const SchemaNode& n : *list) {
      if (schema_has_long_string_max_length(n)) return true;
    }
  }
  return false;
}

bool has_undeclared_required_name(const ObjectKeywords& keywords) {
  auto declared = [&](const std::string& name) {
    for (const SchemaProperty& p : keywords.properties) {
      if (p.name == name) return true;
    }
    return false;
  };
  for (const std::string& name : keywords.required_order) {
    if (!declared(name)) return true;
  }
  for (const std::string& name : keywords.required) {
    if (!declared(name)) return true;
  }
  return false;
}

std::vector<grammar::GrammarExpr> integer_multiple_literals(const NumberKeywords& keywords,
                                                            std::int64_t lo, std::int64_t hi) {
  std::vector<grammar::GrammarExpr> out;
  if (lo > hi) return out;
  auto passes = [&](std::int64_t n) {
    if (!keywords.multiple_of.has_value()) return true;
    const double d = *keywords.multiple_of;
    if (!std::isfinite(d) || d <= 0.0) return false;
    if (d != std::trunc(d)) {
      const double q = static_cast<double>(n) / d;
      return std::fabs(q - std::round(q)) < 1e-9;
    }
    if (d >= 18446744073709551616.0) return n == 0;
    const auto s = static_cast<std::uint64_t>(d);
    const std::uint64_t magnitude =
        n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    return magnitude % s == 0;
  };
  for (std::int64_t n = lo;; ++n) {
    if (passes(n)) out.push_back(grammar::GrammarExpr::literal(std::to_string(n)));
    if (n == hi) break;
  }
  return out;
}

std::vector<grammar::GrammarExpr> integer_atom_symbols(const std::vector<IntegerRangeAtom>& atoms,
                                                       std::optional<std::int64_t> lower,
                                                       std::optional<std::int64_t> upper) {
  std::vector<grammar::GrammarExpr> out;
  for (const IntegerRangeAtom& atom : atoms) {
    bool selected;
    if (lower.has_value()) {
      selected = atom.lower.has_value() && *atom.lower >= *lower &&
                 (!upper.has_value() || (atom.upper.has_value() && *atom.upper <= *upper));
    } else if (upper.has_value()) {
      selected = atom.upper.has_value() && *atom.upper <= *upper;
    } else {
      selected = true;
    }
    if (selected) out.push_back(symbol_expr(atom.name));
  }
  return out;
}

std::vector<grammar::GrammarExpr> open_name_key_exprs(JsonSchemaLowering& state,
                                                      const std::set<std::string>& names) {
  // The open names as they stand when the call starts: selected before any
  // key expression is built.
  std::vector<const std::string*> selected;
  for (const std::string& name : names) {
    if (state.open_object_property_names.contains(name)) selected.push_back(&name);
  }
  std::vector<grammar::GrammarExpr> out;
  out.reserve(selected.size());
  for (const std::string* name : selected) out.push_back(property_key_colon_expr(state, "", *name));
  return out;
}

}  // namespace quorvel::json_schema
