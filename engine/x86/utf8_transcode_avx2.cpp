// UTF-8 to code points and back with AVX2, 64 bytes or 16 code points at a
// time. A block of bytes is checked first; one holding an ill-formed
// sequence, and the first three bytes of a text, go through the portable
// decoder, so that every finding is the portable one. The rest of a text
// too short for a block is decoded from a padded copy. Blocks of ASCII are
// widened; blocks of sequences of up to three bytes, the common case of
// Ethiopic, CJK or Cyrillic text, are decoded four sequences at a time by
// lookup tables; the others eight bytes at a time.
//
// Compiled for AVX2 function by function; it runs only where the processor
// reports AVX2, BMI1 and POPCNT (utf8_transcode.cpp).
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "utf8_transcode_portable.h"
#include "x86/kernels.h"

namespace quorin::detail {
namespace {

#define QUORIN_AVX2 [[gnu::target("avx2,bmi,popcnt")]]

// A 16-byte table for VPSHUFB, repeated for both 128-bit halves.
struct ByteTable {
  alignas(32) std::uint8_t bytes[32];
};
constexpr ByteTable repeat16(const std::uint8_t (&half)[16]) {
  ByteTable table{};
  for (int i = 0; i < 32; ++i)
    table.bytes[i] = half[i % 16];
  return table;
}

QUORIN_AVX2 inline __m256i load(const ByteTable &table) {
  return _mm256_load_si256(reinterpret_cast<const __m256i *>(table.bytes));
}

// Checking: each byte is judged with the three before it. Three nibble
// lookups (the previous byte's high and low nibble, this byte's high
// nibble) each give the set of faults the pair could have; the faults all
// three agree on are the ones it has. A continuation byte after another is
// a fault unless the byte two or three back starts a sequence that long;
// that rule is applied last, by flipping the bit.
constexpr std::uint8_t kTooShort = 1 << 0;     // lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;      // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;    // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;     // F4 90..BF, F5..FF 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;    // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;    // C0 or C1, then continuation
constexpr std::uint8_t kTooLarge1000 = 1 << 6; // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;    // F0 80..8F
constexpr std::uint8_t kTwoContinuations = 1 << 7;
// The faults that do not depend on the previous byte's low nibble.
constexpr std::uint8_t kAnyLowNibble = kTooShort | kTooLong | kTwoContinuations;

constexpr ByteTable kPreviousHigh = repeat16(
    {// 0_______: ASCII
     kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
     kTooLong,
     // 10______: continuation
     kTwoContinuations, kTwoContinuations, kTwoContinuations, kTwoContinuations,
     // 1100____, 1101____: two-byte lead
     kTooShort | kOverlong2, kTooShort,
     // 1110____: three-byte lead
     kTooShort | kOverlong3 | kSurrogate,
     // 1111____: four-byte lead, or no lead at all
     kTooShort | kTooLarge | kTooLarge1000 | kOverlong4});

constexpr ByteTable kPreviousLow =
    repeat16({// ____0000
              kAnyLowNibble | kOverlong3 | kOverlong2 | kOverlong4,
              // ____0001
              kAnyLowNibble | kOverlong2,
              // ____0010, ____0011
              kAnyLowNibble, kAnyLowNibble,
              // ____0100
              kAnyLowNibble | kTooLarge,
              // ____0101 .. ____1100
              kAnyLowNibble | kTooLarge | kTooLarge1000,
              kAnyLowNibble | kTooLarge | kTooLarge1000,
              kAnyLowNibble | kTooLarge | kTooLarge1000,
              kAnyLowNibble | kTooLarge | kTooLarge1000,
              kAnyLowNibble | kTooLarge | kTooLarge1000,
              kAnyLowNibble | kTooLarge | kTooLarge1000,
              kAnyLowNibble | kTooLarge | kTooLarge1000,
              kAnyLowNibble | kTooLarge | kTooLarge1000,
              // ____1101
              kAnyLowNibble | kTooLarge | kTooLarge1000 | kSurrogate,
              // ____1110, ____1111
              kAnyLowNibble | kTooLarge | kTooLarge1000,
              kAnyLowNibble | kTooLarge | kTooLarge1000});

constexpr ByteTable kCurrentHigh = repeat16(
    {// 0_______: ASCII
     kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
     kTooShort, kTooShort,
     // 1000____
     kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 |
         kOverlong4,
     // 1001____
     kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,
     // 101_____
     kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
     kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
     // 11______: lead
     kTooShort, kTooShort, kTooShort, kTooShort});

QUORIN_AVX2 inline __m256i high_nibbles(__m256i bytes) {
  return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
}

// Nonzero bytes where the bytes of `current` are not well-formed UTF-8
// after the bytes before each (previous1 is current one byte back, and so
// on). A sequence that the last byte leaves open is not judged here.
QUORIN_AVX2 inline __m256i sequence_faults(__m256i current, __m256i previous1,
                                           __m256i previous2,
                                           __m256i previous3) {
  const __m256i faults = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(load(kPreviousHigh), high_nibbles(previous1)),
          _mm256_shuffle_epi8(
              load(kPreviousLow),
              _mm256_and_si256(previous1, _mm256_set1_epi8(0x0F)))),
      _mm256_shuffle_epi8(load(kCurrentHigh), high_nibbles(current)));
  // Bit 7 set where the byte two back is at least E0 or the byte three back
  // at least F0: this byte must be a continuation that follows another.
  const __m256i third_byte =
      _mm256_subs_epu8(previous2, _mm256_set1_epi8(char(0xE0 - 0x80)));
  const __m256i fourth_byte =
      _mm256_subs_epu8(previous3, _mm256_set1_epi8(char(0xF0 - 0x80)));
  const __m256i must_follow_continuation = _mm256_and_si256(
      _mm256_or_si256(third_byte, fourth_byte), _mm256_set1_epi8(char(0x80)));
  return _mm256_xor_si256(faults, must_follow_continuation);
}

