// UTF-8 buffers in, bytes out. The text is checked as the engine decodes
// it (and repaired where asked), without the interpreter lock,
// on threads if asked, each taking a stretch that ends just after an ASCII
// white-space byte that the tables leave as it is: white space ends every
// run, so a stretch normalized on its own gives exactly what the whole text
// gives there. A whole buffer and a stream's pieces go the same way.
#include "byte_text.h"
#include "conversions.h"
#include "worker_threads.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::python {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length a UTF-8 sequence with this first byte has, or 0 when no
// well-formed sequence starts with it.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF)
    return 2;
  if (lead >= 0xE0 && lead <= 0xEF)
    return 3;
  if (lead >= 0xF0 && lead <= 0xF4)
    return 4;
  return lead < 0x80 ? 1 : 0;
}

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
  const std::size_t parts = parts_for_threads(threads, text.size());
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

std::optional<Utf8Error> TextInPieces::take(const Normalizer &normalizer,
                                            std::string_view piece, bool last) {
  m_head.clear();
  m_result.clear();
  if (m_counting)
    m_counts.clear();
  std::optional<Utf8Error> error;
  run_bulk_work(piece.size(),
                [&] { error = take_unlocked(normalizer, piece, last); });
  return error;
}

std::optional<Utf8Error>
TextInPieces::take_unlocked(const Normalizer &normalizer,
                            std::string_view piece, bool last) {
  std::size_t used = 0; // of piece, by the carried sequence
  if (!m_carried.empty()) {
    const std::size_t length =
        sequence_length(static_cast<unsigned char>(m_carried[0]));
    std::string joint = m_carried;
    while (joint.size() < length && used < piece.size())
      joint += piece[used++];
    const std::optional<Utf8Error> error = find_invalid_utf8(joint);
    if (error && error->truncated && !last) {
      // Still incomplete: the whole piece was its next bytes.
      m_carried = joint;
      return std::nullopt;
    }
    if (error) {
      if (m_errors == Utf8Errors::strict)
        return error;
      // The ill-formed part is replaced; what follows it is read again
      // as the start of the body.
      normalize_head(normalizer, kReplacement);
      const std::size_t consumed = error->offset + error->length;
      const std::size_t from_piece = consumed - m_carried.size();
      m_offset += m_carried.size();
      m_carried.clear();
      used = from_piece;
    } else {
      normalize_head(normalizer, joint);
      m_offset += m_carried.size();
      m_carried.clear();
    }
  }
  std::string_view body = piece.substr(used);
  // An incomplete sequence at the end waits for the next piece.
  std::size_t tail = 0;
  for (std::size_t back = 1; !last && back <= 3 && back <= body.size();
       ++back) {
    const auto byte = static_cast<unsigned char>(body[body.size() - back]);
    if ((byte & 0xC0) != 0x80) {
      if (sequence_length(byte) > back)
        tail = back;
      break;
    }
  }
  const std::string_view carried = body.substr(body.size() - tail);
  // Only a sequence that more bytes could still complete is carried; any
  // other ill-formed end is the body's to report or replace.
  const std::optional<Utf8Error> open_end = find_invalid_utf8(carried);
  if (open_end && open_end->truncated && open_end->offset == 0)
    body.remove_suffix(tail);
  else
    tail = 0;
  if (std::optional<Utf8Error> error = normalize_body(normalizer, body)) {
    error->offset += m_carried.size() + used;
    // A sequence the body ends inside is followed by the carried bytes,
    // whose first one cannot go on with it: it is cut, not left open.
    if (tail != 0)
      error->truncated = false;
    return error;
  }
  m_offset += used + body.size();
  m_carried.assign(piece.substr(piece.size() - tail));
  return std::nullopt;
}

std::optional<Utf8Error> TextInPieces::finish(const Normalizer &normalizer) {
  m_head.clear();
  m_result.clear();
  if (m_counting)
    m_counts.clear();
  if (m_carried.empty())
    return std::nullopt;
  if (m_errors == Utf8Errors::strict)
    return Utf8Error{0, m_carried.size(), /*truncated=*/true};
  normalize_head(normalizer, kReplacement);
  m_offset += m_carried.size();
  m_carried.clear();
  return std::nullopt;
}

