// The module quorin_core_native and its one type, PyNormalizer: module
// initialisation, the type made from a PyType_Spec, and the functions the
// type hands to the interpreter (constructor, normalize, deallocator).
#include "arguments.h"
#include "conversions.h"
#include "entry_point.h"
#include "text_argument.h"

#include <array>
#include <memory>
#include <new>
#include <optional>

namespace quorin::python {
namespace {

// The instance record: the object header, then the engine object by value.
// The Normalizer never changes after construction, so it needs no lock.
struct PyNormalizerObject {
  PyObject_HEAD Normalizer normalizer;
};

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

Result<Reference> create_instance(PyTypeObject *type, Normalizer normalizer) {
  auto allocate =
      reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (allocate == nullptr)
    allocate = PyType_GenericAlloc;
  Reference instance = Reference::steal(allocate(type, 0));
  if (!instance)
    return take_pending_error_or_system_error();
  auto *record = reinterpret_cast<PyNormalizerObject *>(instance.get());
  std::construct_at(&record->normalizer, std::move(normalizer));
  return instance;
}

PyObject *construct(PyTypeObject *type, PyObject *positional,
                    PyObject *keywords) noexcept {
  return run_entry_point([&]() -> Result<Reference> {
    std::array<PyObject *, 3> slots{};
    Status bound =
        bind_arguments(kConstructorDescription, positional, keywords, slots);
    if (!bound.ok())
      return std::move(bound.error());
    auto [char_map_object, labialized_map_object, threshold_object] = slots;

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

    return create_instance(
        type, from_string_tables(std::move(char_map.value()),
                                 std::move(labialized_map.value()), threshold));
  });
}

Result<PyObject *> get_type();

// The receiver as a PyNormalizer, borrowed from the call: normalize holds
// no reference of its own while the engine runs without the lock.
Result<const PyNormalizerObject *> check_receiver(PyObject *receiver) {
  Result<PyObject *> type = get_type();
  if (!type.ok())
    return std::move(type.error());
  auto *expected = reinterpret_cast<PyTypeObject *>(type.value());
  if (Py_TYPE(receiver) != expected &&
      !PyType_IsSubtype(Py_TYPE(receiver), expected))
    return CallError::wrong_type(receiver, kClassName);
  return reinterpret_cast<const PyNormalizerObject *>(receiver);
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
    Result<const PyNormalizerObject *> record = check_receiver(receiver);
    if (!record.ok())
      return std::move(record.error());
    const Normalizer &normalizer = record.value()->normalizer;
    Result<TextArgument> text = to_text_argument(slots[0], normalizer);
    if (!text.ok())
      return wrap_argument_error("text", std::move(text.error()));
    return std::move(text.value()).normalize(normalizer);
  });
}

void deallocate(PyObject *instance) noexcept {
  // Nothing here can fail: destroying a Normalizer only frees memory.
  PyTypeObject *type = Py_TYPE(instance);
  std::destroy_at(
      &reinterpret_cast<PyNormalizerObject *>(instance)->normalizer);
  auto free_instance =
      reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_instance(instance);
  // The allocator took a reference to the heap type for the instance.
  Py_DECREF(type);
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
      {Py_tp_dealloc, reinterpret_cast<void *>(&deallocate)},
      {0, nullptr},
  };
  PyType_Spec spec = {
      .name = kTypeName,
      .basicsize = static_cast<int>(sizeof(PyNormalizerObject)),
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

// After a C API call that must not fail has failed: running out of memory
// is reported as MemoryError, anything else is an internal failure.
CallError out_of_memory_or_internal_failure() {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError))
    fail_after_api_error();
  return take_pending_error_or_system_error();
}

// Adds name to the module's __all__ (made if missing) and sets the
// attribute.
Status register_type(PyObject *module, PyObject *name, PyObject *type) {
  Reference all = Reference::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    CallError lookup_error = take_pending_error_or_system_error();
    lookup_error = normalize_error(std::move(lookup_error));
    if (!PyErr_GivenExceptionMatches(lookup_error.type(), PyExc_AttributeError))
      return lookup_error;
    all = Reference::steal(PyList_New(0));
    if (!all)
      return out_of_memory_or_internal_failure();
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0)
      return take_pending_error_or_system_error();
  }
  if (PyList_Append(all.get(), name) != 0) {
    CallError append_error =
        normalize_error(take_pending_error_or_system_error());
    fail_internally("could not append __name__ to __all__: " +
                    display_object(append_error.value()));
  }
  if (PyObject_SetAttr(module, name, type) != 0)
    return take_pending_error_or_system_error();
  return Success{};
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

