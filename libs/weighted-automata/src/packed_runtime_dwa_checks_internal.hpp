// The consistency check behind PackedRuntimeDwa::from_parts_checked (and the
// debug-build check of from_parts): every stored index and span of the parts
// is compared with its table, so that the owned lookups can follow stored
// indices without checking them, and every backed region with its section.
#pragma once

#include "quorvel/base/core_error.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"

namespace quorvel::weighted_automata::internal {

// Serialization errors "packed runtime DWA ..." (texts in the .cpp), first
// failing check wins. Cost: one pass over every table.
[[nodiscard]] base::Result<void> check_packed_runtime_parts(const PackedRuntimeDwaParts& parts);

}  // namespace quorvel::weighted_automata::internal
