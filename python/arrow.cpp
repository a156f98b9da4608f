// Arrow string columns in and out. An input chunk is read where its
// producer keeps it (validity bitmap, offsets or views, data buffers), once
// its fields, offsets and views are checked as far as the interface allows;
// each valid element is checked as UTF-8 and normalized on the UTF-8 route,
// the elements split among threads without the interpreter lock; the
// output chunk owns a validity bitmap, offsets and one data buffer, shared
// by every export of it and freed when the last consumer releases it.
#include "arrow.h"
#include "abi.h"
#include "arrow_c_data.h"
#include "byte_text.h"
#include "conversions.h"
#include "entry_point.h"
#include "module_support.h"
#include "native_type.h"
#include "worker_threads.h"

#include <utf8_validation.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorin::python {
namespace {

constexpr const char kSchemaCapsule[] = "arrow_schema";
constexpr const char kArrayCapsule[] = "arrow_array";
constexpr const char kStreamCapsule[] = "arrow_array_stream";

enum class Layout { string, large_string, string_view };

// Where an input chunk's elements are, whatever its layout. It trusts what
// check_array and scan_chunk have checked: the structs' fields, and the
// offsets or views of the elements read.
class InputChunk {
public:
  InputChunk(const ArrowArray &array, Layout layout)
      : m_array(array), m_layout(layout) {}

  std::size_t size() const noexcept {
    return static_cast<std::size_t>(m_array.length);
  }
  bool is_null(std::size_t index) const noexcept {
    const auto *validity = static_cast<const std::uint8_t *>(
        m_array.null_count == 0 ? nullptr : m_array.buffers[0]);
    if (validity == nullptr)
      return false;
    const std::size_t bit = index + static_cast<std::size_t>(m_array.offset);
    return ((validity[bit / 8] >> (bit % 8)) & 1) == 0;
  }
  std::string_view element(std::size_t index) const noexcept {
    const std::size_t at = index + static_cast<std::size_t>(m_array.offset);
    switch (m_layout) {
    case Layout::string: {
      const auto *offsets =
          static_cast<const std::int32_t *>(m_array.buffers[1]);
      return bytes(2, offsets[at], offsets[at + 1] - offsets[at]);
    }
    case Layout::large_string: {
      const auto *offsets =
          static_cast<const std::int64_t *>(m_array.buffers[1]);
      return bytes(2, offsets[at], offsets[at + 1] - offsets[at]);
    }
    case Layout::string_view: {
      const View view = view_at(at);
      if (view.length <= kInlineView)
        return {reinterpret_cast<const char *>(view.inline_bytes),
                static_cast<std::size_t>(view.length)};
      return bytes(2 + static_cast<std::size_t>(view.buffer), view.offset,
                   view.length);
    }
    }
    return {};
  }

  // Elements [first, first + count) into out, null ones as empty texts
  // (a null element's view is never read).
  void elements(std::size_t first, std::size_t count,
                std::string_view *out) const noexcept {
    switch (m_layout) {
    case Layout::string:
      elements_at_offsets<std::int32_t>(first, count, out);
      break;
    case Layout::large_string:
      elements_at_offsets<std::int64_t>(first, count, out);
      break;
    case Layout::string_view:
      for (std::size_t k = 0; k < count; ++k)
        out[k] = is_null(first + k) ? std::string_view() : element(first + k);
      return;
    }
    if (m_array.null_count != 0 && m_array.buffers[0] != nullptr)
      for (std::size_t k = 0; k < count; ++k)
        if (is_null(first + k))
          out[k] = std::string_view();
  }

  // 16 bytes per view: the length, then the bytes themselves when they fit
  // in the next 12, else a 4-byte prefix, a buffer index and an offset into
  // that buffer.
  static constexpr std::int32_t kInlineView = 12;
  struct View {
    std::int32_t length, buffer, offset;
    const std::uint8_t *inline_bytes;
  };
  View view_at(std::size_t at) const noexcept {
    const auto *view =
        static_cast<const std::uint8_t *>(m_array.buffers[1]) + 16 * at;
    View fields{0, 0, 0, view + 4};
    std::memcpy(&fields.length, view, 4);
    std::memcpy(&fields.buffer, view + 8, 4);
    std::memcpy(&fields.offset, view + 12, 4);
    return fields;
  }

private:
  template <class Offset>
  void elements_at_offsets(std::size_t first, std::size_t count,
                           std::string_view *out) const noexcept {
    const auto *offsets = static_cast<const Offset *>(m_array.buffers[1]) +
                          static_cast<std::size_t>(m_array.offset) + first;
    const auto *data = static_cast<const char *>(m_array.buffers[2]);
    // Without a data buffer every element is empty (scan_offsets).
    if (data == nullptr) {
      std::fill_n(out, count, std::string_view());
      return;
    }
    for (std::size_t k = 0; k < count; ++k)
      out[k] = std::string_view(
          data + offsets[k],
          static_cast<std::size_t>(offsets[k + 1] - offsets[k]));
  }

  std::string_view bytes(std::size_t buffer, std::int64_t start,
                         std::int64_t length) const noexcept {
    const auto *data = static_cast<const char *>(m_array.buffers[buffer]);
    if (length == 0)
      return {};
    return {data + start, static_cast<std::size_t>(length)};
  }

