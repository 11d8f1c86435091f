// NumPy API loading and the borrow registry. All functions run with the
// interpreter lock held; the registry's mutex still guards it so that a
// future caller without the lock cannot corrupt it.
#define PY_ARRAY_UNIQUE_SYMBOL quorvel_numpy_array_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "numpy_bridge.hpp"

#include <numpy/arrayobject.h>

#include <mutex>
#include <string>
#include <vector>

#include "errors.hpp"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::python {
namespace {

struct ActiveBorrow {
  std::uintptr_t begin;
  std::uintptr_t end;
};

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}

std::vector<ActiveBorrow>& registry() {
  static auto* borrows = new std::vector<ActiveBorrow>();  // lives for the process
  return *borrows;
}

bool numpy_loaded = false;

std::string pending_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text;
  if (value != nullptr) {
    if (PyObject* str = PyObject_Str(value)) {
      if (const char* utf8 = PyUnicode_AsUTF8(str)) text = utf8;
      Py_DECREF(str);
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

}  // namespace

void ensure_numpy_loaded() {
  if (numpy_loaded) return;
  if (_import_array() < 0) {
    base::fatal("Failed to access NumPy array API capsule: " + pending_error_text());
  }
  numpy_loaded = true;
}

ExclusiveArrayBorrow::ExclusiveArrayBorrow(PyObject* object) {
  ensure_numpy_loaded();
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (!PyArray_ISWRITEABLE(array)) base::fatal("array borrow refused: not writeable");
  begin_ = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
  end_ = begin_ + static_cast<std::uintptr_t>(PyArray_NBYTES(array));
  std::lock_guard lock(registry_mutex());
  for (const ActiveBorrow& b : registry()) {
    // Empty arrays overlap nothing but an identical empty range.
    const bool overlaps = (begin_ < b.end && b.begin < end_) || begin_ == b.begin;
    if (overlaps) base::fatal("array borrow refused: already borrowed");
  }
  registry().push_back({begin_, end_});
}

ExclusiveArrayBorrow::~ExclusiveArrayBorrow() {
  std::lock_guard lock(registry_mutex());
  auto& borrows = registry();
  for (auto it = borrows.begin(); it != borrows.end(); ++it) {
    if (it->begin == begin_ && it->end == end_) {
      borrows.erase(it);
      break;
    }
  }
}

std::size_t active_array_borrows() {
  std::lock_guard lock(registry_mutex());
  return registry().size();
}

void numpy_warm_up() {
  ensure_numpy_loaded();
  npy_intp dims[1] = {0};
  PyArray_Descr* descr = PyArray_DescrFromType(NPY_INT32);  // new reference, stolen below
  PyObject* array = PyArray_Zeros(1, dims, descr, /*fortran=*/0);
  if (array == nullptr) {
    base::fatal("NumPy warm-up could not create an array: " + pending_error_text());
  }
  PyRef owned = PyRef::steal(array);
  { ExclusiveArrayBorrow borrow(array); }
}

}  // namespace quorvel::python
