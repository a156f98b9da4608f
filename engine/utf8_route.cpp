// The UTF-8 route: one scan that decodes, substitutes, limits repeats and
// encodes, and ahead of it block copies of the ASCII text that needs
// nothing, found with vector compares. Stretches of text that are mostly
// not ASCII, however short, go instead through the code-point route a
// block at a time, decoded and encoded in bulk, with the same limit carried
// through. Bytes not known to be UTF-8 are checked on the way: by the
// vector decoder in blocks, a sequence at a time in the scan, and ASCII
// needs no check.
#include "utf8_route.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dispatch.h"
#include "repeat_limit.h"
#include "utf8.h"
#include "utf8_transcode.h"
#include "white_space.h"

namespace quorin::detail {
namespace {

constexpr std::size_t kBlock = 16;

// The scans below ask which ASCII bytes the repeat limit does not apply to
// (they end runs and are never cut) of one of two tests: the white space
// alone, with constants, for a normalizer without a scope, and a scope's
// exempt ASCII code points, as ranges, for one with a scope. Both answer
// for 16 bytes at once (0xFF in the bytes that are exempt ASCII, 0 in the
// others) and for one byte.
struct WhiteSpaceBytes {
#if defined(__SSE2__)
  // The compares are signed, so bytes from 0x80 on fall below the range.
  static __m128i bytes(__m128i v) {
    const auto byte = [](int b) { return _mm_set1_epi8(static_cast<char>(b)); };
    return _mm_or_si128(
        _mm_cmpeq_epi8(v, byte(kAsciiWhiteSpace.other)),
        _mm_and_si128(_mm_cmpgt_epi8(v, byte(kAsciiWhiteSpace.first - 1)),
                      _mm_cmplt_epi8(v, byte(kAsciiWhiteSpace.last + 1))));
  }
#endif
  static bool byte(unsigned char b) { return is_ascii_white_space(b); }
};

// A scope of other scripts leaves all of ASCII exempt: no ASCII byte is
// ever cut or continues a run.
struct AsciiBytes {
#if defined(__SSE2__)
  static __m128i bytes(__m128i v) {
    return _mm_cmpgt_epi8(v, _mm_set1_epi8(-1));
  }
#endif
  static bool byte(unsigned char b) { return b < 0x80; }
};

class ExemptRangeBytes {
public:
  explicit ExemptRangeBytes(const ActionTable &actions)
      : m_exempt_of_block0(actions.exempt_bitmap_of_block(0)) {
#if defined(__SSE2__)
    for (const ActionTable::ByteRange range : actions.ascii_exempt_ranges()) {
      // first - 1 wraps to -1 for 0, below every ASCII byte.
      m_after_first[m_count] =
          _mm_set1_epi8(static_cast<char>(range.first - 1));
      m_last[m_count] = _mm_set1_epi8(static_cast<char>(range.last));
      ++m_count;
    }
#endif
  }

#if defined(__SSE2__)
  // Signed compares again: bytes from 0x80 on are below every range, and
  // no byte is above 0x7F, the highest last there is.
  __m128i bytes(__m128i v) const {
    __m128i exempt = _mm_setzero_si128();
    for (std::size_t i = 0; i < m_count; ++i)
      exempt = _mm_or_si128(
          exempt, _mm_andnot_si128(_mm_cmpgt_epi8(v, m_last[i]),
                                   _mm_cmpgt_epi8(v, m_after_first[i])));
    return exempt;
  }
#endif
  // The scans copy only ASCII that substitution leaves as it is, whose
  // action is exempt exactly when the code point is.
  bool byte(unsigned char b) const {
    return b < 0x80 && ((m_exempt_of_block0[b >> 5] >> (b & 31)) & 1) != 0;
  }

private:
  const ActionTable::Bitmap &m_exempt_of_block0;
#if defined(__SSE2__)
  // At most 64 ranges of 128 code points that are apart.
  static constexpr std::size_t kMostRanges = 64;
  std::size_t m_count = 0;
  __m128i m_after_first[kMostRanges];
  __m128i m_last[kMostRanges];
#endif
};

// Examines 16 bytes of input. Returns a mask of the bytes that are not
// ASCII (bit i for byte i), and sets `runs` to a mask whose bit i says byte
// i equals byte i + 1 and is not exempt (bits 0..14; meaningful only where
// both bytes are ASCII).
template <class Exempt>
inline unsigned scan_ascii_block(const unsigned char *p, unsigned &runs,
                                 const Exempt &exempt) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i next = _mm_srli_si128(v, 1);
  const __m128i equal =
      _mm_andnot_si128(exempt.bytes(v), _mm_cmpeq_epi8(v, next));
  runs = static_cast<unsigned>(_mm_movemask_epi8(equal)) & 0x7FFF;
  return static_cast<unsigned>(_mm_movemask_epi8(v));
#else
  unsigned high = 0;
  runs = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    high |= static_cast<unsigned>(p[i] >> 7) << i;
    if (i + 1 < kBlock && p[i] == p[i + 1] && !exempt.byte(p[i]))
      runs |= 1u << i;
  }
  return high;
#endif
}

