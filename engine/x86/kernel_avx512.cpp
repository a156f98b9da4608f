// The code-point route with AVX-512 (foundation instructions only): the
// vector kernel (generic/vector_kernel.h) over sixteen code points at a time.
// Lanes are tested against the block bitmaps with masks, their actions
// gathered and applied in the registers; a group writes up to three short
// replacements itself, and the lanes a run limit cuts are squeezed out with
// a compress.
//
// Compiled for AVX-512 function by function; it runs only where the
// processor reports AVX-512F.
#include <immintrin.h>

#include "generic/vector_kernel.h"
#include "x86/kernels.h"

#if !defined(__clang__)
// gcc 12 warns inside its own AVX-512 header (the deliberately undefined
// vector that unmasked shifts start from).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace quorin::detail {
namespace {

#define QUORIN_AVX512 [[gnu::target("avx512f")]]

// Every lane x.
QUORIN_AVX512 inline __m512i all(std::uint32_t x) {
  return _mm512_set1_epi32(static_cast<int>(x));
}

struct Avx512 {
  static constexpr unsigned kLanes = 16;
  // Each replacement lengthens the chain of the group's work; of two to
  // four, three was the fastest on Ethiopic text.
  static constexpr int kMostReplacements = 3;
  // One gather serves sixteen lanes; the portable loop wins only where
  // most lanes need a lookup, and so many of them replacements that groups
  // fall back.
  static constexpr bool prefers_portable(int groups, int, int special_lanes) {
    return 2 * special_lanes > groups * static_cast<int>(kLanes);
  }

  class Actions;
  class Group;
  class Bitmap {
  public:
    // The bitmap's eight words in the low half; the high half is never
    // read, since word indexes are 0..7.
    QUORIN_AVX512 explicit Bitmap(const ActionTable::Bitmap &bitmap)
        : m_words(_mm512_castsi256_si512(_mm256_loadu_si256(
              reinterpret_cast<const __m256i *>(bitmap.data())))) {}

  private:
    friend class Group;
    __m512i m_words;
  };

  class Group {
  public:
    QUORIN_AVX512 explicit Group(const CodePoint *p)
        : m_firsts(_mm512_loadu_si512(p)), m_lasts(m_firsts),
          m_blocks(_mm512_srli_epi32(m_firsts, 8)),
          m_word(_mm512_and_si512(_mm512_srli_epi32(m_firsts, 5),
                                  _mm512_set1_epi32(7))),
          m_shift_to_sign(_mm512_sub_epi32(
              _mm512_set1_epi32(31),
              _mm512_and_si512(m_firsts, _mm512_set1_epi32(31)))) {}

    QUORIN_AVX512 unsigned in_block(std::uint32_t block) const {
      return _mm512_cmpeq_epi32_mask(
          m_blocks, _mm512_set1_epi32(static_cast<int>(block)));
    }

    QUORIN_AVX512 unsigned marked(const Bitmap &bitmap) const {
      const __m512i words = _mm512_permutexvar_epi32(m_word, bitmap.m_words);
      return _mm512_cmplt_epi32_mask(_mm512_sllv_epi32(words, m_shift_to_sign),
                                     _mm512_setzero_si512());
    }

    QUORIN_AVX512 void map_lanes(const Actions &actions) {
      const __m512i payload = _mm512_andnot_si512(
          _mm512_srai_epi32(actions.m_actions, 31),
          _mm512_and_si512(actions.m_actions, all(ActionTable::kPayload)));
      m_firsts = _mm512_xor_si512(m_firsts, payload);
      m_lasts = _mm512_xor_si512(m_lasts, payload);
    }

    QUORIN_AVX512 void replace_lane(int i, CodePoint first, CodePoint last) {
      const auto lane = static_cast<__mmask16>(1u << i);
      m_firsts =
          _mm512_mask_set1_epi32(m_firsts, lane, static_cast<int>(first));
      m_lasts = _mm512_mask_set1_epi32(m_lasts, lane, static_cast<int>(last));
    }

