// A process-wide object slot (a module, a type, an interned name), filled
// once and never released. Threads may race to fill it: without the GIL,
// or when the GIL is handed over while the object is being made, each
// racer makes an object of its own, and the first one stored wins. Nothing
// blocks, so no thread can wait on another while it holds the interpreter.
#pragma once

#include "reference.h"

#include <atomic>

namespace quorin::python {

class ProcessSlot {
public:
  constexpr ProcessSlot() noexcept = default;
  ProcessSlot(const ProcessSlot &) = delete;
  ProcessSlot &operator=(const ProcessSlot &) = delete;

  // The object, or null while the slot is empty. Acquire pairs with the
  // release in fill(), so a thread that sees the object sees it made.
  PyObject *get() const noexcept {
    return m_object.load(std::memory_order_acquire);
  }

  // Stores object (a reference the caller owns) if the slot is empty, and
  // returns what the slot holds then: object, or the one another thread
  // stored first (object's reference is dropped). Needs the interpreter.
  PyObject *fill(PyObject *object) noexcept {
    PyObject *expected = nullptr;
    if (m_object.compare_exchange_strong(expected, object,
                                         std::memory_order_acq_rel,
                                         std::memory_order_acquire))
      return object;
    Py_DECREF(object);
    return expected;
  }

private:
  std::atomic<PyObject *> m_object{nullptr};
};

} // namespace quorin::python
