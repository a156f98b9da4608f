// Engine throughput on three generated texts, on both routes with each
// kernel (also with the repeat limit confined to a scope), next to a plain
// memcpy of the same bytes. Every text is made here from a fixed seed, so a
// run is reproducible from this file alone. Speed is always counted on the
// input's UTF-8 bytes, also on the code-point route, so the figures of the
// two routes compare directly. The run's context holds each text's shape
// and what the processor runs (bench/engine_table.py prints them).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "change_counts.h"
#include "normalizer.h"
#include "utf8.h"
#include "utf8_transcode.h"

namespace {

using quorin::CodePoint;
using quorin::Count;
using quorin::StringTable;

constexpr std::size_t kTextBytes = 1 << 20;
constexpr std::uint32_t kSeed = 20261214;

std::string encode(CodePoint c) {
  char buffer[4];
  return std::string(buffer, quorin::utf8::encode(c, buffer));
}

// Amharic orthography: homophone letter families reduced to one letter,
// labialized syllables spelled out as the base consonant's u-order syllable
// followed by WAA.
struct Homophones {
  CodePoint from, to; // first syllable of a seven-syllable row
};
constexpr Homophones kHomophoneRows[] = {
    {0x1210, 0x1200}, // HA (H with dot) -> HA
    {0x1280, 0x1200}, // XA -> HA
    {0x1220, 0x1230}, // SZA -> SA
    {0x12D0, 0x12A0}, // PHARYNGEAL A -> GLOTTAL A
    {0x1338, 0x1340}, // TZA -> TSA
};
constexpr CodePoint kWaa = 0x12CB;

struct Labialized {
  CodePoint syllable, u_order;
};
const std::vector<Labialized> &labialized_syllables() {
  static const std::vector<Labialized> table = [] {
    std::vector<Labialized> out = {
        {0x1217, 0x1201}, {0x1227, 0x1231}, {0x1248, 0x1241}, {0x124B, 0x1241},
        {0x1288, 0x1201}, {0x128B, 0x1201}, {0x12B0, 0x12A9}, {0x12B3, 0x12A9},
        {0x1310, 0x1309}, {0x1313, 0x1309}};
    // Rows whose eighth syllable is the labialized one.
    for (CodePoint row :
         {0x1208, 0x1218, 0x1228, 0x1230, 0x1238, 0x1260, 0x1270, 0x1278,
          0x1290, 0x1298, 0x12D8, 0x12E0, 0x12F0, 0x1300, 0x1320, 0x1328,
          0x1330, 0x1348, 0x1350})
      out.push_back({row + 7, row + 1});
    return out;
  }();
  return table;
}

// First syllables of rows that no table touches.
constexpr CodePoint kPlainRows[] = {
    0x1200, 0x1208, 0x1218, 0x1228, 0x1230, 0x1238, 0x1240, 0x1260,
    0x1270, 0x1278, 0x1290, 0x1298, 0x12A0, 0x12A8, 0x12C8, 0x12D8,
    0x12E8, 0x12F0, 0x1300, 0x1308, 0x1320, 0x1328, 0x1348};

// The Ethiopic syllables (every code point named ETHIOPIC SYLLABLE), to
// which the shipped profile confines the repeat limit; the script's
// punctuation and numerals, and everything else, are never cut.
const quorin::RepeatScope kEthiopicSyllables({{0x1200, 0x135A},
                                              {0x1380, 0x138F},
                                              {0x2D80, 0x2DDE},
                                              {0xAB01, 0xAB2E},
                                              {0x1E7E0, 0x1E7FE}});

quorin::Normalizer
amharic_normalizer(std::optional<Count> threshold,
                   std::optional<quorin::RepeatScope> scope = std::nullopt) {
  StringTable char_map;
  for (const Homophones &row : kHomophoneRows)
    for (CodePoint order = 0; order < 7; ++order)
      char_map[encode(row.from + order)] = encode(row.to + order);
  StringTable labialized_map;
  for (const Labialized &l : labialized_syllables())
    labialized_map[encode(l.syllable)] = encode(l.u_order) + encode(kWaa);
  return quorin::from_string_tables(std::move(char_map),
                                    std::move(labialized_map), threshold,
                                    std::move(scope));
}

// Words, punctuation and line breaks, with a rare typographic character.
std::string english_prose() {
  static const char *const kWords[] = {
      "the",    "of",     "and",      "to",      "in",      "is",
      "was",    "that",   "for",      "it",      "with",    "as",
      "people", "water",  "between",  "through", "letter",  "normal",
      "text",   "school", "question", "program", "history", "children",
      "small",  "great",  "country",  "night",   "little",  "business"};
  std::mt19937 random(kSeed);
  auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  std::string text;
  while (text.size() < kTextBytes) {
    const unsigned words = 6 + below(12);
    for (unsigned i = 0; i < words; ++i) {
      std::string word = kWords[below(std::size(kWords))];
      if (i == 0)
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
      text += word;
      if (below(100) == 0)
        text += encode(0x2019) + "s"; // right single quote
      text += i + 1 == words   ? (below(4) == 0 ? ". \n" : ". ")
              : below(10) == 0 ? ", "
                               : " ";
    }
    if (below(50) == 0)
      text += encode(0x2014) + " caf" + encode(0xE9) + " ";
  }
  return text;
}

// Ethiopic words separated by spaces or the Ethiopic word space; about one
// syllable in three is a homophone that char_map rewrites, a few are
// labialized and expand, and some are doubled or tripled so that the
// repeat limit has runs to cut.
std::string ethiopic_text(int labialized_percent) {
  std::mt19937 random(kSeed + labialized_percent);
  auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  const auto &labialized = labialized_syllables();
  std::string text;
  while (text.size() < kTextBytes) {
    const unsigned syllables = 2 + below(4);
    for (unsigned i = 0; i < syllables; ++i) {
      CodePoint c;
      const unsigned roll = below(100);
      if (roll < static_cast<unsigned>(labialized_percent))
        c = labialized[below(labialized.size())].syllable;
      else if (roll < static_cast<unsigned>(labialized_percent) + 30)
        c = kHomophoneRows[below(std::size(kHomophoneRows))].from + below(7);
      else
        c = kPlainRows[below(std::size(kPlainRows))] + below(7);
      const unsigned copies = below(25) == 0 ? 2 + below(2) : 1;
      for (unsigned k = 0; k < copies; ++k)
        text += encode(c);
    }
    const unsigned end = below(20);
    text += end == 0  ? encode(0x1362) + "\n" // full stop
            : end < 8 ? encode(0x1361)        // word space
                      : " ";
  }
  return text;
}

struct Corpus {
  std::string utf8;
  std::vector<CodePoint> code_points;
};

Corpus make_corpus(std::string text) {
  Corpus corpus{std::move(text), {}};
  const auto *p = reinterpret_cast<const unsigned char *>(corpus.utf8.data());
  const auto *end = p + corpus.utf8.size();
  while (p < end) {
    std::size_t length;
    corpus.code_points.push_back(quorin::utf8::decode(p, length));
    p += length;
  }
  return corpus;
}

const Corpus &corpus(int which) {
  static const Corpus corpora[] = {make_corpus(english_prose()),
                                   make_corpus(ethiopic_text(5)),
                                   make_corpus(ethiopic_text(70))};
  return corpora[which];
}

enum Text { kProse, kEthiopic, kExpansionHeavy };
const char *const kTextNames[] = {"prose", "ethiopic", "expansion_heavy"};

// The label names the text first: bench/engine_table.py reads it from there.
void set_label(benchmark::State &state, const Corpus &c) {
  state.SetLabel(std::string(kTextNames[state.range(0)]) + ", " +
                 std::to_string(c.utf8.size()) + " B, " +
                 std::to_string(c.code_points.size()) + " cp");
}

void BM_Memcpy(benchmark::State &state) {
  const Corpus &c = corpus(static_cast<int>(state.range(0)));
  std::string out(c.utf8.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), c.utf8.data(), c.utf8.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * c.utf8.size()));
  set_label(state, c);
}

