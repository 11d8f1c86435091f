// The loaded form of a JSON Schema: a tree of SchemaNodes.
//
// The loader (schema_loader.hpp) reads a parsed JSON value into this tree and
// keeps only what the lowering can use: every supported keyword becomes a
// typed field, every subschema becomes a child node that remembers where it
// stood in the document, and everything else ("title", "description", ...)
// is dropped. The lowering, the structural memo key, structural equality,
// value validation and the copies work on these types and on nothing else of
// the schema.
//
//   SchemaNode            location + kind
//   SchemaKind            True | False | Ref(text) | Object(SchemaObject)
//   SchemaObject          type, const, enum, the four keyword records,
//                         anyOf / oneOf / allOf, not
//   ObjectKeywords        properties, required, dependentRequired, ...
//   ArrayKeywords         items (always present), prefixItems, min/max
//   StringKeywords        minLength, maxLength, pattern, format
//   NumberKeywords        minimum, maximum, exclusive flags, multipleOf, format
//   SchemaDocument        root + definitions + aliases
//
// Example:
//
//   SchemaObject obj;
//   obj.type = std::vector<JsonType>{JsonType::kString};
//   obj.string = StringKeywords{.min_length = 2};
//   SchemaNode node = SchemaNode::new_object("#/properties/a", std::move(obj));
//   if (const SchemaObject* o = node.object_if()) { ... }
//
// Ownership. Nothing is shared: a node owns its location and its kind, an
// Object kind owns its SchemaObject (in its own allocation), and each keyword
// record owns its strings, JSON values and child nodes. Nodes never point to
// other nodes; references exist only as Ref texts, resolved by the lowering
// through the index built from SchemaDocument. Every copy is deep (the copy
// constructor of SchemaNode and SchemaObject::clone are the same deep copy),
// and destroying a node releases its whole subtree. Copies and destruction of
// nodes walk the tree with an explicit work list, so a deep tree never
// exhausts the call stack.
//
// Locations. Every node records where it stood, as a JSON pointer in
// URI-fragment form: the root is "#"; a single subschema under a keyword
// appends "/" and the keyword; a list member appends "/keyword/index"; a named
// member ("properties", "patternProperties", "$defs", "definitions") appends
// "/keyword/" and the name escaped by escape_json_pointer_token ("~" -> "~0"
// first, then "/" -> "~1"; nothing else is escaped). Nodes that do not stand
// in the document as such carry synthetic locations: "/<ref-siblings>" and
// "/<mixed-ref-oneof>" suffixes from the loader, and whole locations in angle
// brackets such as "<implicit-array-items>" for nodes the system makes.
// Two nodes may share a location.
//
// Thread safety: plain values. A loaded tree is immutable and may be read
// from any number of threads; copies only read their source.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"

