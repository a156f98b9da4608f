// The pump type: a text in pieces (byte_text.h) read from one descriptor
// and written to another. The calling thread reads a piece into one of a
// few reused buffers and normalizes it (on the pool's threads where asked);
// its result's storage is then handed whole to a writing thread, which
// writes it with writev while the next piece is read and normalized into
// other buffers. Pieces are written in the order they were read.
#include "descriptor_pump.h"
#include "arguments.h"
#include "conversions.h"
#include "entry_point.h"
#include "interpreter_lock.h"
#include "module_support.h"
#include "native_type.h"
#include "normalizer_object.h"

#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quorin::python {
namespace {

// Pieces in flight: one read and normalized, one written, one between.
constexpr std::size_t kSlots = 3;

// How long a wait lasts before it looks again at whether the pump was
// stopped.
constexpr auto kPoll = std::chrono::milliseconds(50);

constexpr std::array<std::string_view, 5> kRunParameters = {
    "source", "target", "head", "piece_size", "count_lines"};
constexpr ParameterDescription kRunDescription = {
    .function_name = "run",
    .class_name = "NormalizerPump",
    .parameters = kRunParameters,
    .required = 2,
};

// One piece's buffers: the bytes read, and its result's storage.
struct Slot {
  std::vector<char> input;
  TextInPieces::ResultStorage result;
};

std::size_t result_size(const TextInPieces::ResultStorage &result) {
  std::size_t size = result.head.size();
  for (const std::string_view part : result.parts)
    size += part.size();
  return size;
}

// Writes all of a result, in as few calls as it takes; 0 or the errno of
// the failure. A descriptor left non-blocking is waited on until it takes
// more.
int write_result(int target, const TextInPieces::ResultStorage &result) {
  std::vector<iovec> pending;
  pending.reserve(result.parts.size() + 1);
  const auto add = [&](std::string_view part) {
    if (!part.empty())
      pending.push_back({const_cast<char *>(part.data()), part.size()});
  };
  add(result.head);
  for (const std::string_view part : result.parts)
    add(part);
  std::size_t first = 0;
  while (first < pending.size()) {
    const int count = static_cast<int>(
        std::min<std::size_t>(pending.size() - first, IOV_MAX));
    const ssize_t written = writev(target, &pending[first], count);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wanted{.fd = target, .events = POLLOUT, .revents = 0};
        poll(&wanted, 1, -1);
        continue;
      }
      return errno;
    }
    auto left = static_cast<std::size_t>(written);
    while (first < pending.size() && left >= pending[first].iov_len)
      left -= pending[first++].iov_len;
    if (left != 0) {
      pending[first].iov_base =
          static_cast<char *>(pending[first].iov_base) + left;
      pending[first].iov_len -= left;
    }
  }
  return 0;
}

// The writing thread and the slots it shares with the calling thread: a
// slot is free (for the caller to fill), queued or being written. After a
// failure nothing more is written and queued slots come back free.
class Writer {
public:
  Writer(int target, std::vector<Slot> &slots) : m_target(target) {
    for (Slot &slot : slots)
      m_free.push_back(&slot);
    m_thread = std::thread(&Writer::serve, this);
  }
  ~Writer() { finish(/*abandon=*/true); }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // A free slot, once one is; null when the writer has failed or `stop`
  // was set meanwhile.
  Slot *free_slot(const std::atomic<bool> &stop) {
    std::unique_lock lock(m_mutex);
    while (m_free.empty() && m_error == 0 && !stop.load())
      m_changed.wait_for(lock, kPoll);
    if (m_free.empty() || m_error != 0 || stop.load())
      return nullptr;
    Slot *slot = m_free.back();
    m_free.pop_back();
    return slot;
  }

  void give_back(Slot *slot) {
    const std::lock_guard lock(m_mutex);
    m_free.push_back(slot);
  }

  void queue(Slot *slot) {
    {
      const std::lock_guard lock(m_mutex);
      m_queue.push_back(slot);
    }
    m_changed.notify_all();
  }

