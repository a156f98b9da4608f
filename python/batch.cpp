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
  Batch(const Normalizer &normalizer, std::span<const Reference> items,
        std::span<Reference> results, std::size_t threads)
      : m_normalizer(normalizer), m_source(items), m_results(results),
        m_threads(threads) {}

  // Normalizes items [first, last) into their results.
  Status run_slice(std::size_t first, std::size_t last) {
    m_items.clear();
    std::size_t total = 0;
    for (std::size_t index = first; index < last; ++index) {
      PyObject *item = m_source[index].get();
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
      if (PyUnicode_AsUCS4(m_source[index].get(),
                           reinterpret_cast<Py_UCS4 *>(&m_input[entry.start]),
                           static_cast<Py_ssize_t>(entry.length), 0) == nullptr)
        return take_pending_error_or_system_error();
    }
    normalize_slice(total);
    for (const Part &part : m_parts)
      if (part.surrogate_item != kNone) {
        // The interpreter's own UnicodeEncodeError for that item.
        Reference encoded = Reference::steal(PyUnicode_AsUTF8String(
            m_source[first + part.surrogate_item].get()));
        if (encoded)
          fail_internally("a surrogate reported in a str that encodes");
        return take_pending_error_or_system_error();
      }
    for (const Part &part : m_parts) {
      std::size_t begin = 0;
      for (std::size_t index = part.first; index < part.last; ++index) {
        const std::size_t end = part.ends[index - part.first];
        Reference &value = m_results[first + index];
        if (m_items[index].length == kNone)
          value = Reference::borrow(Py_None);
        else
          value = new_str(std::span<const std::uint32_t>(
              part.output.data() + begin, end - begin));
        if (!value)
          return take_pending_error_or_system_error();
        begin = end;
      }
    }
    return Success{};
  }

private:
  // The slice's items in parts of about equal length, one per thread.
  void normalize_slice(std::size_t total) {
    const std::size_t part_count =
        std::max<std::size_t>(1, std::min(m_threads, m_items.size()));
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
      run_without_lock(run);
    else
      run();
  }

  const Normalizer &m_normalizer;
  std::span<const Reference> m_source;
  std::span<Reference> m_results;
  std::size_t m_threads;
  std::vector<Item> m_items;
  std::vector<std::uint32_t> m_input;
  std::vector<Part> m_parts;
};

// The items, each held by the call, all read before the lock is first let
// go: whatever another thread then does to the caller's list or iterable
// changes nothing here, and the result is the one for the items as read. A
// list is read from its storage (under its own lock where threads run
// freely), so a subclass's overridden methods are never called; nothing
// between the first read and the last runs Python code.
Result<std::vector<Reference>> take_items(PyObject *items) {
  std::vector<Reference> taken;
  if (PyList_Check(items)) {
    const ObjectLock lock(items);
    const Py_ssize_t count = PyList_Size(items);
    taken.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t index = 0; index < count; ++index)
      taken.push_back(Reference::borrow(PyList_GetItem(items, index)));
    return taken;
  }
  // A str is an iterable of str too, but never meant as a batch of its
  // characters.
  if (is_str(items))
    return CallError::wrong_type(items, "iterable of str");
  const Reference iterator = Reference::steal(PyObject_GetIter(items));
  if (!iterator)
    return take_pending_error_or_system_error();
  while (Reference item = Reference::steal(PyIter_Next(iterator.get())))
    taken.push_back(std::move(item));
  if (PyErr_Occurred() != nullptr)
    return take_pending_error_or_system_error();
  return taken;
}

} // namespace

Result<Reference> normalize_batch(const Normalizer &normalizer, PyObject *items,
                                  std::size_t threads) {
  Result<std::vector<Reference>> taken = take_items(items);
  if (!taken.ok())
    return std::move(taken.error());
  const std::vector<Reference> &sources = taken.value();
  // The results stay out of the interpreter's sight until every one is
  // made: a list with empty slots must never be seen by another thread (a
  // walk over gc.get_objects() while the lock is let go would find it).
  std::vector<Reference> results(sources.size());
  Batch batch(normalizer, sources, results, threads);
  const std::size_t slice_goal = kSliceCodePoints * threads;
  std::size_t first = 0;
  const std::size_t size = sources.size();
  while (first < size) {
    std::size_t last = first, length = 0;
    while (last < size && length < slice_goal) {
      PyObject *item = sources[last].get();
      if (item != Py_None && is_str(item))
        length += static_cast<std::size_t>(PyUnicode_GetLength(item));
      ++last;
    }
    Status done = batch.run_slice(first, last);
    if (!done.ok())
      return std::move(done.error());
    first = last;
  }
  Reference list = Reference::steal(PyList_New(static_cast<Py_ssize_t>(size)));
  if (!list)
    return take_pending_error_or_system_error();
  // Nothing here allocates or runs Python code, so no other thread and no
  // collection can see the list before it is full.
  for (std::size_t index = 0; index < size; ++index)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(index),
                   results[index].release());
  return list;
}

} // namespace quorin::python
