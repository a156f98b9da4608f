// Counting changes (change_counts.h): the portable loop with counting
// compiled in, on both routes, and the trace of one text's changes. The
// UTF-8 route decodes a block at a time with the kernel's transcoder, so
// that counting pays for the portable loop alone, not for a scalar decoder.
#include "change_counts.h"

#include <algorithm>
#include <cstring>

#include "code_point_route.h"
#include "dispatch.h"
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

namespace detail {
namespace {

// The portable loop's changes, added to counts.
class CountChanges {
public:
  static constexpr bool kCounting = true;
  explicit CountChanges(ChangeCounts &counts) : m_counts(&counts) {}
  void folded(const CodePoint *, CodePoint c, CodePoint m) {
    m_counts->add_folded(c, m);
  }
  void expanded(const CodePoint *, CodePoint c,
                std::span<const CodePoint> text) {
    m_counts->add_expanded(c, text);
  }
  void cut(const CodePoint *, CodePoint c, bool starts_run) {
    m_counts->add_cut(c, starts_run);
  }

private:
  ChangeCounts *m_counts;
};

// The portable loop's changes, as spans of the text that starts at start.
class TraceChanges {
public:
  static constexpr bool kCounting = true;
  TraceChanges(const CodePoint *start, std::vector<ChangeSpan> &spans)
      : m_start(start), m_spans(&spans) {}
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

private:
  std::size_t index(const CodePoint *at) const {
    return static_cast<std::size_t>(at - m_start);
  }
  const CodePoint *m_start;
  std::vector<ChangeSpan> *m_spans;
};

template <class Limit, class Counts>
Surrogates
count_code_points(const ActionTable &actions, std::span<const CodePoint> text,
                  CodePointBuffer &result, Limit &limit, Counts counts) {
  Surrogates surrogates = Surrogates::none;
  const CodePoint *end = text.data() + text.size();
  result.finish(portable_loop(actions, text.data(), end, end,
                              result.start(text.size()), result, limit,
                              surrogates, counts));
  return surrogates;
}

// A block of UTF-8 is at most this many bytes, cut back to the start of a
// sequence, so that its code points stay in the first-level cache.
constexpr std::size_t kCountedBlock = 8 * 1024;

// ASCII stretches at least this long, where the tables leave ASCII as it
// is, first go through the UTF-8 route itself, which tells whether they
// come out unchanged (nothing to count) at the speed of a read.
constexpr std::size_t kLeastAsciiStretch = 256;

constexpr std::uint64_t kHighBits = 0x8080808080808080;

// How many bytes at the start of [p, end) are ASCII.
std::size_t ascii_prefix(const char *p, const char *end) {
  const char *q = p;
  for (std::uint64_t word; end - q >= 8; q += 8) {
    std::memcpy(&word, q, 8);
    if (word & kHighBits)
      break;
  }
  while (q < end && static_cast<unsigned char>(*q) < 0x80)
    ++q;
  return static_cast<std::size_t>(q - p);
}

// Where in (p, end) the first stretch of at least kLeastAsciiStretch ASCII
// bytes starts, or end; looked at a word at a time.
const char *next_ascii_stretch(const char *p, const char *end) {
  const char *start = p + 1;
  for (const char *q = p + 1; end - q >= 8; q += 8) {
    std::uint64_t word;
    std::memcpy(&word, q, 8);
    if ((word & kHighBits) == 0) {
      if (static_cast<std::size_t>(q + 8 - start) >= kLeastAsciiStretch)
        return start;
      continue;
    }
    for (int i = 7;; --i)
      if (static_cast<unsigned char>(q[i]) >= 0x80) {
        start = q + i + 1;
        break;
      }
  }
  return end;
}

struct CountedBuffers {
  CodePointBuffer in;
  CodePointBuffer out;
  Utf8Buffer unused;
};

// Whether [p, p + size), ASCII, comes out of the UTF-8 route as it is from
// the limit's state; if so, the limit is left in the state after it.
template <class Limit>
bool ascii_unchanged(const ActionTable &actions, std::string_view ascii,
                     Limit &limit, const Kernels &kernels, Utf8Buffer &unused) {
  if constexpr (kLimited<Limit>) {
    RunState state = limit.state();
    if (normalize_utf8(actions, ascii, unused, limit.threshold(), state,
                       kernels) != NormalizedOrKept::kept)
      return false;
    limit = RunLimit(limit.threshold(), state);
    return true;
  } else {
    RunState state;
    return normalize_utf8(actions, ascii, unused, 0, state, kernels) ==
           NormalizedOrKept::kept;
  }
}

template <class Limit>
void count_utf8(const ActionTable &actions, std::string_view text,
                Utf8Buffer &result, Limit &limit, const Kernels &kernels,
                ChangeCounts &counts) {
  thread_local CountedBuffers buffers;
  const Transcoder &transcode = transcoder(kernels.transcoder);
  const char *p = text.data();
  const char *const end = p + text.size();
  char *out = result.start(text.size());
  while (p < end) {
    const char *stop = p + std::min<std::size_t>(end - p, kCountedBlock);
    if (actions.ascii_unchanged()) {
      const std::size_t ascii = ascii_prefix(p, stop);
      if (ascii >= kLeastAsciiStretch || p + ascii == end) {
        if (ascii_unchanged(actions, std::string_view(p, ascii), limit, kernels,
                            buffers.unused)) {
          out = result.make_room(out, ascii);
          std::memcpy(out, p, ascii);
          out += ascii;
          counts.add_code_points(ascii);
          p += ascii;
          continue;
        }
        stop = p + ascii;
      } else {
        stop = next_ascii_stretch(p, stop);
      }
    }
    while (stop != end && (static_cast<unsigned char>(*stop) & 0xC0) == 0x80)
      --stop;
    const std::string_view bytes(p, static_cast<std::size_t>(stop - p));
    std::uint32_t *decoded = buffers.in.start(bytes.size());
    const Utf8DecodeResult read = transcode.decode_valid(bytes, decoded);
    const std::span<const CodePoint> code_points(decoded,
                                                 read.code_points_written);
    counts.add_code_points(code_points.size());
    // Valid text of scalar values: there is no surrogate to report.
    static_cast<void>(count_code_points(actions, code_points, buffers.out,
                                        limit, CountChanges(counts)));
    const std::span<const std::uint32_t> normalized = buffers.out.view();
    out = result.make_room(out, 4 * normalized.size());
    out = transcode.encode(normalized, out);
    p = stop;
  }
  result.finish(out);
}

bool limits_repeats(std::optional<Count> threshold) {
  return threshold.value_or(0) != 0;
}

} // namespace
} // namespace detail

