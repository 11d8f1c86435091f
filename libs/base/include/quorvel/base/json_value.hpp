// JsonValue: the in-memory JSON document of the system. Schemas, grammar
// definitions and diagnostic documents are read into it (json_reader.hpp) and
// printed from it (json_writer.hpp).
//
//   JsonValue doc = QUORVEL_TRY_JSON(parse_json_value(R"({"a": [1, -2, 3.5]})"));
//   const JsonValue* a = doc.get("a");          // the array
//   a->as_array()->at(1).as_i64();              // -2
//
// Values:
//   null, booleans, numbers, strings (UTF-8 bytes), arrays, and objects.
// Numbers keep the form in which the reader saw them, and forms never mix:
//   kUnsigned  an integer literal without sign that fits in 64 bits;
//   kSigned    a negative integer literal that fits in 64 bits;
//   kFloat     everything else: literals with a fraction or an exponent,
//              "-0", and integers outside the 64-bit ranges, as the nearest
//              finite double.
// The integer 1 and the float 1.0 are therefore different values. Every
// number also keeps the exact text it was read from (`JsonNumber::text`), so
// integers beyond 64 bits stay exact: `as_u128` / `as_i128` read them from it.
// A number built in code gets the writer's text of its value as its text.
//
// Objects keep their members in document order. Adding a key that is already
// present replaces its value where it stands (the first position, the last
// value); the reader applies the same rule, so a repeated key counts once.
// Member lookup is by exact byte equality and takes linear time: iterate
// large objects rather than probing them key by key.
//
// Values are plain regular types: copies are deep, comparisons structural.
// Copying, comparing and destroying recurse once per nesting level; the
// reader never builds values nested more than 127 levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::base {

class JsonValue;
struct JsonMember;

// 128-bit integers (a compiler extension; the typedefs keep -Wpedantic quiet).
__extension__ typedef unsigned __int128 JsonU128;
__extension__ typedef __int128 JsonI128;

class JsonCursor;

// A JSON number: its form, its value in that form and its text.
class JsonNumber {
 public:
  enum class Form : std::uint8_t { kUnsigned, kSigned, kFloat };

  // The number 0 (unsigned).
  JsonNumber() : JsonNumber(Form::kUnsigned, 0) {}

  // Unsigned form.
  static JsonNumber from_u64(std::uint64_t value);
  // Unsigned form for values >= 0, signed form for negative values.
  static JsonNumber from_i64(std::int64_t value);
  // Float form; none for NaN and the infinities, which JSON cannot hold.
  static std::optional<JsonNumber> from_f64(double value);

  Form form() const { return form_; }
  bool is_u64() const { return form_ == Form::kUnsigned; }
  bool is_i64() const {
    return form_ == Form::kSigned ||
           (form_ == Form::kUnsigned && bits_.u <= std::uint64_t{INT64_MAX});
  }
  bool is_f64() const { return form_ == Form::kFloat; }

  // The value when it is held as an unsigned integer.
  std::optional<std::uint64_t> as_u64() const;
  // The value when it is an integer form that fits in a signed 64-bit value.
  std::optional<std::int64_t> as_i64() const;
  // The value as a double, for every form (integers may round).
  double as_f64() const;

  // Integer literals up to 128 bits, read from the text: `as_u128` accepts a
  // run of digits without sign of at most 2^128 - 1; `as_i128` also accepts a
  // leading minus, within the signed 128-bit range. Fractions, exponents and
  // "-0" give none, as does a number built from a double.
  std::optional<JsonU128> as_u128() const;
  std::optional<JsonI128> as_i128() const;

  // The exact source text of a number read from JSON text (for example
  // "1E2", "-0.50"); for a number built in code, the compact writer's text.
  const std::string& text() const { return text_; }

  // Same form and equal value (floats by IEEE equality, so 0.0 == -0.0);
  // the texts are not compared.
  friend bool operator==(const JsonNumber& a, const JsonNumber& b);

 private:
  friend class JsonCursor;
  union Bits {
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  JsonNumber(Form form, std::uint64_t raw_bits);
  JsonNumber(Form form, Bits bits, std::string text)
      : form_(form), bits_(bits), text_(std::move(text)) {}

