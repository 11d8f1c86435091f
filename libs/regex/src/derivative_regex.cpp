// Derivative engine internals.
//
// Expressions are hash-consed nodes: Nothing (no string), Epsilon, Bytes (a
// set of byte values, one byte long), Look (a zero-width assertion), Concat
// (right-nested pairs), Or and And (sorted, deduplicated operand lists), Not,
// and Repeat {min, max}. Constructors normalise (identities, absorbing
// elements, flattening, merging byte sets) so that equal languages often
// share one id and the derivative closure stays finite.
//
// Assertions make the derivative depend on context: the category of the
// byte before the current position (start of text, \n, an ASCII word byte,
// another byte) and of the byte after it (end of text or the same three).
// A DFA state is therefore a pair (expression, category of the last byte);
// the category is fixed to "other" for expressions without assertions so
// that they do not split states needlessly. "Nullable in context (p, n)" is
// a 16-bit mask per node, computed when the node is interned.
//
// Budgets: every derivative computed (not found in the memo) costs one unit;
// running out throws OutOfFuel inside this file, which the public entry
// points turn into their error or kUndecided. Memo entries are only stored
// for completed computations, so an interrupted step leaves the caches
// correct. Recursion is bounded by kMaxDepth for the same reason.
#include "quorvel/regex/derivative_regex.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::regex {
namespace {

constexpr uint32_t kUnbounded = UINT32_MAX;
// Deepest derivative recursion: far above what patterns within the parser's
// nesting limit need, and small enough for the stack of a pool thread even
// in sanitizer builds.
constexpr uint32_t kMaxDepth = 1200;

enum class Op : uint8_t { kNothing, kEpsilon, kBytes, kLook, kConcat, kOr, kAnd, kNot, kRepeat };

// Byte categories: as the byte before a position (kBegin = start of text)
// or after it (kBegin doubles as end of text).
enum Category : uint8_t { kBeginOrEnd = 0, kNewline = 1, kWord = 2, kOther = 3 };

struct Bytes256 {
  uint64_t w[4] = {0, 0, 0, 0};
  bool test(uint32_t b) const { return (w[b >> 6] >> (b & 63)) & 1; }
  void set(uint32_t b) { w[b >> 6] |= uint64_t{1} << (b & 63); }
  bool none() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  friend bool operator==(const Bytes256&, const Bytes256&) = default;
};

struct Node {
  Op op = Op::kNothing;
  LookKind look = LookKind::kStart;
  bool has_look = false;
  bool has_start = false;  // contains a Start look (text start)
  uint16_t nullable = 0;  // bit (prev * 4 + next)
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t min = 0;
  uint32_t max = 0;
  std::vector<uint32_t> list;
  Bytes256 bytes;
};

struct OutOfFuel {};
struct TooManyExpressions {};

Category category_of(uint8_t byte) {
  if (byte == '\n') return kNewline;
  bool word = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
              (byte >= 'a' && byte <= 'z') || byte == '_';
  return word ? kWord : kOther;
}

bool look_supported(LookKind k) {
  switch (k) {
    case LookKind::kStart:
    case LookKind::kEnd:
    case LookKind::kStartLF:
    case LookKind::kEndLF:
    case LookKind::kWordAscii:
    case LookKind::kWordAsciiNegate:
    case LookKind::kWordStartAscii:
    case LookKind::kWordEndAscii:
    case LookKind::kWordStartHalfAscii:
    case LookKind::kWordEndHalfAscii:
      return true;
    default:
      return false;
  }
}

uint16_t look_mask(LookKind k) {
  uint16_t mask = 0;
  for (uint32_t prev = 0; prev < 4; ++prev) {
    for (uint32_t next = 0; next < 4; ++next) {
      bool wp = prev == kWord;
      bool wn = next == kWord;
      bool holds = false;
      switch (k) {
        case LookKind::kStart: holds = prev == kBeginOrEnd; break;
        case LookKind::kEnd: holds = next == kBeginOrEnd; break;
        case LookKind::kStartLF: holds = prev == kBeginOrEnd || prev == kNewline; break;
        case LookKind::kEndLF: holds = next == kBeginOrEnd || next == kNewline; break;
        case LookKind::kWordAscii: holds = wp != wn; break;
        case LookKind::kWordAsciiNegate: holds = wp == wn; break;
        case LookKind::kWordStartAscii: holds = !wp && wn; break;
        case LookKind::kWordEndAscii: holds = wp && !wn; break;
        case LookKind::kWordStartHalfAscii: holds = !wp; break;
        case LookKind::kWordEndHalfAscii: holds = !wn; break;
        default: break;
      }
      if (holds) mask = static_cast<uint16_t>(mask | (1u << (prev * 4 + next)));
    }
  }
  return mask;
}

}  // namespace

