// Normalizing one UTF-8 text that arrives in pieces: the package's stream
// type. Each piece may be cut anywhere, even inside a multi-byte sequence;
// the stream carries the incomplete sequence and the repeat limit's run
// state to the next piece, so a text of any length, one endless line
// included, costs memory in proportion to the piece, and all the pieces'
// outputs together are exactly the whole text's.
#pragma once

#include "byte_text.h"
#include "call_error.h"

namespace quorin::python {

// The stream type, made once per process and registered in module.
Status add_stream_type(PyObject *module);

// normalizer.stream(errors, threads, counts): a new stream over normalizer
// (a reference to which it keeps), adding its changes to counts (a
// ChangeCounts object, or nullptr for none) piece by piece.
Result<Reference> new_stream(PyObject *normalizer, Utf8Errors errors,
                             std::size_t threads, PyObject *counts = nullptr);

} // namespace quorin::python
