// Normalizing a text in pieces: one RunState carried from piece to piece
// gives exactly the whole text's result, on both routes and every kernel,
// wherever the text is cut between code points.
#include "support.h"

#include <limits>
#include <vector>

namespace quorin::testing {
namespace {

using std::nullopt;

const RepeatScope kEthiopicSyllables({{0x1200, 0x135A}});

// Runs that a cut splits, expansions that join runs on either side of a
// cut, white space and exempt code points on either side of it, and plain
// stretches long enough for the vector kernels' groups and the UTF-8
// route's block copy to be met on both sides.
std::vector<std::string> tricky_texts() {
  const std::string ethiopic = repeat(u(0x1200) + u(0x1208) + u(0x1308), 6);
  const std::string ascii = "the quick brown fox jumps over a lazy dog ";
  return {
      repeat("a", 40) + " " + repeat("a", 3),
      ascii + "aaaa" + ascii + "bb  bb\t\tbbb",
      ethiopic + repeat(u(0x1200), 5) + ethiopic + repeat(u(0x1361), 4),
      "xqqqxq" + ethiopic + "q" + repeat(u(0x1211), 3) + "q",
      repeat("zz-", 12) + "z--zzz" + ascii,
      repeat(u(0x3000), 3) + repeat(u(0x12CB), 20) + "22222" + repeat("..", 9),
      ethiopic + "www.example.com doc-000111 }}}" + ethiopic,
  };
}

// Each text cut in two at every offset, and before every code point, with
// thresholds around the pieces' runs, with and without a scope, with maps
// and expansions that make and join runs.
TEST(RunState, PiecesGiveTheWholeResult) {
  const StringTable char_map = {{"z", u(0x1200)}, {u(0x1217), "-"}};
  const StringTable labialized = {{"q", u(0x1211) + u(0x12CB)},
                                  {"x", "xx"},
                                  {u(0x1308), u(0x1308) + u(0x1308)}};
  for (const std::optional<Count> threshold :
       {std::optional<Count>(), std::optional<Count>(1),
        std::optional<Count>(2), std::optional<Count>(3),
        std::optional<Count>(17)}) {
    for (const std::optional<RepeatScope> &scope :
         {std::optional<RepeatScope>(), std::optional(kEthiopicSyllables)}) {
      const Normalizer normalizer =
          from_string_tables(char_map, labialized, threshold, scope);
      std::optional<model::Ranges> ranges;
      if (scope)
        ranges = model::Ranges{{0x1200, 0x135A}};
      const model::Normalizer expected_normalizer =
          model::from_string_tables(char_map, labialized, threshold, ranges);
      for (const std::string &text : tricky_texts())
        EXPECT_TRUE(pieces_normalize_to(normalizer, text,
                                        expected_normalizer.normalize(text)))
            << "threshold " << threshold.value_or(0) << ", scope "
            << (scope ? "Ethiopic" : "absent");
    }
  }
}

// The state after a text is its last code point as substitution emits it
// and how many equal ones end the text, cut or not; nothing after an exempt
// one. Every route and kernel leaves the same.
TEST(RunState, StateIsTheLastRunSoFar) {
  constexpr RunState kFresh;
  struct Row {
    std::string text;
    RunState state;
  } const rows[] = {
      {"", kFresh},
      {"abc", {'c', 1}},
      {"abccccc", {'c', 5}},
      {"aaa ", kFresh},
      {"ccX", {'c', 3}},    // X is mapped to c
      {"aaq", {0x12CB, 1}}, // q expands, ending in U+12CB
      {"aa-", kFresh},      // outside the scope
      {repeat(u(0x1200), 9), {0x1200, 9}},
  };
  const Normalizer normalizer =
      from_string_tables({{"X", "c"}}, {{"q", u(0x1211) + u(0x12CB)}}, 2,
                         RepeatScope({{'a', 'z'}, {0x1200, 0x135A}}));
  for (const Row &row : rows) {
    const std::vector<std::uint32_t> code_points = model::decode_utf8(row.text);
    for (const Kernel kernel :
         {Kernel::best, Kernel::portable, Kernel::avx2, Kernel::avx512,
          Kernel::avx2_in_groups, Kernel::avx512_in_groups}) {
      Utf8Buffer utf8;
      RunState state;
      normalizer.normalize(row.text, utf8, state, kernel);
      EXPECT_EQ(state, row.state)
          << "UTF-8 route, kernel " << static_cast<int>(kernel) << ", "
          << escape(row.text);
      CodePointBuffer out;
      state = RunState();
      static_cast<void>(normalizer.normalize(
          std::span<const CodePoint>(code_points), out, state, kernel));
      EXPECT_EQ(state, row.state)
          << "kernel " << static_cast<int>(kernel) << ", " << escape(row.text);
    }
  }
}

// A run carried in from before continues in the next piece, to the
// threshold and past 32 bits, also where a vector kernel takes the piece's
// groups; without a limit the state is left as it is.
TEST(RunState, CarriedRunContinues) {
  constexpr Count kLong = (Count{1} << 32) + 5;
  const std::string a20 = repeat("a", 20);
  const std::string others = "bcdefghijklmnopqrstu";
  struct Row {
    std::optional<Count> threshold;
    RunState before;
    std::string text;
    std::string expected;
    RunState after;
  } const rows[] = {
      {2, {'a', 1}, "aaa" + others, "a" + others, {'u', 1}},
      {2, {'a', 2}, a20, "", {'a', 22}},
      {2, {'b', 2}, a20, "aa", {'a', 20}},
      {17, {'a', 10}, a20, repeat("a", 7), {'a', 30}},
      {kLong, {'a', kLong - 1}, a20, "a", {'a', kLong + 19}},
      {2, {'a', 5}, " " + a20, " aa", {'a', 20}},
      {nullopt, {'a', 7}, a20, a20, {'a', 7}},
      {0, {'a', 7}, a20, a20, {'a', 7}},
  };
  for (const Row &row : rows) {
    const Normalizer normalizer = from_string_tables({}, {}, row.threshold);
    const std::vector<std::uint32_t> code_points = model::decode_utf8(row.text);
    for (const Kernel kernel :
         {Kernel::best, Kernel::portable, Kernel::avx2, Kernel::avx512,
          Kernel::avx2_in_groups, Kernel::avx512_in_groups}) {
      RunState state = row.before;
      Utf8Buffer utf8;
      normalizer.normalize(row.text, utf8, state, kernel);
      EXPECT_EQ(std::string(utf8.view()), row.expected)
          << "UTF-8 route, kernel " << static_cast<int>(kernel);
      EXPECT_EQ(state, row.after)
          << "UTF-8 route, kernel " << static_cast<int>(kernel);
      state = row.before;
      CodePointBuffer out;
      static_cast<void>(normalizer.normalize(
          std::span<const CodePoint>(code_points), out, state, kernel));
      const auto view = out.view();
      EXPECT_EQ(model::encode_utf8(
                    std::vector<std::uint32_t>(view.begin(), view.end())),
                row.expected)
          << "kernel " << static_cast<int>(kernel);
      EXPECT_EQ(state, row.after) << "kernel " << static_cast<int>(kernel);
    }
  }
}

} // namespace
} // namespace quorin::testing