    QUORIN_AVX512 unsigned repeats(CodePoint before) const {
      const __m512i previous = _mm512_alignr_epi32(
          m_lasts, _mm512_set1_epi32(static_cast<int>(before)), 15);
      return _mm512_cmpeq_epi32_mask(m_firsts, previous);
    }

    QUORIN_AVX512 CodePoint final_code_point() const {
      return static_cast<CodePoint>(
          _mm_extract_epi32(_mm512_extracti32x4_epi32(m_lasts, 3), 3));
    }

    QUORIN_AVX512 void store(std::uint32_t *out) const {
      _mm512_storeu_si512(out, m_firsts);
    }

    QUORIN_AVX512 std::size_t store_kept(std::uint32_t *out,
                                         unsigned kept) const {
      _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(
                                   static_cast<__mmask16>(kept), m_firsts));
      return static_cast<std::size_t>(__builtin_popcount(kept));
    }

    QUORIN_AVX512 unsigned changed_from(const CodePoint *p) const {
      return _mm512_cmpneq_epi32_mask(m_firsts, _mm512_loadu_si512(p));
    }

    QUORIN_AVX512 std::size_t store_marked(std::uint32_t *out, unsigned lanes,
                                           std::uint32_t mark, unsigned more,
                                           std::uint32_t more_mark) const {
      __m512i marked = _mm512_or_si512(m_firsts, all(mark));
      marked = _mm512_mask_or_epi32(marked, static_cast<__mmask16>(more),
                                    marked, all(more_mark));
      _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(
                                   static_cast<__mmask16>(lanes), marked));
      return static_cast<std::size_t>(__builtin_popcount(lanes));
    }

  private:
    friend class Actions;
    // Each lane's first code point, and its last (they differ in a lane
    // with a replacement).
    __m512i m_firsts;
    __m512i m_lasts;
    __m512i m_blocks;
    // From the code points' low byte: which bitmap word holds each one's
    // bit, and the shift that moves the bit to the sign.
    __m512i m_word;
    __m512i m_shift_to_sign;
  };

  class Actions {
  public:
    // Gathered. A lane outside blocks 1 and 2 is taken to be in block 0. A
    // block's page start is the same whichever of them it is, so the order
    // of the selections does not matter.
    QUORIN_AVX512 Actions(const Group &group, const std::uint32_t *pages,
                          std::uint32_t page0, std::uint32_t block1,
                          std::uint32_t page1, std::uint32_t block2,
                          std::uint32_t page2) {
      __m512i start = _mm512_mask_mov_epi32(
          all(page0), _mm512_cmpeq_epi32_mask(group.m_blocks, all(block1)),
          all(page1));
      start = _mm512_mask_mov_epi32(
          start, _mm512_cmpeq_epi32_mask(group.m_blocks, all(block2)),
          all(page2));
      const __m512i index =
          _mm512_add_epi32(start, _mm512_and_si512(group.m_firsts, all(0xFF)));
      m_actions = _mm512_i32gather_epi32(index, pages, 4);
    }
    QUORIN_AVX512 explicit Actions(const std::uint32_t *actions)
        : m_actions(_mm512_loadu_si512(actions)) {}

    // kReplace is the sign bit, kExempt the one below it.
    QUORIN_AVX512 unsigned replacing() const {
      return _mm512_cmplt_epi32_mask(m_actions, _mm512_setzero_si512());
    }
    QUORIN_AVX512 unsigned exempting() const {
      return _mm512_cmplt_epi32_mask(_mm512_slli_epi32(m_actions, 1),
                                     _mm512_setzero_si512());
    }
    QUORIN_AVX512 void store(std::uint32_t *out) const {
      _mm512_store_si512(out, m_actions);
    }

  private:
    friend class Group;
    __m512i m_actions;
  };

  // The slots are where the gather above reads.
  QUORIN_AVX512 static std::size_t
  store_slots(const CodePoint *p, unsigned lanes, std::uint32_t *out,
              std::uint32_t page0, std::uint32_t block1, std::uint32_t page1,
              std::uint32_t block2, std::uint32_t page2) {
    const __m512i code_points = _mm512_loadu_si512(p);
    const __m512i blocks = _mm512_srli_epi32(code_points, 8);
    __m512i start = _mm512_mask_mov_epi32(
        all(page0), _mm512_cmpeq_epi32_mask(blocks, all(block1)), all(page1));
    start = _mm512_mask_mov_epi32(
        start, _mm512_cmpeq_epi32_mask(blocks, all(block2)), all(page2));
    const __m512i slots =
        _mm512_add_epi32(start, _mm512_and_si512(code_points, all(0xFF)));
    _mm512_storeu_si512(
        out, _mm512_maskz_compress_epi32(static_cast<__mmask16>(lanes), slots));
    return static_cast<std::size_t>(__builtin_popcount(lanes));
  }
};

} // namespace