QUORIN_AVX2 inline __m256i load32(const unsigned char *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

QUORIN_AVX2 inline bool has_faults(const unsigned char *p) {
  const __m256i faults = _mm256_or_si256(
      sequence_faults(load32(p), load32(p - 1), load32(p - 2), load32(p - 3)),
      sequence_faults(load32(p + 32), load32(p + 31), load32(p + 30),
                      load32(p + 29)));
  return !_mm256_testz_si256(faults, faults);
}

// Whether a block's bytes include F0..FF (four-byte leads, or faults).
QUORIN_AVX2 inline bool has_four_byte_leads(__m256i low, __m256i high) {
  const __m256i either = _mm256_max_epu8(low, high);
  return !_mm256_testz_si256(
      _mm256_cmpeq_epi8(_mm256_max_epu8(either, _mm256_set1_epi8(char(0xF0))),
                        either),
      _mm256_cmpeq_epi8(either, either));
}

// Bit i set where byte i starts a sequence (is not a continuation byte).
QUORIN_AVX2 inline std::uint32_t sequence_starts(__m256i bytes) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(
      _mm256_cmpgt_epi8(bytes, _mm256_set1_epi8(char(0xBF)))));
}

// Decoding, the general way: the sequences starting among eight bytes,
// four to a 128-bit register, each lane taking the four bytes from its
// start; the lead byte's high nibble says how many of them count.

// For each mask of sequence starts among eight bytes, the shuffle that
// puts the four bytes from each start into a lane, in order: the first four
// lanes, then the next four.
struct GatherTable {
  alignas(32) std::uint8_t lanes[256][32];
};
constexpr GatherTable make_gather_table() {
  GatherTable table{};
  for (unsigned starts = 0; starts < 256; ++starts) {
    unsigned lane = 0;
    for (unsigned offset = 0; offset < 8; ++offset)
      if (starts >> offset & 1) {
        for (unsigned byte = 0; byte < 4; ++byte)
          table.lanes[starts][4 * lane + byte] =
              static_cast<std::uint8_t>(offset + byte);
        ++lane;
      }
    for (; lane < 8; ++lane)
      for (unsigned byte = 0; byte < 4; ++byte)
        table.lanes[starts][4 * lane + byte] = 0x80;
  }
  return table;
}
constexpr GatherTable kGather = make_gather_table();

