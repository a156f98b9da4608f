// The engine's interface: the Normalizer built from the tables, which runs
// the kernel that the dispatch (dispatch.h) gives it.
#include "normalizer.h"

#include <cstring>
#include <utility>

#include "action_table.h"
#include "dispatch.h"
#include "utf8.h"
#include "utf8_route.h"

namespace quorin {

using detail::ActionTable;
using detail::NoLimit;
using detail::RunLimit;

namespace {

// An absent threshold and a threshold of zero both mean no limit; value_or(0) folds the two
// together, so only a nonzero threshold sends calls down the RunLimit paths.
bool limits_repeats(std::optional<Count> threshold) {
  return threshold.value_or(0) != 0;
}

} // namespace

// Members are initialized in their declaration order, with m_actions last, so the action table is
// built from the moved-in members rather than from the emptied parameters. A scope is passed only
// when a nonzero threshold will use it; otherwise the table gets nullptr.
Normalizer::Normalizer(CharTable char_map, ExpansionTable labialized_map,
                       std::optional<Count> gemination_threshold,
                       std::optional<RepeatScope> repeat_scope)
    : m_char_map(std::move(char_map)),
      m_labialized_map(std::move(labialized_map)),
      m_gemination_threshold(gemination_threshold),
      m_repeat_scope(std::move(repeat_scope)),
      // Without a limit, which code points it would apply to matters not.
      m_actions(std::make_unique<ActionTable>(
          m_char_map, m_labialized_map,
          m_repeat_scope && limits_repeats(m_gemination_threshold)
              ? &*m_repeat_scope
              : nullptr)) {}

// These are defaulted here, where ActionTable is a complete type, because the unique_ptr's deleter
// needs the full type wherever the destructor or move assignment is defined.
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
  // Scalar values only, so there is no surrogate to report.
  static_cast<void>(normalize(text, result));
  return result;
}

// A fresh RunState for each call means no run carries over from an earlier call on the same
// buffer.
void Normalizer::normalize(std::string_view text, Utf8Buffer &result) const {
  RunState state;
  normalize(text, result, state);
}

void Normalizer::normalize(std::string_view text, Utf8Buffer &result,
                           RunState &state, Kernel kernel) const {
  // normalize_or_keep leaves `result` empty when it keeps the text, so the text itself is copied
  // in here and this overload always leaves the whole result in the buffer. An empty text is kept
  // with nothing to copy, so `result` stays empty.
  if (normalize_or_keep(text, result, state, kernel) ==
          NormalizedOrKept::kept &&
      !text.empty()) {
    char *out = result.start(text.size());
    std::memcpy(out, text.data(), text.size());
    result.finish(out + text.size());
  }
}

NormalizedOrKept Normalizer::normalize_or_keep(std::string_view text,
                                               Utf8Buffer &result) const {
  RunState state;
  return normalize_or_keep(text, result, state);
}

NormalizedOrKept Normalizer::normalize_or_keep(std::string_view text,
                                               Utf8Buffer &result,
                                               RunState &state,
                                               Kernel kernel) const {
  // Empties the buffer first, so earlier contents never leak into the result, even for empty text.
  result.finish(result.start(0));
  if (text.empty())
    return NormalizedOrKept::kept;
  // An absent threshold goes down as 0. `state` is passed through for the kernel to read and
  // update.
  return detail::normalize_utf8(*m_actions, text, result,
                                m_gemination_threshold.value_or(0), state,
                                detail::kernels(kernel));
}

Normalizer::Checked Normalizer::normalize_checked(std::string_view bytes,
                                                  Utf8Buffer &result) const {
  RunState state;
  return normalize_checked(bytes, result, state);
}

Normalizer::Checked Normalizer::normalize_checked(std::string_view bytes,
                                                  Utf8Buffer &result,
                                                  RunState &state,
                                                  Kernel kernel) const {
  result.finish(result.start(0));
  // For empty bytes this is a default Checked: kept, with no error and nothing decoded.
  if (bytes.empty())
    return {};
  Checked checked;
  checked.outcome = detail::normalize_utf8_checked(
      *m_actions, bytes, result, m_gemination_threshold.value_or(0), state,
      detail::kernels(kernel), checked.error);
  return checked;
}

