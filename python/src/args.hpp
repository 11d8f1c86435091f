// Argument matching and conversion for functions called with the fast
// calling convention (positional arguments in a C array, keyword names in a
// tuple). A ParamSpec describes one function's parameters; extract_arguments
// matches the call against it and fills one slot per parameter, refusing the
// call with TypeError texts that name the function and the parameter.
//
//   static const ParamSpec kSpec{"collect_allocator", {}, {"force"}, 0, {}};
//   PyObject* slots[1] = {};
//   extract_arguments(kSpec, args, nargs, kwnames, slots);
//   bool force = slots[0] ? convert_arg(kSpec, 0, slots[0], to_flag) : true;
//
// Slots hold borrowed references (valid for the duration of the call); an
// empty slot (nullptr) means the argument was not given.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace quorvel::python {

struct ParamSpec {
  std::string_view function_name;
  std::string_view class_name;  // empty for module functions
  std::vector<std::string_view> positional;
  std::size_t required_positional = 0;
  std::vector<std::string_view> keyword_only;

  // "Class.function()" for methods, "function()" for functions.
  std::string full_name() const;
  std::size_t num_params() const { return positional.size() + keyword_only.size(); }
};

// Matches positional and keyword arguments to `slots` (one per parameter:
// positional parameters first, then keyword-only ones). Throws PythonErrorSet
// with a TypeError set when the call does not fit the description.
void extract_arguments(const ParamSpec& params, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, std::span<PyObject*> slots);

// Runs `convert(object)` for parameter `index`; a TypeError it raises (of
// exactly that type) is replaced by "argument '<name>': <text>" with the same
// cause. Other exceptions pass unchanged.
template <typename Convert>
auto convert_arg(const ParamSpec& params, std::size_t index, PyObject* object, Convert&& convert)
    -> decltype(convert(object));

// Conversions. Each throws PythonErrorSet with the Python error set.
std::uint32_t to_u32(PyObject* object);   // token ids and other u32 values
std::uint64_t to_u64(PyObject* object);   // counts and sizes
bool to_flag(PyObject* object);           // exactly bool, or a NumPy bool scalar
std::string to_text(PyObject* object);    // str, as UTF-8
std::string to_bytes(PyObject* object);   // bytes (not bytearray or memoryview)

// The qualified name of an object's type ("int", "numpy.ndarray" gives
// "ndarray"), as used in "cannot be converted" texts.
std::string type_qualname(PyObject* object);

// Raises TypeError "'<type>' object cannot be converted to '<kind>'".
[[noreturn]] void throw_cannot_convert(PyObject* object, std::string_view kind);

// Replaces a pending TypeError (exactly TypeError) by the argument-prefixed
// form naming `param`; leaves other pending errors alone.
void prefix_argument_type_error(std::string_view param);

template <typename Convert>
auto convert_arg(const ParamSpec& params, std::size_t index, PyObject* object, Convert&& convert)
    -> decltype(convert(object)) {
  try {
    return convert(object);
  } catch (const PythonErrorSet&) {
    const std::string_view name = index < params.positional.size()
                                      ? params.positional[index]
                                      : params.keyword_only[index - params.positional.size()];
    prefix_argument_type_error(name);
    throw;
  }
}

}  // namespace quorvel::python
