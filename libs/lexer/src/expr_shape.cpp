// Expression shape queries; see expr_shape.hpp.
#include "quorvel/lexer/expr_shape.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace quorvel::lexer {

const Expr& follow_shared(const Expr& e) {
  const Expr* cur = &e;
  while (const auto* s = cur->as<Expr::Shared>()) cur = s->target.get();
  return *cur;
}

const Expr& follow_shared_once(const Expr& e) {
  if (const auto* s = e.as<Expr::Shared>()) return *s->target;
  return e;
}

namespace {

bool is_group_op(const Expr& e) {
  return e.kind() == ExprKind::kIntersect || e.kind() == ExprKind::kExclude;
}

}  // namespace

bool has_group_op(const Expr& e) {
  const Expr& f = follow_shared(e);
  switch (f.kind()) {
    case ExprKind::kIntersect:
    case ExprKind::kExclude:
      return true;
    case ExprKind::kSeq:
      for (const Expr& item : f.as<Expr::Seq>()->items)
        if (has_group_op(item)) return true;
      return false;
    case ExprKind::kChoice:
      for (const Expr& item : f.as<Expr::Choice>()->items)
        if (has_group_op(item)) return true;
      return false;
    case ExprKind::kRepeat:
      return has_group_op(*f.as<Expr::Repeat>()->expr);
    default:
      return false;
  }
}

uint64_t group_op_count(const Expr& e) {
  const Expr& f = follow_shared(e);
  switch (f.kind()) {
    case ExprKind::kIntersect: {
      const auto* n = f.as<Expr::Intersect>();
      return 1 + group_op_count(*n->expr) + group_op_count(*n->intersect);
    }
    case ExprKind::kExclude: {
      const auto* n = f.as<Expr::Exclude>();
      return 1 + group_op_count(*n->expr) + group_op_count(*n->exclude);
    }
    case ExprKind::kSeq: {
      uint64_t sum = 0;
      for (const Expr& item : f.as<Expr::Seq>()->items) sum += group_op_count(item);
      return sum;
    }
    case ExprKind::kChoice: {
      uint64_t sum = 0;
      for (const Expr& item : f.as<Expr::Choice>()->items) sum += group_op_count(item);
      return sum;
    }
    case ExprKind::kRepeat:
      return group_op_count(*f.as<Expr::Repeat>()->expr);
    default:
      return 0;
  }
}

void group_op_occurrences(const Expr& e, GroupOpCounts& counts) {
  switch (e.kind()) {
    case ExprKind::kIntersect: {
      counts[e.clone()] += 1;
      const auto* n = e.as<Expr::Intersect>();
      group_op_occurrences(*n->expr, counts);
      group_op_occurrences(*n->intersect, counts);
      return;
    }
    case ExprKind::kExclude: {
      counts[e.clone()] += 1;
      const auto* n = e.as<Expr::Exclude>();
      group_op_occurrences(*n->expr, counts);
      group_op_occurrences(*n->exclude, counts);
      return;
    }
    case ExprKind::kSeq:
      for (const Expr& item : e.as<Expr::Seq>()->items) group_op_occurrences(item, counts);
      return;
    case ExprKind::kChoice:
      for (const Expr& item : e.as<Expr::Choice>()->items) group_op_occurrences(item, counts);
      return;
    case ExprKind::kRepeat:
      group_op_occurrences(*e.as<Expr::Repeat>()->expr, counts);
      return;
    case ExprKind::kShared:
      group_op_occurrences(*e.as<Expr::Shared>()->target, counts);
      return;
    default:
      return;
  }
}

GroupChain split_group_chain(const Expr& e) {
  // Walk down the left spine, collecting operands outermost first, then
  // reverse so the lists run innermost outwards. Iterative: long chains of
  // exclusions come from user grammars.
  std::vector<std::pair<bool, const Expr*>> operands;  // (is_intersect, operand)
  const Expr* cur = &e;
  for (;;) {
    const Expr* node = cur;
    // One level only: a Shared over a Shared stays the base.
    if (const auto* s = node->as<Expr::Shared>(); s && is_group_op(*s->target)) {
      node = s->target.get();
    }
    if (const auto* n = node->as<Expr::Intersect>()) {
      operands.emplace_back(true, &*n->intersect);
      cur = &*n->expr;
    } else if (const auto* x = node->as<Expr::Exclude>()) {
      operands.emplace_back(false, &*x->exclude);
      cur = &*x->expr;
    } else {
      break;
    }
  }
  GroupChain chain{cur->clone(), {}, {}};
  for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
    (it->first ? chain.intersected : chain.excluded).push_back(it->second->clone());
  }
  return chain;
}

