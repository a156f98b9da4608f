// How failures travel through the binding. Every failure that a caller can
// see is a CallError value, moved from where it is found to the entry point
// that raises it; nothing here throws across the interpreter boundary.
// Internal failures (broken invariants) unwind the work as InternalFailure
// and are turned into a CallError by the entry point (see entry_point.h).
#pragma once

#include "reference.h"

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorin::python {

// A broken invariant. Thrown only inside an entry point's guarded work.
class InternalFailure {
public:
  explicit InternalFailure(std::string message) noexcept
      : m_message(std::move(message)) {}
  std::string &message() noexcept { return m_message; }

private:
  std::string m_message;
};

// Writes the failure's message and where it arose to standard error.
void report_failure(std::string_view message,
                    std::source_location where) noexcept;

// Reports an internal failure and unwinds the current call with it.
[[noreturn]] void
fail_internally(std::string message,
                std::source_location where = std::source_location::current());

// For a C API call that must not fail: prints its pending exception, then
// fails internally with "Python API call failed".
[[noreturn]] void fail_after_api_error(
    std::source_location where = std::source_location::current());

// The deferred form of the wrong-type error: the offending type is kept and
// the message is formatted only when the error is raised or inspected.
struct WrongType {
  Reference type;
  const char *target;
};

class CallError {
public:
  // A fixed message for an exception class, made into a str when raised.
  static CallError deferred(PyObject *exception_class, std::string message);
  // "'{type}' object cannot be converted to '{target}'" for object's type.
  static CallError wrong_type(PyObject *object, const char *target);
  // MemoryError. Makes no allocation, so it can report running out.
  static CallError out_of_memory() noexcept;
  // The internal-failure exception with the failure's message; if the class
  // cannot be made, the exception that prevented it.
  static CallError internal(std::string message) noexcept;
  // The three parts taken from the error indicator with PyErr_Fetch.
  static CallError captured(Reference type, Reference value,
                            Reference traceback) noexcept;

  CallError(CallError &&) noexcept = default;
  CallError &operator=(CallError &&) noexcept = default;

  bool is_normalized() const noexcept { return m_form == Form::normalized; }
  // Valid once normalized: the exception class and its instance.
  PyObject *type() const noexcept { return m_type.get(); }
  PyObject *value() const noexcept { return m_value.get(); }

  friend void raise_in_interpreter(CallError error);
  friend CallError normalize_error(CallError error);

private:
  enum class Form { deferred, captured, normalized };
  using Argument = std::variant<std::monostate, std::string, WrongType>;

  CallError(Form form, Reference type, Reference value, Reference traceback,
            Argument argument) noexcept
      : m_form(form), m_type(std::move(type)), m_value(std::move(value)),
        m_traceback(std::move(traceback)), m_argument(std::move(argument)) {}

  Form m_form;
  Reference m_type;
  Reference m_value;
  Reference m_traceback;
  // Deferred form only: no argument means MemoryError's preallocated one.
  Argument m_argument;
};

// Either a value or the CallError that prevented it.
template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  Result(CallError error) noexcept
      : m_state(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return m_state.index() == 0; }
  T &value() noexcept { return *std::get_if<0>(&m_state); }
  CallError &error() noexcept { return *std::get_if<1>(&m_state); }

private:
  std::variant<T, CallError> m_state;
};

struct Success {};
using Status = Result<Success>;

// Sets the interpreter's error indicator from the error. Leaves MemoryError
// set instead when memory runs out while the message is being made.
void raise_in_interpreter(CallError error);

// Turns any form into the normalized one: a deferred error is raised and
// taken back at once.
CallError normalize_error(CallError error);

// Takes the interpreter's pending exception, if any. A pending exception of
// the internal-failure class resumes that failure here (as InternalFailure).
std::optional<CallError> take_pending_error();

// As take_pending_error, for callers that need an error in every case.
CallError take_pending_error_or_system_error();

// The internal-failure exception class, made on first use and kept for the
// life of the process; null (nothing pending) if it cannot be made.
PyObject *internal_failure_class() noexcept;

// Writes an object into a message: str(object) as UTF-8, with lone
// surrogates shown as U+FFFD; "<unprintable ...>" when str() fails.
std::string display_object(PyObject *object);

// Decodes UTF-8, replacing each maximal ill-formed subsequence with U+FFFD.
std::string decode_utf8_leniently(std::string_view bytes);

} // namespace quorin::python
