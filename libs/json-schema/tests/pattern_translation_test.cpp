// Pattern translation: shorthand rewriting, anchor stripping, printed texts
// in both compatibility modes, error texts, and the language of translated
// bodies (through the lexer's dialect) against the size-limited matcher on
// the decoded strings.
#include "quorvel/json_schema/pattern_translation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "quorvel/json_schema/class_translation.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/quoted_text.hpp"
#include "quorvel/json_schema/testing/regex_text.hpp"
#include "quorvel/lexer/lexer_regex.hpp"
#include "quorvel/regex/regex_matcher.hpp"

namespace quorvel::json_schema {
namespace {

// Runs `f` on a fresh thread whose compatibility switch is `on`.
template <typename F>
void with_compat(bool on, F&& f) {
  ::setenv("QUORVEL_LLGUIDANCE_COMPAT", on ? "1" : "0", 1);
  std::thread t(std::forward<F>(f));
  t.join();
  ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "0", 1);
}

std::string run(std::string_view f) { return "(?:" + std::string(f) + ")*"; }

TEST(PatternShorthands, RewriteTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\d+", "[0-9]+"},
      {"[\\d]", "[0-9]"},
      {"\\w", "[A-Za-z0-9_]"},
      {"[a\\w]", "[aA-Za-z0-9_]"},
      {"\\D\\W\\s\\S", "\\D\\W\\s\\S"},
      {"\\\\d", "\\\\d"},
      {"[\\]\\d]", "[\\]0-9]"},
      {"[a]\\d", "[a][0-9]"},
      {"ab\\", "ab\\"},
      {"\xC3\xA9\\d", "\xC3\xA9[0-9]"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(rewrite_pattern_shorthands(in), want) << in;
}

TEST(PatternAnchors, Stripping) {
  auto strip = [](const char* p) { return strip_pattern_anchors(*parse_pattern_tree(p)); };
  StrippedPattern s = strip("^abc$");
  EXPECT_TRUE(s.anchored_start && s.anchored_end);
  EXPECT_EQ(regex::debug_string(s.tree), "lit(abc)");
  s = strip("(^a)");
  EXPECT_TRUE(s.anchored_start);
  EXPECT_FALSE(s.anchored_end);
  s = strip("(?m)^a$");
  EXPECT_TRUE(s.anchored_start && s.anchored_end);
  s = strip("^a|^b");  // one class after the shared anchor moves out
  EXPECT_TRUE(s.anchored_start);
  s = strip("a$|bc$");
  EXPECT_TRUE(s.anchored_end);
  EXPECT_EQ(regex::debug_string(s.tree), "alt(lit(a), lit(bc))");
  s = strip("^a|b$");
  EXPECT_FALSE(s.anchored_start || s.anchored_end);
  // Absolute variants ignore multi-line anchors.
  StrippedPattern a = strip_absolute_pattern_anchors(*parse_pattern_tree("(?m)^a$"));
  EXPECT_FALSE(a.anchored_start || a.anchored_end);
  a = strip_absolute_pattern_anchors(*parse_pattern_tree("^a$"));
  EXPECT_TRUE(a.anchored_start && a.anchored_end);
  EXPECT_FALSE(strip_start_anchor(*parse_pattern_tree("a^")).has_value());
  EXPECT_FALSE(strip_end_anchor(*parse_pattern_tree("(a$)b")).has_value());
}

TEST(PatternTexts, CompatOn) {
  with_compat(true, [] {
    ASSERT_TRUE(json_schema_compat_flag());
    std::string f = run(kJsonStringCharCanonicalRegex);
    auto body = [](const char* p) { return string_pattern_body_regex(p, PatternTarget::kValue); };
    EXPECT_EQ(*body("abc"), f + "(?:abc)" + f);
    EXPECT_EQ(*body("^abc$"), "abc");
    EXPECT_EQ(*body("^$"), "");
    EXPECT_EQ(*body("^"), "(?:)" + f);
    EXPECT_EQ(*body("^ab$|^cd$"), "(?:ab|cd)");
    EXPECT_EQ(*body("^a|b$"), "(?:(?:a)" + f + "|" + f + "(?:b))");
    EXPECT_EQ(*body("^\\d+$"), "(?:[0-9])+");
    EXPECT_EQ(*body("^[\\d]$"), "[0-9]");
    EXPECT_EQ(*body("^x{2}$"), "(?:x){2}");
    EXPECT_EQ(*body("^x{0,1}$"), "(?:x)?");
    EXPECT_EQ(*body("^x+?$"), "(?:x)+");
    EXPECT_EQ(*body("^x{2,}$"), "(?:x){2,}");
    EXPECT_EQ(*body("^x{2,5}$"), "(?:x){2,5}");
    EXPECT_EQ(*body("^x{1}$"), "x");
    EXPECT_EQ(*body("^x{0}$"), "");
    EXPECT_EQ(*body("^(ab)$"), *body("^ab$"));
    EXPECT_EQ(*body("^ab|cd$"), "(?:(?:ab)" + f + "|" + f + "(?:cd))");
    EXPECT_EQ(*body("^(?:ab|cd)$"), "(?:ab|cd)");
    EXPECT_EQ(*body("^(?:a|b)$"), "[a-b]");
    EXPECT_EQ(*body("^/$"), "/");
    EXPECT_EQ(*body("^\xF0\x9F\x98\x80$"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(*body("(?m)^a"), "(?:a)" + f);
    // Key targets: the empty pattern gets the partial-escape run.
    auto key = pattern_key_colon_regex("", false);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->target, PatternTarget::kEmptyKey);
    std::string p = run(kJsonStringCharPartialEscapeRegex);
    EXPECT_EQ(key->text, "\"" + p + "(?:)" + p + "\": ");
  });
}

TEST(PatternTexts, CompatOff) {
  ASSERT_FALSE(json_schema_compat_flag());
  EXPECT_EQ(pattern_char_regex(U'a', false), "(?:a|\\\\u0061)");
  EXPECT_EQ(pattern_char_regex(U'/', false), "(?:(?:/|\\\\/)|\\\\u002[Ff])");
  EXPECT_EQ(pattern_char_regex(U'\n', false), "\\\\n");
  EXPECT_EQ(pattern_char_regex(U'"', false), "\\\\\"");
  EXPECT_EQ(pattern_char_regex(U'a', true), "a");
  EXPECT_EQ(pattern_char_regex(U'/', true), "/");
  EXPECT_EQ(pattern_char_regex(0x1F600, false), "\xF0\x9F\x98\x80");
  EXPECT_EQ(pattern_char_regex(0xE9, false), "(?:\xC3\xA9|\\\\u00[Ee]9)");
  std::string f = run(kJsonStringCharRegex);
  EXPECT_EQ(*string_pattern_body_regex("^a", PatternTarget::kValue),
            "(?:(?:a|\\\\u0061))" + f);
  auto alts = translate_pattern_alternatives(*parse_pattern_tree("^a|b$|c"), PatternTarget::kValue);
  ASSERT_TRUE(alts.has_value());
  ASSERT_EQ(alts->size(), 3u);
  EXPECT_EQ((*alts)[0], (PatternAlternative{"(?:a|\\\\u0061)", true, false}));
  EXPECT_EQ((*alts)[1], (PatternAlternative{"(?:b|\\\\u0062)", false, true}));
  EXPECT_EQ((*alts)[2], (PatternAlternative{"(?:c|\\\\u0063)", false, false}));
}

TEST(PatternTexts, KeyColonFlags) {
  auto both = pattern_key_colon_regex("^a$|^b$", true);
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->anchored_start && both->anchored_end);
  EXPECT_EQ(both->target, PatternTarget::kKey);
  auto mixed = pattern_key_colon_regex("^ab|cd$", true);
  EXPECT_FALSE(mixed->anchored_start || mixed->anchored_end);
  auto plain = pattern_key_colon_regex("^a$", false);
  EXPECT_FALSE(plain->anchored_start || plain->anchored_end);
  EXPECT_EQ(plain->text, "\"" + *string_pattern_body_regex("^a$", PatternTarget::kKey) + "\": ");
  EXPECT_EQ(mixed->text.substr(mixed->text.size() - 3), "\": ");
}

TEST(PatternErrors, Messages) {
  auto bad = string_pattern_body_regex("(", PatternTarget::kValue);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), base::ErrorKind::kGrammarParse);
  EXPECT_EQ(bad.error().message(),
            "invalid string pattern \"(\": " + regex::parse_regex("(").error().message());
  auto quoted = string_pattern_body_regex("\\d\"(", PatternTarget::kValue);
  EXPECT_TRUE(quoted.error().message().starts_with("invalid string pattern \"[0-9]\\\"(\": "))
      << quoted.error().message();
  auto word = string_pattern_body_regex("a\\bb", PatternTarget::kValue);
  ASSERT_FALSE(word.has_value());
  EXPECT_EQ(word.error().message(), "unsupported zero-width assertion in string pattern: WordUnicode");
  auto ascii_word = string_pattern_body_regex("(?-u:\\B)a", PatternTarget::kValue);
  EXPECT_EQ(ascii_word.error().message(),
            "unsupported zero-width assertion in string pattern: WordAsciiNegate");
  EXPECT_TRUE(string_pattern_body_regex("(?m)^a", PatternTarget::kValue).has_value());
  auto key = pattern_key_colon_regex("[", true);
  EXPECT_EQ(key.error().message().substr(0, 27), "invalid string pattern \"[\":");
  // A literal that is not UTF-8 (only reachable by building the tree).
  auto t = pattern_tree_to_regex(regex::SyntaxTree::literal_bytes("a\xC3"), PatternTarget::kValue);
  EXPECT_EQ(t.error().message(),
            "string pattern literal is not valid UTF-8 after parsing: incomplete utf-8 byte "
            "sequence from index 1");
  t = pattern_tree_to_regex(regex::SyntaxTree::literal_bytes("\xFF" "a"), PatternTarget::kValue);
  EXPECT_EQ(t.error().message(),
            "string pattern literal is not valid UTF-8 after parsing: invalid utf-8 sequence of 1 "
            "bytes from index 0");
}

