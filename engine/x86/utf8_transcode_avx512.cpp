// Code points to UTF-8 with AVX-512 and VBMI2, sixteen code points at a
// time: each lane's sequence is made in its own four bytes, and the bytes
// that belong to no sequence are squeezed out with one byte compress.
// Decoding is the AVX2 implementation's.
//
// Compiled for AVX-512 function by function; it runs only where the
// processor reports AVX-512F, BW and VBMI2 (dispatch.cpp).
#include <immintrin.h>

#include <cstdint>

#include "utf8_transcode_portable.h"
#include "x86/kernels.h"

#if !defined(__clang__)
// gcc 12 warns inside its own AVX-512 header (the deliberately undefined
// vector that unmasked shifts and narrowings start from).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace quorin::detail {
namespace {

#define QUORIN_AVX512 [[gnu::target("avx512f,avx512bw,avx512vbmi2,popcnt")]]

QUORIN_AVX512 inline __m512i all(std::uint32_t x) {
  return _mm512_set1_epi32(static_cast<int>(x));
}

} // namespace

QUORIN_AVX512 char *encode_utf8_avx512(std::span<const std::uint32_t> in,
                                       char *out) noexcept {
  const std::uint32_t *p = in.data();
  const std::uint32_t *const end = p + in.size();
  // Each group stores 64 bytes, which its sixteen code points' room holds.
  while (end - p >= 16) {
    const __m512i c = _mm512_loadu_si512(p);
    p += 16;
    const __mmask16 ascii = _mm512_cmplt_epu32_mask(c, all(0x80));
    if (ascii == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                       _mm512_cvtepi32_epi8(c));
      out += 16;
      continue;
    }
    const __mmask16 two = _mm512_cmplt_epu32_mask(c, all(0x800)) & ~ascii;
    const __mmask16 three =
        _mm512_cmplt_epu32_mask(c, all(0x10000)) & ~(ascii | two);
    // The continuation bytes, from the last one up.
    const __m512i last =
        _mm512_or_si512(all(0x80), _mm512_and_si512(c, all(0x3F)));
    const __m512i third = _mm512_or_si512(
        all(0x80), _mm512_and_si512(_mm512_srli_epi32(c, 6), all(0x3F)));
    const __m512i second = _mm512_or_si512(
        all(0x80), _mm512_and_si512(_mm512_srli_epi32(c, 12), all(0x3F)));
    // Each length's bytes in order, the first in the low byte.
    __m512i bytes = _mm512_or_si512(
        _mm512_or_si512(_mm512_or_si512(all(0xF0), _mm512_srli_epi32(c, 18)),
                        _mm512_slli_epi32(second, 8)),
        _mm512_or_si512(_mm512_slli_epi32(third, 16),
                        _mm512_slli_epi32(last, 24)));
    bytes = _mm512_mask_mov_epi32(
        bytes, three,
        _mm512_or_si512(
            _mm512_or_si512(all(0xE0), _mm512_srli_epi32(c, 12)),
            _mm512_or_si512(_mm512_slli_epi32(third, 8),
                            _mm512_slli_epi32(last, 16))));
    bytes = _mm512_mask_mov_epi32(
        bytes, two,
        _mm512_or_si512(_mm512_or_si512(all(0xC0), _mm512_srli_epi32(c, 6)),
                        _mm512_slli_epi32(last, 8)));
    bytes = _mm512_mask_mov_epi32(bytes, ascii, c);
    // Each lane's length in all four of its bytes, against each byte's
    // place in its lane.
    __m512i length = all(0x04040404);
    length = _mm512_mask_mov_epi32(length, three, all(0x03030303));
    length = _mm512_mask_mov_epi32(length, two, all(0x02020202));
    length = _mm512_mask_mov_epi32(length, ascii, all(0x01010101));
    const __mmask64 kept = _mm512_cmplt_epu8_mask(all(0x03020100), length);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, bytes));
    out += __builtin_popcountll(kept);
  }
  return encode_utf8_portable(std::span<const std::uint32_t>(p, end), out);
}

} // namespace quorin::detail
