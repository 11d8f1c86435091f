// Tests of OnceCell: computed once, kept until reset, shared safely by
// concurrent first readers, and left unset when the computation fails.
#include "quorvel/base/once_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::base {
namespace {

TEST(DwaOnceCell, ComputesOnceUntilReset) {
  OnceCell<int> cell;
  int calls = 0;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get_or_init([&] { return ++calls; }), 1);
  EXPECT_EQ(cell.get_or_init([&] { return ++calls; }), 1);  // a second compute would give 2
  EXPECT_EQ(calls, 1);
  cell.reset();
  EXPECT_FALSE(cell.is_ready());
  EXPECT_EQ(cell.get_or_init([&] { return ++calls; }), 2);
}

TEST(DwaOnceCell, CopyKeepsReadyValueAndUnsetStaysUnset) {
  OnceCell<int> ready;
  (void)ready.get_or_init([] { return 7; });
  const OnceCell<int> ready_copy = ready;
  ASSERT_NE(ready_copy.get(), nullptr);
  EXPECT_EQ(*ready_copy.get(), 7);

  const OnceCell<int> unset;
  const OnceCell<int> unset_copy = unset;
  EXPECT_FALSE(unset_copy.is_ready());
}

// Would catch a cell that lets every concurrent first reader compute.
TEST(DwaOnceCell, ConcurrentFirstReadersComputeOnce) {
  OnceCell<int> cell;
  std::atomic<int> calls = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  std::vector<int> seen(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      seen[t] = cell.get_or_init([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 40 + calls.fetch_add(1) + 2;
      });
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 42);
}

// Would catch a cell stuck in "computing" after a failed computation.
TEST(DwaOnceCell, FailedComputationLeavesCellUnset) {
  OnceCell<int> cell;
  EXPECT_THROW((void)cell.get_or_init([]() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_FALSE(cell.is_ready());
  EXPECT_EQ(cell.get_or_init([] { return 3; }), 3);
}

TEST(DwaOnceCell, ResetDuringComputationIsFatal) {
  OnceCell<int> cell;
  try {
    (void)cell.get_or_init([&] {
      cell.reset();
      return 1;
    });
    FAIL() << "expected a fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.text(), "lazily computed value reset while it is being computed");
  }
  EXPECT_FALSE(cell.is_ready());
}

}  // namespace
}  // namespace quorvel::base
