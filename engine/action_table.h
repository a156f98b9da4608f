// The two tables composed into one action per code point: for each input
// code point c, what char_map and then labialized_map (looked up with
// char_map's result) make of it, so that a code point costs one
// direct-indexed lookup instead of two hash lookups. Also what the routes
// write replacements from, and what their fast paths need to know ahead.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "normalizer.h"

namespace quorin::detail {

// What normalizing does with one input code point, packed in 32 bits:
//   0                            keep the code point (never white space)
//   kEmit | [kWhiteSpace] | [kGrows] | (c ^ m)
//                                write m; kGrows when its UTF-8 form is
//                                longer than that of c, the input code point
//   kExpand | index              write replacement text number `index`
// Every block of 256 code points that holds a white-space code point has
// explicit entries, which is what lets 0 promise "not white space". The
// written code point is stored as its XOR with the input, so that keeping
// and mapping decode alike (m = c ^ payload) and need no branch between them.
class ActionTable {
public:
  static constexpr std::uint32_t kKeep = 0;
  static constexpr std::uint32_t kEmit = 1u << 29;
  static constexpr std::uint32_t kWhiteSpace = 1u << 30;
  static constexpr std::uint32_t kExpand = 1u << 31;
  static constexpr std::uint32_t kGrows = 1u << 28;
  static constexpr std::uint32_t kPayload = kGrows - 1;

  struct Expansion {
    std::size_t utf8_begin;
    std::size_t utf8_size;
    std::size_t code_points_begin;
    std::size_t code_points_size;
    // No two neighbours are the same non-white-space code point, so the
    // repeat limit can cut at most the first code point, where the text
    // before may continue its run; after it the limit's state is known.
    bool run_free;
    bool last_is_white_space;
  };

  ActionTable(const CharTable &char_map, const ExpansionTable &labialized_map);

  using Reader = CodePointMap<std::uint32_t, kKeep>::Reader;
  // Never empty: the white-space code points always have entries.
  Reader reader() const noexcept { return m_actions.reader(); }
  std::uint32_t find(CodePoint c) const noexcept {
    return m_actions.reader().find(c);
  }
  const Expansion &expansion(std::uint32_t action) const noexcept {
    return m_expansions[action & kPayload];
  }
  const char *expansion_utf8(const Expansion &e) const noexcept {
    return m_utf8.data() + e.utf8_begin;
  }
  // Replacements of at most this many code points are copied whole with one
  // fixed-size copy.
  static constexpr std::size_t kShortExpansion = 4;

  // Everything the code-point route needs of a replacement, in 32 bytes:
  // its first code points (padded with copies of the last, so that a copy
  // that starts one later still finds four), its size, and the repeat
  // limit's state after it. Replacements the fast path does not handle
  // (empty, longer than four, or with a run inside when repeats are
  // limited) are marked slow and read from the Expansion instead.
  struct alignas(32) CompactExpansion {
    std::uint32_t code_points[kShortExpansion + 1];
    std::uint32_t size;
    CodePoint last_after; // kNoCodePoint when the last is white space
    bool first_is_white_space;
    bool slow_unlimited;
    bool slow_limited;
    // The record that surrogate code points (not scalar values, so never in
    // valid input) lead to: the loop writes nothing and reports them.
    bool surrogate;
  };
  const CompactExpansion &
  compact_expansion(std::uint32_t index) const noexcept {
    return m_compact_expansions[index];
  }

  // Code points of a replacement text alone, followed by at least
  // kShortExpansion readable ones.
  const std::uint32_t *
  expansion_plain_code_points(const Expansion &e) const noexcept {
    return m_plain_code_points.data() + e.code_points_begin;
  }
  // Code points of a replacement text, each with kWhiteSpace or'ed in when
  // it is white space, as the repeat limit wants them.
  const std::uint32_t *
  expansion_code_points(const Expansion &e) const noexcept {
    return m_code_points.data() + e.code_points_begin;
  }

  // For the vector kernel: per block of 256 code points, a bitmap of those
  // that need more than a copy. In block 0 that is the ones substitution
  // changes (its white space is told apart by a fixed test); elsewhere also
  // white space, which the vector kernel leaves to the scalar code.
  using Bitmap = std::array<std::uint32_t, 8>;
  const Bitmap &bitmap_of_block(std::uint32_t block) const noexcept {
    return m_bitmaps[m_bitmap_of_block[block]];
  }

  // True when substitution changes no ASCII code point, so that the UTF-8
  // route may copy ASCII bytes through in blocks (as far as the repeat
  // limit cannot cut anything in them).
  bool ascii_unchanged() const noexcept { return m_ascii_unchanged; }
  bool ascii_stays_ascii() const noexcept { return m_ascii_stays_ascii; }

private:
  CodePointMap<std::uint32_t, kKeep> m_actions;
  std::vector<Expansion> m_expansions;
  std::string m_utf8;
  std::vector<std::uint32_t> m_code_points;
  std::vector<std::uint32_t> m_plain_code_points;
  std::vector<CompactExpansion> m_compact_expansions;
  std::vector<std::uint16_t> m_bitmap_of_block; // 0: the empty bitmap
  std::vector<Bitmap> m_bitmaps;
  bool m_ascii_unchanged = true;
  bool m_ascii_stays_ascii = true;
};

constexpr std::uint32_t kCodePointMask = 0x1FFFFF;

} // namespace quorin::detail
