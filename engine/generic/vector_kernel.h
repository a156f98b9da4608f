// The vector kernels of the code-point route, written once over a few
// operations that each instruction set provides (x86/kernel_avx2.cpp,
// x86/kernel_avx512.cpp), and what they share besides: the repeat limit's
// state and its arithmetic over a group of lanes, and the hand-over to the
// portable loop.
//
// A kernel takes a group of code points at a time. Lanes that need more
// than a copy are marked by per-block bitmaps; a group with any has its
// actions gathered from the action pages and resolved in the registers:
// mapped lanes are patched there, exempt ones (white space, a scope's
// outside) flagged, and lanes with a short replacement written by the
// kernel itself, after the lanes before them. Only what a group cannot
// hold goes through the portable loop: a long, empty or, under a limit,
// run-holding replacement, a surrogate, more replacements than the kernel
// takes, a run that may reach a threshold larger than a group. So the
// result is always the portable loop's.
//
// An instruction set is a class with:
//   kLanes                 code points in a group
//   kMostReplacements      the most short replacements a group writes
//                          itself
//   prefers_portable(groups, special_groups, special_lanes)
//                          whether a block of text goes faster through the
//                          portable loop, given how many of `groups` probed
//                          at its start have lanes to look up, and how many
//                          lanes they have
//   Bitmap                 a block bitmap (ActionTable::Bitmap) in a
//                          register, made from one
//   Group                  a group of code points in registers, made from a
//                          pointer to them, with
//     in_block(b)            the lanes in block b (code point >> 8)
//     marked(bitmap)         the lanes whose bit is set in a block's bitmap
//     map_lanes(actions)     each lane whose action is not a replacement
//                            becomes the code point the action writes
//     replace_lane(i, f, l)  lane i becomes a replacement beginning with f
//                            and ending with l
//     repeats(before)        the lanes whose first code point equals the
//                            last one of the lane before (lane 0: before)
//     final_code_point()     the last lane's last code point
//     store(out)             every lane's code point
//     store_kept(out, kept)  the kept lanes' first code points, in order,
//                            writing kLanes; returns how many were kept
//   Actions                a group's actions in a register, made from the
//                          group, the action pages and where the pages of
//                          block 0 and of two others start (gathered; each
//                          lane in one of those blocks), or from an array,
//                          with
//     replacing()            the lanes whose action is a replacement
//     exempting()            the lanes whose action is exempt
//     store(out)             the actions, to an array aligned to its size
// The operations are compiled for the instruction set (target attributes);
// run_vector_kernel is inlined into an entry point compiled for it too, and
// the operations into it, so that no vector crosses a call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "code_point_route.h"

namespace quorin::detail {

// Whether a vector kernel applied the repeat limit to a group itself.
enum class GroupLimit { applied, needs_portable_loop };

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

