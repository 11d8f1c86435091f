// Pattern translation: a JSON Schema `pattern` (a regular expression over
// the characters of a string) turned into a byte regex over the string's
// JSON-encoded body, in the lexer's pattern dialect (lexer_regex.hpp).
//
// The pattern text is rewritten (rewrite_pattern_shorthands), parsed with the
// regex parser's default settings (Unicode, UTF-8 mode, nesting limit 250)
// and printed node by node, each literal character and each class replaced
// by a sub-regex of all its accepted encodings (class_translation.hpp).
// Patterns are unanchored searches: leading and trailing anchors are removed
// and remembered, and the unanchored sides are padded with runs of any
// string character. Word boundaries and other look-arounds are refused.
//
//   auto body = string_pattern_body_regex("^[a-z]+$", PatternTarget::kValue);
//   // "\"" + *body + "\"" is the terminal of a string matching the pattern.
//
// Every operation is a pure function of its arguments and of the calling
// thread's compatibility switch (json_schema_compat_flag); trees passed by
// value are consumed. Failures are GrammarParse errors with the texts below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

// One translated alternative: the byte regex without the surrounding runs,
// and whether an anchor was removed at each side.
struct PatternAlternative {
  std::string text;
  bool anchored_start = false;
  bool anchored_end = false;
  friend bool operator==(const PatternAlternative&, const PatternAlternative&) = default;
};

// A property-key regex: quote, body, quote, colon, one space.
struct KeyColonRegex {
  std::string text;
  bool anchored_start = false;
  bool anchored_end = false;
  PatternTarget target = PatternTarget::kKey;
  friend bool operator==(const KeyColonRegex&, const KeyColonRegex&) = default;
};

// A tree without its anchors.
struct StrippedPattern {
  regex::SyntaxTree tree;
  bool anchored_start = false;
  bool anchored_end = false;
};

// \d becomes "[0-9]" ("0-9" inside a bracket class) and \w "[A-Za-z0-9_]"
// ("A-Za-z0-9_" inside), keeping JSON Schema's ASCII meaning; every other
// escape is copied. An unescaped "[" enters a class, "]" leaves it (no
// nesting is tracked).
std::string rewrite_pattern_shorthands(std::string_view pattern);

// The rewritten pattern parsed with the default parser settings; the error
// is the parser's.
[[nodiscard]] base::Result<regex::SyntaxTree> parse_pattern_tree(std::string_view rewritten);

// While the tree is a capture, its child.
regex::SyntaxTree peel_captures(regex::SyntaxTree tree);
// A leading Start/StartLF/StartCRLF look removed (the tree itself, or the
// first child of a concatenation, after peeling captures); none otherwise.
std::optional<regex::SyntaxTree> strip_start_anchor(regex::SyntaxTree tree);
// The mirror image with End/EndLF/EndCRLF and the last child.
std::optional<regex::SyntaxTree> strip_end_anchor(regex::SyntaxTree tree);
// As above, accepting only Start (respectively End).
std::optional<regex::SyntaxTree> strip_absolute_start_anchor(regex::SyntaxTree tree);
std::optional<regex::SyntaxTree> strip_absolute_end_anchor(regex::SyntaxTree tree);
// Removes the anchors at both ends, also when every alternative of a
// top-level alternation carries the same anchor.
StrippedPattern strip_pattern_anchors(regex::SyntaxTree tree);
StrippedPattern strip_absolute_pattern_anchors(regex::SyntaxTree tree);

// The sub-regex of one literal character: json_escaped_char_regex, and with
// compat off also the \uXXXX escape (hex letters in either case) for
// characters up to U+FFFF other than controls, the quote, the backslash and
// U+007F.
std::string pattern_char_regex(char32_t c, bool compat);

// Prints a tree. Errors: "unsupported zero-width assertion in string
// pattern: <kind>" for a non-anchor look; "string pattern literal is not
// valid UTF-8 after parsing: ..." for a literal that is not UTF-8.
[[nodiscard]] base::Result<std::string> pattern_tree_to_regex(const regex::SyntaxTree& tree,
                                                              PatternTarget target);

// strip_pattern_anchors, then pattern_tree_to_regex.
[[nodiscard]] base::Result<PatternAlternative> translate_pattern_alternative(
    regex::SyntaxTree tree, PatternTarget target);
// One alternative per child of a top-level alternation (after peeling
// captures), else one.
[[nodiscard]] base::Result<std::vector<PatternAlternative>> translate_pattern_alternatives(
    regex::SyntaxTree tree, PatternTarget target);

// Pads the unanchored sides with runs of any string character.
std::string wrap_unanchored_pattern(std::string_view text, bool anchored_start,
                                    bool anchored_end, PatternTarget target);

// The regex of a whole string body matching the pattern. Error for a pattern
// that does not parse: "invalid string pattern " + the rewritten pattern
// quoted (quote_escaped) + ": " + the parser's message; and the printing
// errors above.
[[nodiscard]] base::Result<std::string> string_pattern_body_regex(std::string_view pattern,
                                                                  PatternTarget target);

// The key regex of a patternProperties pattern: target Key, or EmptyKey for
// the empty pattern. With `report_anchors`, the flags say whether every
// alternative was anchored at each side; without, both are false.
[[nodiscard]] base::Result<KeyColonRegex> pattern_key_colon_regex(std::string_view pattern,
                                                                  bool report_anchors);

}  // namespace quorvel::json_schema