// By a lane's first byte's high nibble: the mask of that byte's payload
// bits. The lane's other bytes look up entry 0 (their nibble is taken as
// 0), which is the continuation bytes' mask, and a lead from 00 to 0F fits
// it too.
alignas(16) constexpr std::uint8_t kPayloadMasks[16] = {
    0x3F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x1F, 0x1F, 0x0F, 0x07};

// By the same nibble: how far the lane's bits are shifted down once they
// are assembled as a four-byte sequence's, 6 bits per byte it lacks.
alignas(16) constexpr std::uint8_t kShifts[16] = {
    18, 18, 18, 18, 18, 18, 18, 18, 0, 0, 0, 0, 12, 12, 6, 0};

// Four lanes, each holding a whole sequence from its first byte on (and
// whatever follows it), as code points.
QUORIN_AVX2 inline __m128i sequences_to_code_points(__m128i lanes) {
  const __m128i nibble =
      _mm_and_si128(_mm_srli_epi32(lanes, 4), _mm_set1_epi32(0x0F));
  const __m128i payload = _mm_and_si128(
      lanes, _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(
                                  kPayloadMasks)),
                              nibble));
  const __m128i shift = _mm_and_si128(
      _mm_shuffle_epi8(
          _mm_load_si128(reinterpret_cast<const __m128i *>(kShifts)), nibble),
      _mm_set1_epi32(0xFF));
  // Byte 0 of a lane is its most significant group of bits: pairs of bytes
  // become 12 bits, then the pairs 24 bits, as a four-byte sequence's.
  const __m128i assembled =
      _mm_madd_epi16(_mm_maddubs_epi16(payload, _mm_set1_epi16(0x0140)),
                     _mm_set1_epi32(0x00011000));
  return _mm_srlv_epi32(assembled, shift);
}

// Decodes the sequences that start at the offsets in `starts` (bit i: byte
// i) among the eight bytes at p, which are well-formed and complete; reads
// 16 bytes and writes 4 or 8 code points, of which the first
// popcount(starts) count.
QUORIN_AVX2 inline void decode_gathered(const unsigned char *p, unsigned starts,
                                        std::uint32_t *out) {
  const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const auto *gather = reinterpret_cast<const __m128i *>(kGather.lanes[starts]);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   sequences_to_code_points(
                       _mm_shuffle_epi8(source, _mm_load_si128(gather))));
  if (std::popcount(starts) > 4)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4),
                     sequences_to_code_points(
                         _mm_shuffle_epi8(source, _mm_load_si128(gather + 1))));
}

// Decoding sequences of one to three bytes (Ethiopic, CJK, Cyrillic with
// spaces and punctuation), four at a time: where sequences start among the
// twelve bytes after one that starts one gives the lengths of the next
// four, and a shuffle per combination of lengths puts each sequence's bytes
// into a lane, last byte first, so that one mask takes every payload.
struct Step {
  std::uint8_t shuffle; // an index into StepTable::shuffles
  // The bytes the four sequences take; without four whole ones among the
  // twelve bytes (only past the end of a block, where the step's result is
  // not used) at least 1, so that a step always moves.
  std::uint8_t bytes;
};
struct StepTable {
  Step steps[4096];
  alignas(16) std::uint8_t shuffles[81][16];
};
constexpr StepTable make_step_table() {
  StepTable table{};
  // Lengths as base-3 digits, lane 0 the least significant.
  for (unsigned lengths = 0; lengths < 81; ++lengths) {
    unsigned offset = 0, digits = lengths;
    for (unsigned lane = 0; lane < 4; ++lane) {
      const unsigned length = digits % 3 + 1;
      digits /= 3;
      for (unsigned byte = 0; byte < 4; ++byte)
        table.shuffles[lengths][4 * lane + byte] =
            byte < length
                ? static_cast<std::uint8_t>(offset + length - 1 - byte)
                : 0x80;
      offset += length;
    }
  }
  for (unsigned next_starts = 0; next_starts < 4096; ++next_starts) {
    // Bit i: byte i starts a sequence; byte 0 does.
    const unsigned starts = 1 | next_starts << 1;
    unsigned offset = 0, lengths = 0, scale = 1;
    for (unsigned lane = 0; lane < 4; ++lane) {
      unsigned length = 1;
      while (length <= 3 && offset + length <= 12 &&
             !(starts >> (offset + length) & 1))
        ++length;
      if (length > 3 || offset + length > 12)
        break;
      lengths += (length - 1) * scale;
      scale *= 3;
      offset += length;
    }
    table.steps[next_starts] = {
        static_cast<std::uint8_t>(lengths),
        static_cast<std::uint8_t>(std::max(offset, 1u))};
  }
  return table;
}
constexpr StepTable kSteps = make_step_table();

