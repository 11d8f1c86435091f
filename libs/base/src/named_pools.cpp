// Lazily built dedicated pools. Each accessor is a function-local static, so
// concurrent first users wait for one initialisation and later reads take
// no lock.
#include "quorvel/base/named_pools.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "oneapi/tbb/global_control.h"
#include "oneapi/tbb/parallel_for.h"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/named_thread.hpp"
#include "quorvel/base/switch_table.hpp"

namespace quorvel::base {
namespace {

unsigned processor_count() { return std::thread::hardware_concurrency(); }

std::optional<unsigned> as_thread_count(std::optional<std::uint64_t> n) {
  if (!n) return std::nullopt;
  return static_cast<unsigned>(std::min<std::uint64_t>(*n, 1u << 16));
}

std::unique_ptr<WorkPool> build_pool(std::string_view prefix, std::optional<unsigned> threads) {
  if (!threads) return nullptr;
  return WorkPool::create(std::string(prefix), *threads);
}

}  // namespace

std::optional<unsigned> compile_pool_threads(std::optional<std::string_view> compile_threads,
                                             std::optional<std::string_view> global_threads,
                                             unsigned processors) {
  if (auto n = parse_u64_trimmed(compile_threads); n && *n > 0) return as_thread_count(n);
  if (auto n = parse_u64_trimmed(global_threads); n && *n > 0) return std::nullopt;
  if (processors <= 1) return std::nullopt;
  return std::min(processors, 6u);
}

std::optional<unsigned> ti_pool_threads(std::optional<std::string_view> value) {
  const auto n = parse_u64_trimmed(value);
  if (!n || *n < 2) return std::nullopt;
  return as_thread_count(n);
}

std::optional<unsigned> p0_pool_threads(std::optional<std::string_view> value) {
  const auto n = parse_u64_trimmed(value);
  if (!n || *n < 1) return std::nullopt;
  return as_thread_count(n);
}

std::optional<unsigned> speculative_p2_pool_threads(std::optional<std::string_view> value) {
  const auto n = parse_u64(value);  // untrimmed
  if (!n || *n == 0) return std::nullopt;
  return as_thread_count(n);
}

std::optional<unsigned> compaction_pool_threads(std::optional<std::string_view> value,
                                                unsigned processors) {
  std::uint64_t n = 0;
  if (auto parsed = parse_u64_trimmed(value); parsed && *parsed > 0) {
    n = *parsed;
  } else {
    n = std::min(processors, 16u);
  }
  if (n <= 1) return std::nullopt;
  return as_thread_count(n);
}

bool ti_keepalive_requested(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return false;
  const std::string_view trimmed = trim_unicode_space(*value);
  return !trimmed.empty() && trimmed != "0";
}

void configure_global_pool() {
  static const auto* control = []() -> tbb::global_control* {
    const auto n = parse_u64_trimmed(env_lookup(switches::kNumThreads));
    if (!n || *n == 0) return nullptr;
    return new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                   static_cast<std::size_t>(*as_thread_count(n)));
  }();
  (void)control;
}

WorkPool* compile_pool() {
  static const std::unique_ptr<WorkPool> pool = [] {
    configure_global_pool();
    return build_pool("quorvel-compile",
                      compile_pool_threads(env_lookup(switches::kCompileThreads),
                                           env_lookup(switches::kNumThreads),
                                           processor_count()));
  }();
  return pool.get();
}

WorkPool* ti_pool() {
  static const std::unique_ptr<WorkPool> pool =
      build_pool("ti-cert", ti_pool_threads(env_lookup(switches::kTiParallelThreads)));
  return pool.get();
}

WorkPool* p0_pool() {
  static const std::unique_ptr<WorkPool> pool =
      build_pool("quorvel-p0", p0_pool_threads(env_lookup(switches::kP0DedicatedThreads)));
  return pool.get();
}

WorkPool* compaction_pool() {
  static const std::unique_ptr<WorkPool> pool = build_pool(
      "quorvel-compact",
      compaction_pool_threads(env_lookup(switches::kCompactionThreads), processor_count()));
  return pool.get();
}

WorkPool* speculative_p2_pool() {
  static std::mutex mu;
  static std::unique_ptr<WorkPool> pool;
  const auto threads =
      speculative_p2_pool_threads(env_lookup(switches::kSpeculativeP2PoolThreads));
  std::lock_guard lock(mu);
  if (pool == nullptr && threads) {
    pool = WorkPool::create("quorvel-p2-spec", *threads);
    if (pool == nullptr) fatal("failed to build the speculative partition-2 thread pool");
  }
  return threads ? pool.get() : nullptr;
}

void ensure_ti_parallel_pool() {
  static const bool done = [] {
    WorkPool* pool = ti_pool();
    if (pool != nullptr && ti_keepalive_requested(env_lookup(switches::kTiParallelKeepalive))) {
      // Keeps the pool's workers awake between stages: one empty parallel
      // loop over as many items as the pool has threads, then a short sleep,
      // forever. Opt-in, because it spends a core while the process idles.
      spawn_detached_named_thread("ti-cert-keepalive", [pool] {
        for (;;) {
          pool->run([pool] {
            tbb::parallel_for(0u, pool->num_threads(), [](unsigned) {});
          });
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    return true;
  }();
  (void)done;
}

}  // namespace quorvel::base