std::optional<Count> threshold_of(benchmark::State &state) {
  return state.range(1) == 0 ? std::nullopt
                             : std::optional<Count>(state.range(1));
}

// The two routes with the kernel named by range 2 (a quorin::Kernel), with
// the repeat limit confined to the Ethiopic syllables when `scoped`. Each
// call writes into one buffer, reused, as the binding's calls do.
quorin::Kernel kernel_of(benchmark::State &state) {
  return static_cast<quorin::Kernel>(state.range(2));
}

void utf8_route(benchmark::State &state, bool scoped, bool counted = false) {
  const Corpus &c = corpus(static_cast<int>(state.range(0)));
  const quorin::Kernel kernel = kernel_of(state);
  if (!quorin::kernel_available(kernel))
    return state.SkipWithError("not supported by this processor");
  const quorin::Normalizer normalizer = amharic_normalizer(
      threshold_of(state),
      scoped ? std::optional(kEthiopicSyllables) : std::nullopt);
  quorin::Utf8Buffer result;
  quorin::ChangeCounts counts;
  for (auto _ : state) {
    quorin::RunState run;
    if (counted)
      normalizer.normalize(std::string_view(c.utf8), result, run, counts,
                           kernel);
    else
      normalizer.normalize(std::string_view(c.utf8), result, run, kernel);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * c.utf8.size()));
  set_label(state, c);
  state.counters["out_bytes"] = static_cast<double>(result.size());
}

