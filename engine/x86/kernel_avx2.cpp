// The code-point route with AVX2: the vector kernel
// (generic/vector_kernel.h) over eight code points at a time. Actions are
// gathered and lanes patched with blends; a group writes up to two short
// replacements itself, and the lanes a run limit cuts are squeezed out by a
// permutation.
//
// Compiled for AVX2 function by function; the rest of the engine assumes
// nothing beyond the baseline instruction set, and this kernel runs only
// where the processor reports AVX2.
#include <immintrin.h>

#include "generic/vector_kernel.h"
#include "x86/kernels.h"

namespace quorin::detail {
namespace {

#define QUORIN_AVX2 [[gnu::target("avx2")]]

// Row i selects lane i in a byte blend.
alignas(32) constexpr std::int32_t kLaneMasks[8][8] = {
    {-1, 0, 0, 0, 0, 0, 0, 0}, {0, -1, 0, 0, 0, 0, 0, 0},
    {0, 0, -1, 0, 0, 0, 0, 0}, {0, 0, 0, -1, 0, 0, 0, 0},
    {0, 0, 0, 0, -1, 0, 0, 0}, {0, 0, 0, 0, 0, -1, 0, 0},
    {0, 0, 0, 0, 0, 0, -1, 0}, {0, 0, 0, 0, 0, 0, 0, -1}};

// For each mask of lanes to keep, the permutation that moves them to the
// front in order.
struct CompressTable {
  alignas(32) std::int32_t lanes[256][8];
};
constexpr CompressTable make_compress_table() {
  CompressTable table{};
  for (unsigned keep = 0; keep < 256; ++keep) {
    int next = 0;
    for (int lane = 0; lane < 8; ++lane)
      if (keep & (1u << lane))
        table.lanes[keep][next++] = lane;
    for (; next < 8; ++next)
      table.lanes[keep][next] = 7;
  }
  return table;
}
constexpr CompressTable kCompress = make_compress_table();

QUORIN_AVX2 inline unsigned equal_lanes(__m256i a, __m256i b) {
  return static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b))));
}

// Every lane x.
QUORIN_AVX2 inline __m256i all(std::uint32_t x) {
  return _mm256_set1_epi32(static_cast<int>(x));
}

// The bits of an 8-bit mask spread to the even bits of 16.
constexpr unsigned spread_to_even_bits(unsigned x) {
  x = (x | (x << 4)) & 0x0F0F;
  x = (x | (x << 2)) & 0x3333;
  return (x | (x << 1)) & 0x5555;
}

// The lanes whose sign bit is set.
QUORIN_AVX2 inline unsigned signs(__m256i a) {
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(a)));
}

struct Avx2 {
  static constexpr unsigned kLanes = 8;
  // Each replacement lengthens the chain of the group's work, over half as
  // many lanes as the AVX-512 kernel's.
  static constexpr int kMostReplacements = 2;
  // A gather of eight lanes costs about what the portable loop takes for
  // them where it takes every one the same way: text where most groups
  // need one (a script with mapped letters everywhere) goes through the
  // portable loop, unless replacements among them make that loop branch
  // one way or the other from one code point to the next. Groups that look
  // up their pairs then win: without a limit wherever such replacements
  // are found, under one (which the portable loop applies without a
  // branch, and the groups at some cost) where there are more than one in
  // two groups.
  template <bool kLimited>
  static constexpr BlockChoice choose(int groups, int special_groups, int,
                                      int paired_lanes) {
    if (2 * special_groups > groups &&
        (kLimited ? 2 * paired_lanes > groups : paired_lanes != 0))
      return BlockChoice::pairs;
    return 2 * special_groups > groups ? BlockChoice::portable
                                       : BlockChoice::actions;
  }

  class Actions;
  class Group;
  class Bitmap {
  public:
    QUORIN_AVX2 explicit Bitmap(const ActionTable::Bitmap &bitmap)
        : m_words(_mm256_loadu_si256(
              reinterpret_cast<const __m256i *>(bitmap.data()))) {}