struct ExprBuilderImpl {
  static constexpr uint32_t kNothingId = 0;
  static constexpr uint32_t kEpsilonId = 1;
  static constexpr uint32_t kAllId = 2;  // Not(Nothing): every byte string

  std::vector<Node> nodes;
  std::unordered_map<std::string, uint32_t> interned;  // lookups only
  std::unordered_map<uint64_t, uint32_t> derivatives;  // lookups only
  uint64_t fuel_used = 0;
  uint64_t fuel_limit = UINT64_MAX;
  uint32_t depth = 0;

  ExprBuilderImpl() {
    Node nothing;
    nothing.op = Op::kNothing;
    intern(std::move(nothing));
    Node eps;
    eps.op = Op::kEpsilon;
    eps.nullable = 0xFFFF;
    intern(std::move(eps));
    Node all;
    all.op = Op::kNot;
    all.a = kNothingId;
    all.nullable = 0xFFFF;
    intern(std::move(all));
  }

  static std::string key_of(const Node& n) {
    std::string k;
    k.reserve(32 + n.list.size() * 4);
    auto put = [&](uint32_t v) { k.append(reinterpret_cast<const char*>(&v), 4); };
    k.push_back(static_cast<char>(n.op));
    k.push_back(static_cast<char>(n.look));
    put(n.a);
    put(n.b);
    put(n.min);
    put(n.max);
    k.append(reinterpret_cast<const char*>(n.bytes.w), sizeof(n.bytes.w));
    for (uint32_t v : n.list) put(v);
    return k;
  }

  uint32_t intern(Node n) {
    std::string key = key_of(n);
    auto it = interned.find(key);
    if (it != interned.end()) return it->second;
    if (nodes.size() >= ExprBuilder::kMaxExpressions) throw TooManyExpressions{};
    uint32_t id = static_cast<uint32_t>(nodes.size());
    nodes.push_back(std::move(n));
    interned.emplace(std::move(key), id);
    return id;
  }

  const Node& node(uint32_t id) const { return nodes[id]; }

  // --- constructors --------------------------------------------------------

  uint32_t mk_bytes(const Bytes256& set) {
    if (set.none()) return kNothingId;
    Node n;
    n.op = Op::kBytes;
    n.bytes = set;
    return intern(std::move(n));
  }

  uint32_t mk_byte_range(uint32_t lo, uint32_t hi) {
    Bytes256 s;
    for (uint32_t b = lo; b <= hi; ++b) s.set(b);
    return mk_bytes(s);
  }

  uint32_t mk_look(LookKind k) {
    Node n;
    n.op = Op::kLook;
    n.look = k;
    n.has_look = true;
    n.has_start = k == LookKind::kStart;
    n.nullable = look_mask(k);
    return intern(std::move(n));
  }

  uint32_t mk_concat(uint32_t x, uint32_t y) {
    if (x == kNothingId || y == kNothingId) return kNothingId;
    if (x == kEpsilonId) return y;
    if (y == kEpsilonId) return x;
    if (node(x).op == Op::kConcat) {
      // Keep concatenations right-nested; iterate to avoid deep recursion.
      std::vector<uint32_t> parts;
      uint32_t cur = x;
      while (node(cur).op == Op::kConcat) {
        parts.push_back(node(cur).a);
        cur = node(cur).b;
      }
      parts.push_back(cur);
      uint32_t acc = y;
      for (size_t i = parts.size(); i-- > 0;) acc = mk_concat(parts[i], acc);
      return acc;
    }
    Node n;
    n.op = Op::kConcat;
    n.a = x;
    n.b = y;
    n.has_look = node(x).has_look || node(y).has_look;
    n.has_start = node(x).has_start || node(y).has_start;
    n.nullable = node(x).nullable & node(y).nullable;
    return intern(std::move(n));
  }