  const ArrowArray &m_array;
  Layout m_layout;
};

// --- Checking what a producer hands over -----------------------------------
//
// The interface gives no buffer's size but those of a view column's
// variadic buffers, so a buffer shorter than its array's fields say stays
// the producer's promise. What is checked is what can be without a pass of
// its own: the structs' fields against the layout the format names before
// anything they point to is read, then each element's offsets or view in
// the pass that sums the chunk's bytes.

CallError bad_array(std::string message) {
  return CallError::deferred(PyExc_ValueError,
                             "the Arrow array " + std::move(message));
}

// A struct whose release is NULL was released, most likely by a consumer
// that moved it out of its capsule before: its fields are no longer the
// producer's.
template <class Struct>
Status check_not_released(const Struct &data, const char *what) {
  if (data.release != nullptr)
    return Success{};
  return CallError::deferred(PyExc_ValueError,
                             std::string("the Arrow ") + what +
                                 " was already released (consumed); its "
                                 "release is NULL");
}

// The widest buffer indexed by element: 4 or 8 bytes an offset, 16 a view.
std::int64_t element_width(Layout layout) {
  return layout == Layout::string ? 4 : layout == Layout::large_string ? 8 : 16;
}

Status check_array(const ArrowArray &array, Layout layout) {
  if (Status released = check_not_released(array, "array"); !released.ok())
    return released;
  if (array.length < 0)
    return bad_array("has a negative length (" + std::to_string(array.length) +
                     ")");
  if (array.offset < 0)
    return bad_array("has a negative offset (" + std::to_string(array.offset) +
                     ")");
  // offset + length + 1 elements of the widest buffer must fit in memory,
  // so that no index or byte count below can overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::ptrdiff_t>::max();
  if (array.offset > kMax / element_width(layout) - 1 - array.length)
    return bad_array("offset " + std::to_string(array.offset) + " and length " +
                     std::to_string(array.length) +
                     " are more than memory can hold");
  // Strings: validity, offsets, data. Views: validity, views, the variadic
  // buffers, their sizes.
  if (layout == Layout::string_view ? array.n_buffers < 3
                                    : array.n_buffers != 3)
    return bad_array("has " + std::to_string(array.n_buffers) +
                     " buffers, not " +
                     (layout == Layout::string_view
                          ? "at least 3 (validity, views, variadic buffer "
                            "sizes)"
                          : "3 (validity, offsets, data)"));
  if (array.buffers == nullptr)
    return bad_array("has no buffers (buffers is NULL)");
  if (array.length > 0 && array.buffers[1] == nullptr)
    return bad_array(std::string("has a NULL ") +
                     (layout == Layout::string_view ? "views" : "offsets") +
                     " buffer");
  if (layout != Layout::string_view)
    return Success{};
  const std::int64_t variadic = array.n_buffers - 3;
  const auto *sizes =
      static_cast<const std::int64_t *>(array.buffers[array.n_buffers - 1]);
  if (variadic > 0 && sizes == nullptr)
    return bad_array("has a NULL buffer of variadic buffer sizes");
  for (std::int64_t index = 0; index < variadic; ++index) {
    const std::string name = "variadic buffer " + std::to_string(index);
    if (sizes[index] < 0)
      return bad_array("gives " + name + " a negative size (" +
                       std::to_string(sizes[index]) + ")");
    if (sizes[index] > 0 && array.buffers[2 + index] == nullptr)
      return bad_array("has a NULL " + name + " of " +
                       std::to_string(sizes[index]) + " bytes");
  }
  return Success{};
}

CallError bad_element(std::size_t index, std::string message) {
  return bad_array("element " + std::to_string(index) + " " +
                   std::move(message));
}

// The bytes of the chunk's valid elements, its offsets checked on the way:
// from 0 on and never decreasing, null elements' included.
template <class Offset>
Result<std::size_t> scan_offsets(const ArrowArray &array,
                                 const InputChunk &input) {
  const std::size_t size = input.size();
  if (size == 0)
    return std::size_t{0};
  const auto *offsets = static_cast<const Offset *>(array.buffers[1]) +
                        static_cast<std::size_t>(array.offset);
  if (offsets[0] < 0)
    return bad_element(0, "starts at a negative offset (" +
                              std::to_string(offsets[0]) + ")");
  // Without nulls: one compare an element, which the compiler vectorizes,
  // and the loop below only to name the first that decreases.
  if (array.null_count == 0 || array.buffers[0] == nullptr) {
    bool decreasing = false;
    for (std::size_t index = 0; index < size; ++index)
      decreasing |= offsets[index + 1] < offsets[index];
    if (!decreasing) {
      if (offsets[size] > offsets[0] && array.buffers[2] == nullptr)
        return bad_array("has a NULL data buffer under offsets up to " +
                         std::to_string(offsets[size]));
      return static_cast<std::size_t>(offsets[size] - offsets[0]);
    }
  }
  std::size_t total = 0;
  for (std::size_t index = 0; index < size; ++index) {
    if (offsets[index + 1] < offsets[index])
      return bad_element(
          index, "ends at offset " + std::to_string(offsets[index + 1]) +
                     ", before its start at " + std::to_string(offsets[index]) +
                     " (offsets decrease)");
    if (!input.is_null(index))
      total += static_cast<std::size_t>(offsets[index + 1] - offsets[index]);
  }
  if (offsets[size] > offsets[0] && array.buffers[2] == nullptr)
    return bad_array("has a NULL data buffer under offsets up to " +
                     std::to_string(offsets[size]));
  return total;
}

// The bytes of the chunk's valid elements, each view checked on the way:
// a length from 0, and bytes within the variadic buffer it names. A null
// element's view is never read.
Result<std::size_t> scan_views(const ArrowArray &array,
                               const InputChunk &input) {
  const std::int64_t variadic = array.n_buffers - 3;
  const auto *sizes =
      static_cast<const std::int64_t *>(array.buffers[array.n_buffers - 1]);
  const std::size_t first = static_cast<std::size_t>(array.offset);
  std::size_t total = 0;
  for (std::size_t index = 0; index < input.size(); ++index) {
    if (input.is_null(index))
      continue;
    const InputChunk::View view = input.view_at(first + index);
    if (view.length < 0)
      return bad_element(index, "has a view of negative length (" +
                                    std::to_string(view.length) + ")");
    total += static_cast<std::size_t>(view.length);
    if (view.length <= InputChunk::kInlineView)
      continue;
    if (view.buffer < 0 || view.buffer >= variadic)
      return bad_element(index, "views variadic buffer " +
                                    std::to_string(view.buffer) +
                                    ", which is not one of the array's " +
                                    std::to_string(variadic));
    if (view.offset < 0 ||
        view.offset + std::int64_t{view.length} > sizes[view.buffer])
      return bad_element(
          index, "views bytes " + std::to_string(view.offset) + " to " +
                     std::to_string(view.offset + std::int64_t{view.length}) +
                     " of variadic buffer " + std::to_string(view.buffer) +
                     ", which has " + std::to_string(sizes[view.buffer]) +
                     " bytes");
  }
  return total;
}

Result<std::size_t> scan_chunk(const ArrowArray &array, const InputChunk &input,
                               Layout layout) {
  switch (layout) {
  case Layout::string:
    return scan_offsets<std::int32_t>(array, input);
  case Layout::large_string:
    return scan_offsets<std::int64_t>(array, input);
  case Layout::string_view:
    return scan_views(array, input);
  }
  return std::size_t{0};
}

// --- Storage kept from result to result ----------------------------------
//
// A result is about as large as its column, and storage fresh from the
// system costs its first write to each page a fault and the kernel's
// zeroing: a tenth of normalizing a column of short strings. The storage of
// results that are gone is kept for the next call's, a few buffers and a
// bounded number of bytes of each kind. Results are released on whatever
// thread their last consumer runs, at any time up to the process's end: the
// store is never destroyed, and a call that finds it busy (or a process
// forked while another thread held it) takes or frees storage as if it were
// empty.
template <class Unit> class KeptStorage {
public:
  // A buffer with room for `units` units: the smallest kept one that has
  // it, if it is not more than twice as large (a larger one is kept for a
  // call that needs it), or a new one.
  TextBuffer<Unit> take(std::size_t units) {
    TextBuffer<Unit> buffer;
    if (m_mutex.try_lock()) {
      std::size_t best = kMostKept;
      for (std::size_t i = 0; i < kMostKept; ++i)
        if (m_kept[i].capacity() >= units &&
            m_kept[i].capacity() / 2 <= units &&
            (best == kMostKept ||
             m_kept[i].capacity() < m_kept[best].capacity()))
          best = i;
      if (best != kMostKept) {
        m_bytes -= m_kept[best].capacity() * sizeof(Unit);
        buffer = std::exchange(m_kept[best], TextBuffer<Unit>());
      }
      m_mutex.unlock();
    }
    buffer.finish(buffer.start(units));
    return buffer;
  }

  // Keeps the buffer's storage, in place of the smallest kept one if there
  // is no free place and it is larger, unless that goes over the bound.
  void give_back(TextBuffer<Unit> &buffer) noexcept {
    const std::size_t bytes = buffer.capacity() * sizeof(Unit);
    if (bytes == 0 || bytes > kMostBytes || !m_mutex.try_lock())
      return buffer.release();
    std::size_t place = 0;
    for (std::size_t i = 1; i < kMostKept; ++i)
      if (m_kept[i].capacity() < m_kept[place].capacity())
        place = i;
    const std::size_t replaced = m_kept[place].capacity() * sizeof(Unit);
    if (replaced < bytes && m_bytes - replaced + bytes <= kMostBytes) {
      m_bytes = m_bytes - replaced + bytes;
      m_kept[place] = std::exchange(buffer, TextBuffer<Unit>());
    }
    m_mutex.unlock();
    buffer.release();
  }

  static KeptStorage &store() {
    static auto *const kept = new KeptStorage();
    return *kept;
  }

private:
  static constexpr std::size_t kMostKept = 2;
  static constexpr std::size_t kMostBytes = std::size_t{128} << 20;
  std::mutex m_mutex;
  TextBuffer<Unit> m_kept[kMostKept];
  std::size_t m_bytes = 0;
};

template <class Unit> TextBuffer<Unit> take_storage(std::size_t units) {
  return KeptStorage<Unit>::store().take(units);
}
template <class Unit> void give_back_storage(TextBuffer<Unit> &buffer) {
  KeptStorage<Unit>::store().give_back(buffer);
}

// A normalized chunk. Its offsets are 32 bits wide while they fit, if the
// column's type has such, else 64; the other buffer is empty.
struct OutputChunk {
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::vector<std::uint8_t> validity; // empty when nothing is null
  TextBuffer<std::int32_t> narrow_offsets;
  TextBuffer<std::int64_t> offsets;
  Utf8Buffer data;