  Form form_;
  Bits bits_;
  std::string text_;
};

using JsonArray = std::vector<JsonValue>;

// An object: members in document order, keys unique.
class JsonObject {
 public:
  JsonObject() = default;

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  void reserve(std::size_t n) { members_.reserve(n); }

  // Members in order. Keys must not be changed through these iterators
  // (that could create a duplicate); values may be.
  std::vector<JsonMember>::const_iterator begin() const { return members_.begin(); }
  std::vector<JsonMember>::const_iterator end() const { return members_.end(); }
  std::vector<JsonMember>::iterator begin() { return members_.begin(); }
  std::vector<JsonMember>::iterator end() { return members_.end(); }
  const JsonMember& member_at(std::size_t index) const { return members_[index]; }
  JsonMember& member_at(std::size_t index) { return members_[index]; }

  // The value of `key`, or null when absent. Linear in the member count.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The position of `key`, or none.
  std::optional<std::size_t> index_of(std::string_view key) const;

  // Sets `key` to `value`: a present key keeps its position and takes the new
  // value, a new key goes at the end. Returns the stored value.
  JsonValue& insert_or_assign(std::string key, JsonValue value);

  // Appends a member whose key the caller knows to be absent (REQUIRES: not
  // present; a duplicate would break the object's key uniqueness).
  JsonValue& push_back_unique(std::string key, JsonValue value);

  // Removes `key`, keeping the order of the others. Returns whether it was there.
  bool erase(std::string_view key);

  // Equal member sets: same keys with equal values, in any order.
  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  std::vector<JsonMember> members_;
};

enum class JsonKind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// One JSON value. The default value is null.
class JsonValue {
 public:
  JsonValue() = default;
  explicit JsonValue(bool value) : data_(value) {}
  explicit JsonValue(JsonNumber value) : data_(std::move(value)) {}
  explicit JsonValue(std::string value) : data_(std::move(value)) {}
  explicit JsonValue(JsonArray value) : data_(std::move(value)) {}
  explicit JsonValue(JsonObject value) : data_(std::move(value)) {}
  // Pointers are never values: without this a string literal would become a bool.
  JsonValue(const char*) = delete;
  // Nor do numbers silently become booleans: use u64 / i64 / f64.
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  explicit JsonValue(T) = delete;

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool value) { return JsonValue(value); }
  static JsonValue string(std::string value) { return JsonValue(std::move(value)); }
  static JsonValue u64(std::uint64_t value) { return JsonValue(JsonNumber::from_u64(value)); }
  static JsonValue i64(std::int64_t value) { return JsonValue(JsonNumber::from_i64(value)); }
  // Non-finite doubles become null, as the writer prints them.
  static JsonValue f64(double value);
  static JsonValue array(JsonArray items = {}) { return JsonValue(std::move(items)); }
  static JsonValue object(JsonObject members = {}) { return JsonValue(std::move(members)); }

  JsonKind kind() const { return static_cast<JsonKind>(data_.index()); }
  bool is_null() const { return kind() == JsonKind::kNull; }
  bool is_bool() const { return kind() == JsonKind::kBool; }
  bool is_number() const { return kind() == JsonKind::kNumber; }
  bool is_string() const { return kind() == JsonKind::kString; }
  bool is_array() const { return kind() == JsonKind::kArray; }
  bool is_object() const { return kind() == JsonKind::kObject; }

  // The payload when the value has that kind, else null.
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const JsonNumber* as_number() const { return std::get_if<JsonNumber>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  std::string* as_string() { return std::get_if<std::string>(&data_); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&data_); }
  JsonArray* as_array() { return std::get_if<JsonArray>(&data_); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&data_); }
  JsonObject* as_object() { return std::get_if<JsonObject>(&data_); }

  // Number shortcuts: none unless the value is a number with that reading
  // (see JsonNumber). `as_f64` gives every number as a double.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;

  // The member `key` of an object; null for absent keys and non-objects.
  const JsonValue* get(std::string_view key) const;
  JsonValue* get(std::string_view key);

  // Structural equality: same kind; numbers as JsonNumber; arrays element by
  // element; objects as member sets (order ignored).
  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.data_ == b.data_; }

 private:
  // Alternative order matches JsonKind.
  std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject> data_;
};

// One object member.
struct JsonMember {
  std::string key;
  JsonValue value;

  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

}  // namespace quorvel::base
