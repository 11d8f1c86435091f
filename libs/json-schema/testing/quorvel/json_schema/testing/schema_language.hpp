// Test support: the language of a JSON Schema, as the produced grammar
// recognizes it.
//
//   auto lang = SchemaLanguage::compile(R"({"type": "integer", "minimum": 3})");
//   ASSERT_TRUE(lang.has_value()) << lang.error().message();
//   EXPECT_TRUE(lang->accepts("7"));
//   EXPECT_FALSE(lang->accepts("2"));
//
//   EXPECT_EQ(schema_import_error(R"({"type": "strin"})"), "...exact message...");
//
//   expect_schema_language({R"({"enum": [1, "a"]})", {"1", "\"a\""}, {"2", "null"}});
//
// The road is the real one: the schema text is parsed by the JSON reader,
// imported by lower_schema_to_named_grammar (reference scan, oneOf coercion,
// preflight, loading, lowering and finish), prepared by
// reuse_imported_partitions, lowered by grammar::lower_named_grammar_ast, and
// instances are recognized by the grammar testing Earley recognizer
// (scannerless: every terminal tried at every position).
//
// The grammar accepts one layout of JSON text: ", " between members and
// items, ": " after keys, no other white space, strings escaped canonically
// (\" \\ \b \f \n \r \t, \u00xx for the other control characters and for
// U+007F, everything else raw UTF-8, "/" raw), numbers exactly as written.
// accepts() parses an instance with the JSON reader and rewrites it into
// that layout first (canonical_json_layout); accepts_bytes() takes the bytes
// as they are. An instance that is not valid JSON is a test failure (not an
// answer), so a typo in a table cannot pass as "rejected".
//
// Slow by design (Earley over bytes, one DFA per terminal): keep schemas and
// instances small.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_reader.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/testing/earley_recognizer.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/lower_document.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/named_preparation.hpp"
#include "quorvel/json_schema/schema_import.hpp"
#include "quorvel/json_schema/schema_loader.hpp"
#include "quorvel/json_schema/schema_references.hpp"

