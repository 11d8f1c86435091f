// Syntax-tree constructors and queries. The constructors simplify as they
// build (see regex_syntax.hpp), so that every producer of trees, the parser
// and the rewriting consumers alike, yields the same canonical shapes.
#include <algorithm>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/hex_digits.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::regex {

std::string_view look_kind_name(LookKind kind) {
  switch (kind) {
    case LookKind::kStart: return "Start";
    case LookKind::kEnd: return "End";
    case LookKind::kStartLF: return "StartLF";
    case LookKind::kEndLF: return "EndLF";
    case LookKind::kStartCRLF: return "StartCRLF";
    case LookKind::kEndCRLF: return "EndCRLF";
    case LookKind::kWordAscii: return "WordAscii";
    case LookKind::kWordAsciiNegate: return "WordAsciiNegate";
    case LookKind::kWordUnicode: return "WordUnicode";
    case LookKind::kWordUnicodeNegate: return "WordUnicodeNegate";
    case LookKind::kWordStartAscii: return "WordStartAscii";
    case LookKind::kWordEndAscii: return "WordEndAscii";
    case LookKind::kWordStartUnicode: return "WordStartUnicode";
    case LookKind::kWordEndUnicode: return "WordEndUnicode";
    case LookKind::kWordStartHalfAscii: return "WordStartHalfAscii";
    case LookKind::kWordEndHalfAscii: return "WordEndHalfAscii";
    case LookKind::kWordStartHalfUnicode: return "WordStartHalfUnicode";
    case LookKind::kWordEndHalfUnicode: return "WordEndHalfUnicode";
  }
  base::fatal("unknown look kind");
}

SyntaxTree SyntaxTree::empty() { return SyntaxTree{}; }

SyntaxTree SyntaxTree::literal_bytes(std::string bytes) {
  SyntaxTree t;
  if (bytes.empty()) return t;
  t.kind = SyntaxKind::kLiteral;
  t.literal = std::move(bytes);
  return t;
}

SyntaxTree SyntaxTree::char_class_node(CharClass cls) {
  if (cls.ranges.size() == 1 && cls.ranges[0].lo == cls.ranges[0].hi) {
    std::string bytes;
    if (cls.unicode) {
      append_utf8(bytes, cls.ranges[0].lo);
    } else {
      bytes.push_back(static_cast<char>(cls.ranges[0].lo));
    }
    return literal_bytes(std::move(bytes));
  }
  SyntaxTree t;
  t.kind = SyntaxKind::kClass;
  t.char_class = std::move(cls);
  return t;
}

SyntaxTree SyntaxTree::look_node(LookKind kind) {
  SyntaxTree t;
  t.kind = SyntaxKind::kLook;
  t.look = kind;
  return t;
}

SyntaxTree SyntaxTree::repetition(uint32_t min, std::optional<uint32_t> max, bool greedy,
                                  SyntaxTree child) {
  if (max && *max < min) base::fatal("repetition with max below min");
  auto child_max = child.max_length();
  if (child_max && *child_max == 0) {
    min = std::min(min, 1u);
    max = std::min(max.value_or(1), 1u);
  }
  if (min == 0 && max == 0u) return empty();
  if (min == 1 && max == 1u) return child;
  SyntaxTree t;
  t.kind = SyntaxKind::kRepetition;
  t.min = min;
  t.max = max;
  t.greedy = greedy;
  t.children.push_back(std::move(child));
  return t;
}

SyntaxTree SyntaxTree::capture(uint32_t index, std::optional<std::string> name,
                               SyntaxTree child) {
  SyntaxTree t;
  t.kind = SyntaxKind::kCapture;
  t.capture_index = index;
  t.capture_name = std::move(name);
  t.children.push_back(std::move(child));
  return t;
}

