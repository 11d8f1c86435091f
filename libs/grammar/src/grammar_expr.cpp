// GrammarExpr value semantics (copy, move, destruction), structural equality,
// hashing and size, plus the NamedGrammar queries.
//
// Every walk here keeps its own stack: expressions parsed from user text can
// be nested far deeper than the call stack allows, and a value must be
// copyable, comparable and destructible whatever its depth.
#include "quorvel/grammar/grammar_expr.hpp"

#include <cstdio>
#include <limits>
#include <ostream>

#include "absl/container/inlined_vector.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/grammar/grammar_expr_walk.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::grammar {

// ---------------------------------------------------------------------------
// Quantifier.

std::uint64_t Quantifier::min_count() const {
  switch (kind()) {
    case QuantifierKind::kOptional:
    case QuantifierKind::kZeroOrMore:
      return 0;
    case QuantifierKind::kOneOrMore:
      return 1;
    case QuantifierKind::kRange:
      return std::get<Range>(node_).min;
  }
  return 0;
}

std::optional<std::uint64_t> Quantifier::max_count() const {
  switch (kind()) {
    case QuantifierKind::kOptional:
      return 1;
    case QuantifierKind::kZeroOrMore:
    case QuantifierKind::kOneOrMore:
      return std::nullopt;
    case QuantifierKind::kRange:
      return std::get<Range>(node_).max;
  }
  return std::nullopt;
}

void Quantifier::hash(base::FxHasher& h) const {
  h.add(static_cast<std::uint64_t>(node_.index()));
  if (const Range* r = as<Range>()) {
    h.add(r->min);
    h.add(r->max.has_value() ? 1 : 0);
    if (r->max) h.add(*r->max);
  }
}

std::string Quantifier::debug_string() const {
  switch (kind()) {
    case QuantifierKind::kOptional:
      return "Optional";
    case QuantifierKind::kZeroOrMore:
      return "ZeroOrMore";
    case QuantifierKind::kOneOrMore:
      return "OneOrMore";
    case QuantifierKind::kRange: {
      const Range& r = std::get<Range>(node_);
      std::string out = "Range { min: " + std::to_string(r.min) + ", max: ";
      out += r.max ? "Some(" + std::to_string(*r.max) + ")" : std::string("None");
      return out + " }";
    }
  }
  return "";
}

void PrintTo(const Quantifier& q, std::ostream* os) { *os << q.debug_string(); }

// ---------------------------------------------------------------------------
// Copy, move, destruction.

namespace {

// Walk stacks live inline for shallow expressions (the common case: keys of
// memo tables, symbols) and spill to the heap only for deep or wide ones.
using CopyStack = absl::InlinedVector<std::pair<const GrammarExpr*, GrammarExpr*>, 16>;

// Makes `dst` an empty placeholder child and schedules the copy of `src` into
// it; an empty source box stays empty.
void schedule_child(const Box<GrammarExpr>& src, Box<GrammarExpr>& dst, CopyStack& stack) {
  if (!src) {
    dst.reset();
    return;
  }
  stack.emplace_back(src.get(), dst.get());
}

Box<GrammarExpr> placeholder() { return Box<GrammarExpr>(GrammarExpr()); }

bool has_inner_nodes(const GrammarExpr::Node& node);

}  // namespace

