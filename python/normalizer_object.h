// The instance data that both extension modules' normalizer types share:
// the engine's Normalizer, held by value after the object header (abi.h).
// The Normalizer never changes after construction, so it needs no lock.
#pragma once

#include "abi.h"
#include "call_error.h"

#include <normalizer.h>

namespace quorin::python {

// The PyType_Spec basicsize of a normalizer type.
inline constexpr int kNormalizerBasicSize =
    InstanceLayout<Normalizer>::kBasicSize;

// A new instance of type (a normalizer type, or a subclass of one) holding
// normalizer.
Result<Reference> create_normalizer_object(PyTypeObject *type,
                                           Normalizer normalizer);

// The types' deallocator: destroys the Normalizer, frees the record through
// the type's own tp_free and drops the instance's reference to its type.
// It is also what tells a normalizer type from its subclasses.
void deallocate_normalizer_object(PyObject *instance) noexcept;

// The Normalizer that instance, of a normalizer type or of a subclass of
// one, holds.
inline const Normalizer &normalizer_in(PyObject *instance) noexcept {
  return InstanceLayout<Normalizer>::of(instance,
                                        &deallocate_normalizer_object);
}

} // namespace quorin::python