SyntaxTree SyntaxTree::concat(std::vector<SyntaxTree> children) {
  std::vector<SyntaxTree> out;
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) out.push_back(literal_bytes(std::move(pending)));
    pending.clear();
  };
  auto add = [&](SyntaxTree&& c) {
    if (c.kind == SyntaxKind::kEmpty) return;
    if (c.kind == SyntaxKind::kLiteral) {
      pending += c.literal;
      return;
    }
    flush();
    out.push_back(std::move(c));
  };
  for (SyntaxTree& c : children) {
    if (c.kind == SyntaxKind::kConcat) {
      for (SyntaxTree& g : c.children) add(std::move(g));
    } else {
      add(std::move(c));
    }
  }
  flush();
  if (out.empty()) return empty();
  if (out.size() == 1) return std::move(out[0]);
  SyntaxTree t;
  t.kind = SyntaxKind::kConcat;
  t.children = std::move(out);
  return t;
}

namespace {

// The class of a single-character literal or of a class node, in the kind
// asked for; none when the node is neither.
std::optional<CharClass> as_class(const SyntaxTree& t, bool unicode) {
  if (t.kind == SyntaxKind::kClass) {
    if (t.char_class.unicode != unicode) return std::nullopt;
    return t.char_class;
  }
  if (t.kind != SyntaxKind::kLiteral) return std::nullopt;
  if (unicode) {
    auto d = decode_utf8(t.literal, 0);
    if (!d || d->length != t.literal.size()) return std::nullopt;
    return make_class(true, {{d->scalar, d->scalar}});
  }
  if (t.literal.size() != 1) return std::nullopt;
  uint32_t b = static_cast<uint8_t>(t.literal[0]);
  return make_class(false, {{b, b}});
}

}  // namespace

SyntaxTree SyntaxTree::alternation(std::vector<SyntaxTree> children) {
  std::vector<SyntaxTree> flat;
  for (SyntaxTree& c : children) {
    if (c.kind == SyntaxKind::kAlternation) {
      for (SyntaxTree& g : c.children) flat.push_back(std::move(g));
    } else {
      flat.push_back(std::move(c));
    }
  }
  if (flat.empty()) return char_class_node(CharClass{});
  if (flat.size() == 1) return std::move(flat[0]);

  // Single characters and classes merge into one class.
  bool unicode = true;
  for (const SyntaxTree& c : flat) {
    if (c.kind == SyntaxKind::kClass && !c.char_class.unicode) unicode = false;
  }
  {
    CharClass merged;
    merged.unicode = unicode;
    bool all = true;
    for (const SyntaxTree& c : flat) {
      auto cls = as_class(c, unicode);
      if (!cls) {
        all = false;
        break;
      }
      merged = class_union(merged, *cls);
    }
    if (all) return char_class_node(std::move(merged));
  }

  // A prefix shared by every alternative moves in front.
  bool all_concat = std::all_of(flat.begin(), flat.end(), [](const SyntaxTree& c) {
    return c.kind == SyntaxKind::kConcat;
  });
  if (all_concat) {
    size_t common = flat[0].children.size();
    for (size_t i = 1; i < flat.size() && common > 0; ++i) {
      size_t k = 0;
      while (k < common && k < flat[i].children.size() &&
             flat[i].children[k] == flat[0].children[k]) {
        ++k;
      }
      common = k;
    }
    if (common > 0) {
      std::vector<SyntaxTree> prefix(std::make_move_iterator(flat[0].children.begin()),
                                     std::make_move_iterator(flat[0].children.begin() +
                                                             static_cast<ptrdiff_t>(common)));
      std::vector<SyntaxTree> rests;
      rests.reserve(flat.size());
      for (SyntaxTree& c : flat) {
        std::vector<SyntaxTree> rest(
            std::make_move_iterator(c.children.begin() + static_cast<ptrdiff_t>(common)),
            std::make_move_iterator(c.children.end()));
        rests.push_back(concat(std::move(rest)));
      }
      prefix.push_back(alternation(std::move(rests)));
      return concat(std::move(prefix));
    }
  }

  SyntaxTree t;
  t.kind = SyntaxKind::kAlternation;
  t.children = std::move(flat);
  return t;
}