namespace quorvel::json_schema {

// ---------------------------------------------------------------------------
// JSON type codes. One byte each; the codes are shared by the whole lowering
// (e.g. the type argument of JsonSchemaLowering::lower_node).
enum class JsonType : std::uint8_t {
  kNull = 0,     // "null"
  kBoolean = 1,  // "boolean"
  kObject = 2,   // "object"
  kArray = 3,    // "array"
  kString = 4,   // "string"
  kNumber = 5,   // "number"
  kInteger = 6,  // "integer"
};
inline constexpr std::size_t kJsonTypeCount = 7;

// The keyword spelling of a type ("null", "boolean", ..., "integer").
std::string_view json_type_name(JsonType type);
// The type a "type" keyword string names, or nullopt for any other text
// (exact, case-sensitive match).
std::optional<JsonType> json_type_from_name(std::string_view name);

// One reference token of a JSON pointer escaped for a location: every "~"
// becomes "~0", then every "/" becomes "~1". No other byte is changed.
std::string escape_json_pointer_token(std::string_view token);

// The location of the single subschema under `keyword`: location + "/" +
// keyword (the keyword as given, not escaped).
std::string keyword_location(std::string_view location, std::string_view keyword);

// The location of list member `index` under `keyword`:
// location + "/" + keyword + "/" + index in decimal.
std::string list_member_location(std::string_view location, std::string_view keyword,
                                 std::size_t index);

// The location of the member `name` under `keyword`: location + "/" +
// keyword + "/" + escape_json_pointer_token(name) (the keyword not escaped).
std::string named_member_location(std::string_view location, std::string_view keyword,
                                  std::string_view name);

// The GrammarParse error "<location>: <text>" that schema reading reports.
std::unexpected<base::CoreError> location_error(std::string_view location, std::string_view text);

// The synthetic location of the implicit items node of an array record that
// was given no item schema.
inline constexpr std::string_view kImplicitArrayItemsLocation = "<implicit-array-items>";

class SchemaObject;
struct SchemaNode;

// ---------------------------------------------------------------------------
// ValueBox<T>: an owning pointer with value semantics (deep copy). Used where
// the model holds a node "in its own allocation". May be empty only after a
// move; every box the model hands out holds a value.
template <typename T>
class ValueBox {
 public:
  ValueBox() = default;
  explicit ValueBox(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  ValueBox(const ValueBox& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  ValueBox(ValueBox&&) noexcept = default;
  ValueBox& operator=(const ValueBox& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  ValueBox& operator=(ValueBox&&) noexcept = default;
  ~ValueBox() = default;

  bool has_value() const { return ptr_ != nullptr; }
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

// ---------------------------------------------------------------------------
// SchemaKind: the variant index is part of the structural key (0 True,
// 1 False, 2 Ref, 3 Object).
struct SchemaTrue {
  friend bool operator==(const SchemaTrue&, const SchemaTrue&) = default;
};
struct SchemaFalse {
  friend bool operator==(const SchemaFalse&, const SchemaFalse&) = default;
};
// A reference: the text of the "$ref" keyword exactly as written (not
// resolved, not normalised).
struct SchemaRef {
  std::string target;
  friend bool operator==(const SchemaRef&, const SchemaRef&) = default;
};
using SchemaKind =
    std::variant<SchemaTrue, SchemaFalse, SchemaRef, std::unique_ptr<SchemaObject>>;

enum class SchemaKindTag : std::uint8_t { kTrue = 0, kFalse = 1, kRef = 2, kObject = 3 };

// ---------------------------------------------------------------------------
// SchemaNode: one subschema at one place of the document.
struct SchemaNode {
  std::string location;  // JSON pointer "#..." or a synthetic "<...>" text
  SchemaKind kind;       // True when default-constructed

  SchemaNode();  // location "", kind True
  // Deep copy (iterative; see the file comment).
  SchemaNode(const SchemaNode& other);
  SchemaNode& operator=(const SchemaNode& other);
  SchemaNode(SchemaNode&& other) noexcept;
  SchemaNode& operator=(SchemaNode&& other) noexcept;
  // Releases the whole subtree (iterative).
  ~SchemaNode();

  static SchemaNode new_true(std::string location);
  static SchemaNode new_false(std::string location);
  static SchemaNode new_ref(std::string location, std::string target);
  // A node of kind Object holding `object` in a new allocation.
  static SchemaNode new_object(std::string location, SchemaObject object);
  // The implicit items node: location "<implicit-array-items>", kind True.
  static SchemaNode implicit_array_items();

  // The same deep copy as the copy constructor, spelled out at call sites.
  SchemaNode clone() const { return SchemaNode(*this); }

  SchemaKindTag tag() const { return static_cast<SchemaKindTag>(kind.index()); }
  bool is_true() const { return kind.index() == 0; }
  bool is_false() const { return kind.index() == 1; }
  bool is_ref() const { return kind.index() == 2; }
  bool is_object() const { return kind.index() == 3; }

  // REQUIRES: is_ref() (otherwise a fatal error). The reference text.
  const std::string& ref_target() const;
  // The reference text, or null when the node is not a Ref.
  const std::string* ref_target_if() const;
  // REQUIRES: is_object() (otherwise a fatal error).
  const SchemaObject& object() const;
  SchemaObject& mutable_object();
  // The object, or null when the node is not of kind Object.
  const SchemaObject* object_if() const;
  SchemaObject* mutable_object_if();
};

// Structural equality (location-sensitive; see schema_equality.hpp).
bool operator==(const SchemaNode& a, const SchemaNode& b);

// ---------------------------------------------------------------------------
// A named subschema: a "properties" entry (name = the property name) or a
// "patternProperties" entry (name = the pattern text as written).
struct SchemaProperty {
  std::string name;
  SchemaNode schema;
};

// ---------------------------------------------------------------------------
// StringKeywords. Also totally ordered (the order of ordered sets and maps
// keyed by string keyword records): field by field, absent before present,
// strings by unsigned bytes with a proper prefix first. The defaulted
// comparisons below are exactly that order.
struct StringKeywords {
  std::uint64_t min_length = 0;             // 0 when absent
  std::optional<std::uint64_t> max_length;  // "maxLength"
  std::optional<std::string> pattern;       // regular expression text as written
  std::optional<std::string> format;        // "format"

  StringKeywords clone() const { return *this; }
  friend bool operator==(const StringKeywords&, const StringKeywords&) = default;
  friend auto operator<=>(const StringKeywords&, const StringKeywords&) = default;
};

// ---------------------------------------------------------------------------
// NumberKeywords. Floats compare by IEEE-754 equality (NaN equals nothing,
// 0.0 equals -0.0).
struct NumberKeywords {
  bool integer = false;  // values must also be integral; the loader stores false
  std::optional<double> minimum;
  std::optional<double> maximum;
  bool exclusive_minimum = false;  // `minimum` is an exclusive bound
  bool exclusive_maximum = false;  // `maximum` is an exclusive bound
  std::optional<double> multiple_of;  // > 0 when present
  std::optional<std::string> format;

  friend bool operator==(const NumberKeywords&, const NumberKeywords&) = default;
};

// ---------------------------------------------------------------------------
// AdditionalProperties: Allowed (keyword absent or true), Forbidden (false),
// or Schema (a node in its own allocation). Variant indices 0, 1, 2.
class AdditionalProperties {
 public:
  enum class Kind : std::uint8_t { kAllowed = 0, kForbidden = 1, kSchema = 2 };

  AdditionalProperties() = default;  // Allowed
  static AdditionalProperties allowed() { return AdditionalProperties(); }
  static AdditionalProperties forbidden() {
    AdditionalProperties a;
    a.kind_ = Kind::kForbidden;
    return a;
  }
  static AdditionalProperties with_schema(SchemaNode node) {
    AdditionalProperties a;
    a.kind_ = Kind::kSchema;
    a.schema_ = ValueBox<SchemaNode>(std::move(node));
    return a;
  }

  Kind kind() const { return kind_; }
  bool is_allowed() const { return kind_ == Kind::kAllowed; }
  bool is_forbidden() const { return kind_ == Kind::kForbidden; }
  bool is_schema() const { return kind_ == Kind::kSchema; }
  // The node of a Schema, or null for Allowed and Forbidden.
  const SchemaNode* schema_if() const { return kind_ == Kind::kSchema ? schema_.get() : nullptr; }
  SchemaNode* mutable_schema_if() { return kind_ == Kind::kSchema ? schema_.get() : nullptr; }

 private:
  Kind kind_ = Kind::kAllowed;
  ValueBox<SchemaNode> schema_;  // holds a node exactly when kind_ is kSchema
};

// ---------------------------------------------------------------------------
// ObjectKeywords. Sets and maps are ordered by unsigned bytes.
struct ObjectKeywords {
  std::vector<SchemaProperty> properties;  // document order
  std::set<std::string> required;          // every string of "required"
  std::vector<std::string> required_order;  // document order, duplicates kept
  // "dependentRequired" and the array entries of "dependencies".
  std::map<std::string, std::set<std::string>> dependent_required;
  std::uint64_t min_properties = 0;  // 0 when absent
  std::optional<std::uint64_t> max_properties;
  std::vector<SchemaProperty> pattern_properties;  // (pattern, schema), document order
  std::optional<SchemaNode> property_names;
  AdditionalProperties additional_properties;  // Allowed by default

  ObjectKeywords clone() const { return *this; }
};

// ---------------------------------------------------------------------------
// ArrayKeywords. `items` is always present: the implicit items node
// (location "<implicit-array-items>", kind True) when the schema gives none.
struct ArrayKeywords {
  ValueBox<SchemaNode> items{SchemaNode::implicit_array_items()};
  std::vector<SchemaNode> prefix_items;  // tuple positions, in order
  std::uint64_t min_items = 0;           // 0 when absent
  std::optional<std::uint64_t> max_items;

  ArrayKeywords clone() const { return *this; }
};

// ---------------------------------------------------------------------------
// SchemaObject: the keywords of one schema object. Every field is optional
// or may be empty; the declaration order is also the order of the structural
// key, of structural equality and of copies.
class SchemaObject {
 public:
  std::optional<std::vector<JsonType>> type;  // duplicates removed, first occurrence first
  std::optional<base::JsonValue> const_value;  // "const" (deep copy)
  std::optional<std::vector<base::JsonValue>> enum_values;  // "enum", document order
  std::optional<ObjectKeywords> object;
  std::optional<ArrayKeywords> array;
  std::optional<StringKeywords> string;
  std::optional<NumberKeywords> number;
  std::vector<SchemaNode> any_of;  // document order
  std::vector<SchemaNode> one_of;
  std::vector<SchemaNode> all_of;
  std::optional<SchemaNode> not_schema;  // "not"

  // True when type, const_value, enum_values, the four records and
  // not_schema are absent and the three branch lists are empty.
  bool is_empty() const;

  // Whether `type` is present and lists `t`.
  bool type_contains(JsonType t) const;

  // The full deep copy.
  SchemaObject clone() const { return *this; }
  // The same copy without the combinators: any_of, one_of and all_of empty
  // and not_schema absent (top level only; nested nodes keep theirs).
  SchemaObject combinator_siblings() const;
};

// ---------------------------------------------------------------------------
// A keyed node of the definitions or aliases list.
struct KeyedSchema {
  std::string key;
  SchemaNode node;
};

// SchemaDocument: the loader's result. "$defs" and "definitions" are only in
// `definitions` (the tree under `root` does not contain them). The nodes of
// `aliases` are separate trees loaded again from their subschemas; nothing is
// shared between root, definitions and aliases.
struct SchemaDocument {
  SchemaNode root;                       // location "#"
  std::vector<KeyedSchema> definitions;  // key = the definition's location
  std::vector<KeyedSchema> aliases;      // "$id"/"id" aliases, then resolved "$ref" targets
};

// ---------------------------------------------------------------------------
// Visits the direct child nodes of an object schema, in this order: any_of,
// one_of, all_of, not_schema; then, with `object` present, each properties
// node, each pattern_properties node, property_names and a Schema
// additional_properties; then, with `array` present, items and each
// prefix_items node. `f` is called as f(const SchemaNode&) (or
// f(SchemaNode&) for the mutable overload). Boxes emptied by a move (an
// `items` or Schema additional_properties whose node was moved out) are
// skipped.
template <typename F>
void for_each_child_node(const SchemaObject& obj, F&& f) {
  for (const SchemaNode& n : obj.any_of) f(n);
  for (const SchemaNode& n : obj.one_of) f(n);
  for (const SchemaNode& n : obj.all_of) f(n);
  if (obj.not_schema) f(*obj.not_schema);
  if (obj.object) {
    for (const SchemaProperty& p : obj.object->properties) f(p.schema);
    for (const SchemaProperty& p : obj.object->pattern_properties) f(p.schema);
    if (obj.object->property_names) f(*obj.object->property_names);
    if (const SchemaNode* ap = obj.object->additional_properties.schema_if()) f(*ap);
  }
  if (obj.array) {
    if (obj.array->items.has_value()) f(*obj.array->items);
    for (const SchemaNode& n : obj.array->prefix_items) f(n);
  }
}
template <typename F>
void for_each_child_node(SchemaObject& obj, F&& f) {
  for (SchemaNode& n : obj.any_of) f(n);
  for (SchemaNode& n : obj.one_of) f(n);
  for (SchemaNode& n : obj.all_of) f(n);
  if (obj.not_schema) f(*obj.not_schema);
  if (obj.object) {
    for (SchemaProperty& p : obj.object->properties) f(p.schema);
    for (SchemaProperty& p : obj.object->pattern_properties) f(p.schema);
    if (obj.object->property_names) f(*obj.object->property_names);
    if (SchemaNode* ap = obj.object->additional_properties.mutable_schema_if()) f(*ap);
  }
  if (obj.array) {
    if (obj.array->items.has_value()) f(*obj.array->items);
    for (SchemaNode& n : obj.array->prefix_items) f(n);
  }
}

// ---------------------------------------------------------------------------
// Out-of-class definitions that need SchemaObject complete.
inline SchemaNode::SchemaNode(SchemaNode&& other) noexcept = default;
inline SchemaNode& SchemaNode::operator=(SchemaNode&& other) noexcept = default;

}  // namespace quorvel::json_schema
