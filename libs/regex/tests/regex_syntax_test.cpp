// Parser and syntax-tree tests: tree shapes per feature, languages checked
// with the exact tree matcher, Unicode classes against ICU, case folding,
// UTF-8 decomposition, and error cases.
#include "quorvel/regex/regex_syntax.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <random>
#include <string>
#include <vector>

#include "tree_matcher_internal.hpp"

namespace quorvel::regex {
namespace {

SyntaxTree parse_ok(std::string_view pattern, const ParserOptions& o = {}) {
  auto t = parse_regex(pattern, o);
  EXPECT_TRUE(t.has_value()) << pattern << ": " << (t ? "" : t.error().message());
  return t ? *t : SyntaxTree::empty();
}

struct ShapeCase {
  const char* pattern;
  const char* dump;
};

TEST(RegexSyntaxShape, SimplifiedShapes) {
  const ShapeCase cases[] = {
      // literals merge, escapes
      {"abc", "lit(abc)"},
      {"a\\.b", "lit(a.b)"},
      {"\\x41\\u0042\\x{43}", "lit(ABC)"},
      {"", "empty"},
      // single characters and classes merge into one class
      {"a|b", "cls[a-b]"},
      {"a|b|[x-z]", "cls[a-bx-z]"},
      {"[a]", "lit(a)"},
      // shared prefix moves in front
      {"ab|ac", "alt(lit(ab), lit(ac))"},
      {"^ab$|^cd$", "cat(look(Start), alt(cat(lit(ab), look(End)), cat(lit(cd), look(End))))"},
      // repetitions
      {"x{1}", "lit(x)"},
      {"x{0}", "empty"},
      {"x{2}", "rep{2,2}(lit(x))"},
      {"x{2,}", "rep{2,}(lit(x))"},
      {"x{0,1}", "rep{0,1}(lit(x))"},
      {"x+?", "rep{1,}?(lit(x))"},
      {"(?U)x+", "rep{1,}?(lit(x))"},
      {"^*", "rep{0,1}(look(Start))"},
      // captures
      {"(ab)", "cap1(lit(ab))"},
      {"(?P<n>a)(?<m>b)", "cat(cap1<n>(lit(a)), cap2<m>(lit(b)))"},
      {"(?:ab)", "lit(ab)"},
      // anchors and flags
      {"(?m)^a$", "cat(look(StartLF), lit(a), look(EndLF))"},
      {"\\Aa\\z", "cat(look(Start), lit(a), look(End))"},
      {"\\ba\\B", "cat(look(WordUnicode), lit(a), look(WordUnicodeNegate))"},
      {"(?-u)\\ba", "cat(look(WordAscii), lit(a))"},
      {"(?i)k", "cls[Kk\\x{212A}]"},
      {"(?i:a)b", "cat(cls[Aa], lit(b))"},
      {"a(?i)b|c", "alt(cat(lit(a), cls[Bb]), cls[Cc])"},
      {"(?x) a b # comment\n c", "lit(abc)"},
      // dot
      {".", "cls[\\x{0}-\\x{9}\\x{B}-\\x{10FFFF}]"},
      {"(?s).", "cls[\\x{0}-\\x{10FFFF}]"},
      // classes
      {"[a-c[x-z]]", "cls[a-cx-z]"},
      {"[a-z&&[^aeiou]]", "cls[b-df-hj-np-tv-z]"},
      {"[a-z--[b-y]]", "cls[az]"},
      {"[a-c~~b-d]", "cls[ad]"},
      {"[]a]", "cls[\\x{5D}a]"},
      {"[a-]", "cls[\\x{2D}a]"},
      {"[[:digit:]x]", "cls[0-9x]"},
      {"(?-u)[\\d]", "bytes[0-9]"},
      {"\\uD83D\\uDE00", "lit(\\x{F0}\\x{9F}\\x{98}\\x{80})"},
      {"x{2", "lit(x{2)"},
  };
  for (const ShapeCase& c : cases) {
    auto t = parse_regex(c.pattern);
    ASSERT_TRUE(t.has_value()) << c.pattern << ": " << t.error().message();
    EXPECT_EQ(debug_string(*t), c.dump) << "pattern: " << c.pattern;
  }
}

TEST(RegexSyntaxShape, PerlClassInsideBracketsIsThePerlClass) {
  EXPECT_EQ(parse_ok("[\\d]"), parse_ok("\\d"));
  EXPECT_EQ(parse_ok("[\\d]").char_class, unicode_perl_digit());
  EXPECT_EQ(parse_ok("[^\\D]"), parse_ok("\\d"));
}

TEST(RegexSyntaxShape, ClassRangesSpanSurrogatesAndStayNormalised) {
  CharClass dot = parse_ok(".").char_class;
  ASSERT_EQ(dot.ranges.size(), 2u);
  EXPECT_EQ(dot.ranges[1], (ClassRange{0x0B, 0x10FFFF}));
  EXPECT_FALSE(dot.contains(0xD800));
  EXPECT_TRUE(dot.contains(0xE000));
  CharClass c = make_class(true, {{0xD800, 0xDFFF}, {0x41, 0x41}, {0xE000, 0xE001}, {0xD7FF, 0xD7FF}});
  EXPECT_EQ(c.ranges, (std::vector<ClassRange>{{0x41, 0x41}, {0xD7FF, 0xE001}}));
  EXPECT_EQ(class_complement(class_complement(c)), c);
}

struct LanguageCase {
  const char* pattern;
  std::vector<std::string> full_matches;
  std::vector<std::string> not_full_matches;
};

TEST(RegexSyntaxLanguage, FullMatchTable) {
  const LanguageCase cases[] = {
      {"a{2,3}", {"aa", "aaa"}, {"a", "aaaa", ""}},
      {"(?:ab)*c", {"c", "abc", "ababc"}, {"ac", "abab"}},
      {"[^a]", {"b", "\xC3\xA9", "\n"}, {"a", ""}},
      {".", {"a", "\xC3\xA9", "\xF0\x9F\x98\x80"}, {"\n", "ab"}},
      {"(?i)stra\xC3\x9F" "e", {"STRA\xC3\x9F" "E", "stra\xE1\xBA\x9E" "e"}, {"strasse"}},
      {"(?i)k", {"k", "K", "\xE2\x84\xAA"}, {"x"}},
      {"\\d+", {"0", "\xD9\xA1\xD9\xA2"}, {"a", ""}},
      {"\\w", {"_", "\xC3\xA9", "\xE4\xB8\xAD"}, {"-", " "}},
      {"\\s", {" ", "\t", "\xE3\x80\x80", "\xC2\x85"}, {"a", "\xE2\x80\x8B"}},
      {"\\p{Greek}", {"\xCE\xB1"}, {"a"}},
      {"\\P{Greek}", {"a"}, {"\xCE\xB1"}},
      {"\\p{Lu}", {"A", "\xC3\x89"}, {"a"}},
      {"\\pL", {"a", "\xE4\xB8\xAD"}, {"1"}},
      {"\\p{Alphabetic}", {"a"}, {"1"}},
      {"\\p{sc=Latin}", {"a"}, {"\xCE\xB1"}},
      {"a$", {"a"}, {"a\n"}},
      {"(?m)a$\n^b", {"a\nb"}, {"ab"}},
      {"a^b", {}, {"ab", "a\nb"}},
      {"\\bab\\b", {"ab"}, {}},
      {"a\\Bb", {"ab"}, {}},
      {"a\\bb", {}, {"ab"}},
      {"[\\w&&\\p{Greek}]+", {"\xCE\xB1\xCE\xB2"}, {"a"}},
      {"\\p{Any}", {"a", "\xF4\x8F\xBF\xBF"}, {""}},
      {"\\p{ASCII}", {"\x7F"}, {"\xC2\x80"}},
      {"\\p{Assigned}", {"a"}, {"\xEF\xBF\xBF"}},
      {"\\p{letter}", {"\xCE\xB1"}, {"1"}},
      {"\\p{greek}", {"\xCE\xB1"}, {"a"}},
      {"\\p{White_Space}", {"\xE3\x80\x80"}, {"a"}},
      {"\\p{scx=Grek}", {"\xCE\xB1"}, {"a"}},
      {"\\p{^Greek}", {"a"}, {"\xCE\xB1"}},
      {"[\\P{L}a]", {"a", "1"}, {"b"}},
  };
  for (const LanguageCase& c : cases) {
    SyntaxTree t = parse_ok(c.pattern);
    for (const std::string& s : c.full_matches) {
      EXPECT_TRUE(internal::tree_full_match(t, s)) << c.pattern << " should match " << s;
    }
    for (const std::string& s : c.not_full_matches) {
      EXPECT_FALSE(internal::tree_full_match(t, s)) << c.pattern << " should not match " << s;
    }
  }
}

TEST(RegexSyntaxLanguage, SearchFindsMatchesAnywhere) {
  SyntaxTree word = parse_ok("\\bfoo\\b");
  EXPECT_TRUE(internal::tree_search(word, "a foo b"));
  EXPECT_FALSE(internal::tree_search(word, "afoo"));
  // A Unicode word character next to the match blocks the boundary.
  EXPECT_FALSE(internal::tree_search(word, "\xC3\xA9" "foo"));
  SyntaxTree start = parse_ok("^a");
  EXPECT_TRUE(internal::tree_search(start, "ab"));
  EXPECT_FALSE(internal::tree_search(start, "ba"));
}

TEST(RegexSyntaxUnicode, PerlClassesAgreeWithIcu) {
  CharClass d = unicode_perl_digit();
  CharClass s = unicode_perl_space();
  CharClass w = unicode_perl_word();
  for (uint32_t c = 0; c <= 0x10FFFF; c += (c < 0x3000 ? 1 : 7)) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar32 u = static_cast<UChar32>(c);
    ASSERT_EQ(d.contains(c), u_charType(u) == U_DECIMAL_DIGIT_NUMBER) << c;
    ASSERT_EQ(s.contains(c), u_hasBinaryProperty(u, UCHAR_WHITE_SPACE) != 0) << c;
    int8_t type = u_charType(u);
    bool word = u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || type == U_NON_SPACING_MARK ||
                type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
                type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION ||
                u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL);
    ASSERT_EQ(w.contains(c), word) << c;
  }
  // The 25 white-space code points.
  uint32_t count = 0;
  for (const ClassRange& r : s.ranges) count += r.hi - r.lo + 1;
  EXPECT_EQ(count, 25u);
}

