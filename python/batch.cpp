// A batch of str: taken out of the interpreter as code points into one
// buffer, normalized item by item without the interpreter lock (split
// among threads by length), and made into str again.
#include "batch.h"
#include "abi.h"
#include "conversions.h"
#include "interpreter_lock.h"
#include "worker_threads.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorin::python {
namespace {

// Below this many code points in all, handing the lock over costs more than
// it saves (as for a single text).
constexpr std::size_t kReleaseLockFrom = 12288;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

struct Item {
  std::size_t start = 0;      // in the input buffer
  std::size_t length = kNone; // kNone: the item is None
};

// One thread's share of the items and what it made of them.
struct Part {
  std::size_t first = 0, last = 0; // items [first, last)
  std::vector<std::uint32_t> output;
  std::vector<std::size_t> ends; // end of each item's result in output
  std::size_t surrogate_item = kNone;
};

void normalize_part(const Normalizer &normalizer,
                    std::span<const std::uint32_t> input,
                    std::span<const Item> items, Part &part) {
  CodePointBuffer result;
  part.ends.reserve(part.last - part.first);
  for (std::size_t index = part.first; index < part.last; ++index) {
    const Item &item = items[index];
    if (item.length != kNone) {
      if (normalizer.normalize(input.subspan(item.start, item.length),
                               result) == Surrogates::found) {
        part.surrogate_item = index;
        return;
      }
      const auto view = result.view();
      part.output.insert(part.output.end(), view.begin(), view.end());
    }
    part.ends.push_back(part.output.size());
  }
}

// Items go through in slices of about this many code points per thread,
// so that the buffers stay small enough for the caches and are allocated
// once per call, not once per item or in proportion to the whole batch.
constexpr std::size_t kSliceCodePoints = std::size_t{1} << 16;

class Batch {
public:
  Batch(const Normalizer &normalizer, PyObject *list, std::size_t threads)
      : m_normalizer(normalizer), m_list(list), m_threads(threads) {}

  // Normalizes items [first, last) into results.
  Status run_slice(std::size_t first, std::size_t last, PyObject *results) {
    m_items.clear();
    std::size_t total = 0;
    for (std::size_t index = first; index < last; ++index) {
      PyObject *item = get(index);
      if (item == Py_None) {
        m_items.push_back(Item{});
        continue;
      }
      if (!is_str(item))
        return CallError::deferred(
            PyExc_TypeError,
            "item " + std::to_string(index) + ": " +
                wrong_type_message(reinterpret_cast<PyObject *>(Py_TYPE(item)),
                                   "PyString"));
      const Py_ssize_t length = PyUnicode_GetLength(item);
      if (length < 0)
        return take_pending_error_or_system_error();
      m_items.push_back(Item{total, static_cast<std::size_t>(length)});
      total += static_cast<std::size_t>(length);
    }
    if (m_input.size() < total + 1)
      m_input.resize(total + 1);
    for (std::size_t index = first; index < last; ++index) {
      const Item &entry = m_items[index - first];
      if (entry.length == kNone || entry.length == 0)
        continue;
      if (PyUnicode_AsUCS4(get(index),
                           reinterpret_cast<Py_UCS4 *>(&m_input[entry.start]),
                           static_cast<Py_ssize_t>(entry.length), 0) == nullptr)
        return take_pending_error_or_system_error();
    }
    normalize_slice(total);
    for (const Part &part : m_parts)
      if (part.surrogate_item != kNone) {
        // The interpreter's own UnicodeEncodeError for that item.
        Reference encoded = Reference::steal(
            PyUnicode_AsUTF8String(get(first + part.surrogate_item)));
        if (encoded)
          fail_internally("a surrogate reported in a str that encodes");
        return take_pending_error_or_system_error();
      }
    for (const Part &part : m_parts) {
      std::size_t begin = 0;
      for (std::size_t index = part.first; index < part.last; ++index) {
        const std::size_t end = part.ends[index - part.first];
        Reference value;
        if (m_items[index].length == kNone)
          value = Reference::borrow(Py_None);
        else
          value = new_str(std::span<const std::uint32_t>(
              part.output.data() + begin, end - begin));
        if (!value)
          return take_pending_error_or_system_error();
        PyList_SetItem(results, static_cast<Py_ssize_t>(first + index),
                       value.release());
        begin = end;
      }
    }
    return Success{};
  }

  std::size_t threads() const noexcept { return m_threads; }

private:
  PyObject *get(std::size_t index) const {
    return PyList_GetItem(m_list, static_cast<Py_ssize_t>(index));
  }

  // The slice's items in parts of about equal length, one per thread.
  void normalize_slice(std::size_t total) {
    const std::size_t part_count =
        parts_worth_starting(std::min(m_threads, m_items.size()), total);
    m_parts.resize(part_count);
    std::size_t index = 0;
    for (std::size_t p = 0; p < part_count; ++p) {
      Part &part = m_parts[p];
      part.output.clear();
      part.ends.clear();
      part.surrogate_item = kNone;
      part.first = index;
      const std::size_t goal = total / part_count * (p + 1);
      if (p + 1 == part_count)
        index = m_items.size();
      else
        while (index < m_items.size() &&
               (m_items[index].length == kNone ||
                m_items[index].start + m_items[index].length <= goal))
          ++index;
      part.last = index;
    }
    const std::span<const std::uint32_t> input(m_input.data(), total);
    const auto run = [&] {
      run_parts(part_count, [&](std::size_t p) {
        normalize_part(m_normalizer, input, m_items, m_parts[p]);
      });
      return true;
    };
    if (total >= kReleaseLockFrom || part_count > 1)
      run_without_lock(run, [] {});
    else
      run();
  }

  const Normalizer &m_normalizer;
  PyObject *m_list;
  std::size_t m_threads;
  std::vector<Item> m_items;
  std::vector<std::uint32_t> m_input;
  std::vector<Part> m_parts;
};

} // namespace

Result<Reference> normalize_batch(const Normalizer &normalizer, PyObject *items,
                                  std::size_t threads) {
  // The items are borrowed from a list that nothing changes meanwhile. A
  // caller's list is used as it is where the GIL keeps other threads out
  // (nothing below runs Python code; making a str or None cannot). Where
  // threads run freely, it is copied from its storage under its own lock, as
  // the engine runs with the interpreter released; either way a subclass's
  // overridden methods are never called.
  Reference list;
  if (PyList_Check(items) && !kFreeThreading) {
    list = Reference::borrow(items);
  } else if (PyList_Check(items)) {
    const ObjectLock lock(items);
    list = Reference::steal(PyList_GetSlice(items, 0, PyList_Size(items)));
  } else {
    list = Reference::steal(PySequence_List(items));
  }
  if (!list)
    return take_pending_error_or_system_error();
  const Py_ssize_t count = PyList_Size(list.get());
  Reference results = Reference::steal(PyList_New(count));
  if (!results)
    return take_pending_error_or_system_error();
  Batch batch(normalizer, list.get(), threads);
  const std::size_t slice_goal = kSliceCodePoints * threads;
  std::size_t first = 0;
  const auto size = static_cast<std::size_t>(count);
  while (first < size) {
    std::size_t last = first, length = 0;
    while (last < size && length < slice_goal) {
      PyObject *item =
          PyList_GetItem(list.get(), static_cast<Py_ssize_t>(last));
      if (item != Py_None && is_str(item))
        length += static_cast<std::size_t>(PyUnicode_GetLength(item));
      ++last;
    }
    Status done = batch.run_slice(first, last, results.get());
    if (!done.ok())
      return std::move(done.error());
    first = last;
  }
  return results;
}

} // namespace quorin::python
