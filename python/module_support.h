// What the extension modules share about being modules: each made once
// per process and only by the main interpreter, and the types added to it.
#pragma once

#include "abi.h"
#include "call_error.h"
#include "conversions.h"
#include "native_type.h"
#include "process_slot.h"

namespace quorin::python {

// Whether this is the main interpreter. The stable ABI of 3.8 has no call
// that tells, so the interpreter's own modules are asked.
Result<bool> in_main_interpreter();

// After a C API call that must not fail has failed: running out of memory
// is reported as MemoryError, anything else is an internal failure.
CallError out_of_memory_or_internal_failure();

// Adds name to the module's __all__ (made if missing) and sets the
// attribute.
Status register_type(PyObject *module, const char *name, PyObject *type);

// The type kept in slot, made from spec if absent (make_type), registered
// under the last part of its dotted name.
Status add_type(PyObject *module, ProcessSlot &slot, PyType_Spec &spec);

// An extension module, made once per process: its definition, the slot
// that keeps it, and what fills it (its types). Defined at namespace scope,
// so that it lives as long as the process, as the module's definition must.
class ExtensionModule {
public:
  ExtensionModule(const char *name, const char *doc,
                  Status (*add_contents)(PyObject *module)) noexcept
      : m_name(name), m_definition(name, doc), m_add_contents(add_contents) {}
  ExtensionModule(const ExtensionModule &) = delete;
  ExtensionModule &operator=(const ExtensionModule &) = delete;

  // What the entry point returns: only the main interpreter initialises
  // the module, once per process; the first time makes it and adds its
  // contents.
  Result<Reference> initialize();

private:
  const char *m_name;
  ModuleDefinition m_definition;
  Status (*m_add_contents)(PyObject *module);
  ProcessSlot m_made;
};

} // namespace quorin::python
