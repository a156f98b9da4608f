// The engine against the naive model on random texts, tables and
// repeat-limit scopes drawn from small alphabets, so that runs, white space,
// exempt code points and table hits are common and every UTF-8 length meets
// every other; each text whole and in pieces.
#include "support.h"

#include "change_counts.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace quorin::testing {
namespace {

// Letters that collide often, every white-space kind that matters, near
// misses, and code points of every UTF-8 length.
const std::vector<CodePoint> kMixedAlphabet = {
    'a',   'b',    'c',    0x00,   ' ',    '\t',    '\n',    0x85,
    0xA0,  0x2028, 0x3000, 0x200B, 0xFEFF, 0x1F,    0xE9,    0x436,
    0x7FF, 0x1200, 0x1210, 0x20AC, 0xFFFF, 0x1F600, 0x10FFFF};

// Long stretches of ASCII, mapped or not, with runs and ASCII white space.
const std::vector<CodePoint> kAsciiHeavyAlphabet = {
    'd', 'e', 'f', 'g', 'h', 'd', 'e', ' ', '\t', 'a', 0xE9, 0x1F600};

// Tables drawn from this leave every ASCII code point unchanged.
const std::vector<CodePoint> kNonAsciiAlphabet = {0xE9,   0x436,   0x1200,
                                                  0x3000, 0x1F600, 0xA0};

// Two neighbouring blocks of one script with plain white space between, so
// that the vector kernel's per-block bitmaps and block switching are met
// over long texts.
const std::vector<CodePoint> kTwoBlockAlphabet = {
    0x1200, 0x1201, 0x1210, 0x12A0, 0x12CB, 0x12FF, 0x1300,
    0x1308, 0x1320, 0x1348, 0x1362, ' ',    ' ',    '\n'};

struct Mode {
  const std::vector<CodePoint> *text_alphabet;
  const std::vector<CodePoint> *table_alphabet;
  std::size_t max_pieces;
};

const Mode kModes[] = {
    {&kMixedAlphabet, &kMixedAlphabet, 40},
    {&kAsciiHeavyAlphabet, &kAsciiHeavyAlphabet, 120},
    {&kAsciiHeavyAlphabet, &kNonAsciiAlphabet, 120},
    {&kTwoBlockAlphabet, &kTwoBlockAlphabet, 200},
    // Long texts with a few replacements among many plain code points, as
    // the vector kernels meet them group after group.
    {&kMixedAlphabet, &kMixedAlphabet, 400},
};

class Generator {
public:
  explicit Generator(std::uint32_t seed) : m_random(seed) {}

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random);
  }
  bool chance(int percent) { return below(100) < std::size_t(percent); }

  CodePoint pick(const std::vector<CodePoint> &alphabet) {
    return alphabet[below(alphabet.size())];
  }

  // Some code points repeated, so that runs of every length up to 5 occur.
  std::string text(const std::vector<CodePoint> &alphabet,
                   std::size_t max_pieces) {
    std::string out;
    const std::size_t pieces = below(max_pieces + 1);
    for (std::size_t i = 0; i < pieces; ++i)
      out += repeat(u(pick(alphabet)), chance(30) ? 1 + below(5) : 1);
    return out;
  }

  // Keys of entries that take part have distinct first code points, so the
  // result does not depend on iteration order; skipped entries may share one.
  StringTable char_map(const std::vector<CodePoint> &alphabet) {
    StringTable table;
    std::set<CodePoint> used;
    const std::size_t entries = below(7);
    for (std::size_t i = 0; i < entries; ++i) {
      if (chance(10)) {
        table[""] = text(alphabet, 2);
        continue;
      }
      const CodePoint first = pick(alphabet);
      const std::string key = u(first) + text(alphabet, 2);
      if (chance(15)) {
        table.emplace(key, "");
        continue;
      }
      if (!used.insert(first).second)
        continue;
      table[key] = u(pick(alphabet)) + text(alphabet, 2);
    }
    return table;
  }

  StringTable labialized_map(const std::vector<CodePoint> &alphabet) {
    StringTable table;
    std::set<CodePoint> used;
    const std::size_t entries = below(6);
    for (std::size_t i = 0; i < entries; ++i) {
      if (chance(10)) {
        table[""] = text(alphabet, 3);
        continue;
      }
      const CodePoint first = pick(alphabet);
      if (!used.insert(first).second)
        continue;
      table[u(first) + text(alphabet, 2)] = text(alphabet, 4);
    }
    return table;
  }

  std::optional<Count> threshold() {
    switch (below(9)) {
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
      return 1 + below(6);
    case 6:
      return std::numeric_limits<Count>::max();
    case 7:
      return (Count{1} << 32) + 1;
    default:
      return 1;
    }
  }

  // Absent often, else ranges around the alphabet's code points: single
  // code points, stretches across block edges, whole blocks, nothing (an
  // empty scope) and everything.
  std::optional<model::Ranges> scope(const std::vector<CodePoint> &alphabet) {
    const std::size_t kind = below(10);
    if (kind < 4)
      return std::nullopt;
    if (kind == 4)
      return model::Ranges{};
    if (kind == 5)
      return model::Ranges{{0, kMaxCodePoint}};
    model::Ranges ranges;
    const std::size_t count = 1 + below(4);
    for (std::size_t i = 0; i < count; ++i) {
      const CodePoint around = pick(alphabet);
      const CodePoint first = around - std::min<CodePoint>(around, below(3));
      static constexpr CodePoint kSpans[] = {0, 1, 2, 0xFF, 0x100, 0x2000};
      ranges.emplace_back(first, first + kSpans[below(std::size(kSpans))]);
    }
    return ranges;
  }

  // Where to cut a text of `size` code points: nowhere, a few places, or
  // before every code point.
  std::vector<std::size_t> cuts(std::size_t size) {
    std::vector<std::size_t> out;
    if (size < 2)
      return out;
    const std::size_t kind = below(4);
    for (std::size_t at = 1; at < size; ++at)
      if (kind == 3 || (kind != 0 && chance(5)))
        out.push_back(at);
    return out;
  }

