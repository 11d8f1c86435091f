// mimalloc as the allocator of the module's own C++ allocations, and the
// allocator options the module sets and reports.
//
// mimalloc 2.1 renamed the options this module uses; the packaged 2.0.9 has
// them under their earlier names:
//   purge-decommits  ->  mi_option_allow_decommit
//   purge-delay      ->  mi_option_decommit_delay (milliseconds)
#pragma once

#include <mimalloc.h>

namespace quorvel::python {

#if MI_MALLOC_VERSION >= 212
inline constexpr mi_option_t kPurgeDecommitsOption = mi_option_purge_decommits;
inline constexpr mi_option_t kPurgeDelayOption = mi_option_purge_delay;
#else
inline constexpr mi_option_t kPurgeDecommitsOption = mi_option_allow_decommit;
inline constexpr mi_option_t kPurgeDelayOption = mi_option_decommit_delay;
#endif

// Start-up setting: unless MIMALLOC_PURGE_DECOMMITS or MIMALLOC_RESET_DECOMMITS
// is present in the environment (whatever its value), purged memory is reset
// instead of decommitted.
void configure_allocator_at_import();

}  // namespace quorvel::python
