// The code points with the Unicode White_Space property, which end runs and
// are never cut by the repeat limit, whatever its scope. They are listed
// once, here; every other form the engine tests them in is derived from the
// list (the ASCII test below is checked against it while compiling).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "basic_types.h"

namespace quorin {

inline constexpr std::array<CodePoint, 25> kWhiteSpaceCodePoints = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
static_assert(std::adjacent_find(kWhiteSpaceCodePoints.begin(),
                                 kWhiteSpaceCodePoints.end(),
                                 [](CodePoint a, CodePoint b) {
                                   return a >= b;
                                 }) == kWhiteSpaceCodePoints.end(),
              "in increasing order, for the binary search");

// For any code point; a binary search, for building tables, not for loops
// over text.
constexpr bool is_white_space(CodePoint c) noexcept {
  return std::binary_search(kWhiteSpaceCodePoints.begin(),
                            kWhiteSpaceCodePoints.end(), c);
}

// The ASCII ones are one range and one more code point, which a byte scan
// tests with three comparisons; as bytes, nothing from 0x80 on is white
// space (those are parts of longer UTF-8 forms).
struct AsciiWhiteSpace {
  unsigned char first; // of the range
  unsigned char last;  // of the range
  unsigned char other;
};
inline constexpr AsciiWhiteSpace kAsciiWhiteSpace = [] {
  std::size_t i = 0;
  while (kWhiteSpaceCodePoints[i + 1] == kWhiteSpaceCodePoints[i] + 1)
    ++i;
  return AsciiWhiteSpace{
      static_cast<unsigned char>(kWhiteSpaceCodePoints[0]),
      static_cast<unsigned char>(kWhiteSpaceCodePoints[i]),
      static_cast<unsigned char>(kWhiteSpaceCodePoints[i + 1])};
}();

constexpr bool is_ascii_white_space(unsigned char byte) noexcept {
  // The bounds as constants of their own: read from the structure, gcc
  // branches on the first comparison instead of combining both.
  constexpr unsigned char first = kAsciiWhiteSpace.first;
  constexpr unsigned char last = kAsciiWhiteSpace.last;
  constexpr unsigned char other = kAsciiWhiteSpace.other;
  return byte == other || (byte >= first && byte <= last);
}
static_assert(
    [] {
      for (unsigned byte = 0; byte < 0x100; ++byte)
        if (is_ascii_white_space(static_cast<unsigned char>(byte)) !=
            (byte < 0x80 && is_white_space(byte)))
          return false;
      return true;
    }(),
    "ASCII white space is not one range and one more code point");

} // namespace quorin
