// Splitting native work among threads: how many parts a piece of work is
// worth, and running them: part 0 on the calling thread, the others on
// threads of their own, the first failure of any part (running out of
// memory) raised on the caller once all have finished.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace quorin::python {

// The least input a part needs for a thread of its own to pay, in units the
// engine reads (UTF-8 bytes, or code points for a batch). Starting and
// joining a thread costs some 20 to 50 microseconds, while non-ASCII text
// goes through the UTF-8 route at about 2 ns a byte: a part of 128 KiB
// takes several times what its thread costs. ASCII text is an order of
// magnitude faster still, and below a few MiB gains little from threads
// whatever the split; that cannot be known before the text is read.
constexpr std::size_t kMinimumPartSize = std::size_t{128} * 1024;

// How many parts work of `size` units is split into with up to `threads`
// threads: as many as get kMinimumPartSize each, and at least one.
constexpr std::size_t parts_worth_starting(std::size_t threads,
                                           std::size_t size) {
  return std::clamp<std::size_t>(size / kMinimumPartSize, 1,
                                 std::max<std::size_t>(threads, 1));
}

// Calls work(part) for every part in [0, parts). Where a thread cannot be
// started, its part runs on the calling thread instead.
template <class Work> void run_parts(std::size_t parts, Work &&work) {
  std::vector<std::exception_ptr> failures(parts);
  const auto run = [&](std::size_t part) noexcept {
    try {
      work(part);
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::vector<std::size_t> left_over;
  threads.reserve(parts);
  left_over.reserve(parts);
  for (std::size_t part = 1; part < parts; ++part) {
    try {
      threads.emplace_back(run, part);
    } catch (const std::system_error &) {
      left_over.push_back(part);
    }
  }
  run(0);
  for (std::size_t part : left_over)
    run(part);
  for (std::thread &thread : threads)
    thread.join();
  for (const std::exception_ptr &failure : failures)
    if (failure)
      std::rethrow_exception(failure);
}

} // namespace quorin::python
