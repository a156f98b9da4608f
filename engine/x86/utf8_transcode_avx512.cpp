// UTF-8 and code points with AVX-512, VBMI and VBMI2, 64 bytes or sixteen
// code points at a time.
//
// Decoding: the text is taken in windows of 64 bytes at fixed offsets, with
// masked loads, which read nothing outside the text, so that a short text
// or the end of one is a window like any other, with zero bytes after its
// end (each a sequence of its own, so that a sequence the end cuts short is
// found ill-formed). A window is checked with bit masks where its leads
// allow it, else as the AVX2 decoder checks a block; a fault goes to the
// portable decoder from the sequence before the window, so that every
// finding is the portable one. The starts of the window's sequences are
// compressed into a list of offsets, and each sequence's first bytes are
// permuted into a lane (of 16 bits, two of them, where the window has no
// four-byte sequence; else of 32 bits) and assembled there.
//
// Encoding: each lane's sequence is made in its own four bytes, and the
// bytes that belong to no sequence are squeezed out with one byte compress.
//
// Compiled for AVX-512 function by function; it runs only where the
// processor reports AVX-512F, BW, VBMI and VBMI2 (dispatch.cpp).
#include <immintrin.h>

#include <bit>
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

#define QUORIN_AVX512                                                          \
  [[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]]

QUORIN_AVX512 inline __m512i all(std::uint32_t x) {
  return _mm512_set1_epi32(static_cast<int>(x));
}

QUORIN_AVX512 inline __m512i every_byte(unsigned x) {
  return _mm512_set1_epi8(static_cast<char>(x));
}

// Checking, with the rules and tables of the AVX2 decoder: each byte is
// judged with the three before it, by three nibble lookups whose common
// faults are the ones it has, and a continuation byte after another is a
// fault unless the byte two or three back starts a sequence that long.
constexpr std::uint8_t kTooShort = 1 << 0;
constexpr std::uint8_t kTooLong = 1 << 1;
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;
constexpr std::uint8_t kTwoContinuations = 1 << 7;
constexpr std::uint8_t kAnyLowNibble = kTooShort | kTooLong | kTwoContinuations;

alignas(16) constexpr std::uint8_t kPreviousHigh[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTwoContinuations,
    kTwoContinuations,
    kTwoContinuations,
    kTwoContinuations,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};

alignas(16) constexpr std::uint8_t kPreviousLow[16] = {
    kAnyLowNibble | kOverlong3 | kOverlong2 | kOverlong4,
    kAnyLowNibble | kOverlong2,
    kAnyLowNibble,
    kAnyLowNibble,
    kAnyLowNibble | kTooLarge,
    kAnyLowNibble | kTooLarge | kTooLarge1000,
    kAnyLowNibble | kTooLarge | kTooLarge1000,
    kAnyLowNibble | kTooLarge | kTooLarge1000,
    kAnyLowNibble | kTooLarge | kTooLarge1000,
    kAnyLowNibble | kTooLarge | kTooLarge1000,
    kAnyLowNibble | kTooLarge | kTooLarge1000,
    kAnyLowNibble | kTooLarge | kTooLarge1000,
    kAnyLowNibble | kTooLarge | kTooLarge1000,
    kAnyLowNibble | kTooLarge | kTooLarge1000 | kSurrogate,
    kAnyLowNibble | kTooLarge | kTooLarge1000,
    kAnyLowNibble | kTooLarge | kTooLarge1000};

alignas(16) constexpr std::uint8_t kCurrentHigh[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 |
        kOverlong4,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort};

// A 16-byte table in each 128-bit lane, for VPSHUFB.
QUORIN_AVX512 inline __m512i table(const std::uint8_t (&bytes)[16]) {
  return _mm512_broadcast_i32x4(
      _mm_load_si128(reinterpret_cast<const __m128i *>(bytes)));
}

QUORIN_AVX512 inline __m512i high_nibbles(__m512i bytes) {
  return _mm512_and_si512(_mm512_srli_epi16(bytes, 4), _mm512_set1_epi8(0x0F));
}

