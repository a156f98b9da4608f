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

// The bits of a 16-bit mask spread to the even bits of 32.
constexpr std::uint32_t spread_to_even_bits(std::uint32_t x) {
  x = (x | (x << 8)) & 0x00FF00FF;
  x = (x | (x << 4)) & 0x0F0F0F0F;
  x = (x | (x << 2)) & 0x33333333;
  return (x | (x << 1)) & 0x55555555;
}

struct Avx512 {
  static constexpr unsigned kLanes = 16;
  // Each replacement lengthens the chain of the group's work; of two to
  // four, three was the fastest on Ethiopic text.
  static constexpr int kMostReplacements = 3;
  // One gather serves sixteen lanes. Where most groups need one, groups
  // that look up their pairs win as soon as replacements of one or two
  // code points are found (elsewhere the bitmaps spare most groups their
  // gather, and the rare replacement its pair); without them, the portable
  // loop wins only where most lanes need a lookup, and so many of them
  // replacements (longer ones) that groups fall back.
  template <bool kLimited>
  static constexpr BlockChoice choose(int groups, int special_groups,
                                      int special_lanes, int paired_lanes) {
    if (paired_lanes != 0 && 2 * special_groups > groups)
      return BlockChoice::pairs;
    return 2 * special_lanes > groups * static_cast<int>(kLanes)
               ? BlockChoice::portable
               : BlockChoice::actions;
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
              _mm512_and_si512(m_firsts, _mm512_set1_epi32(31)))),
          m_pairs_low(_mm512_setzero_si512()),
          m_pairs_high(_mm512_setzero_si512()) {}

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

    // The pairs of lanes 0-7 and 8-15, each lane's a 64-bit word: in the
    // order they are written.
    QUORIN_AVX512 void gather_pairs(const std::uint64_t *pages,
                                    std::uint32_t page0, std::uint32_t block1,
                                    std::uint32_t page1, std::uint32_t block2,
                                    std::uint32_t page2) {
      const __m512i index = page_indexes(page0, block1, page1, block2, page2);
      m_pairs_low =
          _mm512_i32gather_epi64(_mm512_castsi512_si256(index), pages, 8);
      m_pairs_high =
          _mm512_i32gather_epi64(_mm512_extracti64x4_epi64(index, 1), pages, 8);
      undo_xor();
    }
    QUORIN_AVX512 void load_pairs(const std::uint64_t *pairs) {
      m_pairs_low = _mm512_loadu_si512(pairs);
      m_pairs_high = _mm512_loadu_si512(pairs + 8);
      undo_xor();
    }

    template <bool kLimited> QUORIN_AVX512 bool pairs_elsewhere() const {
      constexpr std::uint32_t kElsewhere =
          kLimited ? ActionTable::kPairLimitedElsewhere
                   : ActionTable::kPairUnlimitedElsewhere;
      return _mm512_test_epi64_mask(_mm512_or_si512(m_pairs_low, m_pairs_high),
                                    _mm512_set1_epi64(kElsewhere)) != 0;
    }

    QUORIN_AVX512 unsigned pairs_of_two() const {
      return _mm512_test_epi32_mask(pair_lasts(), all(ActionTable::kPairOfTwo));
    }

    QUORIN_AVX512 unsigned pairs_exempt(bool first) const {
      return _mm512_test_epi32_mask(first ? pair_firsts() : pair_lasts(),
                                    all(ActionTable::kPairExempt));
    }

    QUORIN_AVX512 void take_pairs() {
      const __m512i code_point = all(ActionTable::kPairCodePoint);
      m_firsts = _mm512_and_si512(pair_firsts(), code_point);
      m_lasts = _mm512_mask_and_epi32(m_firsts,
                                      static_cast<__mmask16>(pairs_of_two()),
                                      pair_lasts(), code_point);
    }

    QUORIN_AVX512 std::size_t store_pairs(std::uint32_t *out,
                                          unsigned kept) const {
      // The second words that are code points: those of pairs of two.
      const __m512i seconds =
          _mm512_set_epi32(static_cast<int>(ActionTable::kPairOfTwo), 0,
                           static_cast<int>(ActionTable::kPairOfTwo), 0,
                           static_cast<int>(ActionTable::kPairOfTwo), 0,
                           static_cast<int>(ActionTable::kPairOfTwo), 0,
                           static_cast<int>(ActionTable::kPairOfTwo), 0,
                           static_cast<int>(ActionTable::kPairOfTwo), 0,
                           static_cast<int>(ActionTable::kPairOfTwo), 0,
                           static_cast<int>(ActionTable::kPairOfTwo), 0);
      const std::uint32_t firsts = spread_to_even_bits(kept);
      const auto low = static_cast<__mmask16>(
          _mm512_test_epi32_mask(m_pairs_low, seconds) | firsts);
      const auto high = static_cast<__mmask16>(
          _mm512_test_epi32_mask(m_pairs_high, seconds) | (firsts >> 16));
      const __m512i code_point = all(ActionTable::kPairCodePoint);
      _mm512_storeu_si512(out,
                          _mm512_maskz_compress_epi32(
                              low, _mm512_and_si512(m_pairs_low, code_point)));
      const auto written = static_cast<std::size_t>(__builtin_popcount(low));
      _mm512_storeu_si512(
          out + written, _mm512_maskz_compress_epi32(
                             high, _mm512_and_si512(m_pairs_high, code_point)));
      return written + static_cast<std::size_t>(__builtin_popcount(high));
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
    // pair_up()'s pairs.
    __m512i m_pairs_low;
    __m512i m_pairs_high;

    // Where each lane's action (or pair) lies in the pages: a lane outside
    // blocks 1 and 2 is taken to be in block 0. A block's page start is
    // the same whichever of them it is, so the order of the selections
    // does not matter.
    QUORIN_AVX512 __m512i page_indexes(std::uint32_t page0,
                                       std::uint32_t block1,
                                       std::uint32_t page1,
                                       std::uint32_t block2,
                                       std::uint32_t page2) const {
      __m512i start = _mm512_mask_mov_epi32(
          all(page0), _mm512_cmpeq_epi32_mask(m_blocks, all(block1)),
          all(page1));
      start = _mm512_mask_mov_epi32(
          start, _mm512_cmpeq_epi32_mask(m_blocks, all(block2)), all(page2));
      return _mm512_add_epi32(start, _mm512_and_si512(m_firsts, all(0xFF)));
    }

    // A pair's first is stored as its XOR with the code point.
    QUORIN_AVX512 void undo_xor() {
      m_pairs_low = _mm512_xor_si512(
          m_pairs_low, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(m_firsts)));
      m_pairs_high = _mm512_xor_si512(
          m_pairs_high,
          _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(m_firsts, 1)));
    }

    // Each lane's first, or last, word of its pair.
    QUORIN_AVX512 __m512i pair_firsts() const {
      return _mm512_permutex2var_epi32(m_pairs_low,
                                       _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12,
                                                         14, 16, 18, 20, 22, 24,
                                                         26, 28, 30),
                                       m_pairs_high);
    }
    QUORIN_AVX512 __m512i pair_lasts() const {
      return _mm512_permutex2var_epi32(m_pairs_low,
                                       _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13,
                                                         15, 17, 19, 21, 23, 25,
                                                         27, 29, 31),
                                       m_pairs_high);
    }
  };

  class Actions {
  public:
    // Gathered (Group::page_indexes()).
    QUORIN_AVX512 Actions(const Group &group, const std::uint32_t *pages,
                          std::uint32_t page0, std::uint32_t block1,
                          std::uint32_t page1, std::uint32_t block2,
                          std::uint32_t page2)
        : m_actions(_mm512_i32gather_epi32(
              group.page_indexes(page0, block1, page1, block2, page2), pages,
              4)) {}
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
