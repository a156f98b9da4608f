// Converting between UTF-8 and 32-bit code points in bulk, so that text
// arriving as UTF-8 can run through the code-point route and go back out as
// UTF-8. The decoder checks its input (with the rules of utf8_validation.h)
// and stops at the first ill-formed sequence or at a sequence the end of
// the input cuts short; the encoder trusts its input to be scalar values.
//
// Each direction has a portable implementation, which is the one every
// other is held to, and vector ones chosen at run time; all give the same
// results on every input. Neither direction allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "utf8_validation.h"

namespace quorin {

// Which implementation converts: the fastest one the processor supports,
// the portable one, or a named vector one (for tests and benchmarks; the
// portable one runs instead where the processor lacks it). The AVX-512 one
// needs VBMI and VBMI2 besides.
enum class TranscodeKernel { best, portable, avx2, avx512 };

// Whether the processor runs the implementation (best and portable: always).
bool transcode_kernel_available(TranscodeKernel kernel) noexcept;

enum class Utf8DecodeStatus {
  ok,      // the whole input decoded
  invalid, // stopped at an ill-formed sequence
  // Stopped at a sequence that the end of the input cuts short: well-formed
  // so far, so the bytes that follow it in a stream may complete it.
  truncated_at_end,
};

struct [[nodiscard]] Utf8DecodeResult {
  Utf8DecodeStatus status;
  // Every byte before this offset was decoded; unless the status is ok, it
  // is the offset of the ill-formed or cut sequence.
  std::size_t bytes_read;
  std::size_t code_points_written;
  // The length of that sequence's maximal subpart (1 to 3 bytes): what a
  // U+FFFD replaces, or, when truncated, the bytes left to carry over.
  // 0 when the status is ok.
  std::size_t error_length;

  // The same finding as find_invalid_utf8 reports it.
  std::optional<Utf8Error> error() const noexcept {
    if (status == Utf8DecodeStatus::ok)
      return std::nullopt;
    return Utf8Error{bytes_read, error_length,
                     status == Utf8DecodeStatus::truncated_at_end};
  }
};

// Decodes in to code points at out, which has room for in.size() of them
// (a code point takes at least one byte). Reads nothing outside in. The
// result is the first code_points_written values at out; a vector
// implementation may write past them, within out's room.
Utf8DecodeResult
decode_utf8(std::string_view in, std::uint32_t *out,
            TranscodeKernel kernel = TranscodeKernel::best) noexcept;

// The same for text known to be well-formed UTF-8 up to a sequence that
// the end of in may cut short (the engine's own texts, checked where they
// came in, or pieces of them), without checking it again: faster where the
// decoding is vectorized. The status is ok or truncated_at_end. On other
// input the result is unspecified, but nothing outside in or out's room is
// read or written.
Utf8DecodeResult
decode_valid_utf8(std::string_view in, std::uint32_t *out,
                  TranscodeKernel kernel = TranscodeKernel::best) noexcept;

// Encodes in, Unicode scalar values only, as UTF-8 at out, which has room
// for 4 bytes per code point, and returns the end of what it wrote. Other
// values (surrogates, values above U+10FFFF) give unspecified bytes, still
// at most 4 per code point.
char *encode_utf8(std::span<const std::uint32_t> in, char *out,
                  TranscodeKernel kernel = TranscodeKernel::best) noexcept;

} // namespace quorin
