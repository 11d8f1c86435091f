// `_quorvel_testing`: seams for the Python tests that the real module must
// not carry. It is built from the same binding layer, so what it raises is
// what the real module raises in the same situation.
#include <Python.h>

#include <mimalloc.h>

#include <memory>
#include <string>
#include <system_error>

#include "args.hpp"
#include "errors.hpp"
#include "numpy_bridge.hpp"
#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::python {
namespace {

const ParamSpec kRaiseFatalSpec{"testing_only_raise_fatal", {}, {"text"}, 1, {}};

// Raises a fatal internal failure carrying `text` from C++ code.
PyObject* raise_fatal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* slots[1];
    extract_arguments(kRaiseFatalSpec, args, nargs, kwnames, slots);
    const std::string text = convert_arg(kRaiseFatalSpec, 0, slots[0], to_text);
    base::fatal(text);
  });
}

const ParamSpec kRaiseCoreErrorSpec{"testing_only_raise_core_error", {}, {"kind", "message"}, 2, {}};

PyObject* raise_core_error(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded_call<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* slots[2];
    extract_arguments(kRaiseCoreErrorSpec, args, nargs, kwnames, slots);
    const std::uint32_t kind = convert_arg(kRaiseCoreErrorSpec, 0, slots[0], to_u32);
    const std::string message = convert_arg(kRaiseCoreErrorSpec, 1, slots[1], to_text);
    if (kind > static_cast<std::uint32_t>(base::ErrorKind::kState)) {
      throw_python_error(PyExc_ValueError, "unknown error kind");
    }
    set_core_error(base::CoreError(static_cast<base::ErrorKind>(kind), message));
    throw PythonErrorSet{};
  });
}

// A function with three required positional parameters, one optional one
// and a keyword-only one, echoing what it received: exercises matching.
const ParamSpec kEchoSpec{"testing_only_echo", {}, {"a", "b", "c", "d"}, 3, {"e"}};

PyObject* echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call<PyObject*>(nullptr, [&] {
    PyObject* slots[5];
    extract_arguments(kEchoSpec, args, nargs, kwnames, slots);
    const std::uint32_t a = convert_arg(kEchoSpec, 0, slots[0], to_u32);
    const std::uint64_t b = convert_arg(kEchoSpec, 1, slots[1], to_u64);
    const bool c = convert_arg(kEchoSpec, 2, slots[2], to_flag);
    PyRef d = PyRef::borrow(Py_None);
    if (slots[3] != nullptr && slots[3] != Py_None) {
      const std::string bytes = convert_arg(kEchoSpec, 3, slots[3], to_bytes);
      d = PyRef::steal_checked(
          PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    }
    PyRef e = PyRef::borrow(Py_None);
    if (slots[4] != nullptr && slots[4] != Py_None) {
      const std::string text = convert_arg(kEchoSpec, 4, slots[4], to_text);
      e = PyRef::steal_checked(
          PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    return Py_BuildValue("(IKOOO)", a, static_cast<unsigned long long>(b), c ? Py_True : Py_False,
                         d.get(), e.get());
  });
}

// Borrows an int32 array exclusively for the duration of `callback()`:
// lets a test observe refused borrows of overlapping or read-only arrays.
PyObject* borrow_while(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded_call<PyObject*>(nullptr, [&] {
    if (nargs != 2) throw_python_error(PyExc_TypeError, "borrow_while(array, callback)");
    ExclusiveArrayBorrow borrow(args[0]);
    return PyRef::steal_checked(PyObject_CallNoArgs(args[1])).release();
  });
}

PyObject* active_borrows(PyObject*, PyObject*) {
  return guarded_call<PyObject*>(nullptr, [] {
    return PyLong_FromSize_t(active_array_borrows());
  });
}

// Allocates through the module's operator new and frees a string that
// libstdc++ built with its own allocator: returns whether the module's
// allocation came from mimalloc and the foreign string's text.
PyObject* allocation_probe(PyObject*, PyObject*) {
  return guarded_call<PyObject*>(nullptr, [] {
    auto block = std::make_unique<std::uint64_t[]>(1000);
    const bool in_mimalloc = mi_is_in_heap_region(block.get());
    // Long enough to live on the heap, built inside the shared libstdc++.
    std::string foreign = std::generic_category().message(ENOENT) + std::string(64, '.');
    foreign.resize(foreign.size() - 64);
    return Py_BuildValue("(Os)", in_mimalloc ? Py_True : Py_False, foreign.c_str());
  });
}

template <typename F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef kMethods[] = {
    {"testing_only_raise_fatal", as_cfunction(raise_fatal), METH_FASTCALL | METH_KEYWORDS,
     "testing_only_raise_fatal(text)\n--\n\n"},
    {"testing_only_raise_core_error", as_cfunction(raise_core_error),
     METH_FASTCALL | METH_KEYWORDS, "testing_only_raise_core_error(kind, message)\n--\n\n"},
    {"testing_only_echo", as_cfunction(echo), METH_FASTCALL | METH_KEYWORDS,
     "testing_only_echo(a, b, c, d=None, *, e=None)\n--\n\n"},
    {"testing_only_borrow_while", as_cfunction(borrow_while), METH_FASTCALL,
     "testing_only_borrow_while(array, callback)\n--\n\n"},
    {"testing_only_active_borrows", active_borrows, METH_NOARGS,
     "testing_only_active_borrows()\n--\n\n"},
    {"testing_only_allocation_probe", allocation_probe, METH_NOARGS,
     "testing_only_allocation_probe()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_quorvel_testing", "", 0, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quorvel::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quorvel_testing() {
  return PyModule_Create(&quorvel::python::kModule);
}
