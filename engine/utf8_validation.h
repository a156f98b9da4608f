// Checking bytes that claim to be UTF-8, and repairing them, before they
// reach the engine (which trusts its input). An ill-formed sequence is
// reported, and replaced, as its maximal subpart: the longest prefix of a
// well-formed sequence, or one byte (the rule of Unicode's U+FFFD
// substitution practice, which Python's "replace" error handler follows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

struct Utf8Error {
  std::size_t offset; // of the ill-formed sequence's first byte
  std::size_t length; // of its maximal subpart, 1 to 3 bytes
  // True when the sequence is cut short by the end of the text: more bytes
  // could still make it well-formed (what a stream waits for).
  bool truncated;
};

namespace detail {

// The length of the well-formed sequence at text[at], or 0 with error set.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t at,
                                        Utf8Error &error) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  // The narrowed range of the second byte excludes overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;
    else if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    else if (lead == 0xF4)
      high = 0x8F;
  } else {
    error = {at, 1, false};
    return 0;
  }
  std::size_t valid = 1;
  while (valid < length && at + valid < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + valid]);
    const bool in_range =
        valid == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    if (!in_range)
      break;
    ++valid;
  }
  if (valid == length)
    return length;
  error = {at, valid, at + valid == text.size()};
  return 0;
}

inline bool all_ascii(const char *bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return (word & 0x8080808080808080u) == 0;
}

} // namespace detail

// The first ill-formed sequence in text, or nothing when text is UTF-8.
inline std::optional<Utf8Error> find_invalid_utf8(std::string_view text) {
  std::size_t at = 0;
  Utf8Error error{};
  while (at < text.size()) {
    if (at + 8 <= text.size() && detail::all_ascii(text.data() + at)) {
      at += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = detail::utf8_sequence_length(text, at, error);
    if (length == 0)
      return error;
    at += length;
  }
  return std::nullopt;
}

// text with each maximal subpart of an ill-formed sequence replaced by
// U+FFFD; appended to out.
inline void append_replacing_invalid_utf8(std::string_view text,
                                          std::string &out) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    const std::optional<Utf8Error> error = find_invalid_utf8(text);
    if (!error) {
      out.append(text);
      return;
    }
    out.append(text.substr(0, error->offset));
    out.append(kReplacement);
    text.remove_prefix(error->offset + error->length);
  }
}

} // namespace quorin
