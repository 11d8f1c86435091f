// The draft-4 JSON Schema Test Suite (keyword files other than the
// combinators), checked on the produced grammar: every schema of every file
// under fixtures/draft4/ is imported and lowered, and every instance of the
// suite must be accepted when the suite calls it valid and rejected when it
// calls it invalid.
//
// The grammar follows one layout and the declared member order, and the
// loader drops or refuses a few keywords on purpose. Every case where the
// grammar cannot follow the suite is listed in kDeviations below, with the
// outcome it has and why; a listed case that starts to follow the suite, or
// a listed row that matches no case, fails the test too, so the table stays
// exact. kVariants re-checks some of those groups with the schema written
// the way the design supports, so the keyword itself stays covered.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

using testing::canonical_json;
using testing::SchemaLanguage;

enum class Outcome {
  kValidRejected,    // valid per the suite, not in the grammar's language
  kInvalidAccepted,  // invalid per the suite, in the grammar's language
  kImportFails,      // the schema itself is refused (message: `detail`)
};

struct Deviation {
  std::string_view file;    // fixture file name without ".json"
  std::string_view group;   // the suite's schema description
  std::string_view test;    // the suite's test description ("" for kImportFails)
  Outcome outcome;
  // kImportFails: the exact import message. kValidRejected for a member
  // order: the same instance with its members in declared order, which must
  // be accepted. Otherwise "".
  std::string_view detail;
  std::string_view why;
};

// clang-format off
const std::vector<Deviation> kDeviations = {
    {"multipleOf", "by int", "", Outcome::kImportFails, "multipleOf=2 for non-integer numbers is unsupported in the simple importer",
     "Without a type the schema admits every number; multipleOf over all numbers is lowered only for powers of ten and for decimals of at most 3 fraction digits that divide 1, so 2 is refused (the integer form is checked in kVariants)."},
    {"multipleOf", "by number", "", Outcome::kImportFails, "multipleOf=1.5 for non-integer numbers is unsupported in the simple importer",
     "The same refusal: 1.5 is neither a power of ten nor a divisor of 1."},
    {"properties", "properties, patternProperties, additionalProperties interaction", "property invalidates property", Outcome::kInvalidAccepted, "",
     "A declared property that a pattern also matches gets allOf(property schema, pattern schema); the array-like allOf merge needs a branch with an items schema and declines two bounds-only branches, so allOf falls back to the choice of its branches and a value that meets one branch passes."},
    {"properties", "properties, patternProperties, additionalProperties interaction", "patternProperty invalidates property", Outcome::kInvalidAccepted, "",
     "A declared property that a pattern also matches gets allOf(property schema, pattern schema); the array-like allOf merge needs a branch with an items schema and declines two bounds-only branches, so allOf falls back to the choice of its branches and a value that meets one branch passes."},
    {"patternProperties", "multiple simultaneous patternProperties are validated", "an invalid due to the other is invalid", Outcome::kInvalidAccepted, "",
     "A key that two patterns match may take the value of either pattern member: overlapping patterns give the union of their schemas (the compatibility mode refuses such schemas: kVariants)."},
    {"patternProperties", "multiple simultaneous patternProperties are validated", "an invalid due to both is invalid", Outcome::kInvalidAccepted, "",
     "A key that two patterns match may take the value of either pattern member: overlapping patterns give the union of their schemas (the compatibility mode refuses such schemas: kVariants)."},
    {"dependencies", "dependencies", "missing dependency", Outcome::kInvalidAccepted, "",
     "Property dependencies are lowered for closed objects with declared properties only; on an open object without declared properties they are not consulted (the closed form is checked in kVariants)."},
    {"dependencies", "multiple dependencies", "missing dependency", Outcome::kInvalidAccepted, "",
     "Property dependencies are lowered for closed objects with declared properties only; on an open object without declared properties they are not consulted (the closed form is checked in kVariants)."},
    {"dependencies", "multiple dependencies", "missing other dependency", Outcome::kInvalidAccepted, "",
     "Property dependencies are lowered for closed objects with declared properties only; on an open object without declared properties they are not consulted (the closed form is checked in kVariants)."},
    {"dependencies", "multiple dependencies", "missing both dependencies", Outcome::kInvalidAccepted, "",
     "Property dependencies are lowered for closed objects with declared properties only; on an open object without declared properties they are not consulted (the closed form is checked in kVariants)."},
    {"dependencies", "multiple dependencies subschema", "", Outcome::kImportFails, "#/dependencies/bar: schema dependencies are not supported",
     "Only the array form of \"dependencies\" (property dependencies) is lowered; a schema dependency is refused rather than dropped."},
    {"ref", "escaped pointer ref", "", Outcome::kImportFails, "unsupported or unresolved local $ref #/percent%25field",
     "Reference texts are compared with the document locations byte for byte; percent escapes are not decoded, so #/percent%25field names nothing (kVariants checks the rest of the group with the undecoded text)."},
    {"ref", "remote ref, containing refs itself", "", Outcome::kImportFails, "unsupported or unresolved local $ref http://json-schema.org/draft-04/schema#",
     "Only references inside the document are resolved; there is no retrieval of remote documents."},
    {"definitions", "valid definition", "", Outcome::kImportFails, "unsupported or unresolved local $ref http://json-schema.org/draft-04/schema#",
     "The meta-schema is a remote document; remote references are not resolved."},
    {"definitions", "invalid definition", "", Outcome::kImportFails, "unsupported or unresolved local $ref http://json-schema.org/draft-04/schema#",
     "The meta-schema is a remote document; remote references are not resolved."},
    {"uniqueItems", "uniqueItems validation", "non-unique array of integers is invalid", Outcome::kInvalidAccepted, "",
     "\"uniqueItems\" is not a keyword the lowering reads; the loader ignores it like any unknown keyword."},
    {"uniqueItems", "uniqueItems validation", "numbers are unique if mathematically unequal", Outcome::kInvalidAccepted, "",
     "\"uniqueItems\" is not a keyword the lowering reads; the loader ignores it like any unknown keyword."},
    {"uniqueItems", "uniqueItems validation", "non-unique array of objects is invalid", Outcome::kInvalidAccepted, "",
     "\"uniqueItems\" is not a keyword the lowering reads; the loader ignores it like any unknown keyword."},
    {"uniqueItems", "uniqueItems validation", "non-unique array of nested objects is invalid", Outcome::kInvalidAccepted, "",
     "\"uniqueItems\" is not a keyword the lowering reads; the loader ignores it like any unknown keyword."},
    {"uniqueItems", "uniqueItems validation", "non-unique array of arrays is invalid", Outcome::kInvalidAccepted, "",
     "\"uniqueItems\" is not a keyword the lowering reads; the loader ignores it like any unknown keyword."},
    {"uniqueItems", "uniqueItems validation", "non-unique heterogeneous types are invalid", Outcome::kInvalidAccepted, "",
     "\"uniqueItems\" is not a keyword the lowering reads; the loader ignores it like any unknown keyword."},
    {"format", "validation of URIs", "a valid protocol-relative URI", Outcome::kValidRejected, "",
     "The recognised \"uri\" format requires a scheme (an absolute URI); a protocol-relative reference has none."},
};
// clang-format on

