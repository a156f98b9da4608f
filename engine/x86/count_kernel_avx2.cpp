// The AVX2 kernel counting its changes (slot_tally.h): the same kernel,
// its groups logging what they change. Compiled apart from the kernel's
// other entry points, whose file it includes for the instruction set
// alone, so that the compiler inlines into those exactly as it would
// without these.
#define QUORIN_KERNEL_ISA_ONLY
#include "x86/kernel_avx2.cpp"

#include "slot_tally.h"

namespace quorin::detail {

template <class Limit>
QUORIN_AVX2 Surrogates count_code_points_avx2(const ActionTable &actions,
                                              std::span<const CodePoint> text,
                                              CodePointBuffer &result,
                                              Limit &limit, CallTally &tally) {
  return run_vector_kernel<Avx2, Blocks::chosen>(
      actions, text, result, limit, OneText{}, GroupTally<Avx2::kLanes>(tally));
}

template <class Limit>
QUORIN_AVX2 Surrogates count_code_points_avx2_in_groups(
    const ActionTable &actions, std::span<const CodePoint> text,
    CodePointBuffer &result, Limit &limit, CallTally &tally) {
  return run_vector_kernel<Avx2, Blocks::all_in_groups>(
      actions, text, result, limit, OneText{}, GroupTally<Avx2::kLanes>(tally));
}

template Surrogates count_code_points_avx2(const ActionTable &,
                                           std::span<const CodePoint>,
                                           CodePointBuffer &, RunLimit &,
                                           CallTally &);
template Surrogates count_code_points_avx2(const ActionTable &,
                                           std::span<const CodePoint>,
                                           CodePointBuffer &, NoLimit &,
                                           CallTally &);
template Surrogates count_code_points_avx2_in_groups(const ActionTable &,
                                                     std::span<const CodePoint>,
                                                     CodePointBuffer &,
                                                     RunLimit &, CallTally &);
template Surrogates count_code_points_avx2_in_groups(const ActionTable &,
                                                     std::span<const CodePoint>,
                                                     CodePointBuffer &,
                                                     NoLimit &, CallTally &);

} // namespace quorin::detail
