// Conversions between Python values and the engine's tables, texts and
// counts.
#include "conversions.h"
#include "interpreter_lock.h"

#include <climits>
#include <cwchar>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorin::python {
namespace {

bool has_flag(PyObject *object, unsigned long flag) {
  return (PyType_GetFlags(Py_TYPE(object)) & flag) != 0;
}

// Interned on first use and kept for the life of the process, so building
// a wrong-type message creates no lasting object besides it.
PyObject *qualname_attribute() {
  static PyObject *name = nullptr;
  if (name == nullptr)
    name = PyUnicode_InternFromString("__qualname__");
  return name;
}

} // namespace

std::string wrong_type_message(PyObject *type, const char *target) {
  std::string type_name = "<failed to extract type name>";
  PyObject *attribute = qualname_attribute();
  Reference qualname;
  if (attribute != nullptr)
    qualname = Reference::steal(PyObject_GetAttr(type, attribute));
  if (qualname) {
    Result<std::string> text = to_text(qualname.get());
    if (text.ok())
      type_name = std::move(text.value());
  }
  // A failed lookup or conversion only costs the name; its error is dropped.
  PyErr_Clear();
  return "'" + type_name + "' object cannot be converted to '" + target + "'";
}

Result<std::string> to_text(PyObject *object) {
  if (!has_flag(object, Py_TPFLAGS_UNICODE_SUBCLASS))
    return CallError::wrong_type(object, "PyString");
  Reference encoded = Reference::steal(PyUnicode_AsUTF8String(object));
  if (!encoded)
    return take_pending_error_or_system_error();
  return std::string(PyBytes_AsString(encoded.get()),
                     static_cast<std::size_t>(PyBytes_Size(encoded.get())));
}

Result<StringTable> to_string_table(PyObject *object) {
  if (!has_flag(object, Py_TPFLAGS_DICT_SUBCLASS))
    return CallError::wrong_type(object, "PyDict");
  const Reference dict = Reference::borrow(object);
  const Py_ssize_t expected_size = PyDict_Size(dict.get());
  StringTable table;
  table.reserve(static_cast<std::size_t>(expected_size));

  // Converting a key or value never runs Python code today, but the size
  // checks keep a dict changed under us from being read past its storage.
  Py_ssize_t position = 0;
  Py_ssize_t remaining = expected_size;
  for (;;) {
    if (PyDict_Size(dict.get()) != expected_size)
      fail_internally("dictionary changed size during iteration");
    if (remaining == -1)
      fail_internally("dictionary keys changed during iteration");
    PyObject *borrowed_key = nullptr;
    PyObject *borrowed_value = nullptr;
    if (!PyDict_Next(dict.get(), &position, &borrowed_key, &borrowed_value))
      return table;
    --remaining;
    const Reference key = Reference::borrow(borrowed_key);
    const Reference value = Reference::borrow(borrowed_value);
    Result<std::string> key_text = to_text(key.get());
    if (!key_text.ok())
      return std::move(key_text.error());
    Result<std::string> value_text = to_text(value.get());
    if (!value_text.ok())
      return std::move(value_text.error());
    table.insert_or_assign(std::move(key_text.value()),
                           std::move(value_text.value()));
  }
}

Result<Count> to_count(PyObject *object) {
  unsigned long long count = 0;
  if (has_flag(object, Py_TPFLAGS_LONG_SUBCLASS)) {
    count = PyLong_AsUnsignedLongLong(object);
  } else {
    const Reference index = Reference::steal(PyNumber_Index(object));
    if (!index)
      return take_pending_error_or_system_error();
    count = PyLong_AsUnsignedLongLong(index.get());
  }
  if (count == ULLONG_MAX && PyErr_Occurred() != nullptr)
    return take_pending_error_or_system_error();
  return Count{count};
}

Result<Reference> to_str(Utf8Buffer text) {
  Reference string = new_str(text.view());
  text = Utf8Buffer();
  if (!string)
    return take_pending_error_or_system_error();
  return string;
}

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

