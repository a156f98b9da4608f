// Making the binding's types from their specs.
#include "native_type.h"
#include "entry_point.h"

#include <string>
#include <vector>

namespace quorin::python {
namespace {

// The constructor of a type whose instances only the binding makes, with
// their native data: one made from Python would have none. From 3.10 on,
// Py_TPFLAGS_DISALLOW_INSTANTIATION says so with this message; the stable
// ABI of 3.8 has no such flag.
PyObject *refuse_instantiation(PyTypeObject *type, PyObject *,
                               PyObject *) noexcept {
  return run_entry_point([&]() -> Result<Reference> {
    auto *type_object = reinterpret_cast<PyObject *>(type);
    Reference module =
        Reference::steal(PyObject_GetAttrString(type_object, "__module__"));
    if (!module)
      return take_pending_error_or_system_error();
    Reference name =
        Reference::steal(PyObject_GetAttrString(type_object, "__qualname__"));
    if (!name)
      return take_pending_error_or_system_error();
    return CallError::deferred(
        PyExc_TypeError, "cannot create '" + display_object(module.get()) +
                             "." + display_object(name.get()) + "' instances");
  });
}

} // namespace

namespace detail {

Result<PyObject *> make_type_from_spec(ProcessSlot &slot, PyType_Spec &spec) {
  // A type given no constructor would take object's, which makes an
  // instance without its native data.
  std::vector<PyType_Slot> slots;
  bool constructs = false;
  for (const PyType_Slot *entry = spec.slots; entry->slot != 0; ++entry) {
    slots.push_back(*entry);
    constructs = constructs || entry->slot == Py_tp_new;
  }
  if (!constructs)
    slots.push_back(
        {Py_tp_new, reinterpret_cast<void *>(&refuse_instantiation)});
  slots.push_back({0, nullptr});
  PyType_Spec complete = spec;
  complete.slots = slots.data();
  PyObject *type = PyType_FromSpec(&complete);
  if (type == nullptr)
    return take_pending_error_or_system_error();
  // A type another thread stored meanwhile is the one used.
  return slot.fill(type);
}

} // namespace detail
} // namespace quorin::python
