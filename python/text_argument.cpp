// The text route of normalize: which of the two routes a text takes, the
// per-thread buffers both reuse, and the engine call, made without the
// interpreter lock for long texts.
#include "text_argument.h"
#include "conversions.h"
#include "interpreter_lock.h"

#include <memory>
#include <optional>

namespace quorin::python {
namespace {

// Texts this long (in code points) run the engine with the interpreter lock
// released. Measured with four threads on Ethiopic text: below about 10,000
// code points handing the lock back and forth costs more than the overlap
// wins (at 256 code points a call took 16 times longer); from 12,288 on the
// threads gain, 1.3 times at 16,384 and 2.2 at 262,144; one thread alone
// pays nothing measurable either way.
constexpr Py_ssize_t kReleaseLockFrom = 12288;

// Scratch buffers larger than this are given back after the call, so that
// one huge document does not pin its memory to the thread. Up to it they
// are kept: allocating megabytes afresh each call costs page faults that
// take longer than the conversions themselves.
constexpr std::size_t kKeptScratchBytes = std::size_t{4} << 20;

// Whether a few characters spread over the text are all ASCII.
// PyUnicode_ReadChar is constant-time, so this costs the same for any
// length; a wrong guess only costs speed, never correctness.
bool looks_ascii(PyObject *text, Py_ssize_t length) {
  // Fewer looks at a short text, where each costs as much as the work.
  const Py_ssize_t wanted = length < 256 ? 3 : 8;
  const Py_ssize_t samples = length < wanted ? length : wanted;
  for (Py_ssize_t i = 0; i < samples; ++i) {
    const Py_ssize_t at = samples == 1 ? 0 : i * (length - 1) / (samples - 1);
    if (PyUnicode_ReadChar(text, at) >= 0x80)
      return false;
  }
  return true;
}

} // namespace

// Both routes' buffers, reused by the calls of one thread. A call that
// finds them taken (nothing in a call runs Python code, so only a call made
// from inside another could) gets buffers of its own.
struct Scratch {
  CodePointBuffer input;
  CodePointBuffer output;
  Utf8Buffer utf8_output;
  bool in_use = false;

  void give_back() noexcept {
    in_use = false;
    if (input.capacity() * sizeof(std::uint32_t) > kKeptScratchBytes)
      input.release();
    if (output.capacity() * sizeof(std::uint32_t) > kKeptScratchBytes)
      output.release();
    if (utf8_output.capacity() > kKeptScratchBytes)
      utf8_output.release();
  }
};

namespace {

thread_local Scratch t_scratch;

ScratchLease lease_scratch() {
  if (t_scratch.in_use) {
    auto own = std::make_unique<Scratch>();
    own->in_use = true;
    return ScratchLease(own.release(), ScratchRelease{.made_for_call = true});
  }
  t_scratch.in_use = true;
  return ScratchLease(&t_scratch);
}

} // namespace

void ScratchRelease::operator()(Scratch *scratch) const noexcept {
  if (made_for_call)
    delete scratch;
  else
    scratch->give_back();
}

Result<TextArgument> to_text_argument(PyObject *object,
                                      const Normalizer &normalizer) {
  if (!is_str(object))
    return CallError::wrong_type(object, "PyString");
  const Py_ssize_t length = PyUnicode_GetLength(object);
  if (length < 0)
    return take_pending_error_or_system_error();

  TextArgument argument;
  argument.m_scratch = lease_scratch();
  // ASCII in, ASCII out takes the UTF-8 route; anything else, or output
  // that the tables can make non-ASCII, goes by code points.
  if (length != 0 &&
      !(normalizer.ascii_stays_ascii() && looks_ascii(object, length))) {
    argument.m_code_points = true;
    CodePointBuffer &input = argument.m_scratch->input;
    std::uint32_t *units = input.start(static_cast<std::size_t>(length));
    if (PyUnicode_AsUCS4(object, reinterpret_cast<Py_UCS4 *>(units), length,
                         0) == nullptr)
      return take_pending_error_or_system_error();
    input.finish(units + length);
    argument.m_length = static_cast<std::size_t>(length);
    argument.m_text = object;
    return argument;
  }
  argument.m_length = static_cast<std::size_t>(length);
  if (Status encoded = argument.take_utf8(object); !encoded.ok())
    return std::move(encoded.error());
  return argument;
}

Status TextArgument::take_utf8(PyObject *text) {
  m_code_points = false;
  m_utf8 = Reference::steal(PyUnicode_AsUTF8String(text));
  if (!m_utf8)
    return take_pending_error_or_system_error();
  m_utf8_view =
      std::string_view(PyBytes_AsString(m_utf8.get()),
                       static_cast<std::size_t>(PyBytes_Size(m_utf8.get())));
  return Success{};
}

Result<Reference> TextArgument::normalize(const Normalizer &normalizer) && {
  const bool release_lock =
      m_length >= static_cast<std::size_t>(kReleaseLockFrom);
  // Runs the engine, without the lock for long texts. Should taking the lock
  // back end this thread (the interpreter is finalizing), the UTF-8 route's
  // bytes object is abandoned, as every Reference is in an ending thread.
  const auto run_engine = [&](auto engine) {
    if (!release_lock)
      return engine();
    return run_without_lock(engine);
  };
  if (m_code_points) {
    CodePointBuffer &output = m_scratch->output;
    const bool scalar_values = run_engine([&] {
      return normalizer.normalize(m_scratch->input.view(), output) ==
             Surrogates::none;
    });
    if (scalar_values) {
      Reference result = new_str(output.view());
      if (!result)
        return take_pending_error_or_system_error();
      return result;
    }
    // A lone surrogate: encoding the str as UTF-8 fails with exactly the
    // interpreter's own UnicodeEncodeError.
    if (Status encoded = take_utf8(m_text); !encoded.ok())
      return std::move(encoded.error());
  }
  Utf8Buffer &output = m_scratch->utf8_output;
  const bool changed = run_engine([&] {
    return normalizer.normalize_or_keep(m_utf8_view, output) ==
           NormalizedOrKept::normalized;
  });
  // Unchanged text makes the result from the input's own bytes: a new str
  // all the same, never the argument itself.
  Reference result = new_str(changed ? output.view() : m_utf8_view);
  m_utf8 = Reference();
  if (!result)
    return take_pending_error_or_system_error();
  return result;
}

} // namespace quorin::python