// A group whose schema, as the suite writes it, meets a deviation above is
// checked once more with a schema written the way the design supports: the
// group's instances (minus `skipped`, which the changed schema answers
// differently by construction) must then follow the suite, or, with `error`
// set, the changed schema must be refused with exactly that message. With
// `compat` the import runs in the compatibility mode (on a fresh thread: the
// mode is fixed per thread), where only `error` is checked.
struct Variant {
  std::string_view file;
  std::string_view group;
  std::string_view schema;
  std::vector<std::string_view> skipped;
  std::string_view error;
  std::string_view why;
  bool compat = false;
};

// clang-format off
const std::vector<Variant> kVariants = {
    {"multipleOf", "by int", R"({"type": "integer", "multipleOf": 2})", {"ignores non-numbers"}, "",
     "Integer multipleOf is lowered exactly; the type excludes the string instance."},
    {"dependencies", "dependencies",
     R"({"type": "object", "properties": {"foo": {}, "bar": {}}, "additionalProperties": false,
         "dependencies": {"bar": ["foo"]}})",
     {"ignores non-objects"}, "",
     "Property dependencies hold for closed objects with declared properties."},
    {"dependencies", "multiple dependencies",
     R"({"type": "object", "properties": {"foo": {}, "bar": {}, "quux": {}}, "additionalProperties": false,
         "dependencies": {"quux": ["foo", "bar"]}})",
     {}, "",
     "Property dependencies hold for closed objects with declared properties."},
    {"patternProperties", "multiple simultaneous patternProperties are validated",
     R"({"patternProperties": {"a*": {"type": "integer"}, "aaa*": {"maximum": 20}}})", {},
     "patternProperty regexes /a*/ and /aaa*/ are not disjoint",
     "The compatibility mode refuses overlapping patterns instead of taking the union.", true},
    {"ref", "escaped pointer ref",
     R"({"tilda~field": {"type": "integer"}, "slash/field": {"type": "integer"},
         "percent%field": {"type": "integer"},
         "properties": {"tilda": {"$ref": "#/tilda~0field"}, "slash": {"$ref": "#/slash~1field"},
                        "percent": {"$ref": "#/percent%field"}}})",
     {}, "",
     "The same pointers with the percent sign written as it stands in the document."},
};
// clang-format on

