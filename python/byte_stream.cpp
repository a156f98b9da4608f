// The stream type. A piece is taken in three parts: the sequence the last
// piece left incomplete, completed with this piece's first bytes; the body,
// every whole sequence after it, checked as it is normalized (and repaired
// where asked) from the carried run state, on threads where asked (the
// first stretch goes on from the carried state, the others start after
// white space, where every run ends anyway); and an incomplete sequence at
// the end, carried on.
#include "byte_stream.h"
#include "arguments.h"
#include "change_counts.h"
#include "conversions.h"
#include "entry_point.h"
#include "module_support.h"
#include "native_type.h"
#include "normalizer_object.h"
#include "worker_threads.h"

#include <utf8_validation.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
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

class ByteStream {
public:
  // counts: a ChangeCounts object that every piece's changes are added to,
  // or null.
  ByteStream(Reference normalizer, Utf8Errors errors, std::size_t threads,
             Reference counts) noexcept
      : m_normalizer_object(std::move(normalizer)), m_errors(errors),
        m_threads(threads), m_counts_object(std::move(counts)) {}

  const Normalizer &normalizer() const {
    return normalizer_in(m_normalizer_object.get());
  }
  // Never changes while the stream lives, so the collector may read it at
  // any time, even while a call runs without the lock.
  PyObject *normalizer_object() const noexcept {
    return m_normalizer_object.get();
  }
  std::uint64_t offset() const noexcept { return m_offset; }

  Result<Reference> feed(PyObject *data) {
    // Other threads may call in while the lock is released: one call at a
    // time has the stream, from its first look at the state to its last.
    if (m_busy.exchange(true))
      return in_use();
    const Release release{m_busy};
    if (m_finished)
      return CallError::deferred(PyExc_ValueError, "the stream is finished");
    Result<Reference> bytes = to_bytes(data);
    if (!bytes.ok())
      return wrap_argument_error("data", std::move(bytes.error()));
    char *start = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.value().get(), &start, &size) != 0)
      return take_pending_error_or_system_error();
    const std::string_view piece(start, static_cast<std::size_t>(size));

    m_head.clear();
    m_result.clear();
    std::optional<Utf8Error> error; // relative to m_carried + piece
    run_bulk_work(piece.size(), [&] { error = take(piece); });
    if (error) {
      // What came before the error may already be taken: the stream ends.
      m_finished = true;
      return decode_error(*error, piece);
    }
    add_counts();
    return new_bytes();
  }

  Result<Reference> finish() {
    if (m_busy.exchange(true))
      return in_use();
    const Release release{m_busy};
    if (m_finished)
      return CallError::deferred(PyExc_ValueError, "the stream is finished");
    m_head.clear();
    m_result.clear();
    if (!m_carried.empty()) {
      if (m_errors == Utf8Errors::strict) {
        m_finished = true;
        return decode_error(Utf8Error{0, m_carried.size(), /*truncated=*/true},
                            {});
      }
      normalize_head(kReplacement);
      m_offset += m_carried.size();
      m_carried.clear();
    }
    m_finished = true;
    add_counts();
    return new_bytes();
  }

