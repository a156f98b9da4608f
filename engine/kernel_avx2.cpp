// The code-point route with AVX2, eight code points at a time.
//
// Most code points of real text need nothing but a copy: a direct lookup
// for each would cost more than everything else the route does. So each
// group of eight is first tested against bitmaps of the code points that
// need more: block 0 (ASCII and Latin-1, with its white space told apart by
// a fixed test) and the two other blocks of 256 the text used last. Lanes in
// other blocks, or marked in a bitmap, are looked up one by one and patched
// in place when they are simply mapped. The repeat limit is then checked on
// the whole group by comparing each lane with the one before it, and the
// lanes it cuts are squeezed out with a permutation. A group with a
// replacement or a code point mapped to white space goes through the
// portable loop instead, so the result is always the portable loop's.
//
// Compiled for AVX2 function by function; the rest of the engine assumes
// nothing beyond the baseline instruction set, and this kernel runs only
// where the processor reports AVX2.
#include "engine_internal.h"

#include <algorithm>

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

// The White_Space code points of block 0: U+0009..U+000D, U+0020, U+0085,
// U+00A0, as a bitmap of eight 32-bit words.
constexpr ActionTable::Bitmap kWhiteSpaceOfBlock0 = {
    0x00003E00, 0x00000001, 0, 0, 0x00000020, 0x00000001, 0, 0};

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
QUORIN_AVX2 std::uint32_t *
kernel(const ActionTable &actions, std::span<const CodePoint> text,
       std::uint32_t *out, CodePointBuffer &buffer, Limit &limit) {
  constexpr std::ptrdiff_t kLanes = 8;
  const ActionTable::Reader lookup = actions.reader();
  const CodePoint *p = text.data();
  const CodePoint *const end = p + text.size();

  const __m256i bitmap0 = load_bitmap(actions.bitmap_of_block(0));
  const __m256i white0 = load_bitmap(kWhiteSpaceOfBlock0);
  std::uint32_t block1 = text.front() >> 8;
  std::uint32_t block2 = block1;
  __m256i bitmap1 = load_bitmap(actions.bitmap_of_block(block1));
  __m256i bitmap2 = bitmap1;

  // The limit's state, in locals while the vector loop runs.
  CodePoint last = 0;
  Count count = 0;
  Count threshold = 0;
  if constexpr (kLimited<Limit>) {
    last = limit.last();
    count = limit.count();
    threshold = limit.threshold();
  }
  auto portable = [&](const CodePoint *stop) {
    if constexpr (kLimited<Limit>)
      limit.resume(last, count);
    out = normalize_code_points_portable(actions, p, stop, end, out, buffer,
                                         limit);
    p = stop;
    if constexpr (kLimited<Limit>) {
      last = limit.last();
      count = limit.count();
    }
  };

  // Text where group after group needs the portable loop (replacements
  // everywhere, say) goes there in growing stretches, so that it does not
  // pay for a vector test per eight code points that always fails.
  constexpr std::ptrdiff_t kLongestStretch = 256;
  std::ptrdiff_t stretch = kLanes;
  auto fall_back = [&] {
    portable(p + std::min(stretch, end - p));
    stretch = std::min(stretch * 2, kLongestStretch);
  };

  const __m256i rotate = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  while (end - p >= kLanes) {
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
    const unsigned foreign = ~(in0 | in1 | in2) & 0xFF;
    const unsigned special = (in0 & marked_lanes(bitmap0, word, shift)) |
                             (in1 & marked_lanes(bitmap1, word, shift)) |
                             (in2 & marked_lanes(bitmap2, word, shift)) |
                             foreign;
    unsigned white = in0 & marked_lanes(white0, word, shift);

    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
    __m256i m = v;
    if (special != 0) {
      bool needs_portable = false;
      for (unsigned lanes = special; lanes != 0; lanes &= lanes - 1) {
        const int i = __builtin_ctz(lanes);
        const std::uint32_t action = lookup.find(p[i]);
        if (action & (ActionTable::kExpand | ActionTable::kWhiteSpace)) {
          needs_portable = true;
          break;
        }
        const CodePoint mapped = p[i] ^ (action & kCodePointMask);
        out[i] = mapped;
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
        fall_back();
        continue;
      }
      white &= ~special; // patched lanes were checked not to be white space
    }

    std::ptrdiff_t written = kLanes;
    if constexpr (kLimited<Limit>) {
      // Lane i against lane i - 1, lane 0 against the run counted so far
      // (never equal after white space, whose last is kNoCodePoint).
      const __m256i previous =
          _mm256_blend_epi32(_mm256_permutevar8x32_epi32(m, rotate),
                             _mm256_set1_epi32(static_cast<int>(last)), 1);
      const unsigned equal = equal_lanes(m, previous) & ~white & 0xFF;
      // A lane is cut when it and the threshold - 1 lanes before it all
      // continue a run. Bits 0..7 of `history` are lanes -8..-1 (lane -k
      // continues a run when the count so far is at least k + 1), bits
      // 8..15 this group's lanes.
      unsigned cut = 0;
      if (threshold <= kLanes) {
        unsigned history = equal << kLanes;
        for (unsigned k = 1; k <= kLanes && k < count; ++k)
          history |= 1u << (kLanes - k);
        unsigned continues = history;
        for (Count j = 1; j < threshold; ++j)
          continues &= history << j;
        cut = (continues >> kLanes) & 0xFF;
      } else if (equal != 0 && count + kLanes > threshold) {
        fall_back(); // a run long enough to reach a large threshold
        continue;
      }
      // The state after the group: lane 7's run, which reaches back into
      // the count so far only when every lane continues it.
      const unsigned breaks = ~equal & 0xFF;
      const Count run =
          breaks == 0 ? count + kLanes : 8 - (31 - __builtin_clz(breaks));
      last = (white >> 7) & 1
                 ? kNoCodePoint
                 : static_cast<CodePoint>(_mm256_extract_epi32(m, 7));
      count = run;
      if (cut != 0) {
        const unsigned kept = ~cut & 0xFF;
        m = _mm256_permutevar8x32_epi32(
            m, _mm256_load_si256(
                   reinterpret_cast<const __m256i *>(kCompress.lanes[kept])));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), m);
        written = __builtin_popcount(kept);
      }
    }
    out += written;
    p += kLanes;
    stretch = kLanes;
  }
  portable(end);
  return out;
}

} // namespace

