// JsonValue: member order and replacement, number forms and equality, and a
// seeded round trip of random documents through the writer and the reader.
#include "quorvel/base/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/base/json_writer.hpp"

namespace quorvel::base {
namespace {

TEST(JsonValueTest, ObjectKeepsOrderAndReplacesInPlace) {
  JsonObject o;
  o.insert_or_assign("b", JsonValue::u64(1));
  o.insert_or_assign("a", JsonValue::u64(2));
  o.insert_or_assign("b", JsonValue::string("x"));
  o.insert_or_assign("c", JsonValue::null());
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.member_at(0).key, "b");
  EXPECT_EQ(*o.member_at(0).value.as_string(), "x");
  EXPECT_EQ(o.member_at(1).key, "a");
  EXPECT_EQ(o.index_of("c"), 2u);
  EXPECT_EQ(o.index_of("z"), std::nullopt);

  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.member_at(0).key, "a");
  EXPECT_EQ(o.member_at(1).key, "c");
  EXPECT_EQ(to_json_string(JsonValue::object(o)), R"({"a":2,"c":null})");
}

TEST(JsonValueTest, LookupsOnEveryKind) {
  JsonValue doc = *parse_json_value(R"({"s":"t","n":-3,"a":[1],"o":{"k":true}})");
  EXPECT_EQ(*doc.get("s")->as_string(), "t");
  EXPECT_EQ(doc.get("n")->as_i64(), -3);
  EXPECT_EQ(doc.get("a")->as_array()->size(), 1u);
  EXPECT_EQ(*doc.get("o")->get("k")->as_bool(), true);
  EXPECT_EQ(doc.get("missing"), nullptr);
  EXPECT_EQ(doc.get("s")->get("s"), nullptr);  // not an object
  EXPECT_EQ(doc.get("s")->as_number(), nullptr);
  EXPECT_EQ(doc.get("s")->as_f64(), std::nullopt);
  EXPECT_EQ(doc.kind(), JsonKind::kObject);
  EXPECT_TRUE(JsonValue().is_null());
}

