// The code-point route: the portable loop, which is the reference every
// vector kernel is held to (the kernels and their choice: dispatch.h).
//
// A kernel normalizes a whole text (not empty) into `result`, with the
// repeat limit `limit`, which it starts from and leaves in the state after
// the text, and reports whether the text held a surrogate code point. Every
// kernel gives exactly the portable one's result and state.
#pragma once

#include <algorithm>
#include <span>

#include "action_table.h"
#include "repeat_limit.h"
#include "text_buffer.h"

namespace quorin::detail {

// What the portable loop tells of each change it makes: nothing, in every
// loop but those that count (change_counts.h), so that its calls compile to
// nothing there. Each input code point that substitution changes is told
// first (folded or expanded), then each code point of its result that the
// limit cuts; `at` is the input code point (cut_within for the code points
// of a replacement written one by one, which may be cut any number of times;
// cut for any other, at most once per input code point). A loop that counts
// per slot
// (kPerSlot) tells instead every input code point's action and where the
// action table holds it (ActionTable::Reader::slot), which names the code
// point, so that what substitution did is counted without a branch or a
// look-up by code point; the cuts it tells all the same.
struct NoCounts {
  static constexpr bool kCounting = false;
  static constexpr bool kPerSlot = false;
  void slot(std::uint32_t, std::uint32_t) noexcept {}
  void folded(const CodePoint *, CodePoint, CodePoint) noexcept {}
  void expanded(const CodePoint *, CodePoint, std::span<const CodePoint>) {}
  void cut(const CodePoint *, CodePoint, bool) noexcept {}
  void cut_within(const CodePoint *, CodePoint, bool) noexcept {}
};

// Tells counts that the limit's last admit refused c, of the input code
// point at `at`, and whether that was the first refusal of its run: the run
// then holds one more than the threshold. A function rather than a lambda
// of the loop: one that took the loop's cursors by reference would keep
// them in memory, wherever its call is not inlined.
template <bool kWithinReplacement = false, class Counts, class Limit>
void tell_cut(Counts &counts, const Limit &limit, const CodePoint *at,
              CodePoint c) {
  if constexpr (Counts::kCounting && kLimited<Limit>) {
    const bool starts_run = limit.count() == limit.threshold() + 1;
    if constexpr (kWithinReplacement)
      counts.cut_within(at, c, starts_run);
    else
      counts.cut(at, c, starts_run);
  }
}

// The portable loop over [p, stop), writing at out; returns the new end of
// the output. The room left in the buffer must be at least end - p (the
// input left to read): keeping or mapping a code point writes one for one,
// so only replacements need to check for room. A surrogate code point in
// the text is left out, and `surrogates` says it was found. Each change is
// told to `counts`; a loop that tells changes one by one writes every
// replacement from its text, code point by code point, which tells each cut
// apart (on the short path only a replacement's first can be cut).
template <class Limit, class Counts>
std::uint32_t *portable_loop(const ActionTable &actions, const CodePoint *p,
                             const CodePoint *stop, const CodePoint *end,
                             std::uint32_t *out, CodePointBuffer &buffer,
                             Limit &shared_limit, Surrogates &surrogates,
                             Counts &shared_counts) {
  constexpr bool kCounting = Counts::kCounting;
  constexpr bool kPerChange = kCounting && !Counts::kPerSlot;
  // Copies of the limit's state and of the counts' cursors, written back
  // at the end, so that they live in registers: through the references
  // they would make every code point wait on the previous one's stores.
  Limit limit = shared_limit;
  Counts counts = shared_counts;
  const ActionTable::Reader lookup = actions.reader();
  std::uint32_t *room_end = buffer.data() + buffer.capacity();
  while (p < stop) {
    const CodePoint c = *p++;
    std::uint32_t action;
    if constexpr (Counts::kPerSlot) {
      const std::uint32_t slot = lookup.slot(c);
      action = lookup.action_at(slot);
      counts.slot(slot, action);
    } else {
      action = lookup.find(c);
    }
    if (action & ActionTable::kReplace) {
      const ActionTable::ReplacementSummary &x =
          actions.replacement_summary(action);
      const std::size_t remaining = static_cast<std::size_t>(end - p);
      if (kPerChange || (kLimited<Limit> ? x.slow_limited : x.slow_unlimited)) {
        if (x.surrogate) {
          surrogates = Surrogates::found;
          continue;
        }
        const ActionTable::ReplacementText &text =
            actions.replacement_text(action);
        const std::size_t size = text.code_points_size;
        out = buffer.make_room(out, remaining + size);
        room_end = buffer.data() + buffer.capacity();
        const CodePoint *code_points = actions.code_points(text);
        const std::uint32_t *flagged = actions.flagged_code_points(text);
        counts.expanded(p - 1, c,
                        std::span<const CodePoint>(code_points, size));
        for (std::size_t i = 0; i < size; ++i) {
          *out = code_points[i];
          const bool admitted =
              limit.admit(code_points[i], flagged[i] & ActionTable::kExempt);
          if (!admitted)
            tell_cut<true>(counts, limit, p - 1, code_points[i]);
          out += admitted;
        }
        continue;
      }
      constexpr std::size_t kShort = ActionTable::kShortReplacement;
      if (static_cast<std::size_t>(room_end - out) < remaining + kShort) {
        out = buffer.make_room(out, remaining + kShort);
        room_end = buffer.data() + buffer.capacity();
      }
      // Four code points written at once, of which size count. Only the
      // first can be cut (a run-free replacement's others each start a run
      // of their own); then the rest move down by one.
      for (std::size_t i = 0; i < kShort; ++i)
        out[i] = x.code_points[i];
      std::size_t size = x.size;
      if (!limit.admit(x.code_points[0], x.first_is_exempt)) {
        tell_cut(counts, limit, p - 1, x.code_points[0]);
        for (std::size_t i = 0; i < kShort; ++i)
          out[i] = x.code_points[i + 1];
        --size;
      }
      out += size;
      limit.resume_if(x.size > 1, x.last_after);
      continue;
    }
    // Kept and mapped code points take the same path: write, then advance
    // the cursor only when the limit admits the code point.
    const CodePoint m = ActionTable::emitted(c, action);
    *out = m;
    if constexpr (kCounting) {
      if constexpr (kPerChange) {
        if (m != c)
          counts.folded(p - 1, c, m);
      }
      const bool admitted = limit.admit(m, action & ActionTable::kExempt);
      if (!admitted) [[unlikely]]
        tell_cut(counts, limit, p - 1, m);
      out += admitted;
    } else {
      out += limit.admit(m, action & ActionTable::kExempt);
    }
  }
  shared_limit = limit;
  shared_counts = counts;
  return out;
}

// The portable loop that counts nothing.
template <class Limit>
std::uint32_t *portable_loop(const ActionTable &actions, const CodePoint *p,
                             const CodePoint *stop, const CodePoint *end,
                             std::uint32_t *out, CodePointBuffer &buffer,
                             Limit &limit, Surrogates &surrogates) {
  NoCounts counts;
  return portable_loop(actions, p, stop, end, out, buffer, limit, surrogates,
                       counts);
}

// Texts given together, one after the other in one sequence of code points
// (a column's short elements): where each starts, as a bit set at its first
// code point (none for the first text, nor for an empty one, which has no
// code point), the repeat limit starts afresh, as for a text alone. A
// kernel tells, text after text, where each of those starts in its result
// (an index into the result buffer, which may move as it grows).
class TextStarts {
public:
  static constexpr bool kMany = true;