  uint32_t mk_or(std::vector<uint32_t> ops) {
    std::vector<uint32_t> flat;
    Bytes256 merged;
    bool any_bytes = false;
    for (uint32_t o : ops) {
      const Node& n = node(o);
      if (o == kNothingId) continue;
      if (o == kAllId) return kAllId;
      if (n.op == Op::kOr) {
        for (uint32_t g : n.list) {
          if (node(g).op == Op::kBytes) {
            for (int i = 0; i < 4; ++i) merged.w[i] |= node(g).bytes.w[i];
            any_bytes = true;
          } else {
            flat.push_back(g);
          }
        }
      } else if (n.op == Op::kBytes) {
        for (int i = 0; i < 4; ++i) merged.w[i] |= n.bytes.w[i];
        any_bytes = true;
      } else {
        flat.push_back(o);
      }
    }
    if (any_bytes) flat.push_back(mk_bytes(merged));
    std::sort(flat.begin(), flat.end());
    flat.erase(std::unique(flat.begin(), flat.end()), flat.end());
    if (flat.empty()) return kNothingId;
    if (flat.size() == 1) return flat[0];
    Node n;
    n.op = Op::kOr;
    for (uint32_t o : flat) {
      n.has_look = n.has_look || node(o).has_look;
      n.has_start = n.has_start || node(o).has_start;
      n.nullable = static_cast<uint16_t>(n.nullable | node(o).nullable);
    }
    n.list = std::move(flat);
    return intern(std::move(n));
  }

  uint32_t mk_and(std::vector<uint32_t> ops) {
    std::vector<uint32_t> flat;
    for (uint32_t o : ops) {
      const Node& n = node(o);
      if (o == kNothingId) return kNothingId;
      if (o == kAllId) continue;
      if (n.op == Op::kAnd) {
        flat.insert(flat.end(), n.list.begin(), n.list.end());
      } else {
        flat.push_back(o);
      }
    }
    std::sort(flat.begin(), flat.end());
    flat.erase(std::unique(flat.begin(), flat.end()), flat.end());
    // Byte sets intersect into one.
    std::vector<uint32_t> rest;
    std::optional<Bytes256> bytes;
    for (uint32_t o : flat) {
      if (node(o).op == Op::kBytes) {
        Bytes256 s = node(o).bytes;
        if (bytes) {
          for (int i = 0; i < 4; ++i) s.w[i] &= bytes->w[i];
        }
        bytes = s;
      } else {
        rest.push_back(o);
      }
    }
    if (bytes) {
      if (bytes->none()) return kNothingId;
      rest.push_back(mk_bytes(*bytes));
      std::sort(rest.begin(), rest.end());
    }
    if (rest.empty()) return kAllId;
    if (rest.size() == 1) return rest[0];
    Node n;
    n.op = Op::kAnd;
    n.nullable = 0xFFFF;
    for (uint32_t o : rest) {
      n.has_look = n.has_look || node(o).has_look;
      n.has_start = n.has_start || node(o).has_start;
      n.nullable = static_cast<uint16_t>(n.nullable & node(o).nullable);
    }
    n.list = std::move(rest);
    return intern(std::move(n));
  }

  uint32_t mk_not(uint32_t x) {
    if (node(x).op == Op::kNot) return node(x).a;
    Node n;
    n.op = Op::kNot;
    n.a = x;
    n.has_look = node(x).has_look;
    n.has_start = node(x).has_start;
    n.nullable = static_cast<uint16_t>(~node(x).nullable);
    return intern(std::move(n));
  }

  uint32_t mk_repeat(uint32_t x, uint32_t min, uint32_t max) {
    if (max == 0) return kEpsilonId;
    if (x == kNothingId) return min == 0 ? kEpsilonId : kNothingId;
    if (x == kEpsilonId) return kEpsilonId;
    if (min == 1 && max == 1) return x;
    const Node& c = node(x);
    if (c.op == Op::kRepeat && c.min == 0 && c.max == kUnbounded && min <= 1 &&
        max == kUnbounded) {
      return x;
    }
    Node n;
    n.op = Op::kRepeat;
    n.a = x;
    n.min = min;
    n.max = max;
    n.has_look = c.has_look;
    n.has_start = c.has_start;
    n.nullable = min == 0 ? 0xFFFF : c.nullable;
    return intern(std::move(n));
  }