private:
  std::mt19937 m_random;
};

std::string describe(const StringTable &table) {
  std::ostringstream out;
  for (const auto &[key, value] : table)
    out << " '" << escape(key) << "' -> '" << escape(value) << "'";
  return out.str();
}

std::string describe(const std::optional<model::Ranges> &scope) {
  if (!scope)
    return " absent";
  std::ostringstream out;
  out << std::hex;
  for (const auto &[first, last] : *scope)
    out << " " << first << ".." << last;
  return out.str();
}

::testing::AssertionResult all_give(const RouteResults &got,
                                    const std::string &expected) {
  bool agree = true;
  for (const auto &[name, result] : got.all())
    agree = agree && *result == expected;
  if (agree)
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure()
                 << "expected " << escape(expected);
  for (const auto &[name, result] : got.all())
    failure << "\n" << name << ": " << escape(*result);
  return failure;
}

TEST(Differential, EngineMatchesModel) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    Generator random(seed);
    for (int i = 0; i < 1500; ++i) {
      const Mode &mode = kModes[random.below(std::size(kModes))];
      const StringTable char_map = random.char_map(*mode.table_alphabet);
      const StringTable labialized_map =
          random.labialized_map(*mode.table_alphabet);
      const std::optional<Count> threshold = random.threshold();
      const std::optional<model::Ranges> scope =
          random.scope(*mode.table_alphabet);

      const model::Normalizer expected_normalizer =
          model::from_string_tables(char_map, labialized_map, threshold, scope);
      const Normalizer normalizer = from_string_tables(
          char_map, labialized_map, threshold,
          scope ? std::optional<RepeatScope>(scope_of(*scope)) : std::nullopt);
      SCOPED_TRACE(::testing::Message()
                   << "seed " << seed << " case " << i << "\nchar_map"
                   << describe(char_map) << "\nlabialized_map"
                   << describe(labialized_map) << "\nthreshold "
                   << (threshold ? std::to_string(*threshold) : "absent")
                   << "\nscope" << describe(scope));
      ASSERT_EQ(read_back(normalizer.char_map()), expected_normalizer.char_map);
      ASSERT_EQ(read_back(normalizer.labialized_map()),
                expected_normalizer.labialized_map);

      for (int t = 0; t < 4; ++t) {
        const std::string text =
            random.text(*mode.text_alphabet, mode.max_pieces);
        const std::string expected = expected_normalizer.normalize(text);
        ASSERT_TRUE(normalizes_to(normalizer, text, expected));
        // The same text in pieces, one state carried through them.
        const std::vector<std::size_t> cuts =
            random.cuts(model::decode_utf8(text).size());
        ASSERT_TRUE(
            all_give(normalize_in_pieces(normalizer, text, cuts), expected))
            << "text " << escape(text) << "\ncut before code points"
            << ::testing::PrintToString(cuts);
      }
    }
  }
}