// Whether any byte of `current` is not well-formed UTF-8 after the bytes
// before it (previous1 is current one byte back, and so on).
QUORIN_AVX512 inline bool has_faults(__m512i current, __m512i previous1,
                                     __m512i previous2, __m512i previous3) {
  const __m512i faults = _mm512_and_si512(
      _mm512_and_si512(
          _mm512_shuffle_epi8(table(kPreviousHigh), high_nibbles(previous1)),
          _mm512_shuffle_epi8(
              table(kPreviousLow),
              _mm512_and_si512(previous1, _mm512_set1_epi8(0x0F)))),
      _mm512_shuffle_epi8(table(kCurrentHigh), high_nibbles(current)));
  const __m512i third_byte =
      _mm512_subs_epu8(previous2, _mm512_set1_epi8(char(0xE0 - 0x80)));
  const __m512i fourth_byte =
      _mm512_subs_epu8(previous3, _mm512_set1_epi8(char(0xF0 - 0x80)));
  const __m512i must_follow_continuation = _mm512_and_si512(
      _mm512_or_si512(third_byte, fourth_byte), _mm512_set1_epi8(char(0x80)));
  const __m512i judged = _mm512_xor_si512(faults, must_follow_continuation);
  return _mm512_test_epi8_mask(judged, judged) != 0;
}

// By a lane's first byte's high nibble, the mask of its payload bits and
// how far the bits assembled as a four-byte sequence's are shifted down
// (the AVX2 decoder's tables); the lane's other bytes look up entry 0, the
// continuation bytes' mask.
alignas(16) constexpr std::uint8_t kPayloadMasks[16] = {
    0x3F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x1F, 0x1F, 0x0F, 0x07};
alignas(16) constexpr std::uint8_t kShifts[16] = {
    18, 18, 18, 18, 18, 18, 18, 18, 0, 0, 0, 0, 12, 12, 6, 0};

// Sixteen lanes, each holding a whole sequence from its first byte on (and
// whatever follows it), as code points.
QUORIN_AVX512 inline __m512i sequences_to_code_points(__m512i lanes) {
  const __m512i nibble =
      _mm512_and_si512(_mm512_srli_epi32(lanes, 4), all(0x0F));
  const __m512i payload = _mm512_and_si512(
      lanes, _mm512_shuffle_epi8(table(kPayloadMasks), nibble));
  const __m512i shift =
      _mm512_and_si512(_mm512_shuffle_epi8(table(kShifts), nibble), all(0xFF));
  const __m512i assembled = _mm512_madd_epi16(
      _mm512_maddubs_epi16(payload, _mm512_set1_epi16(0x0140)),
      all(0x00011000));
  return _mm512_srlv_epi32(assembled, shift);
}

// The same for sequences of one to three bytes, 32 at a time in lanes of
// 16 bits, as two lanes in twos: each sequence's first two bytes (first),
// and the two after them (then). Code points below U+10000 fit 16 bits, and
// a lane of 16 bits holds two bytes, half the work of four.
QUORIN_AVX512 inline __m512i short_sequences_to_code_points(__m512i first,
                                                            __m512i then) {
  const __m512i first_byte = _mm512_and_si512(first, _mm512_set1_epi16(0xFF));
  // A lead's payload (a three-byte lead's is in its low four bits anyway)
  // and the next byte's, as the code point of a two-byte sequence.
  const __m512i two =
      _mm512_maddubs_epi16(_mm512_and_si512(first, _mm512_set1_epi16(0x3F1F)),
                           _mm512_set1_epi16(0x0140));
  const __m512i three = _mm512_ternarylogic_epi32(_mm512_slli_epi16(two, 6),
                                                  then, _mm512_set1_epi16(0x3F),
                                                  0xF8); // a | (b & c)
  const __m512i code_points = _mm512_mask_mov_epi16(
      two, _mm512_cmpge_epu16_mask(first_byte, _mm512_set1_epi16(0xE0)), three);
  return _mm512_mask_mov_epi16(
      code_points, _mm512_testn_epi16_mask(first, _mm512_set1_epi16(0x80)),
      first_byte);
}

