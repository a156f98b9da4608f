// The engine's output buffer: a growable array of code units whose storage
// is left uninitialised until written, so that producing a text costs one
// write per unit and no zero-filling pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace quorin {

template <class Unit> class TextBuffer {
  static_assert(std::is_trivially_copyable_v<Unit>);

public:
  using View = std::conditional_t<std::is_same_v<Unit, char>, std::string_view,
                                  std::span<const Unit>>;

  TextBuffer() = default;

  const Unit *data() const noexcept { return m_data.get(); }
  std::size_t size() const noexcept { return m_size; }
  std::size_t capacity() const noexcept { return m_capacity; }
  View view() const noexcept { return View(m_data.get(), m_size); }

  // Writing protocol: start() hands out a cursor with room for `capacity`
  // units; make_room() keeps `units` writable past the cursor, growing the
  // storage at least twofold when it must; finish() records the length.
  Unit *start(std::size_t capacity) {
    m_size = 0;
    if (capacity > m_capacity) {
      m_data.reset();
      m_capacity = 0;
      m_data.reset(new Unit[capacity]);
      m_capacity = capacity;
    }
    return m_data.get();
  }

  Unit *make_room(Unit *cursor, std::size_t units) {
    const std::size_t used = static_cast<std::size_t>(cursor - m_data.get());
    if (m_capacity - used >= units)
      return cursor;
    std::size_t capacity = m_capacity * 2;
    if (capacity < used + units)
      capacity = used + units;
    std::unique_ptr<Unit[]> grown(new Unit[capacity]);
    if (used != 0)
      std::memcpy(grown.get(), m_data.get(), used * sizeof(Unit));
    m_data = std::move(grown);
    m_capacity = capacity;
    return m_data.get() + used;
  }

  void finish(Unit *cursor) noexcept {
    m_size = static_cast<std::size_t>(cursor - m_data.get());
  }

  // Empties the buffer and gives its storage back.
  void release() noexcept {
    m_data.reset();
    m_size = 0;
    m_capacity = 0;
  }

  Unit *data() noexcept { return m_data.get(); }

private:
  std::unique_ptr<Unit[]> m_data;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

using Utf8Buffer = TextBuffer<char>;
using CodePointBuffer = TextBuffer<std::uint32_t>;

} // namespace quorin