  // --- derivatives ---------------------------------------------------------

  bool nullable(uint32_t id, uint32_t prev, uint32_t next) const {
    return (node(id).nullable >> (prev * 4 + next)) & 1;
  }

  void charge() {
    if (fuel_used >= fuel_limit) throw OutOfFuel{};
    ++fuel_used;
  }

  struct DepthGuard {
    explicit DepthGuard(uint32_t& d) : depth(d) {
      if (++depth > kMaxDepth) {
        --depth;
        throw OutOfFuel{};
      }
    }
    ~DepthGuard() { --depth; }
    uint32_t& depth;
  };

  uint32_t derive(uint32_t id, uint32_t prev, uint8_t byte) {
    const Node& n0 = node(id);
    if (!n0.has_look) prev = kOther;
    uint64_t key = (uint64_t{id} << 10) | (uint64_t{prev} << 8) | byte;
    auto it = derivatives.find(key);
    if (it != derivatives.end()) return it->second;
    charge();
    DepthGuard guard(depth);
    uint32_t next_cat = category_of(byte);
    uint32_t result = kNothingId;
    // Copy what is needed: interning may reallocate `nodes`.
    Node n = n0;
    switch (n.op) {
      case Op::kNothing:
      case Op::kEpsilon:
      case Op::kLook:
        result = kNothingId;
        break;
      case Op::kBytes:
        result = n.bytes.test(byte) ? kEpsilonId : kNothingId;
        break;
      case Op::kConcat: {
        // Walk the right-nested chain in a loop (chains of nullable items
        // can be long); recursion only enters the items themselves.
        std::vector<uint32_t> alts;
        uint32_t cur = id;
        for (;;) {
          Node link = node(cur);
          if (link.op != Op::kConcat) {
            alts.push_back(derive(cur, prev, byte));
            break;
          }
          alts.push_back(mk_concat(derive(link.a, prev, byte), link.b));
          if (!nullable(link.a, prev, next_cat)) break;
          charge();
          cur = link.b;
        }
        result = mk_or(std::move(alts));
        break;
      }
      case Op::kOr: {
        std::vector<uint32_t> parts;
        for (uint32_t o : n.list) {
          if (!excludes_byte(o, byte)) parts.push_back(derive(o, prev, byte));
        }
        result = mk_or(std::move(parts));
        break;
      }
      case Op::kAnd: {
        std::vector<uint32_t> parts;
        parts.reserve(n.list.size());
        for (uint32_t o : n.list) {
          uint32_t d = excludes_byte(o, byte) ? kNothingId : derive(o, prev, byte);
          if (d == kNothingId) {
            parts.clear();
            parts.push_back(kNothingId);
            break;
          }
          parts.push_back(d);
        }
        result = mk_and(std::move(parts));
        break;
      }
      case Op::kNot:
        result = mk_not(derive(n.a, prev, byte));
        break;
      case Op::kRepeat: {
        uint32_t d = derive(n.a, prev, byte);
        if (d == kNothingId) break;
        uint32_t max = n.max == kUnbounded ? kUnbounded : n.max - 1;
        uint32_t min = (n.min == 0 || nullable(n.a, prev, next_cat)) ? 0 : n.min - 1;
        result = mk_concat(d, mk_repeat(n.a, min, max));
        break;
      }
    }
    derivatives.emplace(key, result);
    return result;
  }

  // Whether every string of `id` starts with a byte other than `byte`,
  // read off a leading byte set (a cheap test that spares the derivative of
  // the branches of a UTF-8 trie that a byte cannot enter).
  bool excludes_byte(uint32_t id, uint8_t byte) const {
    const Node& n = node(id);
    if (n.op == Op::kBytes) return !n.bytes.test(byte);
    if (n.op == Op::kConcat && node(n.a).op == Op::kBytes) return !node(n.a).bytes.test(byte);
    return false;
  }

