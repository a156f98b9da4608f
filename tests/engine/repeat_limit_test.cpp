// The repeat limit: runs of one non-white-space code point cut to the
// threshold, judged on what substitution produced.
#include "support.h"

#include <limits>
#include <vector>

#include "white_space.h"

namespace quorin::testing {
namespace {

using std::nullopt;

// Largest threshold, used for a limit that never shortens a run.
constexpr Count kMaxCount = std::numeric_limits<Count>::max();

// Control and format code points that resemble spaces but are not among the White_Space code
// points, so the repeat limit applies to them.
const std::string kLookalikeSpaces[] = {u(0x1C),   u(0x1D),   u(0x1E),
                                        u(0x1F),   u(0x180E), u(0x200B),
                                        u(0x2060), u(0xFEFF)};

// Each lookalike three times in a row; with threshold 1 this should reduce to single_lookalikes.
std::string tripled_lookalikes() {
  std::string out;
  for (const std::string &c : kLookalikeSpaces)
    out += c + c + c;
  return out;
}

std::string single_lookalikes() {
  std::string out;
  for (const std::string &c : kLookalikeSpaces)
    out += c;
  return out;
}

// Rows list a name, char_map, labialized_map, threshold, input and expected output. Runs are
// judged after substitution, so the later rows cover runs made, joined or split by char_map and by
// expansions.
const NormalizeCase kRepeatLimitCases[] = {
    {"ThresholdOneKeepsOneCopy", {}, {}, 1, "aaabbb  cc", "ab  c"},
    {"RunOneLongerThanThresholdLosesOne", {}, {}, 2, "aaa", "aa"},
    {"RunAsLongAsThresholdStaysWhole", {}, {}, 2, "aa", "aa"},
    {"RunShorterThanThresholdStaysWhole", {}, {}, 3, "a-bb-", "a-bb-"},
    {"RunAtStartIsLimited", {}, {}, 2, "aaaab", "aab"},
    {"RunAtEndIsLimited", {}, {}, 2, "abbb", "abb"},
    {"RunsSeparatedByOtherCodePoint", {}, {}, 1, "aabaa", "aba"},
    {"AlternationIsNoRun", {}, {}, 1, "abab", "abab"},
    {"NulRunsAreLimited",
     {},
     {},
     1,
     std::string("\0\0\0a\0\0", 6),
     std::string("\0a\0", 3)},
    {"WhiteSpaceRunsStayWhole",
     {},
     {},
     1,
     "   \t\t\t\n\n\n" + repeat(u(0xA0), 3) + repeat(u(0x3000), 3),
     "   \t\t\t\n\n\n" + repeat(u(0xA0), 3) + repeat(u(0x3000), 3)},
    {"WhiteSpaceSplitsRuns", {}, {}, 1, "aa aa\taa", "a a\ta"},
    {"LookalikeSpacesAreLimited",
     {},
     {},
     1,
     tripled_lookalikes(),
     single_lookalikes()},
    {"TwoByteRunCountedInCodePoints",
     {},
     {},
     2,
     repeat(u(0xE9), 5),
     repeat(u(0xE9), 2)},
    {"ThreeByteRunCountedInCodePoints",
     {},
     {},
     3,
     repeat(u(0x20AC), 5),
     repeat(u(0x20AC), 3)},
    {"FourByteRunCountedInCodePoints",
     {},
     {},
     2,
     repeat(u(0x1F600), 5),
     repeat(u(0x1F600), 2)},
    {"SharedLeadByteIsNoRun",
     {},
     {},
     1,
     u(0xE9) + u(0xE8) + u(0xE9),
     u(0xE9) + u(0xE8) + u(0xE9)},
    {"RepeatedCombiningMarkIsARun",
     {},
     {},
     1,
     "a" + repeat(u(0x301), 2),
     "a" + u(0x301)},
    {"RepeatedLetterWithMarkIsNoRun",
     {},
     {},
     1,
     repeat("a" + u(0x301), 2),
     repeat("a" + u(0x301), 2)},
    {"AbsentThresholdIsNoLimit", {}, {}, nullopt, "aaaa", "aaaa"},
    {"ZeroThresholdIsNoLimit", {}, {}, 0, "aaaa", "aaaa"},
    {"LargestThresholdLeavesRunsWhole",
     {},
     {},
     kMaxCount,
     "aaaaabbbbbbb",
     "aaaaabbbbbbb"},
    {"ZeroThresholdKeepsSubstitution",
     {{"A", "a"}},
     {{"x", "aa"}},
     0,
     "aAxx",
     "aaaaaa"},
    {"RunCreatedBySubstitution", {{"A", "a"}}, {}, 1, "aA", "a"},
    {"RunJoinedByExpansions", {}, {{"x", "aa"}}, 2, "xx", "aa"},
    {"ExpansionJoinsRunsAroundIt", {}, {{"x", "ab"}}, 2, "aaxbb", "aabb"},
    {"RemovedCodePointJoinsRuns", {}, {{"h", ""}}, 1, "aha", "a"},
    {"WhiteSpaceInsideExpansionSplitsRuns",
     {},
     {{"x", "a a"}},
     1,
     "xx",
     "a a a"},
    {"SubstitutionMakesWhiteSpace", {{"_", " "}}, {}, 1, "__", "  "},
    {"SubstitutionUnmakesWhiteSpace", {{" ", "_"}}, {}, 1, "  ", "_"},
    {"ExpansionMakesWhiteSpace",
     {},
     {{"_", u(0x3000)}},
     1,
     "__",
     repeat(u(0x3000), 2)},
    {"ExpansionUnmakesWhiteSpace", {}, {{"\t", "--"}}, 1, "\t\t", "-"},
    {"CharMapToWhiteSpaceThenExpanded",
     {{"_", " "}},
     {{" ", "ab"}},
     1,
     "__ ",
     "ababab"},
};

// Runs each row as a NormalizeCases test named by case_name.
INSTANTIATE_TEST_SUITE_P(RepeatLimit, NormalizeCases,
                         ::testing::ValuesIn(kRepeatLimitCases), case_name);

// Every scalar value written twice, threshold 1: exactly the 25 white-space
// code points keep both copies. Covers the near misses around each of them.
TEST(RepeatLimit, OnlyTheWhiteSpaceCodePointsEscapeTheLimit) {
  // Each scalar value, surrogates skipped, is written twice in ascending order, so every pair is
  // its own run.
  std::string text;
  for (CodePoint c = 0; c <= kMaxCodePoint; ++c)
    if (c < 0xD800 || c > 0xDFFF)
      text += u(c) + u(c);

  // Same with a table entry in every block, so no block is left to the
  // engine's shared all-absent page.
  StringTable everywhere;
  // Identity entries at offset 0xFF of each block leave the text unchanged while giving every
  // block a table entry.
  for (CodePoint block = 0; block <= kMaxCodePoint; block += 0x100)
    if (block < 0xD800 || block > 0xDFFF)
      everywhere[u(block + 0xFF)] = u(block + 0xFF);

  // Runs once with empty tables and once with the per-block entries.
  for (const StringTable &char_map : {StringTable(), everywhere}) {
    const Normalizer normalizer = from_string_tables(char_map, {}, 1);
    const RouteResults got = normalize_both(normalizer, text);
    for (const auto &[name, result] : got.all()) {
      SCOPED_TRACE(name);
      const std::vector<std::uint32_t> cps = model::decode_utf8(*result);
      std::vector<CodePoint> misjudged;
      std::size_t i = 0;
      for (CodePoint c = 0; c <= kMaxCodePoint; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
          continue;
        // With threshold 1, a white-space pair stays whole and every other pair drops to one copy.
        const std::size_t copies = model::is_white_space(c) ? 2 : 1;
        std::size_t seen = 0;
        // Consumes at most two copies of c. A missing or extra copy makes seen differ from copies,
        // or leaves a stray code point that misaligns the values that follow.
        while (i < cps.size() && cps[i] == c && seen < 2) {
          ++i;
          ++seen;
        }
        if (seen != copies)
          misjudged.push_back(c);
      }
      // All output must be consumed, so nothing extra trails the last expected value.
      EXPECT_EQ(i, cps.size());
      EXPECT_TRUE(misjudged.empty())
          << misjudged.size() << " code points misjudged, the first U+"
          << std::hex << misjudged.front();
    }
  }

  // The engine's white-space test must agree with the model on every value up to kMaxCodePoint,
  // surrogates included, and accept exactly 25 of them.
  std::size_t white_space = 0;
  for (CodePoint c = 0; c <= kMaxCodePoint; ++c) {
    EXPECT_EQ(is_white_space(c), model::is_white_space(c)) << std::hex << c;
    white_space += is_white_space(c);
  }
  EXPECT_EQ(white_space, 25u);
}

// Run lengths and thresholds past 16 bits must not wrap.
TEST(RepeatLimit, LongRunsAreCountedExactly) {
  // 70000 copies exceed 65535, the largest 16-bit count.
  const std::string run = repeat(u(0x1200), 70000);
  struct {
    Count threshold;
    std::size_t kept;
  } const rows[] = {
      {65535, 65535}, {65537, 65537}, {70000, 70000}, {kMaxCount, 70000}};
  for (const auto &row : rows) {
    const Normalizer normalizer = from_string_tables({}, {}, row.threshold);
    // The trailing b ends the run, so a count that wrapped or lost copies would show before it.
    const RouteResults got = normalize_both(normalizer, run + "b");
    const std::string expected = repeat(u(0x1200), row.kept) + "b";
    for (const auto &[name, result] : got.all())
      EXPECT_TRUE(*result == expected)
          << name << ", threshold " << row.threshold;
  }
}

} // namespace
} // namespace quorin::testing