namespace quorvel::json_schema::testing {

// Appends the grammar's layout of `value` (see the file comment).
inline void append_canonical_json(const base::JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case base::JsonKind::kNull:
      out += "null";
      return;
    case base::JsonKind::kBool:
      out += *value.as_bool() ? "true" : "false";
      return;
    case base::JsonKind::kNumber: {
      const base::JsonNumber& n = *value.as_number();
      if (!n.text().empty()) {
        out += n.text();
      } else {
        base::write_json_number(n, out);
      }
      return;
    }
    case base::JsonKind::kString: {
      std::string s;
      base::write_json_string(*value.as_string(), s);
      // The writer leaves U+007F raw; the grammar's string characters exclude
      // it, so it is written as an escape.
      for (char c : s) {
        if (c == '\x7f') {
          out += "\\u007f";
        } else {
          out.push_back(c);
        }
      }
      return;
    }
    case base::JsonKind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const base::JsonValue& item : *value.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_canonical_json(item, out);
      }
      out.push_back(']');
      return;
    }
    case base::JsonKind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const base::JsonMember& m : *value.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_canonical_json(base::JsonValue::string(m.key), out);
        out += ": ";
        append_canonical_json(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

inline std::string canonical_json(const base::JsonValue& value) {
  std::string out;
  append_canonical_json(value, out);
  return out;
}

// The layout of a JSON text, or the reader's error (GrammarParse "invalid
// JSON: ...").
inline base::Result<std::string> canonical_json_layout(std::string_view json_text) {
  auto doc = base::parse_json_value(json_text);
  if (!doc.has_value()) return base::GrammarParseError("invalid JSON: " + doc.error().message());
  return canonical_json(*doc);
}

// The import of a schema text: the NamedGrammar exactly as
// lower_schema_to_named_grammar returns it (before preparation). A schema
// text that is not JSON gives "invalid JSON: ...".
inline base::Result<grammar::NamedGrammar> import_schema_text(std::string_view schema_json) {
  auto doc = base::parse_json_value(schema_json);
  if (!doc.has_value()) return base::GrammarParseError("invalid JSON: " + doc.error().message());
  return lower_schema_to_named_grammar(*doc);
}

// The exact message of a failed import ("" when the import succeeds).
inline std::string schema_import_error(std::string_view schema_json) {
  auto g = import_schema_text(schema_json);
  return g.has_value() ? std::string() : g.error().message();
}

// A loaded schema with the lowering state json_schema_lower_document would
// start from (tables filled, vocabulary defined), for tests of single
// lowering steps:
//
//   auto fx = lowering_fixture(R"({"$defs": {"a": {"type": "string"}}})");
//   ASSERT_TRUE(fx.has_value());
//   auto e = fx->state->lower_expr(fx->document->root);
struct LoweringFixture {
  std::unique_ptr<SchemaDocument> document;  // the state borrows it
  std::unique_ptr<JsonSchemaLowering> state;
};

// Options: from the environment unless given.
inline base::Result<LoweringFixture> lowering_fixture(
    std::string_view schema_json, std::optional<JsonSchemaLowerOptions> options = std::nullopt) {
  auto doc = base::parse_json_value(schema_json);
  if (!doc.has_value()) return base::GrammarParseError("invalid JSON: " + doc.error().message());
  RefScan scan;
  collect_schema_ref_targets(*doc, /*at_root=*/true, scan);
  LoweringFixture fx;
  fx.document = std::make_unique<SchemaDocument>(QUORVEL_TRY(json_schema_load(*doc, scan)));
  fx.state = std::make_unique<JsonSchemaLowering>(new_document_lowering(
      *fx.document, options.has_value() ? *options : JsonSchemaLowerOptions::from_env()));
  return fx;
}

class SchemaLanguage {
 public:
  // Import, preparation, grammar lowering and recognizer. Errors of any step,
  // unchanged.
  static base::Result<SchemaLanguage> compile(std::string_view schema_json) {
    SchemaLanguage lang;
    lang.imported_ = QUORVEL_TRY(import_schema_text(schema_json));
    lang.prepared_ = lang.imported_;
    QUORVEL_TRY_VOID(reuse_imported_partitions(lang.prepared_));
    lang.def_ = QUORVEL_TRY(grammar::lower_named_grammar_ast(lang.prepared_));
    auto recognizer = QUORVEL_TRY(grammar::testing::EarleyRecognizer::create(lang.def_));
    lang.recognizer_ = std::make_shared<grammar::testing::EarleyRecognizer>(std::move(recognizer));
    return lang;
  }

  // Whether the instance (any JSON layout) is in the language, after the
  // rewrite into the grammar's layout. Invalid JSON fails the test.
  bool accepts(std::string_view instance_json) const {
    auto text = canonical_json_layout(instance_json);
    if (!text.has_value()) {
      ADD_FAILURE() << "instance is not valid JSON: " << instance_json << " ("
                    << text.error().message() << ")";
      return false;
    }
    return recognizer_->accepts(*text);
  }

  // Whether exactly these bytes are in the language.
  bool accepts_bytes(std::string_view bytes) const { return recognizer_->accepts(bytes); }

  // The grammar as the import returned it, after preparation, and lowered.
  const grammar::NamedGrammar& imported() const { return imported_; }
  const grammar::NamedGrammar& prepared() const { return prepared_; }
  const grammar::GrammarDef& def() const { return def_; }

 private:
  SchemaLanguage() = default;

  grammar::NamedGrammar imported_;
  grammar::NamedGrammar prepared_;
  grammar::GrammarDef def_;
  std::shared_ptr<const grammar::testing::EarleyRecognizer> recognizer_;
};

// One row of a language table.
struct SchemaCase {
  std::string_view schema;
  std::vector<std::string_view> valid;
  std::vector<std::string_view> invalid;
};

// Compiles the schema and checks every instance of the row; failures name
// the schema and the instance.
inline void expect_schema_language(const SchemaCase& row) {
  SCOPED_TRACE(std::string("schema: ") + std::string(row.schema));
  auto lang = SchemaLanguage::compile(row.schema);
  ASSERT_TRUE(lang.has_value()) << lang.error().message();
  for (std::string_view v : row.valid) {
    EXPECT_TRUE(lang->accepts(v)) << "should accept: " << v;
  }
  for (std::string_view v : row.invalid) {
    EXPECT_FALSE(lang->accepts(v)) << "should reject: " << v;
  }
}

inline void expect_schema_languages(const std::vector<SchemaCase>& rows) {
  for (const SchemaCase& row : rows) expect_schema_language(row);
}

}  // namespace quorvel::json_schema::testing
