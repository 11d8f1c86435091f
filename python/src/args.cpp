// Argument matching: positional arguments fill slots in order, keywords fill
// the slot of their name, then required slots are checked. The texts follow
// the interpreter's own phrasing for built-in functions.
#include "args.hpp"

#include <string>

namespace quorvel::python {
namespace {

std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw_pending_python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_name_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else if (i + 1 == names.size()) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

std::string ParamSpec::full_name() const {
  std::string out;
  if (!class_name.empty()) {
    out += class_name;
    out += '.';
  }
  out += function_name;
  out += "()";
  return out;
}

void extract_arguments(const ParamSpec& params, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, std::span<PyObject*> slots) {
  const std::size_t num_positional = params.positional.size();
  const auto given = static_cast<std::size_t>(nargs);
  for (PyObject*& slot : slots) slot = nullptr;

  if (given > num_positional) {
    const char* verb = given == 1 ? "was" : "were";
    std::string text;
    if (params.required_positional == num_positional) {
      text = params.full_name() + " takes " + std::to_string(num_positional) +
             " positional arguments but " + std::to_string(given) + " " + verb + " given";
    } else {
      text = params.full_name() + " takes from " + std::to_string(params.required_positional) +
             " to " + std::to_string(num_positional) + " positional arguments but " +
             std::to_string(given) + " " + verb + " given";
    }
    throw_python_error(PyExc_TypeError, text);
  }
  for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];

  const Py_ssize_t num_keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < num_keywords; ++k) {
    const std::string name = utf8_of(PyTuple_GET_ITEM(kwnames, k));
    PyObject* value = args[nargs + k];
    std::size_t index = params.num_params();
    for (std::size_t j = 0; j < params.keyword_only.size(); ++j) {
      if (params.keyword_only[j] == name) index = num_positional + j;
    }
    if (index == params.num_params()) {
      for (std::size_t j = 0; j < num_positional; ++j) {
        if (params.positional[j] == name) index = j;
      }
    }
    if (index == params.num_params()) {
      throw_python_error(PyExc_TypeError, params.full_name() +
                                              " got an unexpected keyword argument '" + name + "'");
    }
    if (slots[index] != nullptr) {
      throw_python_error(PyExc_TypeError, params.full_name() +
                                              " got multiple values for argument '" + name + "'");
    }
    slots[index] = value;
  }

  if (given < params.required_positional) {
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < params.required_positional; ++i) {
      if (slots[i] == nullptr) missing.push_back(params.positional[i]);
    }
    if (!missing.empty()) {
      throw_python_error(PyExc_TypeError,
                         params.full_name() + " missing " + std::to_string(missing.size()) +
                             " required positional " +
                             (missing.size() == 1 ? "argument" : "arguments") + ": " +
                             quoted_name_list(missing));
    }
  }
}

std::string type_qualname(PyObject* object) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)),
                                          "__qualname__");
  if (name == nullptr) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  PyRef owned = PyRef::steal_checked(name);
  if (!PyUnicode_Check(name)) return Py_TYPE(object)->tp_name;
  return utf8_of(name);
}

void throw_cannot_convert(PyObject* object, std::string_view kind) {
  throw_python_error(PyExc_TypeError, "'" + type_qualname(object) +
                                          "' object cannot be converted to '" +
                                          std::string(kind) + "'");
}

void prefix_argument_type_error(std::string_view param) {
  // Only a plain TypeError is rephrased; subclasses keep their identity.
  if (PyErr_Occurred() != PyExc_TypeError) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);
  PyRef text = PyRef::steal_checked(PyObject_Str(value));
  const std::string prefixed = "argument '" + std::string(param) + "': " + utf8_of(text.get());
  PyRef message = PyRef::steal_checked(PyUnicode_FromStringAndSize(
      prefixed.data(), static_cast<Py_ssize_t>(prefixed.size())));
  PyRef replacement = PyRef::steal_checked(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (PyObject* cause = PyException_GetCause(value)) {
    PyException_SetCause(replacement.get(), cause);  // steals the new reference
  }
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

std::uint64_t to_u64(PyObject* object) {
  PyRef index = PyRef::steal_checked(PyNumber_Index(object));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    throw PythonErrorSet{};
  }
  return value;
}

std::uint32_t to_u32(PyObject* object) {
  const std::uint64_t value = to_u64(object);
  if (value > 0xffffffffULL) {
    throw_python_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(value);
}

bool to_flag(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  // A NumPy boolean scalar: a type from module "numpy" named "bool_" or
  // "bool", read through its truth value.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  if (module == nullptr) {
    PyErr_Clear();
  } else {
    PyRef module_ref = PyRef::steal_checked(module);
    if (PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0) {
      const std::string name = type_qualname(object);
      if (name == "bool_" || name == "bool") {
        const int truth = PyObject_IsTrue(object);
        if (truth < 0) throw PythonErrorSet{};
        return truth == 1;
      }
    }
  }
  throw_cannot_convert(object, "bool");
}

std::string to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) throw_cannot_convert(object, "str");
  return utf8_of(object);
}

std::string to_bytes(PyObject* object) {
  if (!PyBytes_Check(object)) throw_cannot_convert(object, "bytes");
  return std::string(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
}

}  // namespace quorvel::python