GrammarExpr::GrammarExpr(const GrammarExpr& other) : node_(Empty{}) {
  if (!has_inner_nodes(other.node_)) {
    node_ = other.node_;  // a leaf (or a node without children)
    return;
  }
  CopyStack stack;
  stack.emplace_back(&other, this);
  while (!stack.empty()) {
    const auto [src, dst] = stack.back();
    stack.pop_back();
    // `dst` is a fresh Empty node; fill it one level deep and schedule the
    // children.
    switch (src->kind()) {
      case GrammarExprKind::kGroup: {
        auto& d = dst->node_.emplace<Group>(Group{placeholder()});
        schedule_child(std::get<Group>(src->node_).child, d.child, stack);
        break;
      }
      case GrammarExprKind::kSequence: {
        const auto& s = std::get<Sequence>(src->node_);
        auto& d = dst->node_.emplace<Sequence>();
        d.items.resize(s.items.size());
        for (std::size_t i = 0; i < s.items.size(); ++i) stack.emplace_back(&s.items[i], &d.items[i]);
        break;
      }
      case GrammarExprKind::kChoice: {
        const auto& s = std::get<Choice>(src->node_);
        auto& d = dst->node_.emplace<Choice>();
        d.alternatives.resize(s.alternatives.size());
        for (std::size_t i = 0; i < s.alternatives.size(); ++i) {
          stack.emplace_back(&s.alternatives[i], &d.alternatives[i]);
        }
        break;
      }
      case GrammarExprKind::kSubtract: {
        const auto& s = std::get<Subtract>(src->node_);
        auto& d = dst->node_.emplace<Subtract>(Subtract{placeholder(), placeholder()});
        schedule_child(s.left, d.left, stack);
        schedule_child(s.right, d.right, stack);
        break;
      }
      case GrammarExprKind::kIntersect: {
        const auto& s = std::get<Intersect>(src->node_);
        auto& d = dst->node_.emplace<Intersect>(Intersect{placeholder(), placeholder()});
        schedule_child(s.left, d.left, stack);
        schedule_child(s.right, d.right, stack);
        break;
      }
      case GrammarExprKind::kRepeat: {
        const auto& s = std::get<Repeat>(src->node_);
        auto& d = dst->node_.emplace<Repeat>(Repeat{placeholder(), s.quantifier});
        schedule_child(s.child, d.child, stack);
        break;
      }
      case GrammarExprKind::kSeparatedSequence: {
        const auto& s = std::get<SeparatedSequence>(src->node_);
        auto& d = dst->node_.emplace<SeparatedSequence>(
            SeparatedSequence{{}, placeholder(), s.allow_empty});
        d.items.reserve(s.items.size());
        for (const SeparatedItem& item : s.items) {
          d.items.push_back(SeparatedItem{placeholder(), item.quantifier});
        }
        for (std::size_t i = 0; i < s.items.size(); ++i) {
          schedule_child(s.items[i].expr, d.items[i].expr, stack);
        }
        schedule_child(s.separator, d.separator, stack);
        break;
      }
      default:
        // Leaves (an ExprNFA payload copies itself: its symbols copy
        // iteratively in turn).
        dst->node_ = src->node_;
        break;
    }
  }
}

GrammarExpr& GrammarExpr::operator=(const GrammarExpr& other) {
  if (this != &other) {
    GrammarExpr copy(other);
    *this = std::move(copy);
  }
  return *this;
}

GrammarExpr::GrammarExpr(GrammarExpr&& other) noexcept : node_(std::move(other.node_)) {
  other.node_.emplace<Empty>();
}

GrammarExpr& GrammarExpr::operator=(GrammarExpr&& other) noexcept {
  if (this != &other) {
    // `other` may live inside the old tree (e = std::move(child of e)); the
    // old tree is released only after its contents have been taken.
    GrammarExpr old(std::move(*this));
    node_ = std::move(other.node_);
    other.node_.emplace<Empty>();
  }
  return *this;
}

namespace {

// Moves the owned children of `node` onto `out`, leaving empty boxes and
// lists behind. ExprNFA payloads stay: their symbols are destroyed one
// expression at a time, each iteratively.
void detach_children(GrammarExpr::Node& node, std::vector<GrammarExpr>& out) {
  const auto take = [&](Box<GrammarExpr>& box) {
    if (box) {
      out.push_back(std::move(*box));
      box.reset();
    }
  };
  const auto take_all = [&](std::vector<GrammarExpr>& items) {
    for (GrammarExpr& item : items) out.push_back(std::move(item));
    items.clear();
  };
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Group> ||
                      std::is_same_v<T, GrammarExpr::Repeat>) {
          take(n.child);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
          take_all(n.items);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
          take_all(n.alternatives);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract> ||
                             std::is_same_v<T, GrammarExpr::Intersect>) {
          take(n.left);
          take(n.right);
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          for (GrammarExpr::SeparatedItem& item : n.items) take(item.expr);
          n.items.clear();
          take(n.separator);
        }
      },
      node);
}

