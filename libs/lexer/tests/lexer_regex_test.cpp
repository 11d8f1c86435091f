// The lexer regex dialect: a table of patterns and the trees they read to
// in byte and code-point mode, the strict check's messages, the group
// nesting limit, the UTF-8 range expressions against a brute-force model,
// and a differential check against RE2 on patterns both dialects read alike.
#include "quorvel/lexer/lexer_regex.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"

namespace quorvel::lexer {
namespace {

// ---- Debug-form shorthands for the expected trees ----------------------------

std::string lit(std::initializer_list<int> bytes) {
  std::string out = "U8Seq([";
  bool first = true;
  for (int b : bytes) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(b);
  }
  return out + "])";
}
std::string lit1(char c) { return lit({static_cast<unsigned char>(c)}); }
std::string join(std::initializer_list<std::string> items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}
std::string seq(std::initializer_list<std::string> items) { return "Seq([" + join(items) + "])"; }
std::string choice(std::initializer_list<std::string> items) {
  return "Choice([" + join(items) + "])";
}
std::string repeat(const std::string& body, uint64_t min, std::optional<uint64_t> max) {
  return "Repeat { expr: " + body + ", min: " + std::to_string(min) +
         ", max: " + (max ? "Some(" + std::to_string(*max) + ")" : std::string("None")) + " }";
}
std::string cls(const U8Set& set) { return "U8Class(" + set.debug_string() + ")"; }
std::string cls_of(std::string_view members) { return cls(U8Set::from_bytes(members)); }

struct ParseCase {
  std::string pattern;
  bool utf8;
  std::string expected;  // debug form
};

TEST(LexerRegexParse, PatternTable) {
  const U8Set digits = U8Set::from_range('0', '9');
  const std::vector<ParseCase> cases = {
      // Structure.
      {"", true, "Epsilon"},
      {"()", true, "Epsilon"},
      {"(?:)", false, "Epsilon"},
      {"a||b", true, choice({lit1('a'), "Epsilon", lit1('b')})},
      {"a|", false, choice({lit1('a'), "Epsilon"})},
      {"abc", false, seq({lit1('a'), lit1('b'), lit1('c')})},
      {"a(bc)d", false, seq({lit1('a'), seq({lit1('b'), lit1('c')}), lit1('d')})},
      {"(?:a|b)c", true, seq({choice({lit1('a'), lit1('b')}), lit1('c')})},
      {"(?<name>x)", true, lit1('x')},
      {"(?P<n>x)y", true, seq({lit1('x'), lit1('y')})},
      {"(?<x", true, seq({lit1('?'), lit1('<'), lit1('x')})},
      {"(?i)a", true, seq({seq({lit1('?'), lit1('i')}), lit1('a')})},
      {"(a", true, lit1('a')},
      // Quantifiers.
      {"*a", false, seq({lit1('*'), lit1('a')})},
      {"a**", false, seq({repeat(lit1('a'), 0, std::nullopt), lit1('*')})},
      {"a+?", false, repeat(lit1('a'), 1, std::nullopt)},
      {"a?", false, repeat(lit1('a'), 0, 1)},
      {"a{2,}", true, repeat(lit1('a'), 2, std::nullopt)},
      {"a{2}?", true, repeat(lit1('a'), 2, 2)},
      {"a{2,5}", true, repeat(lit1('a'), 2, 5)},
      {"a{,5}", true, repeat(lit1('a'), 0, 5)},
      {"a{2,x}", true, repeat(lit1('a'), 2, 0)},
      {"a{3,1}", true, repeat(lit1('a'), 3, 1)},
      {"a{2x}", true, repeat(lit1('a'), 2, std::nullopt)},
      {"a{99999999999999999999}", true, repeat(lit1('a'), UINT64_MAX, UINT64_MAX)},
      // Non-ASCII text.
      {"é+", false, seq({lit({0xC3}), repeat(lit({0xA9}), 1, std::nullopt)})},
      {"é+", true, repeat(lit({0xC3, 0xA9}), 1, std::nullopt)},
      // Escapes.
      {"\\u00e9", true, lit({0xC3, 0xA9})},
      {"\\u00e9", false, seq({lit1('u'), lit1('0'), lit1('0'), lit1('e'), lit1('9')})},
      {"\\xe9", true, lit({0xE9})},
      {"\\xe9", false, lit({0xE9})},
      {"\\uD83D\\uDE00", true, lit({0xF0, 0x9F, 0x98, 0x80})},
      {"\\U0001F600", true, lit({0xF0, 0x9F, 0x98, 0x80})},
      {"\\uD800", true, seq({lit1('u'), lit1('D'), lit1('8'), lit1('0'), lit1('0')})},
      {"\\q", true, lit1('q')},
      {"\\", true, lit1('\\')},
      {"\\x4", false, seq({lit1('x'), lit1('4')})},
      {"\\xzz", false, lit({0})},
      {"\\x1é", true, seq({lit1('x'), lit1('1'), lit({0xC3, 0xA9})})},
      {"\\é", true, lit({0xC3, 0xA9})},
      {"\\é", false, seq({lit({0xC3}), lit({0xA9})})},
      {"\\n\\r\\t", false, seq({lit({10}), lit({13}), lit({9})})},
      {"\\d", true, cls(digits)},
      {"\\D", false, cls(digits.complement())},
      {"\\s", false, cls_of("\t\n\v\f\r ")},
      {".", false, cls(U8Set::full())},
      // Classes.
      {"[^a]", false, cls(U8Set::from_bytes("a").complement())},
      {"[^\\xff]", true, cls(U8Set::from_bytes("\xff").complement())},
      {"[\\D]", true, cls_of("D")},
      {"[z-a]", true, cls(U8Set{})},
      {"[]", true, cls(U8Set{})},
      {"[]a]", false, seq({cls(U8Set{}), lit1('a'), lit1(']')})},
      {"[a-]", false, cls_of("a-")},
      {"[-a]", false, cls_of("-a")},
      {"[\\d-z]", false, cls(digits.union_(U8Set::from_bytes("-z")))},
      {"[a-\\x63]", false, cls_of("abc")},
      {"[\\n-\\r]", false, cls(U8Set::from_range(10, 13))},
      {"[ab", false, cls_of("ab")},
      {"[a\\", false, cls_of("a\\")},
      {"[é]", true, seq({cls_of("\xc3"), cls_of("\xa9")})},
      {"[aé]", true, choice({cls_of("a"), seq({cls_of("\xc3"), cls_of("\xa9")})})},
      {"[ü-é]", true,
       choice({cls_of("-"), seq({cls_of("\xc3"), cls_of("\xbc")}),
               seq({cls_of("\xc3"), cls_of("\xa9")})})},
      {"[\\u0041-\\u0043]", true, cls_of("ABC")},
      {"[é]", false, cls_of("\xc3\xa9")},
      // Lenient literal readings.
      {"a)", true, lit({'a', ')'})},
      {"x{2", true, lit({'x', '{', '2'})},
      {"a\\tb)", true, lit({'a', 9, 'b', ')'})},
      {"a\\x41)", true, lit({'a', 'x', '4', '1', ')'})},
      {"\\q)\\", false, lit({'q', ')', '\\'})},
      {"^ab$", true, seq({lit1('^'), lit1('a'), lit1('b'), lit1('$')})},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.pattern + (c.utf8 ? " (code points)" : " (bytes)"));
    base::Result<Expr> e = parse_pattern_or_literal(c.pattern, c.utf8);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->debug_string(), c.expected);
  }
}

