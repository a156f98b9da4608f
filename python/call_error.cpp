// CallError and the few functions that move errors between the binding and
// the interpreter's error indicator.
#include "call_error.h"
#include "conversions.h"
#include "process_slot.h"

#include <utf8_validation.h>

#include <cstdio>
#include <new>

namespace quorin::python {
namespace {

// The dotted name gives both the module and the class name of the exception that
// internal_failure_class creates.
constexpr const char *kInternalFailureName = "quorin_core_native.InternalError";
constexpr const char *kInternalFailureDoc =
    "Raised when the native code of quorin_core_native fails internally.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception,\n"
    "so that it normally propagates through the whole stack and ends the\n"
    "interpreter.";
// The SystemError message used whenever an error was expected from the interpreter but its
// indicator was empty.
constexpr const char *kNothingPending =
    "attempted to fetch exception but none was set";

// PyErr_Fetch without looking at what was fetched.
std::optional<CallError> fetch_pending() noexcept {
  PyObject *type = nullptr;
  PyObject *value = nullptr;
  PyObject *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // PyErr_Fetch always clears the indicator. A null type means nothing was pending, so any value
  // or traceback it returned is released rather than leaked.
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return std::nullopt;
  }
  return CallError::captured(Reference::steal(type), Reference::steal(value),
                             Reference::steal(traceback));
}

// A str as UTF-8 for a message. surrogatepass keeps lone surrogates as
// bytes that the lenient decoder then turns into U+FFFD, one per byte.
// Empty, with the exception pending, if the str cannot be encoded.
std::optional<std::string> message_text_of(PyObject *string) {
  Reference encoded = Reference::steal(
      PyUnicode_AsEncodedString(string, "utf-8", "surrogatepass"));
  // The encoding error stays pending. Callers must clear it or report it.
  if (!encoded)
    return std::nullopt;
  return decode_utf8_leniently(
      std::string_view(PyBytes_AsString(encoded.get()),
                       static_cast<std::size_t>(PyBytes_Size(encoded.get()))));
}

} // namespace

void report_failure(std::string_view message,
                    std::source_location where) noexcept {
  // The precision argument prints exactly message.size() bytes, so the view needs no terminating
  // NUL.
  std::fprintf(stderr, "quorin_core_native: %.*s (at %s:%u in %s)\n",
               static_cast<int>(message.size()), message.data(),
               where.file_name(), static_cast<unsigned>(where.line()),
               where.function_name());
  // Flushed at once, so the line is written even if the process ends soon after the throw.
  std::fflush(stderr);
}

void fail_internally(std::string message, std::source_location where) {
  report_failure(message, where);
  throw InternalFailure(std::move(message));
}

void fail_after_api_error(std::source_location where) {
  // Prints and clears the pending exception, so its traceback appears on stderr before the failure
  // message.
  PyErr_Print();
  fail_internally("Python API call failed", where);
}

CallError CallError::deferred(PyObject *exception_class, std::string message) {
  // Nothing touches the interpreter here. The message stays a std::string until
  // raise_in_interpreter builds the str.
  return CallError(Form::deferred, Reference::borrow(exception_class), {}, {},
                   std::move(message));
}

CallError CallError::wrong_type(PyObject *object, const char *target) {
  // Only the object's type is kept, not the object, and the message is composed only when the
  // error is raised.
  return CallError(Form::deferred, Reference::borrow(PyExc_TypeError), {}, {},
                   WrongType{Reference::borrow(
                                 reinterpret_cast<PyObject *>(Py_TYPE(object))),
                             target});
}

CallError CallError::out_of_memory() noexcept {
  // monostate marks MemoryError, which raise_in_interpreter raises with PyErr_NoMemory, so
  // creating this error allocates nothing.
  return CallError(Form::deferred, Reference::borrow(PyExc_MemoryError), {}, {},
                   std::monostate{});
}

CallError CallError::internal(std::string message) noexcept {
  PyObject *exception_class = internal_failure_class();
  // The class could not be made. The error pending from that attempt is returned instead, or
  // MemoryError if none was set.
  if (exception_class == nullptr) {
    if (std::optional<CallError> pending = fetch_pending())
      return std::move(*pending);
    return out_of_memory();
  }
  return CallError(Form::deferred, Reference::borrow(exception_class), {}, {},
                   std::move(message));
}

CallError CallError::captured(Reference type, Reference value,
                              Reference traceback) noexcept {
  return CallError(Form::captured, std::move(type), std::move(value),
                   std::move(traceback), std::monostate{});
}

