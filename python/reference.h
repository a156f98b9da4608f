// The one owning handle for Python references in the binding. Ownership is
// explicit where a reference enters (steal or borrow) and where it leaves
// (release); everything in between is released by scope, on success and on
// every failure path alike, so the logic never counts references by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorin::python {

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
  // the interpreter lock whenever a Reference exists.
  ~Reference() { Py_XDECREF(m_object); }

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
