// The structural memo key: byte encoding (checked against an independent
// encoder written here from the record rules), key equality, hash, and the
// FxHash of byte strings.
#include "quorvel/json_schema/structural_memo_key.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/json_reader.hpp"
#include "quorvel/json_schema/schema_loader.hpp"
#include "quorvel/json_schema/testing/schema_fixtures.hpp"

namespace quorvel::json_schema {
namespace {

using testing::load_test_schema;

std::string key_bytes(const StructuralMemoKey& key) {
  auto bytes = encode_structural_memo_key(key);
  EXPECT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), structural_memo_key_encoded_len(key));
  return *bytes;
}

// Little builders for expected byte strings.
std::string u8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string u32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
std::string u64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
std::string str(std::string_view s) { return u64(s.size()) + std::string(s); }
std::string f64(double d) { return u64(std::bit_cast<std::uint64_t>(d)); }
const std::string kAbsent = u8(0);
const std::string kPresent = u8(1);

// The encoding of an Object node whose only field set is given by `fields`
// (already encoded, in place of fields 1..11).
std::string object_node(std::string_view location, const std::string& fields) {
  return str(location) + u32(3) + fields;
}
// Fields of a SchemaObject with every field absent/empty except as given.
struct Fields {
  std::string type = kAbsent, const_value = kAbsent, enum_values = kAbsent, object = kAbsent,
              array = kAbsent, string = kAbsent, number = kAbsent, any_of = u64(0),
              one_of = u64(0), all_of = u64(0), not_schema = kAbsent;
  std::string bytes() const {
    return type + const_value + enum_values + object + array + string + number + any_of + one_of +
           all_of + not_schema;
  }
};
std::string key_tail(std::uint32_t provenance, std::uint32_t ap,
                     const std::vector<std::string>& refs = {}) {
  std::string out = u32(provenance) + u32(ap) + u64(refs.size());
  for (const std::string& r : refs) out += str(r);
  return out;
}

TEST(StructuralMemoKey, EncodingOfSmallNodes) {
  // True and False and Ref.
  EXPECT_EQ(key_bytes(make_structural_memo_key(load_test_schema("true", "#/a"), 0, {})),
            str("#") + u32(0) + key_tail(0, 0));
  EXPECT_EQ(
      key_bytes(make_structural_memo_key(load_test_schema("false"), 1, {"#/b", "#/a", "#/b"})),
      str("#") + u32(1) + key_tail(1, 0, {"#/a", "#/b"}));
  EXPECT_EQ(
      key_bytes(make_structural_memo_key(load_test_schema(R"({"$ref": "#/x"})", "#/p"), 7, {})),
      str("#") + u32(2) + str("#/x") + key_tail(2, 0));

  // A null const: presence byte 1 and nothing more.
  {
    Fields f;
    f.const_value = kPresent;
    EXPECT_EQ(key_bytes(make_structural_memo_key(load_test_schema(R"({"const": null})"), 0, {})),
              object_node("#", f.bytes()) + key_tail(0, 0));
  }
  // type list as u32 codes; the string record with its defaults.
  {
    Fields f;
    f.type = kPresent + u64(2) + u32(4) + u32(0);
    f.string = kPresent + u64(3) + kPresent + u64(9) + kPresent + str("^a") + kAbsent;
    EXPECT_EQ(key_bytes(make_structural_memo_key(
                  load_test_schema(
                      R"({"type": ["string", "null"], "minLength": 3, "maxLength": 9,
                           "pattern": "^a"})"),
                  0, {})),
              object_node("#", f.bytes()) + key_tail(0, 0));
  }
  // Number record.
  {
    Fields f;
    f.number = kPresent + u8(0) + kPresent + f64(1.5) + kAbsent + u8(1) + u8(0) + kPresent +
               f64(0.5) + kPresent + str("x");
    f.string = kPresent + u64(0) + kAbsent + kAbsent + kPresent + str("x");
    EXPECT_EQ(
        key_bytes(make_structural_memo_key(
            load_test_schema(R"({"exclusiveMinimum": 1.5, "multipleOf": 0.5, "format": "x"})"), 0,
            {})),
        object_node("#", f.bytes()) + key_tail(0, 0));
  }
  // JSON values: untagged; objects in member order.
  {
    Fields f;
    f.enum_values = kPresent + u64(6) + u8(1) + u64(7) + u64(static_cast<std::uint64_t>(-2)) +
                    f64(2.5) + str("s") + (u64(2) + str("b") + u64(1) + str("a") + u64(0));
    EXPECT_EQ(key_bytes(make_structural_memo_key(
                  load_test_schema(R"({"enum": [true, 7, -2, 2.5, "s", {"b": [null], "a": []}]})"),
                  0, {})),
              object_node("#", f.bytes()) + key_tail(0, 0));
  }
}

TEST(StructuralMemoKey, EncodingOfContainers) {
  // Object record with every field, nested nodes at relative locations.
  const SchemaNode n = load_test_schema(
      R"({"properties": {"a": true}, "required": ["b", "a", "a"],
          "dependentRequired": {"x": ["z", "y"]}, "minProperties": 2, "maxProperties": 5,
          "patternProperties": {"p": false}, "propertyNames": true,
          "additionalProperties": {"$ref": "#/r"}})",
      "#/properties/o");
  Fields f;
  f.object = kPresent +
             (u64(1) + str("a") + str("#/properties/a") + u32(0)) +                  // properties
             (u64(2) + str("a") + str("b")) +                                          // required
             (u64(3) + str("b") + str("a") + str("a")) +                               // order
             (u64(1) + str("x") + u64(2) + str("y") + str("z")) +                      // dependent
             u64(2) + kPresent + u64(5) +                                              // min, max
             (u64(1) + str("p") + str("#/patternProperties/p") + u32(1)) +             // patterns
             kPresent + str("#/propertyNames") + u32(0) +                              // names
             u32(2) + str("#/additionalProperties") + u32(2) + str("#/r");             // ap
  EXPECT_EQ(key_bytes(make_structural_memo_key(n, 0, {})),
            object_node("#", f.bytes()) + key_tail(0, 0));

  // Array record (implicit items keep their synthetic location), branch
  // lists and not.
  const SchemaNode m = load_test_schema(
      R"({"prefixItems": [false], "minItems": 1, "anyOf": [true], "allOf": [false, true],
          "not": {"type": "array"}})");
  Fields g;
  g.array = kPresent + str("<implicit-array-items>") + u32(0) + u64(1) + str("#/prefixItems/0") +
            u32(1) + u64(1) + kAbsent;
  g.any_of = u64(1) + str("#/anyOf/0") + u32(0);
  g.all_of = u64(2) + str("#/allOf/0") + u32(1) + str("#/allOf/1") + u32(0);
  Fields inner;
  inner.type = kPresent + u64(1) + u32(3);
  inner.array = kPresent + str("<implicit-array-items>") + u32(0) + u64(0) + u64(0) + kAbsent;
  g.not_schema = kPresent + object_node("#/not", inner.bytes());
  EXPECT_EQ(key_bytes(make_structural_memo_key(m, 0, {})),
            object_node("#", g.bytes()) + key_tail(0, 0));
}

