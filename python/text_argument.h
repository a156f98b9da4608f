// The text argument of normalize and the route it takes through the
// engine: UTF-8 or code points, per-thread scratch buffers, and the
// interpreter lock released around the engine for long texts.
#pragma once

#include "call_error.h"

#include <normalizer.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace quorin::python {

// Buffers for both routes, kept per thread between calls.
struct Scratch;

// Releases a call's scratch buffers: the thread's own go back to the thread
// for the next call, buffers made for one call (the thread's were taken)
// are freed.
struct ScratchRelease {
  bool made_for_call = false;
  void operator()(Scratch *scratch) const noexcept;
};
using ScratchLease = std::unique_ptr<Scratch, ScratchRelease>;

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
  // Runs the engine on the text and makes the result str. The interpreter
  // lock is released around the engine for long texts: the text is owned by
  // the call and the normalizer never changes, so no other thread can
  // disturb either.
  Result<Reference> normalize(const Normalizer &normalizer) &&;

private:
  friend Result<TextArgument> to_text_argument(PyObject *object,
                                               const Normalizer &normalizer);
  TextArgument() = default;

  // Encodes the str for the UTF-8 route.
  Status take_utf8(PyObject *text);

  PyObject *m_text = nullptr; // the argument, borrowed for the call
  Reference m_utf8;           // the UTF-8 route's bytes object
  std::string_view m_utf8_view;
  ScratchLease m_scratch;     // reusable buffers for either route
  std::size_t m_length = 0;   // in code points
  bool m_code_points = false; // which route
};

// Type check and conversion of normalize's text argument, by the route
// that suits both the text and the normalizer's tables.
Result<TextArgument> to_text_argument(PyObject *object,
                                      const Normalizer &normalizer);

} // namespace quorin::python