bool has_inner_nodes(const GrammarExpr::Node& node) {
  return std::visit(
      [](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Group> ||
                      std::is_same_v<T, GrammarExpr::Repeat>) {
          return static_cast<bool>(n.child);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
          return !n.items.empty();
        } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
          return !n.alternatives.empty();
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract> ||
                             std::is_same_v<T, GrammarExpr::Intersect>) {
          return static_cast<bool>(n.left) || static_cast<bool>(n.right);
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          return !n.items.empty() || static_cast<bool>(n.separator);
        } else {
          return false;
        }
      },
      node);
}

}  // namespace

GrammarExpr::~GrammarExpr() {
  if (!has_inner_nodes(node_)) return;
  // Flatten the tree onto one explicit stack: every node popped gives up its
  // children before it dies, so no destructor below this one recurses.
  std::vector<GrammarExpr> pending;
  detach_children(node_, pending);
  while (!pending.empty()) {
    GrammarExpr top(std::move(pending.back()));
    pending.pop_back();
    detach_children(top.node_, pending);
  }
}

// ---------------------------------------------------------------------------
// Factories.

GrammarExpr GrammarExpr::group(GrammarExpr child) {
  return GrammarExpr(Node(Group{Box<GrammarExpr>(std::move(child))}));
}

GrammarExpr GrammarExpr::sequence(std::vector<GrammarExpr> items) {
  return GrammarExpr(Node(Sequence{std::move(items)}));
}

GrammarExpr GrammarExpr::choice(std::vector<GrammarExpr> alternatives) {
  return GrammarExpr(Node(Choice{std::move(alternatives)}));
}

GrammarExpr GrammarExpr::subtract(GrammarExpr left, GrammarExpr right) {
  return GrammarExpr(
      Node(Subtract{Box<GrammarExpr>(std::move(left)), Box<GrammarExpr>(std::move(right))}));
}

GrammarExpr GrammarExpr::intersect(GrammarExpr left, GrammarExpr right) {
  return GrammarExpr(
      Node(Intersect{Box<GrammarExpr>(std::move(left)), Box<GrammarExpr>(std::move(right))}));
}

GrammarExpr GrammarExpr::repeat(GrammarExpr child, Quantifier quantifier) {
  return GrammarExpr(Node(Repeat{Box<GrammarExpr>(std::move(child)), quantifier}));
}

GrammarExpr GrammarExpr::dfa(std::shared_ptr<const lexer::LexerDfa> dfa) {
  if (!dfa) base::fatal("GrammarExpr::Dfa needs a lexer DFA");
  return GrammarExpr(Node(Dfa{std::move(dfa)}));
}

GrammarExpr GrammarExpr::separated_sequence(
    std::vector<std::pair<GrammarExpr, std::optional<Quantifier>>> items, GrammarExpr separator,
    bool allow_empty) {
  SeparatedSequence s{{}, Box<GrammarExpr>(std::move(separator)), allow_empty};
  s.items.reserve(items.size());
  for (auto& [expr, quantifier] : items) {
    s.items.push_back(SeparatedItem{Box<GrammarExpr>(std::move(expr)), quantifier});
  }
  return GrammarExpr(Node(std::move(s)));
}

GrammarExpr GrammarExpr::expr_nfa(grammar::ExprNFA automaton) {
  return GrammarExpr(Node(ExprNFA{Box<grammar::ExprNFA>(std::move(automaton))}));
}

const GrammarExpr& GrammarExpr::without_groups() const {
  const GrammarExpr* e = this;
  while (const Group* g = e->as<Group>()) {
    if (!g->child) break;
    e = g->child.get();
  }
  return *e;
}

// ---------------------------------------------------------------------------
// Equality.

