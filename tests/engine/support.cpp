/*
 * Helpers that run one Normalizer over a text through every route and kernel, turn each result
 * into a UTF-8 string and compare them with an expected text. normalize_both and
 * normalize_in_pieces fill a RouteResults, and all() flattens it into named results. normalizes_to
 * and pieces_normalize_to compare those results and build failure messages with escape. In
 * normalize_in_pieces, each route and kernel carries one RunState from piece to piece, and a fresh
 * one starts for every route and kernel. The NormalizeCases test builds a Normalizer from each
 * case and checks it whole and in pieces.
 */
#include "support.h"

#include <cstdio>
#include <vector>

namespace quorin::testing {

std::string escape(std::string_view utf8) {
  std::string out;
  for (std::uint32_t c : model::decode_utf8(utf8)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%X}", c);
      out += hex;
    }
  }
  return out;
}

// Kernel::best is left out here because normalize_both and normalize_in_pieces run it on their
// own. Every listed kernel, the portable one included, is kept only if kernel_available says so.
std::vector<std::pair<Kernel, std::string>> named_kernels() {
  std::vector<std::pair<Kernel, std::string>> kernels;
  for (const auto &[kernel, name] :
       {std::pair{Kernel::portable, "portable"},
        std::pair{Kernel::avx2, "avx2"}, std::pair{Kernel::avx512, "avx512"},
        std::pair{Kernel::avx2_in_groups, "avx2 in groups"},
        std::pair{Kernel::avx512_in_groups, "avx512 in groups"}})
    if (kernel_available(kernel))
      kernels.emplace_back(kernel, name);
  return kernels;
}

// The pointers point into this object and stay valid only while it lives unchanged. The two
// best-kernel results come first, then the per-kernel ones in order.
std::vector<std::pair<std::string, const std::string *>>
RouteResults::all() const {
  std::vector<std::pair<std::string, const std::string *>> named = {
      {"UTF-8 route", &utf8}, {"code-point route", &code_points}};
  for (const auto &[name, result] : kernels)
    named.emplace_back(name, &result);
  return named;
}

namespace {

// The UTF-8 route that checks its bytes, on a text that is UTF-8: the kept
// text itself where it says so, a report of a fault it must not find.
std::string checked_result(const Normalizer &normalizer, std::string_view text,
                           Utf8Buffer &out, RunState &state, Kernel kernel) {
  // For UTF-8 input a reported error is itself a failure, so it becomes a text that won't equal
  // the expected one and shows in the message.
  const Normalizer::Checked checked =
      normalizer.normalize_checked(text, out, state, kernel);
  if (checked.error)
    return "(ill-formed UTF-8 reported at " +
           std::to_string(checked.error->offset) + ")";
  // When the outcome is kept, the input is the result and out is not read.
  return std::string(checked.outcome == NormalizedOrKept::kept ? text
                                                               : out.view());
}

std::string run_checked(const Normalizer &normalizer, std::string_view text,
                        Kernel kernel) {
  Utf8Buffer out;
  RunState state;
  return checked_result(normalizer, text, out, state, kernel);
}

} // namespace

