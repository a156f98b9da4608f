// The package's ChangeCounts type: the engine's change counts
// (change_counts.h) as a Python object that the bulk calls and streams of
// quorin_core._native count into when given one (counts=...).
#pragma once

#include "call_error.h"

#include <change_counts.h>

namespace quorin::python {

// The type, made once with the module and registered in it.
Status add_change_counts_type(PyObject *module);

// The counts a `counts` argument names: nullptr for an absent one or None,
// a TypeError for anything but a ChangeCounts.
Result<ChangeCounts *> to_change_counts(PyObject *object);

// The object's counts, for a call that checked it with to_change_counts
// and holds a reference to it.
ChangeCounts &change_counts_in(PyObject *object);

// normalizer.trace_changes(text): the result of one str from a fresh state
// and the spans of its changes, as (result, [(index, kind, written, cut)]).
Result<Reference> trace_changes(const Normalizer &normalizer, PyObject *text);

} // namespace quorin::python