bool GrammarExpr::eq(const GrammarExpr& other) const {
  absl::InlinedVector<std::pair<const GrammarExpr*, const GrammarExpr*>, 16> stack;
  stack.emplace_back(this, &other);
  // Schedules two boxes; false when exactly one is empty.
  const auto boxes = [&](const Box<GrammarExpr>& a, const Box<GrammarExpr>& b) {
    if (!a || !b) return !a && !b;
    stack.emplace_back(a.get(), b.get());
    return true;
  };
  const auto lists = [&](const std::vector<GrammarExpr>& a, const std::vector<GrammarExpr>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) stack.emplace_back(&a[i], &b[i]);
    return true;
  };
  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    if (a == b) continue;
    if (a->node_.index() != b->node_.index()) return false;
    bool same = true;
    switch (a->kind()) {
      case GrammarExprKind::kRef:
        same = std::get<Ref>(a->node_).name == std::get<Ref>(b->node_).name;
        break;
      case GrammarExprKind::kGroup:
        same = boxes(std::get<Group>(a->node_).child, std::get<Group>(b->node_).child);
        break;
      case GrammarExprKind::kSequence:
        same = lists(std::get<Sequence>(a->node_).items, std::get<Sequence>(b->node_).items);
        break;
      case GrammarExprKind::kChoice:
        same = lists(std::get<Choice>(a->node_).alternatives,
                     std::get<Choice>(b->node_).alternatives);
        break;
      case GrammarExprKind::kEmpty:
      case GrammarExprKind::kAnyByte:
        break;
      case GrammarExprKind::kSubtract: {
        const auto& x = std::get<Subtract>(a->node_);
        const auto& y = std::get<Subtract>(b->node_);
        same = boxes(x.left, y.left) && boxes(x.right, y.right);
        break;
      }
      case GrammarExprKind::kIntersect: {
        const auto& x = std::get<Intersect>(a->node_);
        const auto& y = std::get<Intersect>(b->node_);
        same = boxes(x.left, y.left) && boxes(x.right, y.right);
        break;
      }
      case GrammarExprKind::kRepeat: {
        const auto& x = std::get<Repeat>(a->node_);
        const auto& y = std::get<Repeat>(b->node_);
        same = x.quantifier == y.quantifier && boxes(x.child, y.child);
        break;
      }
      case GrammarExprKind::kLiteral:
        same = std::get<Literal>(a->node_).bytes == std::get<Literal>(b->node_).bytes;
        break;
      case GrammarExprKind::kToken:
        same = std::get<Token>(a->node_).token_id == std::get<Token>(b->node_).token_id;
        break;
      case GrammarExprKind::kCharClass: {
        const auto& x = std::get<CharClass>(a->node_);
        const auto& y = std::get<CharClass>(b->node_);
        same = x.class_text == y.class_text && x.negated == y.negated && x.utf8 == y.utf8;
        break;
      }
      case GrammarExprKind::kRegex:
        same = std::get<Regex>(a->node_).pattern == std::get<Regex>(b->node_).pattern;
        break;
      case GrammarExprKind::kDfa: {
        const auto& x = std::get<Dfa>(a->node_).dfa;
        const auto& y = std::get<Dfa>(b->node_).dfa;
        same = x == y || (x && y && *x == *y);
        break;
      }
      case GrammarExprKind::kSeparatedSequence: {
        const auto& x = std::get<SeparatedSequence>(a->node_);
        const auto& y = std::get<SeparatedSequence>(b->node_);
        same = x.allow_empty == y.allow_empty && x.items.size() == y.items.size() &&
               boxes(x.separator, y.separator);
        for (std::size_t i = 0; same && i < x.items.size(); ++i) {
          same = x.items[i].quantifier == y.items[i].quantifier &&
                 boxes(x.items[i].expr, y.items[i].expr);
        }
        break;
      }
      case GrammarExprKind::kExprNFA: {
        const auto& x = std::get<ExprNFA>(a->node_).automaton;
        const auto& y = std::get<ExprNFA>(b->node_).automaton;
        same = (!x || !y) ? (!x && !y) : (x.get() == y.get() || *x == *y);
        break;
      }
    }
    if (!same) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Hashing.

namespace {

// One step of the hashing walk: an expression to hash, or a field that comes
// after an expression in declaration order.
struct HashTask {
  enum class Kind : std::uint8_t { kExpr, kQuantifier, kOptionalQuantifier, kWord };
  Kind kind;
  const void* ptr;
  std::uint64_t word;
};

// The word fed for an empty box (never present in a valid value).
constexpr std::uint64_t kMissingChild = 0x9e3779b97f4a7c15ULL;

}  // namespace

