// JSON Lines with named string fields normalized (json_lines.h). What a line
// must be, and the wording and place of each complaint, follow the tool's
// reference scanner in Python, which follows the json module: strings are
// read as its string scanner reads them (strict: no raw control
// characters), numbers are matched as spelled, NaN and Infinity included.
#include "json_lines.h"

#include "utf8_transcode.h"

#include <algorithm>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quorin {

JsonFieldTree::JsonFieldTree(const std::vector<std::string> &paths)
    : m_nodes(1), m_path_count(paths.size()) {
  for (std::size_t index = 0; index < paths.size(); ++index) {
    std::string_view path = paths[index];
    std::size_t node = 0;
    while (true) {
      const std::size_t dot = path.find('.');
      const std::string_view key = path.substr(0, dot);
      std::size_t entry = 0;
      while (entry < m_nodes[node].size() && m_nodes[node][entry].key != key)
        ++entry;
      if (entry == m_nodes[node].size())
        m_nodes[node].push_back(Entry{std::string(key), -1, -1});
      if (dot == std::string_view::npos) {
        m_nodes[node][entry].path = static_cast<int>(index);
        break;
      }
      if (m_nodes[node][entry].child < 0) {
        m_nodes[node][entry].child = static_cast<int>(m_nodes.size());
        m_nodes.emplace_back();
      }
      node = static_cast<std::size_t>(m_nodes[node][entry].child);
      path.remove_prefix(dot + 1);
    }
  }
}

namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool is_high_surrogate(std::uint32_t c) noexcept {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low_surrogate(std::uint32_t c) noexcept {
  return c >= 0xDC00 && c <= 0xDFFF;
}

void append_utf8(std::string &out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The first byte at or after `at` that a JSON string cannot hold as it is:
// a quote, a backslash or a control character (or, with ascii, anything
// past U+007E); text.size() if none. Most of a line's bytes are inside
// strings, so this search is the scanner's inner loop.
std::size_t find_special(std::string_view text, std::size_t at,
                         bool ascii = false) noexcept {
  const char *data = text.data();
  const std::size_t size = text.size();
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const __m128i last_ascii = _mm_set1_epi8(0x7E);
  for (; at + 16 <= size; at += 16) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote),
                                   _mm_cmpeq_epi8(bytes, backslash));
    // Unsigned byte <= 0x1F: the larger of it and 0x1F is 0x1F.
    special =
        _mm_or_si128(special, _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control),
                                             last_control));
    if (ascii) // unsigned byte > 0x7E: the smaller of it and 0x7E is not it
      special = _mm_or_si128(
          special,
          _mm_xor_si128(_mm_cmpeq_epi8(_mm_min_epu8(bytes, last_ascii), bytes),
                        _mm_set1_epi8(-1)));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0)
      return at + static_cast<std::size_t>(
                      __builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; at < size; ++at) {
    const auto byte = static_cast<unsigned char>(data[at]);
    if (byte == '"' || byte == '\\' || byte < 0x20 || (ascii && byte > 0x7E))
      return at;
  }
  return size;
}

// The four hex digits at text[at], or -1.
long read_hex4(std::string_view text, std::size_t at) noexcept {
  long value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = at + i < text.size() ? hex_value(text[at + i]) : -1;
    if (digit < 0)
      return -1;
    value = value * 16 + digit;
  }
  return value;
}

// A field found on a line: its literal's span, and if it is not a string,
// what it is.
struct Found {
  int path;
  std::size_t start, end;
  const char *kind; // nullptr for a string
  bool escaped;     // the string holds a backslash
};

// Reads one line. Each function returns false with `m_reason` and `m_at`
// set when the line is malformed.
class LineScanner {
public:
  LineScanner(const JsonFieldTree &tree, std::vector<Found> &found,
              std::string &scratch)
      : m_tree(tree), m_found(found), m_scratch(scratch) {}

