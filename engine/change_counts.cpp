// Counting changes (change_counts.h): the kernels' counting versions on
// both routes, the slot log's counting (slot_tally.h), and the trace of one
// text's changes. The UTF-8 route decodes a block at a time with the
// kernel's transcoder, checking it where the bytes are not known to be
// UTF-8, so that counting pays for the kernel alone, not for a scalar
// decoder or a pass of its own over the bytes.
#include "change_counts.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "code_point_route.h"
#include "dispatch.h"
#include "slot_tally.h"
#include "utf8.h"
#include "utf8_route.h"

namespace quorin {

void ChangeCounts::merge(const ChangeCounts &other) {
  m_code_points += other.m_code_points;
  for (const auto &[from, to] : other.m_folded_to) {
    if (m_folded.add(from, other.m_folded.get(from)) == 0)
      m_folded_to.emplace(from, to);
  }
  for (const auto &[from, to] : other.m_expanded_to) {
    if (m_expanded.add(from, other.m_expanded.get(from)) == 0)
      m_expanded_to.emplace(from, to);
  }
  other.m_cut.for_each([&](CodePoint c, Count count) {
    if (m_cut.add(c, count) == 0)
      ++m_cut_entries;
    m_cut_runs.add(c, other.m_cut_runs.get(c));
  });
}

void ChangeCounts::clear() noexcept {
  m_code_points = 0;
  m_folded.clear();
  m_expanded.clear();
  m_cut.clear();
  m_cut_runs.clear();
  m_cut_entries = 0;
  m_folded_to.clear();
  m_expanded_to.clear();
}

namespace detail {

void SlotTally::count_log(const std::uint32_t *log_end, ChangeCounts &counts) {
  Count *const slot_counts = m_counts.data();
  for (const std::uint32_t *entry = m_log.data(); entry != log_end; ++entry) {
    if (*entry & kCut) [[unlikely]] {
      counts.add_cut(*entry & ~(kCut | kStartsRun), *entry & kStartsRun);
      continue;
    }
    if (slot_counts[*entry]++ == 0) [[unlikely]]
      m_met.push_back(*entry);
  }
}

void SlotTally::add_to(const ActionTable &actions, ChangeCounts &counts) {
  const ActionTable::Reader lookup = actions.reader();
  while (!m_met.empty()) {
    const std::uint32_t slot = m_met.back();
    const Count count = m_counts[slot];
    m_counts[slot] = 0;
    m_met.pop_back();
    const std::uint32_t action = lookup.action_at(slot);
    const CodePoint c = actions.code_point_of_slot(slot);
    if (action & ActionTable::kReplace) {
      // A surrogate (only the code-point route meets one) is left out.
      if (actions.replacement_summary(action).surrogate)
        continue;
      const ActionTable::ReplacementText &text =
          actions.replacement_text(action);
      counts.add_expanded(c,
                          std::span<const CodePoint>(actions.code_points(text),
                                                     text.code_points_size),
                          count);
    } else {
      counts.add_folded(c, ActionTable::emitted(c, action), count);
    }
  }
}

SlotTally &CallTally::tally() {
  thread_local SlotTally the_tally;
  return the_tally;
}

template <class Limit>
Surrogates count_code_points_portable(const ActionTable &actions,
                                      std::span<const CodePoint> text,
                                      CodePointBuffer &result, Limit &limit,
                                      CallTally &tally) {
  Surrogates surrogates = Surrogates::none;
  const CodePoint *end = text.data() + text.size();
  std::uint32_t *out = result.start(text.size());
  GroupTally<1> counting(tally);
  out = counting.portable(actions, text.data(), end, end, out, result, limit,
                          surrogates);
  counting.finish();
  result.finish(out);
  return surrogates;
}

template Surrogates count_code_points_portable(const ActionTable &,
                                               std::span<const CodePoint>,
                                               CodePointBuffer &, RunLimit &,
                                               CallTally &);
template Surrogates count_code_points_portable(const ActionTable &,
                                               std::span<const CodePoint>,
                                               CodePointBuffer &, NoLimit &,
                                               CallTally &);

namespace {

// The portable loop's changes, as spans of the text that starts at start.
class TraceChanges {
public:
  static constexpr bool kCounting = true;
  static constexpr bool kPerSlot = false;
  TraceChanges(const CodePoint *start, std::vector<ChangeSpan> &spans)
      : m_start(start), m_spans(&spans) {}
  void slot(std::uint32_t, std::uint32_t) noexcept {}
  void folded(const CodePoint *at, CodePoint, CodePoint) {
    m_spans->push_back({index(at), ChangeKind::folded, 1, 0});
  }
  void expanded(const CodePoint *at, CodePoint c,
                std::span<const CodePoint> text) {
    // Replaced by itself: kept, as the counts have it.
    if (text.size() == 1 && text[0] == c)
      return;
    m_spans->push_back({index(at), ChangeKind::expanded, text.size(), 0});
  }
  void cut(const CodePoint *at, CodePoint, bool) {
    const std::size_t i = index(at);
    if (m_spans->empty() || m_spans->back().index != i)
      m_spans->push_back({i, ChangeKind::kept, 1, 0});
    --m_spans->back().written;
    ++m_spans->back().cut;
  }
  void cut_within(const CodePoint *at, CodePoint c, bool starts_run) {
    cut(at, c, starts_run);
  }

private:
  std::size_t index(const CodePoint *at) const {
    return static_cast<std::size_t>(at - m_start);
  }
  const CodePoint *m_start;
  std::vector<ChangeSpan> *m_spans;
};

template <class Limit>
Surrogates
trace_code_points(const ActionTable &actions, std::span<const CodePoint> text,
                  CodePointBuffer &result, Limit &limit, TraceChanges trace) {
  Surrogates surrogates = Surrogates::none;
  const CodePoint *end = text.data() + text.size();
  result.finish(portable_loop(actions, text.data(), end, end,
                              result.start(text.size()), result, limit,
                              surrogates, trace));
  return surrogates;
}

// A block of UTF-8 is at most this many bytes, cut back to the start of a
// sequence, so that its code points stay in the second-level cache, as the
// UTF-8 route's blocks do (8 KiB took about a tenth longer on Ethiopic
// text, each block paying the kernel's start and a look for a stretch that
// changes nothing).
constexpr std::size_t kCountedBlock = 32 * 1024;

// Where the tables leave ASCII as it is, stretches at least this long in
// which substitution changes nothing go through the UTF-8 route itself,
// which tells whether the limit cut anything (nothing to count but code
// points) at the speed of a read; so does a stretch that ends the text.
constexpr std::size_t kLeastUnchangedStretch = 256;
// Such a stretch is looked for this far ahead at most, so that the route's
// result stays in the cache for its copy.
constexpr std::size_t kMostUnchangedStretch = 64 * 1024;

constexpr std::uint64_t kHighBits = 0x8080808080808080;

// A stretch at the start of a text in which substitution changes nothing:
// its bytes and code points.
struct UnchangedStretch {
  std::size_t bytes;
  std::size_t code_points;
};

// How bytes are taken: trusted to be UTF-8 of scalar values, or checked.
enum class Checking { trusted, checked };

// The stretch of `text` at the start of UTF-8 from p, up to about `most` (a
// sequence may end past it), of ASCII (which the tables leave as it is) and
// code points whose action changes nothing; looked at a word at a time
// while ASCII. Checked, it also ends before an ill-formed sequence.
template <Checking kChecking>
UnchangedStretch unchanged_prefix(const ActionTable &actions,
                                  std::string_view text, const char *p,
                                  const char *most) {
  const ActionTable::Reader lookup = actions.reader();
  const char *q = p;
  // Continuation bytes, which are not code points of their own.
  std::size_t continuations = 0;
  while (q < most) {
    if (most - q >= 8) {
      std::uint64_t word;
      std::memcpy(&word, q, 8);
      if ((word & kHighBits) == 0) {
        q += 8;
        continue;
      }
    }
    const auto *byte = reinterpret_cast<const unsigned char *>(q);
    if (*byte < 0x80) {
      ++q;
      continue;
    }
    if constexpr (kChecking == Checking::checked) {
      Utf8Error unused;
      if (utf8_sequence_length(text, static_cast<std::size_t>(q - text.data()),
                               unused) == 0)
        break;
    }
    std::size_t length;
    const CodePoint c = utf8::decode(byte, length);
    if (lookup.find(c) & (ActionTable::kReplace | ActionTable::kPayload))
      break;
    q += length;
    continuations += length - 1;
  }
  const auto bytes = static_cast<std::size_t>(q - p);
  return {bytes, bytes - continuations};
}

// The bytes of p[0..64) that are not ASCII, as bits.
inline std::uint64_t non_ascii_bytes(const char *p) {
#if defined(__SSE2__)
  std::uint64_t high = 0;
  for (std::size_t k = 0; k < 64; k += 16)
    high |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k))))}
            << k;
  return high;
