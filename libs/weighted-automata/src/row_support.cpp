// Row support: pooling rows into numbered transitions and rebuilding states
// and transitions from pooled tables.
#include "quorvel/weighted_automata/row_support.hpp"

#include <memory>
#include <string_view>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"

namespace quorvel::weighted_automata {

using weight::Weight;

namespace {

constexpr std::string_view kRowOutside = "pooled DWA state names a row outside the row list";
constexpr std::string_view kFinalOutside = "pooled DWA state names a weight outside the weight list";
constexpr std::string_view kRangeOutside = "pooled transition range outside its lists";
constexpr std::string_view kWeightOutside =
    "pooled transition names a weight outside the weight list";

// The shared body of the plain and checked variants: returns the failure
// text, or an empty view on success.
std::string_view materialize_states_into(std::span<const PooledState> states,
                                         std::span<const DwaRow> rows,
                                         std::span<const Weight> weights,
                                         std::vector<DWAState>& out) {
  out.reserve(states.size());
  for (const PooledState& pooled : states) {
    if (pooled.row >= rows.size()) return kRowOutside;
    DWAState state;
    state.transitions = rows[pooled.row];
    if (pooled.is_final) {
      if (pooled.final_weight >= weights.size()) return kFinalOutside;
      state.final_weight = weights[pooled.final_weight];
    }
    out.push_back(std::move(state));
  }
  return {};
}

std::string_view materialize_transitions_into(std::span<const Label> labels,
                                              std::span<const StateId> targets,
                                              std::span<const std::uint32_t> weight_numbers,
                                              std::size_t begin, std::size_t end,
                                              std::span<const Weight> weights,
                                              std::vector<DwaTransition>& out) {
  if (begin > end || end > labels.size() || end > targets.size() || end > weight_numbers.size()) {
    return kRangeOutside;
  }
  out.reserve(end - begin);
  for (std::size_t p = begin; p < end; ++p) {
    if (weight_numbers[p] >= weights.size()) return kWeightOutside;
    out.push_back(DwaTransition{labels[p], targets[p], weights[weight_numbers[p]]});
  }
  return {};
}

}  // namespace

void share_decoded_rows(std::vector<DwaRowMap>&& maps, std::vector<DwaRow>& out) {
  std::vector<DwaRowMap> taken = std::move(maps);
  out.reserve(out.size() + taken.size());
  for (DwaRowMap& map : taken) {
    out.push_back(DwaRow::shared(std::make_shared<DwaRowMap>(std::move(map))));
  }
}

std::vector<std::vector<PooledTransition>> pooled_row_transitions(const DWA& dwa,
                                                                  std::span<const StateId> states,
                                                                  WeightNumbering& numbering) {
  std::vector<std::vector<PooledTransition>> out;
  out.reserve(states.size());
  for (const StateId s : states) {
    DwaRowIter iter(dwa.state(s).transitions);
    std::vector<PooledTransition>& row = out.emplace_back();
    row.reserve(iter.remaining());
    for (const DwaRowStep step : iter) {
      row.push_back(PooledTransition{step.label, step.target, numbering.number(*step.weight)});
    }
  }
  return out;
}

std::vector<DWAState> materialize_dwa_states(std::span<const PooledState> states,
                                             std::span<const DwaRow> rows,
                                             std::span<const Weight> weights) {
  std::vector<DWAState> out;
  const std::string_view failure = materialize_states_into(states, rows, weights, out);
  if (!failure.empty()) [[unlikely]] base::fatal(failure);
  return out;
}

base::Result<std::vector<DWAState>> materialize_dwa_states_checked(
    std::span<const PooledState> states, std::span<const DwaRow> rows,
    std::span<const Weight> weights) {
  std::vector<DWAState> out;
  const std::string_view failure = materialize_states_into(states, rows, weights, out);
  if (!failure.empty()) return base::SerializationError(std::string(failure));
  return out;
}

std::vector<DwaTransition> materialize_pooled_transitions(
    std::span<const Label> labels, std::span<const StateId> targets,
    std::span<const std::uint32_t> weight_numbers, std::size_t begin, std::size_t end,
    std::span<const Weight> weights) {
  std::vector<DwaTransition> out;
  const std::string_view failure =
      materialize_transitions_into(labels, targets, weight_numbers, begin, end, weights, out);
  if (!failure.empty()) [[unlikely]] base::fatal(failure);
  return out;
}

base::Result<std::vector<DwaTransition>> materialize_pooled_transitions_checked(
    std::span<const Label> labels, std::span<const StateId> targets,
    std::span<const std::uint32_t> weight_numbers, std::size_t begin, std::size_t end,
    std::span<const Weight> weights) {
  std::vector<DwaTransition> out;
  const std::string_view failure =
      materialize_transitions_into(labels, targets, weight_numbers, begin, end, weights, out);
  if (!failure.empty()) return base::SerializationError(std::string(failure));
  return out;
}

}  // namespace quorvel::weighted_automata
