// Fixture readers for schema tests: JSON text and schema text written in a
// test. A text that does not parse or load is a fault of the test itself, so
// it is reported as a test failure (with the text and the error) and a
// neutral value is returned for the test to go on with.
//
//   const base::JsonValue v = testing::parse_test_json(R"({"a": 1})");
//   const SchemaNode n = testing::load_test_schema(R"({"type": "string"})");
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/json_schema/schema_loader.hpp"

namespace quorvel::json_schema::testing {

// The JSON value of `text`; null (and a test failure) when it does not parse.
inline base::JsonValue parse_test_json(std::string_view text) {
  auto v = base::parse_json_value(text);
  if (!v) {
    ADD_FAILURE() << "bad test JSON: " << text << ": " << v.error().message();
    return base::JsonValue();
  }
  return std::move(*v);
}

// The schema `text` loaded at `location`; the default node (and a test
// failure) when it does not parse or load.
inline SchemaNode load_test_schema(std::string_view text, std::string_view location = "#") {
  auto v = base::parse_json_value(text);
  if (!v) {
    ADD_FAILURE() << "bad test JSON: " << text << ": " << v.error().message();
    return SchemaNode();
  }
  auto n = load_schema_node(*v, location);
  if (!n) {
    ADD_FAILURE() << "load failed: " << text << ": " << n.error().message();
    return SchemaNode();
  }
  return std::move(*n);
}

}  // namespace quorvel::json_schema::testing
