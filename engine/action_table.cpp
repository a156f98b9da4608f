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
  // Replacements, numbered in the order they are stored.
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  CodePointMap<std::uint32_t, kNone> replacement_of;
  labialized_map.for_each([&](CodePoint key, std::string_view utf8) {
    ReplacementText text{m_utf8.size(), utf8.size(), m_code_points.size(), 0};
    m_utf8.append(utf8);
    // No two neighbours are the same non-white-space code point, so the
    // repeat limit can cut at most the first code point, where the text
    // before may continue its run; after it the limit's state is known.
    bool run_free = true;
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const auto *end = p + utf8.size();
    CodePoint previous = kNoCodePoint;
    while (p < end) {
      std::size_t length;
      const CodePoint c = utf8::decode(p, length);
      m_code_points.push_back(c);
      m_flagged_code_points.push_back(c | white_space_flag(c));
      if (c == previous && !is_white_space(c))
        run_free = false;
      previous = c;
      p += length;
    }
    text.code_points_size = m_code_points.size() - text.code_points_begin;
    ReplacementSummary &summary = m_replacement_summaries.emplace_back();
    summary.size = static_cast<std::uint32_t>(text.code_points_size);
    summary.slow_unlimited =
        summary.size == 0 || summary.size > kShortReplacement;
    summary.slow_limited = summary.slow_unlimited || !run_free;
    const CodePoint *code_points =
        m_code_points.data() + text.code_points_begin;
    for (std::size_t i = 0; i <= kShortReplacement && summary.size != 0; ++i) {
      const std::size_t from = i < summary.size ? i : summary.size - 1;
      summary.code_points[i] = code_points[from];
    }
    if (summary.size != 0) {
      summary.first_is_white_space = is_white_space(code_points[0]);
      const CodePoint last = code_points[summary.size - 1];
      summary.last_after = is_white_space(last) ? kNoCodePoint : last;
    }
    replacement_of.insert_or_assign(
        key, static_cast<std::uint32_t>(m_replacement_texts.size()));
    m_replacement_texts.push_back(text);
  });

  // Room to copy a short replacement as four code points at once.
  m_code_points.resize(m_code_points.size() + kShortReplacement);

  // What input code point c becomes when char_map has made m of it.
  auto action_for = [&](CodePoint c, CodePoint m) -> std::uint32_t {
    const std::uint32_t number = replacement_of.find(m);
    if (number != kNone)
      return kReplace | number;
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
  const auto surrogate = static_cast<std::uint32_t>(m_replacement_texts.size());
  m_replacement_texts.push_back(ReplacementText{0, 0, 0, 0});
  ReplacementSummary &marker = m_replacement_summaries.emplace_back();
  marker.slow_unlimited = marker.slow_limited = marker.surrogate = true;
  for (CodePoint c = 0xD800; c <= 0xDFFF; ++c)
    m_actions.insert_or_assign(c, kReplace | surrogate);

  for (CodePoint c = 0; c < 0x80; ++c) {
    const std::uint32_t action = find(c);
    if ((action & (kReplace | kPayload)) != 0)
      m_ascii_unchanged = false;
    if (action & kReplace) {
      const ReplacementText &text = replacement_text(action);
      for (std::size_t i = 0; i < text.utf8_size; ++i)
        if (static_cast<unsigned char>(utf8(text)[i]) >= 0x80)
          m_ascii_stays_ascii = false;
    } else if (emitted(c, action) >= 0x80) {
      m_ascii_stays_ascii = false;
    }
  }

  m_bitmap_of_block.assign(CharTable::kPageCount, 0);
  m_bitmaps.emplace_back().fill(0);
  m_actions.for_each([&](CodePoint c, std::uint32_t action) {
    const std::uint32_t block = c >> 8;
    const bool changes = (action & (kReplace | kPayload)) != 0;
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
