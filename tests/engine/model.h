// A deliberately naive normalizer for the tests to compare the engine with.
// It follows the algorithm's text step by step: reduce the string tables
// into ordered maps, run the substitution pass into an intermediate string,
// then run the repeat limit as a second pass over it. It shares no code with
// the engine, not even UTF-8 handling or the white-space test, so that a
// fault in one is not silently repeated in the other.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorin::model {

std::vector<std::uint32_t> decode_utf8(std::string_view text);
std::string encode_utf8(const std::vector<std::uint32_t> &code_points);
std::string encode_utf8(std::uint32_t code_point);

// The 25 White_Space code points, written out one by one.
bool is_white_space(std::uint32_t code_point);

// Closed ranges of code points, in any order, overlapping or not.
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Normalizer {
  std::map<std::uint32_t, std::uint32_t> char_map;
  std::map<std::uint32_t, std::string> labialized_map;
  std::optional<std::uint64_t> gemination_threshold;
  // The code points the repeat limit applies to, white space never; absent:
  // all but white space.
  std::optional<Ranges> repeat_scope;

  std::string normalize(std::string_view text) const;
};

// The reduction of the string tables. Which of several keys that share a
// first code point wins depends on iteration order, so callers that need a
// definite answer give at most one competing key per first code point.
Normalizer from_string_tables(
    const std::unordered_map<std::string, std::string> &char_map,
    const std::unordered_map<std::string, std::string> &labialized_map,
    std::optional<std::uint64_t> gemination_threshold,
    std::optional<Ranges> repeat_scope = std::nullopt);

} // namespace quorin::model
