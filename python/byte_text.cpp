// UTF-8 buffers in, bytes out. The text is checked as the engine decodes
// it (and repaired, where asked, when it is not UTF-8), and normalized
// without the interpreter lock, on threads if asked, each taking a stretch
// that ends just after an ASCII white-space byte that the tables leave as
// it is: white space ends every run, so a stretch normalized on its own
// gives exactly what the whole text gives there.
#include "byte_text.h"
#include "conversions.h"
#include "worker_threads.h"

#include <utf8_validation.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::python {
namespace {

// Whether a stretch may end just after this byte: ASCII white space that the
// tables neither map nor expand.
bool ends_runs(const Normalizer &normalizer, unsigned char byte) {
  if (byte != '\n' && byte != ' ' && byte != '\t' && byte != '\r')
    return false;
  return normalizer.char_map().find(byte) == kNoCodePoint &&
         normalizer.labialized_map().find(byte) == nullptr;
}

} // namespace

std::vector<std::string_view> split_at_run_ends(const Normalizer &normalizer,
                                                std::string_view text,
                                                std::size_t threads) {
  const std::size_t parts = parts_worth_starting(threads, text.size());
  std::vector<std::string_view> stretches;
  std::size_t start = 0;
  for (std::size_t part = 1; part < parts && start < text.size(); ++part) {
    std::size_t at = std::max(start, text.size() / parts * part);
    while (at < text.size() &&
           !ends_runs(normalizer, static_cast<unsigned char>(text[at])))
      ++at;
    if (at >= text.size())
      break;
    stretches.push_back(text.substr(start, at + 1 - start));
    start = at + 1;
  }
  stretches.push_back(text.substr(start));
  return stretches;
}

namespace {

const char *decode_reason(bool truncated, std::size_t length,
                          unsigned char first_byte) {
  if (truncated)
    return "unexpected end of data";
  const bool starts = (first_byte >= 0xC2 && first_byte <= 0xF4);
  return length == 1 && !starts ? "invalid start byte"
                                : "invalid continuation byte";
}

} // namespace

Result<Utf8Errors> to_utf8_errors(PyObject *object) {
  if (object == nullptr)
    return Utf8Errors::strict;
  Result<std::string> text = to_text(object);
  if (!text.ok())
    return std::move(text.error());
  if (text.value() == "strict")
    return Utf8Errors::strict;
  if (text.value() == "replace")
    return Utf8Errors::replace;
  return CallError::deferred(PyExc_ValueError,
                             "errors must be 'strict' or 'replace', not '" +
                                 text.value() + "'");
}

Result<Reference> to_bytes(PyObject *data) {
  if (PyBytes_Check(data))
    return Reference::borrow(data);
  if (is_str(data))
    return CallError::wrong_type(data, "bytes-like object");
  // Only what exports a buffer: bytes() would also take any iterable of
  // ints, item by item, and an endless iterator would never return. A
  // memoryview asks for the buffer and nothing else (the buffer functions
  // themselves are outside the stable ABI before 3.11).
  const Reference view = Reference::steal(PyMemoryView_FromObject(data));
  if (!view) {
    CallError error = normalize_error(take_pending_error_or_system_error());
    if (!PyErr_GivenExceptionMatches(error.type(), PyExc_TypeError))
      return error;
    return CallError::wrong_type(data, "bytes-like object");
  }
  Reference copy = Reference::steal(PyBytes_FromObject(view.get()));
  if (!copy)
    return take_pending_error_or_system_error();
  return copy;
}

CallError utf8_decode_error(PyObject *data, std::size_t offset,
                            std::size_t length, bool truncated,
                            unsigned char first_byte, std::string_view where) {
  const std::string reason =
      decode_reason(truncated, length, first_byte) + std::string(where);
  Reference error = Reference::steal(PyObject_CallFunction(
      PyExc_UnicodeDecodeError, "sOnns", "utf-8", data,
      static_cast<Py_ssize_t>(offset), static_cast<Py_ssize_t>(offset + length),
      reason.c_str()));
  if (!error)
    return take_pending_error_or_system_error();
  PyErr_SetObject(PyExc_UnicodeDecodeError, error.get());
  return take_pending_error_or_system_error();
}

