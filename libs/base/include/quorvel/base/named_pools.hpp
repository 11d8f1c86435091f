// The process-wide dedicated pools and their sizing rules. Each pool is
// created lazily on first use (or forced at import, for terminal
// interchangeability) and lives until the process ends; a pool that cannot
// be built is absent and its work runs on the calling thread or the global
// pool, with the same results.
//
//   pool                          switch                                 threads
//   compile                       QUORVEL_COMPILE_THREADS                n > 0; else none when the
//                                                                        global pool's count is set;
//                                                                        else min(processors, 6),
//                                                                        none on one processor
//   terminal interchangeability   QUORVEL_TI_PARALLEL_THREADS            n >= 2, else none
//   partition 0                   QUORVEL_P0_DEDICATED_THREADS           n >= 1, else none
//   speculative partition 2       QUORVEL_SPECULATIVE_P2_POOL_THREADS    n > 0 (read every call,
//                                                                        built once)
//   compaction                    QUORVEL_COMPACTION_THREADS             n >= 1; else processors
//                                                                        capped at 16; 1 means none
//
// The global pool is oneTBB's default arena. oneTBB reads no thread-count
// variable of its own, so QUORVEL_NUM_THREADS plays that role: a count n > 0
// caps the whole process at n worker threads (it also disables the compile
// pool, whose work then shares the global pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "quorvel/base/work_pool.hpp"

namespace quorvel::base {

// Sizing rules as pure functions of the switch values (nullopt = unset) and
// the processor count (0 = unknown); nullopt means "no dedicated pool".
std::optional<unsigned> compile_pool_threads(std::optional<std::string_view> compile_threads,
                                             std::optional<std::string_view> global_threads,
                                             unsigned processors);
std::optional<unsigned> ti_pool_threads(std::optional<std::string_view> value);
std::optional<unsigned> p0_pool_threads(std::optional<std::string_view> value);
std::optional<unsigned> speculative_p2_pool_threads(std::optional<std::string_view> value);
std::optional<unsigned> compaction_pool_threads(std::optional<std::string_view> value,
                                                unsigned processors);
// True when the keep-alive switch asks for the keep-alive thread.
bool ti_keepalive_requested(std::optional<std::string_view> value);

// Applies QUORVEL_NUM_THREADS to the global pool (first call only).
void configure_global_pool();

// The pools; null when absent.
WorkPool* compile_pool();
WorkPool* ti_pool();
WorkPool* p0_pool();
WorkPool* compaction_pool();
// Reads its switch on every call; builds the pool on the first call that
// asks for one (with that call's count). Failing to build it is fatal.
WorkPool* speculative_p2_pool();

// Forces the terminal-interchangeability pool (and, when asked for, its
// keep-alive thread "ti-cert-keepalive"). Cannot fail; later calls do nothing.
void ensure_ti_parallel_pool();

// Runs `job` in the compile pool and returns its result on the calling
// thread; without a compile pool, or when already inside it, runs it inline.
template <typename Job>
auto run_in_compile_pool(Job&& job) -> std::invoke_result_t<Job&> {
  WorkPool* pool = compile_pool();
  if (pool == nullptr || pool->is_current_thread_in_pool()) return job();
  return pool->run(job);
}

}  // namespace quorvel::base
