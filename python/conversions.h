// Conversion of Python values to engine values and back. Type checks go by
// the type's flags, so dict and str subclasses pass and their overridden
// methods are never called; objects that merely implement a protocol fail.
#pragma once

#include "call_error.h"

#include <normalizer.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorin::python {

// The entries a dict holds, read from its storage, keys converted before
// their values; fails at the first entry, in the dict's order, that is not
// a pair of str.
Result<StringTable> to_string_table(PyObject *object);

// Whether object is a str, or of a subclass of str, by its type's flags.
bool is_str(PyObject *object);

// A str's contents as UTF-8, embedded U+0000 included. A lone surrogate
// fails with the interpreter's UnicodeEncodeError.
Result<std::string> to_text(PyObject *object);

// A present threshold (not None) as a count: an int or anything with
// __index__, from 0 to 2**64 - 1.
Result<Count> to_count(PyObject *object);

// A repeat-limit scope from an iterable of (first, last) pairs of code
// points (ints from 0 to 0x10FFFF).
Result<RepeatScope> to_repeat_scope(PyObject *object);

// A Normalizer from the constructor's arguments (threshold null or None: no
// limit; repeat_scope null or None: no scope), converted in that order; a
// TypeError names the argument.
Result<Normalizer> to_normalizer(PyObject *char_map, PyObject *labialized_map,
                                 PyObject *threshold,
                                 PyObject *repeat_scope = nullptr);

// The engine's result as a new str; the buffer is released either way.
Result<Reference> to_str(Utf8Buffer text);

// A new str from valid UTF-8, or from code points that are all scalar
// values. Empty, with MemoryError pending, when memory runs out; any other
// failure is internal.
Reference new_str(std::string_view text);
Reference new_str(std::span<const std::uint32_t> code_points);

// The text of a wrong-type error:
// "'{type}' object cannot be converted to '{target}'".
std::string wrong_type_message(PyObject *type, const char *target);

} // namespace quorin::python