private:
  // Gives the stream back when a call ends, however it ends.
  struct Release {
    std::atomic<bool> &busy;
    ~Release() { busy.store(false); }
  };

  bool counting() const noexcept { return static_cast<bool>(m_counts_object); }

  // A call's counts, into the object once the call has succeeded, with the
  // interpreter lock held.
  void add_counts() {
    if (!counting())
      return;
    change_counts_in(m_counts_object.get()).merge(m_call_counts);
    m_call_counts = ChangeCounts();
  }

  static CallError in_use() {
    return CallError::deferred(PyExc_RuntimeError,
                               "the stream is in use by another thread");
  }

  // Normalizes piece after what was carried, into m_head and m_result; an
  // ill-formed sequence in strict mode stops it (nothing of the piece is
  // then taken).
  std::optional<Utf8Error> take(std::string_view piece) {
    std::size_t used = 0; // of piece, by the carried sequence
    if (!m_carried.empty()) {
      const std::size_t length =
          sequence_length(static_cast<unsigned char>(m_carried[0]));
      std::string joint = m_carried;
      while (joint.size() < length && used < piece.size())
        joint += piece[used++];
      const std::optional<Utf8Error> error = find_invalid_utf8(joint);
      if (error && error->truncated) {
        // Still incomplete: the whole piece was its next bytes.
        m_carried = joint;
        return std::nullopt;
      }
      if (error) {
        if (m_errors == Utf8Errors::strict)
          return error;
        // The ill-formed part is replaced; what follows it is read again
        // as the start of the body.
        normalize_head(kReplacement);
        const std::size_t consumed = error->offset + error->length;
        const std::size_t from_piece = consumed - m_carried.size();
        m_offset += m_carried.size();
        m_carried.clear();
        used = from_piece;
      } else {
        normalize_head(joint);
        m_offset += m_carried.size();
        m_carried.clear();
      }
    }
    std::string_view body = piece.substr(used);
    // An incomplete sequence at the end waits for the next piece.
    std::size_t tail = 0;
    for (std::size_t back = 1; back <= 3 && back <= body.size(); ++back) {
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
    if (std::optional<Utf8Error> error = normalize_body(body)) {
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

  // The body's whole sequences, split among threads, each part's result
  // left in m_result: a view of the part's output buffer, or of the body
  // itself where normalizing keeps it as it is.
  std::optional<Utf8Error> normalize_body(std::string_view body) {
    const std::vector<std::string_view> stretches =
        split_at_run_ends(normalizer(), body, m_threads);
    const std::size_t parts = stretches.size();
    std::vector<std::optional<Utf8Error>> invalid(parts);
    std::vector<RunState> states(parts);
    states[0] = m_state;
    if (m_outputs.size() < parts) {
      m_outputs.resize(parts);
      m_repaired.resize(parts);
    }
    const std::size_t first = m_result.size();
    m_result.resize(first + parts);
    std::vector<ChangeCounts> part_counts(counting() ? parts : 0);
    run_parts(parts, [&](std::size_t part) {
      std::string_view stretch = stretches[part];
      if (counting()) {
        // Counting has a loop of its own, over bytes checked beforehand.
        invalid[part] = find_invalid_utf8(stretch);
        if (invalid[part] && m_errors == Utf8Errors::replace) {
          m_repaired[part].clear();
          append_replacing_invalid_utf8(stretch, m_repaired[part]);
          stretch = m_repaired[part];
          invalid[part].reset();
        }
        if (invalid[part])
          return;
        normalizer().normalize(stretch, m_outputs[part], states[part],
                               part_counts[part]);
        m_result[first + part] = m_outputs[part].view();
        return;
      }
      // Checked as the engine decodes it; only a stretch found ill-formed
      // is read again, to be repaired, and normalized again from the state
      // it started with.
      const RunState start = states[part];
      Normalizer::Checked checked = normalizer().normalize_checked(
          stretch, m_outputs[part], states[part]);
      invalid[part] = checked.error;
      if (invalid[part] && m_errors == Utf8Errors::replace) {
        m_repaired[part].clear();
        append_replacing_invalid_utf8(stretch, m_repaired[part]);
        stretch = m_repaired[part];
        invalid[part].reset();
        states[part] = start;
        checked.outcome = normalizer().normalize_or_keep(
            stretch, m_outputs[part], states[part]);
      }
      if (!invalid[part])
        m_result[first + part] = checked.outcome == NormalizedOrKept::kept
                                     ? stretch
                                     : m_outputs[part].view();
    });
    std::size_t at = 0;
    for (std::size_t part = 0; part < parts; ++part) {
      if (invalid[part]) {
        invalid[part]->offset += at;
        return invalid[part];
      }
      at += stretches[part].size();
    }
    m_state = states[parts - 1];
    for (const ChangeCounts &counts : part_counts)
      m_call_counts.merge(counts);
    return std::nullopt;
  }

  // Normalizes a completed (or replaced) sequence from the carried state
  // into m_head, which comes before the body's result.
  void normalize_head(std::string_view text) {
    Utf8Buffer result;
    if (counting())
      normalizer().normalize(text, result, m_state, m_call_counts);
    else
      normalizer().normalize(text, result, m_state);
    m_head.append(result.view());
  }

  // m_head and m_result, copied once into the call's bytes.
  Result<Reference> new_bytes() const {
    std::size_t total = m_head.size();
    for (const std::string_view part : m_result)
      total += part.size();
    Reference result = Reference::steal(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    if (!result)
      return take_pending_error_or_system_error();
    char *out = PyBytes_AsString(result.get());
    const auto append = [&](std::string_view part) {
      if (!part.empty())
        std::memcpy(out, part.data(), part.size());
      out += part.size();
    };
    append(m_head);
    for (const std::string_view part : m_result)
      append(part);
    return result;
  }

  // The interpreter's UnicodeDecodeError over the carried bytes and the
  // piece, whose first byte is at offset() in the whole stream.
  CallError decode_error(const Utf8Error &error, std::string_view piece) {
    const std::string object = m_carried + std::string(piece);
    Reference bytes = Reference::steal(PyBytes_FromStringAndSize(
        object.data(), static_cast<Py_ssize_t>(object.size())));
    if (!bytes)
      return take_pending_error_or_system_error();
    return utf8_decode_error(bytes.get(), error.offset, error.length,
                             error.truncated,
                             static_cast<unsigned char>(object[error.offset]));
  }

  Reference m_normalizer_object;
  Utf8Errors m_errors;
  std::size_t m_threads;
  Reference m_counts_object; // null: the stream does not count
  ChangeCounts m_call_counts;
  RunState m_state;
  std::string m_carried; // an incomplete sequence, 1 to 3 bytes
  // A call's result before it becomes bytes: the carried sequence's, then
  // each part's (views into the piece, m_repaired or m_outputs). The
  // buffers are kept from call to call, so that a stream's pieces reuse
  // storage sized by the first, instead of faulting in fresh pages for
  // every piece; they hold at most one piece's output.
  std::string m_head;
  std::vector<std::string_view> m_result;
  std::vector<Utf8Buffer> m_outputs;
  std::vector<std::string> m_repaired;
  // Of m_carried's first byte in the stream; read by `offset` at any time.
  std::atomic<std::uint64_t> m_offset = 0;
  std::atomic<bool> m_busy = false;
  bool m_finished = false;
};

using StreamData = InstanceData<ByteStream>;

ProcessSlot g_stream_type;

ByteStream &stream_of(PyObject *self) { return StreamData::of(self); }

PyObject *feed(PyObject *self, PyObject *data) {
  return run_entry_point([&] { return stream_of(self).feed(data); });
}

PyObject *finish(PyObject *self, PyObject *) {
  return run_entry_point([&] { return stream_of(self).finish(); });
}

PyObject *get_offset(PyObject *self, void *) {
  return PyLong_FromUnsignedLongLong(stream_of(self).offset());
}

// The stream's normalizer may hold the stream (an attribute of a Normalizer
// subclass's instance): the collector must see that reference to free such
// a cycle. There is no tp_clear: the normalizer is the cycle's other member,
// and clearing it (its __dict__ or slots) breaks the cycle, so a stream's
// normalizer stays set for as long as the stream lives.
int traverse(PyObject *self, visitproc visit, void *arg) {
  // Heap types' instances hold their type.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(stream_of(self).normalizer_object());
  return 0;
}

PyMethodDef g_methods[] = {
    {"feed", as_method(&feed), METH_O,
     "feed($self, data, /)\n--\n\n"
     "The normalized bytes of the next piece of UTF-8, as far as it can be "
     "normalized yet."},
    {"finish", as_method(&finish), METH_NOARGS,
     "finish($self, /)\n--\n\n"
     "The rest of the normalized text, after the last piece."},
    {},
};

PyGetSetDef g_getset[] = {
    {"offset", &get_offset, nullptr,
     "Where, in the whole input, the bytes not yet normalized begin; a "
     "UnicodeDecodeError's positions count from here.",
     nullptr},
    {},
};

PyType_Slot g_stream_slots[] = {
    {Py_tp_doc, const_cast<char *>("A UTF-8 text normalized as it arrives in "
                                   "pieces (Normalizer.stream())")},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_dealloc, reinterpret_cast<void *>(&StreamData::deallocate)},
    {Py_tp_traverse, reinterpret_cast<void *>(&traverse)},
    {0, nullptr},
};

PyType_Spec g_stream_spec = {
    .name = "quorin_core._native.NormalizerStream",
    .basicsize = StreamData::kBasicSize,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = g_stream_slots,
};

} // namespace

Status add_stream_type(PyObject *module) {
  return add_type(module, g_stream_type, g_stream_spec);
}

Result<Reference> new_stream(PyObject *normalizer, Utf8Errors errors,
                             std::size_t threads, PyObject *counts) {
  Result<PyObject *> type = make_type(g_stream_type, g_stream_spec);
  if (!type.ok())
    return std::move(type.error());
  return StreamData::create(
      reinterpret_cast<PyTypeObject *>(type.value()),
      Reference::borrow(normalizer), errors, threads,
      counts == nullptr ? Reference() : Reference::borrow(counts));
}

} // namespace quorin::python
