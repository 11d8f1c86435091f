// WorkPool: a dedicated work-stealing pool with its own thread budget, for
// the compile stages that must not compete with the global pool (compiling,
// terminal interchangeability, partition builds, compaction).
//
// It is a oneTBB task_arena: parallel algorithms started inside run() use
// this pool's slots, and work is stolen only among its workers. The calling
// thread does not take a slot (no slot is reserved for it), so a pool of n
// threads runs n workers while an outside caller blocks in run(); a worker
// of another pool that calls run() keeps serving its own pool while it waits.
// Worker threads take the pool's name prefix plus their slot index while they
// serve it (Linux keeps the first 15 bytes of a thread name).
//
//   auto pool = WorkPool::create("quorvel-p0", 4);
//   int n = pool->run([&] { return parallel_count(items); });
//
// Thread-safe: run() may be called from any thread. A FatalError or other
// exception thrown by the job propagates to the caller of run().
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "oneapi/tbb/task_arena.h"

namespace quorvel::base {

class WorkPool {
 public:
  // Builds a pool of `num_threads` worker threads (at least 1). Returns null
  // when the pool cannot be built.
  static std::unique_ptr<WorkPool> create(std::string name_prefix, unsigned num_threads);

  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  unsigned num_threads() const { return num_threads_; }
  const std::string& name_prefix() const { return name_prefix_; }

  // True when the calling thread is running a job of this pool.
  bool is_current_thread_in_pool() const;

  // Runs `job` inside the pool and returns its result on the calling thread.
  // A job started from inside this pool runs inline (the arena executes in
  // place for its own threads), so nested use never waits for itself.
  template <typename Job>
  auto run(Job&& job) -> std::invoke_result_t<Job&> {
    return arena_.execute(job);
  }

 private:
  class Namer;
  WorkPool(std::string name_prefix, unsigned num_threads);

  std::string name_prefix_;
  unsigned num_threads_;
  tbb::task_arena arena_;
  std::unique_ptr<Namer> namer_;
};

}  // namespace quorvel::base
