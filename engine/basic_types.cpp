// The basic types' out-of-line members (basic_types.h).
#include "basic_types.h"

#include <algorithm>
#include <utility>

namespace quorin {

void ExpansionTable::insert_or_assign(CodePoint key, std::string text) {
  const std::uint32_t index = m_index.find(key);
  if (index != kNoIndex) {
    m_texts[index] = std::move(text);
    return;
  }
  m_texts.push_back(std::move(text));
  m_index.insert_or_assign(key, static_cast<std::uint32_t>(m_texts.size() - 1));
}

RepeatScope::RepeatScope(std::vector<Range> ranges) {
  std::erase_if(ranges, [](const Range &range) {
    return range.first > range.last || range.first > kMaxCodePoint;
  });
  std::sort(ranges.begin(), ranges.end(),
            [](const Range &a, const Range &b) { return a.first < b.first; });
  for (Range range : ranges) {
    range.last = std::min(range.last, kMaxCodePoint);
    // Merged with the one before when they overlap or touch.
    if (!m_ranges.empty() && range.first <= m_ranges.back().last + 1)
      m_ranges.back().last = std::max(m_ranges.back().last, range.last);
    else
      m_ranges.push_back(range);
  }
}

bool RepeatScope::contains(CodePoint c) const noexcept {
  // The first range that ends at c or later holds c if any does.
  const auto it =
      std::partition_point(m_ranges.begin(), m_ranges.end(),
                           [c](const Range &range) { return range.last < c; });
  return it != m_ranges.end() && it->first <= c;
}

} // namespace quorin