const std::vector<std::string_view> kFiles = {
    "type",         "enum",        "minLength",   "maxLength",        "pattern",
    "minimum",      "maximum",     "multipleOf",  "properties",       "required",
    "additionalProperties",        "patternProperties",               "items",
    "additionalItems",             "minItems",    "maxItems",         "minProperties",
    "maxProperties", "dependencies", "ref",       "definitions",      "default",
    "uniqueItems",  "format",
};

std::filesystem::path fixture_dir() {
  return std::filesystem::path(QUORVEL_JSON_SCHEMA_TEST_FIXTURES) / "draft4";
}

// The import message of a schema in the compatibility mode ("" on success).
std::string compat_import_error(std::string_view schema) {
  ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "1", 1);
  std::string message;
  std::thread t([&] { message = testing::schema_import_error(schema); });
  t.join();
  ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "0", 1);
  return message;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::kValidRejected: return "kValidRejected";
    case Outcome::kInvalidAccepted: return "kInvalidAccepted";
    case Outcome::kImportFails: return "kImportFails";
  }
  return "?";
}

// Escapes for a C++ string literal, so that a failure prints a table row
// that can be reviewed and pasted.
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string row_text(std::string_view file, std::string_view group, std::string_view test,
                     Outcome o, std::string_view detail) {
  return "{" + cpp_literal(file) + ", " + cpp_literal(group) + ", " + cpp_literal(test) + ", Outcome::" +
         outcome_name(o) + ", " + cpp_literal(detail) + ", \"\"},";
}

// The value with the members of every object sorted by name: two values are
// the same JSON value up to member order when these texts are equal.
std::string sorted_json(const base::JsonValue& value) {
  if (const base::JsonArray* items = value.as_array()) {
    std::string out = "[";
    for (const base::JsonValue& item : *items) out += sorted_json(item) + ",";
    return out + "]";
  }
  if (const base::JsonObject* members = value.as_object()) {
    std::vector<std::string> parts;
    for (const base::JsonMember& m : *members) {
      parts.push_back(canonical_json(base::JsonValue::string(m.key)) + ":" + sorted_json(m.value));
    }
    std::sort(parts.begin(), parts.end());
    std::string out = "{";
    for (const std::string& p : parts) out += p + ",";
    return out + "}";
  }
  return canonical_json(value);
}

class Draft4Suite : public ::testing::TestWithParam<std::string_view> {};

TEST(Draft4SuiteFiles, EveryFixtureFileIsChecked) {
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir())) {
    if (entry.path().extension() == ".json") on_disk.insert(entry.path().stem().string());
  }
  std::set<std::string> listed(kFiles.begin(), kFiles.end());
  EXPECT_EQ(on_disk, listed);
  for (const Variant& v : kVariants) {
    EXPECT_TRUE(listed.count(std::string(v.file))) << "variant names an unknown file: " << v.file;
  }
  for (const Deviation& d : kDeviations) {
    EXPECT_TRUE(listed.count(std::string(d.file))) << "table row names an unknown file: " << d.file;
    EXPECT_FALSE(d.why.empty()) << "table row without a reason: " << d.group << " / " << d.test;
  }
}

