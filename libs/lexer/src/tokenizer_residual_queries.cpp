// Residual questions that are not per-state routing: the coordinate queries
// the tokenizer forwards to one residual runtime (chosen by the runtime index
// that travels with the coordinate), and the stored oracles of all residual
// runtimes. Kept apart from the per-state routing: only the mask tables and
// the savers need them.
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/bounded_code_oracle_wire.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

std::optional<std::pair<uint32_t, uint64_t>> Tokenizer::residual_runtime_query(
    const BoundedCodeOracleCoordinate& coordinate, uint32_t runtime_index,
    uint64_t horizon) const {
  if (runtime_index >= virtual_residuals.size()) return std::nullopt;
  return virtual_residuals[runtime_index]->dense_coordinate_index(coordinate, runtime_index,
                                                                  horizon);
}

std::optional<std::pair<uint32_t, uint64_t>> Tokenizer::residual_runtime_query_with_headroom(
    const BoundedCodeOracleCoordinate& coordinate, uint32_t runtime_index,
    uint64_t horizon) const {
  if (runtime_index >= virtual_residuals.size()) return std::nullopt;
  return virtual_residuals[runtime_index]->dense_coordinate_index_with_headroom(
      coordinate, runtime_index, horizon);
}

std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Tokenizer::residual_oracle_wires() const {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> wires;
  for (const auto& rt : virtual_residuals) {
    if (!rt->has_liveness_oracle()) continue;
    wires.emplace_back(rt->terminal, write_bounded_code_oracle_sparse(*rt));
  }
  return wires;
}

}  // namespace quorvel::lexer
