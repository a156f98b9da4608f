// The one place that chooses which implementation converts between UTF-8
// and code points.
#include "utf8_transcode.h"

#include "utf8_transcode_portable.h"

namespace quorin {

namespace detail {
#if defined(QUORIN_X86_KERNELS)
Utf8DecodeResult decode_utf8_avx2(std::string_view in,
                                  std::uint32_t *out) noexcept;
Utf8DecodeResult decode_valid_utf8_avx2(std::string_view in,
                                        std::uint32_t *out) noexcept;
char *encode_utf8_avx2(std::span<const std::uint32_t> in, char *out) noexcept;
#endif
} // namespace detail

namespace {

// Where the vector implementations are built, the processor is asked once
// what it has. The AVX2 code also counts bits with POPCNT and BMI1.
#if defined(QUORIN_X86_KERNELS)
bool has_avx2() noexcept {
  static const bool supported = __builtin_cpu_supports("avx2") &&
                                __builtin_cpu_supports("bmi") &&
                                __builtin_cpu_supports("popcnt");
  return supported;
}
#else
constexpr bool has_avx2() noexcept { return false; }
#endif

TranscodeKernel resolve(TranscodeKernel kernel) noexcept {
  if (kernel == TranscodeKernel::best)
    return has_avx2() ? TranscodeKernel::avx2 : TranscodeKernel::portable;
  if (!transcode_kernel_available(kernel))
    return TranscodeKernel::portable;
  return kernel;
}

} // namespace

bool transcode_kernel_available(TranscodeKernel kernel) noexcept {
  switch (kernel) {
  case TranscodeKernel::avx2:
    return has_avx2();
  default:
    return true;
  }
}

Utf8DecodeResult decode_utf8(std::string_view in, std::uint32_t *out,
                             TranscodeKernel kernel) noexcept {
  switch (resolve(kernel)) {
#if defined(QUORIN_X86_KERNELS)
  case TranscodeKernel::avx2:
    return detail::decode_utf8_avx2(in, out);
#endif
  default:
    return detail::decode_utf8_portable(in, out);
  }
}

Utf8DecodeResult decode_valid_utf8(std::string_view in, std::uint32_t *out,
                                   TranscodeKernel kernel) noexcept {
  switch (resolve(kernel)) {
#if defined(QUORIN_X86_KERNELS)
  case TranscodeKernel::avx2:
    return detail::decode_valid_utf8_avx2(in, out);
#endif
  default:
    // Checking costs the portable decoder little, and keeps it the one
    // that every other is held to.
    return detail::decode_utf8_portable(in, out);
  }
}

char *encode_utf8(std::span<const std::uint32_t> in, char *out,
                  TranscodeKernel kernel) noexcept {
  switch (resolve(kernel)) {
#if defined(QUORIN_X86_KERNELS)
  case TranscodeKernel::avx2:
    return detail::encode_utf8_avx2(in, out);
#endif
  default:
    return detail::encode_utf8_portable(in, out);
  }
}

} // namespace quorin