TEST_P(Draft4Suite, FollowsTheSuite) {
  const std::string_view file = GetParam();
  const std::string text = read_file(fixture_dir() / (std::string(file) + ".json"));
  ASSERT_FALSE(text.empty()) << "missing fixture " << file;
  auto doc = base::parse_json_value(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  ASSERT_NE(doc->as_array(), nullptr);

  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, const Deviation*> table;
  for (const Deviation& d : kDeviations) {
    if (d.file != file) continue;
    const bool fresh =
        table.emplace(Key{std::string(d.file), std::string(d.group), std::string(d.test)}, &d).second;
    EXPECT_TRUE(fresh) << "duplicate table row: " << d.group << " / " << d.test;
  }
  std::set<Key> used;
  auto lookup = [&](std::string_view group, std::string_view test) -> const Deviation* {
    Key key{std::string(file), std::string(group), std::string(test)};
    auto it = table.find(key);
    if (it == table.end()) return nullptr;
    used.insert(key);
    return it->second;
  };

  std::size_t followed = 0;
  std::size_t deviating = 0;
  std::size_t variant_checks = 0;
  std::set<std::string> variant_groups_seen;
  for (const base::JsonValue& group_value : *doc->as_array()) {
    const base::JsonObject& group = *group_value.as_object();
    const std::string group_desc = *group.find("description")->as_string();
    const std::string schema = canonical_json(*group.find("schema"));
    SCOPED_TRACE(std::string(file) + " / " + group_desc + " / schema " + schema);
    const base::JsonArray& tests = *group.find("tests")->as_array();

    for (const Variant& v : kVariants) {
      if (v.file != file || v.group != group_desc) continue;
      variant_groups_seen.insert(group_desc);
      SCOPED_TRACE("variant schema " + std::string(v.schema));
      if (v.compat) {
        EXPECT_EQ(compat_import_error(v.schema), v.error);
        ++variant_checks;
        continue;
      }
      auto variant = SchemaLanguage::compile(v.schema);
      if (!v.error.empty()) {
        ASSERT_FALSE(variant.has_value()) << "variant imports, expected: " << v.error;
        EXPECT_EQ(variant.error().message(), v.error);
        ++variant_checks;
        continue;
      }
      ASSERT_TRUE(variant.has_value()) << variant.error().message();
      for (const base::JsonValue& test_value : tests) {
        const base::JsonObject& test = *test_value.as_object();
        const std::string test_desc = *test.find("description")->as_string();
        if (std::find(v.skipped.begin(), v.skipped.end(), test_desc) != v.skipped.end()) continue;
        const bool valid = *test.find("valid")->as_bool();
        const std::string instance = canonical_json(*test.find("data"));
        EXPECT_EQ(variant->accepts(instance), valid) << test_desc << ": " << instance;
        ++variant_checks;
      }
    }

    auto lang = SchemaLanguage::compile(schema);
    const Deviation* import_row = lookup(group_desc, "");
    if (!lang.has_value()) {
      const std::string message = lang.error().message();
      if (import_row == nullptr || import_row->outcome != Outcome::kImportFails) {
        ADD_FAILURE() << "import failed: " << message << "\n  row: "
                      << row_text(file, group_desc, "", Outcome::kImportFails, message);
      } else {
        EXPECT_EQ(message, import_row->detail);
        deviating += tests.size();
      }
      continue;
    }
    EXPECT_EQ(import_row, nullptr) << "listed as refused but imports: " << group_desc;

    for (const base::JsonValue& test_value : tests) {
      const base::JsonObject& test = *test_value.as_object();
      const std::string test_desc = *test.find("description")->as_string();
      const bool valid = *test.find("valid")->as_bool();
      const std::string instance = canonical_json(*test.find("data"));
      const bool accepted = lang->accepts(instance);
      const Deviation* row = lookup(group_desc, test_desc);
      if (row == nullptr) {
        if (accepted == valid) {
          ++followed;
        } else {
          const Outcome o = valid ? Outcome::kValidRejected : Outcome::kInvalidAccepted;
          ADD_FAILURE() << (valid ? "valid instance rejected: " : "invalid instance accepted: ") << instance
                        << "\n  row: " << row_text(file, group_desc, test_desc, o, "");
        }
        continue;
      }
      ++deviating;
      const Outcome have = valid ? Outcome::kValidRejected : Outcome::kInvalidAccepted;
      const bool deviates = accepted != valid;
      EXPECT_TRUE(deviates && row->outcome == have)
          << "listed as " << outcome_name(row->outcome) << " but the grammar "
          << (accepted ? "accepts " : "rejects ") << instance << " (" << test_desc << ")";
      if (row->outcome == Outcome::kValidRejected && !row->detail.empty()) {
        // The same value with its members in the declared order is in the
        // language: only the order keeps the suite's instance out.
        auto same = base::parse_json_value(row->detail);
        ASSERT_TRUE(same.has_value()) << row->detail;
        EXPECT_EQ(sorted_json(*same), sorted_json(*test.find("data")))
            << "reordered instance is not the same value: " << row->detail;
        EXPECT_TRUE(lang->accepts(row->detail))
            << "declared-order instance rejected: " << row->detail;
      }
    }
  }
  for (const auto& [key, row] : table) {
    EXPECT_TRUE(used.count(key)) << "table row matches no case: " << std::get<1>(key) << " / "
                                 << std::get<2>(key);
  }
  for (const Variant& v : kVariants) {
    if (v.file == file) {
      EXPECT_TRUE(variant_groups_seen.count(std::string(v.group))) << "variant matches no group: " << v.group;
    }
  }
  RecordProperty("followed", static_cast<int>(followed));
  RecordProperty("deviating", static_cast<int>(deviating));
  std::printf("[draft4 suite] %.*s: %zu cases follow the suite, %zu listed deviations, %zu variant checks\n",
              static_cast<int>(file.size()), file.data(), followed, deviating, variant_checks);
}

INSTANTIATE_TEST_SUITE_P(Files, Draft4Suite, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace quorvel::json_schema
