// Normalizing UTF-8 held in bytes-like objects: whole buffers in one call
// (split among threads at points where no run can cross), and streams of
// pieces that carry the run state from one piece to the next.
#pragma once

#include "call_error.h"

#include <normalizer.h>

#include <cstddef>

namespace quorin::python {

// How ill-formed UTF-8 is met: an error naming its byte offset, or U+FFFD
// for each maximal ill-formed subsequence.
enum class Utf8Errors { strict, replace };

Result<Utf8Errors> to_utf8_errors(PyObject *object);

// normalize_bytes(data, errors, threads): data is bytes or any object that
// bytes() accepts (a bytearray, memoryview or mmap is copied once).
Result<Reference> normalize_bytes(const Normalizer &normalizer, PyObject *data,
                                  Utf8Errors errors, std::size_t threads);

// The bytes of a bytes-like object, owned by the returned reference; a
// bytes object itself is used as it is.
Result<Reference> to_bytes(PyObject *data);

// The interpreter's UnicodeDecodeError for the ill-formed sequence, holding
// the original object (not a copy of it).
CallError utf8_decode_error(PyObject *data, std::size_t offset,
                            std::size_t length, bool truncated,
                            unsigned char first_byte);

} // namespace quorin::python