// Decodes the four sequences from byte `at` of a block whose sequence
// starts are `starts`, to out; returns the offset after them. Reads 16
// bytes from `at`.
QUORIN_AVX2 inline unsigned decode_step(const unsigned char *block,
                                        std::uint64_t starts, unsigned at,
                                        std::uint32_t *out) {
  // Past the block (a step whose result is not used) the shift wraps.
  const Step step = kSteps.steps[(starts >> ((at + 1) & 63)) & 0xFFF];
  const __m128i lanes = _mm_shuffle_epi8(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + at)),
      _mm_load_si128(
          reinterpret_cast<const __m128i *>(kSteps.shuffles[step.shuffle])));
  // The last byte (ASCII or continuation) keeps 7 bits, the one before it
  // (two-byte lead or continuation) 6, a three-byte lead 4: each its
  // payload. Bytes 0 and 1 make 13 bits, byte 2 goes on top.
  const __m128i payload = _mm_and_si128(lanes, _mm_set1_epi32(0x000F3F7F));
  const __m128i code_points =
      _mm_madd_epi16(_mm_maddubs_epi16(payload, _mm_set1_epi32(0x00014001)),
                     _mm_set1_epi32(0x10000001));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), code_points);
  return at + step.bytes;
}

QUORIN_AVX2 inline void widen_ascii(const unsigned char *p,
                                    std::uint32_t *out) {
  for (int i = 0; i < 64; i += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                        _mm256_cvtepu8_epi32(_mm_loadl_epi64(
                            reinterpret_cast<const __m128i *>(p + i))));
}

// Encoding: eight code points, one 32-bit lane each. A lane is made into
// the four-byte form's bytes, least significant first, with the markers of
// its own length; a shuffle per half then takes each lane's bytes in the
// order they are written and packs them together.

// By the lane's number of bytes after the first (a VPERMD index: that
// number negated), the marker bits of each byte.
alignas(32) constexpr std::uint32_t kMarkers[8] = {
    0, 0, 0, 0, 0, 0xF0808080, 0x00E08080, 0x0000C080};

struct EncodeShuffle {
  alignas(16) std::uint8_t bytes[16];
  std::uint8_t length;
};
// Indexed by four lanes' lengths: bit i says lane i's length is 2 or 3
// bytes, bit i + 4 that it is 3 or 4.
struct EncodeTable {
  EncodeShuffle entries[256];
};
constexpr EncodeTable make_encode_table() {
  EncodeTable table{};
  for (unsigned index = 0; index < 256; ++index) {
    EncodeShuffle &entry = table.entries[index];
    unsigned next = 0;
    for (unsigned lane = 0; lane < 4; ++lane) {
      const bool two_or_three = (index >> lane) & 1;
      const bool three_or_four = (index >> (lane + 4)) & 1;
      const unsigned length =
          three_or_four ? (two_or_three ? 3 : 4) : (two_or_three ? 2 : 1);
      for (unsigned byte = length; byte-- > 0;)
        entry.bytes[next++] = static_cast<std::uint8_t>(4 * lane + byte);
    }
    entry.length = static_cast<std::uint8_t>(next);
    for (; next < 16; ++next)
      entry.bytes[next] = 0x80;
  }
  return table;
}
constexpr EncodeTable kEncode = make_encode_table();