// A str from the engine's code points. wchar_t holds a whole code point on
// the platforms where it is 32 bits wide; elsewhere the code points go in as
// UTF-32.
Reference new_str(std::span<const std::uint32_t> code_points) {
  const auto length = static_cast<Py_ssize_t>(code_points.size());
  Reference string;
  if constexpr (sizeof(wchar_t) == sizeof(std::uint32_t)) {
    string = Reference::steal(PyUnicode_FromWideChar(
        reinterpret_cast<const wchar_t *>(code_points.data()), length));
  } else {
    int byte_order = -1; // little-endian, as the code points lie in memory
    string = Reference::steal(PyUnicode_DecodeUTF32(
        reinterpret_cast<const char *>(code_points.data()), length * 4,
        "strict", &byte_order));
  }
  if (string || PyErr_ExceptionMatches(PyExc_MemoryError))
    return string;
  fail_after_api_error();
}

} // namespace

// Both routes' buffers, reused by the calls of one
// thread. A call that finds them taken (it cannot happen today: nothing in
// a call runs Python code) gets buffers of its own.
struct TextArgument::Scratch {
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
thread_local TextArgument::Scratch t_scratch;
}

TextArgument::TextArgument(TextArgument &&other) noexcept
    : m_text(other.m_text), m_utf8(std::move(other.m_utf8)),
      m_utf8_view(other.m_utf8_view),
      m_scratch(std::exchange(other.m_scratch, nullptr)),
      m_length(other.m_length), m_code_points(other.m_code_points),
      m_scratch_owned(std::exchange(other.m_scratch_owned, false)) {}

TextArgument &TextArgument::operator=(TextArgument &&other) noexcept {
  TextArgument moved(std::move(other));
  std::swap(m_text, moved.m_text);
  std::swap(m_utf8, moved.m_utf8);
  std::swap(m_utf8_view, moved.m_utf8_view);
  std::swap(m_scratch, moved.m_scratch);
  std::swap(m_length, moved.m_length);
  std::swap(m_code_points, moved.m_code_points);
  std::swap(m_scratch_owned, moved.m_scratch_owned);
  return *this;
}

TextArgument::~TextArgument() {
  if (m_scratch == nullptr)
    return;
  if (m_scratch_owned)
    delete m_scratch;
  else
    m_scratch->give_back();
}

Result<TextArgument> to_text_argument(PyObject *object,
                                      const Normalizer &normalizer) {
  if (!has_flag(object, Py_TPFLAGS_UNICODE_SUBCLASS))
    return CallError::wrong_type(object, "PyString");
  const Py_ssize_t length = PyUnicode_GetLength(object);
  if (length < 0)
    return take_pending_error_or_system_error();

  TextArgument argument;
  if (t_scratch.in_use) {
    argument.m_scratch = new TextArgument::Scratch;
    argument.m_scratch_owned = true;
  } else {
    argument.m_scratch = &t_scratch;
  }
  argument.m_scratch->in_use = true;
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
  // bytes object is abandoned instead of released: the frames unwind without
  // the lock. The receiver and the argument are borrowed from the call.
  const auto run_engine = [&](auto engine) {
    if (!release_lock)
      return engine();
    return run_without_lock(engine,
                            [&] { static_cast<void>(m_utf8.release()); });
  };
  if (m_code_points) {
    CodePointBuffer &output = m_scratch->output;
    const bool scalar_values = run_engine(
        [&] { return normalizer.normalize(m_scratch->input.view(), output); });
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
  const bool changed = run_engine(
      [&] { return normalizer.normalize_or_keep(m_utf8_view, output); });
  // Unchanged text makes the result from the input's own bytes: a new str
  // all the same, never the argument itself.
  Reference result = new_str(changed ? output.view() : m_utf8_view);
  m_utf8 = Reference();
  if (!result)
    return take_pending_error_or_system_error();
  return result;
}

} // namespace quorin::python