TEST(RegexSyntaxUnicode, CaseFoldingClosure) {
  CharClass k = class_case_fold(make_class(true, {{'k', 'k'}}));
  EXPECT_EQ(k.ranges, (std::vector<ClassRange>{{'K', 'K'}, {'k', 'k'}, {0x212A, 0x212A}}));
  CharClass s = class_case_fold(make_class(true, {{'S', 'S'}}));
  EXPECT_TRUE(s.contains('s'));
  EXPECT_TRUE(s.contains(0x17F));
  CharClass sigma = class_case_fold(make_class(true, {{0x3C3, 0x3C3}}));  // small sigma
  EXPECT_TRUE(sigma.contains(0x3A3));
  EXPECT_TRUE(sigma.contains(0x3C2));
  CharClass bytes = class_case_fold(make_class(false, {{'a', 'c'}}));
  EXPECT_EQ(bytes.ranges, (std::vector<ClassRange>{{'A', 'C'}, {'a', 'c'}}));
  // Every member of a folded class folds to a folded value of the class.
  CharClass letters = class_case_fold(make_class(true, {{0x100, 0x17F}}));
  for (const ClassRange& r : letters.ranges) {
    for (uint32_t c = r.lo; c <= r.hi; ++c) {
      uint32_t f = static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
      EXPECT_TRUE(letters.contains(f)) << c;
    }
  }
}