void Normalizer::normalize(std::string_view text, Utf8Buffer &result,
                           RunState &state, ChangeCounts &counts,
                           Kernel kernel) const {
  const detail::Kernels &kernels = detail::kernels(kernel);
  if (!detail::limits_repeats(m_gemination_threshold)) {
    detail::NoLimit limit;
    detail::count_utf8(*m_actions, text, result, limit, kernels, counts);
    return;
  }
  detail::RunLimit limit(*m_gemination_threshold, state);
  detail::count_utf8(*m_actions, text, result, limit, kernels, counts);
  state = limit.state();
}

Surrogates Normalizer::normalize(std::span<const CodePoint> text,
                                 CodePointBuffer &result, RunState &state,
                                 ChangeCounts &counts) const {
  counts.add_code_points(text.size());
  if (!detail::limits_repeats(m_gemination_threshold)) {
    detail::NoLimit limit;
    return detail::count_code_points(*m_actions, text, result, limit,
                                     detail::CountChanges(counts));
  }
  detail::RunLimit limit(*m_gemination_threshold, state);
  const Surrogates found = detail::count_code_points(
      *m_actions, text, result, limit, detail::CountChanges(counts));
  state = limit.state();
  return found;
}

Surrogates Normalizer::trace(std::span<const CodePoint> text,
                             CodePointBuffer &result,
                             std::vector<ChangeSpan> &spans) const {
  spans.clear();
  const detail::TraceChanges trace(text.data(), spans);
  if (!detail::limits_repeats(m_gemination_threshold)) {
    detail::NoLimit limit;
    return detail::count_code_points(*m_actions, text, result, limit, trace);
  }
  detail::RunLimit limit(*m_gemination_threshold, RunState{});
  return detail::count_code_points(*m_actions, text, result, limit, trace);
}

} // namespace quorin