  // After the first byte the text-start assertion never holds again, so the
  // expressions of all later positions can drop it (replace it by Nothing).
  // Without this, the restart branch of a search for an anchored pattern,
  // (any)* ^ P, would stay in every state.
  std::unordered_map<uint32_t, uint32_t> start_dropped;  // lookups only

  uint32_t drop_start(uint32_t id) {
    if (!node(id).has_start) return id;
    auto it = start_dropped.find(id);
    if (it != start_dropped.end()) return it->second;
    charge();
    DepthGuard guard(depth);
    Node n = node(id);
    uint32_t result = id;
    switch (n.op) {
      case Op::kLook:
        result = kNothingId;  // has_start: this is Start
        break;
      case Op::kConcat: {
        std::vector<uint32_t> parts;
        uint32_t cur = id;
        while (node(cur).op == Op::kConcat && node(cur).has_start) {
          parts.push_back(node(cur).a);
          cur = node(cur).b;
        }
        uint32_t acc = drop_start(cur);
        for (size_t i = parts.size(); i-- > 0;) acc = mk_concat(drop_start(parts[i]), acc);
        result = acc;
        break;
      }
      case Op::kOr:
      case Op::kAnd: {
        std::vector<uint32_t> parts;
        for (uint32_t o : n.list) parts.push_back(drop_start(o));
        result = n.op == Op::kOr ? mk_or(std::move(parts)) : mk_and(std::move(parts));
        break;
      }
      case Op::kNot:
        result = mk_not(drop_start(n.a));
        break;
      case Op::kRepeat:
        result = mk_repeat(drop_start(n.a), n.min, n.max);
        break;
      default:
        break;
    }
    start_dropped.emplace(id, result);
    return result;
  }

  // The state reached from (id, prev) on `byte`.
  uint32_t step(uint32_t id, uint32_t prev, uint8_t byte) {
    return drop_start(derive(id, prev, byte));
  }

  // --- trees ---------------------------------------------------------------

  uint32_t any_char(bool utf8) {
    if (!utf8) return mk_byte_range(0, 255);
    return from_class(make_class(true, {{0, 0x10FFFF}}));
  }

  uint32_t from_class(const CharClass& cls) {
    if (!cls.unicode) {
      Bytes256 s;
      for (const ClassRange& r : cls.ranges) {
        for (uint32_t b = r.lo; b <= r.hi; ++b) s.set(b);
      }
      return mk_bytes(s);
    }
    std::vector<Utf8Sequence> seqs;
    for (const ClassRange& r : cls.ranges) {
      for (const Utf8Sequence& seq : utf8_sequences(r.lo, r.hi)) seqs.push_back(seq);
    }
    return utf8_trie(seqs, 0, seqs.size(), 0);
  }

  // The sequences [begin, end) (in increasing order) from byte `depth` on,
  // with runs that share their byte range at `depth` factored into one
  // branch, so that a derivative tests each distinct leading range once.
  uint32_t utf8_trie(const std::vector<Utf8Sequence>& seqs, size_t begin, size_t end,
                     uint32_t depth) {
    std::vector<uint32_t> alts;
    for (size_t i = begin; i < end;) {
      if (seqs[i].length <= depth) {
        alts.push_back(kEpsilonId);
        ++i;
        continue;
      }
      ClassRange head = seqs[i].ranges[depth];
      size_t j = i + 1;
      while (j < end && seqs[j].length > depth && seqs[j].ranges[depth] == head) ++j;
      alts.push_back(mk_concat(mk_byte_range(head.lo, head.hi), utf8_trie(seqs, i, j, depth + 1)));
      i = j;
    }
    return mk_or(std::move(alts));
  }

