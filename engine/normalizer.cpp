// Normalizer construction and the normalize loop.
//
// The two passes of the algorithm (substitute/expand, then limit repeats)
// run fused in one scan. That is exact because the repeat limit only needs,
// for each code point the substitution pass emits, whether it is white space
// and how many equal code points directly precede it; both are known at the
// moment the code point is emitted. Substitution is composed ahead of time:
// for each input code point c the ActionTable holds what char_map and then
// labialized_map (looked up with char_map's result) make of it, so a code
// point costs one direct-indexed lookup instead of two hash lookups.
#include "normalizer.h"

#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine_internal.h"
#include "utf8.h"

namespace quorin {

using detail::ActionTable;
using detail::kCodePointMask;
using detail::NoLimit;
using detail::RunLimit;

void ExpansionTable::insert_or_assign(CodePoint key, std::string text) {
  const std::uint32_t index = m_index.find(key);
  if (index != kNoIndex) {
    m_texts[index] = std::move(text);
    return;
  }
  m_texts.push_back(std::move(text));
  m_index.insert_or_assign(key, static_cast<std::uint32_t>(m_texts.size() - 1));
}

namespace {

constexpr CodePoint kWhiteSpaceCodePoints[] = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
static_assert(std::size(kWhiteSpaceCodePoints) == 25);

std::uint32_t white_space_flag(CodePoint c) {
  return is_white_space(c) ? ActionTable::kWhiteSpace : 0;
}

int utf8_length(CodePoint c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

} // namespace

detail::ActionTable::ActionTable(const CharTable &char_map,
                                 const ExpansionTable &labialized_map) {
  // Replacement texts, numbered in the order they are stored.
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  CodePointMap<std::uint32_t, kNone> expansion_of;
  labialized_map.for_each([&](CodePoint key, std::string_view text) {
    Expansion e{m_utf8.size(), text.size(), m_code_points.size(), 0,
                true,          false};
    m_utf8.append(text);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    CodePoint previous = kNoCodePoint;
    while (p < end) {
      std::size_t length;
      const CodePoint c = utf8::decode(p, length);
      m_code_points.push_back(c | white_space_flag(c));
      m_plain_code_points.push_back(c);
      if (c == previous && !is_white_space(c))
        e.run_free = false;
      previous = c;
      e.last_is_white_space = is_white_space(c);
      p += length;
    }
    e.code_points_size = m_code_points.size() - e.code_points_begin;
    CompactExpansion &x = m_compact_expansions.emplace_back();
    x.size = static_cast<std::uint32_t>(e.code_points_size);
    x.slow_unlimited = x.size == 0 || x.size > kShortExpansion;
    x.slow_limited = x.slow_unlimited || !e.run_free;
    for (std::size_t i = 0; i <= kShortExpansion && x.size != 0; ++i) {
      const std::size_t from = i < x.size ? i : x.size - 1;
      x.code_points[i] = m_plain_code_points[e.code_points_begin + from];
    }
    if (x.size != 0) {
      x.first_is_white_space = is_white_space(x.code_points[0]);
      const CodePoint last =
          m_plain_code_points[e.code_points_begin + x.size - 1];
      x.last_after = is_white_space(last) ? kNoCodePoint : last;
    }
    expansion_of.insert_or_assign(
        key, static_cast<std::uint32_t>(m_expansions.size()));
    m_expansions.push_back(e);
  });

  // Room to copy a short replacement as four code points at once.
  m_plain_code_points.resize(m_plain_code_points.size() + kShortExpansion);

  // What the second lookup makes of m, the code point char_map produced.
  // What input code point c becomes when char_map has made m of it.
  auto action_for = [&](CodePoint c, CodePoint m) -> std::uint32_t {
    const std::uint32_t index = expansion_of.find(m);
    if (index != kNone)
      return kExpand | index;
    const std::uint32_t grows = utf8_length(m) > utf8_length(c) ? kGrows : 0;
    return kEmit | white_space_flag(m) | grows | (c ^ m);
  };

  for (CodePoint w : kWhiteSpaceCodePoints)
    m_actions.insert_or_assign(w, action_for(w, w));
  labialized_map.for_each([&](CodePoint key, std::string_view) {
    m_actions.insert_or_assign(key, action_for(key, key));
  });
  char_map.for_each([&](CodePoint key, CodePoint value) {
    m_actions.insert_or_assign(key, action_for(key, value));
  });

  // Surrogate code points never reach the UTF-8 route, but a caller of the
  // code-point route may pass them: they lead to a record of their own, so
  // that the loops can report them at no cost to any other code point.
  const auto surrogate = static_cast<std::uint32_t>(m_expansions.size());
  m_expansions.push_back(Expansion{0, 0, m_code_points.size(), 0, true, false});
  CompactExpansion &marker = m_compact_expansions.emplace_back();
  marker.slow_unlimited = marker.slow_limited = marker.surrogate = true;
  for (CodePoint c = 0xD800; c <= 0xDFFF; ++c)
    m_actions.insert_or_assign(c, kExpand | surrogate);

  for (CodePoint c = 0; c < 0x80; ++c) {
    const std::uint32_t action = find(c);
    if ((action & (kExpand | kPayload)) != 0)
      m_ascii_unchanged = false;
    if (action & kExpand) {
      const Expansion &e = expansion(action);
      for (std::size_t i = 0; i < e.utf8_size; ++i)
        if (static_cast<unsigned char>(m_utf8[e.utf8_begin + i]) >= 0x80)
          m_ascii_stays_ascii = false;
    } else if ((c ^ (action & kPayload)) >= 0x80) {
      m_ascii_stays_ascii = false;
    }
  }

  m_bitmap_of_block.assign(CharTable::kPageCount, 0);
  m_bitmaps.emplace_back().fill(0);
  m_actions.for_each([&](CodePoint c, std::uint32_t action) {
    const std::uint32_t block = c >> 8;
    const bool changes = (action & (kExpand | kPayload)) != 0;
    if (!changes && !(block != 0 && (action & kWhiteSpace)))
      return;
    std::uint16_t &bitmap = m_bitmap_of_block[block];
    if (bitmap == 0) {
      m_bitmaps.emplace_back().fill(0);
      bitmap = static_cast<std::uint16_t>(m_bitmaps.size() - 1);
    }
    m_bitmaps[bitmap][(c & 0xFF) >> 5] |= 1u << (c & 31);
  });
}

namespace {

constexpr std::size_t kBlock = 16;

constexpr bool is_ascii_white_space(unsigned char b) {
  return b == 0x20 || (b >= 0x09 && b <= 0x0D);
}

// Examines 16 bytes of input. Returns a mask of the bytes that are not
// ASCII (bit i for byte i), and sets `runs` to a mask whose bit i says byte
// i equals byte i + 1 and is not white space (bits 0..14; meaningful only
// where both bytes are ASCII).
inline unsigned scan_ascii_block(const unsigned char *p, unsigned &runs) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i next = _mm_srli_si128(v, 1);
  const __m128i white =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x20)),
                   _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)),
                                 _mm_cmplt_epi8(v, _mm_set1_epi8(0x0E))));
  const __m128i equal = _mm_andnot_si128(white, _mm_cmpeq_epi8(v, next));
  runs = static_cast<unsigned>(_mm_movemask_epi8(equal)) & 0x7FFF;
  return static_cast<unsigned>(_mm_movemask_epi8(v));
