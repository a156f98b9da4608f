// Conversions between Python values and the engine's tables, texts and
// counts.
#include "conversions.h"
#include "abi.h"
#include "arguments.h"
#include "process_slot.h"

#include <climits>
#include <cwchar>
#include <span>
#include <vector>

namespace quorin::python {
namespace {

bool has_flag(PyObject *object, unsigned long flag) {
  return (PyType_GetFlags(Py_TYPE(object)) & flag) != 0;
}

// Interned on first use and kept for the life of the process, so building
// a wrong-type message creates no lasting object besides it.
PyObject *qualname_attribute() {
  static ProcessSlot name;
  if (PyObject *known = name.get())
    return known;
  PyObject *made = PyUnicode_InternFromString("__qualname__");
  return made == nullptr ? nullptr : name.fill(made);
}

} // namespace

bool is_str(PyObject *object) {
  return has_flag(object, Py_TPFLAGS_UNICODE_SUBCLASS);
}

std::string wrong_type_message(PyObject *type, const char *target) {
  std::string type_name = "<failed to extract type name>";
  PyObject *attribute = qualname_attribute();
  Reference qualname;
  if (attribute != nullptr)
    qualname = Reference::steal(PyObject_GetAttr(type, attribute));
  if (qualname) {
    Result<std::string> text = to_text(qualname.get());
    if (text.ok())
      type_name = std::move(text.value());
  }
  // A failed lookup or conversion only costs the name; its error is dropped.
  PyErr_Clear();
  return "'" + type_name + "' object cannot be converted to '" + target + "'";
}

Result<std::string> to_text(PyObject *object) {
  if (!has_flag(object, Py_TPFLAGS_UNICODE_SUBCLASS))
    return CallError::wrong_type(object, "PyString");
  Reference encoded = Reference::steal(PyUnicode_AsUTF8String(object));
  if (!encoded)
    return take_pending_error_or_system_error();
  return std::string(PyBytes_AsString(encoded.get()),
                     static_cast<std::size_t>(PyBytes_Size(encoded.get())));
}

Result<StringTable> to_string_table(PyObject *object) {
  if (!has_flag(object, Py_TPFLAGS_DICT_SUBCLASS))
    return CallError::wrong_type(object, "PyDict");
  const Reference dict = Reference::borrow(object);
  // Where threads run freely, another thread could change the dict while it
  // is read: the dict's own lock keeps it out. Converting an entry waits for
  // nothing, so the lock is held from the first entry to the last (a wrong
  // entry's error, whose message may run Python code, ends the reading).
  const ObjectLock lock(dict.get());
  const Py_ssize_t expected_size = PyDict_Size(dict.get());
  StringTable table;
  table.reserve(static_cast<std::size_t>(expected_size));

  // Converting a key or value runs no Python code, but the size
  // checks keep a dict changed under us from being read past its storage.
  Py_ssize_t position = 0;
  Py_ssize_t remaining = expected_size;
  for (;;) {
    if (PyDict_Size(dict.get()) != expected_size)
      fail_internally("dictionary changed size during iteration");
    if (remaining == -1)
      fail_internally("dictionary keys changed during iteration");
    PyObject *borrowed_key = nullptr;
    PyObject *borrowed_value = nullptr;
    if (!PyDict_Next(dict.get(), &position, &borrowed_key, &borrowed_value))
      return table;
    --remaining;
    const Reference key = Reference::borrow(borrowed_key);
    const Reference value = Reference::borrow(borrowed_value);
    Result<std::string> key_text = to_text(key.get());
    if (!key_text.ok())
      return std::move(key_text.error());
    Result<std::string> value_text = to_text(value.get());
    if (!value_text.ok())
      return std::move(value_text.error());
    table.insert_or_assign(std::move(key_text.value()),
                           std::move(value_text.value()));
  }
}

Result<Count> to_count(PyObject *object) {
  unsigned long long count = 0;
  if (has_flag(object, Py_TPFLAGS_LONG_SUBCLASS)) {
    count = PyLong_AsUnsignedLongLong(object);
  } else {
    const Reference index = Reference::steal(PyNumber_Index(object));
    if (!index)
      return take_pending_error_or_system_error();
    count = PyLong_AsUnsignedLongLong(index.get());
  }
  if (count == ULLONG_MAX && PyErr_Occurred() != nullptr)
    return take_pending_error_or_system_error();
  return Count{count};
}

Result<RepeatScope> to_repeat_scope(PyObject *object) {
  const Reference items = Reference::steal(PySequence_List(object));
  if (!items)
    return take_pending_error_or_system_error();
  std::vector<RepeatScope::Range> ranges;
  const Py_ssize_t size = PyList_Size(items.get());
  ranges.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t index = 0; index < size; ++index) {
    const Reference pair =
        Reference::steal(PySequence_Tuple(PyList_GetItem(items.get(), index)));
    if (!pair)
      return take_pending_error_or_system_error();
    if (PyTuple_Size(pair.get()) != 2)
      return CallError::deferred(
          PyExc_ValueError, "a range is a pair (first, last) of code points");
    CodePoint ends[2];
    for (Py_ssize_t end = 0; end < 2; ++end) {
      Result<Count> value = to_count(PyTuple_GetItem(pair.get(), end));
      if (!value.ok())
        return std::move(value.error());
      if (value.value() > kMaxCodePoint)
        return CallError::deferred(PyExc_ValueError,
                                   "a code point is at most 0x10FFFF");
      ends[end] = static_cast<CodePoint>(value.value());
    }
    ranges.push_back({ends[0], ends[1]});
  }
  return RepeatScope(std::move(ranges));
}

