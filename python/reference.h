// The one owning handle for Python references in the binding. Ownership is
// explicit where a reference enters (steal or borrow) and where it leaves
// (release); everything in between is released by scope, on success and on
// every failure path alike, so the logic never counts references by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace quorin::python {

namespace detail {
// Whether any thread of the process has been ended while taking the
// interpreter lock back (interpreter_lock.h), and whether this one has.
// Once set, neither is ever cleared: the thread does not come back, and the
// interpreter is finalizing. The process-wide flag keeps the common case to
// one plain load; only once it is set is the thread's own flag looked up.
inline std::atomic<bool> g_a_thread_is_ending = false;
inline thread_local bool t_this_thread_is_ending = false;
} // namespace detail

// Whether this thread is being unwound by the interpreter ending it: its
// frames then run without the interpreter lock, so nothing they destroy
// may touch a Python object.
inline bool thread_is_ending() noexcept {
  return detail::g_a_thread_is_ending.load(std::memory_order_relaxed) &&
         detail::t_this_thread_is_ending;
}

// Marks this thread as ending, before its frames unwind.
inline void mark_thread_ending() noexcept {
  detail::t_this_thread_is_ending = true;
  detail::g_a_thread_is_ending.store(true, std::memory_order_relaxed);
}

class Reference {
public:
  Reference() noexcept = default;

  // Takes over a reference the caller already owns (a "new reference"
  // returned by the C API); null is allowed and gives an empty handle.
  static Reference steal(PyObject *object) noexcept {
    return Reference(object);
  }

  // Takes a reference of its own to an object somebody else owns.
  static Reference borrow(PyObject *object) noexcept {
    Py_XINCREF(object);
    return Reference(object);
  }

  Reference(const Reference &other) noexcept : m_object(other.m_object) {
    Py_XINCREF(m_object);
  }
  Reference(Reference &&other) noexcept
      : m_object(std::exchange(other.m_object, nullptr)) {}
  Reference &operator=(Reference other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  // Dropping the last reference may run Python code (__del__); callers hold
  // the interpreter lock whenever a Reference exists, except in the frames
  // of a thread the interpreter is ending: there the reference is abandoned
  // (the process is ending, and decrementing without the lock could free
  // the object under another thread or call into a finalized interpreter).
  ~Reference() {
    if (m_object != nullptr && !thread_is_ending())
      Py_DECREF(m_object);
  }

  PyObject *get() const noexcept { return m_object; }

  // Hands the reference to the caller, who now owns it.
  [[nodiscard]] PyObject *release() noexcept {
    return std::exchange(m_object, nullptr);
  }

  explicit operator bool() const noexcept { return m_object != nullptr; }

private:
  explicit Reference(PyObject *object) noexcept : m_object(object) {}

  PyObject *m_object = nullptr;
};

} // namespace quorin::python
