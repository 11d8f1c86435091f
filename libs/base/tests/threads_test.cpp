// Poisoned locks, named threads and dedicated pools: the guarantees later
// stages rely on when a fatal failure unwinds through concurrent code.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "gtest/gtest.h"
#include "oneapi/tbb/parallel_for.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/named_thread.hpp"
#include "quorvel/base/poison_mutex.hpp"
#include "quorvel/base/work_pool.hpp"

namespace quorvel::base {
namespace {

TEST(PoisonMutex, FailureInsideTheSectionPoisonsTheLock) {
  PoisonMutex mu;
  {
    PoisonGuard g(mu);
    EXPECT_FALSE(g.was_poisoned());
  }
  EXPECT_FALSE(mu.is_poisoned());
  EXPECT_THROW(
      {
        PoisonGuard g(mu);
        fatal("half-way through an update");
      },
      FatalError);
  EXPECT_TRUE(mu.is_poisoned());
  {
    PoisonGuard g(mu);  // the lock itself was released on the way out
    EXPECT_TRUE(g.was_poisoned());
  }
  mu.clear_poison();
  EXPECT_FALSE(mu.is_poisoned());
}

TEST(PoisonMutex, ExceptionInFlightBeforeTheSectionDoesNotPoison) {
  // A guard taken inside a destructor during unwinding must not blame its
  // own, cleanly finished section for the exception already in flight.
  PoisonMutex mu;
  struct LocksOnUnwind {
    PoisonMutex& mu;
    ~LocksOnUnwind() { PoisonGuard g(mu); }
  };
  try {
    LocksOnUnwind l{mu};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mu.is_poisoned());
}

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(NamedThread, LongNamesKeepTheirFirstFifteenBytes) {
  const std::string name = run_on_named_thread("quorvel-grammar-compile", 64u << 20,
                                               [] { return current_thread_name(); });
  EXPECT_EQ(name, "quorvel-grammar");
}

TEST(NamedThread, StackSizeIsHonoured) {
  // A 64 MiB stack lets a frame of 32 MiB live on it; the default 8 MiB
  // stack would fault.
  const int result = run_on_named_thread("deep-stack", 64u << 20, [] {
    volatile char big[32u << 20];
    big[0] = 1;
    big[sizeof(big) - 1] = 2;
    return big[0] + big[sizeof(big) - 1];
  });
  EXPECT_EQ(result, 3);
}

TEST(NamedThread, FatalErrorReachesTheCaller) {
  EXPECT_THROW(run_on_named_thread("failing", 1u << 20, []() -> int { fatal("inner failure"); }),
               FatalError);
}

TEST(WorkPool, RunsParallelWorkAndPropagatesFailures) {
  auto pool = WorkPool::create("quorvel-test", 3);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->num_threads(), 3u);
  EXPECT_FALSE(pool->is_current_thread_in_pool());

  std::atomic<long> sum{0};
  pool->run([&] {
    EXPECT_TRUE(pool->is_current_thread_in_pool());
    tbb::parallel_for(0, 10000, [&](int i) { sum += i; });
  });
  EXPECT_EQ(sum.load(), 10000L * 9999 / 2);

  // Nested use from inside the pool runs inline instead of waiting on itself.
  const int nested = pool->run([&] { return pool->run([] { return 7; }); });
  EXPECT_EQ(nested, 7);

  try {
    pool->run([] { tbb::parallel_for(0, 100, [](int i) { if (i == 57) fatal("worker failed"); }); });
    FAIL() << "no exception";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.text(), "worker failed");
  }
}

}  // namespace
}  // namespace quorvel::base