// A replacement of two code points between runs of its first and of its
// last code point, at every offset of Ethiopic text: a vector kernel may
// write a few replacements in a group itself (the AVX-512 one does), and
// the run after one starts afresh at its last code point, also across a
// group's end; the same with a scope that leaves the first (x) and another
// replacement's code point (U+1211) outside, where they are never cut.
TEST(Differential, ReplacementsBetweenRunsAtEveryOffset) {
  const std::string plain = repeat(u(0x1200) + u(0x1208) + u(0x1308), 20);
  const StringTable labialized = {{"q", "xy"}, {u(0x1217), u(0x1211)}};
  const model::Ranges scope = {{0x1200, 0x1210}, {0x1212, 0x135A}, {'y', 'z'}};
  for (const bool scoped : {false, true})
    for (const Count threshold : {1u, 2u, 3u}) {
      const std::optional<model::Ranges> ranges =
          scoped ? std::optional(scope) : std::nullopt;
      const Normalizer normalizer = from_string_tables(
          {{"z", "y"}}, labialized, threshold,
          scoped ? std::optional(scope_of(scope)) : std::nullopt);
      const model::Normalizer expected_normalizer = model::from_string_tables(
          {{"z", "y"}}, labialized, threshold, ranges);
      for (std::size_t offset = 0; offset <= 40; ++offset)
        for (const char *middle : {"xqy", "xxqyy", "qz",
                                   "xq"
                                   "\xe1\x88\x97",
                                   "q q", "qqq"}) {
          const std::string text = plain.substr(0, 3 * offset) + middle + plain;
          ASSERT_TRUE(normalizes_to(normalizer, text,
                                    expected_normalizer.normalize(text)))
              << "threshold " << threshold << ", offset " << offset
              << (scoped ? ", scoped" : "");
        }
    }
}

// A vector kernel chooses, block by block, between its groups and the
// portable loop, from how many lanes need a lookup; the UTF-8 route hands
// it a block of text at a time. Long texts whose stretches alternate
// between few and many looked-up lanes (plain syllables, mapped and
// expanded ones, ASCII), with runs across every kind of boundary, give the
// model's result on both routes with every kernel, whole and in
// pieces.
TEST(Differential, LongTextsSwitchingBetweenKernelsAndPortableLoop) {
  const StringTable char_map = {{u(0x1210), u(0x1200)},
                                {u(0x1211), u(0x1201)},
                                {u(0x1280), u(0x1200)},
                                {"Q", "q"}};
  const StringTable labialized_map = {{u(0x1217), u(0x1201) + u(0x12CB)},
                                      {u(0x1288), u(0x1201) + u(0x12CB)},
                                      {u(0x1248), u(0x1241) + u(0x12CB)}};
  // Plain syllables, looked-up ones (mapped, expanded), and ASCII.
  const std::vector<CodePoint> plain = {0x1200, 0x1208, 0x1230,
                                        0x1260, 0x1361, ' '};
  const std::vector<CodePoint> looked_up = {0x1210, 0x1211, 0x1280, 0x1217,
                                            0x1288, 0x1248, 0x1362};
  const std::vector<CodePoint> ascii = {'a', 'b', 'Q', ' ', '\n'};
  const model::Ranges scope = {{0x1200, 0x135A}, {'a', 'z'}};
  Generator random(7);
  for (int t = 0; t < 12; ++t) {
    std::string text;
    while (model::decode_utf8(text).size() < 9000) {
      const std::size_t kind = random.below(3);
      const std::size_t length = 200 + random.below(3000);
      for (std::size_t i = 0; i < length; ++i) {
        const bool dense = kind == 1 ? random.chance(80) : random.chance(3);
        const CodePoint c = kind == 2 ? random.pick(ascii)
                                      : random.pick(dense ? looked_up : plain);
        text += repeat(u(c), random.chance(5) ? 1 + random.below(4) : 1);
      }
    }
    for (const std::optional<Count> threshold :
         {std::optional<Count>(), std::optional<Count>(2),
          std::optional<Count>(3)}) {
      for (const bool scoped : {false, true}) {
        const std::optional<model::Ranges> ranges =
            scoped ? std::optional(scope) : std::nullopt;
        const Normalizer normalizer = from_string_tables(
            char_map, labialized_map, threshold,
            scoped ? std::optional(scope_of(scope)) : std::nullopt);
        const std::string expected =
            model::from_string_tables(char_map, labialized_map, threshold,
                                      ranges)
                .normalize(text);
        SCOPED_TRACE(::testing::Message()
                     << "text " << t << ", threshold "
                     << (threshold ? std::to_string(*threshold) : "absent")
                     << (scoped ? ", scoped" : ""));
        ASSERT_TRUE(all_give(normalize_both(normalizer, text), expected));
        const std::vector<std::size_t> cuts =
            random.cuts(model::decode_utf8(text).size());
        ASSERT_TRUE(
            all_give(normalize_in_pieces(normalizer, text, cuts), expected));
      }
    }
  }
}