  bool scan_line(std::string_view line) {
    m_line = line;
    m_found.clear();
    m_stack.clear();
    std::size_t at = line.substr(0, 3) == kBom ? 3 : 0;
    at = skip(at);
    if (peek(at) != '{')
      return fail("not a JSON object", at);
    if (!scan(at, 0))
      return false;
    const std::size_t end = skip(at);
    if (end != line.size())
      return fail("extra data after the object", end);
    return true;
  }

  std::string_view reason() const noexcept { return m_reason; }
  std::size_t at() const noexcept { return m_at; }

private:
  char peek(std::size_t at) const noexcept {
    return at < m_line.size() ? m_line[at] : '\0';
  }
  std::size_t skip(std::size_t at) const noexcept {
    while (at < m_line.size() && is_space(m_line[at]))
      ++at;
    return at;
  }
  bool fail(std::string_view reason, std::size_t at) {
    m_reason = reason;
    m_at = at;
    return false;
  }

  // The string literal whose quote is at `at`: `at` is left after its
  // closing quote; escaped tells whether it holds a backslash. Checked as
  // the json module's string scanner checks, with its complaints.
  bool scan_string(std::size_t &at, bool &escaped) {
    const std::size_t quote = at;
    const std::size_t size = m_line.size();
    const char *data = m_line.data();
    std::size_t next = at + 1;
    escaped = false;
    while (true) {
      next = find_special(m_line, next);
      if (next >= size)
        return fail("unterminated string starting at", quote);
      const char c = data[next];
      if (c == '"') {
        at = next + 1;
        return true;
      }
      if (c != '\\')
        return fail("invalid control character at", next);
      escaped = true;
      if (next + 1 >= size)
        return fail("unterminated string starting at", quote);
      const char kind = data[next + 1];
      if (kind != 'u') {
        if (std::strchr("\"\\/bfnrt", kind) == nullptr || kind == '\0')
          return fail("invalid \\escape", next);
        next += 2;
        continue;
      }
      const std::size_t u = next + 1;
      std::size_t end = u + 5; // after the four digits
      // Four digits that end the line make a whole escape: the string is
      // what is unterminated (the json module's C scanner before 3.14 said
      // otherwise; its pure-Python one never did).
      if (end > size)
        return fail("invalid \\uxxxx escape", u);
      const long value = read_hex4(m_line, u + 1);
      if (value < 0)
        return fail("invalid \\uxxxx escape", u);
      // A high surrogate takes a following \u escape as its pair, which must
      // then be four hex digits, whatever they spell.
      if (is_high_surrogate(static_cast<std::uint32_t>(value)) &&
          end + 6 <= size && data[end] == '\\' && data[end + 1] == 'u') {
        const long low = read_hex4(m_line, end + 2);
        if (low < 0)
          return fail("invalid \\uxxxx escape", end + 1);
        if (is_low_surrogate(static_cast<std::uint32_t>(low)))
          end += 6;
      }
      next = end;
    }
  }

  // A number, true, false, null, NaN or Infinity at `at`: where it ends, or
  // npos. Matched as the reference's pattern matches: the longest number
  // spelling first (a fraction or exponent without digits is left out).
  std::size_t match_scalar(std::size_t at) const noexcept {
    std::size_t p = at;
    if (peek(p) == '-')
      ++p;
    if (peek(p) == '0' || (peek(p) >= '1' && peek(p) <= '9')) {
      if (peek(p) == '0') {
        ++p;
      } else {
        while (is_digit(peek(p)))
          ++p;
      }
      if (peek(p) == '.' && is_digit(peek(p + 1))) {
        p += 2;
        while (is_digit(peek(p)))
          ++p;
      }
      if (peek(p) == 'e' || peek(p) == 'E') {
        std::size_t q = p + 1;
        if (peek(q) == '+' || peek(q) == '-')
          ++q;
        if (is_digit(peek(q))) {
          p = q + 1;
          while (is_digit(peek(p)))
            ++p;
        }
      }
      return p;
    }
    const std::string_view rest = m_line.substr(at);
    for (std::string_view word :
         {"true", "false", "null", "NaN", "Infinity", "-Infinity"})
      if (rest.substr(0, word.size()) == word)
        return at + word.size();
    return std::string_view::npos;
  }

