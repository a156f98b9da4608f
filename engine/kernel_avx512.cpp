// The code-point route with AVX-512 (foundation instructions only), sixteen
// code points at a time (see vector_kernel.h for what every vector kernel
// does). Lanes are tested against the block bitmaps with masks, patched
// with masked broadcasts, and the lanes a run limit cuts are squeezed out
// with a compress.
//
// Compiled for AVX-512 function by function; it runs only where the
// processor reports AVX-512F.
#include "vector_kernel.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUORIN_AVX512_KERNEL 1
#if !defined(__clang__)
// gcc 12 warns inside its own AVX-512 header (the deliberately undefined
// vector that unmasked shifts start from).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace quorin::detail {

#if QUORIN_AVX512_KERNEL

bool has_avx512() noexcept {
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported;
}

namespace {

#define QUORIN_AVX512 __attribute__((target("avx512f")))

// The bitmap's eight words in the low half; the high half is never read,
// since word indexes are 0..7.
QUORIN_AVX512 inline __m512i load_bitmap(const ActionTable::Bitmap &bitmap) {
  return _mm512_castsi256_si512(
      _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bitmap.data())));
}

// Lanes whose code point is marked in the bitmap; word and shift_to_sign
// come from the code points' low byte.
QUORIN_AVX512 inline unsigned marked_lanes(__m512i bitmap, __m512i word,
                                           __m512i shift_to_sign) {
  const __m512i words = _mm512_permutexvar_epi32(word, bitmap);
  return _mm512_cmplt_epi32_mask(_mm512_sllv_epi32(words, shift_to_sign),
                                 _mm512_setzero_si512());
}

// The most replacements a group handles itself.
constexpr int kMostReplaced = 2;

