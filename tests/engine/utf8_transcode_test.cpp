// The bulk UTF-8 decoder and encoder, every implementation the processor
// runs, against the checker of utf8_validation.h and the tests' own naive
// decoder and encoder. Inputs sit against inaccessible pages, so a read or
// write outside them faults instead of passing unnoticed.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model.h"
#include "utf8_transcode.h"
#include "utf8_validation.h"

namespace quorin {

// Test names and messages name the implementation.
void PrintTo(TranscodeKernel kernel, std::ostream *out) {
  *out << (kernel == TranscodeKernel::avx512     ? "avx512"
           : kernel == TranscodeKernel::avx2     ? "avx2"
           : kernel == TranscodeKernel::portable ? "portable"
                                                 : "best");
}

namespace testing {
namespace {

// Memory with an inaccessible page on each side.
class GuardedMemory {
public:
  explicit GuardedMemory(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    m_size = (bytes + page - 1) / page * page;
    void *mapped = mmap(nullptr, m_size + 2 * page, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
      throw std::bad_alloc();
    m_mapped = static_cast<char *>(mapped);
    m_begin = m_mapped + page;
    if (mprotect(m_begin, m_size, PROT_READ | PROT_WRITE) != 0)
      throw std::bad_alloc();
    m_page = page;
  }
  GuardedMemory(const GuardedMemory &) = delete;
  GuardedMemory &operator=(const GuardedMemory &) = delete;
  ~GuardedMemory() { munmap(m_mapped, m_size + 2 * m_page); }

  std::size_t size() const { return m_size; }
  // `bytes` bytes that end where the inaccessible page after them begins.
  char *ending_at_guard(std::size_t bytes) { return m_begin + m_size - bytes; }
  // Bytes that begin `offset` after the inaccessible page before them.
  char *after_guard(std::size_t offset) { return m_begin + offset; }

private:
  char *m_mapped = nullptr;
  char *m_begin = nullptr;
  std::size_t m_size = 0;
  std::size_t m_page = 0;
};

constexpr std::size_t kGuardedBytes = 1 << 18;

GuardedMemory &input_memory() {
  static GuardedMemory memory(kGuardedBytes);
  return memory;
}
GuardedMemory &output_memory() {
  static GuardedMemory memory(4 * kGuardedBytes);
  return memory;
}

// What decoding must give: the checker's first fault, and the code points
// of the bytes before it.
struct Decoded {
  Utf8DecodeStatus status;
  std::size_t bytes_read;
  std::size_t error_length;
  std::vector<std::uint32_t> code_points;