  // Waits until every queued slot is written (or, abandoning, only the one
  // in hand) and the thread has ended; 0 or the errno of the failure.
  int finish(bool abandon) {
    {
      const std::lock_guard lock(m_mutex);
      m_closing = true;
      m_abandoned = m_abandoned || abandon;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
      m_thread.join();
    return m_error;
  }

private:
  void serve() {
    // Signals are left to the interpreter's threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return !m_queue.empty() || m_closing; });
      if (m_queue.empty())
        return;
      Slot *slot = m_queue.front();
      const bool skip = m_error != 0 || m_abandoned;
      lock.unlock();
      const int error = skip ? 0 : write_result(m_target, slot->result);
      lock.lock();
      m_queue.pop_front();
      m_free.push_back(slot);
      if (error != 0)
        m_error = error;
      m_changed.notify_all();
    }
  }

  const int m_target;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Slot *> m_free;
  std::deque<Slot *> m_queue;
  bool m_closing = false;
  bool m_abandoned = false;
  int m_error = 0;
  std::thread m_thread;
};

struct ReadOutcome {
  std::size_t size = 0;
  int error = 0;
  bool stopped = false;
};

// Up to `size` bytes into `buffer`, as many as there are before the end: a
// pipe's short reads are gathered. A descriptor left non-blocking is
// waited on; `stop` is looked at between reads and while waiting.
ReadOutcome read_piece(int source, char *buffer, std::size_t size,
                       const std::atomic<bool> &stop,
                       std::atomic<std::uint64_t> &consumed) {
  ReadOutcome outcome;
  while (outcome.size < size) {
    if (stop.load()) {
      outcome.stopped = true;
      return outcome;
    }
    const ssize_t got =
        read(source, buffer + outcome.size, size - outcome.size);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wanted{.fd = source, .events = POLLIN, .revents = 0};
        poll(&wanted, 1, static_cast<int>(kPoll.count()));
        continue;
      }
      outcome.error = errno;
      return outcome;
    }
    if (got == 0)
      break;
    outcome.size += static_cast<std::size_t>(got);
    consumed.fetch_add(static_cast<std::uint64_t>(got));
  }
  return outcome;
}

std::uint64_t line_feeds_in(std::string_view text) {
  std::uint64_t count = 0;
  const char *at = text.data();
  const char *const end = at + text.size();
  while ((at = static_cast<const char *>(std::memchr(
              at, '\n', static_cast<std::size_t>(end - at)))) != nullptr) {
    ++count;
    ++at;
  }
  return count;
}

// OSError(errno, strerror, descriptor): the interpreter picks the subclass
// (BrokenPipeError for EPIPE), and the descriptor tells the caller which
// side failed.
CallError descriptor_error(int error, int descriptor) {
  Reference value = Reference::steal(PyObject_CallFunction(
      PyExc_OSError, "isi", error, std::strerror(error), descriptor));
  if (!value)
    return take_pending_error_or_system_error();
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(value.get())),
                  value.get());
  return take_pending_error_or_system_error();
}

class Pump {
public:
  Pump(Reference normalizer, Utf8Errors errors, std::size_t threads) noexcept
      : m_normalizer_object(std::move(normalizer)),
        m_text(errors, threads, /*counting=*/false) {}

  const Normalizer &normalizer() const {
    return normalizer_in(m_normalizer_object.get());
  }
  PyObject *normalizer_object() const noexcept {
    return m_normalizer_object.get();
  }
  std::uint64_t offset() const noexcept { return m_text.offset(); }
  std::uint64_t consumed() const noexcept { return m_consumed.load(); }
  void stop() noexcept { m_stop.store(true); }

