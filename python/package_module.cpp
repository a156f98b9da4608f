// The package quorin_core's own extension module, quorin_core._native: a
// Normalizer type meant to be subclassed by the package's Python class,
// with the ways to normalize beyond one str at a time (batches, buffers,
// streams, Arrow arrays) and threads.
#include "arguments.h"
#include "arrow.h"
#include "batch.h"
#include "byte_stream.h"
#include "byte_text.h"
#include "change_counts.h"
#include "conversions.h"
#include "descriptor_pump.h"
#include "entry_point.h"
#include "json_lines.h"
#include "module_support.h"
#include "native_type.h"
#include "normalizer_object.h"
#include "text_argument.h"

#include <algorithm>
#include <array>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace quorin::python {
namespace {

// Used both as the name of the module's definition and in the ImportError messages that
// ExtensionModule::initialize raises for a sub-interpreter or a second initialization.
constexpr const char kModuleName[] = "quorin_core._native";
constexpr const char kClassName[] = "Normalizer";
// The part before "\n--\n\n" is the text signature that the interpreter exposes as
// __text_signature__, and the rest is the docstring; it lists repeat_scope as the fourth
// parameter.
constexpr const char kClassDoc[] =
    "Normalizer(char_map, labialized_map, gemination_threshold=None, "
    "repeat_scope=None)\n--\n\n"
    "The native normalizer of the package quorin_core.";

// The most threads a call may ask for.
constexpr Count kMaxThreads = 1024;

// Four names, of which the first two are required; construct_normalizer's static_assert accepts
// three or four, and with four it passes slots[3] on to to_normalizer as repeat_scope.
constexpr std::array<std::string_view, 4> kConstructorParameters = {
    "char_map", "labialized_map", "gemination_threshold", "repeat_scope"};
constexpr ParameterDescription kConstructorDescription = {
    .function_name = "__new__",
    .class_name = kClassName,
    .parameters = kConstructorParameters,
    .required = 2,
};
// __call__ binds its single text like normalize, except that text may also be given by keyword, as
// n(text="...").
constexpr std::array<std::string_view, 1> kCallParameters = {"text"};
constexpr ParameterDescription kCallDescription = {
    .function_name = "__call__",
    .class_name = kClassName,
    .parameters = kCallParameters,
    .required = 1,
};
// The order fixes the slot indices that normalize_batch_method reads: slots[0] items, slots[1]
// threads, slots[2] counts.
constexpr std::array<std::string_view, 3> kBatchParameters = {
    "items", "threads", "counts"};
constexpr ParameterDescription kBatchDescription = {
    .function_name = "normalize_batch",
    .class_name = kClassName,
    .parameters = kBatchParameters,
    .required = 1,
};
constexpr std::array<std::string_view, 3> kArrowParameters = {"data", "threads",
                                                              "counts"};
constexpr ParameterDescription kArrowDescription = {
    .function_name = "normalize_arrow",
    .class_name = kClassName,
    .parameters = kArrowParameters,
    .required = 1,
};

// The order fixes the slots that normalize_bytes_method reads: data 0, errors 1, threads 2, counts
// 3; only data is required.
constexpr std::array<std::string_view, 4> kBytesParameters = {
    "data", "errors", "threads", "counts"};
constexpr ParameterDescription kBytesDescription = {
    .function_name = "normalize_bytes",
    .class_name = kClassName,
    .parameters = kBytesParameters,
    .required = 1,
};
// required is 0, so stream() with no arguments binds every slot to nullptr, and each converter
// then takes its default.
constexpr std::array<std::string_view, 3> kStreamParameters = {
    "errors", "threads", "counts"};
constexpr ParameterDescription kStreamDescription = {
    .function_name = "stream",
    .class_name = kClassName,
    .parameters = kStreamParameters,
    .required = 0,
};

// The same as stream's parameters minus counts, so errors is slots[0] and threads is slots[1].
constexpr std::array<std::string_view, 2> kPumpParameters = {"errors",
                                                             "threads"};
constexpr ParameterDescription kPumpDescription = {
    .function_name = "pump",
    .class_name = kClassName,
    .parameters = kPumpParameters,
    .required = 0,
};

// The indices used in convert_json_lines_method follow from this order: errors 2, pass_through 3,
// null_error 4, threads 5, collect 6. The keyword null_error fills JsonLinesCall::null_is_error.
constexpr std::array<std::string_view, 7> kJsonLinesParameters = {
    "block",      "fields",  "errors", "pass_through",
    "null_error", "threads", "collect"};
// required is 2, so block and fields must be given and the other five fall back to JsonLinesCall's
// defaults.
constexpr ParameterDescription kJsonLinesDescription = {
    .function_name = "convert_json_lines",
    .class_name = kClassName,
    .parameters = kJsonLinesParameters,
    .required = 2,
};

// Holds the Normalizer type for the whole process once add_type has made it; make_type never
// releases a type, so later lookups return the same object.
ProcessSlot g_type;

// Reaches the engine Normalizer held by value inside self through InstanceData::of. Every method
// below gets self through this type's method table or tp_call.
const Normalizer &normalizer_of(PyObject *self) { return normalizer_in(self); }

// The processors this process may run on (its affinity mask, which a
// container or taskset narrows), at least one.
std::size_t processors_available() noexcept {
#if defined(__linux__)
  // If sched_getaffinity fails or reports an empty set, the code falls through to
  // hardware_concurrency.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
  // hardware_concurrency may return 0 when the count is unknown, so the max with 1 keeps the
  // promise of at least one processor.
  return std::max(1U, std::thread::hardware_concurrency());
}

// A thread count: absent means 1; 0 means one per processor available (at
// most kMaxThreads), as the tool's -j 0 does; otherwise an int from 1 to
// kMaxThreads.
Result<std::size_t> to_threads(PyObject *object) {
  // bind_arguments leaves an unbound optional slot as nullptr, which stands for an absent threads
  // argument.
  if (object == nullptr)
    return std::size_t{1};
  // A lambda, so that each out-of-range path builds its own deferred ValueError with the range 0
  // to 1024 in its message.
  const auto out_of_range = [] {
    return CallError::deferred(PyExc_ValueError,
                               "threads must be from 0 to " +
                                   std::to_string(kMaxThreads) +
                                   " (0: one per CPU)");
  };
  // An OverflowError from to_count, for example from -1 or 2**64, becomes the same ValueError that
  // 1025 gets. Any other failure, such as one for a str, is wrapped here under "threads", which is
  // why callers return to_threads' errors unwrapped.
  Result<Count> count = to_count(object);
  if (!count.ok()) {
    // A negative int or one past 64 bits is as out of range as 1025.
    CallError error = normalize_error(std::move(count.error()));
    if (PyErr_GivenExceptionMatches(error.type(), PyExc_OverflowError))
      return out_of_range();
    return wrap_argument_error("threads", std::move(error));
  }
  if (count.value() > kMaxThreads)
    return out_of_range();
  // Zero picks one thread per processor available, capped at kMaxThreads: with 8 allowed CPUs it
  // gives 8, and with 2000 it gives 1024.
  if (count.value() == 0)
    return std::min<std::size_t>(processors_available(), kMaxThreads);
  return static_cast<std::size_t>(count.value());
}

// Shared by normalize and __call__, so that both convert and report a bad text the same way,
// wrapped under the argument name "text".
Result<Reference> normalize_text(PyObject *self, PyObject *text) {
  const Normalizer &normalizer = normalizer_of(self);
  Result<TextArgument> argument = to_text_argument(text, normalizer);
  if (!argument.ok())
    return wrap_argument_error("text", std::move(argument.error()));
  return std::move(argument.value()).normalize(normalizer);
}

// normalize(text): METH_O, the cheapest call the stable ABI offers.
// Not noexcept, like every entry point that may release the lock.
PyObject *normalize(PyObject *self, PyObject *text) {
  return run_entry_point([&] { return normalize_text(self, text); });
}

// The type's tp_call, so that an instance can be called as n("abc") with the same result as
// n.normalize("abc").
PyObject *call(PyObject *self, PyObject *positional, PyObject *keywords) {
  return run_entry_point([&]() -> Result<Reference> {
    std::array<PyObject *, 1> slots{};
    Status bound =
        bind_arguments(kCallDescription, positional, keywords, slots);
    if (!bound.ok())
      return std::move(bound.error());
    return normalize_text(self, slots[0]);
  });
}

// Arguments are checked in order: binding, then threads, then counts, so the first bad one is the
// one reported. Any error from normalize_batch itself is attributed to items.
PyObject *normalize_batch_method(PyObject *self, PyObject *positional,
                                 PyObject *keywords) {
  return run_entry_point([&]() -> Result<Reference> {
    std::array<PyObject *, 3> slots{};
    Status bound =
        bind_arguments(kBatchDescription, positional, keywords, slots);
    if (!bound.ok())
      return std::move(bound.error());
    Result<std::size_t> threads = to_threads(slots[1]);
    if (!threads.ok())
      return std::move(threads.error());
    Result<ChangeCounts *> counts = to_change_counts(slots[2]);
    if (!counts.ok())
      return wrap_argument_error("counts", std::move(counts.error()));
    Result<Reference> results = normalize_batch(
        normalizer_of(self), slots[0], threads.value(), counts.value());
    if (!results.ok())
      return wrap_argument_error("items", std::move(results.error()));
    return results;
  });
}

// This follows the same order as normalize_batch_method; failures inside normalize_arrow are
// attributed to data.
PyObject *normalize_arrow_method(PyObject *self, PyObject *positional,
                                 PyObject *keywords) {
  return run_entry_point([&]() -> Result<Reference> {
    std::array<PyObject *, 3> slots{};
    Status bound =
        bind_arguments(kArrowDescription, positional, keywords, slots);
    if (!bound.ok())
      return std::move(bound.error());
    Result<std::size_t> threads = to_threads(slots[1]);
    if (!threads.ok())
      return std::move(threads.error());
    Result<ChangeCounts *> counts = to_change_counts(slots[2]);
    if (!counts.ok())
      return wrap_argument_error("counts", std::move(counts.error()));
    Result<Reference> result = normalize_arrow(normalizer_of(self), slots[0],
                                               threads.value(), counts.value());
    if (!result.ok())
      return wrap_argument_error("data", std::move(result.error()));
    return result;
  });
}

// errors is checked before threads and counts, so a bad errors value wins over a bad thread count
// given in the same call.
PyObject *normalize_bytes_method(PyObject *self, PyObject *positional,
                                 PyObject *keywords) {
  return run_entry_point([&]() -> Result<Reference> {
    std::array<PyObject *, 4> slots{};
    Status bound =
        bind_arguments(kBytesDescription, positional, keywords, slots);
    if (!bound.ok())
      return std::move(bound.error());
    Result<Utf8Errors> errors = to_utf8_errors(slots[1]);
    if (!errors.ok())
      return wrap_argument_error("errors", std::move(errors.error()));
    Result<std::size_t> threads = to_threads(slots[2]);
    if (!threads.ok())
      return std::move(threads.error());
    Result<ChangeCounts *> counts = to_change_counts(slots[3]);
    if (!counts.ok())
      return wrap_argument_error("counts", std::move(counts.error()));
    Result<Reference> result =
        normalize_bytes(normalizer_of(self), slots[0], errors.value(),
                        threads.value(), counts.value());
    if (!result.ok())
      return wrap_argument_error("data", std::move(result.error()));
    return result;
  });
}

// new_stream is handed the counts object from slots[2] rather than the ChangeCounts pointer, or
// nullptr when to_change_counts yields none.
PyObject *stream_method(PyObject *self, PyObject *positional,
                        PyObject *keywords) {
  return run_entry_point([&]() -> Result<Reference> {
    std::array<PyObject *, 3> slots{};
    Status bound =
        bind_arguments(kStreamDescription, positional, keywords, slots);
    if (!bound.ok())
      return std::move(bound.error());
    Result<Utf8Errors> errors = to_utf8_errors(slots[0]);
    if (!errors.ok())
      return wrap_argument_error("errors", std::move(errors.error()));
    Result<std::size_t> threads = to_threads(slots[1]);
    if (!threads.ok())
      return std::move(threads.error());
    Result<ChangeCounts *> counts = to_change_counts(slots[2]);
    if (!counts.ok())
      return wrap_argument_error("counts", std::move(counts.error()));
    return new_stream(self, errors.value(), threads.value(),
                      counts.value() == nullptr ? nullptr : slots[2]);
  });
}

// pump takes no counts argument, so only errors and threads are converted before new_pump.
PyObject *pump_method(PyObject *self, PyObject *positional,
                      PyObject *keywords) {
  return run_entry_point([&]() -> Result<Reference> {
    std::array<PyObject *, 2> slots{};
    Status bound =
        bind_arguments(kPumpDescription, positional, keywords, slots);
    if (!bound.ok())
      return std::move(bound.error());
    Result<Utf8Errors> errors = to_utf8_errors(slots[0]);
    if (!errors.ok())
      return wrap_argument_error("errors", std::move(errors.error()));
    Result<std::size_t> threads = to_threads(slots[1]);
    if (!threads.ok())
      return std::move(threads.error());
    return new_pump(self, errors.value(), threads.value());
  });
}

// METH_O hands over text directly with no binding step; any failure of trace_changes is reported
// under the argument name "text".
PyObject *trace_changes_method(PyObject *self, PyObject *text) {
  return run_entry_point([&]() -> Result<Reference> {
    Result<Reference> traced = trace_changes(normalizer_of(self), text);
    if (!traced.ok())
      return wrap_argument_error("text", std::move(traced.error()));
    return traced;
  });
}

// An absent flag is false; a present one is taken for its truth.
Result<bool> to_flag(PyObject *object) {
  // An absent flag is nullptr from bind_arguments.
  if (object == nullptr)
    return false;
  // PyObject_IsTrue returns -1 with an exception pending, for example when __bool__ raises; that
  // exception is taken as the call's error.
  const int truth = PyObject_IsTrue(object);
  if (truth < 0)
    return take_pending_error_or_system_error();
  return truth != 0;
}

// Starts from JsonLinesCall's defaults and overwrites each field from its slot: errors, then
// threads, then the three flags. block and fields are passed on unconverted.
PyObject *convert_json_lines_method(PyObject *self, PyObject *positional,
                                    PyObject *keywords) {
  return run_entry_point([&]() -> Result<Reference> {
    std::array<PyObject *, 7> slots{};
    Status bound =
        bind_arguments(kJsonLinesDescription, positional, keywords, slots);
    if (!bound.ok())
      return std::move(bound.error());
    JsonLinesCall call;
    Result<Utf8Errors> errors = to_utf8_errors(slots[2]);
    if (!errors.ok())
      return wrap_argument_error("errors", std::move(errors.error()));
    call.errors = errors.value();
    Result<std::size_t> threads = to_threads(slots[5]);
    if (!threads.ok())
      return std::move(threads.error());
    call.threads = threads.value();
    // Each pair is a slot index and the JsonLinesCall field it sets. The first flag whose truth
    // test fails ends the call, and that error is returned without an argument name.
    for (auto [slot, flag] :
         {std::pair{3, &call.pass_through}, std::pair{4, &call.null_is_error},
          std::pair{6, &call.collect}}) {
      Result<bool> value = to_flag(slots[slot]);
      if (!value.ok())
        return std::move(value.error());
      *flag = value.value();
    }
    return convert_json_lines(normalizer_of(self), slots[0], slots[1], call);
  });
}

// METH_O entries receive their one argument directly, while METH_VARARGS | METH_KEYWORDS entries
// receive a tuple and a dict for bind_arguments. The "/" in a signature marks text as
// positional-only, and the empty entry ends the table.
PyMethodDef g_methods[] = {
    {
        .ml_name = "normalize",
        .ml_meth = as_method(&normalize),
        .ml_flags = METH_O,
        .ml_doc = "normalize($self, text, /)\n--\n\n"
                  "The normalized form of the str text.",
    },
    {
        .ml_name = "normalize_batch",
        .ml_meth = as_method(&normalize_batch_method),
        .ml_flags = METH_VARARGS | METH_KEYWORDS,
        .ml_doc = "normalize_batch($self, items, threads=1, counts=None)\n"
                  "--\n\n"
                  "A list of the normalized forms of an iterable of str, "
                  "None passed through as None; the changes are added to "
                  "counts (a ChangeCounts) if given.",
    },
    {
        .ml_name = "normalize_arrow",
        .ml_meth = as_method(&normalize_arrow_method),
        .ml_flags = METH_VARARGS | METH_KEYWORDS,
        .ml_doc = "normalize_arrow($self, data, threads=1, counts=None)\n"
                  "--\n\n"
                  "A normalized Arrow string column from any object that "
                  "exports one (__arrow_c_array__ or __arrow_c_stream__); the "
                  "changes are added to counts (a ChangeCounts) if given.",
    },
    {
        .ml_name = "normalize_bytes",
        .ml_meth = as_method(&normalize_bytes_method),
        .ml_flags = METH_VARARGS | METH_KEYWORDS,
        .ml_doc = "normalize_bytes($self, data, errors='strict', threads=1, "
                  "counts=None)\n--\n\n"
                  "The normalized form of UTF-8 held in bytes or any "
                  "bytes-like object, as bytes; the changes are added to "
                  "counts (a ChangeCounts) if given.",
    },
    {
        .ml_name = "convert_json_lines",
        .ml_meth = as_method(&convert_json_lines_method),
        .ml_flags = METH_VARARGS | METH_KEYWORDS,
        .ml_doc = "convert_json_lines($self, block, fields, errors='strict', "
                  "pass_through=False, null_error=False, threads=1, "
                  "collect=False)\n--\n\n"
                  "JSON Lines with the named string fields normalized and "
                  "every other byte kept: (bytes, lines, problem, texts).",
    },
    {
        .ml_name = "stream",
        .ml_meth = as_method(&stream_method),
        .ml_flags = METH_VARARGS | METH_KEYWORDS,
        .ml_doc = "stream($self, errors='strict', threads=1, counts=None)\n"
                  "--\n\n"
                  "A NormalizerStream: UTF-8 normalized piece by piece, in "
                  "memory bounded by the piece, with the whole text's result; "
                  "each piece's changes are added to counts (a ChangeCounts) "
                  "if given.",
    },
    {
        .ml_name = "pump",
        .ml_meth = as_method(&pump_method),
        .ml_flags = METH_VARARGS | METH_KEYWORDS,
        .ml_doc = "pump($self, errors='strict', threads=1)\n--\n\n"
                  "A NormalizerPump: UTF-8 normalized from one file "
                  "descriptor into another, reading, normalizing and writing "
                  "side by side, in memory bounded by the piece.",
    },
    {
        .ml_name = "trace_changes",
        .ml_meth = as_method(&trace_changes_method),
        .ml_flags = METH_O,
        .ml_doc = "trace_changes($self, text, /)\n--\n\n"
                  "(result, spans): the normalized form of the str text and, "
                  "for each character that did not come through as it was, "
                  "(index, kind, written, cut); kind 0 kept, 1 folded, 2 "
                  "expanded.",
    },
    {},
};

// Because this array has a Py_tp_new, make_type_from_spec adds no refuse_instantiation, and Python
// code can construct the type, as well as subclasses of it, through construct_normalizer.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char *>(kClassDoc)},
    {Py_tp_new,
     reinterpret_cast<void *>(&construct_normalizer<kConstructorDescription>)},
    {Py_tp_call, reinterpret_cast<void *>(&call)},
    {Py_tp_methods, g_methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void *>(&NormalizerData::deallocate)},
    {0, nullptr},
};

