// Test support: what a block of code writes to stderr (profile lines).
//
//   StderrCapture captured;
//   run_something();
//   EXPECT_EQ(captured.take(), "[quorvel/profile]...\n");
//
// The capture ends at take() or, when a failed ASSERT leaves the test
// before take(), at the end of the scope: gtest allows one capture at a time,
// so a capture left running would break every later capture in the binary.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace quorvel::test_support {

class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture and returns what was written since construction.
  // Call at most once.
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

}  // namespace quorvel::test_support