  private:
    friend class Group;
    __m256i m_words;
  };

  class Group {
  public:
    QUORIN_AVX2 explicit Group(const CodePoint *p)
        : m_firsts(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))),
          m_lasts(m_firsts), m_blocks(_mm256_srli_epi32(m_firsts, 8)),
          m_word(_mm256_and_si256(_mm256_srli_epi32(m_firsts, 5),
                                  _mm256_set1_epi32(7))),
          m_shift_to_sign(_mm256_sub_epi32(
              _mm256_set1_epi32(31),
              _mm256_and_si256(m_firsts, _mm256_set1_epi32(31)))),
          m_pairs_low(_mm256_setzero_si256()),
          m_pairs_high(_mm256_setzero_si256()) {}

    QUORIN_AVX2 unsigned in_block(std::uint32_t block) const {
      return equal_lanes(m_blocks, _mm256_set1_epi32(static_cast<int>(block)));
    }

    QUORIN_AVX2 unsigned marked(const Bitmap &bitmap) const {
      const __m256i words = _mm256_permutevar8x32_epi32(bitmap.m_words, m_word);
      return static_cast<unsigned>(_mm256_movemask_ps(
          _mm256_castsi256_ps(_mm256_sllv_epi32(words, m_shift_to_sign))));
    }

    QUORIN_AVX2 void map_lanes(const Actions &actions) {
      const __m256i payload = _mm256_andnot_si256(
          _mm256_srai_epi32(actions.m_actions, 31),
          _mm256_and_si256(actions.m_actions, all(ActionTable::kPayload)));
      m_firsts = _mm256_xor_si256(m_firsts, payload);
      m_lasts = _mm256_xor_si256(m_lasts, payload);
    }

    QUORIN_AVX2 void replace_lane(int i, CodePoint first, CodePoint last) {
      const __m256i lane =
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kLaneMasks[i]));
      m_firsts = _mm256_blendv_epi8(
          m_firsts, _mm256_set1_epi32(static_cast<int>(first)), lane);
      m_lasts = _mm256_blendv_epi8(
          m_lasts, _mm256_set1_epi32(static_cast<int>(last)), lane);
    }

    QUORIN_AVX2 unsigned repeats(CodePoint before) const {
      const __m256i previous = _mm256_blend_epi32(
          _mm256_permutevar8x32_epi32(
              m_lasts, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6)),
          _mm256_set1_epi32(static_cast<int>(before)), 1);
      return equal_lanes(m_firsts, previous);
    }

    QUORIN_AVX2 CodePoint final_code_point() const {
      return static_cast<CodePoint>(_mm256_extract_epi32(m_lasts, 7));
    }

    QUORIN_AVX2 void store(std::uint32_t *out) const {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), m_firsts);
    }

    QUORIN_AVX2 std::size_t store_kept(std::uint32_t *out,
                                       unsigned kept) const {
      const __m256i moved = _mm256_permutevar8x32_epi32(
          m_firsts, _mm256_load_si256(reinterpret_cast<const __m256i *>(
                        kCompress.lanes[kept])));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), moved);
      return static_cast<std::size_t>(__builtin_popcount(kept));
    }

    // The pairs of lanes 0-3 and 4-7, each lane's a 64-bit word: in the
    // order they are written.
    QUORIN_AVX2 void gather_pairs(const std::uint64_t *pages,
                                  std::uint32_t page0, std::uint32_t block1,
                                  std::uint32_t page1, std::uint32_t block2,
                                  std::uint32_t page2) {
      const __m256i index = page_indexes(page0, block1, page1, block2, page2);
      const auto *base = reinterpret_cast<const long long *>(pages);
      m_pairs_low =
          _mm256_i32gather_epi64(base, _mm256_castsi256_si128(index), 8);
      m_pairs_high =
          _mm256_i32gather_epi64(base, _mm256_extracti128_si256(index, 1), 8);
      undo_xor();
    }
    QUORIN_AVX2 void load_pairs(const std::uint64_t *pairs) {
      m_pairs_low =
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pairs));
      m_pairs_high =
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pairs + 4));
      undo_xor();
    }

    template <bool kLimited> QUORIN_AVX2 bool pairs_elsewhere() const {
      constexpr std::uint32_t kElsewhere =
          kLimited ? ActionTable::kPairLimitedElsewhere
                   : ActionTable::kPairUnlimitedElsewhere;
      return !_mm256_testz_si256(_mm256_or_si256(m_pairs_low, m_pairs_high),
                                 _mm256_set1_epi64x(kElsewhere));
    }

    QUORIN_AVX2 unsigned pairs_of_two() const { return signs(pair_lasts()); }

    QUORIN_AVX2 unsigned pairs_exempt(bool first) const {
      return signs(_mm256_slli_epi32(first ? pair_firsts() : pair_lasts(), 2));
    }

    QUORIN_AVX2 void take_pairs() {
      const __m256i code_point = all(ActionTable::kPairCodePoint);
      const __m256i lasts = pair_lasts();
      m_firsts = _mm256_and_si256(pair_firsts(), code_point);
      // A pair of two has its second's sign bit set, as a blend wants it.
      m_lasts = _mm256_castps_si256(_mm256_blendv_ps(
          _mm256_castsi256_ps(m_firsts),
          _mm256_castsi256_ps(_mm256_and_si256(lasts, code_point)),
          _mm256_castsi256_ps(lasts)));
    }

    QUORIN_AVX2 std::size_t store_pairs(std::uint32_t *out,
                                        unsigned kept) const {
      // The second words that are code points: those of pairs of two.
      const unsigned firsts = spread_to_even_bits(kept);
      const unsigned low = (signs(m_pairs_low) & 0xAA) | (firsts & 0x55);
      const unsigned high = (signs(m_pairs_high) & 0xAA) | (firsts >> 8);
      const __m256i code_point = all(ActionTable::kPairCodePoint);
      _mm256_storeu_si256(
          reinterpret_cast<__m256i *>(out),
          _mm256_permutevar8x32_epi32(
              _mm256_and_si256(m_pairs_low, code_point),
              _mm256_load_si256(
                  reinterpret_cast<const __m256i *>(kCompress.lanes[low]))));
      const auto written = static_cast<std::size_t>(__builtin_popcount(low));
      _mm256_storeu_si256(
          reinterpret_cast<__m256i *>(out + written),
          _mm256_permutevar8x32_epi32(
              _mm256_and_si256(m_pairs_high, code_point),
              _mm256_load_si256(
                  reinterpret_cast<const __m256i *>(kCompress.lanes[high]))));
      return written + static_cast<std::size_t>(__builtin_popcount(high));
    }

    QUORIN_AVX2 std::size_t store_marked(std::uint32_t *out, unsigned lanes,
                                         std::uint32_t mark, unsigned more,
                                         std::uint32_t more_mark) const {
      const __m256i lane_bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
      const __m256i in_more =
          _mm256_cmpeq_epi32(_mm256_and_si256(all(more), lane_bits), lane_bits);
      const __m256i marked =
          _mm256_or_si256(_mm256_or_si256(m_firsts, all(mark)),
                          _mm256_and_si256(in_more, all(more_mark)));
      _mm256_storeu_si256(
          reinterpret_cast<__m256i *>(out),
          _mm256_permutevar8x32_epi32(
              marked, _mm256_load_si256(reinterpret_cast<const __m256i *>(
                          kCompress.lanes[lanes]))));
      return static_cast<std::size_t>(__builtin_popcount(lanes));
    }

    QUORIN_AVX2 unsigned changed_from(const CodePoint *p) const {
      return ~equal_lanes(m_firsts, _mm256_loadu_si256(
                                        reinterpret_cast<const __m256i *>(p))) &
             0xFF;
    }

  private:
    friend class Actions;
    // Each lane's first code point, and its last (they differ in a lane
    // with a replacement).
    __m256i m_firsts;
    __m256i m_lasts;
    __m256i m_blocks;
    // From the code points' low byte: which bitmap word holds each one's
    // bit, and the shift that moves the bit to the sign.
    __m256i m_word;
    __m256i m_shift_to_sign;
    // pair_up()'s pairs.
    __m256i m_pairs_low;
    __m256i m_pairs_high;

    // Where each lane's action (or pair) lies in the pages: a lane outside
    // blocks 1 and 2 is taken to be in block 0. A block's page start is
    // the same whichever of them it is, so the order of the selections
    // does not matter.
    QUORIN_AVX2 __m256i page_indexes(std::uint32_t page0, std::uint32_t block1,
                                     std::uint32_t page1, std::uint32_t block2,
                                     std::uint32_t page2) const {
      __m256i start = _mm256_blendv_epi8(
          all(page0), all(page1), _mm256_cmpeq_epi32(m_blocks, all(block1)));
      start = _mm256_blendv_epi8(start, all(page2),
                                 _mm256_cmpeq_epi32(m_blocks, all(block2)));
      return _mm256_add_epi32(start, _mm256_and_si256(m_firsts, all(0xFF)));
    }

    // A pair's first is stored as its XOR with the code point.
    QUORIN_AVX2 void undo_xor() {
      m_pairs_low = _mm256_xor_si256(
          m_pairs_low, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(m_firsts)));
      m_pairs_high = _mm256_xor_si256(
          m_pairs_high,
          _mm256_cvtepu32_epi64(_mm256_extracti128_si256(m_firsts, 1)));
    }

    // Each lane's first, or last, word of its pair: the even words of the
    // pairs, or the odd ones, in lane order.
    QUORIN_AVX2 __m256i pair_words(int odd) const {
      const __m256i words = _mm256_castps_si256(
          odd ? _mm256_shuffle_ps(_mm256_castsi256_ps(m_pairs_low),
                                  _mm256_castsi256_ps(m_pairs_high),
                                  _MM_SHUFFLE(3, 1, 3, 1))
              : _mm256_shuffle_ps(_mm256_castsi256_ps(m_pairs_low),
                                  _mm256_castsi256_ps(m_pairs_high),
                                  _MM_SHUFFLE(2, 0, 2, 0)));
      return _mm256_permute4x64_epi64(words, _MM_SHUFFLE(3, 1, 2, 0));
    }
    QUORIN_AVX2 __m256i pair_firsts() const { return pair_words(0); }
    QUORIN_AVX2 __m256i pair_lasts() const { return pair_words(1); }
  };

  class Actions {
  public:
    // Gathered (Group::page_indexes()).
    QUORIN_AVX2 Actions(const Group &group, const std::uint32_t *pages,
                        std::uint32_t page0, std::uint32_t block1,
                        std::uint32_t page1, std::uint32_t block2,
                        std::uint32_t page2)
        : m_actions(_mm256_i32gather_epi32(
              reinterpret_cast<const int *>(pages),
              group.page_indexes(page0, block1, page1, block2, page2), 4)) {}
    QUORIN_AVX2 explicit Actions(const std::uint32_t *actions)
        : m_actions(
              _mm256_loadu_si256(reinterpret_cast<const __m256i *>(actions))) {}

    // kReplace is the sign bit, kExempt the one below it.
    QUORIN_AVX2 unsigned replacing() const {
      return static_cast<unsigned>(
          _mm256_movemask_ps(_mm256_castsi256_ps(m_actions)));
    }
    QUORIN_AVX2 unsigned exempting() const {
      return static_cast<unsigned>(_mm256_movemask_ps(
          _mm256_castsi256_ps(_mm256_slli_epi32(m_actions, 1))));
    }
    QUORIN_AVX2 void store(std::uint32_t *out) const {
      _mm256_store_si256(reinterpret_cast<__m256i *>(out), m_actions);
    }

  private:
    friend class Group;
    __m256i m_actions;
  };

  // The slots are where the gather above reads.
  QUORIN_AVX2 static std::size_t
  store_slots(const CodePoint *p, unsigned lanes, std::uint32_t *out,
              std::uint32_t page0, std::uint32_t block1, std::uint32_t page1,
              std::uint32_t block2, std::uint32_t page2) {
    const __m256i code_points =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i blocks = _mm256_srli_epi32(code_points, 8);
    __m256i start = _mm256_blendv_epi8(all(page0), all(page1),
                                       _mm256_cmpeq_epi32(blocks, all(block1)));
    start = _mm256_blendv_epi8(start, all(page2),
                               _mm256_cmpeq_epi32(blocks, all(block2)));
    const __m256i slots =
        _mm256_add_epi32(start, _mm256_and_si256(code_points, all(0xFF)));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i *>(out),
        _mm256_permutevar8x32_epi32(
            slots, _mm256_load_si256(reinterpret_cast<const __m256i *>(
                       kCompress.lanes[lanes]))));
    return static_cast<std::size_t>(__builtin_popcount(lanes));
  }
};

} // namespace