// basicsize comes from NormalizerData, so that the Normalizer fits inside each instance. add_type
// registers the type under "Normalizer", the part of this name after its last dot.
PyType_Spec g_spec = {
    .name = "quorin_core._native.Normalizer",
    .basicsize = NormalizerData::kBasicSize,
    .itemsize = 0,
    // BASETYPE: the package's Python class derives from it.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = g_slots,
};

// The types are added one by one and the first failure stops the rest. Types made before a failure
// stay in their process slots, and ExtensionModule::initialize then returns the error without
// storing the module.
Status add_contents(PyObject *module) {
  Status normalizer_added = add_type(module, g_type, g_spec);
  if (!normalizer_added.ok())
    return normalizer_added;
  Status arrow_added = add_arrow_types(module);
  if (!arrow_added.ok())
    return arrow_added;
  Status stream_added = add_stream_type(module);
  if (!stream_added.ok())
    return stream_added;
  Status pump_added = add_pump_type(module);
  if (!pump_added.ok())
    return pump_added;
  return add_change_counts_type(module);
}

// This lives at namespace scope, so the module's definition lasts as long as the process;
// initialize allows only the main interpreter to make the module, and only once.
ExtensionModule g_module(kModuleName,
                         "The native part of the package quorin_core.",
                         add_contents);

// The function the entry point runs on import; it hands out the module that ExtensionModule keeps,
// or the error that stopped its making.
Result<Reference> initialize_module() { return g_module.initialize(); }

} // namespace
} // namespace quorin::python

// The first argument names the entry point after the last part of the dotted module name, and the
// string gives the full name quorin_core._native.
QUORIN_MODULE_ENTRY_POINT(_native, "quorin_core._native",
                          quorin::python::initialize_module)
