// Builders of the packed runtime DWA: DWA -> PackedRuntimeDwa.
//
// packed_runtime_dwa_from_dwa is the one entry. It has two paths that give
// the same kind of result with the same numbering rules (row classes, weight
// ids, token-set ids and geometry ids in order of first discovery; geometry
// 0 the empty geometry; three value pools with one span per row, rows
// (r, r, r); one state record per state):
//
//   shared rows   (DWA::shared_transition_rows set) packed_runtime_dwa_from_
//                 shared_dwa: one pass over the DWA, row classes by row
//                 identity; chooses the token-set tables: the narrow byte
//                 form when the automaton is large and every table fits its
//                 16/24-bit fields, else the flat 16-bit range slab when every
//                 token fits 16 bits, else the shared TokenSets themselves;
//   otherwise     dwa_pooled_parts (row classes by content), then the
//                 chunked token-set tables (1024 sets per chunk).
//
// Weights: FULL is (geometry 0, token_ids_start = the current length of
// weight_token_ids, full 1) and owns no token ids; EMPTY is (0, start, 0);
// any other weight owns one token-set id per entry, in TSID order.
//
//   base::Result<PackedRuntimeDwa> packed = packed_runtime_dwa_from_dwa(dwa);
//
// The DWA is only read (Packed rows compared by content are decoded through
// their own cache). The builds run on the caller's thread; chunk building
// (2048 token sets or more) fans out over the current oneTBB arena when it
// has two threads or more, with the serial result. With
// QUORVEL_PROFILE_DWA_RUNTIME_BUILD present (read every call) each path
// prints its profile lines.
#pragma once

#include "quorvel/base/core_error.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/dwa_pooled_parts.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"

namespace quorvel::weighted_automata {

// The packed runtime form of `dwa` in owned storage. Errors (kind
// Serialization, one per u32 limit of the packed forms): those of
// packed_runtime_dwa_from_shared_dwa for a DWA with shared rows, otherwise
// those of packed_runtime_dwa_from_pooled_parts.
[[nodiscard]] base::Result<PackedRuntimeDwa> packed_runtime_dwa_from_dwa(const DWA& dwa);

// The shared-rows build. Errors:
//   "packed runtime DWA row pool exceeds u32 offsets"
//   "packed runtime DWA row exceeds u32 entries"
//   "packed runtime DWA has too many rows"
//   "packed runtime DWA weight token ids exceed u32 offsets"
//   "packed runtime DWA has too many token sets"
//   "packed runtime DWA has too many weight geometries"
//   "packed runtime token range slab exceeds u32"
//   "packed runtime token set exceeds u32 ranges"
//   "compact runtime overflow stream exceeds u32"
//   "compact runtime token stream exceeds u32"
// Does not look at shared_transition_rows itself: any DWA is accepted, with
// row classes by identity (equal Owned rows stay apart).
[[nodiscard]] base::Result<PackedRuntimeDwa> packed_runtime_dwa_from_shared_dwa(const DWA& dwa);

// The pooled build from parts already split (the second half of the
// non-shared path). Errors, in the order of the checks: the chunk builder's
// (packed_token_sets.hpp), "packed runtime DWA has too many weight
// geometries", "packed runtime DWA weight token ids exceed u32 offsets",
// "invalid direct packed-runtime token-set id", "packed runtime DWA row pool
// exceeds u32 offsets", "packed runtime DWA row exceeds u32 entries",
// "invalid direct packed-runtime Weight id", "packed runtime DWA has too many
// rows", "invalid direct packed-runtime row id", "invalid direct
// packed-runtime final Weight id". The four "invalid direct" checks guard
// parts built elsewhere; parts from dwa_pooled_parts always pass them.
[[nodiscard]] base::Result<PackedRuntimeDwa> packed_runtime_dwa_from_pooled_parts(
    StateId start_state, DwaPooledParts parts);

}  // namespace quorvel::weighted_automata