  bool operator==(const Decoded &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Decoded &decoded) {
  const char *const kStatus[] = {"ok", "invalid", "truncated_at_end"};
  return out << "{" << kStatus[static_cast<int>(decoded.status)]
             << ", bytes_read " << decoded.bytes_read << ", error_length "
             << decoded.error_length << ", " << decoded.code_points.size()
             << " code points}";
}

Decoded expected_decoding(std::string_view text) {
  const std::optional<Utf8Error> error = find_invalid_utf8(text);
  if (!error)
    return {Utf8DecodeStatus::ok, text.size(), 0, model::decode_utf8(text)};
  return {error->truncated ? Utf8DecodeStatus::truncated_at_end
                           : Utf8DecodeStatus::invalid,
          error->offset, error->length,
          model::decode_utf8(text.substr(0, error->offset))};
}

// Decodes text placed at `place` (a guarded copy) into code points that end
// at a guard page.
// Which decoder runs: the one that checks, or the one for text known to be
// well-formed.
enum class Checking { checked, trusted };

Decoded decode_at(std::string_view text, char *place, TranscodeKernel kernel,
                  Checking checking) {
  std::memcpy(place, text.data(), text.size());
  const std::string_view in(place, text.size());
  auto *out = reinterpret_cast<std::uint32_t *>(
      output_memory().ending_at_guard(4 * text.size()));
  const Utf8DecodeResult result = checking == Checking::checked
                                      ? decode_utf8(in, out, kernel)
                                      : decode_valid_utf8(in, out, kernel);
  Decoded decoded{
      result.status, result.bytes_read, result.error_length,
      std::vector<std::uint32_t>(
          out, out + std::min(result.code_points_written, text.size()))};
  EXPECT_EQ(result.code_points_written, decoded.code_points.size());
  const std::optional<Utf8Error> error = result.error();
  if (error) {
    EXPECT_EQ(error->offset, result.bytes_read);
    EXPECT_EQ(error->length, result.error_length);
  }
  return decoded;
}

std::string escape_bytes(std::string_view text) {
  std::string out;
  for (unsigned char byte : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", byte);
    out += hex;
  }
  return out;
}

// The bytes around an offset of a text, for a failure message.
std::string bytes_around(std::string_view text, std::size_t offset) {
  const std::size_t from = offset < 24 ? 0 : offset - 24;
  return std::to_string(text.size()) + " bytes; from offset " +
         std::to_string(from) + ": " + escape_bytes(text.substr(from, 48));
}

// Decodes text at the end of its guarded memory and at its start, and
// compares both with what the checker and the naive decoder say.
::testing::AssertionResult
decodes_as_expected(std::string_view text, TranscodeKernel kernel,
                    std::size_t offset = 0,
                    Checking checking = Checking::checked) {
  const Decoded expected = expected_decoding(text);
  GuardedMemory &memory = input_memory();
  for (char *place :
       {memory.ending_at_guard(text.size()), memory.after_guard(offset)}) {
    const Decoded got = decode_at(text, place, kernel, checking);
    if (got != expected)
      return ::testing::AssertionFailure()
             << bytes_around(text,
                             std::min(expected.bytes_read, got.bytes_read))
             << "\nat address offset "
             << (reinterpret_cast<std::uintptr_t>(place) % 64) << "\nexpected "
             << expected << "\ngot      " << got;
  }
  return ::testing::AssertionSuccess();
}

std::string encode_at_guard(const std::vector<std::uint32_t> &code_points,
                            std::size_t offset, TranscodeKernel kernel) {
  GuardedMemory &memory = input_memory();
  auto *in = reinterpret_cast<std::uint32_t *>(
      memory.after_guard(4 * offset)); // aligned to 4 bytes, as an array is
  std::copy(code_points.begin(), code_points.end(), in);
  char *out = output_memory().ending_at_guard(4 * code_points.size());
  char *end = encode_utf8(
      std::span<const std::uint32_t>(in, code_points.size()), out, kernel);
  return std::string(out, end);
}

// Code points of every UTF-8 length, and the scripts whose texts the fast
// paths are for.
const std::vector<std::uint32_t> kAscii = {'a', 'Z',  '0',  ' ',
                                           '.', '\n', 0x7F, 0x00};
const std::vector<std::uint32_t> kEthiopic = {
    0x1200, 0x1208, 0x1217, 0x12A0, 0x12CB, 0x1361, 0x1362, ' ', ' ', '\n'};
const std::vector<std::uint32_t> kCyrillicLatin = {
    0x0430, 0x043F, 0x0416, 0xE9, 0xFC, 0x80, 0x7FF, ' ', ',', 'e'};
const std::vector<std::uint32_t> kCjk = {0x4E00, 0x6C34, 0x3002, 0x800,
                                         0xFFFF, 0xE000, 0xD7FF};
const std::vector<std::uint32_t> kEveryLength = {
    'a',    0x7F,    0x80,     0x7FF, 0x800,  0xFFFF, 0x10000,
    0x1200, 0x1F600, 0x10FFFF, 0xE9,  0x4E00, 0xD7FF, 0xE000};
const std::vector<std::uint32_t> kMostlyAsciiRarelyAstral = {
    'a', 'b', ' ', 'c', 'd', 'e', ' ', '.', 'x', 'y', 0x1F600};

struct Alphabet {
  const char *name;
  const std::vector<std::uint32_t> *code_points;
};
const Alphabet kAlphabets[] = {{"ascii", &kAscii},
                               {"ethiopic", &kEthiopic},
                               {"cyrillic_latin", &kCyrillicLatin},
                               {"cjk", &kCjk},
                               {"every_length", &kEveryLength},
                               {"mostly_ascii", &kMostlyAsciiRarelyAstral}};

std::vector<std::uint32_t>
random_code_points(const std::vector<std::uint32_t> &alphabet,
                   std::size_t count, std::mt19937 &random) {
  std::vector<std::uint32_t> out(count);
  for (auto &c : out)
    c = alphabet[random() % alphabet.size()];
  return out;
}

// Valid text of at least `bytes` bytes.
std::string random_text(const std::vector<std::uint32_t> &alphabet,
                        std::size_t bytes, std::mt19937 &random) {
  std::string text;
  while (text.size() < bytes)
    text += model::encode_utf8(alphabet[random() % alphabet.size()]);
  return text;
}

class Utf8Transcode : public ::testing::TestWithParam<TranscodeKernel> {
protected:
  void SetUp() override {
    if (!transcode_kernel_available(GetParam()))
      GTEST_SKIP() << "the processor does not run this implementation";
  }
  TranscodeKernel kernel() const { return GetParam(); }
};

// Every prefix of texts of up to 200 bytes, so that the end cuts sequences
// of every length at every byte, at every alignment.
TEST_P(Utf8Transcode, DecodesEveryPrefixAtEveryAlignment) {
  std::mt19937 random(1);
  for (const Alphabet &alphabet : kAlphabets) {
    SCOPED_TRACE(alphabet.name);
    for (int round = 0; round < 3; ++round) {
      const std::string text = random_text(*alphabet.code_points, 200, random);
      for (std::size_t length = 0; length <= 200; ++length)
        for (std::size_t offset = 0; offset < 32; offset += 1 + round)
          ASSERT_TRUE(
              decodes_as_expected(text.substr(0, length), kernel(), offset));
    }
  }
}

// The end of a text cut short right after the same text was decoded whole
// (as when a stream's pieces are decoded in turn), so that nothing a call
// leaves behind can complete the cut sequence.
TEST_P(Utf8Transcode, FindsTheCutRightAfterTheWholeText) {
  std::mt19937 random(10);
  std::vector<std::uint32_t> out(400);
  for (const Alphabet &alphabet : kAlphabets) {
    SCOPED_TRACE(alphabet.name);
    const std::string text = random_text(*alphabet.code_points, 300, random);
    for (std::size_t length = 1; length <= text.size(); ++length) {
      const std::string_view whole(text.data(), length);
      const std::string_view cut = whole.substr(0, length - 1);
      const Utf8DecodeResult whole_result =
          decode_utf8(whole, out.data(), kernel());
      const Utf8DecodeResult cut_result =
          decode_utf8(cut, out.data(), kernel());
      const Decoded expected = expected_decoding(cut);
      ASSERT_EQ(cut_result.status, expected.status) << "length " << length;
      ASSERT_EQ(cut_result.bytes_read, expected.bytes_read);
      ASSERT_EQ(cut_result.code_points_written, expected.code_points.size());
      static_cast<void>(whole_result);
    }
  }
}

// The decoder for well-formed text, on every prefix of such texts (the end
// cutting sequences short) and on long ones, gives what checking gives.
TEST_P(Utf8Transcode, DecodesWellFormedTextWithoutChecking) {
  std::mt19937 random(11);
  for (const Alphabet &alphabet : kAlphabets) {
    SCOPED_TRACE(alphabet.name);
    const std::string text = random_text(*alphabet.code_points, 300, random);
    for (std::size_t length = 0; length <= text.size(); ++length)
      ASSERT_TRUE(decodes_as_expected(text.substr(0, length), kernel(),
                                      length % 32, Checking::trusted));
    const std::string long_text =
        random_text(*alphabet.code_points, 20000, random);
    for (std::size_t cut = 0; cut < 4; ++cut)
      ASSERT_TRUE(
          decodes_as_expected(long_text.substr(0, long_text.size() - cut),
                              kernel(), 0, Checking::trusted));
  }
}

// Given bytes that are not UTF-8, it reads and writes only what it may (the
// guard pages would fault) and stays within its bounds.
TEST_P(Utf8Transcode, DecodesIllFormedBytesWithoutChecking) {
  std::mt19937 random(12);
  GuardedMemory &memory = input_memory();
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(random() % 400, '\0');
    const unsigned char kLikely[] = {0x20, 0x80, 0xBF, 0xC2,
                                     0xE1, 0xF0, 0xF4, 0xFF};
    for (char &byte : bytes)
      byte = static_cast<char>(random() % 2 ? random() : kLikely[random() % 8]);
    // Long runs of continuation bytes, which hold no sequence start.
    if (round % 4 == 0 && !bytes.empty())
      std::fill(bytes.begin() +
                    static_cast<std::ptrdiff_t>(random() % bytes.size()),
                bytes.end(), '\x80');
    for (char *place : {memory.ending_at_guard(bytes.size()),
                        memory.after_guard(round % 32)}) {
      const Decoded got = decode_at(bytes, place, kernel(), Checking::trusted);
      ASSERT_LE(got.bytes_read, bytes.size());
      ASSERT_LE(got.code_points.size(), bytes.size());
    }
  }
}

// Long texts cross many blocks; each is cut short at the end too.
TEST_P(Utf8Transcode, DecodesLongTexts) {
  std::mt19937 random(2);
  for (const Alphabet &alphabet : kAlphabets) {
    SCOPED_TRACE(alphabet.name);
    const std::string text = random_text(*alphabet.code_points, 20000, random);
    for (std::size_t cut = 0; cut < 4; ++cut)
      ASSERT_TRUE(
          decodes_as_expected(text.substr(0, text.size() - cut), kernel()));
  }
}

// Ill-formed sequences of each kind, inserted at every offset of valid
// texts (also inside a sequence, which makes other faults as well).
TEST_P(Utf8Transcode, FindsFaultsAtEveryOffset) {
  const std::string kFaults[] = {
      "\x80",                 // stray continuation
      "\xBF\xBF",             // two of them
      "\xC0\xAF",             // C0, C1: only overlong forms
      "\xC1\xBF",             //
      "\xF5\x80\x80\x80",     // F5..FF: no lead
      "\xF8\x88\x80\x80\x80", //
      "\xFF",                 //
      "\xFE",                 //
      "\xE0\x80\xAF",         // overlong three-byte forms
      "\xE0\x9F\xBF",         //
      "\xF0\x80\x80\xAF",     // overlong four-byte forms
      "\xF0\x8F\xBF\xBF",     //
      "\xED\xA0\x80",         // surrogates
      "\xED\xBF\xBF",         //
      "\xF4\x90\x80\x80",     // above U+10FFFF
      "\xF4\xBF\xBF\xBF",     //
      "\xC2",                 // sequences cut short
      "\xE1\x80",             //
      "\xE1",                 //
      "\xF1\x80\x80",         //
      "\xF4\x8F",             //
      "\xE1\x80\xC2\x80",     // cut short by a lead
      "\xF1\x80\x80\x80\x80", // one continuation too many
  };
  std::mt19937 random(3);
  for (const Alphabet &alphabet : kAlphabets) {
    SCOPED_TRACE(alphabet.name);
    const std::string text = random_text(*alphabet.code_points, 150, random);
    for (const std::string &fault : kFaults)
      for (std::size_t at = 0; at <= text.size(); ++at) {
        std::string faulty = text;
        faulty.insert(at, fault);
        ASSERT_TRUE(decodes_as_expected(faulty, kernel(), at % 32));
        // The same byte overwriting one of the text's.
        if (at < text.size()) {
          faulty = text;
          faulty[at] = fault[0];
          ASSERT_TRUE(decodes_as_expected(faulty, kernel()));
        }
      }
  }
}

// Every pair of bytes, and every lead of a longer sequence with the bytes
// at the edges of each continuation range after it, in the middle of a
// block the vector code takes.
TEST_P(Utf8Transcode, JudgesEverySequenceStartLikeTheChecker) {
  std::mt19937 random(4);
  const std::string before = random_text(kEthiopic, 37, random);
  const std::string after = random_text(kCyrillicLatin, 90, random);
  const unsigned char kEdges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                  0xA0, 0xBF, 0xC0, 0xC2, 0xE1, 0xF0, 0xFF};
  auto with = [&](std::initializer_list<unsigned> middle) {
    std::string text = before;
    for (unsigned byte : middle)
      text += static_cast<char>(byte);
    return text + after;
  };
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second)
      ASSERT_TRUE(decodes_as_expected(with({first, second}), kernel()));
    if (first < 0xE0)
      continue;
    for (unsigned second : kEdges)
      for (unsigned third : kEdges) {
        ASSERT_TRUE(
            decodes_as_expected(with({first, second, third}), kernel()));
        if (first < 0xF0)
          continue;
        for (unsigned fourth : kEdges)
          ASSERT_TRUE(decodes_as_expected(with({first, second, third, fourth}),
                                          kernel()));
      }
  }
}

// A stream decoded piece by piece, the bytes of a cut sequence carried to
// the next piece, decodes as a whole.
TEST_P(Utf8Transcode, CarriedBytesCompleteTheCutSequence) {
  std::mt19937 random(5);
  const std::string text = random_text(kEveryLength, 3000, random);
  const std::vector<std::uint32_t> whole = model::decode_utf8(text);
  std::vector<std::uint32_t> out(text.size() + 4);
  for (std::size_t piece = 1; piece < 200; piece += 7) {
    std::vector<std::uint32_t> decoded;
    std::string carried;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      const std::string in = carried + text.substr(at, piece);
      const Utf8DecodeResult result = decode_utf8(in, out.data(), kernel());
      ASSERT_NE(result.status, Utf8DecodeStatus::invalid);
      decoded.insert(decoded.end(), out.begin(),
                     out.begin() + static_cast<std::ptrdiff_t>(
                                       result.code_points_written));
      carried = in.substr(result.bytes_read);
      ASSERT_EQ(carried.size(), result.error_length);
    }
    EXPECT_TRUE(carried.empty());
    EXPECT_EQ(decoded, whole) << "pieces of " << piece << " bytes";
  }
}

