// The transcoder's entry points: each runs the implementation the dispatch
// (dispatch.h) gives for the one named.
#include "utf8_transcode.h"

#include "dispatch.h"

namespace quorin {

Utf8DecodeResult decode_utf8(std::string_view in, std::uint32_t *out,
                             TranscodeKernel kernel) noexcept {
  return detail::transcoder(kernel).decode(in, out);
}

Utf8DecodeResult decode_valid_utf8(std::string_view in, std::uint32_t *out,
                                   TranscodeKernel kernel) noexcept {
  return detail::transcoder(kernel).decode_valid(in, out);
}

char *encode_utf8(std::span<const std::uint32_t> in, char *out,
                  TranscodeKernel kernel) noexcept {
  return detail::transcoder(kernel).encode(in, out);
}

} // namespace quorin