constexpr std::size_t kChunk = 64;

// The same test over 64 bytes at once, for the limited loop, where the
// per-block bookkeeping would otherwise cost more than the copy. Reads one
// byte past the chunk (p[64] must be readable); it only feeds bit 63 of the
// comparison, which is masked off. Bit i of `runs` covers bytes i, i + 1.
template <class Exempt>
inline std::uint64_t scan_ascii_chunk(const unsigned char *p,
                                      std::uint64_t &runs,
                                      const Exempt &exempt) {
  std::uint64_t high = 0;
  std::uint64_t equal = 0;
#if defined(__SSE2__)
  for (std::size_t k = 0; k < kChunk; k += kBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
    const __m128i next =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k + 1));
    high |=
        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)))
        << k;
    equal |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(
                 _mm_andnot_si128(exempt.bytes(v), _mm_cmpeq_epi8(v, next)))))
             << k;
  }
#else
  for (std::size_t i = 0; i < kChunk; ++i) {
    high |= static_cast<std::uint64_t>(p[i] >> 7) << i;
    if (p[i] == p[i + 1] && !exempt.byte(p[i]))
      equal |= std::uint64_t{1} << i;
  }
#endif
  runs = equal & ~(std::uint64_t{1} << 63);
  return high;
}

// Copies plain ASCII from p to out, 64 or 16 bytes at a time, while the
// repeat limit cannot cut anything in it: no run, together with the run the
// limit is counting when the text continues it, reaches past the threshold.
// A block that turns non-ASCII part way is copied up to there, and the last
// bytes of the text go through a padded copy, so short texts take this path
// too. Nothing copied holds a run longer than 2 (else it is refused), so the
// limit's state afterwards follows from the last two bytes. Returns how many
// bytes were copied and sets `refused` to how many bytes from there should
// go one by one before blocks are tried again.
// With kWrite false nothing is written: the bytes that would be copied are
// only counted, to find how much of a text comes out unchanged.
// Always inlined: called from several places in the loops, it would else
// be left a call, and the limit's state would live in memory, not in
// registers, across the loop.
template <bool kWrite = true, class Limit, class Exempt>
[[gnu::always_inline]] inline std::size_t
copy_ascii_blocks(const unsigned char *p, std::size_t available, char *out,
                  Limit &limit, const Exempt &exempt, std::size_t &refused) {
  std::size_t done = 0;
  refused = 1;
  // The limit's state lives in locals across the loops, so that one block's
  // test does not wait on the previous block's stores.
  CodePoint last = 0;
  Count count = 0;
  Count threshold = 0;
  if constexpr (kLimited<Limit>) {
    last = limit.last();
    count = limit.count();
    threshold = limit.threshold();
  }
  auto finish = [&] {
    if constexpr (kLimited<Limit>)
      limit.resume(last, count);
    return done;
  };

  {
    std::uint64_t runs = 0;
    while (available - done > kChunk) {
      const unsigned char *chunk = p + done;
      if (scan_ascii_chunk(chunk, runs, exempt) != 0)
        break; // the 16-byte loop below copies the ASCII part
      if constexpr (kLimited<Limit>) {
        std::uint64_t too_long = threshold == 1 ? runs : runs & (runs >> 1);
        if (chunk[0] == last && count + 1 + (runs & 1) > threshold)
          too_long |= 1;
        if (too_long != 0)
          break; // the 16-byte loop below finds where
        const unsigned char final = chunk[kChunk - 1];
        last = final | (0u - static_cast<CodePoint>(exempt.byte(final)));
        count = ((runs >> (kChunk - 2)) & 1) + 1;
      }
      if constexpr (kWrite)
        std::memcpy(out + done, chunk, kChunk);
      done += kChunk;
    }
  }

  unsigned char padded[kBlock];
  while (done < available) {
    const std::size_t left = available - done;
    const unsigned char *block = p + done;
    if (left < kBlock) {
      // The last bytes, padded with a non-ASCII byte that ends the copy.
      std::memset(padded, 0x80, kBlock);
      std::memcpy(padded, block, left);
      block = padded;
    }
    unsigned runs = 0;
    const unsigned high = scan_ascii_block(block, runs, exempt);
    const std::size_t ascii =
        high == 0 ? kBlock : static_cast<std::size_t>(__builtin_ctz(high));
    if (ascii == 0)
      return finish();
    runs &= (1u << (ascii - 1)) - 1; // pairs inside the ASCII part only
    if constexpr (kLimited<Limit>) {
      unsigned too_long = threshold == 1 ? runs : runs & (runs >> 1);
      const bool continues = block[0] == last;
      if (continues && count + 1 + (runs & 1) > threshold)
        too_long |= 1;
      if (too_long != 0) {
        refused = static_cast<std::size_t>(__builtin_ctz(too_long)) + 3;
        return finish();
      }
      const unsigned char final = block[ascii - 1];
      // The final run is at most 2 long; only when it covers all that is
      // copied can it continue the run counted before.
      Count final_run = ascii >= 2 ? ((runs >> (ascii - 2)) & 1) + 1 : 1;
      if (final_run == ascii && continues)
        final_run += count;
      last = final | (0u - static_cast<CodePoint>(exempt.byte(final)));
      count = final_run;
    }
    // A whole block's room is there whenever a whole block of input is.
    if constexpr (kWrite) {
      if (left >= kBlock)
        std::memcpy(out + done, block, kBlock);
      else
        std::memcpy(out + done, block, ascii);
    }
    done += ascii;
    if (ascii < kBlock)
      return finish();
  }
  return finish();
}

