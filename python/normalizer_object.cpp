// Making and destroying the instance record of a normalizer type.
#include "normalizer_object.h"

#include <memory>

namespace quorin::python {

Result<Reference> create_normalizer_object(PyTypeObject *type,
                                           Normalizer normalizer) {
  auto allocate =
      reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (allocate == nullptr)
    allocate = PyType_GenericAlloc;
  Reference instance = Reference::steal(allocate(type, 0));
  if (!instance)
    return take_pending_error_or_system_error();
  std::construct_at(&InstanceLayout<Normalizer>::of(
                        instance.get(), &deallocate_normalizer_object),
                    std::move(normalizer));
  return instance;
}

void deallocate_normalizer_object(PyObject *instance) noexcept {
  // Nothing here can fail: destroying a Normalizer only frees memory.
  PyTypeObject *type = Py_TYPE(instance);
  std::destroy_at(
      &InstanceLayout<Normalizer>::of(instance, &deallocate_normalizer_object));
  auto free_instance =
      reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_instance(instance);
  // The allocator took a reference to the heap type for the instance.
  Py_DECREF(type);
}

} // namespace quorin::python
