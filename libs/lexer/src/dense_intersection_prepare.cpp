// Dense binary intersection discovery.
//
// The pair table makes every lookup one multiplication and one load, which
// is why the discovery is limited to 40,000,000 cells: beyond that the
// sparse coordinate product (hash map over the reachable tuples) is the
// better trade. Pair ids are assigned in discovery order (states expanded
// in id order, classes ascending within a row), so the result is a pure
// function of the inputs, and materialize_rows later revisits the pairs in
// the same order and finds exactly the entries counted here.
#include "quorvel/lexer/dense_intersection_prepare.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/lexer/product_state_index.hpp"

namespace quorvel::lexer {

std::optional<PreparedDenseIntersection> prepare_dense_binary_intersection(
    std::span<const ProductComponent> coordinates,
    std::span<const std::vector<uint8_t>> class_members,
    std::span<const ComponentClassRows> class_rows, bool structural, bool keep_pairs_outside,
    bool use_yield_interval, bool timing) {
  std::optional<base::Instant> start;
  if (timing) start = base::Instant::now();
  if (coordinates.size() != 2 || class_rows.size() != 2) return std::nullopt;
  for (size_t i = 0; i < 2; ++i) {
    if (!coordinates[i].is_dfa() || coordinates[i].dfa == nullptr ||
        class_rows[i].kind != ClassRowsKind::kDfa) {
      return std::nullopt;
    }
  }
  const LexerDfa& left = *coordinates[0].dfa;
  const LexerDfa& right = *coordinates[1].dfa;
  const uint64_t left_states = left.num_states();
  const uint64_t right_states = right.num_states();
  const uint64_t cells = left_states * right_states;
  if (cells < 1 || cells > kDenseIntersectionMaxPairCells) return std::nullopt;
  if (class_rows[0].num_rows() < left_states || class_rows[1].num_rows() < right_states) {
    return std::nullopt;
  }
  const std::optional<uint32_t> left_sink = coordinates[0].trap_state();
  const std::optional<uint32_t> right_sink = coordinates[1].trap_state();

  std::vector<uint32_t> table(cells, kNoState);
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::vector<uint8_t> accepting;
  std::vector<uint32_t> row_offsets{0};
  const auto add_pair = [&](uint32_t l, uint32_t r) -> std::optional<uint32_t> {
    if (pairs.size() >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
    const auto id = static_cast<uint32_t>(pairs.size());
    pairs.emplace_back(l, r);
    accepting.push_back(coordinates[0].state_flags(l).accepting &&
                                coordinates[1].state_flags(r).accepting
                            ? 1
                            : 0);
    table[uint64_t{l} * right_states + r] = id;
    return id;
  };
  add_pair(0, 0);
  uint64_t entries = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto [l, r] = pairs[i];
    const std::span<const ClassTransition> lrow = class_rows[0].row(l);
    const std::span<const ClassTransition> rrow = class_rows[1].row(r);
    size_t a = 0;
    size_t b = 0;
    while (a < lrow.size() && b < rrow.size()) {
      if (lrow[a].class_id < rrow[b].class_id) {
        ++a;
        continue;
      }
      if (rrow[b].class_id < lrow[a].class_id) {
        ++b;
        continue;
      }
      const uint32_t lt = lrow[a].target;
      const uint32_t rt = rrow[b].target;
      ++a;
      ++b;
      if (lt == kNoState || rt == kNoState) continue;
      if ((left_sink && lt == *left_sink) || (right_sink && rt == *right_sink)) continue;
      if (lt >= left_states || rt >= right_states) return std::nullopt;
      if (table[uint64_t{lt} * right_states + rt] == kNoState && !add_pair(lt, rt)) {
        return std::nullopt;
      }
      ++entries;
    }
    if (entries > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    row_offsets.push_back(static_cast<uint32_t>(entries));
  }

  PreparedDenseIntersection out;
  DeferredDenseIntersection& d = out.deferred;
  d.template_dfa.set_num_groups(1);
  d.accepting = std::move(accepting);
  d.row_offsets = std::move(row_offsets);
  d.class_members.assign(class_members.begin(), class_members.end());
  d.left_states = left_states;
  d.right_states = right_states;
  d.pair_cells = cells;
  d.classes = class_members.size();
  d.yield_interval = use_yield_interval ? deferred_dense_yield_interval() : 0;
  DeferredDensePendingRows pending =
      new_pending_rows(class_rows[0].rows, class_rows[1].rows, left_sink, right_sink);
  if (structural) {
    if (keep_pairs_outside) {
      out.state_data = std::make_shared<ProductStateData>(dense_pair_product_data(
          std::move(pairs), std::move(table), right_states, coordinates[0], coordinates[1]));
    } else {
      out.state_data = std::make_shared<ProductStateData>(
          dense_pair_product_data(pairs, table, right_states, coordinates[0], coordinates[1]));
    }
  }
  if (!structural || !keep_pairs_outside) {
    pending.pairs = std::move(pairs);
    pending.pair_table = std::move(table);
  }
  d.pending_rows = std::move(pending);
  if (start) {
    d.discovery_start = start;
    d.discovery_ms = start->elapsed_ms();
  }
  return out;
}

}  // namespace quorvel::lexer