// Bytes that are not UTF-8, given to the route that checks them as it
// decodes: a fault of each kind at every offset of short texts (Ethiopic,
// which goes through blocks of code points however short, ASCII with a
// rare syllable, which goes a sequence at a time, and a mix of every
// length) and around the end of a block of a long one. Every kernel finds
// what find_invalid_utf8 finds, with the same offset, length and cut end.
TEST(Differential, CheckedRouteFindsTheFirstFault) {
  const std::string kFaults[] = {"\x80",
                                 "\xBF\xBF",
                                 "\xC0\xAF",
                                 "\xF5\x80\x80\x80",
                                 "\xFF",
                                 "\xE0\x80\xAF",
                                 "\xF0\x8F\xBF\xBF",
                                 "\xED\xA0\x80",
                                 "\xF4\x90\x80\x80",
                                 "\xC2",
                                 "\xE1\x80",
                                 "\xF1\x80\x80",
                                 "\xE1\x80\xC2\x80",
                                 "\xF1\x80\x80\x80\x80"};
  Generator random(11);
  const std::vector<CodePoint> ethiopic = {0x1200, 0x1210, 0x1217, 0x12A0,
                                           0x1362, ' ',    ' '};
  const std::vector<CodePoint> rarely_ethiopic = {'a', 'b', ' ', 'a', 0x1217};
  // Nothing the tables change: text that counting passes over as a whole.
  const std::vector<CodePoint> left_alone = {'a', ' ', 0x1200, 0x12A0, 0x1362};
  std::vector<std::pair<std::string, std::vector<std::size_t>>> texts;
  for (const auto *alphabet :
       {&ethiopic, &rarely_ethiopic, &kMixedAlphabet, &left_alone}) {
    for (const std::size_t pieces : {3, 12, 60}) {
      std::string text;
      for (std::size_t i = 0; i < pieces; ++i)
        text += u(random.pick(*alphabet));
      std::vector<std::size_t> offsets(text.size() + 1);
      for (std::size_t at = 0; at <= text.size(); ++at)
        offsets[at] = at;
      texts.emplace_back(text, offsets);
    }
  }
  std::string long_text;
  while (long_text.size() < 12000)
    long_text += u(random.pick(ethiopic));
  std::vector<std::size_t> long_offsets;
  for (std::size_t at = 8170; at < 8200; ++at)
    long_offsets.push_back(at);
  for (int i = 0; i < 10; ++i)
    long_offsets.push_back(random.below(long_text.size() + 1));
  texts.emplace_back(long_text, long_offsets);
  // Around the end of the first block of 32 KiB, which both routes take.
  std::string longer_text = long_text;
  while (longer_text.size() < 33000)
    longer_text += u(random.pick(ethiopic));
  std::vector<std::size_t> longer_offsets;
  for (std::size_t at = 32762; at < 32774; ++at)
    longer_offsets.push_back(at);
  texts.emplace_back(longer_text, longer_offsets);

  // With ASCII mapped, and left alone (where counting passes over what
  // the tables leave alone as a whole).
  const StringTable char_maps[] = {{{u(0x1210), u(0x1200)}, {"b", "c"}},
                                   {{u(0x1210), u(0x1200)}}};
  const StringTable labialized_map = {{u(0x1217), u(0x1201) + u(0x12CB)}};
  const model::Ranges scope = {{0x1200, 0x135A}};
  for (const StringTable &char_map : char_maps)
    for (const std::optional<Count> threshold :
         {std::optional<Count>(), std::optional<Count>(2)})
      for (const bool scoped : {false, true}) {
        const Normalizer normalizer = from_string_tables(
            char_map, labialized_map, threshold,
            scoped ? std::optional(scope_of(scope)) : std::nullopt);
        for (const auto &[text, offsets] : texts)
          for (const std::string &fault : kFaults)
            for (const std::size_t at : offsets) {
              std::string faulty = text;
              faulty.insert(at, fault);
              const std::optional<Utf8Error> expected =
                  find_invalid_utf8(faulty);
              ASSERT_TRUE(expected);
              for (const auto &[kernel, name] : named_kernels())
                for (const bool counting : {false, true}) {
                  Utf8Buffer out;
                  RunState state;
                  ChangeCounts counts;
                  const std::optional<Utf8Error> got =
                      counting
                          ? normalizer
                                .normalize_checked(faulty, out, state, counts,
                                                   kernel)
                                .error
                          : normalizer
                                .normalize_checked(faulty, out, state, kernel)
                                .error;
                  const std::string route =
                      name + (counting ? ", counting" : "");
                  ASSERT_TRUE(got) << route << ", fault at " << at << " of "
                                   << text.size() << " bytes";
                  EXPECT_EQ(got->offset, expected->offset) << route;
                  EXPECT_EQ(got->length, expected->length) << route;
                  EXPECT_EQ(got->truncated, expected->truncated) << route;
                }
            }
      }
}

