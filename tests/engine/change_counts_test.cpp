// The engine's change counts and traces against an independent count: the
// engine's own tables read back (which of two keys that share a first code
// point won is the engine's to say), substitution and the repeat limit
// replayed as two plain passes, on random texts whole and in pieces,
// through both routes and every kernel.
#include "support.h"

#include "change_counts.h"

#include <random>
#include <set>
#include <tuple>

namespace quorin::testing {
namespace {

struct Expected {
  Count code_points = 0;
  std::map<CodePoint, std::pair<CodePoint, Count>> folded;
  std::map<CodePoint, std::pair<std::vector<CodePoint>, Count>> expanded;
  std::map<CodePoint, std::pair<Count, Count>> cut; // count, runs
  std::vector<ChangeSpan> spans;
  std::vector<CodePoint> result;
};

struct Got {
  Count code_points = 0;
  std::map<CodePoint, std::pair<CodePoint, Count>> folded;
  std::map<CodePoint, std::pair<std::vector<CodePoint>, Count>> expanded;
  std::map<CodePoint, std::pair<Count, Count>> cut;
  friend bool operator==(const Got &, const Got &) = default;
};

Got got_from(const ChangeCounts &counts) {
  Got got;
  got.code_points = counts.code_points();
  counts.for_each_folded([&](CodePoint from, CodePoint to, Count count) {
    got.folded[from] = {to, count};
  });
  counts.for_each_expanded([&](CodePoint from, std::span<const CodePoint> to,
                               Count count) {
    got.expanded[from] = {std::vector<CodePoint>(to.begin(), to.end()), count};
  });
  counts.for_each_cut([&](CodePoint c, Count count, Count runs) {
    got.cut[c] = {count, runs};
  });
  return got;
}

Got got_from(const Expected &expected) {
  return {expected.code_points, expected.folded, expected.expanded,
          expected.cut};
}

// The independent count: the normalizer's tables as it reports them, the
// two passes one after the other, and runs counted over the whole text.
Expected count_independently(const Normalizer &normalizer,
                             const std::vector<CodePoint> &text,
                             const std::optional<model::Ranges> &scope) {
  const std::map<CodePoint, CodePoint> char_map =
      read_back(normalizer.char_map());
  const std::map<CodePoint, std::string> labialized_map =
      read_back(normalizer.labialized_map());
  const Count threshold = normalizer.gemination_threshold().value_or(0);
  auto exempt = [&](CodePoint c) {
    if (model::is_white_space(c))
      return true;
    if (!scope)
      return false;
    for (const auto &[first, last] : *scope)
      if (first <= c && c <= last)
        return false;
    return true;
  };

  Expected expected;
  expected.code_points = text.size();
  // (code point, input index) after substitution.
  std::vector<std::pair<CodePoint, std::size_t>> substituted;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const CodePoint c = text[index];
    const auto mapped = char_map.find(c);
    const CodePoint m = mapped == char_map.end() ? c : mapped->second;
    const auto expansion = labialized_map.find(m);
    if (expansion != labialized_map.end()) {
      const std::vector<std::uint32_t> to =
          model::decode_utf8(expansion->second);
      if (!(to.size() == 1 && to[0] == c)) {
        auto &entry = expected.expanded[c];
        entry.first = to;
        ++entry.second;
        expected.spans.push_back({index, ChangeKind::expanded, to.size(), 0});
      }
      for (const CodePoint x : to)
        substituted.emplace_back(x, index);
      continue;
    }
    if (m != c) {
      auto &entry = expected.folded[c];
      entry.first = m;
      ++entry.second;
      expected.spans.push_back({index, ChangeKind::folded, 1, 0});
    }
    substituted.emplace_back(m, index);
  }

