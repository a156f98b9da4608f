// The x86-64 kernels' entry points, for the dispatch (dispatch.cpp) alone:
// each is compiled for its instruction set and may run only where the
// processor has it, which the dispatch's one probe establishes. Built only
// for x86-64 (engine/CMakeLists.txt).
#pragma once

#include <span>
#include <string_view>

#include "code_point_route.h"
#include "utf8_transcode.h"

namespace quorin::detail {

class CallTally;

// The code-point route (kernel_avx2.cpp, kernel_avx512.cpp), instantiated
// for RunLimit and NoLimit.
// The target attributes are those of the definitions: in C++ a declaration
// with other ones would name another version of the function.
template <class Limit>
[[gnu::target("avx2")]] Surrogates
normalize_code_points_avx2(const ActionTable &actions,
                           std::span<const CodePoint> text,
                           CodePointBuffer &result, Limit &limit);
template <class Limit>
[[gnu::target("avx512f")]] Surrogates
normalize_code_points_avx512(const ActionTable &actions,
                             std::span<const CodePoint> text,
                             CodePointBuffer &result, Limit &limit);
// The same taking every block in groups, never the portable loop's whole.
template <class Limit>
[[gnu::target("avx2")]] Surrogates
normalize_code_points_avx2_in_groups(const ActionTable &actions,
                                     std::span<const CodePoint> text,
                                     CodePointBuffer &result, Limit &limit);
template <class Limit>
[[gnu::target("avx512f")]] Surrogates
normalize_code_points_avx512_in_groups(const ActionTable &actions,
                                       std::span<const CodePoint> text,
                                       CodePointBuffer &result, Limit &limit);

// The same four over texts given together (code_point_route.h's
// TextStarts).
template <class Limit>
[[gnu::target("avx2")]] Surrogates
normalize_texts_avx2(const ActionTable &actions,
                     std::span<const CodePoint> text, TextStarts starts,
                     CodePointBuffer &result, Limit &limit);
template <class Limit>
[[gnu::target("avx512f")]] Surrogates
normalize_texts_avx512(const ActionTable &actions,
                       std::span<const CodePoint> text, TextStarts starts,
                       CodePointBuffer &result, Limit &limit);
template <class Limit>
[[gnu::target("avx2")]] Surrogates normalize_texts_avx2_in_groups(
    const ActionTable &actions, std::span<const CodePoint> text,
    TextStarts starts, CodePointBuffer &result, Limit &limit);
template <class Limit>
[[gnu::target("avx512f")]] Surrogates normalize_texts_avx512_in_groups(
    const ActionTable &actions, std::span<const CodePoint> text,
    TextStarts starts, CodePointBuffer &result, Limit &limit);

// The first two counting (slot_tally.h).
template <class Limit>
[[gnu::target("avx2")]] Surrogates
count_code_points_avx2(const ActionTable &actions,
                       std::span<const CodePoint> text, CodePointBuffer &result,
                       Limit &limit, CallTally &tally);
template <class Limit>
[[gnu::target("avx512f")]] Surrogates count_code_points_avx512(
    const ActionTable &actions, std::span<const CodePoint> text,
    CodePointBuffer &result, Limit &limit, CallTally &tally);
template <class Limit>
[[gnu::target("avx2")]] Surrogates count_code_points_avx2_in_groups(
    const ActionTable &actions, std::span<const CodePoint> text,
    CodePointBuffer &result, Limit &limit, CallTally &tally);
template <class Limit>
[[gnu::target("avx512f")]] Surrogates count_code_points_avx512_in_groups(
    const ActionTable &actions, std::span<const CodePoint> text,
    CodePointBuffer &result, Limit &limit, CallTally &tally);

// The transcoder (utf8_transcode_avx2.cpp): AVX2 with BMI1 and POPCNT.
[[gnu::target("avx2,bmi,popcnt")]] Utf8DecodeResult
decode_utf8_avx2(std::string_view in, std::uint32_t *out) noexcept;
[[gnu::target("avx2,bmi,popcnt")]] Utf8DecodeResult
decode_valid_utf8_avx2(std::string_view in, std::uint32_t *out) noexcept;
[[gnu::target("avx2,bmi,popcnt")]] char *
encode_utf8_avx2(std::span<const std::uint32_t> in, char *out) noexcept;

// The AVX-512 transcoder (utf8_transcode_avx512.cpp): AVX-512F, BW, VBMI
// and VBMI2.
[[gnu::target(
    "avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]] Utf8DecodeResult
decode_utf8_avx512(std::string_view in, std::uint32_t *out) noexcept;
[[gnu::target(
    "avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]] Utf8DecodeResult
decode_valid_utf8_avx512(std::string_view in, std::uint32_t *out) noexcept;
[[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]] char *
encode_utf8_avx512(std::span<const std::uint32_t> in, char *out) noexcept;

} // namespace quorin::detail
