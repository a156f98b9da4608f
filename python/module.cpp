// The module quorin_core_native and its one type, PyNormalizer: module
// initialisation, the type made from a PyType_Spec, and the functions the
// type hands to the interpreter (constructor, normalize, deallocator).
#include "arguments.h"
#include "conversions.h"
#include "entry_point.h"
#include "module_support.h"
#include "normalizer_object.h"
#include "text_argument.h"

#include <array>
#include <memory>
#include <new>
#include <optional>

namespace quorin::python {
namespace {

// Interpreters before 3.11 keep pointing at the PyType_Spec's name instead of
// copying it, so it must outlive the type: a static text does.
constexpr const char kTypeName[] = "builtins.PyNormalizer";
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

// Process-wide slots, filled once under the interpreter lock and never
// released: the module outlives its removal from sys.modules, and the type
// outlives every instance.
PyObject *g_module = nullptr;
PyObject *g_type = nullptr;

PyObject *construct(PyTypeObject *type, PyObject *positional,
                    PyObject *keywords) noexcept {
  return run_entry_point([&]() -> Result<Reference> {
    std::array<PyObject *, 3> slots{};
    Status bound =
        bind_arguments(kConstructorDescription, positional, keywords, slots);
    if (!bound.ok())
      return std::move(bound.error());
    Result<Normalizer> normalizer = to_normalizer(slots[0], slots[1], slots[2]);
    if (!normalizer.ok())
      return std::move(normalizer.error());
    return create_normalizer_object(type, std::move(normalizer.value()));
  });
}

Result<PyObject *> get_type();

// The receiver as a PyNormalizer, borrowed from the call: normalize holds
// no reference of its own while the engine runs without the lock.
Result<const NormalizerObject *> check_receiver(PyObject *receiver) {
  Result<PyObject *> type = get_type();
  if (!type.ok())
    return std::move(type.error());
  auto *expected = reinterpret_cast<PyTypeObject *>(type.value());
  if (Py_TYPE(receiver) != expected &&
      !PyType_IsSubtype(Py_TYPE(receiver), expected))
    return CallError::wrong_type(receiver, kClassName);
  return reinterpret_cast<const NormalizerObject *>(receiver);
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
    Result<const NormalizerObject *> record = check_receiver(receiver);
    if (!record.ok())
      return std::move(record.error());
    const Normalizer &normalizer = record.value()->normalizer;
    Result<TextArgument> text = to_text_argument(slots[0], normalizer);
    if (!text.ok())
      return wrap_argument_error("text", std::move(text.error()));
    return std::move(text.value()).normalize(normalizer);
  });
}

PyMethodDef g_methods[] = {
    {
        .ml_name = "normalize",
        .ml_meth = reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)()>(&normalize)),
        .ml_flags = METH_VARARGS | METH_KEYWORDS,
        .ml_doc = "normalize($self, text)\n--\n\n",
    },
    {},
};

Result<PyObject *> create_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>(kClassDoc)},
      {Py_tp_new, reinterpret_cast<void *>(&construct)},
      {Py_tp_methods, g_methods},
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_dealloc, reinterpret_cast<void *>(&deallocate_normalizer_object)},
      {0, nullptr},
  };
  PyType_Spec spec = {
      .name = kTypeName,
      .basicsize = static_cast<int>(sizeof(NormalizerObject)),
      .itemsize = 0,
      // Not BASETYPE: the class cannot be subclassed. Not HAVE_GC: an
      // instance refers to no Python object but its type, so it can be in
      // no reference cycle.
      .flags = Py_TPFLAGS_DEFAULT,
      .slots = slots,
  };
  PyObject *type = PyType_FromSpec(&spec);
  if (type == nullptr)
    return take_pending_error_or_system_error();
  return type;
}

// The PyNormalizer type, made on first request.
Result<PyObject *> get_type() {
  if (g_type != nullptr)
    return g_type;
  Result<PyObject *> created = create_type();
  if (!created.ok()) {
    CallError cause = normalize_error(std::move(created.error()));
    CallError error = normalize_error(CallError::deferred(
        PyExc_RuntimeError,
        std::string("An error occurred while initializing class ") +
            kClassName));
    PyException_SetCause(error.value(),
                         Reference::borrow(cause.value()).release());
    return error;
  }
  if (g_type != nullptr)
    Py_DECREF(created.value());
  else
    g_type = created.value();
  return g_type;
}

PyModuleDef g_module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quorin_core_native",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

Result<Reference> create_module() {
  Reference module = Reference::steal(
      PyModule_Create2(&g_module_definition, PYTHON_ABI_VERSION));
  if (!module)
    return take_pending_error_or_system_error();
  Result<PyObject *> type = get_type();
  if (!type.ok())
    return std::move(type.error());
  Status registered = register_type(module.get(), kClassName, type.value());
  if (!registered.ok())
    return std::move(registered.error());
  return module;
}

Result<Reference> initialize_module() {
  return initialize_once(g_module, "quorin_core_native", create_module);
}

} // namespace
} // namespace quorin::python

// Exported by hand as well: before 3.9 the headers' PyMODINIT_FUNC does not
// mark the symbol visible, and the module is built with hidden visibility.
extern "C" __attribute__((visibility("default"))) PyObject *
PyInit_quorin_core_native();

PyMODINIT_FUNC PyInit_quorin_core_native() {
  return quorin::python::run_entry_point(quorin::python::initialize_module);
}
