// Conversion of Python values to engine values and back. Type checks go by
// the type's flags, so dict and str subclasses pass and their overridden
// methods are never called; objects that merely implement a protocol fail.
#pragma once

#include "call_error.h"

#include <normalizer.h>

#include <optional>
#include <string>
#include <string_view>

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

// The text argument of normalize, taken out of its str by the cheaper of
// two routes: UTF-8 when the text looks ASCII (the interpreter then hands
// over its storage almost as a plain copy, and makes the result str from
// ASCII just as fast), code points otherwise (widening the str's storage to
// 32 bits and narrowing the result back costs a tenth of encoding and
// decoding UTF-8 for non-Latin scripts). Both routes give the same result;
// a str holding a lone surrogate, which the engine reports on the code-point
// route, ends on the UTF-8 route, so that it fails with the interpreter's
// own UnicodeEncodeError.
class TextArgument {
public:
  TextArgument(TextArgument &&) noexcept;
  TextArgument &operator=(TextArgument &&) noexcept;
  ~TextArgument();

  // Runs the engine on the text and makes the result str. The interpreter
  // lock is released around the engine for long texts: the text is owned by
  // the call and the normalizer never changes, so no other thread can
  // disturb either.
  Result<Reference> normalize(const Normalizer &normalizer) &&;

  // Buffers for both routes, kept per thread between calls.
  struct Scratch;

private:
  friend Result<TextArgument> to_text_argument(PyObject *object,
                                               const Normalizer &normalizer);
  TextArgument() = default;

  // Encodes the str for the UTF-8 route.
  Status take_utf8(PyObject *text);

  PyObject *m_text = nullptr; // the argument, borrowed for the call
  Reference m_utf8;           // the UTF-8 route's bytes object
  std::string_view m_utf8_view;
  Scratch *m_scratch = nullptr; // reusable buffers for either route
  std::size_t m_length = 0;     // in code points
  bool m_code_points = false;   // which route
  bool m_scratch_owned = false;
};

// Type check and conversion of normalize's text argument, by the route
// that suits both the text and the normalizer's tables.
Result<TextArgument> to_text_argument(PyObject *object,
                                      const Normalizer &normalizer);

} // namespace quorin::python