TEST(JsonValueTest, NumberFormsNeverMix) {
  // Integers from signed values that are not negative take the unsigned form.
  EXPECT_EQ(JsonNumber::from_i64(5).form(), JsonNumber::Form::kUnsigned);
  EXPECT_EQ(JsonNumber::from_i64(5), JsonNumber::from_u64(5));
  EXPECT_EQ(JsonNumber::from_i64(-5).form(), JsonNumber::Form::kSigned);
  // The integer 1 and the float 1.0 differ; floats compare by IEEE equality.
  EXPECT_NE(JsonValue::u64(1), JsonValue::f64(1.0));
  EXPECT_EQ(JsonValue::f64(0.0), JsonValue::f64(-0.0));
  EXPECT_EQ(*parse_json_value("1"), JsonValue::u64(1));
  EXPECT_EQ(*parse_json_value("1.0"), JsonValue::f64(1.0));
  EXPECT_EQ(*parse_json_value("-2"), JsonValue::i64(-2));
  // JSON holds no NaN or infinity.
  EXPECT_EQ(JsonNumber::from_f64(std::nan("")), std::nullopt);
  EXPECT_TRUE(JsonValue::f64(std::numeric_limits<double>::infinity()).is_null());
  // Readings by form.
  JsonNumber big = JsonNumber::from_u64(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(big.as_i64(), std::nullopt);
  EXPECT_FALSE(big.is_i64());
  EXPECT_EQ(JsonNumber::from_f64(2.0)->as_u64(), std::nullopt);
  EXPECT_EQ(JsonNumber::from_i64(-9).as_f64(), -9.0);
  // Built numbers carry the writer's text.
  EXPECT_EQ(JsonNumber::from_f64(100.0)->text(), "100.0");
  EXPECT_EQ(JsonNumber::from_i64(-12).text(), "-12");
  // Texts are not compared.
  EXPECT_EQ(*parse_json_value("1e2"), *parse_json_value("100.0"));
}

TEST(JsonValueTest, ObjectEqualityIgnoresOrder) {
  EXPECT_EQ(*parse_json_value(R"({"a":1,"b":[2]})"), *parse_json_value(R"({"b":[2],"a":1})"));
  EXPECT_NE(*parse_json_value(R"({"a":1,"b":[2]})"), *parse_json_value(R"({"a":1,"b":[3]})"));
  EXPECT_NE(*parse_json_value(R"({"a":1})"), *parse_json_value(R"({"a":1,"b":1})"));
  EXPECT_NE(*parse_json_value(R"({"a":1})"), *parse_json_value(R"({"b":1})"));
  EXPECT_NE(*parse_json_value("[1,2]"), *parse_json_value("[2,1]"));
  // Large objects (compared through a key index) follow the same rule.
  JsonObject x, y;
  for (int i = 0; i < 40; ++i) x.insert_or_assign("k" + std::to_string(i), JsonValue::u64(i));
  for (int i = 39; i >= 0; --i) y.insert_or_assign("k" + std::to_string(i), JsonValue::u64(i));
  EXPECT_EQ(x, y);
  y.insert_or_assign("k7", JsonValue::u64(8));
  EXPECT_NE(x, y);
}

// A random document from a seeded generator: every kind, keys with
// escapes and non-ASCII characters, nesting up to `depth`.
class RandomDocuments {
 public:
  explicit RandomDocuments(std::uint32_t seed) : rng_(seed) {}

  JsonValue value(int depth) {
    int kind = pick(depth > 0 ? 7 : 5);
    switch (kind) {
      case 0: return JsonValue();
      case 1: return JsonValue(pick(2) == 1);
      case 2: return number();
      case 3:
      case 4: return JsonValue(text());
      case 5: {
        JsonArray items;
        int n = pick(4);
        for (int i = 0; i < n; ++i) items.push_back(value(depth - 1));
        return JsonValue(std::move(items));
      }
      default: {
        JsonObject o;
        int n = pick(4);
        for (int i = 0; i < n; ++i) o.insert_or_assign(text(), value(depth - 1));
        return JsonValue(std::move(o));
      }
    }
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  JsonValue number() {
    switch (pick(4)) {
      case 0: return JsonValue::u64(rng_());
      case 1: return JsonValue::i64(-static_cast<std::int64_t>(rng_() >> 1) - 1);
      case 2: {
        // Any finite double, by its bits.
        for (;;) {
          std::uint64_t bits = rng_();
          double d;
          std::memcpy(&d, &bits, sizeof d);
          if (std::isfinite(d)) return JsonValue::f64(d);
        }
      }
      default: return JsonValue::f64(static_cast<double>(pick(2000) - 1000) / 8);
    }
  }

  std::string text() {
    static const char32_t kChars[] = {U'a', U'"', U'\\', U'/', 0x00, 0x08, 0x09, 0x0A, 0x0B,
                                      0x0C, 0x0D, 0x1F, 0x7F, 0xE9, 0x20AC, 0x1F600, U' '};
    std::string out;
    int n = pick(6);
    for (int i = 0; i < n; ++i) {
      char32_t c = kChars[pick(sizeof kChars / sizeof kChars[0])];
      // The UTF-8 form of the character: the escape writer emits it raw.
      if (c < 0x20 || c == U'"' || c == U'\\') {
        out.push_back(static_cast<char>(c));
      } else {
        out += json_escaped_char(c);
      }
    }
    return out;
  }

  std::mt19937_64 rng_;
};

TEST(JsonValueTest, RandomDocumentsRoundTrip) {
  RandomDocuments gen(20261218);
  for (int i = 0; i < 500; ++i) {
    JsonValue doc = gen.value(4);
    std::string text = to_json_string(doc);
    auto back = parse_json_value(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().message();
    EXPECT_EQ(*back, doc) << text;
    EXPECT_EQ(to_json_string(*back), text);
  }
}

}  // namespace
}  // namespace quorvel::base
