// Product components: flags, trap states, common byte classes and class rows.
//
// The byte classes are found by partition refinement over U8Sets
// (byte_class_refiner_internal.hpp): each splitter (a set of bytes that
// sends one state to one target, or one position's byte set) cuts every
// class it straddles in two.
#include "quorvel/lexer/product_component.hpp"

#include <algorithm>
#include <array>
#include <limits>


#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "byte_class_refiner_internal.hpp"

namespace quorvel::lexer {

using base::fatal;

namespace {

constexpr uint32_t kNoTarget = std::numeric_limits<uint32_t>::max();

std::vector<uint8_t> suffix_flags(const std::vector<U8Set>& sets) {
  std::vector<uint8_t> flags(sets.size(), 0);
  bool completable = true;
  for (size_t i = sets.size(); i-- > 0;) {
    completable = completable && !sets[i].is_empty();
    flags[i] = completable ? 1 : 0;
  }
  return flags;
}

bool has_group0(const BitSet& set) { return set.contains(0); }

void check_state(const LexerDfa& dfa, uint32_t s) {
  if (s >= dfa.num_states()) fatal("product component state out of range");
}

// Rows of a DFA over the classes: the target of a class is the target of
// its bytes; all bytes of a class must agree, and a class moves only when
// every member byte moves.
void append_dfa_rows(const LexerDfa& dfa, const ByteClassPartition& classes,
                     ComponentClassRows& out) {
  const uint32_t num_classes = classes.num_classes();
  std::vector<uint32_t> target_of(num_classes, kNoTarget);
  std::vector<uint8_t> touched;
  touched.reserve(num_classes);
  out.rows.reserve(dfa.num_states());
  for (const LexerDfaState& state : dfa.states()) {
    for (const LexerTransition& t : state.transitions) {
      const uint8_t c = classes.byte_to_class[t.byte];
      if (c >= num_classes) fatal("byte class out of range");
      if (target_of[c] == kNoTarget) {
        target_of[c] = t.target;
        touched.push_back(c);
      } else if (target_of[c] != t.target) {
        fatal("byte classes split a component move");
      }
    }
    std::sort(touched.begin(), touched.end());
    ClassRow row;
    row.reserve(touched.size());
    size_t bytes = 0;
    for (uint8_t c : touched) {
      row.push_back({c, target_of[c]});
      bytes += classes.class_members[c].size();
      target_of[c] = kNoTarget;
    }
    if (bytes != state.transitions.size()) fatal("byte classes split a component move");
    touched.clear();
    out.rows.push_back(std::move(row));
  }
}

}  // namespace

// ---- ProductComponent --------------------------------------------------------

ProductComponent ProductComponent::from_dfa(std::shared_ptr<const LexerDfa> dfa) {
  if (dfa == nullptr) fatal("product component automaton is missing");
  ProductComponent c;
  c.tag = Tag::kDfa;
  c.dfa = std::move(dfa);
  return c;
}

ProductComponent ProductComponent::from_compiled_dfa(std::shared_ptr<const LexerDfa> dfa,
                                                     std::shared_ptr<const void> compile_data) {
  ProductComponent c = from_dfa(std::move(dfa));
  c.tag = Tag::kCompiledDfa;
  c.compile_data = std::move(compile_data);
  return c;
}

ProductComponent ProductComponent::byte_set_sequence(std::vector<U8Set> sets) {
  std::vector<uint8_t> flags = suffix_flags(sets);
  return byte_set_sequence_with_flags(std::move(sets), std::move(flags));
}

ProductComponent ProductComponent::byte_set_sequence_with_flags(std::vector<U8Set> sets,
                                                                std::vector<uint8_t> flags) {
  if (sets.size() >= std::numeric_limits<uint32_t>::max()) {
    fatal("byte-set sequence too long for product states");
  }
  ProductComponent c;
  c.tag = Tag::kByteSetSequence;
  c.length = sets.size();
  c.byte_sets = std::make_shared<const std::vector<U8Set>>(std::move(sets));
  c.flags = std::make_shared<const std::vector<uint8_t>>(std::move(flags));
  return c;
}

ProductComponent ProductComponent::virtual_repeat(uint32_t min, uint32_t max,
                                                  std::shared_ptr<const LexerDfa> body) {
  if (body == nullptr || body->num_states() == 0) fatal("virtual repeat body has no states");
  if (max < min) fatal("virtual repeat maximum below minimum");
  const uint64_t states = (static_cast<uint64_t>(max) + 1) * body->num_states();
  if (states > std::numeric_limits<uint32_t>::max()) {
    fatal("virtual repeat states must fit in 32 bits");
  }
  ProductComponent c;
  c.tag = Tag::kVirtualRepeat;
  c.min = min;
  c.max = max;
  c.dfa = std::move(body);
  return c;
}

uint64_t ProductComponent::num_states() const {
  switch (tag) {
    case Tag::kDfa:
    case Tag::kCompiledDfa:
      return dfa->num_states();
    case Tag::kByteSetSequence:
      return length + 1;
    case Tag::kVirtualRepeat:
      return (static_cast<uint64_t>(max) + 1) * dfa->num_states();
  }
  fatal("unknown product component tag");
}

ComponentStateFlags ProductComponent::state_flags(uint32_t s) const {
  switch (tag) {
    case Tag::kDfa:
    case Tag::kCompiledDfa: {
      check_state(*dfa, s);
      const LexerDfaState& st = dfa->state(s);
      return {has_group0(st.finalizers), has_group0(st.possible_future_group_ids)};
    }
    case Tag::kByteSetSequence: {
      const bool future = s < length && flags != nullptr && s < flags->size() &&
                          ((*flags)[s] & 1) != 0;
      return {s == length, future};
    }
    case Tag::kVirtualRepeat: {
      const uint32_t n = dfa->num_states();
      if (n == 0) fatal("virtual repeat body has no states");
      const uint32_t k = s / n;
      const uint32_t q = s % n;
      if (k > max) return {false, false};
      return {q == 0 && k >= min, k < max};
    }
  }
  fatal("unknown product component tag");
}

std::optional<uint32_t> ProductComponent::trap_state() const {
  if (is_byte_set_sequence()) return std::nullopt;
  return full_self_loop_sink(*dfa);
}

// ---- ComponentClassRows --------------------------------------------------------

std::span<const ClassTransition> ComponentClassRows::row(uint32_t r) const {
  if (r >= rows.size()) fatal("class row out of range");
  return rows[r];
}

uint64_t ComponentClassRows::num_entries() const {
  uint64_t n = 0;
  for (const ClassRow& r : rows) n += r.size();
  return n;
}

// ---- Byte classes and rows ---------------------------------------------------

ByteClassPartition product_byte_classes(std::span<const ProductComponent> coordinates) {
  internal::ByteClassRefiner refiner;
  for (const ProductComponent& c : coordinates) {
    if (c.is_byte_set_sequence()) {
      for (const U8Set& set : *c.byte_sets) refiner.apply(set);
    } else {
      refiner.apply_dfa(*c.dfa);
    }
  }
  return byte_class_partition_of(refiner.classes());
}

ComponentClassRows component_class_rows_of(const ProductComponent& component,
                                           const ByteClassPartition& classes) {
  ComponentClassRows out;
  if (component.is_byte_set_sequence()) {
    out.kind = ClassRowsKind::kByteSetSequence;
    const std::vector<U8Set>& sets = *component.byte_sets;
    const uint32_t num_classes = classes.num_classes();
    out.rows.reserve(sets.size() + 1);
    for (size_t i = 0; i < sets.size(); ++i) {
      ClassRow row;
      for (uint32_t c = 0; c < num_classes; ++c) {
        const std::vector<uint8_t>& members = classes.class_members[c];
        if (members.empty()) continue;
        const bool in = sets[i].contains(members.front());
        for (uint8_t b : members) {
          if (sets[i].contains(b) != in) fatal("byte classes split a component move");
        }
        if (in) row.push_back({static_cast<uint8_t>(c), static_cast<uint32_t>(i + 1)});
      }
      out.rows.push_back(std::move(row));
    }
    out.rows.emplace_back();  // position L has no moves
    return out;
  }
  out.kind = component.is_virtual_repeat() ? ClassRowsKind::kVirtualRepeat : ClassRowsKind::kDfa;
  append_dfa_rows(*component.dfa, classes, out);
  return out;
}

std::vector<ComponentClassRows> component_class_rows(
    std::span<const ProductComponent> coordinates, const ByteClassPartition& classes) {
  std::vector<ComponentClassRows> out;
  out.reserve(coordinates.size());
  for (const ProductComponent& c : coordinates) out.push_back(component_class_rows_of(c, classes));
  return out;
}

// ---- Group sets ------------------------------------------------------------------

std::pair<BitSet, BitSet> product_state_group_sets(
    std::span<const ProductComponent> coordinates,
    std::span<const std::vector<uint32_t>> coordinate_groups, uint32_t num_groups,
    const ProductTuple& tuple) {
  BitSet finalizers(num_groups);
  BitSet futures(num_groups);
  for (const CoordinateState& p : tuple) {
    if (p.coordinate >= coordinates.size() || p.coordinate >= coordinate_groups.size()) {
      fatal("product coordinate out of range");
    }
    const ComponentStateFlags flags = coordinates[p.coordinate].state_flags(p.state);
    if (!flags.accepting && !flags.future) continue;
    for (uint32_t g : coordinate_groups[p.coordinate]) {
      if (g >= num_groups) continue;
      if (flags.accepting) finalizers.insert(g);
      if (flags.future) futures.insert(g);
    }
  }
  return {std::move(finalizers), std::move(futures)};
}

std::pair<BitSet, BitSet> product_member_group_sets(
    std::span<const LexerDfa* const> components, std::span<const uint64_t> group_offsets,
    std::span<const CoordinateState> members, uint64_t total_groups) {
  BitSet finalizers(total_groups);
  BitSet futures(total_groups);
  for (const CoordinateState& m : members) {
    if (m.coordinate >= components.size() || m.coordinate >= group_offsets.size() ||
        components[m.coordinate] == nullptr ||
        m.state >= components[m.coordinate]->num_states()) {
      fatal("product member out of range");
    }
    const uint64_t offset = group_offsets[m.coordinate];
    const LexerDfaState& st = components[m.coordinate]->state(m.state);
    for (uint64_t g : st.finalizers) {
      if (g + offset < total_groups) finalizers.insert(g + offset);
    }
    for (uint64_t g : st.possible_future_group_ids) {
      if (g + offset < total_groups) futures.insert(g + offset);
    }
  }
  return {std::move(finalizers), std::move(futures)};
}

// ---- Finiteness ------------------------------------------------------------------

bool dfa_live_part_is_acyclic(const LexerDfa& dfa) {
  const uint32_t n = dfa.num_states();
  if (n == 0) return true;
  auto live = [&](uint32_t s) {
    const LexerDfaState& st = dfa.state(s);
    return has_group0(st.finalizers) || has_group0(st.possible_future_group_ids);
  };
  if (!live(0)) return true;
  // Mark the live part reachable from 0 through live states.
  std::vector<uint8_t> marked(n, 0);
  std::vector<uint32_t> stack{0};
  std::vector<uint32_t> order;
  marked[0] = 1;
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    order.push_back(s);
    for (const LexerTransition& t : dfa.state(s).transitions) {
      if (t.target >= n) fatal("product component state out of range");
      if (!marked[t.target] && live(t.target)) {
        marked[t.target] = 1;
        stack.push_back(t.target);
      }
    }
  }
  // Kahn's algorithm over the marked subgraph: acyclic iff all are removed.
  std::vector<uint32_t> indegree(n, 0);
  for (uint32_t s : order) {
    for (const LexerTransition& t : dfa.state(s).transitions) {
      if (marked[t.target]) ++indegree[t.target];
    }
  }
  std::vector<uint32_t> queue;
  for (uint32_t s : order) {
    if (indegree[s] == 0) queue.push_back(s);
  }
  size_t removed = 0;
  for (size_t head = 0; head < queue.size(); ++head) {
    ++removed;
    for (const LexerTransition& t : dfa.state(queue[head]).transitions) {
      if (marked[t.target] && --indegree[t.target] == 0) queue.push_back(t.target);
    }
  }
  return removed == order.size();
}

bool component_is_finite(const ProductComponent& component) {
  if (component.is_byte_set_sequence()) return true;
  if (component.is_virtual_repeat()) return false;
  return dfa_live_part_is_acyclic(*component.dfa);
}

}  // namespace quorvel::lexer
