// A batch of str: taken out of the interpreter as code points into one
// buffer, normalized item by item without the interpreter lock (split
// among threads by length), and made into str again.
#include "batch.h"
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

} // namespace

Result<Reference> normalize_batch(const Normalizer &normalizer, PyObject *items,
                                  std::size_t threads) {
  Reference list;
  if (PyList_Check(items)) {
    list = Reference::borrow(items);
  } else {
    list = Reference::steal(PySequence_List(items));
    if (!list)
      return take_pending_error_or_system_error();
  }
  // Nothing below runs Python code until the results are made, so the
  // list cannot change under the borrowed pointers.
  const Py_ssize_t count = PyList_Size(list.get());
  std::vector<Item> table(static_cast<std::size_t>(count));
  std::size_t total = 0;
  for (Py_ssize_t index = 0; index < count; ++index) {
    PyObject *item = PyList_GetItem(list.get(), index);
    if (item == Py_None)
      continue;
    if (!is_str(item))
      return CallError::deferred(
          PyExc_TypeError,
          "item " + std::to_string(index) + ": " +
              wrong_type_message(reinterpret_cast<PyObject *>(Py_TYPE(item)),
                                 "PyString"));
    const Py_ssize_t length = PyUnicode_GetLength(item);
    if (length < 0)
      return take_pending_error_or_system_error();
    table[static_cast<std::size_t>(index)] = {total,
                                              static_cast<std::size_t>(length)};
    total += static_cast<std::size_t>(length);
  }
  std::unique_ptr<std::uint32_t[]> input(new std::uint32_t[total + 1]);
  for (Py_ssize_t index = 0; index < count; ++index) {
    const Item &entry = table[static_cast<std::size_t>(index)];
    if (entry.length == kNone || entry.length == 0)
      continue;
    if (PyUnicode_AsUCS4(PyList_GetItem(list.get(), index),
                         reinterpret_cast<Py_UCS4 *>(&input[entry.start]),
                         static_cast<Py_ssize_t>(entry.length), 0) == nullptr)
      return take_pending_error_or_system_error();
  }

  // Parts of about equal length, each a run of whole items.
  const std::span<const std::uint32_t> all(input.get(), total);
  const std::size_t part_count =
      std::max<std::size_t>(1, std::min<std::size_t>(threads, table.size()));
  std::vector<Part> parts(part_count);
  {
    std::size_t index = 0;
    for (std::size_t p = 0; p < part_count; ++p) {
      parts[p].first = index;
      const std::size_t goal = total / part_count * (p + 1);
      if (p + 1 == part_count)
        index = table.size();
      else
        while (index < table.size() &&
               (table[index].length == kNone ||
                table[index].start + table[index].length <= goal))
          ++index;
      parts[p].last = index;
    }
  }
  const auto run = [&] {
    run_parts(part_count, [&](std::size_t p) {
      normalize_part(normalizer, all, table, parts[p]);
    });
    return true;
  };
  if (total >= kReleaseLockFrom || part_count > 1)
    run_without_lock(run, [] {});
  else
    run();

  for (const Part &part : parts)
    if (part.surrogate_item != kNone) {
      // The interpreter's own UnicodeEncodeError for that item.
      Reference encoded =
          Reference::steal(PyUnicode_AsUTF8String(PyList_GetItem(
              list.get(), static_cast<Py_ssize_t>(part.surrogate_item))));
      if (encoded)
        fail_internally("a surrogate reported in a str that encodes");
      return take_pending_error_or_system_error();
    }

  Reference results = Reference::steal(PyList_New(count));
  if (!results)
    return take_pending_error_or_system_error();
  for (const Part &part : parts) {
    std::size_t begin = 0;
    for (std::size_t index = part.first; index < part.last; ++index) {
      const std::size_t end = part.ends[index - part.first];
      Reference value;
      if (table[index].length == kNone)
        value = Reference::borrow(Py_None);
      else
        value = new_str(std::span<const std::uint32_t>(
            part.output.data() + begin, end - begin));
      if (!value)
        return take_pending_error_or_system_error();
      PyList_SetItem(results.get(), static_cast<Py_ssize_t>(index),
                     value.release());
      begin = end;
    }
  }
  return results;
}

} // namespace quorin::python
