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

#include "basic_types.h"

namespace quorin::detail {

// What normalizing does with one input code point c, packed in 32 bits:
//   kKeep (0)                    write c (never exempt)
//   kEmit | [kExempt] | [kGrows] | (c ^ m)
//                                write m; kExempt when the repeat limit
//                                does not apply to m (white space, or
//                                outside the scope), kGrows when its UTF-8
//                                form is longer than that of c
//   kReplace | number            write replacement number `number`
// Every exempt code point has an explicit action, which is what lets 0
// promise "not exempt". Under a narrow scope that is most code points, so
// blocks of 256 code points whose actions are all alike share one page:
// one of plain kKeep, one of plain exempt code points. The written code
// point is stored as its XOR with the input, so that keeping and mapping
// decode alike (emitted()) and need no branch between them.
//
// The scope only matters where repeats are limited: a table for a
// normalizer without a limit is built without it (exempt is then white
// space alone).
class ActionTable {
public:
  static constexpr std::uint32_t kKeep = 0;
  static constexpr std::uint32_t kGrows = 1u << 28;
  static constexpr std::uint32_t kEmit = 1u << 29;
  static constexpr std::uint32_t kExempt = 1u << 30;
  static constexpr std::uint32_t kReplace = 1u << 31;
  // The bits below the flags: c ^ m, or the replacement's number.
  static constexpr std::uint32_t kPayload = kGrows - 1;

  // What an action other than kReplace writes for c.
  static constexpr CodePoint emitted(CodePoint c,
                                     std::uint32_t action) noexcept {
    return c ^ (action & kPayload);
  }
  // The payload of a kReplace action, which has no other flag. Not masked
  // with kPayload: the compiler would then mask every action ahead of the
  // branch between the two kinds, one instruction more per code point.
  static constexpr std::uint32_t
  replacement_number(std::uint32_t action) noexcept {
    return action & ~kReplace;
  }

  // scope: the code points repeats are limited in; nullptr for all of them.
  ActionTable(const CharTable &char_map, const ExpansionTable &labialized_map,
              const RepeatScope *scope);

  static constexpr unsigned kPageBits = CharTable::kPageBits;
  static constexpr std::size_t kPageSize = CharTable::kPageSize;
  static constexpr std::size_t kPageCount = CharTable::kPageCount;
  using Page = std::array<std::uint32_t, kPageSize>;

  // A lookup-only view for hot loops: plain pointers that the compiler can
  // keep in registers across the loop's stores.
  class Reader {
  public:
    std::uint32_t find(CodePoint c) const noexcept {
      return m_pages[m_page_of_block[c >> kPageBits]][c & (kPageSize - 1)];
    }
    // The same lookup in two steps, for loops that also count per slot:
    // where c's action is stored among all the pages (which lie one after
    // another, as pages() has them), and the action there.
    std::uint32_t slot(CodePoint c) const noexcept {
      return (std::uint32_t{m_page_of_block[c >> kPageBits]} << kPageBits) |
             (c & (kPageSize - 1));
    }
    std::uint32_t action_at(std::uint32_t slot) const noexcept {
      return m_pages->data()[slot];
    }

  private:
    friend class ActionTable;
    Reader(const std::uint16_t *page_of_block, const Page *pages)
        : m_page_of_block(page_of_block), m_pages(pages) {}
    const std::uint16_t *m_page_of_block;
    const Page *m_pages;
  };
  Reader reader() const noexcept {
    return Reader(m_page_of_block.data(), m_pages.data());
  }
  std::uint32_t find(CodePoint c) const noexcept { return reader().find(c); }

  // How many slots (Reader::slot) there are, and the code point whose
  // action a slot holds, for a slot whose action changes its code point:
  // such a page serves one block (only the shared pages of plain actions
  // serve many).
  std::size_t slot_count() const noexcept { return m_pages.size() * kPageSize; }
  CodePoint code_point_of_slot(std::uint32_t slot) const noexcept {
    return (m_block_of_page[slot >> kPageBits] << kPageBits) |
           (slot & (kPageSize - 1));
  }