// A block is this many bytes of input at most, cut back to the start of a
// sequence: small enough that its code points, in and out, stay in the
// second-level cache, and large enough that the kernel's start on each
// block costs little (8 KiB took about a tenth longer on Ethiopic text).
constexpr std::size_t kCodePointBlock = 32 * 1024;
// How many bytes are looked at to tell whether the text ahead is mostly not
// ASCII (all that is left, when less is), and the share of them that must
// be: half.
constexpr std::size_t kProbe = 64;
// After a look that finds mostly ASCII, how far the text goes on before the
// next look: far enough that text with a rare character that is not ASCII
// pays next to nothing for the looks.
constexpr std::size_t kNextProbe = 4096;

// The bytes of p[0..kProbe) that are not ASCII.
inline unsigned count_non_ascii(const unsigned char *p) {
  unsigned count = 0;
#if defined(__SSE2__)
  for (std::size_t k = 0; k < kProbe; k += kBlock)
    count += static_cast<unsigned>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k))))));
#else
  for (std::size_t i = 0; i < kProbe; ++i)
    count += p[i] >> 7;
#endif
  return count;
}

// The same for the `size` bytes of a text's end, fewer than kProbe.
inline unsigned count_non_ascii(const unsigned char *p, std::size_t size) {
  unsigned count = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    // The high bits moved down and summed into the top byte (no POPCNT
    // here: the builtin would be a library call).
    count += static_cast<unsigned>(
        (((word & 0x8080808080808080u) >> 7) * 0x0101010101010101u) >> 56);
  }
  for (; i < size; ++i)
    count += p[i] >> 7;
  return count;
}

// Whether the text at p, with `left` bytes to its end, is mostly not ASCII.
inline bool mostly_not_ascii(const unsigned char *p, std::size_t left) {
  if (left >= kProbe)
    return 2 * count_non_ascii(p) >= kProbe;
  return 2 * count_non_ascii(p, left) >= left;
}

// How bytes are taken: trusted to be UTF-8 of scalar values, or checked.
enum class Checking { trusted, checked };

// The buffers a thread's blocks are decoded into and normalized into,
// kept from call to call.
struct BlockBuffers {
  CodePointBuffer in;
  CodePointBuffer out;
  Utf8Buffer encoded;
};
BlockBuffers &block_buffers() {
  thread_local BlockBuffers buffers;
  return buffers;
}

// Normalizes [p, stop), whole sequences, through the code-point route,
// writing its UTF-8 at out with `remaining` bytes of input left after it;
// returns the new end of the output. Checked, it returns nullptr, with
// nothing written, when the decoder stops short of stop.
template <Checking kChecking, class Limit>
char *normalize_block(const ActionTable &actions, const unsigned char *p,
                      const unsigned char *stop, std::size_t remaining,
                      char *out, Utf8Buffer &buffer, Limit &limit,
                      const Kernels &kernels) {
  BlockBuffers &buffers = block_buffers();
  const std::string_view bytes(reinterpret_cast<const char *>(p),
                               static_cast<std::size_t>(stop - p));
  std::uint32_t *decoded = buffers.in.start(bytes.size());
  const Transcoder &transcode = transcoder(kernels.transcoder);
  Utf8DecodeResult read;
  if constexpr (kChecking == Checking::checked) {
    read = transcode.decode(bytes, decoded);
    if (read.status != Utf8DecodeStatus::ok)
      return nullptr;
  } else {
    read = transcode.decode_valid(bytes, decoded);
  }
  // Valid text of scalar values: there is no surrogate to report.
  static_cast<void>(kernels.code_points<Limit>()(
      actions, std::span<const CodePoint>(decoded, read.code_points_written),
      buffers.out, limit));
  const std::span<const std::uint32_t> result = buffers.out.view();
  // The encoder wants room for 4 bytes a code point; where the output
  // buffer lacks it, the block is encoded aside and copied at its size.
  const std::size_t widest = 4 * result.size();
  const std::size_t room =
      buffer.capacity() - static_cast<std::size_t>(out - buffer.data());
  if (room >= widest + remaining)
    return transcode.encode(result, out);
  char *aside = buffers.encoded.start(widest);
  const std::size_t size =
      static_cast<std::size_t>(transcode.encode(result, aside) - aside);
  out = buffer.make_room(out, size + remaining);
  std::memcpy(out, aside, size);
  return out + size;
}