TEST(RegexSyntaxUtf8, KnownDecompositions) {
  auto seqs = utf8_sequences(0x80, 0x7FF);
  ASSERT_EQ(seqs.size(), 1u);
  EXPECT_EQ(seqs[0].length, 2);
  EXPECT_EQ(seqs[0].ranges[0], (ClassRange{0xC2, 0xDF}));
  EXPECT_EQ(seqs[0].ranges[1], (ClassRange{0x80, 0xBF}));
  // The whole scalar range: the eight classic pieces (ASCII, two-byte,
  // E0, E1-EC, ED without surrogates, EE-EF, F0, F1-F3, F4).
  auto all = utf8_sequences(0, 0x10FFFF);
  std::vector<std::string> dumps;
  for (const Utf8Sequence& s : all) {
    std::string d;
    for (int i = 0; i < s.length; ++i) {
      char buf[16];
      snprintf(buf, sizeof buf, "[%02X-%02X]", s.ranges[i].lo, s.ranges[i].hi);
      d += buf;
    }
    dumps.push_back(d);
  }
  EXPECT_EQ(dumps, (std::vector<std::string>{
                       "[00-7F]", "[C2-DF][80-BF]", "[E0-E0][A0-BF][80-BF]",
                       "[E1-EC][80-BF][80-BF]", "[ED-ED][80-9F][80-BF]", "[EE-EF][80-BF][80-BF]",
                       "[F0-F0][90-BF][80-BF][80-BF]", "[F1-F3][80-BF][80-BF][80-BF]",
                       "[F4-F4][80-8F][80-BF][80-BF]"}));
}

