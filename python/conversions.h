// Conversion of Python values to engine values and back. Type checks go by
// the type's flags, so dict and str subclasses pass and their overridden
// methods are never called; objects that merely implement a protocol fail.
#pragma once

#include "call_error.h"

#include <normalizer.h>

#include <optional>
#include <string>

namespace quorin::python {

// The entries a dict holds, read from its storage, keys converted before
// their values; fails at the first entry, in the dict's order, that is not
// a pair of str.
Result<StringTable> to_string_table(PyObject *object);

// A str's contents as UTF-8, embedded U+0000 included. A lone surrogate
// fails with the interpreter's UnicodeEncodeError.
Result<std::string> to_text(PyObject *object);

// A present threshold (not None) as a count: an int or anything with
// __index__, from 0 to 2**64 - 1.
Result<Count> to_count(PyObject *object);

// The engine's result as a new str; the buffer is released either way.
Result<Reference> to_str(Utf8Buffer text);

} // namespace quorin::python
