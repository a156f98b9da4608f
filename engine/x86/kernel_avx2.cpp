// The code-point route with AVX2: the vector kernel (generic/vector_kernel.h) over
// eight code points at a time. A group with a replacement goes through the
// portable loop; lanes a run limit cuts are squeezed out by a permutation.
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

struct Avx2 {
  static constexpr unsigned kLanes = 8;
  static constexpr int kMostReplacements = 0;
  // Storing the group and then each patched lane saves the permutation
  // when nothing can be cut.
  static constexpr bool kStoresBeforePatching = true;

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
        : m_lanes(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))),
          m_blocks(_mm256_srli_epi32(m_lanes, 8)),
          m_word(_mm256_and_si256(_mm256_srli_epi32(m_lanes, 5),
                                  _mm256_set1_epi32(7))),
          m_shift_to_sign(_mm256_sub_epi32(
              _mm256_set1_epi32(31),
              _mm256_and_si256(m_lanes, _mm256_set1_epi32(31)))) {}

    QUORIN_AVX2 unsigned in_block(std::uint32_t block) const {
      return equal_lanes(m_blocks, _mm256_set1_epi32(static_cast<int>(block)));
    }

    QUORIN_AVX2 unsigned marked(const Bitmap &bitmap) const {
      const __m256i words = _mm256_permutevar8x32_epi32(bitmap.m_words, m_word);
      return static_cast<unsigned>(_mm256_movemask_ps(
          _mm256_castsi256_ps(_mm256_sllv_epi32(words, m_shift_to_sign))));
    }

    QUORIN_AVX2 void store(std::uint32_t *out) const {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), m_lanes);
    }

    // The lane in the register, not reloaded from the output: a load of a
    // vector just written in pieces would wait for the pieces to retire.
    QUORIN_AVX2 void map_lane(int i, CodePoint mapped) {
      m_lanes = _mm256_blendv_epi8(
          m_lanes, _mm256_set1_epi32(static_cast<int>(mapped)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kLaneMasks[i])));
    }

    QUORIN_AVX2 unsigned repeats(CodePoint before) const {
      const __m256i previous = _mm256_blend_epi32(
          _mm256_permutevar8x32_epi32(
              m_lanes, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6)),
          _mm256_set1_epi32(static_cast<int>(before)), 1);
      return equal_lanes(m_lanes, previous);
    }

    QUORIN_AVX2 CodePoint final_code_point() const {
      return static_cast<CodePoint>(_mm256_extract_epi32(m_lanes, 7));
    }

    QUORIN_AVX2 std::size_t store_kept(std::uint32_t *out,
                                       unsigned kept) const {
      const __m256i moved = _mm256_permutevar8x32_epi32(
          m_lanes, _mm256_load_si256(reinterpret_cast<const __m256i *>(
                       kCompress.lanes[kept])));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), moved);
      return static_cast<std::size_t>(__builtin_popcount(kept));
    }

  private:
    __m256i m_lanes;
    __m256i m_blocks;
    // From the code points' low byte: which bitmap word holds each one's
    // bit, and the shift that moves the bit to the sign.
    __m256i m_word;
    __m256i m_shift_to_sign;
  };
};

} // namespace

template <class Limit>
QUORIN_AVX2 Surrogates normalize_code_points_avx2(
    const ActionTable &actions, std::span<const CodePoint> text,
    CodePointBuffer &result, Limit &limit) {
  return run_vector_kernel<Avx2>(actions, text, result, limit);
}

template Surrogates normalize_code_points_avx2(const ActionTable &,
                                               std::span<const CodePoint>,
                                               CodePointBuffer &, RunLimit &);
template Surrogates normalize_code_points_avx2(const ActionTable &,
                                               std::span<const CodePoint>,
                                               CodePointBuffer &, NoLimit &);

} // namespace quorin::detail