  CodePoint previous = kNoCodePoint;
  Count run = 0;
  for (const auto &[x, index] : substituted) {
    run = x == previous && !exempt(x) ? run + 1 : 1;
    previous = x;
    if (threshold == 0 || exempt(x) || run <= threshold) {
      expected.result.push_back(x);
      continue;
    }
    auto &entry = expected.cut[x];
    ++entry.first;
    entry.second += run == threshold + 1;
    const std::size_t i = index; // structured bindings: not capturable
    auto span = std::find_if(expected.spans.begin(), expected.spans.end(),
                             [&](const ChangeSpan &s) { return s.index == i; });
    if (span == expected.spans.end()) {
      span = std::find_if(expected.spans.begin(), expected.spans.end(),
                          [&](const ChangeSpan &s) { return s.index > i; });
      span = expected.spans.insert(span, {index, ChangeKind::kept, 1, 0});
    }
    --span->written;
    ++span->cut;
  }
  return expected;
}

// Small alphabets, so that table hits, runs and white space are common;
// the keys of a table often share a first code point.
const std::vector<CodePoint> kAlphabet = {
    'a', 'b', ' ', 0xA0, 0x1200, 0x1201, 0x1210, 0x20AC, 0x1F600};
// Long stretches of ASCII with runs, and tables that leave ASCII alone: the
// UTF-8 route then lets its own block copies tell where nothing changed.
const std::vector<CodePoint> kAsciiHeavyAlphabet = {'a', 'a',  'b', 'c',
                                                    ' ', '\n', 'd', 0x1200};
const std::vector<CodePoint> kNonAsciiAlphabet = {0x1200, 0x1201, 0xA0};

struct Mode {
  const std::vector<CodePoint> *text_alphabet;
  const std::vector<CodePoint> *table_alphabet;
  std::size_t most_pieces;
};
const Mode kModes[] = {{&kAlphabet, &kAlphabet, 60},
                       {&kAsciiHeavyAlphabet, &kNonAsciiAlphabet, 1500}};

class Random {
public:
  explicit Random(std::uint32_t seed) : m_random(seed) {}
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random);
  }
  CodePoint pick(const std::vector<CodePoint> &alphabet) {
    return alphabet[below(alphabet.size())];
  }
  std::string text(const std::vector<CodePoint> &alphabet, std::size_t most) {
    std::string out;
    const std::size_t pieces = below(most + 1);
    for (std::size_t i = 0; i < pieces; ++i)
      out += repeat(u(pick(alphabet)), below(3) == 0 ? 1 + below(5) : 1);
    return out;
  }
  StringTable table(const std::vector<CodePoint> &alphabet,
                    std::size_t most_entries, std::size_t most_value) {
    StringTable table;
    const std::size_t entries = below(most_entries + 1);
    for (std::size_t i = 0; i < entries; ++i)
      table[u(pick(alphabet)) + text(alphabet, 1)] = text(alphabet, most_value);
    return table;
  }
  std::optional<Count> threshold() {
    const std::size_t kind = below(5);
    return kind == 0 ? std::nullopt : std::optional<Count>(kind - 1);
  }
  std::optional<model::Ranges> scope() {
    if (below(3) != 0)
      return std::nullopt;
    const CodePoint around = pick(kAlphabet);
    return model::Ranges{{around, around + below(2) * 0x10}};
  }
  std::vector<std::size_t> cuts(std::size_t size) {
    std::vector<std::size_t> out;
    for (std::size_t at = 1; at < size; ++at)
      if (below(8) == 0)
        out.push_back(at);
    return out;
  }

private:
  std::mt19937 m_random;
};

// The counting routes, each through a kernel.
enum class Route { utf8, checked_utf8, code_points };
const std::pair<Route, const char *> kRoutes[] = {
    {Route::utf8, "UTF-8 route"},
    {Route::checked_utf8, "checked UTF-8 route"},
    {Route::code_points, "code-point route"}};

struct Counted {
  std::vector<CodePoint> result;
  Got got;
};

