// The code-point route: the portable loop, which is the reference every
// vector kernel is held to (the kernels and their choice: dispatch.h).
//
// A kernel normalizes a whole text (not empty) into `result`, with the
// repeat limit `limit`, which it starts from and leaves in the state after
// the text, and reports whether the text held a surrogate code point. Every
// kernel gives exactly the portable one's result and state.
#pragma once

#include <span>

#include "action_table.h"
#include "repeat_limit.h"
#include "text_buffer.h"

namespace quorin::detail {

// The portable loop over [p, stop), writing at out; returns the new end of
// the output. The room left in the buffer must be at least end - p (the
// input left to read): keeping or mapping a code point writes one for one,
// so only replacements need to check for room. A surrogate code point in
// the text is left out, and `surrogates` says it was found.
template <class Limit>
std::uint32_t *portable_loop(const ActionTable &actions, const CodePoint *p,
                             const CodePoint *stop, const CodePoint *end,
                             std::uint32_t *out, CodePointBuffer &buffer,
                             Limit &shared_limit, Surrogates &surrogates) {
  // A copy of the limit's state, written back at the end, so that it lives
  // in registers: through the reference it would make every code point wait
  // on the previous one's stores.
  Limit limit = shared_limit;
  const ActionTable::Reader lookup = actions.reader();
  std::uint32_t *room_end = buffer.data() + buffer.capacity();
  while (p < stop) {
    const CodePoint c = *p++;
    const std::uint32_t action = lookup.find(c);
    if (action & ActionTable::kReplace) {
      const ActionTable::ReplacementSummary &x =
          actions.replacement_summary(action);
      const std::size_t remaining = static_cast<std::size_t>(end - p);
      if (kLimited<Limit> ? x.slow_limited : x.slow_unlimited) {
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
        for (std::size_t i = 0; i < size; ++i) {
          *out = code_points[i];
          out += limit.admit(code_points[i], flagged[i] & ActionTable::kExempt);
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
    out += limit.admit(m, action & ActionTable::kExempt);
  }
  shared_limit = limit;
  return out;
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

} // namespace quorin::detail