  OutputChunk() = default;
  OutputChunk(const OutputChunk &) = delete;
  OutputChunk &operator=(const OutputChunk &) = delete;
  ~OutputChunk() {
    give_back_storage(narrow_offsets);
    give_back_storage(offsets);
    give_back_storage(data);
  }

  bool narrow() const noexcept { return narrow_offsets.size() != 0; }
  // 64-bit offsets in place of 32-bit ones.
  void widen() {
    if (!narrow())
      return;
    offsets = take_storage<std::int64_t>(narrow_offsets.size());
    std::copy_n(narrow_offsets.data(), narrow_offsets.size(), offsets.data());
    give_back_storage(narrow_offsets);
  }
  const char *data_buffer() const noexcept {
    static const char kNothing = 0;
    return data.data() != nullptr ? data.data() : &kNothing;
  }
};

// What a result object holds: the column's name and type, and its chunks.
struct Column {
  std::string name;
  std::int64_t flags = ARROW_FLAG_NULLABLE;
  bool large = false; // "U" rather than "u"
  std::vector<std::shared_ptr<const OutputChunk>> chunks;

  std::int64_t length() const noexcept {
    std::int64_t total = 0;
    for (const auto &chunk : chunks)
      total += chunk->length;
    return total;
  }
};

// The first element that is not UTF-8, in element order.
struct InvalidElement {
  std::size_t index;
  Utf8Error error;
};

// One thread's share of a chunk's elements and what it made of them: the
// elements' results one after the other in its data, and where each ends
// there written straight to the chunk's offsets (made the chunk's by
// adding where the part's data goes in the chunk's).
struct Part {
  std::size_t first = 0, last = 0;
  std::size_t bytes = 0; // of its valid elements, the most its result
                         // usually needs
  Utf8Buffer data;
  std::optional<InvalidElement> invalid;
  bool too_long = false; // its results are past what 32-bit offsets hold
  ChangeCounts counts;   // when the call counts
};

// An element's result buffer, kept by each thread (the pool's threads live
// for the process) so that calls do not fault in fresh pages for it; one
// that a long element grew past this is given back after the call.
constexpr std::size_t kKeptScratch = std::size_t{1} << 20;

// Normalizes the part's elements, writing where each one's result ends in
// the part's data at offsets[index + 1] (Offset: the chunk's offsets).
template <class Offset>
void normalize_part(const Normalizer &normalizer, const InputChunk &input,
                    Part &part, Offset *offsets, bool count) {
  thread_local Utf8Buffer result;
  const struct GiveBackLarge {
    ~GiveBackLarge() {
      if (result.capacity() > kKeptScratch)
        result.release();
    }
  } give_back;
  if (part.data.capacity() == 0)
    part.data.finish(part.data.start(part.bytes + part.bytes / 8 + 64));
  constexpr auto kMostOffset =
      static_cast<std::size_t>(std::numeric_limits<Offset>::max());
  if (count) {
    // Counting goes element by element, each checked as it is decoded,
    // from a fresh state: no run goes on into the next.
    for (std::size_t index = part.first; index < part.last; ++index) {
      if (!input.is_null(index)) {
        const std::string_view text = input.element(index);
        RunState state;
        const Normalizer::Checked checked =
            normalizer.normalize_checked(text, result, state, part.counts);
        if (checked.error) {
          part.invalid = InvalidElement{index, *checked.error};
          return;
        }
        const std::string_view out =
            checked.outcome == NormalizedOrKept::kept ? text : result.view();
        char *cursor = part.data.make_room(part.data.data() + part.data.size(),
                                           out.size());
        if (!out.empty())
          std::memcpy(cursor, out.data(), out.size());
        part.data.finish(cursor + out.size());
      }
      if (part.data.size() > kMostOffset) {
        part.too_long = true;
        return;
      }
      offsets[index + 1] = static_cast<Offset>(part.data.size());
    }
    return;
  }
  // The elements go to the engine a run at a time (null ones as empty
  // texts): elements that lie end to end (the string layouts') are then
  // checked and normalized together, with no pass of their own over the
  // bytes. The run's ends, still in the cache, then become offsets.
  constexpr std::size_t kMostInRun = 4096;
  thread_local std::vector<std::string_view> texts;
  thread_local std::vector<std::size_t> ends;
  texts.resize(kMostInRun);
  for (std::size_t first = part.first; first < part.last; first += kMostInRun) {
    const std::size_t count = std::min(kMostInRun, part.last - first);
    input.elements(first, count, texts.data());
    ends.clear();
    if (const std::optional<Normalizer::TextError> error =
            normalizer.normalize_texts(
                std::span<const std::string_view>(texts.data(), count),
                part.data, ends, result)) {
      part.invalid = InvalidElement{first + error->index, error->error};
      return;
    }
    if (part.data.size() > kMostOffset) {
      part.too_long = true;
      return;
    }
    Offset *offset = offsets + first + 1;
    for (const std::size_t end : ends)
      *offset++ = static_cast<Offset>(end);
  }
}

// The interpreter's UnicodeDecodeError for an element that is not UTF-8,
// as bytes.decode raises it for the element's bytes, its reason naming the
// element by its index in the column (first_element: the chunk's first).
CallError element_decode_error(const InputChunk &input,
                               std::size_t first_element,
                               const InvalidElement &invalid) {
  const std::string_view text = input.element(invalid.index);
  Reference bytes = Reference::steal(PyBytes_FromStringAndSize(
      text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!bytes)
    return take_pending_error_or_system_error();
  const Utf8Error &error = invalid.error;
  return utf8_decode_error(
      bytes.get(), error.offset, error.length, error.truncated,
      static_cast<unsigned char>(text[error.offset]),
      " in element " + std::to_string(first_element + invalid.index));
}

// The chunk's validity bitmap from the input's, starting at its first
// element's bit, and the count of its nulls; left empty when none is null.
void copy_validity(const ArrowArray &array, OutputChunk &output) {
  const auto *validity = static_cast<const std::uint8_t *>(
      array.null_count == 0 ? nullptr : array.buffers[0]);
  output.null_count = 0;
  if (validity == nullptr)
    return;
  const auto size = static_cast<std::size_t>(array.length);
  const auto offset = static_cast<std::size_t>(array.offset);
  const std::size_t bytes = (size + 7) / 8;
  // The input's bytes from the first element's to the last's.
  const std::uint8_t *from = validity + offset / 8;
  const std::size_t from_bytes = (offset + size + 7) / 8 - offset / 8;
  const unsigned shift = offset % 8;
  output.validity.resize(bytes);
  std::size_t valid = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned byte = from[i] >> shift;
    if (shift != 0 && i + 1 < from_bytes)
      byte |= static_cast<unsigned>(from[i + 1]) << (8 - shift);
    if (i + 1 == bytes && size % 8 != 0)
      byte &= (1u << (size % 8)) - 1;
    output.validity[i] = static_cast<std::uint8_t>(byte);
    valid += static_cast<std::size_t>(std::popcount(byte & 0xFFu));
  }
  output.null_count = static_cast<std::int64_t>(size - valid);
  if (output.null_count == 0)
    output.validity = std::vector<std::uint8_t>();
}

// Normalizes the chunk's elements with offsets of type Offset; nullopt when
// its results are past what they hold (only 32-bit ones).
template <class Offset>
std::optional<Result<std::shared_ptr<const OutputChunk>>>
normalize_chunk_into(const Normalizer &normalizer, const ArrowArray &array,
                     const InputChunk &input, std::size_t total,
                     std::size_t first_element, std::size_t threads,
                     ChangeCounts *counts) {
  const std::size_t size = input.size();
  auto output = std::make_shared<OutputChunk>();
  output->length = array.length;
  TextBuffer<Offset> &offset_buffer = [&]() -> TextBuffer<Offset> & {
    if constexpr (std::is_same_v<Offset, std::int32_t>)
      return output->narrow_offsets;
    else
      return output->offsets;
  }();
  offset_buffer = take_storage<Offset>(size + 1);
  Offset *const offsets = offset_buffer.data();
  offset_buffer.finish(offsets + size + 1);
  offsets[0] = 0;

  // Parts of about equal byte size, each a run of whole elements.
  const std::size_t part_count =
      parts_for_threads(std::min(threads, size), total);
  std::vector<Part> parts(part_count);
  std::size_t index = 0, seen = 0;
  for (std::size_t p = 0; p < part_count; ++p) {
    parts[p].first = index;
    const std::size_t before = seen;
    const std::size_t goal = total / part_count * (p + 1);
    if (p + 1 == part_count) {
      index = size;
      seen = total;
    } else
      while (index < size && seen < goal) {
        if (!input.is_null(index))
          seen += input.element(index).size();
        ++index;
      }
    parts[p].last = index;
    parts[p].bytes = seen - before;
  }
  // The data of a chunk of one part is that part's, from the storage kept
  // (and given back unless the chunk takes it). The parts of a larger one
  // take fresh storage on their own threads, so that the kept buffers stay
  // the size of a chunk's.
  const struct GiveBackPart {
    std::vector<Part> &parts;
    ~GiveBackPart() {
      if (parts.size() == 1)
        give_back_storage(parts[0].data);
    }
  } give_back{parts};
  if (part_count == 1)
    parts[0].data =
        take_storage<char>(parts[0].bytes + parts[0].bytes / 8 + 64);
  run_bulk_work(total, [&] {
    run_parts(
        part_count,
        [&](std::size_t p) {
          normalize_part(normalizer, input, parts[p], offsets,
                         counts != nullptr);
        },
        threads);
  });

  for (const Part &part : parts)
    if (part.invalid)
      return Result<std::shared_ptr<const OutputChunk>>(
          element_decode_error(input, first_element, *part.invalid));
  std::vector<std::size_t> data_at(part_count);
  std::size_t data_size = 0;
  for (std::size_t p = 0; p < part_count; ++p) {
    if (parts[p].too_long)
      return std::nullopt;
    data_at[p] = data_size;
    data_size += parts[p].data.size();
  }
  if (data_size > static_cast<std::size_t>(std::numeric_limits<Offset>::max()))
    return std::nullopt;
  if (counts != nullptr)
    for (const Part &part : parts)
      counts->merge(part.counts);

  // One part's data is the chunk's as it is. Several parts' go to their
  // place in the chunk's, each with its offsets made the chunk's, on the
  // pool where the chunk is large: on the calling thread alone, the copy
  // would hold up every part's thread.
  if (part_count == 1) {
    output->data = std::exchange(parts[0].data, Utf8Buffer());
  } else {
    output->data = take_storage<char>(data_size);
    output->data.finish(output->data.data() + data_size);
    const auto join_part = [&](std::size_t p) {
      const Part &part = parts[p];
      const auto base = static_cast<Offset>(data_at[p]);
      if (base != 0)
        for (std::size_t i = part.first + 1; i <= part.last; ++i)
          offsets[i] += base;
      if (part.data.size() != 0)
        std::memcpy(output->data.data() + data_at[p], part.data.data(),
                    part.data.size());
    };
    run_copy_parts(data_size + sizeof(Offset) * size, part_count, threads,
                   join_part);
  }
  copy_validity(array, *output);
  return Result<std::shared_ptr<const OutputChunk>>(
      std::shared_ptr<const OutputChunk>(std::move(output)));
}

// Normalizes a chunk, with 32-bit offsets if the column has such (narrow)
// and its results fit them, else 64-bit ones.
Result<std::shared_ptr<const OutputChunk>>
normalize_chunk(const Normalizer &normalizer, const ArrowArray &array,
                Layout layout, std::size_t first_element, std::size_t threads,
                ChangeCounts *counts) {
  if (Status checked = check_array(array, layout); !checked.ok())
    return std::move(checked.error());
  const InputChunk input(array, layout);
  Result<std::size_t> scanned = scan_chunk(array, input, layout);
  if (!scanned.ok())
    return std::move(scanned.error());
  if (layout == Layout::string) {
    // Counts of a chunk redone go only once into the call's.
    ChangeCounts narrow_counts;
    if (std::optional<Result<std::shared_ptr<const OutputChunk>>> narrow =
            normalize_chunk_into<std::int32_t>(
                normalizer, array, input, scanned.value(), first_element,
                threads, counts != nullptr ? &narrow_counts : nullptr)) {
      if (counts != nullptr && narrow->ok())
        counts->merge(narrow_counts);
      return std::move(*narrow);
    }
  }
  return std::move(*normalize_chunk_into<std::int64_t>(
      normalizer, array, input, scanned.value(), first_element, threads,
      counts));
}

// A column of 32-bit offsets (narrow) keeps them when every chunk's fit;
// otherwise it becomes a large string column.
void finish_column(Column &column, bool narrow) {
  column.large = !narrow;
  for (const auto &chunk : column.chunks)
    if (!chunk->narrow())
      column.large = true;
  if (column.large)
    for (auto &chunk : column.chunks)
      const_cast<OutputChunk &>(*chunk).widen();
}

// --- Exporting -----------------------------------------------------------

struct ExportedArray {
  std::shared_ptr<const OutputChunk> chunk;
  const void *buffers[3];
};

void release_array(ArrowArray *array) {
  delete static_cast<ExportedArray *>(array->private_data);
  array->release = nullptr;
}

void export_array(const std::shared_ptr<const OutputChunk> &chunk,
                  ArrowArray *out) {
  auto exported = std::make_unique<ExportedArray>();
  exported->chunk = chunk;
  exported->buffers[0] =
      chunk->validity.empty() ? nullptr : chunk->validity.data();
  exported->buffers[1] =
      chunk->narrow() ? static_cast<const void *>(chunk->narrow_offsets.data())
                      : static_cast<const void *>(chunk->offsets.data());
  exported->buffers[2] = chunk->data_buffer();
  *out = ArrowArray{
      .length = chunk->length,
      .null_count = chunk->null_count,
      .offset = 0,
      .n_buffers = 3,
      .n_children = 0,
      .buffers = exported->buffers,
      .children = nullptr,
      .dictionary = nullptr,
      .release = &release_array,
      .private_data = exported.get(),
  };
  static_cast<void>(exported.release());
}

struct ExportedSchema {
  std::string format;
  std::string name;
};

void release_schema(ArrowSchema *schema) {
  delete static_cast<ExportedSchema *>(schema->private_data);
  schema->release = nullptr;
}

void export_schema(const Column &column, ArrowSchema *out) {
  auto exported = std::make_unique<ExportedSchema>(
      ExportedSchema{column.large ? "U" : "u", column.name});
  *out = ArrowSchema{
      .format = exported->format.c_str(),
      .name = exported->name.c_str(),
      .metadata = nullptr,
      .flags = column.flags,
      .n_children = 0,
      .children = nullptr,
      .dictionary = nullptr,
      .release = &release_schema,
      .private_data = exported.get(),
  };
  static_cast<void>(exported.release());
}

struct ExportedStream {
  std::shared_ptr<const Column> column;
  std::size_t next = 0;
};

int stream_get_schema(ArrowArrayStream *stream, ArrowSchema *out) {
  try {
    export_schema(*static_cast<ExportedStream *>(stream->private_data)->column,
                  out);
    return 0;
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream *stream, ArrowArray *out) {
  auto *state = static_cast<ExportedStream *>(stream->private_data);
  if (state->next == state->column->chunks.size()) {
    out->release = nullptr; // the end of the stream
    return 0;
  }
  try {
    export_array(state->column->chunks[state->next], out);
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  }
  ++state->next;
  return 0;
}

const char *stream_get_last_error(ArrowArrayStream *) {
  return "out of memory";
}

void release_stream(ArrowArrayStream *stream) {
  delete static_cast<ExportedStream *>(stream->private_data);
  stream->release = nullptr;
}

// A capsule that owns a struct and, unless a consumer took it over (by
// moving it out and clearing its release), releases it when collected.
template <class Struct>
void destroy_capsule(PyObject *capsule, const char *name) {
  auto *data = static_cast<Struct *>(PyCapsule_GetPointer(capsule, name));
  if (data == nullptr) {
    PyErr_Clear();
    return;
  }
  if (data->release != nullptr)
    data->release(data);
  delete data;
}
void destroy_schema_capsule(PyObject *capsule) {
  destroy_capsule<ArrowSchema>(capsule, kSchemaCapsule);
}
void destroy_array_capsule(PyObject *capsule) {
  destroy_capsule<ArrowArray>(capsule, kArrayCapsule);
}
void destroy_stream_capsule(PyObject *capsule) {
  destroy_capsule<ArrowArrayStream>(capsule, kStreamCapsule);
}

template <class Struct, class Fill>
Result<Reference> new_capsule(const char *name, PyCapsule_Destructor destroy,
                              Fill &&fill) {
  auto data = std::make_unique<Struct>();
  fill(data.get());
  Reference capsule =
      Reference::steal(PyCapsule_New(data.get(), name, destroy));
  if (!capsule) {
    if (data->release != nullptr)
      data->release(data.get());
    return take_pending_error_or_system_error();
  }
  static_cast<void>(data.release());
  return capsule;
}

// --- The result types ----------------------------------------------------

// A result's instance data: the column, which streams exported from it
// share.
using ResultData = InstanceData<std::shared_ptr<const Column>>;

ProcessSlot g_array_type;
ProcessSlot g_stream_type;

std::shared_ptr<const Column> &column_pointer(PyObject *self) {
  return ResultData::of(self);
}

const Column &column_of(PyObject *self) { return *column_pointer(self); }

Result<Reference> schema_capsule(const Column &column) {
  return new_capsule<ArrowSchema>(
      kSchemaCapsule, &destroy_schema_capsule,
      [&](ArrowSchema *schema) { export_schema(column, schema); });
}

// The optional requested_schema argument is accepted and, as the interface
// allows, not acted on: the column is exported as it is.
bool takes_optional_schema(PyObject *positional, PyObject *keywords) {
  const Py_ssize_t given = PyTuple_Size(positional) +
                           (keywords == nullptr ? 0 : PyDict_Size(keywords));
  if (given <= 1)
    return true;
  PyErr_SetString(PyExc_TypeError,
                  "takes at most one argument, requested_schema");
  return false;
}

PyObject *arrow_c_schema(PyObject *self, PyObject *) {
  return run_entry_point([&] { return schema_capsule(column_of(self)); });
}

PyObject *arrow_c_array(PyObject *self, PyObject *positional,
                        PyObject *keywords) {
  if (!takes_optional_schema(positional, keywords))
    return nullptr;
  return run_entry_point([&]() -> Result<Reference> {
    const Column &column = column_of(self);
    Result<Reference> schema = schema_capsule(column);
    if (!schema.ok())
      return schema;
    Result<Reference> array = new_capsule<ArrowArray>(
        kArrayCapsule, &destroy_array_capsule,
        [&](ArrowArray *out) { export_array(column.chunks.front(), out); });
    if (!array.ok())
      return array;
    Reference pair = Reference::steal(
        PyTuple_Pack(2, schema.value().get(), array.value().get()));
    if (!pair)
      return take_pending_error_or_system_error();
    return pair;
  });
}

PyObject *arrow_c_stream(PyObject *self, PyObject *positional,
                         PyObject *keywords) {
  if (!takes_optional_schema(positional, keywords))
    return nullptr;
  return run_entry_point([&]() -> Result<Reference> {
    auto column = column_pointer(self);
    return new_capsule<ArrowArrayStream>(
        kStreamCapsule, &destroy_stream_capsule, [&](ArrowArrayStream *out) {
          auto state = std::make_unique<ExportedStream>();
          state->column = column;
          *out = ArrowArrayStream{
              .get_schema = &stream_get_schema,
              .get_next = &stream_get_next,
              .get_last_error = &stream_get_last_error,
              .release = &release_stream,
              .private_data = state.release(),
          };
        });
  });
}

Py_ssize_t result_length(PyObject *self) {
  return static_cast<Py_ssize_t>(column_of(self).length());
}

PyMethodDef g_array_methods[] = {
    {"__arrow_c_schema__", as_method(&arrow_c_schema), METH_NOARGS,
     "The column's type as an Arrow schema capsule."},
    {"__arrow_c_array__", as_method(&arrow_c_array),
     METH_VARARGS | METH_KEYWORDS,
     "The column as a pair of Arrow schema and array capsules."},
    {"__arrow_c_stream__", as_method(&arrow_c_stream),
     METH_VARARGS | METH_KEYWORDS,
     "The column as an Arrow array stream capsule."},
    {},
};
// A column that came from a stream may have several chunks, so it offers
// only the stream.
PyMethodDef g_stream_methods[] = {
    g_array_methods[0],
    g_array_methods[2],
    {},
};

PyType_Slot g_array_slots[] = {
    {Py_tp_doc,
     const_cast<char *>(
         "A normalized Arrow string array; export it with __arrow_c_array__ "
         "or __arrow_c_stream__ (pyarrow.array(result), "
         "polars.Series(result)).")},
    {Py_tp_methods, g_array_methods},
    {Py_sq_length, reinterpret_cast<void *>(&result_length)},
    {Py_tp_dealloc, reinterpret_cast<void *>(&ResultData::deallocate)},
    {0, nullptr},
};

PyType_Spec g_array_spec = {
    .name = "quorin_core._native.ArrowArrayResult",
    .basicsize = ResultData::kBasicSize,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = g_array_slots,
};

PyType_Slot g_stream_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("A normalized Arrow string column in chunks; export "
                        "it with __arrow_c_stream__ "
                        "(pyarrow.chunked_array(result), "
                        "polars.Series(result)).")},
    {Py_tp_methods, g_stream_methods},
    {Py_sq_length, reinterpret_cast<void *>(&result_length)},
    {Py_tp_dealloc, reinterpret_cast<void *>(&ResultData::deallocate)},
    {0, nullptr},
};

