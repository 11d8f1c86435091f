#include "quorvel/json_schema/json_string_chars.hpp"

#include <string>
#include <string_view>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/json_writer.hpp"

namespace quorvel::json_schema {

static_assert(kJsonStringCharRegex.size() == 263);
static_assert(kJsonStringCharCanonicalRegex.size() == 275);
static_assert(kJsonStringCharPartialEscapeRegex.size() == 271);
static_assert(kPatternDotRegex.size() == 344);
static_assert(kPatternDotCanonicalRegex.size() == 284);
static_assert(kNonAsciiNonWhitespaceRegex.size() == 432);

namespace {

bool is_dialect_meta(char c) {
  switch (c) {
    case '#': case '$': case '&': case '(': case ')': case '*': case '+': case '-':
    case '.': case '?': case '[': case ']': case '\\': case '^': case '{': case '}':
    case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_regex_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (is_dialect_meta(c)) out.push_back('\\');
    out.push_back(c);
  }
}

std::string json_escaped_char_regex(char32_t c, bool compat) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    base::fatal("json_escaped_char_regex needs a scalar value");
  }
  if (c == U'/' && !compat) return "(?:/|\\\\/)";
  // The writer's encoding of the character, then escaped for the dialect.
  const std::string encoded = base::json_escaped_char(c);
  std::string out;
  append_regex_escaped(out, encoded);
  return out;
}

}  // namespace quorvel::json_schema
