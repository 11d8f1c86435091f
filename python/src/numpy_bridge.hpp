// The NumPy side of the binding: loading NumPy's C API once, and the
// process-wide registry of array borrows.
//
// A mask argument is written by C++ while the interpreter lock may be
// released, so the call must own it exclusively: no other call may read or
// write the same memory meanwhile. The registry records the byte range of
// every array borrowed by a running call; an exclusive borrow of a range that
// overlaps an active borrow, or of a read-only array, is refused.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

namespace quorvel::python {

// Loads NumPy's array API (first call only). A failure is fatal, with the
// text "Failed to access NumPy array API capsule" and the import error.
void ensure_numpy_loaded();

// An exclusive (read-write) borrow of an ndarray's memory, released when the
// object is destroyed.
class ExclusiveArrayBorrow {
 public:
  // Borrows `array` (an ndarray). Refusals are fatal internal failures whose
  // text ends with "not writeable" or "already borrowed".
  explicit ExclusiveArrayBorrow(PyObject* array);
  ~ExclusiveArrayBorrow();
  ExclusiveArrayBorrow(const ExclusiveArrayBorrow&) = delete;
  ExclusiveArrayBorrow& operator=(const ExclusiveArrayBorrow&) = delete;

 private:
  std::uintptr_t begin_;
  std::uintptr_t end_;
};

// Number of borrows currently held (for tests and diagnostics).
std::size_t active_array_borrows();

// The start-up warm-up: loads the API, creates an empty int32 array, borrows
// it exclusively, releases it and drops it, so that the first real call pays
// for none of it.
void numpy_warm_up();

}  // namespace quorvel::python
