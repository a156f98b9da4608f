// The substitution pass: char_map once, then labialized_map looked up with
// what char_map produced, expansions written as they are.
#include "support.h"

#include <limits>

namespace quorin::testing {
namespace {

using std::nullopt;

constexpr Count kMaxCount = std::numeric_limits<Count>::max();

// Every UTF-8 length, the edges of the scalar range and a NUL byte.
const std::string kAllKinds = std::string("a\0b", 3) + "\t\n \x7F" + u(0x80) +
                              u(0x7FF) + u(0x800) + u(0xD7FF) + u(0xE000) +
                              u(0xFFFF) + u(0x10000) + u(0x10FFFF) + "zz";

// Keys at the edges of 256-code-point blocks, next to unmapped neighbours.
const StringTable kBlockEdgeKeys = {
    {u(0xFF), "<"}, {u(0x100), ">"}, {u(0x1FFF), "["}, {u(0x10FFFF), "]"}};
const std::string kBlockEdgeText = u(0xFE) + u(0xFF) + u(0x100) + u(0x101) +
                                   u(0x1FFE) + u(0x1FFF) + u(0x2000) +
                                   u(0x10FFFE) + u(0x10FFFF);

const NormalizeCase kSubstitutionCases[] = {
    {"EmptyTextGivesEmptyResult", {{"a", "b"}}, {{"b", "xyz"}}, 1, "", ""},
    {"EmptyTablesAreIdentity", {}, {}, nullopt, kAllKinds, kAllKinds},
    {"EmptyTablesZeroThresholdAreIdentity", {}, {}, 0, kAllKinds, kAllKinds},
    {"CharMapNeverChains", {{"x", "y"}, {"y", "z"}}, {}, nullopt, "xyx", "yzy"},
    {"LabializedLookedUpWithCharMapResult",
     {{"x", "y"}, {"y", "z"}},
     {{"y", "pq"}, {"x", "!"}},
     nullopt,
     "xy",
     "pqz"},
    {"LabializedEntryOfRemappedKeyUnused",
     {{"a", "b"}},
     {{"a", "!"}},
     nullopt,
     "aab",
     "bbb"},
    {"IdentityCharMapEntryStillExpands",
     {{"a", "a"}},
     {{"a", "z"}},
     nullopt,
     "ab",
     "zb"},
    {"ExpansionContainingItsKeyNotReexpanded",
     {},
     {{"k", "kk"}},
     nullopt,
     "k",
     "kk"},
    {"ExpansionNotPassedThroughCharMap",
     {{"x", "y"}},
     {{"k", "xk"}},
     nullopt,
     "kx",
     "xky"},
    {"EmptyReplacementRemoves", {}, {{"h", ""}}, nullopt, "aha", "aa"},
    {"EverythingRemovedGivesEmpty",
     {{"c", "b"}},
     {{"a", ""}, {"b", ""}},
     1,
     "abcba",
     ""},
    {"AsciiToSupplementary",
     {{"a", u(0x1F600)}},
     {},
     nullopt,
     "bab",
     "b" + u(0x1F600) + "b"},
    {"SupplementaryToAscii",
     {{u(0x1F600), "a"}, {u(0x10FFFF), "\t"}},
     {},
     nullopt,
     u(0x1F600) + "b" + u(0x10FFFF),
     "ab\t"},
    {"AsciiExpandsToSupplementary",
     {},
     {{"s", u(0x1D54A) + "!"}},
     nullopt,
     "ss",
     u(0x1D54A) + "!" + u(0x1D54A) + "!"},
    {"SupplementaryExpandsToMixed",
     {},
     {{u(0x10400), "a" + u(0xE9) + u(0x20AC) + u(0x10FFFF)}},
     nullopt,
     u(0x10400) + ".",
     "a" + u(0xE9) + u(0x20AC) + u(0x10FFFF) + "."},
    {"EveryEncodedLengthMapsToEveryOther",
     {{"e", u(0xE9)},
      {u(0xE9), u(0x20AC)},
      {u(0x20AC), u(0x1F600)},
      {u(0x1F600), "e"}},
     {},
     nullopt,
     "e" + u(0xE9) + u(0x20AC) + u(0x1F600),
     u(0xE9) + u(0x20AC) + u(0x1F600) + "e"},
    {"NulAndControlsAreOrdinaryKeysAndValues",
     {{std::string(1, '\0'), "0"}, {"\t", " "}, {"n", std::string(1, '\0')}},
     {{"\n", "<br>"}},
     nullopt,
     std::string("\0\tn\n", 4),
     std::string("0 \0<br>", 7)},
    {"KeysAtBlockEdges",
     kBlockEdgeKeys,
     {},
     nullopt,
     kBlockEdgeText,
     u(0xFE) + "<>" + u(0x101) + u(0x1FFE) + "[" + u(0x2000) + u(0x10FFFE) +
         "]"},
    {"ExpansionKeysAtBlockEdges",
     {},
     kBlockEdgeKeys,
     nullopt,
     kBlockEdgeText,
     u(0xFE) + "<>" + u(0x101) + u(0x1FFE) + "[" + u(0x2000) + u(0x10FFFE) +
         "]"},
};

INSTANTIATE_TEST_SUITE_P(Substitution, NormalizeCases,
                         ::testing::ValuesIn(kSubstitutionCases), case_name);

// Output far longer than the input must come out whole, on the paths with
// and without a repeat limit (they write expansions differently).
TEST(Substitution, LongExpansionsComeOutWhole) {
  std::string expansion;
  for (int i = 0; i < 300; ++i)
    expansion += u(0x61 + i % 26) + u(0x3B1 + i % 20) + u(0x1200 + i % 300) +
                 u(0x1F300 + i);
  std::string text;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    text += (i % 7 == 0) ? "y" : "x";
    expected += (i % 7 == 0) ? "y" : expansion;
  }
  for (const std::optional<Count> threshold :
       {std::optional<Count>(), std::optional<Count>(kMaxCount)}) {
    const Normalizer normalizer =
        from_string_tables({}, {{"x", expansion}}, threshold);
    EXPECT_TRUE(normalizes_to(normalizer, text, expected));
  }
}

// Every scalar value passes through unchanged when nothing maps it, also
// when the tables hold entries elsewhere in its 256-code-point block.
TEST(Substitution, UnmappedCodePointsPassThroughEverywhere) {
  std::string text;
  for (CodePoint c = 0; c <= kMaxCodePoint; ++c)
    if (c < 0xD800 || c > 0xDFFF)
      text += u(c);
  const Normalizer empty = from_string_tables({}, {}, nullopt);
  EXPECT_TRUE(normalizes_to(empty, text, text));

  StringTable sparse;
  std::string expected;
  for (CodePoint c = 0; c <= kMaxCodePoint; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF)
      continue;
    const bool mapped = c % 0x1000 == 0x7F;
    if (mapped)
      sparse[u(c)] = u(c + 1);
    expected += u(mapped ? c + 1 : c);
  }
  const Normalizer normalizer = from_string_tables(sparse, {}, nullopt);
  EXPECT_TRUE(normalizes_to(normalizer, text, expected));
}

