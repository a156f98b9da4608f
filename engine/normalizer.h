// The normalization engine: tables keyed by code point, a Normalizer built
// from them, and the one operation it offers. Nothing here knows of Python;
// the binding converts Python values to these types and back.
//
// Every text the engine sees is valid UTF-8 holding only Unicode scalar
// values, or, on the code-point route, a sequence of code points of which
// it reports surrogates; beyond that it trusts its input. It has no errors
// of its own: the only failure is running out of memory, which surfaces as
// std::bad_alloc with everything the failed call allocated released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text_buffer.h"
#include "utf8_validation.h"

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

// A dictionary argument as it arrives from Python: key text to value text,
// unique keys by their bytes, no promised iteration order.
using StringTable = std::unordered_map<std::string, std::string>;

namespace detail {
class ActionTable;
}
class ChangeCounts;
struct ChangeSpan;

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
enum class [[nodiscard]] Surrogates{none, found};

// What normalize_or_keep did with a text.
enum class [[nodiscard]] NormalizedOrKept{
    normalized, // wrote the result
    kept,       // wrote nothing: the text itself is the result
};

class Normalizer {
public:
  // Without a scope the limit applies to every code point but white space.
  Normalizer(CharTable char_map, ExpansionTable labialized_map,
             std::optional<Count> gemination_threshold,
             std::optional<RepeatScope> repeat_scope = std::nullopt);
  Normalizer(Normalizer &&) noexcept;
  Normalizer &operator=(Normalizer &&) noexcept;
  ~Normalizer();

  const CharTable &char_map() const noexcept { return m_char_map; }
  const ExpansionTable &labialized_map() const noexcept {
    return m_labialized_map;
  }
  std::optional<Count> gemination_threshold() const noexcept {
    return m_gemination_threshold;
  }
  const std::optional<RepeatScope> &repeat_scope() const noexcept {
    return m_repeat_scope;
  }

  // True when normalizing ASCII text can only give ASCII text: no ASCII
  // code point is mapped or expanded to anything beyond U+007F.
  bool ascii_stays_ascii() const noexcept;

  // The UTF-8 route: text is valid UTF-8 of scalar values.
  Utf8Buffer normalize(std::string_view text) const;

  // The code-point route: the same transformation on a sequence of scalar
  // values, giving exactly the code points that the UTF-8 route encodes.
  CodePointBuffer normalize(std::span<const CodePoint> text) const;

  // Both routes again, writing into a buffer the caller owns and may reuse
  // from call to call, so that a short text costs no allocation. The
  // buffer's earlier contents are discarded; text must not point into it.
  //
  // The code-point route also accepts code points that are not scalar
  // values and reports surrogates, so that a caller that takes its text
  // from a source that may hold them (a Python str) needs no scan of its
  // own.
  void normalize(std::string_view text, Utf8Buffer &result) const;
  Surrogates normalize(std::span<const CodePoint> text, CodePointBuffer &result,
                       Kernel kernel = Kernel::best) const;

  // The UTF-8 route for a caller that can use the text itself as the
  // result: kept, leaving `result` empty, when normalizing gives the text
  // back unchanged, which saves writing a copy of it. It tells so for text
  // that the block copy passes whole (ASCII that the tables leave alone,
  // with no run the limit cuts); other text may come back as an identical
  // copy, normalized.
  NormalizedOrKept normalize_or_keep(std::string_view text,
                                     Utf8Buffer &result) const;

  // The same for a text in pieces: each call starts from `state` and leaves
  // in it the state after its piece, so that pieces normalized one after
  // the other with one state, cut anywhere between code points, give
  // exactly the pieces of the whole text's result. The calls above start
  // from a fresh RunState. (A UTF-8 piece is whole sequences: a caller
  // reading bytes carries a cut sequence over to the next piece itself.)
  // Without a limit the state is left as it is.
  void normalize(std::string_view text, Utf8Buffer &result, RunState &state,
                 Kernel kernel = Kernel::best) const;
  NormalizedOrKept normalize_or_keep(std::string_view text, Utf8Buffer &result,
                                     RunState &state,
                                     Kernel kernel = Kernel::best) const;
  Surrogates normalize(std::span<const CodePoint> text, CodePointBuffer &result,
                       RunState &state, Kernel kernel = Kernel::best) const;

  // The same, counting every change into `counts` (change_counts.h) in the
  // same pass, with exactly the results of the calls above. Counting runs
  // the portable loop on either route; on the UTF-8 route the kernel names
  // the transcoder its blocks are decoded and encoded with.
  void normalize(std::string_view text, Utf8Buffer &result, RunState &state,
                 ChangeCounts &counts, Kernel kernel = Kernel::best) const;
  Surrogates normalize(std::span<const CodePoint> text, CodePointBuffer &result,
                       RunState &state, ChangeCounts &counts) const;

  // One text from a fresh state, with `spans` set to what happened to each
  // input code point that did not come through as it was, in order (slow:
  // for showing the changes in a line, not for a corpus).
  Surrogates trace(std::span<const CodePoint> text, CodePointBuffer &result,
                   std::vector<ChangeSpan> &spans) const;

  // The UTF-8 route for bytes not known to be UTF-8, checked as they are
  // decoded, so that a caller needs no pass of its own over them: the
  // first ill-formed sequence, exactly as find_invalid_utf8 reports it,
  // when there is one (result and state are then of no use); otherwise
  // what normalize_or_keep does with the text.
  struct [[nodiscard]] Checked {
    NormalizedOrKept outcome = NormalizedOrKept::kept;
    std::optional<Utf8Error> error;
  };
  Checked normalize_checked(std::string_view bytes, Utf8Buffer &result,
                            RunState &state,
                            Kernel kernel = Kernel::best) const;
  Checked normalize_checked(std::string_view bytes, Utf8Buffer &result) const;

  // Many texts at once, each normalized as a text of its own (no run goes
  // on from one to the next) and checked as normalize_checked checks it:
  // appends each one's result to `out` and where it ends there to `ends`.
  // Short texts that lie end to end in memory (the elements of a column)
  // are decoded, normalized and encoded together, a block of them at a
  // time; a longer one goes alone, through `scratch`. The first text that
  // is not UTF-8 stops it, with its index and finding; `out` and `ends`
  // then hold the results of the texts before it.
  struct TextError {
    std::size_t index;
    Utf8Error error;
  };
  std::optional<TextError>
  normalize_texts(std::span<const std::string_view> texts, std::string &out,
                  std::vector<std::size_t> &ends, Utf8Buffer &scratch,
                  Kernel kernel = Kernel::best) const;

private:
  CharTable m_char_map;
  ExpansionTable m_labialized_map;
  std::optional<Count> m_gemination_threshold;
  std::optional<RepeatScope> m_repeat_scope;
  // Both tables composed into one action per code point (action_table.h).
  std::unique_ptr<const detail::ActionTable> m_actions;
};

// Reduces two string tables to code-point tables (first code point of each
// key, and of each char_map value; empty texts skipped as documented) and
// makes a Normalizer from them. Consumes both tables.
Normalizer
from_string_tables(StringTable char_map, StringTable labialized_map,
                   std::optional<Count> gemination_threshold,
                   std::optional<RepeatScope> repeat_scope = std::nullopt);

} // namespace quorin