// When the text at p (not ASCII) is mostly not ASCII, normalizes a block
// of it, whole sequences, through the code-point route and returns where
// the block ends; else returns p and out, and nothing is done. Kept out of the
// loop, whose registers it would else crowd.
// Where a block ends in the input and in the output (nullptr: the checked
// decoder stopped in it, and an ill-formed sequence starts in it or right
// after it).
struct Block {
  const unsigned char *stop;
  char *out;
};
template <Checking kChecking, class Limit>
[[gnu::noinline, gnu::cold]] Block
normalize_blocks(const ActionTable &actions, const unsigned char *p,
                 const unsigned char *end, char *out, Utf8Buffer &buffer,
                 Limit &limit, const Kernels &kernels) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (!mostly_not_ascii(p, left))
    return {p, out};
  // Cut back to a byte that is not a continuation byte, so that a sequence
  // the block's end cuts short is ill-formed in the text too. Bytes not
  // known to be UTF-8 may have no such byte: then the block is more than
  // four continuation bytes long, so one of them is ill-formed.
  const unsigned char *stop = p + std::min(left, kCodePointBlock);
  while (stop != end && stop - p > 1 && (*stop & 0xC0) == 0x80)
    --stop;
  return {stop, normalize_block<kChecking>(actions, p, stop,
                                           static_cast<std::size_t>(end - stop),
                                           out, buffer, limit, kernels)};
}

// The limit a loop starts from, made inside the loop's function, where the
// compiler sees that a threshold is not 0 and so that a code point that
// starts a run is written without a count; and the state it leaves.
template <class Limit>
Limit make_limit(Count threshold, const RunState &state) {
  if constexpr (kLimited<Limit>) {
    if (threshold == 0)
      __builtin_unreachable();
    return RunLimit(threshold, state);
  } else {
    return NoLimit{};
  }
}
template <class Limit> void keep_state(const Limit &limit, RunState &state) {
  if constexpr (kLimited<Limit>)
    state = limit.state();
}

// Which code points are exempt from the limit: white space alone, or also
// everything outside a scope, which may be whole scripts. With a scope, an
// exempt code point that is written as it is takes the path of kept ones,
// instead of that of mapped ones with its encoding and mispredictions.
enum class Exemption { white_space, scope };

// Output room: the loop keeps the room left in the buffer at least as large
// as the input left to read. Keeping or mapping a code point writes no more
// than it consumes (unless an action says kGrows), so only replacements
// and growing maps need to check for room.
//
// Each loop is a function of its own, starting on a cache line: where the
// linker happened to put it, and so how its branches fell across lines,
// made the same loop up to 1.8 times slower on non-ASCII text (AMD EPYC).
//
// Checked, the first ill-formed sequence goes to `error`, and the loop ends
// there: everything before it has been checked, so it is the text's first.
template <class Limit, Exemption kExemption = Exemption::white_space,
          Checking kChecking = Checking::trusted, class Exempt>
