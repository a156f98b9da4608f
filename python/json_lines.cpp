// JSON Lines blocks for the tool (json_lines.h). The block is checked (or
// repaired) as UTF-8 first, as the engine trusts its input; then cut at line
// feeds into a part per thread, each converted on its own, and the parts'
// outputs joined. The first problem in line order is the one reported.
#include "json_lines.h"

#include "conversions.h"
#include "interpreter_lock.h"
#include "worker_threads.h"

#include <json_lines.h>
#include <utf8_validation.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::python {
namespace {

// Reads each item of the fields sequence as text and returns the first failure as it comes, so one
// bad item fails the whole call; a negative size means the interpreter already has an error set.
Result<std::vector<std::string>> to_paths(PyObject *fields) {
  const Py_ssize_t count = PySequence_Size(fields);
  if (count < 0)
    return take_pending_error_or_system_error();
  std::vector<std::string> paths;
  for (Py_ssize_t index = 0; index < count; ++index) {
    // PySequence_GetItem hands back a new reference, so it is stolen and released when item goes
    // out of scope.
    Reference item = Reference::steal(PySequence_GetItem(fields, index));
    if (!item)
      return take_pending_error_or_system_error();
    Result<std::string> text = to_text(item.get());
    if (!text.ok())
      return std::move(text.error());
    paths.push_back(std::move(text.value()));
  }
  return paths;
}

// Gives the kind's name, which becomes the first element of the problem tuple; the return after
// the switch covers a value outside the listed kinds.
const char *kind_name(JsonLinesProblem::Kind kind) {
  switch (kind) {
  case JsonLinesProblem::Kind::malformed:
    return "malformed";
  case JsonLinesProblem::Kind::missing:
    return "missing";
  case JsonLinesProblem::Kind::not_string:
    return "not_string";
  case JsonLinesProblem::Kind::lone_surrogate:
    return "lone_surrogate";
  }
  return "malformed";
}

// line_offset: the lines before the problem's part, or with no problem, all
// the block's lines.
Result<Reference>
build_result(const std::vector<std::string> &outputs,
             const std::optional<JsonLinesProblem> &problem,
             std::size_t line_offset,
             const std::vector<std::vector<std::string>> *texts) {
  Reference data;
  Reference problem_object;
  if (problem) {
    data = Reference::steal(PyBytes_FromStringAndSize(nullptr, 0));
    problem_object = Reference::steal(Py_BuildValue(
        "(snns#nk)", kind_name(problem->kind),
        static_cast<Py_ssize_t>(problem->line + line_offset),
        static_cast<Py_ssize_t>(problem->path), problem->reason.data(),
        static_cast<Py_ssize_t>(problem->reason.size()),
        static_cast<Py_ssize_t>(problem->column),
        static_cast<unsigned long>(problem->surrogate)));
    if (!problem_object)
      return take_pending_error_or_system_error();
  } else {
    std::size_t total = 0;
    for (const std::string &output : outputs)
      total += output.size();
    // The bytes object is made uninitialized at the summed size, then the parts' outputs are
    // copied in part order. If allocation fails, data stays null and the check below reports it.
    data = Reference::steal(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    if (data) {
      char *out = PyBytes_AsString(data.get());
      for (const std::string &output : outputs) {
        std::copy(output.begin(), output.end(), out);
        out += output.size();
      }
    }
    problem_object = Reference::borrow(Py_None);
  }
  if (!data)
    return take_pending_error_or_system_error();
  Reference list = Reference::borrow(Py_None);
  // Texts are listed only when they were collected and no problem was found, flattened part by
  // part so they stay in line order.
  if (texts != nullptr && !problem) {
    std::size_t count = 0;
    for (const auto &part : *texts)
      count += part.size();
    list = Reference::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list)
      return take_pending_error_or_system_error();
    Py_ssize_t index = 0;
    for (const auto &part : *texts)
      for (const std::string &text : part) {
        Reference item = new_str(text);
        if (!item)
          return take_pending_error_or_system_error();
        // PyList_SetItem steals the item's reference, so it is released from item rather than
        // dropped.
        PyList_SetItem(list.get(), index++, item.release());
      }
  }
  Reference count =
      Reference::steal(PyLong_FromSize_t(problem ? 0 : line_offset));
  if (!count)
    return take_pending_error_or_system_error();
  // PyTuple_Pack takes its own references, so the locals still release theirs when they leave
  // scope.
  Reference result = Reference::steal(PyTuple_Pack(
      4, data.get(), count.get(), problem_object.get(), list.get()));
  if (!result)
    return take_pending_error_or_system_error();
  return result;
}

} // namespace