#else
  std::uint64_t high = 0;
  for (std::size_t k = 0; k < 64; ++k)
    high |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[k]) >> 7)
            << k;
  return high;
#endif
}

// Whether the text at p is mostly not ASCII, from its next 64 bytes (all
// that is left, when less): then the block from p is not looked through
// for a stretch of ASCII, which on such text would only cost a read of it
// ahead of the decoder's.
bool mostly_not_ascii(const char *p, const char *end) {
  const auto left = static_cast<std::size_t>(end - p);
  if (left >= 64)
    return 2 * static_cast<unsigned>(
                   __builtin_popcountll(non_ascii_bytes(p))) >=
           64;
  std::size_t high = 0;
  for (const char *q = p; q < end; ++q)
    high += static_cast<unsigned char>(*q) >> 7;
  return 2 * high >= left;
}

// Where in (p, end) the first stretch of at least kLeastUnchangedStretch
// ASCII bytes starts, or end (or, in the last 64 bytes, give or take the 7
// bytes before it); looked at 64 bytes at a time, text that is mostly not
// ASCII costing a test for each.
const char *next_ascii_stretch(const char *p, const char *end) {
  const char *start = p + 1;
  const char *q = p + 1;
  for (; end - q >= 64; q += 64) {
    const std::uint64_t high = non_ascii_bytes(q);
    if (high == 0) {
      if (static_cast<std::size_t>(q + 64 - start) >= kLeastUnchangedStretch)
        return start;
      continue;
    }
    if (static_cast<std::size_t>(q + __builtin_ctzll(high) - start) >=
        kLeastUnchangedStretch)
      return start;
    start = q + 64 - __builtin_clzll(high);
  }
  for (; end - q >= 8; q += 8) {
    std::uint64_t word;
    std::memcpy(&word, q, 8);
    if (word & kHighBits)
      start = q + 8;
    else if (static_cast<std::size_t>(q + 8 - start) >= kLeastUnchangedStretch)
      return start;
  }
  return end;
}