[[gnu::noinline, gnu::aligned(64)]] NormalizedOrKept
utf8_loop(const ActionTable &actions, std::string_view text, Utf8Buffer &buffer,
          Count threshold, RunState &state, const Exempt &exempt,
          const Kernels &kernels, std::optional<Utf8Error> *error = nullptr) {
  constexpr bool kChecked = kChecking == Checking::checked;
  Limit limit = make_limit<Limit>(threshold, state);
  const auto *const begin =
      reinterpret_cast<const unsigned char *>(text.data());
  const auto *p = begin;
  const auto *const end = p + text.size();
  const ActionTable::Reader lookup = actions.reader();
  const bool copy_ascii = actions.ascii_unchanged();
  // After a block that could not be copied whole, the next bytes go one by
  // one, so that a run or a mapped byte does not cost a block test per byte.
  const unsigned char *scalar_until = p;
  // Where the text ahead is next looked at to choose between this loop and
  // blocks through the code-point route.
  const unsigned char *probe_at = p;

  // Much text needs nothing at all: find how much of it, reading only, and
  // copy that part in one go (or not at all, when it is the whole text).
  std::size_t unchanged = 0;
  if (copy_ascii) {
    std::size_t refused;
    unchanged = copy_ascii_blocks<false>(p, text.size(), nullptr, limit, exempt,
                                         refused);
    if (unchanged == text.size()) {
      keep_state(limit, state);
      return NormalizedOrKept::kept;
    }
    scalar_until = p + unchanged + refused;
  }
  // Room for what a block of code points may widen to, so that it is
  // encoded in place rather than aside and copied.
  char *out = buffer.start(text.size() +
                           std::min(3 * text.size(), 4 * kCodePointBlock));
  std::memcpy(out, p, unchanged);
  out += unchanged;
  p += unchanged;

  while (p < end) {
    if (*p < 0x80) {
      if (copy_ascii && p >= scalar_until) {
        std::size_t refused;
        const std::size_t copied = copy_ascii_blocks(
            p, static_cast<std::size_t>(end - p), out, limit, exempt, refused);
        p += copied;
        out += copied;
        if (p == end)
          break;
        scalar_until = p + refused;
      }
    } else if (p >= probe_at) [[unlikely]] {
      // The limit and the cursor go through copies, so that the loop keeps
      // its own in registers: with their addresses taken, every byte written
      // through out could change them.
      Limit block_limit = limit;
      const Block block = normalize_blocks<kChecking>(
          actions, p, end, out, buffer, block_limit, kernels);
      if constexpr (kChecked) {
        if (block.out == nullptr) [[unlikely]] {
          // Found from where the block starts, with the end of the whole
          // text, which the block's end is not.
          const std::size_t at = static_cast<std::size_t>(p - begin);
          *error = find_invalid_utf8(text.substr(at));
          (*error)->offset += at;
          return NormalizedOrKept::normalized;
        }
      }
      if (block.stop == p) {
        probe_at = p + kNextProbe;
      } else {
        limit = block_limit;
        p = block.stop;
        out = block.out;
        continue;
      }
    }
    if constexpr (kChecked) {
      if (*p >= 0x80) {
        Utf8Error found;
        if (utf8_sequence_length(text, static_cast<std::size_t>(p - begin),
                                 found) == 0) [[unlikely]] {
          *error = found;
          return NormalizedOrKept::normalized;
        }
      }
    }
    std::size_t length;
    const CodePoint c = utf8::decode(p, length);
    const std::uint32_t action = lookup.find(c);
    const std::size_t remaining = static_cast<std::size_t>(end - p) - length;
    constexpr bool kScoped = kExemption == Exemption::scope;
    constexpr std::uint32_t kNotAsItIs =
        kScoped ? ~(ActionTable::kEmit | ActionTable::kExempt) : ~0u;
    if ((action & kNotAsItIs) == 0) {
      std::memcpy(out, p, length);
      if constexpr (kScoped)
        out += limit.admit(c, action & ActionTable::kExempt) ? length : 0;
      else
        out += limit.admit(c, false) ? length : 0;
    } else if (action & ActionTable::kReplace) {
      const ActionTable::ReplacementText &replacement =
          actions.replacement_text(action);
      out = buffer.make_room(out, replacement.utf8_size + remaining);
      if constexpr (kLimited<Limit>) {
        const std::uint32_t *flagged = actions.flagged_code_points(replacement);
        for (std::size_t i = 0; i < replacement.code_points_size; ++i) {
          const CodePoint x = flagged[i] & ActionTable::kPayload;
          if (limit.admit(x, flagged[i] & ActionTable::kExempt))
            out = utf8::encode(x, out);
        }
      } else {
        std::memcpy(out, actions.utf8(replacement), replacement.utf8_size);
        out += replacement.utf8_size;
      }
    } else {
      const CodePoint m = ActionTable::emitted(c, action);
      if (action & ActionTable::kGrows)
        out = buffer.make_room(out, 4 + remaining);
      char *const next = utf8::encode(m, out);
      out = limit.admit(m, action & ActionTable::kExempt) ? next : out;
    }
    p += length;
  }
  buffer.finish(out);
  keep_state(limit, state);
  return NormalizedOrKept::normalized;
}