TEST(RegexSyntaxUtf8, DecompositionCoversExactlyTheRange) {
  // For assorted ranges: every scalar's encoding lies in exactly one
  // sequence iff the scalar is in the range, and sequences are ascending.
  const ClassRange ranges[] = {{0x41, 0x3000}, {0x7F0, 0x812}, {0xD700, 0xE100},
                               {0xFFF0, 0x10010}, {0x3FFF0, 0x40010}, {0x10FF00, 0x10FFFF}};
  for (ClassRange r : ranges) {
    auto seqs = utf8_sequences(r.lo, r.hi);
    for (uint32_t c = (r.lo > 0x100 ? r.lo - 0x100 : 0); c <= std::min(r.hi + 0x100, 0x10FFFFu);
         ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      std::string enc;
      append_utf8(enc, c);
      int hits = 0;
      for (const Utf8Sequence& s : seqs) {
        if (s.length != enc.size()) continue;
        bool in = true;
        for (size_t i = 0; i < enc.size(); ++i) {
          uint8_t b = static_cast<uint8_t>(enc[i]);
          in = in && b >= s.ranges[i].lo && b <= s.ranges[i].hi;
        }
        hits += in;
      }
      ASSERT_EQ(hits, (c >= r.lo && c <= r.hi) ? 1 : 0) << std::hex << c;
    }
  }
}

TEST(RegexSyntaxErrors, RefusedPatterns) {
  const char* bad[] = {
      "(",          "a)",        "[a",        "*a",        "a|*",       "(?=a)",
      "(?<=a)b",    "\\1",       "\\k<n>",    "[z-a]",     "\\p{NoSuchProperty}",
      "(?P<n>a)(?P<n>b)",        "(?q)",      "\\",        "\\xZZ",     "\\uD800",
      "\\y",        "(?i",       "a{3,2}",    "\\0",
  };
  for (const char* p : bad) {
    auto t = parse_regex(p);
    EXPECT_FALSE(t.has_value()) << p << " parsed as " << (t ? debug_string(*t) : "");
    if (!t) {
      EXPECT_EQ(t.error().kind(), base::ErrorKind::kGrammarParse);
    }
  }
}

