// The ChangeCounts type. Calls count into counts of their own, without the
// interpreter lock and one set per thread, and merge them into the object
// with the lock held, so that an object shared by calls on several threads
// is only ever changed by one at a time.
#include "change_counts.h"
#include "abi.h"
#include "conversions.h"
#include "entry_point.h"
#include "module_support.h"
#include "native_type.h"

#include <memory>
#include <vector>

namespace quorin::python {
namespace {

using CountsData = InstanceData<ChangeCounts>;

// The type made by add_change_counts_type, kept for the process; to_change_counts compares an
// object's exact type with it.
ProcessSlot g_counts_type;

// Does no type check: it is reached from this type's own methods and getters, or through
// change_counts_in after to_change_counts has accepted the object.
ChangeCounts &counts_of(PyObject *self) { return CountsData::of(self); }

PyObject *construct(PyTypeObject *type, PyObject *positional,
                    PyObject *keywords) noexcept {
  return run_entry_point([&]() -> Result<Reference> {
    // Null argument containers count as empty, so only a non-empty tuple or dict is refused.
    if ((positional != nullptr && PyTuple_Size(positional) != 0) ||
        (keywords != nullptr && PyDict_Size(keywords) != 0))
      return CallError::deferred(PyExc_TypeError,
                                 "ChangeCounts() takes no arguments");
    return CountsData::create(type);
  });
}

Reference text_of(std::span<const CodePoint> code_points) {
  return new_str(code_points);
}

// A list of tuples made by make(entry...) for each entry for_each visits.
template <class ForEach, class Make>
Result<Reference> list_of(ForEach for_each, Make make) {
  // Items are appended one at a time, so the list's length is known only when the visits end.
  Reference list = Reference::steal(PyList_New(0));
  if (!list)
    return take_pending_error_or_system_error();
  // for_each offers no way to stop early, so after the first failure the flag turns every later
  // visit into a no-op and leaves that failure's error pending for the take below.
  bool failed = false;
  for_each([&](auto... entry) {
    if (failed)
      return;
    // An empty Reference from make means it failed with the interpreter's error set, as
    // change_tuple and the cut lambda return.
    Reference item = make(entry...);
    if (!item || PyList_Append(list.get(), item.get()) != 0)
      failed = true;
  });
  if (failed)
    return take_pending_error_or_system_error();
  return list;
}

// (from, to, count) as (str, str, int).
Reference change_tuple(std::span<const CodePoint> from,
                       std::span<const CodePoint> to, Count count) {
  Reference from_text = text_of(from);
  Reference to_text = text_of(to);
  // Either text failing leaves its error pending; the empty Reference tells list_of to stop and
  // take it.
  if (!from_text || !to_text)
    return Reference();
  // The count is cast to unsigned long long so that it matches the "K" format whatever the width
  // of Count.
  return Reference::steal(
      Py_BuildValue("(OOK)", from_text.get(), to_text.get(),
                    static_cast<unsigned long long>(count)));
}

PyObject *folded(PyObject *self, PyObject *) {
  return run_entry_point([&] {
    const ChangeCounts &counts = counts_of(self);
    return list_of([&](auto visit) { counts.for_each_folded(visit); },
                   [](CodePoint from, CodePoint to, Count count) {
                     // Each single code point is passed as a one-element span over the lambda's
                     // own parameter, so the span's storage lasts only as long as this call.
                     return change_tuple({&from, 1}, {&to, 1}, count);
                   });
  });
}

PyObject *expanded(PyObject *self, PyObject *) {
  return run_entry_point([&] {
    const ChangeCounts &counts = counts_of(self);
    return list_of(
        [&](auto visit) { counts.for_each_expanded(visit); },
        [](CodePoint from, std::span<const CodePoint> to, Count count) {
          return change_tuple({&from, 1}, to, count);
        });
  });
}

PyObject *cut(PyObject *self, PyObject *) {
  return run_entry_point([&] {
    const ChangeCounts &counts = counts_of(self);
    return list_of([&](auto visit) { counts.for_each_cut(visit); },
                   [](CodePoint c, Count count, Count runs) {
                     // Only the character becomes a str; count and runs go in as unsigned integers
                     // through the "(OKK)" format.
                     Reference text = text_of({&c, 1});
                     if (!text)
                       return Reference();
                     return Reference::steal(
                         Py_BuildValue("(OKK)", text.get(),
                                       static_cast<unsigned long long>(count),
                                       static_cast<unsigned long long>(runs)));
                   });
  });
}

PyObject *merge(PyObject *self, PyObject *other) {
  return run_entry_point([&]() -> Result<Reference> {
    Result<ChangeCounts *> counts = to_change_counts(other);
    if (!counts.ok())
      return std::move(counts.error());
    // to_change_counts maps None to nullptr, which is accepted as "no counts" elsewhere but
    // refused here.
    if (counts.value() == nullptr)
      return CallError::wrong_type(other, "ChangeCounts");
    // Merging counts into themselves doubles them, as adding them does.
    const ChangeCounts copy = *counts.value();
    counts_of(self).merge(copy);
    return Reference::borrow(Py_None);
  });
}

PyObject *get_code_points(PyObject *self, void *) {
  // Getters run with the interpreter lock held, so the counts cannot be merged into while they are
  // read.
  return PyLong_FromUnsignedLongLong(counts_of(self).code_points());
}

PyObject *get_entries(PyObject *self, void *) {
  return PyLong_FromSize_t(counts_of(self).entries());
}

PyMethodDef g_methods[] = {
    {"folded", as_method(&folded), METH_NOARGS,
     "folded($self, /)\n--\n\n"
     "[(from, to, count)]: characters char_map turned into another, in "
     "code point order."},
    {"expanded", as_method(&expanded), METH_NOARGS,
     "expanded($self, /)\n--\n\n"
     "[(from, to, count)]: characters labialized_map replaced with a text, "
     "in code point order."},
    {"cut", as_method(&cut), METH_NOARGS,
     "cut($self, /)\n--\n\n"
     "[(char, count, runs)]: characters the repeat limit cut, and from how "
     "many runs, in code point order."},
    {"merge", as_method(&merge), METH_O,
     "merge($self, other, /)\n--\n\n"
     "Adds the counts of another ChangeCounts to these."},
    {},
};

PyGetSetDef g_getset[] = {
    {"code_points", &get_code_points, nullptr,
     "The characters (code points) of input counted.", nullptr},
    {"entries", &get_entries, nullptr,
     "How many different changes (kind and character) have been counted; "
     "grows exactly when one is met for the first time.",
     nullptr},
    {},
};

// The type has no Py_TPFLAGS_BASETYPE in its spec, so it cannot be subclassed, which is why the
// exact-type comparison in to_change_counts is enough.
PyType_Slot g_counts_slots[] = {
    {Py_tp_doc,
     const_cast<char *>(
         "ChangeCounts()\n--\n\n"
         "Counts of what a normalizer changed, kept by the calls given "
         "it as counts=: characters folded by char_map, expanded by "
         "labialized_map, and cut by gemination_threshold.")},
    {Py_tp_new, reinterpret_cast<void *>(&construct)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_dealloc, reinterpret_cast<void *>(&CountsData::deallocate)},
    {0, nullptr},
};

PyType_Spec g_counts_spec = {
    .name = "quorin_core._native.ChangeCounts",
    .basicsize = CountsData::kBasicSize,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = g_counts_slots,
};

} // namespace

Status add_change_counts_type(PyObject *module) {
  return add_type(module, g_counts_type, g_counts_spec);
}

Result<ChangeCounts *> to_change_counts(PyObject *object) {
  if (object == nullptr || object == Py_None)
    return static_cast<ChangeCounts *>(nullptr);
  // An exact comparison, so anything other than an instance of this type, including a str or an
  // int, is a TypeError.
  if (Py_TYPE(object) != reinterpret_cast<PyTypeObject *>(g_counts_type.get()))
    return CallError::wrong_type(object, "ChangeCounts");
  return &counts_of(object);
}

ChangeCounts &change_counts_in(PyObject *object) { return counts_of(object); }

Result<Reference> trace_changes(const Normalizer &normalizer, PyObject *text) {
  // Only a str passes; "PyString" is the target named in the wrong-type message.
  if (!is_str(text))
    return CallError::wrong_type(text, "PyString");
  const Py_ssize_t length = PyUnicode_GetLength(text);
  if (length < 0)
    return take_pending_error_or_system_error();
  // The buffer has one slot more than the text; the copy writes at most length code points with no
  // terminator, and pop_back then leaves exactly length. For an empty str nothing is copied.
  std::vector<CodePoint> code_points(static_cast<std::size_t>(length) + 1);
  if (length != 0 &&
      PyUnicode_AsUCS4(text, reinterpret_cast<Py_UCS4 *>(code_points.data()),
                       length, 0) == nullptr)
    return take_pending_error_or_system_error();
  code_points.pop_back();
  CodePointBuffer result;
  std::vector<ChangeSpan> spans;
  // trace writes the normalized code points into result and one ChangeSpan per change into spans.
  if (normalizer.trace(code_points, result, spans) == Surrogates::found) {
    // The interpreter's own UnicodeEncodeError for the lone surrogate.
    Reference encoded = Reference::steal(PyUnicode_AsUTF8String(text));
    if (encoded)
      fail_internally("a surrogate reported in a str that encodes");
    return take_pending_error_or_system_error();
  }
  Reference result_text = new_str(result.view());
  if (!result_text)
    return take_pending_error_or_system_error();
  Result<Reference> span_list = list_of(
      [&](auto visit) {
        for (const ChangeSpan &span : spans)
          visit(span);
      },
      [](const ChangeSpan &span) {
        // The format gives index, written and cut as Py_ssize_t ("n") and the kind as its enum's
        // int value ("i"), so each span becomes a tuple of four ints.
        return Reference::steal(Py_BuildValue(
            "(ninn)", static_cast<Py_ssize_t>(span.index),
            static_cast<int>(span.kind), static_cast<Py_ssize_t>(span.written),
            static_cast<Py_ssize_t>(span.cut)));
      });
  if (!span_list.ok())
    return span_list;
  // PyTuple_Pack takes references of its own, so the two References still release theirs when this
  // function returns.
  Reference pair = Reference::steal(
      PyTuple_Pack(2, result_text.get(), span_list.value().get()));
  if (!pair)
    return take_pending_error_or_system_error();
  return pair;
}

} // namespace quorin::python