  base::Result<uint32_t> from_tree(const SyntaxTree& t) {
    switch (t.kind) {
      case SyntaxKind::kEmpty:
        return kEpsilonId;
      case SyntaxKind::kLiteral: {
        uint32_t acc = kEpsilonId;
        for (size_t i = t.literal.size(); i-- > 0;) {
          uint32_t b = static_cast<unsigned char>(t.literal[i]);
          acc = mk_concat(mk_byte_range(b, b), acc);
        }
        return acc;
      }
      case SyntaxKind::kClass:
        return from_class(t.char_class);
      case SyntaxKind::kLook:
        if (!look_supported(t.look)) {
          return base::GrammarParseError("unsupported assertion in derivative regex: " +
                                         std::string(look_kind_name(t.look)));
        }
        return mk_look(t.look);
      case SyntaxKind::kRepetition: {
        uint32_t c = QUORVEL_TRY(from_tree(t.children[0]));
        return mk_repeat(c, t.min, t.max.value_or(kUnbounded));
      }
      case SyntaxKind::kCapture:
        return from_tree(t.children[0]);
      case SyntaxKind::kConcat: {
        std::vector<uint32_t> parts;
        for (const SyntaxTree& c : t.children) parts.push_back(QUORVEL_TRY(from_tree(c)));
        uint32_t acc = kEpsilonId;
        for (size_t i = parts.size(); i-- > 0;) acc = mk_concat(parts[i], acc);
        return acc;
      }
      case SyntaxKind::kAlternation: {
        std::vector<uint32_t> parts;
        for (const SyntaxTree& c : t.children) parts.push_back(QUORVEL_TRY(from_tree(c)));
        return mk_or(std::move(parts));
      }
    }
    base::fatal("unknown syntax kind");
  }

  // The byte sets that the expression can test, plus the category sets
  // when it has assertions; the classes of the partition they induce.
  void byte_partition(uint32_t root, std::array<uint8_t, 256>& classes, uint32_t& count,
                      uint64_t& visited) {
    std::vector<Bytes256> sets;
    std::vector<uint8_t> seen(nodes.size(), 0);
    std::vector<uint32_t> stack{root};
    bool looks = false;
    visited = 0;
    while (!stack.empty()) {
      uint32_t id = stack.back();
      stack.pop_back();
      if (id >= seen.size() || seen[id]) continue;
      seen[id] = 1;
      ++visited;
      const Node& n = node(id);
      switch (n.op) {
        case Op::kBytes: sets.push_back(n.bytes); break;
        case Op::kLook: looks = true; break;
        case Op::kConcat: stack.push_back(n.a); stack.push_back(n.b); break;
        case Op::kOr:
        case Op::kAnd: stack.insert(stack.end(), n.list.begin(), n.list.end()); break;
        case Op::kNot:
        case Op::kRepeat: stack.push_back(n.a); break;
        default: break;
      }
    }
    if (looks) {
      Bytes256 nl, word;
      nl.set('\n');
      for (uint32_t b = 0; b < 256; ++b) {
        if (category_of(static_cast<uint8_t>(b)) == kWord) word.set(b);
      }
      sets.push_back(nl);
      sets.push_back(word);
    }
    std::array<uint32_t, 256> cls{};
    uint32_t n_classes = 1;
    for (const Bytes256& s : sets) {
      std::map<std::pair<uint32_t, bool>, uint32_t> renumber;
      for (uint32_t b = 0; b < 256; ++b) {
        auto key = std::make_pair(cls[b], s.test(b));
        auto [it, fresh] = renumber.emplace(key, static_cast<uint32_t>(renumber.size()));
        cls[b] = it->second;
      }
      n_classes = static_cast<uint32_t>(renumber.size());
    }
    // Renumber by first byte so that class ids are in byte order.
    std::map<uint32_t, uint32_t> order;
    for (uint32_t b = 0; b < 256; ++b) {
      auto [it, fresh] = order.emplace(cls[b], static_cast<uint32_t>(order.size()));
      classes[b] = static_cast<uint8_t>(it->second);
    }
    count = n_classes;
  }
};

// ---------------------------------------------------------------------------
// ExprBuilder

ExprBuilder::ExprBuilder() : impl_(std::make_unique<ExprBuilderImpl>()) {}
ExprBuilder::~ExprBuilder() = default;
ExprBuilder::ExprBuilder(ExprBuilder&&) noexcept = default;
ExprBuilder& ExprBuilder::operator=(ExprBuilder&&) noexcept = default;

namespace {

std::unexpected<base::CoreError> too_many() {
  return base::CompilationError("derivative regex expression limit exceeded");
}

}  // namespace

base::Result<ExprRef> ExprBuilder::from_tree(const SyntaxTree& tree) {
  try {
    return impl_->from_tree(tree);
  } catch (const TooManyExpressions&) {
    return too_many();
  }
}

