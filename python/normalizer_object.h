// What both extension modules' normalizer types share: their instance data,
// the engine's Normalizer held by value in the instance (native_type.h),
// and their constructor. The Normalizer never changes after construction,
// so it needs no lock.
#pragma once

#include "arguments.h"
#include "conversions.h"
#include "entry_point.h"
#include "native_type.h"

#include <normalizer.h>

#include <array>
#include <cstddef>

namespace quorin::python {

using NormalizerData = InstanceData<Normalizer>;

// The Normalizer that instance, of a normalizer type or of a subclass of
// one, holds.
inline const Normalizer &normalizer_in(PyObject *instance) noexcept {
  return NormalizerData::of(instance);
}

// The Py_tp_new of a normalizer type whose constructor Description
// describes: char_map, labialized_map, gemination_threshold and, where the
// type takes one, repeat_scope (to_normalizer's arguments, in its order).
template <const ParameterDescription &Description>
PyObject *construct_normalizer(PyTypeObject *type, PyObject *positional,
                               PyObject *keywords) noexcept {
  constexpr std::size_t kCount = Description.parameters.size();
  static_assert(kCount == 3 || kCount == 4);
  return run_entry_point([&]() -> Result<Reference> {
    std::array<PyObject *, kCount> slots{};
    Status bound = bind_arguments(Description, positional, keywords, slots);
    if (!bound.ok())
      return std::move(bound.error());
    PyObject *repeat_scope = nullptr;
    if constexpr (kCount == 4)
      repeat_scope = slots[3];
    Result<Normalizer> normalizer =
        to_normalizer(slots[0], slots[1], slots[2], repeat_scope);
    if (!normalizer.ok())
      return std::move(normalizer.error());
    return NormalizerData::create(type, std::move(normalizer.value()));
  });
}

} // namespace quorin::python
