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
#include <utility>

#include "utf8.h"

namespace quorin {

void ExpansionTable::insert_or_assign(CodePoint key, std::string text) {
  const std::uint32_t index = m_index.find(key);
  if (index != kNoIndex) {
    m_texts[index] = std::move(text);
    return;
  }
  m_texts.push_back(std::move(text));
  m_index.insert_or_assign(key, static_cast<std::uint32_t>(m_texts.size() - 1));
}

// What normalize does with one input code point, packed in 32 bits:
//   0                       keep the code point as it is (never white space)
//   kEmit | [kWhiteSpace] | cp   write cp
//   kExpand | index         write replacement text number `index`
// Every block of 256 code points that holds a white-space code point has
// explicit entries, which is what lets 0 promise "not white space".
class ActionTable {
public:
  static constexpr std::uint32_t kKeep = 0;
  static constexpr std::uint32_t kEmit = 1u << 29;
  static constexpr std::uint32_t kWhiteSpace = 1u << 30;
  static constexpr std::uint32_t kExpand = 1u << 31;
  static constexpr std::uint32_t kPayload = kEmit - 1;

  struct Expansion {
    std::size_t utf8_begin;
    std::size_t utf8_size;
    std::size_t code_points_begin;
    std::size_t code_points_size;
  };

  ActionTable(const CharTable &char_map, const ExpansionTable &labialized_map);

  std::uint32_t find(CodePoint c) const noexcept {
    return m_actions.find_in_nonempty(c);
  }
  const Expansion &expansion(std::uint32_t action) const noexcept {
    return m_expansions[action & kPayload];
  }
  const char *expansion_utf8(const Expansion &e) const noexcept {
    return m_utf8.data() + e.utf8_begin;
  }
  // Code points of a replacement text, each with kWhiteSpace or'ed in when
  // it is white space, as the repeat limit wants them.
  const std::uint32_t *expansion_code_points(const Expansion &e) const noexcept {
    return m_code_points.data() + e.code_points_begin;
  }

  // True when no ASCII code point is changed by substitution, so runs of
  // ASCII bytes can be copied through when repeats are not limited.
  bool ascii_unchanged() const noexcept { return m_ascii_unchanged; }

private:
  CodePointMap<std::uint32_t, kKeep> m_actions;
  std::vector<Expansion> m_expansions;
  std::string m_utf8;
  std::vector<std::uint32_t> m_code_points;
  bool m_ascii_unchanged = true;
};

namespace {

constexpr CodePoint kWhiteSpaceCodePoints[] = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
    0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
    0x2029, 0x202F, 0x205F, 0x3000};
static_assert(std::size(kWhiteSpaceCodePoints) == 25);

std::uint32_t white_space_flag(CodePoint c) {
  return is_white_space(c) ? ActionTable::kWhiteSpace : 0;
}

} // namespace

ActionTable::ActionTable(const CharTable &char_map,
                         const ExpansionTable &labialized_map) {
  // Replacement texts, numbered in the order they are stored.
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  CodePointMap<std::uint32_t, kNone> expansion_of;
  labialized_map.for_each([&](CodePoint key, std::string_view text) {
    Expansion e{m_utf8.size(), text.size(), m_code_points.size(), 0};
    m_utf8.append(text);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
      std::size_t length;
      const CodePoint c = utf8::decode(p, length);
      m_code_points.push_back(c | white_space_flag(c));
      p += length;
    }
    e.code_points_size = m_code_points.size() - e.code_points_begin;
    expansion_of.insert_or_assign(key,
                                  static_cast<std::uint32_t>(m_expansions.size()));
    m_expansions.push_back(e);
  });

  // What the second lookup makes of m, the code point char_map produced.
  auto action_for = [&](CodePoint m) -> std::uint32_t {
    const std::uint32_t index = expansion_of.find(m);
    if (index != kNone)
      return kExpand | index;
    return kEmit | white_space_flag(m) | m;
  };

  for (CodePoint w : kWhiteSpaceCodePoints)
    m_actions.insert_or_assign(w, action_for(w));
  labialized_map.for_each([&](CodePoint key, std::string_view) {
    m_actions.insert_or_assign(key, action_for(key));
  });
  char_map.for_each([&](CodePoint key, CodePoint value) {
    m_actions.insert_or_assign(key, action_for(value));
  });

  for (CodePoint c = 0; c < 0x80; ++c) {
    const std::uint32_t action = find(c);
    if (action != kKeep && action != (kEmit | white_space_flag(c) | c))
      m_ascii_unchanged = false;
  }
}

namespace {

// The repeat limit, applied to each code point as substitution emits it.
class RunLimit {
public:
  explicit RunLimit(Count threshold) : m_threshold(threshold) {}

