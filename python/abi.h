// Which of CPython's stable ABIs the extension modules are built for, and
// everything that differs between the two; the rest of the binding is the
// same source for both.
//
// abi3 (Py_LIMITED_API=0x03080000), the default: every CPython from 3.8 on
// with the GIL. The module is single-phase (PyInit_<name>), and an
// instance's data follows PyObject_HEAD in one struct.
//
// abi3t (Py_TARGET_ABI3T=0x030f0000, CMake option QUORIN_ABI3T): the stable
// ABI of 3.15 and later that free-threaded interpreters load (and, on most
// platforms, GIL ones too). The object header is opaque there, so an
// instance's data is reached through PyObject_GetTypeData, and a type's
// spec asks for the data's size alone (a negative basicsize). The module is
// defined by PyModExport_<name>, whose slots say that it runs without the
// GIL; it is made by the same initialisation function, so it keeps the same
// import-once rule. Other threads may then run Python code alongside any
// call: kFreeThreading tells the code that must then read a mutable object
// from a copy of its own.
#pragma once

#include "call_error.h"
#include "entry_point.h"

#include <cstddef>

#if defined(Py_TARGET_ABI3T)
#define QUORIN_ABI3T 1
#else
#define QUORIN_ABI3T 0
#endif

namespace quorin::python {

// Whether other threads may run Python code while a call runs, without
// waiting for any lock: a dict or list that the caller can reach may then
// change under the call (str and bytes never change).
inline constexpr bool kFreeThreading = QUORIN_ABI3T != 0;

// Holds an object's own lock for a scope where threads run freely, so that
// no other thread changes it meanwhile; under abi3 the GIL already keeps
// them out while no Python code runs, and this does nothing. The lock is
// let go while the thread waits for anything (the interpreter lock
// included): the scope must not release the interpreter.
class ObjectLock {
public:
#if QUORIN_ABI3T
  explicit ObjectLock(PyObject *object) noexcept {
    PyCriticalSection_Begin(&m_section, object);
  }
  ~ObjectLock() { PyCriticalSection_End(&m_section); }
#else
  explicit ObjectLock(PyObject *) noexcept {}
#endif
  ObjectLock(const ObjectLock &) = delete;
  ObjectLock &operator=(const ObjectLock &) = delete;

private:
#if QUORIN_ABI3T
  PyCriticalSection m_section;
#endif
};

// The data of a type's instances beyond the object header of their base
// (object). A subclass's instances keep it where the type put it.
template <class Data> class InstanceLayout {
  static_assert(alignof(Data) <= alignof(std::max_align_t),
                "the interpreter aligns type data to max_align_t");

public:
#if QUORIN_ABI3T
  // The PyType_Spec's basicsize: negative, the data's own size, placed
  // after the base's header, whose size only the interpreter knows.
  static constexpr int kBasicSize = -static_cast<int>(sizeof(Data));
#else
  struct Record {
    PyObject_HEAD Data data;
  };
  // The PyType_Spec's basicsize: the whole record.
  static constexpr int kBasicSize = static_cast<int>(sizeof(Record));
#endif

  // The (possibly not yet constructed) data of instance, an instance of
  // the type whose tp_dealloc is deallocate, or of a subclass of it. The
  // deallocator tells the type apart from its subclasses: its data sits at
  // its own offset in a subclass's instances.
  static Data &of(PyObject *instance, destructor deallocate) noexcept {
#if QUORIN_ABI3T
    PyTypeObject *type = Py_TYPE(instance);
    // Borrowed all along: the instance holds its type, and a type its base.
    while (PyType_GetSlot(type, Py_tp_dealloc) !=
           reinterpret_cast<void *>(deallocate))
      type = static_cast<PyTypeObject *>(PyType_GetSlot(type, Py_tp_base));
    return *static_cast<Data *>(PyObject_GetTypeData(instance, type));
#else
    static_cast<void>(deallocate);
    return reinterpret_cast<Record *>(instance)->data;
#endif
  }
};

// What a module is made from: its name and docstring. Defined at namespace
// scope, so that it lives as long as the process, as the abi3 module's
// definition must.
class ModuleDefinition {
public:
#if QUORIN_ABI3T
  ModuleDefinition(const char *name, const char *doc) noexcept
      : m_name(name), m_doc(doc) {}
#else
  ModuleDefinition(const char *name, const char *doc) noexcept
      : m_definition{
            .m_base = PyModuleDef_HEAD_INIT,
            .m_name = name,
            .m_doc = doc,
            .m_size = 0,
            .m_methods = nullptr,
            .m_slots = nullptr,
            .m_traverse = nullptr,
            .m_clear = nullptr,
            .m_free = nullptr,
        } {}
#endif
  ModuleDefinition(const ModuleDefinition &) = delete;
  ModuleDefinition &operator=(const ModuleDefinition &) = delete;

