// Bounded-code recognition and the DFA utilities of the bounded-code
// steppers; see the header.
//
// The byte-class functions reuse the product builder's common refinement
// (byte_classes_of_dfas): refining all 256 bytes by every per-state target
// byte set yields exactly the partition by columns, because two bytes that no
// target set separates have the same target (or none) in every state. Only
// the numbering differs, so the classes are re-sorted by their smallest byte.
#include "quorvel/lexer/bounded_code_shape.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/product_walk.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"
#include "quorvel/lexer/transition_rows.hpp"

namespace quorvel::lexer {

namespace {

constexpr uint32_t kNoTarget = std::numeric_limits<uint32_t>::max();

void collect_sequence_parts(const Expr& e, std::vector<const Expr*>& out) {
  const Expr& f = follow_shared(e);
  if (const auto* s = f.as<Expr::Seq>()) {
    for (const Expr& item : s->items) collect_sequence_parts(item, out);
    return;
  }
  out.push_back(&f);
}

void collect_intersection_operands(const Expr& e, std::vector<const Expr*>& out) {
  const Expr& f = follow_shared(e);
  if (const auto* i = f.as<Expr::Intersect>()) {
    collect_intersection_operands(*i->expr, out);
    collect_intersection_operands(*i->intersect, out);
    return;
  }
  out.push_back(&f);
}

// The literal frame shared by both shape readers: `is_repeat` picks the
// repeat part; every other part must be a non-empty literal, and both sides
// must be non-empty.
struct CodeFrame {
  const Expr::Repeat* repeat = nullptr;
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> suffix;
};

template <typename IsRepeat>
std::optional<CodeFrame> read_code_frame(const Expr& e, IsRepeat is_repeat) {
  const std::vector<const Expr*> parts = sequence_parts(e);
  if (parts.empty()) return std::nullopt;
  size_t at = parts.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto* r = parts[i]->as<Expr::Repeat>();
    if (r != nullptr && is_repeat(*r)) {
      at = i;
      break;
    }
  }
  if (at == parts.size()) return std::nullopt;
  CodeFrame frame;
  frame.repeat = parts[at]->as<Expr::Repeat>();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == at) continue;
    const auto* lit = parts[i]->as<Expr::U8Seq>();
    if (lit == nullptr || lit->bytes.empty()) return std::nullopt;
    std::vector<uint8_t>& side = i < at ? frame.prefix : frame.suffix;
    side.insert(side.end(), lit->bytes.begin(), lit->bytes.end());
  }
  if (frame.prefix.empty() || frame.suffix.empty()) return std::nullopt;
  return frame;
}

ByteClassList sorted_class_lists(std::vector<U8Set> sets) {
  std::sort(sets.begin(), sets.end(),
            [](const U8Set& a, const U8Set& b) { return *a.begin() < *b.begin(); });
  ByteClassList out;
  out.reserve(sets.size());
  for (const U8Set& s : sets) {
    std::vector<uint8_t>& members = out.emplace_back();
    for (uint8_t b : s) members.push_back(b);
  }
  return out;
}

std::vector<U8Set> class_sets_of(const std::vector<const LexerDfa*>& dfas) {
  const ByteClasses classes = byte_classes_of_dfas(dfas);
  std::vector<U8Set> sets;
  sets.reserve(classes.class_bytes.size());
  for (const std::vector<uint8_t>& members : classes.class_bytes) {
    sets.push_back(U8Set::from_bytes(std::span<const uint8_t>(members)));
  }
  return sets;
}

}  // namespace

// ---- Shapes ----------------------------------------------------------------------------

std::vector<const Expr*> sequence_parts(const Expr& e) {
  std::vector<const Expr*> out;
  collect_sequence_parts(e, out);
  return out;
}

std::vector<const Expr*> intersection_operands(const Expr& e) {
  std::vector<const Expr*> out;
  collect_intersection_operands(e, out);
  return out;
}

std::optional<BoundedCodeShape> bounded_code_shape(const Expr& e) {
  std::optional<CodeFrame> frame =
      read_code_frame(e, [](const Expr::Repeat& r) { return r.max.has_value(); });
  if (!frame) return std::nullopt;
  const Expr::Repeat& r = *frame->repeat;
  if (*r.max < r.min) return std::nullopt;
  return BoundedCodeShape{follow_shared(*r.expr).clone(), std::move(frame->prefix),
                          std::move(frame->suffix), r.min, *r.max};
}

std::optional<StarCodeShape> star_code_shape(const Expr& e) {
  std::optional<CodeFrame> frame = read_code_frame(
      e, [](const Expr::Repeat& r) { return r.min == 0 && !r.max.has_value(); });
  if (!frame) return std::nullopt;
  return StarCodeShape{follow_shared(*frame->repeat->expr).clone(), std::move(frame->prefix),
                       std::move(frame->suffix)};
}

bool is_bounded_code_intersection(const Expr& e) {
  const std::vector<const Expr*> operands = intersection_operands(e);
  if (operands.size() < 2) return false;
  std::optional<BoundedCodeShape> code;
  std::vector<const Expr*> pattern;
  for (const Expr* op : operands) {
    std::optional<BoundedCodeShape> shape = bounded_code_shape(*op);
    if (shape && !code) {
      code = std::move(shape);
    } else if (shape && shape->prefix == code->prefix && shape->suffix == code->suffix &&
               shape->body.eq(code->body)) {
      code->min = std::max(code->min, shape->min);
      code->max = std::min(code->max, shape->max);
    } else {
      pattern.push_back(op);
    }
  }
  if (!code || code->max == std::numeric_limits<uint64_t>::max() || pattern.empty()) {
    return false;
  }
  // The intersection of the pattern operands holds a large repeat exactly
  // when one of them does.
  for (const Expr* op : pattern) {
    if (has_large_bounded_repeat(*op)) return false;
  }
  return !has_large_bounded_repeat(code->body);
}