template <Checking kChecking>
NormalizedOrKept
normalize_utf8(const ActionTable &actions, std::string_view text,
               Utf8Buffer &result, Count threshold, RunState &state,
               const Kernels &kernels, std::optional<Utf8Error> *error) {
  constexpr Exemption kWhiteSpace = Exemption::white_space;
  if (threshold == 0)
    return utf8_loop<NoLimit, kWhiteSpace, kChecking>(
        actions, text, result, threshold, state, WhiteSpaceBytes{}, kernels,
        error);
  if (actions.exempt_is_white_space())
    return utf8_loop<RunLimit, kWhiteSpace, kChecking>(
        actions, text, result, threshold, state, WhiteSpaceBytes{}, kernels,
        error);
  constexpr Exemption kScope = Exemption::scope;
  const auto &ranges = actions.ascii_exempt_ranges();
  if (ranges.size() == 1 && ranges[0].first == 0 && ranges[0].last == 0x7F)
    return utf8_loop<RunLimit, kScope, kChecking>(
        actions, text, result, threshold, state, AsciiBytes{}, kernels, error);
  if (actions.ascii_exempt_is_white_space())
    return utf8_loop<RunLimit, kScope, kChecking>(
        actions, text, result, threshold, state, WhiteSpaceBytes{}, kernels,
        error);
  return utf8_loop<RunLimit, kScope, kChecking>(
      actions, text, result, threshold, state, ExemptRangeBytes(actions),
      kernels, error);
}

} // namespace

NormalizedOrKept normalize_utf8(const ActionTable &actions,
                                std::string_view text, Utf8Buffer &result,
                                Count threshold, RunState &state,
                                const Kernels &kernels) {
  return normalize_utf8<Checking::trusted>(actions, text, result, threshold,
                                           state, kernels, nullptr);
}

NormalizedOrKept normalize_utf8_checked(const ActionTable &actions,
                                        std::string_view bytes,
                                        Utf8Buffer &result, Count threshold,
                                        RunState &state, const Kernels &kernels,
                                        std::optional<Utf8Error> &error) {
  error.reset();
  return normalize_utf8<Checking::checked>(actions, bytes, result, threshold,
                                           state, kernels, &error);
}

namespace {

// The bits set in a word (POPCNT is not assumed: the builtin would be a
// library call).
inline unsigned bits_set(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

// The same, as the two ways of counting that the texts together are
// indexed with: the one above anywhere, the processor's own instruction
// inside a function built for it (where the builtin is that instruction,
// not a library call).
struct CountedInWord {
  [[gnu::always_inline]] static unsigned bits(std::uint64_t x) {
    return bits_set(x);
  }
};
struct CountedByInstruction {
  [[gnu::always_inline]] static unsigned bits(std::uint64_t x) {
    return static_cast<unsigned>(__builtin_popcountll(x));
  }
};

// Which of the 64 bytes at p start a sequence (are no continuation byte),
// as bits.
[[gnu::always_inline]] inline std::uint64_t
sequence_starts(const unsigned char *p) {
  std::uint64_t starts = 0;
#if defined(__SSE2__)
  for (std::size_t k = 0; k < 64; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
    const __m128i continuation =
        _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))),
                       _mm_set1_epi8(static_cast<char>(0x80)));
    starts |= static_cast<std::uint64_t>(
                  static_cast<unsigned>(_mm_movemask_epi8(continuation)))
              << k;
  }
  return ~starts;
#else
  for (std::size_t i = 0; i < 64; ++i)
    starts |= static_cast<std::uint64_t>((p[i] & 0xC0) != 0x80) << i;
  return starts;
#endif
}

// Which code point of a text of UTF-8 a byte that starts a sequence
// starts: the sequences starting before it, counted a word of bits at a
// time (BitCount: how bits are counted). Kept by each thread, from text
// to text.
template <class BitCount> class CodePointIndex {
public:
  [[gnu::always_inline]] void index(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t words = text.size() / 64;
    m_starts.resize(words + 1);
    m_before.resize(words + 1);
    std::size_t before = 0;
    for (std::size_t w = 0; w < words; ++w) {
      m_before[w] = before;
      m_starts[w] = sequence_starts(p + 64 * w);
      before += BitCount::bits(m_starts[w]);
    }
    // The last bytes, from a copy padded to a word.
    unsigned char last[64] = {};
    std::memcpy(last, p + 64 * words, text.size() - 64 * words);
    m_before[words] = before;
    m_starts[words] = sequence_starts(last);
  }

  // The code point at the byte `at` (before the text's end).
  [[gnu::always_inline]] std::size_t operator[](std::size_t at) const {
    const std::uint64_t below = (std::uint64_t{1} << (at % 64)) - 1;
    return m_before[at / 64] + BitCount::bits(m_starts[at / 64] & below);
  }

  // Whether the byte `at` starts a sequence.
  [[gnu::always_inline]] bool starts_sequence(std::size_t at) const {
    return (m_starts[at / 64] >> (at % 64)) & 1;
  }

private:
  std::vector<std::uint64_t> m_starts;
  std::vector<std::size_t> m_before;
};

