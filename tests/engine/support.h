// Helpers shared by the engine tests: both routes of normalize seen as UTF-8,
// readable escapes for failure messages, and the one table-driven fixture
// that every file fills with its own cases.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "model.h"
#include "normalizer.h"

namespace quorin::testing {

// Printable ASCII as is, everything else as \u{...}, so that two differing
// texts in a failure message can be told apart.
std::string escape(std::string_view utf8);

// The kernels a test names, with their names: the portable one and every
// vector kernel the processor runs, each also taking every block in groups.
std::vector<std::pair<Kernel, std::string>> named_kernels();

struct RouteResults {
  std::string utf8;        // the UTF-8 route's result, with the best kernel
  std::string code_points; // the code-point route's, encoded
  // Both routes' results with each of named_kernels(), named after the
  // route and the kernel ("UTF-8 route, avx2 kernel").
  std::vector<std::pair<std::string, std::string>> kernels;

  // Every result above, named.
  std::vector<std::pair<std::string, const std::string *>> all() const;
};

// Runs text through the UTF-8 route, and through the code-point route after
// decoding it with the model's decoder, encoding that result back; each
// with the best kernel and with every one the processor runs, the UTF-8
// route also checking its bytes as it decodes them.
RouteResults normalize_both(const Normalizer &normalizer,
                            std::string_view text);

// Success when every route and kernel gives expected.
::testing::AssertionResult normalizes_to(const Normalizer &normalizer,
                                         std::string_view text,
                                         std::string_view expected);

// The same as normalize_both, with the text cut into pieces before the
// code points at the indexes `cuts` (increasing) and each route given its
// pieces one after the other with one RunState; the pieces' results joined.
RouteResults normalize_in_pieces(const Normalizer &normalizer,
                                 std::string_view text,
                                 const std::vector<std::size_t> &cuts);

// Success when every route and kernel gives expected for the text cut in
// two at every offset, and cut before every code point.
::testing::AssertionResult pieces_normalize_to(const Normalizer &normalizer,
                                               std::string_view text,
                                               std::string_view expected);

// The engine's scope of the model's ranges.
RepeatScope scope_of(const model::Ranges &ranges);

std::map<CodePoint, CodePoint> read_back(const CharTable &table);
std::map<CodePoint, std::string> read_back(const ExpansionTable &table);

// One row of a table of cases: build from the two string tables, the
// threshold and the scope, normalize text, expect expected on both routes,
// whole and in pieces.
struct NormalizeCase {
  const char *name; // the behaviour, CamelCase; becomes the test's name
  StringTable char_map;
  StringTable labialized_map;
  std::optional<Count> threshold;
  std::string text;
  std::string expected;
  std::optional<RepeatScope> scope = std::nullopt;
};

void PrintTo(const NormalizeCase &c, std::ostream *out);

class NormalizeCases : public ::testing::TestWithParam<NormalizeCase> {};

std::string case_name(const ::testing::TestParamInfo<NormalizeCase> &info);

// UTF-8 of one code point, for texts that are easier to build than to write.
inline std::string u(CodePoint c) { return model::encode_utf8(c); }

inline std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += text;
  return out;
}

} // namespace quorin::testing
