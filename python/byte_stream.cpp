// The stream type: a text in pieces (byte_text.h) fed by its caller, one
// call at a time, with the normalizer it was made from.
#include "byte_stream.h"
#include "arguments.h"
#include "change_counts.h"
#include "conversions.h"
#include "entry_point.h"
#include "module_support.h"
#include "native_type.h"
#include "normalizer_object.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace quorin::python {
namespace {

class ByteStream {
public:
  // counts: a ChangeCounts object that every piece's changes are added to,
  // or null.
  ByteStream(Reference normalizer, Utf8Errors errors, std::size_t threads,
             Reference counts) noexcept
      : m_normalizer_object(std::move(normalizer)),
        m_counts_object(std::move(counts)),
        m_text(errors, threads, static_cast<bool>(m_counts_object)) {}

  const Normalizer &normalizer() const {
    return normalizer_in(m_normalizer_object.get());
  }
  // Never changes while the stream lives, so the collector may read it at
  // any time, even while a call runs without the lock.
  PyObject *normalizer_object() const noexcept {
    return m_normalizer_object.get();
  }
  std::uint64_t offset() const noexcept { return m_text.offset(); }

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

    // relative to the carried bytes and the piece
    const std::optional<Utf8Error> error =
        m_text.take(normalizer(), piece, /*last=*/false);
    if (error) {
      // What came before the error may already be taken: the stream ends.
      m_finished = true;
      return decode_error(*error, piece);
    }
    add_counts();
    // A piece that comes out as it went in is given back as it is.
    if (m_text.result_is(piece) && PyBytes_CheckExact(bytes.value().get()))
      return std::move(bytes.value());
    return m_text.result_bytes();
  }

  Result<Reference> finish() {
    if (m_busy.exchange(true))
      return in_use();
    const Release release{m_busy};
    if (m_finished)
      return CallError::deferred(PyExc_ValueError, "the stream is finished");
    m_finished = true;
    if (const std::optional<Utf8Error> error = m_text.finish(normalizer()))
      return decode_error(*error, {});
    add_counts();
    return m_text.result_bytes();
  }

private:
  // Gives the stream back when a call ends, however it ends.
  struct Release {
    std::atomic<bool> &busy;
    ~Release() { busy.store(false); }
  };

  // A call's counts, into the object once the call has succeeded, with the
  // interpreter lock held.
  void add_counts() {
    if (m_counts_object)
      change_counts_in(m_counts_object.get()).merge(m_text.counts());
  }

  static CallError in_use() {
    return CallError::deferred(PyExc_RuntimeError,
                               "the stream is in use by another thread");
  }

  // The interpreter's UnicodeDecodeError over the carried bytes and the
  // piece, whose first byte is at offset() in the whole stream.
  CallError decode_error(const Utf8Error &error, std::string_view piece) {
    const std::string object = m_text.carried() + std::string(piece);
    Reference bytes = Reference::steal(PyBytes_FromStringAndSize(
        object.data(), static_cast<Py_ssize_t>(object.size())));
    if (!bytes)
      return take_pending_error_or_system_error();
    return utf8_decode_error(bytes.get(), error.offset, error.length,
                             error.truncated,
                             static_cast<unsigned char>(object[error.offset]));
  }

  Reference m_normalizer_object;
  Reference m_counts_object; // null: the stream does not count
  TextInPieces m_text;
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
  return StreamData::create(reinterpret_cast<PyTypeObject *>(type.value()),
                            Reference::borrow(normalizer), errors, threads,
                            counts == nullptr ? Reference()
                                              : Reference::borrow(counts));
}

} // namespace quorin::python
