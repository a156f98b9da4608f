// Composing char_map and labialized_map into the action table.
#include "action_table.h"

#include <string_view>

#include "utf8.h"
#include "white_space.h"

namespace quorin::detail {
namespace {

std::uint32_t white_space_flag(CodePoint c) {
  return is_white_space(c) ? ActionTable::kWhiteSpace : 0;
}

int utf8_length(CodePoint c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

} // namespace

ActionTable::ActionTable(const CharTable &char_map,
                         const ExpansionTable &labialized_map) {
  // Replacement texts, numbered in the order they are stored.
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  CodePointMap<std::uint32_t, kNone> expansion_of;
  labialized_map.for_each([&](CodePoint key, std::string_view text) {
    Expansion e{m_utf8.size(), text.size(), m_code_points.size(), 0,
                true,          false};
    m_utf8.append(text);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    CodePoint previous = kNoCodePoint;
    while (p < end) {
      std::size_t length;
      const CodePoint c = utf8::decode(p, length);
      m_code_points.push_back(c | white_space_flag(c));
      m_plain_code_points.push_back(c);
      if (c == previous && !is_white_space(c))
        e.run_free = false;
      previous = c;
      e.last_is_white_space = is_white_space(c);
      p += length;
    }
    e.code_points_size = m_code_points.size() - e.code_points_begin;
    CompactExpansion &x = m_compact_expansions.emplace_back();
    x.size = static_cast<std::uint32_t>(e.code_points_size);
    x.slow_unlimited = x.size == 0 || x.size > kShortExpansion;
    x.slow_limited = x.slow_unlimited || !e.run_free;
    for (std::size_t i = 0; i <= kShortExpansion && x.size != 0; ++i) {
      const std::size_t from = i < x.size ? i : x.size - 1;
      x.code_points[i] = m_plain_code_points[e.code_points_begin + from];
    }
    if (x.size != 0) {
      x.first_is_white_space = is_white_space(x.code_points[0]);
      const CodePoint last =
          m_plain_code_points[e.code_points_begin + x.size - 1];
      x.last_after = is_white_space(last) ? kNoCodePoint : last;
    }
    expansion_of.insert_or_assign(
        key, static_cast<std::uint32_t>(m_expansions.size()));
    m_expansions.push_back(e);
  });

  // Room to copy a short replacement as four code points at once.
  m_plain_code_points.resize(m_plain_code_points.size() + kShortExpansion);

  // What input code point c becomes when char_map has made m of it.
  auto action_for = [&](CodePoint c, CodePoint m) -> std::uint32_t {
    const std::uint32_t index = expansion_of.find(m);
    if (index != kNone)
      return kExpand | index;
    const std::uint32_t grows = utf8_length(m) > utf8_length(c) ? kGrows : 0;
    return kEmit | white_space_flag(m) | grows | (c ^ m);
  };

  for (CodePoint w : kWhiteSpaceCodePoints)
    m_actions.insert_or_assign(w, action_for(w, w));
  labialized_map.for_each([&](CodePoint key, std::string_view) {
    m_actions.insert_or_assign(key, action_for(key, key));
  });
  char_map.for_each([&](CodePoint key, CodePoint value) {
    m_actions.insert_or_assign(key, action_for(key, value));
  });

  // Surrogate code points never reach the UTF-8 route, but a caller of the
  // code-point route may pass them: they lead to a record of their own, so
  // that the loops can report them at no cost to any other code point.
  const auto surrogate = static_cast<std::uint32_t>(m_expansions.size());
  m_expansions.push_back(Expansion{0, 0, m_code_points.size(), 0, true, false});
  CompactExpansion &marker = m_compact_expansions.emplace_back();
  marker.slow_unlimited = marker.slow_limited = marker.surrogate = true;
  for (CodePoint c = 0xD800; c <= 0xDFFF; ++c)
    m_actions.insert_or_assign(c, kExpand | surrogate);

  for (CodePoint c = 0; c < 0x80; ++c) {
    const std::uint32_t action = find(c);
    if ((action & (kExpand | kPayload)) != 0)
      m_ascii_unchanged = false;
    if (action & kExpand) {
      const Expansion &e = expansion(action);
      for (std::size_t i = 0; i < e.utf8_size; ++i)
        if (static_cast<unsigned char>(m_utf8[e.utf8_begin + i]) >= 0x80)
          m_ascii_stays_ascii = false;
    } else if ((c ^ (action & kPayload)) >= 0x80) {
      m_ascii_stays_ascii = false;
    }
  }

  m_bitmap_of_block.assign(CharTable::kPageCount, 0);
  m_bitmaps.emplace_back().fill(0);
  m_actions.for_each([&](CodePoint c, std::uint32_t action) {
    const std::uint32_t block = c >> 8;
    const bool changes = (action & (kExpand | kPayload)) != 0;
    if (!changes && !(block != 0 && (action & kWhiteSpace)))
      return;
    std::uint16_t &bitmap = m_bitmap_of_block[block];
    if (bitmap == 0) {
      m_bitmaps.emplace_back().fill(0);
      bitmap = static_cast<std::uint16_t>(m_bitmaps.size() - 1);
    }
    m_bitmaps[bitmap][(c & 0xFF) >> 5] |= 1u << (c & 31);
  });
}

} // namespace quorin::detail