// Encodes eight code points, all below U+10000 unless kAstral, to out, which
// has room for 16 bytes past each half's bytes.
template <bool kAstral>
QUORIN_AVX2 inline char *encode_group(__m256i code_points, char *out) {
  const __m256i more_than_1 =
      _mm256_cmpgt_epi32(code_points, _mm256_set1_epi32(0x7F));
  const __m256i more_than_2 =
      _mm256_cmpgt_epi32(code_points, _mm256_set1_epi32(0x7FF));
  // Byte k of a lane gets bits 6k..6k+5: 16-bit halves shifted 0 and 12
  // bits, then the odd bytes of each 2 more.
  const __m256i halves = _mm256_blend_epi16(
      code_points, _mm256_slli_epi32(code_points, 4), 0b10101010);
  const __m256i groups = _mm256_and_si256(
      _mm256_blendv_epi8(halves, _mm256_slli_epi16(halves, 2),
                         _mm256_set1_epi16(static_cast<short>(0xFF00))),
      _mm256_set1_epi32(0x3F3F3F3F));
  __m256i markers, two_or_three_lanes;
  if constexpr (kAstral) {
    const __m256i more_than_3 =
        _mm256_cmpgt_epi32(code_points, _mm256_set1_epi32(0xFFFF));
    const __m256i negated_extra_bytes = _mm256_add_epi32(
        _mm256_add_epi32(more_than_1, more_than_2), more_than_3);
    markers = _mm256_permutevar8x32_epi32(
        _mm256_load_si256(reinterpret_cast<const __m256i *>(kMarkers)),
        negated_extra_bytes);
    two_or_three_lanes = _mm256_xor_si256(more_than_1, more_than_3);
  } else {
    // Two bytes: C0 80; three: E0 80 80, which is C0 80 with E0 ^ C0 and
    // 80 ^ C0 laid over it.
    markers = _mm256_xor_si256(
        _mm256_and_si256(more_than_1, _mm256_set1_epi32(0x0000C080)),
        _mm256_and_si256(more_than_2, _mm256_set1_epi32(0x00E04000)));
    two_or_three_lanes = more_than_1;
  }
  const __m256i bytes = _mm256_blendv_epi8(
      code_points, _mm256_or_si256(groups, markers), more_than_1);
  const unsigned two_or_three = static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_castsi256_ps(two_or_three_lanes)));
  const unsigned three_or_four = static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_castsi256_ps(more_than_2)));
  const EncodeShuffle &low =
      kEncode.entries[(two_or_three & 0xF) | ((three_or_four & 0xF) << 4)];
  const EncodeShuffle &high =
      kEncode.entries[(two_or_three >> 4) | (three_or_four & 0xF0)];
  const __m256i shuffle = _mm256_inserti128_si256(
      _mm256_castsi128_si256(
          _mm_load_si128(reinterpret_cast<const __m128i *>(low.bytes))),
      _mm_load_si128(reinterpret_cast<const __m128i *>(high.bytes)), 1);
  const __m256i packed = _mm256_shuffle_epi8(bytes, shuffle);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm256_castsi256_si128(packed));
  out += low.length;
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm256_extracti128_si256(packed, 1));
  return out + high.length;
}

// What decode_block did with a block.
struct Block {
  bool faulty;          // holds an ill-formed sequence (nothing decoded)
  unsigned bytes;       // decoded, up to where a sequence starts
  unsigned code_points; // written
};

// A block is 64 bytes, and decoding it reads up to 32 bytes past them (a
// step past its end) and 3 before.
constexpr std::size_t kBlockReach = 96;

// Below this, the rest of a text is decoded one sequence at a time.
constexpr std::size_t kShortestRest = 64;

