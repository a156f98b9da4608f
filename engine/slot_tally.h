// How a counting call (change_counts.h) notes what it changes as it goes:
// a log of action table slots and cuts that the portable loop and the
// vector kernels' groups write into alike, and that is counted per slot
// now and then and turned into counts per code point when the call ends.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "action_table.h"
#include "change_counts.h"
#include "code_point_route.h"
#include "text_buffer.h"

namespace quorin::detail {

// One counting call's changes by the action table slot that made them. A
// loop writes every code point's slot into a log, and moves on past it
// only when the action changes the code point: a store and an add, without
// a branch or a load that waits on an earlier code point; and most cuts,
// which the limit makes rarely, also into the log, so that the loop calls
// nothing for them (a call would make it keep its cursors in memory). The
// changes logged are then counted per slot, which is only a few slots; and
// when the call ends, the slots it met become counts per code point, at a
// cost that goes with the slots met, however large the table and however
// short the text. One per thread, reused by every call and every table:
// between calls every slot's count is zero and the log empty (a call that
// ends by an exception forgets what it met).
class SlotTally {
public:
  // How many code points the portable loop may read before the log is
  // counted: each logs a slot and a cut at most.
  static constexpr std::size_t kMostCodePoints = 2048;
  static constexpr std::size_t kLogSize = 2 * kMostCodePoints;

  // A cut in the log: the code point cut, marked, and whether it started
  // its run (a slot is below 2^24, a code point below 2^21).
  static constexpr std::uint32_t kCut = 1u << 31;
  static constexpr std::uint32_t kStartsRun = 1u << 30;
  static constexpr std::uint32_t cut_entry(CodePoint c, bool starts_run) {
    return kCut | (starts_run ? kStartsRun : 0) | c;
  }

  // Makes room for the table's slots; where the log starts.
  std::uint32_t *start(const ActionTable &actions) {
    if (m_counts.size() < actions.slot_count())
      m_counts.resize(actions.slot_count(), 0);
    return m_log.data();
  }

  // Counts the slots logged before `log_end`, and adds the cuts to
  // `counts`; the log is then empty.
  void count_log(const std::uint32_t *log_end, ChangeCounts &counts);

  // Adds the counts of the slots met to `counts`, and sets them to zero.
  void add_to(const ActionTable &actions, ChangeCounts &counts);

  // Forgets the slots met without counting them.
  void clear() noexcept {
    for (const std::uint32_t slot : m_met)
      m_counts[slot] = 0;
    m_met.clear();
  }

private:
  std::array<std::uint32_t, kLogSize> m_log;
  std::vector<Count> m_counts;
  std::vector<std::uint32_t> m_met;
};

// The calling thread's tally for one counting call: added to the counts by
// finish(), forgotten if the call ends any other way.
class CallTally {
public:
  CallTally(const ActionTable &actions, ChangeCounts &counts)
      : m_actions(actions), m_counts(counts), m_tally(tally()),
        m_log(m_tally.start(actions)), m_log_end(m_log) {}
  CallTally(const CallTally &) = delete;
  CallTally &operator=(const CallTally &) = delete;
  ~CallTally() { m_tally.clear(); }

  static constexpr std::size_t kMostCodePoints = SlotTally::kMostCodePoints;
  static constexpr std::size_t kLogSize = SlotTally::kLogSize;

  // What the portable loop tells: every code point's slot into the log,
  // kept when its action changes it (a replacement, or a written code point
  // other than itself); cuts into the log too, but for those within a
  // replacement written code point by code point, which may be many and go
  // straight into the counts. A sparse loop keeps a slot behind a branch,
  // which costs nothing where changes are rare; a dense one without, which
  // costs a little on every code point but never mispredicts.
  template <bool kSparse> class Loop {
  public:
    static constexpr bool kCounting = true;
    static constexpr bool kPerSlot = true;
    Loop(std::uint32_t *log, ChangeCounts &counts)
        : m_log_end(log), m_counts(&counts) {}
    void slot(std::uint32_t slot, std::uint32_t action) noexcept {
      constexpr std::uint32_t kChanges =
          ActionTable::kReplace | ActionTable::kPayload;
      if constexpr (kSparse) {
        if (action & kChanges) [[unlikely]]
          *m_log_end++ = slot;
      } else {
        // 1 when the action changes the code point, else 0, worked out
        // with an add and a shift: the compiler would turn the comparison
        // it is into a branch.
        *m_log_end = slot;
        m_log_end += (std::uint64_t{action & kChanges} + 0xFFFFFFFF) >> 32;
      }
    }
    void folded(const CodePoint *, CodePoint, CodePoint) noexcept {}
    void expanded(const CodePoint *, CodePoint,
                  std::span<const CodePoint>) noexcept {}
    void cut(const CodePoint *, CodePoint c, bool starts_run) noexcept {
      *m_log_end++ = SlotTally::cut_entry(c, starts_run);
    }
    void cut_within(const CodePoint *, CodePoint c, bool starts_run) {
      add_cut(m_counts, c, starts_run);
    }

  private:
    // Out of the loop: inlined, the counters' look-ups would take the
    // registers that the loop's cursors need.
    [[gnu::noinline]] static void add_cut(ChangeCounts *counts, CodePoint c,
                                          bool starts_run) {
      counts->add_cut(c, starts_run);
    }

    friend class CallTally;
    std::uint32_t *m_log_end;
    ChangeCounts *m_counts;
  };

