#include "quorvel/base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "quorvel/base/decimal_digits.hpp"
#include "quorvel/base/hex_digits.hpp"
#include "quorvel/base/utf8.hpp"

namespace quorvel::base {

namespace {

// The escape of an ASCII byte, or 0 when it is written raw; 'u' for \u00XX.
char escape_of(unsigned char b) {
  switch (b) {
    case '"': return '"';
    case '\\': return '\\';
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    default: return b < 0x20 ? 'u' : 0;
  }
}

void append_escape(unsigned char b, char escape, std::string& out) {
  out.push_back('\\');
  out.push_back(escape);
  if (escape == 'u') {
    out.append("00");
    append_hex_byte(out, b);
  }
}

void write_value(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case JsonKind::kNull:
      out.append("null");
      return;
    case JsonKind::kBool:
      out.append(*value.as_bool() ? "true" : "false");
      return;
    case JsonKind::kNumber:
      write_json_number(*value.as_number(), out);
      return;
    case JsonKind::kString:
      write_json_string(*value.as_string(), out);
      return;
    case JsonKind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : *value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(item, out);
      }
      out.push_back(']');
      return;
    }
    case JsonKind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& m : *value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(m.key, out);
        out.push_back(':');
        write_value(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_json(const JsonValue& value, std::string& out) { write_value(value, out); }

std::string to_json_string(const JsonValue& value) {
  std::string out;
  write_value(value, out);
  return out;
}

void write_json_string(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char escape = escape_of(b);
    if (escape == 0) continue;
    out.append(text.substr(start, i - start));
    append_escape(b, escape, out);
    start = i + 1;
  }
  out.append(text.substr(start));
  out.push_back('"');
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

void write_json_escaped_char(char32_t c, std::string& out) {
  if (c < 0x80) {
    unsigned char b = static_cast<unsigned char>(c);
    char escape = escape_of(b);
    if (escape != 0) {
      append_escape(b, escape, out);
    } else {
      out.push_back(static_cast<char>(b));
    }
    return;
  }
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  append_utf8(out, c);
}

std::string json_escaped_char(char32_t c) {
  std::string out;
  write_json_escaped_char(c, out);
  return out;
}

void write_json_number(const JsonNumber& number, std::string& out) {
  char buf[32];
  switch (number.form()) {
    case JsonNumber::Form::kUnsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, *number.as_u64());
      out.append(buf, r.ptr);
      return;
    }
    case JsonNumber::Form::kSigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, *number.as_i64());
      out.append(buf, r.ptr);
      return;
    }
    case JsonNumber::Form::kFloat:
      out.append(format_json_f64(number.as_f64()));
      return;
  }
}

std::string format_json_f64(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) {
    out.append("0.0");
    return out;
  }
  // The value is 0.digits times 10^kk.
  const DecimalDigits shortest = shortest_decimal_digits(value);
  const std::string& digits = shortest.digits;
  const int length = static_cast<int>(digits.size());
  const int kk = shortest.point;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;    // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
  return out;
}

}  // namespace quorvel::base
