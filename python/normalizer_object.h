// The instance record that both extension modules' normalizer types share:
// the object header, then the engine's Normalizer held by value. The
// Normalizer never changes after construction, so it needs no lock.
#pragma once

#include "call_error.h"

#include <normalizer.h>

namespace quorin::python {

struct NormalizerObject {
  PyObject_HEAD Normalizer normalizer;
};

// A new instance of type (a type whose records are NormalizerObject, or a
// subclass of one) holding normalizer.
Result<Reference> create_normalizer_object(PyTypeObject *type,
                                           Normalizer normalizer);

// The types' deallocator: destroys the Normalizer, frees the record through
// the type's own tp_free and drops the instance's reference to its type.
void deallocate_normalizer_object(PyObject *instance) noexcept;

} // namespace quorin::python
