// Normalizing UTF-8 held in bytes-like objects: whole buffers in one call
// (split among threads at points where no run can cross), and streams of
// pieces that carry the run state from one piece to the next.
#pragma once

#include "call_error.h"

#include <change_counts.h>
#include <normalizer.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorin::python {

// How ill-formed UTF-8 is met: an error naming its byte offset, or U+FFFD
// for each maximal ill-formed subsequence.
enum class Utf8Errors { strict, replace };

Result<Utf8Errors> to_utf8_errors(PyObject *object);

// normalize_bytes(data, errors, threads): data is bytes or any other object
// that exports a buffer (a bytearray, memoryview or mmap is copied once).
// The changes are added to `counts`, if given, when the call succeeds.
Result<Reference> normalize_bytes(const Normalizer &normalizer, PyObject *data,
                                  Utf8Errors errors, std::size_t threads,
                                  ChangeCounts *counts = nullptr);

// text in stretches of about equal size for up to `threads` threads (as
// many as the text is worth, parts_worth_starting), each ending just after
// an ASCII white-space byte that the tables leave as it is: white space ends
// every run, so each stretch normalized on its own (the first from the
// text's run state, the others from a fresh one) gives exactly what the
// whole text gives there. Fewer stretches where the text has no such place.
std::vector<std::string_view> split_at_run_ends(const Normalizer &normalizer,
                                                std::string_view text,
                                                std::size_t threads);

// The bytes of a bytes-like object (one that exports a buffer), owned by
// the returned reference; a bytes object itself is used as it is.
Result<Reference> to_bytes(PyObject *data);

// The interpreter's UnicodeDecodeError for the ill-formed sequence, holding
// the original object (not a copy of it); `where`, if given, follows the
// reason (" in element 3").
CallError utf8_decode_error(PyObject *data, std::size_t offset,
                            std::size_t length, bool truncated,
                            unsigned char first_byte,
                            std::string_view where = {});

} // namespace quorin::python