TEST(LexerRegexParse, CodePointShapesOfDotAndNegation) {
  struct Case {
    std::string pattern;
    Expr expected;
  };
  const U8Set::Half a_bit = U8Set::Half{1} << 'a';
  const U8Set::Half digit_bits = U8Set::from_range('0', '9').lo;
  std::vector<Case> cases;
  cases.push_back({".", any_scalar_expr(0)});
  cases.push_back({"[^a]", any_scalar_expr(a_bit)});
  cases.push_back({"\\D", any_scalar_expr(digit_bits)});
  cases.push_back({"[^é]", Expr::exclude(any_scalar_expr(0),
                                         *parse_pattern_or_literal("[é]", true))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_TRUE(parse_pattern_or_literal(c.pattern, true)->eq(c.expected));
  }
  // Nine alternatives, the ASCII one dropped once everything ASCII is out.
  EXPECT_EQ(any_scalar_expr(0).as<Expr::Choice>()->items.size(), 9u);
  EXPECT_EQ(any_scalar_expr(~U8Set::Half{0}).as<Expr::Choice>()->items.size(), 8u);
}

TEST(LexerRegexParse, UnicodeEscapeReader) {
  struct Case {
    std::string text;
    std::optional<std::pair<uint32_t, size_t>> expected;
  };
  const std::vector<Case> cases = {
      {"\\u0041", std::pair{0x41u, size_t{6}}},
      {"\\U0010FFFF", std::pair{0x10FFFFu, size_t{10}}},
      {"\\U00110000", std::nullopt},
      {"\\uD83D\\uDE00x", std::pair{0x1F600u, size_t{12}}},
      {"\\uD83D", std::nullopt},
      {"\\uD83D\\u0041", std::nullopt},
      {"\\uDE00", std::nullopt},
      {"\\u00g1", std::nullopt},
      {"\\u004", std::nullopt},
      {"\\u{41}", std::nullopt},
      {"\\x41", std::nullopt},
      {"\\", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unicode_escape(c.text, 0), c.expected);
  }
}

TEST(LexerRegexParse, StopPositions) {
  base::Result<RegexParse> alt = parse_regex_alternation("ab)c", 0, true);
  ASSERT_TRUE(alt.has_value());
  EXPECT_EQ(alt->end, 2u);
  alt = parse_regex_alternation("a{2", 0, true);
  ASSERT_TRUE(alt.has_value());
  EXPECT_EQ(alt->end, 4u);  // one past the end
  base::Result<RegexParse> atom = parse_regex_atom("xa*?b", 1, false);
  ASSERT_TRUE(atom.has_value());
  EXPECT_EQ(atom->end, 4u);
  EXPECT_EQ(atom->expr.debug_string(), repeat(lit1('a'), 0, std::nullopt));
  atom = parse_regex_atom("ab", 2, false);
  ASSERT_TRUE(atom.has_value());
  EXPECT_EQ(atom->end, 2u);
  EXPECT_EQ(atom->expr.debug_string(), "Epsilon");
}

TEST(LexerRegexStrict, Messages) {
  struct Case {
    std::string pattern;
    std::string message;  // empty: accepted
  };
  const std::string lookaround =
      "lookaround, conditionals, inline flags, and other special regex groups are not supported";
  const std::vector<Case> cases = {
      {"", ""},
      {"(?:a)(?<n>b)(?P<m>c)", ""},
      {"a{2,}b{2}?c{0,3}", ""},
      {"a*?b+?c??", ""},
      {"\\uD800", ""},
      {"[^a]é+", ""},
      {"\\d\\D\\s\\S\\w\\W\\n\\r\\t\\.\\é", ""},
      {"\\x41\\u00e9\\U0001F600", ""},
      {"a{18446744073709551615}", ""},
      {"[a\\]]", ""},
      {"^a", "regex anchors are not supported; QUOR regexes already use full-match semantics"},
      {"a$", "regex anchors are not supported; QUOR regexes already use full-match semantics"},
      {"(?", lookaround},
      {"(?<!a)", lookaround},
      {"(?<=a)", lookaround},
      {"(?=a)", lookaround},
      {"(?Pa)", lookaround},
      {"(?i)a", lookaround},
      {"(?<abc", "unterminated named regex group"},
      {"(?<>a)", "empty named regex group"},
      {"(?P<>a)", "empty named regex group"},
      {"a)", "unmatched ')' in regex"},
      {"*a", "postfix regex quantifier has no preceding atom"},
      {"a|+", "postfix regex quantifier has no preceding atom"},
      {"a**", "postfix regex quantifier has no preceding atom"},
      {"(?", lookaround},
      {"[ab", "unterminated character class"},
      {"[a\\", "trailing backslash in character class"},
      {"a\\", "trailing backslash in regex"},
      {"\\1", "regex backreferences are not supported"},
      {"\\q", "unsupported regex escape \\q"},
      {"\\x4", "incomplete \\x escape"},
      {"\\xé", "incomplete \\x escape"},
      {"\\u12", "incomplete \\u escape"},
      {"\\U1234", "incomplete \\U escape"},
      {"\\xzz", "invalid \\x escape"},
      {"\\x1é", "invalid \\x escape"},
      {"\\u12g4", "invalid \\u escape"},
      {"\\U0000004G", "invalid \\U escape"},
      {"{2}", "bounded regex repetition has no preceding atom"},
      {"a{", "bounded regex repetition requires a lower bound"},
      {"a{,5}", "bounded regex repetition requires a lower bound"},
      {"a{18446744073709551616}", "regex repetition bound is too large"},
      {"a{1,18446744073709551616}", "regex repetition bound is too large"},
      {"a{2", "unterminated or malformed bounded regex repetition"},
      {"a{2,3x}", "unterminated or malformed bounded regex repetition"},
      {"a{5,3}", "regex repetition upper bound 3 is smaller than lower bound 5"},
      {"a}", "unmatched '}' in regex"},
      {"(a", "unterminated '(' group in regex"},
      {"a\xff", "regex pattern is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(parse_lexer_regex(c.pattern).value_or(""), c.message);
  }
}

TEST(LexerRegexNesting, DeepGroupsAreRefusedNotOverflowed) {
  auto nested = [](uint32_t depth, bool closed) {
    std::string s(depth, '(');
    s += 'a';
    if (closed) s += std::string(depth, ')');
    return s;
  };
  // At the limit: fine in both entry points.
  EXPECT_EQ(parse_lexer_regex(nested(kMaxRegexGroupNesting, true)), std::nullopt);
  base::Result<Expr> ok = parse_pattern_or_literal(nested(kMaxRegexGroupNesting, true), true);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->debug_string(), lit1('a'));

  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "unclosed");
    const std::string deep = nested(kMaxRegexGroupNesting + 1, closed);
    EXPECT_EQ(parse_lexer_regex(deep), std::string(kRegexNestingMessage));
    for (bool utf8 : {false, true}) {
      base::Result<Expr> e = parse_pattern_or_literal(deep, utf8);
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().kind(), base::ErrorKind::kGrammarParse);
      EXPECT_EQ(e.error().message(), kRegexNestingMessage);
    }
  }
  // A million open groups: an error, not a stack overflow.
  EXPECT_FALSE(parse_pattern_or_literal(std::string(1'000'000, '('), false).has_value());
}