// (Left out where the file is included for its instruction set alone.)
#if !defined(QUORIN_KERNEL_ISA_ONLY)

template <class Limit>
QUORIN_AVX2 Surrogates normalize_code_points_avx2(
    const ActionTable &actions, std::span<const CodePoint> text,
    CodePointBuffer &result, Limit &limit) {
  return run_vector_kernel<Avx2, Blocks::chosen>(actions, text, result, limit);
}

template <class Limit>
QUORIN_AVX2 Surrogates normalize_code_points_avx2_in_groups(
    const ActionTable &actions, std::span<const CodePoint> text,
    CodePointBuffer &result, Limit &limit) {
  return run_vector_kernel<Avx2, Blocks::all_in_groups>(actions, text, result,
                                                        limit);
}

template Surrogates normalize_code_points_avx2(const ActionTable &,
                                               std::span<const CodePoint>,
                                               CodePointBuffer &, RunLimit &);
template Surrogates normalize_code_points_avx2(const ActionTable &,
                                               std::span<const CodePoint>,
                                               CodePointBuffer &, NoLimit &);
template Surrogates
normalize_code_points_avx2_in_groups(const ActionTable &,
                                     std::span<const CodePoint>,
                                     CodePointBuffer &, RunLimit &);
template Surrogates
normalize_code_points_avx2_in_groups(const ActionTable &,
                                     std::span<const CodePoint>,
                                     CodePointBuffer &, NoLimit &);

