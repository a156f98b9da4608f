// The engine's basic types, at the bottom of its headers: code points and
// the tables keyed by them, the repeat limit's scope and state, the names
// of the kernels, and what a call reports. The Normalizer built from them is
// in normalizer.h, on top; the action table, the loops and the dispatch need
// only these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

// A Unicode scalar value, U+0000..U+D7FF or U+E000..U+10FFFF.
using CodePoint = std::uint32_t;
using Count = std::uint64_t;

inline constexpr CodePoint kMaxCodePoint = 0x10FFFF;

// A map keyed by code point, stored as a two-level direct-indexed array:
// a lookup is two dependent loads and never hashes or probes. Pages of 256
// values are allocated only for the 256-code-point blocks that hold a key;
// every other block shares one page of absent values.
template <class Value, Value Absent> class CodePointMap {
public:
  static constexpr unsigned kPageBits = 8;
  static constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;
  static constexpr std::size_t kPageCount = (kMaxCodePoint + 1) >> kPageBits;

  CodePointMap() = default;

  // Absent when the key has no entry.
  Value find(CodePoint key) const noexcept {
    if (m_page_of_block.empty())
      return Absent;
    return m_pages[m_page_of_block[key >> kPageBits]][key & (kPageSize - 1)];
  }

  // A lookup-only view for hot loops: plain pointers that the compiler can
  // keep in registers across the loop's stores. Precondition: the map holds
  // at least one entry, so the page index exists.
  class Reader {
  public:
    Value find(CodePoint key) const noexcept {
      return m_pages[m_page_of_block[key >> kPageBits]][key & (kPageSize - 1)];
    }

  private:
    friend class CodePointMap;
    Reader(const std::uint16_t *page_of_block,
           const std::array<Value, kPageSize> *pages)
        : m_page_of_block(page_of_block), m_pages(pages) {}
    const std::uint16_t *m_page_of_block;
    const std::array<Value, kPageSize> *m_pages;
  };
  Reader reader() const noexcept {
    return Reader(m_page_of_block.data(), m_pages.data());
  }

  // value must not be Absent.
  void insert_or_assign(CodePoint key, Value value) {
    if (m_page_of_block.empty()) {
      m_page_of_block.assign(kPageCount, 0);
      m_pages.emplace_back();
      m_pages.back().fill(Absent);
    }
    std::uint16_t &page = m_page_of_block[key >> kPageBits];
    if (page == 0) {
      m_pages.emplace_back();
      m_pages.back().fill(Absent);
      page = static_cast<std::uint16_t>(m_pages.size() - 1);
    }
    Value &slot = m_pages[page][key & (kPageSize - 1)];
    if (slot == Absent)
      ++m_size;
    slot = value;
  }

  std::size_t size() const noexcept { return m_size; }
  bool empty() const noexcept { return m_size == 0; }

  // Calls visit(key, value) for every entry, in code point order.
  template <class Visit> void for_each(Visit &&visit) const {
    if (m_page_of_block.empty())
      return;
    for (std::size_t block = 0; block < kPageCount; ++block) {
      const std::uint16_t page = m_page_of_block[block];
      if (page == 0)
        continue;
      for (std::size_t low = 0; low < kPageSize; ++low) {
        const Value value = m_pages[page][low];
        if (value != Absent)
          visit(static_cast<CodePoint>((block << kPageBits) | low), value);
      }
    }
  }

private:
  // Page 0 is the shared all-absent page; it exists once any key does.
  std::vector<std::uint16_t> m_page_of_block;
  std::vector<std::array<Value, kPageSize>> m_pages;
  std::size_t m_size = 0;
};

inline constexpr CodePoint kNoCodePoint = 0xFFFFFFFF;

// One code point to one code point.
using CharTable = CodePointMap<CodePoint, kNoCodePoint>;

// One code point to a replacement text (UTF-8, possibly empty).
class ExpansionTable {
public:
  // The replacement text for key, or nullptr when it has none.
  const std::string *find(CodePoint key) const noexcept {
    const std::uint32_t index = m_index.find(key);
    return index == kNoIndex ? nullptr : &m_texts[index];
  }

  // An existing entry for key has its text released and replaced.
  void insert_or_assign(CodePoint key, std::string text);

  std::size_t size() const noexcept { return m_index.size(); }
  bool empty() const noexcept { return m_index.empty(); }

  // Calls visit(key, text) for every entry, in code point order.
  template <class Visit> void for_each(Visit &&visit) const {
    m_index.for_each([&](CodePoint key, std::uint32_t index) {
      visit(key, std::string_view(m_texts[index]));
    });
  }

private:
  static constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;
  CodePointMap<std::uint32_t, kNoIndex> m_index;
  std::vector<std::string> m_texts;
};

// Which implementation runs either route (on the UTF-8 route: the blocks it
// takes through code points, kernel and transcoder): the fastest one the
// processor supports, the portable one that every other is checked against,
// or a named vector kernel (for tests and benchmarks; the portable one runs
// instead where the processor lacks it). A vector kernel hands a block of
// text to the portable loop where that is the faster; the "in groups" ones
// never do, so that tests reach their own code on text of any kind. They
// all give the same results.
enum class Kernel {
  best,
  portable,
  avx2,
  avx512,
  avx2_in_groups,
  avx512_in_groups
};

// Whether the processor runs the kernel (best and portable: always).
bool kernel_available(Kernel kernel) noexcept;

// The code points the repeat limit applies to, as closed ranges kept
// sorted, merged and apart (no two overlap or touch), so that two scopes of
// the same code points are equal. Code points outside the scope are never
// cut and end any run, as white space does; white space stays outside
// whatever the ranges say, so a scope can only take code points out of the
// limit, never add to it. Empty: nothing is limited.
class RepeatScope {
public:
  struct Range {
    CodePoint first;
    CodePoint last;
    friend bool operator==(const Range &, const Range &) = default;
  };

  RepeatScope() = default;
  // Ranges in any order, overlapping or not. One whose first is past its
  // last is empty; code points past kMaxCodePoint are left out.
  explicit RepeatScope(std::vector<Range> ranges);

  // A binary search: for building tables, not for loops over text.
  bool contains(CodePoint c) const noexcept;
  std::span<const Range> ranges() const noexcept { return m_ranges; }
  bool empty() const noexcept { return m_ranges.empty(); }

  friend bool operator==(const RepeatScope &, const RepeatScope &) = default;

private:
  std::vector<Range> m_ranges;
};

// Where the repeat limit stands after a text, so that a longer text can be
// normalized piece by piece: the last code point substitution emitted and
// how many equal ones end the text so far, cut ones included. kNoCodePoint
// (count 0) at the start and after a code point the limit does not apply
// to. A state belongs to the normalizer that left it.
struct RunState {
  CodePoint last = kNoCodePoint;
  Count count = 0;
  friend bool operator==(const RunState &, const RunState &) = default;
};

// What the code-point route found in its text: surrogate code points
// (U+D800..U+DFFF) are not scalar values, and a result from a text that
// holds one is of no use.
enum class [[nodiscard]] Surrogates { none, found };

// What normalize_or_keep did with a text.
enum class [[nodiscard]] NormalizedOrKept {
  normalized, // wrote the result
  kept,       // wrote nothing: the text itself is the result
};

} // namespace quorin
