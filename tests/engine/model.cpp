/*
 * Reference normalizer that works on vectors of code points. Text is decoded from UTF-8, and each
 * code point goes through char_map and then labialized_map into an intermediate UTF-8 string. A
 * nonzero threshold then decodes that string again and cuts runs. The UTF-8 and white-space
 * helpers also let tests decode and judge engine output.
 */
#include "model.h"

#include <set>

namespace quorin::model {

// The lead byte's high bits choose how many continuation bytes follow, and each continuation adds
// its low six bits; for example, the bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
std::vector<std::uint32_t> decode_utf8(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k]));
    };
    const std::uint32_t lead = byte(i);
    int extra;
    std::uint32_t value;
    if (lead < 0x80) {
      extra = 0;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      value = lead & 0x0F;
    } else {
      extra = 3;
      value = lead & 0x07;
    }
    for (int k = 1; k <= extra; ++k)
      value = (value << 6) | (byte(i + k) & 0x3F);
    out.push_back(value);
    i += 1 + extra;
  }
  return out;
}

// Picks the shortest form by range; for example, 0x20AC is below 0x10000, so it becomes the three
// bytes E2 82 AC.
std::string encode_utf8(std::uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::string encode_utf8(const std::vector<std::uint32_t> &code_points) {
  std::string out;
  for (std::uint32_t c : code_points)
    out += encode_utf8(c);
  return out;
}

bool is_white_space(std::uint32_t code_point) {
  static const std::set<std::uint32_t> white_space = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return white_space.count(code_point) != 0;
}

namespace {

// char_map is applied once, and labialized_map is then looked up with its result, so an
// expansion's text is emitted as it stands and never passed through either map again.
std::string substitute(const Normalizer &n, std::string_view text) {
  std::string intermediate;
  for (std::uint32_t c : decode_utf8(text)) {
    std::uint32_t m = c;
    if (auto it = n.char_map.find(c); it != n.char_map.end())
      m = it->second;
    if (auto it = n.labialized_map.find(m); it != n.labialized_map.end())
      intermediate += it->second;
    else
      intermediate += encode_utf8(m);
  }
  return intermediate;
}

// True means the repeat limit skips c: white space always, and, when a scope is set, anything
// outside every range.
bool exempt(const Normalizer &n, std::uint32_t c) {
  if (is_white_space(c))
    return true;
  if (!n.repeat_scope)
    return false;
  for (const auto &[first, last] : *n.repeat_scope)
    if (first <= c && c <= last)
      return false;
  return true;
}

// Each non-exempt code point swallows the identical copies that follow it and writes min(run, t)
// of them; with t = 2, "aaab" gives a run of 3 for a, so two copies are written, then b.
std::string limit_repeats(const Normalizer &n, std::string_view intermediate,
                          std::uint64_t t) {
  const std::vector<std::uint32_t> cps = decode_utf8(intermediate);
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < cps.size()) {
    const std::uint32_t c = cps[i++];
    out.push_back(c);
    if (exempt(n, c))
      continue;
    std::uint64_t n = 1;
    while (i < cps.size() && cps[i] == c) {
      ++i;
      ++n;
    }
    const std::uint64_t copies = n <= t ? n : t;
    for (std::uint64_t k = 1; k < copies; ++k)
      out.push_back(c);
  }
  return encode_utf8(out);
}

} // namespace

std::string Normalizer::normalize(std::string_view text) const {
  if (text.empty())
    return {};
  std::string intermediate = substitute(*this, text);
  // A zero threshold, like an absent one, skips the repeat pass entirely.
  if (gemination_threshold && *gemination_threshold != 0)
    return limit_repeats(*this, intermediate, *gemination_threshold);
  return intermediate;
}

// Only the first code point of each key and value is kept. Empty keys are dropped, as are empty
// char_map values, but an empty expansion stays and deletes its key.
Normalizer from_string_tables(
    const std::unordered_map<std::string, std::string> &char_map,
    const std::unordered_map<std::string, std::string> &labialized_map,
    std::optional<std::uint64_t> gemination_threshold,
    std::optional<Ranges> repeat_scope) {
  Normalizer n;
  for (const auto &[key, value] : char_map) {
    if (key.empty() || value.empty())
      continue;
    n.char_map[decode_utf8(key).front()] = decode_utf8(value).front();
  }
  for (const auto &[key, value] : labialized_map) {
    if (key.empty())
      continue;
    n.labialized_map[decode_utf8(key).front()] = value;
  }
  n.gemination_threshold = gemination_threshold;
  n.repeat_scope = std::move(repeat_scope);
  return n;
}

} // namespace quorin::model
