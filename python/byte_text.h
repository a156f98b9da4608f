// Normalizing UTF-8 held in bytes-like objects: a text that arrives in
// pieces (split among threads at points where no run can cross), carrying
// the run state and an incomplete sequence from one piece to the next. A
// stream feeds it piece by piece; a whole buffer is a text of one piece.
#pragma once

#include "call_error.h"

#include <change_counts.h>
#include <normalizer.h>
#include <utf8_validation.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::python {

// How ill-formed UTF-8 is met: an error naming its byte offset, or U+FFFD
// for each maximal ill-formed subsequence.
enum class Utf8Errors { strict, replace };

Result<Utf8Errors> to_utf8_errors(PyObject *object);

// normalize_bytes(data, errors, threads): data is bytes or any other object
// that exports a buffer (a bytearray, memoryview or mmap is copied once).
// The call's changes are added to `counts`, when given, once it succeeds.
Result<Reference> normalize_bytes(const Normalizer &normalizer, PyObject *data,
                                  Utf8Errors errors, std::size_t threads,
                                  ChangeCounts *counts);

// text in stretches of about equal size for up to `threads` threads to take
// as they come (as many as the text is worth, parts_for_threads), each
// ending just after an ASCII white-space byte that the tables leave as it
// is: white space ends every run, so each stretch normalized on its own (the
// first from the text's run state, the others from a fresh one) gives
// exactly what the whole text gives there. Fewer stretches where the text
// has no such place.
std::vector<std::string_view> split_at_run_ends(const Normalizer &normalizer,
                                                std::string_view text,
                                                std::size_t threads);

// One UTF-8 text normalized as it arrives in pieces, each cut anywhere, even
// inside a multi-byte sequence: the incomplete sequence and the repeat
// limit's run state go on to the next piece, so that all the pieces'
// results together are exactly the whole text's. A piece is taken in three
// parts: the sequence the last piece left incomplete, completed with this
// piece's first bytes; the body, every whole sequence after it, checked (or
// repaired) and normalized from the carried run state, on threads where
// asked (the first stretch goes on from the carried state, the others start
// after white space, where every run ends anyway); and an incomplete
// sequence at the end, carried on unless the piece is the text's last.
class TextInPieces {
public:
  // counting: each call counts its changes (counts()).
  TextInPieces(Utf8Errors errors, std::size_t threads, bool counting) noexcept
      : m_errors(errors), m_threads(threads), m_counting(counting) {}

  // Normalizes piece after what earlier pieces left; `last`: the text ends
  // with it, so that an incomplete sequence at its end is ill-formed. The
  // work runs without the interpreter lock when it is large. In strict mode
  // the first ill-formed sequence stops it, and nothing of the piece is then
  // taken: the error's offset counts from the first carried byte, which is
  // at offset() in the whole text.
  std::optional<Utf8Error> take(const Normalizer &normalizer,
                                std::string_view piece, bool last);
  // The end of the text after its last piece: an incomplete sequence still
  // carried is reported (strict) or replaced.
  std::optional<Utf8Error> finish(const Normalizer &normalizer);

  // The result of the last take or finish, copied once into new bytes (on
  // the pool's threads, without the lock, when it is large).
  Result<Reference> result_bytes() const;
  // Whether that result is the piece taken, byte for byte and in place.
  bool result_is(std::string_view piece) const;

  // A result's storage: what came of the carried sequence, then each part
  // (views into the piece, `outputs` or `repaired`).
  struct ResultStorage {
    std::string head;
    std::vector<std::string_view> parts;
    std::vector<Utf8Buffer> outputs;
    std::vector<std::string> repaired;
  };
  // Hands the last result over to `spare` whole, taking spare's buffers in
  // exchange for the next calls: the result's views stay valid for as long
  // as spare (and the piece) are left alone, so that it can be written out
  // while the next piece is normalized into the other buffers. Swapping the
  // vectors moves no element, so no view into them moves either.
  void exchange_result(ResultStorage &spare) noexcept;

  // The changes of the last take or finish, when counting: for the caller
  // to add to its counts once the call has succeeded.
  const ChangeCounts &counts() const noexcept { return m_counts; }

  const std::string &carried() const noexcept { return m_carried; }
  // Of the first carried byte (or of the next piece's first byte) in the
  // whole text; read at any time, even while a call runs without the lock.
  std::uint64_t offset() const noexcept { return m_offset; }

private:
  std::optional<Utf8Error> take_unlocked(const Normalizer &normalizer,
                                         std::string_view piece, bool last);
  std::optional<Utf8Error> normalize_body(const Normalizer &normalizer,
                                          std::string_view body);
  void normalize_head(const Normalizer &normalizer, std::string_view text);

  Utf8Errors m_errors;
  std::size_t m_threads;
  bool m_counting;
  ChangeCounts m_counts;
  std::vector<ChangeCounts> m_part_counts;
  RunState m_state;
  std::string m_carried; // an incomplete sequence, 1 to 3 bytes
  // A call's result before it becomes bytes: the carried sequence's, then
  // each part's (views into the piece, m_repaired or m_outputs). The
  // buffers are kept from call to call, so that a stream's pieces reuse
  // storage sized by the first, instead of faulting in fresh pages for
  // every piece; they hold at most one piece's output.
  std::string m_head;
  std::vector<std::string_view> m_result;
  std::vector<Utf8Buffer> m_outputs;
  std::vector<std::string> m_repaired;
  std::atomic<std::uint64_t> m_offset = 0;
};

// The bytes of a bytes-like object (one that exports a buffer), owned by
// the returned reference; a bytes object itself is used as it is.
Result<Reference> to_bytes(PyObject *data);

// The interpreter's UnicodeDecodeError for the ill-formed sequence, holding
// the original object (not a copy of it); `where`, if given, follows the
// reason (" in element 3").
CallError utf8_decode_error(PyObject *data, std::size_t offset,
                            std::size_t length, bool truncated,
                            unsigned char first_byte,
                            std::string_view where = {});

} // namespace quorin::python
