// Pattern translation (see the header). The printer walks the tree once;
// every construct prints as a self-delimiting unit (a character's sub-regex,
// a bracket class or a group), so concatenation needs no extra parentheses.
// Tree depth is bounded by the parser's nesting limit.
#include "quorvel/json_schema/pattern_translation.hpp"

#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/json_schema/class_translation.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/quoted_text.hpp"

namespace quorvel::json_schema {
namespace {

using regex::LookKind;
using regex::SyntaxKind;
using regex::SyntaxTree;

bool is_start_look(const SyntaxTree& t, bool absolute) {
  if (t.kind != SyntaxKind::kLook) return false;
  if (absolute) return t.look == LookKind::kStart;
  return t.look == LookKind::kStart || t.look == LookKind::kStartLF ||
         t.look == LookKind::kStartCRLF;
}

bool is_end_look(const SyntaxTree& t, bool absolute) {
  if (t.kind != SyntaxKind::kLook) return false;
  if (absolute) return t.look == LookKind::kEnd;
  return t.look == LookKind::kEnd || t.look == LookKind::kEndLF || t.look == LookKind::kEndCRLF;
}

std::optional<SyntaxTree> strip_start(SyntaxTree tree, bool absolute) {
  tree = peel_captures(std::move(tree));
  if (is_start_look(tree, absolute)) return SyntaxTree::empty();
  if (tree.kind == SyntaxKind::kConcat && is_start_look(tree.children.front(), absolute)) {
    std::vector<SyntaxTree> rest(std::make_move_iterator(tree.children.begin() + 1),
                                 std::make_move_iterator(tree.children.end()));
    return SyntaxTree::concat(std::move(rest));
  }
  return std::nullopt;
}

std::optional<SyntaxTree> strip_end(SyntaxTree tree, bool absolute) {
  tree = peel_captures(std::move(tree));
  if (is_end_look(tree, absolute)) return SyntaxTree::empty();
  if (tree.kind == SyntaxKind::kConcat && is_end_look(tree.children.back(), absolute)) {
    tree.children.pop_back();
    return SyntaxTree::concat(std::move(tree.children));
  }
  return std::nullopt;
}

StrippedPattern strip_anchors(SyntaxTree tree, bool absolute) {
  StrippedPattern out;
  tree = peel_captures(std::move(tree));
  if (auto s = strip_start(tree, absolute)) {
    tree = std::move(*s);
    out.anchored_start = true;
  }
  if (auto e = strip_end(tree, absolute)) {
    tree = std::move(*e);
    out.anchored_end = true;
  }
  tree = peel_captures(std::move(tree));
  if (tree.kind == SyntaxKind::kAlternation) {
    std::vector<SyntaxTree> children = std::move(tree.children);
    auto all = [&](auto&& test) {
      for (const SyntaxTree& c : children) {
        if (!test(c).has_value()) return false;
      }
      return true;
    };
    if (!out.anchored_start && all([&](const SyntaxTree& c) { return strip_start(c, absolute); })) {
      for (SyntaxTree& c : children) {
        auto s = strip_start(std::move(c), absolute);
        if (!s) {
          base::fatal(absolute ? "checked common absolute start anchor"
                               : "checked common start anchor");
        }
        c = std::move(*s);
      }
      out.anchored_start = true;
    }
    if (!out.anchored_end && all([&](const SyntaxTree& c) { return strip_end(c, absolute); })) {
      for (SyntaxTree& c : children) {
        auto e = strip_end(std::move(c), absolute);
        if (!e) {
          base::fatal(absolute ? "checked common absolute end anchor" : "checked common end anchor");
        }
        c = std::move(*e);
      }
      out.anchored_end = true;
    }
    tree = SyntaxTree::alternation(std::move(children));
  }
  out.tree = std::move(tree);
  return out;
}

// The message of a literal that is not UTF-8 at `i`.
std::string utf8_error_text(std::string_view bytes, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  uint8_t lead = b(i);
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  size_t good = 1;
  if (need != 0) {
    while (good < need && i + good < bytes.size()) {
      uint8_t c = b(i + good);
      bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good < need && i + good == bytes.size()) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
  }
  return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
         std::to_string(i);
}

base::Result<void> print(const SyntaxTree& t, PatternTarget target, bool compat,
                         std::string& out) {
  switch (t.kind) {
    case SyntaxKind::kEmpty:
      return {};
    case SyntaxKind::kLook:
      if (is_start_look(t, false) || is_end_look(t, false)) return {};
      return base::GrammarParseError("unsupported zero-width assertion in string pattern: " +
                                     std::string(regex::look_kind_name(t.look)));
    case SyntaxKind::kLiteral:
      for (size_t i = 0; i < t.literal.size();) {
        auto d = regex::decode_utf8(t.literal, i);
        if (!d) {
          return base::GrammarParseError("string pattern literal is not valid UTF-8 after parsing: " +
                                         utf8_error_text(t.literal, i));
        }
        out += pattern_char_regex(d->scalar, compat);
        i += d->length;
      }
      return {};
    case SyntaxKind::kClass:
      out += class_to_byte_regex(t.char_class, target,
                                 !compat || target == PatternTarget::kEmptyKey, compat);
      return {};
    case SyntaxKind::kRepetition: {
      out += "(?:";
      QUORVEL_TRY_VOID(print(t.children[0], target, compat, out));
      out += ")";
      if (t.min == 0 && !t.max) {
        out += "*";
      } else if (t.min == 0 && t.max == 1u) {
        out += "?";
      } else if (t.min == 1 && !t.max) {
        out += "+";
      } else if (!t.max) {
        out += "{" + std::to_string(t.min) + ",}";
      } else if (*t.max == t.min) {
        out += "{" + std::to_string(t.min) + "}";
      } else {
        out += "{" + std::to_string(t.min) + "," + std::to_string(*t.max) + "}";
      }
      return {};
    }
    case SyntaxKind::kCapture:
      return print(t.children[0], target, compat, out);
    case SyntaxKind::kConcat:
      for (const SyntaxTree& c : t.children) QUORVEL_TRY_VOID(print(c, target, compat, out));
      return {};
    case SyntaxKind::kAlternation:
      out += "(?:";
      for (size_t i = 0; i < t.children.size(); ++i) {
        if (i) out += "|";
        QUORVEL_TRY_VOID(print(t.children[i], target, compat, out));
      }
      out += ")";
      return {};
  }
  base::fatal("unknown syntax kind");
}

base::Result<SyntaxTree> parse_for_translation(std::string_view pattern, std::string& rewritten) {
  rewritten = rewrite_pattern_shorthands(pattern);
  auto tree = parse_pattern_tree(rewritten);
  if (!tree) {
    return base::GrammarParseError("invalid string pattern " + quote_escaped(rewritten) + ": " +
                                   tree.error().message());
  }
  return std::move(*tree);
}

// Step shared by the body and key regexes: the body text and, for a
// top-level alternation, whether every child was anchored at each side.
struct Body {
  std::string text;
  bool all_start = false;
  bool all_end = false;
};

base::Result<Body> body_regex(SyntaxTree tree, PatternTarget target) {
  tree = peel_captures(std::move(tree));
  Body body;
  if (tree.kind == SyntaxKind::kAlternation) {
    std::vector<PatternAlternative> alts;
    for (SyntaxTree& c : tree.children) {
      alts.push_back(QUORVEL_TRY(translate_pattern_alternative(std::move(c), target)));
    }
    bool same = true;
    body.all_start = body.all_end = true;
    for (const PatternAlternative& a : alts) {
      same = same && a.anchored_start == alts[0].anchored_start &&
             a.anchored_end == alts[0].anchored_end;
      body.all_start = body.all_start && a.anchored_start;
      body.all_end = body.all_end && a.anchored_end;
    }
    std::string joined = "(?:";
    for (size_t i = 0; i < alts.size(); ++i) {
      if (i) joined += "|";
      joined += same ? alts[i].text
                     : wrap_unanchored_pattern(alts[i].text, alts[i].anchored_start,
                                               alts[i].anchored_end, target);
    }
    joined += ")";
    body.text = same ? wrap_unanchored_pattern(joined, alts[0].anchored_start,
                                               alts[0].anchored_end, target)
                     : joined;
    return body;
  }
  PatternAlternative one = QUORVEL_TRY(translate_pattern_alternative(std::move(tree), target));
  body.all_start = one.anchored_start;
  body.all_end = one.anchored_end;
  body.text = wrap_unanchored_pattern(one.text, one.anchored_start, one.anchored_end, target);
  return body;
}

}  // namespace

std::string rewrite_pattern_shorthands(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) {
        out.push_back(c);
        break;
      }
      char n = pattern[i + 1];
      if (n == 'd') {
        out += in_class ? "0-9" : "[0-9]";
      } else if (n == 'w') {
        out += in_class ? "A-Za-z0-9_" : "[A-Za-z0-9_]";
      } else {
        out.push_back(c);
        out.push_back(n);
      }
      ++i;
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

base::Result<SyntaxTree> parse_pattern_tree(std::string_view rewritten) {
  return regex::parse_regex(rewritten, regex::ParserOptions{});
}

SyntaxTree peel_captures(SyntaxTree tree) {
  while (tree.kind == SyntaxKind::kCapture) {
    SyntaxTree child = std::move(tree.children[0]);
    tree = std::move(child);
  }
  return tree;
}

std::optional<SyntaxTree> strip_start_anchor(SyntaxTree tree) {
  return strip_start(std::move(tree), false);
}
std::optional<SyntaxTree> strip_end_anchor(SyntaxTree tree) {
  return strip_end(std::move(tree), false);
}
std::optional<SyntaxTree> strip_absolute_start_anchor(SyntaxTree tree) {
  return strip_start(std::move(tree), true);
}
std::optional<SyntaxTree> strip_absolute_end_anchor(SyntaxTree tree) {
  return strip_end(std::move(tree), true);
}
StrippedPattern strip_pattern_anchors(SyntaxTree tree) { return strip_anchors(std::move(tree), false); }
StrippedPattern strip_absolute_pattern_anchors(SyntaxTree tree) {
  return strip_anchors(std::move(tree), true);
}

std::string pattern_char_regex(char32_t c, bool compat) {
  std::string base = json_escaped_char_regex(c, compat);
  if (compat) return base;
  if (c > 0xFFFF || c < 0x20 || c == U'"' || c == U'\\' || c == 0x7F) return base;
  std::string esc = "\\\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    esc += hex_digit_regex((static_cast<uint32_t>(c) >> shift) & 0xF);
  }
  return "(?:" + base + "|" + esc + ")";
}

