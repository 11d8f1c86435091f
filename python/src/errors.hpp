// How failures cross into Python.
//
// Three kinds of failure leave a call:
//  - a CoreError value: raised as ValueError carrying its display text;
//  - a Python exception already set (a refused argument, an interpreter call
//    that failed): passed on unchanged;
//  - a FatalError (a broken invariant): raised as the internal-failure
//    exception, a class derived directly from BaseException so that
//    `except Exception` does not swallow it. The process goes on.
//
// Every C entry point the interpreter calls runs its body through
// `guarded_call`, which turns C++ exceptions into the matching Python error
// and returns the calling convention's error value.
#pragma once

#include <Python.h>

#include <exception>
#include <string_view>
#include <utility>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::python {

// Thrown by binding code when a Python exception has been set and the call
// must unwind to its entry guard.
struct PythonErrorSet final {};

// The internal-failure exception class: created once per process on first
// use (shared by every extension module of the process that uses this
// binding layer) and added to no module. Returns a borrowed reference.
PyObject* internal_failure_type();

// Sets the internal-failure exception carrying `text`, after writing a report
// naming the thread, the place and the text to standard error.
void set_internal_failure(const base::FatalError& failure);

// Sets ValueError with the error's display text.
void set_core_error(const base::CoreError& error);

// Sets `type` with the single argument `text` and throws PythonErrorSet.
[[noreturn]] void throw_python_error(PyObject* type, std::string_view text);

// Throws PythonErrorSet when an interpreter call failed. When it failed
// without setting an exception, SystemError is set first with the text the
// binding reports for that case.
[[noreturn]] void throw_pending_python_error();

// Converts whatever `body` throws into a Python exception and returns
// `error_value`; otherwise returns what `body` returns.
template <typename R, typename Body>
R guarded_call(R error_value, Body&& body) noexcept {
  try {
    return body();
  } catch (const PythonErrorSet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const base::FatalError& failure) {
    set_internal_failure(failure);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_failure(base::FatalError(e.what()));
  } catch (...) {
    set_internal_failure(base::FatalError("fatal internal failure without a message"));
  }
  return error_value;
}

// Owning reference to a Python object (released when it goes out of scope).
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference; throws PythonErrorSet when it is null.
  static PyRef steal_checked(PyObject* object) {
    if (object == nullptr) throw_pending_python_error();
    return PyRef(object);
  }
  // Takes over a new reference that may be null.
  static PyRef steal(PyObject* object) { return PyRef(object); }
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  ~PyRef() { Py_XDECREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  PyObject* get() const { return object_; }
  // Gives up ownership: the caller now holds the reference.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace quorvel::python
