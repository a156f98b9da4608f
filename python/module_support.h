// What the extension modules share about being modules: which interpreter
// may initialise them, the import-once rule, and registering a type.
#pragma once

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

// Initialisation with a process-wide slot: only the main interpreter
// initialises the module, once per process; create() makes the module the
// first time.
Result<Reference> initialize_once(ProcessSlot &slot, const char *module_name,
                                  Result<Reference> (*create)());

} // namespace quorin::python