// (Left out where the file is included for its instruction set alone.)
#if !defined(QUORIN_KERNEL_ISA_ONLY)

template <class Limit>
QUORIN_AVX512 Surrogates normalize_code_points_avx512(
    const ActionTable &actions, std::span<const CodePoint> text,
    CodePointBuffer &result, Limit &limit) {
  return run_vector_kernel<Avx512, Blocks::chosen>(actions, text, result,
                                                   limit);
}

template <class Limit>
QUORIN_AVX512 Surrogates normalize_code_points_avx512_in_groups(
    const ActionTable &actions, std::span<const CodePoint> text,
    CodePointBuffer &result, Limit &limit) {
  return run_vector_kernel<Avx512, Blocks::all_in_groups>(actions, text, result,
                                                          limit);
}

template Surrogates normalize_code_points_avx512(const ActionTable &,
                                                 std::span<const CodePoint>,
                                                 CodePointBuffer &, RunLimit &);
template Surrogates normalize_code_points_avx512(const ActionTable &,
                                                 std::span<const CodePoint>,
                                                 CodePointBuffer &, NoLimit &);
template Surrogates
normalize_code_points_avx512_in_groups(const ActionTable &,
                                       std::span<const CodePoint>,
                                       CodePointBuffer &, RunLimit &);
template Surrogates
normalize_code_points_avx512_in_groups(const ActionTable &,
                                       std::span<const CodePoint>,
                                       CodePointBuffer &, NoLimit &);

template <class Limit>
QUORIN_AVX512 Surrogates normalize_texts_avx512(const ActionTable &actions,
                                                std::span<const CodePoint> text,
                                                TextStarts starts,
                                                CodePointBuffer &result,
                                                Limit &limit) {
  return run_vector_kernel<Avx512, Blocks::chosen>(actions, text, result, limit,
                                                   starts);
}

template <class Limit>
QUORIN_AVX512 Surrogates normalize_texts_avx512_in_groups(
    const ActionTable &actions, std::span<const CodePoint> text,
    TextStarts starts, CodePointBuffer &result, Limit &limit) {
  return run_vector_kernel<Avx512, Blocks::all_in_groups>(actions, text, result,
                                                          limit, starts);
}

template Surrogates normalize_texts_avx512(const ActionTable &,
                                           std::span<const CodePoint>,
                                           TextStarts, CodePointBuffer &,
                                           RunLimit &);
template Surrogates normalize_texts_avx512(const ActionTable &,
                                           std::span<const CodePoint>,
                                           TextStarts, CodePointBuffer &,
                                           NoLimit &);
template Surrogates normalize_texts_avx512_in_groups(const ActionTable &,
                                                     std::span<const CodePoint>,
                                                     TextStarts,
                                                     CodePointBuffer &,
                                                     RunLimit &);
template Surrogates normalize_texts_avx512_in_groups(const ActionTable &,
                                                     std::span<const CodePoint>,
                                                     TextStarts,
                                                     CodePointBuffer &,
                                                     NoLimit &);

#endif

} // namespace quorin::detail
