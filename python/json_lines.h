// JSON Lines for the tool: a block of whole lines with named string fields
// normalized natively (the engine's json_lines.h), with the interpreter lock
// released and the lines split among threads.
#pragma once

#include "byte_text.h"
#include "call_error.h"

#include <normalizer.h>

namespace quorin::python {

struct JsonLinesCall {
  Utf8Errors errors = Utf8Errors::strict;
  bool pass_through = false;
  bool null_is_error = false;
  std::size_t threads = 1;
  bool collect = false; // give back the fields' texts as well
};

// convert_json_lines(block, fields, ...): a tuple (converted bytes, lines,
// problem, texts); lines counts the block's lines. problem is None, or a tuple
// (kind, line counted from 0, the field's index in fields, reason, column,
// surrogate) for the first line that stops the run; kind is "malformed",
// "missing", "not_string", "lone_surrogate", or "utf8" for ill-formed UTF-8
// when errors is strict (the caller words that from the interpreter's decoder).
// texts is a list of the fields' texts sent to the normalizer, or None unless
// collect.
Result<Reference> convert_json_lines(const Normalizer &normalizer,
                                     PyObject *block, PyObject *fields,
                                     const JsonLinesCall &call);

} // namespace quorin::python
