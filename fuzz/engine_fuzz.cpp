// libFuzzer target: builds two string tables, a threshold, a repeat-limit
// scope and a text from the input bytes, runs the engine on both routes
// (the UTF-8 one also checking its bytes as it decodes them) with every
// kernel the processor runs, whole, cut into pieces carried through by one
// run state, and as those pieces given at once, each a text of its own, and
// compares each result with the naive model normalizer of the engine
// tests. Any difference aborts; any memory or undefined-behaviour fault is
// the sanitizers' to find.
//
// Input layout (every read falls back to zero once the bytes run out, so
// every input is valid):
//   byte 0        bits 0-2: threshold mode: absent, 0, 1, 2, 3, a byte,
//                 2^64-1, a u64 (read next); bits 3-5: scope mode: absent
//                 (0 and 1), empty, everything, or 1 to 4 ranges (read
//                 next), each a selector byte naming a code point as the
//                 text's items do, a byte taking 0-3 from it, and a byte
//                 choosing its length
//   byte 1        bits 0-3: char_map entry count; bits 4-7: the pieces'
//                 length in code points, from a table (0: no pieces)
//   byte 2        labialized_map entry count (mod 16)
//   entries       key text, value text (texts as below)
//   rest          the text to normalize
// A text is a length byte followed by that many code point items; an item
// is one selector byte, mostly naming a code point from a small alphabet
// (so that keys hit and runs form), sometimes a literal scalar value, a run
// of the previous code point, or a stretch of plain ASCII for the block copy.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "change_counts.h"
#include "model.h"
#include "normalizer.h"

namespace {

using quorin::model::decode_utf8;
using quorin::model::encode_utf8;

// Code points that exercise the interesting paths: ASCII letters and white
// space, 2-, 3- and 4-byte encodings, look-alike spaces without the
// White_Space property, a combining mark, the largest scalar value.
constexpr std::uint32_t kAlphabet[] = {
    'a',     'b',      'c',    'k',    ' ',    '\t',   '\n',   0x00,
    0x1C,    0x85,     0xA0,   0xE9,   0x301,  0x1680, 0x2000, 0x200A,
    0x200B,  0x2028,   0x202F, 0x3000, 0xFEFF, 0xD7FF, 0xE000, 0x1F600,
    0x10000, 0x10FFFF, 0x7F,   0x80,   0x7FF,  0x800,  0xFFFF, 0x1200};
constexpr std::size_t kAlphabetSize = sizeof kAlphabet / sizeof kAlphabet[0];

class Reader {
public:
  Reader(const std::uint8_t *data, std::size_t size)
      : m_data(data), m_size(size) {}

  std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  bool empty() const { return m_at >= m_size; }

  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
      value = (value << 8) | byte();
    return value;
  }

  // A scalar value from three bytes: reduced into range, surrogates moved
  // past the gap so that every result is valid.
  std::uint32_t scalar() {
    std::uint32_t value = byte();
    value = (value << 8) | byte();
    value = (value << 8) | byte();
    value %= 0x110000 - 0x800;
    return value < 0xD800 ? value : value + 0x800;
  }

  // Appends one item to out, a sequence of code points.
  void item(std::vector<std::uint32_t> &out) {
    const std::uint8_t selector = byte();
    if (selector < 0xC0) {
      out.push_back(kAlphabet[selector % kAlphabetSize]);
    } else if (selector < 0xE0) {
      out.push_back(scalar());
    } else if (selector < 0xF0) {
      // A run of the previous code point, long enough to cross any block.
      const std::uint32_t last = out.empty() ? 'a' : out.back();
      const std::size_t length = 1 + byte();
      out.insert(out.end(), length, last);
    } else {
      const std::size_t length = 1 + byte();
      for (std::size_t i = 0; i < length; ++i)
        out.push_back(0x20 + byte() % 0x5F);
    }
  }