  // Whether c is written. White space is always written and ends any run.
  bool admit(CodePoint c, bool white_space) noexcept {
    if (white_space) {
      m_last = kNoCodePoint;
      return true;
    }
    if (c == m_last) {
      if (m_count >= m_threshold)
        return false;
      ++m_count;
      return true;
    }
    m_last = c;
    m_count = 1;
    return true;
  }

private:
  Count m_threshold;
  CodePoint m_last = kNoCodePoint;
  Count m_count = 0;
};

struct NoLimit {
  static constexpr bool admit(CodePoint, bool) noexcept { return true; }
};

constexpr std::uint32_t kCodePointMask = 0x1FFFFF;

template <class Limit>
void normalize_utf8(const ActionTable &actions, std::string_view text,
                    Utf8Buffer &buffer, Limit limit) {
  constexpr bool kLimited = !std::is_same_v<Limit, NoLimit>;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *const end = p + text.size();
  char *out = buffer.start(text.size());
  const bool copy_ascii = !kLimited && actions.ascii_unchanged();

  while (p < end) {
    if (copy_ascii) {
      // Eight ASCII bytes at a time while nothing in them is mapped.
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080u)
          break;
        out = buffer.make_room(out, 8);
        std::memcpy(out, p, 8);
        out += 8;
        p += 8;
      }
      if (p == end)
        break;
    }
    std::size_t length;
    const CodePoint c = utf8::decode(p, length);
    const std::uint32_t action = actions.find(c);
    if (action == ActionTable::kKeep) {
      if (limit.admit(c, false)) {
        out = buffer.make_room(out, 4);
        std::memcpy(out, p, length);
        out += length;
      }
    } else if (action & ActionTable::kExpand) {
      const auto &e = actions.expansion(action);
      if constexpr (kLimited) {
        const std::uint32_t *cps = actions.expansion_code_points(e);
        for (std::size_t i = 0; i < e.code_points_size; ++i) {
          const CodePoint x = cps[i] & kCodePointMask;
          if (limit.admit(x, cps[i] & ActionTable::kWhiteSpace)) {
            out = buffer.make_room(out, 4);
            out = utf8::encode(x, out);
          }
        }
      } else {
        out = buffer.make_room(out, e.utf8_size);
        std::memcpy(out, actions.expansion_utf8(e), e.utf8_size);
        out += e.utf8_size;
      }
    } else {
      const CodePoint m = action & kCodePointMask;
      if (limit.admit(m, action & ActionTable::kWhiteSpace)) {
        out = buffer.make_room(out, 4);
        out = utf8::encode(m, out);
      }
    }
    p += length;
  }
  buffer.finish(out);
}

template <class Limit>
void normalize_code_points(const ActionTable &actions,
                           std::span<const CodePoint> text,
                           CodePointBuffer &buffer, Limit limit) {
  constexpr bool kLimited = !std::is_same_v<Limit, NoLimit>;
  std::uint32_t *out = buffer.start(text.size());
  for (const CodePoint c : text) {
    const std::uint32_t action = actions.find(c);
    if (action == ActionTable::kKeep) {
      if (limit.admit(c, false)) {
        out = buffer.make_room(out, 1);
        *out++ = c;
      }
    } else if (action & ActionTable::kExpand) {
      const auto &e = actions.expansion(action);
      const std::uint32_t *cps = actions.expansion_code_points(e);
      out = buffer.make_room(out, e.code_points_size);
      for (std::size_t i = 0; i < e.code_points_size; ++i) {
        const CodePoint x = cps[i] & kCodePointMask;
        if (!kLimited || limit.admit(x, cps[i] & ActionTable::kWhiteSpace))
          *out++ = x;
      }
    } else {
      const CodePoint m = action & kCodePointMask;
      if (limit.admit(m, action & ActionTable::kWhiteSpace)) {
        out = buffer.make_room(out, 1);
        *out++ = m;
      }
    }
  }
  buffer.finish(out);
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

Utf8Buffer Normalizer::normalize(std::string_view text) const {
  Utf8Buffer result;
  if (text.empty())
    return result;
  if (m_gemination_threshold.value_or(0) != 0)
    normalize_utf8(*m_actions, text, result, RunLimit(*m_gemination_threshold));
  else
    normalize_utf8(*m_actions, text, result, NoLimit{});
  return result;
}

CodePointBuffer Normalizer::normalize(std::span<const CodePoint> text) const {
  CodePointBuffer result;
  if (text.empty())
    return result;
  if (m_gemination_threshold.value_or(0) != 0)
    normalize_code_points(*m_actions, text, result,
                          RunLimit(*m_gemination_threshold));
  else
    normalize_code_points(*m_actions, text, result, NoLimit{});
  return result;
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
