// What the vector kernels of the code-point route share, apart from the
// instructions themselves: the repeat limit's state and its arithmetic over
// a group of lanes, and the hand-over to the portable loop. Plain C++, so
// it can be inlined into kernels compiled for any instruction set.
//
// A kernel takes a group of code points at a time. Lanes that need more
// than a copy are marked by per-block bitmaps and either patched in place
// (a plain mapping) or, for a group with a replacement or a code point
// mapped to white space, the group goes through the portable loop, so the
// result is always the portable loop's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

#include "code_point_route.h"
#include "white_space.h"

namespace quorin::detail {

template <class Limit, unsigned kLanes> class VectorLoop {
public:
  VectorLoop(const ActionTable &actions, std::span<const CodePoint> text,
             std::uint32_t *out, CodePointBuffer &buffer, Limit &limit,
             Surrogates &surrogates)
      : m_actions(actions), m_p(text.data()), m_end(text.data() + text.size()),
        m_out(out), m_buffer(buffer), m_limit(limit), m_surrogates(surrogates) {
    if constexpr (kLimited<Limit>) {
      m_last = limit.last();
      m_count = limit.count();
      m_threshold = limit.threshold();
    }
  }

  const CodePoint *p() const noexcept { return m_p; }
  std::uint32_t *out() const noexcept { return m_out; }
  bool has_group() const noexcept {
    return m_end - m_p >= static_cast<std::ptrdiff_t>(kLanes);
  }
  CodePoint last() const noexcept { return m_last; }

  // Runs the portable loop over the next lanes, in growing stretches while
  // group after group needs it (replacements everywhere, say), so that such
  // text does not pay for a vector test per group that always fails.
  void fall_back() {
    portable(m_p + std::min(m_stretch, m_end - m_p));
    m_stretch = std::min(m_stretch * 2, kLongestStretch);
  }

  // The rest of the text, too short for a group.
  std::uint32_t *finish() {
    portable(m_end);
    return m_out;
  }

  // Which lanes the repeat limit cuts, and the state after the group, given
  // the lanes whose (first) code point repeats the code point before it
  // (lane 0: the run counted so far). A lane with a replacement of several
  // code points ("multi") ends on a run of its own, one long; `chain` is
  // the lanes whose last code point continues a run (repeating, and not
  // multi). The last lane's last code point, whether it is white space and
  // whether it starts afresh (a multi lane) give the state after the group.
  // Nothing when the group must go through the portable loop (a run that
  // may reach a threshold larger than a group).
  std::optional<unsigned> limit_group(unsigned equal, unsigned chain,
                                      unsigned multi, bool final_is_white_space,
                                      CodePoint final_code_point,
                                      bool final_starts_afresh) {
    unsigned cut = 0;
    if (m_threshold <= kLanes) {
      // A lane is cut when it repeats and the threshold - 1 code points
      // before it all continue the run. Bits 0..kLanes-1 of `history` are
      // lanes -kLanes..-1 (lane -k continues the run when the count so far
      // is at least k + 1), the bits above them this group's lanes.
      // Without a branch: how many lanes before this group repeat varies
      // from group to group, and a loop over them would be mispredicted.
      const unsigned carried = static_cast<unsigned>(
          m_count > kLanes ? kLanes : m_count - (m_count != 0));
      const std::uint64_t history =
          (std::uint64_t{chain} << kLanes) |
          (((std::uint64_t{1} << carried) - 1) << (kLanes - carried));
      std::uint64_t repeats = std::uint64_t{equal} << kLanes;
      for (Count j = 1; j < m_threshold; ++j)
        repeats &= history << j;
      cut = static_cast<unsigned>(repeats >> kLanes) & kAll;
    } else if (equal != 0 && m_count + kLanes > m_threshold) {
      return std::nullopt;
    }
    // The last lane's run: it stops at a lane that does not repeat, or just
    // after a multi lane, and reaches back into the count so far only when
    // neither happens in the group.
    const unsigned breaks = (~equal | (multi << 1)) & kAll;
    if (final_starts_afresh) {
      m_count = 1;
    } else if (breaks == 0) {
      m_count += kLanes;
    } else {
      const unsigned h = 31 - __builtin_clz(breaks);
      m_count = kLanes - h + ((equal >> h) & 1);
    }
    m_last = final_is_white_space ? kNoCodePoint : final_code_point;
    return cut;
  }

  // Keeps room for a group whose replacements may write up to `extra` code
  // points more than it reads.
  void make_room(std::size_t extra) {
    m_out = m_buffer.make_room(m_out,
                               static_cast<std::size_t>(m_end - m_p) + extra);
  }

  void advance(std::size_t written) noexcept {
    m_out += written;
    m_p += kLanes;
    m_stretch = kLanes;
  }

  static constexpr unsigned kAll = (1u << kLanes) - 1;

private:
  static constexpr std::ptrdiff_t kLongestStretch = 256;

  void portable(const CodePoint *stop) {
    if constexpr (kLimited<Limit>)
      m_limit.resume(m_last, m_count);
    m_out = portable_loop(m_actions, m_p, stop, m_end, m_out, m_buffer, m_limit,
                          m_surrogates);
    m_p = stop;
    if constexpr (kLimited<Limit>) {
      m_last = m_limit.last();
      m_count = m_limit.count();
    }
  }

  const ActionTable &m_actions;
  const CodePoint *m_p;
  const CodePoint *const m_end;
  std::uint32_t *m_out;
  CodePointBuffer &m_buffer;
  Limit &m_limit;
  Surrogates &m_surrogates;
  // The limit's state, in locals while the vector loop runs.
  CodePoint m_last = 0;
  Count m_count = 0;
  Count m_threshold = 0;
  std::ptrdiff_t m_stretch = kLanes;
};

} // namespace quorin::detail
