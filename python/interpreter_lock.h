// Native work with the interpreter lock released.
//
// Taking the lock back can end the calling thread: a daemon thread that
// comes back while the interpreter finalizes is ended by CPython through
// pthread_exit, which on glibc unwinds the thread's stack like an exception
// (a forced unwind) all the way to the thread's start. So the frames between
// a release and the interpreter are not noexcept, every catch-all on that
// path rethrows, and when the thread is ended it is marked as ending first
// (reference.h): every Reference its frames hold is then abandoned rather
// than released, and any other destructor that would call into Python (a
// producer's release callback, say) asks thread_is_ending() and skips it.
// The unwind runs without the lock, and the process is ending anyway.
#pragma once

#include "reference.h"

#include <new>

namespace quorin::python {

// Runs work() without the interpreter lock and returns its result with the
// lock held again. work must not touch any Python object. If taking the lock
// back ends the thread, the thread is marked as ending before it unwinds.
template <class Work> auto run_without_lock(Work &&work) -> decltype(work()) {
  PyThreadState *state = PyEval_SaveThread();
  const auto take_back = [&] {
    try {
      PyEval_RestoreThread(state);
    } catch (...) { // only the thread's forced unwind comes from there
      mark_thread_ending();
      throw;
    }
  };
  try {
    auto result = work();
    take_back();
    return result;
  } catch (const std::bad_alloc &) {
    // The engine ran out of memory: the lock comes back before the failure
    // goes on to be reported. Nothing else is caught here, so the forced
    // unwind of take_back() above passes through untouched.
    take_back();
    throw;
  }
}

} // namespace quorin::python