// ---------------------------------------------------------------------------
// Language: the translated body accepts an encoding of s iff the pattern
// matches somewhere in s.

const char* const kAtoms[] = {"a",  "b",   "\xC3\xA9", "/",      "\\\"", "\\\\", "[a-c]", "[^a]",
                              ".",  "\\d", "\\w",      "\\s",    "(?i:A)", "\\n",  "[/\"]", "1",
                              "[\\x{1F600}-\\x{1F64F}]"};
const char* const kChars[] = {"a", "b", "c", "\xC3\xA9", "/", "\"", "\\", "\n", " ", "1",
                              "\xD9\xA3", "\xF0\x9F\x98\x80", "A", "\x7F"};

std::string random_pattern(std::mt19937& rng, int depth) {
  int pick = static_cast<int>(rng() % (depth > 0 ? 8 : 4));
  switch (pick) {
    case 0: case 1: case 2: case 3:
      return kAtoms[rng() % std::size(kAtoms)];
    case 4: case 5:
      return random_pattern(rng, depth - 1) + random_pattern(rng, depth - 1);
    case 6:
      return "(?:" + random_pattern(rng, depth - 1) + "|" + random_pattern(rng, depth - 1) + ")";
    default: {
      static const char* kReps[] = {"*", "+", "?", "{1,2}", "{2}"};
      return "(?:" + random_pattern(rng, depth - 1) + ")" + kReps[rng() % 5];
    }
  }
}