uint64_t node_count(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::kIntersect: {
      const auto* n = e.as<Expr::Intersect>();
      return 1 + node_count(*n->expr) + node_count(*n->intersect);
    }
    case ExprKind::kExclude: {
      const auto* n = e.as<Expr::Exclude>();
      return 1 + node_count(*n->expr) + node_count(*n->exclude);
    }
    case ExprKind::kSeq: {
      uint64_t sum = 1;
      for (const Expr& item : e.as<Expr::Seq>()->items) sum += node_count(item);
      return sum;
    }
    case ExprKind::kChoice: {
      uint64_t sum = 1;
      for (const Expr& item : e.as<Expr::Choice>()->items) sum += node_count(item);
      return sum;
    }
    case ExprKind::kRepeat:
      return 1 + node_count(*e.as<Expr::Repeat>()->expr);
    case ExprKind::kShared:
      return 1 + node_count(*e.as<Expr::Shared>()->target);
    default:
      return 1;
  }
}

bool is_structurally_empty(const Expr& e) {
  const Expr& f = follow_shared(e);
  switch (f.kind()) {
    case ExprKind::kEpsilon:
      return true;
    case ExprKind::kU8Seq:
      return f.as<Expr::U8Seq>()->bytes.empty();
    case ExprKind::kSeq:
      for (const Expr& item : f.as<Expr::Seq>()->items)
        if (!is_structurally_empty(item)) return false;
      return true;
    default:
      return false;
  }
}