// Decodes the block at p, which starts a sequence; the first `limit` of its
// bytes are text (all of them when limit is 64 or more). Writes up to 72
// code points, of which the first `code_points` count. Unless kChecked,
// the block is known to be well-formed (and is never found faulty).
template <bool kChecked>
[[gnu::always_inline]] QUORIN_AVX2 inline Block
decode_block(const unsigned char *p, std::uint32_t *out, unsigned limit) {
  const __m256i low = load32(p);
  const __m256i high = load32(p + 32);
  if (_mm256_movemask_epi8(_mm256_or_si256(low, high)) == 0) {
    widen_ascii(p, out);
    const unsigned decoded = std::min(limit, 64u);
    return {false, decoded, decoded};
  }
  if (kChecked && has_faults(p))
    return {true, 0, 0};
  const std::uint64_t starts =
      sequence_starts(low) | std::uint64_t{sequence_starts(high)} << 32;
  // Only unchecked bytes lack a start among any four (kLastByte keeps the
  // parts below in the block even then).
  constexpr std::uint64_t kLastByte = std::uint64_t{1} << 63;
  // Well-formed text has no four continuation bytes in a row, so one of the
  // block's last four bytes starts a sequence. The block is decoded up to
  // the last such byte: every sequence before it was checked to end before
  // it. Where the text ends sooner, the byte after it was checked as the
  // start of a sequence.
  const unsigned decoded =
      limit < 64 ? limit
                 : 59 + static_cast<unsigned>(std::bit_width(starts >> 60));
  const std::uint64_t decoded_starts =
      starts & ((std::uint64_t{1} << decoded) - 1);
  auto starts_before = [&](unsigned offset) {
    return static_cast<unsigned>(
        std::popcount(decoded_starts & ((std::uint64_t{1} << offset) - 1)));
  };
  const auto count = static_cast<unsigned>(std::popcount(decoded_starts));
  // The block in four parts, each from the first start at or after a
  // multiple of 16 (there is one among the next four bytes); with sequences
  // of up to three bytes, and up to eight of them in each part, two steps
  // decode a part, and the four parts' steps do not wait for one another. A
  // step that runs into the next part writes what that part writes there;
  // one past the block's end writes past the block's code points.
  const unsigned second =
      16 +
      static_cast<unsigned>(std::countr_zero(starts >> 16 | kLastByte >> 16));
  const unsigned third =
      32 +
      static_cast<unsigned>(std::countr_zero(starts >> 32 | kLastByte >> 32));
  const unsigned fourth =
      48 +
      static_cast<unsigned>(std::countr_zero(starts >> 48 | kLastByte >> 48));
  const unsigned before_second = starts_before(second);
  const unsigned before_third = starts_before(third);
  const unsigned before_fourth = starts_before(fourth);
  const unsigned most_in_a_part =
      std::max(std::max(before_second, before_third - before_second),
               std::max(before_fourth - before_third, count - before_fourth));
  if (most_in_a_part <= 8 && !has_four_byte_leads(low, high)) {
    const unsigned parts[4] = {0, second, third, fourth};
    const unsigned parts_before[4] = {0, before_second, before_third,
                                      before_fourth};
    unsigned next[4];
    for (int part = 0; part < 4; ++part)
      next[part] =
          decode_step(p, starts, parts[part], out + parts_before[part]);
    for (int part = 0; part < 4; ++part)
      decode_step(p, starts, next[part], out + parts_before[part] + 4);
    return {false, decoded, count};
  }
  // Mostly ASCII with a few longer sequences, as in European text: eight
  // ASCII bytes are simply widened.
  const std::uint64_t ascii_bytes =
      ~(std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low))} |
        std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))}
            << 32);
  for (unsigned group = 0; group < 64; group += 8) {
    std::uint32_t *const group_out = out + starts_before(group);
    if ((ascii_bytes >> group & 0xFF) == 0xFF)
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(group_out),
                          _mm256_cvtepu8_epi32(_mm_loadl_epi64(
                              reinterpret_cast<const __m128i *>(p + group))));
    else
      decode_gathered(p + group,
                      static_cast<unsigned>(decoded_starts >> group) & 0xFF,
                      group_out);
  }
  return {false, decoded, count};
}