  Result<Reference> run(PyObject *positional, PyObject *keywords) {
    std::array<PyObject *, 5> slots{};
    Status bound = bind_arguments(kRunDescription, positional, keywords, slots);
    if (!bound.ok())
      return std::move(bound.error());
    Result<int> source = to_descriptor(slots[0]);
    if (!source.ok())
      return wrap_argument_error("source", std::move(source.error()));
    Result<int> target = to_descriptor(slots[1]);
    if (!target.ok())
      return wrap_argument_error("target", std::move(target.error()));
    Reference head;
    if (slots[2] != nullptr) {
      Result<Reference> bytes = to_bytes(slots[2]);
      if (!bytes.ok())
        return wrap_argument_error("head", std::move(bytes.error()));
      head = std::move(bytes.value());
    }
    std::size_t piece_size = std::size_t{1} << 18;
    if (slots[3] != nullptr) {
      Result<Count> size = to_count(slots[3]);
      if (!size.ok())
        return wrap_argument_error("piece_size", std::move(size.error()));
      if (size.value() == 0 || size.value() > (Count{1} << 40))
        return CallError::deferred(PyExc_ValueError,
                                   "piece_size must be from 1 to 2**40");
      piece_size = static_cast<std::size_t>(size.value());
    }
    bool count_lines = false;
    if (slots[4] != nullptr) {
      const int truth = PyObject_IsTrue(slots[4]);
      if (truth < 0)
        return take_pending_error_or_system_error();
      count_lines = truth != 0;
    }

    if (m_busy.exchange(true))
      return CallError::deferred(PyExc_RuntimeError,
                                 "the pump is in use by another thread");
    const Release release{m_busy};
    if (m_finished)
      return CallError::deferred(PyExc_ValueError, "the pump is finished");
    m_finished = true;
    std::string_view head_bytes;
    if (head) {
      char *start = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(head.get(), &start, &size) != 0)
        return take_pending_error_or_system_error();
      head_bytes = std::string_view(start, static_cast<std::size_t>(size));
    }
    try {
      return pump(source.value(), target.value(), head_bytes, piece_size,
                  count_lines);
    } catch (const std::system_error &) {
      return CallError::deferred(PyExc_RuntimeError,
                                 "cannot start the pump's writing thread");
    }
  }

private:
  struct Release {
    std::atomic<bool> &busy;
    ~Release() { busy.store(false); }
  };

  static Result<int> to_descriptor(PyObject *object) {
    Result<Count> count = to_count(object);
    if (!count.ok())
      return std::move(count.error());
    if (count.value() > static_cast<Count>(INT_MAX))
      return CallError::deferred(PyExc_ValueError,
                                 "a file descriptor is too large");
    return static_cast<int>(count.value());
  }

  Result<Reference> pump(int source, int target, std::string_view head,
                         std::size_t piece_size, bool count_lines) {
    std::vector<Slot> slots(kSlots);
    std::optional<Writer> writer;
    writer.emplace(target, slots);
    std::uint64_t bytes_in = 0, bytes_out = 0, line_feeds = 0;
    bool ends_line = true;
    int read_error = 0;
    bool stopped = false;
    std::optional<CallError> decode_failure;

    // Normalizes `piece` (the text's end where `last`) after what came
    // before and queues its result in `slot`; false on ill-formed UTF-8.
    const auto take = [&](Slot *slot, std::string_view piece,
                          bool last) -> bool {
      std::optional<Utf8Error> error =
          last ? m_text.finish(normalizer())
               : m_text.take(normalizer(), piece, /*last=*/false);
      if (error) {
        decode_failure = decode_error(*error, piece);
        writer->give_back(slot);
        return false;
      }
      m_text.exchange_result(slot->result);
      bytes_out += result_size(slot->result);
      writer->queue(slot);
      return true;
    };
    const auto count = [&](std::string_view piece) {
      bytes_in += piece.size();
      if (count_lines)
        line_feeds += line_feeds_in(piece);
      if (!piece.empty())
        ends_line = piece.back() == '\n';
    };

    bool going = true;
    if (!head.empty()) {
      Slot *slot = run_without_lock([&] { return writer->free_slot(m_stop); });
      going = slot != nullptr;
      if (going) {
        count(head);
        going = take(slot, head, /*last=*/false);
      }
    }
    while (going) {
      ReadOutcome outcome;
      Slot *slot = run_without_lock([&] {
        Slot *free = writer->free_slot(m_stop);
        if (free != nullptr) {
          if (free->input.size() < piece_size)
            free->input.resize(piece_size);
          outcome = read_piece(source, free->input.data(), piece_size, m_stop,
                               m_consumed);
        }
        return free;
      });
      if (slot == nullptr)
        break; // the writer failed, or the pump was stopped
      if (outcome.stopped || outcome.error != 0) {
        stopped = outcome.stopped;
        read_error = outcome.error;
        writer->give_back(slot);
        break;
      }
      const std::string_view piece(slot->input.data(), outcome.size);
      count(piece);
      going = take(slot, piece, /*last=*/piece.empty());
      if (piece.empty())
        break;
    }
    stopped = stopped || m_stop.load();
    const int write_error =
        run_without_lock([&] { return writer->finish(stopped); });
    writer.reset();
    if (stopped)
      return Reference::borrow(Py_None);
    if (write_error != 0)
      return descriptor_error(write_error, target);
    if (decode_failure)
      return std::move(*decode_failure);
    if (read_error != 0)
      return descriptor_error(read_error, source);
    Reference result = Reference::steal(
        Py_BuildValue("(KKKO)", static_cast<unsigned long long>(bytes_in),
                      static_cast<unsigned long long>(bytes_out),
                      static_cast<unsigned long long>(line_feeds),
                      ends_line ? Py_True : Py_False));
    if (!result)
      return take_pending_error_or_system_error();
    return result;
  }

  // The interpreter's UnicodeDecodeError over the carried bytes and the
  // piece, whose first byte is at offset() in the whole text.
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
  std::atomic<std::uint64_t> m_consumed = 0;
  std::atomic<bool> m_stop = false;
  std::atomic<bool> m_busy = false;
  bool m_finished = false;
};