  std::string text() {
    std::vector<std::uint32_t> code_points;
    const std::size_t items = byte();
    for (std::size_t i = 0; i < items && !empty(); ++i)
      item(code_points);
    return encode_utf8(code_points);
  }

private:
  const std::uint8_t *m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

std::optional<std::uint64_t> read_threshold(Reader &in, std::uint8_t mode) {
  switch (mode % 8) {
  case 0:
    return std::nullopt;
  case 1:
    return 0;
  case 2:
    return 1;
  case 3:
    return 2;
  case 4:
    return 3;
  case 5:
    return in.byte();
  case 6:
    return UINT64_MAX;
  default:
    return in.u64();
  }
}

std::optional<quorin::model::Ranges> read_scope(Reader &in, std::uint8_t mode) {
  mode %= 8;
  if (mode < 2)
    return std::nullopt;
  if (mode == 2)
    return quorin::model::Ranges{};
  if (mode == 3)
    return quorin::model::Ranges{{0, quorin::kMaxCodePoint}};
  constexpr std::uint32_t kLengths[] = {0, 1, 2, 3, 0x7F, 0xFF, 0x100, 0x2000};
  quorin::model::Ranges ranges;
  for (int i = 0; i < mode - 3; ++i) {
    std::vector<std::uint32_t> around;
    in.item(around);
    const std::uint32_t first =
        around.front() - std::min<std::uint32_t>(around.front(), in.byte() % 4);
    ranges.emplace_back(first, first + kLengths[in.byte() % 8]);
  }
  return ranges;
}

// Keys that share a first code point compete, and which one wins is left to
// iteration order, which differs between the engine and the model. Keep
// only the first such key; in char_map an empty value does not compete.
quorin::StringTable read_table(Reader &in, std::size_t entries,
                               bool empty_value_competes) {
  quorin::StringTable table;
  std::set<std::uint32_t> first_code_points;
  for (std::size_t i = 0; i < entries; ++i) {
    std::string key = in.text();
    std::string value = in.text();
    if (!key.empty() && (empty_value_competes || !value.empty()) &&
        !first_code_points.insert(decode_utf8(key).front()).second)
      continue;
    table.insert_or_assign(std::move(key), std::move(value));
  }
  return table;
}

// Every kernel (the best one is one of them); each runs both routes where
// the processor has it.
struct NamedKernel {
  quorin::Kernel kernel;
  const char *utf8_route;
  const char *code_point_route;
};
constexpr NamedKernel kKernels[] = {
    {quorin::Kernel::portable, "UTF-8 (portable)", "code-point (portable)"},
    {quorin::Kernel::avx2, "UTF-8 (avx2)", "code-point (avx2)"},
    {quorin::Kernel::avx512, "UTF-8 (avx512)", "code-point (avx512)"},
    {quorin::Kernel::avx2_in_groups, "UTF-8 (avx2 in groups)",
     "code-point (avx2 in groups)"},
    {quorin::Kernel::avx512_in_groups, "UTF-8 (avx512 in groups)",
     "code-point (avx512 in groups)"}};

[[noreturn]] void mismatch(const char *route, const std::string &text,
                           const std::string &expected,
                           const std::string &got) {
  std::fprintf(stderr,
               "%s route differs from the model\n"
               "  text     (%zu bytes)\n  expected (%zu bytes)\n"
               "  got      (%zu bytes)\n",
               route, text.size(), expected.size(), got.size());
  std::abort();
}

// Every count, in order, as text: two counts are equal when these are.
std::string describe(const quorin::ChangeCounts &counts) {
  std::string out = std::to_string(counts.code_points());
  counts.for_each_folded(
      [&](quorin::CodePoint from, quorin::CodePoint to, quorin::Count count) {
        out += " f" + std::to_string(from) + ">" + std::to_string(to) + "x" +
               std::to_string(count);
      });
  counts.for_each_expanded([&](quorin::CodePoint from,
                               std::span<const quorin::CodePoint> to,
                               quorin::Count count) {
    out += " e" + std::to_string(from) + ">" + std::to_string(to.size()) + "x" +
           std::to_string(count);
  });
  counts.for_each_cut(
      [&](quorin::CodePoint c, quorin::Count count, quorin::Count runs) {
        out += " c" + std::to_string(c) + "x" + std::to_string(count) + "/" +
               std::to_string(runs);
      });
  return out;
}

// Counting changes the result of no route, and every route counts alike
// (the UTF-8 route, checking its bytes or not, and the code-point route,
// each through the kernel), the code points of the text among them.
void check_counts(const quorin::Normalizer &engine, const NamedKernel &named,
                  const std::vector<std::uint32_t> &code_points,
                  const std::string &text, const std::string &expected) {
  quorin::ChangeCounts by_utf8;
  quorin::RunState state;
  quorin::Utf8Buffer utf8;
  engine.normalize(text, utf8, state, by_utf8, named.kernel);
  if (utf8.view() != expected)
    mismatch((std::string(named.utf8_route) + " counting").c_str(), text,
             expected, std::string(utf8.view()));
  quorin::ChangeCounts by_checked;
  state = quorin::RunState();
  const quorin::Normalizer::Checked checked =
      engine.normalize_checked(text, utf8, state, by_checked, named.kernel);
  if (checked.error)
    mismatch((std::string(named.utf8_route) + " checked counting").c_str(),
             text, expected, "(ill-formed UTF-8 reported)");
  if ((checked.outcome == quorin::NormalizedOrKept::kept
           ? std::string_view(text)
           : utf8.view()) != expected)
    mismatch((std::string(named.utf8_route) + " checked counting").c_str(),
             text, expected, std::string(utf8.view()));
  quorin::ChangeCounts by_code_points;
  state = quorin::RunState();
  quorin::CodePointBuffer cps;
  if (engine.normalize(std::span<const quorin::CodePoint>(code_points), cps,
                       state, by_code_points,
                       named.kernel) == quorin::Surrogates::found)
    mismatch((std::string(named.code_point_route) + " counting").c_str(), text,
             expected, "(a surrogate reported)");
  const std::string counts = describe(by_code_points);
  if (describe(by_utf8) != counts ||
      by_utf8.code_points() != code_points.size())
    mismatch((std::string(named.utf8_route) + " counts").c_str(), text, counts,
             describe(by_utf8));
  if (describe(by_checked) != counts)
    mismatch((std::string(named.utf8_route) + " checked counts").c_str(), text,
             counts, describe(by_checked));
}

// The text cut every `piece_length` code points, each piece normalized with
// one run state carried from piece to piece, on both routes and every
// kernel: the pieces' results joined must be the whole text's.
void check_pieces(const quorin::Normalizer &engine,
                  const std::vector<std::uint32_t> &code_points,
                  std::size_t piece_length, const std::string &text,
                  const std::string &expected) {
  const std::span<const quorin::CodePoint> whole(code_points);
  auto piece = [&](std::size_t at) {
    return whole.subspan(at, std::min(piece_length, whole.size() - at));
  };

  for (const NamedKernel &named : kKernels) {
    if (!quorin::kernel_available(named.kernel))
      continue;
    std::string joined;
    quorin::RunState state;
    quorin::Utf8Buffer utf8;
    for (std::size_t at = 0; at < whole.size(); at += piece_length) {
      const auto cps = piece(at);
      engine.normalize(
          encode_utf8(std::vector<std::uint32_t>(cps.begin(), cps.end())), utf8,
          state, named.kernel);
      joined += utf8.view();
    }
    if (joined != expected)
      mismatch((std::string(named.utf8_route) + " in pieces").c_str(), text,
               expected, joined);

    joined.clear();
    state = quorin::RunState();
    quorin::CodePointBuffer cps;
    for (std::size_t at = 0; at < whole.size(); at += piece_length) {
      if (engine.normalize(piece(at), cps, state, named.kernel) ==
          quorin::Surrogates::found)
        mismatch(named.code_point_route, text, expected,
                 "(a surrogate reported)");
      joined += encode_utf8(
          std::vector<std::uint32_t>(cps.data(), cps.data() + cps.size()));
    }
    if (joined != expected)
      mismatch((std::string(named.code_point_route) + " in pieces").c_str(),
               text, expected, joined);
  }
}

// The same pieces as texts of their own, given all at once as a column's
// elements are (end to end in one buffer): each must come out as the
// reference gives it alone, with no run going on from one to the next.
void check_texts(const quorin::Normalizer &engine,
                 const quorin::model::Normalizer &reference,
                 const std::vector<std::uint32_t> &code_points,
                 std::size_t piece_length, const std::string &text) {
  std::string buffer;
  std::vector<std::size_t> piece_ends;
  std::string expected;
  std::vector<std::size_t> expected_ends;
  for (std::size_t at = 0; at < code_points.size(); at += piece_length) {
    const auto from = code_points.begin() + static_cast<std::ptrdiff_t>(at);
    const std::string piece = encode_utf8(std::vector<std::uint32_t>(
        from, from + static_cast<std::ptrdiff_t>(
                         std::min(piece_length, code_points.size() - at))));
    buffer += piece;
    piece_ends.push_back(buffer.size());
    expected += reference.normalize(piece);
    expected_ends.push_back(expected.size());
  }
  std::vector<std::string_view> texts;
  std::size_t start = 0;
  for (const std::size_t end : piece_ends) {
    texts.emplace_back(buffer.data() + start, end - start);
    start = end;
  }
  for (const NamedKernel &named : kKernels) {
    if (!quorin::kernel_available(named.kernel))
      continue;
    quorin::Utf8Buffer out;
    std::vector<std::size_t> ends;
    quorin::Utf8Buffer scratch;
    if (engine.normalize_texts(texts, out, ends, scratch, named.kernel))
      mismatch(named.utf8_route, text, expected, "(ill-formed UTF-8 reported)");
    if (out.view() != expected || ends != expected_ends)
      mismatch((std::string(named.utf8_route) + " texts together").c_str(),
               text, expected, std::string(out.view()));

    std::vector<std::size_t> code_point_ends;
    for (std::size_t at = piece_length; at < code_points.size();
         at += piece_length)
      code_point_ends.push_back(at);
    if (!code_points.empty())
      code_point_ends.push_back(code_points.size());
    quorin::CodePointBuffer result;
    std::vector<std::size_t> result_ends;
    if (engine.normalize_texts(code_points, code_point_ends, result,
                               result_ends,
                               named.kernel) == quorin::Surrogates::found)
      mismatch(named.code_point_route, text, expected,
               "(a surrogate reported)");
    std::string joined;
    std::vector<std::size_t> joined_ends;
    std::size_t from = 0;
    for (const std::size_t to : result_ends) {
      joined += encode_utf8(
          std::vector<std::uint32_t>(result.data() + from, result.data() + to));
      joined_ends.push_back(joined.size());
      from = to;
    }
    if (joined != expected || joined_ends != expected_ends ||
        from != result.size())
      mismatch(
          (std::string(named.code_point_route) + " texts together").c_str(),
          text, expected, joined);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  Reader in(data, size);
  const std::uint8_t modes = in.byte();
  const std::optional<std::uint64_t> threshold = read_threshold(in, modes);
  const std::optional<quorin::model::Ranges> scope = read_scope(in, modes >> 3);
  const std::uint8_t char_byte = in.byte();
  const std::size_t char_entries = char_byte % 16;
  constexpr std::size_t kPieceLengths[] = {0, 1,  2,  3,  4,  5,  7,  8,
                                           9, 15, 16, 17, 31, 33, 64, 100};
  const std::size_t piece_length = kPieceLengths[char_byte >> 4];
  const std::size_t expansion_entries = in.byte() % 16;
  quorin::StringTable char_map = read_table(in, char_entries, false);
  quorin::StringTable labialized_map = read_table(in, expansion_entries, true);

  std::vector<std::uint32_t> code_points;
  while (!in.empty())
    in.item(code_points);
  const std::string text = encode_utf8(code_points);

  const quorin::model::Normalizer model = quorin::model::from_string_tables(
      char_map, labialized_map, threshold, scope);
  std::optional<quorin::RepeatScope> engine_scope;
  if (scope) {
    std::vector<quorin::RepeatScope::Range> ranges;
    for (const auto &[first, last] : *scope)
      ranges.push_back({first, last});
    engine_scope = quorin::RepeatScope(std::move(ranges));
  }
  const quorin::Normalizer engine =
      quorin::from_string_tables(std::move(char_map), std::move(labialized_map),
                                 threshold, std::move(engine_scope));
  const std::string expected = model.normalize(text);

  for (const NamedKernel &named : kKernels) {
    if (!quorin::kernel_available(named.kernel))
      continue;
    quorin::Utf8Buffer utf8;
    quorin::RunState state;
    engine.normalize(text, utf8, state, named.kernel);
    const std::string got_utf8(utf8.view());
    if (got_utf8 != expected)
      mismatch(named.utf8_route, text, expected, got_utf8);
    // The route that checks its bytes as it decodes them, on UTF-8.
    state = quorin::RunState();
    const quorin::Normalizer::Checked checked =
        engine.normalize_checked(text, utf8, state, named.kernel);
    if (checked.error)
      mismatch(named.utf8_route, text, expected, "(ill-formed UTF-8 reported)");
    const std::string got_checked(checked.outcome ==
                                          quorin::NormalizedOrKept::kept
                                      ? std::string_view(text)
                                      : utf8.view());
    if (got_checked != expected)
      mismatch(named.utf8_route, text, expected, got_checked);

    quorin::CodePointBuffer cps;
    // Every code point is a scalar value: reporting a surrogate is a fault.
    if (engine.normalize(std::span<const quorin::CodePoint>(code_points), cps,
                         named.kernel) == quorin::Surrogates::found)
      mismatch(named.code_point_route, text, expected,
               "(a surrogate reported)");
    const std::string got_cps = encode_utf8(
        std::vector<std::uint32_t>(cps.data(), cps.data() + cps.size()));
    if (got_cps != expected)
      mismatch(named.code_point_route, text, expected, got_cps);
    check_counts(engine, named, code_points, text, expected);
  }

  if (piece_length != 0) {
    check_pieces(engine, code_points, piece_length, text, expected);
    check_texts(engine, model, code_points, piece_length, text);
  }
  return 0;
}
