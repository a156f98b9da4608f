// How the binding's types are made, for both extension modules: each type
// from a static PyType_Spec, once per process, and the entries of its
// method table.
#pragma once

#include "call_error.h"
#include "process_slot.h"

namespace quorin::python {

// The type kept in slot, made from spec if the slot is empty: the one way
// a type of the binding comes to be, on first need. A type is never
// released: its instances, and the modules that hold it, may outlive a
// module's removal from sys.modules. Before 3.11 the type keeps pointing at
// spec.name, and it always keeps the method and member tables the slots
// point to, so they must be static; the slot array itself is copied. A
// spec without Py_tp_new makes a type that Python code cannot instantiate
// (TypeError: cannot create '...' instances): only the binding makes its
// instances.
Result<PyObject *> make_type(ProcessSlot &slot, PyType_Spec &spec);

// A method's function as the PyCFunction a PyMethodDef holds; the
// interpreter calls it with the signature that the entry's flags name
// (METH_O, METH_NOARGS, METH_VARARGS | METH_KEYWORDS).
template <class Function> PyCFunction as_method(Function *function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

} // namespace quorin::python
