// What the extension modules share about being modules: each made once
// per process and only by the main interpreter, and the types added to it.
#include "module_support.h"

#include <cstring>
#include <string>

namespace quorin::python {
namespace {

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

} // namespace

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

CallError out_of_memory_or_internal_failure() {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError))
    fail_after_api_error();
  return take_pending_error_or_system_error();
}

Status register_type(PyObject *module, const char *name, PyObject *type) {
  Reference name_object = new_str(name);
  if (!name_object)
    return take_pending_error_or_system_error();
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
  if (PyList_Append(all.get(), name_object.get()) != 0) {
    CallError append_error =
        normalize_error(take_pending_error_or_system_error());
    fail_internally("could not append __name__ to __all__: " +
                    display_object(append_error.value()));
  }
  if (PyObject_SetAttr(module, name_object.get(), type) != 0)
    return take_pending_error_or_system_error();
  return Success{};
}

Status add_type(PyObject *module, ProcessSlot &slot, PyType_Spec &spec) {
  Result<PyObject *> type = make_type(slot, spec);
  if (!type.ok())
    return std::move(type.error());
  const char *name = std::strrchr(spec.name, '.');
  return register_type(module, name == nullptr ? spec.name : name + 1,
                       type.value());
}

Result<Reference> ExtensionModule::initialize() {
  // The module's slots are process-wide and hold objects of the interpreter
  // that fills them, so only the main interpreter may: one that a
  // sub-interpreter filled would outlive it and lock the main interpreter
  // out. This is asked before anything process-wide is touched.
  Result<bool> main_interpreter = in_main_interpreter();
  if (!main_interpreter.ok())
    return std::move(main_interpreter.error());
  if (!main_interpreter.value())
    return CallError::deferred(PyExc_ImportError,
                               std::string(m_name) +
                                   " cannot be imported in a sub-interpreter; "
                                   "import it in the main interpreter");
  // Single-phase initialisation with process-wide slots: a second call
  // (after the module left sys.modules) would hand out a module whose type
  // is shared with the first. A module that no import finished loading is
  // handed out again instead (the import system sets __spec__ on every
  // module it loads; a new module's is None): from 3.13 on, an import in a
  // sub-interpreter runs this function in the main interpreter and then
  // fails there.
  if (PyObject *made = m_made.get()) {
    Reference spec = Reference::steal(PyObject_GetAttrString(made, "__spec__"));
    if (!spec) // taken as loaded: a module whose __spec__ was deleted
      static_cast<void>(take_pending_error_or_system_error());
    else if (spec.get() == Py_None)
      return Reference::borrow(made);
    return CallError::deferred(
        PyExc_ImportError,
        std::string(m_name) +
            " may only be initialized once per interpreter process");
  }
  Result<Reference> module = m_definition.create_module();
  if (!module.ok())
    return module;
  Status added = m_add_contents(module.value().get());
  if (!added.ok())
    return std::move(added.error());
  // A module another thread stored meanwhile is the one handed out.
  return Reference::borrow(m_made.fill(module.value().release()));
}

} // namespace quorin::python
