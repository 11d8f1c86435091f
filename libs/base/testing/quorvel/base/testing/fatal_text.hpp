// Test support: the text of the fatal error a call raises.
//
// Broken internal invariants end in base::fatal("fixed text"), which throws
// FatalError; tests pin the exact text, because that text is what callers
// (and Python) see. Wrapping the call keeps each such check one line:
//
//   EXPECT_EQ(fatal_text([&] { (void)dwa.state(9); }), "DWA state index out of range");
//
// A call that returns normally yields "<no fatal error>", which no fixed text
// reads like, so the expectation fails with a message that says what
// happened. Other exceptions propagate and fail the test on their own.
#pragma once

#include <string>
#include <utility>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::test_support {

template <typename F>
std::string fatal_text(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const base::FatalError& e) {
    return e.text();
  }
  return "<no fatal error>";
}

}  // namespace quorvel::test_support
