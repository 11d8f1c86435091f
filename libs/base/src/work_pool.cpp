// WorkPool over oneTBB. The arena is built with no slot reserved for outside
// callers so that its worker count is exactly the requested thread count. A
// scheduler observer tracks which pool each thread is serving (entries and
// exits nest when a job enters another pool) and names the workers.
#include "quorvel/base/work_pool.hpp"

#include <exception>
#include <string>
#include <vector>

#include "oneapi/tbb/task_scheduler_observer.h"
#include "quorvel/base/named_thread.hpp"

namespace quorvel::base {
namespace {

// The pools the calling thread is inside, innermost last.
thread_local std::vector<const WorkPool*> tls_pool_stack;

}  // namespace

class WorkPool::Namer final : public tbb::task_scheduler_observer {
 public:
  Namer(tbb::task_arena& arena, const WorkPool* pool)
      : tbb::task_scheduler_observer(arena), pool_(pool) {
    observe(true);
  }
  ~Namer() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    tls_pool_stack.push_back(pool_);
    if (is_worker) {
      const int index = tbb::this_task_arena::current_thread_index();
      set_current_thread_name(pool_->name_prefix() + "-" + std::to_string(index));
    }
  }
  void on_scheduler_exit(bool) override {
    if (!tls_pool_stack.empty()) tls_pool_stack.pop_back();
  }

 private:
  const WorkPool* pool_;
};

WorkPool::WorkPool(std::string name_prefix, unsigned num_threads)
    : name_prefix_(std::move(name_prefix)),
      num_threads_(num_threads),
      arena_(static_cast<int>(num_threads), /*reserved_for_masters=*/0) {}

WorkPool::~WorkPool() {
  namer_.reset();
  arena_.terminate();
}

std::unique_ptr<WorkPool> WorkPool::create(std::string name_prefix, unsigned num_threads) {
  if (num_threads == 0) num_threads = 1;
  try {
    std::unique_ptr<WorkPool> pool(new WorkPool(std::move(name_prefix), num_threads));
    pool->arena_.initialize();
    pool->namer_ = std::make_unique<Namer>(pool->arena_, pool.get());
    return pool;
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool WorkPool::is_current_thread_in_pool() const {
  return !tls_pool_stack.empty() && tls_pool_stack.back() == this;
}

}  // namespace quorvel::base
