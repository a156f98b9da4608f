// The vector kernels of the code-point route, written once over a few
// operations that each instruction set provides (x86/kernel_avx2.cpp,
// x86/kernel_avx512.cpp), and what they share besides: the repeat limit's
// state and its arithmetic over a group of lanes, and the hand-over to the
// portable loop.
//
// A kernel takes a group of code points at a time. Lanes that need more
// than a copy are marked by per-block bitmaps, and a group with any looks
// them up in one of two ways, chosen for each block of text. Where
// replacements are common, each lane's pair of what it writes
// (ActionTable::pair_pages()) is gathered into the registers, which hold
// any number of mapped code points and replacements of one or two code
// points and tell the exempt ones (white space, a scope's outside), and
// one compress per half writes them. Elsewhere, and for a group whose
// pairs cannot hold it, the group's actions are gathered and resolved in
// the registers: mapped lanes patched, exempt ones flagged, and lanes with
// a short replacement written by the kernel itself, after the lanes before
// them. Only what a group cannot hold goes through the portable loop: a
// long, empty or, under a limit, run-holding replacement, a surrogate,
// more replacements than the kernel takes, a run that may reach a
// threshold larger than a group. So the result is always the portable
// loop's.
//
// An instruction set is a class with:
//   kLanes                 code points in a group
//   kMostReplacements      the most short replacements a group writes
//                          itself
//   choose<limited>(groups, special_groups, special_lanes, paired_lanes)
//                          how a block of text goes fastest (BlockChoice),
//                          with or without a limit, given how many of
//                          `groups` probed at its start have lanes to look
//                          up, how many lanes they have, and how many of
//                          those are replacements that pairs hold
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
//     gather_pairs(pages, page0, block1, page1, block2, page2)
//                            each lane's pair, gathered from the pair
//                            pages (each lane in block 0 or one of the two
//                            others, whose pages start where told)
//     load_pairs(pairs)      each lane's pair, from an array
//     pairs_elsewhere<limited>()
//                            whether a lane's pair says the kernels write
//                            it some other way (with or without a limit)
//     pairs_of_two()         the lanes whose pair is two code points
//     pairs_exempt(first)    the lanes whose pair's first (or second) code
//                            point is exempt
//     take_pairs()           every lane's first and last code points from
//                            the pairs
//     store_pairs(out, kept) the kept lanes' first code points and the
//                            second ones of the pairs of two, in order,
//                            writing 2 * kLanes; returns how many
//     changed_from(p)        the lanes whose first code point is no longer
//                            the one at p that the group was made from
//     store_marked(out, lanes, mark, more, more_mark)
//                            the first code points of `lanes`, in order,
//                            each with the bits of `mark` set, and of
//                            more_mark too where in `more`, writing kLanes;
//                            returns how many were stored
//   Actions                a group's actions in a register, made from the
//                          group, the action pages and where the pages of
//                          block 0 and of two others start (gathered; each
//                          lane in one of those blocks), or from an array,
//                          with
//     replacing()            the lanes whose action is a replacement
//     exempting()            the lanes whose action is exempt
//     store(out)             the actions, to an array aligned to its size
//   store_slots(p, lanes, out, page0, block1, page1, block2, page2)
//                          the action slots (ActionTable::Reader::slot) of
//                          `lanes` of the group of code points at p (each
//                          in block 0, block1 or block2), in order, writing
//                          kLanes; returns how many were stored
// The operations are compiled for the instruction set (target attributes);
// run_vector_kernel is inlined into an entry point compiled for it too, and
// the operations into it, so that no vector crosses a call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "code_point_route.h"

