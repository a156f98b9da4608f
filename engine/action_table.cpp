// Composing char_map and labialized_map into the action table.
#include "action_table.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "utf8.h"
#include "white_space.h"

namespace quorin::detail {
namespace {

int utf8_length(CodePoint c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// How a scope covers each block of 256 code points: none of it, all of it,
// or a part, kept as a bitmap of the code points it holds (the layout of
// ActionTable::Bitmap), so that building the table asks no search per code
// point however many ranges the scope has.
enum class Cover : std::uint8_t { none, part, whole };

class ScopeCover {
public:
  explicit ScopeCover(const RepeatScope *scope)
      : m_cover(ActionTable::kPageCount,
                scope == nullptr ? Cover::whole : Cover::none),
        m_part_of_block(ActionTable::kPageCount, 0) {
    if (scope == nullptr)
      return;
    constexpr unsigned kBits = ActionTable::kPageBits;
    for (const RepeatScope::Range &range : scope->ranges())
      for (CodePoint block = range.first >> kBits; block <= range.last >> kBits;
           ++block) {
        const CodePoint first = block << kBits;
        const CodePoint last = first + ActionTable::kPageSize - 1;
        if (range.first <= first && range.last >= last) {
          m_cover[block] = Cover::whole;
          continue;
        }
        // Ranges are apart, so a block with a part of one is never whole.
        if (m_cover[block] == Cover::none) {
          m_cover[block] = Cover::part;
          m_part_of_block[block] = static_cast<std::uint32_t>(m_parts.size());
          m_parts.emplace_back().fill(0);
        }
        ActionTable::Bitmap &part = m_parts[m_part_of_block[block]];
        for (CodePoint c = std::max(first, range.first);
             c <= std::min(last, range.last); ++c)
          part[(c & 0xFF) >> 5] |= 1u << (c & 31);
      }
  }

  Cover cover(std::uint32_t block) const { return m_cover[block]; }
  bool holds(CodePoint c) const {
    const std::uint32_t block = c >> ActionTable::kPageBits;
    switch (m_cover[block]) {
    case Cover::whole:
      return true;
    case Cover::none:
      return false;
    default:
      return (m_parts[m_part_of_block[block]][(c & 0xFF) >> 5] >> (c & 31)) & 1;
    }
  }

private:
  std::vector<Cover> m_cover;
  std::vector<std::uint32_t> m_part_of_block;
  std::vector<ActionTable::Bitmap> m_parts;
};

} // namespace

// Whether the repeat limit leaves a code point alone: white space always,
// and under a scope whatever the scope does not hold.
class ActionTable::Exemption {
public:
  explicit Exemption(const RepeatScope *scope) : m_scope(scope) {}
  bool operator()(CodePoint c) const {
    return is_white_space(c) || (m_scope != nullptr && !m_scope->contains(c));
  }
  std::uint32_t flag(CodePoint c) const { return (*this)(c) ? kExempt : 0; }

private:
  const RepeatScope *m_scope;
};

// The actions the tables give, and which blocks hold any; every other code
// point is kept, and is exempt or not by its block's cover.
class ActionTable::ExplicitActions {
public:
  void set(CodePoint c, std::uint32_t action) {
    m_actions.insert_or_assign(c, action);
    m_block_has_any[c >> kPageBits] = true;
  }
  std::uint32_t find(CodePoint c) const { return m_actions.find(c); }
  bool block_has_any(std::uint32_t block) const {
    return m_block_has_any[block];
  }

private:
  CodePointMap<std::uint32_t, kKeep> m_actions;
  std::vector<bool> m_block_has_any = std::vector<bool>(kPageCount, false);
};

ActionTable::ActionTable(const CharTable &char_map,
                         const ExpansionTable &labialized_map,
                         const RepeatScope *scope) {
  const Exemption exempt(scope);
  const ReplacementNumbers replacement_of =
      store_replacements(labialized_map, exempt);
  ExplicitActions actions =
      explicit_actions(char_map, labialized_map, replacement_of, exempt);
  add_surrogate_record(actions);
  build_pages(actions, scope);
  build_pair_pages();
  summarize_ascii(exempt);
}

// Replacements, numbered in the order they are stored.
ActionTable::ReplacementNumbers
ActionTable::store_replacements(const ExpansionTable &labialized_map,
                                const Exemption &exempt) {
  ReplacementNumbers replacement_of;
  labialized_map.for_each([&](CodePoint key, std::string_view utf8) {
    ReplacementText text{m_utf8.size(), utf8.size(), m_code_points.size(), 0};
    m_utf8.append(utf8);
    // No two neighbours are the same code point that is not exempt, so the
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
      m_flagged_code_points.push_back(c | exempt.flag(c));
      if (c == previous && !exempt(c))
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
      summary.first_is_exempt = exempt(code_points[0]);
      const CodePoint last = code_points[summary.size - 1];
      summary.last_after = exempt(last) ? kNoCodePoint : last;
    }
    replacement_of.insert_or_assign(
        key, static_cast<std::uint32_t>(m_replacement_texts.size()));
    m_replacement_texts.push_back(text);
  });

