// The pump type: a text in pieces (byte_text.h) read from one descriptor
// and written to another. A reading thread fills a few reused buffers in
// turn; the calling thread normalizes each piece (on the pool's threads
// where asked) and hands its result's storage whole to a writing thread,
// which writes it with writev while the next pieces are read and
// normalized into other buffers. Pieces are written in the order they were
// read.
#include "descriptor_pump.h"
#include "arguments.h"
#include "conversions.h"
#include "entry_point.h"
#include "interpreter_lock.h"
#include "module_support.h"
#include "native_type.h"
#include "normalizer_object.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quorin::python {
namespace {

// Pieces in flight: one read, one normalized, one written, one between.
constexpr std::size_t kSlots = 4;

// How long a wait lasts before it looks again at whether the run is over.
constexpr auto kPoll = std::chrono::milliseconds(50);

// Waits are timed by the wall clock: a wait on the steady clock calls
// pthread_cond_clockwait, which the oldest C libraries the wheels run on
// lack. A clock set back makes the wait it falls in longer by as much.
template <class Duration>
std::chrono::system_clock::time_point wall_clock_after(Duration duration) {
  return std::chrono::system_clock::now() + duration;
}

// How long a run that failed or was stopped waits for its threads to leave
// a read or write in hand; one blocked on a pipe nobody reads or writes is
// left to itself (its descriptor is then still in use).
constexpr auto kGrace = std::chrono::seconds(1);

constexpr std::array<std::string_view, 5> kRunParameters = {
    "source", "target", "head", "piece_size", "count_lines"};
constexpr ParameterDescription kRunDescription = {
    .function_name = "run",
    .class_name = "NormalizerPump",
    .parameters = kRunParameters,
    .required = 2,
};

// One piece's buffers: the bytes read (and how the read ended), and its
// result's storage, whose views point into these buffers alone.
struct Slot {
  std::unique_ptr<char[]> input; // made once, never cleared: pages are
                                 // touched only as reads fill them
  std::size_t size = 0;
  int error = 0;
  TextInPieces::ResultStorage result;
};

std::size_t result_size(const TextInPieces::ResultStorage &result) {
  std::size_t size = result.head.size();
  for (const std::string_view part : result.parts)
    size += part.size();
  return size;
}

bool is_regular_file(int descriptor) {
  struct stat status;
  return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

void block_signals() {
  // Signals are left to the interpreter's threads.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// The reading and writing threads and the slots they share with the
// calling thread, which normalizes: a slot goes from free to read (by the
// reader, in order) to normalized and queued (by the caller) to written
// and free again (by the writer, in order). The threads are detached and
// own this state with the caller, so that one blocked for good on a pipe
// can be left behind without anything it touches going away.
class Stages : public std::enable_shared_from_this<Stages> {
public:
  Stages(int source, int target, std::size_t piece_size)
      : m_source(source), m_target(target), m_piece_size(piece_size),
        m_source_waits(!is_regular_file(source)),
        m_target_is_file(is_regular_file(target)), m_slots(kSlots) {
    // Here, on the calling thread, where running out of memory is the
    // caller's MemoryError.
    for (Slot &slot : m_slots) {
      slot.input.reset(new char[piece_size]);
      m_free.push_back(&slot);
    }
    if (m_target_is_file) {
      const off_t at = lseek(target, 0, SEEK_CUR);
      m_target_is_file = at >= 0;
      m_written_to = at < 0 ? 0 : at;
    }
  }

  // Starts both threads; false where one cannot start (then neither
  // runs).
  bool start() {
    if (!start_thread(&Stages::read_all))
      return false;
    if (!start_thread(&Stages::write_all)) {
      abandon();
      return false;
    }
    return true;
  }

  std::atomic<std::uint64_t> consumed = 0;

  // A slot for a piece that is not read (the head), taken before the
  // threads start: the reader would take every free slot.
  Slot *reserve() {
    Slot *slot = m_free.front();
    m_free.pop_front();
    return slot;
  }

  // The next piece read (its size 0 at the end, or its error set), or null
  // once the writer has failed or the run is stopped.
  Slot *next_read(const std::atomic<bool> &stop) {
    std::unique_lock lock(m_mutex);
    while (m_read.empty() && m_write_error == 0 && !stop.load())
      m_changed.wait_until(lock, wall_clock_after(kPoll));
    if (m_read.empty() || m_write_error != 0 || stop.load())
      return nullptr;
    Slot *slot = m_read.front();
    m_read.pop_front();
    return slot;
  }

  void queue(Slot *slot) {
    {
      const std::lock_guard lock(m_mutex);
      m_queued.push_back(slot);
    }
    m_changed.notify_all();
  }

  // Waits until everything queued is written and both threads have ended;
  // 0 or the errno of a failure to write. `stop` turns the wait into
  // abandon()'s.
  int finish(const std::atomic<bool> &stop) {
    std::unique_lock lock(m_mutex);
    m_closing = true;
    m_changed.notify_all();
    while (m_live != 0 && !stop.load())
      m_changed.wait_until(lock, wall_clock_after(kPoll));
    lock.unlock();
    if (stop.load())
      abandon();
    return m_write_error;
  }

  // Ends the run without writing what is queued: waits a while for the
  // threads to leave what they hold; true if they have.
  bool abandon() {
    std::unique_lock lock(m_mutex);
    m_closing = true;
    m_abandoned = true;
    m_changed.notify_all();
    return m_changed.wait_until(lock, wall_clock_after(kGrace),
                                [&] { return m_live == 0; });
  }

  // The same without waiting, for a run that ends by an exception (out of
  // memory, or the thread ended at the interpreter's exit).
  void abandon_now() {
    const std::lock_guard lock(m_mutex);
    m_closing = true;
    m_abandoned = true;
    m_changed.notify_all();
  }

  int write_error() {
    const std::lock_guard lock(m_mutex);
    return m_write_error;
  }

  // Whether either thread still runs (blocked on a pipe, after a run that
  // was abandoned).
  bool running() {
    const std::lock_guard lock(m_mutex);
    return m_live != 0;
  }

private:
  bool over() const { return m_abandoned || m_write_error != 0; }

  // Counted before it starts, so that its leave() never comes first.
  bool start_thread(void (Stages::*body)()) {
    {
      const std::lock_guard lock(m_mutex);
      ++m_live;
    }
    try {
      std::thread(body, shared_from_this()).detach();
      return true;
    } catch (const std::system_error &) {
      leave();
      return false;
    }
  }

  void leave() {
    const std::lock_guard lock(m_mutex);
    --m_live;
    m_changed.notify_all();
  }

  void read_all() {
    block_signals();
    for (;;) {
      Slot *slot = nullptr;
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_free.empty() || over(); });
        if (over())
          break;
        slot = m_free.front();
        m_free.pop_front();
      }
      const bool ended = read_piece(*slot);
      {
        const std::lock_guard lock(m_mutex);
        m_read.push_back(slot);
      }
      m_changed.notify_all();
      if (ended)
        break;
    }
    leave();
  }