TEST(LexerRegexParse, InvalidUtf8InCodePointMode) {
  base::Result<Expr> e = parse_pattern_or_literal("a\xc3", true);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), base::ErrorKind::kGrammarParse);
  // Byte mode reads bytes and needs no decoding.
  EXPECT_EQ(parse_pattern_or_literal("a\xc3", false)->debug_string(),
            seq({lit1('a'), lit({0xC3})}));
}

// ---- Brute-force matching ------------------------------------------------------

// Positions where a match of `e` starting at `i` can end (bit j = end j).
std::vector<bool> ends(const Expr& e, std::string_view s, size_t i) {
  std::vector<bool> out(s.size() + 1, false);
  switch (e.kind()) {
    case ExprKind::kU8Seq: {
      const auto& b = e.as<Expr::U8Seq>()->bytes;
      if (s.substr(i).starts_with(std::string_view(reinterpret_cast<const char*>(b.data()),
                                                   b.size()))) {
        out[i + b.size()] = true;
      }
      break;
    }
    case ExprKind::kU8Class:
      if (i < s.size() && e.as<Expr::U8Class>()->set.contains(static_cast<uint8_t>(s[i]))) {
        out[i + 1] = true;
      }
      break;
    case ExprKind::kSeq: {
      out[i] = true;
      for (const Expr& item : e.as<Expr::Seq>()->items) {
        std::vector<bool> next(s.size() + 1, false);
        for (size_t p = 0; p <= s.size(); ++p) {
          if (!out[p]) continue;
          const auto r = ends(item, s, p);
          for (size_t q = 0; q <= s.size(); ++q) next[q] = next[q] || r[q];
        }
        out = std::move(next);
      }
      break;
    }
    case ExprKind::kChoice:
      for (const Expr& item : e.as<Expr::Choice>()->items) {
        const auto r = ends(item, s, i);
        for (size_t q = 0; q <= s.size(); ++q) out[q] = out[q] || r[q];
      }
      break;
    case ExprKind::kExclude: {
      const auto a = ends(*e.as<Expr::Exclude>()->expr, s, i);
      const auto b = ends(*e.as<Expr::Exclude>()->exclude, s, i);
      for (size_t q = 0; q <= s.size(); ++q) out[q] = a[q] && !b[q];
      break;
    }
    case ExprKind::kIntersect: {
      const auto a = ends(*e.as<Expr::Intersect>()->expr, s, i);
      const auto b = ends(*e.as<Expr::Intersect>()->intersect, s, i);
      for (size_t q = 0; q <= s.size(); ++q) out[q] = a[q] && b[q];
      break;
    }
    case ExprKind::kRepeat: {
      const auto* r = e.as<Expr::Repeat>();
      // Past min + len + 1 rounds no new end can appear.
      const uint64_t limit = r->max ? std::min<uint64_t>(*r->max, r->min + s.size() + 1)
                                    : r->min + s.size() + 1;
      std::vector<bool> cur(s.size() + 1, false);
      cur[i] = true;
      if (r->min == 0) out[i] = true;
      for (uint64_t k = 1; k <= limit; ++k) {
        std::vector<bool> next(s.size() + 1, false);
        for (size_t p = 0; p <= s.size(); ++p) {
          if (!cur[p]) continue;
          const auto x = ends(*r->expr, s, p);
          for (size_t q = 0; q <= s.size(); ++q) next[q] = next[q] || x[q];
        }
        cur = std::move(next);
        if (k >= r->min) {
          for (size_t q = 0; q <= s.size(); ++q) out[q] = out[q] || cur[q];
        }
      }
      break;
    }
    case ExprKind::kShared:
      return ends(*e.as<Expr::Shared>()->target, s, i);
    case ExprKind::kEpsilon:
      out[i] = true;
      break;
    case ExprKind::kDfa:
      ADD_FAILURE() << "the dialect never builds DFA nodes";
      break;
  }
  return out;
}

