// The internal-failure exception class is kept in pybind11's interpreter-wide
// shared data so that every module built on this layer raises the same class.
#include "errors.hpp"

#include <pthread.h>

#include <cstdio>
#include <string>

#include "pybind11/pybind11.h"

namespace quorvel::python {
namespace {

constexpr const char* kSharedKey = "quorvel.internal_failure_type";

std::string current_thread_label() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

}  // namespace

PyObject* internal_failure_type() {
  // The interpreter lock is held by every caller, so the check and the store
  // cannot race.
  auto* type = static_cast<PyObject*>(pybind11::get_shared_data(kSharedKey));
  if (type != nullptr) return type;
  type = PyErr_NewExceptionWithDoc(
      "quorvel.InternalFailure",
      "A broken internal invariant or resource guard of quorvel. Derived from "
      "BaseException so that `except Exception` does not hide it; the process "
      "continues, but the object involved should not be used further.",
      PyExc_BaseException, nullptr);
  if (type == nullptr) return nullptr;
  // Process-wide and never freed: the reference is intentionally kept.
  pybind11::set_shared_data(kSharedKey, type);
  return type;
}

void set_internal_failure(const base::FatalError& failure) {
  const auto& where = failure.where();
  std::fprintf(stderr, "quorvel: fatal internal failure on thread '%s' at %s:%u: %s\n",
               current_thread_label().c_str(), where.file_name(),
               static_cast<unsigned>(where.line()), failure.text().c_str());
  std::fflush(stderr);
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // PyErr_NewException left its own error set
  PyObject* text = PyUnicode_DecodeUTF8(failure.text().data(),
                                        static_cast<Py_ssize_t>(failure.text().size()),
                                        "replace");
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void set_core_error(const base::CoreError& error) {
  const std::string text = error.display();
  PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                         "replace");
  if (value == nullptr) return;
  PyErr_SetObject(PyExc_ValueError, value);
  Py_DECREF(value);
}

void throw_python_error(PyObject* type, std::string_view text) {
  PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                         "replace");
  if (value != nullptr) {
    PyErr_SetObject(type, value);
    Py_DECREF(value);
  }
  throw PythonErrorSet{};
}

void throw_pending_python_error() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  throw PythonErrorSet{};
}

}  // namespace quorvel::python
