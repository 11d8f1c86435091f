// Character classes: range-set arithmetic, the Unicode tables taken from ICU
// (Perl classes, properties, simple case folding) and UTF-8 encoding helpers.
//
// Surrogates: a Unicode class treats D800..DFFF as a hole that does not
// exist, so D7FF and E000 are neighbours. Ranges are clipped so that none
// starts or ends inside the hole; complement and merge step over it.
//
// The case-folding table is built once per process (a walk of all scalar
// values through u_foldCase, a few milliseconds) and then only read.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::regex {
namespace {

constexpr uint32_t kSurrogateLo = 0xD800;
constexpr uint32_t kSurrogateHi = 0xDFFF;
constexpr uint32_t kMaxScalar = 0x10FFFF;

uint32_t domain_max(bool unicode) { return unicode ? kMaxScalar : 0xFF; }

// The value after v in the domain (surrogates skipped).
uint64_t next_value(bool unicode, uint32_t v) {
  if (unicode && v == kSurrogateLo - 1) return kSurrogateHi + 1;
  return uint64_t{v} + 1;
}

void check_same_kind(const CharClass& a, const CharClass& b) {
  if (a.unicode != b.unicode) base::fatal("class operation on a Unicode and a byte class");
}

CharClass from_unicode_set(const icu::UnicodeSet& set) {
  std::vector<ClassRange> ranges;
  int32_t count = set.getRangeCount();
  ranges.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    ranges.push_back({static_cast<uint32_t>(set.getRangeStart(i)),
                      static_cast<uint32_t>(set.getRangeEnd(i))});
  }
  return make_class(true, std::move(ranges));
}

// Scalars that fold together, grouped: `members` sorted by scalar, each with
// the index of its orbit in `orbits` (every orbit has two or more scalars).
struct FoldTable {
  std::vector<std::pair<uint32_t, uint32_t>> members;
  std::vector<std::vector<uint32_t>> orbits;
};

const FoldTable& fold_table() {
  static const FoldTable table = [] {
    std::map<uint32_t, std::vector<uint32_t>> by_fold;
    for (uint32_t cp = 0; cp <= kMaxScalar; ++cp) {
      if (cp == kSurrogateLo) cp = kSurrogateHi + 1;
      uint32_t f = static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
      if (f != cp) by_fold[f].push_back(cp);
    }
    FoldTable t;
    for (auto& [f, list] : by_fold) {
      list.push_back(f);
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      uint32_t id = static_cast<uint32_t>(t.orbits.size());
      for (uint32_t m : list) t.members.emplace_back(m, id);
      t.orbits.push_back(std::move(list));
    }
    std::sort(t.members.begin(), t.members.end());
    return t;
  }();
  return table;
}

}  // namespace

bool CharClass::contains(uint32_t value) const {
  if (unicode && value >= kSurrogateLo && value <= kSurrogateHi) return false;
  auto it = std::upper_bound(ranges.begin(), ranges.end(), value,
                             [](uint32_t v, const ClassRange& r) { return v < r.lo; });
  if (it == ranges.begin()) return false;
  --it;
  return value <= it->hi;
}

CharClass make_class(bool unicode, std::vector<ClassRange> ranges) {
  uint32_t top = domain_max(unicode);
  std::vector<ClassRange> clipped;
  clipped.reserve(ranges.size());
  for (ClassRange r : ranges) {
    if (r.lo > r.hi) std::swap(r.lo, r.hi);
    if (r.lo > top) continue;
    r.hi = std::min(r.hi, top);
    if (unicode) {
      if (r.lo >= kSurrogateLo && r.lo <= kSurrogateHi) r.lo = kSurrogateHi + 1;
      if (r.hi >= kSurrogateLo && r.hi <= kSurrogateHi) r.hi = kSurrogateLo - 1;
      if (r.lo > r.hi) continue;
    }
    clipped.push_back(r);
  }
  std::sort(clipped.begin(), clipped.end(),
            [](const ClassRange& a, const ClassRange& b) { return a.lo < b.lo; });
  CharClass out;
  out.unicode = unicode;
  for (const ClassRange& r : clipped) {
    if (!out.ranges.empty() && uint64_t{r.lo} <= next_value(unicode, out.ranges.back().hi)) {
      out.ranges.back().hi = std::max(out.ranges.back().hi, r.hi);
    } else {
      out.ranges.push_back(r);
    }
  }
  return out;
}