#else
  unsigned high = 0;
  runs = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    high |= static_cast<unsigned>(p[i] >> 7) << i;
    if (i + 1 < kBlock && p[i] == p[i + 1] && !is_ascii_white_space(p[i]))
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
inline std::uint64_t scan_ascii_chunk(const unsigned char *p,
                                      std::uint64_t &runs) {
  std::uint64_t high = 0;
  std::uint64_t equal = 0;
#if defined(__SSE2__)
  for (std::size_t k = 0; k < kChunk; k += kBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
    const __m128i next =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k + 1));
    const __m128i white =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x20)),
                     _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)),
                                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x0E))));
    high |=
        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)))
        << k;
    equal |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(
                 _mm_andnot_si128(white, _mm_cmpeq_epi8(v, next)))))
             << k;
  }
#else
  for (std::size_t i = 0; i < kChunk; ++i) {
    high |= static_cast<std::uint64_t>(p[i] >> 7) << i;
    if (p[i] == p[i + 1] && !is_ascii_white_space(p[i]))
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
template <bool kWrite = true, class Limit>
std::size_t copy_ascii_blocks(const unsigned char *p, std::size_t available,
                              char *out, Limit &limit, std::size_t &refused) {
  constexpr bool kLimited = !std::is_same_v<Limit, NoLimit>;
  std::size_t done = 0;
  refused = 1;
  // The limit's state lives in locals across the loops, so that one block's
  // test does not wait on the previous block's stores.
  CodePoint last = 0;
  Count count = 0;
  Count threshold = 0;
  if constexpr (kLimited) {
    last = limit.last();
    count = limit.count();
    threshold = limit.threshold();
  }
  auto finish = [&] {
    if constexpr (kLimited)
      limit.resume(last, count);
    return done;
  };

  {
    std::uint64_t runs = 0;
    while (available - done > kChunk) {
      const unsigned char *chunk = p + done;
      if (scan_ascii_chunk(chunk, runs) != 0)
        break; // the 16-byte loop below copies the ASCII part
      if constexpr (kLimited) {
        std::uint64_t too_long = threshold == 1 ? runs : runs & (runs >> 1);
        if (chunk[0] == last && count + 1 + (runs & 1) > threshold)
          too_long |= 1;
        if (too_long != 0)
          break; // the 16-byte loop below finds where
        const unsigned char final = chunk[kChunk - 1];
        last =
            final | (0u - static_cast<CodePoint>(is_ascii_white_space(final)));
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
    const unsigned high = scan_ascii_block(block, runs);
    const std::size_t ascii =
        high == 0 ? kBlock : static_cast<std::size_t>(__builtin_ctz(high));
    if (ascii == 0)
      return finish();
    runs &= (1u << (ascii - 1)) - 1; // pairs inside the ASCII part only
    if constexpr (kLimited) {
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
      last = final | (0u - static_cast<CodePoint>(is_ascii_white_space(final)));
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

// Output room: each loop below keeps the room left in the buffer at least as
// large as the input left to read. Keeping or mapping a code point writes no
// more than it consumes (unless an action says kGrows), so only expansions
// and growing maps need to check for room.
// Returns false, with nothing written, when the text comes out unchanged.
template <class Limit>
bool normalize_utf8(const ActionTable &actions, std::string_view text,
                    Utf8Buffer &buffer, Limit limit) {
  constexpr bool kLimited = !std::is_same_v<Limit, NoLimit>;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *const end = p + text.size();
  const ActionTable::Reader lookup = actions.reader();
  const bool copy_ascii = actions.ascii_unchanged();
  // After a block that could not be copied whole, the next bytes go one by
  // one, so that a run or a mapped byte does not cost a block test per byte.
  const unsigned char *scalar_until = p;

  // Much text needs nothing at all: find how much of it, reading only, and
  // copy that part in one go (or not at all, when it is the whole text).
  std::size_t unchanged = 0;
  if (copy_ascii) {
    std::size_t refused;
    unchanged =
        copy_ascii_blocks<false>(p, text.size(), nullptr, limit, refused);
    if (unchanged == text.size())
      return false;
    scalar_until = p + unchanged + refused;
  }
  char *out = buffer.start(text.size());
  std::memcpy(out, p, unchanged);
  out += unchanged;
  p += unchanged;

  while (p < end) {
    if (copy_ascii && *p < 0x80 && p >= scalar_until) {
      std::size_t refused;
      const std::size_t copied = copy_ascii_blocks(
          p, static_cast<std::size_t>(end - p), out, limit, refused);
      p += copied;
      out += copied;
      if (p == end)
        break;
      scalar_until = p + refused;
    }
    std::size_t length;
    const CodePoint c = utf8::decode(p, length);
    const std::uint32_t action = lookup.find(c);
    const std::size_t remaining = static_cast<std::size_t>(end - p) - length;
    if (action == ActionTable::kKeep) {
      std::memcpy(out, p, length);
      out += limit.admit(c, false) ? length : 0;
    } else if (action & ActionTable::kExpand) {
      const auto &e = actions.expansion(action);
      out = buffer.make_room(out, e.utf8_size + remaining);
      if constexpr (kLimited) {
        const std::uint32_t *cps = actions.expansion_code_points(e);
        for (std::size_t i = 0; i < e.code_points_size; ++i) {
          const CodePoint x = cps[i] & kCodePointMask;
          if (limit.admit(x, cps[i] & ActionTable::kWhiteSpace))
            out = utf8::encode(x, out);
        }
      } else {
        std::memcpy(out, actions.expansion_utf8(e), e.utf8_size);
        out += e.utf8_size;
      }
    } else {
      const CodePoint m = c ^ (action & kCodePointMask);
      if (action & ActionTable::kGrows)
        out = buffer.make_room(out, 4 + remaining);
      char *const next = utf8::encode(m, out);
      out = limit.admit(m, action & ActionTable::kWhiteSpace) ? next : out;
    }
    p += length;
  }
  buffer.finish(out);
  return true;
}

} // namespace

Normalizer::Normalizer(CharTable char_map, ExpansionTable labialized_map,
                       std::optional<Count> gemination_threshold)
    : m_char_map(std::move(char_map)),
      m_labialized_map(std::move(labialized_map)),
      m_gemination_threshold(gemination_threshold),
      m_actions(std::make_unique<ActionTable>(m_char_map, m_labialized_map)) {}

Normalizer::Normalizer(Normalizer &&) noexcept = default;
Normalizer &Normalizer::operator=(Normalizer &&) noexcept = default;
Normalizer::~Normalizer() = default;

bool Normalizer::ascii_stays_ascii() const noexcept {
  return m_actions->ascii_stays_ascii();
}

Utf8Buffer Normalizer::normalize(std::string_view text) const {
  Utf8Buffer result;
  normalize(text, result);
  return result;
}

CodePointBuffer Normalizer::normalize(std::span<const CodePoint> text) const {
  CodePointBuffer result;
  normalize(text, result);
  return result;
}

void Normalizer::normalize(std::string_view text, Utf8Buffer &result) const {
  if (!normalize_or_keep(text, result) && !text.empty()) {
    char *out = result.start(text.size());
    std::memcpy(out, text.data(), text.size());
    result.finish(out + text.size());
  }
}

bool Normalizer::normalize_or_keep(std::string_view text,
                                   Utf8Buffer &result) const {
  result.finish(result.start(0));
  if (text.empty())
    return false;
  if (m_gemination_threshold.value_or(0) != 0)
    return normalize_utf8(*m_actions, text, result,
                          RunLimit(*m_gemination_threshold));
  return normalize_utf8(*m_actions, text, result, NoLimit{});
}

bool Normalizer::normalize(std::span<const CodePoint> text,
                           CodePointBuffer &result) const {
  return normalize(text, result, Kernel::best);
}

namespace {

// Returns false when the text held a surrogate code point.
template <class Limit>
bool normalize_code_points(const ActionTable &actions,
                           std::span<const CodePoint> text,
                           CodePointBuffer &buffer, Limit limit,
                           Kernel kernel) {
  bool saw_surrogate = false;
  std::uint32_t *out = buffer.start(text.size());
  if (kernel == Kernel::best)
    kernel = detail::has_avx512() ? Kernel::avx512
             : detail::has_avx2() ? Kernel::avx2
                                  : Kernel::portable;
  if (!kernel_available(kernel))
    kernel = Kernel::portable;
  switch (kernel) {
  case Kernel::avx512:
    out = detail::normalize_code_points_avx512(actions, text, out, buffer,
                                               limit, saw_surrogate);
    break;
  case Kernel::avx2:
    out = detail::normalize_code_points_avx2(actions, text, out, buffer, limit,
                                             saw_surrogate);
    break;
  default:
    out = detail::normalize_code_points_portable(
        actions, text.data(), text.data() + text.size(),
        text.data() + text.size(), out, buffer, limit, saw_surrogate);
  }
  buffer.finish(out);
  return !saw_surrogate;
}

} // namespace

bool kernel_available(Kernel kernel) noexcept {
  switch (kernel) {
  case Kernel::avx2:
    return detail::has_avx2();
  case Kernel::avx512:
    return detail::has_avx512();
  default:
    return true;
  }
}

bool Normalizer::normalize(std::span<const CodePoint> text,
                           CodePointBuffer &result, Kernel kernel) const {
  if (text.empty()) {
    result.finish(result.start(0));
    return true;
  }
  if (m_gemination_threshold.value_or(0) != 0)
    return normalize_code_points(*m_actions, text, result,
                                 RunLimit(*m_gemination_threshold), kernel);
  return normalize_code_points(*m_actions, text, result, NoLimit{}, kernel);
}

namespace {

CodePoint first_code_point(const std::string &text) {
  std::size_t length;
  return utf8::decode(reinterpret_cast<const unsigned char *>(text.data()),
                      length);
}

} // namespace

Normalizer from_string_tables(StringTable char_map, StringTable labialized_map,
                              std::optional<Count> gemination_threshold) {
  CharTable chars;
  for (auto &[key, value] : char_map) {
    if (key.empty() || value.empty())
      continue;
    chars.insert_or_assign(first_code_point(key), first_code_point(value));
  }
  StringTable().swap(char_map);

  ExpansionTable expansions;
  for (auto &[key, value] : labialized_map) {
    if (key.empty())
      continue;
    expansions.insert_or_assign(first_code_point(key), std::move(value));
  }
  StringTable().swap(labialized_map);

  return Normalizer(std::move(chars), std::move(expansions),
                    gemination_threshold);
}

} // namespace quorin