// Every length up to 200 at every alignment, from each alphabet, matches
// the naive encoder, and decodes back to the code points.
TEST_P(Utf8Transcode, EncodesAndDecodesBack) {
  std::mt19937 random(6);
  for (const Alphabet &alphabet : kAlphabets) {
    SCOPED_TRACE(alphabet.name);
    for (std::size_t count = 0; count <= 200; ++count) {
      const std::vector<std::uint32_t> code_points =
          random_code_points(*alphabet.code_points, count, random);
      const std::string expected = model::encode_utf8(code_points);
      for (std::size_t offset = 0; offset < 8; ++offset) {
        const std::string encoded =
            encode_at_guard(code_points, offset, kernel());
        if (encoded != expected)
          FAIL() << count << " code points at offset " << offset
                 << "\nexpected " << escape_bytes(expected) << "\ngot      "
                 << escape_bytes(encoded);
      }
      ASSERT_TRUE(decodes_as_expected(expected, kernel()));
    }
  }
}

// Every scalar value, each next to ones of every length.
TEST_P(Utf8Transcode, EncodesEveryScalarValue) {
  std::vector<std::uint32_t> scalars;
  std::mt19937 random(7);
  for (std::uint32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF)
      continue;
    scalars.push_back(c);
    if (random() % 4 == 0)
      scalars.push_back(kEveryLength[random() % kEveryLength.size()]);
  }
  const std::string expected = model::encode_utf8(scalars);
  std::string encoded(4 * scalars.size(), '\0');
  encoded.resize(static_cast<std::size_t>(
      encode_utf8(scalars, encoded.data(), kernel()) - encoded.data()));
  ASSERT_TRUE(encoded == expected);
  std::vector<std::uint32_t> decoded(encoded.size());
  const Utf8DecodeResult result =
      decode_utf8(encoded, decoded.data(), kernel());
  ASSERT_EQ(result.status, Utf8DecodeStatus::ok);
  ASSERT_EQ(result.bytes_read, encoded.size());
  decoded.resize(result.code_points_written);
  EXPECT_TRUE(decoded == scalars);
}

