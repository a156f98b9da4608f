// Making the binding's types from their specs.
#include "native_type.h"

namespace quorin::python {

Result<PyObject *> make_type(ProcessSlot &slot, PyType_Spec &spec) {
  if (PyObject *type = slot.get())
    return type;
  PyObject *type = PyType_FromSpec(&spec);
  if (type == nullptr)
    return take_pending_error_or_system_error();
  // A type another thread stored meanwhile is the one used.
  return slot.fill(type);
}

} // namespace quorin::python