// Decodes in, checking it unless it is known to be well-formed up to
// `size`, and to end there or in a sequence cut short by the end of in.
template <bool kChecked>
QUORIN_AVX2 Utf8DecodeResult decode(std::string_view in, std::uint32_t *out,
                                    std::size_t size) noexcept {
  const auto *bytes = reinterpret_cast<const unsigned char *>(in.data());
  in = in.substr(0, size);
  // The checks read the three bytes before a block.
  const Utf8DecodeResult head =
      decode_utf8_until(in, 0, std::min<std::size_t>(size, 3), out, 0);
  if (head.status != Utf8DecodeStatus::ok)
    return head;
  // `at` is always where a sequence starts, and all before it are decoded.
  std::size_t at = head.bytes_read;
  std::size_t written = head.code_points_written;
  while (size - at >= kBlockReach) {
    const Block block = decode_block<kChecked>(bytes + at, out + written, 64);
    // The portable decoder finds the fault and says what it is.
    if (block.faulty)
      return decode_utf8_until(in, at, size, out, written);
    at += block.bytes;
    written += block.code_points;
  }
  const std::size_t rest_size = size - at;
  // Short texts, and short rests, cost less one sequence at a time than
  // copied.
  if (rest_size < kShortestRest || size < 32)
    return decode_utf8_until(in, at, size, out, written);
  // The rest, and the three bytes before it, in a copy padded with zero
  // bytes (each a sequence of its own, so that a sequence the end cuts
  // short is found ill-formed when checked), decoded to a scratch buffer: the
  // blocks may read and write past the text's end. The copy is made of 32-byte
  // pieces of the text, which may begin before the three bytes (never before
  // the text).
  alignas(32) unsigned char rest[32 + 3 + 2 * kBlockReach];
  alignas(32) std::uint32_t rest_out[2 * kBlockReach];
  unsigned char *const rest_begin = rest + 32 + 3;
  unsigned char *const rest_end = rest_begin + rest_size;
  for (std::size_t copied = 0; copied < rest_size + 3; copied += 32) {
    const std::size_t from = size - std::min(size, copied + 32);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(rest_end - (size - from)),
                        load32(bytes + from));
  }
  for (std::size_t padded = 0; padded < kBlockReach; padded += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(rest_end + padded),
                        _mm256_setzero_si256());
  std::size_t rest_at = 0, rest_written = 0;
  while (rest_at < rest_size) {
    const Block block =
        decode_block<kChecked>(rest_begin + rest_at, rest_out + rest_written,
                               static_cast<unsigned>(rest_size - rest_at));
    if (block.faulty)
      break;
    rest_at += block.bytes;
    rest_written += block.code_points;
  }
  std::memcpy(out + written, rest_out, rest_written * sizeof *rest_out);
  return decode_utf8_until(in, at + rest_at, size, out, written + rest_written);
}

} // namespace

QUORIN_AVX2 Utf8DecodeResult decode_utf8_avx2(std::string_view in,
                                              std::uint32_t *out) noexcept {
  return decode<true>(in, out, in.size());
}

QUORIN_AVX2 Utf8DecodeResult
decode_valid_utf8_avx2(std::string_view in, std::uint32_t *out) noexcept {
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
  if (result.status != Utf8DecodeStatus::ok || whole == in.size())
    return result;
  return {Utf8DecodeStatus::truncated_at_end, whole, result.code_points_written,
          in.size() - whole};
}

QUORIN_AVX2 char *encode_utf8_avx2(std::span<const std::uint32_t> in,
                                   char *out) noexcept {
  const std::uint32_t *p = in.data();
  const std::uint32_t *const end = p + in.size();
  // Each group writes 16 bytes per half, which four code points' room holds.
  while (end - p >= 16) {
    const __m256i first =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i second =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 8));
    const __m256i either = _mm256_or_si256(first, second);
    if (_mm256_testz_si256(either, _mm256_set1_epi32(~0x7F))) {
      // Narrowing keeps 128-bit halves apart; the permutation puts the
      // first eight code points before the second eight.
      const __m256i words = _mm256_permute4x64_epi64(
          _mm256_packus_epi32(first, second), 0b11011000);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                       _mm_packus_epi16(_mm256_castsi256_si128(words),
                                        _mm256_extracti128_si256(words, 1)));
      out += 16;
    } else if (_mm256_testz_si256(either, _mm256_set1_epi32(~0xFFFF))) {
      out = encode_group<false>(second, encode_group<false>(first, out));
    } else {
      out = encode_group<true>(second, encode_group<true>(first, out));
    }
    p += 16;
  }
  if (end - p >= 8) {
    out = encode_group<true>(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), out);
    p += 8;
  }
  return encode_utf8_portable(std::span<const std::uint32_t>(p, end), out);
}

} // namespace quorin::detail
