// Set-of-end-positions matcher over the syntax tree (see the internal
// header). Repetitions iterate the set of reached positions level by level;
// the level sets are a deterministic function of the previous level, so
// the walk stops as soon as a level repeats an earlier level or is empty.
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "tree_matcher_internal.hpp"

namespace quorvel::regex::internal {
namespace {

bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The scalar ending at `pos` (valid UTF-8 before pos), if any.
std::optional<uint32_t> char_before(std::string_view text, size_t pos) {
  for (size_t len = 1; len <= 4 && len <= pos; ++len) {
    auto d = decode_utf8(text, pos - len);
    if (d && d->length == len) return d->scalar;
  }
  return std::nullopt;
}

bool unicode_word_before(std::string_view text, size_t pos) {
  auto c = char_before(text, pos);
  return c && unicode_perl_word().contains(*c);
}

bool unicode_word_after(std::string_view text, size_t pos) {
  auto d = decode_utf8(text, pos);
  return d && unicode_perl_word().contains(d->scalar);
}

using Ends = std::vector<size_t>;

class Matcher {
 public:
  explicit Matcher(std::string_view text) : text_(text) {}

  const Ends& ends(const SyntaxTree& t, size_t i) {
    auto key = std::make_pair(&t, i);
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;
    Ends e = compute(t, i);
    return memo_.emplace(key, std::move(e)).first->second;
  }

 private:
  Ends compute(const SyntaxTree& t, size_t i) {
    size_t n = text_.size();
    switch (t.kind) {
      case SyntaxKind::kEmpty:
        return {i};
      case SyntaxKind::kLiteral:
        if (text_.substr(i).starts_with(t.literal)) return {i + t.literal.size()};
        return {};
      case SyntaxKind::kClass: {
        if (i >= n) return {};
        if (t.char_class.unicode) {
          auto d = decode_utf8(text_, i);
          if (d && t.char_class.contains(d->scalar)) return {i + d->length};
          return {};
        }
        if (t.char_class.contains(static_cast<unsigned char>(text_[i]))) return {i + 1};
        return {};
      }
      case SyntaxKind::kLook:
        if (look_holds(t.look, text_, i)) return {i};
        return {};
      case SyntaxKind::kCapture:
        return ends(t.children[0], i);
      case SyntaxKind::kConcat: {
        std::set<size_t> cur{i};
        for (const SyntaxTree& c : t.children) {
          std::set<size_t> next;
          for (size_t p : cur) {
            for (size_t q : ends(c, p)) next.insert(q);
          }
          cur = std::move(next);
          if (cur.empty()) break;
        }
        return Ends(cur.begin(), cur.end());
      }
      case SyntaxKind::kAlternation: {
        std::set<size_t> all;
        for (const SyntaxTree& c : t.children) {
          for (size_t q : ends(c, i)) all.insert(q);
        }
        return Ends(all.begin(), all.end());
      }
      case SyntaxKind::kRepetition: {
        const SyntaxTree& child = t.children[0];
        auto step = [&](const std::set<size_t>& level) {
          std::set<size_t> next;
          for (size_t p : level) {
            for (size_t q : ends(child, p)) next.insert(q);
          }
          return next;
        };
        // Phase 1: the level reached after exactly `min` iterations. Level
        // k+1 depends only on level k, so a repeated level means a cycle and
        // the level at `min` follows by arithmetic.
        std::set<size_t> level{i};
        std::map<std::set<size_t>, uint64_t> first_seen;
        std::vector<std::set<size_t>> history;
        for (uint64_t k = 0; k < t.min; ++k) {
          auto [it, fresh] = first_seen.emplace(level, k);
          if (!fresh) {
            uint64_t s = it->second;
            uint64_t period = k - s;
            level = history[s + (t.min - s) % period];
            break;
          }
          history.push_back(level);
          level = step(level);
        }
        // Phase 2: the union of the levels from `min` to `max`.
        std::set<size_t> result;
        std::set<std::set<size_t>> seen;
        uint64_t extra = t.max ? uint64_t{*t.max} - t.min : UINT64_MAX;
        for (uint64_t k = 0;; ++k) {
          result.insert(level.begin(), level.end());
          if (!seen.insert(level).second || level.empty() || k >= extra) break;
          level = step(level);
        }
        return Ends(result.begin(), result.end());
      }
    }
    return {};
  }

  std::string_view text_;
  std::map<std::pair<const SyntaxTree*, size_t>, Ends> memo_;
};

}  // namespace

bool look_holds(LookKind kind, std::string_view text, size_t pos) {
  size_t n = text.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  bool ascii_before = pos > 0 && is_word_byte(byte(pos - 1));
  bool ascii_after = pos < n && is_word_byte(byte(pos));
  switch (kind) {
    case LookKind::kStart: return pos == 0;
    case LookKind::kEnd: return pos == n;
    case LookKind::kStartLF: return pos == 0 || byte(pos - 1) == '\n';
    case LookKind::kEndLF: return pos == n || byte(pos) == '\n';
    case LookKind::kStartCRLF:
      return pos == 0 || byte(pos - 1) == '\n' ||
             (byte(pos - 1) == '\r' && (pos == n || byte(pos) != '\n'));
    case LookKind::kEndCRLF:
      return pos == n || byte(pos) == '\r' ||
             (byte(pos) == '\n' && (pos == 0 || byte(pos - 1) != '\r'));
    case LookKind::kWordAscii: return ascii_before != ascii_after;
    case LookKind::kWordAsciiNegate: return ascii_before == ascii_after;
    case LookKind::kWordStartAscii: return !ascii_before && ascii_after;
    case LookKind::kWordEndAscii: return ascii_before && !ascii_after;
    case LookKind::kWordStartHalfAscii: return !ascii_before;
    case LookKind::kWordEndHalfAscii: return !ascii_after;
    default: break;
  }
  bool before = unicode_word_before(text, pos);
  bool after = unicode_word_after(text, pos);
  switch (kind) {
    case LookKind::kWordUnicode: return before != after;
    case LookKind::kWordUnicodeNegate: return before == after;
    case LookKind::kWordStartUnicode: return !before && after;
    case LookKind::kWordEndUnicode: return before && !after;
    case LookKind::kWordStartHalfUnicode: return !before;
    case LookKind::kWordEndHalfUnicode: return !after;
    default: return false;
  }
}

bool tree_full_match(const SyntaxTree& tree, std::string_view text) {
  Matcher m(text);
  const Ends& e = m.ends(tree, 0);
  return std::binary_search(e.begin(), e.end(), text.size());
}

bool tree_search(const SyntaxTree& tree, std::string_view text) {
  Matcher m(text);
  for (size_t i = 0; i <= text.size();) {
    if (!m.ends(tree, i).empty()) return true;
    if (i == text.size()) break;
    auto d = decode_utf8(text, i);
    i += d ? d->length : 1;
  }
  return false;
}

}  // namespace quorvel::regex::internal