// Many texts normalized at once, as a column's elements are: each must
// come out as it does alone, with no run going on from one text to the
// next (the texts are drawn from few code points, with runs, so that one
// often ends with what the next starts with). Most lie end to end in one
// buffer, with empty ones among them (some pointing elsewhere), a few
// elsewhere or long; some sets have a fault put into one text, or a text
// that starts inside a sequence the one before began (UTF-8 together, not
// on its own): the first such text is reported, with its own finding, and
// the results before it are there.
TEST(Differential, TextsTogetherComeOutAsEachAlone) {
  Generator random(12);
  const std::string elsewhere = u(0x1210) + u(0x1210) + "a";
  for (int round = 0; round < 400; ++round) {
    const Mode &mode = kModes[random.below(std::size(kModes))];
    const StringTable char_map = random.char_map(*mode.table_alphabet);
    const StringTable labialized_map =
        random.labialized_map(*mode.table_alphabet);
    const std::optional<Count> threshold = random.threshold();
    const std::optional<model::Ranges> scope =
        random.scope(*mode.table_alphabet);
    const model::Normalizer expected_normalizer =
        model::from_string_tables(char_map, labialized_map, threshold, scope);
    const Normalizer normalizer = from_string_tables(
        char_map, labialized_map, threshold,
        scope ? std::optional<RepeatScope>(scope_of(*scope)) : std::nullopt);

    std::vector<std::string> pieces(1 + random.below(60));
    for (std::string &piece : pieces)
      piece = random.text(*mode.text_alphabet,
                          random.chance(5) ? 300 : random.below(12));
    const std::size_t kind = random.below(4);
    const std::size_t bad = random.below(pieces.size());
    if (kind == 1) {
      pieces[bad].insert(random.below(pieces[bad].size() + 1), "\xE1\x80");
    } else if (kind == 2 && bad + 1 < pieces.size()) {
      // A sequence whose last bytes are the next text's first.
      pieces[bad] += "\xE1\x88";
      pieces[bad + 1].insert(0, "\x80");
    }
    std::string buffer;
    for (const std::string &piece : pieces)
      buffer += piece;
    std::vector<std::string_view> texts;
    std::size_t at = 0;
    for (const std::string &piece : pieces) {
      if (piece.empty() && random.chance(30))
        texts.emplace_back(); // no bytes at all
      else if (random.chance(3))
        texts.emplace_back(piece); // its own bytes, elsewhere
      else
        texts.emplace_back(buffer.data() + at, piece.size());
      at += piece.size();
    }
    if (random.chance(10))
      texts.emplace_back(elsewhere);

    std::string expected;
    std::vector<std::size_t> expected_ends;
    std::optional<Normalizer::TextError> expected_error;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (const std::optional<Utf8Error> error = find_invalid_utf8(texts[i])) {
        expected_error = Normalizer::TextError{i, *error};
        break;
      }
      expected += expected_normalizer.normalize(std::string(texts[i]));
      expected_ends.push_back(expected.size());
    }
    for (const auto &[kernel, name] : named_kernels()) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", " << name);
      // Appended after what the buffer holds.
      Utf8Buffer out;
      char *before = out.start(6);
      std::memcpy(before, "before", 6);
      out.finish(before + 6);
      std::vector<std::size_t> ends;
      Utf8Buffer scratch;
      const std::optional<Normalizer::TextError> error =
          normalizer.normalize_texts(texts, out, ends, scratch, kernel);
      ASSERT_EQ(error.has_value(), expected_error.has_value());
      if (error) {
        EXPECT_EQ(error->index, expected_error->index);
        EXPECT_EQ(error->error.offset, expected_error->error.offset);
        EXPECT_EQ(error->error.length, expected_error->error.length);
        EXPECT_EQ(error->error.truncated, expected_error->error.truncated);
      }
      ASSERT_EQ(out.view(), "before" + expected) << escape(out.view());
      for (std::size_t &end : ends)
        end -= 6;
      ASSERT_EQ(ends, expected_ends);
    }
  }
}