using PumpData = InstanceData<Pump>;

ProcessSlot g_pump_type;

Pump &pump_of(PyObject *self) { return PumpData::of(self); }

PyObject *run(PyObject *self, PyObject *positional, PyObject *keywords) {
  return run_entry_point(
      [&] { return pump_of(self).run(positional, keywords); });
}

PyObject *stop(PyObject *self, PyObject *) {
  pump_of(self).stop();
  Py_RETURN_NONE;
}

PyObject *get_offset(PyObject *self, void *) {
  return PyLong_FromUnsignedLongLong(pump_of(self).offset());
}

PyObject *get_consumed(PyObject *self, void *) {
  return PyLong_FromUnsignedLongLong(pump_of(self).consumed());
}

int traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(pump_of(self).normalizer_object());
  return 0;
}

PyMethodDef g_methods[] = {
    {"run", as_method(&run), METH_VARARGS | METH_KEYWORDS,
     "run($self, source, target, head=b'', piece_size=262144, "
     "count_lines=False, /)\n--\n\n"
     "Normalizes head, then what the descriptor source holds up to its end, "
     "into the descriptor target: (bytes read, bytes written, line feeds "
     "read if counted, whether the text ends with one or is empty); None "
     "when stopped. A failure to read or write is an OSError whose filename "
     "is the descriptor that failed."},
    {"stop", as_method(&stop), METH_NOARGS,
     "stop($self, /)\n--\n\n"
     "Asks a run, from any thread, to end after the piece in hand."},
    {},
};

PyGetSetDef g_getset[] = {
    {"offset", &get_offset, nullptr,
     "Where, in the whole input, the bytes not yet normalized begin; a "
     "UnicodeDecodeError's positions count from here.",
     nullptr},
    {"consumed", &get_consumed, nullptr,
     "Bytes read from the source so far (head not included); read at any "
     "time, from any thread.",
     nullptr},
    {},
};

PyType_Slot g_pump_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("A UTF-8 text normalized from one file descriptor "
                        "into another (Normalizer.pump())")},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_dealloc, reinterpret_cast<void *>(&PumpData::deallocate)},
    {Py_tp_traverse, reinterpret_cast<void *>(&traverse)},
    {0, nullptr},
};

PyType_Spec g_pump_spec = {
    .name = "quorin_core._native.NormalizerPump",
    .basicsize = PumpData::kBasicSize,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = g_pump_slots,
};

} // namespace

Status add_pump_type(PyObject *module) {
  return add_type(module, g_pump_type, g_pump_spec);
}

Result<Reference> new_pump(PyObject *normalizer, Utf8Errors errors,
                           std::size_t threads) {
  Result<PyObject *> type = make_type(g_pump_type, g_pump_spec);
  if (!type.ok())
    return std::move(type.error());
  return PumpData::create(reinterpret_cast<PyTypeObject *>(type.value()),
                          Reference::borrow(normalizer), errors, threads);
}

} // namespace quorin::python