std::optional<Normalizer::TextError>
Normalizer::normalize_texts(std::span<const std::string_view> texts,
                            Utf8Buffer &out, std::vector<std::size_t> &ends,
                            Utf8Buffer &scratch, Kernel kernel) const {
  // Longer texts go alone, through blocks of code points and the vector
  // kernels; shorter ones in groups that lie end to end, up to a block's
  // bytes, whose fixed costs they share.
  constexpr std::size_t kShortText = 256;
  // For example, texts of 10, 20 and 30 bytes lying end to end form one group of 60 bytes. A
  // 300-byte text that follows ends that group and then goes alone.
  constexpr std::size_t kGroupBytes = 32 * 1024;
  // Also a bound on the texts in a group, empty ones included, which keeps
  // the list of their ends each thread keeps small.
  constexpr std::size_t kGroupTexts = 4096;
  const detail::Kernels &chosen = detail::kernels(kernel);
  const Count threshold = m_gemination_threshold.value_or(0);
  // Normalizes texts [first, last) one at a time.
  const auto one_by_one = [&](std::size_t first,
                              std::size_t last) -> std::optional<TextError> {
    // Each text starts from its own RunState, so no run continues from one text into the next.
    // Each entry pushed to `ends` is the running size of `out`, which makes it the end offset of
    // that text's result.
    for (std::size_t index = first; index < last; ++index) {
      RunState state;
      const Checked checked =
          normalize_checked(texts[index], scratch, state, kernel);
      if (checked.error)
        return TextError{index, *checked.error};
      const std::string_view result = checked.outcome == NormalizedOrKept::kept
                                          ? texts[index]
                                          : scratch.view();
      // make_room at the current end grows `out` without dropping what it holds. The memcpy is
      // skipped for an empty result, whose data pointer may be null.
      char *cursor = out.make_room(out.data() + out.size(), result.size());
      if (!result.empty())
        std::memcpy(cursor, result.data(), result.size());
      out.finish(cursor + result.size());
      ends.push_back(out.size());
    }
    return std::nullopt;
  };
  std::size_t index = 0;
  while (index < texts.size()) {
    // The group: short texts, each (but empty ones, which may lie
    // anywhere) starting where the one before ends.
    std::size_t last = index;
    // Both pointers start null, so next - begin is 0 and the byte bound counts from nothing until
    // the first non-empty text.
    const char *begin = nullptr, *next = nullptr;
    // A group stops before a long text, before one that would take it past kGroupBytes, or before
    // a non-empty text that does not start where the previous one ended. Empty texts join without
    // moving the pointers.
    while (last < texts.size() && last - index < kGroupTexts) {
      const std::string_view text = texts[last];
      if (text.size() >= kShortText ||
          static_cast<std::size_t>(next - begin) + text.size() > kGroupBytes)
        break;
      if (!text.empty()) {
        if (begin == nullptr)
          begin = text.data();
        else if (text.data() != next)
          break;
        next = text.data() + text.size();
      }
      ++last;
    }
    // A group of fewer than two texts, or of only empty ones, gains nothing from the group path.
    // When the text at `index` is itself long, `last` equals `index`, and max makes it index + 1
    // so the outer loop still advances.
    if (last - index < 2 || begin == nullptr) {
      last = std::max(last, index + 1);
      if (std::optional<TextError> error = one_by_one(index, last))
        return error;
    } else if (!detail::normalize_adjoining_texts(
                   *m_actions,
                   std::string_view(begin,
                                    static_cast<std::size_t>(next - begin)),
                   texts.subspan(index, last - index), threshold, out, ends,
                   chosen)) {
      // The portable checker finds which text is not UTF-8, and how.
      if (std::optional<TextError> error = one_by_one(index, last))
        return error;
    }
    index = last;
  }
  return std::nullopt;
}