RouteResults normalize_both(const Normalizer &normalizer,
                            std::string_view text) {
  RouteResults results;
  // A fresh buffer and RunState on each call, so nothing carries over from another kernel's run.
  auto run_utf8 = [&](Kernel kernel) {
    Utf8Buffer out;
    RunState state;
    normalizer.normalize(text, out, state, kernel);
    return std::string(out.view());
  };
  // This uses the overload that takes only the text and returns its own buffer, unlike run_utf8.
  results.utf8 = std::string(normalizer.normalize(text).view());
  const std::vector<std::uint32_t> code_points = model::decode_utf8(text);
  // The surrogate marker replaces the result, so the mismatch and its cause both appear in the
  // failure message.
  auto run = [&](Kernel kernel) {
    CodePointBuffer out;
    // The text is made of scalar values: reporting a surrogate is a fault.
    if (normalizer.normalize(std::span<const CodePoint>(code_points), out,
                             kernel) == Surrogates::found)
      return std::string("(a surrogate reported)");
    const auto view = out.view();
    return model::encode_utf8(
        std::vector<std::uint32_t>(view.begin(), view.end()));
  };
  results.code_points = run(Kernel::best);
  // Three results per available kernel, each named after its route so that a failure points at the
  // one that differs.
  for (const auto &[kernel, name] : named_kernels()) {
    results.kernels.emplace_back("UTF-8 route, " + name + " kernel",
                                 run_utf8(kernel));
    results.kernels.emplace_back("checked UTF-8 route, " + name + " kernel",
                                 run_checked(normalizer, text, kernel));
    results.kernels.emplace_back("code-point route, " + name + " kernel",
                                 run(kernel));
  }
  return results;
}

::testing::AssertionResult normalizes_to(const Normalizer &normalizer,
                                         std::string_view text,
                                         std::string_view expected) {
  const RouteResults got = normalize_both(normalizer, text);
  bool agree = true;
  for (const auto &[name, result] : got.all())
    agree = agree && *result == expected;
  if (agree)
    return ::testing::AssertionSuccess();
  // Only the results that differ from expected are listed after the text and the expected text.
  auto failure = ::testing::AssertionFailure();
  failure << "text       " << escape(text) << "\nexpected   "
          << escape(expected);
  for (const auto &[name, result] : got.all())
    if (*result != expected)
      failure << "\n" << name << " gave " << escape(*result);
  return failure;
}

RouteResults normalize_in_pieces(const Normalizer &normalizer,
                                 std::string_view text,
                                 const std::vector<std::size_t> &cuts) {
  const std::vector<std::uint32_t> code_points = model::decode_utf8(text);
  // Bounds are code-point indexes. With 5 code points and cuts {2}, bounds are {0,2,5}, giving
  // pieces [0,2) and [2,5). A cut at 0 or at the end gives an empty piece.
  std::vector<std::size_t> bounds = {0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(code_points.size());

  RouteResults results;
  auto run_utf8 = [&](Kernel kernel) {
    std::string joined;
    // One state lives across the whole loop, so a run that ends one piece continues into the next.
    RunState state;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      const auto from = static_cast<std::ptrdiff_t>(bounds[k]);
      const auto to = static_cast<std::ptrdiff_t>(bounds[k + 1]);
      // Each piece is re-encoded from whole code points, so a cut never falls inside a UTF-8
      // sequence.
      const std::string piece = model::encode_utf8(std::vector<std::uint32_t>(
          code_points.begin() + from, code_points.begin() + to));
      Utf8Buffer out;
      normalizer.normalize(piece, out, state, kernel);
      joined += out.view();
    }
    return joined;
  };
  results.utf8 = run_utf8(Kernel::best);
  auto run_checked_pieces = [&](Kernel kernel) {
    std::string joined;
    RunState state;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      const auto from = static_cast<std::ptrdiff_t>(bounds[k]);
      const auto to = static_cast<std::ptrdiff_t>(bounds[k + 1]);
      const std::string piece = model::encode_utf8(std::vector<std::uint32_t>(
          code_points.begin() + from, code_points.begin() + to));
      Utf8Buffer out;
      // The checked route gets the same carried state. A kept piece contributes its own bytes, as
      // in checked_result.
      joined += checked_result(normalizer, piece, out, state, kernel);
    }
    return joined;
  };
  auto run = [&](Kernel kernel) {
    std::string joined;
    RunState state;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      CodePointBuffer out;
      // Pieces are subspans of the decoded text. A surrogate report abandons the joined result for
      // this route and kernel.
      if (normalizer.normalize(
              std::span<const CodePoint>(code_points)
                  .subspan(bounds[k], bounds[k + 1] - bounds[k]),
              out, state, kernel) == Surrogates::found)
        return std::string("(a surrogate reported)");
      const auto view = out.view();
      joined += model::encode_utf8(
          std::vector<std::uint32_t>(view.begin(), view.end()));
    }
    return joined;
  };
  results.code_points = run(Kernel::best);
  for (const auto &[kernel, name] : named_kernels()) {
    results.kernels.emplace_back("UTF-8 route, " + name + " kernel",
                                 run_utf8(kernel));
    results.kernels.emplace_back("checked UTF-8 route, " + name + " kernel",
                                 run_checked_pieces(kernel));
    results.kernels.emplace_back("code-point route, " + name + " kernel",
                                 run(kernel));
  }
  return results;
}

