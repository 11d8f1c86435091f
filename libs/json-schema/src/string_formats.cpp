#include "quorvel/json_schema/string_formats.hpp"

#include <array>
#include <mutex>
#include <string>

#include "quorvel/json_schema/pattern_translation.hpp"
#include "quorvel/json_schema/quoted_text.hpp"
#include "quorvel/regex/regex_matcher.hpp"

namespace quorvel::json_schema {

namespace {

struct FormatRegex {
  std::string_view name;
  std::string_view regex;
};

// The date texts check the day against the month and February 29 against the
// Gregorian leap-year rule (divisible by 4, centuries only when divisible by 400).
constexpr std::array<FormatRegex, 8> kFormatRegexes = {{
    {"date-time", R"re((?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|[12][0-9]|30)|02-(?:0[1-9]|1[0-9]|2[0-8]))|(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|[13579][26])00)-02-29)[Tt]([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60)(\.[0-9]+)?([Zz]|[+-]([01][0-9]|2[0-3]):[0-5][0-9]))re"},
    {"date", R"re((?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|[12][0-9]|30)|02-(?:0[1-9]|1[0-9]|2[0-8]))|(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|[13579][26])00)-02-29))re"},
    {"uuid", R"re([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})re"},
    {"ipv4", R"re((?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(?:\.(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])){3})re"},
    {"ipv6", R"re((?:(?:[A-Fa-f0-9]{1,4}:){7}[A-Fa-f0-9]{1,4}|(?:[A-Fa-f0-9]{1,4}:){1,7}:|(?:[A-Fa-f0-9]{1,4}:){1,6}:[A-Fa-f0-9]{1,4}|(?:[A-Fa-f0-9]{1,4}:){1,5}(?::[A-Fa-f0-9]{1,4}){1,2}|(?:[A-Fa-f0-9]{1,4}:){1,4}(?::[A-Fa-f0-9]{1,4}){1,3}|(?:[A-Fa-f0-9]{1,4}:){1,3}(?::[A-Fa-f0-9]{1,4}){1,4}|(?:[A-Fa-f0-9]{1,4}:){1,2}(?::[A-Fa-f0-9]{1,4}){1,5}|[A-Fa-f0-9]{1,4}:(?::[A-Fa-f0-9]{1,4}){1,6}|:(?:(?::[A-Fa-f0-9]{1,4}){1,7}|:)))re"},
    {"hostname", R"re([A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*)re"},
    {"uri", R"re([A-Za-z][A-Za-z0-9+.-]*:(?://(?:(?:[A-Za-z0-9._~!$&'()*+,;=:-]|%[0-9A-Fa-f]{2})*@)?(?:\[(?:(?:[A-Fa-f0-9][A-Fa-f0-9:.]*|:[A-Fa-f0-9:.]*[A-Fa-f0-9][A-Fa-f0-9:.]*)|v[0-9A-Fa-f]+\.[A-Za-z0-9._~!$&'()*+,;=:-]+)\]|(?:[A-Za-z0-9._~!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)(?::[0-9]*)?(?:/(?:[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)*|(?:/(?:[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)?|(?:[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})+(?:/(?:[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)*)?(?:\?(?:[A-Za-z0-9._~:/?@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)?(?:#(?:[A-Za-z0-9._~:/?@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)?)re"},
    {"email", R"re([A-Za-z0-9!#$%&'*+/=?^_`{|}~-][A-Za-z0-9!#$%&'*+/=?^_`{|}~-]*(?:\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@(?:(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)(?:\.(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?))*|\[(?:(?:[0-9]|[1-9][0-9]|25[0-5]|(?:2[0-4]|1[0-9])[0-9])\.){3}(?:[0-9]|[1-9][0-9]|25[0-5]|(?:2[0-4]|1[0-9])[0-9])\]))re"},
}};

// For property values: dates without the day-of-month checks.
constexpr std::array<FormatRegex, 2> kPropertyFormatRegexes = {{
    {"date", R"re([0-9]{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12][0-9]|3[01]))re"},
    {"date-time", R"re([0-9]{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12][0-9]|3[01])[Tt](?:[01][0-9]|2[0-3]):[0-5][0-9]:(?:[0-5][0-9]|60)(?:\.[0-9]+)?(?:[Zz]|[+-](?:[01][0-9]|2[0-3]):[0-5][0-9]))re"},
}};

std::optional<std::size_t> format_index(std::string_view name) {
  for (std::size_t i = 0; i < kFormatRegexes.size(); ++i) {
    if (kFormatRegexes[i].name == name) return i;
  }
  return std::nullopt;
}

// Whole-string matchers of the recognised formats, compiled on first use and
// shared (a compiled matcher is immutable and safe to use from any thread).
const base::Result<regex::RegexMatcher>& format_matcher(std::size_t index) {
  static std::array<std::once_flag, kFormatRegexes.size()> once;
  static std::array<std::optional<base::Result<regex::RegexMatcher>>, kFormatRegexes.size()>
      matchers;
  std::call_once(once[index], [index] {
    std::string anchored = "^(?:" + std::string(kFormatRegexes[index].regex) + ")$";
    matchers[index].emplace(regex::RegexMatcher::compile(anchored));
  });
  return *matchers[index];
}

// The number of Unicode scalar values of UTF-8 text: its non-continuation bytes.
std::uint64_t char_count(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::optional<std::string_view> recognized_format_regex(std::optional<std::string_view> format) {
  if (!format) return std::nullopt;
  if (auto i = format_index(*format)) return kFormatRegexes[*i].regex;
  return std::nullopt;
}

std::optional<std::string_view> property_format_regex(std::optional<std::string_view> format) {
  if (!format) return std::nullopt;
  for (const FormatRegex& f : kPropertyFormatRegexes) {
    if (f.name == *format) return f.regex;
  }
  return recognized_format_regex(format);
}

base::Result<bool> string_literal_matches_schema(const base::JsonValue& value,
                                                 const StringKeywords& keywords) {
  const std::string* text = value.as_string();
  if (text == nullptr) return true;
  if (keywords.pattern) {
    auto matcher = regex::RegexMatcher::compile(*keywords.pattern);
    if (!matcher) {
      return base::GrammarParseError("invalid string pattern " + quote_escaped(*keywords.pattern) +
                                     ": " + matcher.error().message());
    }
    return matcher->is_match(*text);
  }
  const std::uint64_t length = char_count(*text);
  if (length < keywords.min_length) return false;
  if (keywords.max_length && length > *keywords.max_length) return false;
  if (!keywords.format) return true;
  auto index = format_index(*keywords.format);
  if (!index) return true;
  const base::Result<regex::RegexMatcher>& matcher = format_matcher(*index);
  if (!matcher) {
    return base::GrammarParseError("invalid recognized string format regex Some(" +
                                   quote_escaped(*keywords.format) +
                                   "): " + matcher.error().message());
  }
  return matcher->is_match(*text);
}

base::Result<bool> pattern_properties_key_matches(std::string_view pattern, std::string_view key) {
  auto matcher = regex::RegexMatcher::compile(rewrite_pattern_shorthands(pattern));
  if (!matcher) {
    return base::GrammarParseError("invalid patternProperties regex " + quote_escaped(pattern) +
                                   ": " + matcher.error().message());
  }
  return matcher->is_match(key);
}

base::Result<regex::ExprRef> pattern_properties_derivative_regex(std::string_view pattern,
                                                                 regex::ExprBuilder& builder) {
  auto expr = builder.parse_search(rewrite_pattern_shorthands(pattern));
  if (!expr) {
    return base::GrammarParseError("invalid patternProperties regex " + quote_escaped(pattern) +
                                   ": " + expr.error().message());
  }
  return *expr;
}

}  // namespace quorvel::json_schema
