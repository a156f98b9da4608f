// What normalizing changed, counted by the engine in the same pass that
// makes the result: code points folded by char_map, expanded by
// labialized_map, and cut by the repeat limit, per kind and per code point;
// and, for one text, where each change happened (a trace of change spans).
//
// Counting is asked for by passing a ChangeCounts to Normalizer's counting
// overloads, which run the kernel's counting version (slot_tally.h): the
// vector kernels' groups and the portable loop with counting compiled in;
// every other call runs code in which counting is compiled out. What
// substitution changed is logged by action table slot and a call turns the
// slots it met into counts per code point when it ends.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "normalizer.h"

namespace quorin {

// What substitution did with one input code point. A code point that
// labialized_map replaces is expanded whatever its text (even one code
// point long), unless the text is the code point itself, which changes
// nothing; one that char_map turns into another is folded.
enum class ChangeKind : std::uint8_t { kept, folded, expanded };

// Counts over any number of texts, normalized by one normalizer (the counts
// say what each code point became, which another normalizer's tables may
// not agree with). Not safe to change from two threads at once: a caller
// with threads counts each thread's part on its own and merges.
class ChangeCounts {
public:
  ChangeCounts() = default;

  // Input code points counted.
  Count code_points() const noexcept { return m_code_points; }
  // How many different (kind, code point) entries have been counted; grows
  // exactly when a kind of change is met for the first time.
  std::size_t entries() const noexcept {
    return m_folded_to.size() + m_expanded_to.size() + m_cut_entries;
  }

  // Calls visit(from, to, count) for every folded code point, in order.
  template <class Visit> void for_each_folded(Visit &&visit) const {
    for (const auto &[from, to] : m_folded_to)
      visit(from, to, m_folded.get(from));
  }
  // Calls visit(from, to, count) for every expanded code point, `to` being
  // its replacement, in order; identity replacements are left out.
  template <class Visit> void for_each_expanded(Visit &&visit) const {
    for (const auto &[from, to] : m_expanded_to)
      if (!(to.size() == 1 && to[0] == from))
        visit(from, std::span<const CodePoint>(to), m_expanded.get(from));
  }
  // Calls visit(code_point, count, runs) for every code point the repeat
  // limit cut: how many were cut, and from how many runs, in order.
  template <class Visit> void for_each_cut(Visit &&visit) const {
    m_cut.for_each(
        [&](CodePoint c, Count count) { visit(c, count, m_cut_runs.get(c)); });
  }

  // Adds other's counts to these.
  void merge(const ChangeCounts &other);
  // Counts nothing again, keeping the storage it has (for counts made
  // afresh call after call, as a stream's for each piece).
  void clear() noexcept;

  // Each of these adds changes (the loops' counts call them; nothing else
  // should): `count` times a code point folded or expanded, and an emitted
  // code point cut, `starts_run` when it is the first cut of its run.
  void add_folded(CodePoint from, CodePoint to, Count count) {
    if (m_folded.add(from, count) == 0) [[unlikely]]
      note_folded(from, to);
  }
  void add_expanded(CodePoint from, std::span<const CodePoint> to,
                    Count count) {
    if (m_expanded.add(from, count) == 0) [[unlikely]]
      note_expanded(from, to);
  }
  void add_cut(CodePoint c, bool starts_run) {
    if (m_cut.add(c, 1) == 0) [[unlikely]]
      ++m_cut_entries;
    m_cut_runs.add(c, starts_run ? 1 : 0);
  }
  void add_code_points(Count count) noexcept { m_code_points += count; }

private:
  // What a code point became, when first counted: out of the loops.
  [[gnu::noinline]] void note_folded(CodePoint from, CodePoint to) {
    m_folded_to.emplace(from, to);
  }
  [[gnu::noinline]] void note_expanded(CodePoint from,
                                       std::span<const CodePoint> to) {
    m_expanded_to.emplace(from, std::vector<CodePoint>(to.begin(), to.end()));
  }

  // A count per code point, in pages of 256 made for the blocks that have
  // one, found from the block in one load: adding is two dependent loads
  // and an add, whichever blocks a text goes back and forth between.
  class Counter {
  public:
    Counter() = default;
    Counter(const Counter &other) { *this = other; }
    Counter(Counter &&) noexcept = default;
    Counter &operator=(Counter &&) noexcept = default;
    Counter &operator=(const Counter &other) {
      if (this == &other)
        return *this;
      m_page_of_block.clear();
      if (!other.m_page_of_block.empty())
        m_page_of_block.resize(kPageCount);
      for (const std::uint32_t block : other.m_blocks)
        m_page_of_block[block] =
            std::make_unique<Page>(*other.m_page_of_block[block]);
      m_blocks = other.m_blocks;
      return *this;
    }

    // Adds n to c's count; returns the count before.
    Count add(CodePoint c, Count n) {
      Page *page = m_page_of_block.empty()
                       ? nullptr
                       : m_page_of_block[c >> kPageBits].get();
      if (page == nullptr) [[unlikely]]
        page = make_page(c >> kPageBits);
      Count &slot = (*page)[c & (kPageSize - 1)];
      const Count before = slot;
      slot += n;
      return before;
    }
    Count get(CodePoint c) const noexcept {
      if (m_page_of_block.empty())
        return 0;
      const Page *page = m_page_of_block[c >> kPageBits].get();
      return page == nullptr ? 0 : (*page)[c & (kPageSize - 1)];
    }
    template <class Visit> void for_each(Visit &&visit) const {
      for (const std::uint32_t block : m_blocks) {
        const Page &page = *m_page_of_block[block];
        for (std::size_t low = 0; low < kPageSize; ++low)
          if (page[low] != 0)
            visit(static_cast<CodePoint>((block << kPageBits) | low),
                  page[low]);
      }
    }
    // Every count 0, the pages kept.
    void clear() noexcept {
      for (const std::uint32_t block : m_blocks)
        m_page_of_block[block]->fill(0);
    }

  private:
    static constexpr unsigned kPageBits = 8;
    static constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;
    static constexpr std::size_t kPageCount = (kMaxCodePoint + 1) >> kPageBits;
    using Page = std::array<Count, kPageSize>;

    [[gnu::noinline]] Page *make_page(std::uint32_t block) {
      if (m_page_of_block.empty())
        m_page_of_block.resize(kPageCount);
      m_blocks.insert(std::lower_bound(m_blocks.begin(), m_blocks.end(), block),
                      block);
      m_page_of_block[block] = std::make_unique<Page>();
      m_page_of_block[block]->fill(0);
      return m_page_of_block[block].get();
    }

    // Empty until the first count; then a page, or none, per block.
    std::vector<std::unique_ptr<Page>> m_page_of_block;
    // The blocks that have a page, in order: what is walked through.
    std::vector<std::uint32_t> m_blocks;
  };

  Count m_code_points = 0;
  Counter m_folded;
  Counter m_expanded;
  Counter m_cut;
  Counter m_cut_runs;
  std::size_t m_cut_entries = 0;
  // What each folded and expanded code point became, noted when first met.
  std::map<CodePoint, CodePoint> m_folded_to;
  std::map<CodePoint, std::vector<CodePoint>> m_expanded_to;
};

// What happened to one input code point of a traced text that substitution
// changed or the repeat limit cut from: its kind, how many code points it
// left in the result and how many of those it gave the limit cut. Code
// points with no span were kept, each leaving itself.
struct ChangeSpan {
  std::size_t index; // in the input, in code points
  ChangeKind kind;
  std::size_t written;
  std::size_t cut;
  friend bool operator==(const ChangeSpan &, const ChangeSpan &) = default;
};

} // namespace quorin