PyType_Spec g_stream_spec = {
    .name = "quorin_core._native.ArrowStreamResult",
    .basicsize = ResultData::kBasicSize,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = g_stream_slots,
};

Result<Reference> new_result(ProcessSlot &slot, PyType_Spec &spec,
                             std::shared_ptr<const Column> column) {
  Result<PyObject *> type = make_type(slot, spec);
  if (!type.ok())
    return std::move(type.error());
  return ResultData::create(reinterpret_cast<PyTypeObject *>(type.value()),
                            std::move(column));
}

// --- Importing -----------------------------------------------------------

Result<Layout> layout_of(const ArrowSchema &schema) {
  if (Status released = check_not_released(schema, "schema"); !released.ok())
    return std::move(released.error());
  if (schema.format == nullptr)
    return CallError::deferred(PyExc_TypeError,
                               "the Arrow schema has no format (it is NULL)");
  const std::string_view format = schema.format;
  if (format == "u")
    return Layout::string;
  if (format == "U")
    return Layout::large_string;
  if (format == "vu")
    return Layout::string_view;
  return CallError::deferred(PyExc_TypeError,
                             "Arrow data of format '" + std::string(format) +
                                 "' is not strings (string, large string or "
                                 "string view)");
}

void describe_column(const ArrowSchema &schema, Column &column) {
  column.name = schema.name == nullptr ? "" : schema.name;
  column.flags = schema.flags & ARROW_FLAG_NULLABLE;
}

