// The pattern parser: recursive descent over the pattern's characters.
//
// Grammar, informally:
//   alternation := concat ('|' concat)*
//   concat      := (atom repetition*)*        -- also inline flag groups (?i)
//   atom        := literal | escape | '.' | '^' | '$' | class | group
//   class       := '[' '^'? item+ (setop item+)* ']'   (setop: && -- ~~)
// Flags are parser state: a bare (?flags) changes them until the end of the
// enclosing group, (?flags:...) only inside. Each group, bracket class and
// repetition adds one nesting level; going past the limit is an error, which
// also bounds the recursion of this parser and of every walk over the tree.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/hex_digits.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::regex {
namespace {

// Recursion stays within the stack even when a caller asks for a huge limit.
constexpr uint32_t kHardNestLimit = 1000;

struct Flags {
  bool i = false;
  bool m = false;
  bool s = false;
  bool x = false;
  bool U = false;
  bool u = true;
  bool R = false;
};

// A parsed atom with its nesting height (levels it occupies).
struct Piece {
  SyntaxTree tree;
  uint32_t height = 0;
};

// An item inside a bracket class: a single character (may be a range end)
// or a set.
struct ClassItem {
  bool is_char = false;
  uint32_t ch = 0;
  CharClass set;
};

bool is_hex(char c) { return base::hex_digit_value(static_cast<unsigned char>(c)) >= 0; }

// REQUIRES: is_hex(c).
uint32_t hex_value(char c) {
  return static_cast<uint32_t>(base::hex_digit_value(static_cast<unsigned char>(c)));
}

bool is_meta_escapable(uint32_t c) {
  // Any ASCII punctuation or symbol may be escaped to stand for itself.
  return c < 0x80 && c > 0x20 && c != 0x7F && !(c >= '0' && c <= '9') &&
         !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '<' && c != '>';
}

class Parser {
 public:
  Parser(std::string_view pattern, const ParserOptions& options)
      : p_(pattern), opts_(options) {
    flags_.i = options.case_insensitive;
    flags_.m = options.multi_line;
    flags_.s = options.dot_matches_new_line;
    flags_.x = options.ignore_whitespace;
    flags_.U = options.swap_greed;
    flags_.u = options.unicode;
    flags_.R = options.crlf;
    limit_ = std::min(options.nest_limit, kHardNestLimit);
  }

  base::Result<SyntaxTree> run() {
    for (size_t i = 0; i < p_.size();) {
      auto d = decode_utf8(p_, i);
      if (!d) return base::GrammarParseError("regex parse error: pattern is not valid UTF-8");
      i += d->length;
    }
    Piece top = QUORVEL_TRY(parse_alternation());
    if (pos_ < p_.size()) return error("unopened group");
    return std::move(top.tree);
  }

 private:
  std::unexpected<base::CoreError> error(std::string_view what) const {
    return error_at(pos_, what);
  }
  std::unexpected<base::CoreError> error_at(size_t at, std::string_view what) const {
    return base::GrammarParseError("regex parse error at offset " + std::to_string(at) + ": " +
                                   std::string(what));
  }

  bool at_end() const { return pos_ >= p_.size(); }
  char peek_byte() const { return p_[pos_]; }
  bool looking_at(std::string_view s) const { return p_.substr(pos_).starts_with(s); }

  uint32_t next_char() {
    auto d = decode_utf8(p_, pos_);  // valid: checked in run()
    pos_ += d->length;
    return d->scalar;
  }

  base::Result<void> check_level(uint32_t level) const {
    if (level > limit_) {
      return error("exceeds the nesting limit of " + std::to_string(limit_));
    }
    return {};
  }

