// The extension module `_quorvel`: its init function and module body.
//
// Import does, in order: the allocator option, the NumPy warm-up, the thread
// pool of terminal interchangeability, the classes, the `_internal` tooling
// submodule, and `__all__`. Classes are registered here as the components
// behind them are built; `__all__` names the public classes that exist.
//
// The module is single-phase and supports one interpreter per process: the
// first interpreter to import it owns it, and later imports from that
// interpreter return the same module object without running the body again.
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "allocator.hpp"
#include "errors.hpp"
#include "internal_functions.hpp"
#include "numpy_bridge.hpp"
#include "quorvel/base/named_pools.hpp"

namespace quorvel::python {
namespace {

constexpr const char* kInternalDoc =
    "Unstable internal API for TKV and repository tooling. No compatibility guarantees.";

// The public names of the module, in their fixed order.
constexpr std::array<std::string_view, 10> kPublicNames = {
    "Grammar", "UnlinkedConstraint", "ExactToken", "ExactTokens", "Optimization",
    "BoundaryTriggerDetail", "Vocab", "Constraint", "ConstraintState", "_internal"};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quorvel",
    "",       // docstring
    0,        // no per-module state
    nullptr,  // every function is added by the module body
    nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> owning_interpreter{-1};
PyObject* initialised_module = nullptr;  // strong reference, kept for the process

// Appends `name` to `module.__all__`, creating the list on first use.
void append_to_all(PyObject* module, PyObject* name) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet{};
    PyErr_Clear();
    PyRef list = PyRef::steal_checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", list.get()) < 0) throw PythonErrorSet{};
    all = list.release();
  }
  PyRef all_ref = PyRef::steal(all);
  if (!PyList_Check(all)) {
    throw_python_error(PyExc_TypeError, "__all__ must be a list");
  }
  if (PyList_Append(all, name) < 0) throw PythonErrorSet{};
}

// Adds a function bound to `module` (its __self__ is the module and its
// __module__ the module's name), listing it in `__all__`.
void add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal_checked(PyModule_GetNameObject(module));
  PyRef function = PyRef::steal_checked(PyCFunction_NewEx(def, module, module_name.get()));
  PyRef name = PyRef::steal_checked(PyObject_GetAttrString(function.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) {
    throw_python_error(PyExc_TypeError, "function __name__ must be a string");
  }
  append_to_all(module, name.get());
  if (PyObject_SetAttr(module, name.get(), function.get()) < 0) throw PythonErrorSet{};
}

void build_internal_module(PyObject* parent) {
  PyRef name = PyRef::steal_checked(PyUnicode_FromString("_internal"));
  PyRef internal = PyRef::steal_checked(PyModule_NewObject(name.get()));
  PyRef doc = PyRef::steal_checked(PyUnicode_FromString(kInternalDoc));
  if (PyObject_SetAttrString(internal.get(), "__doc__", doc.get()) < 0) throw PythonErrorSet{};
  for (PyMethodDef& def : internal_tooling_functions()) add_function(internal.get(), &def);
  PyRef internal_name = PyRef::steal_checked(PyModule_GetNameObject(internal.get()));
  append_to_all(parent, internal_name.get());
  if (PyObject_SetAttr(parent, internal_name.get(), internal.get()) < 0) throw PythonErrorSet{};
}

void init_quorvel_module(PyObject* module) {
  configure_allocator_at_import();
  numpy_warm_up();
  base::ensure_ti_parallel_pool();
  build_internal_module(module);

  // __all__: the public names, in their fixed order, of those that exist.
  PyRef all = PyRef::steal_checked(PyList_New(0));
  for (std::string_view name : kPublicNames) {
    PyRef text = PyRef::steal_checked(
        PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (PyObject_HasAttr(module, text.get()) && PyList_Append(all.get(), text.get()) < 0) {
      throw PythonErrorSet{};
    }
  }
  if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonErrorSet{};
}

PyObject* init_entry() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1) throw_pending_python_error();
  std::int64_t expected = -1;
  if (!owning_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    throw_python_error(PyExc_ImportError,
                       "quorvel does not support sub-interpreters: the module is already "
                       "initialised in another interpreter of this process");
  }
  if (initialised_module != nullptr) {
    Py_INCREF(initialised_module);
    return initialised_module;
  }
  PyRef module = PyRef::steal_checked(PyModule_Create2(&module_def, 1013));
  init_quorvel_module(module.get());
  if (initialised_module == nullptr) {
    initialised_module = module.get();
    Py_INCREF(initialised_module);
  }
  return module.release();
}

}  // namespace
}  // namespace quorvel::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quorvel() {
  return quorvel::python::guarded_call<PyObject*>(nullptr, quorvel::python::init_entry);
}
