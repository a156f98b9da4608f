// A batch of str: taken out of the interpreter as code points into one
// buffer, normalized without the interpreter lock, each thread's items in
// one pass of the engine (split among threads by length), and made into
// str again.
#include "batch.h"
#include "abi.h"
#include "change_counts.h"
#include "conversions.h"
#include "worker_threads.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorin::python {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

struct Item {
  std::size_t start = 0;      // in the input buffer
  std::size_t length = kNone; // kNone: the item is None
};

// One thread's share of the items and what it made of them.
struct Part {
  std::size_t first = 0, last = 0; // items [first, last)
  CodePointBuffer output;
  std::vector<std::size_t> ends; // end of each item's result in output
  std::size_t surrogate_item = kNone;
  ChangeCounts counts; // of this slice, when the call counts
};

// The part's items one at a time: when counting, which has a loop of its
// own, and to find which item holds a surrogate.
void normalize_one_by_one(const Normalizer &normalizer,
                          std::span<const std::uint32_t> input,
                          std::span<const Item> items, Part &part, bool count) {
  CodePointBuffer result;
  std::uint32_t *out = part.output.start(0);
  part.ends.clear();
  part.ends.reserve(part.last - part.first);
  for (std::size_t index = part.first; index < part.last; ++index) {
    const Item &item = items[index];
    if (item.length != kNone) {
      const std::span<const std::uint32_t> text =
          input.subspan(item.start, item.length);
      RunState state;
      if ((count ? normalizer.normalize(text, result, state, part.counts)
                 : normalizer.normalize(text, result)) == Surrogates::found) {
        part.surrogate_item = index;
        return;
      }
      out = part.output.make_room(out, result.size());
      if (result.size() != 0)
        std::memcpy(out, result.data(), result.size() * sizeof *out);
      out += result.size();
    }
    part.output.finish(out);
    part.ends.push_back(part.output.size());
  }
}

void normalize_part(const Normalizer &normalizer,
                    std::span<const std::uint32_t> input,
                    std::span<const Item> items, Part &part, bool count) {
  if (count)
    return normalize_one_by_one(normalizer, input, items, part, count);
  // The part's items lie one after the other in the input (None takes no
  // room): they go through the engine together, each from a fresh repeat
  // limit, with no cost of its own per item.
  thread_local std::vector<std::size_t> ends;
  ends.clear();
  std::size_t base = 0;
  for (std::size_t index = part.first; index < part.last; ++index)
    if (items[index].length != kNone) {
      base = items[index].start;
      break;
    }
  std::size_t at = 0;
  for (std::size_t index = part.first; index < part.last; ++index) {
    const Item &item = items[index];
    if (item.length != kNone)
      at = item.start + item.length - base;
    ends.push_back(at);
  }
  if (normalizer.normalize_texts(input.subspan(base, at), ends, part.output,
                                 part.ends) == Surrogates::found)
    normalize_one_by_one(normalizer, input, items, part, count);
}

// Items go through in slices of about this many code points per thread,
// so that the buffers stay small enough for the caches and are allocated
// once per call, not once per item or in proportion to the whole batch;
// each thread's share is just what a thread of its own is worth.
constexpr std::size_t kSliceCodePoints = kMinimumPartSize;

// Where the items are read from: a list that the call holds (the caller's
// own, or a copy of another iterable's items). Another thread may change the
// caller's list whenever the lock is let go, so the list is read one slice
// at a time, under the lock, and each slice's text is copied out before the
// lock is let go; after that the work touches no item again. A list that
// changed size between slices ends the call with an error, as iterating a
// changing dict does.
class Batch {
public:
  // size: the list's, when the results list was made for it.
  Batch(const Normalizer &normalizer, PyObject *list, std::size_t size,
        PyObject *results, std::size_t threads, ChangeCounts *counts)
      : m_normalizer(normalizer), m_list(list), m_results(results),
        m_size(size), m_threads(threads), m_counts(counts) {}

