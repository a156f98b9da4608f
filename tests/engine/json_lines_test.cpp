// The JSON Lines converter on its own: which literals it finds, the bytes
// it keeps, how it writes a changed field again, and the problem it reports
// for each kind of bad line. Every case is also converted split at each line
// feed, one part per line, which must give the same output and problem.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "json_lines.h"
#include "support.h"

namespace quorin::testing {
namespace {

using Kind = JsonLinesProblem::Kind;

// Letters the fields use, each mapped to what a rewrite must escape or
// keep: quote, backslash, control characters, DEL, non-ASCII, astral.
const Normalizer &normalizer() {
  // Built on the first call and shared by every case. The expected outputs below follow from these
  // pairs: x becomes y, so "xx" becomes "yy", and K becomes kw.
  static const Normalizer instance =
      from_string_tables({{"x", "y"},
                          {"a", "\xC3\xA9"}, // é
                          {"Q", "\""},
                          {"B", "\\"},
                          {"N", "\n"},
                          {"T", "\t"},
                          {"C", "\x01"},
                          {"D", "\x7F"},
                          {"E", "\xF0\x9F\x98\x80"}, // U+1F600
                          {"L", "\xE2\x80\xA8"}},    // U+2028
                         {{"K", "kw"}}, std::nullopt);
  return instance;
}

// matches compares kind and line, plus only the fields the kind uses, so the rest stay at their
// defaults. line is zero-based and path is an index into the case's paths: in MissingField,
// {Kind::missing, 1, 1} means the second line lacks the second path, meta.title.
struct ExpectedProblem {
  Kind kind;
  std::size_t line = 0;
  // Marks which kinds compare this field.
  std::size_t path = 0;        // missing, not_string, lone_surrogate
  std::string reason = {};     // malformed, not_string
  std::size_t column = 0;      // malformed
  std::uint32_t surrogate = 0; // lone_surrogate
};

// One table row. expected is only checked when problem is empty, and stops leaves it as "".
struct JsonLinesCase {
  // Also becomes the test name through case_name, so it must be unique within its suite and use
  // only letters and digits.
  const char *name; // the behaviour, CamelCase
  std::vector<std::string> paths;
  std::string input;
  std::string expected; // the output, when there is no problem
  std::optional<ExpectedProblem> problem = std::nullopt;
  JsonLinesOptions options = {};
};

// gtest calls this to print a failing parameter. It passes the input through escape, as the
// comparisons below do.
void PrintTo(const JsonLinesCase &c, std::ostream *out) {
  *out << c.name << ": " << escape(c.input);
}

// Builds a case that must convert with no problem into expected.
JsonLinesCase converts(const char *name, std::vector<std::string> paths,
                       std::string input, std::string expected,
                       JsonLinesOptions options = {}) {
  return {name,         std::move(paths), std::move(input), std::move(expected),
          std::nullopt, options};
}

// Builds a case that must report problem, with expected left empty.
JsonLinesCase stops(const char *name, std::vector<std::string> paths,
                    std::string input, ExpectedProblem problem,
                    JsonLinesOptions options = {}) {
  return {name, std::move(paths),   std::move(input),
          "",   std::move(problem), options};
}

// column is one-based and counts code points. In NotAnObject, " [1]" puts '[' at column 2. In
// ColumnCountsCodePoints, the two-byte é and four-byte emoji each count once, so the trailing '}'
// is at column 9.
ExpectedProblem malformed(std::string reason, std::size_t column,
                          std::size_t line = 0) {
  return {Kind::malformed, line, 0, std::move(reason), column, 0};
}

// Each option set changes one flag and leaves the others at their defaults.
constexpr JsonLinesOptions kPassThrough{.pass_through = true};
constexpr JsonLinesOptions kNullIsError{.null_is_error = true};

// For example, nested(3, "1") gives "[[[1]]]". The 100000-deep cases use it to check that
// conversion needs no stack depth proportional to nesting.
std::string nested(std::size_t depth, const std::string &inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The result of one convert_json_lines call: the problem if any, the bytes written, and the line
// count it reported.
struct Converted {
  std::optional<JsonLinesProblem> problem;
  std::string out;
  std::size_t lines = 0;
};

// Builds a new JsonFieldTree from the case's paths on every call, so each part below is converted
// independently. When values is non-null, the converter fills it; FieldsAreSentUnescapedInOrder
// checks what it receives.
Converted convert(const JsonLinesCase &c, std::string_view block,
                  std::vector<std::string> *values = nullptr) {
  const JsonFieldTree tree(c.paths);
  Converted result;
  result.problem = convert_json_lines(normalizer(), tree, c.options, block,
                                      result.out, result.lines, values);
  return result;
}

::testing::AssertionResult matches(const std::optional<JsonLinesProblem> &got,
                                   const std::optional<ExpectedProblem> &want,
                                   std::size_t line_offset = 0) {
  if (!got && !want)
    return ::testing::AssertionSuccess();
  // Exactly one side has a problem; the message says which side.
  if (!got || !want)
    return ::testing::AssertionFailure()
           << (got ? "a problem reported where none was expected"
                   : "no problem reported");
  const std::size_t line = got->line + line_offset;
  bool same = got->kind == want->kind && line == want->line;
  // Every Kind has a case, so only the fields that kind uses affect the result.
  switch (want->kind) {
  case Kind::malformed:
    same = same && got->reason == want->reason && got->column == want->column;
    break;
  case Kind::missing:
    same = same && got->path == want->path;
    break;
  case Kind::not_string:
    same = same && got->path == want->path && got->reason == want->reason;
    break;
  case Kind::lone_surrogate:
    same = same && got->path == want->path && got->surrogate == want->surrogate;
    break;
  }
  if (same)
    return ::testing::AssertionSuccess();
  // Prints every field of the reported problem, including ones the kind ignores, so a mismatch can
  // be read in full.
  return ::testing::AssertionFailure()
         << "got kind " << static_cast<int>(got->kind) << " line " << line
         << " path " << got->path << " reason '" << got->reason << "' column "
         << got->column << " surrogate " << got->surrogate;
}

class JsonLinesTest : public ::testing::TestWithParam<JsonLinesCase> {};

TEST_P(JsonLinesTest, ConvertsWholeAndInParts) {
  const JsonLinesCase &c = GetParam();
  const Converted whole = convert(c, c.input);
  EXPECT_TRUE(matches(whole.problem, c.problem));
  // Output is compared only when no problem is expected, because the cases give no expected output
  // for failing lines.
  if (!c.problem) {
    EXPECT_EQ(escape(whole.out), escape(c.expected));
  }

  // One part per line, as the binding hands parts to threads.
  std::string joined;
  std::size_t lines = 0;
  std::size_t start = 0;
  // Cuts the input after each line feed. feed + 1 keeps the feed in its part, and a last line with
  // no feed runs to the end. Empty input gives no parts, so joined stays empty.
  while (start < c.input.size()) {
    const std::size_t feed = c.input.find('\n', start);
    const std::size_t end =
        feed == std::string::npos ? c.input.size() : feed + 1;
    const Converted part =
        convert(c, std::string_view(c.input).substr(start, end - start));
    // The first part that reports a problem ends the test. Its line must match after shifting by
    // the lines counted in earlier parts, so later parts are never converted.
    if (part.problem) {
      EXPECT_TRUE(matches(part.problem, c.problem, lines)) << "in parts";
      return;
    }
    joined += part.out;
    lines += part.lines;
    start = end;
  }
  // Reached only when no part reported a problem, so a stops case fails here if splitting hid the
  // problem.
  EXPECT_FALSE(c.problem) << "in parts: no problem reported";
  EXPECT_EQ(escape(joined), escape(c.expected)) << "in parts";
  // The sum of the parts' line counts must equal the whole conversion's count.
  if (!c.problem) {
    EXPECT_EQ(lines, whole.lines);
  }
}

// The single top-level path used by most cases.
const std::vector<std::string> kText{"text"};

// Makes each row's name the suffix of its test name.
std::string case_name(const ::testing::TestParamInfo<JsonLinesCase> &info) {
  return info.param.name;
}

// Cases that must convert. Each row's comment, if any, names the rule it pins down.
INSTANTIATE_TEST_SUITE_P(
    Fields, JsonLinesTest,
    ::testing::Values(
        converts("TopLevelFieldRewritten", kText, R"({"text":"x"})",
                 R"({"text":"y"})"),
        converts("OnlyTheNamedPathIsRewritten", {"m.title"},
                 R"({"title":"x","m":{"x":"x","title":"x"},"t":{"title":1}})",
                 R"({"title":"x","m":{"x":"x","title":"y"},"t":{"title":1}})"),
        converts("PathsShareAPrefix", {"m.a", "m.b", "top"},
                 R"({"m":{"b":"x","a":"xx"},"top":"x"})",
                 R"({"m":{"b":"y","a":"yy"},"top":"y"})"),
        converts("EscapedKeyMatchesItsText", kText, R"({"t\u0065xt":"x"})",
                 R"({"t\u0065xt":"y"})"),
        converts("KeyInAnArrayIsNotTheField", kText,
                 R"({"a":[{"text":"x"}],"text":"x"})",
                 R"({"a":[{"text":"x"}],"text":"y"})"),
        converts("EveryDuplicateIsRewritten", kText,
                 R"({"text":"x","text":"xx"})", R"({"text":"y","text":"yy"})"),
        converts("BytesOutsideTheFieldKept", kText,
                 " \t{ \"n\" : -0.50E+02 ,\"w\":[NaN,-Infinity,1e5,true,null,"
                 "{}],\"o\":\"\\u00e9\\/x\" , \"text\" :\t\"x\" }\r",
                 " \t{ \"n\" : -0.50E+02 ,\"w\":[NaN,-Infinity,1e5,true,null,"
                 "{}],\"o\":\"\\u00e9\\/x\" , \"text\" :\t\"y\" }\r"),
        converts("UnchangedFieldKeepsItsEscapes", kText,
                 R"({"text":"\u0041\/z\n"})", R"({"text":"\u0041\/z\n"})"),
        converts("RewrittenAsUtf8WithoutAUEscape", kText, R"({"text":"a\/"})",
                 "{\"text\":\"\xC3\xA9/\"}"),
        converts("RewrittenWithUEscapesWhenAsciiHadOne", kText,
                 R"({"text":"a\u00411E"})",
                 R"({"text":"\u00e9A1\ud83d\ude00"})"),
        converts("RewrittenAsUtf8WhenNotAllAscii", kText,
                 "{\"text\":\"a\\u0041\xC3\xA9\"}",
                 "{\"text\":\"\xC3\xA9"
                 "A\xC3\xA9\"}"),
        // An escaped backslash before a u reads as a \u escape to this
        // rule, as it does to the tool's reference scanner.
        converts("EscapedBackslashBeforeUCounts", kText, R"({"text":"a\\u"})",
                 R"({"text":"\u00e9\\u"})"),
        converts("JsonEscapesInUtf8Mode", kText, R"({"text":"QBNTCDL"})",
                 "{\"text\":\"\\\"\\\\\\n\\t\\u0001\x7F\xE2\x80\xA8\"}"),
        converts("JsonEscapesInAsciiMode", kText,
                 R"({"text":"\u0020QBNTCDLK"})",
                 R"({"text":" \"\\\n\t\u0001\u007f\u2028kw"})"),
        converts("SurrogatePairReadAsOneCodePoint", kText,
                 R"({"text":"\ud83d\ude00x"})", R"({"text":"\ud83d\ude00y"})"),
        converts("LoneSurrogateOutsideTheFieldKept", kText,
                 R"({"o":"\udc00","text":"x"})",
                 R"({"o":"\udc00","text":"y"})"),
        converts("BlankLinesAndByteOrderMarksKept", kText,
                 "\xEF\xBB\xBF{\"text\":\"x\"}\r\n \t\r\n\n{\"text\":\"x\"}",
                 "\xEF\xBB\xBF{\"text\":\"y\"}\r\n \t\r\n\n{\"text\":\"y\"}"),
        converts("DeepNestingWithoutRecursion", kText,
                 "{\"d\":" + nested(100000, "\"x\"") + ",\"text\":\"x\"}",
                 "{\"d\":" + nested(100000, "\"x\"") + ",\"text\":\"y\"}"),
        converts("HugeNumberCopied", kText,
                 "{\"n\":-" + std::string(100000, '9') + ".5e-" +
                     std::string(1000, '9') + ",\"text\":\"x\"}",
                 "{\"n\":-" + std::string(100000, '9') + ".5e-" +
                     std::string(1000, '9') + ",\"text\":\"y\"}"),
        converts("NullFieldKept", kText, "{\"text\":null}\n{\"text\":\"x\"}",
                 "{\"text\":null}\n{\"text\":\"y\"}"),
        converts("PassThroughKeepsBadLines", kText,
                 "{\"text\":1}\n{\"other\":\"x\"}\n{\"text\":\"\\ud800x\"}\n"
                 "not json x\n{\"text\":\"x\"}\n",
                 "{\"text\":1}\n{\"other\":\"x\"}\n{\"text\":\"\\ud800x\"}\n"
                 "not json x\n{\"text\":\"y\"}\n",
                 kPassThrough)),
    case_name);

// Cases that must report a problem. Several put a good line first, so the expected line is 1 and
// the split run must add the offset.
INSTANTIATE_TEST_SUITE_P(
    Problems, JsonLinesTest,
    ::testing::Values(
        stops("MissingField", {"text", "meta.title"},
              "{\"meta\":{\"title\":\"x\"},\"text\":\"x\"}\n"
              "{\"text\":\"x\",\"meta\":\"title\"}",
              {Kind::missing, 1, 1}),
        stops("NumberField", kText, R"({"text":-1.5})",
              {Kind::not_string, 0, 0, "a number"}),
        stops("ArrayField", kText, R"({"text":["x"]})",
              {Kind::not_string, 0, 0, "an array"}),
        stops("NullFieldIsAnErrorWhenAsked", {"a", "text"},
              "{\"text\":\"x\",\"a\":\"x\"}\n{\"a\":\"x\",\"text\":null}",
              {Kind::not_string, 1, 1, "null"}, kNullIsError),
        stops("LoneSurrogateInTheField", kText, R"({"text":"x\udc01\ud800"})",
              {Kind::lone_surrogate, 0, 0, "", 0, 0xDC01}),
        stops("HighSurrogateBeforeANonLowEscape", kText,
              R"({"text":"\ud800\u0041"})",
              {Kind::lone_surrogate, 0, 0, "", 0, 0xD800}),
        stops("NotAnObject", kText, " [1]", malformed("not a JSON object", 2)),
        stops("EmptyObjectThenExtraData", kText, "{} x",
              malformed("extra data after the object", 4)),
        stops("ObjectNotClosed", kText, "{\"text\":\"x\"}\n{\"text\":\"x\"",
              malformed("expecting ',' or '}'", 12, 1)),
        stops("ArrayNotClosed", kText, R"({"a":[1 2]})",
              malformed("expecting ',' or ']'", 9)),
        stops("ColumnCountsCodePoints", kText,
              "{\"\xC3\xA9\xF0\x9F\x98\x80\":1,}",
              malformed("expecting a key in double quotes", 9)),
        stops("KeyWithoutColon", kText, R"({"text" "x"})",
              malformed("expecting ':'", 9)),
        stops("BadValue", kText, R"({"text":tru})",
              malformed("expecting a value", 9)),
        stops("FractionWithoutDigits", kText, R"({"n":1.})",
              malformed("expecting ',' or '}'", 7)),
        stops("RawControlCharacter", kText, "{\"text\":\"a\tb\"}",
              malformed("invalid control character at", 11)),
        stops("BadEscape", kText, R"({"text":"a\x"})",
              malformed("invalid \\escape", 11)),
        stops("ShortUEscape", kText, R"({"text":"\u12G4"})",
              malformed("invalid \\uxxxx escape", 11)),
        stops("BadLowHalfAfterAHighSurrogate", kText,
              R"({"text":"\ud800\u12G4"})",
              malformed("invalid \\uxxxx escape", 17)),
        stops("UnterminatedString", kText, R"({"text":"abc)",
              malformed("unterminated string starting at", 9)),
        // Four digits that end the line make a whole escape; three do not.
        stops("WholeUEscapeEndingTheLine", kText, R"({"text":"\u0041)",
              malformed("unterminated string starting at", 9)),
        stops("SurrogatePairEndingTheLine", kText, R"({"text":"\ud83d\ude00)",
              malformed("unterminated string starting at", 9)),
        stops("ShortUEscapeEndingTheLine", kText, R"({"text":"\u004)",
              malformed("invalid \\uxxxx escape", 11)),
        stops("UnterminatedDeepNesting", kText,
              "{\"d\":" + std::string(100000, '[') + "1",
              malformed("expecting ',' or ']'", 100007))),
    case_name);