// The mask of the first n of 64 bytes (n at most 64).
inline std::uint64_t first_bytes(std::size_t n) {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// Writes the first `count` of sixteen code points (all, from 16 on).
QUORIN_AVX512 inline void store_first(std::uint32_t *out, std::size_t count,
                                      __m512i code_points) {
  _mm512_mask_storeu_epi32(out, static_cast<__mmask16>(first_bytes(count)),
                           code_points);
}

// Writes the first `count` bytes of an ASCII window as code points.
QUORIN_AVX512 inline void widen_ascii(__m512i window, std::uint32_t *out,
                                      std::size_t count) {
  if (count >= 64) {
    _mm512_storeu_si512(out,
                        _mm512_cvtepu8_epi32(_mm512_castsi512_si128(window)));
    _mm512_storeu_si512(
        out + 16, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(window, 1)));
    _mm512_storeu_si512(
        out + 32, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(window, 2)));
    _mm512_storeu_si512(
        out + 48, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(window, 3)));
    return;
  }
  store_first(out, count, _mm512_cvtepu8_epi32(_mm512_castsi512_si128(window)));
  if (count > 16)
    store_first(out + 16, count - 16,
                _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(window, 1)));
  if (count > 32)
    store_first(out + 32, count - 32,
                _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(window, 2)));
  if (count > 48)
    store_first(out + 48, count - 48,
                _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(window, 3)));
}

