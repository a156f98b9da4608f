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

bool limits_repeats(std::optional<Count> threshold) {
  return threshold.value_or(0) != 0;
}

} // namespace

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

void Normalizer::normalize(std::string_view text, Utf8Buffer &result) const {
  RunState state;
  normalize(text, result, state);
}

void Normalizer::normalize(std::string_view text, Utf8Buffer &result,
                           RunState &state, Kernel kernel) const {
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
  result.finish(result.start(0));
  if (text.empty())
    return NormalizedOrKept::kept;
  return detail::normalize_utf8(*m_actions, text, result,
                                m_gemination_threshold.value_or(0), state,
                                detail::kernels(kernel));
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
  if (!limits_repeats(m_gemination_threshold)) {
    NoLimit limit;
    return detail::kernels(kernel).unlimited(*m_actions, text, result, limit);
  }
  RunLimit limit(*m_gemination_threshold, state);
  const Surrogates found =
      detail::kernels(kernel).limited(*m_actions, text, result, limit);
  state = limit.state();
  return found;
}

namespace {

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
                    gemination_threshold, std::move(repeat_scope));
}

} // namespace quorin