TEST(StructuralMemoKey, ContextFields) {
  const SchemaNode ap = load_test_schema(R"({"type": "string"})", "#/additionalProperties");
  const SchemaNode other =
      load_test_schema(R"({"type": "string"})", "#/properties/additionalProperties/x");
  const StructuralMemoKey k1 = make_structural_memo_key(ap, 0, {});
  const StructuralMemoKey k2 = make_structural_memo_key(other, 0, {});
  EXPECT_EQ(k1.additional_properties_context, 1);
  EXPECT_EQ(k2.additional_properties_context, 0);
  EXPECT_FALSE(k1 == k2);
  EXPECT_TRUE(key_bytes(k1).ends_with(u32(0) + u32(1) + u64(0)));
  EXPECT_TRUE(key_bytes(make_structural_memo_key(ap, 2, {})).ends_with(u32(2) + u32(1) + u64(0)));
}

TEST(StructuralMemoKey, EqualityAndHash) {
  const char* s = R"({"type": "object", "properties": {"a": {"type": "array", "items":
                      {"$ref": "#/properties/a/items"}}}, "required": ["a"]})";
  const StructuralMemoKey at_a =
      make_structural_memo_key(load_test_schema(s, "#/properties/a"), 1, {"#/r"});
  const StructuralMemoKey at_b =
      make_structural_memo_key(load_test_schema(s, "#/$defs/b"), 1, {"#/r"});
  EXPECT_TRUE(at_a == at_b);
  EXPECT_EQ(key_bytes(at_a), key_bytes(at_b));
  EXPECT_EQ(structural_memo_key_hash(at_a), structural_memo_key_hash(at_b));
  EXPECT_EQ(StructuralMemoKeyHash()(at_a), StructuralMemoKeyHash()(at_b));
  EXPECT_EQ(base::fx_hash(at_a), structural_memo_key_hash(at_a));
  base::FxHashMap<StructuralMemoKey, int> table;
  table.emplace(make_structural_memo_key(load_test_schema(s, "#/q"), 1, {"#/r"}), 7);
  ASSERT_TRUE(table.contains(at_b));
  EXPECT_EQ(table.at(at_b), 7);

  // Each context field separates keys.
  EXPECT_FALSE(at_a == make_structural_memo_key(load_test_schema(s, "#/properties/a"), 2, {"#/r"}));
  EXPECT_FALSE(at_a == make_structural_memo_key(load_test_schema(s, "#/properties/a"), 1, {}));
  EXPECT_FALSE(at_a ==
               make_structural_memo_key(load_test_schema(s, "#/properties/a"), 1, {"#/r", "#/s"}));
  // Keys differ in content: "title" does not take part, "minProperties" does.
  const char* titled = R"({"type": "object", "title": "t", "properties": {"a": {"type": "array",
                           "items": {"$ref": "#/properties/a/items"}}}, "required": ["a"]})";
  EXPECT_TRUE(at_a == make_structural_memo_key(load_test_schema(titled, "#/x"), 1, {"#/r"}));
  const char* bounded = R"({"type": "object", "minProperties": 1, "properties": {"a": {"type":
                            "array", "items": {"$ref": "#/properties/a/items"}}}, "required": ["a"]})";
  EXPECT_FALSE(at_a == make_structural_memo_key(load_test_schema(bounded, "#/x"), 1, {"#/r"}));

  // A descendant location that only shares a prefix stays as written.
  SchemaObject o;
  o.any_of.push_back(SchemaNode::new_true("#/ab"));
  const StructuralMemoKey k = make_structural_memo_key(SchemaNode::new_object("#/a", o), 0, {});
  EXPECT_EQ(k.node.object().any_of[0].location, "#/ab");
}

