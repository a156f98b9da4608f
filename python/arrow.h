// Normalizing Arrow string columns through the Arrow PyCapsule interface:
// any object that exports __arrow_c_array__ or __arrow_c_stream__ with
// string, large string or string view values goes in, its buffers read in
// place, and an object that exports the same interface comes out, owning
// one new data buffer per chunk. No str is made.
#pragma once

#include "call_error.h"

#include <change_counts.h>
#include <normalizer.h>

#include <cstddef>

namespace quorin::python {

// The result types, made once per process and registered in module.
Status add_arrow_types(PyObject *module);

// normalize_arrow(data, threads, counts): see above; nulls stay nulls. The
// changes are added to `counts`, if given, when the call succeeds.
Result<Reference> normalize_arrow(const Normalizer &normalizer, PyObject *data,
                                  std::size_t threads,
                                  ChangeCounts *counts = nullptr);

} // namespace quorin::python