// Values that are not scalar values (surrogates, values above U+10FFFF)
// give unspecified bytes, but no more than 4 per value: the output ends at
// an inaccessible page.
TEST_P(Utf8Transcode, EncodesOtherValuesWithinItsRoom) {
  std::mt19937 random(13);
  for (std::size_t count = 0; count <= 100; ++count) {
    std::vector<std::uint32_t> values(count);
    for (auto &value : values)
      value = random() % 2 ? random() : 0xD800 + random() % 0x800;
    const std::string encoded = encode_at_guard(values, count % 8, kernel());
    ASSERT_LE(encoded.size(), 4 * count);
  }
}

// Random bytes with a bias to bytes that start or continue sequences, so
// that nearly-valid texts of every kind come up.
TEST_P(Utf8Transcode, DecodesRandomBytesLikeTheChecker) {
  std::mt19937 random(8);
  const unsigned char kLikely[] = {0x20, 0x61, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                   0xBF, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF,
                                   0xF0, 0xF1, 0xF4, 0xF5, 0xC0, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    const std::size_t length = random() % 300;
    std::string text =
        random_text(kEveryLength, random() % 2 ? 0 : length, random);
    text.resize(length);
    const std::size_t changes = random() % 3;
    for (std::size_t i = 0; i < changes && length > 0; ++i)
      text[random() % length] =
          static_cast<char>(kLikely[random() % sizeof kLikely]);
    ASSERT_TRUE(decodes_as_expected(text, kernel(), round % 32));
  }
}