template <class Limit>
QUORIN_AVX512 std::uint32_t *kernel(const ActionTable &actions,
                                    std::span<const CodePoint> text,
                                    std::uint32_t *out, CodePointBuffer &buffer,
                                    Limit &limit, Surrogates &surrogates) {
  using Loop = VectorLoop<Limit, 16>;
  Loop loop(actions, text, out, buffer, limit, surrogates);
  const ActionTable::Reader lookup = actions.reader();

  const __m512i bitmap0 = load_bitmap(actions.bitmap_of_block(0));
  const __m512i white0 = load_bitmap(kWhiteSpaceOfBlock0);
  std::uint32_t block1 = text.front() >> 8;
  std::uint32_t block2 = block1;
  __m512i bitmap1 = load_bitmap(actions.bitmap_of_block(block1));
  __m512i bitmap2 = bitmap1;

  while (loop.has_group()) {
    const CodePoint *p = loop.p();
    std::uint32_t *o = loop.out();
    const __m512i v = _mm512_loadu_si512(p);
    const __m512i blocks = _mm512_srli_epi32(v, 8);
    const unsigned in0 =
        _mm512_cmpeq_epi32_mask(blocks, _mm512_setzero_si512());
    const unsigned in1 =
        _mm512_cmpeq_epi32_mask(blocks,
                                _mm512_set1_epi32(static_cast<int>(block1))) &
        ~in0;
    const unsigned in2 =
        _mm512_cmpeq_epi32_mask(blocks,
                                _mm512_set1_epi32(static_cast<int>(block2))) &
        ~in0 & ~in1;
    const __m512i word =
        _mm512_and_si512(_mm512_srli_epi32(v, 5), _mm512_set1_epi32(7));
    const __m512i shift = _mm512_sub_epi32(
        _mm512_set1_epi32(31), _mm512_and_si512(v, _mm512_set1_epi32(31)));
    const unsigned foreign = ~(in0 | in1 | in2) & Loop::kAll;
    const unsigned special = (in0 & marked_lanes(bitmap0, word, shift)) |
                             (in1 & marked_lanes(bitmap1, word, shift)) |
                             (in2 & marked_lanes(bitmap2, word, shift)) |
                             foreign;
    unsigned white = in0 & marked_lanes(white0, word, shift);

    __m512i m = v;    // each lane's code point; a replacement's first one
    __m512i ends = v; // each lane's last code point
    // Lanes with a short replacement, and those of them longer than one.
    unsigned replaced = 0;
    unsigned multi = 0;
    const ActionTable::ReplacementSummary *records[16];
    if (special != 0) {
      bool needs_portable = false;
      unsigned first_white = 0;
      for (unsigned lanes = special; lanes != 0; lanes &= lanes - 1) {
        const int i = __builtin_ctz(lanes);
        const auto lane = static_cast<__mmask16>(1u << i);
        const std::uint32_t action = lookup.find(p[i]);
        if (action & ActionTable::kReplace) {
          const ActionTable::ReplacementSummary &x =
              actions.replacement_summary(action);
          if (kLimited<Limit> ? x.slow_limited : x.slow_unlimited) {
            needs_portable = true; // long, empty, a run inside, a surrogate
            break;
          }
          records[i] = &x;
          replaced |= lane;
          first_white |= x.first_is_white_space ? lane : 0;
          m = _mm512_mask_set1_epi32(m, lane,
                                     static_cast<int>(x.code_points[0]));
          ends = _mm512_mask_set1_epi32(
              ends, lane, static_cast<int>(x.code_points[x.size - 1]));
          multi |= x.size > 1 ? lane : 0;
          continue;
        }
        if (action & ActionTable::kWhiteSpace) {
          needs_portable = true;
          break;
        }
        const int mapped = static_cast<int>(ActionTable::emitted(p[i], action));
        m = _mm512_mask_set1_epi32(m, lane, mapped);
        ends = _mm512_mask_set1_epi32(ends, lane, mapped);
      }
      if (foreign != 0) {
        // The text has moved on to another block: keep the two latest.
        block2 = block1;
        bitmap2 = bitmap1;
        block1 = p[31 - __builtin_clz(foreign)] >> 8;
        bitmap1 = load_bitmap(actions.bitmap_of_block(block1));
      }
      // Many replacements in one group cost less in the portable loop: each
      // one here lengthens a chain of lane inserts and of the writing below.
      if (needs_portable || __builtin_popcount(replaced) > kMostReplaced) {
        loop.fall_back();
        continue;
      }
      // Patched lanes were checked not to begin with white space, but for
      // replacements that do.
      white = (white & ~special) | first_white;
    }

    unsigned cut = 0;
    if constexpr (kLimited<Limit>) {
      // Each lane's first code point against the last one before it (lane
      // 0: the run counted so far, never equal after white space, whose
      // last is kNoCodePoint).
      const __m512i previous = _mm512_alignr_epi32(
          ends, _mm512_set1_epi32(static_cast<int>(loop.last())), 15);
      const unsigned equal =
          _mm512_cmpeq_epi32_mask(m, previous) & ~white & Loop::kAll;
      const CodePoint final = static_cast<CodePoint>(
          _mm_extract_epi32(_mm512_extracti32x4_epi32(ends, 3), 3));
      const bool final_multi = (multi >> 15) & 1;
      const bool final_white = final_multi
                                   ? records[15]->last_after == kNoCodePoint
                                   : (white >> 15) & 1;
      const std::optional<unsigned> limited = loop.limit_group(
          equal, equal & ~multi, multi, final_white, final, final_multi);
      if (!limited) {
        loop.fall_back();
        continue;
      }
      cut = *limited;
    }

    std::size_t written;
    if (replaced == 0) {
      // Always squeezed, cut or not: cheaper than a mispredicted branch.
      const unsigned kept = ~cut & Loop::kAll;
      m = _mm512_maskz_compress_epi32(static_cast<__mmask16>(kept), m);
      _mm512_storeu_si512(o, m);
      written = static_cast<std::size_t>(__builtin_popcount(kept));
    } else {
      // Lane by lane: a replacement's code points (all four copied, the
      // surplus overwritten by what follows; one later when its first is
      // cut), any other lane's one.
      loop.make_room(16 * ActionTable::kShortReplacement);
      o = loop.out();
      alignas(64) std::uint32_t lanes[16];
      _mm512_store_si512(lanes, m);
      std::size_t at = 0;
      for (unsigned i = 0; i < 16; ++i) {
        const unsigned dropped = (cut >> i) & 1;
        if ((replaced >> i) & 1) {
          const ActionTable::ReplacementSummary &x = *records[i];
          std::memcpy(o + at, x.code_points + dropped,
                      ActionTable::kShortReplacement * sizeof *o);
          at += x.size - dropped;
        } else {
          o[at] = lanes[i];
          at += 1 - dropped;
        }
      }
      written = at;
    }
    loop.advance(written);
  }
  return loop.finish();
}

} // namespace

template <class Limit>
Surrogates normalize_code_points_avx512(const ActionTable &actions,
                                        std::span<const CodePoint> text,
                                        CodePointBuffer &result, Limit limit) {
  Surrogates surrogates = Surrogates::none;
  result.finish(kernel(actions, text, result.start(text.size()), result, limit,
                       surrogates));
  return surrogates;
}

#else

bool has_avx512() noexcept { return false; }

template <class Limit>
Surrogates normalize_code_points_avx512(const ActionTable &actions,
                                        std::span<const CodePoint> text,
                                        CodePointBuffer &result, Limit limit) {
  return normalize_code_points_portable(actions, text, result, limit);
}

#endif

template Surrogates normalize_code_points_avx512(const ActionTable &,
                                                 std::span<const CodePoint>,
                                                 CodePointBuffer &, RunLimit);
template Surrogates normalize_code_points_avx512(const ActionTable &,
                                                 std::span<const CodePoint>,
                                                 CodePointBuffer &, NoLimit);

} // namespace quorin::detail