TEST(RegexSyntaxErrors, Utf8ModeRefusesByteLevelPatterns) {
  ParserOptions bytes;
  bytes.unicode = false;
  for (const char* p : {"\\xFF", "[^a]", ".", "\\W"}) {
    EXPECT_FALSE(parse_regex(p, bytes).has_value()) << p;
  }
  bytes.utf8 = false;
  EXPECT_EQ(debug_string(*parse_regex("\\xFF", bytes)), "lit(\\x{FF})");
  EXPECT_EQ(debug_string(*parse_regex("[\\x80-\\xFF]", bytes)), "bytes[\\x{80}-\\x{FF}]");
  EXPECT_EQ(debug_string(*parse_regex(".", bytes)), "bytes[\\x{0}-\\x{9}\\x{B}-\\x{FF}]");
  ParserOptions octal;
  octal.octal = true;
  EXPECT_EQ(debug_string(*parse_regex("\\101\\0", octal)), "lit(A\\x{0})");
  // Invalid UTF-8 pattern text.
  EXPECT_FALSE(parse_regex("\xFF").has_value());
}

TEST(RegexSyntaxErrors, NestingLimit) {
  std::string ok(250, '(');
  ok += std::string(250, ')');
  EXPECT_TRUE(parse_regex(ok).has_value());
  std::string deep(251, '(');
  deep += std::string(251, ')');
  EXPECT_FALSE(parse_regex(deep).has_value());
  std::string deep_classes(300, '[');
  deep_classes += "a" + std::string(300, ']');
  EXPECT_FALSE(parse_regex(deep_classes).has_value());
  // Very deep input never exhausts the stack.
  std::string huge(200000, '(');
  EXPECT_FALSE(parse_regex(huge).has_value());
  std::string stars = "a" + std::string(300, '*');
  EXPECT_FALSE(parse_regex(stars).has_value());
}

TEST(RegexSyntaxTree, ConstructorsSimplify) {
  using T = SyntaxTree;
  std::vector<T> parts;
  parts.push_back(T::literal_bytes("a"));
  parts.push_back(T::empty());
  parts.push_back(T::literal_bytes("b"));
  EXPECT_EQ(debug_string(T::concat(std::move(parts))), "lit(ab)");
  EXPECT_EQ(debug_string(T::alternation({})), "cls[]");
  EXPECT_EQ(T::repetition(1, 1, true, T::literal_bytes("x")), T::literal_bytes("x"));
  EXPECT_EQ(T::repetition(0, 0, true, T::literal_bytes("x")), T::empty());
  EXPECT_EQ(T::literal_bytes("abc").max_length(), 3u);
  EXPECT_EQ(parse_ok("a*").max_length(), std::nullopt);
  EXPECT_EQ(parse_ok("(?:ab|c){2}").max_length(), 4u);
  EXPECT_TRUE(parse_ok("a?b*").can_be_empty());
  EXPECT_FALSE(parse_ok("a?b+").can_be_empty());
}

}  // namespace
}  // namespace quorvel::regex

namespace quorvel::regex {
namespace {

// Arbitrary pattern text never crashes the parser, the matcher or the
// derivative engine: every call returns a value or an error.
TEST(RegexRobustness, RandomPatternTextNeverCrashes) {
  std::mt19937 rng(31337);
  const std::string alphabet = "ab()[]{}|*+?.^$\\-,:=!<>&~dwsDWSpPxuUbBAz0129PLn#? \t\xC3\xA9";
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    size_t len = rng() % 14;
    for (size_t k = 0; k < len; ++k) p += alphabet[rng() % alphabet.size()];
    auto t = parse_regex(p);
    if (!t) continue;
    ++parsed;
    (void)internal::tree_search(*t, "ab\xC3\xA9 1");
  }
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace quorvel::regex