  // Calls run(loop) with a Loop that may be told of at most kMostCodePoints
  // code points, `code_points` of them, logging after what is logged so
  // far. Whether the next loop is sparse follows from the share of changes
  // in this one.
  template <class Run> void run(std::size_t code_points, Run &&run) {
    std::uint32_t *const from = log_with_room(2 * code_points);
    if (m_sparse) {
      Loop<true> loop(from, m_counts);
      run(loop);
      m_log_end = loop.m_log_end;
    } else {
      Loop<false> loop(from, m_counts);
      run(loop);
      m_log_end = loop.m_log_end;
    }
    m_sparse =
        static_cast<std::size_t>(m_log_end - from) * kDenseShare < code_points;
  }

  // For a loop that writes into the log itself (a vector kernel's groups):
  // where the log ends, counted first when fewer than `entries` are left,
  // and, once it has written, its new end.
  std::uint32_t *log_with_room(std::size_t entries) {
    if (static_cast<std::size_t>(m_log + kLogSize - m_log_end) < entries)
        [[unlikely]]
      count_log();
    return m_log_end;
  }
  void logged(std::uint32_t *log_end) noexcept { m_log_end = log_end; }
  // Where a loop that writes at most `entries` at a time must stop and
  // have the log counted.
  std::uint32_t *log_full(std::size_t entries) const noexcept {
    return m_log + kLogSize - entries;
  }

  void finish() {
    count_log();
    m_tally.add_to(m_actions, m_counts);
  }

private:
  // A loop is dense after one in which at least one code point in this
  // many changed: at about that share a branch per change mispredicts more
  // than the dense loop costs.
  static constexpr std::size_t kDenseShare = 16;

  static SlotTally &tally();

  void count_log() {
    m_tally.count_log(m_log_end, m_counts);
    m_log_end = m_log;
  }

  const ActionTable &m_actions;
  ChangeCounts &m_counts;
  SlotTally &m_tally;
  std::uint32_t *const m_log;
  std::uint32_t *m_log_end;
  bool m_sparse = true;
};

// What a vector kernel that counts keeps of the call's tally while its
// groups run (vector_kernel.h's NoGroupTally says what it does): the end
// of the log, which the kernel's groups write at, kept out of the tally
// between stretches of the portable loop, which log through the tally.
template <unsigned kLanes> class GroupTally {
public:
  static constexpr bool kCounting = true;

  explicit GroupTally(CallTally &tally)
      : m_tally(&tally), m_log_end(tally.log_with_room(0)),
        m_log_full(tally.log_full(2 * kLanes)) {}

  // Where the next group writes its entries: room for two for each lane,
  // a slot and a cut. Each group writes there whole vectors of slots, of
  // which only the first few count.
  std::uint32_t *group_log() {
    if (m_log_end > m_log_full) [[unlikely]] {
      m_tally->logged(m_log_end);
      m_log_end = m_tally->log_with_room(2 * kLanes);
    }
    return m_log_end;
  }
  void group_logged(std::uint32_t *log_end) noexcept { m_log_end = log_end; }

  // A cut in the log (SlotTally::cut_entry): the code point with these.
  static constexpr std::uint32_t kCut = SlotTally::kCut;
  static constexpr std::uint32_t kStartsRun = SlotTally::kStartsRun;

  // The portable loop over [p, stop), counting.
  template <class Limit>
  std::uint32_t *portable(const ActionTable &actions, const CodePoint *p,
                          const CodePoint *stop, const CodePoint *end,
                          std::uint32_t *out, CodePointBuffer &buffer,
                          Limit &limit, Surrogates &surrogates) {
    m_tally->logged(m_log_end);
    while (p < stop) {
      const CodePoint *next =
          p + std::min<std::size_t>(stop - p, CallTally::kMostCodePoints);
      m_tally->run(static_cast<std::size_t>(next - p), [&](auto &loop) {
        out = portable_loop(actions, p, next, end, out, buffer, limit,
                            surrogates, loop);
      });
      p = next;
    }
    m_log_end = m_tally->log_with_room(0);
    return out;
  }

  // Hands the log's end back to the tally, when the kernel ends.
  void finish() noexcept { m_tally->logged(m_log_end); }

private:
  CallTally *m_tally;
  std::uint32_t *m_log_end;
  // Past this a group might write beyond the log.
  std::uint32_t *m_log_full;
};

// The portable kernel of counting (dispatch.h's CountingKernel): the
// portable loop over the whole text.
template <class Limit>
Surrogates count_code_points_portable(const ActionTable &actions,
                                      std::span<const CodePoint> text,
                                      CodePointBuffer &result, Limit &limit,
                                      CallTally &tally);

} // namespace quorin::detail