// The body's whole sequences, split among threads, each part's result left
// in m_result: a view of the part's output buffer, or of the body itself
// where normalizing keeps it as it is.
std::optional<Utf8Error>
TextInPieces::normalize_body(const Normalizer &normalizer,
                             std::string_view body) {
  const std::vector<std::string_view> stretches =
      split_at_run_ends(normalizer, body, m_threads);
  const std::size_t parts = stretches.size();
  std::vector<std::optional<Utf8Error>> invalid(parts);
  std::vector<RunState> states(parts);
  states[0] = m_state;
  if (m_outputs.size() < parts)
    m_outputs.resize(parts);
  if (m_repaired.size() < parts)
    m_repaired.resize(parts);
  const std::size_t first = m_result.size();
  m_result.resize(first + parts);
  // Each part's, kept from call to call with the storage they have.
  std::vector<ChangeCounts> &part_counts = m_part_counts;
  if (m_counting) {
    if (part_counts.size() < parts)
      part_counts.resize(parts);
    for (std::size_t part = 0; part < parts; ++part)
      part_counts[part].clear();
  }
  const auto normalize_part = [&](std::size_t part) {
    std::string_view stretch = stretches[part];
    // Checked as the engine decodes it; only a stretch found ill-formed is
    // read again, to be repaired, and normalized again from the state it
    // started with (and, counting, with its counts started afresh: what was
    // counted up to the fault is of no use).
    const RunState start = states[part];
    Normalizer::Checked checked =
        m_counting
            ? normalizer.normalize_checked(stretch, m_outputs[part],
                                           states[part], part_counts[part])
            : normalizer.normalize_checked(stretch, m_outputs[part],
                                           states[part]);
    invalid[part] = checked.error;
    if (invalid[part] && m_errors == Utf8Errors::replace) {
      m_repaired[part].clear();
      append_replacing_invalid_utf8(stretch, m_repaired[part]);
      stretch = m_repaired[part];
      invalid[part].reset();
      states[part] = start;
      if (m_counting) {
        part_counts[part].clear();
        checked.outcome = normalizer.normalize_or_keep(
            stretch, m_outputs[part], states[part], part_counts[part]);
      } else {
        checked.outcome = normalizer.normalize_or_keep(stretch, m_outputs[part],
                                                       states[part]);
      }
    }
    if (!invalid[part])
      m_result[first + part] = checked.outcome == NormalizedOrKept::kept
                                   ? stretch
                                   : m_outputs[part].view();
  };
  run_parts(parts, normalize_part, m_threads);
  std::size_t at = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    if (invalid[part]) {
      invalid[part]->offset += at;
      return invalid[part];
    }
    at += stretches[part].size();
  }
  m_state = states[parts - 1];
  for (std::size_t part = 0; part < parts && m_counting; ++part)
    m_counts.merge(part_counts[part]);
  return std::nullopt;
}

// Normalizes a completed (or replaced) sequence from the carried state into
// m_head, which comes before the body's result.
void TextInPieces::normalize_head(const Normalizer &normalizer,
                                  std::string_view text) {
  Utf8Buffer result;
  if (m_counting)
    normalizer.normalize(text, result, m_state, m_counts);
  else
    normalizer.normalize(text, result, m_state);
  m_head.append(result.view());
}

bool TextInPieces::result_is(std::string_view piece) const {
  if (!m_head.empty())
    return false;
  const char *at = piece.data();
  for (const std::string_view part : m_result) {
    if (!part.empty() && part.data() != at)
      return false;
    at += part.size();
  }
  return at == piece.data() + piece.size();
}

void TextInPieces::exchange_result(ResultStorage &spare) noexcept {
  m_head.swap(spare.head);
  m_result.swap(spare.parts);
  m_outputs.swap(spare.outputs);
  m_repaired.swap(spare.repaired);
}

Result<Reference> TextInPieces::result_bytes() const {
  std::size_t total = m_head.size();
  for (const std::string_view part : m_result)
    total += part.size();
  Reference result = Reference::steal(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
  if (!result)
    return take_pending_error_or_system_error();
  char *out = PyBytes_AsString(result.get());
  if (!m_head.empty())
    std::memcpy(out, m_head.data(), m_head.size());
  out += m_head.size();
  std::vector<char *> targets(m_result.size());
  for (std::size_t part = 0; part < m_result.size(); ++part) {
    targets[part] = out;
    out += m_result[part].size();
  }
  // The bytes are new and not yet seen by Python code, so they can be
  // filled without the lock. Where each part's result is large, each is
  // copied by the thread that takes it, which also takes the page faults of
  // the fresh storage.
  const auto copy = [&](std::size_t part) {
    const std::string_view piece = m_result[part];
    if (!piece.empty())
      std::memcpy(targets[part], piece.data(), piece.size());
  };
  run_copy_parts(total, m_result.size(), m_threads, copy);
  return result;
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
  const std::string_view text(start, static_cast<std::size_t>(size));

  // The bytes object is immutable and held here, so it can be read without
  // the lock.
  TextInPieces whole(errors, threads, counts != nullptr);
  if (const std::optional<Utf8Error> error =
          whole.take(normalizer, text, /*last=*/true)) {
    return utf8_decode_error(bytes.value().get(), error->offset, error->length,
                             error->truncated,
                             static_cast<unsigned char>(text[error->offset]));
  }
  if (counts != nullptr)
    counts->merge(whole.counts());
  // Text that comes out as it went in is given back as it is (a bytes-like
  // object other than bytes as its copy).
  if (whole.result_is(text) && PyBytes_CheckExact(bytes.value().get()))
    return std::move(bytes.value());
  return whole.result_bytes();
}

} // namespace quorin::python
