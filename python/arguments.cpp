// Argument binding: the fixed order of checks (too many positional
// arguments, then each keyword in the dictionary's order, then missing
// required arguments) decides which message a wrong call gets.
#include "arguments.h"

#include <optional>
#include <string>
#include <vector>

namespace quorin::python {
namespace {

// Builds the "C.f()" form that starts every binding message: class_name "C" and function_name "f"
// give "C.f()".
std::string full_name(const ParameterDescription &description) {
  std::string name(description.class_name);
  name += '.';
  name += description.function_name;
  name += "()";
  return name;
}

// Every binding failure is a deferred TypeError, so bind_arguments fails with that type whatever
// went wrong.
CallError binding_error(std::string message) {
  return CallError::deferred(PyExc_TypeError, std::move(message));
}

CallError too_many_positional(const ParameterDescription &description,
                              std::size_t given) {
  const std::size_t count = description.parameters.size();
  std::string message = full_name(description) + " takes ";
  // The range appears only when some parameters are optional: required 1 of 3 with 4 given reads
  // "takes from 1 to 3 positional arguments but 4 were given".
  if (description.required < count)
    message += "from " + std::to_string(description.required) + " to ";
  message += std::to_string(count) + " positional arguments but " +
             std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  return binding_error(std::move(message));
}

CallError unexpected_keyword(const ParameterDescription &description,
                             PyObject *key) {
  return binding_error(full_name(description) +
                       " got an unexpected keyword argument '" +
                       display_object(key) + "'");
}

CallError missing_arguments(const ParameterDescription &description,
                            std::span<PyObject *const> slots) {
  // Collects every missing required parameter in parameter order, not just the first, so one
  // message names them all.
  std::vector<std::string_view> missing;
  for (std::size_t index = 0; index < description.required; ++index)
    if (slots[index] == nullptr)
      missing.push_back(description.parameters[index]);
  std::string names;
  // Joins the names as the interpreter does: two give "'a' and 'b'", three give "'a', 'b', and
  // 'c'" (the comma comes before " and " only past two).
  for (std::size_t index = 0; index < missing.size(); ++index) {
    if (index != 0) {
      if (missing.size() > 2)
        names += ',';
      names += index + 1 == missing.size() ? " and " : " ";
    }
    names += '\'';
    names += missing[index];
    names += '\'';
  }
  return binding_error(
      full_name(description) + " missing " + std::to_string(missing.size()) +
      " required positional " +
      (missing.size() == 1 ? "argument" : "arguments") + ": " + names);
}

// The index of the parameter a keyword names: bytes compared exactly, with
// no case folding or normalization. Empty for a key that is not a str or
// cannot be encoded; such a key names no parameter.
std::optional<std::size_t>
parameter_named(const ParameterDescription &description, PyObject *key) {
  // Reads the type's flags, so str subclasses count as str while other keys name no parameter.
  if (!(PyType_GetFlags(Py_TYPE(key)) & Py_TPFLAGS_UNICODE_SUBCLASS))
    return std::nullopt;
  Reference encoded = Reference::steal(PyUnicode_AsUTF8String(key));
  // A key that cannot be encoded, such as one with a lone surrogate, has its pending error dropped
  // and is then reported as an unexpected keyword.
  if (!encoded) {
    (void)take_pending_error();
    return std::nullopt;
  }
  const std::string_view text(
      PyBytes_AsString(encoded.get()),
      static_cast<std::size_t>(PyBytes_Size(encoded.get())));
  for (std::size_t index = 0; index < description.parameters.size(); ++index)
    if (description.parameters[index] == text)
      return index;
  return std::nullopt;
}

} // namespace

Status bind_arguments(const ParameterDescription &description,
                      PyObject *positional, PyObject *keywords,
                      std::span<PyObject *> slots) {
  const std::size_t count = description.parameters.size();
  const auto given = static_cast<std::size_t>(PyTuple_Size(positional));
  // The slots borrow the tuple's items; at most count are copied, so an overlong tuple writes
  // nothing past the slots.
  for (std::size_t index = 0; index < given && index < count; ++index)
    slots[index] = PyTuple_GetItem(positional, static_cast<Py_ssize_t>(index));
  // Checked before any keyword, so too many positional arguments wins over a bad keyword.
  if (given > count)
    return too_many_positional(description, given);

  if (keywords != nullptr) {
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    // Keywords are checked in the dictionary's order, and the first bad one decides the message.
    while (PyDict_Next(keywords, &position, &key, &value)) {
      const std::optional<std::size_t> index =
          parameter_named(description, key);
      if (!index)
        return unexpected_keyword(description, key);
      // A slot already set means the parameter was also given by position.
      if (slots[*index] != nullptr)
        return binding_error(full_name(description) +
                             " got multiple values for argument '" +
                             std::string(description.parameters[*index]) + "'");
      slots[*index] = value;
    }
  }

  // Runs after the keywords, which may fill required slots; slots below given were filled from the
  // tuple.
  for (std::size_t index = given; index < description.required; ++index)
    if (slots[index] == nullptr)
      return missing_arguments(description, slots);
  return Success{};
}

CallError wrap_argument_error(std::string_view name, CallError error) {
  // Normalizing first gives the error its concrete type, so only exactly TypeError is rewrapped;
  // its subclasses pass unchanged.
  CallError normalized = normalize_error(std::move(error));
  if (normalized.type() != PyExc_TypeError)
    return normalized;

  std::string message = "argument '";
  message += name;
  message += "': ";
  // The new message ends with the original exception's own text.
  message += display_object(normalized.value());
  CallError wrapped =
      normalize_error(CallError::deferred(PyExc_TypeError, std::move(message)));
  // Setting the cause, even to none, also sets __suppress_context__, so the
  // conversion's own TypeError shows nowhere in the new exception.
  PyException_SetCause(wrapped.value(),
                       PyException_GetCause(normalized.value()));
  return wrapped;
}

} // namespace quorin::python
