// The repeat limit, and its stand-in for normalizers without one.
//
// The two passes of the algorithm (substitute/expand, then limit repeats)
// run fused in one scan on both routes. That is exact because the repeat
// limit only needs, for each code point the substitution pass emits,
// whether it is exempt (white space, or outside the normalizer's scope) and
// how many equal code points directly precede it; both are known at the
// moment the code point is emitted.
#pragma once

#include <type_traits>

#include "basic_types.h"

namespace quorin::detail {

// The repeat limit numbers the code points substitution emits and keeps where
// the current run began: a code point is written when fewer than `threshold`
// equal ones precede it in its run. Each step then depends on the previous one
// only through a counter and a conditional move, not through a chain of
// arithmetic on a run length, so a loop over it is not held up by it.
// Differences of the numbers are taken modulo 2^64, which keeps them exact.
class RunLimit {
public:
  // threshold is at least 1 (0 is no limit, which NoLimit stands for).
  RunLimit(Count threshold, RunState state) : m_threshold(threshold) {
    resume(state.last, state.count);
  }

  // Whether c is written. An exempt code point is always written and ends
  // any run: it leaves kNoCodePoint as the last, which no code point
  // equals, so that it never continues a run either (equal code points are
  // exempt alike).
  bool admit(CodePoint c, bool exempt) noexcept {
    m_run_start = c == m_last ? m_run_start : m_next;
    m_last = c | (0u - static_cast<CodePoint>(exempt));
    return m_next++ - m_run_start < m_threshold;
  }

  Count threshold() const noexcept { return m_threshold; }
  RunState state() const noexcept {
    return {m_last, m_last == kNoCodePoint ? 0 : count()};
  }
  // The code point whose run is being counted (kNoCodePoint after an exempt
  // one) and how long that run is so far.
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
