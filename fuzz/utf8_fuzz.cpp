// libFuzzer target: every implementation of the bulk UTF-8 decoder on the
// input bytes as they are; on the same bytes with each ill-formed sequence
// replaced by U+FFFD (long valid texts, which raw bytes seldom are); on that
// text cut short; and on it with a few raw bytes put in (a fault deep in a
// valid text). Each result is compared with the checker of
// utf8_validation.h and the tests' naive decoder, and the decoded code
// points are encoded back by every implementation and compared with the
// bytes they came from. The engine's UTF-8 route that checks its bytes as
// it decodes them runs on the same texts with every kernel: it must find
// what the checker finds and, where there is nothing to find, give the
// naive reference normalizer's result. Any difference aborts; reading or
// writing outside a buffer is the sanitizers' to find (every buffer is its
// own allocation, ending where the text or the room ends).
//
// Input layout (missing bytes read as zero):
//   byte 0      low 5 bits: the text's offset from its allocation's start;
//               high 3 bits: where the repaired text is cut, in eighths
//   byte 1      where the raw bytes go into the repaired text, in 256ths
//   byte 2      how many raw bytes go in (mod 5), taken from bytes 3 to 6
//   rest        the text
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"
#include "normalizer.h"
#include "utf8_transcode.h"
#include "utf8_validation.h"

namespace {

using quorin::TranscodeKernel;
using quorin::Utf8DecodeResult;
using quorin::Utf8DecodeStatus;

constexpr TranscodeKernel kKernels[] = {
    TranscodeKernel::portable, TranscodeKernel::avx2, TranscodeKernel::avx512};

[[noreturn]] void fail(const char *what, TranscodeKernel kernel) {
  std::fprintf(stderr, "%s (implementation %d)\n", what,
               static_cast<int>(kernel));
  std::abort();
}

[[noreturn]] void fail(const char *what, quorin::Kernel kernel) {
  std::fprintf(stderr, "%s (kernel %d)\n", what, static_cast<int>(kernel));
  std::abort();
}

void check_encoding(const std::vector<std::uint32_t> &code_points,
                    std::string_view expected, TranscodeKernel kernel) {
  const std::unique_ptr<char[]> out(new char[4 * code_points.size() + 1]);
  const char *end = quorin::encode_utf8(code_points, out.get(), kernel);
  if (std::string_view(out.get(), static_cast<std::size_t>(end - out.get())) !=
      expected)
    fail("encoding differs from the decoded bytes", kernel);
}

void check_decoding(std::string_view text, std::size_t offset) {
  const std::optional<quorin::Utf8Error> error =
      quorin::find_invalid_utf8(text);
  const std::size_t valid = error ? error->offset : text.size();
  const std::vector<std::uint32_t> expected =
      quorin::model::decode_utf8(text.substr(0, valid));
  const std::unique_ptr<char[]> in(new char[offset + text.size()]);
  std::memcpy(in.get() + offset, text.data(), text.size());
  const std::string_view placed(in.get() + offset, text.size());
  for (const TranscodeKernel kernel : kKernels) {
    if (!quorin::transcode_kernel_available(kernel))
      continue;
    const std::unique_ptr<std::uint32_t[]> out(
        new std::uint32_t[text.size() + 1]);
    const Utf8DecodeResult result =
        quorin::decode_utf8(placed, out.get(), kernel);
    const std::optional<quorin::Utf8Error> reported = result.error();
    if (reported.has_value() != error.has_value() ||
        (error && (reported->offset != error->offset ||
                   reported->length != error->length ||
                   reported->truncated != error->truncated)))
      fail("the finding differs from the checker's", kernel);
    if (result.bytes_read != valid ||
        result.code_points_written != expected.size() ||
        !std::equal(expected.begin(), expected.end(), out.get()))
      fail("the code points differ from the naive decoder's", kernel);
    for (const TranscodeKernel encoder : kKernels)
      if (quorin::transcode_kernel_available(encoder))
        check_encoding(expected, text.substr(0, valid), encoder);
  }
}

// Tables that map, expand and limit code points of every UTF-8 length, so
// that the route's loops and blocks all meet the faults.
const quorin::StringTable kCharMap = {
    {"b", "a"}, {"\u00E9", "e"}, {"\u1210", "\u1200"}, {"\U0001F600", "x"}};
const quorin::StringTable kLabializedMap = {{"\u1217", "\u1201\u12CB"},
                                            {"q", "\u0436\u0436"}};

void check_normalizing(std::string_view text) {
  static const quorin::model::Normalizer reference[] = {
      quorin::model::from_string_tables(kCharMap, kLabializedMap, std::nullopt,
                                        std::nullopt),
      quorin::model::from_string_tables(kCharMap, kLabializedMap, 2,
                                        std::nullopt)};
  static const quorin::Normalizer engines[] = {
      quorin::from_string_tables(kCharMap, kLabializedMap, std::nullopt),
      quorin::from_string_tables(kCharMap, kLabializedMap, 2)};
  const std::optional<quorin::Utf8Error> error =
      quorin::find_invalid_utf8(text);
  for (std::size_t n = 0; n < 2; ++n) {
    const std::string expected =
        error ? std::string() : reference[n].normalize(std::string(text));
    for (const quorin::Kernel kernel :
         {quorin::Kernel::portable, quorin::Kernel::avx2,
          quorin::Kernel::avx512}) {
      if (!quorin::kernel_available(kernel))
        continue;
      quorin::Utf8Buffer out;
      quorin::RunState state;
      const quorin::Normalizer::Checked checked =
          engines[n].normalize_checked(text, out, state, kernel);
      if (checked.error.has_value() != error.has_value() ||
          (error && (checked.error->offset != error->offset ||
                     checked.error->length != error->length ||
                     checked.error->truncated != error->truncated)))
        fail("the route's finding differs from the checker's", kernel);
      if (!error && (checked.outcome == quorin::NormalizedOrKept::kept
                         ? std::string(text)
                         : std::string(out.view())) != expected)
        fail("the route's result differs from the reference's", kernel);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  std::uint8_t header[7] = {};
  std::memcpy(header, data, std::min(size, sizeof header));
  const std::size_t offset = header[0] & 31;
  const std::string_view text(reinterpret_cast<const char *>(data) +
                                  std::min(size, sizeof header),
                              size - std::min(size, sizeof header));
  check_decoding(text, offset);
  check_normalizing(text);
  std::string repaired;
  quorin::append_replacing_invalid_utf8(text, repaired);
  check_decoding(repaired, offset);
  check_normalizing(repaired);
  const std::string_view cut = std::string_view(repaired).substr(
      0, repaired.size() * (header[0] >> 5) / 8);
  check_decoding(cut, offset);
  check_normalizing(cut);
  repaired.insert(repaired.size() * header[1] / 256,
                  reinterpret_cast<const char *>(header + 3), header[2] % 5);
  check_decoding(repaired, offset);
  check_normalizing(repaired);
  return 0;
}
