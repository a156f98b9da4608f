// The repeat-limit scope: code points outside it are never cut and end any
// run, as white space does; white space stays exempt inside it.
#include "support.h"

#include <algorithm>
#include <vector>

namespace quorin::testing {
namespace {

using std::nullopt;

// The Ethiopic syllables; the script's punctuation and numerals follow.
const RepeatScope kEthiopicSyllables({{0x1200, 0x135A}});

const std::string kSelam = u(0x1230) + u(0x120B) + u(0x121D); // ሰላም
const std::string kBirr = u(0x1265) + u(0x122D);              // ብር
const std::string kWordSpace = u(0x1361);                     // ፡
const std::string kFullStop = u(0x1362);                      // ።
const std::string kYear =
    u(0x1260) + "2000 " + u(0x12D3) + "." + u(0x121D) + ".";

const NormalizeCase kScopeCases[] = {
    {"EthiopicScopeSparesNumbersAddressesAndMarkup",
     {},
     {},
     2,
     kYear + " 1000 " + kBirr + " www.example.com doc-000111 {\"a\":{}}}",
     kYear + " 1000 " + kBirr + " www.example.com doc-000111 {\"a\":{}}}",
     kEthiopicSyllables},
    {"EthiopicScopeStillCutsEthiopicRuns",
     {},
     {},
     2,
     kSelam + repeat(u(0x121D), 3) + " 2000",
     kSelam + u(0x121D) + " 2000",
     kEthiopicSyllables},
    {"EthiopicPunctuationOutsideScopeIsNeverCut",
     {},
     {},
     1,
     kSelam + u(0x121D) + repeat(kWordSpace, 3) + repeat(kFullStop, 3),
     kSelam + repeat(kWordSpace, 3) + repeat(kFullStop, 3),
     kEthiopicSyllables},
    {"EmptyScopeLimitsNothing",
     {},
     {},
     1,
     "aaabbb\t\t",
     "aaabbb\t\t",
     RepeatScope()},
    {"FullScopeIsTheRuleWithoutScope",
     {},
     {},
     1,
     "aaa  bbb" + repeat(u(0x3000), 2) + repeat(u(0x1200), 2),
     "a  b" + repeat(u(0x3000), 2) + u(0x1200),
     RepeatScope({{0, kMaxCodePoint}})},
    {"WhiteSpaceStaysExemptInsideScope",
     {},
     {},
     1,
     "  \t\t\n\n" + repeat(u(0x85), 2) + repeat(u(0x2028), 2) + "xx",
     "  \t\t\n\n" + repeat(u(0x85), 2) + repeat(u(0x2028), 2) + "x",
     RepeatScope({{0, 0xFF}, {0x2000, 0x20FF}, {'x', 'x'}})},
    {"ExemptCodePointEndsRun",
     {},
     {},
     2,
     "aaa.aaa-.aaa",
     "aa.aa-.aa",
     RepeatScope({{'a', 'a'}})},
    {"ScopeWithoutLimitChangesNothing",
     {{"b", "a"}},
     {},
     nullopt,
     "aaab",
     "aaaa",
     RepeatScope({{'a', 'a'}})},
    {"ScopeJudgesWhatCharMapEmits",
     {{"x", u(0x1200)}, {u(0x1208), "-"}},
     {},
     1,
     "xxx" + repeat(u(0x1208), 3) + "xx",
     u(0x1200) + "---" + u(0x1200),
     kEthiopicSyllables},
    {"ScopeJudgesExpansionTexts",
     {},
     {{"q", u(0x1200) + u(0x1200) + "--"}, {"r", "--"}, {"s", u(0x1200) + "-"}},
     1,
     "q.rr." + u(0x1200) + "s" + "s",
     u(0x1200) + "--.----." + u(0x1200) + "-" + u(0x1200) + "-",
     kEthiopicSyllables},
    {"ExpansionStartingOutsideScopeIsNeverCut",
     {},
     {{"s", "-"}, {"t", "-a"}},
     1,
     repeat("-ss--tt", 4),
     repeat("------a-a", 4),
     RepeatScope({{'a', 'a'}})},
    {"ExpansionEndingOutsideScopeEndsRun",
     {},
     {{"s", "a-"}},
     2,
     "aasaa",
     "aa-aa",
     RepeatScope({{'a', 'a'}})},
};

INSTANTIATE_TEST_SUITE_P(RepeatScope, NormalizeCases,
                         ::testing::ValuesIn(kScopeCases), case_name);

// A scope keeps its code points as ranges sorted, merged and apart, however
// they are given, so that equal sets of code points make equal scopes.
TEST(RepeatScope, RangesAreSortedMergedAndApart) {
  using Ranges = std::vector<RepeatScope::Range>;
  struct {
    Ranges given;
    Ranges kept;
  } const rows[] = {
      {{}, {}},
      {{{5, 9}, {1, 2}}, {{1, 2}, {5, 9}}},
      {{{1, 5}, {3, 9}}, {{1, 9}}},
      {{{1, 4}, {5, 9}}, {{1, 9}}},
      {{{1, 9}, {2, 3}}, {{1, 9}}},
      {{{7, 7}, {7, 7}}, {{7, 7}}},
      {{{9, 1}}, {}},
      {{{9, 1}, {2, 2}}, {{2, 2}}},
      {{{0x10FFF0, 0xFFFFFFFF}, {0x110000, 0x120000}},
       {{0x10FFF0, kMaxCodePoint}}},
      {{{0, kMaxCodePoint}, {0x20, 0x30}}, {{0, kMaxCodePoint}}},
  };
  for (const auto &row : rows) {
    const RepeatScope scope(row.given);
    const auto ranges = scope.ranges();
    EXPECT_EQ(Ranges(ranges.begin(), ranges.end()), row.kept)
        << ::testing::PrintToString(row.given.size()) << " ranges given";
    EXPECT_EQ(scope, RepeatScope(row.kept));
  }
  const RepeatScope scope({{0x10, 0x1F}, {0x30, 0x30}});
  for (const CodePoint c : {0x0Fu, 0x20u, 0x2Fu, 0x31u, kMaxCodePoint})
    EXPECT_FALSE(scope.contains(c)) << c;
  for (const CodePoint c : {0x10u, 0x18u, 0x1Fu, 0x30u})
    EXPECT_TRUE(scope.contains(c)) << c;
  EXPECT_FALSE(RepeatScope().contains(0));
}

// Every scalar value written twice, threshold 1: exactly the code points
// outside the scope and the white space keep both copies. The scope's
// ranges start and end inside blocks, at their edges, and cover blocks
// whole, on their own and with table entries in every block.
TEST(RepeatScope, OnlyCodePointsOutsideTheScopeOrWhiteSpaceEscape) {
  const model::Ranges ranges = {
      {0x41, 0x5A},     {0x61, 0x7A},     {0x100, 0x1FF},
      {0x1200, 0x135A}, {0x1FFF, 0x2100}, {0x3000, 0x3000},
      {0x4E00, 0x9FFF}, {0xE000, 0xE0FF}, {0x1F600, 0x10FFFE}};
  model::Normalizer expected;
  expected.repeat_scope = ranges;
  expected.gemination_threshold = 1;

  std::string text;
  for (CodePoint c = 0; c <= kMaxCodePoint; ++c)
    if (c < 0xD800 || c > 0xDFFF)
      text += u(c) + u(c);
  StringTable everywhere;
  for (CodePoint block = 0; block <= kMaxCodePoint; block += 0x100)
    if (block < 0xD800 || block > 0xDFFF)
      everywhere[u(block + 0x7F)] = u(block + 0x7F);

  for (const StringTable &char_map : {StringTable(), everywhere}) {
    const Normalizer normalizer =
        from_string_tables(char_map, {}, 1, scope_of(ranges));
    const RouteResults got = normalize_both(normalizer, text);
    const auto results = got.all();
    const std::vector<std::uint32_t> expected_code_points =
        model::decode_utf8(expected.normalize(text));
    for (const auto &[name, result] : results) {
      const std::vector<std::uint32_t> cps = model::decode_utf8(*result);
      const auto [mine, theirs] =
          std::mismatch(cps.begin(), cps.end(), expected_code_points.begin(),
                        expected_code_points.end());
      EXPECT_TRUE(mine == cps.end() && theirs == expected_code_points.end())
          << name << " differs first at U+" << std::hex
          << (theirs == expected_code_points.end() ? 0 : *theirs);
    }
  }
}

// Where the scope splits ASCII into many exempt ranges (every second code
// point here), the UTF-8 route's block copy tests each of them: pairs of
// every ASCII code point, in blocks long enough to be copied.
TEST(RepeatScope, AsciiSplitIntoManyRanges) {
  model::Ranges every_second;
  for (CodePoint c = 0; c < 0x80; c += 2)
    every_second.emplace_back(c, c);
  std::string text;
  for (int copy = 0; copy < 3; ++copy)
    for (CodePoint c = 0; c < 0x80; ++c)
      text += repeat(u(c), 1 + (c + copy) % 3);
  for (const Count threshold : {1u, 2u}) {
    model::Normalizer expected;
    expected.repeat_scope = every_second;
    expected.gemination_threshold = threshold;
    const Normalizer normalizer =
        from_string_tables({}, {}, threshold, scope_of(every_second));
    EXPECT_TRUE(normalizes_to(normalizer, text, expected.normalize(text)))
        << "threshold " << threshold;
  }
}

} // namespace
} // namespace quorin::testing
