// The UTF-8 route: normalizing valid UTF-8 of scalar values into UTF-8.
#pragma once

#include <string_view>

#include "action_table.h"
#include "dispatch.h"
#include "text_buffer.h"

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

} // namespace quorin::detail
