// Normalizing many texts in one call: a batch of str (None passed through)
// to a list, with the engine run without the interpreter lock and, if asked,
// on several threads.
#pragma once

#include "call_error.h"

#include <change_counts.h>
#include <normalizer.h>

#include <cstddef>

namespace quorin::python {

// items: any iterable of str or None, except a str itself. The result is a
// new list, item for item; every result equals what normalize gives for
// that item alone. Each item's changes are added to `counts`, if given,
// once the whole call has succeeded.
Result<Reference> normalize_batch(const Normalizer &normalizer, PyObject *items,
                                  std::size_t threads,
                                  ChangeCounts *counts = nullptr);

} // namespace quorin::python
