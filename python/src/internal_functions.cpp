// Allocator tooling functions. They hold the interpreter lock throughout and
// only pass mimalloc's options through; units are mimalloc's (milliseconds
// for the purge delay).
#include "internal_functions.hpp"

#include "allocator.hpp"
#include "args.hpp"
#include "errors.hpp"

namespace quorvel::python {
namespace {

PyObject* mimalloc_purge_delay(PyObject*, PyObject*) {
  return guarded_call<PyObject*>(nullptr, [] {
    return PyLong_FromLong(mi_option_get(kPurgeDelayOption));
  });
}

PyObject* mimalloc_purge_decommits(PyObject*, PyObject*) {
  return guarded_call<PyObject*>(nullptr, [] {
    return PyBool_FromLong(mi_option_is_enabled(kPurgeDecommitsOption) ? 1 : 0);
  });
}

const ParamSpec kCollectAllocatorSpec{"collect_allocator", {}, {"force"}, 0, {}};

PyObject* collect_allocator(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded_call<PyObject*>(nullptr, [&] {
    PyObject* slots[1];
    extract_arguments(kCollectAllocatorSpec, args, nargs, kwnames, slots);
    const bool force =
        slots[0] == nullptr ? true : convert_arg(kCollectAllocatorSpec, 0, slots[0], to_flag);
    // A negative delay switches purging off, which would make the collection
    // keep everything; purge for this one call and restore the setting.
    const long delay = mi_option_get(kPurgeDelayOption);
    if (delay < 0) {
      mi_option_set(kPurgeDelayOption, 0);
      mi_collect(force);
      mi_option_set(kPurgeDelayOption, delay);
    } else {
      mi_collect(force);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef kFunctions[] = {
    {"mimalloc_purge_delay", mimalloc_purge_delay, METH_NOARGS,
     "mimalloc_purge_delay()\n--\n\n"},
    {"mimalloc_purge_decommits", mimalloc_purge_decommits, METH_NOARGS,
     "mimalloc_purge_decommits()\n--\n\n"},
    {"collect_allocator", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(collect_allocator)),
     METH_FASTCALL | METH_KEYWORDS, "collect_allocator(force=True)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> internal_tooling_functions() { return kFunctions; }

}  // namespace quorvel::python