CharClass class_union(const CharClass& a, const CharClass& b) {
  check_same_kind(a, b);
  std::vector<ClassRange> all = a.ranges;
  all.insert(all.end(), b.ranges.begin(), b.ranges.end());
  return make_class(a.unicode, std::move(all));
}

CharClass class_intersection(const CharClass& a, const CharClass& b) {
  check_same_kind(a, b);
  std::vector<ClassRange> out;
  size_t i = 0, j = 0;
  while (i < a.ranges.size() && j < b.ranges.size()) {
    uint32_t lo = std::max(a.ranges[i].lo, b.ranges[j].lo);
    uint32_t hi = std::min(a.ranges[i].hi, b.ranges[j].hi);
    if (lo <= hi) out.push_back({lo, hi});
    if (a.ranges[i].hi < b.ranges[j].hi) ++i; else ++j;
  }
  return make_class(a.unicode, std::move(out));
}

CharClass class_complement(const CharClass& a) {
  std::vector<ClassRange> out;
  uint64_t next = 0;
  for (const ClassRange& r : a.ranges) {
    if (next < r.lo) out.push_back({static_cast<uint32_t>(next), r.lo - 1});
    next = next_value(a.unicode, r.hi);
  }
  if (next <= domain_max(a.unicode)) {
    out.push_back({static_cast<uint32_t>(next), domain_max(a.unicode)});
  }
  return make_class(a.unicode, std::move(out));
}

CharClass class_difference(const CharClass& a, const CharClass& b) {
  check_same_kind(a, b);
  return class_intersection(a, class_complement(b));
}

CharClass class_case_fold(const CharClass& a) {
  std::vector<ClassRange> extra;
  if (!a.unicode) {
    for (const ClassRange& r : a.ranges) {
      for (uint32_t c = r.lo; c <= r.hi && c <= 0x7F; ++c) {
        if (c >= 'a' && c <= 'z') extra.push_back({c - 32, c - 32});
        if (c >= 'A' && c <= 'Z') extra.push_back({c + 32, c + 32});
      }
    }
  } else {
    const FoldTable& t = fold_table();
    for (const ClassRange& r : a.ranges) {
      auto it = std::lower_bound(t.members.begin(), t.members.end(),
                                 std::pair<uint32_t, uint32_t>{r.lo, 0});
      for (; it != t.members.end() && it->first <= r.hi; ++it) {
        for (uint32_t m : t.orbits[it->second]) extra.push_back({m, m});
      }
    }
  }
  if (extra.empty()) return a;
  extra.insert(extra.end(), a.ranges.begin(), a.ranges.end());
  return make_class(a.unicode, std::move(extra));
}

CharClass unicode_perl_digit() {
  static const CharClass cls = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set;
    set.applyIntPropertyValue(UCHAR_GENERAL_CATEGORY_MASK, U_GC_ND_MASK, status);
    if (U_FAILURE(status)) base::fatal("ICU has no decimal digit category");
    return from_unicode_set(set);
  }();
  return cls;
}

CharClass unicode_perl_space() {
  static const CharClass cls = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set;
    set.applyIntPropertyValue(UCHAR_WHITE_SPACE, 1, status);
    if (U_FAILURE(status)) base::fatal("ICU has no White_Space property");
    return from_unicode_set(set);
  }();
  return cls;
}

CharClass unicode_perl_word() {
  static const CharClass cls = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet word;
    icu::UnicodeSet part;
    word.applyIntPropertyValue(UCHAR_ALPHABETIC, 1, status);
    part.applyIntPropertyValue(UCHAR_GENERAL_CATEGORY_MASK,
                               U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK, status);
    word.addAll(part);
    part.applyIntPropertyValue(UCHAR_JOIN_CONTROL, 1, status);
    word.addAll(part);
    if (U_FAILURE(status)) base::fatal("ICU has no word-character properties");
    return from_unicode_set(word);
  }();
  return cls;
}