  // bits: readable one word past the word of the last code point; at:
  // room for one index per bit set.
  TextStarts(const std::uint64_t *bits, std::size_t *at) noexcept
      : m_bits(bits), m_at(at) {}

  // The lanes of the group of kLanes code points from `index` at which a
  // text starts.
  template <unsigned kLanes> unsigned in_group(std::size_t index) const {
    const std::size_t word = index / 64;
    const unsigned bit = index % 64;
    // The next word's bits shifted in in two steps, so that bit 0 needs no
    // shift by 64.
    const std::uint64_t bits =
        (m_bits[word] >> bit) | ((m_bits[word + 1] << 1) << (63 - bit));
    return static_cast<unsigned>(bits) & ((1u << kLanes) - 1);
  }

  // The first code point in [from, to) at which a text starts; `to` when
  // there is none.
  std::size_t next(std::size_t from, std::size_t to) const {
    if (from >= to)
      return to;
    std::size_t word = from / 64;
    std::uint64_t bits = m_bits[word] & (~std::uint64_t{0} << (from % 64));
    while (bits == 0) {
      if (++word * 64 >= to)
        return to;
      bits = m_bits[word];
    }
    return std::min(to, word * 64 +
                            static_cast<std::size_t>(__builtin_ctzll(bits)));
  }

  void tell(std::size_t result_index) noexcept { *m_at++ = result_index; }

private:
  const std::uint64_t *m_bits;
  std::size_t *m_at;
};

// A text on its own: nothing starts afresh within it.
struct OneText {
  static constexpr bool kMany = false;
};

// The portable loop over texts together, [p, stop) of those from `first`:
// up to each text that starts in it, then from a fresh limit.
template <class Limit>
std::uint32_t *portable_texts_loop(const ActionTable &actions,
                                   const CodePoint *first, const CodePoint *p,
                                   const CodePoint *stop, const CodePoint *end,
                                   std::uint32_t *out, CodePointBuffer &buffer,
                                   Limit &limit, Surrogates &surrogates,
                                   TextStarts &starts) {
  const auto to = static_cast<std::size_t>(stop - first);
  for (std::size_t at = static_cast<std::size_t>(p - first), start;
       (start = starts.next(at, to)) != to; at = start + 1) {
    out = portable_loop(actions, p, first + start, end, out, buffer, limit,
                        surrogates);
    starts.tell(static_cast<std::size_t>(out - buffer.data()));
    if constexpr (kLimited<Limit>)
      limit.resume(kNoCodePoint, 0);
    p = first + start;
  }
  return portable_loop(actions, p, stop, end, out, buffer, limit, surrogates);
}

// The portable kernel: the portable loop over the whole text.
template <class Limit>
Surrogates normalize_code_points_portable(const ActionTable &actions,
                                          std::span<const CodePoint> text,
                                          CodePointBuffer &result,
                                          Limit &limit) {
  Surrogates surrogates = Surrogates::none;
  const CodePoint *end = text.data() + text.size();
  result.finish(portable_loop(actions, text.data(), end, end,
                              result.start(text.size()), result, limit,
                              surrogates));
  return surrogates;
}

// The same over texts together.
template <class Limit>
Surrogates normalize_texts_portable(const ActionTable &actions,
                                    std::span<const CodePoint> text,
                                    TextStarts starts, CodePointBuffer &result,
                                    Limit &limit) {
  Surrogates surrogates = Surrogates::none;
  const CodePoint *end = text.data() + text.size();
  result.finish(portable_texts_loop(actions, text.data(), text.data(), end, end,
                                    result.start(text.size()), result, limit,
                                    surrogates, starts));
  return surrogates;
}

} // namespace quorin::detail