// ---- DFA utilities ----------------------------------------------------------------------

LexerDfa canonical_minimized(const LexerDfa& dfa) {
  LexerDfa m = dfa.minimized().first;
  const uint32_t n = m.num_states();
  if (n <= 1) return m;

  // Breadth-first numbering; a state's row is sorted by byte, so walking it
  // in order visits targets in increasing byte order.
  std::vector<uint32_t> new_of(n, kNoTarget);
  std::vector<uint32_t> old_of;
  old_of.reserve(n);
  new_of[0] = 0;
  old_of.push_back(0);
  for (size_t head = 0; head < old_of.size(); ++head) {
    for (const LexerTransition& t : m.state(old_of[head]).transitions) {
      if (t.target >= n) base::fatal("lexer DFA transition target out of range");
      if (new_of[t.target] != kNoTarget) continue;
      new_of[t.target] = static_cast<uint32_t>(old_of.size());
      old_of.push_back(t.target);
    }
  }
  for (uint32_t s = 0; s < n; ++s) {
    if (new_of[s] != kNoTarget) continue;
    new_of[s] = static_cast<uint32_t>(old_of.size());
    old_of.push_back(s);
  }

  const uint32_t groups = m.num_groups();
  LexerDfa out(n);
  out.set_num_groups(groups);
  for (uint32_t g = 0; g < groups; ++g) out.set_group_u8set(g, m.group_id_to_u8set()[g]);
  std::vector<LexerTransition> row;
  for (uint32_t j = 0; j < n; ++j) {
    const LexerDfaState& old = m.state(old_of[j]);
    out.set_state_groups(j, old.finalizers, BitSet(groups));
    row.clear();
    for (const LexerTransition& t : old.transitions) row.push_back({t.byte, new_of[t.target]});
    out.set_transitions(j, row);
  }
  out.recompute_future_groups();
  return out;
}

std::vector<bool> productive_states(const LexerDfa& dfa) { return live_states(dfa); }

bool is_prefix_code(const LexerDfa& dfa, const std::vector<bool>& productive) {
  for (const LexerDfaState& s : dfa.states()) {
    if (s.finalizers.is_empty()) continue;
    for (const LexerTransition& t : s.transitions) {
      if (t.target < productive.size() && productive[t.target]) return false;
    }
  }
  return true;
}

ByteClassList byte_classes(const LexerDfa& dfa) {
  return sorted_class_lists(class_sets_of({&dfa}));
}

ByteClassList bounded_code_byte_classes(const LexerDfa& pattern, const LexerDfa& body,
                                        std::span<const uint8_t> prefix,
                                        std::span<const uint8_t> suffix) {
  std::vector<U8Set> sets = class_sets_of({&pattern, &body});
  U8Set literal = U8Set::from_bytes(prefix);
  literal.union_with(U8Set::from_bytes(suffix));
  for (uint8_t c : literal) {
    U8Set single;
    single.insert(c);
    sets = refine_byte_partition(std::move(sets), single);
  }
  return sorted_class_lists(std::move(sets));
}

std::array<uint8_t, 256> byte_to_class_table(const ByteClassList& classes) {
  std::array<uint8_t, 256> table{};
  uint32_t counter = 0;
  number_byte_classes(classes, table, counter);
  return table;
}

std::vector<uint8_t> class_pair_representatives(std::span<const uint8_t, 256> first,
                                                std::span<const uint8_t, 256> second) {
  std::vector<uint64_t> seen(256 * 256 / 64, 0);  // one bit per pair
  std::vector<uint8_t> out;
  for (unsigned b = 0; b < 256; ++b) {
    const unsigned pair = first[b] * 256u + second[b];
    const uint64_t bit = uint64_t{1} << (pair % 64);
    if ((seen[pair / 64] & bit) != 0) continue;
    seen[pair / 64] |= bit;
    out.push_back(static_cast<uint8_t>(b));
  }
  return out;
}

std::optional<std::vector<uint32_t>> class_transition_table(
    uint64_t class_count, std::span<const uint8_t, 256> byte_to_class, const LexerDfa& dfa) {
  if (class_count == 0) base::fatal("chunk size must be non-zero");
  const uint64_t states = dfa.num_states();
  uint64_t entries = 0;
  if (__builtin_mul_overflow(states, class_count, &entries) ||
      entries > std::numeric_limits<size_t>::max() / sizeof(uint32_t)) {
    return std::nullopt;
  }
  std::vector<uint32_t> table(entries, kNoTarget);
  for (uint64_t s = 0; s < states; ++s) {
    for (const LexerTransition& t : dfa.state(static_cast<uint32_t>(s)).transitions) {
      const uint64_t c = byte_to_class[t.byte];
      if (c >= class_count) base::fatal("byte class number outside the class table");
      table[s * class_count + c] = t.target;
    }
  }
  return table;
}

}  // namespace quorvel::lexer