std::optional<uint64_t> SyntaxTree::max_length() const {
  constexpr uint64_t kCap = uint64_t{1} << 62;
  auto sat_add = [&](uint64_t a, uint64_t b) { return std::min(kCap, a + b); };
  switch (kind) {
    case SyntaxKind::kEmpty:
    case SyntaxKind::kLook:
      return 0;
    case SyntaxKind::kLiteral:
      return literal.size();
    case SyntaxKind::kClass: {
      if (char_class.ranges.empty()) return 0;
      if (!char_class.unicode) return 1;
      uint32_t top = char_class.ranges.back().hi;
      return top < 0x80 ? 1 : top < 0x800 ? 2 : top < 0x10000 ? 3 : 4;
    }
    case SyntaxKind::kRepetition: {
      auto c = children[0].max_length();
      if (c && *c == 0) return 0;
      if (!c || !max) return std::nullopt;
      if (*max != 0 && *c > kCap / *max) return kCap;
      return *c * *max;
    }
    case SyntaxKind::kCapture:
      return children[0].max_length();
    case SyntaxKind::kConcat: {
      uint64_t total = 0;
      for (const SyntaxTree& c : children) {
        auto m = c.max_length();
        if (!m) return std::nullopt;
        total = sat_add(total, *m);
      }
      return total;
    }
    case SyntaxKind::kAlternation: {
      uint64_t best = 0;
      for (const SyntaxTree& c : children) {
        auto m = c.max_length();
        if (!m) return std::nullopt;
        best = std::max(best, *m);
      }
      return best;
    }
  }
  base::fatal("unknown syntax kind");
}

bool SyntaxTree::can_be_empty() const {
  switch (kind) {
    case SyntaxKind::kEmpty:
    case SyntaxKind::kLook:
      return true;
    case SyntaxKind::kLiteral:
    case SyntaxKind::kClass:
      return false;
    case SyntaxKind::kRepetition:
      return min == 0 || children[0].can_be_empty();
    case SyntaxKind::kCapture:
      return children[0].can_be_empty();
    case SyntaxKind::kConcat:
      return std::all_of(children.begin(), children.end(),
                         [](const SyntaxTree& c) { return c.can_be_empty(); });
    case SyntaxKind::kAlternation:
      return std::any_of(children.begin(), children.end(),
                         [](const SyntaxTree& c) { return c.can_be_empty(); });
  }
  base::fatal("unknown syntax kind");
}

namespace {

void append_member(std::string& out, uint32_t v) {
  if (v > 0x20 && v < 0x7F && v != ',' && v != '-' && v != ']' && v != '\\') {
    out.push_back(static_cast<char>(v));
  } else {
    out += "\\x{";
    base::append_hex(out, v, base::HexCase::kUpper);
    out += "}";
  }
}

void dump(const SyntaxTree& t, std::string& out) {
  switch (t.kind) {
    case SyntaxKind::kEmpty:
      out += "empty";
      return;
    case SyntaxKind::kLiteral:
      out += "lit(";
      for (unsigned char c : t.literal) append_member(out, c);
      out += ")";
      return;
    case SyntaxKind::kClass:
      out += t.char_class.unicode ? "cls[" : "bytes[";
      for (const ClassRange& r : t.char_class.ranges) {
        append_member(out, r.lo);
        if (r.hi != r.lo) {
          out += "-";
          append_member(out, r.hi);
        }
      }
      out += "]";
      return;
    case SyntaxKind::kLook:
      out += "look(";
      out += look_kind_name(t.look);
      out += ")";
      return;
    case SyntaxKind::kRepetition:
      out += "rep{" + std::to_string(t.min) + "," + (t.max ? std::to_string(*t.max) : "") + "}";
      if (!t.greedy) out += "?";
      out += "(";
      dump(t.children[0], out);
      out += ")";
      return;
    case SyntaxKind::kCapture:
      out += "cap" + std::to_string(t.capture_index);
      if (t.capture_name) out += "<" + *t.capture_name + ">";
      out += "(";
      dump(t.children[0], out);
      out += ")";
      return;
    case SyntaxKind::kConcat:
    case SyntaxKind::kAlternation:
      out += t.kind == SyntaxKind::kConcat ? "cat(" : "alt(";
      for (size_t i = 0; i < t.children.size(); ++i) {
        if (i) out += ", ";
        dump(t.children[i], out);
      }
      out += ")";
      return;
  }
}

}  // namespace

std::string debug_string(const SyntaxTree& tree) {
  std::string out;
  dump(tree, out);
  return out;
}

}  // namespace quorvel::regex