  // The key literal at [start, end) compared with `key` as text.
  bool key_equals(std::size_t start, std::size_t end, bool escaped,
                  std::string_view key) {
    const std::string_view literal = m_line.substr(start + 1, end - start - 2);
    if (!escaped)
      return literal == key;
    bool lone = false;
    unescape(literal, m_scratch, lone);
    return !lone && m_scratch == key;
  }

  // Reads an object's key and colon at `at`. A key naming a field of `node`
  // has its value read and noted too: read is then true and `at` is after
  // the value. Otherwise `at` is where the value starts and `child` the node
  // to look for in it.
  bool member(std::size_t &at, int node, int &child, bool &read) {
    read = false;
    child = -1;
    if (peek(at) != '"')
      return fail("expecting a key in double quotes", at);
    const std::size_t key_start = at;
    bool escaped = false;
    if (!scan_string(at, escaped))
      return false;
    const std::size_t key_end = at;
    at = skip(at);
    if (peek(at) != ':')
      return fail("expecting ':'", at);
    at = skip(at + 1);
    if (node < 0)
      return true;
    const JsonFieldTree::Entry *entry = nullptr;
    for (const JsonFieldTree::Entry &candidate : m_tree.entries(node))
      if (key_equals(key_start, key_end, escaped, candidate.key)) {
        entry = &candidate;
        break;
      }
    if (entry == nullptr)
      return true;
    if (entry->path < 0) {
      child = entry->child;
      return true;
    }
    const std::size_t start = at;
    if (peek(at) == '"') {
      bool value_escaped = false;
      if (!scan_string(at, value_escaped))
        return false;
      m_found.push_back(Found{entry->path, start, at, nullptr, value_escaped});
    } else {
      if (!scan(at, -1))
        return false;
      m_found.push_back(
          Found{entry->path, start, at, kind_of(m_line[start]), false});
    }
    read = true;
    return true;
  }

  static const char *kind_of(char first) noexcept {
    switch (first) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "a number";
    }
  }

  // Checks the value at `at` and leaves `at` after it, noting each field of
  // `node` it holds. Open containers go on m_stack (how each closes and the
  // node looked for in it), so nesting costs no native stack.
  bool scan(std::size_t &at, int node) {
    const std::size_t base = m_stack.size();
    while (true) {
      const char c = peek(at);
      if (c == '{' || c == '[') {
        const char closer = c == '{' ? '}' : ']';
        const int inner = c == '{' ? node : -1;
        at = skip(at + 1);
        if (peek(at) == closer) {
          ++at;
        } else {
          m_stack.push_back({closer, inner});
          if (c == '[') {
            node = -1;
            continue;
          }
          bool read = false;
          if (!member(at, inner, node, read))
            return false;
          if (!read)
            continue;
        }
      } else if (c == '"') {
        bool escaped = false;
        if (!scan_string(at, escaped))
          return false;
      } else {
        const std::size_t end = match_scalar(at);
        if (end == std::string_view::npos)
          return fail("expecting a value", at);
        at = end;
      }
      // A value ends at `at`: past commas and closers to the next value.
      while (true) {
        if (m_stack.size() == base)
          return true;
        const auto [closer, inner] = m_stack.back();
        at = skip(at);
        if (peek(at) == ',') {
          at = skip(at + 1);
          if (closer == ']') {
            node = -1;
            break;
          }
          bool read = false;
          if (!member(at, inner, node, read))
            return false;
          if (!read)
            break;
        } else if (peek(at) == closer) {
          m_stack.pop_back();
          ++at;
        } else {
          return fail(closer == '}' ? "expecting ',' or '}'"
                                    : "expecting ',' or ']'",
                      at);
        }
      }
    }
  }