  void skip_whitespace() {
    if (!flags_.x) return;
    while (!at_end()) {
      char c = peek_byte();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && peek_byte() != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // --- structure -----------------------------------------------------------

  base::Result<Piece> parse_alternation() {
    std::vector<SyntaxTree> branches;
    uint32_t height = 0;
    Piece first = QUORVEL_TRY(parse_concat());
    height = first.height;
    branches.push_back(std::move(first.tree));
    while (!at_end() && peek_byte() == '|') {
      ++pos_;
      Piece next = QUORVEL_TRY(parse_concat());
      height = std::max(height, next.height);
      branches.push_back(std::move(next.tree));
    }
    if (branches.size() == 1) return Piece{std::move(branches[0]), height};
    return Piece{SyntaxTree::alternation(std::move(branches)), height};
  }

  base::Result<Piece> parse_concat() {
    std::vector<SyntaxTree> items;
    uint32_t height = 0;
    for (;;) {
      skip_whitespace();
      if (at_end()) break;
      char c = peek_byte();
      if (c == '|' || c == ')') break;
      if (c == '*' || c == '+' || c == '?') return error("repetition operator missing expression");
      if (c == '{' && counted_repetition_ahead()) {
        return error("repetition operator missing expression");
      }
      if (looking_at("(?") && flag_group_ahead()) {
        QUORVEL_TRY_VOID(parse_bare_flags());
        continue;
      }
      Piece atom = QUORVEL_TRY(parse_atom());
      QUORVEL_TRY_VOID(parse_repetitions(atom));
      height = std::max(height, atom.height);
      items.push_back(std::move(atom.tree));
    }
    return Piece{SyntaxTree::concat(std::move(items)), height};
  }

  // Whether `{` at pos_ starts a well-formed counted repetition.
  bool counted_repetition_ahead() const {
    size_t i = pos_ + 1;
    auto digits = [&]() {
      size_t start = i;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') ++i;
      return i > start;
    };
    auto spaces = [&]() {
      while (flags_.x && i < p_.size() && p_[i] == ' ') ++i;
    };
    spaces();
    if (!digits()) return false;
    spaces();
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      spaces();
      digits();
      spaces();
    }
    return i < p_.size() && p_[i] == '}';
  }

  // Whether "(?" at pos_ is a bare flag group "(?flags)".
  bool flag_group_ahead() const {
    size_t i = pos_ + 2;
    while (i < p_.size() && std::string_view("imsxUuR-").find(p_[i]) != std::string_view::npos) ++i;
    return i > pos_ + 2 && i < p_.size() && p_[i] == ')';
  }

  // Reads flag letters up to ':' or ')' into `flags`.
  base::Result<void> parse_flag_letters(Flags& flags) {
    bool negate = false;
    bool any = false;
    bool dangling = false;
    std::set<char> seen;
    while (!at_end() && peek_byte() != ':' && peek_byte() != ')') {
      char c = peek_byte();
      if (c == '-') {
        if (negate) return error("repeated negation in flags");
        negate = true;
        dangling = true;
        ++pos_;
        continue;
      }
      bool* target = nullptr;
      switch (c) {
        case 'i': target = &flags.i; break;
        case 'm': target = &flags.m; break;
        case 's': target = &flags.s; break;
        case 'x': target = &flags.x; break;
        case 'U': target = &flags.U; break;
        case 'u': target = &flags.u; break;
        case 'R': target = &flags.R; break;
        default: return error("unrecognized flag");
      }
      if (!seen.insert(c).second) return error("duplicate flag");
      *target = !negate;
      any = true;
      dangling = false;
      ++pos_;
    }
    if (at_end()) return error("unclosed group");
    if (dangling) return error("flag negation without a flag");
    if (!any && peek_byte() == ')') return error("empty flag group");
    return {};
  }

  base::Result<void> parse_bare_flags() {
    pos_ += 2;
    Flags f = flags_;
    QUORVEL_TRY_VOID(parse_flag_letters(f));
    ++pos_;  // ')'
    flags_ = f;
    return {};
  }

  base::Result<void> parse_repetitions(Piece& atom) {
    for (;;) {
      skip_whitespace();
      if (at_end()) return {};
      char c = peek_byte();
      uint32_t min = 0;
      std::optional<uint32_t> max;
      size_t start = pos_;
      if (c == '*') {
        ++pos_;
      } else if (c == '+') {
        min = 1;
        ++pos_;
      } else if (c == '?') {
        max = 1;
        ++pos_;
      } else if (c == '{' && counted_repetition_ahead()) {
        QUORVEL_TRY_VOID(parse_counts(min, max));
        if (max && *max < min) return error_at(start, "invalid repetition range: min above max");
      } else {
        return {};
      }
      bool greedy = true;
      if (!at_end() && peek_byte() == '?') {
        greedy = false;
        ++pos_;
      }
      if (flags_.U) greedy = !greedy;
      atom.height += 1;
      QUORVEL_TRY_VOID(check_level(depth_ + atom.height));
      atom.tree = SyntaxTree::repetition(min, max, greedy, std::move(atom.tree));
    }
  }

  base::Result<void> parse_counts(uint32_t& min, std::optional<uint32_t>& max) {
    ++pos_;  // '{'
    auto number = [&]() -> base::Result<uint32_t> {
      while (flags_.x && !at_end() && peek_byte() == ' ') ++pos_;
      uint64_t v = 0;
      size_t start = pos_;
      while (!at_end() && peek_byte() >= '0' && peek_byte() <= '9') {
        v = v * 10 + static_cast<uint64_t>(peek_byte() - '0');
        if (v > 0xFFFFFFFFull) return error_at(start, "repetition count too large");
        ++pos_;
      }
      while (flags_.x && !at_end() && peek_byte() == ' ') ++pos_;
      return static_cast<uint32_t>(v);
    };
    min = QUORVEL_TRY(number());
    if (peek_byte() == ',') {
      ++pos_;
      while (flags_.x && !at_end() && peek_byte() == ' ') ++pos_;
      if (peek_byte() == '}') {
        max.reset();
      } else {
        max = QUORVEL_TRY(number());
      }
    } else {
      max = min;
    }
    ++pos_;  // '}'
    return {};
  }

  base::Result<Piece> parse_atom() {
    size_t start = pos_;
    char c = peek_byte();
    switch (c) {
      case '(':
        return parse_group();
      case '[': {
        Piece piece;
        ++depth_;
        QUORVEL_TRY_VOID(check_level(depth_));
        uint32_t height = 1;
        auto cls = QUORVEL_TRY(parse_class(height));
        --depth_;
        piece.height = height;
        piece.tree = QUORVEL_TRY(class_node(std::move(cls), start));
        return piece;
      }
      case '.':
        ++pos_;
        return Piece{QUORVEL_TRY(dot_node(start)), 0};
      case '^':
        ++pos_;
        return Piece{SyntaxTree::look_node(flags_.m ? (flags_.R ? LookKind::kStartCRLF
                                                                : LookKind::kStartLF)
                                                    : LookKind::kStart),
                     0};
      case '$':
        ++pos_;
        return Piece{SyntaxTree::look_node(flags_.m ? (flags_.R ? LookKind::kEndCRLF
                                                                : LookKind::kEndLF)
                                                    : LookKind::kEnd),
                     0};
      case '\\':
        return parse_escape_atom();
      default: {
        uint32_t ch = next_char();
        return Piece{literal_node(ch), 0};
      }
    }
  }

  base::Result<Piece> parse_group() {
    size_t start = pos_;
    ++pos_;  // '('
    std::optional<std::string> name;
    bool capturing = true;
    Flags saved = flags_;
    Flags inner = flags_;
    if (looking_at("?")) {
      ++pos_;
      if (looking_at("=") || looking_at("!") || looking_at("<=") || looking_at("<!")) {
        return error_at(start, "look-around, including look-ahead and look-behind, is not supported");
      }
      if (looking_at("P<") || looking_at("<")) {
        pos_ += looking_at("P<") ? 2 : 1;
        name = QUORVEL_TRY(parse_capture_name());
      } else if (looking_at("P=") || looking_at("P>")) {
        return error_at(start, "backreferences are not supported");
      } else {
        capturing = false;
        QUORVEL_TRY_VOID(parse_flag_letters(inner));
        if (peek_byte() != ':') return error("unclosed group");
        ++pos_;
      }
    }
    uint32_t index = 0;
    if (capturing) {
      if (capture_count_ == 0xFFFFFFFFu) return error("too many capture groups");
      index = ++capture_count_;
    }
    ++depth_;
    QUORVEL_TRY_VOID(check_level(depth_));
    flags_ = inner;
    Piece body = QUORVEL_TRY(parse_alternation());
    flags_ = saved;
    --depth_;
    if (at_end() || peek_byte() != ')') return error_at(start, "unclosed group");
    ++pos_;
    body.height += 1;
    if (capturing) body.tree = SyntaxTree::capture(index, std::move(name), std::move(body.tree));
    return body;
  }

  base::Result<std::string> parse_capture_name() {
    size_t start = pos_;
    std::string name;
    while (!at_end() && peek_byte() != '>') {
      char c = peek_byte();
      bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (!name.empty() && ((c >= '0' && c <= '9') || c == '.' || c == '[' || c == ']'));
      if (!ok) return error("invalid capture group name");
      name.push_back(c);
      ++pos_;
    }
    if (at_end()) return error_at(start, "unclosed capture group name");
    if (name.empty()) return error_at(start, "empty capture group name");
    ++pos_;  // '>'
    if (!names_.insert(name).second) return error_at(start, "duplicate capture group name");
    return name;
  }

  // --- literals, dot, escapes ---------------------------------------------

  SyntaxTree literal_node(uint32_t ch) {
    if (flags_.i && (flags_.u || ch < 0x80)) {
      CharClass cls = make_class(flags_.u, {{ch, ch}});
      return SyntaxTree::char_class_node(class_case_fold(cls));
    }
    std::string bytes;
    append_utf8(bytes, ch);
    return SyntaxTree::literal_bytes(std::move(bytes));
  }

  base::Result<SyntaxTree> dot_node(size_t at) {
    std::vector<ClassRange> ranges;
    uint32_t top = flags_.u ? 0x10FFFF : 0xFF;
    if (flags_.s) {
      ranges.push_back({0, top});
    } else if (flags_.R) {
      ranges = {{0, 0x09}, {0x0B, 0x0C}, {0x0E, top}};
    } else {
      ranges = {{0, 0x09}, {0x0B, top}};
    }
    return class_node(make_class(flags_.u, std::move(ranges)), at);
  }

  // Applies the UTF-8 check to a finished class.
  base::Result<SyntaxTree> class_node(CharClass cls, size_t at) {
    if (!cls.unicode && opts_.utf8 && !cls.ranges.empty() && cls.ranges.back().hi >= 0x80) {
      return error_at(at, "pattern can match invalid UTF-8");
    }
    return SyntaxTree::char_class_node(std::move(cls));
  }

  base::Result<Piece> parse_escape_atom() {
    size_t start = pos_;
    ++pos_;  // '\\'
    if (at_end()) return error_at(start, "incomplete escape sequence");
    char c = peek_byte();
    auto look = [&](LookKind k) -> base::Result<Piece> {
      ++pos_;
      return Piece{SyntaxTree::look_node(k), 0};
    };
    switch (c) {
      case 'A': return look(LookKind::kStart);
      case 'z': return look(LookKind::kEnd);
      case 'B': return look(flags_.u ? LookKind::kWordUnicodeNegate : LookKind::kWordAsciiNegate);
      case '<': return look(flags_.u ? LookKind::kWordStartUnicode : LookKind::kWordStartAscii);
      case '>': return look(flags_.u ? LookKind::kWordEndUnicode : LookKind::kWordEndAscii);
      case 'b': {
        ++pos_;
        if (looking_at("{")) {
          static const std::pair<std::string_view, std::pair<LookKind, LookKind>> kForms[] = {
              {"{start}", {LookKind::kWordStartUnicode, LookKind::kWordStartAscii}},
              {"{end}", {LookKind::kWordEndUnicode, LookKind::kWordEndAscii}},
              {"{start-half}", {LookKind::kWordStartHalfUnicode, LookKind::kWordStartHalfAscii}},
              {"{end-half}", {LookKind::kWordEndHalfUnicode, LookKind::kWordEndHalfAscii}},
          };
          for (const auto& [text, kinds] : kForms) {
            if (looking_at(text)) {
              pos_ += text.size();
              return Piece{SyntaxTree::look_node(flags_.u ? kinds.first : kinds.second), 0};
            }
          }
          if (!counted_repetition_ahead()) return error_at(start, "unrecognized word boundary");
        }
        return Piece{SyntaxTree::look_node(flags_.u ? LookKind::kWordUnicode : LookKind::kWordAscii),
                     0};
      }
      default:
        break;
    }
    pos_ = start;
    ClassItem item = QUORVEL_TRY(parse_escape_item(/*in_class=*/false));
    if (item.is_char) return Piece{QUORVEL_TRY(escaped_char_node(item.ch, start)), 0};
    CharClass cls = std::move(item.set);
    if (flags_.i) cls = class_case_fold(cls);
    return Piece{QUORVEL_TRY(class_node(std::move(cls), start)), 0};
  }

  // A character from an escape outside a class. With Unicode off a \xHH
  // escape is the byte HH.
  base::Result<SyntaxTree> escaped_char_node(uint32_t ch, size_t at) {
    if (!flags_.u && last_escape_was_byte_) {
      if (ch >= 0x80) {
        if (opts_.utf8) return error_at(at, "pattern can match invalid UTF-8");
        return SyntaxTree::literal_bytes(std::string(1, static_cast<char>(ch)));
      }
    }
    return literal_node(ch);
  }

  // Parses an escape at pos_ (a backslash) that denotes a character or a
  // set: \n \t ..., \xHH, \x{..}, \uHHHH, \U........, \d \w \s \D \W \S,
  // \p.. \P.., escaped punctuation.
  base::Result<ClassItem> parse_escape_item(bool in_class) {
    size_t start = pos_;
    ++pos_;
    if (at_end()) return error_at(start, "incomplete escape sequence");
    last_escape_was_byte_ = false;
    uint32_t c = next_char();
    auto ch = [](uint32_t v) {
      ClassItem it;
      it.is_char = true;
      it.ch = v;
      return it;
    };
    auto set = [](CharClass s) {
      ClassItem it;
      it.set = std::move(s);
      return it;
    };
    switch (c) {
      case 'n': return ch('\n');
      case 't': return ch('\t');
      case 'r': return ch('\r');
      case 'f': return ch('\f');
      case 'v': return ch('\v');
      case 'a': return ch('\a');
      case 'e': return ch(0x1B);
      case 'd': return set(perl_digit());
      case 'D': return set(class_complement(perl_digit()));
      case 's': return set(perl_space());
      case 'S': return set(class_complement(perl_space()));
      case 'w': return set(perl_word());
      case 'W': return set(class_complement(perl_word()));
      case 'p':
      case 'P': {
        if (!flags_.u) return error_at(start, "Unicode property classes need Unicode mode");
        std::string name;
        if (!at_end() && peek_byte() == '{') {
          size_t close = p_.find('}', pos_);
          if (close == std::string_view::npos) return error_at(start, "unclosed Unicode class");
          name = std::string(p_.substr(pos_ + 1, close - pos_ - 1));
          pos_ = close + 1;
        } else {
          if (at_end()) return error_at(start, "incomplete Unicode class");
          uint32_t letter = next_char();
          if (letter >= 0x80) return error_at(start, "invalid Unicode property name");
          name = std::string(1, static_cast<char>(letter));
        }
        bool negate = c == 'P';
        if (!name.empty() && name[0] == '^') {
          negate = !negate;
          name.erase(0, 1);
        }
        auto cls = unicode_property_class(name);
        if (!cls) return error_at(start, "Unicode property not found: " + name);
        return set(negate ? class_complement(*cls) : std::move(*cls));
      }
      case 'x': {
        uint32_t v = QUORVEL_TRY(parse_hex_escape(start));
        return ch(v);
      }
      case 'u':
      case 'U': {
        uint32_t v = QUORVEL_TRY(parse_unicode_escape(start, c == 'U' ? 8 : 4));
        return ch(v);
      }
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (c <= '7' && opts_.octal) {
          uint32_t v = c - '0';
          int n = 1;
          while (n < 3 && !at_end() && peek_byte() >= '0' && peek_byte() <= '7') {
            v = v * 8 + static_cast<uint32_t>(peek_byte() - '0');
            ++pos_;
            ++n;
          }
          return ch(v);
        }
        return error_at(start, "backreferences are not supported");
      case 'k':
        return error_at(start, "backreferences are not supported");
      case 'b':
        if (in_class) return ch('\b');
        break;
      default:
        break;
    }
    if (c == '-' && in_class) return ch(c);
    if (is_meta_escapable(c) || c == ' ') return ch(c);
    return error_at(start, "unrecognized escape sequence");
  }

  base::Result<uint32_t> parse_hex_escape(size_t start) {
    if (!at_end() && peek_byte() == '{') {
      size_t close = p_.find('}', pos_);
      if (close == std::string_view::npos) return error_at(start, "unclosed hexadecimal escape");
      std::string_view digits = p_.substr(pos_ + 1, close - pos_ - 1);
      if (digits.empty() || digits.size() > 8) return error_at(start, "invalid hexadecimal escape");
      uint32_t v = 0;
      for (char d : digits) {
        if (!is_hex(d)) return error_at(start, "invalid hexadecimal digit");
        v = v * 16 + hex_value(d);
      }
      pos_ = close + 1;
      if (flags_.u) {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
          return error_at(start, "escape is not a Unicode scalar value");
        }
      } else if (v > 0xFF) {
        return error_at(start, "escape above \\xFF needs Unicode mode");
      }
      last_escape_was_byte_ = !flags_.u;
      return v;
    }
    if (pos_ + 2 > p_.size() || !is_hex(p_[pos_]) || !is_hex(p_[pos_ + 1])) {
      return error_at(start, "invalid hexadecimal escape");
    }
    uint32_t v = hex_value(p_[pos_]) * 16 + hex_value(p_[pos_ + 1]);
    pos_ += 2;
    last_escape_was_byte_ = !flags_.u;
    return v;
  }