// More texts than a group holds, and more bytes, all end to end: runs of
// one code point in every text, cut to the threshold in each one alone.
TEST(Differential, TextsTogetherAcrossGroups) {
  const Normalizer normalizer = from_string_tables({}, {}, 2);
  const std::string pieces[] = {u(0x1200) + u(0x1200) + u(0x1200), "",
                                u(0x1200), "aaa"};
  std::string buffer;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < 30000; ++i) {
    buffer += pieces[i % 4];
    lengths.push_back(pieces[i % 4].size());
  }
  std::vector<std::string_view> texts;
  std::string expected;
  std::vector<std::size_t> expected_ends;
  std::size_t at = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    texts.emplace_back(buffer.data() + at, lengths[i]);
    at += lengths[i];
    const std::string kept[] = {u(0x1200) + u(0x1200), "", u(0x1200), "aa"};
    expected += kept[i % 4];
    expected_ends.push_back(expected.size());
  }
  for (const auto &[kernel, name] : named_kernels()) {
    Utf8Buffer out;
    std::vector<std::size_t> ends;
    Utf8Buffer scratch;
    ASSERT_FALSE(normalizer.normalize_texts(texts, out, ends, scratch, kernel));
    EXPECT_EQ(out.view(), expected) << name;
    EXPECT_EQ(ends, expected_ends) << name;
  }
}