// Which code points of a text take more than one, two and three bytes in
// UTF-8, as bits, 64 code points a word, with the bytes they add before
// each word (BitCount: how bits are counted). Kept by each thread.
template <class BitCount> class Utf8Lengths {
public:
  [[gnu::always_inline]] void measure(std::span<const std::uint32_t> text) {
    const std::size_t words = text.size() / 64 + 1;
    m_words.resize(words);
    std::size_t added = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const std::size_t from = 64 * w;
      const std::size_t count = std::min<std::size_t>(64, text.size() - from);
      Word &word = m_words[w];
      word.added_before = added;
      above_bounds(text.data() + from, count, word);
      added += BitCount::bits(word.above[0]) + BitCount::bits(word.above[1]) +
               BitCount::bits(word.above[2]);
    }
  }

  // The UTF-8 bytes of the code points before `at` (at most the text's
  // size).
  [[gnu::always_inline]] std::size_t bytes_before(std::size_t at) const {
    const Word &word = m_words[at / 64];
    const std::uint64_t below = (std::uint64_t{1} << (at % 64)) - 1;
    return at + word.added_before + BitCount::bits(word.above[0] & below) +
           BitCount::bits(word.above[1] & below) +
           BitCount::bits(word.above[2] & below);
  }

private:
  struct Word {
    std::uint64_t above[3]; // above U+007F, U+07FF, U+FFFF
    std::size_t added_before;
  };

  [[gnu::always_inline]] static void
  above_bounds(const std::uint32_t *p, std::size_t count, Word &word) {
    word.above[0] = word.above[1] = word.above[2] = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen at a time: each bound's compares packed to bytes, then bits
    // (code points are below 2^31, so the signed compares are right).
    const __m128i bounds[3] = {_mm_set1_epi32(0x7F), _mm_set1_epi32(0x7FF),
                               _mm_set1_epi32(0xFFFF)};
    for (; i + 16 <= count; i += 16) {
      __m128i v[4];
      for (std::size_t k = 0; k < 4; ++k)
        v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i) + k);
      for (std::size_t b = 0; b < 3; ++b) {
        const __m128i low = _mm_packs_epi32(_mm_cmpgt_epi32(v[0], bounds[b]),
                                            _mm_cmpgt_epi32(v[1], bounds[b]));
        const __m128i high = _mm_packs_epi32(_mm_cmpgt_epi32(v[2], bounds[b]),
                                             _mm_cmpgt_epi32(v[3], bounds[b]));
        word.above[b] |= static_cast<std::uint64_t>(static_cast<unsigned>(
                             _mm_movemask_epi8(_mm_packs_epi16(low, high))))
                         << i;
      }
    }
#endif
    for (; i < count; ++i) {
      word.above[0] |= static_cast<std::uint64_t>(p[i] > 0x7F) << i;
      word.above[1] |= static_cast<std::uint64_t>(p[i] > 0x7FF) << i;
      word.above[2] |= static_cast<std::uint64_t>(p[i] > 0xFFFF) << i;
    }
  }

  std::vector<Word> m_words;
};

