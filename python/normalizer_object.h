// The instance data that both extension modules' normalizer types share:
// the engine's Normalizer, held by value in the instance (native_type.h).
// The Normalizer never changes after construction, so it needs no lock.
#pragma once

#include "native_type.h"

#include <normalizer.h>

namespace quorin::python {

using NormalizerData = InstanceData<Normalizer>;

// The Normalizer that instance, of a normalizer type or of a subclass of
// one, holds.
inline const Normalizer &normalizer_in(PyObject *instance) noexcept {
  return NormalizerData::of(instance);
}

} // namespace quorin::python