// A text counted by one route and kernel in pieces, before the code points
// at `cuts`, one state and one set of counts carried through.
Counted count_in_pieces(const Normalizer &normalizer, Route route,
                        Kernel kernel, const std::vector<CodePoint> &text,
                        const std::vector<std::size_t> &cuts) {
  std::vector<std::size_t> bounds = {0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(text.size());
  ChangeCounts counts;
  RunState state;
  std::vector<CodePoint> result;
  for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
    const std::span<const CodePoint> piece(text.data() + bounds[b],
                                           bounds[b + 1] - bounds[b]);
    if (route == Route::code_points) {
      CodePointBuffer out;
      EXPECT_EQ(normalizer.normalize(piece, out, state, counts, kernel),
                Surrogates::none);
      result.insert(result.end(), out.view().begin(), out.view().end());
      continue;
    }
    const std::string utf8 =
        model::encode_utf8(std::vector<CodePoint>(piece.begin(), piece.end()));
    Utf8Buffer out;
    std::string_view got;
    if (route == Route::utf8) {
      normalizer.normalize(utf8, out, state, counts, kernel);
      got = out.view();
    } else {
      const Normalizer::Checked checked =
          normalizer.normalize_checked(utf8, out, state, counts, kernel);
      EXPECT_FALSE(checked.error);
      got = checked.outcome == NormalizedOrKept::kept ? std::string_view(utf8)
                                                      : out.view();
    }
    const std::vector<CodePoint> decoded = model::decode_utf8(got);
    result.insert(result.end(), decoded.begin(), decoded.end());
  }
  return {result, got_from(counts)};
}

// Every route and kernel counts like the independent count, the text whole
// and in pieces.
void expect_counted_alike(const Normalizer &normalizer,
                          const std::vector<CodePoint> &text,
                          const std::vector<std::size_t> &cuts,
                          const Expected &expected) {
  for (const auto &[kernel, name] : named_kernels())
    for (const auto &[route, route_name] : kRoutes)
      for (const bool whole : {true, false}) {
        SCOPED_TRACE(std::string(route_name) + ", " + name + " kernel, " +
                     (whole ? "whole" : "in pieces"));
        const Counted counted =
            count_in_pieces(normalizer, route, kernel, text,
                            whole ? std::vector<std::size_t>() : cuts);
        EXPECT_EQ(counted.result, expected.result);
        EXPECT_EQ(counted.got, got_from(expected));
      }
}

std::string describe(const StringTable &table) {
  std::string out;
  for (const auto &[key, value] : table)
    out += " '" + escape(key) + "' -> '" + escape(value) + "'";
  return out;
}

TEST(ChangeCounts, MatchIndependentCountOnEveryRouteAndKernel) {
  Random random(17);
  for (int i = 0; i < 800; ++i) {
    const Mode &mode = kModes[i % std::size(kModes)];
    const StringTable char_map = random.table(*mode.table_alphabet, 4, 1);
    const StringTable labialized_map = random.table(*mode.table_alphabet, 3, 3);
    const std::optional<Count> threshold = random.threshold();
    const std::optional<model::Ranges> scope = random.scope();
    const Normalizer normalizer = from_string_tables(
        char_map, labialized_map, threshold,
        scope ? std::optional<RepeatScope>(scope_of(*scope)) : std::nullopt);
    const std::string text = random.text(*mode.text_alphabet, mode.most_pieces);
    const std::vector<CodePoint> code_points = model::decode_utf8(text);
    const std::vector<std::size_t> cuts = random.cuts(code_points.size());
    const Expected expected =
        count_independently(normalizer, code_points, scope);
    SCOPED_TRACE(::testing::Message()
                 << "case " << i << "\nchar_map" << describe(char_map)
                 << "\nlabialized_map" << describe(labialized_map)
                 << "\nthreshold "
                 << (threshold ? std::to_string(*threshold) : "absent")
                 << "\ntext " << escape(text));
    ASSERT_EQ(model::encode_utf8(expected.result),
              std::string(normalizer.normalize(text).view()));
    expect_counted_alike(normalizer, code_points, cuts, expected);

    {
      SCOPED_TRACE("trace");
      CodePointBuffer out;
      std::vector<ChangeSpan> spans;
      ASSERT_EQ(normalizer.trace(code_points, out, spans), Surrogates::none);
      EXPECT_EQ(std::vector<CodePoint>(out.view().begin(), out.view().end()),
                expected.result);
      EXPECT_EQ(spans, expected.spans);
    }
  }
}

