// The normalization engine: a Normalizer built from tables keyed by code
// point (basic_types.h), and the one operation it offers. Nothing here knows
// of Python; the binding converts Python values to these types and back.
//
// Every text the engine sees is valid UTF-8 holding only Unicode scalar
// values, or, on the code-point route, a sequence of code points of which
// it reports surrogates; beyond that it trusts its input. It has no errors
// of its own: the only failure is running out of memory, which surfaces as
// std::bad_alloc with everything the failed call allocated released.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "basic_types.h"
#include "text_buffer.h"
#include "utf8_validation.h"

namespace quorin {

// A dictionary argument as it arrives from Python: key text to value text,
// unique keys by their bytes, no promised iteration order.
using StringTable = std::unordered_map<std::string, std::string>;

namespace detail {
class ActionTable;
}
class ChangeCounts;
struct ChangeSpan;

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
  // same pass, with exactly the results of the calls above, through the
  // kernel named (its counting version) on either route.
  void normalize(std::string_view text, Utf8Buffer &result, RunState &state,
                 ChangeCounts &counts, Kernel kernel = Kernel::best) const;
  Surrogates normalize(std::span<const CodePoint> text, CodePointBuffer &result,
                       RunState &state, ChangeCounts &counts,
                       Kernel kernel = Kernel::best) const;
  // Counting, kept (`result` left empty) when the text comes out unchanged
  // because substitution changes nothing in it and the limit cuts nothing,
  // which a counting call tells of more text than normalize_or_keep above
  // (where the tables leave ASCII alone, of any text that it is so).
  NormalizedOrKept normalize_or_keep(std::string_view text, Utf8Buffer &result,
                                     RunState &state, ChangeCounts &counts,
                                     Kernel kernel = Kernel::best) const;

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
  // The same, counting as normalize_or_keep with counts does. On an
  // ill-formed sequence the counts are of no use either.
  Checked normalize_checked(std::string_view bytes, Utf8Buffer &result,
                            RunState &state, ChangeCounts &counts,
                            Kernel kernel = Kernel::best) const;

  // Many texts at once, each normalized as a text of its own (no run goes
  // on from one to the next) and checked as normalize_checked checks it:
  // appends each one's result to `out` (after what it holds: the buffer is
  // grown, never started afresh) and where it ends there to `ends`.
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
  normalize_texts(std::span<const std::string_view> texts, Utf8Buffer &out,
                  std::vector<std::size_t> &ends, Utf8Buffer &scratch,
                  Kernel kernel = Kernel::best) const;

  // The same on the code-point route, for texts that lie one after the
  // other in `text`, text i ending at ends[i] (not decreasing; the last
  // one at text.size()): writes their results one after the other into
  // `result`, and where each ends there to `result_ends` (replacing what it
  // held), in one pass of the kernel. Reports a surrogate in any of them
  // (then the results are of no use).
  Surrogates normalize_texts(std::span<const CodePoint> text,
                             std::span<const std::size_t> ends,
                             CodePointBuffer &result,
                             std::vector<std::size_t> &result_ends,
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