base::Result<std::string> pattern_tree_to_regex(const SyntaxTree& tree, PatternTarget target) {
  std::string out;
  QUORVEL_TRY_VOID(print(tree, target, json_schema_compat_flag(), out));
  return out;
}

base::Result<PatternAlternative> translate_pattern_alternative(SyntaxTree tree,
                                                               PatternTarget target) {
  StrippedPattern s = strip_pattern_anchors(std::move(tree));
  PatternAlternative alt;
  alt.text = QUORVEL_TRY(pattern_tree_to_regex(s.tree, target));
  alt.anchored_start = s.anchored_start;
  alt.anchored_end = s.anchored_end;
  return alt;
}

base::Result<std::vector<PatternAlternative>> translate_pattern_alternatives(
    SyntaxTree tree, PatternTarget target) {
  tree = peel_captures(std::move(tree));
  std::vector<PatternAlternative> out;
  if (tree.kind == SyntaxKind::kAlternation) {
    for (SyntaxTree& c : tree.children) {
      out.push_back(QUORVEL_TRY(translate_pattern_alternative(std::move(c), target)));
    }
    return out;
  }
  out.push_back(QUORVEL_TRY(translate_pattern_alternative(std::move(tree), target)));
  return out;
}

std::string wrap_unanchored_pattern(std::string_view text, bool anchored_start,
                                    bool anchored_end, PatternTarget target) {
  std::string_view f;
  if (!json_schema_compat_flag()) {
    f = kJsonStringCharRegex;
  } else if (target == PatternTarget::kEmptyKey) {
    f = kJsonStringCharPartialEscapeRegex;
  } else {
    f = kJsonStringCharCanonicalRegex;
  }
  std::string run = "(?:" + std::string(f) + ")*";
  std::string t(text);
  if (anchored_start && anchored_end) return t;
  if (anchored_start) return "(?:" + t + ")" + run;
  if (anchored_end) return run + "(?:" + t + ")";
  return run + "(?:" + t + ")" + run;
}

base::Result<std::string> string_pattern_body_regex(std::string_view pattern,
                                                    PatternTarget target) {
  std::string rewritten;
  SyntaxTree tree = QUORVEL_TRY(parse_for_translation(pattern, rewritten));
  Body body = QUORVEL_TRY(body_regex(std::move(tree), target));
  return std::move(body.text);
}

base::Result<KeyColonRegex> pattern_key_colon_regex(std::string_view pattern,
                                                    bool report_anchors) {
  std::string rewritten;
  SyntaxTree tree = QUORVEL_TRY(parse_for_translation(pattern, rewritten));
  KeyColonRegex out;
  out.target = rewritten.empty() ? PatternTarget::kEmptyKey : PatternTarget::kKey;
  Body body = QUORVEL_TRY(body_regex(std::move(tree), out.target));
  if (report_anchors) {
    out.anchored_start = body.all_start;
    out.anchored_end = body.all_end;
  }
  out.text = "\"" + body.text + "\": ";
  return out;
}

}  // namespace quorvel::json_schema