// Calls object.method() if the object has it.
Result<Reference> call_export(PyObject *object, const char *method) {
  if (!PyObject_HasAttrString(object, method))
    return Reference();
  Reference result =
      Reference::steal(PyObject_CallMethod(object, method, nullptr));
  if (!result)
    return take_pending_error_or_system_error();
  return result;
}

template <class Struct>
Result<Struct *> capsule_pointer(PyObject *capsule, const char *name) {
  auto *pointer = static_cast<Struct *>(PyCapsule_GetPointer(capsule, name));
  if (pointer == nullptr)
    return take_pending_error_or_system_error();
  return pointer;
}

Result<Reference> normalize_array_export(const Normalizer &normalizer,
                                         PyObject *pair, std::size_t threads,
                                         ChangeCounts *counts) {
  if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2)
    return CallError::deferred(
        PyExc_TypeError,
        "__arrow_c_array__() did not return a pair of capsules");
  Result<ArrowSchema *> schema =
      capsule_pointer<ArrowSchema>(PyTuple_GetItem(pair, 0), kSchemaCapsule);
  if (!schema.ok())
    return std::move(schema.error());
  Result<ArrowArray *> array =
      capsule_pointer<ArrowArray>(PyTuple_GetItem(pair, 1), kArrayCapsule);
  if (!array.ok())
    return std::move(array.error());
  Result<Layout> layout = layout_of(*schema.value());
  if (!layout.ok())
    return std::move(layout.error());
  auto column = std::make_shared<Column>();
  describe_column(*schema.value(), *column);
  Result<std::shared_ptr<const OutputChunk>> chunk = normalize_chunk(
      normalizer, *array.value(), layout.value(), 0, threads, counts);
  if (!chunk.ok())
    return std::move(chunk.error());
  column->chunks.push_back(std::move(chunk.value()));
  finish_column(*column, layout.value() == Layout::string);
  return new_result(g_array_type, g_array_spec, std::move(column));
}