void GrammarExpr::hash(base::FxHasher& h) const {
  absl::InlinedVector<HashTask, 16> stack;
  stack.push_back({HashTask::Kind::kExpr, this, 0});
  const auto push_expr = [&](const GrammarExpr* e) {
    if (e == nullptr) {
      stack.push_back({HashTask::Kind::kWord, nullptr, kMissingChild});
    } else {
      stack.push_back({HashTask::Kind::kExpr, e, 0});
    }
  };
  while (!stack.empty()) {
    const HashTask task = stack.back();
    stack.pop_back();
    switch (task.kind) {
      case HashTask::Kind::kWord:
        h.add(task.word);
        continue;
      case HashTask::Kind::kQuantifier:
        static_cast<const Quantifier*>(task.ptr)->hash(h);
        continue;
      case HashTask::Kind::kOptionalQuantifier: {
        const auto* q = static_cast<const std::optional<Quantifier>*>(task.ptr);
        h.add(q->has_value() ? 1 : 0);
        if (q->has_value()) (*q)->hash(h);
        continue;
      }
      case HashTask::Kind::kExpr:
        break;
    }
    const GrammarExpr& e = *static_cast<const GrammarExpr*>(task.ptr);
    h.add(static_cast<std::uint64_t>(e.node_.index()));
    // Tasks are pushed in reverse so that they run in declaration order.
    switch (e.kind()) {
      case GrammarExprKind::kRef:
        fx_hash_append(h, std::get<Ref>(e.node_).name);
        break;
      case GrammarExprKind::kGroup:
        push_expr(std::get<Group>(e.node_).child.get());
        break;
      case GrammarExprKind::kSequence: {
        const auto& items = std::get<Sequence>(e.node_).items;
        h.add(items.size());
        for (auto it = items.rbegin(); it != items.rend(); ++it) push_expr(&*it);
        break;
      }
      case GrammarExprKind::kChoice: {
        const auto& items = std::get<Choice>(e.node_).alternatives;
        h.add(items.size());
        for (auto it = items.rbegin(); it != items.rend(); ++it) push_expr(&*it);
        break;
      }
      case GrammarExprKind::kEmpty:
      case GrammarExprKind::kAnyByte:
        break;
      case GrammarExprKind::kSubtract: {
        const auto& s = std::get<Subtract>(e.node_);
        push_expr(s.right.get());
        push_expr(s.left.get());
        break;
      }
      case GrammarExprKind::kIntersect: {
        const auto& s = std::get<Intersect>(e.node_);
        push_expr(s.right.get());
        push_expr(s.left.get());
        break;
      }
      case GrammarExprKind::kRepeat: {
        const auto& r = std::get<Repeat>(e.node_);
        stack.push_back({HashTask::Kind::kQuantifier, &r.quantifier, 0});
        push_expr(r.child.get());
        break;
      }
      case GrammarExprKind::kLiteral:
        fx_hash_append(h, std::get<Literal>(e.node_).bytes);
        break;
      case GrammarExprKind::kToken:
        h.add(std::get<Token>(e.node_).token_id);
        break;
      case GrammarExprKind::kCharClass: {
        const auto& c = std::get<CharClass>(e.node_);
        fx_hash_append(h, c.class_text);
        h.add(c.negated ? 1 : 0);
        h.add(c.utf8 ? 1 : 0);
        break;
      }
      case GrammarExprKind::kRegex:
        fx_hash_append(h, std::get<Regex>(e.node_).pattern);
        break;
      case GrammarExprKind::kDfa: {
        const auto& d = std::get<Dfa>(e.node_).dfa;
        h.add(d ? d->fingerprint() : kMissingChild);
        break;
      }
      case GrammarExprKind::kSeparatedSequence: {
        const auto& s = std::get<SeparatedSequence>(e.node_);
        h.add(s.items.size());
        stack.push_back({HashTask::Kind::kWord, nullptr, s.allow_empty ? 1u : 0u});
        push_expr(s.separator.get());
        for (auto it = s.items.rbegin(); it != s.items.rend(); ++it) {
          stack.push_back({HashTask::Kind::kOptionalQuantifier, &it->quantifier, 0});
          push_expr(it->expr.get());
        }
        break;
      }
      case GrammarExprKind::kExprNFA: {
        const auto& a = std::get<ExprNFA>(e.node_).automaton;
        if (a) {
          a->hash(h);
        } else {
          h.add(kMissingChild);
        }
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Size.

std::uint64_t GrammarExpr::node_count() const {
  std::uint64_t count = 0;
  absl::InlinedVector<const GrammarExpr*, 16> stack{this};
  const auto push = [&](const Box<GrammarExpr>& b) {
    if (b) stack.push_back(b.get());
  };
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
    switch (e->kind()) {
      case GrammarExprKind::kGroup:
        push(std::get<Group>(e->node_).child);
        break;
      case GrammarExprKind::kRepeat:
        push(std::get<Repeat>(e->node_).child);
        break;
      case GrammarExprKind::kSequence:
        for (const GrammarExpr& item : std::get<Sequence>(e->node_).items) stack.push_back(&item);
        break;
      case GrammarExprKind::kChoice:
        for (const GrammarExpr& item : std::get<Choice>(e->node_).alternatives) {
          stack.push_back(&item);
        }
        break;
      case GrammarExprKind::kSubtract:
        push(std::get<Subtract>(e->node_).left);
        push(std::get<Subtract>(e->node_).right);
        break;
      case GrammarExprKind::kIntersect:
        push(std::get<Intersect>(e->node_).left);
        push(std::get<Intersect>(e->node_).right);
        break;
      case GrammarExprKind::kSeparatedSequence: {
        const auto& s = std::get<SeparatedSequence>(e->node_);
        for (const SeparatedItem& item : s.items) push(item.expr);
        push(s.separator);
        break;
      }
      default:
        break;
    }
  }
  return count;
}

// ---------------------------------------------------------------------------
// Debug form.

namespace {

constexpr int kDebugDepthLimit = 200;

void append_quoted(std::string& out, std::string_view bytes) {
  out += '"';
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", b);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_debug(std::string& out, const GrammarExpr* e, int depth);

void append_list(std::string& out, const std::vector<GrammarExpr>& items, int depth) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    append_debug(out, &items[i], depth + 1);
  }
  out += ']';
}

void append_debug(std::string& out, const GrammarExpr* e, int depth) {
  if (e == nullptr) {
    out += "<empty box>";
    return;
  }
  if (depth > kDebugDepthLimit) {
    out += "..";
    return;
  }
  switch (e->kind()) {
    case GrammarExprKind::kRef:
      out += "Ref(" + e->as<GrammarExpr::Ref>()->name + ")";
      break;
    case GrammarExprKind::kGroup:
      out += "Group(";
      append_debug(out, e->as<GrammarExpr::Group>()->child.get(), depth + 1);
      out += ")";
      break;
    case GrammarExprKind::kSequence:
      out += "Sequence(";
      append_list(out, e->as<GrammarExpr::Sequence>()->items, depth);
      out += ")";
      break;
    case GrammarExprKind::kChoice:
      out += "Choice(";
      append_list(out, e->as<GrammarExpr::Choice>()->alternatives, depth);
      out += ")";
      break;
    case GrammarExprKind::kEmpty:
      out += "Empty";
      break;
    case GrammarExprKind::kSubtract:
    case GrammarExprKind::kIntersect: {
      const bool sub = e->kind() == GrammarExprKind::kSubtract;
      out += sub ? "Subtract(" : "Intersect(";
      const GrammarExpr* l = sub ? e->as<GrammarExpr::Subtract>()->left.get()
                                 : e->as<GrammarExpr::Intersect>()->left.get();
      const GrammarExpr* r = sub ? e->as<GrammarExpr::Subtract>()->right.get()
                                 : e->as<GrammarExpr::Intersect>()->right.get();
      append_debug(out, l, depth + 1);
      out += ", ";
      append_debug(out, r, depth + 1);
      out += ")";
      break;
    }
    case GrammarExprKind::kRepeat: {
      const auto* r = e->as<GrammarExpr::Repeat>();
      out += "Repeat(";
      append_debug(out, r->child.get(), depth + 1);
      out += ", " + r->quantifier.debug_string() + ")";
      break;
    }
    case GrammarExprKind::kLiteral:
      out += "Literal(";
      append_quoted(out, e->as<GrammarExpr::Literal>()->bytes);
      out += ")";
      break;
    case GrammarExprKind::kToken:
      out += "Token(" + std::to_string(e->as<GrammarExpr::Token>()->token_id) + ")";
      break;
    case GrammarExprKind::kCharClass: {
      const auto* c = e->as<GrammarExpr::CharClass>();
      out += "CharClass(";
      append_quoted(out, c->class_text);
      out += c->negated ? ", negated" : "";
      out += c->utf8 ? ", utf8)" : ", bytes)";
      break;
    }
    case GrammarExprKind::kRegex:
      out += "Regex(";
      append_quoted(out, e->as<GrammarExpr::Regex>()->pattern);
      out += ")";
      break;
    case GrammarExprKind::kDfa: {
      const auto& d = e->as<GrammarExpr::Dfa>()->dfa;
      out += "Dfa(states=" + std::to_string(d ? d->num_states() : 0) + ")";
      break;
    }
    case GrammarExprKind::kAnyByte:
      out += "AnyByte";
      break;
    case GrammarExprKind::kSeparatedSequence: {
      const auto* s = e->as<GrammarExpr::SeparatedSequence>();
      out += "SeparatedSequence([";
      for (std::size_t i = 0; i < s->items.size(); ++i) {
        if (i != 0) out += ", ";
        append_debug(out, s->items[i].expr.get(), depth + 1);
        if (s->items[i].quantifier) out += " " + s->items[i].quantifier->debug_string();
      }
      out += "], sep=";
      append_debug(out, s->separator.get(), depth + 1);
      out += s->allow_empty ? ", allow_empty)" : ", non_empty)";
      break;
    }
    case GrammarExprKind::kExprNFA: {
      const auto& a = e->as<GrammarExpr::ExprNFA>()->automaton;
      if (!a) {
        out += "ExprNFA(<empty box>)";
        break;
      }
      out += "ExprNFA(" + a->nfa.debug_string() + "; symbols=";
      append_list(out, a->symbols, depth);
      out += ")";
      break;
    }
  }
}

}  // namespace

std::string GrammarExpr::debug_string() const {
  std::string out;
  append_debug(out, this, 0);
  return out;
}

void PrintTo(const GrammarExpr& e, std::ostream* os) { *os << e.debug_string(); }

// ---------------------------------------------------------------------------
// NamedRule and NamedGrammar.

void fx_hash_append(base::FxHasher& h, const NamedRule& rule) {
  fx_hash_append(h, rule.name);
  rule.expr.hash(h);
  h.add(rule.terminal ? 1 : 0);
  h.add(rule.internal ? 1 : 0);
}

void PrintTo(const NamedRule& rule, std::ostream* os) {
  *os << (rule.terminal ? (rule.internal ? "internal terminal " : "terminal ")
                        : (rule.internal ? "internal rule " : "rule "))
      << rule.name << " = " << rule.expr.debug_string();
}

base::FxIndexSet<std::string> NamedGrammar::terminal_rule_names() const {
  base::FxIndexSet<std::string> names;
  for (const NamedRule& rule : rules) {
    if (rule.terminal) names.insert(rule.name);
  }
  return names;
}

std::set<std::string> NamedGrammar::anonymous_literals() const {
  std::set<std::string> literals;
  for (const NamedRule& rule : rules) {
    if (!rule.terminal) collect_parser_literals(rule.expr, literals);
  }
  literals.erase(std::string());  // the empty literal never becomes a terminal
  return literals;
}

const NamedRule* NamedGrammar::find_rule(std::string_view name) const {
  for (const NamedRule& rule : rules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

void PrintTo(const NamedGrammar& grammar, std::ostream* os) {
  *os << "NamedGrammar { start: " << grammar.start;
  if (grammar.ignore) *os << ", ignore: " << *grammar.ignore;
  if (grammar.default_lexer_group) *os << ", default_lexer_group: " << *grammar.default_lexer_group;
  for (const auto& [name, group] : grammar.terminal_lexer_groups) {
    *os << ", terminal group " << name << " -> " << group;
  }
  for (const auto& [bytes, group] : grammar.literal_lexer_groups) {
    std::string quoted;
    append_quoted(quoted, bytes);
    *os << ", literal group " << quoted << " -> " << group;
  }
  for (const NamedRule& rule : grammar.rules) {
    *os << "\n  ";
    PrintTo(rule, os);
  }
  *os << " }";
}

}  // namespace quorvel::grammar