// Different values that encode alike: the hash agrees, the keys do not.
TEST(StructuralMemoKey, AliasedEncodingsAreUnequalKeys) {
  const char* const kConsts[] = {R"("")", "[]", "{}", "0", "0.0"};
  std::vector<StructuralMemoKey> keys;
  for (const char* c : kConsts) {
    keys.push_back(
        make_structural_memo_key(load_test_schema(std::string(R"({"const": )") + c + "}"), 0, {}));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = 0; j < keys.size(); ++j) {
      EXPECT_EQ(key_bytes(keys[i]), key_bytes(keys[j]));
      EXPECT_EQ(keys[i] == keys[j], i == j) << kConsts[i] << " vs " << kConsts[j];
    }
  }
  const StructuralMemoKey one =
      make_structural_memo_key(load_test_schema(R"({"const": 1})"), 0, {});
  const StructuralMemoKey one_f =
      make_structural_memo_key(load_test_schema(R"({"const": 1.0})"), 0, {});
  EXPECT_NE(key_bytes(one), key_bytes(one_f));
  EXPECT_FALSE(one == one_f);
}

// The FxHash of byte strings, against a reference written from the rule.
std::uint64_t reference_hash(std::string_view bytes) {
  constexpr std::uint64_t kSeed = 0x517cc1b727220a95ULL;
  std::uint64_t h = 0;
  auto step = [&](std::uint64_t w) { h = (std::rotl(h, 5) ^ w) * kSeed; };
  std::size_t i = 0;
  auto word = [&](std::size_t n) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < n; ++k) {
      w |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i + k])) << (8 * k);
    }
    i += n;
    return w;
  };
  while (bytes.size() - i >= 8) step(word(8));
  if (bytes.size() - i >= 4) step(word(4));
  if (bytes.size() - i >= 2) step(word(2));
  if (bytes.size() - i >= 1) step(word(1));
  return h;
}

TEST(StructuralMemoKey, Hash) {
  EXPECT_EQ(structural_memo_hash(""), 0u);
  EXPECT_EQ(structural_memo_hash(std::string_view("\x01", 1)), 0x517cc1b727220a95ULL);
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(structural_memo_hash(bytes), reference_hash(bytes)) << n;
    bytes.push_back(static_cast<char>(0x80 + n * 7));
  }
  const StructuralMemoKey k =
      make_structural_memo_key(load_test_schema(R"({"minimum": 3})"), 0, {});
  EXPECT_EQ(structural_memo_key_hash(k), reference_hash(key_bytes(k)));
}

TEST(StructuralMemoKey, DeepNodesEncodeWithoutRecursion) {
  SchemaNode n = SchemaNode::new_true("#");
  for (int i = 0; i < 100000; ++i) {
    SchemaObject o;
    o.all_of.push_back(std::move(n));
    n = SchemaNode::new_object("#", std::move(o));
  }
  const StructuralMemoKey k = make_structural_memo_key(n, 0, {});
  const std::string bytes = key_bytes(k);
  // Per level: location (8 + 1), kind (4), 7 absent markers, any_of and
  // one_of counts, all_of count, not marker; the leaf: location and kind.
  const std::size_t per_level = 9 + 4 + 7 + 8 + 8 + 8 + 1;
  EXPECT_EQ(bytes.size(), 100000 * per_level + 9 + 4 + 16);
  EXPECT_TRUE(k == make_structural_memo_key(n, 0, {}));
}

}  // namespace
}  // namespace quorvel::json_schema