struct CountedBuffers {
  CodePointBuffer in;
  CodePointBuffer out;
  Utf8Buffer unused;
};

// Whether `text`, in which substitution changes nothing, comes out of the
// UTF-8 route as it is from the limit's state, the limit cutting nothing; if
// so, the limit is left in the state after it.
template <class Limit>
bool comes_out_unchanged(const ActionTable &actions, std::string_view text,
                         Limit &limit, const Kernels &kernels,
                         Utf8Buffer &unused) {
  if constexpr (kLimited<Limit>) {
    RunState state = limit.state();
    // Output the size of the input is the input: only cuts could change it.
    if (normalize_utf8(actions, text, unused, limit.threshold(), state,
                       kernels) == NormalizedOrKept::normalized &&
        unused.size() != text.size())
      return false;
    limit = RunLimit(limit.threshold(), state);
    return true;
  } else {
    // Nothing to cut.
    return true;
  }
}

// Kept, with nothing written, when the whole text went through as
// stretches in which nothing changed. Checked, the blocks are checked as
// they are decoded (the stretches that change nothing as they are looked
// at), and the first ill-formed sequence goes to `error`, as
// find_invalid_utf8 reports it: it is found again from where the block
// that holds it starts, everything before which has been checked.
template <Checking kChecking, class Limit>
NormalizedOrKept count_utf8(const ActionTable &actions, std::string_view text,
                            Utf8Buffer &result, Limit &limit,
                            const Kernels &kernels, ChangeCounts &counts,
                            std::optional<Utf8Error> *error = nullptr) {
  thread_local CountedBuffers buffers;
  CallTally tally(actions, counts);
  const Transcoder &transcode = transcoder(kernels.transcoder);
  const char *p = text.data();
  const char *const end = p + text.size();
  // Up to here the text is counted code point by code point, without
  // looking for stretches that change nothing: one was found there that the
  // limit cuts.
  const char *counted_until = p;
  // Null until the first stretch that is not kept as it is: the text before
  // it is then copied at once.
  char *out = nullptr;
  while (p < end) {
    const char *stop = p + std::min<std::size_t>(end - p, kCountedBlock);
    if (actions.ascii_unchanged() && p >= counted_until) {
      const char *most =
          p + std::min<std::size_t>(end - p, kMostUnchangedStretch);
      const UnchangedStretch unchanged =
          unchanged_prefix<kChecking>(actions, text, p, most);
      const std::string_view stretch(p, unchanged.bytes);
      if (unchanged.bytes >= kLeastUnchangedStretch ||
          p + unchanged.bytes == end) {
        if (comes_out_unchanged(actions, stretch, limit, kernels,
                                buffers.unused)) {
          if (out != nullptr) {
            out = result.make_room(out, stretch.size());
            std::memcpy(out, p, stretch.size());
            out += stretch.size();
          }
          counts.add_code_points(unchanged.code_points);
          p += stretch.size();
          continue;
        }
        counted_until = p + stretch.size();
        stop = std::min(stop, counted_until);
      } else if (!mostly_not_ascii(p, end)) {
        stop = next_ascii_stretch(p, stop);
      }
    }
    // Bytes not known to be UTF-8 may have no sequence start: then the
    // block is of continuation bytes, of which the first is ill-formed.
    while (stop != end && stop - p > 1 &&
           (static_cast<unsigned char>(*stop) & 0xC0) == 0x80)
      --stop;
    if (out == nullptr) {
      const auto kept = static_cast<std::size_t>(p - text.data());
      out = result.start(text.size());
      std::memcpy(out, text.data(), kept);
      out += kept;
    }
    const std::string_view bytes(p, static_cast<std::size_t>(stop - p));
    std::uint32_t *decoded = buffers.in.start(bytes.size());
    Utf8DecodeResult read;
    if constexpr (kChecking == Checking::checked) {
      read = transcode.decode(bytes, decoded);
      if (read.status != Utf8DecodeStatus::ok) [[unlikely]] {
        const auto at = static_cast<std::size_t>(p - text.data());
        *error = find_invalid_utf8(text.substr(at));
        (*error)->offset += at;
        return NormalizedOrKept::normalized;
      }
    } else {
      read = transcode.decode_valid(bytes, decoded);
    }
    const std::span<const CodePoint> code_points(decoded,
                                                 read.code_points_written);
    counts.add_code_points(code_points.size());
    // Valid text of scalar values: there is no surrogate to report.
    static_cast<void>(kernels.counting<Limit>()(actions, code_points,
                                                buffers.out, limit, tally));
    const std::span<const std::uint32_t> normalized = buffers.out.view();
    out = result.make_room(out, 4 * normalized.size());
    out = transcode.encode(normalized, out);
    p = stop;
  }
  tally.finish();
  if (out == nullptr)
    return NormalizedOrKept::kept;
  result.finish(out);
  return NormalizedOrKept::normalized;
}