  // Reads and normalizes the slice of items from first, about
  // kSliceCodePoints for each thread, into their results; the end of the
  // slice, where the next one starts.
  Result<std::size_t> run_slice(std::size_t first) {
    Result<std::size_t> total = read_slice(first);
    if (!total.ok())
      return std::move(total.error());
    normalize_slice(total.value());
    for (const Part &part : m_parts)
      if (m_counts != nullptr)
        m_counts->merge(part.counts);
    for (const Part &part : m_parts)
      if (part.surrogate_item != kNone) {
        // The interpreter's own UnicodeEncodeError for that item, raised by
        // encoding a str made from the copy: the item itself may be gone.
        const Item &item = m_items[part.surrogate_item];
        Reference copy = new_str(std::span<const std::uint32_t>(
            m_input.data() + item.start, item.length));
        if (!copy)
          return take_pending_error_or_system_error();
        Reference encoded =
            Reference::steal(PyUnicode_AsUTF8String(copy.get()));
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
        PyList_SetItem(m_results, static_cast<Py_ssize_t>(first + index),
                       value.release());
        begin = end;
      }
    }
    return first + m_items.size();
  }

private:
  // The slice's items into m_items, and their text into m_input: as many as
  // make about kSliceCodePoints for each thread, and at least one. Nothing
  // here runs Python code, so the list cannot change from the first read to
  // the last. Returns the slice's length in code points.
  Result<std::size_t> read_slice(std::size_t first) {
    const ObjectLock lock(m_list);
    if (static_cast<std::size_t>(PyList_Size(m_list)) != m_size)
      return CallError::deferred(PyExc_RuntimeError,
                                 "the list of items changed size during the "
                                 "call");
    const std::size_t goal = kSliceCodePoints * m_threads;
    m_items.clear();
    std::size_t total = 0;
    for (std::size_t index = first; index < m_size && total < goal; ++index) {
      PyObject *item = item_at(index);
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
    for (std::size_t index = 0; index < m_items.size(); ++index) {
      const Item &entry = m_items[index];
      if (entry.length == kNone || entry.length == 0)
        continue;
      if (PyUnicode_AsUCS4(item_at(first + index),
                           reinterpret_cast<Py_UCS4 *>(&m_input[entry.start]),
                           static_cast<Py_ssize_t>(entry.length), 0) == nullptr)
        return take_pending_error_or_system_error();
    }
    return total;
  }

  // Borrowed from the list: valid only while read_slice holds the lock.
  PyObject *item_at(std::size_t index) const {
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
      part.output.finish(part.output.start(0));
      part.ends.clear();
      part.surrogate_item = kNone;
      if (m_counts != nullptr)
        part.counts = ChangeCounts();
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
    run_bulk_work(total, [&] {
      run_parts(part_count, [&](std::size_t p) {
        normalize_part(m_normalizer, input, m_items, m_parts[p],
                       m_counts != nullptr);
      });
    });
  }

  const Normalizer &m_normalizer;
  PyObject *m_list;    // held by the caller of run_slice
  PyObject *m_results; // likewise
  std::size_t m_size;
  std::size_t m_threads;
  ChangeCounts *m_counts; // nullptr: the call does not count
  std::vector<Item> m_items;
  std::vector<std::uint32_t> m_input;
  std::vector<Part> m_parts;
};

} // namespace

Result<Reference> normalize_batch(const Normalizer &normalizer, PyObject *items,
                                  std::size_t threads, ChangeCounts *counts) {
  // A str is an iterable of str too, but never meant as a batch of its
  // characters.
  if (is_str(items))
    return CallError::wrong_type(items, "iterable of str");
  // A list is read from its storage, so a subclass's overridden methods are
  // never called; any other iterable is first read into a list of the call's
  // own.
  Reference list = PyList_Check(items)
                       ? Reference::borrow(items)
                       : Reference::steal(PySequence_List(items));
  if (!list)
    return take_pending_error_or_system_error();
  // The results list has empty slots until the last result is made, and no
  // other code may ever see such a list: it is kept from the collector (which
  // another thread walking gc.get_objects() while the lock is let go would
  // ask) until it is full. It holds only str and None meanwhile, which make
  // no cycles.
  const Py_ssize_t size = PyList_Size(list.get());
  Reference results = Reference::steal(PyList_New(size));
  if (!results)
    return take_pending_error_or_system_error();
  PyObject_GC_UnTrack(results.get());
  // The call's counts reach `counts` only when it succeeds.
  ChangeCounts call_counts;
  Batch batch(normalizer, list.get(), static_cast<std::size_t>(size),
              results.get(), threads, counts ? &call_counts : nullptr);
  std::size_t first = 0;
  while (first < static_cast<std::size_t>(size)) {
    Result<std::size_t> next = batch.run_slice(first);
    if (!next.ok())
      return std::move(next.error());
    first = next.value();
  }
  PyObject_GC_Track(results.get());
  if (counts != nullptr)
    counts->merge(call_counts);
  return results;
}

} // namespace quorin::python