  // The same lookup as a gather takes it, for the vector kernels: every
  // page, one after another, and where a block's page starts in them (at
  // most 2^16 pages of 2^8 actions, so an index fits 32 bits).
  const std::uint32_t *pages() const noexcept { return m_pages.front().data(); }
  std::uint32_t page_start(std::uint32_t block) const noexcept {
    return std::uint32_t{m_page_of_block[block]} << kPageBits;
  }

  // A replacement (the text labialized_map gives a code point) is stored
  // once as UTF-8, for the UTF-8 route to copy, and once as code points,
  // which the code-point route copies and the repeat limit reads.
  struct ReplacementText {
    std::size_t utf8_begin;
    std::size_t utf8_size;
    std::size_t code_points_begin;
    std::size_t code_points_size;
  };
  const ReplacementText &replacement_text(std::uint32_t action) const noexcept {
    return m_replacement_texts[replacement_number(action)];
  }
  const char *utf8(const ReplacementText &text) const noexcept {
    return m_utf8.data() + text.utf8_begin;
  }
  // Followed by at least kShortReplacement readable code points.
  const CodePoint *code_points(const ReplacementText &text) const noexcept {
    return m_code_points.data() + text.code_points_begin;
  }
  // The same code points, each with kExempt or'ed in when it is exempt, as
  // the repeat limit wants them.
  const std::uint32_t *
  flagged_code_points(const ReplacementText &text) const noexcept {
    return m_flagged_code_points.data() + text.code_points_begin;
  }

  // Replacements of at most this many code points are copied whole with one
  // fixed-size copy.
  static constexpr std::size_t kShortReplacement = 4;

  // Everything the code-point route's fast paths need of a replacement, in
  // 32 bytes: its first code points (padded with copies of the last, so
  // that a copy that starts one later still finds four), its size, and the
  // repeat limit's state after it. Replacements the fast paths do not take
  // (empty, longer than four, or, when repeats are limited, holding a run
  // of a code point that is not exempt) are marked slow and written from
  // their ReplacementText instead.
  struct alignas(32) ReplacementSummary {
    CodePoint code_points[kShortReplacement + 1];
    std::uint32_t size;
    CodePoint last_after; // kNoCodePoint when the last is exempt
    bool first_is_exempt;
    bool slow_unlimited;
    bool slow_limited;
    // The replacement that surrogate code points (not scalar values, so
    // never in valid input) lead to: it writes nothing, and the loops
    // report the surrogate.
    bool surrogate;
  };
  const ReplacementSummary &
  replacement_summary(std::uint32_t action) const noexcept {
    return m_replacement_summaries[replacement_number(action)];
  }

  // Every action again as the vector kernels take it, which write a code
  // point as one or two code points from their registers: a pair of words
  // (one 64-bit word, the first in its low half), the first being what
  // the code point writes first, as its XOR with the code point (so that
  // the shared pages serve every block), the second what it writes second,
  // if anything (else 0). Flags lie above the code points: in the first,
  // kPairUnlimitedElsewhere when the kernels write it some other way
  // without a limit (a replacement that is not one or two code points, or
  // the surrogates' record), kPairLimitedElsewhere when they do under a
  // limit (that, or a run inside), and kPairExempt when the first is
  // exempt; in the second, kPairOfTwo when there is one, and kPairExempt
  // when it is exempt. In the same pages as pages(), so that page_start()
  // serves both.
  static constexpr std::uint32_t kPairCodePoint = (1u << 21) - 1;
  static constexpr std::uint32_t kPairUnlimitedElsewhere = 1u << 31;
  static constexpr std::uint32_t kPairLimitedElsewhere = 1u << 30;
  static constexpr std::uint32_t kPairExempt = 1u << 29;
  static constexpr std::uint32_t kPairOfTwo = 1u << 31;
  const std::uint64_t *pair_pages() const noexcept {
    return m_pair_pages.front().data();
  }
  std::uint64_t pair_of(CodePoint c) const noexcept {
    return m_pair_pages[m_page_of_block[c >> kPageBits]][c & (kPageSize - 1)];
  }

