#include "quorvel/base/json_value.hpp"

#include <absl/container/flat_hash_map.h>

#include <bit>
#include <cmath>
#include <limits>

#include "quorvel/base/json_writer.hpp"

namespace quorvel::base {

JsonNumber::JsonNumber(Form form, std::uint64_t raw_bits) : form_(form) {
  bits_.u = raw_bits;
}

JsonNumber JsonNumber::from_u64(std::uint64_t value) {
  Bits bits;
  bits.u = value;
  return JsonNumber(Form::kUnsigned, bits, std::to_string(value));
}

JsonNumber JsonNumber::from_i64(std::int64_t value) {
  if (value >= 0) return from_u64(static_cast<std::uint64_t>(value));
  Bits bits;
  bits.i = value;
  return JsonNumber(Form::kSigned, bits, std::to_string(value));
}

std::optional<JsonNumber> JsonNumber::from_f64(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  Bits bits;
  bits.f = value;
  return JsonNumber(Form::kFloat, bits, format_json_f64(value));
}

std::optional<std::uint64_t> JsonNumber::as_u64() const {
  if (form_ == Form::kUnsigned) return bits_.u;
  return std::nullopt;
}

std::optional<std::int64_t> JsonNumber::as_i64() const {
  if (form_ == Form::kSigned) return bits_.i;
  if (form_ == Form::kUnsigned && bits_.u <= std::uint64_t{INT64_MAX}) {
    return static_cast<std::int64_t>(bits_.u);
  }
  return std::nullopt;
}

double JsonNumber::as_f64() const {
  switch (form_) {
    case Form::kUnsigned: return static_cast<double>(bits_.u);
    case Form::kSigned: return static_cast<double>(bits_.i);
    case Form::kFloat: break;
  }
  return bits_.f;
}

namespace {

// The magnitude of an integer literal "[-]digits" up to 2^128 - 1; none for
// other texts or larger values.
std::optional<JsonU128> integer_magnitude(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  JsonU128 value = 0;
  constexpr JsonU128 kMax = ~static_cast<JsonU128>(0);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

std::optional<JsonU128> JsonNumber::as_u128() const {
  if (form_ == Form::kUnsigned) return bits_.u;
  if (form_ == Form::kSigned) return std::nullopt;
  return integer_magnitude(text_);
}

std::optional<JsonI128> JsonNumber::as_i128() const {
  if (form_ == Form::kUnsigned) return static_cast<JsonI128>(bits_.u);
  if (form_ == Form::kSigned) return static_cast<JsonI128>(bits_.i);
  constexpr JsonU128 kTop = static_cast<JsonU128>(1) << 127;
  std::string_view text = text_;
  if (!text.empty() && text[0] == '-') {
    auto magnitude = integer_magnitude(text.substr(1));
    if (!magnitude || *magnitude == 0 || *magnitude > kTop) return std::nullopt;
    if (*magnitude == kTop) return static_cast<JsonI128>(-static_cast<JsonI128>(kTop - 1) - 1);
    return -static_cast<JsonI128>(*magnitude);
  }
  auto magnitude = integer_magnitude(text);
  if (!magnitude || *magnitude >= kTop) return std::nullopt;
  return static_cast<JsonI128>(*magnitude);
}

bool operator==(const JsonNumber& a, const JsonNumber& b) {
  if (a.form_ != b.form_) return false;
  switch (a.form_) {
    case JsonNumber::Form::kUnsigned: return a.bits_.u == b.bits_.u;
    case JsonNumber::Form::kSigned: return a.bits_.i == b.bits_.i;
    case JsonNumber::Form::kFloat: break;
  }
  return a.bits_.f == b.bits_.f;
}

// ---------------------------------------------------------------------------

const JsonValue* JsonObject::find(std::string_view key) const {
  for (const JsonMember& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  for (JsonMember& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::optional<std::size_t> JsonObject::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key == key) return i;
  }
  return std::nullopt;
}

JsonValue& JsonObject::insert_or_assign(std::string key, JsonValue value) {
  if (JsonValue* present = find(key)) {
    *present = std::move(value);
    return *present;
  }
  return push_back_unique(std::move(key), std::move(value));
}

JsonValue& JsonObject::push_back_unique(std::string key, JsonValue value) {
  members_.push_back(JsonMember{std::move(key), std::move(value)});
  return members_.back().value;
}

bool JsonObject::erase(std::string_view key) {
  auto index = index_of(key);
  if (!index) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(*index));
  return true;
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  // Small objects: pairwise lookup; larger ones index b's keys first so the
  // comparison stays linear.
  if (a.size() <= 16) {
    for (const JsonMember& m : a.members_) {
      const JsonValue* other = b.find(m.key);
      if (other == nullptr || !(*other == m.value)) return false;
    }
    return true;
  }
  absl::flat_hash_map<std::string_view, const JsonValue*> index;
  index.reserve(b.size());
  for (const JsonMember& m : b.members_) index.emplace(m.key, &m.value);
  for (const JsonMember& m : a.members_) {
    auto it = index.find(m.key);
    if (it == index.end() || !(*it->second == m.value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

JsonValue JsonValue::f64(double value) {
  auto number = JsonNumber::from_f64(value);
  if (!number) return JsonValue();
  return JsonValue(std::move(*number));
}

std::optional<std::uint64_t> JsonValue::as_u64() const {
  if (const JsonNumber* n = as_number()) return n->as_u64();
  return std::nullopt;
}

std::optional<std::int64_t> JsonValue::as_i64() const {
  if (const JsonNumber* n = as_number()) return n->as_i64();
  return std::nullopt;
}

std::optional<double> JsonValue::as_f64() const {
  if (const JsonNumber* n = as_number()) return n->as_f64();
  return std::nullopt;
}

const JsonValue* JsonValue::get(std::string_view key) const {
  if (const JsonObject* o = as_object()) return o->find(key);
  return nullptr;
}

JsonValue* JsonValue::get(std::string_view key) {
  if (JsonObject* o = as_object()) return o->find(key);
  return nullptr;
}

}  // namespace quorvel::base
