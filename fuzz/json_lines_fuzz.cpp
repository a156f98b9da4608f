// libFuzzer target for the JSON Lines converter. There is no second
// converter to compare with, so it checks what must hold whatever the
// lines are:
// - a block converted in one go equals the block converted one line at a
//   time, and two parts split at a line feed: the same output and line
//   count, or the same problem at the same line;
// - a line whose fields all normalize to themselves (one with no field at
//   all, say) comes out as it went in;
// - the output, converted again with the identity normalizer, is accepted,
//   comes out unchanged and yields the first pass's field texts normalized:
//   what was written again reads back as the normalizer's result;
// - in literal mode, the field's text as the converter unescaped it equals
//   what a deliberately naive unescaper here reads from the same literal.
// Any difference aborts; memory and undefined-behaviour faults are the
// sanitizers' to find.
//
// Input layout: byte 0 bits 0-1 the normalizer (identity, a map onto the
// characters a literal must escape, the same with a repeat limit of 1,
// expansions and non-ASCII onto ASCII), bits 2-3 the fields, bit 4 pass
// through, bit 5 null is an error, bit 6 literal mode (the rest goes inside
// `{"text":"` and `"}` on one line). The rest is the block; an input that is
// not UTF-8 is rejected.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_lines.h"
#include "model.h"
#include "normalizer.h"

namespace {

using quorin::JsonFieldTree;
using quorin::JsonLinesOptions;
using quorin::JsonLinesProblem;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "json_lines_fuzz: %s\n", what);
  std::abort();
}

const quorin::Normalizer &normalizer(unsigned choice) {
  static const quorin::Normalizer identity =
      quorin::from_string_tables({}, {}, std::nullopt);
  const auto escaping = [] {
    return quorin::StringTable{{"x", "y"},
                               {"a", "\xC3\xA9"},
                               {"Q", "\""},
                               {"B", "\\"},
                               {"N", "\n"},
                               {"C", "\x01"},
                               {"D", "\x7F"},
                               {"E", "\xF0\x9F\x98\x80"},
                               {"L", "\xE2\x80\xA8"},
                               {"u", "\\"}};
  };
  static const quorin::Normalizer escapes =
      quorin::from_string_tables(escaping(), {}, std::nullopt);
  static const quorin::Normalizer escapes_limited =
      quorin::from_string_tables(escaping(), {}, 1);
  static const quorin::Normalizer expands = quorin::from_string_tables(
      {{"\xC3\xA9", "e"}, {"\xF0\x9F\x98\x80", "E"}, {"\\", "/"}},
      {{"k", "k\"\\w\x7F"}, {"t", "\xF0\x90\x80\x80\t"}}, 2);
  switch (choice % 4) {
  case 0:
    return identity;
  case 1:
    return escapes;
  case 2:
    return escapes_limited;
  default:
    return expands;
  }
}

const JsonFieldTree &fields(unsigned choice) {
  static const JsonFieldTree trees[] = {
      JsonFieldTree({"text"}),
      JsonFieldTree({"a.b", "text"}),
      JsonFieldTree({"t", "a.t", "a.u.v"}),
      JsonFieldTree({"a"}),
  };
  return trees[choice % 4];
}

struct Converted {
  std::optional<JsonLinesProblem> problem;
  std::string out;
  std::size_t lines = 0;
  std::vector<std::string> values;
};

Converted convert(const quorin::Normalizer &normalizer,
                  const JsonFieldTree &tree, JsonLinesOptions options,
                  std::string_view block) {
  Converted result;
  result.problem =
      quorin::convert_json_lines(normalizer, tree, options, block, result.out,
                                 result.lines, &result.values);
  return result;
}

bool same_problem(const JsonLinesProblem &a, const JsonLinesProblem &b,
                  std::size_t b_line_offset) {
  return a.kind == b.kind && a.line == b.line + b_line_offset &&
         a.path == b.path && a.reason == b.reason && a.column == b.column &&
         a.surrogate == b.surrogate;
}

// The block as parts, each of whole lines (the last possibly without its
// line feed), converted one after the other: the result the whole would
// give.
Converted convert_parts(const quorin::Normalizer &normalizer,
                        const JsonFieldTree &tree, JsonLinesOptions options,
                        std::string_view block,
                        const std::vector<std::size_t> &cuts) {
  Converted joined;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : block.size();
    Converted part =
        convert(normalizer, tree, options, block.substr(start, end - start));
    if (part.problem) {
      joined.problem = part.problem;
      joined.problem->line += joined.lines;
      return joined;
    }
    joined.out += part.out;
    joined.lines += part.lines;
    joined.values.insert(joined.values.end(), part.values.begin(),
                         part.values.end());
    start = end;
  }
  return joined;
}

void check_same(const Converted &whole, const Converted &parts,
                const char *how) {
  if (whole.problem.has_value() != parts.problem.has_value())
    fail(how);
  if (whole.problem) {
    if (!same_problem(*whole.problem, *parts.problem, 0))
      fail(how);
    return;
  }
  if (whole.out != parts.out || whole.lines != parts.lines ||
      whole.values != parts.values)
    fail(how);
}