Result<Reference> normalize_bytes(const Normalizer &normalizer, PyObject *data,
                                  Utf8Errors errors, std::size_t threads,
                                  ChangeCounts *counts) {
  Result<Reference> bytes = to_bytes(data);
  if (!bytes.ok())
    return bytes;
  char *start = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.value().get(), &start, &size) != 0)
    return take_pending_error_or_system_error();
  std::string_view text(start, static_cast<std::size_t>(size));

  // The bytes object is immutable and held here, so it can be read without
  // the lock; so can everything the work makes. Each stretch is checked (or
  // repaired) on its own: a stretch ends after an ASCII byte, which no
  // sequence, well-formed or not, runs across.
  std::vector<std::string_view> stretches;
  std::vector<std::optional<Utf8Error>> invalid;
  std::vector<std::string> repaired;
  std::vector<Utf8Buffer> outputs;
  std::vector<NormalizedOrKept> kept;
  std::vector<ChangeCounts> part_counts;
  const auto work = [&] {
    stretches = split_at_run_ends(normalizer, text, threads);
    const std::size_t parts = stretches.size();
    invalid.resize(parts);
    repaired.resize(parts);
    outputs.resize(parts);
    kept.resize(parts);
    if (counts != nullptr)
      part_counts.resize(parts);
    run_parts(parts, [&](std::size_t part) {
      if (counts != nullptr) {
        // Counting has a loop of its own, over bytes checked beforehand.
        invalid[part] = find_invalid_utf8(stretches[part]);
        if (invalid[part] && errors == Utf8Errors::replace) {
          append_replacing_invalid_utf8(stretches[part], repaired[part]);
          stretches[part] = repaired[part];
          invalid[part].reset();
        }
        if (invalid[part])
          return;
        RunState state;
        normalizer.normalize(stretches[part], outputs[part], state,
                             part_counts[part]);
        kept[part] = NormalizedOrKept::normalized;
        return;
      }
      // Checked as the engine decodes it; only a stretch found ill-formed
      // is read again, to be repaired.
      const Normalizer::Checked checked =
          normalizer.normalize_checked(stretches[part], outputs[part]);
      invalid[part] = checked.error;
      kept[part] = checked.outcome;
      if (invalid[part] && errors == Utf8Errors::replace) {
        append_replacing_invalid_utf8(stretches[part], repaired[part]);
        stretches[part] = repaired[part];
        invalid[part].reset();
        kept[part] = normalizer.normalize_or_keep(stretches[part],
                                                  outputs[part]);
      }
    });
  };
  run_bulk_work(text.size(), work);
  std::size_t offset = 0;
  for (std::size_t part = 0; part < stretches.size(); ++part) {
    if (const std::optional<Utf8Error> &error = invalid[part]) {
      const std::size_t at = offset + error->offset;
      return utf8_decode_error(bytes.value().get(), at, error->length,
                               error->truncated,
                               static_cast<unsigned char>(text[at]));
    }
    offset += stretches[part].size();
  }
  for (const ChangeCounts &part : part_counts)
    counts->merge(part);

  std::size_t total = 0;
  for (std::size_t part = 0; part < stretches.size(); ++part)
    total += kept[part] == NormalizedOrKept::kept ? stretches[part].size()
                                                  : outputs[part].size();
  if (stretches.size() == 1 && kept[0] == NormalizedOrKept::kept &&
      repaired[0].empty() && PyBytes_CheckExact(data))
    return Reference::borrow(data);
  Reference result =
      Reference::steal(PyBytes_FromStringAndSize(nullptr, total));
  if (!result)
    return take_pending_error_or_system_error();
  char *out = PyBytes_AsString(result.get());
  for (std::size_t part = 0; part < stretches.size(); ++part) {
    const std::string_view piece = kept[part] == NormalizedOrKept::kept
                                       ? stretches[part]
                                       : outputs[part].view();
    if (!piece.empty())
      std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
  return result;
}

} // namespace quorin::python
