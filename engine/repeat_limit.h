// The repeat limit, and its stand-in for normalizers without one.
//
// The two passes of the algorithm (substitute/expand, then limit repeats)
// run fused in one scan on both routes. That is exact because the repeat
// limit only needs, for each code point the substitution pass emits,
// whether it is white space and how many equal code points directly precede
// it; both are known at the moment the code point is emitted.
#pragma once

#include <type_traits>

#include "normalizer.h"

namespace quorin::detail {

// The repeat limit numbers the code points substitution emits and keeps where
// the current run began: a code point is written when fewer than `threshold`
// equal ones precede it in its run. Each step then depends on the previous one
// only through a counter and a conditional move, not through a chain of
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

template <class Limit>
inline constexpr bool kLimited = !std::is_same_v<Limit, NoLimit>;

} // namespace quorin::detail
