// The portable UTF-8 decoder and encoder, one sequence at a time: what the
// vector implementations are held to, and what they run themselves where a
// block does not fit their registers (the first bytes, the last ones, and
// a block with an ill-formed sequence in it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "utf8.h"
#include "utf8_transcode.h"

namespace quorin::detail {

// Decodes the sequences of in that start at offsets from `at` up to, not
// including, `stop` (the last may end after it), to out + written. Status
// ok means they all were: bytes_read is then the offset after the last, at
// least `stop` unless in ends first. Otherwise it is where the first
// ill-formed or cut sequence starts, as for decode_utf8.
inline Utf8DecodeResult decode_utf8_until(std::string_view in, std::size_t at,
                                          std::size_t stop, std::uint32_t *out,
                                          std::size_t written) noexcept {
  const auto *bytes = reinterpret_cast<const unsigned char *>(in.data());
  const std::size_t size = in.size();
  while (at < stop) {
    std::uint64_t word;
    if (size - at >= 8 && (std::memcpy(&word, bytes + at, 8),
                           (word & 0x8080808080808080u) == 0)) {
      for (std::size_t i = 0; i < 8; ++i)
        out[written + i] = bytes[at + i];
      written += 8;
      at += 8;
      continue;
    }
    const std::uint32_t lead = bytes[at];
    if (lead < 0x80) {
      out[written++] = lead;
      ++at;
      continue;
    }
    // The second byte's range is narrowed for the leads whose full range
    // would allow overlong forms, surrogates or values above U+10FFFF.
    std::size_t length;
    std::uint32_t code_point;
    std::uint32_t second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code_point = lead & 0x0F;
      if (lead == 0xE0)
        second_low = 0xA0;
      else if (lead == 0xED)
        second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code_point = lead & 0x07;
      if (lead == 0xF0)
        second_low = 0x90;
      else if (lead == 0xF4)
        second_high = 0x8F;
    } else {
      return {Utf8DecodeStatus::invalid, at, written, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
      if (at + i == size)
        return {Utf8DecodeStatus::truncated_at_end, at, written, i};
      const std::uint32_t next = bytes[at + i];
      const std::uint32_t low = i == 1 ? second_low : 0x80;
      const std::uint32_t high = i == 1 ? second_high : 0xBF;
      if (next < low || next > high)
        return {Utf8DecodeStatus::invalid, at, written, i};
      code_point = (code_point << 6) | (next & 0x3F);
    }
    out[written++] = code_point;
    at += length;
  }
  return {Utf8DecodeStatus::ok, at, written, 0};
}

inline Utf8DecodeResult decode_utf8_portable(std::string_view in,
                                             std::uint32_t *out) noexcept {
  return decode_utf8_until(in, 0, in.size(), out, 0);
}

inline char *encode_utf8_portable(std::span<const std::uint32_t> in,
                                  char *out) noexcept {
  for (const std::uint32_t code_point : in)
    out = utf8::encode(code_point, out);
  return out;
}

} // namespace quorin::detail
