// Product-walk helpers shared by the product constructions: future sets of a
// one-group product, the hub join, common byte classes and product operands.
// lower_product_operand and the tokenizer subset extraction live in
// product_operand_lowering.cpp and tokenizer_subset_dfa.cpp.
#include "quorvel/lexer/product_walk.hpp"

#include <algorithm>
#include <deque>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"

namespace quorvel::lexer {
namespace {

// Calls visit(k, t) once per distinct target t of every state k, in state
// order, skipping repeated targets of one state with an epoch stamp per
// state instead of clearing a mark array per state.
template <typename Row, typename Visit>
void for_each_distinct_target(std::span<const Row> rows, uint32_t n, const Visit& visit) {
  std::vector<uint32_t> stamp(n, 0);
  uint32_t epoch = 1;
  for (uint32_t k = 0; k < n; ++k) {
    for (const auto& entry : rows[k]) {
      const uint32_t t = entry.target;
      if (t >= n) base::fatal("product transition target out of range");
      if (stamp[t] == epoch) continue;
      stamp[t] = epoch;
      visit(k, t);
    }
    if (epoch == std::numeric_limits<uint32_t>::max()) base::fatal("product state epoch overflow");
    ++epoch;
  }
}

// Future group 0 on every state with a move into a state that reaches
// acceptance; empty (domain 1) elsewhere.
template <typename Row>
void set_product_futures(LexerDfa& dfa, std::span<const Row> rows) {
  const uint32_t n = dfa.num_states();
  if (rows.size() < n) base::fatal("product rows fewer than product states");
  // Predecessor lists in CSR form: counts, prefix sums, then a fill pass.
  std::vector<uint32_t> offsets(static_cast<size_t>(n) + 1, 0);
  for_each_distinct_target<Row>(rows, n, [&](uint32_t, uint32_t t) { ++offsets[t + 1]; });
  for (uint32_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<uint32_t> preds(offsets[n]);
  std::vector<uint32_t> next(offsets.begin(), offsets.end() - 1);
  for_each_distinct_target<Row>(rows, n, [&](uint32_t k, uint32_t t) { preds[next[t]++] = k; });

  std::vector<uint8_t> live(n, 0);
  std::deque<uint32_t> queue;
  for (uint32_t s = 0; s < n; ++s) {
    if (dfa.states()[s].finalizers.contains(0)) {
      live[s] = 1;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    for (uint32_t i = offsets[s]; i < offsets[s + 1]; ++i) {
      const uint32_t p = preds[i];
      if (live[p] == 0) {
        live[p] = 1;
        queue.push_back(p);
      }
    }
  }
  for (uint32_t k = 0; k < n; ++k) {
    BitSet future(1);
    for (const auto& entry : rows[k]) {
      if (live[entry.target] != 0) {
        future.insert(0);
        break;
      }
    }
    dfa.set_future_groups(k, std::move(future));
  }
}

// The distinct byte sets of one state's moves, one per target, in the order
// of their first byte.
void gather_target_byte_sets(const LexerDfaState& state,
                             std::vector<std::pair<uint32_t, uint8_t>>& scratch,
                             std::vector<U8Set>& out) {
  out.clear();
  scratch.clear();
  for (const LexerTransition& t : state.transitions) scratch.emplace_back(t.target, t.byte);
  std::sort(scratch.begin(), scratch.end());
  for (size_t i = 0; i < scratch.size();) {
    U8Set set;
    const uint32_t target = scratch[i].first;
    for (; i < scratch.size() && scratch[i].first == target; ++i) set.insert(scratch[i].second);
    out.push_back(set);
  }
  std::sort(out.begin(), out.end(), [](const U8Set& a, const U8Set& b) {
    return *a.begin() < *b.begin();
  });
}

// Refinement of one class of all bytes by every distinct target byte set of
// every state, each set applied once.
std::vector<U8Set> common_byte_partition(std::span<const LexerDfa* const> dfas) {
  std::vector<U8Set> classes{U8Set::full()};
  absl::flat_hash_set<U8Set> applied;
  std::vector<std::pair<uint32_t, uint8_t>> scratch;
  std::vector<U8Set> sets;
  for (const LexerDfa* dfa : dfas) {
    for (const LexerDfaState& state : dfa->states()) {
      gather_target_byte_sets(state, scratch, sets);
      for (const U8Set& set : sets) {
        if (!applied.insert(set).second) continue;
        classes = refine_byte_partition(std::move(classes), set);
      }
    }
  }
  return classes;
}

}  // namespace

// ---- Future sets ------------------------------------------------------------------

void compute_product_future_groups(LexerDfa& dfa, std::span<const ByteRow> rows) {
  set_product_futures<ByteRow>(dfa, rows);
}

void direct_product_futures(LexerDfa& dfa, std::span<const ClassRow> rows) {
  set_product_futures<ClassRow>(dfa, rows);
}

// ---- Hub join -----------------------------------------------------------------------

LexerDfa join_plain_components(std::vector<PlainComponent> components, uint64_t num_groups) {
  if (num_groups > std::numeric_limits<uint32_t>::max()) base::fatal("hub group count out of range");
  LexerDfa joined(1);
  joined.set_num_groups(static_cast<uint32_t>(num_groups));
  BitSet hub_future(num_groups);
  for (PlainComponent& component : components) {
    if (component.dfa.num_states() == 0) base::fatal("hub component without states");
    for (uint64_t g : component.dfa.state(0).possible_future_group_ids) {
      if (g >= component.group_map.size()) base::fatal("hub component future group out of range");
      const uint64_t global = component.group_map[g];
      if (global < num_groups) hub_future.insert(global);
    }
    const uint32_t base = joined.append_rebased(std::move(component.dfa), component.group_map);
    joined.add_epsilon(0, base);
  }
  joined.set_future_groups(0, std::move(hub_future));
  return joined;
}

LexerDfa join_components_with_hub(std::vector<CompiledComponent> components, uint32_t n) {
  std::vector<PlainComponent> plain;
  plain.reserve(components.size());
  for (CompiledComponent& c : components) {
    plain.push_back({std::move(c.terminal_ids), std::move(c.dfa)});
  }
  return join_plain_components(std::move(plain), n);
}

// ---- Byte classes --------------------------------------------------------------------

ByteClasses byte_classes_of_sets(std::span<const U8Set> classes) {
  ByteClassPartition p = byte_class_partition_of(classes);
  ByteClasses out;
  out.class_count = p.num_classes();
  out.class_of_byte = p.byte_to_class;
  out.class_bytes = std::move(p.class_members);
  return out;
}

ByteClasses byte_classes_of_dfas(std::span<const LexerDfa* const> dfas) {
  return byte_classes_of_sets(common_byte_partition(dfas));
}

ByteClassPartition dfa_byte_classes(std::span<const std::shared_ptr<const LexerDfa>> dfas) {
  std::vector<const LexerDfa*> raw;
  raw.reserve(dfas.size());
  for (const auto& d : dfas) raw.push_back(d.get());
  ByteClasses classes = byte_classes_of_dfas(raw);
  ByteClassPartition out;
  out.byte_to_class = classes.class_of_byte;
  out.class_members = std::move(classes.class_bytes);
  return out;
}

// ---- ProductOperand -------------------------------------------------------------------

ProductOperand ProductOperand::byte_class_sequence(std::vector<base::U8Set> sets) {
  std::vector<uint8_t> flags(sets.size() + 1, 1);
  for (size_t i = sets.size(); i-- > 0;) {
    flags[i] = (flags[i + 1] != 0 && !sets[i].is_empty()) ? 1 : 0;
  }
  return ProductOperand(ByteClassSequence{std::move(sets), std::move(flags)});
}

bool ProductOperand::is_dfa_backed() const {
  return std::holds_alternative<Dfa>(value_) || std::holds_alternative<RepeatTrace>(value_);
}

const LexerDfa* ProductOperand::backing_dfa() const {
  if (const Dfa* d = std::get_if<Dfa>(&value_)) return d->dfa.get();
  if (const RepeatTrace* r = std::get_if<RepeatTrace>(&value_)) return r->dfa.get();
  if (const BoundedRepeat* b = std::get_if<BoundedRepeat>(&value_)) return b->body.get();
  return nullptr;
}

uint64_t ProductOperand::state_count() const {
  if (const ByteClassSequence* s = std::get_if<ByteClassSequence>(&value_)) {
    return s->sets.size() + 1;
  }
  if (const BoundedRepeat* b = std::get_if<BoundedRepeat>(&value_)) {
    return (uint64_t{b->max} + 1) * b->body->num_states();
  }
  return backing_dfa()->num_states();
}

std::optional<uint32_t> ProductOperand::dead_state() const {
  const LexerDfa* dfa = backing_dfa();
  if (dfa == nullptr) return std::nullopt;
  return full_self_loop_sink(*dfa);
}

std::pair<bool, bool> ProductOperand::state_flags(uint32_t s) const {
  if (const ByteClassSequence* seq = std::get_if<ByteClassSequence>(&value_)) {
    const size_t n = seq->sets.size();
    if (s < n) return {false, seq->suffix_flags[s] != 0};
    if (s == n) return {true, false};
    base::fatal("byte-class sequence position out of range");
  }
  if (const BoundedRepeat* rep = std::get_if<BoundedRepeat>(&value_)) {
    const uint32_t b = rep->body->num_states();
    if (b == 0) base::fatal("bounded repeat operand body without states");
    const uint32_t k = s / b;
    return {k >= rep->min && s % b == 0, k < rep->max};
  }
  const LexerDfa* dfa = backing_dfa();
  if (s >= dfa->num_states()) base::fatal("product operand state out of range");
  const LexerDfaState& st = dfa->states()[s];
  return {st.finalizers.contains(0), st.possible_future_group_ids.contains(0)};
}

}  // namespace quorvel::lexer
