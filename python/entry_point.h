// The boundary between the interpreter and the binding. Each function the
// interpreter calls is a thin wrapper around work that returns a value or a
// CallError; this is the one place where internal failures and running out
// of memory become Python exceptions, and the only place that reports an
// error to the interpreter.
#pragma once

#include "call_error.h"

#include <cstdlib>
#include <new>
#include <source_location>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace quorin::python {

namespace detail {

template <class Work> Result<Reference> run_guarded_work(Work &work) {
  try {
    return work();
  } catch (InternalFailure &failure) {
    return CallError::internal(std::move(failure.message()));
  } catch (const std::bad_alloc &) {
    // Whatever the work allocated has been released by unwinding, and an
    // indicator it may have left set is replaced by the MemoryError.
    return CallError::out_of_memory();
  }
}

} // namespace detail

// Runs work for the interpreter: a new reference on success, or null with
// the exception set. A failure that escapes this handling (while the error
// is being raised, say) cannot be reported to the caller and would leave
// the interpreter in an unknown state, so it ends the process. The one
// thing let through is the unwind of a thread that the interpreter ends
// while it takes its lock back (interpreter_lock.h), which is why this is
// not noexcept. The unwind has no exception object, so catching it binds a
// reference to null: the one place the null check is off. Never inlined:
// inlined into a small caller (a stream's feed), the catch was checked after
// all, by the caller's instrumentation.
template <class Work>
#if defined(__GLIBCXX__)
__attribute__((no_sanitize("null"), noinline))
#endif
PyObject *
run_entry_point(Work &&work) {
  try {
    Result<Reference> result = detail::run_guarded_work(work);
    if (result.ok())
      return result.value().release();
    raise_in_interpreter(std::move(result.error()));
    return nullptr;
  }
#if defined(__GLIBCXX__)
  catch (abi::__forced_unwind &) {
    throw;
  }
#endif
  catch (...) {
    report_failure("uncaught panic at ffi boundary",
                   std::source_location::current());
    std::abort();
  }
}

} // namespace quorin::python