namespace quorin::detail {

// Whether a vector kernel applied the repeat limit to a group itself.
enum class GroupLimit { applied, needs_portable_loop };

// What a kernel tells of the changes its groups make: nothing, in every
// kernel but those that count (slot_tally.h's GroupTally), whose groups
// log the action slots of the lanes they change and the code points they
// cut (marked with kCut, and kStartsRun for a run's first), each group
// where group_log() says and up to group_logged(), and whose stretches of
// the portable loop go through portable().
struct NoGroupTally {
  static constexpr bool kCounting = false;
};

// Starts: OneText, or TextStarts for texts given together.
template <class Limit, unsigned kLanes, class Starts = OneText,
          class Tally = NoGroupTally>
class VectorLoop {
public:
  VectorLoop(const ActionTable &actions, std::span<const CodePoint> text,
             std::uint32_t *out, CodePointBuffer &buffer, Limit &limit,
             Surrogates &surrogates, Starts starts = {}, Tally tally = {})
      : m_actions(actions), m_first(text.data()), m_p(text.data()),
        m_end(text.data() + text.size()), m_out(out), m_buffer(buffer),
        m_limit(limit), m_surrogates(surrogates), m_starts(starts),
        m_tally(tally) {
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
  // How long the run counted so far is, cut code points included, and the
  // limit's threshold.
  Count run_count() const noexcept { return m_count; }
  Count threshold() const noexcept { return m_threshold; }
  Tally &tally() noexcept { return m_tally; }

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

  // The lanes of the group at hand at which a text starts.
  unsigned starts_in_group() const {
    if constexpr (Starts::kMany)
      return m_starts.template in_group<kLanes>(
          static_cast<std::size_t>(m_p - m_first));
    else
      return 0;
  }

  // Tells where the texts that start at `lanes` of the group at hand start
  // in the result, given how many code points the group writes before a
  // lane (before it advances).
  template <class WrittenBefore>
  void tell_starts(unsigned lanes, WrittenBefore written_before) {
    if constexpr (Starts::kMany) {
      const auto at = static_cast<std::size_t>(m_out - m_buffer.data());
      for (; lanes != 0; lanes &= lanes - 1)
        m_starts.tell(at + written_before(__builtin_ctz(lanes)));
    }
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
    if constexpr (Starts::kMany)
      m_out = portable_texts_loop(m_actions, m_first, m_p, stop, m_end, m_out,
                                  m_buffer, m_limit, m_surrogates, m_starts);
    else if constexpr (Tally::kCounting)
      m_out = m_tally.portable(m_actions, m_p, stop, m_end, m_out, m_buffer,
                               m_limit, m_surrogates);
    else
      m_out = portable_loop(m_actions, m_p, stop, m_end, m_out, m_buffer,
                            m_limit, m_surrogates);
    m_p = stop;
    if constexpr (kLimited<Limit>) {
      m_last = m_limit.last();
      m_count = m_limit.count();
    }
  }

  const ActionTable &m_actions;
  const CodePoint *const m_first;
  const CodePoint *m_p;
  const CodePoint *const m_end;
  std::uint32_t *m_out;
  CodePointBuffer &m_buffer;
  Limit &m_limit;
  Surrogates &m_surrogates;
  [[no_unique_address]] Starts m_starts;
  [[no_unique_address]] Tally m_tally;
  // The limit's state, in locals while the vector loop runs.
  CodePoint m_last = 0;
  Count m_count = 0;
  Count m_threshold = 0;
  std::ptrdiff_t m_stretch = kLanes;
};

// A kernel chooses how to take each block of this many code points, from
// its first groups: on text where most lanes need a lookup, but few are
// replacements, the portable loop, which takes them one after another
// without a gather, may be the faster; the pairs cost more than the
// actions for a group without a replacement, and save a step per
// replacement and a mispredicted branch wherever some groups have one and
// others not (each instruction set says where: choose()).
constexpr std::ptrdiff_t kChoiceBlock = 2048;
constexpr std::ptrdiff_t kProbedGroups = 8;

// How a kernel takes a block of text: through the portable loop, or in
// groups that look up their actions or their pairs.
enum class BlockChoice { portable, actions, pairs };

// How a kernel tells the lanes that are exempt from the repeat limit. In
// block 0 by its exempt bitmap always. Elsewhere, without a scope, they are
// white space, which the block bitmaps mark, and which goes through the
// portable loop; with a scope they may be a script's punctuation or whole
// scripts, and the exempt bitmaps of the two blocks kept are tested as
// well.
enum class ExemptLanes { looked_up, tested };

// Whether a kernel chooses block by block between its groups and the
// portable loop, or takes every block in groups, looking up actions and
// pairs in turn, group by group (for tests, which must reach the groups'
// code on text of any kind).
enum class Blocks { chosen, all_in_groups };

// A group's lanes by the block they are in: block 0, the first or the
// second of the two other blocks at hand, or another (foreign); and those
// that need more than a copy (special: marked in their block's bitmap, or
// foreign, whose bitmap is not at hand).
struct GroupLanes {
  unsigned in0;
  unsigned in1;
  unsigned in2;
  unsigned foreign;
  unsigned special;
};

// What a kernel keeps at hand to tell and look up its lanes. Block 0 is
// tested always; of the others, the bitmaps of the two the text was last
// seen in are kept, so that text that goes back and forth between two
// blocks (a script's letters and its punctuation) loads none. Where each
// block's page of actions starts goes with its bitmap. Always inlined into
// the kernel's loop, whose registers its members live in.
template <class Isa, ExemptLanes kExemptLanes> class BlocksAtHand {
  static constexpr unsigned kLanes = Isa::kLanes;
  static constexpr unsigned kAll = (1u << kLanes) - 1;
  static constexpr bool kTestsExempt = kExemptLanes == ExemptLanes::tested;
  using Bitmap = typename Isa::Bitmap;
  using Group = typename Isa::Group;
  using Actions = typename Isa::Actions;

public:
  // Blocks 1 and 2 start as the block of the text's first code point.
  [[gnu::always_inline]] BlocksAtHand(const ActionTable &actions,
                                      CodePoint first)
      : m_actions(actions), m_lookup(actions.reader()),
        m_pages(actions.pages()), m_bitmap0(actions.bitmap_of_block(0)),
        m_exempt0(actions.exempt_bitmap_of_block(0)),
        m_page0(actions.page_start(0)), m_block1(first >> 8),
        m_block2(m_block1), m_bitmap1(actions.bitmap_of_block(m_block1)),
        m_bitmap2(m_bitmap1), m_page1(actions.page_start(m_block1)),
        m_page2(m_page1), m_exempt1(actions.exempt_bitmap_of_block(m_block1)),
        m_exempt2(m_exempt1) {}

  [[gnu::always_inline]] GroupLanes lanes(const Group &group) const {
    GroupLanes lanes;
    lanes.in0 = group.in_block(0);
    lanes.in1 = group.in_block(m_block1) & ~lanes.in0;
    lanes.in2 = group.in_block(m_block2) & ~lanes.in0 & ~lanes.in1;
    lanes.foreign = ~(lanes.in0 | lanes.in1 | lanes.in2) & kAll;
    lanes.special = (lanes.in0 & group.marked(m_bitmap0)) |
                    (lanes.in1 & group.marked(m_bitmap1)) |
                    (lanes.in2 & group.marked(m_bitmap2)) | lanes.foreign;
    return lanes;
  }

  // The same where every lane is looked up (in groups that look up their
  // pairs): by block, every lane special.
  [[gnu::always_inline]] GroupLanes all_lanes(const Group &group) const {
    GroupLanes lanes;
    lanes.in0 = group.in_block(0);
    lanes.in1 = group.in_block(m_block1) & ~lanes.in0;
    lanes.in2 = group.in_block(m_block2) & ~lanes.in0 & ~lanes.in1;
    lanes.foreign = ~(lanes.in0 | lanes.in1 | lanes.in2) & kAll;
    lanes.special = kAll;
    return lanes;
  }

  // The lanes whose code point the repeat limit leaves alone, as far as
  // the blocks' exempt bitmaps tell (a special lane's action decides).
  [[gnu::always_inline]] unsigned exempt(const Group &group,
                                         const GroupLanes &lanes) const {
    unsigned exempt = lanes.in0 & group.marked(m_exempt0);
    // (Not for a group all in block 0, as much text is: that one branch
    // costs less than the two tests.)
    if constexpr (kTestsExempt)
      if (lanes.in0 != kAll)
        exempt |= (lanes.in1 & group.marked(m_exempt1)) |
                  (lanes.in2 & group.marked(m_exempt2));
    return exempt;
  }

  // How the block of text [p, block_end) goes, from how many of its first
  // groups have lanes to look up, how many lanes, and how many of them are
  // replacements that pairs hold: the bitmaps' tests alone, a small part
  // of a group's cost.
  // A lane outside the blocks at hand moves them on, as a group's lookup
  // does, so that the block is judged by its bitmaps: the portable loop,
  // if chosen, never moves them on, and a text that starts in one block of
  // a script and goes on in the next (each piece the UTF-8 route hands
  // over) would otherwise go through the portable loop whole.
  // A kernel that cannot take groups of pairs (kPairs false) is told to
  // take groups of actions or the portable loop, as if no lane were one
  // that pairs hold.
  template <bool kLimited, bool kPairs = true>
  [[gnu::always_inline]] BlockChoice choose(const CodePoint *p,
                                            const CodePoint *block_end) {
    const std::ptrdiff_t probed =
        std::min<std::ptrdiff_t>(kProbedGroups, (block_end - p) / kLanes);
    const Bitmap paired0(m_actions.paired_bitmap_of_block(0));
    const Bitmap paired1(m_actions.paired_bitmap_of_block(m_block1));
    const Bitmap paired2(m_actions.paired_bitmap_of_block(m_block2));
    int special_groups = 0;
    int special_lanes = 0;
    int paired_lanes = 0;
    for (std::ptrdiff_t k = 0; k < probed; ++k) {
      const Group group(p + k * kLanes);
      GroupLanes at = lanes(group);
      if (at.foreign != 0) {
        move_on(p[k * kLanes + 31 - __builtin_clz(at.foreign)]);
        at = lanes(group);
      }
      const unsigned special = at.special;
      special_groups += special != 0;
      special_lanes += __builtin_popcount(special);
      // (A lane still foreign, in a third block, is not told apart.)
      if constexpr (kPairs)
        paired_lanes += __builtin_popcount((at.in0 & group.marked(paired0)) |
                                           (at.in1 & group.marked(paired1)) |
                                           (at.in2 & group.marked(paired2)));
    }
    return Isa::template choose<kLimited>(
        static_cast<int>(probed), special_groups, special_lanes, paired_lanes);
  }

  // Every lane's pair in the group at p: gathered from the pages at hand,
  // or, when a lane is foreign, looked up one by one (after which the
  // caller moves on, as look_up() does, when it takes the pairs).
  [[gnu::always_inline]] void look_up_pairs(Group &group, const CodePoint *p,
                                            const GroupLanes &lanes) const {
    if (lanes.foreign == 0) [[likely]] {
      group.gather_pairs(m_actions.pair_pages(), m_page0, m_block1, m_page1,
                         m_block2, m_page2);
    } else {
      alignas(sizeof(std::uint64_t) * kLanes) std::uint64_t found[kLanes];
      for (unsigned i = 0; i < kLanes; ++i)
        found[i] = m_actions.pair_of(p[i]);
      group.load_pairs(found);
    }
  }

  // Keeps the latest block of a group whose lanes were not all at hand.
  [[gnu::always_inline]] void move_on_after(const CodePoint *p,
                                            const GroupLanes &lanes) {
    if (lanes.foreign != 0) [[unlikely]]
      move_on(p[31 - __builtin_clz(lanes.foreign)]);
  }

  // The actions of the group at p: gathered from the pages at hand, or,
  // when a lane is foreign, looked up one by one into `found` (the special
  // lanes'; the others' are 0). The text has then moved on to another
  // block, so the two latest are kept from here on.
  [[gnu::always_inline]] Actions look_up(const Group &group, const CodePoint *p,
                                         const GroupLanes &lanes,
                                         std::uint32_t *found) {
    const bool at_hand = lanes.foreign == 0;
    if (!at_hand) [[unlikely]] {
      for (unsigned i = 0; i < kLanes; ++i)
        found[i] = (lanes.special >> i) & 1 ? m_lookup.find(p[i]) : 0;
      move_on(p[31 - __builtin_clz(lanes.foreign)]);
    }
    return at_hand ? Actions(group, m_pages, m_page0, m_block1, m_page1,
                             m_block2, m_page2)
                   : Actions(found);
  }

  // The action slots of `lanes` of the group at p, all in the blocks at
  // hand, stored in order at out (writing kLanes); how many that is.
  [[gnu::always_inline]] std::size_t
  store_slots(const CodePoint *p, unsigned lanes, std::uint32_t *out) const {
    return Isa::store_slots(p, lanes, out, m_page0, m_block1, m_page1, m_block2,
                            m_page2);
  }

private:
  // Keeps the block of c and the latest of the two before.
  [[gnu::always_inline]] void move_on(CodePoint c) {
    m_block2 = m_block1;
    m_bitmap2 = m_bitmap1;
    m_page2 = m_page1;
    m_block1 = c >> 8;
    m_bitmap1 = Bitmap(m_actions.bitmap_of_block(m_block1));
    m_page1 = m_actions.page_start(m_block1);
    if constexpr (kTestsExempt) {
      m_exempt2 = m_exempt1;
      m_exempt1 = Bitmap(m_actions.exempt_bitmap_of_block(m_block1));
    }
  }

  const ActionTable &m_actions;
  const ActionTable::Reader m_lookup;
  const std::uint32_t *const m_pages;
  const Bitmap m_bitmap0;
  const Bitmap m_exempt0;
  const std::uint32_t m_page0;
  std::uint32_t m_block1;
  std::uint32_t m_block2;
  Bitmap m_bitmap1;
  Bitmap m_bitmap2;
  std::uint32_t m_page1;
  std::uint32_t m_page2;
  // Unused (and left to the compiler to drop) when exempt lanes are looked
  // up.
  Bitmap m_exempt1;
  Bitmap m_exempt2;
};

// A group's lanes once their actions are resolved: the exempt ones, those
// with a short replacement, those of them longer than one code point
// (multi), and each replacement's summary (only its lanes' are set); or,
// when the group is written from its pairs (paired), the lanes whose pair
// is two code points (multi), and whose second is exempt.
template <unsigned kLanes> struct ResolvedLanes {
  unsigned exempt;
  unsigned replaced = 0;
  unsigned multi = 0;
  bool paired = false;
  unsigned last_exempt = 0;
  const ActionTable::ReplacementSummary *summaries[kLanes];
};

// Whether a vector kernel resolved a group's lanes itself.
enum class GroupLookup { resolved, needs_portable_loop };

// Looks up the special lanes' pairs (when `pairs`) or actions and resolves
// them in the group's registers: mapped lanes patched, exempt ones flagged,
// short replacements put in their lanes. What a group cannot hold goes
// through the portable loop: more replacements than the kernel takes, or a
// long, empty or, under a limit, run-holding replacement, or a surrogate.
template <class Isa, class Limit, ExemptLanes kExemptLanes>
[[gnu::always_inline]] inline GroupLookup resolve_lanes(
    const ActionTable &actions, BlocksAtHand<Isa, kExemptLanes> &blocks,
    typename Isa::Group &group, const CodePoint *p, const GroupLanes &lanes,
    bool pairs, ResolvedLanes<Isa::kLanes> &resolved) {
  constexpr unsigned kLanes = Isa::kLanes;
  // Mapped code points and replacements of one or two code points, however
  // many, are taken in the registers, with no step per lane.
  if (pairs && (blocks.look_up_pairs(group, p, lanes),
                !group.template pairs_elsewhere<kLimited<Limit>>())) {
    blocks.move_on_after(p, lanes);
    if constexpr (kLimited<Limit>) {
      group.take_pairs();
      resolved.exempt = group.pairs_exempt(true);
      resolved.last_exempt = group.pairs_exempt(false);
    }
    resolved.paired = true;
    resolved.multi = group.pairs_of_two();
    return GroupLookup::resolved;
  }
  alignas(sizeof(std::uint32_t) * kLanes) std::uint32_t found[kLanes];
  const typename Isa::Actions looked_up =
      blocks.look_up(group, p, lanes, found);
  group.map_lanes(looked_up);
  // Every exempt action is explicit, so a looked-up lane's exemption
  // is its action's (a replacement's: its first code point's).
  const unsigned replacing = looked_up.replacing() & lanes.special;
  resolved.exempt = (resolved.exempt & ~lanes.special) |
                    (looked_up.exempting() & lanes.special & ~replacing);
  if (replacing == 0)
    return GroupLookup::resolved;
  // Many replacements in one group cost less in the portable loop:
  // each one here lengthens the chain of the group's writing.
  if (__builtin_popcount(replacing) > Isa::kMostReplacements)
    return GroupLookup::needs_portable_loop;
  looked_up.store(found);
  for (unsigned lanes_left = replacing; lanes_left != 0;
       lanes_left &= lanes_left - 1) {
    const int i = __builtin_ctz(lanes_left);
    const ActionTable::ReplacementSummary &x =
        actions.replacement_summary(found[i]);
    // Long, empty, a run inside, a surrogate.
    if (kLimited<Limit> ? x.slow_limited : x.slow_unlimited)
      return GroupLookup::needs_portable_loop;
    const unsigned lane = 1u << i;
    resolved.summaries[i] = &x;
    resolved.exempt |= x.first_is_exempt ? lane : 0;
    resolved.multi |= x.size > 1 ? lane : 0;
    group.replace_lane(i, x.code_points[0], x.code_points[x.size - 1]);
  }
  resolved.replaced = replacing;
  return GroupLookup::resolved;
}

// Which lanes of a resolved group the repeat limit cuts (`cut`), moving the
// loop's limit state past the group; `starts`: the lanes at which a text
// starts.
template <class Isa, class Loop>
[[gnu::always_inline]] inline GroupLimit
limit_lanes(Loop &loop, const typename Isa::Group &group,
            const ResolvedLanes<Isa::kLanes> &resolved, unsigned starts,
            unsigned &cut) {
  constexpr unsigned kLanes = Isa::kLanes;
  // Each lane's first code point against the last one before it (lane
  // 0: the run counted so far, never equal after an exempt code point,
  // whose last is kNoCodePoint). An exempt lane never repeats: it is
  // never cut, and the lane after it starts a run. Nor does a lane that
  // starts a text, whose run starts afresh there, as after an exempt one.
  const unsigned equal =
      group.repeats(loop.last()) & ~resolved.exempt & ~starts & Loop::kAll;
  const bool final_multi = (resolved.multi >> (kLanes - 1)) & 1;
  const bool final_exempt =
      !final_multi ? (resolved.exempt >> (kLanes - 1)) & 1
      : resolved.paired
          ? (resolved.last_exempt >> (kLanes - 1)) & 1
          : resolved.summaries[kLanes - 1]->last_after == kNoCodePoint;
  return loop.limit_group(equal, equal & ~resolved.multi, resolved.multi,
                          final_exempt, group.final_code_point(), final_multi,
                          cut);
}

// Writes a group's lanes but the cut ones, with its replacements, at the
// loop's output; returns how many code points that is.
template <class Isa, class Limit, class Loop>
[[gnu::always_inline]] inline std::size_t
write_lanes(Loop &loop, const typename Isa::Group &group,
            const ResolvedLanes<Isa::kLanes> &resolved, unsigned cut) {
  constexpr unsigned kLanes = Isa::kLanes;
  constexpr std::size_t kShort = ActionTable::kShortReplacement;
  if (resolved.replaced != 0) {
    // The kept lanes before each replacement moved to the front, then
    // the replacement's code points (all four copied, the surplus
    // overwritten by what follows; one later when its first is cut), and
    // the kept lanes after the last.
    loop.make_room(kLanes * kShort);
    std::uint32_t *o = loop.out();
    const unsigned kept = ~cut & Loop::kAll;
    std::size_t at = 0;
    unsigned before = 0; // the lanes before the current replacement's
    for (unsigned lanes = resolved.replaced; lanes != 0; lanes &= lanes - 1) {
      const int i = __builtin_ctz(lanes);
      const unsigned lane = 1u << i;
      at += group.store_kept(o + at, kept & (lane - 1) & ~before);
      const unsigned dropped = (cut >> i) & 1;
      const ActionTable::ReplacementSummary &x = *resolved.summaries[i];
      std::memcpy(o + at, x.code_points + dropped, kShort * sizeof *o);
      at += x.size - dropped;
      before = (lane << 1) - 1;
    }
    return at + group.store_kept(o + at, kept & ~before);
  }
  if (resolved.paired) {
    loop.make_room(kLanes);
    return group.store_pairs(loop.out(), ~cut & Loop::kAll);
  }
  if constexpr (kLimited<Limit>) {
    // The lanes kept, moved to the front in order; always, cut or not,
    // which is cheaper than a mispredicted branch.
    return group.store_kept(loop.out(), ~cut & Loop::kAll);
  } else {
    group.store(loop.out());
    return kLanes;
  }
}

// How many code points a group written by write_lanes puts before lane i:
// the kept lanes before it, and what each replacement before it writes
// beyond its own lane.
template <unsigned kLanes>
[[gnu::always_inline]] inline std::size_t
written_before(const ResolvedLanes<kLanes> &resolved, unsigned cut,
               unsigned i) {
  const unsigned before = (1u << i) - 1;
  std::size_t written = static_cast<std::size_t>(
      __builtin_popcount(~cut & before) +
      __builtin_popcount(resolved.paired ? resolved.multi & before : 0));
  for (unsigned lanes = resolved.replaced & before; lanes != 0;
       lanes &= lanes - 1)
    written += resolved.summaries[__builtin_ctz(lanes)]->size - 1;
  return written;
}

// Logs what a group written by write_lanes changed, for a kernel that
// counts: the action slot of each lane that substitution changed (found
// by the blocks at hand, or one by one for a group that had lanes outside
// them, after which they have moved on), and each code point the limit
// cut, with whether it is its run's first cut. `run_before`: the run's
// count before the group.
template <class Isa, class Limit, class Loop, ExemptLanes kExemptLanes>
[[gnu::always_inline]] inline void
log_group(Loop &loop, const BlocksAtHand<Isa, kExemptLanes> &blocks,
          const ActionTable::Reader &lookup, const typename Isa::Group &group,
          const CodePoint *p, const GroupLanes &lanes,
          const ResolvedLanes<Isa::kLanes> &resolved, unsigned cut,
          Count run_before) {
  std::uint32_t *log = loop.tally().group_log();
  if (lanes.special != 0) {
    // A lane is changed when its code point is another one now, or when
    // it is replaced (by anything: what counts is the action).
    const unsigned changed =
        (group.changed_from(p) | resolved.replaced) & lanes.special;
    if (lanes.foreign == 0) [[likely]] {
      log += blocks.store_slots(p, changed, log);
    } else {
      for (unsigned left = changed; left != 0; left &= left - 1)
        *log++ = lookup.slot(p[__builtin_ctz(left)]);
    }
  }
  if constexpr (kLimited<Limit>) {
    // A cut lane is its run's first cut unless the code point before it
    // was cut too: the lane before, when that one's code point goes on
    // into this lane's run (a replacement of several code points starts a
    // run of its own with its last), or, for lane 0, the run before the
    // group, longer than the threshold. Stored whether a lane was cut or
    // not (then none of it counts), without a branch.
    using Tally = std::remove_reference_t<decltype(loop.tally())>;
    const unsigned after_cut = ((cut & ~resolved.multi) << 1) |
                               (run_before > loop.threshold() ? 1u : 0u);
    log += group.store_marked(log, cut, Tally::kCut, cut & ~after_cut,
                              Tally::kStartsRun);
  }
  loop.tally().group_logged(log);
}

// The kernel's groups up to `stop` (or as far as a fallback to the portable
// loop takes them past it), looking up their pairs or their actions, which
// is fixed for the stretch so that each way compiles to a loop of its own.
template <class Isa, bool kPairs, class Limit, ExemptLanes kExemptLanes,
          class Loop>
[[gnu::always_inline]] inline void
take_groups(const ActionTable &actions, BlocksAtHand<Isa, kExemptLanes> &blocks,
            Loop &loop, const CodePoint *stop) {
  using Group = typename Isa::Group;
  // A counting kernel logs what groups of actions change; groups of pairs
  // are never chosen for it.
  using Tally = std::remove_reference_t<decltype(loop.tally())>;
  static_assert(!(kPairs && Tally::kCounting));
  while (loop.has_group() && loop.p() < stop) {
    const CodePoint *p = loop.p();
    Group group(p);
    // Where pairs are looked up, groups without a special lane are too few
    // to pay for the bitmaps' tests.
    const GroupLanes lanes =
        kPairs ? blocks.all_lanes(group) : blocks.lanes(group);
    ResolvedLanes<Isa::kLanes> resolved;
    resolved.exempt = blocks.exempt(group, lanes);
    if (lanes.special != 0 &&
        resolve_lanes<Isa, Limit>(actions, blocks, group, p, lanes, kPairs,
                                  resolved) ==
            GroupLookup::needs_portable_loop) {
      loop.fall_back();
      continue;
    }
    const unsigned starting = loop.starts_in_group();
    [[maybe_unused]] Count run_before = 0;
    if constexpr (Tally::kCounting)
      run_before = loop.run_count();
    unsigned cut = 0;
    if constexpr (kLimited<Limit>) {
      if (limit_lanes<Isa>(loop, group, resolved, starting, cut) ==
          GroupLimit::needs_portable_loop) {
        loop.fall_back();
        continue;
      }
    }
    if constexpr (Tally::kCounting)
      log_group<Isa, Limit>(loop, blocks, actions.reader(), group, p, lanes,
                            resolved, cut, run_before);
    const std::size_t written =
        write_lanes<Isa, Limit>(loop, group, resolved, cut);
    loop.tell_starts(
        starting, [&](unsigned i) { return written_before(resolved, cut, i); });
    loop.advance(written);
  }
}

// The kernel over a whole text (not empty), for the instruction set Isa:
// block by block, the portable loop or groups (take_groups()); for each
// group, its lanes told by the blocks' bitmaps, the special ones looked up
// and resolved, the repeat limit applied and the lanes written; each step
// may hand the group to the portable loop instead. Always inlined, with
// every step, so that it is compiled for the instruction set of the entry
// point that calls it. Over texts given together (Starts: TextStarts), a
// lane at which a text starts ends the run before it, and where it lands in
// the result is told.
template <class Isa, ExemptLanes kExemptLanes, Blocks kBlocks, class Limit,
          class Starts, class Tally = NoGroupTally>
[[gnu::always_inline]] inline Surrogates
run_vector_kernel_for(const ActionTable &actions,
                      std::span<const CodePoint> text, CodePointBuffer &result,
                      Limit &limit, Starts starts, Tally tally = {}) {
  using Loop = VectorLoop<Limit, Isa::kLanes, Starts, Tally>;
  Surrogates surrogates = Surrogates::none;
  Loop loop(actions, text, result.start(text.size()), result, limit, surrogates,
            starts, tally);
  BlocksAtHand<Isa, kExemptLanes> blocks(actions, text.front());

  const CodePoint *const end = text.data() + text.size();
  bool pairs = false;
  while (loop.has_group()) {
    const CodePoint *p = loop.p();
    BlockChoice choice;
    const CodePoint *block_end;
    if constexpr (kBlocks == Blocks::chosen) {
      block_end = end - p > kChoiceBlock ? p + kChoiceBlock : end;
      choice = blocks.template choose<kLimited<Limit>, !Tally::kCounting>(
          p, block_end);
    } else {
      // One group at a time, pairs and actions in turn (actions alone for
      // a counting kernel).
      block_end = p + Isa::kLanes;
      pairs = !pairs && !Tally::kCounting;
      choice = pairs ? BlockChoice::pairs : BlockChoice::actions;
    }
    if (choice == BlockChoice::portable) {
      loop.portable_until(block_end);
    } else if (choice == BlockChoice::pairs) {
      if constexpr (!Tally::kCounting)
        take_groups<Isa, true, Limit>(actions, blocks, loop, block_end);
    } else {
      take_groups<Isa, false, Limit>(actions, blocks, loop, block_end);
    }
  }
  result.finish(loop.finish());
  if constexpr (Tally::kCounting)
    loop.tally().finish();
  return surrogates;
}

template <class Isa, Blocks kBlocks, class Limit, class Starts = OneText,
          class Tally = NoGroupTally>
[[gnu::always_inline]] inline Surrogates
run_vector_kernel(const ActionTable &actions, std::span<const CodePoint> text,
                  CodePointBuffer &result, Limit &limit, Starts starts = {},
                  Tally tally = {}) {
  if constexpr (kLimited<Limit>) {
    if (!actions.exempt_is_white_space())
      return run_vector_kernel_for<Isa, ExemptLanes::tested, kBlocks>(
          actions, text, result, limit, starts, tally);
  }
  return run_vector_kernel_for<Isa, ExemptLanes::looked_up, kBlocks>(
      actions, text, result, limit, starts, tally);
}

} // namespace quorin::detail
