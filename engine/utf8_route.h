// The UTF-8 route: normalizing valid UTF-8 of scalar values into UTF-8.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "action_table.h"
#include "dispatch.h"
#include "text_buffer.h"
#include "utf8_validation.h"

namespace quorin::detail {

// Normalizes text (not empty) into result, with the repeat limit at
// threshold (0: no limit), starting from `state` and leaving in it the
// state after the text. Kept, with nothing written, when the text comes out
// unchanged and the caller may use it as the result. Stretches that are
// mostly not ASCII go through `kernels`.
NormalizedOrKept normalize_utf8(const ActionTable &actions,
                                std::string_view text, Utf8Buffer &result,
                                Count threshold, RunState &state,
                                const Kernels &kernels);

// The same for bytes not known to be UTF-8, checked as they are decoded:
// sets `error` to the first ill-formed sequence, as find_invalid_utf8
// reports it, and then leaves result and state of no use.
NormalizedOrKept normalize_utf8_checked(const ActionTable &actions,
                                        std::string_view bytes,
                                        Utf8Buffer &result, Count threshold,
                                        RunState &state, const Kernels &kernels,
                                        std::optional<Utf8Error> &error);

// Normalizes short texts that lie end to end in memory, making up `bytes`
// (empty ones may lie anywhere), each as a text of its own, in one pass:
// decoded together (checked), normalized together by the kernel with the
// repeat limit starting afresh at each text, encoded together. Appends
// each one's result to out (after what it holds) and its end there to
// ends, and returns true;
// returns false, with nothing appended, when the bytes are not UTF-8 or a
// text starts inside a sequence (so that each text is not UTF-8 on its
// own).
bool normalize_adjoining_texts(const ActionTable &actions,
                               std::string_view bytes,
                               std::span<const std::string_view> texts,
                               Count threshold, Utf8Buffer &out,
                               std::vector<std::size_t> &ends,
                               const Kernels &kernels);

} // namespace quorin::detail
