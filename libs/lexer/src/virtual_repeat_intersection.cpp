// Sparse virtual repeat finite intersection.
//
// The general coordinate product would track the repeat as one coordinate
// whose states encode (k, q) and keep every reachable combination with the
// finite side, including the many where the finite side is already dead.
// Here the finite side's liveness prunes each successor before it is
// created, and the repeat's encoding is explicit, so the walk is a merge of
// two sorted rows per triple.
//
// Triples are numbered in discovery order (breadth first: states are
// expanded in id order and each expansion appends its new successors), which
// makes the result a pure function of the inputs.
#include "quorvel/lexer/virtual_repeat_intersection.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/product_walk.hpp"
#include "quorvel/lexer/transition_rows.hpp"

namespace quorvel::lexer {
namespace {

struct TripleHash {
  size_t operator()(const SparseRepeatState& s) const {
    base::FxHasher h(0);
    h.add((static_cast<uint64_t>(s.iteration) << 32) | s.body_state);
    h.add(static_cast<uint64_t>(s.finite_state));
    return static_cast<size_t>(h.finish());
  }
};

// One candidate move of the repeat side.
struct RepeatMove {
  uint8_t class_id;
  uint32_t iteration;
  uint32_t body_state;
};

constexpr char kRepeatRowText[] = "identified virtual repeat component must expose an exact class row";
constexpr char kRepeatAcceptText[] =
    "identified virtual repeat component must expose repeat acceptance";
constexpr char kFiniteRowText[] = "finite intersection component must expose an exact class row";

bool body_accepts(const LexerDfa& body, uint32_t q) {
  const BitSet& f = body.state(q).finalizers;
  return f.len() > 0 && f.contains(0);
}

}  // namespace

LexerDfa sparse_virtual_repeat_finite_intersection(
    std::span<const ProductComponent> coordinates,
    std::span<const ComponentClassRows> class_rows,
    std::span<const std::vector<uint8_t>> class_members, uint32_t repeat_index, bool timing) {
  std::optional<base::Instant> start;
  if (timing) start = base::Instant::now();
  if (coordinates.size() != 2 || class_rows.size() != 2 || repeat_index > 1) {
    base::fatal(kRepeatRowText);
  }
  const ProductComponent& repeat = coordinates[repeat_index];
  const ProductComponent& finite = coordinates[1 - repeat_index];
  const ComponentClassRows& repeat_rows = class_rows[repeat_index];
  const ComponentClassRows& finite_rows = class_rows[1 - repeat_index];
  if (!repeat.is_virtual_repeat() || repeat.dfa == nullptr ||
      repeat_rows.kind != ClassRowsKind::kVirtualRepeat) {
    base::fatal(kRepeatRowText);
  }
  const bool finite_rows_fit =
      (finite.is_dfa() && finite_rows.kind == ClassRowsKind::kDfa) ||
      (finite.is_byte_set_sequence() && finite_rows.kind == ClassRowsKind::kByteSetSequence);
  if (!finite_rows_fit) base::fatal(kFiniteRowText);

  const LexerDfa& body = *repeat.dfa;
  const uint32_t body_states = body.num_states();
  const uint32_t min = repeat.min;
  const uint32_t max = repeat.max;
  // The body's trap state: a successor entering it can never complete.
  const std::optional<uint32_t> body_trap = repeat.trap_state();

  const auto accepts = [&](uint32_t k, uint32_t q, uint32_t f) {
    if (!repeat.is_virtual_repeat()) base::fatal(kRepeatAcceptText);
    return q == 0 && k >= min && finite.state_flags(f).accepting;
  };

  std::vector<SparseRepeatState> triples;
  std::vector<uint8_t> accepting;
  std::vector<ClassRow> rows;
  // Lookup only: ids come from discovery order, never from this map's order.
  absl::flat_hash_map<SparseRepeatState, uint32_t, TripleHash> ids;

  triples.push_back({0, 0, 0});
  accepting.push_back(accepts(0, 0, 0) ? 1 : 0);
  rows.emplace_back();
  ids.emplace(triples[0], 0);

  std::vector<RepeatMove> moves;
  for (size_t id = 0; id < triples.size(); ++id) {
    const SparseRepeatState cur = triples[id];
    // 1. The repeat side's candidates, in the order of its body row.
    moves.clear();
    if (cur.iteration < max) {
      if (cur.body_state >= body_states || cur.body_state >= repeat_rows.num_rows()) {
        base::fatal(kRepeatRowText);
      }
      if (!body_accepts(body, cur.body_state)) {
        for (const ClassTransition& e : repeat_rows.row(cur.body_state)) {
          if (body_trap && e.target == *body_trap) continue;
          if (e.target >= body_states) base::fatal(kRepeatRowText);
          if (body_accepts(body, e.target)) {
            moves.push_back({e.class_id, cur.iteration + 1, 0});
          } else {
            moves.push_back({e.class_id, cur.iteration, e.target});
          }
        }
      }
    }
    if (moves.empty()) continue;
    // 2. The finite side's row.
    if (cur.finite_state >= finite_rows.num_rows()) base::fatal(kFiniteRowText);
    const std::span<const ClassTransition> frow = finite_rows.row(cur.finite_state);
    // 3. Merge by ascending class id.
    ClassRow out;
    size_t i = 0;
    size_t j = 0;
    while (i < moves.size() && j < frow.size()) {
      if (moves[i].class_id < frow[j].class_id) {
        ++i;
        continue;
      }
      if (frow[j].class_id < moves[i].class_id) {
        ++j;
        continue;
      }
      const RepeatMove m = moves[i];
      const uint32_t f2 = frow[j].target;
      ++i;
      ++j;
      const ComponentStateFlags ff = finite.state_flags(f2);
      if (!ff.accepting && !ff.future) continue;
      const SparseRepeatState next{m.iteration, m.body_state, f2};
      auto [it, fresh] = ids.try_emplace(next, 0);
      if (fresh) {
        if (triples.size() >= std::numeric_limits<uint32_t>::max()) {
          base::fatal("sparse exact product exceeded the DFA u32 state-id domain");
        }
        it->second = static_cast<uint32_t>(triples.size());
        triples.push_back(next);
        accepting.push_back(accepts(next.iteration, next.body_state, next.finite_state) ? 1 : 0);
        rows.emplace_back();
      }
      out.push_back({m.class_id, it->second});
    }
    rows[id] = std::move(out);
  }

  // 4. The automaton: one group, finalizers from the flags, futures empty.
  const auto n = static_cast<uint32_t>(triples.size());
  LexerDfa dfa(1);
  dfa.set_num_groups(1);
  while (dfa.num_states() < n) dfa.add_state();
  for (uint32_t s = 0; s < n; ++s) {
    if (accepting[s] != 0) dfa.set_state_groups(s, BitSet::from_indices(1, {0}), BitSet(1));
  }
  // 5. Futures from backward reachability over the class rows.
  direct_product_futures(dfa, rows);
  // 6. Byte rows.
  std::vector<ByteRow> byte_rows =
      expand_class_rows_to_bytes(std::move(rows), class_members, RowsExecution::kSerial);
  for (uint32_t s = 0; s < n; ++s) dfa.set_transitions(s, std::move(byte_rows[s]));
  dfa.invalidate_caches();

  if (start) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("sparse_virtual_repeat_finite_intersection")
        .kv("repeat_component", uint64_t{repeat_index})
        .kv("states", uint64_t{n})
        .kv("classes", uint64_t{class_members.size()})
        .kv_ms("total_ms", start->elapsed_ms())
        .emit();
  }
  return dfa;
}

}  // namespace quorvel::lexer
