// ResidualArena: interning, the normal-form constructors, derivatives, first
// bytes and the budgeted liveness test.
//
// The plain and the budgeted derivative share one rule set (derive_with);
// they differ only in where the derivatives of children come from (the node
// tables, or the test's own cache with every computation counted) and in
// whether a result is stored in the node table. Nodes are looked up in
// nodes_ by index again after every call that may intern, because interning
// can reallocate the node list.
#include "quorvel/lexer/residual_arena.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string_view>
#include <type_traits>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/hex_digits.hpp"

namespace quorvel::lexer {

namespace {

constexpr uint32_t kNotComputed = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Hash sample of a literal: the first bytes and the bytes at the offset.
// Equal literals share both, so the hash agrees with equality; sampling keeps
// a step through a long literal O(1) instead of rehashing every byte.
constexpr size_t kLiteralHashSample = 16;

constexpr std::string_view kIdOverflow = "dynamic residual state-id overflow";

// Sorts a short id list in place without the setup cost of std::sort; lists
// from derivatives are almost always a handful of ids.
void sort_ids(std::vector<uint32_t>& ids) {
  if (ids.size() <= 20) {
    for (size_t i = 1; i < ids.size(); ++i) {
      const uint32_t v = ids[i];
      size_t j = i;
      while (j > 0 && ids[j - 1] > v) {
        ids[j] = ids[j - 1];
        --j;
      }
      ids[j] = v;
    }
  } else {
    std::sort(ids.begin(), ids.end());
  }
}

std::unexpected<std::string> id_overflow() { return std::unexpected(std::string(kIdOverflow)); }

// Lifts an optional constructor result into the derivative's error channel.
std::expected<uint32_t, std::string> lift(std::optional<uint32_t> id) {
  if (!id) return id_overflow();
  return *id;
}

void append_escaped(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
    } else {
      out += "\\x";
      base::append_hex_byte(out, b);
    }
  }
}

}  // namespace

void fx_hash_append(base::FxHasher& h, const ResidualNode& node) {
  h.add(static_cast<uint64_t>(node.value.index()));
  std::visit(
      [&h](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ResidualNode::Literal>) {
          const std::vector<uint8_t>& bytes = *v.bytes;
          h.add(bytes.size());
          h.add(v.offset);
          const size_t head = std::min(bytes.size(), kLiteralHashSample);
          h.write_bytes(std::span(bytes.data(), head));
          const size_t at = std::min<size_t>(v.offset, bytes.size());
          const size_t at_len = std::min(bytes.size() - at, kLiteralHashSample);
          h.write_bytes(std::span(bytes.data() + at, at_len));
        } else if constexpr (std::is_same_v<T, ResidualNode::Class>) {
          for (uint64_t w : v.set.words()) h.add(w);
        } else if constexpr (std::is_same_v<T, ResidualNode::Dfa>) {
          // Identity, like equality: the address of the shared automaton.
          h.add(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v.dfa.get())));
          base::fx_hash_append(h, v.states);
        } else if constexpr (std::is_same_v<T, ResidualNode::Seq> ||
                             std::is_same_v<T, ResidualNode::Choice>) {
          base::fx_hash_append(h, v.items);
        } else if constexpr (std::is_same_v<T, ResidualNode::Intersect>) {
          h.add(v.a);
          h.add(v.b);
        } else if constexpr (std::is_same_v<T, ResidualNode::Exclude>) {
          h.add(v.left);
          h.add(v.right);
        } else if constexpr (std::is_same_v<T, ResidualNode::Repeat>) {
          h.add(v.body);
          h.add(v.min);
          h.add(v.max ? 1 : 0);
          if (v.max) h.add(*v.max);
        }
      },
      node.value);
}

// ---- Construction ---------------------------------------------------------

ResidualArena::ResidualArena() {
  // A fresh arena has room for three nodes under any limit a caller can set
  // later, so these cannot fail.
  empty_ = *intern(ResidualNode{ResidualNode::Empty{}}, false);
  epsilon_ = *intern(ResidualNode{ResidualNode::Epsilon{}}, true);
  sigma_star_ = *intern(ResidualNode{ResidualNode::SigmaStar{}}, true);
}

