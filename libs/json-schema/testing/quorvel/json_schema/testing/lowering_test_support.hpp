// Small helpers for unit tests of lowering steps, on top of
// lowering_fixture (schema_language.hpp).
//
//   testing::LoweringFixture fx = testing::lowering_fixture_or_throw("true");
//   const grammar::NamedRule* r = testing::find_named_rule(*fx.state, "JSON_KEY");
#pragma once

#include <stdexcept>
#include <string_view>
#include <utility>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema::testing {

// The fixture of `schema`; a schema the fixture refuses is a fault of the
// test and throws std::runtime_error with the message (gtest reports it).
inline LoweringFixture lowering_fixture_or_throw(std::string_view schema) {
  auto fx = lowering_fixture(schema);
  if (!fx) throw std::runtime_error(fx.error().message());
  return std::move(*fx);
}

// The first rule of `state` named `name`, or null.
inline const grammar::NamedRule* find_named_rule(const JsonSchemaLowering& state,
                                                 std::string_view name) {
  for (const auto& r : state.rules) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace quorvel::json_schema::testing
