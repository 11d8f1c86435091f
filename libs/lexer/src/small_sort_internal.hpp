// Sorting of the short lists the automaton builders keep per state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace quorvel::lexer {

// Up to this many entries an insertion sort beats std::sort; the per-state
// lists (closures, transition rows, selections) are nearly always this short.
inline constexpr size_t kSmallSortMax = 20;

// Sorts `v` by `less`: insertion sort up to kSmallSortMax entries, std::sort
// beyond.
template <typename T, typename Less = std::less<>>
void sort_small(std::vector<T>& v, Less less = {}) {
  if (v.size() <= kSmallSortMax) {
    for (size_t i = 1; i < v.size(); ++i) {
      T x = std::move(v[i]);
      size_t j = i;
      while (j > 0 && less(x, v[j - 1])) {
        v[j] = std::move(v[j - 1]);
        --j;
      }
      v[j] = std::move(x);
    }
  } else {
    std::sort(v.begin(), v.end(), less);
  }
}

}  // namespace quorvel::lexer
