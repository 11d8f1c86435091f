// Character-class translation (see the header). The pieces are built once
// per class in one pass over its ranges; ASCII work is bounded by 128 values
// and the special and probe lists are fixed.
#include "quorvel/json_schema/class_translation.hpp"

#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/hex_digits.hpp"
#include "quorvel/json_schema/lower_options.hpp"

namespace quorvel::json_schema {
namespace {

const char* const kLetterClasses[6] = {"[Aa]", "[Bb]", "[Cc]", "[Dd]", "[Ee]", "[Ff]"};

std::string join_group(const std::vector<std::string>& parts) {
  if (parts.size() == 1) return parts[0];
  std::string out = "(?:";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "|";
    out += parts[i];
  }
  out += ")";
  return out;
}

bool is_numeric_category(uint32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool digit_like(uint32_t c) {
  if (c >= '0' && c <= '9') return true;
  return c >= 0xB2 && is_numeric_category(c);
}

void append_hex2(std::string& out, uint32_t b) {
  out += "\\x";
  base::append_hex_byte(out, static_cast<uint8_t>(b));
}

}  // namespace

bool class_has_all_probes(const regex::CharClass& cls) {
  if (!cls.unicode) return false;
  for (char32_t p : kClassProbeCodePoints) {
    if (!cls.contains(p)) return false;
  }
  return true;
}

bool is_decimal_digit_class(const regex::CharClass& cls) {
  if (!cls.unicode || cls.ranges.size() < 10) return false;
  if (cls.ranges[0].lo != 0x30 || cls.ranges[0].hi != 0x39) return false;
  for (const regex::ClassRange& r : cls.ranges) {
    // Runs of adjacent digit sets merge (U+1D7CE..U+1D7FF holds five), so a
    // range spans a whole number of ten-digit sets.
    if ((r.hi - r.lo + 1) % 10 != 0) return false;
    if (!digit_like(r.lo) || !digit_like(r.hi)) return false;
  }
  return true;
}

bool is_dot_class(const regex::CharClass& cls) {
  return cls.unicode && cls.ranges.size() == 2 && cls.ranges[0].lo == 0 &&
         cls.ranges[0].hi == 0x09 && cls.ranges[1].lo == 0x0B && cls.ranges[1].hi == 0x10FFFF;
}

std::string hex_digit_regex(uint32_t v) {
  if (v > 15) base::fatal("internal error: entered unreachable code: hex digit out of range");
  if (v < 10) return std::string(1, static_cast<char>('0' + v));
  return kLetterClasses[v - 10];
}

std::string hex_nibble_regex(uint32_t v) {
  if (v > 15) {
    base::fatal("internal error: entered unreachable code: hex nibble out of range: " +
                std::to_string(v));
  }
  return hex_digit_regex(v);
}

std::string hex_nibble_range_items(uint32_t a, uint32_t b) {
  if (a > b || b > 15) {
    base::fatal("internal error: entered unreachable code: hex nibble range out of range: " +
                std::to_string(a) + "..=" + std::to_string(b));
  }
  auto digit = [](uint32_t v) { return std::string(1, static_cast<char>('0' + v)); };
  auto upper = [](uint32_t v) { return std::string(1, static_cast<char>('A' + v - 10)); };
  auto lower = [](uint32_t v) { return std::string(1, static_cast<char>('a' + v - 10)); };
  auto digits = [&](uint32_t x, uint32_t y) { return x == y ? digit(x) : digit(x) + "-" + digit(y); };
  auto letters = [&](uint32_t x, uint32_t y) {
    if (x == y) return upper(x) + lower(x);
    return upper(x) + "-" + upper(y) + lower(x) + "-" + lower(y);
  };
  if (b < 10) return digits(a, b);
  if (a >= 10) return letters(a, b);
  return digits(a, 9) + letters(10, b);
}

std::string hex_nibble_set_class(uint16_t set) {
  if (set == 0) base::fatal("hex_nibble_set_class of an empty set");
  if ((set & (set - 1)) == 0) {
    uint32_t v = 0;
    while (!((set >> v) & 1)) ++v;
    return hex_nibble_regex(v);
  }
  std::string items;
  for (uint32_t v = 0; v < 16;) {
    if (!((set >> v) & 1)) {
      ++v;
      continue;
    }
    uint32_t end = v;
    while (end + 1 < 16 && ((set >> (end + 1)) & 1)) ++end;
    items += hex_nibble_range_items(v, end);
    v = end + 1;
  }
  return "[" + items + "]";
}

std::string ascii_escape_set_regex(const std::bitset<128>& set) {
  std::vector<std::string> groups;
  for (uint32_t high = 0; high < 8; ++high) {
    uint16_t lows = 0;
    for (uint32_t low = 0; low < 16; ++low) {
      if (set.test(high * 16 + low)) lows = static_cast<uint16_t>(lows | (1u << low));
    }
    if (lows != 0) groups.push_back(hex_nibble_regex(high) + hex_nibble_set_class(lows));
  }
  if (groups.empty()) return {};
  return "\\\\u00" + join_group(groups);
}

std::vector<std::string> hex4_range_alternatives(uint32_t lo, uint32_t hi, uint32_t depth) {
  if (lo > hi) return {};
  if (depth >= 4) return {std::string()};
  uint32_t shift = 4 * (3 - depth);
  uint32_t l = (lo >> shift) & 0xF;
  uint32_t h = (hi >> shift) & 0xF;
  uint32_t mask = (1u << shift) - 1;
  std::vector<std::string> out;
  auto prefixed = [&](const std::string& prefix, std::vector<std::string> alts) {
    for (std::string& a : alts) out.push_back(prefix + a);
  };
  if (l == h) {
    prefixed(hex_digit_regex(l), hex4_range_alternatives(lo, hi, depth + 1));
    return out;
  }
  prefixed(hex_digit_regex(l), hex4_range_alternatives(lo, lo | mask, depth + 1));
  if (l + 1 < h) {
    std::vector<std::string> mids;
    for (uint32_t d = l + 1; d < h; ++d) mids.push_back(hex_digit_regex(d));
    static const char* kFree[4] = {"[0-9A-Fa-f]{3}", "[0-9A-Fa-f]{2}", "[0-9A-Fa-f]", ""};
    out.push_back(join_group(mids) + kFree[depth]);
  }
  prefixed(hex_digit_regex(h), hex4_range_alternatives(hi & ~mask, hi, depth + 1));
  return out;
}

std::string unicode_escape_range_regex(uint32_t lo, uint32_t hi) {
  std::vector<std::string> alts = hex4_range_alternatives(lo, hi, 0);
  if (alts.empty()) return "[^\\s\\S]";
  for (std::string& a : alts) a = "\\\\u" + a;
  return join_group(alts);
}

std::string class_char_escape(char32_t c) {
  std::string out;
  std::string raw;
  regex::append_utf8(raw, static_cast<uint32_t>(c));
  append_regex_escaped(out, raw);
  return out;
}

std::string class_range_item(char32_t a, char32_t b) {
  std::string ea = class_char_escape(a);
  std::string eb = class_char_escape(b);
  if (ea == eb) return ea;
  return ea + "-" + eb;
}

std::string ascii_class_items(uint32_t lo, uint32_t hi) {
  auto allowed = [](uint32_t c) { return c >= 0x20 && c != 0x22 && c != 0x5C && c != 0x7F; };
  std::string items;
  for (uint32_t c = lo; c <= hi && c <= 0x7F;) {
    if (!allowed(c)) {
      ++c;
      continue;
    }
    uint32_t end = c;
    while (end + 1 <= hi && end + 1 <= 0x7F && allowed(end + 1)) ++end;
    items += class_range_item(c, end);
    c = end + 1;
  }
  return items;
}

std::string utf8_sequence_regex(const regex::Utf8Sequence& seq) {
  std::string out;
  for (uint32_t i = 0; i < seq.length; ++i) {
    const regex::ClassRange& r = seq.ranges[i];
    if (r.lo == r.hi) {
      append_hex2(out, r.lo);
    } else {
      out += "[";
      append_hex2(out, r.lo);
      out += "-";
      append_hex2(out, r.hi);
      out += "]";
    }
  }
  return out;
}

std::string class_to_byte_regex(const regex::CharClass& cls, PatternTarget target,
                                bool escape_branch) {
  return class_to_byte_regex(cls, target, escape_branch, json_schema_compat_flag());
}

std::string class_to_byte_regex(const regex::CharClass& cls, PatternTarget target,
                                bool escape_branch, bool compat) {
  if (is_decimal_digit_class(cls)) {
    if (compat) return "[0-9]";
    std::bitset<128> digits;
    for (uint32_t c = '0'; c <= '9'; ++c) digits.set(c);
    return "(?:[0-9]|" + ascii_escape_set_regex(digits) + ")";
  }
  if (is_dot_class(cls)) {
    return std::string(compat ? kPatternDotCanonicalRegex : kPatternDotRegex);
  }
  bool probes = class_has_all_probes(cls);
  bool collect_escapes = !compat ||
                         (target == PatternTarget::kKey && probes) ||
                         (target == PatternTarget::kValue && !cls.ranges.empty() &&
                          cls.ranges[0].lo < 0x20);
  std::string items;
  std::bitset<128> escape_set;
  std::vector<std::string> pieces;
  for (const regex::ClassRange& r : cls.ranges) {
    if (r.lo < 0x80) {
      uint32_t top = std::min<uint32_t>(r.hi, 0x7F);
      items += ascii_class_items(r.lo, top);
      if (collect_escapes) {
        for (uint32_t c = r.lo; c <= top; ++c) escape_set.set(c);
      }
    }
    if (r.hi >= 0x80 && cls.unicode) {
      std::vector<std::string> seqs;
      for (const regex::Utf8Sequence& s :
           regex::utf8_sequences(std::max<uint32_t>(r.lo, 0x80), r.hi)) {
        seqs.push_back(utf8_sequence_regex(s));
      }
      if (!seqs.empty()) pieces.push_back(join_group(seqs));
    }
    uint32_t esc_hi = std::min<uint32_t>(r.hi, 0xFFFF);
    if (escape_branch && r.lo <= esc_hi) pieces.push_back(unicode_escape_range_regex(r.lo, esc_hi));
  }
  if (!items.empty()) pieces.push_back("[" + items + "]");
  if (escape_set.any()) pieces.push_back(ascii_escape_set_regex(escape_set));
  for (char32_t c : kClassSpecialCodePoints) {
    if (cls.contains(c)) pieces.push_back(json_escaped_char_regex(c, compat));
  }
  if (probes) pieces.emplace_back(kNonAsciiNonWhitespaceRegex);
  if (pieces.empty()) return "[^\\s\\S]";
  return join_group(pieces);
}

}  // namespace quorvel::json_schema
