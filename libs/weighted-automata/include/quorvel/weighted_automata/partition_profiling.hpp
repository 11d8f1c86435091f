// What the hybrid partitioner (hybrid_partition.hpp) hands to the grouping
// strategy it runs so that the strategy can finish the partitioner's profile
// line: whether profiling is on, the level's sizes and the times measured
// before the strategy started.
#pragma once

#include <cstdint>

#include "quorvel/base/diagnostics.hpp"

namespace quorvel::weighted_automata {

// A plain value copied into each strategy call.
struct PartitionProfiling {
  bool enabled = false;
  std::uint64_t candidates = 0;
  std::uint64_t classes = 0;
  double partition_refine_ms = 0.0;
  double class_union_ms = 0.0;
  double class_profiles_ms = 0.0;
  // Started when the level left the pairwise gate; total_ms runs from here.
  base::Instant total_start = base::Instant::now();
};

}  // namespace quorvel::weighted_automata