void raise_in_interpreter(CallError error) {
  // The captured and normalized forms hand their three references to the indicator, which takes
  // ownership through release.
  if (error.m_form != CallError::Form::deferred) {
    PyErr_Restore(error.m_type.release(), error.m_value.release(),
                  error.m_traceback.release());
    return;
  }
  if (std::holds_alternative<std::monostate>(error.m_argument)) {
    PyErr_NoMemory();
    return;
  }
  std::string message;
  try {
    if (auto *text = std::get_if<std::string>(&error.m_argument))
      message = std::move(*text);
    else {
      auto &wrong_type = std::get<WrongType>(error.m_argument);
      message = wrong_type_message(wrong_type.type.get(), wrong_type.target);
    }
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
    return;
  }
  Reference argument = new_str(message);
  if (!argument)
    return; // MemoryError is pending and is what the caller sees.
  PyErr_SetObject(error.m_type.get(), argument.get());
}

CallError normalize_error(CallError error) {
  if (error.m_form == CallError::Form::normalized)
    return error;
  PyObject *type = nullptr;
  PyObject *value = nullptr;
  PyObject *traceback = nullptr;
  // A deferred error is raised and fetched back so the interpreter builds the exception object. If
  // raising left nothing pending, a SystemError takes its place, so the type is never null.
  if (error.m_form == CallError::Form::deferred) {
    raise_in_interpreter(std::move(error));
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
      raise_in_interpreter(
          CallError::deferred(PyExc_SystemError, kNothingPending));
      PyErr_Fetch(&type, &value, &traceback);
    }
  } else {
    type = error.m_type.release();
    value = error.m_value.release();
    traceback = error.m_traceback.release();
  }
  // Makes value an instance of type, which is the normalized form's rule.
  PyErr_NormalizeException(&type, &value, &traceback);
  return CallError(CallError::Form::normalized, Reference::steal(type),
                   Reference::steal(value), Reference::steal(traceback),
                   std::monostate{});
}

std::optional<CallError> take_pending_error() {
  std::optional<CallError> pending = fetch_pending();
  if (!pending)
    return pending;
  PyObject *exception_class = internal_failure_class();
  // The class could not be made. The error from that attempt is cleared so it does not mask the
  // pending one, which is returned.
  if (exception_class == nullptr)
    PyErr_Clear();
  if (exception_class == nullptr || pending->type() != exception_class)
    return pending;

  // An internal failure that went out through Python code and came back:
  // resume it, showing where it went on the way.
  std::string message = "Unwrapped panic from Python code";
  // The default message is replaced by str(value) when that succeeds. Any error from str or its
  // encoding is cleared instead.
  if (PyObject *value = pending->value()) {
    Reference string = Reference::steal(PyObject_Str(value));
    std::optional<std::string> text;
    if (string)
      text = message_text_of(string.get());
    if (text)
      message = std::move(*text);
    else
      PyErr_Clear();
  }
  std::fputs("quorin_core_native: resuming an internal failure after fetching "
             "an internal-failure exception from Python\n"
             "quorin_core_native: the Python stack trace follows\n",
             stderr);
  std::fflush(stderr);
  raise_in_interpreter(std::move(*pending));
  // The exception is restored only to be printed with its traceback. Passing 0 leaves sys.last_*
  // unset. The C++ unwind then carries it on as InternalFailure.
  PyErr_PrintEx(0);
  throw InternalFailure(std::move(message));
}

CallError take_pending_error_or_system_error() {
  if (std::optional<CallError> pending = take_pending_error())
    return std::move(*pending);
  return CallError::deferred(PyExc_SystemError, kNothingPending);
}

PyObject *internal_failure_class() noexcept {
  // Process-wide and never released.
  static ProcessSlot stored;
  // The class is created on the first call, deriving from BaseException. Later calls return the
  // stored one. On failure nullptr is returned with the exception pending.
  if (PyObject *known = stored.get())
    return known;
  PyObject *made = PyErr_NewExceptionWithDoc(
      kInternalFailureName, kInternalFailureDoc, PyExc_BaseException, nullptr);
  if (made == nullptr)
    return nullptr;
  return stored.fill(made);
}

std::string display_object(PyObject *object) {
  Reference string = Reference::steal(PyObject_Str(object));
  if (string) {
    if (std::optional<std::string> text = message_text_of(string.get()))
      return std::move(*text);
  }
  // str() or its encoding failed. The error is reported as unraisable, which clears it, and the
  // text falls back to the type's module and name.
  PyErr_WriteUnraisable(object);

  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(object));
  Reference module =
      Reference::steal(PyObject_GetAttrString(type, "__module__"));
  Reference name;
  if (module)
    name = Reference::steal(PyObject_GetAttrString(type, "__name__"));
  // When __module__ or __name__ cannot be read, the generic placeholder is returned. Otherwise
  // each attribute is shown by a recursive call, giving for example "<unprintable pkg.Thing
  // object>".
  if (!module || !name) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  return "<unprintable " + display_object(module.get()) + "." +
         display_object(name.get()) + " object>";
}

std::string decode_utf8_leniently(std::string_view bytes) {
  std::string text;
  // Never fails on bad input: ill-formed bytes are replaced with U+FFFD, as in the replace mode,
  // instead of raising.
  append_replacing_invalid_utf8(bytes, text);
  return text;
}

} // namespace quorin::python
