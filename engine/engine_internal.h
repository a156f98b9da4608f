// Internals of the engine shared by its kernels: the composed action
// table, the repeat limit, and the portable code-point loop. Not part of
// the engine's interface.
#pragma once

#include <array>
#include <cstring>
#include <type_traits>

#include "normalizer.h"

namespace quorin::detail {

// What normalize does with one input code point, packed in 32 bits:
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

  // True when no ASCII code point is changed by substitution, so runs of
  // ASCII bytes can be copied through when repeats are not limited.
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

// The repeat limit, applied to each code point as substitution emits it.
// It numbers the code points substitution emits and keeps where the current
// run began: a code point is written when fewer than `threshold` equal ones
// precede it in its run. Each step then depends on the previous one only
// through a counter and a conditional move, not through a chain of
// arithmetic on a run length, so a loop over it is not held up by it.
// Differences of the numbers are taken modulo 2^64, which keeps them exact.
class RunLimit {
public:
  explicit RunLimit(Count threshold) : m_threshold(threshold) {}

  // Whether c is written. White space is always written and ends any run.
  bool admit(CodePoint c, bool white_space) noexcept {
    m_run_start = c == m_last ? m_run_start : m_next;
    m_last = c | (0u - static_cast<CodePoint>(white_space));
    return m_next++ - m_run_start < m_threshold;
  }

  Count threshold() const noexcept { return m_threshold; }
  // The code point whose run is being counted (kNoCodePoint after white
  // space) and how long that run is so far.
  CodePoint last() const noexcept { return m_last; }
  Count count() const noexcept { return m_next - m_run_start; }
  void resume(CodePoint last, Count count) noexcept {
    m_last = last;
    m_run_start = m_next - count;
  }
  // resume(last, 1) when `when` holds, without a branch.
  void resume_if(bool when, CodePoint last) noexcept {
    m_last = when ? last : m_last;
    m_run_start = when ? m_next - 1 : m_run_start;
  }

private:
  Count m_threshold;
  CodePoint m_last = kNoCodePoint;
  Count m_next = 0;
  Count m_run_start = 0;
};

struct NoLimit {
  static constexpr bool admit(CodePoint, bool) noexcept { return true; }
  static constexpr void resume_if(bool, CodePoint) noexcept {}
};

constexpr std::uint32_t kCodePointMask = 0x1FFFFF;

template <class Limit>
inline constexpr bool kLimited = !std::is_same_v<Limit, NoLimit>;

// The portable loop of the code-point route over [p, stop), writing at out;
// returns the new end of the output. The room left in the buffer must be at
// least end - p (the input left to read): keeping or mapping a code point
// writes one for one, so only replacements need to check for room. A
// surrogate code point in the text sets saw_surrogate and is left out.
template <class Limit>
std::uint32_t *
normalize_code_points_portable(const ActionTable &actions, const CodePoint *p,
                               const CodePoint *stop, const CodePoint *end,
                               std::uint32_t *out, CodePointBuffer &buffer,
                               Limit &shared_limit, bool &saw_surrogate) {
  // A copy of the limit's state, written back at the end, so that it lives
  // in registers: through the reference it would make every code point wait
  // on the previous one's stores.
  Limit limit = shared_limit;
  const ActionTable::Reader lookup = actions.reader();
  std::uint32_t *room_end = buffer.data() + buffer.capacity();
  while (p < stop) {
    const CodePoint c = *p++;
    const std::uint32_t action = lookup.find(c);
    if (action & ActionTable::kExpand) {
      const ActionTable::CompactExpansion &x =
          actions.compact_expansion(action & ActionTable::kPayload);
      const std::size_t remaining = static_cast<std::size_t>(end - p);
      if (kLimited<Limit> ? x.slow_limited : x.slow_unlimited) {
        if (x.surrogate) {
          saw_surrogate = true;
          continue;
        }
        const auto &e = actions.expansion(action);
        const std::size_t size = e.code_points_size;
        out = buffer.make_room(out, remaining + size);
        room_end = buffer.data() + buffer.capacity();
        const std::uint32_t *plain = actions.expansion_plain_code_points(e);
        const std::uint32_t *cps = actions.expansion_code_points(e);
        for (std::size_t i = 0; i < size; ++i) {
          *out = plain[i];
          out += limit.admit(plain[i], cps[i] & ActionTable::kWhiteSpace);
        }
        continue;
      }
      constexpr std::size_t kShort = ActionTable::kShortExpansion;
      if (static_cast<std::size_t>(room_end - out) < remaining + kShort) {
        out = buffer.make_room(out, remaining + kShort);
        room_end = buffer.data() + buffer.capacity();
      }
      // Four code points written at once, of which size count. Only the
      // first can be cut (a run-free replacement's others each start a run
      // of their own); then the rest move down by one.
      for (std::size_t i = 0; i < kShort; ++i)
        out[i] = x.code_points[i];
      std::size_t size = x.size;
      if (!limit.admit(x.code_points[0], x.first_is_white_space)) {
        for (std::size_t i = 0; i < kShort; ++i)
          out[i] = x.code_points[i + 1];
        --size;
      }
      out += size;
      limit.resume_if(x.size > 1, x.last_after);
      continue;
    }
    // Kept and mapped code points take the same path: write, then advance
    // the cursor only when the limit admits the code point.
    const CodePoint m = c ^ (action & kCodePointMask);
    *out = m;
    out += limit.admit(m, action & ActionTable::kWhiteSpace);
  }
  shared_limit = limit;
  return out;
}

// The vector kernels, where the processor has them (engine/kernel_avx2.cpp,
// engine/kernel_avx512.cpp), with the portable loop's contract over the
// whole text; instantiated for RunLimit and NoLimit.
bool has_avx2() noexcept;
bool has_avx512() noexcept;
template <class Limit>
std::uint32_t *normalize_code_points_avx2(const ActionTable &actions,
                                          std::span<const CodePoint> text,
                                          std::uint32_t *out,
                                          CodePointBuffer &buffer, Limit &limit,
                                          bool &saw_surrogate);
template <class Limit>
std::uint32_t *normalize_code_points_avx512(const ActionTable &actions,
                                            std::span<const CodePoint> text,
                                            std::uint32_t *out,
                                            CodePointBuffer &buffer,
                                            Limit &limit, bool &saw_surrogate);

} // namespace quorin::detail