CallError stream_error(ArrowArrayStream *stream, int code) {
  const char *message = stream->get_last_error(stream);
  return CallError::deferred(PyExc_RuntimeError,
                             "the Arrow stream failed: " +
                                 (message != nullptr
                                      ? std::string(message)
                                      : "error " + std::to_string(code)));
}

Result<Reference> normalize_stream_export(const Normalizer &normalizer,
                                          PyObject *capsule,
                                          std::size_t threads,
                                          ChangeCounts *counts) {
  Result<ArrowArrayStream *> pointer =
      capsule_pointer<ArrowArrayStream>(capsule, kStreamCapsule);
  if (!pointer.ok())
    return std::move(pointer.error());
  ArrowArrayStream *stream = pointer.value();
  if (Status released = check_not_released(*stream, "stream"); !released.ok())
    return std::move(released.error());
  for (const auto &[missing, name] :
       {std::pair{stream->get_schema == nullptr, "get_schema"},
        std::pair{stream->get_next == nullptr, "get_next"},
        std::pair{stream->get_last_error == nullptr, "get_last_error"}})
    if (missing)
      return CallError::deferred(PyExc_TypeError,
                                 std::string("the Arrow stream has no ") +
                                     name + " (it is NULL)");
  ArrowSchema schema{};
  if (int code = stream->get_schema(stream, &schema); code != 0)
    return stream_error(stream, code);
  // The producer's release callbacks may call into Python: a thread the
  // interpreter ends (interpreter_lock.h) leaves them uncalled.
  const auto release_schema_later =
      std::unique_ptr<ArrowSchema, void (*)(ArrowSchema *)>(
          &schema, [](ArrowSchema *s) {
            if (s->release != nullptr && !thread_is_ending())
              s->release(s);
          });
  Result<Layout> layout = layout_of(schema);
  if (!layout.ok())
    return std::move(layout.error());
  auto column = std::make_shared<Column>();
  describe_column(schema, *column);
  std::size_t first_element = 0;
  for (;;) {
    ArrowArray array{};
    if (int code = stream->get_next(stream, &array); code != 0)
      return stream_error(stream, code);
    if (array.release == nullptr)
      break;
    const auto release_array_later =
        std::unique_ptr<ArrowArray, void (*)(ArrowArray *)>(
            &array, [](ArrowArray *a) {
              if (!thread_is_ending())
                a->release(a);
            });
    Result<std::shared_ptr<const OutputChunk>> chunk = normalize_chunk(
        normalizer, array, layout.value(), first_element, threads, counts);
    if (!chunk.ok())
      return std::move(chunk.error());
    first_element += static_cast<std::size_t>(array.length);
    column->chunks.push_back(std::move(chunk.value()));
    // A stream may not end: Ctrl-C must still stop it.
    if (PyErr_CheckSignals() != 0)
      return take_pending_error_or_system_error();
  }
  finish_column(*column, layout.value() == Layout::string);
  return new_result(g_stream_type, g_stream_spec, std::move(column));
}

} // namespace

