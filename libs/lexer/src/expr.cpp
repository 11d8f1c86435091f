// The terminal expression tree: smart constructors, normalization, the
// nullability and last-byte analyses, structural equality, hashing and the
// debug form. See expr.hpp for the contracts.
#include "quorvel/lexer/expr.hpp"

#include <ostream>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

Expr Expr::dfa(std::shared_ptr<const LexerDfa> dfa) {
  QUORVEL_CHECK(dfa != nullptr && dfa->num_states() > 0);
  return Expr(Dfa{std::move(dfa)});
}

Expr Expr::shared(std::shared_ptr<const Expr> target) {
  QUORVEL_CHECK(target != nullptr);
  return Expr(Shared{std::move(target)});
}

// ---- Smart constructors ----------------------------------------------------

Expr Expr::seq(std::vector<Expr> items) {
  // One level of nested sequences is spliced; their elements are not
  // examined again, so Seq [A, Seq [B, Seq [C]]] keeps the innermost Seq.
  std::vector<Expr> flat;
  flat.reserve(items.size());
  for (Expr& item : items) {
    if (auto* inner = std::get_if<Seq>(&item.node_)) {
      for (Expr& e : inner->items) flat.push_back(std::move(e));
    } else if (!std::holds_alternative<Epsilon>(item.node_)) {
      flat.push_back(std::move(item));
    }
  }
  if (flat.empty()) return epsilon();

  std::vector<Expr> out;
  out.reserve(flat.size());
  for (Expr& e : flat) {
    if (const auto* cls = std::get_if<U8Class>(&e.node_); cls && cls->set.count() == 1) {
      e = byte(*cls->set.iter().next());
    }
    if (auto* lit = std::get_if<U8Seq>(&e.node_); lit && !out.empty()) {
      if (auto* prev = std::get_if<U8Seq>(&out.back().node_)) {
        prev->bytes.insert(prev->bytes.end(), lit->bytes.begin(), lit->bytes.end());
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  if (out.size() == 1) return std::move(out.front());
  return raw_seq(std::move(out));
}

Expr Expr::choice(std::vector<Expr> items) {
  // A work list instead of recursion: nested alternatives at any depth are
  // spliced without stack growth, leaves coming out in reverse walk order.
  std::vector<Expr> work = std::move(items);
  std::vector<Expr> flat;
  flat.reserve(work.size());
  while (!work.empty()) {
    Expr e = std::move(work.back());
    work.pop_back();
    if (auto* inner = std::get_if<Choice>(&e.node_)) {
      for (Expr& alt : inner->items) work.push_back(std::move(alt));
    } else {
      flat.push_back(std::move(e));
    }
  }
  if (flat.size() == 1) return std::move(flat.front());
  if (flat.empty()) return raw_choice({});

  U8Set merged;
  std::vector<Expr> out;
  out.reserve(flat.size());
  for (Expr& e : flat) {
    if (const auto* cls = std::get_if<U8Class>(&e.node_)) {
      merged.union_with(cls->set);
    } else if (const auto* lit = std::get_if<U8Seq>(&e.node_); lit && lit->bytes.size() == 1) {
      merged.insert(lit->bytes[0]);
    } else {
      out.push_back(std::move(e));
    }
  }
  if (!merged.is_empty()) out.push_back(byte_class(merged));
  if (out.size() == 1) return std::move(out.front());
  return raw_choice(std::move(out));
}

Expr Expr::normalize(Expr expr) {
  Node& node = expr.node_;
  switch (expr.kind()) {
    case ExprKind::kU8Seq:
    case ExprKind::kU8Class:
    case ExprKind::kDfa:
    case ExprKind::kEpsilon:
      return expr;
    case ExprKind::kIntersect: {
      auto& n = std::get<Intersect>(node);
      return intersect(normalize(std::move(*n.expr)), normalize(std::move(*n.intersect)));
    }
    case ExprKind::kExclude: {
      auto& n = std::get<Exclude>(node);
      return exclude(normalize(std::move(*n.expr)), normalize(std::move(*n.exclude)));
    }
    case ExprKind::kSeq:
    case ExprKind::kChoice: {
      const bool is_seq = expr.kind() == ExprKind::kSeq;
      std::vector<Expr>& items =
          is_seq ? std::get<Seq>(node).items : std::get<Choice>(node).items;
      std::vector<Expr> normalized;
      normalized.reserve(items.size());
      for (Expr& e : items) normalized.push_back(normalize(std::move(e)));
      return is_seq ? seq(std::move(normalized)) : choice(std::move(normalized));
    }
    case ExprKind::kRepeat: {
      auto& n = std::get<Repeat>(node);
      Expr body = normalize(std::move(*n.expr));
      if (n.min == 0 && n.max == uint64_t{0}) return epsilon();
      if (n.min == 1 && n.max == uint64_t{1}) return body;
      return repeat(std::move(body), n.min, n.max);
    }
    case ExprKind::kShared: {
      // The target may be referenced elsewhere: normalize a private copy.
      const Expr& target = *std::get<Shared>(node).target;
      return share(normalize(target.clone()));
    }
  }
  base::fatal("Expr variant index out of range");
}

// ---- Queries ----------------------------------------------------------------

bool Expr::is_nullable() const {
  switch (kind()) {
    case ExprKind::kU8Seq:
      return std::get<U8Seq>(node_).bytes.empty();
    case ExprKind::kU8Class:
      return false;
    case ExprKind::kDfa:
      return !std::get<Dfa>(node_).dfa->state(0).finalizers.is_empty();
    case ExprKind::kIntersect: {
      const auto& n = std::get<Intersect>(node_);
      return n.expr->is_nullable() && n.intersect->is_nullable();
    }
    case ExprKind::kSeq:
      for (const Expr& e : std::get<Seq>(node_).items) {
        if (!e.is_nullable()) return false;
      }
      return true;
    case ExprKind::kChoice:
      for (const Expr& e : std::get<Choice>(node_).items) {
        if (e.is_nullable()) return true;
      }
      return false;
    case ExprKind::kExclude: {
      const auto& n = std::get<Exclude>(node_);
      return n.expr->is_nullable() && !n.exclude->is_nullable();
    }
    case ExprKind::kRepeat: {
      const auto& n = std::get<Repeat>(node_);
      return n.min == 0 || n.expr->is_nullable();
    }
    case ExprKind::kShared:
      return std::get<Shared>(node_).target->is_nullable();
    case ExprKind::kEpsilon:
      return true;
  }
  base::fatal("Expr variant index out of range");
}

namespace {

LastBytes dfa_last_bytes(const LexerDfa& dfa) {
  if (dfa.has_epsilons()) return LastBytes{U8Set::full(), true};
  const std::span<const LexerDfaState> states = dfa.states();
  LastBytes out;
  for (const LexerDfaState& state : states) {
    for (const LexerTransition& t : state.transitions) {
      if (t.target < states.size() && !states[t.target].finalizers.is_empty()) {
        out.bytes.insert(t.byte);
      }
    }
  }
  out.nullable = !states[0].finalizers.is_empty();
  return out;
}

}  // namespace

LastBytes Expr::last_bytes() const {
  const Expr* e = this;
  while (const auto* sh = std::get_if<Shared>(&e->node_)) e = sh->target.get();

  switch (e->kind()) {
    case ExprKind::kU8Seq: {
      const auto& bytes = std::get<U8Seq>(e->node_).bytes;
      if (bytes.empty()) return LastBytes{U8Set{}, true};
      U8Set last;
      last.insert(bytes.back());
      return LastBytes{last, false};
    }
    case ExprKind::kU8Class:
      return LastBytes{std::get<U8Class>(e->node_).set, false};
    case ExprKind::kDfa:
      return dfa_last_bytes(*std::get<Dfa>(e->node_).dfa);
    case ExprKind::kIntersect: {
      const auto& n = std::get<Intersect>(e->node_);
      const LastBytes a = n.expr->last_bytes();
      const LastBytes b = n.intersect->last_bytes();
      return LastBytes{a.bytes.intersection(b.bytes), a.nullable && b.nullable};
    }
    case ExprKind::kSeq: {
      LastBytes acc{U8Set{}, true};
      for (const Expr& item : std::get<Seq>(e->node_).items) {
        const LastBytes x = item.last_bytes();
        acc.bytes = x.nullable ? x.bytes.union_(acc.bytes) : x.bytes;
        acc.nullable = acc.nullable && x.nullable;
      }
      return acc;
    }
    case ExprKind::kChoice: {
      LastBytes acc{U8Set{}, false};
      for (const Expr& item : std::get<Choice>(e->node_).items) {
        const LastBytes x = item.last_bytes();
        acc.bytes.union_with(x.bytes);
        acc.nullable = acc.nullable || x.nullable;
      }
      return acc;
    }
    case ExprKind::kExclude: {
      const auto& n = std::get<Exclude>(e->node_);
      const LastBytes a = n.expr->last_bytes();
      return LastBytes{a.bytes, a.nullable && !n.exclude->is_nullable()};
    }
    case ExprKind::kRepeat: {
      const auto& n = std::get<Repeat>(e->node_);
      if (n.max == uint64_t{0}) return LastBytes{U8Set{}, true};
      const LastBytes body = n.expr->last_bytes();
      return LastBytes{body.bytes, n.min == 0 || body.nullable};
    }
    case ExprKind::kShared:  // looked through above
    case ExprKind::kEpsilon:
      return LastBytes{U8Set{}, true};
  }
  base::fatal("Expr variant index out of range");
}

bool Expr::eq(const Expr& other) const {
  // The second operand of Intersect and Exclude and the target of Shared
  // are compared by looping, so right-leaning chains cost no stack.
  const Expr* a = this;
  const Expr* b = &other;
  while (true) {
    if (a == b) return true;
    if (a->kind() != b->kind()) return false;
    switch (a->kind()) {
      case ExprKind::kU8Seq:
        return std::get<U8Seq>(a->node_).bytes == std::get<U8Seq>(b->node_).bytes;
      case ExprKind::kU8Class:
        return std::get<U8Class>(a->node_).set == std::get<U8Class>(b->node_).set;
      case ExprKind::kDfa: {
        const LexerDfa* x = std::get<Dfa>(a->node_).dfa.get();
        const LexerDfa* y = std::get<Dfa>(b->node_).dfa.get();
        return x == y || x->eq(*y);
      }
      case ExprKind::kIntersect: {
        const auto& x = std::get<Intersect>(a->node_);
        const auto& y = std::get<Intersect>(b->node_);
        if (!x.expr->eq(*y.expr)) return false;
        a = &*x.intersect;
        b = &*y.intersect;
        continue;
      }
      case ExprKind::kExclude: {
        const auto& x = std::get<Exclude>(a->node_);
        const auto& y = std::get<Exclude>(b->node_);
        if (!x.expr->eq(*y.expr)) return false;
        a = &*x.exclude;
        b = &*y.exclude;
        continue;
      }
      case ExprKind::kSeq:
      case ExprKind::kChoice: {
        const std::vector<Expr>& x = a->kind() == ExprKind::kSeq
                                         ? std::get<Seq>(a->node_).items
                                         : std::get<Choice>(a->node_).items;
        const std::vector<Expr>& y = b->kind() == ExprKind::kSeq
                                         ? std::get<Seq>(b->node_).items
                                         : std::get<Choice>(b->node_).items;
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
          if (!x[i].eq(y[i])) return false;
        }
        return true;
      }
      case ExprKind::kRepeat: {
        const auto& x = std::get<Repeat>(a->node_);
        const auto& y = std::get<Repeat>(b->node_);
        return x.min == y.min && x.max == y.max && x.expr->eq(*y.expr);
      }
      case ExprKind::kShared:
        a = std::get<Shared>(a->node_).target.get();
        b = std::get<Shared>(b->node_).target.get();
        continue;
      case ExprKind::kEpsilon:
        return true;
    }
    base::fatal("Expr variant index out of range");
  }
}

void Expr::hash(base::FxHasher& h) const {
  const Expr* e = this;
  while (true) {
    h.add(static_cast<uint64_t>(e->kind()));
    switch (e->kind()) {
      case ExprKind::kU8Seq:
        h.write_length_prefixed(std::get<U8Seq>(e->node_).bytes);
        return;
      case ExprKind::kU8Class:
        for (uint64_t w : std::get<U8Class>(e->node_).set.words()) h.add(w);
        return;
      case ExprKind::kDfa:
        h.add(std::get<Dfa>(e->node_).dfa->fingerprint());
        return;
      case ExprKind::kIntersect: {
        const auto& n = std::get<Intersect>(e->node_);
        n.expr->hash(h);
        e = &*n.intersect;
        continue;
      }
      case ExprKind::kExclude: {
        const auto& n = std::get<Exclude>(e->node_);
        n.expr->hash(h);
        e = &*n.exclude;
        continue;
      }
      case ExprKind::kSeq:
      case ExprKind::kChoice: {
        const std::vector<Expr>& items = e->kind() == ExprKind::kSeq
                                             ? std::get<Seq>(e->node_).items
                                             : std::get<Choice>(e->node_).items;
        h.add(static_cast<uint64_t>(items.size()));
        for (const Expr& item : items) item.hash(h);
        return;
      }
      case ExprKind::kRepeat: {
        const auto& n = std::get<Repeat>(e->node_);
        n.expr->hash(h);
        h.add(n.min);
        if (n.max) {
          h.add(1);
          h.add(*n.max);
        } else {
          h.add(0);
        }
        return;
      }
      case ExprKind::kShared:
        // The target stands in for the reference, its own tag included.
        e = std::get<Shared>(e->node_).target.get();
        continue;
      case ExprKind::kEpsilon:
        return;
    }
    base::fatal("Expr variant index out of range");
  }
}

// ---- Debug form --------------------------------------------------------------

namespace {

void append_list(std::string& out, const std::vector<Expr>& items);

void append_debug(std::string& out, const Expr& e) {
  switch (e.kind()) {
    case ExprKind::kU8Seq: {
      out += "U8Seq([";
      bool first = true;
      for (uint8_t b : e.as<Expr::U8Seq>()->bytes) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      out += "])";
      return;
    }
    case ExprKind::kU8Class:
      out += "U8Class(" + e.as<Expr::U8Class>()->set.debug_string() + ")";
      return;
    case ExprKind::kDfa:
      out += "DFA { .. }";
      return;
    case ExprKind::kIntersect: {
      const auto* n = e.as<Expr::Intersect>();
      out += "Intersect { expr: ";
      append_debug(out, *n->expr);
      out += ", intersect: ";
      append_debug(out, *n->intersect);
      out += " }";
      return;
    }
    case ExprKind::kSeq:
      out += "Seq(";
      append_list(out, e.as<Expr::Seq>()->items);
      out += ")";
      return;
    case ExprKind::kChoice:
      out += "Choice(";
      append_list(out, e.as<Expr::Choice>()->items);
      out += ")";
      return;
    case ExprKind::kExclude: {
      const auto* n = e.as<Expr::Exclude>();
      out += "Exclude { expr: ";
      append_debug(out, *n->expr);
      out += ", exclude: ";
      append_debug(out, *n->exclude);
      out += " }";
      return;
    }
    case ExprKind::kRepeat: {
      const auto* n = e.as<Expr::Repeat>();
      out += "Repeat { expr: ";
      append_debug(out, *n->expr);
      out += ", min: " + std::to_string(n->min) + ", max: ";
      out += n->max ? "Some(" + std::to_string(*n->max) + ")" : std::string("None");
      out += " }";
      return;
    }
    case ExprKind::kShared:
      out += "Shared(";
      append_debug(out, *e.as<Expr::Shared>()->target);
      out += ")";
      return;
    case ExprKind::kEpsilon:
      out += "Epsilon";
      return;
  }
}

void append_list(std::string& out, const std::vector<Expr>& items) {
  out += "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    append_debug(out, items[i]);
  }
  out += "]";
}

}  // namespace

std::string Expr::debug_string() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

void PrintTo(const Expr& e, std::ostream* os) { *os << e.debug_string(); }

}  // namespace quorvel::lexer