  // A new module with the name and docstring and nothing else.
  Result<Reference> create_module() {
#if QUORIN_ABI3T
    Reference module = Reference::steal(PyModule_New(m_name));
    if (!module || PyModule_SetDocString(module.get(), m_doc) != 0)
      return take_pending_error_or_system_error();
#else
    Reference module =
        Reference::steal(PyModule_Create2(&m_definition, PYTHON_ABI_VERSION));
    if (!module)
      return take_pending_error_or_system_error();
#endif
    return module;
  }

private:
#if QUORIN_ABI3T
  const char *m_name;
  const char *m_doc;
#else
  PyModuleDef m_definition;
#endif
};

} // namespace quorin::python

// The module's entry point, exported by hand as well (before 3.9 the
// headers' PyMODINIT_FUNC does not mark the symbol visible, and the modules
// are built with hidden visibility). symbol is the last part of the module's
// dotted name, full_name the whole of it, and initialize makes the module
// (or fails) as a Result<Reference>.
//
// abi3: PyInit_<symbol> calls initialize and returns the module it made.
// abi3t: PyModExport_<symbol> returns slots whose Py_mod_create calls
// initialize; the module is loaded only in the main interpreter (whose GIL
// it does not need), as initialize refuses sub-interpreters anyway.
#if defined(_WIN32)
// PyMODINIT_FUNC and PyMODEXPORT_FUNC export it there.
#define QUORIN_EXPORTED(declaration)
#else
#define QUORIN_EXPORTED(declaration)                                           \
  extern "C" __attribute__((visibility("default"))) declaration;
#endif

#if QUORIN_ABI3T
#define QUORIN_MODULE_ENTRY_POINT(symbol, full_name, initialize)               \
  namespace {                                                                  \
  PyObject *quorin_create_module(PyObject *, PyModuleDef *) {                  \
    return ::quorin::python::run_entry_point(initialize);                      \
  }                                                                            \
  PyABIInfo_VAR(quorin_abi_info);                                              \
  PySlot quorin_module_slots[] = {                                             \
      PySlot_PTR_STATIC(Py_mod_abi, &quorin_abi_info),                         \
      PySlot_PTR_STATIC(Py_mod_name, full_name),                               \
      PySlot_PTR(Py_mod_create,                                                \
                 reinterpret_cast<void *>(&quorin_create_module)),             \
      PySlot_PTR(Py_mod_gil, Py_MOD_GIL_NOT_USED),                             \
      PySlot_PTR(Py_mod_multiple_interpreters,                                 \
                 Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED),                  \
      PySlot_END,                                                              \
  };                                                                           \
  }                                                                            \
  QUORIN_EXPORTED(PySlot *PyModExport_##symbol())                              \
  PyMODEXPORT_FUNC PyModExport_##symbol() { return quorin_module_slots; }
#else
#define QUORIN_MODULE_ENTRY_POINT(symbol, full_name, initialize)               \
  QUORIN_EXPORTED(PyObject *PyInit_##symbol())                                 \
  PyMODINIT_FUNC PyInit_##symbol() {                                           \
    return ::quorin::python::run_entry_point(initialize);                      \
  }
#endif