public:
  // The text of a checked string literal's inside, as UTF-8; lone is set
  // if an escape spells a lone surrogate (the first one is returned).
  static std::uint32_t unescape(std::string_view literal, std::string &out,
                                bool &lone) {
    out.clear();
    std::uint32_t first_lone = 0;
    lone = false;
    std::size_t at = 0;
    while (at < literal.size()) {
      const std::size_t backslash = literal.find('\\', at);
      out.append(literal.substr(at, backslash - at));
      if (backslash == std::string_view::npos)
        break;
      const char kind = literal[backslash + 1];
      at = backslash + 2;
      switch (kind) {
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default: // " \ /
        out.push_back(kind);
        continue;
      }
      auto c = static_cast<std::uint32_t>(read_hex4(literal, at));
      at += 4;
      if (is_high_surrogate(c) && at + 6 <= literal.size() &&
          literal[at] == '\\' && literal[at + 1] == 'u') {
        const auto low = static_cast<std::uint32_t>(read_hex4(literal, at + 2));
        if (is_low_surrogate(low)) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          at += 6;
        }
      }
      if (c >= 0xD800 && c <= 0xDFFF) {
        if (!lone)
          first_lone = c;
        lone = true;
        continue;
      }
      append_utf8(out, c);
    }
    return first_lone;
  }

private:
  const JsonFieldTree &m_tree;
  std::vector<Found> &m_found;
  std::string &m_scratch;
  std::string_view m_line;
  std::vector<std::pair<char, int>> m_stack;
  std::string_view m_reason;
  std::size_t m_at = 0;
};

// text (valid UTF-8) as a JSON string literal, quotes included, appended:
// as UTF-8 with JSON's escapes for quotes, backslashes and control
// characters, or all ASCII with \u escapes for the rest (what the json
// module's two encoders write).
void append_literal(std::string_view text, bool ascii, std::string &out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto append_u = [&](std::uint32_t unit) {
    const char escape[6] = {'\\',
                            'u',
                            kHex[(unit >> 12) & 0xF],
                            kHex[(unit >> 8) & 0xF],
                            kHex[(unit >> 4) & 0xF],
                            kHex[unit & 0xF]};
    out.append(escape, 6);
  };
  out.push_back('"');
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t run = find_special(text, at, ascii);
    out.append(text.substr(at, run - at));
    if (run == text.size())
      break;
    const auto byte = static_cast<unsigned char>(text[run]);
    at = run + 1;
    switch (byte) {
    case '"':
      out.append("\\\"");
      continue;
    case '\\':
      out.append("\\\\");
      continue;
    case '\b':
      out.append("\\b");
      continue;
    case '\f':
      out.append("\\f");
      continue;
    case '\n':
      out.append("\\n");
      continue;
    case '\r':
      out.append("\\r");
      continue;
    case '\t':
      out.append("\\t");
      continue;
    default:
      break;
    }
    if (byte < 0x80) {
      append_u(byte);
      continue;
    }
    // A multi-byte sequence, in ASCII mode: its code point as \u escapes.
    std::uint32_t c = 0;
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    c = byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
      c = (c << 6) | (static_cast<unsigned char>(text[run + i]) & 0x3F);
    at = run + length;
    if (c >= 0x10000) {
      c -= 0x10000;
      append_u(0xD800 | (c >> 10));
      append_u(0xDC00 | (c & 0x3FF));
    } else {
      append_u(c);
    }
  }
  out.push_back('"');
}

bool is_blank(std::string_view line) noexcept {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r')
      return false;
  return true;
}