base::Result<ExprRef> ExprBuilder::parse(std::string_view pattern,
                                         const DerivativeSyntax& syntax) {
  ParserOptions options;
  options.unicode = syntax.unicode;
  options.utf8 = syntax.utf8;
  options.nest_limit = syntax.nest_limit;
  SyntaxTree tree = QUORVEL_TRY(parse_regex(pattern, options));
  return from_tree(tree);
}

base::Result<ExprRef> ExprBuilder::parse_search(std::string_view pattern,
                                                const DerivativeSyntax& syntax) {
  ExprRef inner = QUORVEL_TRY(parse(pattern, syntax));
  try {
    uint32_t any = impl_->mk_repeat(impl_->any_char(syntax.utf8), 0, kUnbounded);
    return impl_->mk_concat(any, impl_->mk_concat(inner, any));
  } catch (const TooManyExpressions&) {
    return too_many();
  }
}

base::Result<ExprRef> ExprBuilder::mk_and(const std::vector<ExprRef>& operands) {
  for (ExprRef e : operands) {
    if (e >= impl_->nodes.size()) base::fatal("ExprBuilder: expression of another builder");
  }
  try {
    return impl_->mk_and(operands);
  } catch (const TooManyExpressions&) {
    return too_many();
  }
}

base::Result<ExprRef> ExprBuilder::mk_or(const std::vector<ExprRef>& operands) {
  for (ExprRef e : operands) {
    if (e >= impl_->nodes.size()) base::fatal("ExprBuilder: expression of another builder");
  }
  try {
    return impl_->mk_or(operands);
  } catch (const TooManyExpressions&) {
    return too_many();
  }
}

base::Result<ExprRef> ExprBuilder::mk_not(ExprRef operand) {
  if (operand >= impl_->nodes.size()) base::fatal("ExprBuilder: expression of another builder");
  try {
    return impl_->mk_not(operand);
  } catch (const TooManyExpressions&) {
    return too_many();
  }
}

size_t ExprBuilder::size() const { return impl_->nodes.size(); }

OverlapOutcome ExprBuilder::check_nonempty(ExprRef e, uint64_t fuel) {
  if (e >= impl_->nodes.size()) base::fatal("ExprBuilder: expression of another builder");
  ExprBuilderImpl& b = *impl_;
  uint64_t saved_used = b.fuel_used;
  uint64_t saved_limit = b.fuel_limit;
  b.fuel_used = 0;
  b.fuel_limit = fuel;
  OverlapOutcome outcome = OverlapOutcome::kNoOverlap;
  try {
    std::array<uint8_t, 256> classes{};
    uint32_t count = 0;
    uint64_t visited = 0;
    b.byte_partition(e, classes, count, visited);
    std::vector<uint8_t> reps;
    {
      std::vector<bool> have(count, false);
      for (uint32_t x = 0; x < 256; ++x) {
        if (!have[classes[x]]) {
          have[classes[x]] = true;
          reps.push_back(static_cast<uint8_t>(x));
        }
      }
    }
    std::map<std::pair<uint32_t, uint32_t>, bool> seen;
    std::deque<std::pair<uint32_t, uint32_t>> queue;
    auto push = [&](uint32_t id, uint32_t prev) {
      if (id == ExprBuilderImpl::kNothingId) return;
      if (!b.node(id).has_look) prev = kOther;
      if (seen.emplace(std::make_pair(id, prev), true).second) queue.emplace_back(id, prev);
    };
    push(e, kBeginOrEnd);
    while (!queue.empty()) {
      auto [id, prev] = queue.front();
      queue.pop_front();
      b.charge();
      if (b.nullable(id, prev, kBeginOrEnd)) {
        outcome = OverlapOutcome::kOverlap;
        break;
      }
      for (uint8_t rep : reps) push(b.step(id, prev, rep), category_of(rep));
    }
  } catch (const OutOfFuel&) {
    outcome = OverlapOutcome::kUndecided;
  } catch (const TooManyExpressions&) {
    outcome = OverlapOutcome::kUndecided;
  }
  b.fuel_used = saved_used;
  b.fuel_limit = saved_limit;
  return outcome;
}

// ---------------------------------------------------------------------------
// LazyRegex