  // Room to copy a short replacement as four code points at once.
  m_code_points.resize(m_code_points.size() + kShortReplacement);
  return replacement_of;
}

// The actions given explicitly: white space's (exempt), then those of
// labialized_map's keys, then those of char_map's, a later one for a code
// point in place of an earlier one.
ActionTable::ExplicitActions ActionTable::explicit_actions(
    const CharTable &char_map, const ExpansionTable &labialized_map,
    const ReplacementNumbers &replacement_of, const Exemption &exempt) {
  // What input code point c becomes when char_map has made m of it.
  auto action_for = [&](CodePoint c, CodePoint m) -> std::uint32_t {
    const std::uint32_t number = replacement_of.find(m);
    if (number != kNoReplacement)
      return kReplace | number;
    const std::uint32_t grows = utf8_length(m) > utf8_length(c) ? kGrows : 0;
    return kEmit | exempt.flag(m) | grows | (c ^ m);
  };

  ExplicitActions actions;
  for (CodePoint w : kWhiteSpaceCodePoints)
    actions.set(w, action_for(w, w));
  labialized_map.for_each([&](CodePoint key, std::string_view) {
    actions.set(key, action_for(key, key));
  });
  char_map.for_each([&](CodePoint key, CodePoint value) {
    actions.set(key, action_for(key, value));
  });
  return actions;
}

// Surrogate code points never reach the UTF-8 route, but a caller of the
// code-point route may pass them: they lead to a record of their own, so
// that the loops can report them at no cost to any other code point.
void ActionTable::add_surrogate_record(ExplicitActions &actions) {
  const auto surrogate = static_cast<std::uint32_t>(m_replacement_texts.size());
  m_replacement_texts.push_back(ReplacementText{0, 0, 0, 0});
  ReplacementSummary &marker = m_replacement_summaries.emplace_back();
  marker.slow_unlimited = marker.slow_limited = marker.surrogate = true;
  for (CodePoint c = 0xD800; c <= 0xDFFF; ++c)
    actions.set(c, kReplace | surrogate);
}

// The pages, and the vector kernels' bitmaps of their blocks.
void ActionTable::build_pages(const ExplicitActions &actions,
                              const RepeatScope *scope) {
  // The two shared pages come first: nothing to do, and every code point
  // exempt.
  constexpr std::uint16_t kKeptPage = 0;
  constexpr std::uint16_t kExemptPage = 1;
  constexpr std::uint16_t kEmptyBitmap = 0;
  constexpr std::uint16_t kFullBitmap = 1;
  m_pages.emplace_back().fill(kKeep);
  m_pages.emplace_back().fill(kEmit | kExempt);
  m_block_of_page.assign(2, 0);
  m_bitmaps.emplace_back().fill(0);
  m_bitmaps.emplace_back().fill(0xFFFFFFFF);
  auto bitmap_number = [&](const Bitmap &bitmap) {
    if (bitmap == m_bitmaps[kEmptyBitmap])
      return kEmptyBitmap;
    if (bitmap == m_bitmaps[kFullBitmap])
      return kFullBitmap;
    m_bitmaps.push_back(bitmap);
    return static_cast<std::uint16_t>(m_bitmaps.size() - 1);
  };
  m_page_of_block.assign(kPageCount, kKeptPage);
  m_bitmap_of_block.assign(kPageCount, kEmptyBitmap);
  m_exempt_bitmap_of_block.assign(kPageCount, kEmptyBitmap);
  m_paired_bitmap_of_block.assign(kPageCount, kEmptyBitmap);
  const ScopeCover scope_cover(scope);
  for (std::uint32_t block = 0; block < kPageCount; ++block) {
    const Cover cover = scope_cover.cover(block);
    if (!actions.block_has_any(block) && cover != Cover::part) {
      // No white space here: it has explicit actions.
      if (cover == Cover::none) {
        m_page_of_block[block] = kExemptPage;
        m_exempt_bitmap_of_block[block] = kFullBitmap;
        m_exempt_is_white_space = false;
      }
      continue;
    }
    Page &page = m_pages.emplace_back();
    Bitmap special{};
    Bitmap exempt_bits{};
    Bitmap paired{};
    for (std::uint32_t low = 0; low < kPageSize; ++low) {
      const CodePoint c = (block << kPageBits) | low;
      const std::uint32_t given = actions.find(c);
      // Kept code points are never white space, which has explicit actions.
      const bool kept_exempt = given == kKeep && !scope_cover.holds(c);
      const std::uint32_t action = kept_exempt ? kEmit | kExempt : given;
      page[low] = action;
      const std::uint32_t bit = 1u << (low & 31);
      const bool changes = (action & (kReplace | kPayload)) != 0;
      if (changes || (block != 0 && given != kKeep && is_white_space(c)))
        special[low >> 5] |= bit;
      if (action & kReplace) {
        const ReplacementSummary &x = replacement_summary(action);
        if (!x.surrogate && (x.size == 1 || x.size == 2))
          paired[low >> 5] |= bit;
      }
      if (action & kExempt) {
        exempt_bits[low >> 5] |= bit;
        if (kept_exempt || !is_white_space(emitted(c, action)))
          m_exempt_is_white_space = false;
      }
    }
    m_page_of_block[block] = static_cast<std::uint16_t>(m_pages.size() - 1);
    m_block_of_page.push_back(block);
    m_bitmap_of_block[block] = bitmap_number(special);
    m_exempt_bitmap_of_block[block] = bitmap_number(exempt_bits);
    m_paired_bitmap_of_block[block] = bitmap_number(paired);
  }
}

// The pages again as pairs for the vector kernels. A shared page serves
// many blocks, but writes each code point itself (or exempt), which its
// pair says without the code point.
void ActionTable::build_pair_pages() {
  m_pair_pages.resize(m_pages.size());
  for (std::size_t number = 0; number < m_pages.size(); ++number) {
    for (std::uint32_t low = 0; low < kPageSize; ++low) {
      const CodePoint c = (m_block_of_page[number] << kPageBits) | low;
      const std::uint32_t action = m_pages[number][low];
      std::uint32_t first =
          (action & kPayload) | (action & kExempt ? kPairExempt : 0);
      std::uint32_t second = 0;
      if (action & kReplace) {
        const ReplacementSummary &x = replacement_summary(action);
        if (x.surrogate || x.size == 0 || x.size > 2) {
          first = kPairUnlimitedElsewhere | kPairLimitedElsewhere;
        } else {
          first = (x.code_points[0] ^ c) |
                  (x.first_is_exempt ? kPairExempt : 0) |
                  (x.slow_limited ? kPairLimitedElsewhere : 0);
          if (x.size == 2)
            second = x.code_points[1] | kPairOfTwo |
                     (x.last_after == kNoCodePoint ? kPairExempt : 0);
        }
      }
      m_pair_pages[number][low] = (std::uint64_t{second} << 32) | first;
    }
  }
}

// What the UTF-8 route's ASCII paths need to know of the table.
void ActionTable::summarize_ascii(const Exemption &exempt) {
  bool previous_exempt = false;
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
    // The scans copy only ASCII that substitution leaves alone, so what
    // they test is whether c itself is exempt.
    const bool c_exempt = exempt(c);
    if (c_exempt != is_white_space(c))
      m_ascii_exempt_is_white_space = false;
    if (c_exempt && previous_exempt)
      m_ascii_exempt_ranges.back().last = static_cast<unsigned char>(c);
    else if (c_exempt)
      m_ascii_exempt_ranges.push_back(
          {static_cast<unsigned char>(c), static_cast<unsigned char>(c)});
    previous_exempt = c_exempt;
  }
}

} // namespace quorin::detail