bool limits_repeats(std::optional<Count> threshold) {
  return threshold.value_or(0) != 0;
}

template <Checking kChecking>
NormalizedOrKept
count_utf8(const ActionTable &actions, std::optional<Count> threshold,
           std::string_view text, Utf8Buffer &result, RunState &state,
           const Kernels &kernels, ChangeCounts &counts,
           std::optional<Utf8Error> *error = nullptr) {
  if (!limits_repeats(threshold)) {
    NoLimit limit;
    return count_utf8<kChecking>(actions, text, result, limit, kernels, counts,
                                 error);
  }
  RunLimit limit(*threshold, state);
  const NormalizedOrKept outcome = count_utf8<kChecking>(
      actions, text, result, limit, kernels, counts, error);
  state = limit.state();
  return outcome;
}

} // namespace
} // namespace detail

NormalizedOrKept Normalizer::normalize_or_keep(std::string_view text,
                                               Utf8Buffer &result,
                                               RunState &state,
                                               ChangeCounts &counts,
                                               Kernel kernel) const {
  result.finish(result.start(0));
  return detail::count_utf8<detail::Checking::trusted>(
      *m_actions, m_gemination_threshold, text, result, state,
      detail::kernels(kernel), counts);
}

Normalizer::Checked Normalizer::normalize_checked(std::string_view bytes,
                                                  Utf8Buffer &result,
                                                  RunState &state,
                                                  ChangeCounts &counts,
                                                  Kernel kernel) const {
  result.finish(result.start(0));
  Checked checked;
  checked.outcome = detail::count_utf8<detail::Checking::checked>(
      *m_actions, m_gemination_threshold, bytes, result, state,
      detail::kernels(kernel), counts, &checked.error);
  return checked;
}

