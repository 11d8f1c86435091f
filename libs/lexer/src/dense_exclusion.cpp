// Dense binary exclusion.
//
// The pair table is allocated once, L * (R + 1) u32 cells, so every pair
// lookup is one multiply and one load; the size guard keeps it at 160 MB.
// Work is per byte class: for each left row entry the right target is found
// by a forward scan of the right row, which continues where the previous
// lookup stopped because both rows ascend by class. Edges into the left
// dead sink are never made (no string through them is accepted), and every
// right dead state collapses into the one absent coordinate R, so a right
// side that dies early keeps the product as small as the left side.
#include "quorvel/lexer/dense_exclusion.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/product_acceptance.hpp"
#include "quorvel/lexer/product_walk.hpp"

namespace quorvel::lexer {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

LexerDfa one_group_dfa(uint32_t states, const U8Set& alphabet) {
  LexerDfa dfa(states);
  dfa.set_num_groups(1);
  dfa.set_group_u8set(0, alphabet);
  return dfa;
}

}  // namespace

std::vector<ClassRow> class_transition_rows(const LexerDfa& dfa,
                                            std::span<const uint8_t> byte_to_class) {
  uint32_t class_count = 0;
  for (uint8_t c : byte_to_class) class_count = std::max<uint32_t>(class_count, uint32_t{c} + 1);
  std::vector<ClassRow> rows;
  rows.reserve(dfa.num_states());
  for (const LexerDfaState& s : dfa.states()) {
    rows.push_back(compress_byte_row(s.transitions, byte_to_class, class_count));
  }
  return rows;
}

std::optional<LexerDfa> dense_binary_exclusion(const LexerDfa& left, const LexerDfa& right,
                                               const U8Set& alphabet) {
  // 1. Preconditions and size guards.
  if (left.num_states() == 0 || right.num_states() == 0) return std::nullopt;
  if (left.num_groups() != 1 || right.num_groups() != 1) return std::nullopt;
  if (left.has_epsilons() || right.has_epsilons()) return std::nullopt;
  const uint64_t L = left.num_states();
  const uint64_t R = right.num_states();  // also the absent coordinate
  uint64_t cells = 0;
  if (__builtin_mul_overflow(L, R + 1, &cells)) return std::nullopt;
  if (cells < 1 || cells > kDenseExclusionMaxCells) return std::nullopt;

  // 2-3. Classes common to both sides.
  const bool profile = base::switches::read_now::profile_tokenizer_timing();
  std::optional<base::Instant> total_start, class_start;
  if (profile) total_start = class_start = base::Instant::now();
  const LexerDfa* both[] = {&left, &right};
  const ByteClasses classes = byte_classes_of_dfas(both);
  const double class_ms = profile ? class_start->elapsed_ms() : 0.0;

  // 4-5. Class rows and dead sinks.
  const std::vector<ClassRow> left_rows = class_transition_rows(left, classes.class_of_byte);
  const std::vector<ClassRow> right_rows = class_transition_rows(right, classes.class_of_byte);
  const std::optional<uint32_t> left_sink = full_self_loop_sink(left);
  const std::optional<uint32_t> right_sink = full_self_loop_sink(right);

  // 6. A left side that starts dead accepts nothing.
  if (left_sink == 0u) return one_group_dfa(1, alphabet);

  // 7. The pair table and the start pair.
  const uint32_t absent = static_cast<uint32_t>(R);
  std::vector<uint32_t> table(cells, kNone);
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::vector<uint8_t> accepting;
  std::vector<uint32_t> offsets{0};
  std::vector<uint8_t> edge_classes;
  std::vector<uint32_t> edge_targets;
  const uint32_t start_right = right_sink == 0u ? absent : 0;
  table[start_right] = 0;  // left state 0: cell 0 * (R + 1) + right
  pairs.emplace_back(0, start_right);
  std::optional<base::Instant> construct_start;
  if (profile) construct_start = base::Instant::now();

  // 8. Breadth first over pairs in id order.
  for (size_t k = 0; k < pairs.size(); ++k) {
    const auto [l, r] = pairs[k];
    const bool left_accepts = left.state(l).finalizers.contains(0);
    const bool right_accepts = r != absent && right.state(r).finalizers.contains(0);
    accepting.push_back(left_accepts && !right_accepts ? 1 : 0);
    const ClassRow* rrow = r == absent ? nullptr : &right_rows[r];
    size_t scan = 0;
    for (const ClassTransition& e : left_rows[l]) {
      if (e.target == kNone || (left_sink && e.target == *left_sink)) continue;
      uint32_t rt = absent;
      if (rrow != nullptr) {
        while (scan < rrow->size() && (*rrow)[scan].class_id < e.class_id) ++scan;
        if (scan < rrow->size() && (*rrow)[scan].class_id == e.class_id) {
          const uint32_t u = (*rrow)[scan].target;
          rt = (u == kNone || (right_sink && u == *right_sink)) ? absent : u;
        }
      }
      const uint64_t cell = static_cast<uint64_t>(e.target) * (R + 1) + rt;
      if (table[cell] == kNone) {
        if (pairs.size() >= kNone) return std::nullopt;
        table[cell] = static_cast<uint32_t>(pairs.size());
        pairs.emplace_back(e.target, rt);
      }
      edge_classes.push_back(e.class_id);
      edge_targets.push_back(table[cell]);
    }
    if (edge_targets.size() >= (uint64_t{1} << 32)) return std::nullopt;
    offsets.push_back(static_cast<uint32_t>(edge_targets.size()));
  }
  const double construct_ms = profile ? construct_start->elapsed_ms() : 0.0;
  table.clear();
  table.shrink_to_fit();

  // 9. Futures: acceptance reachable through one or more edges.
  std::optional<base::Instant> future_start;
  if (profile) future_start = base::Instant::now();
  const std::vector<uint8_t> future = future_flags_from_rows(accepting, offsets, edge_targets, 0);
  const double future_ms = profile ? future_start->elapsed_ms() : 0.0;

  // 10. The result's states and groups.
  const uint32_t n = static_cast<uint32_t>(pairs.size());
  LexerDfa out = one_group_dfa(n, alphabet);
  for (uint32_t i = 0; i < n; ++i) {
    BitSet fin(1), fut(1);
    if (accepting[i]) fin.insert(0);
    if (future[i]) fut.insert(0);
    out.set_state_groups(i, std::move(fin), std::move(fut));
  }

  // 11. Bytes.
  std::optional<base::Instant> expand_start;
  if (profile) expand_start = base::Instant::now();
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<LexerTransition> row;
    for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
      for (uint8_t b : classes.class_bytes[edge_classes[e]]) row.push_back({b, edge_targets[e]});
    }
    if (row.size() > 1) {
      std::sort(row.begin(), row.end(), [](const LexerTransition& a, const LexerTransition& b) {
        return a.byte < b.byte;
      });
    }
    out.set_transitions(i, std::move(row));
  }
  out.invalidate_caches();

  // 12. Profile line.
  if (profile) {
    const double expand_ms = expand_start->elapsed_ms();
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("dense_binary_exclusion")
        .kv("left_states", L)
        .kv("right_states", R)
        .kv("pair_cells", cells)
        .kv("reachable_states", n)
        .kv("classes", classes.class_count)
        .kv_ms("class_ms", class_ms)
        .kv_ms("construct_ms", construct_ms)
        .kv_ms("future_ms", future_ms)
        .kv_ms("expand_ms", expand_ms)
        .kv_ms("total_ms", total_start->elapsed_ms())
        .emit();
  }
  return out;
}

}  // namespace quorvel::lexer