  // Fills the slot up to the piece size, or to the end: a pipe's short
  // reads are gathered. A source that may have nothing yet (a pipe, a
  // terminal, a non-blocking descriptor) is read only once it has
  // something, so that an abandoned run is never held up by it. True at
  // the end (an empty piece) or a failure.
  bool read_piece(Slot &slot) {
    slot.size = 0;
    slot.error = 0;
    while (slot.size < m_piece_size) {
      if (m_source_waits) {
        pollfd wanted{.fd = m_source, .events = POLLIN, .revents = 0};
        const int ready = poll(&wanted, 1, static_cast<int>(kPoll.count()));
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
          const std::lock_guard lock(m_mutex);
          if (over())
            return true;
          continue;
        }
      }
      const ssize_t got = read(m_source, slot.input.get() + slot.size,
                               m_piece_size - slot.size);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
          continue;
        slot.error = errno;
        return true;
      }
      if (got == 0) // the end: told by a piece of its own, read again
        return slot.size == 0;
      slot.size += static_cast<std::size_t>(got);
      consumed.fetch_add(static_cast<std::uint64_t>(got));
    }
    return false;
  }

  void write_all() {
    block_signals();
    for (;;) {
      Slot *slot = nullptr;
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(
            lock, [&] { return !m_queued.empty() || m_closing || over(); });
        if (over() || m_queued.empty())
          break;
        slot = m_queued.front();
        m_queued.pop_front();
      }
      const int error = write_result(slot->result);
      {
        const std::lock_guard lock(m_mutex);
        m_free.push_back(slot);
        if (error != 0)
          m_write_error = error;
      }
      m_changed.notify_all();
    }
    leave();
  }

  // Writes all of a result, in as few calls as it takes; 0 or the errno of
  // the failure. A descriptor left non-blocking is waited on until it
  // takes more. A regular file's new pages are handed to the disk as they
  // are written, beside the normalizing: left dirty, they would all be
  // written when the file replaces another (which the file system does at
  // once) or is closed.
  int write_result(const TextInPieces::ResultStorage &result) {
    std::vector<iovec> pending;
    pending.reserve(result.parts.size() + 1);
    std::size_t total = 0;
    const auto add = [&](std::string_view part) {
      if (!part.empty())
        pending.push_back({const_cast<char *>(part.data()), part.size()});
      total += part.size();
    };
    add(result.head);
    for (const std::string_view part : result.parts)
      add(part);
    std::size_t first = 0;
    while (first < pending.size()) {
      const int count = static_cast<int>(
          std::min<std::size_t>(pending.size() - first, IOV_MAX));
      const ssize_t written = writev(m_target, &pending[first], count);
      if (written < 0) {
        if (errno == EINTR)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd wanted{.fd = m_target, .events = POLLOUT, .revents = 0};
          poll(&wanted, 1, static_cast<int>(kPoll.count()));
          const std::lock_guard lock(m_mutex);
          if (m_abandoned)
            return 0;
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
    if (m_target_is_file && total != 0) {
      sync_file_range(m_target, m_written_to, static_cast<off_t>(total),
                      SYNC_FILE_RANGE_WRITE);
      m_written_to += static_cast<off_t>(total);
    }
    return 0;
  }

  const int m_source;
  const int m_target;
  const std::size_t m_piece_size;
  const bool m_source_waits;
  bool m_target_is_file;
  off_t m_written_to = 0;
  std::vector<Slot> m_slots;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Slot *> m_free, m_read, m_queued;
  int m_live = 0;
  bool m_closing = false;
  bool m_abandoned = false;
  int m_write_error = 0;
};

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
  std::uint64_t consumed() const noexcept {
    return m_stages ? m_stages->consumed.load() : 0;
  }
  bool working() const { return m_stages && m_stages->running(); }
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
      if (size.value() == 0 || size.value() > PY_SSIZE_T_MAX)
        return CallError::deferred(PyExc_ValueError,
                                   "piece_size must be from 1 to sys.maxsize");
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
    return pump(source.value(), target.value(), head_bytes, piece_size,
                count_lines);
  }