// One JSON encoding of each character of s: 0 canonical, 1 \u escapes (lower
// case) where possible, 2 upper-case escapes, 3 mixed. A literal quote,
// backslash or control character of a pattern matches only its short or
// canonical escape, so those are never \u-escaped here.
std::string encode(std::string_view s, int style, std::mt19937& rng) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto d = regex::decode_utf8(s, i);
    uint32_t c = d->scalar;
    i += d->length;
    bool escape = style == 1 || style == 2 || (style == 3 && rng() % 2);
    if (c == '/' && style == 3 && rng() % 2) {
      out += "\\/";
      continue;
    }
    bool plain = c >= 0x20 && c != '"' && c != '\\' && c != 0x7F;
    if (escape && plain && c <= 0xFFFF) {
      char buf[8];
      snprintf(buf, sizeof buf, style == 2 ? "\\u%04X" : "\\u%04x", c);
      out += buf;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case 0x7F: out += "\\u007f"; break;
      default: regex::append_utf8(out, c);
    }
  }
  return out;
}

void check_language(bool compat, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 60; ++i) {
    std::string pattern = random_pattern(rng, 3);
    if (rng() % 3 == 0) pattern = "^" + pattern;
    if (rng() % 3 == 0) pattern += "$";
    auto body = string_pattern_body_regex(pattern, PatternTarget::kValue);
    ASSERT_TRUE(body.has_value()) << pattern << ": " << body.error().message();
    ASSERT_EQ(lexer::parse_lexer_regex(*body), std::nullopt) << pattern << " -> " << *body;
    testing::RegexText re(*body);
    auto matcher = regex::RegexMatcher::compile(rewrite_pattern_shorthands(pattern));
    ASSERT_TRUE(matcher.has_value()) << pattern;
    for (int k = 0; k < 40; ++k) {
      std::string s;
      size_t len = rng() % 5;
      for (size_t j = 0; j < len; ++j) s += kChars[rng() % std::size(kChars)];
      bool want = matcher->is_match(s);
      for (int style = 0; style < (compat ? 1 : 4); ++style) {
        std::string e = encode(s, style, rng);
        ASSERT_EQ(re.matches(e), want)
            << "pattern " << quote_escaped(pattern) << " string " << quote_escaped(s)
            << " encoded " << quote_escaped(e) << " compat " << compat;
      }
    }
  }
}

TEST(PatternLanguage, AllEncodingsWithCompatOff) { check_language(false, 2024); }

TEST(PatternLanguage, CanonicalEncodingWithCompatOn) {
  with_compat(true, [] { check_language(true, 77); });
}

}  // namespace
}  // namespace quorvel::json_schema