template <class Limit>
QUORIN_AVX2 Surrogates normalize_texts_avx2(const ActionTable &actions,
                                            std::span<const CodePoint> text,
                                            TextStarts starts,
                                            CodePointBuffer &result,
                                            Limit &limit) {
  return run_vector_kernel<Avx2, Blocks::chosen>(actions, text, result, limit,
                                                 starts);
}

template <class Limit>
QUORIN_AVX2 Surrogates normalize_texts_avx2_in_groups(
    const ActionTable &actions, std::span<const CodePoint> text,
    TextStarts starts, CodePointBuffer &result, Limit &limit) {
  return run_vector_kernel<Avx2, Blocks::all_in_groups>(actions, text, result,
                                                        limit, starts);
}

template Surrogates normalize_texts_avx2(const ActionTable &,
                                         std::span<const CodePoint>, TextStarts,
                                         CodePointBuffer &, RunLimit &);
template Surrogates normalize_texts_avx2(const ActionTable &,
                                         std::span<const CodePoint>, TextStarts,
                                         CodePointBuffer &, NoLimit &);
template Surrogates
normalize_texts_avx2_in_groups(const ActionTable &, std::span<const CodePoint>,
                               TextStarts, CodePointBuffer &, RunLimit &);
template Surrogates
normalize_texts_avx2_in_groups(const ActionTable &, std::span<const CodePoint>,
                               TextStarts, CodePointBuffer &, NoLimit &);

#endif

} // namespace quorin::detail