std::size_t code_points_before(std::string_view line, std::size_t at) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < at && i < line.size(); ++i)
    count += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  return count;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
  // The decoder checks as find_invalid_utf8 does, with vector code where
  // the processor has it; what it decodes is thrown away a piece at a time.
  constexpr std::size_t kPiece = 16384;
  std::vector<std::uint32_t> code_points(std::min(text.size(), kPiece));
  while (!text.empty()) {
    const std::string_view piece = text.substr(0, kPiece);
    const Utf8DecodeResult result = decode_utf8(piece, code_points.data());
    if (result.status == Utf8DecodeStatus::invalid)
      return false;
    if (result.status == Utf8DecodeStatus::truncated_at_end &&
        piece.size() == text.size())
      return false;
    // A sequence the piece's end cuts goes on into the next piece.
    text.remove_prefix(result.status == Utf8DecodeStatus::ok
                           ? piece.size()
                           : result.bytes_read);
  }
  return true;
}

std::optional<JsonLinesProblem>
convert_json_lines(const Normalizer &normalizer, const JsonFieldTree &tree,
                   JsonLinesOptions options, std::string_view block,
                   std::string &out, std::size_t &lines,
                   std::vector<std::string> *values) {
  std::vector<Found> found;
  std::string scratch;
  std::string text;
  Utf8Buffer result;
  std::vector<char> seen(tree.path_count());
  LineScanner scanner(tree, found, scratch);
  out.reserve(out.size() + block.size());
  std::size_t copied = 0; // block bytes up to here are in out
  std::size_t line_start = 0;
  std::size_t number = 0;
  for (; line_start < block.size(); ++number) {
    std::size_t line_end = block.find('\n', line_start);
    if (line_end == std::string_view::npos)
      line_end = block.size();
    const std::string_view line =
        block.substr(line_start, line_end - line_start);
    const std::size_t offset = line_start;
    line_start = line_end + 1;
    if (is_blank(line))
      continue;
    JsonLinesProblem problem;
    problem.line = number;
    if (!scanner.scan_line(line)) {
      if (options.pass_through)
        continue;
      problem.kind = JsonLinesProblem::Kind::malformed;
      problem.reason = scanner.reason();
      problem.column = code_points_before(line, scanner.at()) + 1;
      return problem;
    }
    if (!options.pass_through) {
      std::fill(seen.begin(), seen.end(), 0);
      for (const Found &field : found)
        seen[static_cast<std::size_t>(field.path)] = 1;
      for (std::size_t path = 0; path < seen.size(); ++path)
        if (!seen[path]) {
          problem.kind = JsonLinesProblem::Kind::missing;
          problem.path = path;
          return problem;
        }
    }
    for (const Found &field : found) {
      problem.path = static_cast<std::size_t>(field.path);
      if (field.kind != nullptr) {
        const bool null = field.kind[0] == 'n';
        if (options.pass_through || (null && !options.null_is_error))
          continue;
        problem.kind = JsonLinesProblem::Kind::not_string;
        problem.reason = field.kind;
        return problem;
      }
      const std::string_view literal =
          line.substr(field.start + 1, field.end - field.start - 2);
      std::string_view value = literal;
      if (field.escaped) {
        bool lone = false;
        const std::uint32_t surrogate =
            LineScanner::unescape(literal, text, lone);
        if (lone) {
          if (options.pass_through)
            continue;
          problem.kind = JsonLinesProblem::Kind::lone_surrogate;
          problem.surrogate = surrogate;
          return problem;
        }
        value = text;
      }
      if (values != nullptr)
        values->emplace_back(value);
      if (value.empty() ||
          normalizer.normalize_or_keep(value, result) ==
              NormalizedOrKept::kept ||
          result.view() == value)
        continue;
      // Written as it was: with \u escapes when it had one and was all
      // ASCII, else as UTF-8.
      const std::string_view span =
          line.substr(field.start, field.end - field.start);
      const bool ascii = span.find("\\u") != std::string_view::npos &&
                         std::all_of(span.begin(), span.end(), [](char c) {
                           return static_cast<unsigned char>(c) < 0x80;
                         });
      out.append(block.substr(copied, offset + field.start - copied));
      append_literal(result.view(), ascii, out);
      copied = offset + field.end;
    }
  }
  out.append(block.substr(copied));
  lines = number;
  return std::nullopt;
}

} // namespace quorin