  // For the vector kernels: per block of 256 code points, a bitmap of those
  // that need more than a copy. In block 0 that is the ones substitution
  // changes; elsewhere also white space, which the kernels then look up,
  // so that without a scope (exempt_is_white_space()) only block 0's
  // exempt code points need a test of their own. Bit c % 32 of word
  // (c % 256) / 32.
  using Bitmap = std::array<std::uint32_t, 8>;
  const Bitmap &bitmap_of_block(std::uint32_t block) const noexcept {
    return m_bitmaps[m_bitmap_of_block[block]];
  }
  // And a bitmap of the code points whose action is exempt, per block.
  const Bitmap &exempt_bitmap_of_block(std::uint32_t block) const noexcept {
    return m_bitmaps[m_exempt_bitmap_of_block[block]];
  }
  // And of those whose action is a replacement of one or two code points
  // (which the kernels' pairs hold), which tells them how to take a
  // stretch of text.
  const Bitmap &paired_bitmap_of_block(std::uint32_t block) const noexcept {
    return m_bitmaps[m_paired_bitmap_of_block[block]];
  }
  // True when every exempt action writes white space: the table was built
  // without a scope, or with one that leaves nothing else out.
  bool exempt_is_white_space() const noexcept {
    return m_exempt_is_white_space;
  }

  // True when substitution changes no ASCII code point, so that the UTF-8
  // route may copy ASCII bytes through in blocks (as far as the repeat
  // limit cannot cut anything in them).
  bool ascii_unchanged() const noexcept { return m_ascii_unchanged; }
  bool ascii_stays_ascii() const noexcept { return m_ascii_stays_ascii; }

  // The exempt ASCII code points, for the UTF-8 route's byte scans: whether
  // they are the white space alone (which the scans test with constants),
  // and as ranges, in order and apart.
  struct ByteRange {
    unsigned char first;
    unsigned char last;
  };
  bool ascii_exempt_is_white_space() const noexcept {
    return m_ascii_exempt_is_white_space;
  }
  const std::vector<ByteRange> &ascii_exempt_ranges() const noexcept {
    return m_ascii_exempt_ranges;
  }

private:
  // The constructor's phases (action_table.cpp), in the order it runs them.
  class Exemption;
  class ExplicitActions;
  static constexpr std::uint32_t kNoReplacement = 0xFFFFFFFF;
  using ReplacementNumbers = CodePointMap<std::uint32_t, kNoReplacement>;
  ReplacementNumbers store_replacements(const ExpansionTable &labialized_map,
                                        const Exemption &exempt);
  static ExplicitActions explicit_actions(
      const CharTable &char_map, const ExpansionTable &labialized_map,
      const ReplacementNumbers &replacement_of, const Exemption &exempt);
  void add_surrogate_record(ExplicitActions &actions);
  void build_pair_pages();
  void build_pages(const ExplicitActions &actions, const RepeatScope *scope);
  void summarize_ascii(const Exemption &exempt);

  std::vector<std::uint16_t> m_page_of_block;
  std::vector<Page> m_pages;
  std::vector<std::array<std::uint64_t, kPageSize>> m_pair_pages;
  // The block each page serves; 0 for the shared pages, which serve many.
  std::vector<std::uint32_t> m_block_of_page;
  // Indexed by replacement number.
  std::vector<ReplacementText> m_replacement_texts;
  std::vector<ReplacementSummary> m_replacement_summaries;
  // Every replacement's text, one after another.
  std::string m_utf8;
  std::vector<CodePoint> m_code_points;
  std::vector<std::uint32_t> m_flagged_code_points;
  // Both kinds of bitmap, each stored once: 0 is the empty one, 1 the full
  // one (a block all exempt).
  std::vector<Bitmap> m_bitmaps;
  std::vector<std::uint16_t> m_bitmap_of_block;
  std::vector<std::uint16_t> m_exempt_bitmap_of_block;
  std::vector<std::uint16_t> m_paired_bitmap_of_block;
  bool m_exempt_is_white_space = true;
  bool m_ascii_unchanged = true;
  bool m_ascii_stays_ascii = true;
  bool m_ascii_exempt_is_white_space = true;
  std::vector<ByteRange> m_ascii_exempt_ranges;
};

} // namespace quorin::detail
