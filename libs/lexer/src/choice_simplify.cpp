// Choice simplification; see the header. The rules are tried in a fixed
// order and the first that applies gives the result; the partial-group rules
// recurse on a strictly shorter list, so recursion ends.
#include "quorvel/lexer/choice_simplify.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/expr_shape.hpp"

namespace quorvel::lexer {
namespace {

// Below this many literal arms factoring pays off; above it the arms are
// left to the literal-choice builder, which shares prefixes itself.
constexpr size_t kLiteralShortcutArms = 64;

// First (or last) item of the followed arm; the arm itself when it is not a
// sequence; none for Epsilon or an empty sequence.
const Expr* head_of(const Expr& arm) {
  const Expr& f = follow_shared(arm);
  if (const auto* seq = f.as<Expr::Seq>()) return seq->items.empty() ? nullptr : &seq->items.front();
  if (f.kind() == ExprKind::kEpsilon) return nullptr;
  return &f;
}

const Expr* tail_of(const Expr& arm) {
  const Expr& f = follow_shared(arm);
  if (const auto* seq = f.as<Expr::Seq>()) return seq->items.empty() ? nullptr : &seq->items.back();
  if (f.kind() == ExprKind::kEpsilon) return nullptr;
  return &f;
}

Expr two_item_seq(Expr first, Expr second) {
  std::vector<Expr> items;
  items.reserve(2);
  items.push_back(std::move(first));
  items.push_back(std::move(second));
  return Expr::raw_seq(std::move(items));
}

const std::vector<uint8_t>* literal_of(const Expr& arm) {
  const auto* lit = follow_shared(arm).as<Expr::U8Seq>();
  return lit ? &lit->bytes : nullptr;
}

// All arms share one non-null end item (head or tail as `end_of` picks).
template <typename EndOf>
bool common_end(const std::vector<Expr>& arms, EndOf end_of) {
  const Expr* first = end_of(arms.front());
  if (first == nullptr) return false;
  for (size_t i = 1; i < arms.size(); ++i) {
    const Expr* e = end_of(arms[i]);
    if (e == nullptr || !e->eq(*first)) return false;
  }
  return true;
}

// Step: arms that exclude the same operand become one Exclude of the
// Choice of their left operands. None when no operand repeats.
std::optional<Expr> merge_exclusion_groups(const std::vector<Expr>& arms) {
  struct Group {
    const Expr* operand;
    std::vector<uint32_t> indices;
  };
  std::vector<Group> groups;
  base::FxHashMap<uint64_t, std::vector<uint32_t>> by_hash;  // hash -> group ids
  for (uint32_t i = 0; i < arms.size(); ++i) {
    const auto* ex = follow_shared(arms[i]).as<Expr::Exclude>();
    if (ex == nullptr) continue;
    const Expr& operand = follow_shared(*ex->exclude);
    std::vector<uint32_t>& bucket = by_hash[operand.hash(uint64_t{0})];
    bool filed = false;
    for (uint32_t g : bucket) {
      if (groups[g].operand->eq(operand)) {
        groups[g].indices.push_back(i);
        filed = true;
        break;
      }
    }
    if (!filed) {
      bucket.push_back(static_cast<uint32_t>(groups.size()));
      groups.push_back(Group{&operand, {i}});
    }
  }

  std::vector<std::optional<Expr>> replacement(arms.size());
  std::vector<bool> removed(arms.size(), false);
  bool merged = false;
  for (const Group& g : groups) {
    if (g.indices.size() < 2) continue;
    const auto* first = follow_shared(arms[g.indices.front()]).as<Expr::Exclude>();
    if (first == nullptr) base::fatal("repeated exclusion group contains a non-exclusion arm");
    std::vector<Expr> lefts;
    lefts.reserve(g.indices.size());
    for (uint32_t i : g.indices) {
      const auto* ex = follow_shared(arms[i]).as<Expr::Exclude>();
      if (ex == nullptr) base::fatal("repeated exclusion group contains a non-exclusion arm");
      lefts.push_back(*ex->expr);
    }
    replacement[g.indices.front()] = Expr::exclude(Expr::raw_choice(std::move(lefts)), *first->exclude);
    for (size_t k = 1; k < g.indices.size(); ++k) removed[g.indices[k]] = true;
    merged = true;
  }
  if (!merged) return std::nullopt;

  std::vector<Expr> out;
  for (size_t i = 0; i < arms.size(); ++i) {
    if (replacement[i]) {
      out.push_back(std::move(*replacement[i]));
    } else if (!removed[i]) {
      out.push_back(arms[i]);
    }
  }
  if (out.size() == 1) return std::move(out.front());
  return Expr::raw_choice(std::move(out));
}

// Step: the first end item (in arm order) shared by at least two but not all
// arms. Its arms collapse into one at the first member's place; the caller
// simplifies the shorter list again.
template <typename EndOf, typename Build>
std::optional<std::vector<Expr>> collapse_partial_group(const std::vector<Expr>& arms, EndOf end_of,
                                                        Build build) {
  for (size_t i = 0; i < arms.size(); ++i) {
    const Expr* end = end_of(arms[i]);
    if (end == nullptr) continue;
    std::vector<size_t> members;
    for (size_t j = i; j < arms.size(); ++j) {
      const Expr* other = end_of(arms[j]);
      if (other != nullptr && other->eq(*end)) members.push_back(j);
    }
    if (members.size() < 2 || members.size() == arms.size()) continue;
    Expr collapsed = build(*end, members);
    std::vector<Expr> out;
    out.reserve(arms.size() - members.size() + 1);
    size_t next_member = 0;
    for (size_t j = 0; j < arms.size(); ++j) {
      if (next_member < members.size() && members[next_member] == j) {
        if (next_member == 0) out.push_back(collapsed);
        ++next_member;
      } else {
        out.push_back(arms[j]);
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

Expr simplify_choice(std::vector<Expr> arms) {
  if (arms.size() >= kLiteralShortcutArms &&
      std::all_of(arms.begin(), arms.end(), [](const Expr& a) { return literal_of(a) != nullptr; })) {
    return Expr::raw_choice(std::move(arms));
  }
  if (arms.size() == 1) return std::move(arms.front());

  if (!arms.empty()) {
    // Common first byte of literal arms, factored byte by byte.
    const std::vector<uint8_t>* first = literal_of(arms.front());
    if (first != nullptr && !first->empty()) {
      const uint8_t c = first->front();
      const bool all_share = std::all_of(arms.begin(), arms.end(), [c](const Expr& a) {
        const std::vector<uint8_t>* lit = literal_of(a);
        return lit != nullptr && !lit->empty() && lit->front() == c;
      });
      if (all_share) {
        std::vector<Expr> rests;
        rests.reserve(arms.size());
        for (const Expr& a : arms) {
          const std::vector<uint8_t>& bytes = *literal_of(a);
          rests.push_back(bytes.size() == 1
                              ? Expr::epsilon()
                              : Expr::bytes(std::vector<uint8_t>(bytes.begin() + 1, bytes.end())));
        }
        return two_item_seq(Expr::byte(c), simplify_choice(std::move(rests)));
      }
    }

    if (common_end(arms, head_of)) {
      Expr head = *head_of(arms.front());
      std::vector<Expr> rests;
      rests.reserve(arms.size());
      for (const Expr& a : arms) rests.push_back(seq_without_first(follow_shared(a)));
      return two_item_seq(std::move(head), simplify_choice(std::move(rests)));
    }

    if (common_end(arms, tail_of)) {
      Expr tail = *tail_of(arms.front());
      std::vector<Expr> prefixes;
      prefixes.reserve(arms.size());
      for (const Expr& a : arms) prefixes.push_back(seq_without_last(follow_shared(a)));
      return two_item_seq(simplify_choice(std::move(prefixes)), std::move(tail));
    }
  }

  if (std::optional<Expr> merged = merge_exclusion_groups(arms)) return std::move(*merged);

  auto by_head = collapse_partial_group(arms, head_of, [&arms](const Expr& head,
                                                                const std::vector<size_t>& members) {
    std::vector<Expr> rests;
    rests.reserve(members.size());
    for (size_t j : members) rests.push_back(seq_without_first(follow_shared(arms[j])));
    return two_item_seq(head, simplify_choice(std::move(rests)));
  });
  if (by_head) return simplify_choice(std::move(*by_head));

  auto by_tail = collapse_partial_group(arms, tail_of, [&arms](const Expr& tail,
                                                                const std::vector<size_t>& members) {
    std::vector<Expr> prefixes;
    prefixes.reserve(members.size());
    for (size_t j : members) prefixes.push_back(seq_without_last(follow_shared(arms[j])));
    return two_item_seq(simplify_choice(std::move(prefixes)), tail);
  });
  if (by_tail) return simplify_choice(std::move(*by_tail));

  return Expr::raw_choice(std::move(arms));
}

}  // namespace quorvel::lexer