Result<Reference> convert_json_lines(const Normalizer &normalizer,
                                     PyObject *block, PyObject *fields,
                                     const JsonLinesCall &call) {
  // The bytes reference is held for the whole call, which keeps start valid while the work runs
  // without the lock.
  Result<Reference> bytes = to_bytes(block);
  if (!bytes.ok())
    return bytes;
  Result<std::vector<std::string>> paths = to_paths(fields);
  if (!paths.ok())
    return std::move(paths.error());
  char *start = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.value().get(), &start, &size) != 0)
    return take_pending_error_or_system_error();
  std::string_view text(start, static_cast<std::size_t>(size));
  const JsonFieldTree tree(paths.value());
  const JsonLinesOptions options{.pass_through = call.pass_through,
                                 .null_is_error = call.null_is_error};

  // The bytes object is immutable and held here, so it is read without the
  // lock; so is everything the work makes.
  bool ill_formed = false;
  std::string repaired;
  std::vector<std::string_view> parts;
  std::vector<std::string> outputs;
  std::vector<std::size_t> line_counts;
  std::vector<std::optional<JsonLinesProblem>> problems;
  std::vector<std::vector<std::string>> texts;
  const auto work = [&] {
    // Checked first because the engine trusts its input to be UTF-8.
    if (!is_valid_utf8(text)) {
      // Under strict errors nothing is cut or converted; the flag is turned into a "utf8" problem
      // once the work is over.
      if (call.errors == Utf8Errors::strict) {
        ill_formed = true;
        return true;
      }
      // text now views repaired, which lives past the work, so the parts stay valid.
      append_replacing_invalid_utf8(text, repaired);
      text = repaired;
    }
    // Parts of about equal size, each of whole lines.
    const std::size_t count = parts_worth_starting(call.threads, text.size());
    std::size_t from = 0;
    for (std::size_t part = 1; part < count && from < text.size(); ++part) {
      // Each cut is the first line feed at or after the part's share of the text, or after the
      // last cut if that lies further on. With 1000 bytes and 4 parts, the search starts at 250,
      // 500 and 750, and each part ends with its feed.
      const std::size_t feed =
          text.find('\n', std::max(from, text.size() / count * part));
      // With no feed left, the rest becomes the last part, so there can be fewer parts than count.
      if (feed == std::string_view::npos)
        break;
      parts.push_back(text.substr(from, feed + 1 - from));
      from = feed + 1;
    }
    // The tail after the last feed becomes a part, and an empty text still gets one empty part, so
    // conversion runs at least once.
    if (from < text.size() || parts.empty())
      parts.push_back(text.substr(from));
    outputs.resize(parts.size());
    line_counts.resize(parts.size());
    problems.resize(parts.size());
    texts.resize(parts.size());
    // Each part writes only to its own slot in outputs, line_counts, problems and texts, so the
    // parts share no written state.
    run_parts(parts.size(), [&](std::size_t part) {
      problems[part] = quorin::convert_json_lines(
          normalizer, tree, options, parts[part], outputs[part],
          line_counts[part], call.collect ? &texts[part] : nullptr);
    });
    return true;
  };
  run_bulk_work(text.size(), work);

  // An ill-formed block under strict errors gives empty bytes, a count of 0, a "utf8" problem with
  // zero line, path and column, and None for the texts.
  if (ill_formed) {
    Reference problem = Reference::steal(
        Py_BuildValue("(snns#nk)", "utf8", Py_ssize_t{0}, Py_ssize_t{0}, "",
                      Py_ssize_t{0}, Py_ssize_t{0}, 0UL));
    if (!problem)
      return take_pending_error_or_system_error();
    Reference empty = Reference::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty)
      return take_pending_error_or_system_error();
    Reference zero = Reference::steal(PyLong_FromSize_t(0));
    if (!zero)
      return take_pending_error_or_system_error();
    Reference result = Reference::steal(
        PyTuple_Pack(4, empty.get(), zero.get(), problem.get(), Py_None));
    if (!result)
      return take_pending_error_or_system_error();
    return result;
  }
  std::size_t line_offset = 0;
  // Parts are scanned in order, so the first problem in line order wins. The offset is the number
  // of line feeds in the earlier parts.
  for (std::size_t part = 0; part < parts.size(); ++part) {
    if (problems[part])
      return build_result(outputs, problems[part], line_offset, nullptr);
    line_offset += static_cast<std::size_t>(
        std::count(parts[part].begin(), parts[part].end(), '\n'));
  }
  // With no problem, the reported count is the sum of the lines each part converted.
  std::size_t lines = 0;
  for (std::size_t count : line_counts)
    lines += count;
  return build_result(outputs, std::nullopt, lines,
                      call.collect ? &texts : nullptr);
}

} // namespace quorin::python
