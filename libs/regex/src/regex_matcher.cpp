// RegexMatcher: our syntax tree printed for RE2.
//
// Printing. Every node prints as a unit that can be concatenated or
// repeated: literals as \x{..} escapes, classes as bracket lists of \x{..}
// ranges, alternations inside (?:), repeated children inside (?:). Captures
// print as plain groups (RE2 runs with never_capture).
//
// RE2 refuses a repetition count above 1000 and nested counted repetitions
// whose counts multiply past 1000. Such repetitions are written out
// instead: x{n,m} becomes n copies of x followed by m-n copies of (?:x)?,
// which matches the same strings. The printed text is capped so that a
// pattern like (?:a{1000}){1000}{1000} is refused as too large before any
// text of that size is built.
#include "quorvel/regex/regex_matcher.hpp"

#include <algorithm>
#include <string>

#include <re2/re2.h>

#include "quorvel/base/hex_digits.hpp"
#include "tree_matcher_internal.hpp"

namespace quorvel::regex {

struct RegexMatcher::Impl {
  std::string pattern;                  // RE2 text; empty when not used
  std::unique_ptr<re2::RE2> re;         // null when the tree matcher serves all texts
  SyntaxTree tree;                      // for the exact matcher
  bool tree_for_non_ascii = false;      // Unicode word boundaries: exact on non-ASCII text
  bool tree_always = false;             // CRLF anchors or half/start/end word boundaries
};

namespace {

constexpr uint32_t kRe2MaxRepeat = 1000;

struct PrintState {
  std::string out;
  uint64_t cap = 0;
  bool overflow = false;
};

// Appends `v` as the escape \x{HEX}.
void append_hex(std::string& out, uint32_t v) {
  out += "\\x{";
  base::append_hex(out, v, base::HexCase::kUpper);
  out += "}";
}

// Which back end a tree needs.
void scan_looks(const SyntaxTree& t, bool& unicode_word, bool& other) {
  if (t.kind == SyntaxKind::kLook) {
    switch (t.look) {
      case LookKind::kStart:
      case LookKind::kEnd:
      case LookKind::kStartLF:
      case LookKind::kEndLF:
      case LookKind::kWordAscii:
      case LookKind::kWordAsciiNegate:
        return;
      case LookKind::kWordUnicode:
      case LookKind::kWordUnicodeNegate:
        unicode_word = true;
        return;
      default:
        other = true;
        return;
    }
  }
  for (const SyntaxTree& c : t.children) scan_looks(c, unicode_word, other);
}

void print(const SyntaxTree& t, uint64_t product, PrintState& st);

void print_group(const SyntaxTree& t, uint64_t product, PrintState& st) {
  st.out += "(?:";
  print(t, product, st);
  st.out += ")";
}

void print(const SyntaxTree& t, uint64_t product, PrintState& st) {
  if (st.overflow) return;
  if (st.out.size() > st.cap) {
    st.overflow = true;
    return;
  }
  switch (t.kind) {
    case SyntaxKind::kEmpty:
      st.out += "(?:)";
      return;
    case SyntaxKind::kLiteral:
      for (size_t i = 0; i < t.literal.size();) {
        auto d = decode_utf8(t.literal, i);
        uint32_t v = d ? d->scalar : static_cast<unsigned char>(t.literal[i]);
        append_hex(st.out, v);
        i += d ? d->length : 1;
      }
      return;
    case SyntaxKind::kClass:
      if (t.char_class.ranges.empty()) {
        st.out += "[^\\x{0}-\\x{10FFFF}]";
        return;
      }
      st.out += "[";
      for (const ClassRange& r : t.char_class.ranges) {
        append_hex(st.out, r.lo);
        if (r.hi != r.lo) {
          st.out += "-";
          append_hex(st.out, r.hi);
        }
      }
      st.out += "]";
      return;
    case SyntaxKind::kLook:
      switch (t.look) {
        case LookKind::kStart: st.out += "\\A"; return;
        case LookKind::kEnd: st.out += "\\z"; return;
        case LookKind::kStartLF: st.out += "(?m:^)"; return;
        case LookKind::kEndLF: st.out += "(?m:$)"; return;
        case LookKind::kWordAscii:
        case LookKind::kWordUnicode: st.out += "\\b"; return;
        case LookKind::kWordAsciiNegate:
        case LookKind::kWordUnicodeNegate: st.out += "\\B"; return;
        default:
          // Served by the tree matcher; never printed.
          st.out += "(?:)";
          return;
      }
    case SyntaxKind::kCapture:
      print_group(t.children[0], product, st);
      return;
    case SyntaxKind::kConcat:
      for (const SyntaxTree& c : t.children) print(c, product, st);
      return;
    case SyntaxKind::kAlternation:
      st.out += "(?:";
      for (size_t i = 0; i < t.children.size(); ++i) {
        if (i) st.out += "|";
        print(t.children[i], product, st);
      }
      st.out += ")";
      return;
    case SyntaxKind::kRepetition: {
      const SyntaxTree& child = t.children[0];
      uint64_t factor = std::max<uint64_t>(t.min, t.max.value_or(t.min));
      bool counted = factor <= 1 || (factor <= kRe2MaxRepeat && product * factor <= kRe2MaxRepeat);
      if (counted) {
        print_group(child, product * std::max<uint64_t>(factor, 1), st);
        if (t.min == 0 && !t.max) {
          st.out += "*";
        } else if (t.min == 1 && !t.max) {
          st.out += "+";
        } else if (t.min == 0 && t.max == 1u) {
          st.out += "?";
        } else if (!t.max) {
          st.out += "{" + std::to_string(t.min) + ",}";
        } else if (*t.max == t.min) {
          st.out += "{" + std::to_string(t.min) + "}";
        } else {
          st.out += "{" + std::to_string(t.min) + "," + std::to_string(*t.max) + "}";
        }
        return;
      }
      // Written out: min copies, then the optional or unbounded tail.
      PrintState unit;
      unit.cap = st.cap;
      print_group(child, product, unit);
      if (unit.overflow) {
        st.overflow = true;
        return;
      }
      uint64_t copies = t.min + (t.max ? uint64_t{*t.max} - t.min : 1);
      if (copies > 0 && (unit.out.size() + 1) > (st.cap - std::min<uint64_t>(st.cap, st.out.size())) / copies) {
        st.overflow = true;
        return;
      }
      for (uint32_t k = 0; k < t.min; ++k) st.out += unit.out;
      if (!t.max) {
        st.out += unit.out + "*";
      } else {
        for (uint64_t k = t.min; k < *t.max; ++k) st.out += unit.out + "?";
      }
      return;
    }
  }
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string size_message(uint64_t limit) {
  return std::string(kSizeLimitMessage) + " of " + std::to_string(limit) + " bytes.";
}

}  // namespace

base::Result<RegexMatcher> RegexMatcher::compile(std::string_view pattern,
                                                 const MatcherLimits& limits) {
  ParserOptions options;
  options.nest_limit = limits.nest_limit;
  SyntaxTree tree = QUORVEL_TRY(parse_regex(pattern, options));
  return from_tree(tree, limits);
}

base::Result<RegexMatcher> RegexMatcher::from_tree(const SyntaxTree& tree,
                                                   const MatcherLimits& limits) {
  auto impl = std::make_shared<Impl>();
  bool unicode_word = false;
  bool other = false;
  scan_looks(tree, unicode_word, other);
  impl->tree_for_non_ascii = unicode_word;
  impl->tree_always = other;
  if (unicode_word || other) impl->tree = tree;

  PrintState st;
  // Every printed byte costs at least one program instruction (16 bytes),
  // so a text beyond this cap cannot fit the budget.
  st.cap = std::max<uint64_t>(limits.size_limit / 4, 1024);
  print(tree, 1, st);
  if (st.overflow) return base::CompilationError(size_message(limits.size_limit));
  impl->pattern = std::move(st.out);

  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingUTF8);
  o.set_never_capture(true);
  o.set_log_errors(false);
  o.set_case_sensitive(true);
  // RE2 gives two thirds of max_mem to the program and the rest to its
  // lazy DFAs; this split lands the program budget on size_limit.
  o.set_max_mem(static_cast<int64_t>(limits.size_limit / 2 * 3));
  impl->re = std::make_unique<re2::RE2>(impl->pattern, o);
  if (!impl->re->ok()) {
    if (impl->re->error_code() == re2::RE2::ErrorPatternTooLarge) {
      return base::CompilationError(size_message(limits.size_limit));
    }
    return base::CompilationError("regex engine rejected the pattern: " + impl->re->error());
  }
  return RegexMatcher(std::move(impl));
}

bool RegexMatcher::is_match(std::string_view text) const {
  if (impl_->tree_always || (impl_->tree_for_non_ascii && !is_ascii(text))) {
    return internal::tree_search(impl_->tree, text);
  }
  return re2::RE2::PartialMatch(text, *impl_->re);
}

const std::string& RegexMatcher::engine_pattern() const { return impl_->pattern; }

}  // namespace quorvel::regex
