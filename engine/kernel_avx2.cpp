// The code-point route with AVX2, eight code points at a time (see
// vector_kernel.h for what every vector kernel does).
//
// Compiled for AVX2 function by function; the rest of the engine assumes
// nothing beyond the baseline instruction set, and this kernel runs only
// where the processor reports AVX2.
#include "vector_kernel.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUORIN_AVX2_KERNEL 1
#endif

namespace quorin::detail {

#if QUORIN_AVX2_KERNEL

bool has_avx2() noexcept {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

namespace {

#define QUORIN_AVX2 __attribute__((target("avx2")))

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

QUORIN_AVX2 inline __m256i load_bitmap(const ActionTable::Bitmap &bitmap) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bitmap.data()));
}

// Bit i set when lane i's code point is marked in the bitmap; word and
// shift_to_sign come from the code points' low byte.
QUORIN_AVX2 inline unsigned marked_lanes(__m256i bitmap, __m256i word,
                                         __m256i shift_to_sign) {
  const __m256i words = _mm256_permutevar8x32_epi32(bitmap, word);
  return static_cast<unsigned>(_mm256_movemask_ps(
      _mm256_castsi256_ps(_mm256_sllv_epi32(words, shift_to_sign))));
}

QUORIN_AVX2 inline unsigned equal_lanes(__m256i a, __m256i b) {
  return static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b))));
}

template <class Limit>
QUORIN_AVX2 std::uint32_t *kernel(const ActionTable &actions,
                                  std::span<const CodePoint> text,
                                  std::uint32_t *out, CodePointBuffer &buffer,
                                  Limit &limit, Surrogates &surrogates) {
  using Loop = VectorLoop<Limit, 8>;
  Loop loop(actions, text, out, buffer, limit, surrogates);
  const ActionTable::Reader lookup = actions.reader();

  const __m256i bitmap0 = load_bitmap(actions.bitmap_of_block(0));
  const __m256i white0 = load_bitmap(kWhiteSpaceOfBlock0);
  std::uint32_t block1 = text.front() >> 8;
  std::uint32_t block2 = block1;
  __m256i bitmap1 = load_bitmap(actions.bitmap_of_block(block1));
  __m256i bitmap2 = bitmap1;
  const __m256i rotate = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);

  while (loop.has_group()) {
    const CodePoint *p = loop.p();
    std::uint32_t *o = loop.out();
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i blocks = _mm256_srli_epi32(v, 8);
    const unsigned in0 = equal_lanes(blocks, _mm256_setzero_si256());
    const unsigned in1 =
        equal_lanes(blocks, _mm256_set1_epi32(static_cast<int>(block1))) & ~in0;
    const unsigned in2 =
        equal_lanes(blocks, _mm256_set1_epi32(static_cast<int>(block2))) &
        ~in0 & ~in1;
    const __m256i word =
        _mm256_and_si256(_mm256_srli_epi32(v, 5), _mm256_set1_epi32(7));
    const __m256i shift = _mm256_sub_epi32(
        _mm256_set1_epi32(31), _mm256_and_si256(v, _mm256_set1_epi32(31)));
    const unsigned foreign = ~(in0 | in1 | in2) & Loop::kAll;
    const unsigned special = (in0 & marked_lanes(bitmap0, word, shift)) |
                             (in1 & marked_lanes(bitmap1, word, shift)) |
                             (in2 & marked_lanes(bitmap2, word, shift)) |
                             foreign;
    unsigned white = in0 & marked_lanes(white0, word, shift);

    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), v);
    __m256i m = v;
    if (special != 0) {
      bool needs_portable = false;
      for (unsigned lanes = special; lanes != 0; lanes &= lanes - 1) {
        const int i = __builtin_ctz(lanes);
        const std::uint32_t action = lookup.find(p[i]);
        if (action & (ActionTable::kReplace | ActionTable::kWhiteSpace)) {
          needs_portable = true;
          break;
        }
        const CodePoint mapped = ActionTable::emitted(p[i], action);
        o[i] = mapped;
        // The same lane in the register, not reloaded: a load of a vector
        // just written in pieces would wait for the pieces to retire.
        m = _mm256_blendv_epi8(
            m, _mm256_set1_epi32(static_cast<int>(mapped)),
            _mm256_loadu_si256(
                reinterpret_cast<const __m256i *>(kLaneMasks[i])));
      }
      if (foreign != 0) {
        // The text has moved on to another block: keep the two latest.
        block2 = block1;
        bitmap2 = bitmap1;
        block1 = p[31 - __builtin_clz(foreign)] >> 8;
        bitmap1 = load_bitmap(actions.bitmap_of_block(block1));
      }
      if (needs_portable) {
        loop.fall_back();
        continue;
      }
      white &= ~special; // patched lanes were checked not to be white space
    }

    std::size_t written = 8;
    if constexpr (kLimited<Limit>) {
      // Lane i against lane i - 1, lane 0 against the run counted so far
      // (never equal after white space, whose last is kNoCodePoint).
      const __m256i previous = _mm256_blend_epi32(
          _mm256_permutevar8x32_epi32(m, rotate),
          _mm256_set1_epi32(static_cast<int>(loop.last())), 1);
      const unsigned equal = equal_lanes(m, previous) & ~white & Loop::kAll;
      const std::optional<unsigned> cut = loop.limit_group(
          equal, equal, 0, (white >> 7) & 1,
          static_cast<CodePoint>(_mm256_extract_epi32(m, 7)), false);
      if (!cut) {
        loop.fall_back();
        continue;
      }
      // The lanes kept, moved to the front in order; always, cut or not,
      // which is cheaper than a mispredicted branch.
      const unsigned kept = ~*cut & Loop::kAll;
      m = _mm256_permutevar8x32_epi32(
          m, _mm256_load_si256(
                 reinterpret_cast<const __m256i *>(kCompress.lanes[kept])));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), m);
      written = static_cast<std::size_t>(__builtin_popcount(kept));
    }
    loop.advance(written);
  }
  return loop.finish();
}

} // namespace

template <class Limit>
Surrogates normalize_code_points_avx2(const ActionTable &actions,
                                      std::span<const CodePoint> text,
                                      CodePointBuffer &result, Limit limit) {
  Surrogates surrogates = Surrogates::none;
  result.finish(kernel(actions, text, result.start(text.size()), result, limit,
                       surrogates));
  return surrogates;
}

#else

bool has_avx2() noexcept { return false; }

template <class Limit>
Surrogates normalize_code_points_avx2(const ActionTable &actions,
                                      std::span<const CodePoint> text,
                                      CodePointBuffer &result, Limit limit) {
  return normalize_code_points_portable(actions, text, result, limit);
}

#endif

template Surrogates normalize_code_points_avx2(const ActionTable &,
                                               std::span<const CodePoint>,
                                               CodePointBuffer &, RunLimit);
template Surrogates normalize_code_points_avx2(const ActionTable &,
                                               std::span<const CodePoint>,
                                               CodePointBuffer &, NoLimit);

} // namespace quorin::detail