// normalize_or_keep reports plain text that comes out unchanged instead of
// copying it; any change, however late in a long text, is written whole.
// (It may also write an identical copy, where telling would cost a scan.)
TEST(Substitution, UnchangedTextIsReportedNotCopied) {
  std::string words;
  for (int i = 0; i < 300; ++i)
    words += "abb cd\n";
  constexpr auto kKept = NormalizedOrKept::kept;
  constexpr auto kNormalized = NormalizedOrKept::normalized;
  struct Row {
    std::optional<Count> threshold;
    std::string text;
    NormalizedOrKept expected;
  } rows[] = {
      {nullopt, words, kKept},
      {2, words, kKept},
      {1, words, kNormalized},
      {2, words + "ccc", kNormalized},
      {nullopt, words + "\u00e9", kNormalized}, // mapped below
      {3, words + "\u00e9", kNormalized},
  };
  for (const Row &row : rows) {
    const Normalizer normalizer =
        from_string_tables({{"\u00e9", "e"}}, {}, row.threshold);
    Utf8Buffer result;
    EXPECT_EQ(normalizer.normalize_or_keep(row.text, result), row.expected)
        << escape(row.text.substr(row.text.size() - 5));
    if (row.expected == kKept)
      EXPECT_EQ(result.size(), 0u);
    else
      EXPECT_EQ(std::string(result.view()),
                std::string(normalizer.normalize(row.text).view()));
  }
}

// The code-point route reports surrogate code points, which are not scalar
// values, wherever they stand and whichever kernel runs; text without them
// is never reported.
TEST(Substitution, CodePointRouteReportsSurrogates) {
  const Normalizer normalizer =
      from_string_tables({{"a", "b"}}, {{"q", "kw"}}, 2);
  for (const Kernel kernel :
       {Kernel::best, Kernel::portable, Kernel::avx2, Kernel::avx512,
        Kernel::avx2_in_groups, Kernel::avx512_in_groups}) {
    for (const std::size_t length : {1u, 7u, 8u, 17u, 100u}) {
      std::vector<CodePoint> text(length, 0x1200);
      CodePointBuffer result;
      EXPECT_EQ(normalizer.normalize(text, result, kernel), Surrogates::none);
      for (const CodePoint surrogate : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu}) {
        for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
          std::vector<CodePoint> bad = text;
          bad[at] = surrogate;
          EXPECT_EQ(normalizer.normalize(bad, result, kernel),
                    Surrogates::found)
              << "length " << length << ", at " << at;
        }
      }
    }
  }
}

} // namespace
} // namespace quorin::testing