  // Runs the portable loop up to stop.
  void portable_until(const CodePoint *stop) {
    portable(stop);
    m_stretch = kLanes;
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
  // multi). The last lane's last code point, whether it is exempt and
  // whether it starts afresh (a multi lane) give the state after the group.
  // The group must go through the portable loop instead when a run in it
  // may reach a threshold larger than a group.
  GroupLimit limit_group(unsigned equal, unsigned chain, unsigned multi,
                         bool final_is_exempt, CodePoint final_code_point,
                         bool final_starts_afresh, unsigned &cut) {
    cut = 0;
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
      return GroupLimit::needs_portable_loop;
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
    m_last = final_is_exempt ? kNoCodePoint : final_code_point;
    return GroupLimit::applied;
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

// A kernel chooses between its groups and the portable loop for each block
// of this many code points, from its first groups: on text where most
// lanes need a lookup or a replacement, the portable loop, which takes
// them one after another without a gather or a chain of writes, is the
// faster (each instruction set says where: prefers_portable()).
constexpr std::ptrdiff_t kChoiceBlock = 2048;
constexpr std::ptrdiff_t kProbedGroups = 8;

// How a kernel tells the lanes that are exempt from the repeat limit. In
// block 0 by its exempt bitmap always. Elsewhere, without a scope, they are
// white space, which the block bitmaps mark, and which goes through the
// portable loop; with a scope they may be a script's punctuation or whole
// scripts, and the exempt bitmaps of the two blocks kept are tested as
// well.
enum class ExemptLanes { looked_up, tested };

// The kernel over a whole text (not empty), for the instruction set Isa.
// Always inlined, so that it is compiled for the instruction set of the
// entry point that calls it.
// Whether a kernel chooses block by block between its groups and the
// portable loop, or takes every block in groups (for tests, which must
// reach the groups' code on text of any kind).
enum class Blocks { chosen, all_in_groups };

template <class Isa, ExemptLanes kExemptLanes, Blocks kBlocks, class Limit>
[[gnu::always_inline]] inline Surrogates
run_vector_kernel_for(const ActionTable &actions,
                      std::span<const CodePoint> text, CodePointBuffer &result,
                      Limit &limit) {
  constexpr unsigned kLanes = Isa::kLanes;
  constexpr bool kTestsExempt = kExemptLanes == ExemptLanes::tested;
  constexpr std::size_t kShort = ActionTable::kShortReplacement;
  using Loop = VectorLoop<Limit, kLanes>;
  using Bitmap = typename Isa::Bitmap;
  using Group = typename Isa::Group;
  using Actions = typename Isa::Actions;
  Surrogates surrogates = Surrogates::none;
  Loop loop(actions, text, result.start(text.size()), result, limit,
            surrogates);
  const ActionTable::Reader lookup = actions.reader();
  const std::uint32_t *const pages = actions.pages();

  // Block 0 is tested always; of the others, the bitmaps of the two the
  // text was last seen in are kept, so that text that goes back and forth
  // between two blocks (a script's letters and its punctuation) loads none.
  // Where each block's page of actions starts goes with its bitmap.
  const Bitmap bitmap0(actions.bitmap_of_block(0));
  const Bitmap exempt0(actions.exempt_bitmap_of_block(0));
  const std::uint32_t page0 = actions.page_start(0);
  std::uint32_t block1 = text.front() >> 8;
  std::uint32_t block2 = block1;
  Bitmap bitmap1(actions.bitmap_of_block(block1));
  Bitmap bitmap2 = bitmap1;
  std::uint32_t page1 = actions.page_start(block1);
  std::uint32_t page2 = page1;
  // Unused (and left to the compiler to drop) when exempt lanes are looked
  // up.
  Bitmap exempt1(actions.exempt_bitmap_of_block(block1));
  Bitmap exempt2 = exempt1;

  // Where the kernel next chooses between its groups and the portable loop
  // for a block of text.
  const CodePoint *const end = text.data() + text.size();
  const CodePoint *choose_at = text.data();

  while (loop.has_group()) {
    const CodePoint *p = loop.p();
    if (kBlocks == Blocks::chosen && p >= choose_at) {
      // How many of the block's first groups have lanes to look up, and
      // how many lanes: the bitmaps' tests alone, a small part of a
      // group's cost. (A lane outside the blocks at hand counts as one.)
      const CodePoint *block_end =
          end - p > kChoiceBlock ? p + kChoiceBlock : end;
      const std::ptrdiff_t probed =
          std::min<std::ptrdiff_t>(kProbedGroups, (block_end - p) / kLanes);
      int special_groups = 0;
      int special_lanes = 0;
      for (std::ptrdiff_t k = 0; k < probed; ++k) {
        const Group probe(p + k * kLanes);
        const unsigned in0 = probe.in_block(0);
        unsigned in1 = probe.in_block(block1) & ~in0;
        unsigned in2 = probe.in_block(block2) & ~in0 & ~in1;
        if (const unsigned foreign = ~(in0 | in1 | in2) & Loop::kAll;
            foreign != 0) {
          // The text has moved on to another block, and the block is
          // judged by its bitmaps, not by lanes outside those kept: the
          // portable loop, if chosen, would never move the kept blocks on,
          // and a text that starts in one block of a script and goes on in
          // the next (each piece the UTF-8 route hands over) would go
          // through the portable loop whole.
          block2 = block1;
          bitmap2 = bitmap1;
          page2 = page1;
          block1 = p[k * kLanes + 31 - __builtin_clz(foreign)] >> 8;
          bitmap1 = Bitmap(actions.bitmap_of_block(block1));
          page1 = actions.page_start(block1);
          if constexpr (kTestsExempt) {
            exempt2 = exempt1;
            exempt1 = Bitmap(actions.exempt_bitmap_of_block(block1));
          }
          in1 = probe.in_block(block1) & ~in0;
          in2 = probe.in_block(block2) & ~in0 & ~in1;
        }
        const unsigned special =
            (in0 & probe.marked(bitmap0)) | (in1 & probe.marked(bitmap1)) |
            (in2 & probe.marked(bitmap2)) | (~(in0 | in1 | in2) & Loop::kAll);
        special_groups += special != 0;
        special_lanes += __builtin_popcount(special);
      }
      choose_at = block_end;
      if (Isa::prefers_portable(static_cast<int>(probed), special_groups,
                                special_lanes)) {
        loop.portable_until(block_end);
        continue;
      }
    }
    Group group(p);
    const unsigned in0 = group.in_block(0);
    const unsigned in1 = group.in_block(block1) & ~in0;
    const unsigned in2 = group.in_block(block2) & ~in0 & ~in1;
    const unsigned foreign = ~(in0 | in1 | in2) & Loop::kAll;
    const unsigned special = (in0 & group.marked(bitmap0)) |
                             (in1 & group.marked(bitmap1)) |
                             (in2 & group.marked(bitmap2)) | foreign;
    unsigned exempt = in0 & group.marked(exempt0);
    // (Not for a group all in block 0, as much text is: that one branch
    // costs less than the two tests.)
    if constexpr (kTestsExempt)
      if (in0 != Loop::kAll)
        exempt |= (in1 & group.marked(exempt1)) | (in2 & group.marked(exempt2));

    // Lanes with a short replacement, and those of them longer than one.
    unsigned replaced = 0;
    unsigned multi = 0;
    const ActionTable::ReplacementSummary *summaries[kLanes];
    if (special != 0) {
      alignas(sizeof(std::uint32_t) * kLanes) std::uint32_t found[kLanes];
      const bool at_hand = foreign == 0;
      if (!at_hand) [[unlikely]] {
        // Lanes in a block whose page is not at hand are looked up one by
        // one; the text has moved on to another block, so the two latest
        // are kept from here on.
        for (unsigned i = 0; i < kLanes; ++i)
          found[i] = (special >> i) & 1 ? lookup.find(p[i]) : 0;
        block2 = block1;
        bitmap2 = bitmap1;
        page2 = page1;
        block1 = p[31 - __builtin_clz(foreign)] >> 8;
        bitmap1 = Bitmap(actions.bitmap_of_block(block1));
        page1 = actions.page_start(block1);
        if constexpr (kTestsExempt) {
          exempt2 = exempt1;
          exempt1 = Bitmap(actions.exempt_bitmap_of_block(block1));
        }
      }
      const Actions looked_up =
          at_hand ? Actions(group, pages, page0, block1, page1, block2, page2)
                  : Actions(found);
      group.map_lanes(looked_up);
      // Every exempt action is explicit, so a looked-up lane's exemption
      // is its action's (a replacement's: its first code point's).
      const unsigned replacing = looked_up.replacing() & special;
      exempt = (exempt & ~special) |
               (looked_up.exempting() & special & ~replacing);
      if (replacing != 0) {
        // Many replacements in one group cost less in the portable loop:
        // each one here lengthens the chain of the group's writing.
        if (__builtin_popcount(replacing) > Isa::kMostReplacements) {
          loop.fall_back();
          continue;
        }
        looked_up.store(found);
        bool needs_portable = false;
        for (unsigned lanes = replacing; lanes != 0; lanes &= lanes - 1) {
          const int i = __builtin_ctz(lanes);
          const ActionTable::ReplacementSummary &x =
              actions.replacement_summary(found[i]);
          if (kLimited<Limit> ? x.slow_limited : x.slow_unlimited) {
            needs_portable = true; // long, empty, a run inside, a surrogate
            break;
          }
          const unsigned lane = 1u << i;
          summaries[i] = &x;
          exempt |= x.first_is_exempt ? lane : 0;
          multi |= x.size > 1 ? lane : 0;
          group.replace_lane(i, x.code_points[0], x.code_points[x.size - 1]);
        }
        if (needs_portable) {
          loop.fall_back();
          continue;
        }
        replaced = replacing;
      }
    }

    unsigned cut = 0;
    if constexpr (kLimited<Limit>) {
      // Each lane's first code point against the last one before it (lane
      // 0: the run counted so far, never equal after an exempt code point,
      // whose last is kNoCodePoint). An exempt lane never repeats: it is
      // never cut, and the lane after it starts a run.
      const unsigned equal = group.repeats(loop.last()) & ~exempt & Loop::kAll;
      const bool final_multi = (multi >> (kLanes - 1)) & 1;
      const bool final_exempt =
          final_multi ? summaries[kLanes - 1]->last_after == kNoCodePoint
                      : (exempt >> (kLanes - 1)) & 1;
      if (loop.limit_group(equal, equal & ~multi, multi, final_exempt,
                           group.final_code_point(), final_multi,
                           cut) == GroupLimit::needs_portable_loop) {
        loop.fall_back();
        continue;
      }
    }

    std::size_t written = kLanes;
    if (replaced != 0) {
      // The kept lanes before each replacement moved to the front, then
      // the replacement's code points (all four copied, the surplus
      // overwritten by what follows; one later when its first is cut), and
      // the kept lanes after the last.
      loop.make_room(kLanes * kShort);
      std::uint32_t *o = loop.out();
      const unsigned kept = ~cut & Loop::kAll;
      std::size_t at = 0;
      unsigned before = 0; // the lanes before the current replacement's
      for (unsigned lanes = replaced; lanes != 0; lanes &= lanes - 1) {
        const int i = __builtin_ctz(lanes);
        const unsigned lane = 1u << i;
        at += group.store_kept(o + at, kept & (lane - 1) & ~before);
        const unsigned dropped = (cut >> i) & 1;
        const ActionTable::ReplacementSummary &x = *summaries[i];
        std::memcpy(o + at, x.code_points + dropped, kShort * sizeof *o);
        at += x.size - dropped;
        before = (lane << 1) - 1;
      }
      written = at + group.store_kept(o + at, kept & ~before);
    } else if constexpr (kLimited<Limit>) {
      // The lanes kept, moved to the front in order; always, cut or not,
      // which is cheaper than a mispredicted branch.
      written = group.store_kept(loop.out(), ~cut & Loop::kAll);
    } else {
      group.store(loop.out());
    }
    loop.advance(written);
  }
  result.finish(loop.finish());
  return surrogates;
}

template <class Isa, Blocks kBlocks, class Limit>
[[gnu::always_inline]] inline Surrogates
run_vector_kernel(const ActionTable &actions, std::span<const CodePoint> text,
                  CodePointBuffer &result, Limit &limit) {
  if constexpr (kLimited<Limit>) {
    if (!actions.exempt_is_white_space())
      return run_vector_kernel_for<Isa, ExemptLanes::tested, kBlocks>(
          actions, text, result, limit);
  }
  return run_vector_kernel_for<Isa, ExemptLanes::looked_up, kBlocks>(
      actions, text, result, limit);
}

} // namespace quorin::detail