int hex(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The string literal whose opening quote is text[at], read one character
// at a time the plain way: its text and where it ends, or nothing if it is
// not a valid literal or spells a lone surrogate.
struct NaiveLiteral {
  std::string text;
  std::size_t end; // after the closing quote
};
std::optional<NaiveLiteral> naive_unescape(std::string_view text,
                                           std::size_t at) {
  std::vector<std::uint32_t> code_points;
  const auto unit = [&](std::size_t where) -> long {
    if (where + 6 > text.size() || text[where] != '\\' ||
        text[where + 1] != 'u')
      return -1;
    long value = 0;
    for (std::size_t i = where + 2; i < where + 6; ++i) {
      if (hex(text[i]) < 0)
        return -1;
      value = value * 16 + hex(text[i]);
    }
    return value;
  };
  std::size_t i = at + 1;
  while (true) {
    if (i >= text.size())
      return std::nullopt;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"')
      return NaiveLiteral{quorin::model::encode_utf8(code_points), i + 1};
    if (byte < 0x20)
      return std::nullopt;
    if (byte != '\\') {
      // Whole sequences: the block is valid UTF-8.
      const std::size_t length = byte < 0x80   ? 1
                                 : byte < 0xE0 ? 2
                                 : byte < 0xF0 ? 3
                                               : 4;
      code_points.push_back(
          quorin::model::decode_utf8(text.substr(i, length)).at(0));
      i += length;
      continue;
    }
    if (i + 1 >= text.size())
      return std::nullopt;
    const std::string_view simple = "\"\\/bfnrt";
    const std::string_view meaning = "\"\\/\b\f\n\r\t";
    const std::size_t k = simple.find(text[i + 1]);
    if (k != std::string_view::npos) {
      code_points.push_back(static_cast<unsigned char>(meaning[k]));
      i += 2;
      continue;
    }
    const long first = unit(i);
    if (first < 0)
      return std::nullopt;
    i += 6;
    if (first >= 0xD800 && first <= 0xDBFF) {
      const long second = unit(i);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        code_points.push_back(static_cast<std::uint32_t>(
            0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)));
        i += 6;
        continue;
      }
    }
    if (first >= 0xD800 && first <= 0xDFFF)
      return std::nullopt;
    code_points.push_back(static_cast<std::uint32_t>(first));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0)
    return 0;
  const std::uint8_t modes = data[0];
  std::string block(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (!quorin::is_valid_utf8(block))
    return -1;
  const bool literal_mode = (modes & 0x40) != 0;
  if (literal_mode) {
    for (char &c : block)
      if (c == '\n')
        c = ' ';
    block = "{\"text\":\"" + block + "\"}";
  }
  const quorin::Normalizer &engine = normalizer(modes);
  const quorin::Normalizer &identity = normalizer(0);
  const JsonFieldTree &tree = fields(modes >> 2);
  const JsonLinesOptions options{.pass_through = (modes & 0x10) != 0,
                                 .null_is_error = (modes & 0x20) != 0};

  const Converted whole = convert(engine, tree, options, block);

  std::vector<std::size_t> every_line;
  for (std::size_t at = block.find('\n'); at != std::string::npos;
       at = block.find('\n', at + 1))
    every_line.push_back(at + 1);
  check_same(whole, convert_parts(engine, tree, options, block, every_line),
             "one line at a time differs from the whole");
  if (every_line.size() > 1)
    check_same(whole,
               convert_parts(engine, tree, options, block,
                             {every_line[every_line.size() / 2]}),
               "two parts differ from the whole");

  // Each line again, alone, to see which ones kept their bytes.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= every_line.size(); ++i) {
    const std::size_t end =
        i < every_line.size() ? every_line[i] : block.size();
    const std::string_view line =
        std::string_view(block).substr(start, end - start);
    start = end;
    const Converted alone = convert(engine, tree, options, line);
    if (alone.problem)
      break;
    bool unchanged = true;
    for (const std::string &value : alone.values)
      unchanged = unchanged && engine.normalize(value).view() == value;
    if (unchanged && alone.out != line)
      fail("a line whose fields stay the same was changed");
  }

  // With `text` the only field, the first one found is the literal opened
  // at byte 8; when it is the whole line's only value the naive reading
  // says whether the line is good, too.
  if (literal_mode && (modes >> 2) % 4 == 0) {
    const std::optional<NaiveLiteral> naive = naive_unescape(block, 8);
    if (naive && naive->end == block.size() - 1) {
      if (whole.problem)
        fail("a line the naive unescaper reads was refused");
      if (whole.values.size() != 1 || whole.values[0] != naive->text)
        fail("the field's text differs from the naive unescaper's");
    } else if (!whole.problem && !options.pass_through) {
      if (!naive)
        fail("a literal the naive unescaper refuses was accepted");
      if (whole.values.empty() || whole.values[0] != naive->text)
        fail("the field's text differs from the naive unescaper's");
    }
  }

  if (whole.problem)
    return 0;
  if (&engine == &identity && whole.out != block)
    fail("the identity normalizer changed the block");
  const Converted again = convert(identity, tree, options, whole.out);
  if (again.problem)
    fail("the output is not accepted again");
  if (again.out != whole.out || again.lines != whole.lines)
    fail("the output converted again with the identity normalizer changed");
  if (again.values.size() != whole.values.size())
    fail("the output converted again yields another number of fields");
  for (std::size_t i = 0; i < whole.values.size(); ++i)
    if (again.values[i] != engine.normalize(whole.values[i]).view())
      fail("a field written again does not read back as its normalized text");
  return 0;
}
