// How the binding's types are made, for both extension modules: each type
// from a static PyType_Spec, once per process, its instances' native data
// held by value in the instance, and the entries of its method table.
#pragma once

#include "abi.h"
#include "call_error.h"
#include "process_slot.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace quorin::python {

// The native data of a type's instances, held by value where abi.h places
// it: constructed when the binding makes an instance, destroyed when the
// instance is deallocated. A type whose instances carry Data lists
// kBasicSize as its spec's basicsize and deallocate as its Py_tp_dealloc.
// Data tells the type apart from its subclasses (abi.h): no type derives
// from another type with the same Data.
template <class Data> class InstanceData {
  using Layout = InstanceLayout<Data>;

public:
  static constexpr int kBasicSize = Layout::kBasicSize;

  // The data of instance, an instance of such a type or of a subclass.
  static Data &of(PyObject *instance) noexcept {
    return Layout::of(instance, &deallocate);
  }

  // A new instance of type (such a type, or a subclass of one) holding
  // Data(arguments...), allocated by the type's own tp_alloc.
  template <class... Arguments>
  static Result<Reference> create(PyTypeObject *type,
                                  Arguments &&...arguments) {
    // Until the data is constructed, the instance has none to destroy.
    static_assert(std::is_nothrow_constructible_v<Data, Arguments...>,
                  "constructing an instance's data must not fail");
    auto allocate =
        reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (allocate == nullptr)
      allocate = PyType_GenericAlloc;
    Reference instance = Reference::steal(allocate(type, 0));
    if (!instance)
      return take_pending_error_or_system_error();
    std::construct_at(&of(instance.get()),
                      std::forward<Arguments>(arguments)...);
    return instance;
  }

  // The type's tp_dealloc: destroys the data, frees the instance through
  // its type's own tp_free (a subclass's may differ), and drops the
  // instance's reference to its heap type.
  static void deallocate(PyObject *instance) noexcept {
    PyTypeObject *type = Py_TYPE(instance);
    // The collector must not find the instance while its data goes.
    if ((PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) != 0)
      PyObject_GC_UnTrack(instance);
    std::destroy_at(&of(instance));
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(instance);
    Py_DECREF(type);
  }
};

namespace detail {
// Makes the type, which no thread had stored when make_type looked.
Result<PyObject *> make_type_from_spec(ProcessSlot &slot, PyType_Spec &spec);
} // namespace detail

// The type kept in slot, made from spec if the slot is empty: the one way
// a type of the binding comes to be, on first need. A type is never
// released: its instances, and the modules that hold it, may outlive a
// module's removal from sys.modules. Before 3.11 the type keeps pointing at
// spec.name, and it always keeps the method and member tables the slots
// point to, so they must be static; the slot array itself is copied. A
// spec without Py_tp_new makes a type that Python code cannot instantiate
// (TypeError: cannot create '...' instances): only the binding makes its
// instances. Inline, as the calls that make instances ask for a type that
// is made already.
inline Result<PyObject *> make_type(ProcessSlot &slot, PyType_Spec &spec) {
  if (PyObject *type = slot.get())
    return type;
  return detail::make_type_from_spec(slot, spec);
}

// A method's function as the PyCFunction a PyMethodDef holds; the
// interpreter calls it with the signature that the entry's flags name
// (METH_O, METH_NOARGS, METH_VARARGS | METH_KEYWORDS).
template <class Function> PyCFunction as_method(Function *function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

} // namespace quorin::python
