// The tooling functions of the `_internal` submodule, in registration order.
#pragma once

#include <Python.h>

#include <span>

namespace quorvel::python {

// Method definitions of the tooling functions built so far, in the order in
// which they are added to `_internal`. Each docstring starts with the text
// signature the interpreter shows (`name(args)\n--\n\n`).
std::span<PyMethodDef> internal_tooling_functions();

}  // namespace quorvel::python
