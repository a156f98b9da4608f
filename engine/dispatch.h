// The one place that chooses kernels: one probe of the processor, and for
// each kernel a caller may name (basic_types.h's Kernel, utf8_transcode.h's
// TranscodeKernel) the functions that run it, on the code-point route, on
// the UTF-8 route's blocks and in the transcoder. Naming a kernel the
// processor lacks gives the portable one; `best` gives the fastest.
#pragma once

#include <span>
#include <string_view>

#include "code_point_route.h"
#include "utf8_transcode.h"

namespace quorin::detail {

// What the processor runs of what the engine is built with; asked once.
struct InstructionSets {
  bool avx2 = false;         // with BMI1 and POPCNT, which the transcoder uses
  bool avx512 = false;       // AVX-512F, besides AVX2
  bool avx512_vbmi2 = false; // AVX-512BW, VBMI and VBMI2, besides AVX-512F
};
const InstructionSets &instruction_sets() noexcept;

template <class Limit>
using CodePointKernel = Surrogates (*)(const ActionTable &,
                                       std::span<const CodePoint>,
                                       CodePointBuffer &, Limit &);

// The same over texts given together (code_point_route.h's TextStarts).
template <class Limit>
using TextsKernel = Surrogates (*)(const ActionTable &,
                                   std::span<const CodePoint>, TextStarts,
                                   CodePointBuffer &, Limit &);

// The same on one text, telling a counting call's tally (slot_tally.h) what
// it changes.
class CallTally;
template <class Limit>
using CountingKernel = Surrogates (*)(const ActionTable &,
                                      std::span<const CodePoint>,
                                      CodePointBuffer &, Limit &, CallTally &);

// A kernel of both routes: the code-point route's for each kind of limit,
// on one text and on texts together, and counting, and the transcoder that
// the UTF-8 route's blocks of code points are decoded and encoded with.
struct Kernels {
  Kernel kernel;
  CodePointKernel<RunLimit> limited;
  CodePointKernel<NoLimit> unlimited;
  TranscodeKernel transcoder;
  TextsKernel<RunLimit> limited_texts;
  TextsKernel<NoLimit> unlimited_texts;
  CountingKernel<RunLimit> limited_counting;
  CountingKernel<NoLimit> unlimited_counting;

  template <class Limit> CodePointKernel<Limit> code_points() const noexcept {
    if constexpr (kLimited<Limit>)
      return limited;
    else
      return unlimited;
  }
  template <class Limit> TextsKernel<Limit> texts() const noexcept {
    if constexpr (kLimited<Limit>)
      return limited_texts;
    else
      return unlimited_texts;
  }
  template <class Limit> CountingKernel<Limit> counting() const noexcept {
    if constexpr (kLimited<Limit>)
      return limited_counting;
    else
      return unlimited_counting;
  }
};
const Kernels &kernels(Kernel kernel) noexcept;

// A transcoder's three functions.
struct Transcoder {
  TranscodeKernel kernel;
  Utf8DecodeResult (*decode)(std::string_view, std::uint32_t *) noexcept;
  Utf8DecodeResult (*decode_valid)(std::string_view, std::uint32_t *) noexcept;
  char *(*encode)(std::span<const std::uint32_t>, char *) noexcept;
};
const Transcoder &transcoder(TranscodeKernel kernel) noexcept;

} // namespace quorin::detail