// The default implementation is one of those tested above: it agrees with
// the portable one on a text with every kind of sequence and a fault.
TEST(Utf8TranscodeBest, AgreesWithThePortableImplementation) {
  std::mt19937 random(9);
  std::string text = random_text(kEveryLength, 1000, random);
  const std::vector<std::uint32_t> code_points = model::decode_utf8(text);
  std::string encoded(4 * code_points.size(), '\0');
  encoded.resize(static_cast<std::size_t>(
      encode_utf8(code_points, encoded.data()) - encoded.data()));
  EXPECT_EQ(encoded, text);
  text.insert(900, "\xED\xA0\x80");
  EXPECT_TRUE(decodes_as_expected(text, TranscodeKernel::best));
  std::vector<std::uint32_t> portable(text.size()), best(text.size());
  const Utf8DecodeResult expected =
      decode_utf8(text, portable.data(), TranscodeKernel::portable);
  const Utf8DecodeResult got = decode_utf8(text, best.data());
  EXPECT_EQ(got.bytes_read, expected.bytes_read);
  EXPECT_EQ(got.code_points_written, expected.code_points_written);
}

std::string kernel_name(const ::testing::TestParamInfo<TranscodeKernel> &info) {
  return info.param == TranscodeKernel::avx512 ? "avx512"
         : info.param == TranscodeKernel::avx2 ? "avx2"
                                               : "portable";
}

INSTANTIATE_TEST_SUITE_P(Implementations, Utf8Transcode,
                         ::testing::Values(TranscodeKernel::portable,
                                           TranscodeKernel::avx2,
                                           TranscodeKernel::avx512),
                         kernel_name);

} // namespace
} // namespace testing
} // namespace quorin