bool full_match(const Expr& e, std::string_view s) { return ends(e, s, 0)[s.size()]; }

std::string utf8_of(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

bool is_scalar(uint32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// Code points worth probing: encoding boundaries, the surrogate edges, and a
// sparse sweep of the whole space.
std::vector<uint32_t> probe_code_points() {
  std::vector<uint32_t> cps = {0, 0x41, 0x7F, 0x80, 0xE9, 0xFC, 0x7FF, 0x800, 0xFFF, 0x1000,
                               0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x3FFFF, 0x40000, 0xFFFFF,
                               0x100000, 0x10FFFF};
  for (uint32_t cp = 0; cp <= 0x10FFFF; cp += 97) cps.push_back(cp);
  return cps;
}

TEST(LexerRegexUtf8, AnyScalarMatchesExactlyWellFormedEncodings) {
  const Expr any = any_scalar_expr(U8Set::Half{1} << 'a');
  for (uint32_t cp : probe_code_points()) {
    if (!is_scalar(cp)) continue;
    SCOPED_TRACE(cp);
    EXPECT_EQ(full_match(any, utf8_of(cp)), cp != 'a');
  }
  // Every one- and two-byte string: only scalar encodings match.
  for (uint32_t a = 0; a < 256; ++a) {
    const std::string one(1, static_cast<char>(a));
    EXPECT_EQ(full_match(any, one), a < 0x80 && a != 'a') << a;
    for (uint32_t b = 0; b < 256; ++b) {
      const std::string two = one + static_cast<char>(b);
      const bool well_formed = a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF;
      ASSERT_EQ(full_match(any, two), well_formed) << a << " " << b;
    }
  }
  for (std::string bad : {"\xed\xa0\x80", "\xe0\x80\x80", "\xf0\x80\x80\x80", "\xf4\x90\x80\x80",
                          "\xc0\x80", "\xf5\x80\x80\x80"}) {
    EXPECT_FALSE(full_match(any, bad));
  }
}

TEST(LexerRegexUtf8, RangeExpressionsMatchTheirCodePoints) {
  const std::vector<std::pair<uint32_t, uint32_t>> ranges = {
      {0, 0x10FFFF}, {0x7F, 0x80}, {0x7FF, 0x800}, {0xD7FF, 0xE000}, {0xFFFF, 0x10000},
      {0x41, 0x41},  {0xE9, 0xFC}, {0x1234, 0x56789}, {0x10FFFF, 0x10FFFF}, {0x80, 0xD7FF}};
  for (auto [lo, hi] : ranges) {
    SCOPED_TRACE(std::to_string(lo) + ".." + std::to_string(hi));
    const Expr e = utf8_range_expr(lo, hi);
    std::vector<uint32_t> cps = probe_code_points();
    for (uint32_t d : {0u, 1u}) {
      cps.push_back(lo + d);
      cps.push_back(hi + d);
      if (lo > 0) cps.push_back(lo - d);
      cps.push_back(hi - d);
    }
    for (uint32_t cp : cps) {
      if (!is_scalar(cp)) continue;
      ASSERT_EQ(full_match(e, utf8_of(cp)), lo <= cp && cp <= hi) << cp;
    }
    // Encoded surrogates never match.
    EXPECT_FALSE(full_match(e, "\xed\xa0\x80"));
  }
}

// ---- Differential check against RE2 ---------------------------------------------

// All strings over `alphabet` (each item one unit) of length <= max_len.
std::vector<std::string> all_strings(const std::vector<std::string>& alphabet, size_t max_len) {
  std::vector<std::string> out = {""};
  std::vector<std::string> layer = {""};
  for (size_t len = 1; len <= max_len; ++len) {
    std::vector<std::string> next;
    for (const std::string& s : layer) {
      for (const std::string& a : alphabet) next.push_back(s + a);
    }
    out.insert(out.end(), next.begin(), next.end());
    layer = std::move(next);
  }
  return out;
}

// Each pattern with its RE2 spelling when that differs (RE2 writes scalar
// escapes as \x{...}).
struct SharedPattern {
  /*implicit*/ SharedPattern(const char* same) : ours(same) {}
  SharedPattern(const char* ours_spelling, const char* re2_spelling)
      : ours(ours_spelling), re2(re2_spelling) {}

  std::string ours;
  std::string re2;  // empty: as ours
};

void check_against_re2(const std::vector<SharedPattern>& patterns, bool utf8,
                       const std::vector<std::string>& inputs) {
  RE2::Options options;
  options.set_encoding(utf8 ? RE2::Options::EncodingUTF8 : RE2::Options::EncodingLatin1);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  for (const SharedPattern& shared : patterns) {
    const std::string& pattern = shared.ours;
    SCOPED_TRACE(pattern + (utf8 ? " (code points)" : " (bytes)"));
    ASSERT_EQ(parse_lexer_regex(pattern), std::nullopt);
    const base::Result<Expr> e = parse_pattern_or_literal(pattern, utf8);
    ASSERT_TRUE(e.has_value());
    const RE2 re(shared.re2.empty() ? pattern : shared.re2, options);
    ASSERT_TRUE(re.ok()) << re.error();
    for (const std::string& input : inputs) {
      ASSERT_EQ(full_match(*e, input), RE2::FullMatch(input, re)) << "input: " << input;
    }
  }
}

// Patterns whose meaning both dialects share (no \v in inputs: RE2's \s
// leaves it out; no lazy-versus-greedy difference shows in a full match).
const std::vector<SharedPattern> kSharedPatterns = {
    "a*b",      "(ab|c)+",   "[a-c]{1,2}", "\\d+",     "[^a]",    "a?b?c?",   "(a|)b",
    "\\w\\s?",  "[a\\-c]",   "a{2,3}",     "a{2,}",    "(?:ab)*", "[^\\d]b",  ".",
    "..?",      "\\D",       "[\\s\\d]+",  "(a|b)*c",  "\\x61",   "a|b|",     "[^ab]*",
    "\\S\\W",   "(?P<n>a)b*", "a+?b",       "[a]]|b",   "[b-c1]",  "a{0}b",    "(a{1,2}){2}",
};

TEST(LexerRegexRe2, ByteModeAgrees) {
  const std::vector<std::string> alphabet = {"a", "b", "c", "1", " ", "\n", "\xe9"};
  check_against_re2(kSharedPatterns, false, all_strings(alphabet, 4));
}

TEST(LexerRegexRe2, CodePointModeAgrees) {
  std::vector<SharedPattern> patterns = kSharedPatterns;
  for (SharedPattern p : std::vector<SharedPattern>{
           {"é+"}, {"[é-ü]"}, {"[^é]"}, {"[a-é]+"}, {"[^a]é"}, {"(.é)*"}, {"[\\w€]+"},
           {"\\u00e9|ü", "\\x{e9}|ü"}, {"\\U0001F600?a", "\\x{1F600}?a"},
           {"[\\u00e0-\\u00ff]+", "[\\x{e0}-\\x{ff}]+"}}) {
    patterns.push_back(p);
  }
  const std::vector<std::string> alphabet = {"a", "b", "1", " ", "é", "ü", "€", "\U0001F600"};
  check_against_re2(patterns, true, all_strings(alphabet, 3));
}

}  // namespace
}  // namespace quorvel::lexer
