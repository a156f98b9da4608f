// How the binding's types are made, for both extension modules: the entries
// of a method table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorin::python {

// A method's function as the PyCFunction a PyMethodDef holds; the
// interpreter calls it with the signature that the entry's flags name
// (METH_O, METH_NOARGS, METH_VARARGS | METH_KEYWORDS).
template <class Function> PyCFunction as_method(Function *function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

} // namespace quorin::python