::testing::AssertionResult pieces_normalize_to(const Normalizer &normalizer,
                                               std::string_view text,
                                               std::string_view expected) {
  // The ways to cut are one cut at every index from 0 to size, plus one way cutting before every
  // inner code point. For 3 code points that gives {0}, {1}, {2}, {3} and {1,2}. For an empty text
  // it gives {0} and {}.
  const std::size_t size = model::decode_utf8(text).size();
  std::vector<std::vector<std::size_t>> ways;
  std::vector<std::size_t> everywhere;
  for (std::size_t at = 0; at <= size; ++at) {
    ways.push_back({at});
    if (at != 0 && at != size)
      everywhere.push_back(at);
  }
  ways.push_back(everywhere);
  for (const std::vector<std::size_t> &cuts : ways) {
    const RouteResults got = normalize_in_pieces(normalizer, text, cuts);
    std::vector<std::pair<std::string, const std::string *>> differing;
    for (const auto &[name, result] : got.all())
      if (*result != expected)
        differing.emplace_back(name, result);
    // Only the first way with a difference is reported, and the checking stops there.
    if (differing.empty())
      continue;
    auto failure = ::testing::AssertionFailure();
    failure << "text       " << escape(text) << "\nexpected   "
            << escape(expected) << "\ncut before code points";
    for (const std::size_t at : cuts)
      failure << " " << at;
    for (const auto &[name, result] : differing)
      failure << "\n" << name << " gave " << escape(*result);
    return failure;
  }
  return ::testing::AssertionSuccess();
}

// Each model range is copied as a (first, last) pair into the engine's range type.
RepeatScope scope_of(const model::Ranges &ranges) {
  std::vector<RepeatScope::Range> engine_ranges;
  for (const auto &[first, last] : ranges)
    engine_ranges.push_back({first, last});
  return RepeatScope(std::move(engine_ranges));
}

// The tables are read back into sorted maps so they can be compared with ==. A key seen twice
// keeps its last value.
std::map<CodePoint, CodePoint> read_back(const CharTable &table) {
  std::map<CodePoint, CodePoint> out;
  table.for_each([&](CodePoint key, CodePoint value) { out[key] = value; });
  return out;
}

std::map<CodePoint, std::string> read_back(const ExpansionTable &table) {
  std::map<CodePoint, std::string> out;
  table.for_each([&](CodePoint key, std::string_view text) {
    out[key] = std::string(text);
  });
  return out;
}

void PrintTo(const NormalizeCase &c, std::ostream *out) {
  *out << c.name << " text '" << escape(c.text) << "' expected '"
       << escape(c.expected) << "'";
}

std::string case_name(const ::testing::TestParamInfo<NormalizeCase> &info) {
  return info.param.name;
}

// The same case is checked both whole and cut at every offset.
TEST_P(NormalizeCases, BothRoutesGiveExpected) {
  const NormalizeCase &c = GetParam();
  const Normalizer normalizer =
      from_string_tables(c.char_map, c.labialized_map, c.threshold, c.scope);
  EXPECT_TRUE(normalizes_to(normalizer, c.text, c.expected));
  EXPECT_TRUE(pieces_normalize_to(normalizer, c.text, c.expected));
}

} // namespace quorin::testing