std::uint32_t *normalize_code_points_avx2(const ActionTable &actions,
                                          std::span<const CodePoint> text,
                                          std::uint32_t *out,
                                          CodePointBuffer &buffer,
                                          RunLimit &limit) {
  return kernel(actions, text, out, buffer, limit);
}

std::uint32_t *normalize_code_points_avx2(const ActionTable &actions,
                                          std::span<const CodePoint> text,
                                          std::uint32_t *out,
                                          CodePointBuffer &buffer,
                                          NoLimit &limit) {
  return kernel(actions, text, out, buffer, limit);
}

#else

bool has_avx2() noexcept { return false; }

std::uint32_t *normalize_code_points_avx2(const ActionTable &actions,
                                          std::span<const CodePoint> text,
                                          std::uint32_t *out,
                                          CodePointBuffer &buffer,
                                          RunLimit &limit) {
  return normalize_code_points_portable(
      actions, text.data(), text.data() + text.size(),
      text.data() + text.size(), out, buffer, limit);
}

std::uint32_t *normalize_code_points_avx2(const ActionTable &actions,
                                          std::span<const CodePoint> text,
                                          std::uint32_t *out,
                                          CodePointBuffer &buffer,
                                          NoLimit &limit) {
  return normalize_code_points_portable(
      actions, text.data(), text.data() + text.size(),
      text.data() + text.size(), out, buffer, limit);
}

#endif

} // namespace quorin::detail
