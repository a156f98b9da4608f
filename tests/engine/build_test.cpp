// Reducing the string tables: first code point of each key (and of each
// char_map value), empty texts skipped by each table's own rule.
#include "support.h"

#include <limits>
#include <set>

namespace quorin::testing {
namespace {

using std::nullopt;
using CharEntries = std::map<CodePoint, CodePoint>;
using ExpansionEntries = std::map<CodePoint, std::string>;

// One case of reduction: the string tables given, and the tables expected back. chars holds
// char_map's expected entries, one code point to one, and expansions holds labialized_map's, a
// code point to a whole text.
struct ReductionCase {
  const char *name;
  StringTable char_map;
  StringTable labialized_map;
  CharEntries chars;
  ExpansionEntries expansions;
};

// Each table follows its own rule. A char_map entry {"ab", "cd"} becomes 'a' to 'c'. An empty
// value drops a char_map entry but is kept in labialized_map. An empty key is dropped from both
// tables.
const ReductionCase kReductionCases[] = {
    {"SingleCodePoints",
     {{"a", "b"}},
     {{"h", "x"}},
     {{'a', 'b'}},
     {{'h', "x"}}},
    {"CharMapKeyAndValueCutToFirstCodePoint",
     {{"ab", "cd"}},
     {},
     {{'a', 'c'}},
     {}},
    {"CharMapEntryWithEmptyValueSkipped", {{"a", ""}}, {}, {}, {}},
    {"EmptyKeysSkippedInBothTables", {{"", "x"}}, {{"", "y"}}, {}, {}},
    {"LabializedEntryWithEmptyValueKept", {}, {{"h", ""}}, {}, {{'h', ""}}},
    {"LabializedKeyCutValueWhole", {}, {{"qu", "kw"}}, {}, {{'q', "kw"}}},
    {"ReducedByCodePointNotByte",
     {{u(0xE9), u(0x1F600) + "xyz"}, {"e" + u(0x301), "E"}},
     {{u(0x10FFFF) + "z", u(0x20AC) + u(0x20AC)}},
     {{0xE9, 0x1F600}, {'e', 'E'}},
     {{0x10FFFF, u(0x20AC) + u(0x20AC)}}},
    {"TablesReducedIndependently",
     {{"a", "b"}},
     {{"a", "z"}},
     {{'a', 'b'}},
     {{'a', "z"}}},
    {"EmptyStringTablesGiveEmptyTables", {}, {}, {}, {}},
};

TEST(Build, ReducesEachTableByItsOwnRules) {
  for (const ReductionCase &c : kReductionCases) {
    SCOPED_TRACE(c.name);
    const Normalizer normalizer =
        from_string_tables(c.char_map, c.labialized_map, nullopt);
    // The read-back contents and the reported size are both compared with the expected entries.
    EXPECT_EQ(read_back(normalizer.char_map()), c.chars);
    EXPECT_EQ(normalizer.char_map().size(), c.chars.size());
    EXPECT_EQ(read_back(normalizer.labialized_map()), c.expansions);
    EXPECT_EQ(normalizer.labialized_map().size(), c.expansions.size());
    // Lookups by find must agree with the read-back entries, key by key.
    for (const auto &[key, value] : c.chars)
      EXPECT_EQ(normalizer.char_map().find(key), value);
    for (const auto &[key, text] : c.expansions) {
      const std::string *found = normalizer.labialized_map().find(key);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, text);
    }
    // No case has a key whose first code point is 'z' in char_map or 'm' in labialized_map, so
    // both lookups must report a miss.
    EXPECT_EQ(normalizer.char_map().find('z'), kNoCodePoint);
    EXPECT_EQ(normalizer.labialized_map().find('m'), nullptr);
  }
}

// The threshold comes back unchanged: absent stays absent, and 0 is kept as 0 rather than read as
// absent, up to the largest Count.
TEST(Build, StoresThresholdAsGiven) {
  for (const std::optional<Count> threshold :
       {std::optional<Count>(), std::optional<Count>(0),
        std::optional<Count>(1),
        std::optional<Count>(std::numeric_limits<Count>::max())}) {
    EXPECT_EQ(from_string_tables({}, {}, threshold).gemination_threshold(),
              threshold);
  }
}

// The same string tables laid out in many bucket orders, so that both
// visiting orders of two keys are met.
std::vector<StringTable> layouts(const StringTable &entries) {
  // There are 64 layouts, one for each bucket count from 1 to 64. Each gets buckets % 5 filler
  // entries ("0" to "3", valued "#") before the real entries, which shifts where those land and
  // the order they are visited in.
  std::vector<StringTable> out;
  for (std::size_t buckets = 1; buckets <= 64; ++buckets) {
    StringTable table;
    table.rehash(buckets);
    for (int filler = 0; filler < static_cast<int>(buckets % 5); ++filler)
      table.emplace(std::to_string(filler), "#");
    for (const auto &entry : entries)
      table.insert(entry);
    out.push_back(std::move(table));
  }
  return out;
}

// "a" and "ac" have empty values, so char_map skips them. "ab" then always gives 'y', whichever
// key is visited first.
TEST(Build, SkippedEntryNeverCompetes) {
  for (StringTable &char_map : layouts({{"a", ""}, {"ab", "y"}, {"ac", ""}})) {
    const Normalizer normalizer = from_string_tables(char_map, {}, nullopt);
    EXPECT_EQ(normalizer.char_map().find('a'), CodePoint{'y'});
  }
}

// Both keys reduce to 'a'. The winner depends on the visiting order, so the test only requires one
// of the two values.
TEST(Build, CompetingKeysGiveOneOfTheirValues) {
  for (StringTable &char_map : layouts({{"a", "x"}, {"ab", "y"}})) {
    const CodePoint value =
        from_string_tables(char_map, {}, nullopt).char_map().find('a');
    EXPECT_TRUE(value == 'x' || value == 'y') << value;
  }
  // An empty replacement text takes part like any other.
  for (StringTable &labialized_map : layouts({{"a", ""}, {"ab", "xyz"}})) {
    const Normalizer normalizer =
        from_string_tables({}, labialized_map, nullopt);
    // An empty text is still an entry, so find must not miss here.
    const std::string *text = normalizer.labialized_map().find('a');
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(*text == "" || *text == "xyz") << *text;
  }
}

// Fields: name, char_map, labialized_map, threshold, input, expected output. "qu" with {"qu",
// "kw"} gives "kwu": the key is cut to 'q', so 'q' becomes "kw" and 'u' passes through. For "e" +
// U+0301, only 'e' is mapped, so the mark stays between the replaced letters.
const NormalizeCase kBuildCases[] = {
    {"OnlyFirstCodePointOfKeyMatters", {{"ab", "cd"}}, {}, nullopt, "ab", "cb"},
    {"CharMapEntryWithEmptyValueHasNoEffect",
     {{"a", ""}},
     {},
     nullopt,
     "aa",
     "aa"},
    {"EmptyKeysHaveNoEffect", {{"", "x"}}, {{"", "y"}}, 1, "a b", "a b"},
    {"LabializedKeyTailPlaysNoPart", {}, {{"qu", "kw"}}, nullopt, "qu", "kwu"},
    {"KeyWithCombiningMarkAppliesToBareLetter",
     {{"e" + u(0x301), "E"}},
     {},
     nullopt,
     "e" + u(0x301) + "e",
     "E" + u(0x301) + "E"},
    {"FourByteValueKeptWhole",
     {{"a", u(0x1F600) + "b"}},
     {},
     nullopt,
     "a",
     u(0x1F600)},
};

INSTANTIATE_TEST_SUITE_P(Build, NormalizeCases,
                         ::testing::ValuesIn(kBuildCases), case_name);

} // namespace
} // namespace quorin::testing