void code_point_route(benchmark::State &state, bool scoped,
                      bool counted = false) {
  const Corpus &c = corpus(static_cast<int>(state.range(0)));
  const quorin::Kernel kernel = kernel_of(state);
  if (!quorin::kernel_available(kernel))
    return state.SkipWithError("not supported by this processor");
  const quorin::Normalizer normalizer = amharic_normalizer(
      threshold_of(state),
      scoped ? std::optional(kEthiopicSyllables) : std::nullopt);
  quorin::CodePointBuffer result;
  quorin::ChangeCounts counts;
  for (auto _ : state) {
    quorin::RunState run;
    if (counted)
      benchmark::DoNotOptimize(
          normalizer.normalize(std::span<const CodePoint>(c.code_points),
                               result, run, counts, kernel));
    else
      benchmark::DoNotOptimize(normalizer.normalize(
          std::span<const CodePoint>(c.code_points), result, kernel));
    benchmark::DoNotOptimize(result.data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * c.utf8.size()));
  set_label(state, c);
}

void BM_Utf8(benchmark::State &state) { utf8_route(state, false); }
void BM_CodePoints(benchmark::State &state) { code_point_route(state, false); }
void BM_Utf8Scoped(benchmark::State &state) { utf8_route(state, true); }
// Both routes counting their changes (change_counts.h), through the
// kernel's counting version.
void BM_Utf8Counted(benchmark::State &state) { utf8_route(state, false, true); }
void BM_CodePointsCounted(benchmark::State &state) {
  code_point_route(state, false, true);
}
void BM_CodePointsScoped(benchmark::State &state) {
  code_point_route(state, true);
}

constexpr quorin::Kernel kKernels[] = {
    quorin::Kernel::portable, quorin::Kernel::avx2, quorin::Kernel::avx512};

// Arguments: text, threshold (0: none), kernel.
void texts(benchmark::internal::Benchmark *b) {
  b->ArgNames({"text", "threshold", "kernel"});
  for (int text : {kProse, kEthiopic, kExpansionHeavy})
    for (int threshold : {2, 0})
      for (quorin::Kernel kernel : kKernels)
        b->Args({text, threshold, static_cast<int>(kernel)});
}

// A scope matters only under a limit.
void limited_texts(benchmark::internal::Benchmark *b) {
  b->ArgNames({"text", "threshold", "kernel"});
  for (int text : {kProse, kEthiopic, kExpansionHeavy})
    for (quorin::Kernel kernel : kKernels)
      b->Args({text, 2, static_cast<int>(kernel)});
}

// The UTF-8 decoder and encoder alone, per implementation (range 1: a
// quorin::TranscodeKernel); MB/s on the same UTF-8 bytes as above.
std::size_t text_bytes(const benchmark::State &state) {
  return corpus(static_cast<int>(state.range(0))).utf8.size();
}

template <class Transcode>
void measure_transcoding(benchmark::State &state, Transcode transcode) {
  const Corpus &c = corpus(static_cast<int>(state.range(0)));
  const auto kernel = static_cast<quorin::TranscodeKernel>(state.range(1));
  if (!quorin::transcode_kernel_available(kernel))
    return state.SkipWithError("not supported by this processor");
  for (auto _ : state) {
    benchmark::DoNotOptimize(transcode(c, kernel));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * c.utf8.size()));
  set_label(state, c);
}