// Long texts whose shape decides how each stretch is counted: changes on
// every code point or on few (thousands of code points each), stretches in
// which substitution changes nothing but the limit cuts, and such a
// stretch longer than the counting looks ahead, ending inside a sequence.
struct LongTextCase {
  const char *name;
  StringTable char_map;
  StringTable labialized_map;
  std::optional<Count> threshold;
  std::optional<model::Ranges> scope;
  std::string text;
  friend void PrintTo(const LongTextCase &c, std::ostream *os) {
    *os << c.name;
  }
};

std::string dense_then_sparse(std::size_t stretches) {
  // "a" folded, "\u1200" expanded, each now and then doubled or tripled;
  // "x", "y" and "\u20ac" kept.
  Random random(5);
  const std::vector<CodePoint> dense = {'a', 0x1200, 'x', 0x1200, 'a'};
  const std::vector<CodePoint> sparse = {'x', 'y', ' ', 0x20AC, 'x', 'y'};
  std::string text;
  for (std::size_t s = 0; s < stretches; ++s)
    for (std::size_t i = 0; i < 3000; ++i) {
      const CodePoint c = s % 2 == 0              ? random.pick(dense)
                          : random.below(97) == 0 ? CodePoint{'a'}
                                                  : random.pick(sparse);
      text += repeat(u(c), random.below(6) == 0 ? 2 + random.below(2) : 1);
    }
  return text;
}

const LongTextCase kLongTextCases[] = {
    {"ChangesDenseThenSparseThenDense",
     {{"a", "b"}},
     {{u(0x1200), u(0x1201) + u(0x12CB)}},
     2,
     std::nullopt,
     dense_then_sparse(5)},
    {"ChangesDenseThenSparseWithoutLimit",
     {{"a", "b"}},
     {{u(0x1200), u(0x1201) + u(0x12CB)}},
     std::nullopt,
     std::nullopt,
     dense_then_sparse(4)},
    {"UnchangedStretchWithCutRunsOfOtherScripts",
     {{u(0x1210), u(0x1200)}},
     {},
     2,
     std::nullopt,
     repeat("it" + repeat(u(0x2019), 3) + "s " + u(0xE9) + u(0xE9) + " ", 60) +
         u(0x1210)},
    {"UnchangedStretchWithCutRunsOfAscii",
     {{u(0x1210), u(0x1200)}},
     {},
     1,
     std::nullopt,
     repeat("book keeper ", 40) + u(0x1210)},
    {"UnchangedStretchCutOnlyInScope",
     {{u(0x1210), u(0x1200)}},
     {},
     2,
     model::Ranges{{0x1200, 0x137F}},
     repeat("zzz " + u(0x1208) + u(0x1208) + u(0x1208) + " ", 40) + u(0x1210)},
    {"UnchangedStretchLongerThanLookAheadEndsInsideSequence",
     {{u(0x1210), u(0x1200)}},
     {{u(0x1217), u(0x1201) + u(0x12CB)}},
     2,
     std::nullopt,
     repeat(u(0x20AC) + u(0x20A4), 12000) + u(0x20AC) + u(0x20AC) + u(0x20AC) +
         u(0x1210) + u(0x1217)},
    {"UnchangedStretchLongerThanLookAheadWithoutLimit",
     {{u(0x1210), u(0x1200)}},
     {},
     std::nullopt,
     std::nullopt,
     repeat(u(0x20AC) + " " + u(0x20AC), 15000) + u(0x1210)},
};

class LongTexts : public ::testing::TestWithParam<LongTextCase> {};