struct LazyRegex::Impl {
  ExprBuilder builder;
  std::array<uint8_t, 256> classes{};
  uint32_t class_count = 1;
  std::vector<std::pair<uint32_t, uint32_t>> states;  // (expression, previous category)
  std::map<std::pair<uint32_t, uint32_t>, StateId> state_ids;
  std::vector<StateId> transitions;  // state * class_count + class; kUnknown when not computed
  std::vector<uint8_t> accepting;
  static constexpr StateId kUnknown = UINT32_MAX;

  StateId add_state(uint32_t expr, uint32_t prev) {
    ExprBuilderImpl& b = *builder.impl_;
    if (!b.node(expr).has_look) prev = kOther;
    auto key = std::make_pair(expr, prev);
    auto it = state_ids.find(key);
    if (it != state_ids.end()) return it->second;
    StateId id = static_cast<StateId>(states.size());
    states.push_back(key);
    state_ids.emplace(key, id);
    transitions.resize(transitions.size() + class_count, kUnknown);
    accepting.push_back(b.nullable(expr, prev, kBeginOrEnd) ? 1 : 0);
    return id;
  }
};

LazyRegex::LazyRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LazyRegex::LazyRegex(LazyRegex&&) noexcept = default;
LazyRegex& LazyRegex::operator=(LazyRegex&&) noexcept = default;
LazyRegex::~LazyRegex() = default;

base::Result<LazyRegex> LazyRegex::from_expr(ExprBuilder builder, ExprRef e,
                                             uint64_t work_limit) {
  if (e >= builder.impl_->nodes.size()) base::fatal("LazyRegex: expression of another builder");
  auto impl = std::make_unique<Impl>();
  impl->builder = std::move(builder);
  ExprBuilderImpl& b = *impl->builder.impl_;
  uint64_t visited = 0;
  b.byte_partition(e, impl->classes, impl->class_count, visited);
  if (visited > work_limit) {
    return base::CompilationError("derivative regex work limit exceeded");
  }
  b.fuel_used = visited;
  b.fuel_limit = work_limit;
  impl->add_state(e, kBeginOrEnd);
  return LazyRegex(std::move(impl));
}

base::Result<LazyRegex> LazyRegex::from_pattern(std::string_view pattern) {
  ExprBuilder builder;
  ExprRef e = QUORVEL_TRY(builder.parse(pattern));
  return from_expr(std::move(builder), e, kNoWorkLimit);
}

const std::array<uint8_t, 256>& LazyRegex::byte_classes() const { return impl_->classes; }
uint32_t LazyRegex::class_count() const { return impl_->class_count; }
LazyRegex::StateId LazyRegex::initial_state() const { return 0; }
size_t LazyRegex::state_count() const { return impl_->states.size(); }

bool LazyRegex::is_accepting(StateId s) const {
  if (s >= impl_->states.size()) base::fatal("LazyRegex: state out of range");
  return impl_->accepting[s] != 0;
}

bool LazyRegex::is_dead(StateId s) const {
  if (s >= impl_->states.size()) base::fatal("LazyRegex: state out of range");
  return impl_->states[s].first == ExprBuilderImpl::kNothingId;
}

std::optional<LazyRegex::StateId> LazyRegex::cached_transition(StateId s, uint8_t byte) const {
  if (s >= impl_->states.size()) base::fatal("LazyRegex: state out of range");
  StateId t = impl_->transitions[size_t{s} * impl_->class_count + impl_->classes[byte]];
  if (t == Impl::kUnknown) return std::nullopt;
  return t;
}

base::Result<LazyRegex::StateId> LazyRegex::transition(StateId s, uint8_t byte) {
  if (auto t = cached_transition(s, byte)) return *t;
  auto [expr, prev] = impl_->states[s];
  uint32_t next;
  try {
    next = impl_->builder.impl_->step(expr, prev, byte);
  } catch (const OutOfFuel&) {
    return base::CompilationError("derivative regex work limit exceeded");
  } catch (const TooManyExpressions&) {
    return too_many();
  }
  StateId t = impl_->add_state(next, category_of(byte));
  impl_->transitions[size_t{s} * impl_->class_count + impl_->classes[byte]] = t;
  return t;
}

}  // namespace quorvel::regex
