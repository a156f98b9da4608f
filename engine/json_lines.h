// JSON Lines with named string fields normalized and every other byte kept:
// each line is checked as a JSON object and scanned for the fields' string
// literals, without building any value; a literal whose text the normalizer
// changes is written again, everything else is copied. Lines are read level
// by level with a stack of open containers, never by recursion, so any depth
// and any length cost time in proportion to the line.
#pragma once

#include "normalizer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

// The fields asked for, as dotted paths (`meta.title`) made into a tree of
// keys. The paths must not overlap (one a prefix of another): the caller
// checks, as it words the error.
class JsonFieldTree {
public:
  explicit JsonFieldTree(const std::vector<std::string> &paths);

  std::size_t path_count() const noexcept { return m_path_count; }

  // A key of node `node`: the node it leads to, or the path it ends.
  struct Entry {
    std::string key;
    int child = -1; // a node, or -1
    int path = -1;  // a path's index, or -1
  };
  const std::vector<Entry> &entries(int node) const { return m_nodes[node]; }

private:
  std::vector<std::vector<Entry>> m_nodes;
  std::size_t m_path_count = 0;
};

// Why a line stops the run. Positions and columns are of the line.
struct JsonLinesProblem {
  enum class Kind { malformed, missing, not_string, lone_surrogate };
  Kind kind = Kind::malformed;
  std::size_t line = 0;        // counted from 0 in the block
  std::size_t path = 0;        // the field's path (not for malformed)
  std::string_view reason;     // malformed: what was expected; not_string: what
                               // the field is ("null", "an array", ...)
  std::size_t column = 0;      // malformed: in code points, counted from 1
  std::uint32_t surrogate = 0; // lone_surrogate: the first one
};

struct JsonLinesOptions {
  bool pass_through = false;  // keep bad lines and fields as they are
  bool null_is_error = false; // a null field stops the run (else kept)
};

// Whether text is well-formed UTF-8 (as find_invalid_utf8 finds nothing),
// checked faster where the processor has vector instructions.
bool is_valid_utf8(std::string_view text);

// Converts block (valid UTF-8: whole lines, the last one possibly without a
// line feed) into out, appended, and counts its lines into lines. Stops at
// the first line that cannot be converted (unless options.pass_through) and
// returns why; out and lines are then of no use. When values is given, the
// text of every field sent to the normalizer is appended to it, in order.
std::optional<JsonLinesProblem>
convert_json_lines(const Normalizer &normalizer, const JsonFieldTree &tree,
                   JsonLinesOptions options, std::string_view block,
                   std::string &out, std::size_t &lines,
                   std::vector<std::string> *values);

} // namespace quorin