TEST_P(LongTexts, CountLikeIndependentCount) {
  const LongTextCase &c = GetParam();
  const Normalizer normalizer = from_string_tables(
      c.char_map, c.labialized_map, c.threshold,
      c.scope ? std::optional<RepeatScope>(scope_of(*c.scope)) : std::nullopt);
  const std::vector<CodePoint> code_points = model::decode_utf8(c.text);
  const Expected expected =
      count_independently(normalizer, code_points, c.scope);
  // Pieces long enough for the kernels' groups and blocks.
  std::vector<std::size_t> cuts;
  for (std::size_t at = 997; at < code_points.size(); at += 4999)
    cuts.push_back(at);
  expect_counted_alike(normalizer, code_points, cuts, expected);
}

INSTANTIATE_TEST_SUITE_P(ChangeCounts, LongTexts,
                         ::testing::ValuesIn(kLongTextCases),
                         [](const auto &info) { return info.param.name; });

// A counting call keeps a text that substitution and the limit leave
// alone, ASCII or not, writing nothing; the counts still hold its code
// points.
TEST(ChangeCounts, TextLeftAloneIsKeptWithoutCopy) {
  const Normalizer normalizer =
      from_string_tables({{u(0x1210), u(0x1200)}}, {}, 2);
  const std::string alone = repeat("word " + u(0x2019) + u(0xE9) + " ", 100);
  ChangeCounts counts;
  RunState state;
  Utf8Buffer out;
  EXPECT_EQ(normalizer.normalize_or_keep(alone, out, state, counts),
            NormalizedOrKept::kept);
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(counts.code_points(), model::decode_utf8(alone).size());
  EXPECT_EQ(counts.entries(), 0u);
  const std::string changed = alone + u(0x1210);
  EXPECT_EQ(normalizer.normalize_or_keep(changed, out, state, counts),
            NormalizedOrKept::normalized);
  EXPECT_EQ(std::string(out.view()), alone + u(0x1200));
}

TEST(ChangeCounts, MergeAddsPartsCountedApart) {
  const Normalizer normalizer =
      from_string_tables({{"a", "b"}}, {{"c", "xy"}}, 2);
  const std::string text = "aaaa ccc bbb";
  ChangeCounts whole;
  ChangeCounts first;
  ChangeCounts second;
  Utf8Buffer out;
  RunState state;
  normalizer.normalize(text, out, state, whole);
  RunState first_state;
  normalizer.normalize(text.substr(0, 5), out, first_state, first);
  RunState second_state;
  normalizer.normalize(text.substr(5), out, second_state, second);
  first.merge(second);
  EXPECT_EQ(got_from(first), got_from(whole));
  EXPECT_EQ(whole.entries(), 3u); // a folded, c expanded, b cut
  // Cleared, counts made afresh in the storage kept count as new ones.
  second.clear();
  EXPECT_EQ(got_from(second), Got{});
  EXPECT_EQ(second.entries(), 0u);
  RunState again;
  normalizer.normalize(text, out, again, second);
  EXPECT_EQ(got_from(second), got_from(whole));
  EXPECT_EQ(second.entries(), 3u);
}

// Keys sharing a first code point: the engine keeps one of them, and the
// counts and trace say what the engine did with the text, whichever it is.
TEST(ChangeCounts, SharedFirstCodePointCountsWhatTheEngineDid) {
  const Normalizer normalizer =
      from_string_tables({{"ab", "x"}, {"ac", "y"}}, {}, std::nullopt);
  const std::string result(normalizer.normalize(std::string_view("a")).view());
  ChangeCounts counts;
  Utf8Buffer out;
  RunState state;
  normalizer.normalize(std::string_view("aa"), out, state, counts);
  EXPECT_EQ(std::string(out.view()), result + result);
  const Got got = got_from(counts);
  ASSERT_EQ(got.folded.size(), 1u);
  EXPECT_EQ(u(got.folded.at('a').first), result);
  EXPECT_EQ(got.folded.at('a').second, 2u);
}

} // namespace
} // namespace quorin::testing
