// The options every JSON Schema import lowers under, and the two switches of
// the lowering that are not per import: the compatibility flag and the
// split-literal mode.
//
//   JsonSchemaLowerOptions options = JsonSchemaLowerOptions::from_env();
//   options.terminalize_bounded_strings = true;   // the entry with options
//
// JsonSchemaLowerOptions is a plain value, copied whole into every lowering
// state. `from_env` reads its switches afresh at each call, so a change of the
// environment between two imports shows in the second; bad switch values are
// ignored silently (the field keeps its default), never an error.
//
// The compatibility flag selects the canonical compact JSON string encoding
// (short escapes where they exist, no escaped slash, lowercase \u00XX only for
// the other control characters) instead of every valid encoding. It is one
// value per thread, fixed at the thread's first call:
//   - QUORVEL_LLGUIDANCE_COMPAT set: off for the empty value or exactly "0"
//     (no trimming, no word list: "false" and " 0" turn it on), on otherwise;
//   - unset: off when the file name of the running program, ASCII-lower-cased,
//     contains "test" or "integration"; otherwise a process-wide default read
//     once by the same rule with unset meaning on.
// Test programs that need a fixed value set the variable before the first
// call on a thread, and run code that needs the other value on a fresh thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::json_schema {

struct JsonSchemaLowerOptions {
  // A copy of json_schema_compat_flag() at creation.
  bool compat = false;
  // QUORVEL_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF: oneOf becomes anyOf before loading.
  bool coerce_one_of_to_any_of = true;
  // QUORVEL_JSON_SCHEMA_REPEAT_CHUNK (0 is stored as 1): arrays compare their
  // maximum item count with max(repeat_chunk, 2).
  std::uint64_t repeat_chunk = 50;
  // QUORVEL_JSON_SCHEMA_STRING_REPEAT_CHUNK (0 is stored as 1).
  std::uint64_t string_repeat_chunk = 64;
  // QUORVEL_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX (0 stays 0); compared
  // as max(value, 64).
  std::uint64_t terminalize_bounded_string_max = 50;
  // QUORVEL_JSON_SCHEMA_PATTERN_MAX_LENGTH_COMPLEXITY_LIMIT.
  std::uint64_t pattern_max_length_complexity_limit = 8000;
  // QUORVEL_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT: estimated
  // complexities above it are refused.
  std::uint64_t pattern_max_length_hard_complexity_limit = 1000000;
  // QUORVEL_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS.
  bool split_complex_patterns = false;
  // Quote merging: "open"/"close" true puts that quote into the terminal of
  // the string body instead of a terminal of its own.
  bool value_merge_open = false;          // QUORVEL_JSON_SCHEMA_VALUE_MERGE_OPEN
  bool value_merge_close = true;          // QUORVEL_JSON_SCHEMA_VALUE_MERGE_CLOSE
  bool literal_value_merge_open = true;   // QUORVEL_JSON_SCHEMA_LITERAL_VALUE_MERGE_OPEN
  bool literal_value_merge_close = true;  // QUORVEL_JSON_SCHEMA_LITERAL_VALUE_MERGE_CLOSE
  bool literal_key_merge_open = true;     // QUORVEL_JSON_SCHEMA_LITERAL_KEY_MERGE_OPEN
  bool literal_key_merge_close = true;    // QUORVEL_JSON_SCHEMA_LITERAL_KEY_MERGE_CLOSE
  // Entry flags, set by the import entry with options only (no switch).
  bool terminalize_bounded_strings = false;
  bool reuse_property_string_terminals = false;
  bool fixed_object_large_path = false;

  // Reads the thirteen switches (in the field order above) and the calling
  // thread's compatibility flag; the entry flags stay false. Cannot fail.
  static JsonSchemaLowerOptions from_env();

  friend bool operator==(const JsonSchemaLowerOptions&, const JsonSchemaLowerOptions&) = default;
};

// One boolean option switch: true for "1", "on", "yes", "true", false for
// "0", "no", "off", "false", compared after trimming Unicode white space and
// lower-casing ASCII letters; none when unset, not valid UTF-8, or anything else.
std::optional<bool> json_schema_env_bool(const char* name);
// One count option switch: after trimming Unicode white space, an optional
// single "+" and one or more digits with a value below 2^64; none otherwise
// (unset, not valid UTF-8, empty, a sign alone, a minus, other characters).
std::optional<std::uint64_t> json_schema_env_usize(const char* name);

// The same rules over a raw value (none: unset), for tests.
std::optional<bool> parse_json_schema_bool(std::optional<std::string_view> raw);
std::optional<std::uint64_t> parse_json_schema_usize(std::optional<std::string_view> raw);

// The calling thread's compatibility flag (see the top of this file).
bool json_schema_compat_flag();

// The compatibility value of a set QUORVEL_LLGUIDANCE_COMPAT: false for the
// empty value or exactly "0", true otherwise.
bool compat_switch_value(std::string_view raw);
// Whether a program file name turns the flag off when the switch is unset:
// it contains "test" or "integration" in any ASCII letter case.
bool program_name_disables_compat(std::string_view file_name);

// QUORVEL_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS, read once per process: after
// trimming and lower-casing, unset, "", "0", "no", "off" and "false" give
// false, anything else true.
bool json_schema_split_literal_terminals();

}  // namespace quorvel::json_schema
