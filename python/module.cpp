// The module quorin_core_native and its one type, PyNormalizer: the type's
// spec, its normalize method, and the module that holds it. The
// constructor and deallocator are those of every normalizer type
// (normalizer_object.h), and the module is made as every module of the
// binding is (module_support.h).
#include "abi.h"
#include "arguments.h"
#include "conversions.h"
#include "entry_point.h"
#include "module_support.h"
#include "native_type.h"
#include "normalizer_object.h"
#include "text_argument.h"

#include <array>
#include <memory>
#include <new>
#include <optional>

namespace quorin::python {
namespace {

constexpr const char kClassName[] = "PyNormalizer";
constexpr const char kClassDoc[] =
    "PyNormalizer(char_map, labialized_map, gemination_threshold=None)\n--\n\n";

constexpr std::array<std::string_view, 3> kConstructorParameters = {
    "char_map", "labialized_map", "gemination_threshold"};
constexpr ParameterDescription kConstructorDescription = {
    .function_name = "__new__",
    .class_name = kClassName,
    .parameters = kConstructorParameters,
    .required = 2,
};
constexpr std::array<std::string_view, 1> kNormalizeParameters = {"text"};
constexpr ParameterDescription kNormalizeDescription = {
    .function_name = "normalize",
    .class_name = kClassName,
    .parameters = kNormalizeParameters,
    .required = 1,
};

// Filled once and never released: the type outlives every instance.
ProcessSlot g_type;

Result<PyObject *> get_type();

// The receiver's Normalizer, borrowed from the call: normalize holds no
// reference of its own while the engine runs without the lock.
Result<const Normalizer *> check_receiver(PyObject *receiver) {
  Result<PyObject *> type = get_type();
  if (!type.ok())
    return std::move(type.error());
  auto *expected = reinterpret_cast<PyTypeObject *>(type.value());
  if (Py_TYPE(receiver) != expected &&
      !PyType_IsSubtype(Py_TYPE(receiver), expected))
    return CallError::wrong_type(receiver, kClassName);
  return &normalizer_in(receiver);
}

// Not noexcept: a thread ended while it takes the interpreter lock back
// unwinds through here (interpreter_lock.h).
PyObject *normalize(PyObject *receiver, PyObject *positional,
                    PyObject *keywords) {
  return run_entry_point([&]() -> Result<Reference> {
    std::array<PyObject *, 1> slots{};
    Status bound =
        bind_arguments(kNormalizeDescription, positional, keywords, slots);
    if (!bound.ok())
      return std::move(bound.error());
    // The receiver is checked before text, so its error wins.
    Result<const Normalizer *> checked = check_receiver(receiver);
    if (!checked.ok())
      return std::move(checked.error());
    const Normalizer &normalizer = *checked.value();
    Result<TextArgument> text = to_text_argument(slots[0], normalizer);
    if (!text.ok())
      return wrap_argument_error("text", std::move(text.error()));
    return std::move(text.value()).normalize(normalizer);
  });
}

PyMethodDef g_methods[] = {
    {
        .ml_name = "normalize",
        .ml_meth = as_method(&normalize),
        .ml_flags = METH_VARARGS | METH_KEYWORDS,
        .ml_doc = "normalize($self, text)\n--\n\n",
    },
    {},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char *>(kClassDoc)},
    {Py_tp_new,
     reinterpret_cast<void *>(&construct_normalizer<kConstructorDescription>)},
    {Py_tp_methods, g_methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void *>(&NormalizerData::deallocate)},
    {0, nullptr},
};

PyType_Spec g_spec = {
    .name = "builtins.PyNormalizer",
    .basicsize = NormalizerData::kBasicSize,
    .itemsize = 0,
    // Not BASETYPE: the class cannot be subclassed. Not HAVE_GC: an
    // instance refers to no Python object but its type, so it can be in
    // no reference cycle.
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = g_slots,
};

// The PyNormalizer type, made on first request.
Result<PyObject *> get_type() {
  Result<PyObject *> type = make_type(g_type, g_spec);
  if (!type.ok()) {
    CallError cause = normalize_error(std::move(type.error()));
    CallError error = normalize_error(CallError::deferred(
        PyExc_RuntimeError,
        std::string("An error occurred while initializing class ") +
            kClassName));
    PyException_SetCause(error.value(),
                         Reference::borrow(cause.value()).release());
    return error;
  }
  return type;
}

Status add_contents(PyObject *module) {
  Result<PyObject *> type = get_type();
  if (!type.ok())
    return std::move(type.error());
  return register_type(module, kClassName, type.value());
}

ExtensionModule g_module("quorin_core_native", "", add_contents);

Result<Reference> initialize_module() { return g_module.initialize(); }

} // namespace
} // namespace quorin::python

QUORIN_MODULE_ENTRY_POINT(quorin_core_native, "quorin_core_native",
                          quorin::python::initialize_module)