std::optional<std::vector<uint8_t>> literal_bytes(std::span<const Expr> items) {
  std::vector<uint8_t> out;
  for (const Expr& item : items) {
    const Expr::U8Seq* seq = follow_shared_once(item).as<Expr::U8Seq>();
    if (seq == nullptr) return std::nullopt;
    out.insert(out.end(), seq->bytes.begin(), seq->bytes.end());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<U8Set> single_byte_set(const Expr& e) {
  const Expr& f = follow_shared(e);
  switch (f.kind()) {
    case ExprKind::kU8Seq: {
      const auto& bytes = f.as<Expr::U8Seq>()->bytes;
      if (bytes.size() != 1) return std::nullopt;
      U8Set set;
      set.insert(bytes[0]);
      return set;
    }
    case ExprKind::kU8Class:
      return f.as<Expr::U8Class>()->set;
    case ExprKind::kIntersect: {
      const auto* n = f.as<Expr::Intersect>();
      auto a = single_byte_set(*n->expr);
      if (!a) return std::nullopt;
      auto b = single_byte_set(*n->intersect);
      if (!b) return std::nullopt;
      return a->intersection(*b);
    }
    case ExprKind::kChoice: {
      U8Set set;
      for (const Expr& arm : f.as<Expr::Choice>()->items) {
        auto s = single_byte_set(arm);
        if (!s) return std::nullopt;
        set.union_with(*s);
      }
      return set;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<Expr>> optional_arm_items(const Expr& e) {
  const auto* choice = follow_shared(e).as<Expr::Choice>();
  if (choice == nullptr || choice->items.size() != 2) return std::nullopt;
  const Expr* other = nullptr;
  if (is_structurally_empty(choice->items[0])) {
    other = &choice->items[1];
  } else if (is_structurally_empty(choice->items[1])) {
    other = &choice->items[0];
  } else {
    return std::nullopt;
  }
  if (const auto* seq = other->as<Expr::Seq>()) return seq->items;
  if (const auto* shared = other->as<Expr::Shared>()) {
    if (auto inner = optional_arm_items(*shared->target)) return inner;
    return std::vector<Expr>{shared->target->clone()};
  }
  return std::vector<Expr>{other->clone()};
}

namespace {

Expr seq_from_slice(std::span<const Expr> items) {
  if (items.empty()) return Expr::epsilon();
  if (items.size() == 1) return items[0].clone();
  return Expr::raw_seq(std::vector<Expr>(items.begin(), items.end()));
}

}  // namespace

Expr seq_without_first(const Expr& e) {
  const auto* seq = follow_shared(e).as<Expr::Seq>();
  if (seq == nullptr || seq->items.empty()) return Expr::epsilon();
  return seq_from_slice(std::span<const Expr>(seq->items).subspan(1));
}

Expr seq_without_last(const Expr& e) {
  const auto* seq = follow_shared(e).as<Expr::Seq>();
  if (seq == nullptr || seq->items.empty()) return Expr::epsilon();
  return seq_from_slice(std::span<const Expr>(seq->items).first(seq->items.size() - 1));
}

namespace {

// Appends the bytes of followed U8Seq/Epsilon items; false on anything else.
bool append_strict_literals(std::span<const Expr> items, std::vector<uint8_t>& out) {
  for (const Expr& item : items) {
    const Expr& f = follow_shared(item);
    if (const auto* seq = f.as<Expr::U8Seq>()) {
      out.insert(out.end(), seq->bytes.begin(), seq->bytes.end());
    } else if (f.kind() != ExprKind::kEpsilon) {
      return false;
    }
  }
  return true;
}

bool is_bounded_repeat(const Expr& e) {
  const auto* r = e.as<Expr::Repeat>();
  return r != nullptr && r->max.has_value();
}

}  // namespace

std::optional<BoundedRepeatFrame> bounded_repeat_frame(const Expr& e) {
  const auto* seq = follow_shared(e).as<Expr::Seq>();
  if (seq == nullptr || seq->items.empty()) return std::nullopt;
  std::optional<size_t> at;
  for (size_t i = 0; i < seq->items.size(); ++i) {
    if (!is_bounded_repeat(follow_shared(seq->items[i]))) continue;
    if (at) return std::nullopt;  // a second bounded repeat
    at = i;
  }
  if (!at) return std::nullopt;
  std::span<const Expr> items(seq->items);
  BoundedRepeatFrame frame;
  if (!append_strict_literals(items.first(*at), frame.prefix)) return std::nullopt;
  if (!append_strict_literals(items.subspan(*at + 1), frame.suffix)) return std::nullopt;
  if (frame.suffix.empty()) return std::nullopt;
  const auto* r = follow_shared(items[*at]).as<Expr::Repeat>();
  frame.body = r->expr->clone();
  frame.min = r->min;
  frame.max = *r->max;
  return frame;
}

std::optional<BoundedRepeatFrame> flattened_bounded_repeat_frame(const Expr& e) {
  const auto* seq = follow_shared_once(e).as<Expr::Seq>();
  if (seq == nullptr) return std::nullopt;
  // Copies keep literal_bytes usable on the flattened list as one span.
  std::vector<Expr> flat;
  for (const Expr& item : seq->items) {
    if (const auto* inner = follow_shared_once(item).as<Expr::Seq>()) {
      for (const Expr& x : inner->items) flat.push_back(x.clone());
    } else {
      flat.push_back(item.clone());
    }
  }
  size_t at = flat.size();
  for (size_t i = 0; i < flat.size(); ++i) {
    if (is_bounded_repeat(follow_shared_once(flat[i]))) {
      at = i;
      break;
    }
  }
  if (at == flat.size()) return std::nullopt;
  std::span<const Expr> items(flat);
  BoundedRepeatFrame frame;
  if (at > 0) {
    auto prefix = literal_bytes(items.first(at));
    if (!prefix) return std::nullopt;
    frame.prefix = std::move(*prefix);
  }
  auto suffix = literal_bytes(items.subspan(at + 1));
  if (!suffix) return std::nullopt;  // literal_bytes never returns an empty string
  frame.suffix = std::move(*suffix);
  const auto* r = follow_shared_once(flat[at]).as<Expr::Repeat>();
  frame.body = r->expr->clone();
  frame.min = r->min;
  frame.max = *r->max;
  return frame;
}

namespace {

constexpr uint64_t kMul = 0x517cc1b727220a95ULL;

uint64_t mix(uint64_t h, uint64_t x) { return (std::rotl(h, 5) ^ x) * kMul; }
uint64_t seed(uint64_t salt, uint64_t x) { return (x ^ salt) * kMul; }

uint64_t hash_bytes(const std::vector<uint8_t>& bytes) {
  uint64_t h = mix(0, bytes.size());
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian hosts only, as the census hash expects
    h = mix(h, w);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    h = mix(h, w);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    h = mix(h, w);
    p += 2;
    n -= 2;
  }
  if (n >= 1) h = mix(h, *p);
  return h;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace

CensusHashSize subexpr_census(const Expr& e, std::vector<CensusHashSize>& preorder,
                              CensusMap& census, uint64_t threshold) {
  const size_t slot = preorder.size();
  preorder.push_back({});
  CensusHashSize out;
  switch (e.kind()) {
    case ExprKind::kU8Seq:
      out = {hash_bytes(e.as<Expr::U8Seq>()->bytes), 1};
      break;
    case ExprKind::kU8Class: {
      auto w = e.as<Expr::U8Class>()->set.words();
      uint64_t h = seed(0x2f9836e4e44152aaULL, w[0]);
      h = mix(mix(mix(h, w[1]), w[2]), w[3]);
      out = {h, 1};
      break;
    }
    case ExprKind::kDfa: {
      auto addr = reinterpret_cast<uintptr_t>(e.as<Expr::Dfa>()->dfa.get());
      out = {seed(0x5f306dc9c882a554ULL, static_cast<uint64_t>(addr)), 1};
      break;
    }
    case ExprKind::kIntersect:
    case ExprKind::kExclude: {
      const Expr* a;
      const Expr* b;
      uint64_t salt;
      if (const auto* n = e.as<Expr::Intersect>()) {
        a = &*n->expr, b = &*n->intersect, salt = 0x8ec8a4aeacc3f7feULL;
      } else {
        const auto* x = e.as<Expr::Exclude>();
        a = &*x->expr, b = &*x->exclude, salt = 0x1d91495d5987efddULL;
      }
      CensusHashSize ha = subexpr_census(*a, preorder, census, threshold);
      CensusHashSize hb = subexpr_census(*b, preorder, census, threshold);
      out = {mix(seed(salt, ha.hash), hb.hash), sat_add(1, sat_add(ha.size, hb.size))};
      break;
    }
    case ExprKind::kSeq:
    case ExprKind::kChoice: {
      const auto& items = e.kind() == ExprKind::kSeq ? e.as<Expr::Seq>()->items
                                                     : e.as<Expr::Choice>()->items;
      uint64_t salt =
          e.kind() == ExprKind::kSeq ? 0xbe60db9391054a88ULL : 0xedf9127875469d32ULL;
      uint64_t h = seed(salt, items.size());
      uint64_t size = 1;
      for (const Expr& item : items) {
        CensusHashSize hi = subexpr_census(item, preorder, census, threshold);
        h = mix(h, hi.hash);
        size = sat_add(size, hi.size);
      }
      out = {h, size};
      break;
    }
    case ExprKind::kRepeat: {
      const auto* r = e.as<Expr::Repeat>();
      CensusHashSize body = subexpr_census(*r->expr, preorder, census, threshold);
      uint64_t h = mix(seed(0x4d2980423dc94267ULL, r->min), r->max.has_value() ? 1 : 0);
      if (r->max) h = mix(h, *r->max);
      out = {mix(h, body.hash), sat_add(1, body.size)};
      break;
    }
    case ExprKind::kShared: {
      CensusHashSize inner =
          subexpr_census(*e.as<Expr::Shared>()->target, preorder, census, threshold);
      out = {seed(0x7cc1b727220a9511ULL, inner.hash), inner.size};
      break;
    }
    case ExprKind::kEpsilon:
      out = {0xdd62cf7060325f3dULL, 1};
      break;
  }
  preorder[slot] = out;
  if (out.size >= threshold) {
    auto& bucket = census[out.hash];
    bool found = false;
    for (CensusEntry& entry : bucket) {
      if (entry.expr->eq(e)) {
        entry.count += 1;
        found = true;
        break;
      }
    }
    if (!found) bucket.push_back({&e, 1, out.size});
  }
  return out;
}

}  // namespace quorvel::lexer