// module.function(), or an empty handle when this interpreter has no such
// module or function.
Result<Reference> call_if_present(const char *module_name,
                                  const char *function) {
  Reference module = Reference::steal(PyImport_ImportModule(module_name));
  if (!module) {
    CallError error = normalize_error(take_pending_error_or_system_error());
    if (PyErr_GivenExceptionMatches(error.type(), PyExc_ImportError))
      return Reference();
    return error;
  }
  if (!PyObject_HasAttrString(module.get(), function))
    return Reference();
  Reference answer =
      Reference::steal(PyObject_CallMethod(module.get(), function, nullptr));
  if (!answer)
    return take_pending_error_or_system_error();
  return answer;
}

// Whether this is the main interpreter. The stable ABI of 3.8 has no call
// that tells, so the interpreter's own modules are asked: _thread knows from
// 3.12 on, and before that the sub-interpreter module compares interpreter
// ids. An interpreter with neither cannot run Python code in a
// sub-interpreter, so it is taken as the main one.
Result<bool> in_main_interpreter() {
  Result<Reference> answer = call_if_present("_thread", "_is_main_interpreter");
  if (!answer.ok())
    return std::move(answer.error());
  if (answer.value()) {
    const int truth = PyObject_IsTrue(answer.value().get());
    if (truth < 0)
      return take_pending_error_or_system_error();
    return truth != 0;
  }
  Result<Reference> current =
      call_if_present("_xxsubinterpreters", "get_current");
  if (!current.ok())
    return std::move(current.error());
  Result<Reference> main = call_if_present("_xxsubinterpreters", "get_main");
  if (!main.ok())
    return std::move(main.error());
  if (!current.value() || !main.value())
    return true;
  const int same = PyObject_RichCompareBool(current.value().get(),
                                            main.value().get(), Py_EQ);
  if (same < 0)
    return take_pending_error_or_system_error();
  return same != 0;
}

Result<Reference> initialize_module() {
  // The module's slots are process-wide and hold objects of the interpreter
  // that fills them, so only the main interpreter may: one that a
  // sub-interpreter filled would outlive it and lock the main interpreter
  // out. This is asked before anything process-wide is touched.
  Result<bool> main_interpreter = in_main_interpreter();
  if (!main_interpreter.ok())
    return std::move(main_interpreter.error());
  if (!main_interpreter.value())
    return CallError::deferred(
        PyExc_ImportError,
        "quorin_core_native cannot be imported in a sub-interpreter; import "
        "it in the main interpreter");
  // Single-phase initialisation with process-wide slots: a second call
  // (after the module left sys.modules) would hand out a module whose type
  // is shared with the first. A module that no import finished loading is
  // handed out again instead (the import system sets __spec__ on every
  // module it loads; a new module's is None): from 3.13 on, an import in a
  // sub-interpreter runs this function in the main interpreter and then
  // fails there.
  if (g_module != nullptr) {
    Reference spec =
        Reference::steal(PyObject_GetAttrString(g_module, "__spec__"));
    if (!spec) // taken as loaded: a module whose __spec__ was deleted
      static_cast<void>(take_pending_error_or_system_error());
    else if (spec.get() == Py_None)
      return Reference::borrow(g_module);
    return CallError::deferred(
        PyExc_ImportError,
        "quorin_core_native may only be initialized once per interpreter "
        "process");
  }
  Reference module = Reference::steal(
      PyModule_Create2(&g_module_definition, PYTHON_ABI_VERSION));
  if (!module)
    return take_pending_error_or_system_error();
  Result<PyObject *> type = get_type();
  if (!type.ok())
    return std::move(type.error());
  Reference name = new_str(kClassName);
  if (!name)
    return take_pending_error_or_system_error();
  Status registered = register_type(module.get(), name.get(), type.value());
  if (!registered.ok())
    return std::move(registered.error());
  if (g_module == nullptr)
    g_module = module.release();
  return Reference::borrow(g_module);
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