Surrogates Normalizer::normalize_texts(std::span<const CodePoint> text,
                                       std::span<const std::size_t> ends,
                                       CodePointBuffer &result,
                                       std::vector<std::size_t> &result_ends,
                                       Kernel kernel) const {
  // Replaces whatever result_ends held with one zero per text, which is already the answer when
  // the whole input is empty.
  result_ends.assign(ends.size(), 0);
  if (text.empty()) {
    result.finish(result.start(0));
    return Surrogates::none;
  }
  // A bit where each text but the first starts (empty ones have none).
  thread_local std::vector<std::uint64_t> start_bits;
  thread_local std::vector<std::size_t> starts;
  // text.size() / 64 + 2 words leave room for a bit at any position up to text.size().
  start_bits.assign(text.size() / 64 + 2, 0);
  std::size_t starting = 0;
  // Position ends[i] is where text i + 1 starts. No bit is set at 0, nor where text i + 1 is
  // empty. For example, ends {3, 3, 7}: at i = 0, text 1 (3..3) is empty, so nothing is set; at i
  // = 1 the bit goes at 3, once.
  for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
    const std::size_t at = ends[i];
    if (at != 0 && at != ends[i + 1]) {
      start_bits[at / 64] |= std::uint64_t{1} << (at % 64);
      ++starting;
    }
  }
  // One entry per marked start, plus one that receives the total result size below.
  starts.resize(starting + 1);
  const detail::TextStarts text_starts(start_bits.data(), starts.data());
  const detail::Kernels &chosen = detail::kernels(kernel);
  Surrogates found;
  if (!limits_repeats(m_gemination_threshold)) {
    NoLimit limit;
    found =
        chosen.unlimited_texts(*m_actions, text, text_starts, result, limit);
  } else {
    RunLimit limit(*m_gemination_threshold, RunState{});
    found = chosen.limited_texts(*m_actions, text, text_starts, result, limit);
  }
  // Each text ends where the next one that is not empty starts, or where
  // the results end.
  starts[starting] = result.size();
  const std::size_t *next = starts.data();
  std::size_t end = 0;
  // With ends {3, 3, 7}: text 0 ends at starts[0] (where text 2's result begins), empty text 1
  // repeats that end, and text 2 ends at starts[1], the result size.
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const bool empty = ends[i] == (i == 0 ? 0 : ends[i - 1]);
    if (!empty)
      end = *next++;
    result_ends[i] = end;
  }
  return found;
}

Surrogates Normalizer::normalize(std::span<const CodePoint> text,
                                 CodePointBuffer &result, Kernel kernel) const {
  RunState state;
  return normalize(text, result, state, kernel);
}

Surrogates Normalizer::normalize(std::span<const CodePoint> text,
                                 CodePointBuffer &result, RunState &state,
                                 Kernel kernel) const {
  if (text.empty()) {
    result.finish(result.start(0));
    return Surrogates::none;
  }
  // Without a limit the caller's state is neither read nor changed.
  if (!limits_repeats(m_gemination_threshold)) {
    NoLimit limit;
    return detail::kernels(kernel).unlimited(*m_actions, text, result, limit);
  }
  // The limit resumes from the caller's state, and the state after this piece is written back for
  // the next piece.
  RunLimit limit(*m_gemination_threshold, state);
  const Surrogates found =
      detail::kernels(kernel).limited(*m_actions, text, result, limit);
  state = limit.state();
  return found;
}

namespace {

// Decodes only the first UTF-8 sequence and discards its length. The caller must ensure the text
// is non-empty.
CodePoint first_code_point(const std::string &text) {
  std::size_t length;
  return utf8::decode(reinterpret_cast<const unsigned char *>(text.data()),
                      length);
}

} // namespace

Normalizer from_string_tables(StringTable char_map, StringTable labialized_map,
                              std::optional<Count> gemination_threshold,
                              std::optional<RepeatScope> repeat_scope) {
  CharTable chars;
  // char_map entries with an empty key or value are dropped. Keys that differ but share a first
  // code point overwrite one another, and which one survives depends on unordered_map iteration
  // order.
  for (auto &[key, value] : char_map) {
    if (key.empty() || value.empty())
      continue;
    chars.insert_or_assign(first_code_point(key), first_code_point(value));
  }
  // Swapping with an empty table releases the consumed table's memory now rather than when the
  // caller's argument is destroyed.
  StringTable().swap(char_map);

  ExpansionTable expansions;
  for (auto &[key, value] : labialized_map) {
    // Only an empty key is skipped here; an empty expansion value is kept as it is.
    if (key.empty())
      continue;
    expansions.insert_or_assign(first_code_point(key), std::move(value));
  }
  StringTable().swap(labialized_map);

  return Normalizer(std::move(chars), std::move(expansions),
                    gemination_threshold, std::move(repeat_scope));
}

} // namespace quorin
