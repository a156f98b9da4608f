// Binding a call's positional tuple and keyword dictionary to the
// parameters of a callable, and reporting failed conversions of the bound
// values under the parameter's name.
#pragma once

#include "call_error.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace quorin::python {

struct ParameterDescription {
  std::string_view function_name;
  std::string_view class_name;
  // Every parameter may be given by position or by keyword.
  std::span<const std::string_view> parameters;
  // How many leading parameters must be supplied.
  std::size_t required;
};

// Fills slots (one per parameter, all null on entry) with borrowed pointers
// to the supplied arguments; slots of optional parameters not supplied stay
// null. Fails with a TypeError naming the callable; converts nothing.
// keywords may be null.
Status bind_arguments(const ParameterDescription &description,
                      PyObject *positional, PyObject *keywords,
                      std::span<PyObject *> slots);

// A conversion's error as the caller sees it: an exception of exactly
// TypeError is replaced by one whose message is prefixed with
// "argument '{name}': " and which keeps the original's cause; any other
// exception passes unchanged.
CallError wrap_argument_error(std::string_view name, CallError error);

} // namespace quorin::python