void Normalizer::normalize(std::string_view text, Utf8Buffer &result,
                           RunState &state, ChangeCounts &counts,
                           Kernel kernel) const {
  if (normalize_or_keep(text, result, state, counts, kernel) ==
          NormalizedOrKept::kept &&
      !text.empty()) {
    char *out = result.start(text.size());
    std::memcpy(out, text.data(), text.size());
    result.finish(out + text.size());
  }
}

Surrogates Normalizer::normalize(std::span<const CodePoint> text,
                                 CodePointBuffer &result, RunState &state,
                                 ChangeCounts &counts, Kernel kernel) const {
  if (text.empty()) {
    result.finish(result.start(0));
    return Surrogates::none;
  }
  counts.add_code_points(text.size());
  detail::CallTally tally(*m_actions, counts);
  const detail::Kernels &kernels = detail::kernels(kernel);
  Surrogates found;
  if (!detail::limits_repeats(m_gemination_threshold)) {
    detail::NoLimit limit;
    found = kernels.counting<detail::NoLimit>()(*m_actions, text, result, limit,
                                                tally);
  } else {
    detail::RunLimit limit(*m_gemination_threshold, state);
    found = kernels.counting<detail::RunLimit>()(*m_actions, text, result,
                                                 limit, tally);
    state = limit.state();
  }
  tally.finish();
  return found;
}

Surrogates Normalizer::trace(std::span<const CodePoint> text,
                             CodePointBuffer &result,
                             std::vector<ChangeSpan> &spans) const {
  spans.clear();
  const detail::TraceChanges trace(text.data(), spans);
  if (!detail::limits_repeats(m_gemination_threshold)) {
    detail::NoLimit limit;
    return detail::trace_code_points(*m_actions, text, result, limit, trace);
  }
  detail::RunLimit limit(*m_gemination_threshold, RunState{});
  return detail::trace_code_points(*m_actions, text, result, limit, trace);
}

} // namespace quorin