base::Result<CharClass> unicode_property_class(std::string_view name) {
  // Only plain name characters reach ICU, so that a name can never be read
  // as set syntax.
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '_' || c == '-' || c == ' ' || c == '=' || c == ':' || c == '.' || c == '&';
    if (!ok) return base::GrammarParseError("invalid Unicode property name");
  }
  std::string key(name);
  std::string value;
  size_t sep = key.find_first_of("=:");
  if (sep != std::string::npos) {
    value = key.substr(sep + 1);
    key.resize(sep);
  }
  auto trim = [](std::string& s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    s.erase(0, i);
  };
  trim(key);
  trim(value);
  if (key.empty()) return base::GrammarParseError("Unicode property not found");
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set;
  set.applyPropertyAlias(icu::UnicodeString::fromUTF8(key), icu::UnicodeString::fromUTF8(value),
                         status);
  if (U_FAILURE(status)) return base::GrammarParseError("Unicode property not found");
  return from_unicode_set(set);
}

void append_utf8(std::string& out, uint32_t c) {
  if ((c >= kSurrogateLo && c <= kSurrogateHi) || c > kMaxScalar) {
    base::fatal("append_utf8: not a Unicode scalar value");
  }
  base::append_utf8(out, c);
}

namespace {

uint32_t utf8_length(uint32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

void encode_fixed(uint32_t c, uint8_t* out) {
  std::string s;
  append_utf8(s, c);
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<uint8_t>(s[i]);
}

void split_range(uint32_t lo, uint32_t hi, std::vector<Utf8Sequence>& out) {
  // Work list of pending ranges, processed smallest first (a stack holding
  // the upper half below the lower half).
  std::vector<ClassRange> stack{{lo, hi}};
  while (!stack.empty()) {
    ClassRange r = stack.back();
    stack.pop_back();
    // Surrogates are not scalar values.
    if (r.lo <= kSurrogateHi && r.hi >= kSurrogateLo) {
      if (r.hi > kSurrogateHi) stack.push_back({kSurrogateHi + 1, r.hi});
      if (r.lo < kSurrogateLo) stack.push_back({r.lo, kSurrogateLo - 1});
      continue;
    }
    // Different encoded lengths.
    bool split = false;
    for (uint32_t boundary : {0x7Fu, 0x7FFu, 0xFFFFu}) {
      if (r.lo <= boundary && r.hi > boundary) {
        stack.push_back({boundary + 1, r.hi});
        stack.push_back({r.lo, boundary});
        split = true;
        break;
      }
    }
    if (split) continue;
    if (r.hi < 0x80) {
      Utf8Sequence s;
      s.length = 1;
      s.ranges[0] = {r.lo, r.hi};
      out.push_back(s);
      continue;
    }
    // Align to continuation-byte blocks.
    for (uint32_t i = 1; i < 4; ++i) {
      uint32_t max = (1u << (6 * i)) - 1;
      if ((r.lo & ~max) != (r.hi & ~max)) {
        if ((r.lo & max) != 0) {
          stack.push_back({(r.lo | max) + 1, r.hi});
          stack.push_back({r.lo, r.lo | max});
          split = true;
          break;
        }
        if ((r.hi & max) != max) {
          stack.push_back({r.hi & ~max, r.hi});
          stack.push_back({r.lo, (r.hi & ~max) - 1});
          split = true;
          break;
        }
      }
    }
    if (split) continue;
    uint8_t a[4], b[4];
    encode_fixed(r.lo, a);
    encode_fixed(r.hi, b);
    Utf8Sequence s;
    s.length = static_cast<uint8_t>(utf8_length(r.lo));
    for (uint32_t i = 0; i < s.length; ++i) s.ranges[i] = {a[i], b[i]};
    out.push_back(s);
  }
}

}  // namespace

std::vector<Utf8Sequence> utf8_sequences(uint32_t lo, uint32_t hi) {
  if (lo > hi || hi > kMaxScalar) base::fatal("utf8_sequences: invalid scalar range");
  std::vector<Utf8Sequence> out;
  split_range(lo, hi, out);
  return out;
}

}  // namespace quorvel::regex