  base::Result<uint32_t> parse_unicode_escape(size_t start, size_t width) {
    if (!flags_.u) return error_at(start, "Unicode escapes need Unicode mode");
    auto read_fixed = [&](size_t n) -> std::optional<uint32_t> {
      if (pos_ + n > p_.size()) return std::nullopt;
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        if (!is_hex(p_[pos_ + k])) return std::nullopt;
        v = v * 16 + hex_value(p_[pos_ + k]);
      }
      pos_ += n;
      return v;
    };
    uint32_t v = 0;
    if (!at_end() && peek_byte() == '{') {
      size_t close = p_.find('}', pos_);
      if (close == std::string_view::npos) return error_at(start, "unclosed Unicode escape");
      std::string_view digits = p_.substr(pos_ + 1, close - pos_ - 1);
      if (digits.empty() || digits.size() > 8) return error_at(start, "invalid Unicode escape");
      for (char d : digits) {
        if (!is_hex(d)) return error_at(start, "invalid hexadecimal digit");
        v = v * 16 + hex_value(d);
      }
      pos_ = close + 1;
    } else {
      auto r = read_fixed(width);
      if (!r) return error_at(start, "invalid Unicode escape");
      v = *r;
      // A high surrogate followed by an escaped low surrogate is one scalar.
      if (width == 4 && v >= 0xD800 && v <= 0xDBFF && looking_at("\\u")) {
        size_t save = pos_;
        pos_ += 2;
        auto low = read_fixed(4);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          return 0x10000 + ((v - 0xD800) << 10) + (*low - 0xDC00);
        }
        pos_ = save;
      }
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
      return error_at(start, "escape is not a Unicode scalar value");
    }
    return v;
  }

  CharClass perl_digit() const {
    return flags_.u ? unicode_perl_digit() : make_class(false, {{'0', '9'}});
  }
  CharClass perl_space() const {
    return flags_.u ? unicode_perl_space()
                    : make_class(false, {{'\t', '\r'}, {' ', ' '}});
  }
  CharClass perl_word() const {
    return flags_.u ? unicode_perl_word()
                    : make_class(false, {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
  }

  // --- bracket classes ------------------------------------------------------

  // At '['; returns the class (case folding applied, negation applied).
  base::Result<CharClass> parse_class(uint32_t& height) {
    size_t start = pos_;
    ++pos_;  // '['
    bool negate = false;
    if (!at_end() && peek_byte() == '^') {
      negate = true;
      ++pos_;
    }
    CharClass acc = QUORVEL_TRY(parse_class_union(height, /*first=*/true, start));
    for (;;) {
      if (at_end()) return error_at(start, "unclosed character class");
      if (peek_byte() == ']') {
        ++pos_;
        break;
      }
      enum { kAnd, kMinus, kSym } op;
      if (looking_at("&&")) {
        op = kAnd;
      } else if (looking_at("--")) {
        op = kMinus;
      } else if (looking_at("~~")) {
        op = kSym;
      } else {
        return error("unexpected character in class");
      }
      pos_ += 2;
      CharClass rhs = QUORVEL_TRY(parse_class_union(height, /*first=*/false, start));
      switch (op) {
        case kAnd: acc = class_intersection(acc, rhs); break;
        case kMinus: acc = class_difference(acc, rhs); break;
        case kSym:
          acc = class_union(class_difference(acc, rhs), class_difference(rhs, acc));
          break;
      }
    }
    if (flags_.i) acc = class_case_fold(acc);
    if (negate) acc = class_complement(acc);
    return acc;
  }

  bool at_set_operator() const {
    return looking_at("&&") || looking_at("--") || looking_at("~~");
  }

  // Items up to ']' or a set operator.
  base::Result<CharClass> parse_class_union(uint32_t& height, bool first, size_t class_start) {
    std::vector<ClassRange> ranges;
    CharClass acc;
    acc.unicode = flags_.u;
    bool leading = first;
    for (;;) {
      skip_class_whitespace();
      if (at_end()) return error_at(class_start, "unclosed character class");
      char c = peek_byte();
      if (c == ']' && !leading) break;
      if (!leading && at_set_operator()) break;
      leading = false;
      ClassItem lo = QUORVEL_TRY(parse_class_item(height));
      if (!lo.is_char) {
        acc = class_union(acc, lo.set);
        continue;
      }
      // A range?
      skip_class_whitespace();
      if (!at_end() && peek_byte() == '-' && !looking_at("--") && pos_ + 1 < p_.size() &&
          p_[pos_ + 1] != ']') {
        size_t dash = pos_;
        ++pos_;
        skip_class_whitespace();
        ClassItem hi = QUORVEL_TRY(parse_class_item(height));
        if (!hi.is_char) return error_at(dash, "invalid range boundary in character class");
        if (hi.ch < lo.ch) return error_at(dash, "invalid character class range");
        QUORVEL_TRY_VOID(add_class_range(ranges, lo.ch, hi.ch, dash));
        continue;
      }
      QUORVEL_TRY_VOID(add_class_range(ranges, lo.ch, lo.ch, pos_));
    }
    return class_union(acc, make_class(flags_.u, std::move(ranges)));
  }

  void skip_class_whitespace() {
    if (!flags_.x) return;
    while (!at_end() && (peek_byte() == ' ' || peek_byte() == '\t' || peek_byte() == '\n' ||
                         peek_byte() == '\r')) {
      ++pos_;
    }
  }

  base::Result<void> add_class_range(std::vector<ClassRange>& ranges, uint32_t lo, uint32_t hi,
                                     size_t at) {
    if (!flags_.u && hi > 0xFF) return error_at(at, "non-ASCII character in a byte class");
    if (!flags_.u && hi >= 0x80 && !last_item_was_byte_) {
      return error_at(at, "non-ASCII character in a byte class");
    }
    ranges.push_back({lo, hi});
    return {};
  }

  // One item: a character, an escape, a POSIX class or a nested class.
  base::Result<ClassItem> parse_class_item(uint32_t& height) {
    last_item_was_byte_ = false;
    if (looking_at("[:")) {
      size_t close = p_.find(":]", pos_ + 2);
      if (close != std::string_view::npos) {
        std::string_view name = p_.substr(pos_ + 2, close - pos_ - 2);
        auto cls = posix_class(name);
        if (cls) {
          pos_ = close + 2;
          ClassItem it;
          it.set = std::move(*cls);
          return it;
        }
      }
    }
    if (peek_byte() == '[') {
      ++depth_;
      QUORVEL_TRY_VOID(check_level(depth_));
      uint32_t inner = 1;
      ClassItem it;
      it.set = QUORVEL_TRY(parse_class(inner));
      --depth_;
      height = std::max(height, inner + 1);
      return it;
    }
    if (peek_byte() == '\\') {
      ClassItem it = QUORVEL_TRY(parse_escape_item(/*in_class=*/true));
      last_item_was_byte_ = last_escape_was_byte_;
      if (!it.is_char && it.set.unicode != flags_.u) {
        return error("mixed Unicode and byte classes");
      }
      return it;
    }
    ClassItem it;
    it.is_char = true;
    it.ch = next_char();
    return it;
  }

  std::optional<CharClass> posix_class(std::string_view name) const {
    bool negate = false;
    if (!name.empty() && name[0] == '^') {
      negate = true;
      name.remove_prefix(1);
    }
    std::vector<ClassRange> r;
    if (name == "alnum") r = {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};
    else if (name == "alpha") r = {{'A', 'Z'}, {'a', 'z'}};
    else if (name == "ascii") r = {{0, 0x7F}};
    else if (name == "blank") r = {{'\t', '\t'}, {' ', ' '}};
    else if (name == "cntrl") r = {{0, 0x1F}, {0x7F, 0x7F}};
    else if (name == "digit") r = {{'0', '9'}};
    else if (name == "graph") r = {{'!', '~'}};
    else if (name == "lower") r = {{'a', 'z'}};
    else if (name == "print") r = {{' ', '~'}};
    else if (name == "punct") r = {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}};
    else if (name == "space") r = {{'\t', '\r'}, {' ', ' '}};
    else if (name == "upper") r = {{'A', 'Z'}};
    else if (name == "word") r = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
    else if (name == "xdigit") r = {{'0', '9'}, {'A', 'F'}, {'a', 'f'}};
    else return std::nullopt;
    CharClass cls = make_class(flags_.u, std::move(r));
    return negate ? class_complement(cls) : cls;
  }

  std::string_view p_;
  ParserOptions opts_;
  Flags flags_;
  uint32_t limit_ = 250;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
  uint32_t capture_count_ = 0;
  std::set<std::string> names_;
  bool last_escape_was_byte_ = false;
  bool last_item_was_byte_ = false;
};

}  // namespace

base::Result<SyntaxTree> parse_regex(std::string_view pattern, const ParserOptions& options) {
  Parser parser(pattern, options);
  return parser.run();
}

}  // namespace quorvel::regex