template <class Limit, class BitCount>
[[gnu::always_inline]] inline bool
normalize_adjoining(const ActionTable &actions, std::string_view bytes,
                    std::span<const std::string_view> texts, Count threshold,
                    Utf8Buffer &out, std::vector<std::size_t> &ends,
                    const Kernels &kernels) {
  BlockBuffers &buffers = block_buffers();
  const Transcoder &transcode = transcoder(kernels.transcoder);
  // Indexed before decoding: this pass, whose loads do not wait on one
  // another, brings the bytes into the cache, where the decoder, each of
  // whose loads waits on the one before, takes a third of the time it
  // takes reading them from memory at whatever pace the prefetcher keeps.
  thread_local CodePointIndex<BitCount> index;
  index.index(bytes);
  std::uint32_t *const decoded = buffers.in.start(bytes.size());
  const Utf8DecodeResult read = transcode.decode(bytes, decoded);
  if (read.status != Utf8DecodeStatus::ok)
    return false;
  const std::size_t size = read.code_points_written;
  // Where each text but the first starts among the code points, as the
  // kernel takes it, and where it starts in the result, as it tells it.
  // The texts come in order, so each word of bits is made in a register
  // and stored once.
  thread_local std::vector<std::uint64_t> start_bits;
  thread_local std::vector<std::size_t> result_starts;
  start_bits.assign(size / 64 + 2, 0);
  result_starts.resize(texts.size() + 1);
  std::size_t starting = 0;
  std::size_t word = 0;
  std::uint64_t bits = 0;
  // The next group's bytes most likely follow (a column's elements lie end
  // to end), and its results these ones': the line a group ahead of each
  // text's start is asked for, to arrive while this loop and the kernel
  // work instead of in the passes that read or write it first (1 ms of 37
  // on a million short strings). A prefetch never faults, wherever it
  // points.
  const auto next_bytes =
      reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size();
  const auto next_results =
      reinterpret_cast<std::uintptr_t>(out.data()) + out.size() + bytes.size();
  for (const std::string_view text : texts) {
    if (text.empty())
      continue;
    const auto at = static_cast<std::size_t>(text.data() - bytes.data());
    __builtin_prefetch(reinterpret_cast<const void *>(next_bytes + at), 0, 1);
    __builtin_prefetch(reinterpret_cast<const void *>(next_results + at), 1, 1);
    if (!index.starts_sequence(at))
      return false; // not UTF-8 on its own
    const std::size_t code_point = index[at];
    if (code_point / 64 != word) {
      start_bits[word] = bits;
      word = code_point / 64;
      bits = 0;
    }
    bits |= std::uint64_t{1} << (code_point % 64);
    ++starting;
  }
  start_bits[word] = bits;
  // The first text starts at 0, afresh anyway, and is not told.
  start_bits[0] &= ~std::uint64_t{1};
  --starting;
  Limit limit = make_limit<Limit>(threshold, RunState{});
  // Valid text of scalar values: there is no surrogate to report.
  static_cast<void>(kernels.texts<Limit>()(
      actions, std::span<const CodePoint>(decoded, size),
      TextStarts(start_bits.data(), result_starts.data()), buffers.out, limit));
  const std::span<const std::uint32_t> all = buffers.out.view();
  result_starts[starting] = all.size();

  // Where each text ends, from its code points' UTF-8 lengths: each takes
  // one byte and one more for each bound it is above, so the bytes before
  // a code point are its index plus the bits set before it in three masks.
  thread_local Utf8Lengths<BitCount> lengths;
  lengths.measure(all);
  const std::size_t first_end = ends.size();
  ends.resize(first_end + texts.size());
  std::size_t *end_at = ends.data() + first_end;
  const std::size_t base = out.size();
  std::size_t byte_at = base;
  const std::size_t *next_start = result_starts.data();
  for (const std::string_view text : texts) {
    if (!text.empty())
      byte_at = base + lengths.bytes_before(*next_start++);
    *end_at++ = byte_at;
  }
  // Encoded in one go, straight into out.
  char *const cursor = out.make_room(out.data() + out.size(), 4 * all.size());
  out.finish(transcode.encode(all, cursor));
  return true;
}

// The function above, counting bits in a word for the portable kernel, and
// with the processor's instruction for a vector one (every processor with
// AVX2 has it): a bit count for each text and each 64 bytes.
template <class Limit>
bool normalize_adjoining_portably(const ActionTable &actions,
                                  std::string_view bytes,
                                  std::span<const std::string_view> texts,
                                  Count threshold, Utf8Buffer &out,
                                  std::vector<std::size_t> &ends,
                                  const Kernels &kernels) {
  return normalize_adjoining<Limit, CountedInWord>(
      actions, bytes, texts, threshold, out, ends, kernels);
}

#if defined(QUORIN_X86_KERNELS)
template <class Limit>
[[gnu::target("popcnt")]] bool normalize_adjoining_with_popcnt(
    const ActionTable &actions, std::string_view bytes,
    std::span<const std::string_view> texts, Count threshold, Utf8Buffer &out,
    std::vector<std::size_t> &ends, const Kernels &kernels) {
  return normalize_adjoining<Limit, CountedByInstruction>(
      actions, bytes, texts, threshold, out, ends, kernels);
}
#endif

template <class Limit>
bool normalize_adjoining(const ActionTable &actions, std::string_view bytes,
                         std::span<const std::string_view> texts,
                         Count threshold, Utf8Buffer &out,
                         std::vector<std::size_t> &ends,
                         const Kernels &kernels) {
#if defined(QUORIN_X86_KERNELS)
  if (kernels.kernel != Kernel::portable)
    return normalize_adjoining_with_popcnt<Limit>(
        actions, bytes, texts, threshold, out, ends, kernels);
#endif
  return normalize_adjoining_portably<Limit>(actions, bytes, texts, threshold,
                                             out, ends, kernels);
}

} // namespace

bool normalize_adjoining_texts(const ActionTable &actions,
                               std::string_view bytes,
                               std::span<const std::string_view> texts,
                               Count threshold, Utf8Buffer &out,
                               std::vector<std::size_t> &ends,
                               const Kernels &kernels) {
  if (threshold == 0)
    return normalize_adjoining<NoLimit>(actions, bytes, texts, threshold, out,
                                        ends, kernels);
  return normalize_adjoining<RunLimit>(actions, bytes, texts, threshold, out,
                                       ends, kernels);
}

} // namespace quorin::detail
