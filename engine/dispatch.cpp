// The processor's probe and the choice of kernels (dispatch.h). The vector
// kernels live in a folder per instruction set (x86/), built only where the
// compiler targets it; elsewhere only the portable functions are listed.
#include "dispatch.h"

#include "slot_tally.h"
#include "utf8_transcode_portable.h"

#if defined(QUORIN_X86_KERNELS)
#include "x86/kernels.h"
#endif

namespace quorin {
namespace detail {
namespace {

// Each flag builds on the one before it: avx512 is set only when avx2 (with BMI and POPCNT) is,
// and avx512_vbmi2 only when avx512 is. Without the x86 kernels built in, the sets stay as
// default-constructed.
InstructionSets probe() noexcept {
  InstructionSets sets;
#if defined(QUORIN_X86_KERNELS)
  // The GCC and Clang builtins need the CPU model data set up before __builtin_cpu_supports is
  // asked.
  __builtin_cpu_init();
  sets.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
              __builtin_cpu_supports("popcnt");
  sets.avx512 = sets.avx2 && __builtin_cpu_supports("avx512f");
  sets.avx512_vbmi2 = sets.avx512 && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vbmi") &&
                      __builtin_cpu_supports("avx512vbmi2");
#endif
  return sets;
}

// Fills the transcoder's slot for input already known to be valid with the checking decoder, so
// the portable transcoder checks such input as well.
Utf8DecodeResult decode_valid_utf8_portable(std::string_view in,
                                            std::uint32_t *out) noexcept {
  // Checking costs the portable decoder little, and keeps it the one that
  // every other is held to.
  return decode_utf8_portable(in, out);
}

// The fields are given in the order Kernels declares them: the kernel's name, code-point
// normalizers with and without the run limit, the transcode kernel, texts-together normalizers,
// then the counting versions.
constexpr Kernels kPortable = {Kernel::portable,
                               normalize_code_points_portable<RunLimit>,
                               normalize_code_points_portable<NoLimit>,
                               TranscodeKernel::portable,
                               normalize_texts_portable<RunLimit>,
                               normalize_texts_portable<NoLimit>,
                               count_code_points_portable<RunLimit>,
                               count_code_points_portable<NoLimit>};
constexpr Transcoder kPortableTranscoder = {
    TranscodeKernel::portable, decode_utf8_portable, decode_valid_utf8_portable,
    encode_utf8_portable};

#if defined(QUORIN_X86_KERNELS)
// Used only when the probe found AVX2 with BMI and POPCNT.
constexpr Kernels kAvx2 = {Kernel::avx2,
                           normalize_code_points_avx2<RunLimit>,
                           normalize_code_points_avx2<NoLimit>,
                           TranscodeKernel::avx2,
                           normalize_texts_avx2<RunLimit>,
                           normalize_texts_avx2<NoLimit>,
                           count_code_points_avx2<RunLimit>,
                           count_code_points_avx2<NoLimit>};
// Its transcoder is the AVX-512 one where the processor has VBMI and VBMI2,
// the AVX2 one elsewhere.
constexpr Kernels kAvx512 = {Kernel::avx512,
                             normalize_code_points_avx512<RunLimit>,
                             normalize_code_points_avx512<NoLimit>,
                             TranscodeKernel::avx512,
                             normalize_texts_avx512<RunLimit>,
                             normalize_texts_avx512<NoLimit>,
                             count_code_points_avx512<RunLimit>,
                             count_code_points_avx512<NoLimit>};
// The in-groups kernels are reached only by asking for them by name; best never picks them.
constexpr Kernels kAvx2InGroups = {
    Kernel::avx2_in_groups,
    normalize_code_points_avx2_in_groups<RunLimit>,
    normalize_code_points_avx2_in_groups<NoLimit>,
    TranscodeKernel::avx2,
    normalize_texts_avx2_in_groups<RunLimit>,
    normalize_texts_avx2_in_groups<NoLimit>,
    count_code_points_avx2_in_groups<RunLimit>,
    count_code_points_avx2_in_groups<NoLimit>};
constexpr Kernels kAvx512InGroups = {
    Kernel::avx512_in_groups,
    normalize_code_points_avx512_in_groups<RunLimit>,
    normalize_code_points_avx512_in_groups<NoLimit>,
    TranscodeKernel::avx512,
    normalize_texts_avx512_in_groups<RunLimit>,
    normalize_texts_avx512_in_groups<NoLimit>,
    count_code_points_avx512_in_groups<RunLimit>,
    count_code_points_avx512_in_groups<NoLimit>};
constexpr Transcoder kAvx2Transcoder = {TranscodeKernel::avx2, decode_utf8_avx2,
                                        decode_valid_utf8_avx2,
                                        encode_utf8_avx2};
constexpr Transcoder kAvx512Transcoder = {
    TranscodeKernel::avx512, decode_utf8_avx512, decode_valid_utf8_avx512,
    encode_utf8_avx512};
#endif

} // namespace

// The probe runs once, on the first call; every later call returns the same sets.
const InstructionSets &instruction_sets() noexcept {
  static const InstructionSets sets = probe();
  return sets;
}

// A named kernel the processor cannot run falls back to kPortable, whose kernel field is
// Kernel::portable. For example, asking for avx512 on an AVX2-only processor gets the portable
// kernels, not the AVX2 ones. kernel_available depends on this.
const Kernels &kernels(Kernel kernel) noexcept {
#if defined(QUORIN_X86_KERNELS)
  const InstructionSets &sets = instruction_sets();
  switch (kernel) {
  case Kernel::best:
    return sets.avx512 ? kAvx512 : sets.avx2 ? kAvx2 : kPortable;
  case Kernel::avx512:
    return sets.avx512 ? kAvx512 : kPortable;
  case Kernel::avx2:
    return sets.avx2 ? kAvx2 : kPortable;
  case Kernel::avx512_in_groups:
    return sets.avx512 ? kAvx512InGroups : kPortable;
  case Kernel::avx2_in_groups:
    return sets.avx2 ? kAvx2InGroups : kPortable;
  case Kernel::portable:
    break;
  }
#else
  static_cast<void>(kernel);
#endif
  return kPortable;
}

// Unlike kernels(), an AVX-512 request steps down one level at a time. On a processor with
// AVX-512F but no VBMI2, best or avx512 falls through to the AVX2 transcoder, and reaches the
// portable one only without AVX2.
const Transcoder &transcoder(TranscodeKernel kernel) noexcept {
#if defined(QUORIN_X86_KERNELS)
  const InstructionSets &sets = instruction_sets();
  switch (kernel) {
  case TranscodeKernel::best:
  case TranscodeKernel::avx512:
    if (sets.avx512_vbmi2)
      return kAvx512Transcoder;
    [[fallthrough]];
  case TranscodeKernel::avx2:
    if (sets.avx2)
      return kAvx2Transcoder;
    break;
  case TranscodeKernel::portable:
    break;
  }
#else
  static_cast<void>(kernel);
#endif
  return kPortableTranscoder;
}

} // namespace detail

// A kernel is available when its table names it. A fallback names portable, so this is false for
// any vector kernel the processor lacks, and always true for best and portable.
bool kernel_available(Kernel kernel) noexcept {
  return kernel == Kernel::best || detail::kernels(kernel).kernel == kernel;
}

// Works the same way as kernel_available, so avx512 counts as available only where the VBMI2 sets
// were found.
bool transcode_kernel_available(TranscodeKernel kernel) noexcept {
  return kernel == TranscodeKernel::best ||
         detail::transcoder(kernel).kernel == kernel;
}

} // namespace quorin