std::optional<uint32_t> ResidualArena::intern(ResidualNode node, bool nullable) {
  base::FxHasher hasher;
  fx_hash_append(hasher, node);
  // FxHash's low bits depend only on the input's low bits; the table takes
  // its bucket from them, so rotate the well-mixed high bits down.
  const uint64_t hash = std::rotl(hasher.finish(), 26);
  const auto it = ids_.find(IndexProbe{&node, &nodes_, hash});
  if (it != ids_.end()) return it->id;
  if (nodes_.size() >= node_limit_ || nodes_.size() > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  const uint32_t id = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(std::move(node));
  nullable_.push_back(nullable ? 1 : 0);
  transitions_.emplace_back();
  first_bytes_cache_.emplace_back();
  nonempty_cache_.push_back(kResidualUnknown);
  ids_.insert(IndexEntry{hash, id});
  return id;
}

std::optional<std::pair<ResidualArena, uint32_t>> ResidualArena::from_expr(const Expr& expr) {
  ResidualArena arena;
  // Recursion follows the expression's nesting; expressions are trees the
  // caller already holds recursively.
  struct Converter {
    ResidualArena& arena;
    std::optional<uint32_t> operator()(const Expr& e) {
      switch (e.kind()) {
        case ExprKind::kU8Seq: {
          const auto& bytes = e.as<Expr::U8Seq>()->bytes;
          if (bytes.empty()) return arena.epsilon_;
          return arena.intern(
              ResidualNode{ResidualNode::Literal{
                  std::make_shared<const std::vector<uint8_t>>(bytes), 0}},
              false);
        }
        case ExprKind::kU8Class: {
          const U8Set set = e.as<Expr::U8Class>()->set;
          if (set.is_empty()) return arena.empty_;
          return arena.intern(ResidualNode{ResidualNode::Class{set}}, false);
        }
        case ExprKind::kDfa: {
          const auto& dfa = e.as<Expr::Dfa>()->dfa;
          if (!dfa || dfa->num_states() == 0) return std::nullopt;
          const uint32_t start = 0;
          return arena.dfa_states(dfa, std::span(&start, 1));
        }
        case ExprKind::kIntersect: {
          const auto* n = e.as<Expr::Intersect>();
          const auto a = (*this)(*n->expr);
          if (!a) return std::nullopt;
          const auto b = (*this)(*n->intersect);
          if (!b) return std::nullopt;
          return arena.intersect(*a, *b);
        }
        case ExprKind::kExclude: {
          const auto* n = e.as<Expr::Exclude>();
          const auto a = (*this)(*n->expr);
          if (!a) return std::nullopt;
          const auto b = (*this)(*n->exclude);
          if (!b) return std::nullopt;
          return arena.exclude(*a, *b);
        }
        case ExprKind::kSeq:
        case ExprKind::kChoice: {
          const bool is_seq = e.kind() == ExprKind::kSeq;
          const auto& items = is_seq ? e.as<Expr::Seq>()->items : e.as<Expr::Choice>()->items;
          std::vector<uint32_t> ids;
          ids.reserve(items.size());
          for (const Expr& item : items) {
            const auto id = (*this)(item);
            if (!id) return std::nullopt;
            ids.push_back(*id);
          }
          return is_seq ? arena.seq(ids) : arena.choice(ids);
        }
        case ExprKind::kRepeat: {
          const auto* n = e.as<Expr::Repeat>();
          const auto body = (*this)(*n->expr);
          if (!body) return std::nullopt;
          return arena.repeat(*body, n->min, n->max);
        }
        case ExprKind::kShared: {
          const auto& target = e.as<Expr::Shared>()->target;
          if (!target) base::fatal("shared expression without a target");
          return (*this)(*target);
        }
        case ExprKind::kEpsilon:
          return arena.epsilon_;
      }
      base::fatal("unknown expression variant");
    }
  };
  const std::optional<uint32_t> root = Converter{arena}(expr);
  if (!root) return std::nullopt;
  return std::pair<ResidualArena, uint32_t>(std::move(arena), *root);
}

// ---- Normal-form constructors ----------------------------------------------

std::optional<uint32_t> ResidualArena::seq(std::span<const uint32_t> items) {
  std::vector<uint32_t> out;
  out.reserve(items.size());
  for (uint32_t id : items) {
    check_id(id);
    if (id == empty_) return empty_;
    if (id == epsilon_) continue;
    if (const auto* s = nodes_[id].as<ResidualNode::Seq>()) {
      out.insert(out.end(), s->items.begin(), s->items.end());
    } else {
      out.push_back(id);
    }
  }
  if (out.empty()) return epsilon_;
  if (out.size() == 1) return out[0];
  bool all_nullable = true;
  for (uint32_t id : out) all_nullable = all_nullable && nullable_[id] != 0;
  return intern(ResidualNode{ResidualNode::Seq{std::move(out)}}, all_nullable);
}

std::optional<uint32_t> ResidualArena::choice(std::span<const uint32_t> items) {
  std::vector<uint32_t> out;
  out.reserve(items.size());
  for (uint32_t id : items) {
    check_id(id);
    if (id == sigma_star_) return sigma_star_;
    if (id == empty_) continue;
    if (const auto* c = nodes_[id].as<ResidualNode::Choice>()) {
      out.insert(out.end(), c->items.begin(), c->items.end());
    } else {
      out.push_back(id);
    }
  }
  sort_ids(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return empty_;
  if (out.size() == 1) return out[0];
  bool any_nullable = false;
  for (uint32_t id : out) any_nullable = any_nullable || nullable_[id] != 0;
  return intern(ResidualNode{ResidualNode::Choice{std::move(out)}}, any_nullable);
}

std::optional<uint32_t> ResidualArena::intersect(uint32_t a, uint32_t b) {
  check_id(a);
  check_id(b);
  if (a == empty_ || b == empty_) return empty_;
  if (a == sigma_star_) return b;
  if (b == sigma_star_ || a == b) return a;
  if (a == epsilon_) return nullable_[b] ? epsilon_ : empty_;
  if (b == epsilon_) return nullable_[a] ? epsilon_ : empty_;
  const bool both = nullable_[a] && nullable_[b];
  return intern(ResidualNode{ResidualNode::Intersect{std::min(a, b), std::max(a, b)}}, both);
}

std::optional<uint32_t> ResidualArena::exclude(uint32_t left, uint32_t right) {
  check_id(left);
  check_id(right);
  if (left == right || left == empty_ || right == sigma_star_) return empty_;
  if (right == empty_) return left;
  if (left == epsilon_) return nullable_[right] ? empty_ : epsilon_;
  if (right == epsilon_ && !nullable_[left]) return left;
  const bool is_nullable = nullable_[left] && !nullable_[right];
  return intern(ResidualNode{ResidualNode::Exclude{left, right}}, is_nullable);
}

std::optional<uint32_t> ResidualArena::repeat(uint32_t body, uint64_t min,
                                              std::optional<uint64_t> max) {
  check_id(body);
  if (max && *max < min) return empty_;
  if (max && *max == 0) return epsilon_;
  if (body == empty_) return min == 0 ? epsilon_ : empty_;
  if (body == epsilon_) return epsilon_;
  if (body == sigma_star_) return sigma_star_;
  if (!max && min == 0) {
    const auto* c = nodes_[body].as<ResidualNode::Class>();
    if (c && c->set == U8Set::full()) return sigma_star_;
  }
  if (nullable_[body]) {
    // x{min,max} with ε in x pads any shorter run with ε copies, so it is
    // (x − ε){0,max}; the body of a Repeat never holds ε.
    const std::optional<uint32_t> stripped = exclude(body, epsilon_);
    if (!stripped) return std::nullopt;
    if (*stripped == empty_) return epsilon_;
    body = *stripped;
    min = 0;
  } else if (max && min == 1 && *max == 1) {
    return body;
  }
  return intern(ResidualNode{ResidualNode::Repeat{body, min, max}}, min == 0);
}

std::optional<uint32_t> ResidualArena::literal(ResidualBytes bytes, uint32_t offset) {
  if (!bytes) base::fatal("residual literal without bytes");
  if (offset >= bytes->size()) return epsilon_;
  return intern(ResidualNode{ResidualNode::Literal{std::move(bytes), offset}}, false);
}

std::optional<uint32_t> ResidualArena::dfa_states(ResidualDfa dfa,
                                                  std::span<const uint32_t> states) {
  if (!dfa) base::fatal("residual DFA node without an automaton");
  const uint32_t n = dfa->num_states();
  for (uint32_t s : states)
    if (s >= n) return empty_;
  std::vector<uint32_t> closed = dfa->epsilon_closure(states);
  sort_ids(closed);
  closed.erase(std::unique(closed.begin(), closed.end()), closed.end());
  if (closed.empty()) return empty_;
  bool accepting = false;
  for (uint32_t s : closed) accepting = accepting || !dfa->state(s).finalizers.is_empty();
  return intern(ResidualNode{ResidualNode::Dfa{std::move(dfa), std::move(closed)}}, accepting);
}

// ---- Derivatives ------------------------------------------------------------

template <typename Step>
std::expected<uint32_t, std::string> ResidualArena::derive_with(uint32_t node, uint8_t byte,
                                                                Step&& step) {
  // Copies what the rule reads before any child derivative can intern and
  // move the node list.
  const ResidualNode current = nodes_[node];
  // Both operands' derivatives, combined; the first failure wins.
  const auto derive_both = [&](uint32_t a, uint32_t b, auto combine)
      -> std::expected<uint32_t, std::string> {
    const auto x = step(a, byte);
    if (!x) return x;
    const auto y = step(b, byte);
    if (!y) return y;
    return lift(combine(*x, *y));
  };
  switch (current.kind()) {
    case ResidualKind::kEmpty:
    case ResidualKind::kEpsilon:
      return empty_;
    case ResidualKind::kSigmaStar:
      return sigma_star_;
    case ResidualKind::kLiteral: {
      const auto* l = current.as<ResidualNode::Literal>();
      if (l->offset < l->bytes->size() && (*l->bytes)[l->offset] == byte)
        return lift(literal(l->bytes, l->offset + 1));
      return empty_;
    }
    case ResidualKind::kClass:
      return current.as<ResidualNode::Class>()->set.contains(byte) ? epsilon_ : empty_;
    case ResidualKind::kDfa: {
      const auto* d = current.as<ResidualNode::Dfa>();
      const uint32_t n = d->dfa->num_states();
      std::vector<uint32_t> targets;
      targets.reserve(d->states.size());
      for (uint32_t s : d->states) {
        if (s >= n) continue;
        if (const auto t = d->dfa->state(s).transition(byte)) targets.push_back(*t);
      }
      return lift(dfa_states(d->dfa, targets));
    }
    case ResidualKind::kSeq: {
      const std::vector<uint32_t>& items = current.as<ResidualNode::Seq>()->items;
      std::vector<uint32_t> parts;
      std::vector<uint32_t> rest;
      for (size_t j = 0; j < items.size(); ++j) {
        const auto d = step(items[j], byte);
        if (!d) return d;
        if (*d != empty_) {
          rest.assign(1, *d);
          rest.insert(rest.end(), items.begin() + static_cast<std::ptrdiff_t>(j) + 1,
                      items.end());
          const auto part = seq(rest);
          if (!part) return id_overflow();
          parts.push_back(*part);
        }
        if (!nullable_[items[j]]) break;
      }
      return lift(choice(parts));
    }
    case ResidualKind::kChoice: {
      const std::vector<uint32_t>& items = current.as<ResidualNode::Choice>()->items;
      std::vector<uint32_t> parts;
      parts.reserve(items.size());
      for (uint32_t item : items) {
        const auto d = step(item, byte);
        if (!d) return d;
        parts.push_back(*d);
      }
      return lift(choice(parts));
    }
    case ResidualKind::kIntersect: {
      const auto* i = current.as<ResidualNode::Intersect>();
      return derive_both(i->a, i->b, [&](uint32_t x, uint32_t y) { return intersect(x, y); });
    }
    case ResidualKind::kExclude: {
      const auto* e = current.as<ResidualNode::Exclude>();
      return derive_both(e->left, e->right, [&](uint32_t x, uint32_t y) { return exclude(x, y); });
    }
    case ResidualKind::kRepeat: {
      const auto* r = current.as<ResidualNode::Repeat>();
      const auto d = step(r->body, byte);
      if (!d) return d;
      if (*d == empty_) return empty_;
      const uint64_t min = r->min == 0 ? 0 : r->min - 1;
      std::optional<uint64_t> max = r->max;
      if (max && *max > 0) --*max;
      const auto tail = repeat(r->body, min, max);
      if (!tail) return id_overflow();
      const uint32_t pair[2] = {*d, *tail};
      return lift(seq(pair));
    }
  }
  base::fatal("unknown residual node variant");
}

std::optional<uint32_t> ResidualArena::derivative(uint32_t node, uint8_t byte) {
  check_id(node);
  if (const auto& table = transitions_[node]) {
    const uint32_t cached = (*table)[byte];
    if (cached != kNotComputed) return cached;
  }
  const std::expected<uint32_t, std::string> result =
      derive_with(node, byte, [this](uint32_t child, uint8_t b) -> std::expected<uint32_t, std::string> {
        const std::optional<uint32_t> d = derivative(child, b);
        if (!d) return id_overflow();
        return *d;
      });
  if (!result) return std::nullopt;
  std::unique_ptr<TransitionTable>& table = transitions_[node];
  if (!table) {
    table = std::make_unique<TransitionTable>();
    table->fill(kNotComputed);
  }
  (*table)[byte] = *result;
  return *result;
}

std::expected<uint32_t, std::string> ResidualArena::derivative_budgeted(
    uint32_t node, uint8_t byte, ResidualLivenessBudget& budget, ResidualDerivativeCache& cache) {
  check_id(node);
  const uint64_t key = (uint64_t{node} << 8) | byte;
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  if (budget.transitions_used == kU64Max)
    return std::unexpected(std::string("dynamic residual liveness transition count overflow"));
  const uint64_t before = budget.transitions_used++;
  if (before >= budget.transition_budget)
    return std::unexpected("dynamic residual liveness exceeded transition budget (" +
                           std::to_string(budget.transition_budget) + ")");
  const std::expected<uint32_t, std::string> result =
      derive_with(node, byte, [this, &budget, &cache](uint32_t child, uint8_t b) {
        return derivative_budgeted(child, b, budget, cache);
      });
  if (!result) return result;
  cache.emplace(key, *result);
  return result;
}

// ---- First bytes and non-emptiness ------------------------------------------

std::optional<U8Set> ResidualArena::first_bytes(uint32_t node) {
  check_id(node);
  if (first_bytes_cache_[node]) return first_bytes_cache_[node];
  // first_bytes never interns, so references into nodes_ stay valid here.
  const ResidualNode& current = nodes_[node];
  U8Set out;
  switch (current.kind()) {
    case ResidualKind::kEmpty:
    case ResidualKind::kEpsilon:
      break;
    case ResidualKind::kSigmaStar:
      out = U8Set::full();
      break;
    case ResidualKind::kLiteral: {
      const auto* l = current.as<ResidualNode::Literal>();
      if (l->offset >= l->bytes->size()) return std::nullopt;
      out.insert((*l->bytes)[l->offset]);
      break;
    }
    case ResidualKind::kClass:
      out = current.as<ResidualNode::Class>()->set;
      break;
    case ResidualKind::kDfa: {
      const auto* d = current.as<ResidualNode::Dfa>();
      for (uint32_t s : d->states) {
        if (s >= d->dfa->num_states()) return std::nullopt;
        for (const LexerTransition& t : d->dfa->state(s).transitions) out.insert(t.byte);
      }
      break;
    }
    case ResidualKind::kSeq:
      for (uint32_t item : current.as<ResidualNode::Seq>()->items) {
        const auto f = first_bytes(item);
        if (!f) return std::nullopt;
        out.union_with(*f);
        if (!nullable_[item]) break;
      }
      break;
    case ResidualKind::kChoice:
      for (uint32_t item : current.as<ResidualNode::Choice>()->items) {
        const auto f = first_bytes(item);
        if (!f) return std::nullopt;
        out.union_with(*f);
      }
      break;
    case ResidualKind::kIntersect: {
      const auto* i = current.as<ResidualNode::Intersect>();
      const auto x = first_bytes(i->a);
      if (!x) return std::nullopt;
      const auto y = first_bytes(i->b);
      if (!y) return std::nullopt;
      out = x->intersection(*y);
      break;
    }
    case ResidualKind::kExclude: {
      const auto x = first_bytes(current.as<ResidualNode::Exclude>()->left);
      if (!x) return std::nullopt;
      out = *x;
      break;
    }
    case ResidualKind::kRepeat: {
      const auto* r = current.as<ResidualNode::Repeat>();
      if (r->max && *r->max == 0) break;
      const auto x = first_bytes(r->body);
      if (!x) return std::nullopt;
      out = *x;
      break;
    }
  }
  first_bytes_cache_[node] = out;
  return out;
}

uint8_t ResidualArena::nonempty_estimate(uint32_t node) const {
  check_id(node);
  const ResidualNode& current = nodes_[node];
  switch (current.kind()) {
    case ResidualKind::kEmpty:
    case ResidualKind::kEpsilon:
      return kResidualDead;
    case ResidualKind::kSigmaStar:
    case ResidualKind::kLiteral:
    case ResidualKind::kClass:
      return kResidualLive;
    case ResidualKind::kDfa:
    case ResidualKind::kIntersect:
    case ResidualKind::kExclude:
      return kResidualUnknown;
    case ResidualKind::kSeq: {
      bool any_unknown = false;
      bool any_live = false;
      for (uint32_t item : current.as<ResidualNode::Seq>()->items) {
        const uint8_t e = nonempty_estimate(item);
        // A part that must read something but can read nothing kills the
        // whole concatenation.
        if (!nullable_[item] && e == kResidualDead) return kResidualDead;
        any_unknown = any_unknown || e == kResidualUnknown;
        any_live = any_live || e == kResidualLive;
      }
      if (any_unknown) return kResidualUnknown;
      return any_live ? kResidualLive : kResidualDead;
    }
    case ResidualKind::kChoice: {
      bool any_unknown = false;
      for (uint32_t item : current.as<ResidualNode::Choice>()->items) {
        const uint8_t e = nonempty_estimate(item);
        if (e == kResidualLive) return kResidualLive;
        any_unknown = any_unknown || e == kResidualUnknown;
      }
      return any_unknown ? kResidualUnknown : kResidualDead;
    }
    case ResidualKind::kRepeat: {
      const auto* r = current.as<ResidualNode::Repeat>();
      if (r->max && *r->max == 0) return kResidualDead;
      return nonempty_estimate(r->body);
    }
  }
  base::fatal("unknown residual node variant");
}

uint8_t ResidualArena::nonempty_cached(uint32_t node) const {
  check_id(node);
  const uint8_t cached = nonempty_cache_[node];
  if (cached != kResidualUnknown) return cached;
  const uint8_t e = nonempty_estimate(node);
  return e == kResidualUnknown ? kResidualLive : e;
}

std::expected<bool, std::string> ResidualArena::nonempty(uint32_t node,
                                                         ResidualLivenessBudget& budget) {
  check_id(node);
  if (nonempty_cache_[node] != kResidualUnknown) return nonempty_cache_[node] == kResidualLive;
  const uint8_t e = nonempty_estimate(node);
  if (e != kResidualUnknown) {
    nonempty_cache_[node] = e;
    return e == kResidualLive;
  }
  // Children are read by index each time: the searches below intern nodes.
  bool live = false;
  // Whether some item reads something; stops at the first that does.
  const auto any_nonempty =
      [&](const std::vector<uint32_t>& items) -> std::expected<bool, std::string> {
    for (uint32_t item : items) {
      const auto r = nonempty(item, budget);
      if (!r || *r) return r;
    }
    return false;
  };
  switch (nodes_[node].kind()) {
    case ResidualKind::kSeq: {
      const std::vector<uint32_t> items = nodes_[node].as<ResidualNode::Seq>()->items;
      bool has_required = false;
      for (uint32_t item : items) has_required = has_required || !nullable_[item];
      if (has_required) {
        // Every required part must read something; optional parts add ε.
        live = true;
        for (uint32_t item : items) {
          if (nullable_[item]) continue;
          const auto r = nonempty(item, budget);
          if (!r) return r;
          if (!*r) {
            live = false;
            break;
          }
        }
      } else {
        const auto any = any_nonempty(items);
        if (!any) return any;
        live = *any;
      }
      break;
    }
    case ResidualKind::kChoice: {
      const std::vector<uint32_t> items = nodes_[node].as<ResidualNode::Choice>()->items;
      const auto any = any_nonempty(items);
      if (!any) return any;
      live = *any;
      break;
    }
    case ResidualKind::kRepeat: {
      const ResidualNode::Repeat r = *nodes_[node].as<ResidualNode::Repeat>();
      if (r.max && *r.max == 0) break;
      const auto body = nonempty(r.body, budget);
      if (!body) return body;
      live = *body;
      break;
    }
    default:
      return search_nonempty(node, budget);
  }
  nonempty_cache_[node] = live ? kResidualLive : kResidualDead;
  return live;
}

std::expected<bool, std::string> ResidualArena::search_nonempty(uint32_t node,
                                                                ResidualLivenessBudget& budget) {
  const auto count_state = [&budget]() -> std::optional<std::string> {
    if (budget.states_used == kU64Max)
      return std::string("dynamic residual liveness state count overflow");
    const uint64_t before = budget.states_used++;
    if (before >= budget.state_budget)
      return "dynamic residual liveness exceeded state budget (" +
             std::to_string(budget.state_budget) + ")";
    return std::nullopt;
  };
  ResidualDerivativeCache cache;
  // The visited set only answers membership; the queue fixes the order.
  base::FxHashSet<uint32_t> visited;
  std::vector<uint32_t> queue;
  visited.insert(node);
  queue.push_back(node);
  if (auto error = count_state()) return std::unexpected(std::move(*error));
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t v = queue[head];
    const std::optional<U8Set> first = first_bytes(v);
    if (!first)
      return std::unexpected(std::string("dynamic residual FIRST-set construction overflow"));
    for (uint8_t b : *first) {
      const auto d = derivative_budgeted(v, b, budget, cache);
      if (!d) return std::unexpected(d.error());
      if (*d == empty_) continue;
      if (nullable_[*d]) {
        nonempty_cache_[node] = kResidualLive;
        return true;
      }
      if (!visited.insert(*d).second) continue;
      if (auto error = count_state()) return std::unexpected(std::move(*error));
      queue.push_back(*d);
    }
  }
  nonempty_cache_[node] = kResidualDead;
  return false;
}

// ---- Accessors --------------------------------------------------------------

void ResidualArena::check_id(uint32_t id) const {
  if (id >= nodes_.size()) base::fatal("residual arena node id out of range");
}

const ResidualNode& ResidualArena::node(uint32_t id) const {
  check_id(id);
  return nodes_[id];
}

bool ResidualArena::nullable(uint32_t id) const {
  check_id(id);
  return nullable_[id] != 0;
}

uint8_t ResidualArena::nonempty_cache(uint32_t id) const {
  check_id(id);
  return nonempty_cache_[id];
}

std::string ResidualArena::debug_string(uint32_t id) const {
  check_id(id);
  const ResidualNode& current = nodes_[id];
  const auto list = [this](std::string name, const std::vector<uint32_t>& items) {
    name += "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) name += ", ";
      name += debug_string(items[i]);
    }
    return name + "]";
  };
  switch (current.kind()) {
    case ResidualKind::kEmpty:
      return "Empty";
    case ResidualKind::kEpsilon:
      return "Epsilon";
    case ResidualKind::kSigmaStar:
      return "SigmaStar";
    case ResidualKind::kLiteral: {
      const auto* l = current.as<ResidualNode::Literal>();
      std::string out = "Literal(\"";
      append_escaped(out, *l->bytes);
      return out + "\"@" + std::to_string(l->offset) + ")";
    }
    case ResidualKind::kClass:
      return "Class(" + current.as<ResidualNode::Class>()->set.debug_string() + ")";
    case ResidualKind::kDfa: {
      std::string out = "Dfa(";
      const auto& states = current.as<ResidualNode::Dfa>()->states;
      for (size_t i = 0; i < states.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(states[i]);
      }
      return out + ")";
    }
    case ResidualKind::kSeq:
      return list("Seq", current.as<ResidualNode::Seq>()->items);
    case ResidualKind::kChoice:
      return list("Choice", current.as<ResidualNode::Choice>()->items);
    case ResidualKind::kIntersect: {
      const auto* i = current.as<ResidualNode::Intersect>();
      return "Intersect(" + debug_string(i->a) + ", " + debug_string(i->b) + ")";
    }
    case ResidualKind::kExclude: {
      const auto* e = current.as<ResidualNode::Exclude>();
      return "Exclude(" + debug_string(e->left) + ", " + debug_string(e->right) + ")";
    }
    case ResidualKind::kRepeat: {
      const auto* r = current.as<ResidualNode::Repeat>();
      return "Repeat(" + debug_string(r->body) + ", " + std::to_string(r->min) + ", " +
             (r->max ? "Some(" + std::to_string(*r->max) + ")" : std::string("None")) + ")";
    }
  }
  base::fatal("unknown residual node variant");
}

}  // namespace quorvel::lexer