// Values arrive in the order the fields appear within each line, not in path order. b.c comes
// before a on the first line, so its decoded value comes first. The second line's "" and "K"
// arrive as written in the input, not as their rewrites.
TEST(JsonLinesValues, FieldsAreSentUnescapedInOrder) {
  // expected is left empty because this test checks only the values the converter reports, never
  // its output.
  const JsonLinesCase c =
      converts("", {"a", "b.c"},
               R"({"b":{"c":"\u00e9\ud83d\ude00\n\"\/\b\f\r\t\\"},"a":"x"})"
               "\n{\"a\":\"\",\"b\":{\"c\":\"K\"}}",
               "");
  std::vector<std::string> values;
  // ASSERT stops the test here, so values is compared only after a run with no problem.
  ASSERT_FALSE(convert(c, c.input, &values).problem);
  EXPECT_EQ(values,
            (std::vector<std::string>{"\xC3\xA9\xF0\x9F\x98\x80\n\"/\b\f\r\t\\",
                                      "x", "", "K"}));
}

// The check reads the block in pieces of 16 KiB: a sequence cut by a
// piece's end is carried into the next, and a bad one is still found there.
TEST(JsonLinesUtf8Check, SequencesAcrossPieces) {
  // Piece boundaries fall at multiples of 16384. A 4-byte sequence at 16382..16385 has two bytes
  // on each side of the first boundary.
  const std::string before(16382, 'a'); // a 4-byte sequence at 16382..16385
  EXPECT_TRUE(is_valid_utf8(before + "\xF0\x9F\x98\x80" + "b"));
  // 'b' takes 16382, so the 3-byte sequence at 16383..16385 is split one byte before the boundary
  // and two after it.
  EXPECT_TRUE(is_valid_utf8(before + "b\xE2\x80\xA8"));
  // A cut sequence followed by an ASCII byte must fail after being carried over.
  EXPECT_FALSE(is_valid_utf8(before + "\xF0\x9F\x98" + "b"));
  // A cut sequence at the very end, with no next piece, must also fail.
  EXPECT_FALSE(is_valid_utf8(before + "\xF0\x9F\x98"));
  // Exactly two full pieces of ASCII come first (16382 + 2 + 16384 = 32768 bytes), so the invalid
  // C0 80 pair starts the third piece.
  EXPECT_FALSE(
      is_valid_utf8(before + "bb" + std::string(16384, 'c') + "\xC0\x80"));
  // An empty block has no pieces and is valid.
  EXPECT_TRUE(is_valid_utf8(""));
}

} // namespace
} // namespace quorin::testing
