// The one index loop the compile paths spread over the pool.
#pragma once

#include <cstddef>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace quorvel::lexer {

// Runs body(i) for every i below n: in index order on this thread when
// `parallel` is false, otherwise over the current task arena. Bodies must be
// independent and write only their own slot (results collected by index), so
// both ways give the same result. Size thresholds belong to the caller, which
// folds them into `parallel`.
template <typename Body>
void for_each_index(size_t n, bool parallel, const Body& body) {
  if (!parallel) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) body(i);
  });
}

}  // namespace quorvel::lexer