Result<Normalizer> to_normalizer(PyObject *char_map_object,
                                 PyObject *labialized_map_object,
                                 PyObject *threshold_object,
                                 PyObject *repeat_scope_object) {
  Result<StringTable> char_map = to_string_table(char_map_object);
  if (!char_map.ok())
    return wrap_argument_error("char_map", std::move(char_map.error()));
  Result<StringTable> labialized_map = to_string_table(labialized_map_object);
  if (!labialized_map.ok())
    return wrap_argument_error("labialized_map",
                               std::move(labialized_map.error()));
  std::optional<Count> threshold;
  if (threshold_object != nullptr && threshold_object != Py_None) {
    Result<Count> count = to_count(threshold_object);
    if (!count.ok())
      return wrap_argument_error("gemination_threshold",
                                 std::move(count.error()));
    threshold = count.value();
  }
  std::optional<RepeatScope> repeat_scope;
  if (repeat_scope_object != nullptr && repeat_scope_object != Py_None) {
    Result<RepeatScope> scope = to_repeat_scope(repeat_scope_object);
    if (!scope.ok())
      return wrap_argument_error("repeat_scope", std::move(scope.error()));
    repeat_scope = std::move(scope.value());
  }
  return from_string_tables(std::move(char_map.value()),
                            std::move(labialized_map.value()), threshold,
                            std::move(repeat_scope));
}

Result<Reference> to_str(Utf8Buffer text) {
  Reference string = new_str(text.view());
  text = Utf8Buffer();
  if (!string)
    return take_pending_error_or_system_error();
  return string;
}

Reference new_str(std::string_view text) {
  Reference string = Reference::steal(PyUnicode_FromStringAndSize(
      text.data(), static_cast<Py_ssize_t>(text.size())));
  if (string || PyErr_ExceptionMatches(PyExc_MemoryError))
    return string;
  fail_after_api_error();
}

// A str from the engine's code points. wchar_t holds a whole code point on
// the platforms where it is 32 bits wide; elsewhere the code points go in as
// UTF-32.
Reference new_str(std::span<const std::uint32_t> code_points) {
  const auto length = static_cast<Py_ssize_t>(code_points.size());
  Reference string;
  if constexpr (sizeof(wchar_t) == sizeof(std::uint32_t)) {
    string = Reference::steal(PyUnicode_FromWideChar(
        reinterpret_cast<const wchar_t *>(code_points.data()), length));
  } else {
    int byte_order = -1; // little-endian, as the code points lie in memory
    string = Reference::steal(PyUnicode_DecodeUTF32(
        reinterpret_cast<const char *>(code_points.data()), length * 4,
        "strict", &byte_order));
  }
  if (string || PyErr_ExceptionMatches(PyExc_MemoryError))
    return string;
  fail_after_api_error();
}

} // namespace quorin::python