private:
  struct Release {
    std::atomic<bool> &busy;
    ~Release() { busy.store(false); }
  };

  static Result<int> to_descriptor(PyObject *object) {
    const auto out_of_range = [] {
      return CallError::deferred(PyExc_ValueError,
                                 "a file descriptor must be from 0 to " +
                                     std::to_string(INT_MAX));
    };
    Result<Count> count = to_count(object);
    if (!count.ok()) {
      // A negative int is as out of range as one past INT_MAX.
      CallError error = normalize_error(std::move(count.error()));
      if (PyErr_GivenExceptionMatches(error.type(), PyExc_OverflowError))
        return out_of_range();
      return error;
    }
    if (count.value() > static_cast<Count>(INT_MAX))
      return out_of_range();
    return static_cast<int>(count.value());
  }

  Result<Reference> pump(int source, int target, std::string_view head,
                         std::size_t piece_size, bool count_lines) {
    m_stages = std::make_shared<Stages>(source, target, piece_size);
    Stages &stages = *m_stages;
    // However the run ends, its threads end with it (at once where it ends
    // by an exception; after finishing or abandoning, they are gone).
    struct AbandonAtExit {
      Stages &stages;
      ~AbandonAtExit() { stages.abandon_now(); }
    } abandon_at_exit{stages};
    std::uint64_t bytes_in = 0, bytes_out = 0, line_feeds = 0;
    bool ends_line = true;
    int read_error = 0;
    std::optional<CallError> decode_failure;

    // Normalizes `piece` (the text's end where `last`) after what came
    // before and queues its result in `slot`; false on ill-formed UTF-8.
    const auto take = [&](Slot *slot, std::string_view piece,
                          bool last) -> bool {
      bytes_in += piece.size();
      if (count_lines)
        line_feeds += line_feeds_in(piece);
      if (!piece.empty())
        ends_line = piece.back() == '\n';
      std::optional<Utf8Error> error =
          last ? m_text.finish(normalizer())
               : m_text.take(normalizer(), piece, /*last=*/false);
      if (error) {
        decode_failure = decode_error(*error, piece);
        return false;
      }
      m_text.exchange_result(slot->result);
      bytes_out += result_size(slot->result);
      stages.queue(slot);
      return true;
    };

    bool going = true;
    if (!head.empty()) {
      // Copied, so that the writer never reads the caller's object.
      Slot *slot = stages.reserve();
      if (head.size() > piece_size)
        slot->input.reset(new char[head.size()]);
      std::memcpy(slot->input.get(), head.data(), head.size());
      if (!stages.start())
        return CallError::deferred(PyExc_RuntimeError,
                                   "cannot start the pump's threads");
      going = take(slot, {slot->input.get(), head.size()}, /*last=*/false);
    } else if (!stages.start()) {
      return CallError::deferred(PyExc_RuntimeError,
                                 "cannot start the pump's threads");
    }
    while (going) {
      Slot *slot = run_without_lock([&] { return stages.next_read(m_stop); });
      if (slot == nullptr)
        break; // the writer failed, or the run was stopped
      if (slot->error != 0) {
        read_error = slot->error;
        break;
      }
      const std::string_view piece(slot->input.get(), slot->size);
      going = take(slot, piece, /*last=*/piece.empty());
      if (piece.empty())
        break;
    }
    int write_error = 0;
    if (decode_failure || read_error != 0 || m_stop.load()) {
      run_without_lock([&] { return stages.abandon(); });
      write_error = stages.write_error();
    } else {
      write_error = run_without_lock([&] { return stages.finish(m_stop); });
    }
    if (m_stop.load())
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
  // A run's threads and buffers, shared with those threads; set while
  // the interpreter lock is held.
  std::shared_ptr<Stages> m_stages;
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

PyObject *get_working(PyObject *self, void *) {
  return PyBool_FromLong(pump_of(self).working());
}

int traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(pump_of(self).normalizer_object());
  return 0;
}

PyMethodDef g_methods[] = {
    {"run", as_method(&run), METH_VARARGS | METH_KEYWORDS,
     "run($self, source, target, head=b'', piece_size=262144, "
     "count_lines=False)\n--\n\n"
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
    {"working", &get_working, nullptr,
     "Whether the run's reading or writing thread still holds its "
     "descriptor: a run that failed or was stopped leaves one blocked on a "
     "pipe behind, and the descriptor must then stay open.",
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