Status add_arrow_types(PyObject *module) {
  Status array_added = add_type(module, g_array_type, g_array_spec);
  if (!array_added.ok())
    return array_added;
  return add_type(module, g_stream_type, g_stream_spec);
}

Result<Reference> normalize_arrow(const Normalizer &normalizer, PyObject *data,
                                  std::size_t threads, ChangeCounts *counts) {
  // The call's counts reach `counts` only when it succeeds.
  ChangeCounts call_counts;
  ChangeCounts *const counting = counts != nullptr ? &call_counts : nullptr;
  const auto add_counts = [&](Result<Reference> result) {
    if (result.ok() && counts != nullptr)
      counts->merge(call_counts);
    return result;
  };
  Result<Reference> pair = call_export(data, "__arrow_c_array__");
  if (!pair.ok())
    return pair;
  if (pair.value())
    return add_counts(normalize_array_export(normalizer, pair.value().get(),
                                             threads, counting));
  Result<Reference> stream = call_export(data, "__arrow_c_stream__");
  if (!stream.ok())
    return stream;
  if (stream.value())
    return add_counts(normalize_stream_export(normalizer, stream.value().get(),
                                              threads, counting));
  return CallError::deferred(
      PyExc_TypeError,
      wrong_type_message(reinterpret_cast<PyObject *>(Py_TYPE(data)),
                         "Arrow array or stream (__arrow_c_array__ or "
                         "__arrow_c_stream__)"));
}

} // namespace quorin::python