// Decodes in up to size, checking it unless kChecked is false (then it is
// known to be well-formed up to size, and to end there or in a sequence cut
// short by the end of in).
//
// The text is taken in windows of 64 bytes at fixed offsets, each with the
// window after it, so that where a window starts never waits on how the
// window before was decoded: the loads run ahead of the work. A window
// decodes the sequences that start in it, reaching into the next window for
// their last bytes.
//
// Checking: a window of sequences of one to three bytes whose leads allow
// every continuation byte (all but C0, C1, E0, ED and F0 on) is well-formed
// exactly when its continuation bytes are where its leads (and those at the
// end of the window before) want them, which a few compares and bit shifts
// tell. Any other window, and the one after it (whose first bytes may
// finish its sequences), is checked byte by byte against the three before
// it.
template <bool kChecked>
QUORIN_AVX512 Utf8DecodeResult decode(std::string_view in, std::uint32_t *out,
                                      std::size_t size) noexcept {
  const auto *bytes = reinterpret_cast<const unsigned char *>(in.data());
  const __m512i offsets = _mm512_set_epi8(
      63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46,
      45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28,
      27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,
      8, 7, 6, 5, 4, 3, 2, 1, 0);
  // Byte i of group k's spread is the index of its lane's sequence start
  // (16 k + i / 4 among the window's starts) ...
  const __m512i spread = _mm512_srli_epi16(
      _mm512_and_si512(offsets, _mm512_set1_epi8(char(0xFC))), 2);
  const __m512i spreads[4] = {spread,
                              _mm512_add_epi8(spread, _mm512_set1_epi8(16)),
                              _mm512_add_epi8(spread, _mm512_set1_epi8(32)),
                              _mm512_add_epi8(spread, _mm512_set1_epi8(48))};
  // ... and then its place in the lane is added.
  const __m512i place_in_lane = all(0x03020100);
  // The same for lanes of 16 bits: byte i is the index of sequence i / 2.
  const __m512i pair_spread =
      _mm512_and_si512(_mm512_srli_epi16(offsets, 1), every_byte(0x7F));
  const __m512i pair_spreads[2] = {
      pair_spread, _mm512_add_epi8(pair_spread, every_byte(32))};
  // Of the 128 bytes of the window before and this one, the bytes 1, 2 and
  // 3 back from each of this one's.
  const __m512i back1 = _mm512_add_epi8(offsets, _mm512_set1_epi8(63));
  const __m512i back2 = _mm512_add_epi8(offsets, _mm512_set1_epi8(62));
  const __m512i back3 = _mm512_add_epi8(offsets, _mm512_set1_epi8(61));
  // By a lead's low six bits, whether it is one the fast check does not
  // judge: C0 and C1 (0 and 1), E0 (0x20), ED (0x2D), F0 on (0x30 on).
  const __m512i special_leads = _mm512_set_epi64(
      -1, -1, 0x0000FF0000000000, 0x00000000000000FF, 0, 0, 0, 0xFFFF);

  __m512i previous = _mm512_setzero_si512();
  __m512i current = _mm512_maskz_loadu_epi8(first_bytes(size), bytes);
  // The sequences that start in the window before, as bits, and how many
  // code points were written before it: where checking goes back to.
  std::uint64_t previous_starts = 0;
  std::size_t previous_written = 0;
  // The continuation bytes that the window before wants at the start of
  // this one (bit i: byte i), and whether it must be checked byte by byte.
  std::uint64_t wanted = 0;
  bool check_fully = false;
  std::size_t written = 0;
  // At a fault in the window at `at`, or at an end that leaves a sequence
  // open, the portable decoder finds it, from the last sequence that starts
  // in the window before: every sequence before that one ends before it
  // (else its start would have been a fault there).
  const auto from_fault = [&](std::size_t at) {
    if (previous_starts == 0)
      return decode_utf8_until(in, 0, size, out, 0);
    const auto last =
        static_cast<unsigned>(63 - std::countl_zero(previous_starts));
    return decode_utf8_until(in, at - 64 + last, size, out,
                             previous_written +
                                 static_cast<std::size_t>(std::popcount(
                                     previous_starts & first_bytes(last))));
  };
  std::size_t at = 0;
  for (; at < size; at += 64) {
    const std::size_t left = size - at;
    const std::uint64_t mask = first_bytes(left);
    const __m512i next =
        left > 64
            ? _mm512_maskz_loadu_epi8(first_bytes(left - 64), bytes + at + 64)
            : _mm512_setzero_si512();
    std::uint64_t starts = mask;
    std::size_t count = left < 64 ? left : 64;
    const std::uint64_t high = _mm512_movepi8_mask(current);
    if (high != 0 || wanted != 0) {
      // Continuation bytes are 0x80..0xBF, below 0xC0 as signed bytes.
      const std::uint64_t continuations =
          _mm512_cmplt_epi8_mask(current, every_byte(0xC0));
      starts = ~continuations & mask;
      // Whether the window has no sequence of four bytes.
      bool short_only;
      if constexpr (kChecked) {
        const std::uint64_t leads = high & ~continuations;
        const std::uint64_t from_e0 =
            _mm512_cmpge_epu8_mask(current, every_byte(0xE0));
        // A lead's low six bits tell C0, C1, E0, ED and F0 on apart from
        // the others.
        const __m512i looked_up =
            _mm512_permutexvar_epi8(current, special_leads);
        const std::uint64_t special =
            _mm512_test_epi8_mask(looked_up, looked_up) & leads;
        std::uint64_t from_f0 = 0;
        if (special == 0 && !check_fully) {
          if (continuations != ((leads << 1) | (from_e0 << 2) | wanted))
            return from_fault(at);
        } else {
          if (has_faults(current,
                         _mm512_permutex2var_epi8(previous, back1, current),
                         _mm512_permutex2var_epi8(previous, back2, current),
                         _mm512_permutex2var_epi8(previous, back3, current)))
            return from_fault(at);
          from_f0 = _mm512_cmpge_epu8_mask(current, every_byte(0xF0));
        }
        short_only = from_f0 == 0;
        check_fully = special != 0;
        // Well-formed: each lead wants one continuation byte after it, one
        // of three or four bytes two, one of four bytes three.
        wanted = (leads >> 63) | (from_e0 >> 62) | (from_f0 >> 61);
      } else {
        short_only = _mm512_cmpge_epu8_mask(current, every_byte(0xF0)) == 0;
      }
      count = static_cast<std::size_t>(std::popcount(starts));
      const __m512i first_offsets = _mm512_maskz_compress_epi8(starts, offsets);
      if (short_only) {
        for (std::size_t k = 0; k < count; k += 32) {
          // Each lane of 16 bits takes two bytes from its sequence's start,
          // and two more, from this window and the next.
          const __m512i indexes = _mm512_add_epi8(
              _mm512_permutexvar_epi8(pair_spreads[k / 32], first_offsets),
              _mm512_set1_epi16(0x0100));
          const __m512i code_points = short_sequences_to_code_points(
              _mm512_permutex2var_epi8(current, indexes, next),
              _mm512_permutex2var_epi8(
                  current, _mm512_add_epi8(indexes, every_byte(2)), next));
          store_first(
              out + written + k, count - k,
              _mm512_cvtepu16_epi32(_mm512_castsi512_si256(code_points)));
          if (count - k > 16)
            store_first(out + written + k + 16, count - k - 16,
                        _mm512_cvtepu16_epi32(
                            _mm512_extracti64x4_epi64(code_points, 1)));
        }
      } else
        for (std::size_t k = 0; k < count; k += 16) {
          // Each lane takes the four bytes from its sequence's start, from
          // this window and the next.
          const __m512i indexes = _mm512_add_epi8(
              _mm512_permutexvar_epi8(spreads[k / 16], first_offsets),
              place_in_lane);
          store_first(out + written + k, count - k,
                      sequences_to_code_points(
                          _mm512_permutex2var_epi8(current, indexes, next)));
        }
    } else {
      // ASCII after a window whose sequences all end in it.
      widen_ascii(current, out + written, count);
      check_fully = false;
    }
    previous_starts = starts;
    previous_written = written;
    written += count;
    previous = current;
    current = next;
  }
  // A sequence that the text's last window leaves open, when it fills its
  // 64 bytes (else the zero bytes after the end were found not to go on
  // with it).
  if (kChecked && wanted != 0)
    return from_fault(at);
  return {Utf8DecodeStatus::ok, size, written, 0};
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
    // Code points from U+0800 to U+FFFF, the three-byte ones.
    const __mmask16 three =
        _mm512_cmplt_epu32_mask(_mm512_sub_epi32(c, all(0x800)), all(0xF800));
    if ((ascii | three) == 0xFFFF) {
      // Only one and three bytes, as in the Ethiopic, Indic and CJK texts
      // this encoder mostly sees: each three-byte lane's bytes are bits 12
      // to 15, 6 to 11 and 0 to 5 of its code point, picked out of it by
      // one multishift and marked as a lead and continuation bytes.
      const __m512i fields = _mm512_multishift_epi64_epi8(
          _mm512_set1_epi64(0x2020262C0000060C), c);
      const __m512i bytes = _mm512_mask_mov_epi32(
          _mm512_ternarylogic_epi32(fields, all(0x003F3F0F), all(0x008080E0),
                                    0xEA), // (a & b) | c
          ascii, c);
      const __mmask64 kept = _mm512_cmplt_epu8_mask(
          all(0x03020100),
          _mm512_mask_mov_epi32(all(0x03030303), ascii, all(0x01010101)));
      _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, bytes));
      out += __builtin_popcountll(kept);
      continue;
    }
    const __mmask16 two = _mm512_cmplt_epu32_mask(c, all(0x800)) & ~ascii;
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
        _mm512_or_si512(_mm512_or_si512(all(0xE0), _mm512_srli_epi32(c, 12)),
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

QUORIN_AVX512 Utf8DecodeResult decode_utf8_avx512(std::string_view in,
                                                  std::uint32_t *out) noexcept {
  return decode<true>(in, out, in.size());
}

QUORIN_AVX512 Utf8DecodeResult
decode_valid_utf8_avx512(std::string_view in, std::uint32_t *out) noexcept {
  // Where the last sequence starts (one of the last four bytes, in
  // well-formed text), and whether the end cuts it short.
  const auto *bytes = reinterpret_cast<const unsigned char *>(in.data());
  std::size_t last = in.size();
  while (last > 0 && in.size() - last < 4 && (bytes[last - 1] & 0xC0) == 0x80)
    --last;
  std::size_t whole = in.size();
  if (last > 0) {
    const unsigned lead = bytes[--last];
    const std::size_t length = lead < 0xC0   ? 1
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                                             : 4;
    if (in.size() - last < length)
      whole = last;
  }
  const Utf8DecodeResult result = decode<false>(in, out, whole);
  if (whole == in.size())
    return result;
  return {Utf8DecodeStatus::truncated_at_end, whole, result.code_points_written,
          in.size() - whole};
}

} // namespace quorin::detail