// Texts together whose neighbours meet on equal code points, as the
// substitution emits them (the same letter, a letter mapped to the one
// before, an expansion ending in it), with empty texts between, and runs
// of every length so that a text starts at every lane of a kernel's group:
// the repeat limit starts afresh at each text, under thresholds below and
// above a group's lanes and with a scope, and each text's end is told, on
// both routes.
TEST(Differential, TextsMeetingOnEqualCodePointsStartAfresh) {
  const std::string ha = u(0x1200);
  const std::string hha = u(0x1210);
  const StringTable char_map = {{"b", "a"}, {hha, ha}};
  const StringTable labialized_map = {{"q", "ka"}, {u(0x1217), ha + ha}};
  std::vector<std::vector<std::string>> sets = {
      {"aa", "aa", "a", "aaa", "a"},
      {"xa", "bx", "b", "ab", "ba", "bbb"},
      {"q", "a", "aq", "aa", "qq", "a"},
      {"", "", "a", "", "", "aa", "a", ""},
      {"a ", " a", "a", " ", "a"},
      {ha + ha, hha, ha + ha + ha, hha + ha, u(0x1217), ha},
  };
  // Few replacements to a group, which the vector kernels write themselves.
  std::vector<std::string> replaced;
  for (int i = 0; i < 8; ++i)
    for (const char *piece : {"q", "a", "xyzw", "kq", "ax", "yzwv"})
      replaced.push_back(piece);
  sets.push_back(replaced);
  for (const std::string &letter : {std::string("a"), ha}) {
    std::vector<std::string> runs;
    for (std::size_t length = 1; length <= 40; ++length)
      runs.push_back(repeat(letter, length));
    sets.push_back(runs);
  }
  for (const std::optional<Count> threshold :
       {std::optional<Count>(), std::optional<Count>(1),
        std::optional<Count>(2), std::optional<Count>(3),
        std::optional<Count>(20)})
    for (const bool scoped : {false, true}) {
      const model::Ranges scope = {{0x1200, 0x135A}};
      const std::optional<model::Ranges> scope_if =
          scoped ? std::optional(scope) : std::nullopt;
      const model::Normalizer expected_normalizer = model::from_string_tables(
          char_map, labialized_map, threshold, scope_if);
      const Normalizer normalizer = from_string_tables(
          char_map, labialized_map, threshold,
          scoped ? std::optional(scope_of(scope)) : std::nullopt);
      for (const std::vector<std::string> &pieces : sets) {
        std::string buffer;
        for (const std::string &piece : pieces)
          buffer += piece;
        std::vector<std::string_view> texts;
        std::string expected;
        std::vector<std::size_t> expected_ends;
        std::size_t at = 0;
        for (const std::string &piece : pieces) {
          texts.emplace_back(buffer.data() + at, piece.size());
          at += piece.size();
          expected += expected_normalizer.normalize(piece);
          expected_ends.push_back(expected.size());
        }
        for (const auto &[kernel, name] : named_kernels()) {
          SCOPED_TRACE(::testing::Message()
                       << name << ", threshold "
                       << (threshold ? std::to_string(*threshold) : "none")
                       << (scoped ? ", scoped" : "") << ", " << escape(buffer));
          Utf8Buffer out;
          std::vector<std::size_t> ends;
          Utf8Buffer scratch;
          ASSERT_FALSE(
              normalizer.normalize_texts(texts, out, ends, scratch, kernel));
          EXPECT_EQ(escape(out.view()), escape(expected));
          EXPECT_EQ(ends, expected_ends);

          // The same texts on the code-point route.
          const std::vector<std::uint32_t> code_points =
              model::decode_utf8(buffer);
          std::vector<std::size_t> code_point_ends;
          for (const std::string &piece : pieces)
            code_point_ends.push_back(
                (code_point_ends.empty() ? 0 : code_point_ends.back()) +
                model::decode_utf8(piece).size());
          CodePointBuffer result;
          std::vector<std::size_t> result_ends;
          ASSERT_EQ(normalizer.normalize_texts(code_points, code_point_ends,
                                               result, result_ends, kernel),
                    Surrogates::none);
          std::vector<std::size_t> result_byte_ends;
          std::string encoded;
          std::size_t from = 0;
          for (const std::size_t to : result_ends) {
            encoded += model::encode_utf8(std::vector<std::uint32_t>(
                result.data() + from, result.data() + to));
            result_byte_ends.push_back(encoded.size());
            from = to;
          }
          EXPECT_EQ(from, result.size());
          EXPECT_EQ(escape(encoded), escape(expected));
          EXPECT_EQ(result_byte_ends, expected_ends);
        }
      }
    }
}

// ASCII text is copied in blocks when nothing in a block can be cut. Put a
// run of every length at every offset across several block boundaries, with
// and without white space next to it, and compare with the model.
TEST(Differential, RunsAtEveryOffsetOfAsciiText) {
  const std::string distinct = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghij";
  for (const std::optional<Count> threshold :
       {std::optional<Count>(), std::optional<Count>(1),
        std::optional<Count>(2), std::optional<Count>(3),
        std::optional<Count>(4)}) {
    const Normalizer normalizer = from_string_tables({}, {}, threshold);
    const model::Normalizer expected_normalizer =
        model::from_string_tables({}, {}, threshold);
    for (std::size_t offset = 0; offset <= 40; ++offset)
      for (std::size_t length = 1; length <= 5; ++length)
        for (const char *around : {"", " ", "x", "\tx"}) {
          const std::string text = distinct.substr(0, offset) + around +
                                   std::string(length, 'x') + around +
                                   distinct + repeat("yy", length);
          ASSERT_TRUE(normalizes_to(normalizer, text,
                                    expected_normalizer.normalize(text)))
              << "threshold " << threshold.value_or(0);
        }
  }
}

} // namespace
} // namespace quorin::testing