void BM_DecodeUtf8(benchmark::State &state) {
  std::vector<CodePoint> out(text_bytes(state));
  measure_transcoding(state, [&](const Corpus &c, auto kernel) {
    return quorin::decode_utf8(c.utf8, out.data(), kernel);
  });
}

// Text known to be well-formed, not checked again.
void BM_DecodeValidUtf8(benchmark::State &state) {
  std::vector<CodePoint> out(text_bytes(state));
  measure_transcoding(state, [&](const Corpus &c, auto kernel) {
    return quorin::decode_valid_utf8(c.utf8, out.data(), kernel);
  });
}

void BM_EncodeUtf8(benchmark::State &state) {
  std::string out(4 * text_bytes(state), '\0');
  measure_transcoding(state, [&](const Corpus &c, auto kernel) {
    return quorin::encode_utf8(c.code_points, out.data(), kernel);
  });
}

// A round trip as a route through the code points would make it: 16 KiB of
// text at a time decoded to a buffer that stays in cache, then encoded; a
// sequence that a piece cuts short starts the next piece.
void BM_RoundTripUtf8(benchmark::State &state) {
  constexpr std::size_t kPiece = 1 << 14;
  std::vector<CodePoint> code_points(kPiece);
  std::string out(4 * text_bytes(state), '\0');
  measure_transcoding(state, [&](const Corpus &c, auto kernel) {
    char *end = out.data();
    for (std::string_view rest = c.utf8; !rest.empty();) {
      const auto decoded = quorin::decode_utf8(rest.substr(0, kPiece),
                                               code_points.data(), kernel);
      end = quorin::encode_utf8(
          std::span<const CodePoint>(code_points.data(),
                                     decoded.code_points_written),
          end, kernel);
      rest.remove_prefix(decoded.bytes_read);
    }
    return end;
  });
}

// Arguments: text, implementation.
void transcoding(benchmark::internal::Benchmark *b) {
  b->ArgNames({"text", "kernel"});
  for (int text : {kProse, kEthiopic})
    for (auto kernel :
         {quorin::TranscodeKernel::portable, quorin::TranscodeKernel::avx2,
          quorin::TranscodeKernel::avx512})
      b->Args({text, static_cast<int>(kernel)});
}

} // namespace

BENCHMARK(BM_Memcpy)->ArgName("text")->DenseRange(0, 2);
BENCHMARK(BM_Utf8)->Apply(texts);
BENCHMARK(BM_CodePoints)->Apply(texts);
BENCHMARK(BM_Utf8Scoped)->Apply(limited_texts);
BENCHMARK(BM_CodePointsScoped)->Apply(limited_texts);
BENCHMARK(BM_Utf8Counted)->Apply(texts);
BENCHMARK(BM_CodePointsCounted)->Apply(texts);
BENCHMARK(BM_DecodeUtf8)->Apply(transcoding);
BENCHMARK(BM_DecodeValidUtf8)->Apply(transcoding);
BENCHMARK(BM_EncodeUtf8)->Apply(transcoding);
BENCHMARK(BM_RoundTripUtf8)->Apply(transcoding);

// The shape of each text and what the processor runs, into the run's
// context: "text <name>" holds elements, empty share, mean length in
// characters and in bytes, and total bytes; "cpu model" the processor's
// name; "kernels" the kernels it runs.
void describe_run() {
  for (int text : {kProse, kEthiopic, kExpansionHeavy}) {
    const Corpus &c = corpus(text);
    benchmark::AddCustomContext(
        std::string("text ") + kTextNames[text],
        "1 element, 0 % empty, " + std::to_string(c.code_points.size()) +
            " characters and " + std::to_string(c.utf8.size()) +
            " bytes per element, " + std::to_string(c.utf8.size()) + " bytes");
  }
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);)
    if (line.rfind("model name", 0) == 0) {
      benchmark::AddCustomContext("cpu model", line.substr(line.find(':') + 2));
      break;
    }
  std::string kernels;
  for (const auto &[kernel, name] :
       {std::pair{quorin::Kernel::portable, "portable"},
        std::pair{quorin::Kernel::avx2, "avx2"},
        std::pair{quorin::Kernel::avx512, "avx512"}})
    if (quorin::kernel_available(kernel))
      kernels += kernels.empty() ? name : std::string(" ") + name;
  benchmark::AddCustomContext("kernels", kernels);
}

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  describe_run();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
