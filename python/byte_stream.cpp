// The stream type: a text in pieces (byte_text.h) fed by its caller, one
// call at a time, with the normalizer it was made from.
#include "byte_stream.h"
#include "arguments.h"
#include "conversions.h"
#include "entry_point.h"
#include "module_support.h"
#include "normalizer_object.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace quorin::python {
namespace {

class ByteStream {
public:
  ByteStream(Reference normalizer, Utf8Errors errors, std::size_t threads)
      : m_normalizer_object(std::move(normalizer)), m_text(errors, threads) {}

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
    return m_text.result_bytes();
  }

private:
  // Gives the stream back when a call ends, however it ends.
  struct Release {
    std::atomic<bool> &busy;
    ~Release() { busy.store(false); }
  };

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
  TextInPieces m_text;
  std::atomic<bool> m_busy = false;
  bool m_finished = false;
};

using StreamLayout = InstanceLayout<ByteStream *>;

ProcessSlot g_stream_type;

void deallocate(PyObject *self);

ByteStream *&stream_pointer(PyObject *self) {
  return StreamLayout::of(self, &deallocate);
}

ByteStream &stream_of(PyObject *self) { return *stream_pointer(self); }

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
  if (const ByteStream *stream = stream_pointer(self))
    Py_VISIT(stream->normalizer_object());
  return 0;
}

void deallocate(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  delete stream_pointer(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

template <class Function> PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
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

} // namespace

Status create_stream_type(PyObject *module) {
  if (g_stream_type.get() == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char *>("A UTF-8 text normalized as it arrives in pieces "
                            "(Normalizer.stream())")},
        {Py_tp_methods, g_methods},
        {Py_tp_getset, g_getset},
        {Py_tp_dealloc, reinterpret_cast<void *>(&deallocate)},
        {Py_tp_traverse, reinterpret_cast<void *>(&traverse)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        .name = "quorin_core._native.NormalizerStream",
        .basicsize = StreamLayout::kBasicSize,
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        .slots = slots,
    };
    PyObject *type = PyType_FromSpec(&spec);
    if (type == nullptr)
      return take_pending_error_or_system_error();
    g_stream_type.fill(type);
  }
  return register_type(module, "NormalizerStream", g_stream_type.get());
}

Result<Reference> new_stream(PyObject *normalizer, Utf8Errors errors,
                             std::size_t threads) {
  auto stream = std::make_unique<ByteStream>(Reference::borrow(normalizer),
                                             errors, threads);
  Reference object = Reference::steal(PyType_GenericAlloc(
      reinterpret_cast<PyTypeObject *>(g_stream_type.get()), 0));
  if (!object)
    return take_pending_error_or_system_error();
  stream_pointer(object.get()) = stream.release();
  return object;
}

} // namespace quorin::python
