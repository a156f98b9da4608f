// Normalizing a UTF-8 text from one file descriptor into another: the
// package's pump type. Reading, normalizing (on the calling thread) and
// writing overlap, each piece's result is written straight from the
// buffers it was normalized into, and the interpreter lock is held only
// between pieces; a file of any length costs memory in proportion to the
// piece.
#pragma once

#include "byte_text.h"
#include "call_error.h"

namespace quorin::python {

// The pump type, made once per process and registered in module.
Status add_pump_type(PyObject *module);

// normalizer.pump(errors, threads): a new pump over normalizer (a reference
// to which it keeps).
Result<Reference> new_pump(PyObject *normalizer, Utf8Errors errors,
                           std::size_t threads);

} // namespace quorin::python
