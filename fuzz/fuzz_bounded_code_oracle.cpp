// Stored bounded-code oracles: any input must decode to none or to an oracle
// that the coordinate queries can use without leaving its sets and
// relations. The input's own bytes drive a short walk through the oracle, so
// accepted oracles are queried the way a residual runtime would.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/bounded_code_oracle_wire.hpp"

using quorvel::lexer::BoundedCodeIntersectionOracle;
using quorvel::lexer::BoundedCodeOracleCoordinate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  std::optional<BoundedCodeIntersectionOracle> oracle =
      quorvel::lexer::read_bounded_code_oracle(bytes);
  if (!oracle) return 0;
  BoundedCodeOracleCoordinate c = BoundedCodeOracleCoordinate::start();
  // Walk on the last bytes of the input (the record ignores trailing bytes).
  const size_t walk = size < 16 ? size : 16;
  for (size_t i = size - walk; i < size; ++i) {
    (void)oracle->future_status(c, std::nullopt);
    std::optional<BoundedCodeOracleCoordinate> next = oracle->step(c, bytes[i]);
    if (!next) break;
    c = *next;
  }
  (void)quorvel::lexer::bounded_code_coordinate_accepts(*oracle->pattern, c.envelope.tag(),
                                                         c.pattern_state);
  // The relation queries: slot 0 is computed from the DFAs when the bytes
  // left it empty; the finish table is capped at 4096 copies.
  (void)oracle->compact_future_headroom();
  if (!oracle->completion_relations.empty()) {
    (void)oracle->one_code_relation();
    if (oracle->max <= 64) {
      if (std::optional<std::vector<quorvel::base::BitSet>> table = oracle->finish_table()) {
        (void)oracle->future_status(c, std::span<const quorvel::base::BitSet>(*table));
      }
    }
  }
  // What was read must be writable again.
  (void)quorvel::lexer::encode_bounded_code_oracle_sparse(*oracle);
  return 0;
}
